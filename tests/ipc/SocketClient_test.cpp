#include "ipc/SocketClient.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/IpcTestUtil.h"
#include "support/HelperDouble.h"

using testsupport::HelperDouble;
using Velmora::IPC::IPCErrorCode;
using Velmora::IPC::SocketClient;
using Clock = std::chrono::steady_clock;
using testsupport::Ask;
using testsupport::Notifications;
using testsupport::UniqueService;

namespace {

class SocketClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mHelper.SetReply("PING", "pong");
        mHelper.SetNoReply("HANG");
    }

    // "WORK..." is answered with its notifications, then, inDelayMs later, with "done".
    void AddWork(std::vector<std::string> inNotifications, int inDelayMs = 0)
    {
        HelperDouble::Rule rule;
        rule.mPrefix = "WORK";
        rule.mReply = "done";
        rule.mNotifications = std::move(inNotifications);
        rule.mDelayMs = inDelayMs;
        mHelper.AddRule(rule);
    }

    std::string mService = UniqueService("ipc-test-");
    HelperDouble mHelper{HelperDouble::SocketClientPath(mService)};
};

} // namespace

TEST(SocketClientPath, PrefixAndCut)
{
    EXPECT_EQ(SocketClient::MakeSocketPath("InstallHelper"), "/tmp/Velmora.InstallHelper");
    std::string longName(150, 'x');
    std::string path = SocketClient::MakeSocketPath(longName);
    EXPECT_EQ(path.size(), 103u);
    EXPECT_EQ(path, "/tmp/Velmora." + std::string(90, 'x'));
}

TEST(SocketClientCredentials, WhoMayServe)
{
    struct Case
    {
        uid_t mPeer;
        uid_t mOwn;
        bool mPrivileged;
        bool mAllowed;
    };
    const Case cases[] = {
        {0, 0, true, true},     {0, 1000, true, true},     {1000, 1000, true, false},   {65534, 0, true, false},
        {0, 1000, false, true}, {1000, 1000, false, true}, {65534, 1000, false, false}, {65534, 0, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SocketClient::IsPeerAllowed(c.mPeer, c.mOwn, c.mPrivileged), c.mAllowed)
            << c.mPeer << " " << c.mOwn << " " << c.mPrivileged;
}

TEST(SocketClientFrames, ParsingReceivedTexts)
{
    struct Case
    {
        std::string mText;
        int mCode;
        bool mNotification;
        std::string mResult;
    };
    const Case cases[] = {
        {"source:helper\nmessage:pong", IPCErrorCode::kNoError, false, "pong"},
        {"source:helper\nreply:0\nmessage:pong", IPCErrorCode::kNoError, false, "pong"},
        {"source:helper\nreply:1\nnotif:news", IPCErrorCode::kNoError, true, "news"},
        {"source#x\nmessage:any seventh character", IPCErrorCode::kNoError, false, "any seventh character"},
        {"sourceXhelper\nmessage:ok", IPCErrorCode::kNoError, false, "ok"},
        {"source:helper\nnotif:line one\n\nline three", IPCErrorCode::kNoError, true, "line one\n\nline three"},
        {"source:helper\nmessage:ends with a feed\n", IPCErrorCode::kNoError, false, "ends with a feed"},
        {"source:helper\nmessage:\n\nfirst\nsecond", IPCErrorCode::kNoError, false, "first\nsecond"},
        {"source:helper\nmessage:", IPCErrorCode::kNoError, false, ""},
        {"source\nmessage:short first line", IPCErrorCode::kMalformedMessage, false, ""},
        {"sender:helper\nmessage:x", IPCErrorCode::kMalformedMessage, false, ""},
        {"source:helper\nreply:2\nmessage:x", IPCErrorCode::kMalformedMessage, false, ""},
        {"source:helper\nreply:yes\nmessage:x", IPCErrorCode::kMalformedMessage, false, ""},
        {"source:helper\nreply:1", IPCErrorCode::kMalformedMessage, false, ""},
        {"source:helper\nanswer:x", IPCErrorCode::kMalformedMessage, false, ""},
        {"source:helper\nmessage without colon", IPCErrorCode::kMalformedMessage, false, ""},
        {"source:helper", IPCErrorCode::kMalformedMessage, false, ""},
        {"", IPCErrorCode::kMalformedMessage, false, ""},
    };
    for (const auto& c : cases)
    {
        bool notification = !c.mNotification;
        std::string text = "unset";
        IPCErrorCode code = SocketClient::ParseFrameText(c.mText, notification, text);
        EXPECT_EQ(code.mCode, c.mCode) << c.mText;
        if (c.mCode == IPCErrorCode::kNoError)
        {
            EXPECT_EQ(notification, c.mNotification) << c.mText;
            EXPECT_EQ(text, c.mResult) << c.mText;
        }
    }
}

TEST_F(SocketClientTest, RequestReplyAndPlainSend)
{
    ASSERT_TRUE(mHelper.Start());
    SocketClient client("updater", mService, nullptr, 2000, true);
    EXPECT_EQ(client.GetSocketPath(), "/tmp/Velmora." + mService);
    IPCErrorCode code;
    EXPECT_EQ(Ask(client, "PING", code), "pong");
    EXPECT_EQ(code.mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(client.Send("two\nlines", true).mCode, IPCErrorCode::kNoError);
    ASSERT_TRUE(mHelper.WaitForMessages(2, 5000));
    auto messages = mHelper.Messages();
    EXPECT_EQ(messages[0].mRawText, "source:updater\nreply:1\nmessage:PING");
    EXPECT_EQ(messages[1].mRawText, "source:updater\nreply:0\nmessage:two\nlines");
    EXPECT_EQ(mHelper.ConnectionsAccepted(), 1u);
}

TEST_F(SocketClientTest, BusyAndNoPendingRequest)
{
    mHelper.SetReply("SLOW", "slow", 100);
    ASSERT_TRUE(mHelper.Start());
    SocketClient client("updater", mService, nullptr, 2000, true);
    std::string reply = "before";
    EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kNoPendingRequest);
    EXPECT_EQ(reply, "before");
    ASSERT_EQ(client.SendRequest("SLOW", true).mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(client.SendRequest("PING", true).mCode, IPCErrorCode::kBusy);
    EXPECT_EQ(client.Send("PING", true).mCode, IPCErrorCode::kBusy);
    EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(reply, "slow"); // the first request's reply
    reply = "kept";
    EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kNoPendingRequest);
    EXPECT_EQ(reply, "kept");
    EXPECT_EQ(mHelper.MessageTexts(), (std::vector<std::string>{"SLOW"}));
}

TEST_F(SocketClientTest, AReplyThatDoesNotComeInTimeIsATimeout)
{
    mHelper.SetReply("LATE", "late reply", 1500);
    ASSERT_TRUE(mHelper.Start());
    SocketClient client("updater", mService, nullptr, 1000, true);
    IPCErrorCode code;
    auto start = Clock::now();
    EXPECT_EQ(Ask(client, "LATE", code), "");
    EXPECT_EQ(code.mCode, IPCErrorCode::kTimeout);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));

    // The late reply is dropped; the next request gets its own. The double lets the connection go
    // only once it has written the late reply.
    ASSERT_TRUE(mHelper.WaitForOpenAtMost(0, 20000));
    EXPECT_EQ(Ask(client, "PING", code), "pong");
    EXPECT_EQ(code.mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(mHelper.ConnectionsAccepted(), 2u); // the timed-out socket was closed
}

TEST_F(SocketClientTest, ARequestRightAfterATimeoutGetsItsOwnReply)
{
    mHelper.SetReply("LATE", "late reply", 1500);
    ASSERT_TRUE(mHelper.Start());
    SocketClient client("updater", mService, nullptr, 1000, true);
    for (int run = 0; run < 3; ++run)
    {
        IPCErrorCode code;
        EXPECT_EQ(Ask(client, "LATE", code), "") << run;
        EXPECT_EQ(code.mCode, IPCErrorCode::kTimeout) << run;
        // At once: the late reply is still on its way.
        EXPECT_EQ(Ask(client, "PING", code), "pong") << run;
        EXPECT_EQ(code.mCode, IPCErrorCode::kNoError) << run;
    }
}

TEST_F(SocketClientTest, TimeoutZeroMakesOnePass)
{
    ASSERT_TRUE(mHelper.Start());
    SocketClient client("updater", mService, nullptr, 0, true);
    IPCErrorCode code;
    auto start = Clock::now();
    EXPECT_EQ(Ask(client, "HANG", code), "");
    EXPECT_EQ(code.mCode, IPCErrorCode::kTimeout);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST_F(SocketClientTest, NotificationsDuringAWaitAndWhileIdle)
{
    AddWork({"10%", "first\n\nthird\n"}, 50);
    ASSERT_TRUE(mHelper.Start());
    Notifications notifications;
    SocketClient client("updater", mService, notifications.Callback(), 2000, true);
    IPCErrorCode code;
    EXPECT_EQ(Ask(client, "WORK", code), "done");
    EXPECT_EQ(code.mCode, IPCErrorCode::kNoError);
    ASSERT_TRUE(notifications.WaitFor(2));
    EXPECT_EQ(notifications.Texts(), (std::vector<std::string>{"10%", "first\n\nthird"}));

    mHelper.Notify("idle news");
    ASSERT_TRUE(notifications.WaitFor(3));
    EXPECT_EQ(notifications.Texts()[2], "idle news");
}

// A notification callback that asks the client whether it is connected, during a reply wait and
// between requests: the client must answer while the callback runs. The question goes through a
// thread of its own, so that a client holding its lock around the callback fails this test after
// a bounded wait instead of hanging it.
TEST_F(SocketClientTest, ACallbackMayCallTheClientWhileAReplyIsAwaited)
{
    AddWork({"during the wait"}, 50);
    ASSERT_TRUE(mHelper.Start());

    std::unique_ptr<SocketClient> client;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> answers;
    std::vector<std::thread> askers;
    auto callback = [&](const std::string& text) {
        auto answered = std::make_shared<std::promise<int>>();
        std::future<int> answer = answered->get_future();
        std::thread asker([&client, answered] { answered->set_value(client->EnsureConnected().first.mCode); });
        const bool inTime = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        std::lock_guard<std::mutex> guard(lock);
        answers.push_back(text + ": " + (inTime ? std::to_string(answer.get()) : "no answer"));
        askers.push_back(std::move(asker));
        changed.notify_all();
    };
    auto waitForAnswers = [&](std::size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(60), [&] { return answers.size() >= count; });
    };
    client = std::make_unique<SocketClient>("updater", mService, callback, 30000, true);
    IPCErrorCode code;
    EXPECT_EQ(Ask(*client, "WORK", code), "done");
    EXPECT_EQ(code.mCode, IPCErrorCode::kNoError);
    EXPECT_TRUE(waitForAnswers(1));
    mHelper.Notify("between requests");
    EXPECT_TRUE(waitForAnswers(2));
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(answers, (std::vector<std::string>{"during the wait: 0", "between requests: 0"}));
    }
    for (std::thread& asker : askers)
        asker.join();
    EXPECT_EQ(mHelper.ConnectionsAccepted(), 1u);
}

// What a reply wait keeps of notifications for the callback is bounded by the largest frame: a
// service that sends more before its reply loses the request as if it had timed out (long before
// the time-out), and what was kept still reaches the callback, in order.
TEST_F(SocketClientTest, NotificationsKeptDuringAWaitAreBounded)
{
    const std::size_t piece = 1024 * 1024;
    std::vector<std::string> pieces;
    for (char c = 'a'; c < 'a' + 20; ++c)
        pieces.push_back(std::string(piece, c));
    AddWork(pieces);
    ASSERT_TRUE(mHelper.Start());
    Notifications notifications;
    SocketClient client("updater", mService, notifications.Callback(), 600000, true);
    IPCErrorCode code;
    EXPECT_EQ(Ask(client, "WORK", code), "");
    EXPECT_EQ(code.mCode, IPCErrorCode::kTimeout);
    const std::size_t kept = SocketClient::kMaxFrameLength / piece;
    ASSERT_TRUE(notifications.WaitFor(kept, 30000));
    const auto texts = notifications.Texts();
    ASSERT_EQ(texts.size(), kept);
    for (std::size_t i = 0; i < kept; ++i)
        EXPECT_EQ(texts[i], std::string(piece, static_cast<char>('a' + i))) << i;
}

TEST_F(SocketClientTest, MalformedFramesGiveSixAndCloseTheSocket)
{
    const std::vector<std::string> bad = {"sender:x\nmessage:y", "source:x\nreply:5\nmessage:y", "source:x\nwhat:y"};
    for (std::size_t i = 0; i < bad.size(); ++i)
        mHelper.AddRule(HelperDouble::Raw("BAD" + std::to_string(i), HelperDouble::Frame(bad[i])));
    ASSERT_TRUE(mHelper.Start());
    SocketClient client("updater", mService, nullptr, 2000, true);
    for (std::size_t i = 0; i < bad.size(); ++i)
    {
        IPCErrorCode code;
        Ask(client, "BAD" + std::to_string(i), code);
        EXPECT_EQ(code.mCode, IPCErrorCode::kMalformedMessage) << bad[i];
    }
    IPCErrorCode code;
    EXPECT_EQ(Ask(client, "PING", code), "pong");
    // Each unreadable reply closed its socket: every request after it connected anew.
    EXPECT_EQ(mHelper.ConnectionsAccepted(), bad.size() + 1);
}

// The service answers the first request with a frame the client cannot read, and its real reply
// comes late: only once the second request has reached the service.
TEST_F(SocketClientTest, AReplyAfterAnUnreadableFrameNeverAnswersTheNextRequest)
{
    mHelper.AddRule(HelperDouble::Raw("FIRST", HelperDouble::Frame("source:x\nwhat:unreadable")));
    mHelper.SetNoReply("SECOND");
    ASSERT_TRUE(mHelper.Start());
    SocketClient client("updater", mService, nullptr, 20000, true);
    IPCErrorCode code;
    Ask(client, "FIRST", code);
    EXPECT_EQ(code.mCode, IPCErrorCode::kMalformedMessage);
    ASSERT_EQ(client.SendRequest("SECOND", true).mCode, IPCErrorCode::kNoError);
    ASSERT_TRUE(mHelper.WaitForMessages(2, 10000));
    const auto messages = mHelper.Messages();
    mHelper.SendRawTo(messages[0].mConnection, HelperDouble::Frame(HelperDouble::ReplyText("x", "reply to FIRST")));
    mHelper.SendRawTo(messages[1].mConnection, HelperDouble::Frame(HelperDouble::ReplyText("x", "reply to SECOND")));
    std::string reply;
    EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(reply, "reply to SECOND");
    EXPECT_NE(messages[0].mConnection, messages[1].mConnection);
}

TEST_F(SocketClientTest, OversizedFrameIsMalformedAndClosesTheSocket)
{
    std::uint32_t length = SocketClient::kMaxFrameLength + 1;
    std::string header(reinterpret_cast<const char*>(&length), sizeof(length));
    mHelper.AddRule(HelperDouble::Raw("HUGE", header + "source:x\nmessage:"));
    ASSERT_TRUE(mHelper.Start());
    SocketClient client("updater", mService, nullptr, 2000, true);
    IPCErrorCode code;
    Ask(client, "HUGE", code);
    EXPECT_EQ(code.mCode, IPCErrorCode::kMalformedMessage);
    ASSERT_TRUE(mHelper.WaitForConnections(1, 1000));
    EXPECT_EQ(Ask(client, "PING", code), "pong"); // reconnected
    EXPECT_EQ(mHelper.ConnectionsAccepted(), 2u);
}

TEST_F(SocketClientTest, LargestFrameStillArrives)
{
    std::string text = "source:x\nmessage:";
    std::string big(SocketClient::kMaxFrameLength - text.size(), 'z');
    mHelper.AddRule(HelperDouble::Raw("BIG", HelperDouble::Frame(text + big)));
    ASSERT_TRUE(mHelper.Start());
    // Generous: the time-out bounds the whole frame, and a loaded machine copies 16 MiB slowly.
    SocketClient client("updater", mService, nullptr, 30000, true);
    IPCErrorCode code;
    std::string reply = Ask(client, "BIG", code);
    EXPECT_EQ(code.mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(reply.size(), big.size());
    EXPECT_EQ(reply, big);
}

TEST_F(SocketClientTest, StartedFrameThatNeverEndsIsATimeout)
{
    mHelper.AddRule(HelperDouble::Raw("HALF", std::string("\x20\x00", 2)));
    ASSERT_TRUE(mHelper.Start());
    SocketClient client("updater", mService, nullptr, 150, true);
    IPCErrorCode code;
    Ask(client, "HALF", code);
    EXPECT_EQ(code.mCode, IPCErrorCode::kTimeout);
    EXPECT_EQ(Ask(client, "PING", code), "pong"); // the socket was closed: a new connection
    EXPECT_EQ(mHelper.ConnectionsAccepted(), 2u);
}

TEST_F(SocketClientTest, MissingServiceIsAConnectionError)
{
    SocketClient client("updater", mService, nullptr, 500, true);
    IPCErrorCode code;
    EXPECT_EQ(Ask(client, "PING", code), "untouched");
    EXPECT_EQ(code.mCode, IPCErrorCode::kConnectionError);
    EXPECT_EQ(client.Connect().mCode, IPCErrorCode::kConnectionError);
    auto ensured = client.EnsureConnected();
    EXPECT_EQ(ensured.first.mCode, IPCErrorCode::kConnectionError);
    EXPECT_TRUE(ensured.second);
}

TEST_F(SocketClientTest, RequestsWithoutASocketFailInsteadOfWaiting)
{
    ASSERT_TRUE(mHelper.Start());
    SocketClient client("updater", mService, nullptr, 500, false);
    auto start = Clock::now();
    EXPECT_EQ(client.Send("PING", false).mCode, IPCErrorCode::kConnectionError);
    ASSERT_EQ(client.SendRequest("PING", false).mCode, IPCErrorCode::kNoError);
    std::string reply;
    EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kConnectionError);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(mHelper.ConnectionsAccepted(), 0u);

    // Once connected, the same calls go through.
    EXPECT_EQ(client.Connect().mCode, IPCErrorCode::kNoError);
    ASSERT_EQ(client.SendRequest("PING", false).mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(reply, "pong");
}

TEST_F(SocketClientTest, PeerClosingGivesTwoAndEnsureReconnects)
{
    mHelper.SetDrop("DROP");
    ASSERT_TRUE(mHelper.Start());
    SocketClient client("updater", mService, nullptr, 2000, true);
    IPCErrorCode code;
    Ask(client, "DROP", code);
    EXPECT_EQ(code.mCode, IPCErrorCode::kConnectionError);
    auto ensured = client.EnsureConnected();
    EXPECT_EQ(ensured.first.mCode, IPCErrorCode::kNoError);
    EXPECT_TRUE(ensured.second);
    ensured = client.EnsureConnected();
    EXPECT_FALSE(ensured.second);
    EXPECT_EQ(Ask(client, "PING", code), "pong");
    EXPECT_EQ(mHelper.ConnectionsAccepted(), 2u);
}

TEST_F(SocketClientTest, DestroyingWithAPendingRequestReturnsPromptly)
{
    ASSERT_TRUE(mHelper.Start());
    auto client = std::make_unique<SocketClient>("updater", mService, nullptr, 20000, true);
    ASSERT_EQ(client->SendRequest("HANG", true).mCode, IPCErrorCode::kNoError);
    ASSERT_TRUE(mHelper.WaitForMessages(1, 5000));
    auto start = Clock::now();
    client.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST_F(SocketClientTest, DestroyingInsideAnUnfinishedFrameIsPrompt)
{
    const std::string text = "source:x\nmessage:never finished";
    const std::string frame = HelperDouble::Frame(text);
    mHelper.AddRule(HelperDouble::Raw("LENGTH", frame.substr(0, 2)));
    mHelper.AddRule(HelperDouble::Raw("TEXT", frame.substr(0, 4 + 9)));
    ASSERT_TRUE(mHelper.Start());
    for (const char* request : {"LENGTH", "TEXT"})
    {
        mHelper.ClearMessages();
        auto client = std::make_unique<SocketClient>("updater", mService, nullptr, 20000, true);
        ASSERT_EQ(client->SendRequest(request, true).mCode, IPCErrorCode::kNoError);
        ASSERT_TRUE(mHelper.WaitForMessages(1, 5000));
        // Let the worker take the first bytes of the frame and wait for the rest.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto start = Clock::now();
        client.reset();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << request;
    }
}

TEST_F(SocketClientTest, DestroyingInsideABlockedSendIsPrompt)
{
    // Reads nothing: the send fills the socket and blocks (8 MiB is twice the most a socket buffer can take).
    mHelper.SetSilent(true);
    ASSERT_TRUE(mHelper.Start());
    auto client = std::make_unique<SocketClient>("updater", mService, nullptr, 20000, true);
    ASSERT_TRUE(mHelper.WaitForConnections(1, 5000));
    ASSERT_EQ(client->SendRequest(std::string(8 * 1024 * 1024, 'b'), true).mCode, IPCErrorCode::kNoError);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = Clock::now();
    client.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST_F(SocketClientTest, CutPathStillReachesTheService)
{
    std::string longService = mService + std::string(120, 'q');
    HelperDouble helper(HelperDouble::SocketClientPath(longService));
    helper.SetReply("PING", "far pong");
    ASSERT_TRUE(helper.Start());
    EXPECT_EQ(helper.Path().size(), 103u);
    SocketClient client("updater", longService, nullptr, 2000, true);
    IPCErrorCode code;
    EXPECT_EQ(Ask(client, "PING", code), "far pong");
    EXPECT_EQ(code.mCode, IPCErrorCode::kNoError);
}

TEST_F(SocketClientTest, AServiceOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "starting a service as another user needs root";
    testsupport::HelperDoubleProcess helper;
    std::string error;
    ASSERT_TRUE(helper.Start({"--socket-service", mService, "--uid", "65534", "--reply", "PING=pong"}, &error))
        << error;
    for (bool privileged : {true, false})
    {
        SocketClient client("updater", mService, nullptr, 1000, false, privileged);
        EXPECT_EQ(client.Connect().mCode, IPCErrorCode::kConnectionError) << privileged;
        IPCErrorCode code;
        EXPECT_EQ(Ask(client, "PING", code), "untouched");
        EXPECT_EQ(code.mCode, IPCErrorCode::kConnectionError);
    }
}

TEST_F(SocketClientTest, PrivilegedClientAcceptsARootService)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs a root-owned service";
    ASSERT_TRUE(mHelper.Start());
    SocketClient client("updater", mService, nullptr, 1000, true, true);
    IPCErrorCode code;
    EXPECT_EQ(Ask(client, "PING", code), "pong");
    EXPECT_EQ(code.mCode, IPCErrorCode::kNoError);
}

namespace {

// A socket listening at the path, which goes with it.
class ListeningSocket
{
public:
    explicit ListeningSocket(const std::string& path) : mPath(path)
    {
        std::string failedStep;
        mFd = Velmora::Platform::ListenUnixSocket(mPath, 4, failedStep);
    }
    ~ListeningSocket() { ::unlink(mPath.c_str()); }
    int Get() const { return mFd.Get(); }
    bool IsOpen() const { return mFd.IsOpen(); }

private:
    std::string mPath;
    Velmora::Platform::Descriptor mFd;
};

// A service that, once a client has connected, sends notification frames without a pause, and
// reads and drops whatever the client sends (it never replies).
class FloodingService
{
public:
    explicit FloodingService(const std::string& path) : mListen(path)
    {
        if (mListen.IsOpen())
            mThread = std::thread([this] { Run(); });
    }
    ~FloodingService() { Stop(); }
    bool IsListening() const { return mListen.IsOpen(); }
    void Stop()
    {
        mStop.store(true);
        if (mThread.joinable())
            mThread.join();
    }
    std::size_t FramesSent() const { return mFramesSent.load(); }
    std::string Received() const
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mReceived;
    }

    static std::string Text(std::size_t index) { return "flood " + std::to_string(index) + std::string(80, '.'); }

private:
    void Run()
    {
        Velmora::Platform::Descriptor peer;
        while (!mStop.load() && !peer.IsOpen())
        {
            pollfd waiting{mListen.Get(), POLLIN, 0};
            if (::poll(&waiting, 1, 50) > 0)
                peer.Reset(::accept(mListen.Get(), nullptr, nullptr));
        }
        if (!peer.IsOpen())
            return;
        Velmora::Platform::SetNonBlocking(peer.Get());
        std::string pending;
        std::size_t next = 0;
        while (!mStop.load())
        {
            if (pending.empty())
            {
                for (int i = 0; i < 64; ++i)
                    pending += HelperDouble::Frame(HelperDouble::NotificationText("flood", Text(next++)));
            }
            pollfd ready{peer.Get(), static_cast<short>(POLLIN | POLLOUT), 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            if ((ready.revents & POLLIN) != 0)
            {
                char buffer[4096];
                const ssize_t got = ::recv(peer.Get(), buffer, sizeof(buffer), MSG_DONTWAIT);
                if (got == 0)
                    return;
                if (got > 0)
                {
                    std::lock_guard<std::mutex> lock(mLock);
                    mReceived.append(buffer, static_cast<std::size_t>(got));
                }
            }
            if ((ready.revents & POLLOUT) != 0)
            {
                const ssize_t sent = ::send(peer.Get(), pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (sent > 0)
                    pending.erase(0, static_cast<std::size_t>(sent));
                else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return;
                mFramesSent.store(next);
            }
        }
    }

    ListeningSocket mListen;
    std::atomic<bool> mStop{false};
    std::atomic<std::size_t> mFramesSent{0};
    mutable std::mutex mLock;
    std::string mReceived;
    std::thread mThread;
};

// Runs the action on a thread of its own and waits for it at most the bound. When it has not ended
// by then, the flood is stopped so that it can end at all. True when it ended in time.
bool EndsUnderFlood(FloodingService& flood, std::chrono::seconds bound, const std::function<void()>& action)
{
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::thread runner([&] {
        action();
        std::lock_guard<std::mutex> guard(lock);
        done = true;
        changed.notify_all();
    });
    bool inTime = false;
    {
        std::unique_lock<std::mutex> guard(lock);
        inTime = changed.wait_for(guard, bound, [&] { return done; });
    }
    if (!inTime)
        flood.Stop();
    runner.join();
    return inTime;
}

// Counts the notifications and keeps the first few. Each one takes the client a millisecond of
// work, so that the service always sends faster than the client takes.
class FloodCounter
{
public:
    Velmora::IPC::NotificationCallback Callback()
    {
        return [this](const std::string& text) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard<std::mutex> lock(mLock);
            if (mFirst.size() < 3)
                mFirst.push_back(text);
            ++mCount;
            mChanged.notify_all();
        };
    }
    bool WaitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::seconds(30), [&] { return mCount >= count; });
    }
    std::vector<std::string> First()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mFirst;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::size_t mCount = 0;
    std::vector<std::string> mFirst;
};

} // namespace

TEST(SocketClientFlood, DestructionEndsAtOnceUnderAFloodOfNotifications)
{
    const std::string service = UniqueService("ipc-flood-");
    FloodingService flood(SocketClient::MakeSocketPath(service));
    ASSERT_TRUE(flood.IsListening());
    FloodCounter counter;
    auto client = std::make_unique<SocketClient>("updater", service, counter.Callback(), 1000, true);
    ASSERT_TRUE(counter.WaitFor(100));
    EXPECT_EQ(counter.First(),
              (std::vector<std::string>{FloodingService::Text(0), FloodingService::Text(1), FloodingService::Text(2)}));
    // The fault left the worker reading for as long as frames kept coming.
    EXPECT_TRUE(EndsUnderFlood(flood, std::chrono::seconds(5), [&] { client.reset(); }));
}

TEST(SocketClientFlood, ARequestEndsAtItsTimeoutUnderAFloodOfNotifications)
{
    const std::string service = UniqueService("ipc-flood-");
    FloodingService flood(SocketClient::MakeSocketPath(service));
    ASSERT_TRUE(flood.IsListening());
    FloodCounter counter;
    auto client = std::make_unique<SocketClient>("updater", service, counter.Callback(), 1000, true);
    ASSERT_TRUE(counter.WaitFor(100));
    IPCErrorCode sendCode;
    IPCErrorCode waitCode;
    std::string reply = "untouched";
    // The service never replies: the request ends with 3 at its time-out of 1 s.
    EXPECT_TRUE(EndsUnderFlood(flood, std::chrono::seconds(8), [&] {
        sendCode = client->SendRequest("ASK", true);
        if (!sendCode.IsError())
            waitCode = client->WaitReply(reply);
    }));
    EXPECT_EQ(sendCode.mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(waitCode.mCode, IPCErrorCode::kTimeout);
    EXPECT_EQ(reply, "");
    EXPECT_NE(flood.Received().find("source:updater\nreply:1\nmessage:ASK"), std::string::npos);
    // What the wait took in far outruns the callback: the client goes without handing it all on.
    EXPECT_TRUE(EndsUnderFlood(flood, std::chrono::seconds(5), [&] { client.reset(); }));
}

TEST_F(SocketClientTest, ASendThatThePeerNeverReadsEndsWithThreeAtItsTimeout)
{
    mHelper.SetSilent(true);
    ASSERT_TRUE(mHelper.Start());
    SocketClient client("updater", mService, nullptr, 300, true);
    ASSERT_TRUE(mHelper.WaitForConnections(1, 5000));
    const auto start = Clock::now();
    EXPECT_EQ(client.Send(std::string(8 * 1024 * 1024, 's'), true).mCode, IPCErrorCode::kTimeout);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(10));
    // The socket was closed: the next check connects again.
    EXPECT_TRUE(client.EnsureConnected().second);
}

namespace {

// One connection of a service that the test drives step by step: it reads the client's frames and
// writes what the test gives it, when the test gives it. Every wait is bounded (10 s).
class ScriptedPeer
{
public:
    explicit ScriptedPeer(const std::string& path) : mListen(path) {}

    bool Accept()
    {
        if (!mListen.IsOpen() || !Readable(mListen.Get()))
            return false;
        mPeer.Reset(::accept(mListen.Get(), nullptr, nullptr));
        return mPeer.IsOpen();
    }
    // The text of the next frame from the client.
    bool ReadFrame(std::string& text)
    {
        while (mReader.TakeFrame(text) != Velmora::Platform::FrameReader::Next::kFrame)
        {
            if (!Readable(mPeer.Get()) || !mReader.ReceiveOnce(mPeer.Get()))
                return false;
        }
        return true;
    }
    // False once the client has gone.
    bool Write(const std::string& bytes)
    {
        return ::send(mPeer.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // No more bytes from this side; the client's bytes are still read.
    bool HalfClose() { return ::shutdown(mPeer.Get(), SHUT_WR) == 0; }
    // Until the client has closed its side (what it still sent is dropped).
    bool WaitForTheClientToGo()
    {
        char buffer[4096];
        while (Readable(mPeer.Get()))
        {
            const ssize_t got = ::recv(mPeer.Get(), buffer, sizeof(buffer), 0);
            if (got <= 0)
                return got == 0;
        }
        return false;
    }
    // Until the client has taken every byte written so far.
    bool WaitUntilTaken()
    {
        for (int i = 0; i < 10000; ++i)
        {
            int unread = -1;
            if (::ioctl(mPeer.Get(), SIOCOUTQ, &unread) != 0)
                return false;
            if (unread == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    static bool Readable(int fd)
    {
        pollfd waiting{fd, POLLIN, 0};
        return ::poll(&waiting, 1, 10000) > 0;
    }

    ListeningSocket mListen;
    Velmora::Platform::Descriptor mPeer;
    Velmora::Platform::FrameReader mReader{SocketClient::kMaxFrameLength};
};

} // namespace

// A reply begun just before the request's time-out and trickled a byte every 100 ms, then ended
// halfway between that time-out and the end that a time-out of the frame's own would give.
TEST(SocketClientDeadline, AReplyBegunLateEndsByTheRequestsOwnDeadline)
{
    const auto timeout = std::chrono::milliseconds(3000);
    const std::string service = UniqueService("ipc-deadline-");
    ScriptedPeer peer(SocketClient::MakeSocketPath(service));
    SocketClient client("updater", service, nullptr, static_cast<std::uint32_t>(timeout.count()), true);
    ASSERT_TRUE(peer.Accept());
    ASSERT_EQ(client.SendRequest("ASK", false).mCode, IPCErrorCode::kNoError);
    std::string request;
    ASSERT_TRUE(peer.ReadFrame(request));
    const auto received = Clock::now();
    IPCErrorCode result;
    std::string reply = "untouched";
    std::thread waiter([&] { result = client.WaitReply(reply); });

    const std::string frame = HelperDouble::Frame(HelperDouble::ReplyText("x", std::string(64, 'r')));
    std::this_thread::sleep_until(received + timeout * 95 / 100);
    std::size_t sent = 5;
    bool open = peer.Write(frame.substr(0, sent));
    const auto end = received + timeout * 3 / 2;
    while (open && Clock::now() < end && sent + 1 < frame.size())
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        open = peer.Write(frame.substr(sent++, 1));
    }
    std::this_thread::sleep_until(end);
    if (open)
        peer.Write(frame.substr(sent));
    waiter.join();
    EXPECT_EQ(result.mCode, IPCErrorCode::kTimeout);
    EXPECT_EQ(reply, "");
    // The socket was closed with the frame half read.
    EXPECT_TRUE(client.EnsureConnected().second);
}

// Between requests the worker reads notifications a bounded number a turn; a request queued while it
// is in such a run goes out after the frame in hand, not after the rest of the run.
TEST(SocketClientFlood, ARequestQueuedDuringARunOfNotificationsGoesOutAfterTheFrameInHand)
{
    const std::string service = UniqueService("ipc-run-");
    ScriptedPeer peer(SocketClient::MakeSocketPath(service));
    Notifications notifications;
    SocketClient client("updater", service, notifications.Callback(), 30000, true);
    ASSERT_TRUE(peer.Accept());
    auto notification = [](int i) {
        return HelperDouble::Frame(HelperDouble::NotificationText("x", "n" + std::to_string(i)));
    };
    // The first notification whole and half the second: once the worker has taken every byte, it
    // is inside its run of frames, waiting for the rest of the second.
    const std::string second = notification(1);
    ASSERT_TRUE(peer.Write(notification(0) + second.substr(0, second.size() / 2)));
    ASSERT_TRUE(peer.WaitUntilTaken());
    ASSERT_EQ(client.SendRequest("ASK", false).mCode, IPCErrorCode::kNoError);
    // The rest of the second and more than a run's worth behind it, all at once.
    std::string rest = second.substr(second.size() / 2);
    const int total = 80;
    for (int i = 2; i < total; ++i)
        rest += notification(i);
    ASSERT_TRUE(peer.Write(rest));
    std::string request;
    ASSERT_TRUE(peer.ReadFrame(request));
    const std::vector<std::string> handedOnBefore = notifications.Texts();
    EXPECT_EQ(request, "source:updater\nreply:1\nmessage:ASK");
    ASSERT_TRUE(peer.Write(HelperDouble::Frame(HelperDouble::ReplyText("x", "ok"))));
    std::string reply;
    EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(reply, "ok");
    EXPECT_EQ(handedOnBefore, (std::vector<std::string>{"n0", "n1"}));
    // The rest, taken while the reply was awaited, follows in order.
    ASSERT_TRUE(notifications.WaitFor(total, 30000));
    const auto texts = notifications.Texts();
    for (int i = 0; i < total; ++i)
        EXPECT_EQ(texts[i], "n" + std::to_string(i));
}

// After the service has half-closed the connection (its end of the stream seen and the socket
// closed), a request that gets no reply leaves WaitReply's text empty, not that of the reply before.
TEST(SocketClientHalfClose, ARequestThatGetsNoReplyLeavesTheReplyEmpty)
{
    const std::string service = UniqueService("ipc-half-");
    ScriptedPeer peer(SocketClient::MakeSocketPath(service));
    SocketClient client("updater", service, nullptr, 5000, true);
    ASSERT_TRUE(peer.Accept());
    ASSERT_EQ(client.SendRequest("PING", false).mCode, IPCErrorCode::kNoError);
    std::string request;
    ASSERT_TRUE(peer.ReadFrame(request));
    ASSERT_TRUE(peer.Write(HelperDouble::Frame(HelperDouble::ReplyText("x", "pong"))));
    std::string reply;
    ASSERT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kNoError);
    ASSERT_EQ(reply, "pong");

    ASSERT_TRUE(peer.HalfClose());
    ASSERT_TRUE(peer.WaitForTheClientToGo());
    for (int round = 0; round < 2; ++round)
    {
        reply = "untouched";
        ASSERT_EQ(client.SendRequest("PING", false).mCode, IPCErrorCode::kNoError) << round;
        EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kConnectionError) << round;
        EXPECT_EQ(reply, "") << round;
    }
    EXPECT_EQ(client.Send("PING", false).mCode, IPCErrorCode::kConnectionError);
}

// The callback of a notification taken while idle may reconnect the client: it is called with no
// lock of the client held.
TEST_F(SocketClientTest, AnIdleNotificationsCallbackMayReconnectTheClient)
{
    ASSERT_TRUE(mHelper.Start());
    testsupport::EndIfStuck stuck("a callback that reconnects the client");
    std::unique_ptr<SocketClient> client;
    std::promise<int> reconnected;
    client = std::make_unique<SocketClient>(
        "updater", mService,
        [&](const std::string& text) {
            if (text == "reconnect")
                reconnected.set_value(client->Connect().mCode);
        },
        20000, true);
    ASSERT_TRUE(mHelper.WaitForConnections(1, 20000));
    mHelper.Notify("reconnect");
    std::future<int> answer = reconnected.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(answer.get(), IPCErrorCode::kNoError);
    IPCErrorCode code;
    EXPECT_EQ(Ask(*client, "PING", code), "pong");
    EXPECT_EQ(mHelper.ConnectionsAccepted(), 2u);
}

// A callback of an idle notification that takes its time holds up no other thread's Connect.
TEST_F(SocketClientTest, ASlowIdleCallbackKeepsNoOtherThreadsConnectWaiting)
{
    ASSERT_TRUE(mHelper.Start());
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> left;
    SocketClient client(
        "updater", mService,
        [&](const std::string& text) {
            if (text != "hold")
                return;
            entered.set_value();
            // Let go either way after the bound, so that a Connect that waited can end.
            released.wait_for(std::chrono::seconds(30));
            left.set_value();
        },
        20000, true);
    ASSERT_TRUE(mHelper.WaitForConnections(1, 20000));
    mHelper.Notify("hold");
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    std::future<void> callbackLeft = left.get_future();
    const IPCErrorCode code = client.Connect();
    const bool stillHeld = callbackLeft.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    release.set_value();
    EXPECT_EQ(code.mCode, IPCErrorCode::kNoError);
    EXPECT_TRUE(stillHeld) << "Connect waited for the callback";
    EXPECT_EQ(callbackLeft.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(mHelper.WaitForConnections(2, 20000));
}

// A callback of a notification kept during a reply wait may destroy the client once the owner has
// its reply: the rest kept with it reach no callback.
TEST_F(SocketClientTest, ACallbackOfAKeptNotificationMayDestroyTheClient)
{
    AddWork({"first", "last", "after"});
    ASSERT_TRUE(mHelper.Start());
    testsupport::EndIfStuck stuck("a client destroyed from its callback");
    std::promise<void> ownerDone;
    std::shared_future<void> ownerDoneSeen = ownerDone.get_future().share();
    std::promise<void> destroyed;
    std::mutex lock;
    std::vector<std::string> texts;
    std::unique_ptr<SocketClient> client;
    client = std::make_unique<SocketClient>(
        "updater", mService,
        [&](const std::string& text) {
            {
                std::lock_guard<std::mutex> guard(lock);
                texts.push_back(text);
            }
            if (text != "last")
                return;
            // Destroying it while another thread is inside it would be the test's fault.
            ownerDoneSeen.wait_for(std::chrono::seconds(60));
            client.reset();
            destroyed.set_value();
        },
        20000, true);
    IPCErrorCode code;
    EXPECT_EQ(Ask(*client, "WORK", code), "done");
    ownerDone.set_value();
    ASSERT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(mHelper.WaitForOpenAtMost(0, 20000));
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "last"}));
}

// The notifications kept while the last reply was awaited still reach the callback when the client
// is destroyed right after the reply: a destruction from elsewhere waits for them.
TEST_F(SocketClientTest, NotificationsKeptForTheLastReplyArriveWhenTheClientGoesAfterIt)
{
    AddWork({"first", "second", "third"});
    ASSERT_TRUE(mHelper.Start());
    testsupport::EndIfStuck stuck("a client destroyed after its last reply");
    std::atomic<pid_t> destroying{0};
    Notifications notifications;
    const Velmora::IPC::NotificationCallback record = notifications.Callback();
    auto client = std::make_unique<SocketClient>(
        "updater", mService,
        [&](const std::string& text) {
            // Held until the destruction has begun and waits for this thread.
            if (text == "first")
            {
                while (destroying.load() == 0)
                    std::this_thread::yield();
                testsupport::WaitUntilItWaits(destroying.load());
            }
            record(text);
        },
        20000, true);
    IPCErrorCode code;
    EXPECT_EQ(Ask(*client, "WORK", code), "done");
    destroying = testsupport::CurrentThreadNumber();
    client.reset();
    EXPECT_EQ(notifications.Texts(), (std::vector<std::string>{"first", "second", "third"}));
}
