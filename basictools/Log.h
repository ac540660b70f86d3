#pragma once

#include "basictools/Singleton.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>

// Log levels 0..6; their names are "debug", "info", "notice", "warning", "error", "except", "assert".
using LogLevel = int;
constexpr LogLevel kLogDebug = 0;
constexpr LogLevel kLogInfo = 1;
constexpr LogLevel kLogNotice = 2;
constexpr LogLevel kLogWarning = 3;
constexpr LogLevel kLogError = 4;
constexpr LogLevel kLogExcept = 5;
constexpr LogLevel kLogAssert = 6;

// What one log configuration file gives.
struct LogSettings;

// Receives every finished log line (line feed included). Not owned by the log.
class ILogListener
{
public:
    virtual ~ILogListener() = default;
    virtual void OnLogLine(const std::string& inLine) = 0;
};

// The process's one log. Output is off until a configuration is loaded (Init/LoadConfiguration);
// callers test IsEnabled before formatting anything, which CLog::Log does for them.
class CLog : public CSingleton<CLog>
{
    friend class CSingleton<CLog>;

public:
    static constexpr std::size_t kConfigurationLineLength = 255;
    static constexpr std::size_t kMaxConfigurationLineLength = 4096;
    static constexpr std::size_t kMaxConfigurationSize = 1024 * 1024;

    ~CLog() override;

    // Logs the parts, streamed in order, as one message; formats nothing when not enabled.
    template <typename... Parts>
    static void Log(std::string_view inCategory, LogLevel inLevel, const Parts&... inParts)
    {
        CLog* log = GetInstance();
        if (!log->IsEnabled(inCategory, inLevel))
            return;
        std::ostringstream message;
        ((message << inParts), ...);
        log->Write(inCategory, inLevel, message);
    }

    // False at once while both console and file output are off. An unknown category is added
    // with minimum level 3.
    bool IsEnabled(std::string_view inCategory, LogLevel inLevel);

    // Formats the line and sends it to the outputs and the listener; no enabled test of its own.
    void Write(std::string_view inCategory, LogLevel inLevel, const std::ostringstream& inMessage);

    // "| <ms> | T<thread> | <category> | <level> | <message>\n", columns padded on the right.
    std::string FormatLine(std::string_view inCategory, LogLevel inLevel, const std::string& inMessage) const;

    // Enabled test, then Write of the text.
    void LogText(std::string_view inCategory, LogLevel inLevel, const char* inText);

    // Loads a log configuration file under the configuration lock.
    void Init(const std::string& inPath, bool inVerbose, bool inReportMissingFile);
    // Reads the configuration; a non-empty overrideFile replaces the output file name. Only a
    // regular file of at most kMaxConfigurationSize bytes whose lines have at most
    // kMaxConfigurationLineLength characters is read; another is reported and changes nothing (the
    // output file, its name and its rotation index included). A line is read up to
    // kConfigurationLineLength characters, the rest of it is dropped. The output file and the
    // rotation index file too must be regular files (a FIFO or a device is not opened, nor waited
    // for); while the output file opens, only the loading thread waits. What the load prints goes
    // to standard output line by line, between the log's own lines.
    //
    // The log file takes whole lines: a line that cannot be written (a full file system) is cut
    // off the file again and counted, and the first line written after it is preceded by one
    // saying how many were lost.
    void LoadConfiguration(const std::string& inPath, const std::string& inOverrideFile, bool inVerbose,
                           bool inReportMissingFile);

    // Closes the log file and gives standard output its own buffer back.
    void CloseFile();

    void SetListener(ILogListener* inListener) { mListener.store(inListener); }
    ILogListener* GetListener() const { return mListener.load(); }

    // Name of a level 0..6 ("debug" ... "assert").
    static const char* GetLevelName(LogLevel inLevel);

    // Read-only views of the settings (copies, taken under the lock).
    std::map<std::string, int> GetCategoryLevels() const;
    std::string GetOutputFile() const { return mOutputFile; }
    int GetLogRotate() const { return mLogRotate; }
    bool GetExtendedFilename() const { return mExtendedFilename; }
    bool GetLogInRelease() const { return mLogInRelease.load(); }
    bool GetLogOutputColors() const { return mLogOutputColors.load(); }
    bool GetOutputToFile() const { return mOutputToFile.load(); }
    bool IsFileOpen() const;
    std::chrono::system_clock::time_point GetStartTime() const { return mStartTime; }

    // The output name completion of a configuration load (desktop folder, time stamp, rotation
    // index file); exposed for tests. Rotation reads and rewrites the index file.
    static std::string CompleteOutputFileName(const std::string& inName, int inLogRotate, bool inExtendedFilename,
                                              std::chrono::system_clock::time_point inStartTime);
    // "_YYYY_Mon_DD_hh-mm-ss" made from the local-time ctime text of the given time.
    static std::string TimeStampSuffix(std::chrono::system_clock::time_point inTime);

private:
    // The log file behind standard output while it is redirected.
    class File;

    CLog();
    void ApplyConfiguration(LogSettings&& inSettings, bool inVerbose);
    void OpenOutputFile(bool inVerbose);
    // The line to the log file or the console, under the write lock.
    void Output(LogLevel inLevel, const std::string& inLine);
    // Text of the configuration load to standard output, under the write lock.
    void Say(const std::string& inText);

    std::atomic<ILogListener*> mListener{nullptr};
    std::uint8_t mCategoryWidth = 11;
    std::map<std::string, int, std::less<>> mCategoryLevels;
    // The name as configured; mOutputFile is its completed form, made from it once per load.
    std::string mConfiguredOutputFile;
    std::string mOutputFile;
    int mLogRotate = 0;
    bool mExtendedFilename = true;
    std::atomic<bool> mLogInRelease{false};
    std::atomic<bool> mLogOutputColors{true};
    std::atomic<bool> mOutputToFile{false};
    // The log file: a regular file, opened without waiting. Under the write lock.
    std::unique_ptr<File> mFile;
    std::chrono::system_clock::time_point mStartTime;
    std::mutex mMutex;
    // Guards mCategoryLevels: the enabled test inserts from any logging thread.
    mutable std::mutex mCategoryMutex;
    // One line at a time reaches standard output (the console or the log file behind it).
    mutable std::mutex mWriteMutex;
    // Standard output's own buffer while it is redirected into mFile.
    std::streambuf* mSavedCoutBuffer = nullptr;
};

// Level 1..4 shorthands through CLog::LogText.
void LogInfo(const std::string& inCategory, const std::string& inMessage);
void LogNotice(const std::string& inCategory, const std::string& inMessage);
void LogWarning(const std::string& inCategory, const std::string& inMessage);
void LogError(const std::string& inCategory, const std::string& inMessage);
