/*
 * Tests the shell helpers. ShellQuote wraps text in single quotes for /bin/sh, BuildShellCommand
 * joins a quoted program with quoted arguments, and RunShellCommand runs a command line and
 * reports whether it started, whether it exited and with what status. The file also tests the
 * hdiutil, umount and open program settings, the mount base and the shared folder. Each of these
 * comes from a setter, then an UPDATER_ variable, then a default. The fixture's TearDown clears
 * every setter so that overrides do not carry into the next test.
 */
#include "platform/Shell.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace Velmora::Platform;

namespace {

class ShellLayerTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        SetHdiutilProgram("");
        SetUmountProgram("");
        SetOpenProgram("");
        SetMountBase("");
        SetSharedFolder("");
    }
};

} // namespace

TEST(ShellQuote, QuotesForTheInterpreter)
{
    // A single quote inside the text becomes '\'' (close the quote, escaped quote, reopen), so
    // it's turns into 'it'\''s'. The characters $, backticks, double quotes and backslashes stay
    // literal inside the quotes.
    const struct
    {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"", "''"},
        {"/usr/bin/hdiutil", "'/usr/bin/hdiutil'"},
        {"/Volumes/My Disk", "'/Volumes/My Disk'"},
        {"it's", "'it'\\''s'"},
        {"''", "''\\'''\\'''"},
        {"$HOME `id` \"x\" \\n", "'$HOME `id` \"x\" \\n'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.quoted, ShellQuote(c.text)) << c.text;
}

// Round-trips arguments through a real /bin/sh. A script prints each argument as <arg> on its own
// line into the file named by OUT, and the output must match the input list exactly, including the
// empty argument and the embedded newline.
TEST(ShellQuote, EveryArgumentReachesTheProgramUnchanged)
{
    testsupport::TempDir dir("shell");
    const std::string out = dir.File("args.txt");
    const std::vector<std::string> args = {"plain",       "with blank", "it's",       "\"double\"",
                                           "$HOME",       "`echo no`",  "a;b|c&d",    "*",
                                           "back\\slash", "",           "line\nbreak"};
    const std::string script =
        dir.WriteFile("print.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done > \"$OUT\"\n");
    std::vector<std::string> shellArgs = {script};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    // OUT is set as a quoted assignment prefix on the same command line, so the temporary path may
    // contain blanks.
    const std::string command = "OUT=" + ShellQuote(out) + " " + BuildShellCommand("/bin/sh", shellArgs);
    const ShellResult result = RunShellCommand(command);
    ASSERT_TRUE(result.Succeeded()) << command;

    std::ifstream in(out);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string expected;
    for (const std::string& arg : args)
        expected += "<" + arg + ">\n";
    EXPECT_EQ(expected, all);
}

TEST(ShellCommand, BuildsQuotedProgramAndArguments)
{
    EXPECT_EQ(
        "'/usr/bin/hdiutil' 'attach' '/tmp/a b.dmg' '-mountpoint' '/Volumes/updatemanager'",
        BuildShellCommand("/usr/bin/hdiutil", {"attach", "/tmp/a b.dmg", "-mountpoint", "/Volumes/updatemanager"}));
    // With no arguments, the command is just the quoted program.
    EXPECT_EQ("'umount'", BuildShellCommand("umount", {}));
}

TEST(ShellCommand, DecodesTheExitStatus)
{
    // exit 255 is still a normal exit. A missing program gives the shell's status 127. kill -9 $$
    // kills the shell itself, so it never exits and the status reads -1. Only exit 0 counts as
    // success.
    const struct
    {
        std::string command;
        bool exited;
        int status;
        bool succeeded;
    } cases[] = {
        {"exit 0", true, 0, true},        {"exit 3", true, 3, false},
        {"exit 255", true, 255, false},   {"/nonexistent/program/for/the/test", true, 127, false},
        {"kill -9 $$", false, -1, false},
    };
    for (const auto& c : cases)
    {
        const ShellResult result = RunShellCommand(c.command);
        EXPECT_TRUE(result.mStarted) << c.command;
        EXPECT_EQ(c.exited, result.mExited) << c.command;
        EXPECT_EQ(c.status, result.mExitStatus) << c.command;
        EXPECT_EQ(c.succeeded, result.Succeeded()) << c.command;
    }
}

TEST_F(ShellLayerTest, KeepsTheDefaults)
{
    // Every variable is emptied, which counts as unset, so each getter falls back to its built-in
    // default.
    testsupport::ScopedEnv a("UPDATER_HDIUTIL", "");
    testsupport::ScopedEnv b("UPDATER_UMOUNT", "");
    testsupport::ScopedEnv c("UPDATER_OPEN", "");
    testsupport::ScopedEnv d("UPDATER_MOUNT_BASE", "");
    testsupport::ScopedEnv e("UPDATER_SHARED_FOLDER", "");
    EXPECT_EQ("/usr/bin/hdiutil", GetHdiutilProgram());
    EXPECT_EQ("umount", GetUmountProgram());
    EXPECT_EQ("/usr/bin/open", GetOpenProgram());
    EXPECT_EQ("/Volumes/updatemanager", GetMountBase());
    EXPECT_EQ("/Library/Velmora/Velmora Hubworks", GetSharedFolder());
}

TEST_F(ShellLayerTest, EnvironmentThenSetterOverride)
{
    // Each entry pairs a variable with its getter and setter, so one loop checks the same
    // precedence for all five settings.
    const struct
    {
        const char* env;
        std::string (*get)();
        void (*set)(const std::string&);
    } settings[] = {
        {"UPDATER_HDIUTIL", GetHdiutilProgram, SetHdiutilProgram},
        {"UPDATER_UMOUNT", GetUmountProgram, SetUmountProgram},
        {"UPDATER_OPEN", GetOpenProgram, SetOpenProgram},
        {"UPDATER_MOUNT_BASE", GetMountBase, SetMountBase},
        {"UPDATER_SHARED_FOLDER", GetSharedFolder, SetSharedFolder},
    };
    for (const auto& s : settings)
    {
        testsupport::ScopedEnv env(s.env, "/from/env");
        EXPECT_EQ("/from/env", s.get()) << s.env;
        s.set("/from/setter");
        EXPECT_EQ("/from/setter", s.get()) << s.env;
        s.set("");
        EXPECT_EQ("/from/env", s.get()) << s.env;
    }
}
