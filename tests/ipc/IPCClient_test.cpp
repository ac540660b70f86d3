/*
 * Tests the IPCClient facade once over each transport, with the kind as the test parameter. For
 * each test, the fixture starts a HelperDouble at the path that the chosen transport uses. Make
 * then builds a client named "updater" for a service name unique to the test. The tests check that
 * calls reach the transport, and that a request leaves the client busy until its reply is
 * collected. They also cover connecting late, a missing service, notifications, and calls of the
 * client made from its own notification callback, including one that destroys the client.
 * CallbackSteps turns a notification name into a step run inside the callback, and the test thread
 * waits for that step's answer. Two plain tests cover kinds that give no transport and the shorter
 * constructor.
 */
#include "ipc/IPCClient.h"

#include "ipc/IpcTestUtil.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/SocketClient.h"
#include "ipc/XPCClient.h"
#include "platform/Xpc.h"
#include "support/HelperDouble.h"
#include "support/TempDir.h"

using testsupport::HelperDouble;
using Velmora::IPC::IPCClient;
using Velmora::IPC::IPCErrorCode;

namespace {

// The same double behind either transport: the XPC folder of a temporary folder, or /tmp/Velmora.<service>.
class IPCClientKinds : public ::testing::TestWithParam<int>
{
protected:
    // The folder is set before the double's path is worked out, so an XPC double and its socket
    // live inside mDir.
    void SetUp() override
    {
        Velmora::Platform::Xpc::SetServiceSocketFolder(mDir.Path());
        std::string path = GetParam() == IPCClient::kKindXPC
                               ? HelperDouble::XpcSocketPath(std::string(Velmora::IPC::kServicePrefix) + mService)
                               : HelperDouble::SocketClientPath(mService);
        mHelper = std::make_unique<HelperDouble>(path);
        // The third argument is a delay in milliseconds: "SLOW" is answered 100 ms late, so calls
        // made right after it find its request still outstanding.
        mHelper->SetReply("GETVERSION", "1.0.0");
        mHelper->SetReply("SLOW", "slow", 100);
    }
    // The double goes while its folder is still set; the folder is then cleared so that no later
    // test inherits it.
    void TearDown() override
    {
        mHelper.reset();
        Velmora::Platform::Xpc::SetServiceSocketFolder("");
    }

    // Every client of the fixture is named "updater", which is the source the double records, and
    // talks to mService over the kind that the parameter names.
    std::unique_ptr<IPCClient> Make(bool connectNow, Velmora::IPC::NotificationCallback callback = nullptr,
                                    std::uint32_t timeoutMs = 2000)
    {
        return std::make_unique<IPCClient>("updater", mService, GetParam(), callback, timeoutMs, false, connectNow);
    }

    bool IsXpc() const { return GetParam() == IPCClient::kKindXPC; }
    // Time-outs to try a callback's calls with: 0 is the socket client's single receive pass, a
    // time-out of its own there.
    std::vector<std::uint32_t> CallbackTimeouts() const
    {
        return IsXpc() ? std::vector<std::uint32_t>{600000, 0} : std::vector<std::uint32_t>{600000};
    }

    // mService is the prefix plus the process id and a counter, so no two tests or runs share a
    // socket path.
    testsupport::TempDir mDir{"ipc-facade"};
    std::string mService = testsupport::UniqueService("ipc-facade-");
    std::unique_ptr<HelperDouble> mHelper;
};

// Turns an error into the text of its number, for example kBusy into "4", so that a callback step
// can answer with a plain string.
std::string Code(const IPCErrorCode& code)
{
    return std::to_string(code.mCode);
}

// Runs the step that a notification names inside the callback, on the transport's thread, and
// keeps what it answered.
class CallbackSteps
{
public:
    using Step = std::function<std::string()>;

    // Adding a name again replaces its earlier step.
    void Add(const std::string& name, Step step) { mSteps[name] = std::move(step); }

    Velmora::IPC::NotificationCallback Callback()
    {
        // The step runs before mLock is taken. A step that calls the client therefore never blocks
        // WaitFor on the test thread, and a name without a step records "no such step".
        return [this](const std::string& name) {
            auto step = mSteps.find(name);
            const std::string answer = step == mSteps.end() ? "no such step" : step->second();
            std::lock_guard<std::mutex> lock(mLock);
            // A second notification of the same name overwrites the earlier answer.
            mAnswers[name] = answer;
            mChanged.notify_all();
        };
    }

    // What the step answered (at most 60 s later).
    std::string WaitFor(const std::string& name)
    {
        std::unique_lock<std::mutex> lock(mLock);
        // After 60 s without an answer the result is "not run", which fails the comparison instead
        // of hanging the test.
        if (!mChanged.wait_for(lock, std::chrono::seconds(60), [&] { return mAnswers.count(name) != 0; }))
            return "not run";
        return mAnswers[name];
    }

private:
    std::map<std::string, Step> mSteps;
    std::mutex mLock;
    std::condition_variable mChanged;
    std::map<std::string, std::string> mAnswers;
};

} // namespace

TEST_P(IPCClientKinds, ForwardsToItsTransport)
{
    ASSERT_TRUE(mHelper->Start());
    auto client = Make(true);
    if (GetParam() == IPCClient::kKindXPC)
        EXPECT_NE(dynamic_cast<Velmora::IPC::XPCClient*>(client->GetTransport()), nullptr);
    else
        EXPECT_NE(dynamic_cast<Velmora::IPC::SocketClient*>(client->GetTransport()), nullptr);
    // The reply comes back through the facade's WaitReply and carries the double's canned "1.0.0".
    ASSERT_EQ(client->SendRequest("GETVERSION", true).mCode, IPCErrorCode::kNoError);
    std::string reply;
    EXPECT_EQ(client->WaitReply(reply).mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(reply, "1.0.0");
    // EnsureConnected answers the code and whether it connected anew. The answer is false here
    // because the connection made at creation still stands.
    auto ensured = client->EnsureConnected();
    EXPECT_EQ(ensured.first.mCode, IPCErrorCode::kNoError);
    EXPECT_FALSE(ensured.second);
    EXPECT_EQ(client->Connect().mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(client->Send("bye", true).mCode, IPCErrorCode::kNoError);
    // Both messages reach the double in order, and the source it records is the client's name.
    ASSERT_TRUE(mHelper->WaitForMessages(2, 5000));
    EXPECT_EQ(mHelper->MessageTexts(), (std::vector<std::string>{"GETVERSION", "bye"}));
    EXPECT_EQ(mHelper->Messages()[0].mSource, "updater");
}

TEST_P(IPCClientKinds, BusyUntilTheReplyIsCollected)
{
    ASSERT_TRUE(mHelper->Start());
    auto client = Make(true);
    // While "SLOW" is unanswered, both Send and SendRequest answer kBusy (4), and neither sends
    // anything, as the message list at the end shows.
    ASSERT_EQ(client->SendRequest("SLOW", true).mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(client->Send("x", true).mCode, IPCErrorCode::kBusy);
    EXPECT_EQ(client->SendRequest("x", true).mCode, IPCErrorCode::kBusy);
    std::string reply;
    EXPECT_EQ(client->WaitReply(reply).mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(reply, "slow");
    // Once the reply has been collected nothing is pending, so a second WaitReply answers
    // kNoPendingRequest (5).
    EXPECT_EQ(client->WaitReply(reply).mCode, IPCErrorCode::kNoPendingRequest);
    EXPECT_EQ(client->Send("after", true).mCode, IPCErrorCode::kNoError);
    ASSERT_TRUE(mHelper->WaitForMessages(2, 5000));
    // "x" is missing because the busy calls sent nothing; "after" went out once the reply had been
    // taken.
    EXPECT_EQ(mHelper->MessageTexts(), (std::vector<std::string>{"SLOW", "after"}));
}

// A second thread that waits for the request another thread already waits for answers 4 at once;
// the first one gets the reply.
TEST_P(IPCClientKinds, ASecondWaitForTheSameRequestAnswersBusy)
{
    // Answered once a second connection is open, which the test makes when it is done.
    HelperDouble::Rule held;
    held.mPrefix = "HELD";
    held.mReply = "held reply";
    held.mDelayMs = 120000;
    held.mUntilOpen = 2;
    mHelper->AddRule(held);
    ASSERT_TRUE(mHelper->Start());
    testsupport::EndIfStuck stuck("two waits for one request");
    // A time-out of 600000 ms keeps the first wait from timing out before the test releases the
    // held reply.
    auto client = Make(true, nullptr, 600000);
    ASSERT_EQ(client->SendRequest("HELD", true).mCode, IPCErrorCode::kNoError);
    std::atomic<pid_t> first{0};
    IPCErrorCode firstCode;
    std::string firstReply;
    std::thread waiter([&] {
        first = testsupport::CurrentThreadNumber();
        firstCode = client->WaitReply(firstReply);
    });
    // Spins until the waiter thread has stored its kernel thread number.
    while (first.load() == 0)
        std::this_thread::yield();
    // The waiter is now blocked in a futex, taken as the sign that its WaitReply has begun, so the
    // next call is the second wait.
    EXPECT_TRUE(testsupport::WaitUntilItWaits(first.load()));
    std::string reply = "untouched";
    // The second wait answers kBusy (4) and leaves its reply string as it was.
    EXPECT_EQ(client->WaitReply(reply).mCode, IPCErrorCode::kBusy);
    EXPECT_EQ(reply, "untouched");
    // A second connection to the double's path meets mUntilOpen = 2 and lets the held reply go to
    // the first waiter.
    Velmora::Platform::Descriptor release = Velmora::Platform::ConnectUnixSocket(mHelper->Path(), {});
    EXPECT_TRUE(release.IsOpen());
    waiter.join();
    EXPECT_EQ(firstCode.mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(firstReply, "held reply");
}

TEST_P(IPCClientKinds, ConnectsAtTheFirstSendWhenNotConnectedAtCreation)
{
    ASSERT_TRUE(mHelper->Start());
    // With connectNow false the double has accepted nothing yet. The first SendRequest makes the
    // only connection, which the count of 1 confirms.
    auto client = Make(false);
    EXPECT_EQ(mHelper->ConnectionsAccepted(), 0u);
    ASSERT_EQ(client->SendRequest("GETVERSION", true).mCode, IPCErrorCode::kNoError);
    std::string reply;
    EXPECT_EQ(client->WaitReply(reply).mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(reply, "1.0.0");
    EXPECT_EQ(mHelper->ConnectionsAccepted(), 1u);
}

TEST_P(IPCClientKinds, ServiceNotRunning)
{
    auto client = Make(true);
    std::string reply = "before";
    if (GetParam() == IPCClient::kKindXPC)
    {
        // The send itself succeeds; the failure shows in the reply.
        EXPECT_EQ(client->SendRequest("GETVERSION", true).mCode, IPCErrorCode::kNoError);
        EXPECT_EQ(client->WaitReply(reply).mCode, IPCErrorCode::kConnectionError);
    }
    else
    {
        // The connection attempt fails and nothing is sent.
        EXPECT_EQ(client->SendRequest("GETVERSION", true).mCode, IPCErrorCode::kConnectionError);
        // The failed send left no request, so WaitReply answers kNoPendingRequest (5) and leaves
        // the reply unchanged.
        EXPECT_EQ(client->WaitReply(reply).mCode, IPCErrorCode::kNoPendingRequest);
        EXPECT_EQ(reply, "before");
    }
}

TEST_P(IPCClientKinds, NotificationsReachTheCallback)
{
    ASSERT_TRUE(mHelper->Start());
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> texts;
    auto client = Make(true, [&](const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        texts.push_back(text);
        changed.notify_all();
    });
    // A request first, so that both transports certainly hold a connection.
    ASSERT_EQ(client->SendRequest("GETVERSION", true).mCode, IPCErrorCode::kNoError);
    std::string reply;
    ASSERT_EQ(client->WaitReply(reply).mCode, IPCErrorCode::kNoError);
    // The notification goes to every open connection and reaches the callback on the transport's
    // thread; the test thread waits up to 5 s for it.
    mHelper->Notify("hello");
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(5), [&] { return !texts.empty(); }));
    EXPECT_EQ(texts[0], "hello");
}

TEST_P(IPCClientKinds, RenamingTheFacadeKeepsTheTransportName)
{
    ASSERT_TRUE(mHelper->Start());
    auto client = Make(true);
    // SetName changes only the facade's own name. The transport keeps "updater", and that is the
    // source the double sees.
    client->SetName("renamed");
    EXPECT_EQ(client->GetName(), "renamed");
    EXPECT_EQ(client->GetTransport()->GetName(), "updater");
    EXPECT_EQ(client->Send("x", true).mCode, IPCErrorCode::kNoError);
    ASSERT_TRUE(mHelper->WaitForMessages(1, 5000));
    EXPECT_EQ(mHelper->Messages()[0].mSource, "updater");
}

// Each call of the client from its notification callback does what it does elsewhere, but for one:
// the XPC client is handed a reply by the connection's thread, which the callback holds, so its
// WaitReply there answers 2 at once (as at a time-out) instead of waiting for good.
TEST_P(IPCClientKinds, CallsFromTheCallbackDoWhatTheyDoElsewhereOrAnswerAtOnce)
{
    ASSERT_TRUE(mHelper->Start());
    // Each pass builds a fresh client with the time-out under test; the socket kind runs only the
    // 600000 ms pass.
    for (std::uint32_t timeoutMs : CallbackTimeouts())
    {
        SCOPED_TRACE("time-out " + std::to_string(timeoutMs) + " ms");
        testsupport::EndIfStuck stuck("a call of the client from its callback");
        // The double's messages are cleared so that each pass compares only its own.
        mHelper->ClearMessages();
        CallbackSteps steps;
        // The client is declared before the steps that capture it by reference; they run only
        // after Make has assigned it.
        std::unique_ptr<IPCClient> client;
        steps.Add("send", [&] { return Code(client->Send("sent from the callback", true)); });
        steps.Add("ensure", [&] {
            const auto ensured = client->EnsureConnected();
            return Code(ensured.first) + (ensured.second ? " reconnected" : "");
        });
        steps.Add("connect", [&] { return Code(client->Connect()); });
        steps.Add("ask", [&] {
            IPCErrorCode code;
            const std::string reply = testsupport::Ask(*client, "GETVERSION", code);
            return Code(code) + " " + reply;
        });
        client = Make(true, steps.Callback(), timeoutMs);
        // Notifies the named step and waits for what the callback answered, so each step runs on
        // the transport's thread.
        const auto step = [&](const std::string& name) {
            mHelper->Notify(name);
            return steps.WaitFor(name);
        };
        IPCErrorCode code;
        // A request first: the XPC layer connects with its first message.
        ASSERT_EQ(testsupport::Ask(*client, "GETVERSION", code), "1.0.0");
        // "0" is kNoError, and the send from the callback shows up as the double's second message.
        EXPECT_EQ(step("send"), "0");
        EXPECT_TRUE(mHelper->WaitForMessages(2, 20000));
        // "0" without " reconnected": the connection still stood, so EnsureConnected made no new
        // one.
        EXPECT_EQ(step("ensure"), "0");
        EXPECT_EQ(step("connect"), "0");
        EXPECT_EQ(testsupport::Ask(*client, "GETVERSION", code), "1.0.0");
        // On XPC the wait inside the callback answers kConnectionError (2) and leaves the reply
        // "untouched"; on sockets the callback's request is answered normally.
        EXPECT_EQ(step("ask"), IsXpc() ? "2 untouched" : "0 1.0.0");
        // The XPC client's request given up in the callback cost the connection: a new one.
        EXPECT_EQ(testsupport::Ask(*client, "GETVERSION", code), "1.0.0");
        EXPECT_EQ(code.mCode, IPCErrorCode::kNoError);
        // On XPC the request asked inside the callback never appears among the double's messages,
        // so its list has four entries against the socket's five.
        const std::vector<std::string> expected =
            IsXpc() ? std::vector<std::string>{"GETVERSION", "sent from the callback", "GETVERSION", "GETVERSION"}
                    : std::vector<std::string>{"GETVERSION", "sent from the callback", "GETVERSION", "GETVERSION",
                                               "GETVERSION"};
        EXPECT_TRUE(mHelper->WaitForMessages(expected.size(), 20000));
        EXPECT_EQ(mHelper->MessageTexts(), expected);
        // The client is destroyed while EndIfStuck still bounds the pass, before the steps it
        // calls go out of scope.
        client.reset();
    }
}

// A callback that runs while the owner has a request outstanding, sent and then waited for, takes
// no part in it: its SendRequest, Send and WaitReply answer 4 at once, nothing of it is sent, and
// the owner gets its own reply.
TEST_P(IPCClientKinds, ACallbackNeverTakesTheOwnersRequest)
{
    mHelper->SetReply("OWN", "own reply");
    ASSERT_TRUE(mHelper->Start());
    for (std::uint32_t timeoutMs : CallbackTimeouts())
    {
        SCOPED_TRACE("time-out " + std::to_string(timeoutMs) + " ms");
        testsupport::EndIfStuck stuck("a callback during the owner's request");
        mHelper->ClearMessages();
        // entered tells the test that the callback holds the transport's thread, and ownerAsked
        // tells the callback that the owner's request is out. The two string promises carry what
        // the callback's calls answered before and during the owner's wait.
        std::promise<void> entered;
        std::promise<void> ownerAsked;
        std::shared_future<void> ownerAskedSeen = ownerAsked.get_future().share();
        std::promise<std::string> whileSent;
        std::promise<std::string> whileWaited;
        std::atomic<pid_t> owner{0};
        std::unique_ptr<IPCClient> client;
        // Answers the three codes and the reply, for example "4 4 4 untouched" when all three
        // calls answer kBusy and the reply is left alone.
        const auto calls = [&client] {
            std::string reply = "untouched";
            std::string answers = Code(client->SendRequest("OTHER", false)) + " " + Code(client->Send("OTHER", false));
            return answers + " " + Code(client->WaitReply(reply)) + " " + reply;
        };
        client = Make(
            true,
            [&](const std::string& text) {
                if (text != "hold")
                    return;
                entered.set_value();
                // If the owner has not asked within 60 s the first answer says so, and the test's
                // comparison fails instead of hanging.
                if (ownerAskedSeen.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
                    return whileSent.set_value("the owner never asked");
                whileSent.set_value(calls());
                // The second round of calls runs only once the owner's thread is blocked, which is
                // taken as the sign that it waits in WaitReply.
                whileWaited.set_value(testsupport::WaitUntilItWaits(owner.load()) ? calls() : "the owner never waited");
            },
            timeoutMs);
        IPCErrorCode code;
        // A first request makes both transports hold a connection before the callback is held.
        ASSERT_EQ(testsupport::Ask(*client, "GETVERSION", code), "1.0.0");
        mHelper->Notify("hold");
        ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // The owner asks while the callback holds the transport's thread, and waits.
        owner = testsupport::CurrentThreadNumber();
        ASSERT_EQ(client->SendRequest("OWN", false).mCode, IPCErrorCode::kNoError);
        ownerAsked.set_value();
        std::future<std::string> sent = whileSent.get_future();
        ASSERT_EQ(sent.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(sent.get(), "4 4 4 untouched");
        std::string reply;
        // The callback still holds the transport's thread here, so the owner's reply arrives only
        // after the callback's second round has answered and returned.
        EXPECT_EQ(client->WaitReply(reply).mCode, IPCErrorCode::kNoError);
        EXPECT_EQ(reply, "own reply");
        std::future<std::string> waited = whileWaited.get_future();
        ASSERT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(waited.get(), "4 4 4 untouched");
        client.reset();
        // "OTHER" is missing: none of the callback's calls sent anything.
        EXPECT_EQ(mHelper->MessageTexts(), (std::vector<std::string>{"GETVERSION", "OWN"}));
    }
}

// The callback may destroy the client, also with a request outstanding: no callback follows, not
// even for notifications already read with the one that destroyed it, and the connection goes.
TEST_P(IPCClientKinds, TheCallbackMayDestroyTheClient)
{
    ASSERT_TRUE(mHelper->Start());
    testsupport::EndIfStuck stuck("a client destroyed from its callback");
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> texts;
    bool destroyed = false;
    std::unique_ptr<IPCClient> client;
    // Every text is recorded before the check, so any notification the callback received would
    // show in texts.
    client = Make(true, [&](const std::string& text) {
        {
            std::lock_guard<std::mutex> guard(lock);
            texts.push_back(text);
        }
        if (text != "last")
            return;
        // With a request of its own outstanding, which nobody can wait for any more.
        client->SendRequest("GETVERSION", false);
        client.reset();
        std::lock_guard<std::mutex> guard(lock);
        destroyed = true;
        changed.notify_all();
    });
    IPCErrorCode code;
    ASSERT_EQ(testsupport::Ask(*client, "GETVERSION", code), "1.0.0");
    std::string frames;
    // Each of the three texts is framed as a notification from "InstallHelper".
    for (const char* text : {"first", "last", "after"})
        frames += HelperDouble::Frame(HelperDouble::NotificationText("InstallHelper", text));
    // In one write, so that the one after the last is read with it.
    mHelper->SendRawToAll(frames);
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return destroyed; }));
    }
    // The destruction closed the connection, so the double sees its open connections drop to zero.
    EXPECT_TRUE(mHelper->WaitForOpenAtMost(0, 20000));
    std::lock_guard<std::mutex> guard(lock);
    // "after" arrived in the same read as "last" but never reached the callback.
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "last"}));
}

// Names the two runs "XPC" and "Socket" in test output.
INSTANTIATE_TEST_SUITE_P(Transports, IPCClientKinds, ::testing::Values(IPCClient::kKindXPC, IPCClient::kKindSocket),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == IPCClient::kKindXPC ? std::string("XPC") : std::string("Socket");
                         });

TEST(IPCClient, UnknownKindAnswersConnectionError)
{
    // None of these kinds gives a transport. Every call answers kConnectionError (2), the reply
    // stays "kept", and EnsureConnected reports no new connection.
    for (int kind : {2, -1, 7})
    {
        IPCClient client("updater", "InstallHelper", kind, nullptr, 30, true, true);
        EXPECT_EQ(client.GetTransport(), nullptr);
        std::string reply = "kept";
        EXPECT_EQ(client.Send("x", true).mCode, IPCErrorCode::kConnectionError);
        EXPECT_EQ(client.Send("x", false).mCode, IPCErrorCode::kConnectionError);
        EXPECT_EQ(client.SendRequest("x", true).mCode, IPCErrorCode::kConnectionError);
        EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kConnectionError);
        EXPECT_EQ(reply, "kept");
        EXPECT_EQ(client.Connect().mCode, IPCErrorCode::kConnectionError);
        auto ensured = client.EnsureConnected();
        EXPECT_EQ(ensured.first.mCode, IPCErrorCode::kConnectionError);
        EXPECT_FALSE(ensured.second);
    }
}

TEST(IPCClient, ShortFormIsXpc)
{
    testsupport::TempDir dir("ipc-short");
    Velmora::Platform::Xpc::SetServiceSocketFolder(dir.Path());
    HelperDouble helper(HelperDouble::XpcSocketPath("com.Velmora.InstallHelper"));
    helper.SetReply("GETVERSION", "3.1");
    ASSERT_TRUE(helper.Start());
    {
        // This five-argument constructor has no kind argument, and the transport it builds is an
        // XPCClient.
        IPCClient client("updater", "InstallHelper", 1000, false, true);
        EXPECT_NE(dynamic_cast<Velmora::IPC::XPCClient*>(client.GetTransport()), nullptr);
        ASSERT_EQ(client.SendRequest("GETVERSION", true).mCode, IPCErrorCode::kNoError);
        std::string reply;
        EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kNoError);
        EXPECT_EQ(reply, "3.1");
    }
    // The double stops before the folder is cleared, in the same order as the fixture's TearDown.
    helper.Stop();
    Velmora::Platform::Xpc::SetServiceSocketFolder("");
}
