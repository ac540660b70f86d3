#include "basictools/Log.h"

#include "basictools/Resources.h"
#include "basictools/SmallFile.h"
#include "basictools/StringTools.h"
#include "platform/ThreadId.h"
#include "platform/UnixSocket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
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
    const long long got = Velmora::ReadIntoBuffer(fd.Get(), text);
    if (got < 0)
    {
        outReason = std::string("cannot be read (") + std::strerror(errno) + ")";
        return ConfigurationFile::kRefused;
    }
    const std::size_t have = static_cast<std::size_t>(got);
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

// Opened without waiting (opening a FIFO could wait for its other end) and kept only when it is a
// regular file: writing into a FIFO or a device could wait for good.
Velmora::Platform::Descriptor OpenRegularFile(const std::string& inName, int inFlags)
{
    Velmora::Platform::Descriptor fd(::open(inName.c_str(), inFlags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    struct stat info;
    if (!fd.IsOpen() || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return Velmora::Platform::Descriptor();
    return fd;
}

// The previous rotation index, or -1 when the index file holds none.
int ReadRotationIndex(const std::string& inIndexFile)
{
    Velmora::Platform::Descriptor fd = OpenRegularFile(inIndexFile, O_RDONLY);
    char text[64] = {};
    const ssize_t got = fd.IsOpen() ? ::read(fd.Get(), text, sizeof(text) - 1) : -1;
    std::istringstream stored(std::string(text, got > 0 ? static_cast<std::size_t>(got) : 0));
    int index = -1;
    if (!(stored >> index))
        return -1;
    return index;
}

void WriteRotationIndex(const std::string& inIndexFile, int inIndex)
{
    Velmora::Platform::Descriptor fd = OpenRegularFile(inIndexFile, O_WRONLY | O_CREAT);
    const std::string text = std::to_string(inIndex);
    // Emptied only once it is known to be a regular file.
    if (fd.IsOpen() && ::ftruncate(fd.Get(), 0) == 0 && ::write(fd.Get(), text.data(), text.size()) < 0)
        return;
}

// Lines in a text; a last one without its line feed counts.
std::size_t CountLines(const std::string& inText, std::size_t inLength)
{
    const std::size_t feeds = static_cast<std::size_t>(std::count(inText.begin(), inText.begin() + inLength, '\n'));
    return feeds + (inLength > 0 && inText[inLength - 1] != '\n' ? 1 : 0);
}

} // namespace

// Text reaches the file when standard output is flushed (or a large amount is waiting), each
// write whole at the end of what was written before: a write that fails, as on a full file
// system, is cut off the file again, so that no line is left torn nor written twice. Its lines
// are counted, and the next write that goes through begins with a line that tells how many.
class CLog::File : public std::streambuf
{
public:
    using LossNote = std::function<std::string(std::size_t inLines)>;

    File(Velmora::Platform::Descriptor inFd, LossNote inNote) : mFd(std::move(inFd)), mNote(std::move(inNote)) {}
    ~File() override { Write(mPending.size()); }

    // The log file, emptied, or null.
    static std::unique_ptr<File> Open(const std::string& inName, LossNote inNote)
    {
        if (inName.empty())
            return nullptr;
        Velmora::Platform::Descriptor fd = OpenRegularFile(inName, O_WRONLY | O_CREAT);
        // Emptied only once it is known to be a regular file.
        if (!fd.IsOpen() || ::ftruncate(fd.Get(), 0) != 0)
            return nullptr;
        return std::make_unique<File>(std::move(fd), std::move(inNote));
    }

protected:
    int_type overflow(int_type inChar) override
    {
        if (!traits_type::eq_int_type(inChar, traits_type::eof()))
        {
            const char c = traits_type::to_char_type(inChar);
            Put(&c, 1);
        }
        return traits_type::not_eof(inChar);
    }

    std::streamsize xsputn(const char* inText, std::streamsize inCount) override
    {
        Put(inText, static_cast<std::size_t>(inCount));
        return inCount;
    }

    int sync() override { return Write(mPending.size()) ? 0 : -1; }

private:
    // Text that nobody flushes still goes out in whole lines once this much waits.
    static constexpr std::size_t kWriteAt = 64 * 1024;

    void Put(const char* inText, std::size_t inCount)
    {
        mPending.append(inText, inCount);
        if (mPending.size() < kWriteAt)
            return;
        const std::size_t lastFeed = mPending.rfind('\n');
        Write(lastFeed == std::string::npos ? mPending.size() : lastFeed + 1);
    }

    // Writes the first inCount bytes of what waits; false when they are lost.
    bool Write(std::size_t inCount)
    {
        if (inCount == 0)
            return true;
        std::string chunk = mLostLines > 0 ? mNote(mLostLines) : std::string();
        chunk.append(mPending, 0, inCount);
        std::size_t written = 0;
        while (written < chunk.size())
        {
            const ssize_t done =
                ::pwrite(mFd.Get(), chunk.data() + written, chunk.size() - written, static_cast<off_t>(mEnd + written));
            if (done < 0 && errno == EINTR)
                continue;
            if (done <= 0)
                break;
            written += static_cast<std::size_t>(done);
        }
        const bool whole = written == chunk.size();
        if (whole)
        {
            mEnd += written;
            mLostLines = 0;
        }
        else
        {
            mLostLines += CountLines(mPending, inCount);
        }
        // What went in of a failed write would be a torn line: cut off now, or after the next
        // write (which goes over it) when the file cannot be cut now.
        if (written > 0 && !whole)
            mTorn = true;
        if (mTorn)
            mTorn = ::ftruncate(mFd.Get(), static_cast<off_t>(mEnd)) != 0;
        mPending.erase(0, inCount);
        return whole;
    }

    Velmora::Platform::Descriptor mFd;
    LossNote mNote;
    std::string mPending;
    // Where the file's whole writes end.
    std::size_t mEnd = 0;
    bool mTorn = false;
    std::size_t mLostLines = 0;
};

namespace {

// Reads the configuration file; when it is not read, says why (outReason: why it was refused).
ConfigurationFile LoadConfigurationText(const std::string& inPath, bool inVerbose, bool inReportMissingFile,
                                        std::string& outText, std::string& outReason, std::ostream& ioSay)
{
    if (inPath.empty())
    {
        ioSay << "#### Log conf file empty."
              << "\n";
        return ConfigurationFile::kMissing;
    }
    if (inVerbose)
        ioSay << "## Config File : " << inPath << "\n";
    const ConfigurationFile read = ReadConfigurationFile(inPath, outText, outReason);
    if (read == ConfigurationFile::kMissing && inReportMissingFile)
        ioSay << "Conf file " << inPath << " not found."
              << "\n";
    if (read == ConfigurationFile::kRefused)
        ioSay << "Conf file " << inPath << " refused: it " << outReason << "."
              << "\n";
    return read;
}

// A line naming a category and its level; the first line for a category wins.
void ReadCategory(const std::string& inKey, const std::string& inValue, bool inVerbose, LogSettings& ioSettings,
                  std::ostream& ioSay)
{
    int level = kLogDebug;
    if (ioSettings.mDebugAll < 1)
    {
        bool known = false;
        level = LevelFromName(inValue, known);
        if (!known)
            ioSay << "Log level " << inValue << " not existing."
                  << "\n";
    }
    if (inVerbose)
        ioSay << "## Category : " << std::setw(12) << inKey << " level : " << inValue << "\n";
    ioSettings.mCategories.emplace(inKey, level);
}

// One "key value" line.
void ReadSetting(const std::string& inKey, const std::string& inValue, bool inVerbose, LogSettings& ioSettings,
                 std::ostream& ioSay)
{
    if (inKey == "OutputFile")
    {
        ioSettings.mOutputFile = inValue;
        ioSay << "## OutputFile : " << inValue << "\n";
    }
    else if (inKey == "ExtendedFilename")
    {
        if (ioSettings.mLogRotate == 0)
            ioSettings.mExtendedFilename = ReadLikeAtoi(inValue) > 0;
        ioSay << "## ExtendedFilename : " << inValue << "\n";
    }
    else if (inKey == "LogRotate")
    {
        ioSettings.mLogRotate = ReadLikeAtoi(inValue);
        if (ioSettings.mLogRotate > 0)
            ioSettings.mExtendedFilename = false;
        ioSay << "## LogRotate : " << inValue << "\n";
    }
    else if (inKey == "LogInRelease")
    {
        ioSettings.mLogInRelease = ReadLikeAtoi(inValue) > 0;
        ioSay << "## LogInRelease : " << inValue << "\n";
    }
    else if (inKey == "LogOutputColors")
    {
        ioSettings.mLogOutputColors = ReadLikeAtoi(inValue) > 0;
        ioSay << "## LogOutputColors : " << inValue << "\n";
    }
    else if (inKey == "DebugAllFlag")
    {
        ioSettings.mDebugAll = ReadLikeStoi(inValue);
        ioSay << "## DebugAllFlag : " << inValue << "\n";
    }
    else if (!StartsWith(inKey, "PERF_"))
    {
        ReadCategory(inKey, inValue, inVerbose, ioSettings, ioSay);
    }
}

LogSettings ReadConfiguration(const std::string& inText, bool inVerbose, std::ostream& ioSay)
{
    if (inVerbose)
    {
        ioSay << "###################### "
              << "\n";
        ioSay << "## Log Conf parsing ## "
              << "\n";
        ioSay << "###################### "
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
            ReadSetting(tokens[0], tokens[1], inVerbose, settings, ioSay);
        else if (tokens.empty() || !StartsWith(tokens[0], "PERF_"))
            ioSay << "## WARNING : this line is ignored as not well-formed " << line << "\n";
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
    // A write that failed before must not keep this one out.
    std::cout.clear();
    if (mFile)
    {
        std::cout << inLine;
        std::cout.flush();
    }
    else if (mLogInRelease.load(std::memory_order_relaxed))
    {
        const bool colours = mLogOutputColors.load();
        if (colours)
        {
            if (inLevel == kLogWarning)
                std::cout << "\x1b[1;33m";
            else if (inLevel == kLogError)
                std::cout << "\x1b[1;31m";
        }
        std::cout << inLine;
        if (colours)
            std::cout << "\x1b[0m";
        std::cout.flush();
    }
}

void CLog::Say(const std::string& inText)
{
    if (inText.empty())
        return;
    std::lock_guard<std::mutex> lock(mWriteMutex);
    std::cout.clear();
    std::cout << inText;
    std::cout.flush();
}

bool CLog::IsFileOpen() const
{
    std::lock_guard<std::mutex> lock(mWriteMutex);
    return mFile != nullptr;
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

        // A negative index, or one whose successor does not fit an int, starts again at 0.
        const int previous = ReadRotationIndex(indexFile);
        const int index =
            previous >= 0 && previous < std::numeric_limits<int>::max() ? (previous + 1) % inLogRotate : 0;
        WriteRotationIndex(indexFile, index);
        result.insert(insertAt, "_" + std::to_string(index));
    }
    return result;
}

void CLog::OpenOutputFile(bool inVerbose)
{
    // Before the write lock: an open that waits keeps only this thread waiting, not every thread
    // that logs. A file still open from an earlier load stays the one in use.
    std::unique_ptr<File> opened;
    if (!IsFileOpen())
        opened = File::Open(mOutputFile, [this](std::size_t inLines) {
            return FormatLine(kLogCategory, kLogWarning,
                              std::to_string(inLines) + " lines could not be written to the log file and are lost");
        });
    std::lock_guard<std::mutex> lock(mWriteMutex);
    std::cout.clear();
    if (opened)
        mFile = std::move(opened);
    if (!mFile)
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
    if (!inPath.empty())
    {
        std::lock_guard<std::mutex> lock(mWriteMutex);
        std::cout << std::left;
    }
    // What the load prints, said a piece at a time under the write lock.
    std::ostringstream say;
    say << std::left;
    std::string text;
    std::string reason;
    const ConfigurationFile read = LoadConfigurationText(inPath, inVerbose, inReportMissingFile, text, reason, say);
    if (read == ConfigurationFile::kRefused)
    {
        Say(say.str());
        CLog::Log(kLogCategory, kLogError, "Log configuration ", inPath, " refused: it ", reason);
        return;
    }
    if (read == ConfigurationFile::kRead)
    {
        LogSettings settings = ReadConfiguration(text, inVerbose, say);
        // Still into the file of the earlier load, as the lines that came before.
        Say(say.str());
        say.str(std::string());
        ApplyConfiguration(std::move(settings), inVerbose);
    }

    if (!inOverrideFile.empty())
        mConfiguredOutputFile = inOverrideFile;
    mOutputFile = CompleteOutputFileName(mConfiguredOutputFile, mLogRotate, mExtendedFilename, mStartTime);
    if (inVerbose)
        say << "## Final Output File : " << mOutputFile << "\n";
    Say(say.str());
    OpenOutputFile(inVerbose);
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
    mLogOutputColors.store(inSettings.mLogOutputColors);
    mOutputToFile.store(false);
    CloseFile();
    if (inVerbose)
        Say("###################### \n");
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
