/*
 * Checks the logger's core behaviour: which category and level pairs are enabled, how a line is
 * formatted and coloured, and where it goes (console, file, listener). It also checks that lines
 * stay whole under many threads, failing writes and configurations reloaded in the middle of
 * logging. LogTest destroys the singleton around every test. RunTogether releases threads at the
 * same moment, and ReadNumber and Expect parse file lines field by field. InChild runs a check in
 * a forked process, so that a mount namespace or a lowered file-size limit never affects the
 * process running the tests.
 */
#include "basictools/Log.h"
#include "basictools/ThreadTools.h"

#include "platform/UnixSocket.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <atomic>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::CoutCapture;
using testsupport::LogCapture;
using testsupport::TempDir;

// Escape character that begins each colour sequence and the reset after each console line.
const std::string kEsc = "\x1b";

// Counts how often it is streamed: nothing may be formatted while a category is off.
struct Streamed
{
    // A counter shared by every thread, incremented each time a Streamed value is written to a
    // stream.
    static inline std::atomic<int> sCount{0};
};
// Counting here proves whether a message was built at all, not just whether its output was
// dropped.
std::ostream& operator<<(std::ostream& out, const Streamed&)
{
    ++Streamed::sCount;
    return out << "streamed";
}

class LogTest : public ::testing::Test
{
protected:
    void SetUp() override { CLog::DestroyInstance(); }
    void TearDown() override { CLog::DestroyInstance(); }

    // Loads a configuration with the given lines (standard output must be captured by the caller).
    void Configure(const std::string& lines)
    {
        // Overwrites log.conf on each call; the true last argument matches LoadConfiguration's use
        // in the other tests.
        const std::string path = mDir.WriteFile("log.conf", lines);
        CLog::GetInstance()->LoadConfiguration(path, "", false, true);
    }

    TempDir mDir;
};

// Runs the body on that many threads at once (each gets its number) and waits for them all.
void RunTogether(int count, const std::function<void(int)>& body)
{
    // Threads spin on go so they all start as close together as possible. body is captured by
    // reference, which is sound because every thread is joined before the function returns.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t)
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            body(t);
        });
    go = true;
    for (std::thread& thread : threads)
        thread.join();
}

class LineListener : public ILogListener
{
public:
    void OnLogLine(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
};

TEST_F(LogTest, FreshLogEnablesNothingAndLearnsNothing)
{
    CLog* log = CLog::GetInstance();
    // A fresh log enables no category at any of the levels 0 to 6, not even the empty name. These
    // checks must not add the categories either, since the map stays empty.
    for (const char* category : {"update_manager", "download", "web", ""})
        for (int level = 0; level <= 6; ++level)
            EXPECT_FALSE(log->IsEnabled(category, level)) << category << " " << level;
    EXPECT_TRUE(log->GetCategoryLevels().empty());
    EXPECT_FALSE(log->GetLogInRelease());
    EXPECT_FALSE(log->GetOutputToFile());
    EXPECT_TRUE(log->GetExtendedFilename());
    EXPECT_TRUE(log->GetLogOutputColors());
    EXPECT_EQ(log->GetLogRotate(), 0);
    EXPECT_EQ(log->GetOutputFile(), "");
}

TEST_F(LogTest, NothingIsFormattedWhileOff)
{
    LineListener listener;
    CLog::GetInstance()->SetListener(&listener);
    Streamed::sCount = 0;
    // Three ways to log into a disabled category: the Streamed count stays at 0, so no part was
    // formatted, and the listener gets nothing.
    CLog::Log("web", kLogError, "value ", Streamed());
    CLog::GetInstance()->LogText("web", kLogError, "text");
    LogError("web", "text");
    EXPECT_EQ(Streamed::sCount.load(), 0);
    EXPECT_TRUE(listener.lines.empty());
}

TEST_F(LogTest, UnknownCategoryIsAddedAtWarning)
{
    CoutCapture console;
    Configure("LogInRelease 1\n");
    CLog* log = CLog::GetInstance();
    // The first query of an unknown category adds it at warning (3), so notice is below it and
    // warning and error are above.
    EXPECT_FALSE(log->IsEnabled("web", kLogNotice));
    EXPECT_EQ(log->GetCategoryLevels(), (std::map<std::string, int>{{"web", 3}}));
    EXPECT_TRUE(log->IsEnabled("web", kLogWarning));
    EXPECT_TRUE(log->IsEnabled("web", kLogError));
}

TEST_F(LogTest, ConfiguredMinimumLevel)
{
    CoutCapture console;
    Configure("LogInRelease 1\ndownload info\n");
    CLog* log = CLog::GetInstance();
    EXPECT_FALSE(log->IsEnabled("download", kLogDebug));
    EXPECT_TRUE(log->IsEnabled("download", kLogInfo));
    EXPECT_TRUE(log->IsEnabled("download", kLogAssert));
    // Categories compare byte for byte.
    EXPECT_FALSE(log->IsEnabled("Download", kLogInfo));
}

TEST_F(LogTest, LevelNames)
{
    const char* expected[] = {"debug", "info", "notice", "warning", "error", "except", "assert"};
    for (int level = 0; level <= 6; ++level)
        EXPECT_STREQ(CLog::GetLevelName(level), expected[level]);
}

TEST_F(LogTest, LineFormatColumns)
{
    CLog* log = CLog::GetInstance();
    // Expected layout: "| " then milliseconds padded to 9 characters, " | T" then the thread id
    // padded to at least 5, the category padded to 11, the level padded to 7, the message and a
    // newline.
    const std::string line = log->FormatLine("web", kLogInfo, "hello");
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(line, match, std::regex(R"(\| (\d+)( *) \| T(\d+)( *) \| web         \| info    \| hello\n)")))
        << line;
    // Milliseconds: the number, then blanks up to 9 characters; the thread id likewise up to 5.
    EXPECT_LT(std::stol(match[1]), 60000);
    EXPECT_EQ(match[1].length() + match[2].length(), 9u) << line;
    // The id column is digits plus blanks totalling at least 5. An id of 5 or more digits has no
    // padding, while a shorter one has at least one blank.
    EXPECT_EQ(match[3].length() + match[4].length(), std::max<std::size_t>(5, match[3].length())) << line;
    EXPECT_TRUE(match[3].length() >= 5 || match[4].length() > 0) << line;
    EXPECT_EQ(std::stoull(match[3]), GetCurrentThreadId());
    EXPECT_EQ(line.substr(0, 2), "| ");
    // "| " plus the 9-character milliseconds column puts the next separator at index 11.
    EXPECT_EQ(line.substr(11, 4), " | T");
}

TEST_F(LogTest, LongCategoryOverflowsItsColumn)
{
    const std::string line = CLog::GetInstance()->FormatLine("update_manager", kLogWarning, "m\n[LOG] ## x = 1");
    // A category longer than 11 characters widens its column instead of being cut. A newline
    // inside the message is kept as it is.
    EXPECT_NE(line.find(" | update_manager | warning | m\n[LOG] ## x = 1\n"), std::string::npos) << line;
}

TEST_F(LogTest, ConsoleColours)
{
    struct Case
    {
        int level;
        std::string before;
    };
    // Debug, info and notice get no colour prefix. Warning is bold yellow and error bold red.
    const std::vector<Case> cases = {{kLogDebug, ""},
                                     {kLogInfo, ""},
                                     {kLogNotice, ""},
                                     {kLogWarning, kEsc + "[1;33m"},
                                     {kLogError, kEsc + "[1;31m"}};
    CoutCapture console;
    Configure("LogInRelease 1\nui debug\n");
    LineListener listener;
    CLog::GetInstance()->SetListener(&listener);
    for (const Case& c : cases)
    {
        console.Clear();
        listener.lines.clear();
        CLog::Log("ui", c.level, "message ", c.level);
        ASSERT_EQ(listener.lines.size(), 1u);
        // The console shows prefix, line and then a reset, even for uncoloured levels. The
        // listener receives the same line without any escape codes.
        EXPECT_EQ(console.Text(), c.before + listener.lines[0] + kEsc + "[0m") << "level " << c.level;
        EXPECT_NE(listener.lines[0].find("| message " + std::to_string(c.level) + "\n"), std::string::npos);
    }
    CLog::GetInstance()->SetListener(nullptr);
}

TEST_F(LogTest, ConsoleWithoutColours)
{
    CoutCapture console;
    Configure("LogInRelease 1\nLogOutputColors 0\nui debug\n");
    console.Clear();
    CLog::Log("ui", kLogError, "plain");
    const std::string text = console.Text();
    // With LogOutputColors 0, no escape character appears, not even the reset.
    EXPECT_EQ(text.find(kEsc), std::string::npos) << text;
    EXPECT_NE(text.find("| ui          | error   | plain\n"), std::string::npos) << text;
}

TEST_F(LogTest, FileOutputHasNoColourAndIsWrittenOnce)
{
    const std::string logFile = mDir.File("out.log");
    {
        CoutCapture console;
        Configure("LogInRelease 1\nOutputFile " + logFile + "\nExtendedFilename 0\nui debug\n");
        EXPECT_TRUE(CLog::GetInstance()->GetOutputToFile());
        CLog::Log("ui", kLogError, "to the file");
        CLog::Log("ui", kLogWarning, "again");
        CLog::DestroyInstance();
        // Standard output came back to the capture, which got none of the log lines.
        std::cout << "after";
        EXPECT_EQ(console.Text().find("to the file"), std::string::npos);
        EXPECT_NE(console.Text().find("after"), std::string::npos);
    }
    const std::string content = testsupport::ReadWholeFile(logFile);
    EXPECT_EQ(content.find(kEsc), std::string::npos);
    EXPECT_NE(content.find("| ui          | error   | to the file\n"), std::string::npos) << content;
    EXPECT_NE(content.find("| ui          | warning | again\n"), std::string::npos) << content;
    // The first and last occurrences coincide, so the line was written into the file only once.
    EXPECT_EQ(content.find("to the file"), content.rfind("to the file"));
}

TEST_F(LogTest, ListenerWhileOffReceivesNothing)
{
    LineListener listener;
    CLog::GetInstance()->SetListener(&listener);
    CLog::Log("web", kLogError, "x");
    EXPECT_TRUE(listener.lines.empty());
    CLog::GetInstance()->SetListener(nullptr);
}

TEST_F(LogTest, PartsMakeOneMessage)
{
    LogCapture capture("web debug\n");
    // Each part is streamed as operator<< would write it: 200, 1.5 and the char as they are, and
    // true as 1.
    CLog::Log("web", kLogDebug, "Request", "\n[LOG] ## ", "status", " = ", 200, " ", 1.5, ' ', true);
    const std::vector<std::string> lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("| web         | debug   | Request\n[LOG] ## status = 200 1.5 1\n"), std::string::npos)
        << lines[0];
}

TEST_F(LogTest, ShorthandsLogAtTheirLevels)
{
    LogCapture capture("c debug\n");
    LogInfo("c", "i");
    LogNotice("c", "n");
    LogWarning("c", "w");
    LogError("c", "e");
    // LogText writes its text as one part, at the level given.
    CLog::GetInstance()->LogText("c", kLogDebug, "d");
    const std::vector<std::string> lines = capture.Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[0].find("| info    | i\n"), std::string::npos);
    EXPECT_NE(lines[1].find("| notice  | n\n"), std::string::npos);
    EXPECT_NE(lines[2].find("| warning | w\n"), std::string::npos);
    EXPECT_NE(lines[3].find("| error   | e\n"), std::string::npos);
    EXPECT_NE(lines[4].find("| debug   | d\n"), std::string::npos);
}

TEST_F(LogTest, ManyThreadsLearnCategoriesSafely)
{
    // Every thread's first use of a category inserts into the shared category map.
    LogCapture capture;
    constexpr int kThreads = 8;
    constexpr int kCategories = 3000;
    RunTogether(kThreads, [&](int t) {
        for (int i = 0; i < kCategories; ++i)
        {
            const std::string own = "t" + std::to_string(t) + "_" + std::to_string(i);
            const std::string shared = "shared_" + std::to_string(i);
            CLog::GetInstance()->IsEnabled(own, kLogInfo);
            CLog::GetInstance()->IsEnabled(shared, kLogInfo);
        }
    });
    const std::map<std::string, int> levels = CLog::GetInstance()->GetCategoryLevels();
    // 8 threads with 3000 names of their own each, plus 3000 names they share, make 27000 entries.
    // Each shared name must appear once despite concurrent first uses.
    EXPECT_EQ(levels.size(), static_cast<std::size_t>(kThreads * kCategories + kCategories));
    for (const auto& entry : levels)
        ASSERT_EQ(entry.second, 3) << entry.first;
}

// Reads "<number><rest>" from ioPos; false when no digit is there.
bool ReadNumber(const std::string& inText, std::size_t& ioPos, long& outValue)
{
    const std::size_t start = ioPos;
    while (ioPos < inText.size() && inText[ioPos] >= '0' && inText[ioPos] <= '9')
        ++ioPos;
    // More than 9 digits is rejected so stol cannot overflow a long. Two numbers run together in a
    // torn line therefore fail instead of parsing as one.
    if (ioPos == start || ioPos - start > 9)
        return false;
    outValue = std::stol(inText.substr(start, ioPos - start));
    return true;
}

bool Expect(const std::string& inText, std::size_t& ioPos, const std::string& inPiece)
{
    // compare returns 0 only when inPiece is found at ioPos; only then does the position move past
    // it.
    if (inText.compare(ioPos, inPiece.size(), inPiece) != 0)
        return false;
    ioPos += inPiece.size();
    return true;
}

TEST_F(LogTest, ThreadsLoggingToTheFileWriteEveryLineWholeAndOnce)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 20000;
    const std::string payload(40, 'x');
    const std::string logFile = mDir.File("threads.log");
    {
        CoutCapture console;
        // Without LogInRelease, the open output file alone enables t at info.
        Configure("OutputFile " + logFile + "\nExtendedFilename 0\nt info\n");
        ASSERT_TRUE(CLog::GetInstance()->IsFileOpen());
        RunTogether(kThreads, [&](int t) {
            for (int i = 0; i < kLines; ++i)
                CLog::Log("t", kLogInfo, "thread ", t, " line ", i, " ", payload);
        });
        CLog::DestroyInstance();
    }

    const std::string content = testsupport::ReadWholeFile(logFile);
    std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
    std::size_t lines = 0;
    std::size_t bad = 0;
    std::string firstBad;
    std::size_t start = 0;
    const std::string redirected = "#### Stdout redirected to file " + logFile + "\n";
    // The file must start with the redirect note, and parsing begins right after it.
    ASSERT_EQ(content.compare(0, redirected.size(), redirected), 0) << content.substr(0, 200);
    start = redirected.size();
    while (start < content.size())
    {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        ++lines;
        // "| <ms> | T<id> | t           | info    | thread <t> line <i> xxx...x", columns padded.
        std::size_t pos = 0;
        long ms = 0;
        long id = 0;
        long thread = -1;
        long index = -1;
        bool whole = Expect(line, pos, "| ") && ReadNumber(line, pos, ms);
        // The milliseconds field is padded to column 11, so only blanks may follow the number up
        // to there.
        while (whole && pos < 11 && line[pos] == ' ')
            ++pos;
        whole = whole && pos >= 11 && Expect(line, pos, " | T") && ReadNumber(line, pos, id);
        while (whole && pos < line.size() && line[pos] == ' ')
            ++pos;
        // The rest must match exactly up to the end of the line. The range checks run before seen
        // is indexed, and an index already seen marks a duplicate.
        whole = whole && Expect(line, pos, "| t           | info    | thread ") && ReadNumber(line, pos, thread) &&
                Expect(line, pos, " line ") && ReadNumber(line, pos, index) && Expect(line, pos, " " + payload) &&
                pos == line.size() && thread < kThreads && index < kLines && !seen[thread][index];
        if (!whole)
        {
            if (bad++ == 0)
                firstBad = line;
            continue;
        }
        seen[thread][index] = true;
    }
    // Every one of the 80000 lines is counted, so a line merged into another would fail here as
    // well as in the parse.
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
    EXPECT_EQ(bad, 0u) << "first bad line: " << firstBad.substr(0, 300);
    EXPECT_EQ(content.back(), '\n');
}

// Runs the check in a child process and answers what it answered ("" when all was well).
std::string InChild(const std::function<std::string()>& check)
{
    int channel[2];
    if (::pipe(channel) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    if (pid < 0)
        return "no child";
    if (pid == 0)
    {
        ::close(channel[0]);
        ::alarm(120);
        const std::string answer = check();
        std::size_t sent = 0;
        while (sent < answer.size())
        {
            const ssize_t done = ::write(channel[1], answer.data() + sent, answer.size() - sent);
            if (done <= 0)
                break;
            sent += static_cast<std::size_t>(done);
        }
        // No destructor of the child's copy of the test runs.
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string answer;
    char buffer[4096];
    ssize_t got = 0;
    // Reads until end of file and retries a read interrupted by a signal, so a long answer arrives
    // complete.
    while ((got = ::read(channel[0], buffer, sizeof(buffer))) > 0 || (got < 0 && errno == EINTR))
    {
        if (got > 0)
            answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {}
    // A child killed by a signal or exiting nonzero has its status appended, so the answer is
    // never mistaken for a pass.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        answer += " (the child ended with status " + std::to_string(status) + ")";
    return answer;
}

// How writes into the log file are made to fail and then to work again, in a child process.
struct FailingWrites
{
    const char* mName;
    // Prepares the folder of the log file; an answer that is not empty says why it cannot.
    std::function<std::string(const std::string& inFolder)> mPrepare;
    // False when the writes could not be made to fail.
    std::function<bool(const std::string& inFolder, const std::string& inLogFile)> mFail;
    // Makes writes work again after mFail, for the lines that follow.
    std::function<void(const std::string& inFolder)> mRecover;
};

// A small file system of its own (a tmpfs in a mount namespace of the child), filled up.
FailingWrites FullFileSystem()
{
    return FailingWrites{
        "a full file system",
        [](const std::string& inFolder) -> std::string {
            // unshare gives the child its own mount namespace. Making / private recursively keeps
            // the new tmpfs from propagating outside it, and the 256k size lets it fill quickly.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", inFolder.c_str(), "tmpfs", 0, "size=256k") != 0)
                return std::string("cannot mount a file system here: ") + std::strerror(errno);
            return std::string();
        },
        [](const std::string& inFolder, const std::string&) {
            Velmora::Platform::Descriptor filler(::open((inFolder + "/filler").c_str(), O_WRONLY | O_CREAT, 0600));
            const std::string block(4096, 'f');
            for (;;)
            {
                // Writes 4096-byte blocks until one is short or fails; success is reported only
                // when the cause is ENOSPC.
                if (::write(filler.Get(), block.data(), block.size()) < static_cast<ssize_t>(block.size()))
                    return errno == ENOSPC;
            }
        },
        [](const std::string& inFolder) { ::unlink((inFolder + "/filler").c_str()); },
    };
}

// The process's file-size limit, a little beyond what the log file holds.
FailingWrites FileSizeLimit()
{
    return FailingWrites{
        "the file-size limit",
        [](const std::string&) {
            // Writes beyond the limit fail with EFBIG instead of ending the process.
            std::signal(SIGXFSZ, SIG_IGN);
            return std::string();
        },
        [](const std::string&, const std::string& inLogFile) {
            struct stat info;
            if (::stat(inLogFile.c_str(), &info) != 0)
                return false;
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            // Inside a line: what goes in of it must not stay in the file.
            limit.rlim_cur = static_cast<rlim_t>(info.st_size) + 50;
            return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
        },
        [](const std::string&) {
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            // Raising the soft limit back to the hard limit lets writes grow the file again.
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        },
    };
}

// Logs lines before, while and after writes into the log file fail, and answers what is wrong with
// the file ("" when nothing): every line in it must be whole and written once, in order, and each
// run of lost lines must be told, by its count, right where they are missing.
std::string LogThroughFailingWrites(const FailingWrites& inWay, const std::string& inFolder,
                                    const std::string& inConfigurationFolder)
{
    const std::string prepared = inWay.mPrepare(inFolder);
    if (!prepared.empty())
        return "cannot: " + prepared;
    const std::string logFile = inFolder + "/full.log";
    // The configuration lives in a separate folder so that it is still readable once the log's
    // file system is full.
    const std::string configuration = inConfigurationFolder + "/full.conf";
    {
        std::ofstream out(configuration);
        out << "OutputFile " << logFile << "\nExtendedFilename 0\nfull info\n";
    }
    const std::string payload(60, 'x');
    constexpr int kBefore = 10;
    constexpr int kWhileFailing = 1000;
    constexpr int kAfter = 10;
    bool failed = false;
    {
        CoutCapture console;
        CLog::DestroyInstance();
        CLog::GetInstance()->LoadConfiguration(configuration, "", false, true);
        if (!CLog::GetInstance()->IsFileOpen())
            return "the log file did not open";
        int line = 0;
        for (; line < kBefore; ++line)
            CLog::Log("full", kLogInfo, "line ", line, " ", payload);
        // 10 lines are written before the failure starts, 1000 while it lasts and 10 after
        // recovery, for 1020 numbered lines in all.
        failed = inWay.mFail(inFolder, logFile);
        for (; line < kBefore + kWhileFailing; ++line)
            CLog::Log("full", kLogInfo, "line ", line, " ", payload);
        // Whoever reads the file meanwhile finds whole lines only.
        const std::string during = testsupport::ReadWholeFile(logFile);
        if (during.empty() || during.back() != '\n')
            return "while the writes fail, the file ends in a torn line: \"" + during.substr(during.rfind('\n') + 1) +
                   "\"";
        inWay.mRecover(inFolder);
        for (; line < kBefore + kWhileFailing + kAfter; ++line)
            CLog::Log("full", kLogInfo, "line ", line, " ", payload);
        CLog::DestroyInstance();
    }
    if (!failed)
        return "the writes could not be made to fail";

    const std::regex logLine("\\| [0-9]+ +\\| T[0-9]+ +\\| full        \\| info    \\| line ([0-9]+) " + payload);
    const std::regex lossLine("\\| [0-9]+ +\\| T[0-9]+ +\\| log         \\| warning \\| ([0-9]+) lines could not be "
                              "written to the log file and are lost");
    const std::string content = testsupport::ReadWholeFile(logFile);
    if (content.empty() || content.back() != '\n')
        return "the file does not end with a whole line: " +
               content.substr(content.size() > 300 ? content.size() - 300 : 0);
    std::istringstream lines(content);
    std::string text;
    long next = 0;
    long told = 0;
    long lost = 0;
    int notes = 0;
    while (std::getline(lines, text))
    {
        std::smatch match;
        if (text.rfind("####", 0) == 0)
            continue;
        if (std::regex_match(text, match, lossLine))
        {
            if (told != 0)
                return "two counts of lost lines in a row: " + text;
            told = std::stol(match[1]);
            ++notes;
            continue;
        }
        if (!std::regex_match(text, match, logLine))
            return "a line that is not whole: \"" + text + "\"";
        const long number = std::stol(match[1]);
        if (number != next + told)
            return "line " + std::to_string(number) + " after line " + std::to_string(next - 1) + " with " +
                   std::to_string(told) + " told lost";
        lost += told;
        told = 0;
        next = number + 1;
    }
    // The last line must be 1019, so next reaches 1020, and no loss note may be left without a
    // line after it.
    if (next != kBefore + kWhileFailing + kAfter || told != 0)
        return "the lines end at " + std::to_string(next) + ", " + std::to_string(told) + " told lost after them";
    if (notes == 0 || lost == 0)
        return "no line was lost: the writes did not fail";
    return std::string();
}

// A write into the log file that fails (a full file system, the file-size limit) neither tears a
// line nor stops the lines after it: those lost are counted, and the count is written when writing
// works again.
TEST_F(LogTest, LinesThatCannotBeWrittenAreToldAndTheLinesAfterThemWritten)
{
    for (const FailingWrites& way : {FullFileSystem(), FileSizeLimit()})
    {
        SCOPED_TRACE(way.mName);
        TempDir folder("log-full");
        TempDir configurationFolder("log-full-conf");
        // Runs in a child so that the mount and the lowered limit end with it; folder and
        // configurationFolder are created before the fork.
        const std::string answer =
            InChild([&] { return LogThroughFailingWrites(way, folder.Path(), configurationFolder.Path()); });
        // Mounting needs root. Without it, only the file-size way is checked, and the skip is
        // printed instead of failing.
        if (answer.rfind("cannot: ", 0) == 0 && ::geteuid() != 0)
        {
            // Only root may mount here; the file-size limit still fails writes for real.
            std::cout << "not tried with " << way.mName << ": " << answer << "\n";
            continue;
        }
        EXPECT_EQ(answer, "");
    }
}

// Threads log while the configuration is loaded again and again, colours on and off, into a new
// rotated file each time, or on the console alone: every line that reaches a file or the console is
// whole, and none comes twice.
TEST_F(LogTest, ThreadsLoggingWhileTheConfigurationReloadsWriteWholeLines)
{
    constexpr int kThreads = 8;
    constexpr int kReloads = 300;
    constexpr int kMostLines = 20000;
    const std::string payload(30, 'y');
    const std::regex logLine("\\| [0-9]+ +\\| T[0-9]+ +\\| t           \\| info    \\| thread ([0-9]+) line ([0-9]+) " +
                             payload);
    const std::string base = mDir.File("reload.log");
    for (bool toFiles : {true, false})
    {
        SCOPED_TRACE(toFiles ? "into rotated files" : "on the console");
        CLog::DestroyInstance();
        const std::string settings =
            "LogInRelease 1\nt info\n" + (toFiles ? "LogRotate 1000\nOutputFile " + base + "\n" : std::string());
        const std::string configurations[2] = {mDir.WriteFile("plain.conf", settings + "LogOutputColors 0\n"),
                                               mDir.WriteFile("colours.conf", settings + "LogOutputColors 1\n")};
        std::string console;
        {
            CoutCapture capture;
            CLog::GetInstance()->Init(configurations[0], false, true);
            std::atomic<bool> loaded{false};
            // One extra thread reloads while the others log, alternating between the plain and
            // coloured files. The loggers stop once reloading is done or after kMostLines lines.
            RunTogether(kThreads + 1, [&](int t) {
                if (t == kThreads)
                {
                    for (int load = 1; load <= kReloads; ++load)
                        CLog::GetInstance()->Init(configurations[load % 2], false, true);
                    loaded = true;
                    return;
                }
                for (int i = 0; i < kMostLines && !loaded.load(); ++i)
                    CLog::Log("t", kLogInfo, "thread ", t, " line ", i, " ", payload);
            });
            CLog::DestroyInstance();
            console = capture.Text();
        }

        std::set<std::pair<long, long>> seen;
        std::size_t lines = 0;
        std::vector<std::string> bad;
        const auto check = [&](const std::string& text) {
            std::istringstream in(text);
            std::string line;
            while (std::getline(in, line))
            {
                // On the console a colour's reset follows each line feed.
                if (line.rfind(kEsc + "[0m", 0) == 0)
                    line.erase(0, 4);
                if (line.empty() || line.rfind("##", 0) == 0)
                    continue;
                std::smatch match;
                // Pairs of thread and line number are shared across all files and the console, so
                // a line that appears twice anywhere is caught.
                if (!std::regex_match(line, match, logLine) ||
                    !seen.insert({std::stol(match[1]), std::stol(match[2])}).second)
                {
                    bad.push_back(line);
                    continue;
                }
                ++lines;
            }
        };
        int files = 0;
        for (int index = 0; toFiles && index <= kReloads; ++index)
        {
            const std::string name = mDir.File("reload_" + std::to_string(index) + ".log");
            const std::string content = testsupport::ReadWholeFile(name);
            if (content.empty())
                continue;
            ++files;
            EXPECT_EQ(content.back(), '\n') << name;
            EXPECT_EQ(content.find(kEsc), std::string::npos) << name;
            check(content);
        }
        check(console);
        // Each file holds at least its redirect note, so every one of the 301 rotated names must
        // exist with content.
        EXPECT_EQ(files, toFiles ? kReloads + 1 : 0);
        EXPECT_GT(lines, 0u);
        EXPECT_TRUE(bad.empty()) << bad.size() << " lines not whole or twice, the first: \"" << bad.front() << "\"";
    }
}

} // namespace
