/*
 * Tests the updater's command-line parsing and its relaunch of the product. ParseCommandLine is
 * driven by tables of argument vectors that check the usage-error flag, the sku, server and
 * affinity values and the arguments after "--". RelaunchProgramPath's quote stripping and
 * PrintUsage's text are checked directly. ExecuteRelaunch replaces the calling process, so each
 * relaunch test forks a child, sends the child's standard output to a file and reads back what the
 * started program recorded. When kRecordArgvTo is set, the test binary itself becomes the relaunch
 * target: it records its argument vector during static initialisation and exits before any test
 * runs.
 */
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "updater/UpdaterApplication.h"

using Velmora::Updater::CommandLine;
using Velmora::Updater::ExecuteRelaunch;
using Velmora::Updater::ParseCommandLine;
using Velmora::Updater::PrintUsage;
using Velmora::Updater::RelaunchProgramPath;

namespace {

// Started with this variable set, the test program is a relaunch target: it writes its argument
// vector, each element followed by a NUL byte, to the file named there and ends.
const char* const kRecordArgvTo = "UPDATER_TEST_RECORD_ARGV_TO";

// Runs before gtest starts. Copying /proc/self/cmdline keeps the kernel's NUL-separated argument
// vector byte for byte, and _Exit ends the process without running tests, exiting 3 if the record
// could not be written. In a normal run the variable is unset and this is false.
const bool kRecordedArgv = [] {
    const char* record = std::getenv(kRecordArgvTo);
    if (record == nullptr || record[0] == '\0')
        return false;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::ofstream out(record, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    std::_Exit(out ? 0 : 3);
}();

using Args = std::vector<std::string>;

// One parse case: the input vector and each field the parser is expected to produce.
struct ParseCase
{
    const char* name;
    Args arguments;
    bool usageError;
    std::string sku;
    std::string server;
    std::string affinity;
    Args relaunch;
};

} // namespace

TEST(CommandLine, StateMachine)
{
    // An option takes the next word as its value whatever it looks like, a repeated option keeps
    // the last value, and unknown words are skipped. Options match only whole and
    // case-sensitively, and a missing or empty sku, or an option left without a value, is a usage
    // error. Everything after the first "--" goes unchanged into the relaunch list, even when the
    // line is a usage error.
    const ParseCase cases[] = {
        {"no arguments", {}, true, "", "", "", {}},
        {"sku option last", {"--product-sku"}, true, "", "", "", {}},
        {"empty sku", {"--product-sku", ""}, true, "", "", "", {}},
        {"server without value", {"--product-sku", "A", "--server"}, true, "A", "", "", {}},
        {"affinity without value", {"--product-sku", "A", "--affinity"}, true, "A", "", "", {}},
        {"sku only", {"--product-sku", "A"}, false, "A", "", "", {}},
        {"repeated sku", {"--product-sku", "A", "--product-sku", "B"}, false, "B", "", "", {}},
        {"value that looks like an option",
         {"--server", "--affinity", "X", "--product-sku", "A"},
         false,
         "A",
         "--affinity",
         "",
         {}},
        {"sku value beginning with --", {"--product-sku", "--server"}, false, "--server", "", "", {}},
        {"stray word first", {"stray", "--product-sku", "A"}, false, "A", "", "", {}},
        {"option words are case-sensitive", {"--PRODUCT-SKU", "A"}, true, "", "", "", {}},
        {"option words are whole", {"--product-sku=A"}, true, "", "", "", {}},
        {"all options",
         {"--product-sku", "vel-1", "--server", "http://127.0.0.1:8080", "--affinity", "staging"},
         false,
         "vel-1",
         "http://127.0.0.1:8080",
         "staging",
         {}},
        {"options after -- are relaunch arguments",
         {"--product-sku", "A", "--", "--product-sku", "B"},
         false,
         "A",
         "",
         "",
         {"--product-sku", "B"}},
        {"relaunch arguments as given",
         {"--product-sku", "A", "--", "/Applications/My Product.app", "plain", "\"both\"", "\"open", "", "--"},
         false,
         "A",
         "",
         "",
         {"/Applications/My Product.app", "plain", "\"both\"", "\"open", "", "--"}},
        {"relaunch without sku", {"--", "/bin/true"}, true, "", "", "", {"/bin/true"}},
    };

    for (const ParseCase& c : cases)
    {
        const CommandLine parsed = ParseCommandLine(c.arguments);
        EXPECT_EQ(parsed.usageError, c.usageError) << c.name;
        EXPECT_EQ(parsed.sku, c.sku) << c.name;
        EXPECT_EQ(parsed.server, c.server) << c.name;
        EXPECT_EQ(parsed.affinity, c.affinity) << c.name;
        EXPECT_EQ(parsed.relaunchArguments, c.relaunch) << c.name;
    }
}

// The affinity is sent as a request header value: a control character in it (a line break would
// add header lines to the request) makes the command line a usage error.
TEST(CommandLine, AffinityWithAControlCharacterIsAUsageError)
{
    // The cases refuse bytes below 0x20, tab included, and 0x7f, and accept bytes from 0x80 up
    // whether or not they form valid UTF-8.
    const struct
    {
        std::string affinity;
        bool usageError;
    } cases[] = {
        {"a\r\nX-Injected: 1", true},
        {"a\nX-Injected: 1", true},
        {"a\rb", true},
        {"tab\there", true},
        {"escape\x1b[0m", true},
        {"delete\x7f", true},
        {"\x01", true},
        {"staging", false},
        {"beta 2, with blanks; and: colons", false},
        {"caf\xc3\xa9", false},
        {"\xff\xfe", false},
    };
    for (const auto& c : cases)
    {
        const CommandLine parsed = ParseCommandLine({"--product-sku", "A", "--affinity", c.affinity});
        EXPECT_EQ(parsed.usageError, c.usageError) << c.affinity;
        // The affinity is stored even when it makes the line a usage error.
        EXPECT_EQ(parsed.affinity, c.affinity);
    }
    // Only the affinity is held to this: the relaunch arguments go to the product as they are.
    EXPECT_FALSE(ParseCommandLine({"--product-sku", "A", "--", "/opt/run", "new\nline"}).usageError);
}

TEST(CommandLine, RelaunchArgumentsAreKeptByteForByte)
{
    // Quotes, blanks, empty strings, option-like words, control characters and invalid UTF-8 must
    // all come through unchanged.
    const std::string cases[] = {
        "x",
        "a b",
        "\"x\"",
        "\"x",
        "x\"",
        "",
        "\"",
        "a\"b",
        "--disable-auto-update",
        "tab\there",
        "new\nline",
        "'single'",
        "\xff\xfe not UTF-8",
        "caf\xc3\xa9",
    };
    for (const std::string& argument : cases)
    {
        const CommandLine parsed = ParseCommandLine({"--product-sku", "A", "--", "/opt/run", argument});
        EXPECT_EQ(parsed.relaunchArguments, (Args{"/opt/run", argument})) << argument;
    }
}

TEST(CommandLine, UsageText)
{
    std::ostringstream out;
    PrintUsage(out);
    EXPECT_EQ(out.str(),
              "Usage: updater --product-sku SKU [--server URL] [--affinity AFFINITY] [-- RELAUNCH_ARG [RELAUNCH_ARG "
              "...]]\n"
              "Example: updater --product-sku myproduct --affinity staging -- \"/Application/Velmora/My Product.app\" "
              "myarg1 myarg2\n");
}

TEST(CommandLine, RelaunchPathLosesOneQuoteAtEachEnd)
{
    // One double quote is dropped from each end where present, even when only one end has one.
    // Quotes inside the path are kept, and a lone quote becomes empty.
    const std::pair<std::string, std::string> cases[] = {
        {"\"/opt/My Product/run\"", "/opt/My Product/run"},
        {"/opt/run", "/opt/run"},
        {"\"/opt/run", "/opt/run"},
        {"/opt/run\"", "/opt/run"},
        {"\"\"/opt/run\"\"", "\"/opt/run\""},
        {"/opt/a\"b", "/opt/a\"b"},
        {"\"\"", ""},
        {"\"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RelaunchProgramPath(c.first), c.second) << c.first;
}

namespace {

// A relaunch target that writes each argument it gets on its own line.
std::string WriteRecorder(const testsupport::TempDir& dir, const std::string& record)
{
    // The script writes each argument it gets on its own line into record, which it names in
    // single quotes. The blank in the folder name checks that such a path still runs, and chmod
    // adds the execute bits so the script can be run through its #! line.
    const std::string path = dir.WriteFile(
        "bin dir/record args", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + "'\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// Runs ExecuteRelaunch in a child whose standard output goes to stdoutFile, after writing
// pendingOutput to std::cout without a line end. Answers the child's exit status.
int RelaunchInChild(const std::vector<std::string>& arguments, const std::string& stdoutFile,
                    const std::string& pendingOutput)
{
    // Both the C++ and the C buffers are flushed before fork, so the child does not inherit the
    // parent's pending output and write it out a second time.
    std::cout.flush();
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        // Only the child's descriptor 1 is redirected to the file; the parent's output is
        // untouched.
        const int fd = ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        // Written without a line end, so it may still sit in the buffer when ExecuteRelaunch runs.
        std::cout << pendingOutput;
        ExecuteRelaunch(arguments);
        ::_exit(42); // execv failed
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 stands for a child that did not exit normally, for example one killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string OwnProgramPath()
{
    char buffer[PATH_MAX] = {};
    // readlink writes no terminating NUL, so one byte is kept free and the returned length builds
    // the string; on failure the path is empty.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return n > 0 ? std::string(buffer, (std::size_t)n) : std::string();
}

std::vector<std::string> SplitAtNul(const std::string& text)
{
    std::vector<std::string> parts;
    std::string::size_type begin = 0;
    // Each NUL ends one argument, so an empty argument shows as two NULs in a row.
    for (std::string::size_type end; (end = text.find('\0', begin)) != std::string::npos; begin = end + 1)
        parts.push_back(text.substr(begin, end - begin));
    // Bytes after the last NUL would be dropped silently; this check reports them.
    EXPECT_EQ(begin, text.size()) << "the record does not end with a NUL byte";
    return parts;
}

} // namespace

// The product gets exactly what followed "--", blanks, double quotes and empty arguments included,
// then the unquoted "--disable-auto-update".
TEST(Relaunch, ProductGetsItsArgumentsByteForByte)
{
    ASSERT_FALSE(kRecordedArgv);
    testsupport::TempDir dir("relaunch");
    const std::string record = dir.File("argv.bin");
    // The test binary is the relaunch target: with kRecordArgvTo set, the program the child runs
    // writes its argument vector to record.
    const std::string self = OwnProgramPath();
    ASSERT_FALSE(self.empty());

    // The first element is the program path and is recorded as argv[0], so the expected list is
    // the given one plus the added flag.
    const Args given = {self, "with blank", "say \"hi\"", "", "\"quoted\"", "--open-last", "--"};
    Args command = {"--product-sku", "A", "--"};
    command.insert(command.end(), given.begin(), given.end());
    std::vector<std::string> arguments = ParseCommandLine(command).relaunchArguments;
    // Appended after parsing, the way a caller adds it before relaunching.
    arguments.push_back(Velmora::Updater::kDisableAutoUpdate);

    testsupport::ScopedEnv recordTo(kRecordArgvTo, record);
    ASSERT_EQ(RelaunchInChild(arguments, dir.File("stdout.txt"), std::string()), 0);
    Args expected = given;
    expected.push_back("--disable-auto-update");
    EXPECT_EQ(SplitAtNul(testsupport::ReadWholeFile(record)), expected);
}

// A program that takes its options as they come: "-l" reaches ls as an option, not as a file name.
TEST(Relaunch, PlainProgramReadsItsOptions)
{
    testsupport::TempDir dir("relaunch");
    const std::string listed = dir.WriteFile("listed file", "x\n");
    const CommandLine parsed = ParseCommandLine({"--product-sku", "A", "--", "/bin/ls", "-l", listed});
    ASSERT_EQ(RelaunchInChild(parsed.relaunchArguments, dir.File("stdout.txt"), std::string()), 0);
    const std::string out = testsupport::ReadWholeFile(dir.File("stdout.txt"));
    // "-rw" appears only if ls took -l as its long-format option rather than as a file name.
    EXPECT_NE(out.find("-rw"), std::string::npos) << out; // the long format
    EXPECT_NE(out.find(listed), std::string::npos) << out;
}

TEST(Relaunch, PathGivenInQuotesStillRuns)
{
    testsupport::TempDir dir("relaunch");
    const std::string record = dir.File("record.txt");
    const std::string recorder = WriteRecorder(dir, record);

    // The program path is wrapped in double quotes, so the run succeeds only if they are removed.
    // The script records the arguments without the program path, which is why two lines are
    // expected.
    const int status = RelaunchInChild({"\"" + recorder + "\"", "x y", "--disable-auto-update"}, dir.File("stdout.txt"),
                                       std::string());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadLines(record), (std::vector<std::string>{"x y", "--disable-auto-update"}));
}

TEST(Relaunch, PendingOutputIsFlushedBeforeTheProcessIsReplaced)
{
    testsupport::TempDir dir("relaunch");
    const std::string record = dir.File("record.txt");
    const std::string recorder = WriteRecorder(dir, record);

    // The pending text has no line end, so it reaches the file only if ExecuteRelaunch flushes
    // std::cout before the process is replaced.
    const int status = RelaunchInChild({recorder}, dir.File("stdout.txt"), "Update status not handled: 12");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testsupport::ReadWholeFile(dir.File("stdout.txt")), "Update status not handled: 12");
}

TEST(Relaunch, ReturnsWhenThePathIsNoExecutable)
{
    testsupport::TempDir dir("relaunch");
    const std::string notExecutable = dir.WriteFile("plain.txt", "not a program\n");
    // A plain file without execute rights, a missing path and a directory all make the exec fail,
    // so ExecuteRelaunch returns and the child exits with 42.
    for (const std::string& path : {notExecutable, dir.File("missing"), dir.Path()})
    {
        const int status = RelaunchInChild({path, "--disable-auto-update"}, dir.File("stdout.txt"), std::string());
        EXPECT_EQ(status, 42) << path;
    }
}

TEST(Relaunch, NothingToRunWithoutArguments)
{
    testsupport::TempDir dir("relaunch");
    // With no arguments there is no program to run, so ExecuteRelaunch returns and the child exits
    // with 42.
    EXPECT_EQ(RelaunchInChild({}, dir.File("stdout.txt"), std::string()), 42);
}
