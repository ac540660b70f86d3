/*
 * Tests XPCClient against a HelperDouble that listens on a socket under a per-test temporary
 * folder. The fixture points the platform XPC layer at that folder before it creates the double,
 * and clears it after the double stops. Each test sets the double's behaviour per message prefix
 * (reply, no reply, raw frames, drop, notifications, delay), starts it, and drives the client
 * through Ask or the split SendRequest/WaitReply calls. Results are checked from the returned
 * IPCErrorCode, the reply text and the double's records of messages, sender names and accepted
 * connections. Timing tests pass a short client time-out and accept either outcome where a race is
 * real.
 */
#include "ipc/XPCClient.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/IpcTestUtil.h"
#include "platform/Xpc.h"
#include "support/HelperDouble.h"
#include "support/TempDir.h"

using testsupport::HelperDouble;
using Velmora::IPC::IPCErrorCode;
using Velmora::IPC::XPCClient;
using Clock = std::chrono::steady_clock;
using testsupport::Ask;
using testsupport::Notifications;

namespace {

// The short service name given to the client; the client turns it into kMachService, as the first
// test checks through GetMachServiceName.
const char* const kService = "InstallHelper";
// The double's socket path is built from this full name, so client and double meet only if the
// client maps kService to exactly this string.
const char* const kMachService = "com.Velmora.InstallHelper";

class XPCClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Done before the double is made so that both its socket and the client's lookups use this
        // test's folder.
        Velmora::Platform::Xpc::SetServiceSocketFolder(mDir.Path());
        mHelper = std::make_unique<HelperDouble>(HelperDouble::XpcSocketPath(kMachService));
        mHelper->SetReply("GETVERSION", "1.0.0");
        mHelper->SetReply("INSTALL", "ok");
        // HANG gets no answer at all; the time-out and destructor tests rely on it to keep a reply
        // pending.
        mHelper->SetNoReply("HANG");
    }
    void TearDown() override
    {
        // Stopped before the folder is cleared, so the double shuts down on the path it was
        // created with.
        mHelper->Stop();
        Velmora::Platform::Xpc::SetServiceSocketFolder("");
    }

    // Declared before mHelper, so it is constructed first and destroyed last; the double is gone
    // before its folder is removed.
    testsupport::TempDir mDir{"xpc-client"};
    // Made once the service folder points into mDir.
    std::unique_ptr<HelperDouble> mHelper;
};

// Asks until the answer comes within the client's short time-out, which a loaded machine may miss;
// each miss must be a plain time-out (it also cancels the connection). Counts the asks.
std::string AskUntilAnswered(XPCClient& client, const std::string& text, std::size_t& asks)
{
    IPCErrorCode code;
    // On return, asks holds the number of requests made, the answered one included: an answer on
    // the third try leaves 3, after two timed-out asks that each cost one connection.
    for (asks = 1; asks <= 50; ++asks)
    {
        const std::string reply = Ask(client, text, code);
        if (code.mCode == IPCErrorCode::kNoError)
            return reply;
        EXPECT_EQ(code.mCode, IPCErrorCode::kConnectionError);
        EXPECT_EQ(reply, "untouched");
    }
    // This text never equals a real reply, so the caller's equality check fails and shows that
    // every ask timed out.
    return "no answer within 50 asks";
}

} // namespace

TEST_F(XPCClientTest, RequestAndReplyCarryNameAndText)
{
    ASSERT_TRUE(mHelper->Start());
    // A time-out of 0 with both flags set; the same client sends both requests below over one
    // connection.
    XPCClient client("updater", kService, nullptr, 0, true, true);
    EXPECT_EQ(client.GetMachServiceName(), kMachService);
    IPCErrorCode code;
    EXPECT_EQ(Ask(client, "GETVERSION", code), "1.0.0");
    EXPECT_EQ(code.mCode, IPCErrorCode::kNoError);
    // Quotes and a double blank are checked byte for byte on the service side below, so the text
    // must pass unchanged.
    EXPECT_EQ(Ask(client, "INSTALL \"/Users/a\"  COMMAND \"/tmp/x.pkg\"", code), "ok");
    EXPECT_EQ(code.mCode, IPCErrorCode::kNoError);

    auto messages = mHelper->Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].mSource, "updater");
    // Ask always sends its message with a reply expected.
    EXPECT_TRUE(messages[0].mReplyExpected);
    EXPECT_EQ(messages[0].mMessage, "GETVERSION");
    EXPECT_EQ(messages[1].mMessage, "INSTALL \"/Users/a\"  COMMAND \"/tmp/x.pkg\"");
    EXPECT_EQ(mHelper->ConnectionsAccepted(), 1u); // one connection for both
}

TEST_F(XPCClientTest, BusyWhileAReplyIsPending)
{
    // The 100 ms delay keeps the reply pending while the other sends are tried.
    mHelper->SetReply("SLOW", "slow reply", 100);
    ASSERT_TRUE(mHelper->Start());
    XPCClient client("updater", kService, nullptr, 0, false, true);
    ASSERT_EQ(client.SendRequest("SLOW", true).mCode, IPCErrorCode::kNoError);
    // With a reply pending, Send and SendRequest both refuse with kBusy instead of queueing.
    EXPECT_EQ(client.Send("other", true).mCode, IPCErrorCode::kBusy);
    EXPECT_EQ(client.SendRequest("other", true).mCode, IPCErrorCode::kBusy);
    std::string reply;
    EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(reply, "slow reply");

    // Only allowed once WaitReply has taken the pending reply; the service records this message as
    // expecting no reply.
    EXPECT_EQ(client.Send("notice", true).mCode, IPCErrorCode::kNoError);
    // Send returns before the service reads the message, so the test waits for the second message
    // to be recorded.
    ASSERT_TRUE(mHelper->WaitForMessages(2, 5000));
    auto messages = mHelper->Messages();
    ASSERT_EQ(messages.size(), 2u); // the busy ones were never sent
    EXPECT_EQ(messages[1].mMessage, "notice");
    EXPECT_FALSE(messages[1].mReplyExpected);
}

TEST_F(XPCClientTest, WaitReplyWithoutRequestOrTwice)
{
    ASSERT_TRUE(mHelper->Start());
    XPCClient client("updater", kService, nullptr, 0, false, true);
    std::string reply = "before";
    // With nothing pending, WaitReply returns kNoPendingRequest and leaves the out text as it was.
    EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kNoPendingRequest);
    EXPECT_EQ(reply, "before");
    ASSERT_EQ(client.SendRequest("GETVERSION", true).mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(reply, "1.0.0");
    reply = "kept";
    // A finished wait consumes the request, so a second wait is again kNoPendingRequest and leaves
    // the text alone.
    EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kNoPendingRequest);
    EXPECT_EQ(reply, "kept");
}

TEST_F(XPCClientTest, TimeoutCancelsAndTheNextRequestReconnects)
{
    ASSERT_TRUE(mHelper->Start());
    // A 30 ms time-out, so the HANG request fails quickly.
    XPCClient client("updater", kService, nullptr, 30, true, true);
    ASSERT_EQ(client.SendRequest("HANG", true).mCode, IPCErrorCode::kNoError);
    std::string reply = "unchanged";
    auto start = Clock::now();
    EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kConnectionError);
    auto elapsed = Clock::now() - start;
    // The lower bound proves the wait lasted the whole time-out; the upper bound is loose so that
    // a loaded machine still passes.
    EXPECT_GE(elapsed, std::chrono::milliseconds(30));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    EXPECT_EQ(reply, "unchanged");

    // The cancellation is known by the time WaitReply returns: the next request builds a new connection.
    std::size_t asks = 0;
    EXPECT_EQ(AskUntilAnswered(client, "GETVERSION", asks), "1.0.0");
    // One connection for HANG plus one per ask, because each timed-out ask cancels its connection:
    // an answer on the first ask gives 2.
    EXPECT_EQ(mHelper->ConnectionsAccepted(), 1u + asks);
}

TEST_F(XPCClientTest, TimeoutZeroWaitsWithoutLimit)
{
    mHelper->SetReply("SLOW", "late but here", 300);
    ASSERT_TRUE(mHelper->Start());
    // A time-out of 0 means no limit, so the 300 ms delay below is waited out.
    XPCClient client("updater", kService, nullptr, 0, false, true);
    IPCErrorCode code;
    EXPECT_EQ(Ask(client, "SLOW", code), "late but here");
    EXPECT_EQ(code.mCode, IPCErrorCode::kNoError);
}

TEST_F(XPCClientTest, ReplyWithoutMessageGivesSuccessAndEmptyText)
{
    HelperDouble::Rule rule;
    rule.mPrefix = "EMPTY";
    rule.mAction = HelperDouble::Action::kReplyWithoutMessage;
    mHelper->AddRule(rule);
    ASSERT_TRUE(mHelper->Start());
    XPCClient client("updater", kService, nullptr, 1000, false, true);
    IPCErrorCode code;
    // A normal reply first proves that the connection works before the empty reply.
    EXPECT_EQ(Ask(client, "GETVERSION", code), "1.0.0");
    // A reply frame that carries no message gives kNoError and empty text, not an error.
    EXPECT_EQ(Ask(client, "EMPTY", code), "");
    EXPECT_EQ(code.mCode, IPCErrorCode::kNoError);
}

TEST_F(XPCClientTest, UndecodableReplyIsAnXpcError)
{
    // The raw frame carries no dictionary, so the client cannot decode it as a reply.
    mHelper->AddRule(HelperDouble::Raw("GARBAGE", HelperDouble::Frame("no dictionary here")));
    ASSERT_TRUE(mHelper->Start());
    XPCClient client("updater", kService, nullptr, 1000, false, true);
    IPCErrorCode code;
    EXPECT_EQ(Ask(client, "GARBAGE", code), ""); // the request's cleared reply text
    EXPECT_EQ(code.mCode, IPCErrorCode::kXPCError);
}

// The service answers the first request with a frame that cannot be decoded, and its real reply
// comes late: only once the second request has reached the service.
TEST_F(XPCClientTest, AReplyAfterAnUndecodableFrameNeverAnswersTheNextRequest)
{
    mHelper->AddRule(HelperDouble::Raw("FIRST", HelperDouble::Frame("no dictionary here")));
    mHelper->SetNoReply("SECOND");
    ASSERT_TRUE(mHelper->Start());
    XPCClient client("updater", kService, nullptr, 0, false, true);
    IPCErrorCode code;
    // Only the error code matters for this first request.
    Ask(client, "FIRST", code);
    EXPECT_EQ(code.mCode, IPCErrorCode::kXPCError);
    // SECOND has no reply rule, so its only answer is the one sent by hand below.
    ASSERT_EQ(client.SendRequest("SECOND", true).mCode, IPCErrorCode::kNoError);
    // Both messages must be recorded before their connections can be read from them.
    ASSERT_TRUE(mHelper->WaitForMessages(2, 10000));
    const auto messages = mHelper->Messages();
    // The stale reply to FIRST goes out first, on FIRST's connection; WaitReply must not take it
    // as the answer to SECOND.
    mHelper->SendRawTo(messages[0].mConnection, HelperDouble::Frame(HelperDouble::ReplyText("x", "reply to FIRST")));
    mHelper->SendRawTo(messages[1].mConnection, HelperDouble::Frame(HelperDouble::ReplyText("x", "reply to SECOND")));
    std::string reply;
    EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(reply, "reply to SECOND");
    // The decode error also ended FIRST's connection, so SECOND went out on a new one.
    EXPECT_NE(messages[0].mConnection, messages[1].mConnection);
}

TEST_F(XPCClientTest, MissingServiceFailsInWaitReply)
{
    // The double is not started, so no service exists yet.
    XPCClient client("updater", kService, nullptr, 0, true, true);
    // SendRequest still succeeds; the missing service only shows up as a failure in WaitReply.
    EXPECT_EQ(client.SendRequest("GETVERSION", true).mCode, IPCErrorCode::kNoError);
    std::string reply = "before";
    EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kConnectionError);
    EXPECT_EQ(reply, ""); // a failed reply leaves the request's reply text empty

    // Once the service is there, the next request connects anew.
    ASSERT_TRUE(mHelper->Start());
    IPCErrorCode code;
    EXPECT_EQ(Ask(client, "GETVERSION", code), "1.0.0");
    EXPECT_EQ(code.mCode, IPCErrorCode::kNoError);
}

TEST_F(XPCClientTest, NeverConnectedWithoutEnsureFlagIsAConnectionError)
{
    ASSERT_TRUE(mHelper->Start());
    // The last flag is false, so the client does not connect on its own when sending.
    XPCClient client("updater", kService, nullptr, 0, false, false);
    // Without a connection, Send and SendRequest fail at once with kConnectionError.
    EXPECT_EQ(client.Send("x", false).mCode, IPCErrorCode::kConnectionError);
    EXPECT_EQ(client.SendRequest("x", false).mCode, IPCErrorCode::kConnectionError);
    std::string reply;
    EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kNoPendingRequest); // nothing was armed
    // No connection attempt reached the service.
    EXPECT_EQ(mHelper->ConnectionsAccepted(), 0u);

    // Returns the result code and whether a new connection was made: true the first time, false
    // once one exists.
    auto ensured = client.EnsureConnected();
    EXPECT_EQ(ensured.first.mCode, IPCErrorCode::kNoError);
    EXPECT_TRUE(ensured.second);
    ensured = client.EnsureConnected();
    EXPECT_FALSE(ensured.second);
    EXPECT_EQ(client.SendRequest("GETVERSION", false).mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(reply, "1.0.0");
}

TEST_F(XPCClientTest, DestroyingWithAReplyPendingReturnsPromptly)
{
    ASSERT_TRUE(mHelper->Start());
    auto client = std::make_unique<XPCClient>("updater", kService, nullptr, 0, true, true);
    // HANG keeps the reply pending while the client is destroyed.
    ASSERT_EQ(client->SendRequest("HANG", true).mCode, IPCErrorCode::kNoError);
    // The request must have reached the service, so a reply is really outstanding when the client
    // goes away.
    ASSERT_TRUE(mHelper->WaitForMessages(1, 5000));
    auto start = Clock::now();
    client.reset();
    // The destructor must not wait for the reply that never comes.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST_F(XPCClientTest, NotificationsDuringAReplyWaitReachTheCallback)
{
    HelperDouble::Rule rule;
    rule.mPrefix = "INSTALL";
    rule.mReply = "ok";
    rule.mNotifications = {"progress 10", "progress 90"};
    rule.mDelayMs = 50;
    // Drops the fixture's rules so that only this INSTALL rule, with its notifications and 50 ms
    // delay, applies.
    mHelper->ClearRules();
    mHelper->AddRule(rule);
    ASSERT_TRUE(mHelper->Start());
    Notifications notifications;
    XPCClient client("updater", kService, notifications.Callback(), 0, false, true);
    IPCErrorCode code;
    EXPECT_EQ(Ask(client, "INSTALL x", code), "ok");
    EXPECT_EQ(code.mCode, IPCErrorCode::kNoError);
    ASSERT_TRUE(notifications.WaitFor(2));
    EXPECT_EQ(notifications.Texts(), (std::vector<std::string>{"progress 10", "progress 90"}));
    // The callback runs on a thread other than the one waiting for the reply.
    EXPECT_NE(notifications.Threads()[0], std::this_thread::get_id());

    // Unsolicited, while idle.
    mHelper->Notify("idle news");
    // The count covers every notification so far, so a third one means the idle notice arrived.
    ASSERT_TRUE(notifications.WaitFor(3));
    EXPECT_EQ(notifications.Texts()[2], "idle news");
}

TEST_F(XPCClientTest, NotificationsWithoutCallbackAreIgnored)
{
    HelperDouble::Rule rule;
    rule.mPrefix = "INSTALL";
    rule.mReply = "ok";
    rule.mNotifications = {"progress"};
    mHelper->AddRule(rule);
    ASSERT_TRUE(mHelper->Start());
    // No callback is given; the notification sent before the reply must not disturb the reply.
    XPCClient client("updater", kService, nullptr, 0, false, true);
    IPCErrorCode code;
    EXPECT_EQ(Ask(client, "INSTALL x", code), "ok");
    EXPECT_EQ(code.mCode, IPCErrorCode::kNoError);
}

TEST_F(XPCClientTest, PeerGoneGivesConnectionErrorThenReconnects)
{
    // The double closes the connection when it receives DROP.
    mHelper->SetDrop("DROP");
    ASSERT_TRUE(mHelper->Start());
    XPCClient client("updater", kService, nullptr, 0, true, true);
    IPCErrorCode code;
    Ask(client, "DROP", code);
    EXPECT_EQ(code.mCode, IPCErrorCode::kConnectionError);
    EXPECT_EQ(Ask(client, "GETVERSION", code), "1.0.0");
    EXPECT_EQ(code.mCode, IPCErrorCode::kNoError);
    // One connection for DROP and a fresh one for the ask that follows.
    EXPECT_EQ(mHelper->ConnectionsAccepted(), 2u);
}

TEST_F(XPCClientTest, ConnectReplacesTheConnection)
{
    ASSERT_TRUE(mHelper->Start());
    XPCClient client("updater", kService, nullptr, 0, false, true);
    IPCErrorCode code;
    Ask(client, "GETVERSION", code);
    ASSERT_EQ(code.mCode, IPCErrorCode::kNoError);
    // Connect on a client that is already connected makes a new connection, which the next ask
    // uses.
    EXPECT_EQ(client.Connect().mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(Ask(client, "GETVERSION", code), "1.0.0");
    EXPECT_EQ(mHelper->ConnectionsAccepted(), 2u);
}

TEST_F(XPCClientTest, PrivilegedClientRefusesAServiceOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "starting a service as another user needs root";
    // Lets the helper process, which runs under uid 65534 and not as root, create its socket in
    // the folder.
    ASSERT_EQ(::chmod(mDir.Path().c_str(), 0777), 0);
    testsupport::HelperDoubleProcess helper;
    std::string error;
    // An out-of-process double, because it has to run under that other uid.
    ASSERT_TRUE(helper.Start(
        {"--xpc", kMachService, "--xpc-dir", mDir.Path(), "--uid", "65534", "--reply", "GETVERSION=1.0.0"}, &error))
        << error;
    // With the fifth argument set, the client refuses the service run by the other uid: it reports
    // kConnectionError and returns empty text.
    XPCClient privileged("updater", kService, nullptr, 1000, true, true);
    IPCErrorCode code;
    EXPECT_EQ(Ask(privileged, "GETVERSION", code), "");
    EXPECT_EQ(code.mCode, IPCErrorCode::kConnectionError);

    // The same service is accepted when the fifth argument is false.
    XPCClient plain("updater", kService, nullptr, 1000, false, true);
    EXPECT_EQ(Ask(plain, "GETVERSION", code), "1.0.0");
    EXPECT_EQ(code.mCode, IPCErrorCode::kNoError);
}

// The reply is already read when the deadline passes: the notification in front of it holds the
// connection's thread past the client's time-out, and the reply is handed over once it returns,
// after WaitReply has timed out and cancelled. A timed-out wait must not turn into a success.
TEST_F(XPCClientTest, ReplyHandedOverJustAfterTheTimeoutIsNotASuccess)
{
    HelperDouble::Rule rule;
    rule.mPrefix = "GETVERSION";
    rule.mAction = HelperDouble::Action::kRaw;
    // One write, so that both frames are read together.
    rule.mReply = HelperDouble::Frame(HelperDouble::NotificationText("InstallHelper", "hold")) +
                  HelperDouble::Frame(HelperDouble::ReplyText("InstallHelper", "late 9.9.9"));
    // The raw answer is used once; after that, the plain reply set below applies.
    rule.mTimes = 1;
    mHelper->ClearRules();
    mHelper->AddRule(rule);
    mHelper->SetReply("GETVERSION", "1.0.0"); // once the raw answer is used up
    ASSERT_TRUE(mHelper->Start());

    std::atomic<int> held{0};
    auto holdThread = [&held](const std::string&) {
        ++held;
        std::this_thread::sleep_for(std::chrono::milliseconds(3000)); // well past the 1 s time-out
    };
    // A second to read both frames even on a loaded machine.
    XPCClient client("updater", kService, holdThread, 1000, true, true);
    ASSERT_EQ(client.SendRequest("GETVERSION", true).mCode, IPCErrorCode::kNoError);
    std::string reply = "unchanged";
    EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kConnectionError);
    EXPECT_EQ(reply, "unchanged");
    // The callback started exactly once, so the notification was delivered and the reply after it
    // was not returned as a success.
    EXPECT_EQ(held.load(), 1);

    // The next request gets its own answer on a new connection, never the late one.
    std::size_t asks = 0;
    EXPECT_EQ(AskUntilAnswered(client, "GETVERSION", asks), "1.0.0");
    // Counted as in the time-out test: one connection for the timed-out request plus one per ask.
    EXPECT_EQ(mHelper->ConnectionsAccepted(), 1u + asks);
}

// Replies that come about when the wait ends: whichever side wins, a success carries the reply's
// text, a failure leaves the out text alone, and the following request gets its own reply.
TEST_F(XPCClientTest, ReplyAroundTheTimeoutIsEitherTheReplyOrAFailure)
{
    // Delays on both sides of the 30 ms client time-out, so some runs succeed and some time out.
    const int delays[] = {20, 25, 28, 29, 30, 31, 32, 35, 40};
    for (int round = 0; round < 2; ++round)
    {
        for (int delay : delays)
        {
            SCOPED_TRACE("delay " + std::to_string(delay) + " ms");
            // Rules are rebuilt on every pass so that EDGE carries this pass's delay.
            mHelper->ClearRules();
            mHelper->SetReply("GETVERSION", "1.0.0");
            mHelper->SetReply("EDGE", "edge reply", delay);
            // The double is started once and reused by later passes.
            if (!mHelper->IsRunning())
            {
                ASSERT_TRUE(mHelper->Start());
            }
            // A new client for each delay, so no pass inherits a connection or pending request.
            XPCClient client("updater", kService, nullptr, 30, true, true);
            IPCErrorCode code;
            std::string reply = Ask(client, "EDGE", code);
            if (code.mCode == IPCErrorCode::kNoError)
            {
                EXPECT_EQ(reply, "edge reply");
            }
            else
            {
                EXPECT_EQ(code.mCode, IPCErrorCode::kConnectionError);
                EXPECT_EQ(reply, "untouched");
            }
            std::size_t asks = 0;
            // The following request must get its own reply, never the late EDGE reply.
            EXPECT_EQ(AskUntilAnswered(client, "GETVERSION", asks), "1.0.0");
        }
    }
}

TEST(XPCClientDescriptors, AConnectionThatCannotBeMadeFailsWithTwoAndNeverHangs)
{
    // The lambda runs in a child process, and its return value or exit code comes back as the
    // result; each failed check exits with its own nonzero code.
    const int result = testsupport::InChildWithFullDescriptorTable([] {
        // The last flag is false, with a 200 ms time-out.
        XPCClient client("updater", kService, nullptr, 200, false, false);
        if (client.Connect().mCode != IPCErrorCode::kConnectionError)
            ::_exit(1);
        if (client.SendRequest("GETVERSION", true).mCode != IPCErrorCode::kConnectionError)
            ::_exit(2);
        std::string reply = "untouched";
        // The failed SendRequest leaves nothing pending and does not touch the out text.
        if (client.WaitReply(reply).mCode != IPCErrorCode::kNoPendingRequest || reply != "untouched")
            ::_exit(3);
        if (client.Send("notice", false).mCode != IPCErrorCode::kConnectionError)
            ::_exit(4);
        const auto ensured = client.EnsureConnected();
        // A failed EnsureConnected still reports that it tried to make a new connection.
        if (ensured.first.mCode != IPCErrorCode::kConnectionError || !ensured.second)
            ::_exit(5);
        return 0;
    });
    EXPECT_EQ(result, 0);
}
