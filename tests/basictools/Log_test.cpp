#include "basictools/Log.h"
#include "basictools/ThreadTools.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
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

const std::string kEsc = "\x1b";

// Counts how often it is streamed: nothing may be formatted while a category is off.
struct Streamed
{
    static inline std::atomic<int> sCount{0};
};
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
        const std::string path = mDir.WriteFile("log.conf", lines);
        CLog::GetInstance()->LoadConfiguration(path, "", false, true);
    }

    TempDir mDir;
};

// Runs the body on that many threads at once (each gets its number) and waits for them all.
void RunTogether(int count, const std::function<void(int)>& body)
{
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
    const std::string line = log->FormatLine("web", kLogInfo, "hello");
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(line, match, std::regex(R"(\| (\d+)( *) \| T(\d+)( *) \| web         \| info    \| hello\n)")))
        << line;
    // Milliseconds: the number, then blanks up to 9 characters; the thread id likewise up to 5.
    EXPECT_LT(std::stol(match[1]), 60000);
    EXPECT_EQ(match[1].length() + match[2].length(), 9u) << line;
    EXPECT_EQ(match[3].length() + match[4].length(), std::max<std::size_t>(5, match[3].length())) << line;
    EXPECT_TRUE(match[3].length() >= 5 || match[4].length() > 0) << line;
    EXPECT_EQ(std::stoull(match[3]), GetCurrentThreadId());
    EXPECT_EQ(line.substr(0, 2), "| ");
    EXPECT_EQ(line.substr(11, 4), " | T");
}

TEST_F(LogTest, LongCategoryOverflowsItsColumn)
{
    const std::string line = CLog::GetInstance()->FormatLine("update_manager", kLogWarning, "m\n[LOG] ## x = 1");
    EXPECT_NE(line.find(" | update_manager | warning | m\n[LOG] ## x = 1\n"), std::string::npos) << line;
}

TEST_F(LogTest, ConsoleColours)
{
    struct Case
    {
        int level;
        std::string before;
    };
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
    if (ioPos == start || ioPos - start > 9)
        return false;
    outValue = std::stol(inText.substr(start, ioPos - start));
    return true;
}

bool Expect(const std::string& inText, std::size_t& ioPos, const std::string& inPiece)
{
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
        while (whole && pos < 11 && line[pos] == ' ')
            ++pos;
        whole = whole && pos >= 11 && Expect(line, pos, " | T") && ReadNumber(line, pos, id);
        while (whole && pos < line.size() && line[pos] == ' ')
            ++pos;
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
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
    EXPECT_EQ(bad, 0u) << "first bad line: " << firstBad.substr(0, 300);
    EXPECT_EQ(content.back(), '\n');
}

} // namespace
