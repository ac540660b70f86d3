/*
 * Tests the Xpc layer, which carries dictionary messages to a service over a Unix socket in a
 * configurable folder. Codec writes source, reply and message lines and frames them behind a
 * 4-byte length. A Connection contacts nobody until its first send, runs handlers on its own
 * thread and pairs replies with messages in send order. It reports kConnectionInvalid once it is
 * unusable, or kConnectionInterrupted when the link drops, after which the next send reconnects.
 * HelperDouble plays the service, and Recorder collects handler calls. The XpcLayer fixture points
 * the socket folder at a fresh temporary folder and clears it after each test.
 */
#include "platform/Xpc.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/IpcTestUtil.h"
#include "support/HelperDouble.h"
#include "support/TempDir.h"

namespace Xpc = Velmora::Platform::Xpc;
using testsupport::HelperDouble;

namespace {

const char* const kService = "com.Velmora.InstallHelper";

// What a handler saw, in order, and on which thread.
struct Seen
{
    bool mIsError = false;
    Xpc::Error mError = Xpc::Error::kOther;
    bool mHasMessage = false;
    // Filled only when the object is not an error and its dictionary holds data under message.
    std::string mMessage;
    std::thread::id mThread;
    int mSequence = 0; // order across all recorders
};

// One counter shared by every recorder, so tests can compare the order of calls made to different
// handlers.
std::atomic<int> gSequence{0};

// Collects every call to the handlers it hands out, under a lock, and lets a test block until a
// given number of calls has arrived.
class Recorder
{
public:
    // The handler captures this, so the Recorder must outlive any connection that may still call
    // the handler.
    Xpc::Handler Handler()
    {
        return [this](const Xpc::Object& object) {
            Seen seen;
            seen.mIsError = object.IsError();
            seen.mError = object.GetError();
            // The dictionary is read only for non-error objects.
            seen.mHasMessage = !object.IsError() && object.GetDictionary().GetData("message", seen.mMessage);
            seen.mThread = std::this_thread::get_id();
            // Stamped before the lock is taken, so order across recorders is read from mSequence,
            // not from list positions.
            seen.mSequence = ++gSequence;
            std::lock_guard<std::mutex> lock(mLock);
            mSeen.push_back(seen);
            // notify_all wakes every WaitFor caller so that each can recheck its own count.
            mChanged.notify_all();
        };
    }

    // Waits up to timeoutMs, 5000 by default, for at least count calls. It returns false on
    // timeout, which the tests turn into a failed assertion.
    bool WaitFor(std::size_t count, int timeoutMs = 5000)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mSeen.size() >= count; });
    }

    // Returns a copy, so callers can index it without holding the lock while handlers keep
    // appending.
    std::vector<Seen> All()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mSeen;
    }

    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mSeen.size();
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<Seen> mSeen;
};

// The dictionary the tests send: source as a string and the text as data under message.
Xpc::Dictionary MakeMessage(const std::string& text)
{
    Xpc::Dictionary message;
    message.SetString("source", "tester");
    message.SetData("message", text);
    return message;
}

// Once the first inCount messages have all reached the double on one link, sends these bytes on
// it: whatever comes back then cannot overtake a message still being sent.
void SendOnceAllAreOnOneLink(HelperDouble& ioHelper, std::size_t inCount, const std::string& inBytes)
{
    ASSERT_TRUE(ioHelper.WaitForMessages(inCount, 5000));
    const auto messages = ioHelper.Messages();
    // If any message came on another link, the assertion stops here and no bytes are sent. Callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE so they stop too.
    for (std::size_t i = 1; i < inCount; ++i)
        ASSERT_EQ(messages[i].mConnection, messages[0].mConnection) << i;
    ioHelper.SendRawTo(messages[0].mConnection, inBytes);
}

class XpcLayer : public ::testing::Test
{
protected:
    // Points every connection in the test at its own temporary folder, so the service path
    // resolves there.
    void SetUp() override { Xpc::SetServiceSocketFolder(mDir.Path()); }
    // Clearing the folder lets later tests see the environment and default again.
    void TearDown() override { Xpc::SetServiceSocketFolder(""); }

    // Creates the connection, installs the recorder's event handler and then resumes it. Creating
    // it does not contact the service.
    std::shared_ptr<Xpc::Connection> Open(Recorder& events, std::uint64_t flags = 0)
    {
        auto connection = Xpc::Connection::CreateMachServiceConnection(kService, flags);
        connection->SetEventHandler(events.Handler());
        connection->Resume();
        return connection;
    }

    testsupport::TempDir mDir{"xpc-test"};
};

} // namespace

TEST(XpcSocketFolder, DefaultEnvironmentAndOverride)
{
    // This test does not use the fixture, so it clears any leftover setter itself.
    Xpc::SetServiceSocketFolder("");
    {
        testsupport::ScopedEnv unset(Xpc::kSocketFolderVariable, "");
        // With neither setter nor variable, the folder is /var/run/ and the service path is that
        // folder followed by the name.
        EXPECT_EQ(Xpc::GetServiceSocketFolder(), "/var/run/");
        EXPECT_EQ(Xpc::GetServiceSocketPath(kService), "/var/run/com.Velmora.InstallHelper");
    }
    {
        testsupport::ScopedEnv env(Xpc::kSocketFolderVariable, "/tmp/some-folder");
        // A folder given without a trailing slash still gets one before the name: /tmp/some-folder
        // plus svc gives /tmp/some-folder/svc.
        EXPECT_EQ(Xpc::GetServiceSocketPath("svc"), "/tmp/some-folder/svc");
        Xpc::SetServiceSocketFolder("/tmp/other/");
        EXPECT_EQ(Xpc::GetServiceSocketPath("svc"), "/tmp/other/svc"); // the setter wins
        Xpc::SetServiceSocketFolder("");
        EXPECT_EQ(Xpc::GetServiceSocketPath("svc"), "/tmp/some-folder/svc");
    }
}

TEST(XpcCredentials, OnlyRootServesAPrivilegedConnection)
{
    struct Case
    {
        uid_t mPeer;
        bool mPrivileged;
        bool mAllowed;
    };
    // Root (0) is allowed either way. Any other uid is refused only for a privileged connection:
    // 65534 is refused when privileged and allowed when not.
    const Case cases[] = {
        {0, true, true}, {65534, true, false}, {1000, true, false}, {0, false, true}, {65534, false, true}};
    for (const auto& c : cases)
        EXPECT_EQ(Xpc::IsPeerAllowed(c.mPeer, c.mPrivileged), c.mAllowed) << c.mPeer << " " << c.mPrivileged;

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    uid_t uid = 12345;
    EXPECT_TRUE(Xpc::GetPeerUid(pair[0], uid));
    EXPECT_EQ(uid, ::geteuid());
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_FALSE(Xpc::GetPeerUid(-1, uid));
}

TEST(XpcCodec, MessagesToTheServiceCarrySourceReplyAndData)
{
    Xpc::Dictionary message = MakeMessage("INSTALL \"a\"\nsecond line");
    // The reply line is 1 when a reply is wanted and 0 otherwise. The message data comes last and
    // unescaped, so its quotes and newline pass through.
    EXPECT_EQ(Xpc::Codec::EncodeMessage(message, true), "source:tester\nreply:1\nmessage:INSTALL \"a\"\nsecond line");
    EXPECT_EQ(Xpc::Codec::EncodeMessage(message, false), "source:tester\nreply:0\nmessage:INSTALL \"a\"\nsecond line");
    Xpc::Dictionary bare;
    // An empty dictionary still gives the source and reply lines, with an empty source and no
    // message line.
    EXPECT_EQ(Xpc::Codec::EncodeMessage(bare, true), "source:\nreply:1\n");

    std::string frame = Xpc::Codec::Frame("abc");
    // Three bytes of text make a seven-byte frame: a 4-byte length of 3, then the text.
    ASSERT_EQ(frame.size(), 7u);
    std::uint32_t length = 0;
    std::memcpy(&length, frame.data(), 4);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(frame.substr(4), "abc");
}

TEST(XpcCodec, FramesFromTheService)
{
    struct Case
    {
        std::string mText;
        bool mOk;
        bool mNotification;
        bool mHasMessage;
        std::string mMessage;
    };
    // A frame must start with a source: line. Everything after message: or notif: to the end,
    // newlines included, is the message, and notif marks a notification. A reply line is accepted.
    // A different first key, a line without a colon before the message, or empty text fails.
    const Case cases[] = {
        {"source:helper\nmessage:1.0.0", true, false, true, "1.0.0"},
        {"source:helper\nreply:0\nmessage:two\nlines\n", true, false, true, "two\nlines\n"},
        {"source:helper\nnotif:progress 50", true, true, true, "progress 50"},
        {"source:helper\n", true, false, false, ""},
        {"source:helper", true, false, false, ""},
        {"source:helper\nmessage:", true, false, true, ""},
        {"garbage", false, false, false, ""},
        {"sender:x\nmessage:y", false, false, false, ""},
        {"source:x\nno colon here\nmessage:y", false, false, false, ""},
        {"", false, false, false, ""},
    };
    for (const auto& c : cases)
    {
        Xpc::Dictionary dictionary;
        // Preset to true so that the decoder must clear it for a plain reply.
        bool notification = true;
        EXPECT_EQ(Xpc::Codec::DecodeFromService(c.mText, dictionary, notification), c.mOk) << c.mText;
        if (!c.mOk)
            continue;
        EXPECT_EQ(notification, c.mNotification) << c.mText;
        std::string message;
        EXPECT_EQ(dictionary.GetData("message", message), c.mHasMessage) << c.mText;
        EXPECT_EQ(message, c.mMessage) << c.mText;
        std::string source;
        EXPECT_TRUE(dictionary.GetString("source", source));
        EXPECT_EQ(source, "helper") << c.mText;
    }
}

TEST(XpcDictionary, TypedValues)
{
    Xpc::Dictionary dictionary;
    dictionary.SetString("source", "me");
    // The value contains a NUL byte, so it is built with an explicit length of 3, and all three
    // bytes must come back.
    dictionary.SetData("message", std::string("a\0b", 3));
    std::string value;
    // Getters are typed: a string cannot be read as data, and data cannot be read as a string.
    EXPECT_FALSE(dictionary.GetData("source", value)); // a string is not data
    EXPECT_FALSE(dictionary.GetString("message", value));
    ASSERT_TRUE(dictionary.GetData("message", value));
    EXPECT_EQ(value, std::string("a\0b", 3));
    EXPECT_FALSE(dictionary.Contains("other"));
    EXPECT_EQ(dictionary.Size(), 2u);
}

TEST_F(XpcLayer, CreatingContactsNothingAndAMissingServiceIsInvalidOnFirstSend)
{
    Recorder events;
    Recorder replies;
    auto connection = Open(events);
    // The pause gives an eager connect time to show up as an event before the first send.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(events.Count(), 0u);

    // With no socket at the path, the first send fails, and both the reply handler and the event
    // handler get kConnectionInvalid.
    connection->SendMessageWithReply(MakeMessage("GETVERSION"), replies.Handler());
    ASSERT_TRUE(replies.WaitFor(1));
    ASSERT_TRUE(events.WaitFor(1));
    EXPECT_TRUE(replies.All()[0].mIsError);
    EXPECT_EQ(replies.All()[0].mError, Xpc::Error::kConnectionInvalid);
    EXPECT_EQ(events.All()[0].mError, Xpc::Error::kConnectionInvalid);

    // Once invalid, it stays so, and the event handler is not told again.
    connection->SendMessageWithReply(MakeMessage("GETVERSION"), replies.Handler());
    ASSERT_TRUE(replies.WaitFor(2));
    EXPECT_EQ(replies.All()[1].mError, Xpc::Error::kConnectionInvalid);
    // Waits long enough for a second event to arrive, then checks that there is only one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(events.Count(), 1u);
}

TEST_F(XpcLayer, ServiceIsNotContactedBeforeTheFirstMessage)
{
    HelperDouble helper(HelperDouble::XpcSocketPath(kService));
    helper.SetReply("GETVERSION", "1.0.0");
    ASSERT_TRUE(helper.Start());
    Recorder events;
    Recorder replies;
    auto connection = Open(events);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Nothing was accepted before the first send.
    EXPECT_EQ(helper.ConnectionsAccepted(), 0u);

    connection->SendMessageWithReply(MakeMessage("GETVERSION"), replies.Handler());
    ASSERT_TRUE(replies.WaitFor(1));
    const Seen reply = replies.All()[0];
    EXPECT_FALSE(reply.mIsError);
    EXPECT_TRUE(reply.mHasMessage);
    EXPECT_EQ(reply.mMessage, "1.0.0");
    // The reply handler ran on a thread other than the test's.
    EXPECT_NE(reply.mThread, std::this_thread::get_id());
    EXPECT_EQ(helper.ConnectionsAccepted(), 1u);

    auto received = helper.Messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].mSource, "tester");
    EXPECT_TRUE(received[0].mReplyExpected);
    EXPECT_EQ(received[0].mMessage, "GETVERSION");
}

TEST_F(XpcLayer, RepliesInOrderEachHandlerOnce)
{
    HelperDouble helper(HelperDouble::XpcSocketPath(kService));
    helper.SetReply("A", "reply A", 20);
    helper.SetReply("B", "reply B");
    helper.SetReply("C", "");
    ASSERT_TRUE(helper.Start());
    Recorder events;
    auto connection = Open(events);
    std::vector<std::unique_ptr<Recorder>> replies;
    const std::vector<std::string> messages = {"A1", "B1", "C1", "A2", "B2"};
    for (const auto& message : messages)
    {
        replies.push_back(std::make_unique<Recorder>());
        connection->SendMessageWithReply(MakeMessage(message), replies.back()->Handler());
    }
    // A message without a reply handler is sent with reply:0. It is the sixth message the double
    // sees, and no handler is called for it.
    connection->SendMessage(MakeMessage("no reply wanted"));
    // Replies must come back in send order, each to its own handler only, and C's empty reply
    // still arrives as an empty message.
    const std::vector<std::string> expected = {"reply A", "reply B", "", "reply A", "reply B"};
    for (std::size_t i = 0; i < replies.size(); ++i)
    {
        ASSERT_TRUE(replies[i]->WaitFor(1)) << i;
        EXPECT_EQ(replies[i]->All()[0].mMessage, expected[i]) << i;
    }
    ASSERT_TRUE(helper.WaitForMessages(6, 5000));
    EXPECT_FALSE(helper.Messages()[5].mReplyExpected);
    // The pause lets any duplicate delivery arrive before the test checks for one call per handler
    // and none on the event handler.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (auto& reply : replies)
        EXPECT_EQ(reply->Count(), 1u);
    EXPECT_EQ(events.Count(), 0u);
}

TEST_F(XpcLayer, ReplyWithoutMessageAndUndecodableReply)
{
    HelperDouble helper(HelperDouble::XpcSocketPath(kService));
    HelperDouble::Rule empty;
    empty.mPrefix = "EMPTY";
    // This rule answers EMPTY with a reply that has no message key.
    empty.mAction = HelperDouble::Action::kReplyWithoutMessage;
    helper.AddRule(empty);
    helper.SetNoReply("GARBAGE");
    helper.SetNoReply("NEXT");
    helper.SetReply("AGAIN", "fine");
    ASSERT_TRUE(helper.Start());

    Recorder events;
    Recorder replies;
    auto connection = Open(events);
    connection->SendMessageWithReply(MakeMessage("EMPTY"), replies.Handler());
    connection->SendMessageWithReply(MakeMessage("GARBAGE"), replies.Handler());
    connection->SendMessageWithReply(MakeMessage("NEXT"), replies.Handler());
    // EMPTY is answered by its rule. GARBAGE and NEXT stay unanswered until this unreadable frame
    // arrives; it takes GARBAGE's turn and fails it with kOther.
    ASSERT_NO_FATAL_FAILURE(SendOnceAllAreOnOneLink(helper, 3, HelperDouble::Frame("not a dictionary")));
    ASSERT_TRUE(replies.WaitFor(3));
    auto seen = replies.All();
    EXPECT_FALSE(seen[0].mIsError);
    EXPECT_FALSE(seen[0].mHasMessage);
    EXPECT_TRUE(seen[1].mIsError);
    EXPECT_EQ(seen[1].mError, Xpc::Error::kOther);
    // Which frame answers which message is no longer known: the link is dropped, and what waited
    // behind the unreadable frame hears of it.
    EXPECT_TRUE(seen[2].mIsError);
    EXPECT_EQ(seen[2].mError, Xpc::Error::kConnectionInterrupted);
    ASSERT_TRUE(events.WaitFor(1));
    EXPECT_EQ(events.All()[0].mError, Xpc::Error::kConnectionInterrupted);
    // The next message reconnects.
    connection->SendMessageWithReply(MakeMessage("AGAIN"), replies.Handler());
    ASSERT_TRUE(replies.WaitFor(4));
    EXPECT_FALSE(replies.All()[3].mIsError);
    EXPECT_EQ(replies.All()[3].mMessage, "fine");
    // The dropped link and the new one make two accepted connections.
    EXPECT_EQ(helper.ConnectionsAccepted(), 2u);
}

// Once both messages are on the link, the service answers the first with an unreadable frame and,
// in the same write, the real reply: it must not pass for the reply of the message sent after it.
TEST_F(XpcLayer, AReplyBehindAnUnreadableFrameAnswersNothingElse)
{
    HelperDouble helper(HelperDouble::XpcSocketPath(kService));
    helper.SetNoReply("FIRST");
    helper.SetNoReply("SECOND");
    ASSERT_TRUE(helper.Start());

    Recorder events;
    Recorder replies;
    auto connection = Open(events);
    connection->SendMessageWithReply(MakeMessage("FIRST"), replies.Handler());
    connection->SendMessageWithReply(MakeMessage("SECOND"), replies.Handler());
    // Both frames go in one write, so the real reply is already buffered when the reader drops the
    // link over the first frame.
    ASSERT_NO_FATAL_FAILURE(SendOnceAllAreOnOneLink(
        helper, 2,
        HelperDouble::Frame("not a dictionary") + HelperDouble::Frame(HelperDouble::ReplyText("x", "reply to FIRST"))));
    ASSERT_TRUE(replies.WaitFor(2));
    const auto seen = replies.All();
    // FIRST fails with kOther from the unreadable frame. SECOND gets kConnectionInterrupted, not
    // the buffered reply.
    EXPECT_EQ(seen[0].mError, Xpc::Error::kOther);
    EXPECT_TRUE(seen[1].mIsError) << seen[1].mMessage;
    EXPECT_EQ(seen[1].mError, Xpc::Error::kConnectionInterrupted);
    // Nothing of the dropped link reaches the event handler as a message either.
    ASSERT_TRUE(events.WaitFor(1));
    for (const Seen& event : events.All())
        EXPECT_TRUE(event.mIsError) << event.mMessage;
}

TEST_F(XpcLayer, UnsolicitedMessagesGoToTheEventHandler)
{
    HelperDouble helper(HelperDouble::XpcSocketPath(kService));
    HelperDouble::Rule rule;
    rule.mPrefix = "WORK";
    rule.mReply = "done";
    // The second notification contains a newline, which must survive as part of the message.
    rule.mNotifications = {"step 1", "step\n2"};
    rule.mDelayMs = 30;
    helper.AddRule(rule);
    ASSERT_TRUE(helper.Start());
    Recorder events;
    Recorder replies;
    auto connection = Open(events);
    connection->SendMessageWithReply(MakeMessage("WORK"), replies.Handler());
    ASSERT_TRUE(replies.WaitFor(1));
    EXPECT_EQ(replies.All()[0].mMessage, "done");
    // Notifications go to the event handler, not the reply handler, in the order the double sent
    // them.
    ASSERT_TRUE(events.WaitFor(2));
    EXPECT_EQ(events.All()[0].mMessage, "step 1");
    EXPECT_EQ(events.All()[1].mMessage, "step\n2");
    EXPECT_NE(events.All()[0].mThread, std::this_thread::get_id());

    // A notification pushed while no request is pending also reaches the event handler.
    helper.Notify("pushed");
    ASSERT_TRUE(events.WaitFor(3));
    EXPECT_FALSE(events.All()[2].mIsError);
    EXPECT_EQ(events.All()[2].mMessage, "pushed");
}

TEST_F(XpcLayer, CancelTellsTheEventHandlerThenEveryOutstandingReply)
{
    HelperDouble helper(HelperDouble::XpcSocketPath(kService));
    helper.SetNoReply("HANG");
    ASSERT_TRUE(helper.Start());
    Recorder events;
    Recorder replies;
    auto connection = Open(events);
    connection->SendMessageWithReply(MakeMessage("HANG 1"), replies.Handler());
    connection->SendMessageWithReply(MakeMessage("HANG 2"), replies.Handler());
    // Waits until the double holds both messages, so both replies are outstanding when Cancel
    // runs.
    ASSERT_TRUE(helper.WaitForMessages(2, 5000));

    auto start = std::chrono::steady_clock::now();
    connection->Cancel();
    ASSERT_TRUE(replies.WaitFor(2));
    ASSERT_TRUE(events.WaitFor(1));
    // The bound shows that Cancel does not wait on the silent service.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    for (const auto& reply : replies.All())
        EXPECT_EQ(reply.mError, Xpc::Error::kConnectionInvalid);
    EXPECT_EQ(events.All()[0].mError, Xpc::Error::kConnectionInvalid);
    // Whoever wakes from a failed reply finds the connection already marked as gone.
    EXPECT_LT(events.All()[0].mSequence, replies.All()[0].mSequence);

    // After the cancel a message fails the same way and reaches nobody.
    connection->SendMessageWithReply(MakeMessage("HANG 3"), replies.Handler());
    ASSERT_TRUE(replies.WaitFor(3));
    EXPECT_EQ(replies.All()[2].mError, Xpc::Error::kConnectionInvalid);
    connection->Cancel(); // twice is harmless
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(events.Count(), 1u);
    // Only the two messages sent before the cancel reached the double.
    EXPECT_EQ(helper.MessageCount(), 2u);
}

TEST_F(XpcLayer, DestroyingAnswersEveryHandler)
{
    HelperDouble helper(HelperDouble::XpcSocketPath(kService));
    helper.SetNoReply("HANG");
    ASSERT_TRUE(helper.Start());
    Recorder events;
    Recorder replies;
    {
        auto connection = Open(events);
        connection->SendMessageWithReply(MakeMessage("HANG"), replies.Handler());
        // Once the double holds the message, the scope ends and drops the only reference while the
        // reply is still pending.
        ASSERT_TRUE(helper.WaitForMessages(1, 5000));
    }
    // The destructor waited for the thread: nothing is left to come.
    ASSERT_EQ(replies.Count(), 1u);
    EXPECT_EQ(replies.All()[0].mError, Xpc::Error::kConnectionInvalid);
    ASSERT_EQ(events.Count(), 1u);
    EXPECT_EQ(events.All()[0].mError, Xpc::Error::kConnectionInvalid);
}

TEST_F(XpcLayer, PeerGoneInterruptsAndTheNextMessageReconnects)
{
    HelperDouble helper(HelperDouble::XpcSocketPath(kService));
    // DROP makes the double close the link, so the pending reply fails with
    // kConnectionInterrupted.
    helper.SetDrop("DROP");
    helper.SetReply("GETVERSION", "2.0");
    ASSERT_TRUE(helper.Start());
    Recorder events;
    Recorder replies;
    auto connection = Open(events);
    connection->SendMessageWithReply(MakeMessage("DROP"), replies.Handler());
    ASSERT_TRUE(replies.WaitFor(1));
    EXPECT_EQ(replies.All()[0].mError, Xpc::Error::kConnectionInterrupted);
    ASSERT_TRUE(events.WaitFor(1));
    EXPECT_EQ(events.All()[0].mError, Xpc::Error::kConnectionInterrupted);

    connection->SendMessageWithReply(MakeMessage("GETVERSION"), replies.Handler());
    ASSERT_TRUE(replies.WaitFor(2));
    EXPECT_FALSE(replies.All()[1].mIsError);
    EXPECT_EQ(replies.All()[1].mMessage, "2.0");
    // The reconnect is the double's second accepted connection.
    EXPECT_EQ(helper.ConnectionsAccepted(), 2u);

    // The service going away while idle is told too.
    helper.DropConnections();
    ASSERT_TRUE(events.WaitFor(2));
    EXPECT_EQ(events.All()[1].mError, Xpc::Error::kConnectionInterrupted);
}

TEST_F(XpcLayer, OversizedFrameDropsTheLink)
{
    HelperDouble helper(HelperDouble::XpcSocketPath(kService));
    HelperDouble::Rule huge;
    huge.mPrefix = "HUGE";
    huge.mAction = HelperDouble::Action::kRaw;
    // A header announcing one byte more than kMaxFrameLength, followed by the start of a body, so
    // the client must reject the frame on its length.
    std::uint32_t length = Xpc::kMaxFrameLength + 1;
    huge.mReply.assign(reinterpret_cast<const char*>(&length), sizeof(length));
    huge.mReply += "source:x\nmessage:";
    helper.AddRule(huge);
    helper.SetReply("OK", "fine");
    ASSERT_TRUE(helper.Start());
    Recorder events;
    Recorder replies;
    auto connection = Open(events);
    connection->SendMessageWithReply(MakeMessage("HUGE"), replies.Handler());
    ASSERT_TRUE(replies.WaitFor(1));
    // The oversized frame is handled like a lost link, so the next send reconnects and succeeds.
    EXPECT_EQ(replies.All()[0].mError, Xpc::Error::kConnectionInterrupted);
    connection->SendMessageWithReply(MakeMessage("OK"), replies.Handler());
    ASSERT_TRUE(replies.WaitFor(2));
    EXPECT_EQ(replies.All()[1].mMessage, "fine");
}

TEST_F(XpcLayer, PrivilegedConnectionToARootService)
{
    // IsPeerAllowed admits only uid 0 to a privileged connection, so only a root service can
    // answer here.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs a root-owned service";
    HelperDouble helper(HelperDouble::XpcSocketPath(kService));
    helper.SetReply("GETVERSION", "1.0.0");
    ASSERT_TRUE(helper.Start());
    Recorder events;
    Recorder replies;
    auto connection = Open(events, Xpc::kMachServicePrivileged);
    EXPECT_TRUE(connection->IsPrivileged());
    connection->SendMessageWithReply(MakeMessage("GETVERSION"), replies.Handler());
    ASSERT_TRUE(replies.WaitFor(1));
    EXPECT_EQ(replies.All()[0].mMessage, "1.0.0");
}

TEST_F(XpcLayer, PrivilegedConnectionRefusesAServiceOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "starting a service as another user needs root";
    // The folder is opened to all users so that the service, running as uid 65534, can create its
    // socket there.
    ASSERT_EQ(::chmod(mDir.Path().c_str(), 0777), 0);
    testsupport::HelperDoubleProcess helper;
    std::string error;
    ASSERT_TRUE(helper.Start(
        {"--xpc", kService, "--xpc-dir", mDir.Path(), "--uid", "65534", "--reply", "GETVERSION=1.0.0"}, &error))
        << error;

    Recorder events;
    Recorder replies;
    auto privileged = Open(events, Xpc::kMachServicePrivileged);
    privileged->SendMessageWithReply(MakeMessage("GETVERSION"), replies.Handler());
    ASSERT_TRUE(replies.WaitFor(1));
    // The service runs as 65534, so the privileged connection refuses it and becomes invalid.
    EXPECT_EQ(replies.All()[0].mError, Xpc::Error::kConnectionInvalid);
    ASSERT_TRUE(events.WaitFor(1));
    EXPECT_EQ(events.All()[0].mError, Xpc::Error::kConnectionInvalid);

    // The same service answers a connection that is not privileged.
    Recorder otherEvents;
    Recorder otherReplies;
    auto plain = Open(otherEvents);
    plain->SendMessageWithReply(MakeMessage("GETVERSION"), otherReplies.Handler());
    ASSERT_TRUE(otherReplies.WaitFor(1));
    EXPECT_FALSE(otherReplies.All()[0].mIsError);
    EXPECT_EQ(otherReplies.All()[0].mMessage, "1.0.0");
}

TEST_F(XpcLayer, TheLastReferenceMayGoInsideAHandler)
{
    HelperDouble helper(HelperDouble::XpcSocketPath(kService));
    helper.SetReply("", "x");
    ASSERT_TRUE(helper.Start());
    Recorder events;
    Recorder replies;
    // The connection is kept in a shared holder that the handler captures, so the handler can drop
    // the last reference while it runs on the connection's thread.
    auto holder = std::make_shared<std::shared_ptr<Xpc::Connection>>(Open(events));
    Xpc::Handler record = replies.Handler();
    (*holder)->SendMessageWithReply(MakeMessage("one"), [holder, record](const Xpc::Object& reply) {
        holder->reset(); // the connection ends on its own thread
        record(reply);
    });
    ASSERT_TRUE(replies.WaitFor(1));
    EXPECT_EQ(replies.All()[0].mMessage, "x");
    ASSERT_TRUE(events.WaitFor(1));
    // Dropping the last reference ends the connection, which the event handler sees as
    // kConnectionInvalid.
    EXPECT_EQ(events.All()[0].mError, Xpc::Error::kConnectionInvalid);
}

TEST(XpcConnection, NoConnectionWithoutItsWakePipe)
{
    // A connection whose thread could not be woken would ignore Cancel for ever: none is made.
    const int result = testsupport::InChildWithFullDescriptorTable([] {
        // Inside a child whose descriptor table is full, creation must fail. Exit code 1 marks a
        // connection made anyway, and 2 marks none made after descriptors 3 to 63 are closed.
        std::shared_ptr<Xpc::Connection> connection = Xpc::Connection::CreateMachServiceConnection(kService, 0);
        if (connection)
            ::_exit(1);
        // Once descriptors are free again, connections are made as before.
        for (int fd = 3; fd < 64; ++fd)
            ::close(fd);
        return Xpc::Connection::CreateMachServiceConnection(kService, 0) ? 0 : 2;
    });
    EXPECT_EQ(result, 0);
}
