/*
 * Tests the helper double from two sides. In process, HelperDouble answers SocketClient requests
 * by prefix rules, keeps and logs each message, and serves clients in turn and together. It can
 * also drop a connection, stay silent or flag frames that are not messages. As a separate program,
 * started through the shell or through testsupport::HelperDoubleProcess, it documents its options
 * and rejects bad command lines with status 2. It also serves the XPC layer with notifications and
 * a log file, and runs as a daemon that reports readiness and removes its files on SIGTERM.
 */
#include "support/HelperDouble.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/IpcTestUtil.h"
#include "ipc/SocketClient.h"
#include "ipc/XPCClient.h"
#include "platform/Xpc.h"
#include "support/TempDir.h"

using testsupport::HelperDouble;
using Velmora::IPC::IPCErrorCode;
using Velmora::IPC::SocketClient;

namespace {

// Each test takes a fresh name with this prefix, so its double listens on a socket path of its
// own.
std::string UniqueService()
{
    return testsupport::UniqueService("helper-double-");
}

// The shared Ask, its code optional.
std::string Ask(SocketClient& client, const std::string& message, int* code = nullptr)
{
    IPCErrorCode result;
    const std::string reply = testsupport::Ask(client, message, result);
    if (code != nullptr)
        *code = result.mCode;
    return reply;
}

// Output and exit status of a shell command.
std::string RunCommand(const std::string& command, int& status)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
    {
        status = -1;
        return output;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    int raw = ::pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

} // namespace

TEST(HelperDouble, RulesByLongestPrefixTimesAndDefault)
{
    std::string service = UniqueService();
    HelperDouble helper(HelperDouble::SocketClientPath(service));
    // "INSTALL \"/a\"" matches only INSTALL, while "INSTALLX" matches both prefixes and takes the
    // longer one.
    helper.SetReply("INSTALL", "ok");
    helper.SetReply("INSTALLX", "longer prefix");
    // A rule with mTimes 1 answers only the first GETVERSION; after that the later SetReply rule
    // for the same prefix answers.
    HelperDouble::Rule once;
    once.mPrefix = "GETVERSION";
    once.mReply = "0.9";
    once.mTimes = 1;
    helper.AddRule(once);
    helper.SetReply("GETVERSION", "1.0.0");
    ASSERT_TRUE(helper.Start());

    SocketClient client("updater", service, nullptr, 2000, true);
    EXPECT_EQ(Ask(client, "INSTALL \"/a\""), "ok");
    EXPECT_EQ(Ask(client, "INSTALLX"), "longer prefix");
    EXPECT_EQ(Ask(client, "GETVERSION"), "0.9");
    EXPECT_EQ(Ask(client, "GETVERSION"), "1.0.0");
    EXPECT_EQ(Ask(client, "GETVERSION"), "1.0.0");
    // A request that no rule matches gets "unknown command" until a default rule is set.
    EXPECT_EQ(Ask(client, "CREAKXD"), "unknown command");

    HelperDouble::Rule fallback;
    fallback.mReply = "fallback";
    helper.SetDefaultRule(fallback);
    EXPECT_EQ(Ask(client, "CREAKXD"), "fallback");
    // The default rule outlives ClearRules, so INSTALL now falls through to it.
    helper.ClearRules();
    EXPECT_EQ(Ask(client, "INSTALL"), "fallback");

    helper.SetServiceName("OtherName");
    // An empty prefix matches every message.
    helper.SetReply("", "any");
    EXPECT_EQ(Ask(client, "whatever"), "any");
    // Nine requests were asked: six at first, then one each for the two fallback checks and one
    // for the empty prefix.
    EXPECT_EQ(helper.MessageCount(), 9u);
    helper.ClearMessages();
    EXPECT_EQ(helper.MessageCount(), 0u);
}

TEST(HelperDouble, LogsEveryMessageToMemoryAndFile)
{
    testsupport::TempDir dir("helper-log");
    std::string service = UniqueService();
    HelperDouble helper(HelperDouble::SocketClientPath(service));
    ASSERT_TRUE(helper.SetLogFile(dir.File("helper.log")));
    helper.SetReply("", "ok");
    ASSERT_TRUE(helper.Start());
    SocketClient client("updater", service, nullptr, 2000, true);
    // The two spaces inside the message must reach the log unchanged.
    Ask(client, "INSTALL \"/Users/a\"  COMMAND \"/tmp/x.pkg\"");
    // This message gets no reply, hence the WaitForMessages call before the log is read.
    EXPECT_EQ(client.Send("two\nlines \\ here", true).mCode, IPCErrorCode::kNoError);
    ASSERT_TRUE(helper.WaitForMessages(2, 5000));

    auto messages = helper.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].mConnection, 1u);
    EXPECT_EQ(messages[0].mSource, "updater");
    EXPECT_TRUE(messages[0].mReplyExpected);
    EXPECT_FALSE(messages[1].mReplyExpected);
    EXPECT_FALSE(messages[1].mMalformed);
    // In the log file a newline in the message is written as \n and a backslash as \\, so each
    // message stays on one line.
    EXPECT_EQ(testsupport::ReadWholeFile(dir.File("helper.log")),
              "source=updater reply=1 message=INSTALL \"/Users/a\"  COMMAND \"/tmp/x.pkg\"\n"
              "source=updater reply=0 message=two\\nlines \\\\ here\n");
}

TEST(HelperDouble, ServesClientsOneAfterAnotherAndAtOnce)
{
    std::string service = UniqueService();
    HelperDouble helper(HelperDouble::SocketClientPath(service));
    helper.SetReply("SLOW", "slow", 300);
    helper.SetReply("PING", "pong");
    ASSERT_TRUE(helper.Start());

    // Polls up to 500 times at 10 ms, about five seconds, until the helper has seen every
    // connection close.
    auto waitAllClosed = [&] {
        for (int i = 0; i < 500 && helper.OpenConnections() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return helper.OpenConnections() == 0;
    };
    for (int i = 0; i < 3; ++i)
    {
        {
            // Each client lives only in the inner block, so its connection ends before the next
            // one opens and at most one is ever open.
            SocketClient client("client" + std::to_string(i), service, nullptr, 2000, true);
            EXPECT_EQ(Ask(client, "PING"), "pong");
        }
        EXPECT_TRUE(waitAllClosed());
    }
    EXPECT_EQ(helper.ConnectionsAccepted(), 3u);
    EXPECT_EQ(helper.MaxOpenConnections(), 1u); // one after another

    constexpr int kClients = 4;
    std::vector<std::string> replies(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
    {
        threads.emplace_back([&, i] {
            // Every thread connects on its own and asks SLOW, which the helper answers after a 300
            // ms delay.
            SocketClient client("parallel" + std::to_string(i), service, nullptr, 5000, true);
            replies[i] = Ask(client, "SLOW");
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (const auto& reply : replies)
        EXPECT_EQ(reply, "slow");
    EXPECT_EQ(helper.ConnectionsAccepted(), 3u + kClients);
    // Each holds its connection for the whole delay, so they overlapped (how many depends on the load).
    EXPECT_GE(helper.MaxOpenConnections(), 2u);
    EXPECT_LE(helper.MaxOpenConnections(), static_cast<std::size_t>(kClients));
}

TEST(HelperDouble, DropAndNoReplyAndMalformedInput)
{
    std::string service = UniqueService();
    HelperDouble helper(HelperDouble::SocketClientPath(service));
    helper.SetDrop("DROP");
    helper.SetNoReply("HANG");
    helper.SetReply("PING", "pong");
    ASSERT_TRUE(helper.Start());
    // A 300 ms client timeout keeps the HANG case short.
    SocketClient client("updater", service, nullptr, 300, true);
    int code = 0;
    Ask(client, "DROP", &code);
    EXPECT_EQ(code, IPCErrorCode::kConnectionError);
    Ask(client, "HANG", &code);
    EXPECT_EQ(code, IPCErrorCode::kTimeout);
    // After a dropped connection and a timeout the same client still gets "pong", so neither error
    // leaves it unusable.
    EXPECT_EQ(Ask(client, "PING", &code), "pong");

    // A frame that is not a message is logged and not answered; the connection stays.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf copies the helper's path into sun_path, cut to the field's size and always
    // terminated.
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", helper.Path().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // HelperDouble::Frame adds the length framing, but "hello there" lacks the source, reply and
    // message lines.
    std::string frame = HelperDouble::Frame("hello there");
    ASSERT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    // The fourth message, after DROP, HANG and PING.
    ASSERT_TRUE(helper.WaitForMessages(4, 5000));
    auto last = helper.Messages().back();
    EXPECT_TRUE(last.mMalformed);
    EXPECT_EQ(last.mRawText, "hello there");
    ::close(fd);
}

TEST(HelperDoubleProgram, HelpDescribesTheCommandLine)
{
    int status = -1;
    std::string help = RunCommand(testsupport::HelperDoubleProgramPath() + " --help", status);
    // The help text must name every option and the "ready" line.
    EXPECT_EQ(status, 0);
    for (const char* option :
         {"--socket", "--xpc", "--xpc-dir", "--socket-service", "--reply", "--no-reply", "--drop", "--empty-reply",
          "--times", "--delay", "--notify-before", "--log", "--uid", "--daemon", "--pid-file", "ready"})
        EXPECT_NE(help.find(option), std::string::npos) << option;

    RunCommand(testsupport::HelperDoubleProgramPath() + " --frobnicate x 2>/dev/null", status);
    // An unknown option and a reply rule with no socket to serve both end with status 2.
    EXPECT_EQ(status, 2);
    RunCommand(testsupport::HelperDoubleProgramPath() + " --reply A=b 2>/dev/null", status); // no socket
    EXPECT_EQ(status, 2);
}

TEST(HelperDoubleProgram, ServesTheXpcLayerAndLogsToAFile)
{
    testsupport::TempDir dir("helper-program");
    testsupport::HelperDoubleProcess helper;
    std::string error;
    // The program serves the XPC layer under com.Velmora.InstallHelper in the temporary folder,
    // answers GETVERSION and INSTALL, delays INSTALL by 50 ms and sends "working" before that
    // reply.
    ASSERT_TRUE(helper.Start({"--xpc", "com.Velmora.InstallHelper", "--xpc-dir", dir.Path(), "--log",
                              dir.File("received.log"), "--reply", "GETVERSION=1.0.0", "--reply", "INSTALL=ok",
                              "--delay", "INSTALL=50", "--notify-before", "INSTALL=working"},
                             &error))
        << error;
    // Points the XPC client at the same folder; it is set back to an empty folder name once the
    // client is gone.
    Velmora::Platform::Xpc::SetServiceSocketFolder(dir.Path());
    std::vector<std::string> notifications;
    {
        Velmora::IPC::XPCClient client(
            "updater", "InstallHelper", [&](const std::string& text) { notifications.push_back(text); }, 0, true, true);
        std::string reply;
        ASSERT_EQ(client.SendRequest("GETVERSION", true).mCode, IPCErrorCode::kNoError);
        EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kNoError);
        EXPECT_EQ(reply, "1.0.0");
        ASSERT_EQ(client.SendRequest("INSTALL  COMMAND \"/tmp/a.pkg\"", true).mCode, IPCErrorCode::kNoError);
        EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kNoError);
        EXPECT_EQ(reply, "ok");
    }
    Velmora::Platform::Xpc::SetServiceSocketFolder("");
    // Only INSTALL has a notification, so exactly one arrives.
    EXPECT_EQ(notifications, (std::vector<std::string>{"working"}));
    helper.Stop();
    // Stop must end the program with status 0, after which its log holds both requests and its
    // socket file is gone.
    EXPECT_EQ(helper.ExitStatus(), 0);
    EXPECT_EQ(testsupport::ReadWholeFile(dir.File("received.log")),
              "source=updater reply=1 message=GETVERSION\n"
              "source=updater reply=1 message=INSTALL  COMMAND \"/tmp/a.pkg\"\n");
    struct stat info;
    EXPECT_NE(::stat(dir.File("com.Velmora.InstallHelper").c_str(), &info), 0); // socket removed
}

TEST(HelperDoubleProgram, DaemonModeReportsReadyAndWritesItsPid)
{
    testsupport::TempDir dir("helper-daemon");
    std::string service = UniqueService();
    int status = -1;
    // In daemon mode the command exits with status 0 once the program has printed its ready line
    // with the socket path, and the daemon keeps running.
    std::string output = RunCommand(testsupport::HelperDoubleProgramPath() + " --socket-service " + service +
                                        " --reply PING=pong --daemon --pid-file " + dir.File("pid"),
                                    status);
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(output, "ready " + SocketClient::MakeSocketPath(service) + "\n");
    // The pid comes from the file the daemon wrote; SIGTERM is sent to it after one exchange.
    pid_t pid = static_cast<pid_t>(std::atol(testsupport::ReadWholeFile(dir.File("pid")).c_str()));
    ASSERT_GT(pid, 0);
    {
        SocketClient client("updater", service, nullptr, 2000, true);
        EXPECT_EQ(Ask(client, "PING"), "pong");
    }
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // It removes its socket, then its pid file, as it ends.
    struct stat info;
    // Waits up to about five seconds for the pid file to disappear; the socket is removed before
    // the pid file, so by then it must be gone too.
    for (int i = 0; i < 500 && ::stat(dir.File("pid").c_str(), &info) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(::stat(dir.File("pid").c_str(), &info), 0);
    EXPECT_NE(::stat(SocketClient::MakeSocketPath(service).c_str(), &info), 0);
}
