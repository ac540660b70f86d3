/*
 * Exercises the code that sends text commands to the install helper: the builders of those texts,
 * the check that refuses values holding a quote, the per-command time-outs, and
 * ExecuteHelperCommand and SendHelperCommand. Those two probe the running helper with GETVERSION,
 * run the helper install command when no helper answers or its version differs from the one in the
 * main bundle's property list, and then send the command, trying it again only when it did not
 * reach the helper. The fixture builds a temporary folder with a fake bundle, the XPC socket
 * folder and an install script. Each test then either installs real helper double processes
 * through that script and reads their messages.log, or runs an in-process HelperDouble with a
 * script that only records installations. Captured log lines show which branch ran. TearDown
 * clears the process-wide platform settings so that no later test sees this folder.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Authorization.h"
#include "platform/Bundle.h"
#include "platform/Xpc.h"
#include "support/HelperDouble.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "updatemanager/src/install/InstallHelper.h"
#include "updatemanager/src/install/PlistReader.h"

using namespace Velmora::UpdateManager;
namespace Platform = Velmora::Platform;

namespace {

// The service the helper doubles listen on. The tests expect it as the single argument the code
// under test gives the install command, so it is the line that installs.log gets for such an
// installation.
const char* const kMachService = "com.Velmora.InstallHelper";

std::string ProgramInfoPlist()
{
    // Reads the helper's property list from the source resources folder. SetUp asserts that the
    // text is not empty, so a missing file stops every fixture test at once.
    return testsupport::ReadWholeFile(std::string(UPDATER_TEST_SUPPORT_DIR) +
                                      "/../../resources/InstallHelper-Info.plist");
}

// Splits text at newlines. A trailing newline adds no empty last element, and empty text gives no
// lines: "a\nb\n" gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A busy machine may let a 30 ms probe time out and be tried again (up to five times): a run of
// probes counts as one here, and the run's length is checked to be 1 to 5.
std::vector<std::string> CollapseProbes(const std::vector<std::string>& messages)
{
    std::vector<std::string> collapsed;
    std::size_t run = 0;
    for (const std::string& message : messages)
    {
        if (message == "GETVERSION")
        {
            // The post-increment keeps only the first probe of a run while still counting it.
            // {"GETVERSION", "GETVERSION", "CREAKXD"} gives {"GETVERSION", "CREAKXD"}, with run
            // reaching 2.
            if (run++ == 0)
                collapsed.push_back(message);
            EXPECT_LE(run, 5u) << "more than five probes in a row";
            continue;
        }
        // Any other message ends the run, so a later probe is kept again. That is why
        // CommandTextsReachTheHelperUnchanged sees one GETVERSION before each command.
        run = 0;
        collapsed.push_back(message);
    }
    return collapsed;
}

// The messages that the helper received, the version probes left out.
std::vector<std::string> CommandsSent(const testsupport::HelperDouble& helper)
{
    std::vector<std::string> sent;
    // Every probe is dropped, wherever it appears, so the result does not depend on how many
    // probes a busy machine needed.
    for (const std::string& text : helper.MessageTexts())
        if (text != "GETVERSION")
            sent.push_back(text);
    return sent;
}

bool ProcessGone(pid_t pid)
{
    // Signal 0 only checks that the process exists. A failure means it is gone, but a zombie still
    // passes this check.
    if (::kill(pid, 0) != 0)
        return true;
    // The third field of /proc/<pid>/stat is the process state. "Z" (a zombie that was never
    // reaped) counts as gone. An unreadable file leaves the state empty and the process counts as
    // still there.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    stat >> pidText >> name >> state;
    return state == "Z";
}

// A main bundle that carries the program's own helper description, an install command that
// (re)starts the helper double program with the version written in "next-version", and the
// XPC service folder, all inside one temporary folder.
class InstallHelperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both the in-process doubles and the daemon started by the script put their sockets in
        // this folder, so the code under test finds them there.
        Platform::Xpc::SetServiceSocketFolder(mDir.Path());
        // The code under test looks for the helper's property list relative to this program path.
        // ProgramCarriesHelperVersion100 shows it resolving to Contents/Resources of this fake
        // bundle.
        Platform::SetMainBundleProgramPath(mDir.File("Updater.app/Contents/MacOS/updater"));
        const std::string plist = ProgramInfoPlist();
        ASSERT_FALSE(plist.empty());
        mDir.WriteFile("Updater.app/Contents/Resources/InstallHelper-Info.plist", plist);
        // The version the script-installed helper reports. It matches the 1.0.0 in the property
        // list, so a helper installed by the code under test counts as up to date.
        mDir.WriteFile("next-version", "1.0.0\n");

        // The script appends its first argument to installs.log. It then stops the helper named in
        // helper.pid with SIGTERM and waits at most 100 times 0.05 s for it to exit or turn
        // zombie. Next it replaces itself with the helper double program, listening on the service
        // in this folder. That program answers GETVERSION with the version in next-version and
        // "ok" to anything else, logs messages to messages.log, and runs with --daemon and the pid
        // file that StopHelperProcess and the next install read.
        const std::string script =
            mDir.WriteFile("install-helper.sh",
                           "#!/bin/sh\n"
                           "dir='" +
                               mDir.Path() +
                               "'\n"
                               "printf '%s\\n' \"$1\" >> \"$dir/installs.log\"\n"
                               "if [ -f \"$dir/helper.pid\" ]; then\n"
                               "  pid=$(cat \"$dir/helper.pid\")\n"
                               "  kill \"$pid\" 2>/dev/null\n"
                               "  n=0\n"
                               "  while kill -0 \"$pid\" 2>/dev/null && [ \"$(cut -d' ' -f3 /proc/$pid/stat "
                               "2>/dev/null)\" != Z ] && [ $n -lt 100 ]; do\n"
                               "    sleep 0.05; n=$((n+1))\n"
                               "  done\n"
                               "  rm -f \"$dir/helper.pid\"\n"
                               "fi\n"
                               "version=$(cat \"$dir/next-version\")\n"
                               "exec '" +
                               testsupport::HelperDoubleProgramPath() + "' --xpc " + kMachService +
                               " --xpc-dir \"$dir\""
                               " --reply \"GETVERSION=$version\" --default-reply ok"
                               " --log \"$dir/messages.log\" --daemon --pid-file \"$dir/helper.pid\" >/dev/null\n");
        ::chmod(script.c_str(), 0755);
        // Single quotes make the script path one shell word when the command is run.
        Platform::SetHelperInstallCommand("'" + script + "'");
    }

    void TearDown() override
    {
        // Stops the daemon before the settings are cleared, since a later test starting its own
        // helper on the same service would otherwise meet this one.
        StopHelperProcess();
        Platform::SetHelperInstallCommand("");
        Platform::SetMainBundleProgramPath("");
        Platform::Xpc::SetServiceSocketFolder("");
    }

    // Runs the install command as the system would, to have a helper of this version running.
    void InstallHelperProcess(const std::string& version)
    {
        // Installs with the argument "preinstalled" so that installs.log tells this installation
        // apart from the ones the code under test makes.
        mDir.WriteFile("next-version", version + "\n");
        ASSERT_EQ(0, std::system((Platform::GetHelperInstallCommand() + " preinstalled").c_str()));
        // Puts back 1.0.0, so that any installation the code under test makes then brings the
        // expected version.
        mDir.WriteFile("next-version", "1.0.0\n");
    }

    void StopHelperProcess()
    {
        const std::string pidText = testsupport::ReadWholeFile(mDir.File("helper.pid"));
        // No pid file, or one read as empty, means no daemon was started, and the method does
        // nothing.
        if (pidText.empty())
            return;
        const pid_t pid = static_cast<pid_t>(std::atoi(pidText.c_str()));
        // atoi gives 0 for text that is not a number, and this guard keeps kill away from 0, which
        // would signal the whole process group.
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        // Waits up to 100 times 30 ms, about 3 s, for a clean exit before SIGKILL.
        for (int i = 0; i < 100 && !ProcessGone(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (!ProcessGone(pid))
            ::kill(pid, SIGKILL);
        // Removing the pid file makes a second call do nothing and keeps the install script from
        // signalling a stale pid.
        std::remove(mDir.File("helper.pid").c_str());
    }

    // An in-process helper double. An installation is only recorded (it leaves that double in place):
    // on a busy machine all five 30 ms probes may time out, and the helper is then installed again.
    void StartInProcessHelper(testsupport::HelperDouble& helper)
    {
        // Replaces the fixture's script with one that only logs its argument. An installation then
        // leaves the in-process double answering, and Installs() still shows that it happened.
        const std::string script = mDir.WriteFile("record-install.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" +
                                                                           mDir.File("installs.log") + "'\n");
        ::chmod(script.c_str(), 0755);
        Platform::SetHelperInstallCommand("'" + script + "'");
        ASSERT_TRUE(helper.Start());
    }

    // Runs the command against the in-process helper, which answers the probe with the expected
    // version, until a run shows the direct road: one probe, no installation, the command once.
    // A busy machine can let the 30 ms probe go unanswered in time, and the helper is then rightly
    // installed again, so up to three runs are made. Every run must give the expected result.
    // Answers the number of runs made.
    std::size_t ExpectDirectCommand(testsupport::HelperDouble& helper, const std::string& command, bool expected)
    {
        bool direct = false;
        std::size_t runs = 0;
        for (; runs < 3 && !direct; ++runs)
        {
            helper.ClearMessages();
            std::remove(mDir.File("installs.log").c_str());
            const auto start = std::chrono::steady_clock::now();
            // Each run is checked, not only the last, so a wrong result in an early run that
            // reinstalled still fails the test.
            EXPECT_EQ(expected, ExecuteHelperCommand(command));
            const auto elapsed = std::chrono::steady_clock::now() - start;
            EXPECT_GE(elapsed, std::chrono::milliseconds(200)); // a pause after each of the two tries
            EXPECT_LT(elapsed, std::chrono::seconds(20));

            const std::vector<std::string> texts = helper.MessageTexts();
            // Allows a run of probes but no second command and no probe after the command.
            EXPECT_EQ((std::vector<std::string>{"GETVERSION", command}), CollapseProbes(texts));
            // A run is direct only with exactly one probe and no installation. A retried probe or
            // a reinstall makes the loop try again.
            direct = texts == std::vector<std::string>{"GETVERSION", command} && Installs().empty();
        }
        EXPECT_TRUE(direct) << "three runs in a row installed the helper or probed it more than once";
        // ReplyOtherThanOkIsSentOnce compares this count with its log. If the first run
        // reinstalled and the second was direct, runs is 2 and two failure lines are expected.
        return runs;
    }

    // A missing log reads as empty, which ExpectDirectCommand relies on after removing the file.
    std::vector<std::string> Installs() { return Lines(testsupport::ReadWholeFile(mDir.File("installs.log"))); }

    // The messages that the helper programs received, in order.
    std::vector<std::string> ProcessMessages()
    {
        std::vector<std::string> messages;
        for (const std::string& line : Lines(testsupport::ReadWholeFile(mDir.File("messages.log"))))
        {
            // Every line the helper program logs must start with this prefix, so each message came
            // from the updater and expected a reply.
            EXPECT_EQ(0u, line.find("source=updater reply=1 message=")) << line;
            const std::string::size_type at = line.find("message=");
            // Keeps what follows the 8 characters of "message=": "source=updater reply=1
            // message=CREAKXD" gives "CREAKXD". A line without it is kept whole, after the failed
            // expectation above.
            messages.push_back(at == std::string::npos ? line : line.substr(at + 8));
        }
        return messages;
    }

    // Each test gets its own folder, and the member is destroyed only after TearDown has stopped
    // the daemon.
    testsupport::TempDir mDir{"install-helper-test"};
};

// The expected texts set the formats. The home argument is the quoted path plus a blank, or
// nothing for null. INSTALL adds it before " COMMAND", so there are two blanks in both cases. An
// empty home still gives a quoted empty string.
TEST(HelperCommandTexts, Builders)
{
    EXPECT_EQ("GETVERSION", MakeGetVersionCommand());
    EXPECT_EQ("CREAKXD", MakeCreateSharedFolderCommand());
    EXPECT_EQ("\"/Users/ann\" ", MakeHomeArgument("/Users/ann"));
    EXPECT_EQ("", MakeHomeArgument(nullptr));
    EXPECT_EQ("INSTALL \"/Users/ann\"  COMMAND \"/tmp/Velmora/x.pkg\"",
              MakeSilentInstallCommand("/Users/ann", "/tmp/Velmora/x.pkg"));
    EXPECT_EQ("INSTALL  COMMAND \"/tmp/Velmora/x.pkg\"", MakeSilentInstallCommand(nullptr, "/tmp/Velmora/x.pkg"));
    EXPECT_EQ("INSTALL \"\"  COMMAND \"/a b/c.pkg\"", MakeSilentInstallCommand("", "/a b/c.pkg"));

    // A quote at either end of an uninstall path is stripped before the path is quoted again. So a
    // half-quoted path such as "\"/half" comes out as "\"/half\"", and an empty path as two
    // quotes.
    const struct
    {
        const char* path;
        const char* command;
    } uninstall[] = {
        {"/Applications/App/Uninstall.app", "UNINSTA \"/Applications/App/Uninstall.app\""},
        {"\"/Applications/App/Uninstall.app\"", "UNINSTA \"/Applications/App/Uninstall.app\""},
        {"\"/half", "UNINSTA \"/half\""},
        {"/half\"", "UNINSTA \"/half\""},
        {"", "UNINSTA \"\""},
    };
    for (const auto& item : uninstall)
        EXPECT_EQ(item.command, MakeUninstallCommand(item.path)) << item.path;
}

// The overloads without a home take it from HOME, and with HOME unset the home part is empty.
TEST(HelperCommandTexts, SilentInstallReadsHome)
{
    {
        testsupport::ScopedEnv home("HOME", "/home/velmora");
        EXPECT_EQ("INSTALL \"/home/velmora\"  COMMAND \"/p.pkg\"", MakeSilentInstallCommand("/p.pkg"));
        EXPECT_EQ("\"/home/velmora\" ", MakeHomeArgument());
    }
    // HOME is saved and put back by hand around the two calls, because both results must be read
    // while it is unset.
    const char* saved = std::getenv("HOME");
    const std::string savedHome = saved != nullptr ? saved : "";
    ::unsetenv("HOME");
    const std::string command = MakeSilentInstallCommand("/p.pkg");
    const std::string homePart = MakeHomeArgument();
    if (saved != nullptr)
        ::setenv("HOME", savedHome.c_str(), 1);
    EXPECT_EQ("INSTALL  COMMAND \"/p.pkg\"", command);
    EXPECT_EQ("", homePart);
}

// A quote inside any value makes the command unsendable. Quotes around a whole uninstall path are
// accepted because the builder strips them.
TEST(HelperCommandTexts, QuotesInsideValuesAreNotSendable)
{
    const struct
    {
        std::string command;
        bool sendable;
    } cases[] = {
        {MakeGetVersionCommand(), true},
        {MakeCreateSharedFolderCommand(), true},
        {MakeSilentInstallCommand("/Users/ann", "/tmp/x.pkg"), true},
        {MakeSilentInstallCommand(nullptr, "/tmp/x.pkg"), true},
        {MakeSilentInstallCommand("/Users/a\"nn", "/tmp/x.pkg"), false},
        {MakeSilentInstallCommand("/Users/ann", "/tmp/\"x.pkg"), false},
        {MakeSilentInstallCommand(nullptr, "/tmp/x\".pkg"), false},
        {MakeSilentInstallCommand("\"", "/tmp/x.pkg"), false},
        {MakeUninstallCommand("/Applications/U.app"), true},
        {MakeUninstallCommand("\"/Applications/U.app\""), true},
        {MakeUninstallCommand("/Applications/U\"x.app"), false},
        {MakeUninstallCommand("\""), false},
    };
    for (const auto& item : cases)
        EXPECT_EQ(item.sendable, IsSendableHelperCommand(item.command)) << item.command;
}

TEST_F(InstallHelperTest, ProgramCarriesHelperVersion100)
{
    std::string path;
    // The lookup finds the property list copied by SetUp, and its version is the one the probe
    // replies must match in the direct tests.
    ASSERT_TRUE(Platform::CopyMainBundleResourcePath("InstallHelper-Info.plist", path));
    EXPECT_EQ(mDir.File("Updater.app/Contents/Resources/InstallHelper-Info.plist"), path);
    PlistReader reader(path);
    EXPECT_EQ("1.0.0", GetBundleVersion(reader));
}

TEST_F(InstallHelperTest, HelperOfTheExpectedVersionGetsTheCommandDirectly)
{
    testsupport::HelperDouble helper(testsupport::HelperDouble::XpcSocketPath(kMachService));
    // The reply equals the bundle version, so no installation is expected.
    helper.SetReply("GETVERSION", "1.0.0");
    helper.SetReply("CREAKXD", "ok");
    StartInProcessHelper(helper);

    ExpectDirectCommand(helper, MakeCreateSharedFolderCommand(), true);
    // Probes and commands alike arrive from "updater" and expect a reply.
    for (const auto& message : helper.Messages())
    {
        EXPECT_EQ("updater", message.mSource);
        EXPECT_TRUE(message.mReplyExpected);
    }
}

TEST_F(InstallHelperTest, HelperOfAnotherVersionIsReplacedFirst)
{
    // A 0.9.0 daemon is running. Its reply differs from the bundle's 1.0.0, so the code under test
    // runs the install command, and the script replaces that daemon with a 1.0.0 one logging to
    // the same messages.log.
    InstallHelperProcess("0.9.0");
    testsupport::LogCapture log("install debug\n");

    EXPECT_TRUE(ExecuteHelperCommand(MakeSilentInstallCommand("/Users/ann", "/tmp/Velmora/App.pkg")));

    EXPECT_EQ((std::vector<std::string>{"preinstalled", "com.Velmora.InstallHelper"}), Installs());
    // The old helper got the probe; the new one the command.
    EXPECT_EQ((std::vector<std::string>{"GETVERSION", "INSTALL \"/Users/ann\"  COMMAND \"/tmp/Velmora/App.pkg\""}),
              CollapseProbes(ProcessMessages()));
    EXPECT_TRUE(log.Contains("Need to InstallHelper"));

    // Now up to date: the next command goes straight through.
    EXPECT_TRUE(ExecuteHelperCommand(MakeCreateSharedFolderCommand()));
    // At least two, not exactly two, since a slow probe of the new daemon may rightly cause
    // another installation.
    EXPECT_GE(Installs().size(), 2u);
    EXPECT_EQ("CREAKXD", ProcessMessages().back());
}

TEST_F(InstallHelperTest, MissingHelperIsInstalled)
{
    testsupport::LogCapture log("install debug\n");
    // No helper is running, so the probe goes unanswered and the helper is installed. The new
    // daemon gets the command with no probe of its own, and the path's surrounding quotes are
    // gone.
    EXPECT_TRUE(ExecuteHelperCommand(MakeUninstallCommand("\"/Applications/Velmora/Uninstall.app\"")));
    EXPECT_EQ((std::vector<std::string>{"com.Velmora.InstallHelper"}), Installs());
    EXPECT_EQ((std::vector<std::string>{"UNINSTA \"/Applications/Velmora/Uninstall.app\""}),
              CollapseProbes(ProcessMessages()));
    EXPECT_EQ(1u, log.LinesWith("Need to InstallHelper").size());
}

TEST_F(InstallHelperTest, WithoutThePropertyListEveryCallReinstalls)
{
    // Without the property list the bundle version cannot be read. Each call then reinstalls, even
    // though the running daemon reports 1.0.0.
    std::remove(mDir.File("Updater.app/Contents/Resources/InstallHelper-Info.plist").c_str());
    InstallHelperProcess("1.0.0");

    EXPECT_TRUE(ExecuteHelperCommand(MakeCreateSharedFolderCommand()));
    EXPECT_TRUE(ExecuteHelperCommand(MakeCreateSharedFolderCommand()));

    EXPECT_EQ((std::vector<std::string>{"preinstalled", "com.Velmora.InstallHelper", "com.Velmora.InstallHelper"}),
              Installs());
    // Each installation starts a new helper: the old one got the first probe, each new one a command.
    EXPECT_EQ((std::vector<std::string>{"GETVERSION", "CREAKXD", "GETVERSION", "CREAKXD"}),
              CollapseProbes(ProcessMessages()));
}

TEST_F(InstallHelperTest, DescriptionBesideTheProgramIsUsedToo)
{
    std::remove(mDir.File("Updater.app/Contents/Resources/InstallHelper-Info.plist").c_str());
    // With none in Resources, the property list beside the program in Contents/MacOS is read
    // instead, and the helper is left in place.
    mDir.WriteFile("Updater.app/Contents/MacOS/InstallHelper-Info.plist", ProgramInfoPlist());
    testsupport::HelperDouble helper(testsupport::HelperDouble::XpcSocketPath(kMachService));
    helper.SetReply("GETVERSION", "1.0.0");
    helper.SetReply("CREAKXD", "ok");
    StartInProcessHelper(helper);
    ExpectDirectCommand(helper, MakeCreateSharedFolderCommand(), true);
}

TEST_F(InstallHelperTest, DescriptionPathOver255BytesCountsAsMissing)
{
    // 120 + 1 + 120 characters plus "/Updater.app/Contents" already make 262, so the list's full
    // path is over 255 bytes wherever the temporary folder is.
    const std::string deep = std::string(120, 'd') + "/" + std::string(120, 'e') + "/Updater.app/Contents";
    mDir.WriteFile(deep + "/Resources/InstallHelper-Info.plist", ProgramInfoPlist());
    ASSERT_GT(mDir.File(deep + "/Resources/InstallHelper-Info.plist").size(), 255u);
    Platform::SetMainBundleProgramPath(mDir.File(deep + "/MacOS/updater"));
    testsupport::HelperDouble helper(testsupport::HelperDouble::XpcSocketPath(kMachService));
    helper.SetReply("GETVERSION", "1.0.0");
    helper.SetReply("CREAKXD", "ok");
    StartInProcessHelper(helper);

    // The too-long path counts as no property list. One installation follows, after which the
    // command is sent directly.
    EXPECT_TRUE(ExecuteHelperCommand(MakeCreateSharedFolderCommand()));
    EXPECT_EQ((std::vector<std::string>{"com.Velmora.InstallHelper"}), Installs());
    EXPECT_EQ((std::vector<std::string>{"GETVERSION", "CREAKXD"}), CollapseProbes(helper.MessageTexts()));
}

TEST_F(InstallHelperTest, ReplyOtherThanOkIsSentOnce)
{
    testsupport::HelperDouble helper(testsupport::HelperDouble::XpcSocketPath(kMachService));
    helper.SetReply("GETVERSION", "1.0.0");
    // Any reply other than "ok" makes the call fail. The command reached the helper, so it is not
    // sent again.
    helper.SetReply("CREAKXD", "cannot create folder");
    StartInProcessHelper(helper);
    testsupport::LogCapture log("install debug\n");

    const std::size_t runs = ExpectDirectCommand(helper, MakeCreateSharedFolderCommand(), false);
    EXPECT_EQ(runs, log.LinesWith("Failed to execute CREAKXD").size());
}

TEST_F(InstallHelperTest, RefusedInstallationSendsNoCommand)
{
    testsupport::HelperDouble helper(testsupport::HelperDouble::XpcSocketPath(kMachService));
    helper.SetReply("GETVERSION", "0.1.0");
    helper.SetReply("CREAKXD", "ok");
    StartInProcessHelper(helper);
    // The install command is cleared both as a setting and in the environment variable, so no
    // installation can be run.
    Platform::SetHelperInstallCommand("");
    // The environment variable is read when the setting is empty, as
    // InstallCommandFromTheEnvironment shows. Setting it empty leaves no command at all.
    testsupport::ScopedEnv noCommand(Platform::kHelperInstallCommandVariable, "");
    testsupport::LogCapture log("install debug\n");

    // The 0.1.0 reply asks for an installation, it cannot be made, and the command is never sent.
    EXPECT_FALSE(ExecuteHelperCommand(MakeCreateSharedFolderCommand()));
    EXPECT_EQ((std::vector<std::string>{"GETVERSION"}), CollapseProbes(helper.MessageTexts()));
    EXPECT_TRUE(log.Contains("Need to InstallHelper"));
    EXPECT_TRUE(log.Contains("Failed to InstallHelper"));
    EXPECT_FALSE(log.Contains("Failed to execute"));
}

TEST_F(InstallHelperTest, FailingInstallCommandSendsNoCommand)
{
    // A command that exits with status 1 counts as a failed installation. No helper process
    // starts, so messages.log stays empty.
    testsupport::ScopedEnv command(Platform::kHelperInstallCommandVariable, "exit 1;");
    Platform::SetHelperInstallCommand("");
    testsupport::LogCapture log("install debug\n");
    EXPECT_FALSE(ExecuteHelperCommand(MakeCreateSharedFolderCommand()));
    EXPECT_TRUE(log.Contains("Failed to InstallHelper"));
    EXPECT_TRUE(ProcessMessages().empty());
}

TEST_F(InstallHelperTest, InstallCommandFromTheEnvironment)
{
    // Moves the fixture's script into the environment variable and clears the setting, so the
    // installation can only come from the variable.
    testsupport::ScopedEnv command(Platform::kHelperInstallCommandVariable, Platform::GetHelperInstallCommand());
    Platform::SetHelperInstallCommand("");
    EXPECT_TRUE(ExecuteHelperCommand(MakeCreateSharedFolderCommand()));
    EXPECT_EQ((std::vector<std::string>{"com.Velmora.InstallHelper"}), Installs());
}

TEST_F(InstallHelperTest, CommandTextsReachTheHelperUnchanged)
{
    testsupport::HelperDouble helper(testsupport::HelperDouble::XpcSocketPath(kMachService));
    helper.SetReply("GETVERSION", "1.0.0");
    helper.SetReply("", "ok");
    StartInProcessHelper(helper);
    const std::vector<std::string> commands = {
        MakeSilentInstallCommand(nullptr, "/tmp/Velmora/mount/App.pkg"), // HOME unset: two blanks
        MakeUninstallCommand("\"/Applications/Velmora/Uninstall App.app\""),
        MakeUninstallCommand("/Applications/Velmora/Uninstall.app"),
    };
    // Each command is sent byte for byte: the two blanks of an unset HOME, the blank inside a
    // quoted path, and the surrounding quotes stripped.
    for (const std::string& command : commands)
        EXPECT_TRUE(ExecuteHelperCommand(command)) << command;
    EXPECT_EQ((std::vector<std::string>{"GETVERSION", "INSTALL  COMMAND \"/tmp/Velmora/mount/App.pkg\"", "GETVERSION",
                                        "UNINSTA \"/Applications/Velmora/Uninstall App.app\"", "GETVERSION",
                                        "UNINSTA \"/Applications/Velmora/Uninstall.app\""}),
              CollapseProbes(helper.MessageTexts()));
}

TEST_F(InstallHelperTest, QuoteInsideAPathSendsNothing)
{
    testsupport::HelperDouble helper(testsupport::HelperDouble::XpcSocketPath(kMachService));
    helper.SetReply("GETVERSION", "1.0.0");
    helper.SetReply("", "ok");
    StartInProcessHelper(helper);
    testsupport::LogCapture log("install debug\n");

    // A quote inside a path stops the call before anything happens: no connection, no probe, no
    // installation. Only a failure line naming the whole command is logged.
    const std::string install = MakeSilentInstallCommand("/Users/ann", "/tmp/Velmora/A\"pp.pkg");
    const std::string uninstall = MakeUninstallCommand("/Applications/Un\"install.app");
    EXPECT_FALSE(ExecuteHelperCommand(install));
    EXPECT_FALSE(ExecuteHelperCommand(uninstall));
    EXPECT_EQ(0u, helper.MessageCount());
    EXPECT_EQ(0u, helper.ConnectionsAccepted());
    EXPECT_TRUE(log.Contains("Failed to execute " + install));
    EXPECT_TRUE(log.Contains("Failed to execute " + uninstall));
    EXPECT_TRUE(Installs().empty());
}

TEST_F(InstallHelperTest, CommandNotDeliveredIsTriedFiveTimes)
{
    // The helper answers the probe, then drops every command without answering.
    testsupport::HelperDouble helper(testsupport::HelperDouble::XpcSocketPath(kMachService));
    helper.SetReply("GETVERSION", "1.0.0");
    // The probe is answered, but every CREAKXD is dropped unanswered, which counts as not
    // delivered.
    helper.SetDrop("CREAKXD");
    StartInProcessHelper(helper);
    testsupport::LogCapture log("install debug\n");

    EXPECT_FALSE(ExecuteHelperCommand(MakeCreateSharedFolderCommand()));
    // One probe and then five tries of the command before the call gives up.
    EXPECT_EQ((std::vector<std::string>{"GETVERSION", "CREAKXD", "CREAKXD", "CREAKXD", "CREAKXD", "CREAKXD"}),
              CollapseProbes(helper.MessageTexts()));
    EXPECT_TRUE(log.Contains("Failed to execute CREAKXD"));
}

// A helper that takes the command that runs an installer and goes away without answering may be
// installing still: the command is not sent again, and its outcome is unknown.
TEST_F(InstallHelperTest, DroppedInstallerCommandIsSentOnce)
{
    testsupport::HelperDouble helper(testsupport::HelperDouble::XpcSocketPath(kMachService));
    helper.SetReply("GETVERSION", "1.0.0");
    // Dropping INSTALL and UNINSTA commands after they arrive means they were delivered, so
    // SendHelperCommand must not repeat them.
    helper.SetDrop("INSTALL");
    helper.SetDrop("UNINSTA");
    StartInProcessHelper(helper);
    testsupport::LogCapture log("install debug\n");

    const std::vector<std::string> commands = {
        MakeSilentInstallCommand("/Users/ann", "/tmp/Velmora/App.pkg"),
        MakeUninstallCommand("/Applications/Velmora/Uninstall.app"),
    };
    for (const std::string& command : commands)
    {
        helper.ClearMessages();
        // kUnknown rather than a failure: the helper took the command, and its outcome cannot be
        // known.
        EXPECT_EQ(HelperCommandResult::kUnknown, SendHelperCommand(command)) << command;
        EXPECT_EQ((std::vector<std::string>{command}), CommandsSent(helper));
        EXPECT_TRUE(log.Contains("Failed to execute " + command));
        EXPECT_TRUE(log.Contains("No answer from the install helper to " + command));
    }
    // The helper was reachable each time, so no delivery failure was logged.
    EXPECT_TRUE(log.LinesWith("could not be reached").empty());
}

namespace {

// Runs an action once, from inside the first log call holding the trigger text (on the thread
// that logs).
class HookedLog : public testsupport::LogCapture
{
public:
    HookedLog() : LogCapture("install debug\n") {}

    // Hooks are searched in the order they were added, and each runs at most once.
    void At(const std::string& trigger, std::function<void()> action)
    {
        std::lock_guard<std::mutex> lock(mHookMutex);
        mHooks.emplace_back(trigger, std::move(action));
    }

    void OnLogLine(const std::string& line) override
    {
        // The line is recorded before the action runs, so the action's effects follow it in the
        // capture.
        LogCapture::OnLogLine(line);
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> lock(mHookMutex);
            for (auto hook = mHooks.begin(); hook != mHooks.end(); ++hook)
            {
                if (line.find(hook->first) != std::string::npos)
                {
                    // The action is moved out and removed under the lock, then run after the lock
                    // is released. An action that logs or adds a hook would otherwise deadlock on
                    // mHookMutex. Only the first matching hook runs for a line.
                    action = std::move(hook->second);
                    mHooks.erase(hook);
                    break;
                }
            }
        }
        if (action)
            action();
    }

private:
    std::mutex mHookMutex;
    std::vector<std::pair<std::string, std::function<void()>>> mHooks;
};

} // namespace

// A try that never reached the helper (its service could not be found) is made again, for the
// commands that run an installer too.
TEST_F(InstallHelperTest, UndeliveredInstallerCommandKeepsItsTries)
{
    testsupport::HelperDouble helper(testsupport::HelperDouble::XpcSocketPath(kMachService));
    helper.SetReply("GETVERSION", "0.9.0"); // another version: the helper is installed again first
    helper.SetReply("INSTALL", "ok");
    helper.SetReply("UNINSTA", "ok");
    StartInProcessHelper(helper);
    // Renaming the socket file makes the service unreachable while the helper double keeps
    // running. Renaming it back restores it.
    const std::string socket = helper.Path();
    const std::string away = socket + ".away";

    const std::vector<std::string> commands = {
        MakeSilentInstallCommand("/Users/ann", "/tmp/Velmora/App.pkg"),
        MakeUninstallCommand("/Applications/Velmora/Uninstall.app"),
    };
    for (const std::string& command : commands)
    {
        // While the helper is being installed, its service goes missing for the first two tries.
        HookedLog log;
        // When the code under test decides to install, the socket is moved away, so the tries
        // after the installation cannot reach the helper.
        log.At("Need to InstallHelper", [&] { ASSERT_EQ(0, std::rename(socket.c_str(), away.c_str())); });
        // After the second unreachable try the socket comes back, so the third try delivers the
        // command and the result is kDone.
        log.At("could not be reached (try 2 of 5)", [&] { ASSERT_EQ(0, std::rename(away.c_str(), socket.c_str())); });
        helper.ClearMessages();

        EXPECT_EQ(HelperCommandResult::kDone, SendHelperCommand(command)) << command;
        EXPECT_EQ((std::vector<std::string>{command}), CommandsSent(helper));
        EXPECT_EQ(2u, log.LinesWith("could not be reached").size());
        EXPECT_FALSE(log.Contains("Failed to execute"));
        // If the hook already moved it back, this rename fails and changes nothing.
        std::rename(away.c_str(), socket.c_str()); // in case the hook did not run
    }
}

TEST(HelperCommandTimeouts, ShortForQuickCommandsLongForInstallers)
{
    // Quick commands get a time-out of 5 s at most.
    EXPECT_GT(GetHelperCommandTimeoutMs(MakeCreateSharedFolderCommand()), 0u);
    EXPECT_LE(GetHelperCommandTimeoutMs(MakeCreateSharedFolderCommand()), 5000u);
    EXPECT_LE(GetHelperCommandTimeoutMs(MakeGetVersionCommand()), 5000u);
    const std::string install = MakeSilentInstallCommand("/Users/ann", "/tmp/x.pkg");
    const std::string uninstall = MakeUninstallCommand("/Applications/U.app");
    // Commands that run an installer wait at least ten minutes, and install and uninstall share
    // one value.
    EXPECT_GE(GetHelperCommandTimeoutMs(install), 10u * 60u * 1000u);
    EXPECT_EQ(GetHelperCommandTimeoutMs(install), GetHelperCommandTimeoutMs(uninstall));
    const std::uint32_t standard = GetHelperCommandTimeoutMs(install);
    // The override applies only to the installer commands, and 0 brings back the standard value.
    SetLongHelperCommandTimeoutMs(400);
    EXPECT_EQ(400u, GetHelperCommandTimeoutMs(install));
    EXPECT_EQ(400u, GetHelperCommandTimeoutMs(uninstall));
    SetLongHelperCommandTimeoutMs(0);
    EXPECT_EQ(standard, GetHelperCommandTimeoutMs(install));
}

// A helper that takes the command and never answers: the call fails within its time-out and the
// command is not sent again.
TEST_F(InstallHelperTest, UnansweredCommandTimesOutAndIsSentOnce)
{
    // Shortens the installer time-out to 400 ms so the test does not wait minutes. Restore sets it
    // back to 0 even when the test ends early.
    SetLongHelperCommandTimeoutMs(400);
    struct Restore
    {
        ~Restore() { SetLongHelperCommandTimeoutMs(0); }
    } restore;
    testsupport::HelperDouble helper(testsupport::HelperDouble::XpcSocketPath(kMachService));
    helper.SetReply("GETVERSION", "1.0.0");
    // CREAKXD is not affected by the override: its own short time-out applies, which stays within
    // 5 s per the time-outs test.
    helper.SetNoReply("CREAKXD");
    helper.SetNoReply("INSTALL");
    helper.SetNoReply("UNINSTA");
    StartInProcessHelper(helper);
    testsupport::LogCapture log("install debug\n");

    const std::vector<std::string> commands = {
        MakeCreateSharedFolderCommand(),
        MakeSilentInstallCommand("/Users/ann", "/tmp/Velmora/App.pkg"),
        MakeUninstallCommand("/Applications/Velmora/Uninstall.app"),
    };
    for (const std::string& command : commands)
    {
        helper.ClearMessages();
        // The call runs on another thread, so a call that never returns costs at most the 15 s
        // wait instead of hanging the test.
        auto call = std::async(std::launch::async, [&command] { return SendHelperCommand(command); });
        const bool returned = call.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
        EXPECT_TRUE(returned) << command << ": still waiting for the reply";
        // Stopping the helper closes its side and lets the blocked call return, so get() below
        // cannot wait forever. The loop then stops.
        if (!returned)
            helper.Stop(); // lets the call end
        EXPECT_EQ(HelperCommandResult::kUnknown, call.get()) << command;
        EXPECT_EQ((std::vector<std::string>{command}), CommandsSent(helper));
        EXPECT_TRUE(log.Contains("Failed to execute " + command));
        if (!returned)
            break;
    }
}

TEST_F(InstallHelperTest, TwoThreadsAtOnce)
{
    testsupport::HelperDouble helper(testsupport::HelperDouble::XpcSocketPath(kMachService));
    helper.SetReply("GETVERSION", "1.0.0");
    // Each answer waits for the other connection (at most 1.5 s, below the commands' 2 s time-out),
    // so the two are open at once however slowly the threads start.
    for (const char* command : {"CREAKXD", "UNINSTA"})
    {
        testsupport::HelperDouble::Rule rule;
        rule.mPrefix = command;
        rule.mReply = "ok";
        rule.mDelayMs = 1500;
        rule.mUntilOpen = 2;
        helper.AddRule(rule);
    }
    StartInProcessHelper(helper);
    bool first = false;
    bool second = false;
    // The worker and the main thread call at once. Each bool is written by one thread only and
    // read after join.
    std::thread worker([&] { first = ExecuteHelperCommand(MakeCreateSharedFolderCommand()); });
    second = ExecuteHelperCommand(MakeUninstallCommand("/u"));
    worker.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    std::vector<std::string> commands = CommandsSent(helper);
    // Sorted because the order in which the two threads' commands arrive is not fixed.
    std::sort(commands.begin(), commands.end());
    EXPECT_EQ((std::vector<std::string>{"CREAKXD", "UNINSTA \"/u\""}), commands);
    // Two connections open at the same time show that the two calls were not made one after the
    // other.
    EXPECT_GE(helper.MaxOpenConnections(), 2u);
}

} // namespace
