#include "support/LogCapture.h"

#include "updatemanager/src/install/InstallThread.h"

#include <iostream>

namespace testsupport {

namespace {

// The install worker is process-wide and logs: it must not run across a change of the log. A
// manager starts a new one when it next needs it. Workers owned by a test (downloads, clients)
// are the test's to end first: declare the capture before them.
void StopProcessWideWorkers()
{
    Velmora::UpdateManager::InstallThread::DestroyInstance();
}

} // namespace

LogCapture::LogCapture(const std::string& categoryLines, Console console) : mDir("log-capture")
{
    StopProcessWideWorkers();
    if (console == Console::kDiscard)
        mSaved = std::cout.rdbuf(&mNull);
    else if (console == Console::kBuffer)
        mSaved = std::cout.rdbuf(mBuffer.rdbuf());
    CLog::DestroyInstance();
    const std::string path = mDir.WriteFile("log.conf", "LogInRelease 1\nLogOutputColors 0\n" + categoryLines + "\n");
    CLog* log = CLog::GetInstance();
    log->LoadConfiguration(path, std::string(), false, true);
    log->SetListener(this);
    // The configuration's own echo lines are not log output.
    mBuffer.str(std::string());
}

LogCapture::~LogCapture()
{
    StopProcessWideWorkers();
    CLog::GetInstance()->SetListener(nullptr);
    CLog::DestroyInstance();
    if (mSaved != nullptr)
        std::cout.rdbuf(mSaved);
}

void LogCapture::OnLogLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.push_back(line);
}

std::vector<std::string> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLines;
}

std::vector<std::string> LogCapture::LinesWith(const std::string& text) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> found;
    for (const std::string& line : mLines)
    {
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    }
    return found;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.clear();
}

CoutCapture::CoutCapture() : mSaved(std::cout.rdbuf(mBuffer.rdbuf())) {}

CoutCapture::~CoutCapture()
{
    std::cout.rdbuf(mSaved);
}

} // namespace testsupport
