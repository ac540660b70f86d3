/*
 * Checks how the logger reads its configuration file and picks its output file. It covers comment
 * and category lines, level names, the completion of an OutputFile name (desktop folder, time
 * stamp, rotation index), and the refusal of configuration or output paths that are not regular
 * files or exceed the size and line bounds. Every test runs against a fresh singleton. The fixture
 * destroys the instance before and after each test, points HOME at a temporary folder and captures
 * standard output so that echoes and warnings can be searched. The helper classes near the end
 * either unblock a FIFO open or hold one thread's openat in the kernel, so that a load which
 * blocks makes the test fail or lets it observe other threads instead of hanging.
 */
#include "basictools/Log.h"

#include "platform/UnixSocket.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using testsupport::CoutCapture;
using testsupport::ReadWholeFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Because the singleton is destroyed on both sides of every test, the settings, the open output
// file and the redirected standard output of one test never reach the next.
class LogConfigurationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A bare OutputFile name is placed in the Desktop folder under HOME, so that folder must
        // exist before any load; see BareNameGoesToTheDesktopWithTimeStamp.
        mDir.MakeDir("home/Desktop");
        // Destroying first also hands back a standard output that an earlier test left redirected,
        // before this test's capture records anything.
        CLog::DestroyInstance();
    }
    void TearDown() override { CLog::DestroyInstance(); }

    std::string Write(const std::string& name, const std::string& content) { return mDir.WriteFile(name, content); }
    // Each call overwrites log.conf and loads it without an override name. A true last argument
    // makes a missing file be reported, as MissingOrEmptyPathChangesNothing shows.
    void Load(const std::string& content, bool verbose = false)
    {
        CLog::GetInstance()->LoadConfiguration(Write("log.conf", content), "", verbose, true);
    }

    // Declared before mHome because mHome's initializer calls mDir.File, and members are
    // initialized in declaration order.
    TempDir mDir;
    // Never the real desktop: the home folder is a temporary one.
    ScopedEnv mHome{"HOME", mDir.File("home")};
    // Constructed last, so the rdbuf that a test saves before a load is this capture's, and it is
    // what a destroyed log must give back.
    CoutCapture mConsole;
};

// Covers several rules in one load: lines starting with "//" or "#", empty lines and lines of
// blanks and tabs are skipped, and ExtendedFilename 0 keeps the OutputFile name exactly. While the
// file is open, std::cout is redirected into it.
TEST_F(LogConfigurationTest, WritesConfiguredCategoriesToTheFile)
{
    const std::string logFile = mDir.File("out.log");
    std::streambuf* before = std::cout.rdbuf();
    Load("// a comment\n# another\n\n \t \nOutputFile " + logFile + "\nExtendedFilename 0\ndownload info\nweb error\n");
    CLog* log = CLog::GetInstance();
    EXPECT_TRUE(log->GetOutputToFile());
    EXPECT_TRUE(log->IsFileOpen());
    EXPECT_NE(std::cout.rdbuf(), before);
    EXPECT_EQ(log->GetOutputFile(), logFile);
    EXPECT_NE(mConsole.Text().find("## OutputFile : " + logFile + "\n"), std::string::npos);
    EXPECT_NE(mConsole.Text().find("#### Redirect stdout to file " + logFile + "\n"), std::string::npos);

    // The parts are streamed one after the other, so "fetched ", 3, " files" becomes the message
    // "fetched 3 files".
    CLog::Log("download", kLogInfo, "fetched ", 3, " files");
    // Both of these calls fall below their category's configured minimum (debug under info,
    // warning under error), so neither may reach the file.
    CLog::Log("download", kLogDebug, "below its level");
    CLog::Log("web", kLogWarning, "below its level too");
    CLog::Log("web", kLogError, "request failed");
    CLog::DestroyInstance();
    EXPECT_EQ(std::cout.rdbuf(), before); // standard output given back

    const std::string content = ReadWholeFile(logFile);
    // An rfind at position 0 checks for a prefix: the file must start with the redirect note,
    // before any log line.
    EXPECT_EQ(content.rfind("#### Stdout redirected to file " + logFile + "\n", 0), 0u) << content;
    EXPECT_NE(content.find(" | download    | info    | fetched 3 files\n"), std::string::npos) << content;
    EXPECT_NE(content.find(" | web         | error   | request failed\n"), std::string::npos) << content;
    EXPECT_EQ(content.find("below its level"), std::string::npos) << content;
    // Once standard output goes to the file, no log line may reach the console capture as well.
    EXPECT_EQ(mConsole.Text().find("fetched"), std::string::npos);
}

TEST_F(LogConfigurationTest, BareNameGoesToTheDesktopWithTimeStamp)
{
    Load("OutputFile app.log\n");
    CLog* log = CLog::GetInstance();
    // A name without a folder becomes HOME + "/Desktop//" + name; the doubled slash is part of the
    // expected text. ExtendedFilename is on by default, so the suffix built from the log's start
    // time is appended.
    const std::string expected = mDir.File("home") + "/Desktop//app.log" + CLog::TimeStampSuffix(log->GetStartTime());
    EXPECT_EQ(log->GetOutputFile(), expected);
    EXPECT_TRUE(log->IsFileOpen());
    CLog::DestroyInstance();
    EXPECT_NE(ReadWholeFile(expected).find("#### Stdout redirected to file"), std::string::npos);
}

TEST_F(LogConfigurationTest, TimeStampFromCtime)
{
    {
        // The suffix is compared with a time built by timegm in UTC, so TZ is set to UTC and tzset
        // makes the C library read it. The tzset after the block reads TZ again once ScopedEnv has
        // restored it.
        ScopedEnv tz("TZ", "UTC");
        tzset();
        std::tm when{};
        when.tm_year = 2026 - 1900;
        // tm_mon counts from 0, so 11 is December, the "Dec" in the expected suffix.
        when.tm_mon = 11;
        when.tm_mday = 14;
        when.tm_hour = 9;
        when.tm_min = 26;
        when.tm_sec = 57;
        const auto time = std::chrono::system_clock::from_time_t(timegm(&when));
        EXPECT_EQ(CLog::TimeStampSuffix(time), "_2026_Dec_14_09-26-57");
        when.tm_mday = 4;
        // A one-digit day adds one underscore: day 14 gives "Dec_14", while day 4 gives "Dec__4".
        EXPECT_EQ(CLog::TimeStampSuffix(std::chrono::system_clock::from_time_t(timegm(&when))),
                  "_2026_Dec__4_09-26-57");
        // With a rotation count of 0, the third argument alone decides the name: true appends the
        // suffix, and false returns the name unchanged.
        EXPECT_EQ(CLog::CompleteOutputFileName("/var/x/run.log", 0, true, time), "/var/x/run.log_2026_Dec_14_09-26-57");
        EXPECT_EQ(CLog::CompleteOutputFileName("/var/x/run.log", 0, false, time), "/var/x/run.log");
    }
    tzset();
}

TEST_F(LogConfigurationTest, RotationCyclesThroughIndices)
{
    const std::string base = mDir.File("rot.log");
    // With LogRotate 3, the log keeps the last index used in rot_N.log and names the output
    // rot_<index>.log. ExtendedFilename 1 still ends up reported as false, so no time stamp is
    // added to a rotated name.
    const std::string conf = "LogRotate 3\nExtendedFilename 1\nOutputFile " + base + "\n";
    std::vector<std::string> names;
    for (int load = 0; load < 4; ++load)
    {
        Load(conf);
        names.push_back(CLog::GetInstance()->GetOutputFile());
        EXPECT_FALSE(CLog::GetInstance()->GetExtendedFilename());
        // After each load, the index file holds the index that was just used: 0, 1, 2, then 0
        // again on the fourth load, which wraps at the count of 3.
        EXPECT_EQ(ReadWholeFile(mDir.File("rot_N.log")), std::to_string(load % 3));
        CLog::DestroyInstance();
    }
    EXPECT_EQ(names, (std::vector<std::string>{mDir.File("rot_0.log"), mDir.File("rot_1.log"), mDir.File("rot_2.log"),
                                               mDir.File("rot_0.log")}));
    // A file that a later load does not reuse keeps its redirect note once its log is destroyed.
    EXPECT_NE(ReadWholeFile(mDir.File("rot_2.log")).find("redirected"), std::string::npos);
}

TEST_F(LogConfigurationTest, RotationInsertionPoint)
{
    const auto now = std::chrono::system_clock::now();
    mDir.MakeDir("dir.d");
    // No "." in the file name, and a "." that belongs to a folder: the index goes at the end.
    EXPECT_EQ(CLog::CompleteOutputFileName(mDir.File("plain"), 2, false, now), mDir.File("plain_0"));
    EXPECT_EQ(ReadWholeFile(mDir.File("plain_N")), "0");
    EXPECT_EQ(CLog::CompleteOutputFileName(mDir.File("dir.d/app"), 2, false, now), mDir.File("dir.d/app_0"));
    EXPECT_EQ(CLog::CompleteOutputFileName(mDir.File("dir.d/app"), 2, false, now), mDir.File("dir.d/app_1"));
    EXPECT_EQ(CLog::CompleteOutputFileName(mDir.File("dir.d/app"), 2, false, now), mDir.File("dir.d/app_0"));
    // An unreadable index starts again at 0.
    Write("x_N.txt", "garbage");
    // The index file follows the same insertion rule as the output name: x.txt keeps its index in
    // x_N.txt.
    EXPECT_EQ(CLog::CompleteOutputFileName(mDir.File("x.txt"), 5, false, now), mDir.File("x_0.txt"));
    Write("y_N.txt", "3");
    // A readable stored index of 3 is advanced to 4, which is below the count of 5, so no wrap
    // occurs.
    EXPECT_EQ(CLog::CompleteOutputFileName(mDir.File("y.txt"), 5, false, now), mDir.File("y_4.txt"));
}

TEST_F(LogConfigurationTest, RotationIndexFromTheStoredValue)
{
    const auto now = std::chrono::system_clock::now();
    // Count 3: the stored index plus 1, modulo 3; a negative index, one whose successor would
    // overflow, or one that cannot be read starts again at 0.
    const struct
    {
        const char* stored;
        const char* name;
    } cases[] = {
        {"0", "r_1.log"},           {"1", "r_2.log"},           {"2", "r_0.log"},   {"3", "r_1.log"},
        {"4", "r_2.log"},           {"10", "r_2.log"},          {"7x", "r_2.log"},  {" 5", "r_0.log"},
        {"2147483646", "r_1.log"},  {"2147483647", "r_0.log"},  {"-1", "r_0.log"},  {"-5", "r_0.log"},
        {"-2147483648", "r_0.log"}, {"99999999999", "r_0.log"}, {"abc", "r_0.log"}, {"", "r_0.log"},
    };
    // Worked cases from the table: "10" gives (10+1)%3 = 2; "7x" is read as 7, giving 8%3 = 2;
    // "2147483646" gives 2147483647%3 = 1. The value "2147483647" has a successor that overflows
    // int, and "99999999999" is out of range, so both start again at 0.
    for (const auto& c : cases)
    {
        Write("r_N.log", c.stored);
        EXPECT_EQ(CLog::CompleteOutputFileName(mDir.File("r.log"), 3, false, now), mDir.File(c.name)) << c.stored;
        // The character at c.name[2] is the digit after "r_", so the index in the returned name
        // and the newly stored index must agree.
        EXPECT_EQ(ReadWholeFile(mDir.File("r_N.log")), std::string(1, c.name[2])) << c.stored;
    }
}

TEST_F(LogConfigurationTest, ReloadWithoutAFileCompletesTheConfiguredNameOnce)
{
    // Rotation: each load takes the next index of the configured name.
    Load("LogRotate 3\nOutputFile " + mDir.File("rot.log") + "\n");
    CLog* log = CLog::GetInstance();
    EXPECT_EQ(log->GetOutputFile(), mDir.File("rot_0.log"));
    // Both a missing path and an empty path keep the earlier settings, and each such reload
    // completes the configured rot.log again, taking the next index.
    log->LoadConfiguration(mDir.File("missing.conf"), "", false, true);
    EXPECT_EQ(log->GetOutputFile(), mDir.File("rot_1.log"));
    log->LoadConfiguration("", "", false, true);
    EXPECT_EQ(log->GetOutputFile(), mDir.File("rot_2.log"));
    EXPECT_EQ(ReadWholeFile(mDir.File("rot_N.log")), "2");
    // If completion started from the already completed rot_0.log, it would produce names like
    // rot_0_1.log. No file may carry that prefix.
    for (fs::directory_iterator it(mDir.Path()), end; it != end; ++it)
        EXPECT_EQ(it->path().filename().string().find("rot_0_"), std::string::npos) << it->path();
    CLog::DestroyInstance();

    // Time stamp: appended once, not again at every load.
    Load("OutputFile " + mDir.File("stamp.log") + "\n");
    log = CLog::GetInstance();
    const std::string stamped = mDir.File("stamp.log") + CLog::TimeStampSuffix(log->GetStartTime());
    EXPECT_EQ(log->GetOutputFile(), stamped);
    // A reload without a file must not stamp the stamped name a second time, which would append a
    // second suffix.
    log->LoadConfiguration(mDir.File("missing.conf"), "", false, false);
    EXPECT_EQ(log->GetOutputFile(), stamped);
    log->LoadConfiguration("", "", false, false);
    EXPECT_EQ(log->GetOutputFile(), stamped);
}

TEST_F(LogConfigurationTest, ExtendedFilenameOffKeepsTheName)
{
    // With no rotation and no extended name, the time is not used at all.
    EXPECT_EQ(CLog::CompleteOutputFileName("/a/b.log", 0, false, std::chrono::system_clock::now()), "/a/b.log");
}

TEST_F(LogConfigurationTest, CategoryLinesAndWarnings)
{
    Load("LogInRelease 1\n"
         "download warning\n"
         "download debug\n"
         "web Warning\n"
         "install info // trailing remark\n"
         "lonely\n"
         "PERF_TIMER 1 2 3\n"
         "PERF_X on\n"
         "  # not a comment here\n"
         "DebugAllFlag abc\n"
         "description notice\r\n");
    const std::string console = mConsole.Text();
    // Several rules show in this result. Download keeps warning (3) although a later line names
    // debug. "Warning" is not a level name because names are case-sensitive, and web ends up at
    // error (4). A trailing "\r" is dropped, so description gets notice (2).
    EXPECT_EQ(CLog::GetInstance()->GetCategoryLevels(),
              (std::map<std::string, int>{{"download", 3}, {"web", 4}, {"description", 2}}));
    EXPECT_NE(console.find("Log level Warning not existing.\n"), std::string::npos) << console;
    // A trailing "//" remark is not a comment: the line has four tokens and is rejected whole, so
    // install gets no level.
    EXPECT_NE(console.find("## WARNING : this line is ignored as not well-formed install info // trailing remark\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("## WARNING : this line is ignored as not well-formed lonely\n"), std::string::npos);
    // Only a "#" in the first column starts a comment. With leading blanks, the line counts as an
    // ordinary malformed line.
    EXPECT_NE(console.find("## WARNING : this line is ignored as not well-formed   # not a comment here\n"),
              std::string::npos);
    // Lines starting with PERF_ are dropped without any warning, whatever follows the prefix.
    EXPECT_EQ(console.find("PERF_"), std::string::npos) << console;
    // DebugAllFlag is echoed with the text exactly as written, even when that text is not a
    // number.
    EXPECT_NE(console.find("## DebugAllFlag : abc\n"), std::string::npos);
    EXPECT_NE(console.find("## LogInRelease : 1\n"), std::string::npos);
    EXPECT_EQ(console.find("## Category"), std::string::npos); // not verbose
    EXPECT_TRUE(CLog::GetInstance()->GetLogInRelease());
}

TEST_F(LogConfigurationTest, DebugAllMakesEveryCategoryDebug)
{
    // Under DebugAllFlag 2, every category is set to debug (0), including one with an unknown
    // level name, and that unknown name raises no warning.
    Load("DebugAllFlag 2\nLogInRelease 1\ndownload error\nweb nonsense\n");
    EXPECT_EQ(CLog::GetInstance()->GetCategoryLevels(), (std::map<std::string, int>{{"download", 0}, {"web", 0}}));
    EXPECT_EQ(mConsole.Text().find("not existing"), std::string::npos);
    EXPECT_TRUE(CLog::GetInstance()->IsEnabled("web", kLogDebug));
}

TEST_F(LogConfigurationTest, VerboseEcho)
{
    Load("LogInRelease 1\nweb info\n", true);
    const std::string console = mConsole.Text();
    EXPECT_NE(console.find("## Config File : " + mDir.File("log.conf") + "\n"), std::string::npos) << console;
    EXPECT_NE(console.find("###################### \n## Log Conf parsing ## \n###################### \n"),
              std::string::npos);
    // Verbose echo pads the category name in a column before "level :" and prints the level by its
    // name.
    EXPECT_NE(console.find("## Category : web          level : info\n"), std::string::npos) << console;
    EXPECT_NE(console.find("## Final Output File : \n"), std::string::npos);
    // With no OutputFile, the final name is empty and the note about the output file shows empty
    // parentheses.
    EXPECT_NE(console.find("#### Output file not open ()\n"), std::string::npos);
    EXPECT_FALSE(CLog::GetInstance()->GetOutputToFile());
}

TEST_F(LogConfigurationTest, CommentsOnlyGiveNothing)
{
    Load("# nothing\n// here\n\n");
    CLog* log = CLog::GetInstance();
    EXPECT_TRUE(log->GetCategoryLevels().empty());
    EXPECT_FALSE(log->GetLogInRelease());
    EXPECT_FALSE(log->GetOutputToFile());
    // With neither LogInRelease nor an open output file, even the highest level is disabled.
    EXPECT_FALSE(log->IsEnabled("web", kLogAssert));
}

TEST_F(LogConfigurationTest, LaterLoadReplacesSettings)
{
    Load("LogInRelease 1\nLogOutputColors 0\nLogRotate 2\ndownload info\nweb debug\n");
    EXPECT_EQ(CLog::GetInstance()->GetLogRotate(), 2);
    // A later load resets whatever it does not name to the defaults of a fresh log: colours on, no
    // rotation, extended names on, and only its own categories.
    Load("LogInRelease 1\nweb error\n");
    CLog* log = CLog::GetInstance();
    EXPECT_EQ(log->GetCategoryLevels(), (std::map<std::string, int>{{"web", 4}}));
    EXPECT_TRUE(log->GetLogOutputColors());
    EXPECT_EQ(log->GetLogRotate(), 0);
    EXPECT_TRUE(log->GetExtendedFilename());
}

TEST_F(LogConfigurationTest, MissingOrEmptyPathChangesNothing)
{
    Load("LogInRelease 1\nweb info\n");
    CLog* log = CLog::GetInstance();
    mConsole.Clear();
    log->LoadConfiguration(mDir.File("missing.conf"), "", false, true);
    // With the last argument true, a missing file is reported on the console; with false, it is
    // skipped silently.
    EXPECT_NE(mConsole.Text().find("Conf file " + mDir.File("missing.conf") + " not found.\n"), std::string::npos);
    mConsole.Clear();
    log->LoadConfiguration(mDir.File("missing.conf"), "", false, false);
    EXPECT_EQ(mConsole.Text().find("not found"), std::string::npos);
    log->LoadConfiguration("", "", false, true);
    // An empty path gets its own note. In either case the categories and LogInRelease from the
    // first load stay.
    EXPECT_NE(mConsole.Text().find("#### Log conf file empty.\n"), std::string::npos);
    EXPECT_EQ(log->GetCategoryLevels(), (std::map<std::string, int>{{"web", 1}}));
    EXPECT_TRUE(log->GetLogInRelease());
}

TEST_F(LogConfigurationTest, OverrideNameAndInit)
{
    const std::string overrideFile = mDir.File("override.txt");
    // The override name replaces the OutputFile in the file, turns output to file on, and is
    // completed with the time stamp like any configured name.
    CLog::GetInstance()->LoadConfiguration(Write("c.conf", "OutputFile ignored.log\nweb info\n"), overrideFile, false,
                                           true);
    EXPECT_EQ(CLog::GetInstance()->GetOutputFile(),
              overrideFile + CLog::TimeStampSuffix(CLog::GetInstance()->GetStartTime()));
    EXPECT_TRUE(CLog::GetInstance()->GetOutputToFile());
    CLog::DestroyInstance();

    const std::string logFile = mDir.File("init.log");
    // Init takes a configuration file in the same way; a debug line of the category it configures
    // then reaches the file.
    CLog::GetInstance()->Init(Write("i.conf", "OutputFile " + logFile + "\nExtendedFilename 0\ninit debug\n"), false,
                              true);
    CLog::Log("init", kLogDebug, "through Init");
    CLog::DestroyInstance();
    EXPECT_NE(ReadWholeFile(logFile).find("| init        | debug   | through Init\n"), std::string::npos);
}

TEST_F(LogConfigurationTest, UnopenableFileLeavesOutputOff)
{
    // The folder does not exist, so the file cannot open. Output stays off and, without
    // LogInRelease, even an error is disabled.
    Load("OutputFile " + mDir.File("no/such/folder/x.log") + "\nExtendedFilename 0\nweb info\n", true);
    EXPECT_FALSE(CLog::GetInstance()->GetOutputToFile());
    EXPECT_FALSE(CLog::GetInstance()->IsEnabled("web", kLogError));
    EXPECT_NE(mConsole.Text().find("#### Output file not open (" + mDir.File("no/such/folder/x.log") + ")\n"),
              std::string::npos);
}

// Watches a load that might block on a FIFO: when it has not ended in time, the FIFO's other end
// is opened so that the test fails instead of hanging: a writer for a load that reads it, closed
// at once (the reader sees its end), or a reader for one that writes it, kept open to the end of
// the watch (the writer must not write into a FIFO that nobody reads).
class FifoUnblocker
{
public:
    // The watcher thread starts at once and waits on mChanged until the destructor sets mDone. The
    // 10-second bound is the only way it acts.
    explicit FifoUnblocker(std::string path, int otherEnd = O_WRONLY) : mPath(std::move(path)), mOtherEnd(otherEnd)
    {
        mThread = std::thread([this] {
            std::unique_lock<std::mutex> lock(mLock);
            if (mChanged.wait_for(lock, std::chrono::seconds(10), [this] { return mDone; }))
                return;
            ADD_FAILURE() << "the load blocked on the FIFO";
            // Opening with O_NONBLOCK keeps the watcher itself from waiting. A writer's open
            // succeeds here because the blocked load is the FIFO's reader.
            mOpened.Reset(::open(mPath.c_str(), mOtherEnd | O_NONBLOCK));
            if (mOtherEnd == O_WRONLY)
                mOpened.Reset();
        });
    }
    // mDone is set under the lock so the wait's predicate cannot miss it. join comes before the
    // members are destroyed, since the thread uses them.
    ~FifoUnblocker()
    {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mDone = true;
        }
        mChanged.notify_all();
        mThread.join();
    }

private:
    std::string mPath;
    int mOtherEnd;
    // Holds the other end that the watcher opened, if any; it is closed when the object is
    // destroyed.
    Velmora::Platform::Descriptor mOpened;
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mDone = false;
    // Declared last and assigned in the constructor body, so every member the thread touches
    // exists before it runs.
    std::thread mThread;
};

class LineListener : public ILogListener
{
public:
    // Keeps every line the log hands to its listener, in the order received.
    void OnLogLine(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
};

TEST_F(LogConfigurationTest, FilesThatAreNoConfigurationAreRefusedAndChangeNothing)
{
    const std::string fifo = mDir.File("conf.fifo");
    // A FIFO with no writer would block a plain read-only open forever; FifoUnblocker gives such
    // an open a writer after its bound.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string comments = "# a comment line that is long enough to fill the file quickly\n";
    std::string huge;
    // The loop stops only once the size exceeds kMaxConfigurationSize, so the file is at least one
    // byte over the limit.
    while (huge.size() <= CLog::kMaxConfigurationSize)
        huge += comments;
    const std::string hugePath = Write("huge.conf", huge);
    const std::string longLinePath =
        Write("longline.conf", "web debug\n#" + std::string(CLog::kMaxConfigurationLineLength, 'x') + "\n");
    const struct
    {
        std::string path;
        const char* reason;
    } cases[] = {
        {mDir.MakeDir("conf.d"), "is not a regular file"},
        {fifo, "is not a regular file"},
        {"/dev/zero", "is not a regular file"},
        {hugePath, "is larger than 1048576 bytes"},
        {longLinePath, "has a line longer than 4096 characters"},
    };
    for (const auto& c : cases)
    {
        // Each case starts from the same known configuration, so a refusal can be checked to leave
        // it entirely in place.
        CLog::DestroyInstance();
        Load("LogInRelease 1\nLogOutputColors 0\nweb info\n");
        CLog* log = CLog::GetInstance();
        LineListener listener;
        log->SetListener(&listener);
        mConsole.Clear();
        {
            // The watch lasts only for the load. If the load opened the FIFO with a blocking read,
            // the test fails after the bound instead of hanging.
            FifoUnblocker unblocker(fifo);
            log->LoadConfiguration(c.path, "", false, false);
        }
        log->SetListener(nullptr);
        // The earlier configuration stays in force (the report's own category is learned as any other).
        EXPECT_EQ(log->GetCategoryLevels(), (std::map<std::string, int>{{"log", 3}, {"web", 1}})) << c.path;
        EXPECT_TRUE(log->GetLogInRelease()) << c.path;
        EXPECT_FALSE(log->GetLogOutputColors()) << c.path;
        const std::string report = "Conf file " + c.path + " refused: it " + c.reason + ".\n";
        EXPECT_NE(mConsole.Text().find(report), std::string::npos) << mConsole.Text();
        // Exactly one line goes to the listener, so the refusal is reported once, through the log
        // as well as on the console.
        ASSERT_EQ(listener.lines.size(), 1u) << c.path;
        EXPECT_NE(listener.lines[0].find("| log         | error   | Log configuration " + c.path + " refused: it " +
                                         c.reason + "\n"),
                  std::string::npos)
            << listener.lines[0];
    }
}

// A refused file changes nothing of the output either: the file in use, its name and the
// rotation index stay, an override name is not taken, and the next good load takes the next index.
TEST_F(LogConfigurationTest, ARefusedConfigurationLeavesTheOutputAndItsRotationAsTheyAre)
{
    const std::string conf = "LogRotate 3\nOutputFile " + mDir.File("app.log") + "\nweb info\n";
    const std::string folder = mDir.MakeDir("conf.d");
    Load(conf);
    CLog* log = CLog::GetInstance();
    ASSERT_EQ(log->GetOutputFile(), mDir.File("app_0.log"));
    CLog::Log("web", kLogInfo, "first session");
    // The refusal is tried both without an override name and with one. An override must not be
    // taken from a load that is refused.
    for (const std::string& overrideFile : {std::string(), mDir.File("other.log")})
    {
        log->LoadConfiguration(folder, overrideFile, false, true);
        EXPECT_EQ(log->GetOutputFile(), mDir.File("app_0.log")) << overrideFile;
        // The index file still holds 0, so a refused load consumes no rotation index.
        EXPECT_EQ(ReadWholeFile(mDir.File("app_N.log")), "0") << overrideFile;
        EXPECT_TRUE(log->IsFileOpen()) << overrideFile;
        EXPECT_TRUE(log->GetOutputToFile()) << overrideFile;
    }
    CLog::Log("web", kLogInfo, "still the first session");
    Load(conf);
    // The next good load takes index 1, directly after the refused ones, and no index was skipped.
    EXPECT_EQ(CLog::GetInstance()->GetOutputFile(), mDir.File("app_1.log"));
    CLog::DestroyInstance();
    const std::string first = ReadWholeFile(mDir.File("app_0.log"));
    EXPECT_NE(first.find("| web         | info    | first session\n"), std::string::npos) << first;
    EXPECT_NE(first.find("| web         | info    | still the first session\n"), std::string::npos) << first;
    // No app_2.log may exist, so the refused loads opened no rotated file of their own.
    EXPECT_FALSE(fs::exists(mDir.File("app_2.log")));
    EXPECT_FALSE(fs::exists(mDir.File("other.log")));
    EXPECT_FALSE(fs::exists(mDir.File("other.log") + CLog::TimeStampSuffix(CLog::GetInstance()->GetStartTime())));
}

TEST_F(LogConfigurationTest, FilesAtTheBoundsAreRead)
{
    // Exactly the largest size, and a line of exactly the longest length.
    std::string content = "web info\n#" + std::string(CLog::kMaxConfigurationLineLength - 1, 'x') + "\n";
    // Two-byte comment lines are added while they still fit. If one byte is then left, an empty
    // line fills it, so the total lands exactly on the limit.
    while (content.size() + 2 <= CLog::kMaxConfigurationSize)
        content += "#\n";
    if (content.size() < CLog::kMaxConfigurationSize)
        content += "\n";
    ASSERT_EQ(content.size(), CLog::kMaxConfigurationSize);
    Load("LogInRelease 1\n");
    CLog::GetInstance()->LoadConfiguration(Write("bounds.conf", content), "", false, true);
    EXPECT_EQ(CLog::GetInstance()->GetCategoryLevels(), (std::map<std::string, int>{{"web", 1}}));
    // The file is read even at the bounds, and like any load it replaces the earlier settings as a
    // whole.
    EXPECT_FALSE(CLog::GetInstance()->GetLogInRelease()); // replaced as a whole
    EXPECT_EQ(mConsole.Text().find("refused"), std::string::npos) << mConsole.Text().substr(0, 500);
}

TEST_F(LogConfigurationTest, ALineIsReadUpTo255CharactersAndItsRestDropped)
{
    const auto padded = [](const std::string& start, const std::string& rest) {
        // Pads the start with blanks up to kConfigurationLineLength characters, so the rest begins
        // exactly where the line is cut.
        return start + std::string(CLog::kConfigurationLineLength - start.size(), ' ') + rest;
    };
    Load(padded("web info", "extra words") + "\n" +       // the rest would make four tokens, or a line of its own
         padded("# a comment", "LogInRelease 1") + "\n" + // the rest would switch the console on
         padded("download\terror", "\tmore") + "\r\n" +   // carriage return beyond the cut
         "install debug\n");
    CLog* log = CLog::GetInstance();
    // After the cut, "web info" keeps info (1), and the tab-separated download line gives error
    // (4). The comment line stays a comment, so LogInRelease remains off.
    EXPECT_EQ(log->GetCategoryLevels(), (std::map<std::string, int>{{"web", 1}, {"download", 4}, {"install", 0}}));
    EXPECT_FALSE(log->GetLogInRelease());
    // The dropped rests produce neither a malformed-line warning nor an unknown-level warning.
    EXPECT_EQ(mConsole.Text().find("WARNING"), std::string::npos) << mConsole.Text();
    EXPECT_EQ(mConsole.Text().find("not existing"), std::string::npos) << mConsole.Text();
}

} // namespace

TEST_F(LogConfigurationTest, AnOutputFileThatIsNoRegularFileIsRefused)
{
    const std::string lonely = mDir.File("lonely.fifo");
    const std::string heard = mDir.File("heard.fifo");
    ASSERT_EQ(::mkfifo(lonely.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(heard.c_str(), 0600), 0);
    // A FIFO with a reader opens at once; what is written into it must be nothing.
    Velmora::Platform::Descriptor reader(::open(heard.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_GE(reader.Get(), 0);
    const std::string linkToFifo = mDir.File("fifo.link");
    // A symlink to the FIFO must be refused as well, so the check has to look at what the link
    // points to.
    ASSERT_EQ(::symlink(heard.c_str(), linkToFifo.c_str()), 0);
    for (const std::string& path : {lonely, heard, linkToFifo, std::string("/dev/null"), mDir.MakeDir("logs.d")})
    {
        CLog::DestroyInstance();
        mConsole.Clear();
        {
            // A blocking write-only open of the FIFO with no reader would wait. The watcher then
            // opens a reader and keeps it until the load is done, so any write has somewhere to
            // go.
            FifoUnblocker unblocker(path, O_RDONLY);
            Load("OutputFile " + path + "\nExtendedFilename 0\nweb info\n", true);
        }
        CLog* log = CLog::GetInstance();
        EXPECT_FALSE(log->GetOutputToFile()) << path;
        EXPECT_FALSE(log->IsFileOpen()) << path;
        EXPECT_FALSE(log->IsEnabled("web", kLogError)) << path;
        EXPECT_NE(mConsole.Text().find("#### Output file not open (" + path + ")\n"), std::string::npos)
            << path << ": " << mConsole.Text();
        // A refused output file must not cause the standard-output redirect note.
        EXPECT_EQ(mConsole.Text().find("Redirect"), std::string::npos) << path << ": " << mConsole.Text();
        char byte = 0;
        // Nothing the log wrote may have reached the FIFO's reader; a nonblocking read then
        // returns 0 or -1.
        EXPECT_LT(::read(reader.Get(), &byte, 1), 1) << path;
    }
}

// A rotation index file that is no regular file is opened as the output file is: without waiting
// and only when regular. The load neither blocks nor writes into it, and the rotation starts at 0.
TEST_F(LogConfigurationTest, ARotationIndexThatIsNoRegularFileIsNeitherWaitedForNorWritten)
{
    const std::string conf = "LogRotate 3\nOutputFile " + mDir.File("app.log") + "\nweb info\n";
    const std::string index = mDir.File("app_N.log");
    ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0);
    // Without a reader, a blocking open of the index FIFO would wait. With a reader, an open
    // succeeds at once, and what is written must then be nothing.
    for (bool withReader : {false, true})
    {
        SCOPED_TRACE(withReader ? "a FIFO with a reader" : "a FIFO without a reader");
        CLog::DestroyInstance();
        Velmora::Platform::Descriptor reader;
        if (withReader)
            reader.Reset(::open(index.c_str(), O_RDONLY | O_NONBLOCK));
        {
            // A load that blocks is let go (by a writer for the read, a reader for the write).
            FifoUnblocker readUnblocker(index, O_WRONLY);
            FifoUnblocker writeUnblocker(index, O_RDONLY);
            Load(conf);
        }
        // An index that cannot be read starts the rotation at 0, and the output file itself still
        // opens.
        EXPECT_EQ(CLog::GetInstance()->GetOutputFile(), mDir.File("app_0.log"));
        EXPECT_TRUE(CLog::GetInstance()->IsFileOpen());
        char byte = 0;
        if (withReader)
        {
            EXPECT_LT(::read(reader.Get(), &byte, 1), 1);
        }
    }
}

namespace {

// Holds one thread's open of a given path inside the kernel, as a slow or stuck file system would,
// for as long as a check of the test runs; every other open of that thread goes through at once.
// It rests on the kernel's user notification of system calls: a filter installed on that thread
// alone hands each of its openat calls to this supervisor.
class HeldOpen
{
public:
    // False when the system does not let a thread be filtered this way.
    static bool Available()
    {
        // SECCOMP_GET_NOTIF_SIZES fails on kernels without user notification, so its success
        // decides whether the test can run.
        seccomp_notif_sizes sizes{};
        return ::syscall(__NR_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) == 0;
    }

    // To be called on the thread whose opens are watched, before it opens anything.
    bool Install()
    {
        // Loads the system call number. For openat it returns USER_NOTIF, which hands the call to
        // the listener; every other call is allowed.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
        int listener = -1;
        // PR_SET_NO_NEW_PRIVS must be set before a process without privileges may install a
        // seccomp filter. Without a thread-sync flag, the filter applies to the calling thread
        // alone.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
            listener = static_cast<int>(
                ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
        {
            std::lock_guard<std::mutex> lock(mLock);
            // The listener is published under the lock and with mInstalled set, because Serve
            // waits for it on another thread. A value of -1 tells Serve that the installation
            // failed.
            mListener = listener;
            mInstalled = true;
        }
        mChanged.notify_all();
        return listener >= 0;
    }

    // Serves the watched thread's opens until it has ended; while its open of inPath is held,
    // runs inWhileHeld. False when the filter could not be installed or that open never came.
    bool Serve(const std::string& inPath, const std::function<void()>& inWhileHeld)
    {
        {
            std::unique_lock<std::mutex> lock(mLock);
            // Waits up to 30 seconds for Install. A failed installation returns false without
            // polling.
            if (!mChanged.wait_for(lock, std::chrono::seconds(30), [this] { return mInstalled; }) || mListener < 0)
                return false;
        }
        seccomp_notif_sizes sizes{};
        ::syscall(__NR_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes);
        // The kernel may report larger structures than the headers know, so each buffer takes the
        // larger of the two sizes.
        std::vector<char> notification(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
        std::vector<char> response(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
        bool held = false;
        for (;;)
        {
            pollfd waiting{mListener, POLLIN, 0};
            // Once the filtered thread has ended, the listener no longer reports POLLIN, and the
            // loop stops. It also stops if no open arrives within 30 seconds.
            if (::poll(&waiting, 1, 30000) <= 0 || (waiting.revents & POLLIN) == 0)
                break; // the watched thread has ended (or never opened again)
            std::fill(notification.begin(), notification.end(), 0);
            auto* call = reinterpret_cast<seccomp_notif*>(notification.data());
            // Receiving fails when the notifying thread is already gone; the loop then waits for
            // the next notification.
            if (::ioctl(mListener, SECCOMP_IOCTL_NOTIF_RECV, call) != 0)
                continue;
            // Only the first open of inPath is held. inWhileHeld runs before the reply is sent, so
            // the watched thread stays inside openat for as long as it runs.
            if (!held && PathOf(*call) == inPath)
            {
                held = true;
                inWhileHeld();
            }
            std::fill(response.begin(), response.end(), 0);
            auto* answer = reinterpret_cast<seccomp_notif_resp*>(response.data());
            answer->id = call->id;
            // The CONTINUE flag lets the kernel carry out the real openat, so the held open then
            // succeeds or fails as it would have unfiltered.
            answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            ::ioctl(mListener, SECCOMP_IOCTL_NOTIF_SEND, answer);
        }
        ::close(mListener);
        return held;
    }

private:
    // The path the call passed: the thread waits inside it, so its memory holds still. Copied by the
    // kernel, as a debugger would, since this thread has no other order with the one that wrote it.
    static std::string PathOf(const seccomp_notif& inCall)
    {
        char path[4096] = {};
        // One byte is left over so the copy always ends in a zero, and strnlen then stays within
        // what was actually read.
        iovec local{path, sizeof(path) - 1};
        // args[1] of openat is the path pointer in the watched thread's memory, which is shared
        // with this process.
        iovec remote{reinterpret_cast<void*>(inCall.data.args[1]), sizeof(path) - 1};
        const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        return got > 0 ? std::string(path, ::strnlen(path, static_cast<std::size_t>(got))) : std::string();
    }

    std::mutex mLock;
    std::condition_variable mChanged;
    bool mInstalled = false;
    int mListener = -1;
};

} // namespace

// Only the loading thread may wait for the output file to open: a thread that logs meanwhile goes
// on (its line reaches the console, the file not being in use yet).
TEST_F(LogConfigurationTest, AnOutputFileThatIsSlowToOpenKeepsNoOtherThreadWaiting)
{
    if (!HeldOpen::Available())
        GTEST_SKIP() << "system calls cannot be held for a test here";
    const std::string logFile = mDir.File("slow.log");
    // ExtendedFilename 0 carries over to the later load that uses an empty path, so the override
    // name slow.log is opened exactly as given.
    Load("LogInRelease 1\nLogOutputColors 0\nExtendedFilename 0\nworker info\n");
    CLog* log = CLog::GetInstance();
    HeldOpen held;
    bool installed = false;
    // The filter is installed on the loader thread before it opens anything. Its load uses an
    // empty path with an override, so it only opens the output file.
    std::thread loader([&] {
        installed = held.Install();
        log->LoadConfiguration("", logFile, false, false);
    });
    bool loggedMeanwhile = false;
    std::promise<void> logged;
    std::thread worker;
    // The worker logs while the loader is held inside the open of slow.log. If the worker waited
    // for that open, the promise would not be ready within 20 seconds.
    const bool caught = held.Serve(logFile, [&] {
        worker = std::thread([&] {
            CLog::Log("worker", kLogInfo, "while the file opens");
            logged.set_value();
        });
        // Let go either way after the bound: the open then ends, and so does a worker that waited.
        loggedMeanwhile = logged.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    });
    loader.join();
    if (worker.joinable())
        worker.join();
    // The skip comes only after both threads are joined, because skipping earlier would leave
    // joinable threads to be destroyed.
    if (!installed)
        GTEST_SKIP() << "system calls cannot be held for a test here";
    EXPECT_TRUE(caught) << "the output file was not opened by the loading thread";
    EXPECT_TRUE(loggedMeanwhile) << "a thread that logged waited for the output file to open";
    EXPECT_TRUE(log->IsFileOpen());
    CLog::Log("worker", kLogInfo, "after the open");
    CLog::DestroyInstance();
    // The line logged during the open reached the console, and the line logged afterwards reached
    // the file.
    EXPECT_NE(mConsole.Text().find(" | worker      | info    | while the file opens\n"), std::string::npos)
        << mConsole.Text();
    const std::string content = ReadWholeFile(logFile);
    EXPECT_NE(content.find(" | worker      | info    | after the open\n"), std::string::npos) << content;
}
