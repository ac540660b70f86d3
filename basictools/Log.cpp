#include "basictools/Log.h"

#include "basictools/Resources.h"
#include "basictools/StringTools.h"
#include "platform/ThreadId.h"

#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <iostream>

namespace {

const char* const kLevelNames[7] = {"debug", "info", "notice", "warning", "error", "except", "assert"};

// The system library's atoi reading: leading blanks, a sign, the digits that follow; no digits gives 0.
int ReadLikeAtoi(const std::string& value)
{
    return static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
}

// std::stoi reading; anything it refuses counts as 0.
int ReadLikeStoi(const std::string& value)
{
    try
    {
        return std::stoi(value);
    }
    catch (...)
    {
        return 0;
    }
}

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

bool IsBlankLine(const std::string& line)
{
    return line.find_first_not_of(" \t") == std::string::npos;
}

int LevelFromName(const std::string& word, bool& known)
{
    for (int level = 0; level < 7; ++level)
    {
        if (word == kLevelNames[level])
        {
            known = true;
            return level;
        }
    }
    known = false;
    return kLogError;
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

const char* CLog::GetLevelName(LogLevel level)
{
    if (level < 0 || level > 6)
        return "";
    return kLevelNames[level];
}

bool CLog::IsEnabled(std::string_view category, LogLevel level)
{
    if (!mLogInRelease.load(std::memory_order_relaxed) && !mOutputToFile.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> lock(mCategoryMutex);
    const auto found = mCategoryLevels.find(category);
    if (found != mCategoryLevels.end())
        return level >= found->second;
    mCategoryLevels.emplace(std::string(category), kLogWarning);
    return level >= kLogWarning;
}

std::string CLog::FormatLine(std::string_view category, LogLevel level, const std::string& message) const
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
    line << " | " << std::setw(mCategoryWidth) << category;
    line << " | " << std::setw(7) << GetLevelName(level);
    line << " | " << message << "\n";
    return line.str();
}

void CLog::Write(std::string_view category, LogLevel level, const std::ostringstream& message)
{
    const std::string line = FormatLine(category, level, message.str());
    if (mFile.is_open())
    {
        std::cout << line;
        std::cout.flush();
    }
    else if (mLogInRelease.load(std::memory_order_relaxed))
    {
        if (mLogOutputColors)
        {
            if (level == kLogWarning)
                std::cout << "\x1b[1;33m";
            else if (level == kLogError)
                std::cout << "\x1b[1;31m";
        }
        std::cout << line;
        if (mLogOutputColors)
            std::cout << "\x1b[0m";
        std::cout.flush();
    }
    if (ILogListener* listener = mListener.load())
        listener->OnLogLine(line);
}

void CLog::LogText(std::string_view category, LogLevel level, const char* text)
{
    if (!IsEnabled(category, level))
        return;
    std::ostringstream message;
    message << (text != nullptr ? text : "");
    Write(category, level, message);
}

std::map<std::string, int> CLog::GetCategoryLevels() const
{
    std::lock_guard<std::mutex> lock(mCategoryMutex);
    return std::map<std::string, int>(mCategoryLevels.begin(), mCategoryLevels.end());
}

void CLog::CloseFile()
{
    if (mSavedCoutBuffer != nullptr)
    {
        std::cout.flush();
        std::cout.rdbuf(mSavedCoutBuffer);
        mSavedCoutBuffer = nullptr;
    }
    if (mFile.is_open())
        mFile.close();
    mFile.clear();
}

void CLog::Init(const std::string& path, bool verbose, bool reportMissingFile)
{
    std::lock_guard<std::mutex> lock(mMutex);
    LoadConfiguration(path, std::string(), verbose, reportMissingFile);
}

std::string CLog::TimeStampSuffix(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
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

std::string CLog::CompleteOutputFileName(const std::string& name, int logRotate, bool extendedFilename,
                                         std::chrono::system_clock::time_point startTime)
{
    if (name.empty())
        return name;
    std::string result = name;
    if (result.find('/') == std::string::npos && result.find('\\') == std::string::npos)
    {
        std::string desktop;
        GetSystemFolder(3, desktop);
        result = desktop + "/" + result;
    }
    if (logRotate < 1 && extendedFilename)
        result += TimeStampSuffix(startTime);
    if (logRotate >= 1)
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
            // An index that this rotation cannot have written counts as unreadable.
            if (previous && (previous >> previousIndex) && previousIndex >= 0 && previousIndex < logRotate)
                index = (previousIndex + 1) % logRotate;
        }
        {
            std::ofstream out(indexFile, std::ios::out | std::ios::trunc);
            out << index;
        }
        result.insert(insertAt, "_" + std::to_string(index));
    }
    return result;
}

void CLog::OpenOutputFile(bool verbose)
{
    mFile.open(mOutputFile, std::ios::out | std::ios::trunc);
    // An open already in place makes the new open fail; the file stays the one in use.
    mFile.clear();
    if (!mFile.is_open())
    {
        if (verbose)
            std::cout << "#### Output file not open (" << mOutputFile << ")"
                      << "\n";
        return;
    }
    mOutputToFile.store(true);
    std::cout << "#### Redirect stdout to file " << mOutputFile << "\n";
    std::cout.flush();
    std::streambuf* previous = std::cout.rdbuf(mFile.rdbuf());
    if (mSavedCoutBuffer == nullptr)
        mSavedCoutBuffer = previous;
    std::cout << "#### Stdout redirected to file " << mOutputFile << "\n";
    std::cout.flush();
}

void CLog::LoadConfiguration(const std::string& path, const std::string& overrideFile, bool verbose,
                             bool reportMissingFile)
{
    bool parse = true;
    if (path.empty())
    {
        std::cout << "#### Log conf file empty."
                  << "\n";
        parse = false;
    }
    else
    {
        std::cout << std::left;
        if (verbose)
            std::cout << "## Config File : " << path << "\n";
        std::ifstream probe(path);
        if (!probe.is_open())
        {
            if (reportMissingFile)
                std::cout << "Conf file " << path << " not found."
                          << "\n";
            parse = false;
        }
    }

    if (parse)
    {
        if (verbose)
        {
            std::cout << "###################### "
                      << "\n";
            std::cout << "## Log Conf parsing ## "
                      << "\n";
            std::cout << "###################### "
                      << "\n";
        }

        std::map<std::string, int, std::less<>> categories;
        std::string outputFile;
        int logRotate = 0;
        bool extendedFilename = true;
        bool logInRelease = false;
        bool logOutputColors = true;
        int debugAll = 0;

        std::ifstream file(path);
        std::string line;
        while (std::getline(file, line))
        {
            line = ReplaceAll(ReplaceAll(line, "\n", ""), "\r", "");
            if (IsBlankLine(line))
                continue;
            if (StartsWith(line, "//") || StartsWith(line, "#"))
                continue;
            std::vector<std::string> tokens;
            SplitString(line, tokens, " \t");
            if (tokens.size() != 2)
            {
                if (!tokens.empty() && StartsWith(tokens[0], "PERF_"))
                    continue;
                std::cout << "## WARNING : this line is ignored as not well-formed " << line << "\n";
                continue;
            }
            const std::string& key = tokens[0];
            const std::string& value = tokens[1];
            if (key == "OutputFile")
            {
                outputFile = value;
                std::cout << "## OutputFile : " << value << "\n";
            }
            else if (key == "ExtendedFilename")
            {
                if (logRotate == 0)
                    extendedFilename = ReadLikeAtoi(value) > 0;
                std::cout << "## ExtendedFilename : " << value << "\n";
            }
            else if (key == "LogRotate")
            {
                logRotate = ReadLikeAtoi(value);
                if (logRotate > 0)
                    extendedFilename = false;
                std::cout << "## LogRotate : " << value << "\n";
            }
            else if (key == "LogInRelease")
            {
                logInRelease = ReadLikeAtoi(value) > 0;
                std::cout << "## LogInRelease : " << value << "\n";
            }
            else if (key == "LogOutputColors")
            {
                logOutputColors = ReadLikeAtoi(value) > 0;
                std::cout << "## LogOutputColors : " << value << "\n";
            }
            else if (key == "DebugAllFlag")
            {
                debugAll = ReadLikeStoi(value);
                std::cout << "## DebugAllFlag : " << value << "\n";
            }
            else if (StartsWith(key, "PERF_"))
            {
                continue;
            }
            else
            {
                int level = kLogDebug;
                if (debugAll < 1)
                {
                    bool known = false;
                    level = LevelFromName(value, known);
                    if (!known)
                        std::cout << "Log level " << value << " not existing."
                                  << "\n";
                }
                if (verbose)
                    std::cout << "## Category : " << std::setw(12) << key << " level : " << value << "\n";
                categories.emplace(key, level); // the first line for a category wins
            }
        }
        file.close();

        {
            std::lock_guard<std::mutex> lock(mCategoryMutex);
            mCategoryLevels = std::move(categories);
        }
        mConfiguredOutputFile = outputFile;
        mLogRotate = logRotate;
        mExtendedFilename = extendedFilename;
        mLogInRelease.store(logInRelease);
        mLogOutputColors = logOutputColors;
        mOutputToFile.store(false);
        CloseFile();
        if (verbose)
            std::cout << "###################### "
                      << "\n";
    }

    if (!overrideFile.empty())
        mConfiguredOutputFile = overrideFile;
    mOutputFile = CompleteOutputFileName(mConfiguredOutputFile, mLogRotate, mExtendedFilename, mStartTime);
    if (verbose)
        std::cout << "## Final Output File : " << mOutputFile << "\n";
    OpenOutputFile(verbose);
    std::cout.flush();
}

void LogInfo(const std::string& category, const std::string& message)
{
    CLog::GetInstance()->LogText(category, kLogInfo, message.c_str());
}

void LogNotice(const std::string& category, const std::string& message)
{
    CLog::GetInstance()->LogText(category, kLogNotice, message.c_str());
}

void LogWarning(const std::string& category, const std::string& message)
{
    CLog::GetInstance()->LogText(category, kLogWarning, message.c_str());
}

void LogError(const std::string& category, const std::string& message)
{
    CLog::GetInstance()->LogText(category, kLogError, message.c_str());
}
