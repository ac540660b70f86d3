#include "basictools/Log.h"

#include "basictools/Resources.h"
#include "basictools/StringTools.h"
#include "platform/ThreadId.h"
#include "platform/UnixSocket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <limits>
#include <utility>

// The settings one configuration file gives.
struct LogSettings
{
    std::map<std::string, int, std::less<>> mCategories;
    std::string mOutputFile;
    int mLogRotate = 0;
    bool mExtendedFilename = true;
    bool mLogInRelease = false;
    bool mLogOutputColors = true;
    int mDebugAll = 0;
};

namespace {

// The log's own reports.
const char* const kLogCategory = "log";

const char* const kLevelNames[7] = {"debug", "info", "notice", "warning", "error", "except", "assert"};

// The system library's atoi reading: leading blanks, a sign, the digits that follow; no digits gives 0.
int ReadLikeAtoi(const std::string& inValue)
{
    return static_cast<int>(std::strtol(inValue.c_str(), nullptr, 10));
}

// std::stoi reading; anything it refuses counts as 0.
int ReadLikeStoi(const std::string& inValue)
{
    try
    {
        return std::stoi(inValue);
    }
    catch (...)
    {
        return 0;
    }
}

bool StartsWith(const std::string& inText, const char* inPrefix)
{
    return inText.rfind(inPrefix, 0) == 0;
}

bool IsBlankLine(const std::string& inLine)
{
    return inLine.find_first_not_of(" \t") == std::string::npos;
}

int LevelFromName(const std::string& inWord, bool& outKnown)
{
    for (int level = 0; level < 7; ++level)
    {
        if (inWord == kLevelNames[level])
        {
            outKnown = true;
            return level;
        }
    }
    outKnown = false;
    return kLogError;
}

enum class ConfigurationFile
{
    kRead,
    kMissing,
    kRefused
};

// The whole configuration file, read once. A path that names no file is missing; anything that is
// not a regular file of a sane size (a folder, a FIFO, a device) is refused before a byte is read.
ConfigurationFile ReadConfigurationFile(const std::string& inPath, std::string& outText, std::string& outReason)
{
    // Non-blocking: opening a FIFO must not wait for a writer.
    Velmora::Platform::Descriptor fd(::open(inPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.Get() < 0)
    {
        if (errno == ENOENT || errno == ENOTDIR)
            return ConfigurationFile::kMissing;
        outReason = std::string("cannot be opened (") + std::strerror(errno) + ")";
        return ConfigurationFile::kRefused;
    }
    struct stat info;
    if (::fstat(fd.Get(), &info) != 0)
    {
        outReason = std::string("cannot be examined (") + std::strerror(errno) + ")";
        return ConfigurationFile::kRefused;
    }
    if (!S_ISREG(info.st_mode))
    {
        outReason = "is not a regular file";
        return ConfigurationFile::kRefused;
    }
    // One byte more than allowed tells a file that is too large, whatever fstat said of its size.
    std::string text(CLog::kMaxConfigurationSize + 1, '\0');
    std::size_t have = 0;
    while (have < text.size())
    {
        const ssize_t got = ::read(fd.Get(), &text[have], text.size() - have);
        if (got == 0)
            break;
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            outReason = std::string("cannot be read (") + std::strerror(errno) + ")";
            return ConfigurationFile::kRefused;
        }
        have += static_cast<std::size_t>(got);
    }
    if (have > CLog::kMaxConfigurationSize)
    {
        outReason = "is larger than " + std::to_string(CLog::kMaxConfigurationSize) + " bytes";
        return ConfigurationFile::kRefused;
    }
    text.resize(have);
    std::size_t start = 0;
    while (start < text.size())
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end - start > CLog::kMaxConfigurationLineLength)
        {
            outReason = "has a line longer than " + std::to_string(CLog::kMaxConfigurationLineLength) + " characters";
            return ConfigurationFile::kRefused;
        }
        start = end + 1;
    }
    outText = std::move(text);
    return ConfigurationFile::kRead;
}

// The log file, emptied, or null. Opened without waiting and kept only when it is a regular file:
// opening a FIFO could wait for a reader, and writing into it or a device could wait for good.
std::unique_ptr<std::filebuf> OpenLogFile(const std::string& inName)
{
    if (inName.empty())
        return nullptr;
    Velmora::Platform::Descriptor fd(
        ::open(inName.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    struct stat info;
    // Emptied only once it is known to be a regular file.
    if (!fd.IsOpen() || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || ::ftruncate(fd.Get(), 0) != 0)
        return nullptr;
    auto file = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd.Get(), std::ios::out);
    if (!file->is_open())
        return nullptr;
    // The buffer closes it now.
    fd.Release();
    return file;
}

// Reads the configuration file; false, having said why on standard output, when it is not read.
bool LoadConfigurationText(const std::string& inPath, bool inVerbose, bool inReportMissingFile, std::string& outText)
{
    if (inPath.empty())
    {
        std::cout << "#### Log conf file empty."
                  << "\n";
        return false;
    }
    std::cout << std::left;
    if (inVerbose)
        std::cout << "## Config File : " << inPath << "\n";
    std::string reason;
    switch (ReadConfigurationFile(inPath, outText, reason))
    {
    case ConfigurationFile::kRead:
        return true;
    case ConfigurationFile::kMissing:
        if (inReportMissingFile)
            std::cout << "Conf file " << inPath << " not found."
                      << "\n";
        return false;
    case ConfigurationFile::kRefused:
        break;
    }
    std::cout << "Conf file " << inPath << " refused: it " << reason << "."
              << "\n";
    CLog::Log(kLogCategory, kLogError, "Log configuration ", inPath, " refused: it ", reason);
    return false;
}

// A line naming a category and its level; the first line for a category wins.
void ReadCategory(const std::string& inKey, const std::string& inValue, bool inVerbose, LogSettings& ioSettings)
{
    int level = kLogDebug;
    if (ioSettings.mDebugAll < 1)
    {
        bool known = false;
        level = LevelFromName(inValue, known);
        if (!known)
            std::cout << "Log level " << inValue << " not existing."
                      << "\n";
    }
    if (inVerbose)
        std::cout << "## Category : " << std::setw(12) << inKey << " level : " << inValue << "\n";
    ioSettings.mCategories.emplace(inKey, level);
}

// One "key value" line.
void ReadSetting(const std::string& inKey, const std::string& inValue, bool inVerbose, LogSettings& ioSettings)
{
    if (inKey == "OutputFile")
    {
        ioSettings.mOutputFile = inValue;
        std::cout << "## OutputFile : " << inValue << "\n";
    }
    else if (inKey == "ExtendedFilename")
    {
        if (ioSettings.mLogRotate == 0)
            ioSettings.mExtendedFilename = ReadLikeAtoi(inValue) > 0;
        std::cout << "## ExtendedFilename : " << inValue << "\n";
    }
    else if (inKey == "LogRotate")
    {
        ioSettings.mLogRotate = ReadLikeAtoi(inValue);
        if (ioSettings.mLogRotate > 0)
            ioSettings.mExtendedFilename = false;
        std::cout << "## LogRotate : " << inValue << "\n";
    }
    else if (inKey == "LogInRelease")
    {
        ioSettings.mLogInRelease = ReadLikeAtoi(inValue) > 0;
        std::cout << "## LogInRelease : " << inValue << "\n";
    }
    else if (inKey == "LogOutputColors")
    {
        ioSettings.mLogOutputColors = ReadLikeAtoi(inValue) > 0;
        std::cout << "## LogOutputColors : " << inValue << "\n";
    }
    else if (inKey == "DebugAllFlag")
    {
        ioSettings.mDebugAll = ReadLikeStoi(inValue);
        std::cout << "## DebugAllFlag : " << inValue << "\n";
    }
    else if (!StartsWith(inKey, "PERF_"))
    {
        ReadCategory(inKey, inValue, inVerbose, ioSettings);
    }
}

LogSettings ReadConfiguration(const std::string& inText, bool inVerbose)
{
    if (inVerbose)
    {
        std::cout << "###################### "
                  << "\n";
        std::cout << "## Log Conf parsing ## "
                  << "\n";
        std::cout << "###################### "
                  << "\n";
    }
    LogSettings settings;
    std::size_t start = 0;
    while (start < inText.size())
    {
        std::size_t end = inText.find('\n', start);
        if (end == std::string::npos)
            end = inText.size();
        // A line holds at most kConfigurationLineLength characters; the rest of a longer one is dropped.
        std::string line = inText.substr(start, std::min(end - start, CLog::kConfigurationLineLength));
        start = end + 1;
        line = ReplaceAll(line, "\r", "");
        if (IsBlankLine(line) || StartsWith(line, "//") || StartsWith(line, "#"))
            continue;
        std::vector<std::string> tokens;
        SplitString(line, tokens, " \t");
        if (tokens.size() == 2)
            ReadSetting(tokens[0], tokens[1], inVerbose, settings);
        else if (tokens.empty() || !StartsWith(tokens[0], "PERF_"))
            std::cout << "## WARNING : this line is ignored as not well-formed " << line << "\n";
    }
    return settings;
}

} // namespace

CLog::CLog()
{
    std::cout.clear();
    mStartTime = std::chrono::system_clock::now();
}

CLog::~CLog()
{
    CloseFile();
}

const char* CLog::GetLevelName(LogLevel inLevel)
{
    if (inLevel < 0 || inLevel > 6)
        return "";
    return kLevelNames[inLevel];
}

bool CLog::IsEnabled(std::string_view inCategory, LogLevel inLevel)
{
    if (!mLogInRelease.load(std::memory_order_relaxed) && !mOutputToFile.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> lock(mCategoryMutex);
    const auto found = mCategoryLevels.find(inCategory);
    if (found != mCategoryLevels.end())
        return inLevel >= found->second;
    mCategoryLevels.emplace(std::string(inCategory), kLogWarning);
    return inLevel >= kLogWarning;
}

std::string CLog::FormatLine(std::string_view inCategory, LogLevel inLevel, const std::string& inMessage) const
{
    const auto elapsed = std::chrono::system_clock::now() - mStartTime;
    const std::int64_t milliseconds =
        static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() / 1000);
    std::uint64_t threadId = 0;
    Platform::ThreadIdOf(pthread_self(), &threadId);

    std::ostringstream line;
    line << std::left;
    line << "| " << std::setw(9) << milliseconds;
    line << " | T" << std::setw(5) << threadId;
    line << " | " << std::setw(mCategoryWidth) << inCategory;
    line << " | " << std::setw(7) << GetLevelName(inLevel);
    line << " | " << inMessage << "\n";
    return line.str();
}

void CLog::Write(std::string_view inCategory, LogLevel inLevel, const std::ostringstream& inMessage)
{
    const std::string line = FormatLine(inCategory, inLevel, inMessage.str());
    Output(inLevel, line);
    if (ILogListener* listener = mListener.load())
        listener->OnLogLine(line);
}

void CLog::Output(LogLevel inLevel, const std::string& inLine)
{
    // Standard output's buffer, the file's above all, is no place for two threads at once.
    std::lock_guard<std::mutex> lock(mWriteMutex);
    if (IsFileOpen())
    {
        std::cout << inLine;
        std::cout.flush();
    }
    else if (mLogInRelease.load(std::memory_order_relaxed))
    {
        if (mLogOutputColors)
        {
            if (inLevel == kLogWarning)
                std::cout << "\x1b[1;33m";
            else if (inLevel == kLogError)
                std::cout << "\x1b[1;31m";
        }
        std::cout << inLine;
        if (mLogOutputColors)
            std::cout << "\x1b[0m";
        std::cout.flush();
    }
}

void CLog::LogText(std::string_view inCategory, LogLevel inLevel, const char* inText)
{
    if (!IsEnabled(inCategory, inLevel))
        return;
    std::ostringstream message;
    message << (inText != nullptr ? inText : "");
    Write(inCategory, inLevel, message);
}

std::map<std::string, int> CLog::GetCategoryLevels() const
{
    std::lock_guard<std::mutex> lock(mCategoryMutex);
    return std::map<std::string, int>(mCategoryLevels.begin(), mCategoryLevels.end());
}

void CLog::CloseFile()
{
    std::lock_guard<std::mutex> lock(mWriteMutex);
    if (mSavedCoutBuffer != nullptr)
    {
        std::cout.flush();
        std::cout.rdbuf(mSavedCoutBuffer);
        mSavedCoutBuffer = nullptr;
    }
    mFile.reset();
}

void CLog::Init(const std::string& inPath, bool inVerbose, bool inReportMissingFile)
{
    std::lock_guard<std::mutex> lock(mMutex);
    LoadConfiguration(inPath, std::string(), inVerbose, inReportMissingFile);
}

std::string CLog::TimeStampSuffix(std::chrono::system_clock::time_point inTime)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(inTime);
    char buffer[64] = {};
    if (::ctime_r(&seconds, buffer) == nullptr)
        return std::string();
    std::string text = ReplaceAll(ReplaceAll(ReplaceAll(buffer, " ", "_"), ":", "-"), "\n", "");
    const std::size_t lastUnderscore = text.rfind('_');
    const std::string year = lastUnderscore == std::string::npos ? text : text.substr(lastUnderscore + 1);
    const std::string head = text.size() > 5 ? text.substr(0, text.size() - 5) : std::string();
    const std::size_t firstUnderscore = head.find('_');
    const std::string rest = firstUnderscore == std::string::npos ? std::string() : head.substr(firstUnderscore);
    return "_" + year + rest;
}

std::string CLog::CompleteOutputFileName(const std::string& inName, int inLogRotate, bool inExtendedFilename,
                                         std::chrono::system_clock::time_point inStartTime)
{
    if (inName.empty())
        return inName;
    std::string result = inName;
    if (result.find('/') == std::string::npos && result.find('\\') == std::string::npos)
    {
        std::string desktop;
        GetSystemFolder(3, desktop);
        result = desktop + "/" + result;
    }
    if (inLogRotate < 1 && inExtendedFilename)
        result += TimeStampSuffix(inStartTime);
    if (inLogRotate >= 1)
    {
        std::size_t insertAt = result.rfind('.');
        if (insertAt == std::string::npos || result.find_first_of("/\\", insertAt) != std::string::npos)
            insertAt = result.size();
        std::string indexFile = result;
        indexFile.insert(insertAt, "_N");

        int index = 0;
        {
            std::ifstream previous(indexFile);
            int previousIndex = 0;
            // A negative index, or one whose successor does not fit an int, starts again at 0.
            if (previous && (previous >> previousIndex) && previousIndex >= 0 &&
                previousIndex < std::numeric_limits<int>::max())
                index = (previousIndex + 1) % inLogRotate;
        }
        {
            std::ofstream out(indexFile, std::ios::out | std::ios::trunc);
            out << index;
        }
        result.insert(insertAt, "_" + std::to_string(index));
    }
    return result;
}

void CLog::OpenOutputFile(bool inVerbose)
{
    // Before the write lock: an open that waits keeps only this thread waiting, not every thread
    // that logs. A file still open from an earlier load stays the one in use.
    std::unique_ptr<std::filebuf> opened;
    if (!IsFileOpen())
        opened = OpenLogFile(mOutputFile);
    std::lock_guard<std::mutex> lock(mWriteMutex);
    if (opened)
        mFile = std::move(opened);
    if (!IsFileOpen())
    {
        if (inVerbose)
            std::cout << "#### Output file not open (" << mOutputFile << ")"
                      << "\n";
        return;
    }
    mOutputToFile.store(true);
    std::cout << "#### Redirect stdout to file " << mOutputFile << "\n";
    std::cout.flush();
    std::streambuf* previous = std::cout.rdbuf(mFile.get());
    if (mSavedCoutBuffer == nullptr)
        mSavedCoutBuffer = previous;
    std::cout << "#### Stdout redirected to file " << mOutputFile << "\n";
    std::cout.flush();
}

void CLog::LoadConfiguration(const std::string& inPath, const std::string& inOverrideFile, bool inVerbose,
                             bool inReportMissingFile)
{
    std::string text;
    if (LoadConfigurationText(inPath, inVerbose, inReportMissingFile, text))
        ApplyConfiguration(ReadConfiguration(text, inVerbose), inVerbose);

    if (!inOverrideFile.empty())
        mConfiguredOutputFile = inOverrideFile;
    mOutputFile = CompleteOutputFileName(mConfiguredOutputFile, mLogRotate, mExtendedFilename, mStartTime);
    if (inVerbose)
        std::cout << "## Final Output File : " << mOutputFile << "\n";
    OpenOutputFile(inVerbose);
    std::cout.flush();
}

void CLog::ApplyConfiguration(LogSettings&& inSettings, bool inVerbose)
{
    {
        std::lock_guard<std::mutex> lock(mCategoryMutex);
        mCategoryLevels = std::move(inSettings.mCategories);
    }
    mConfiguredOutputFile = inSettings.mOutputFile;
    mLogRotate = inSettings.mLogRotate;
    mExtendedFilename = inSettings.mExtendedFilename;
    mLogInRelease.store(inSettings.mLogInRelease);
    mLogOutputColors = inSettings.mLogOutputColors;
    mOutputToFile.store(false);
    CloseFile();
    if (inVerbose)
        std::cout << "###################### "
                  << "\n";
}

void LogInfo(const std::string& inCategory, const std::string& inMessage)
{
    CLog::GetInstance()->LogText(inCategory, kLogInfo, inMessage.c_str());
}

void LogNotice(const std::string& inCategory, const std::string& inMessage)
{
    CLog::GetInstance()->LogText(inCategory, kLogNotice, inMessage.c_str());
}

void LogWarning(const std::string& inCategory, const std::string& inMessage)
{
    CLog::GetInstance()->LogText(inCategory, kLogWarning, inMessage.c_str());
}

void LogError(const std::string& inCategory, const std::string& inMessage)
{
    CLog::GetInstance()->LogText(inCategory, kLogError, inMessage.c_str());
}
