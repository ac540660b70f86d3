#include "basictools/Log.h"
#include "basictools/ThreadTools.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iomanip>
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
    ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(\| (\d+) +\| T(\d+) *\| web {9}\| info {4}\| hello\n)")))
        << line;
    // The millisecond column is 9 wide (the number, then blanks), the thread column 5 wide at least.
    EXPECT_LT(std::stol(match[1]), 60000);
    std::ostringstream milliseconds;
    milliseconds << std::left << std::setw(9) << match[1].str();
    EXPECT_EQ(line.substr(0, 15), "| " + milliseconds.str() + " | T");
    EXPECT_EQ(std::stoull(match[2]), GetCurrentThreadId());

    std::ostringstream tid;
    tid << std::left << std::setw(5) << GetCurrentThreadId();
    std::ostringstream ms;
    ms << std::left << std::setw(9) << match[1].str();
    EXPECT_EQ(line, "| " + ms.str() + " | T" + tid.str() + " | web         | info    | hello\n");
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
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kCategories; ++i)
            {
                const std::string own = "t" + std::to_string(t) + "_" + std::to_string(i);
                const std::string shared = "shared_" + std::to_string(i);
                CLog::GetInstance()->IsEnabled(own, kLogInfo);
                CLog::GetInstance()->IsEnabled(shared, kLogInfo);
            }
        });
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    const std::map<std::string, int> levels = CLog::GetInstance()->GetCategoryLevels();
    EXPECT_EQ(levels.size(), static_cast<std::size_t>(kThreads * kCategories + kCategories));
    for (const auto& entry : levels)
        ASSERT_EQ(entry.second, 3) << entry.first;
}

} // namespace
