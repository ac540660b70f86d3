#pragma once

#include "basictools/Log.h"
#include "support/TempDir.h"

#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace testsupport {

// Turns the log on for a test: a fresh CLog loads a configuration with console output on, colours
// off and the given category lines (e.g. "download debug\nweb info\n"; categories not named start at
// "warning"), and every finished line is collected through the listener. Standard output is
// discarded (or kept in a buffer with Console::kBuffer, single-threaded tests only) meanwhile.
// The destructor destroys the log and gives standard output back.
class LogCapture : public ILogListener
{
public:
    enum class Console
    {
        kDiscard, // log lines written to standard output vanish (safe with logging threads)
        kBuffer,  // kept for Console(); only when a single thread logs
        kKeep,    // standard output untouched
    };

    explicit LogCapture(const std::string& categoryLines = "", Console console = Console::kDiscard);
    ~LogCapture() override;
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void OnLogLine(const std::string& line) override;

    std::vector<std::string> Lines() const;
    // Lines holding the text.
    std::vector<std::string> LinesWith(const std::string& text) const;
    bool Contains(const std::string& text) const { return !LinesWith(text).empty(); }
    void Clear();
    // What reached standard output (Console::kBuffer only).
    std::string ConsoleText() const { return mBuffer.str(); }

private:
    class NullBuffer : public std::streambuf
    {
    protected:
        int_type overflow(int_type c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
    };

    TempDir mDir;
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
    NullBuffer mNull;
    std::stringstream mBuffer;
    std::streambuf* mSaved = nullptr;
};

// Replaces standard output's buffer for a scope (single-threaded use).
class CoutCapture
{
public:
    CoutCapture();
    ~CoutCapture();
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;
    std::string Text() const { return mBuffer.str(); }
    void Clear() { mBuffer.str(std::string()); }

private:
    std::stringstream mBuffer;
    std::streambuf* mSaved;
};

} // namespace testsupport
