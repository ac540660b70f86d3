/*
 * Talks to a named service over a Unix socket in a configurable folder, using dictionary messages.
 * Callers on any thread queue framed messages and flags under a mutex and write to a wake pipe.
 * One thread per connection does all socket work: it connects at the first send after Resume, then
 * flushes, polls and dispatches. Replies are matched to requests in send order through a queue of
 * reply handlers; notifications, and frames that arrive while nothing awaits, go to the event
 * handler. Every handler runs on that thread, and any exception it throws is swallowed.
 */
#include "platform/Xpc.h"

#include <poll.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Setting.h"
#include "platform/UnixSocket.h"

namespace Velmora {
namespace Platform {
namespace Xpc {

const char* const kSocketFolderVariable = "UPDATER_XPC_SOCKET_DIR";

namespace {

Setting& Folder()
{
    static Setting setting(kSocketFolderVariable, "/var/run/");
    return setting;
}

std::string WithSlash(std::string inFolder)
{
    // Adding the slash lets a service name be appended directly: "/tmp/x" and "/tmp/x/" both give
    // "/tmp/x/svc". An empty folder stays empty, so setting it drops the override.
    if (!inFolder.empty() && inFolder.back() != '/')
        inFolder += '/';
    return inFolder;
}

void CallSafely(const Handler& inHandler, const Object& inObject)
{
    if (!inHandler)
        return;
    try
    {
        inHandler(inObject);
    }
    catch (...)
    {
        // A throwing handler must not take the connection's thread down.
    }
}

} // namespace

std::string GetServiceSocketFolder()
{
    return WithSlash(Folder().Get());
}

void SetServiceSocketFolder(const std::string& inFolder)
{
    Folder().SetOverride(WithSlash(inFolder));
}

std::string GetServiceSocketPath(const std::string& inServiceName)
{
    return GetServiceSocketFolder() + inServiceName;
}

bool GetPeerUid(int inSocket, uid_t& outUid)
{
    return Platform::GetPeerUid(inSocket, outUid);
}

bool IsPeerAllowed(uid_t inPeerUid, bool inPrivileged)
{
    // Only privileged connections are checked, and they accept a peer running as uid 0 alone; any
    // other connection accepts every peer.
    return !inPrivileged || inPeerUid == 0;
}

// ---- Dictionary ----

void Dictionary::SetString(const std::string& inKey, const std::string& inValue)
{
    // Strings and data share one map, so writing a key as data replaces a string stored under that
    // key, and GetString then answers false for it.
    mValues[inKey] = Value{false, inValue};
}

void Dictionary::SetData(const std::string& inKey, const void* inBytes, std::size_t inLength)
{
    mValues[inKey] = Value{true, std::string(static_cast<const char*>(inBytes), inLength)};
}

void Dictionary::SetData(const std::string& inKey, const std::string& inBytes)
{
    mValues[inKey] = Value{true, inBytes};
}

bool Dictionary::GetString(const std::string& inKey, std::string& outValue) const
{
    auto it = mValues.find(inKey);
    if (it == mValues.end() || it->second.mIsData)
        return false;
    outValue = it->second.mBytes;
    return true;
}

bool Dictionary::GetData(const std::string& inKey, std::string& outBytes) const
{
    auto it = mValues.find(inKey);
    if (it == mValues.end() || !it->second.mIsData)
        return false;
    outBytes = it->second.mBytes;
    return true;
}

bool Dictionary::Contains(const std::string& inKey) const
{
    return mValues.count(inKey) != 0;
}

const char* ErrorName(Error inError)
{
    switch (inError)
    {
    case Error::kConnectionInvalid:
        return "connection invalid";
    case Error::kConnectionInterrupted:
        return "connection interrupted";
    case Error::kTerminationImminent:
        return "termination imminent";
    case Error::kOther:
        break;
    }
    return "error";
}

Object Object::MakeDictionary(Dictionary inDictionary)
{
    Object object;
    object.mDictionary = std::move(inDictionary);
    return object;
}

Object Object::MakeError(Error inError)
{
    Object object;
    object.mIsError = true;
    object.mError = inError;
    return object;
}

// ---- Codec ----

std::string Codec::EncodeMessage(const Dictionary& inMessage, bool inReplyExpected)
{
    // The text starts with a "source:" line and a "reply:" flag line, then every other string
    // entry as "key:value" in map order, and ends with the message, which has no newline after it.
    // Example: source "a", message "hi" and no reply give "source:a\nreply:0\nmessage:hi". A
    // source stored as data reads as empty here.
    std::string text = "source:";
    std::string source;
    inMessage.GetString("source", source);
    text += source;
    text += "\nreply:";
    text += inReplyExpected ? "1" : "0";
    text += '\n';
    for (const auto& entry : inMessage.mValues)
    {
        // Data entries other than "message" are not sent, and a caller's own "reply" key gives way
        // to the flag.
        if (entry.first == "source" || entry.first == "message" || entry.first == "reply" || entry.second.mIsData)
            continue;
        text += entry.first;
        text += ':';
        text += entry.second.mBytes;
        text += '\n';
    }
    auto message = inMessage.mValues.find("message");
    if (message != inMessage.mValues.end())
    {
        text += "message:";
        text += message->second.mBytes;
    }
    return text;
}

bool Codec::DecodeFromService(const std::string& inText, Dictionary& outDictionary, bool& outIsNotification)
{
    outDictionary = Dictionary();
    outIsNotification = false;
    // Not a static: a connection let go inside one of its handlers ends on its own thread, maybe
    // while the exit destroys the statics.
    const std::vector<std::string> kRestKeys{"message", "notif"};
    const Walk walk =
        WalkLines(inText, kRestKeys, [&](const std::string& inKey, const std::string& inValue, bool inIsRest) {
            if (!inIsRest)
            {
                outDictionary.SetString(inKey, inValue);
                return;
            }
            // Both "message" and "notif" text are stored as data under "message"; only
            // outIsNotification tells them apart.
            outDictionary.SetData("message", inValue);
            outIsNotification = inKey == "notif";
        });
    // A stop at a line without a colon fails the decode, even though earlier keys are already in
    // the dictionary.
    return walk == Walk::kComplete;
}

// Each line is split at its first colon, and the first key must be "source". A rest key takes
// everything after its colon to the end of the text, newlines included, and ends the walk. A line
// without a colon gives kInvalid when it is the first line and kStopped otherwise; empty text
// gives kInvalid. Example: "source:s\nnotif:a\nb" visits ("source","s") and then ("notif","a\nb")
// as rest, and answers kComplete.
Codec::Walk Codec::WalkLines(const std::string& inText, const std::vector<std::string>& inRestKeys,
                             const LineVisitor& inVisit)
{
    std::size_t pos = 0;
    bool first = true;
    while (pos < inText.size())
    {
        std::size_t lineEnd = inText.find('\n', pos);
        std::size_t colon = inText.find(':', pos);
        // The colon search can find a colon on a later line; lineEnd < colon catches that case.
        if (colon == std::string::npos || (lineEnd != std::string::npos && lineEnd < colon))
            return first ? Walk::kInvalid : Walk::kStopped;
        std::string key = inText.substr(pos, colon - pos);
        if (first && key != "source")
            return Walk::kInvalid;
        first = false;
        if (std::find(inRestKeys.begin(), inRestKeys.end(), key) != inRestKeys.end())
        {
            inVisit(key, inText.substr(colon + 1), true);
            return Walk::kComplete;
        }
        std::size_t valueEnd = lineEnd == std::string::npos ? inText.size() : lineEnd;
        inVisit(key, inText.substr(colon + 1, valueEnd - colon - 1), false);
        pos = lineEnd == std::string::npos ? inText.size() : lineEnd + 1;
    }
    return first ? Walk::kInvalid : Walk::kComplete;
}

std::string Codec::Frame(const std::string& inText)
{
    return EncodeFrame(inText);
}

// ---- Connection ----

struct Connection::Impl
{
    struct Outgoing
    {
        std::string mFrame;
        bool mWantsReply = false;
        Handler mReply;
    };

    // Set before the thread starts and never changed afterwards, so both are read without the
    // lock.
    std::string mName;
    bool mPrivileged = false;

    // Shared with callers, under mLock.
    std::mutex mLock;
    Handler mEventHandler;
    std::deque<Outgoing> mOutgoing;
    // Until Resume, queued messages stay in mOutgoing and the thread only sleeps on the wake pipe.
    bool mResumed = false;
    bool mCancelled = false;
    bool mStop = false;
    WakePipe mWake;
    std::thread mThread;

    // The connection's thread only.
    Handler mRunHandler;
    Descriptor mSocket;
    // mInvalid is set only when a connect fails and is never cleared; mInvalidDelivered limits the
    // invalid event to one delivery.
    bool mInvalid = false;
    bool mInvalidDelivered = false;
    std::string mOutBuffer;
    FrameReader mInput{kMaxFrameLength};
    // Reply handlers, in the order their frames were added to mOutBuffer; the front one takes the
    // next reply frame.
    std::deque<Handler> mAwaiting;

    void Wake() { mWake.Wake(); }

    void CloseSocket()
    {
        // Clearing both buffers with the socket keeps a half-sent or half-read frame from an old
        // link out of the next connection.
        mSocket.Reset();
        mOutBuffer.clear();
        mInput.Clear();
    }

    bool Open()
    {
        ConnectOptions options;
        // A service whose backlog is full must not hold the thread for long.
        options.mSendTimeoutSeconds = 2;
        const bool privileged = mPrivileged;
        options.mAcceptPeer = [privileged](uid_t inPeer) { return IsPeerAllowed(inPeer, privileged); };
        mSocket = ConnectUnixSocket(GetServiceSocketPath(mName), options);
        if (!mSocket.IsOpen())
            return false;
        // connect itself was blocking, bounded by the 2-second send timeout; from here on every
        // send and receive is non-blocking.
        SetNonBlocking(mSocket.Get());
        return true;
    }

    void FailAll(std::deque<Outgoing>& ioOutgoing, Error inError)
    {
        std::deque<Handler> awaiting;
        // The handlers run from a local copy, so mAwaiting is already empty while they run.
        awaiting.swap(mAwaiting);
        for (auto& handler : awaiting)
            CallSafely(handler, Object::MakeError(inError));
        for (auto& outgoing : ioOutgoing)
        {
            if (outgoing.mWantsReply)
                CallSafely(outgoing.mReply, Object::MakeError(inError));
        }
        ioOutgoing.clear();
    }

    // Cancelled or unusable for good: the event handler (once), then every waiter, hears it.
    // The event handler goes first, so that whoever wakes from a failed reply already finds
    // the connection marked as gone.
    void BecomeInvalid(std::deque<Outgoing>& ioOutgoing)
    {
        CloseSocket();
        if (!mInvalidDelivered)
        {
            mInvalidDelivered = true;
            CallSafely(mRunHandler, Object::MakeError(Error::kConnectionInvalid));
        }
        FailAll(ioOutgoing, Error::kConnectionInvalid);
    }

    void Interrupted()
    {
        CloseSocket();
        // Each interruption is delivered, unlike the one-time invalid event. Bytes still in
        // mOutBuffer are dropped, and waiting replies fail with kConnectionInterrupted. The next
        // queued message reconnects.
        CallSafely(mRunHandler, Object::MakeError(Error::kConnectionInterrupted));
        std::deque<Outgoing> none;
        FailAll(none, Error::kConnectionInterrupted);
    }

    // False when the link broke.
    bool Flush()
    {
        // A full socket is no failure: the loop waits until it takes more.
        std::size_t sent = 0;
        // A wait function answering false turns a full socket into kStopped. sent tells how much
        // went through, and the rest stays in mOutBuffer for the next POLLOUT.
        const Transfer result = SendBytes(mSocket, mOutBuffer, sent, [](int) { return false; });
        mOutBuffer.erase(0, sent);
        return result != Transfer::kBroken;
    }

    // False when the link can no longer be trusted: an unreadable frame took the place of a reply.
    bool Dispatch(const std::string& inText)
    {
        Dictionary dictionary;
        bool notification = false;
        bool decoded = Codec::DecodeFromService(inText, dictionary, notification);
        if (!decoded)
        {
            // An unreadable frame is dropped and the link kept when no reply is awaited.
            if (mAwaiting.empty())
                return true;
            Handler reply = std::move(mAwaiting.front());
            mAwaiting.pop_front();
            CallSafely(reply, Object::MakeError(Error::kOther));
            // Whether the frame was that reply is unknown: a reply still to come would answer the
            // next message.
            return false;
        }
        // A notification never takes a reply slot. Any other frame answers the front awaiting
        // reply, and reaches the event handler only when none is awaited.
        if (!notification && !mAwaiting.empty())
        {
            Handler reply = std::move(mAwaiting.front());
            mAwaiting.pop_front();
            CallSafely(reply, Object::MakeDictionary(std::move(dictionary)));
            return true;
        }
        CallSafely(mRunHandler, Object::MakeDictionary(std::move(dictionary)));
        return true;
    }

    // False when the link broke (peer gone, error, oversized or unreadable frame).
    bool Receive()
    {
        // One read per wake-up, so a flooding peer cannot hold the thread; what came before the
        // end is still delivered.
        const bool broken = !mInput.ReceiveOnce(mSocket.Get());
        std::string text;
        while (mSocket.IsOpen())
        {
            const FrameReader::Next next = mInput.TakeFrame(text);
            if (next == FrameReader::Next::kTooLong)
                return false;
            if (next == FrameReader::Next::kNeedMore)
                break;
            if (!Dispatch(text))
                return false;
        }
        return !broken;
    }

    // What the callers have asked for since the last turn.
    struct Requests
    {
        std::deque<Outgoing> mOutgoing;
        bool mCancelled = false;
        bool mStop = false;
        bool mResumed = false;
    };

    Requests TakeRequests()
    {
        Requests requests;
        std::lock_guard<std::mutex> lock(mLock);
        requests.mCancelled = mCancelled;
        requests.mStop = mStop;
        requests.mResumed = mResumed;
        // Outgoing messages move only after Resume or Cancel. The event handler is copied while
        // mRunHandler is still empty, so once a non-empty handler is taken, later SetEventHandler
        // calls do not replace it.
        if (requests.mResumed || requests.mCancelled)
        {
            requests.mOutgoing.swap(mOutgoing);
            if (!mRunHandler)
                mRunHandler = mEventHandler;
        }
        return requests;
    }

    // Sends what is queued (connecting first when needed) and handles what the peer sent.
    void Exchange(std::deque<Outgoing>& ioOutgoing)
    {
        if (!ioOutgoing.empty())
        {
            // Connects only when there is something to send. A failed connect makes the connection
            // invalid for good.
            if (!mSocket.IsOpen() && !Open())
            {
                mInvalid = true;
                BecomeInvalid(ioOutgoing);
                return;
            }
            for (auto& item : ioOutgoing)
            {
                mOutBuffer += item.mFrame;
                if (item.mWantsReply)
                    mAwaiting.push_back(std::move(item.mReply));
            }
            ioOutgoing.clear();
        }
        if (mSocket.IsOpen() && !Flush())
        {
            Interrupted();
            return;
        }
        // POLLOUT is requested only while bytes wait to be sent; without that, a writable socket
        // would end every poll at once. With the socket closed, only the wake pipe is polled.
        short events = WaitFor(mSocket.Get(), !mOutBuffer.empty());
        // POLLHUP and POLLERR also go to Receive, whose recv then meets the end or the error and
        // reports the break.
        if (mSocket.IsOpen() && (events & (POLLIN | POLLHUP | POLLERR)) != 0 && !Receive())
            Interrupted();
    }

    // One turn of the connection's thread; false when the thread ends.
    bool Turn()
    {
        Requests requests = TakeRequests();
        // Cancel takes precedence over everything else. Once the connection is invalid, each later
        // turn fails the newly queued messages and sleeps again until mStop is set.
        if (requests.mCancelled || mInvalid)
        {
            BecomeInvalid(requests.mOutgoing);
            if (requests.mStop)
                return false;
            WaitFor(-1, false);
            return true;
        }
        if (requests.mStop)
            return false;
        if (!requests.mResumed)
        {
            WaitFor(-1, false);
            return true;
        }
        Exchange(requests.mOutgoing);
        return true;
    }

    void Run()
    {
        while (Turn())
        {}
        // Messages sent from inside the last handlers still get their answer.
        for (;;)
        {
            // Repeats until a pass finds nothing, since the handlers of one failed batch may queue
            // more messages.
            std::deque<Outgoing> outgoing;
            {
                std::lock_guard<std::mutex> lock(mLock);
                outgoing.swap(mOutgoing);
            }
            if (outgoing.empty())
                break;
            FailAll(outgoing, Error::kConnectionInvalid);
        }
        CloseSocket();
    }

    // Waits for the wake pipe or the socket; answers the socket's events.
    short WaitFor(int inSocket, bool inWantWrite)
    {
        pollfd fds[2];
        fds[0].fd = mWake.ReadEnd();
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        nfds_t count = 1;
        if (inSocket >= 0)
        {
            fds[1].fd = inSocket;
            fds[1].events = static_cast<short>(POLLIN | (inWantWrite ? POLLOUT : 0));
            fds[1].revents = 0;
            count = 2;
        }
        // No timeout is used. An error or EINTR answers no events, and the next turn checks
        // everything again.
        int ready = ::poll(fds, count, -1);
        if (ready <= 0)
            return 0;
        // Draining the wake bytes lets the next poll block again.
        if (fds[0].revents != 0)
            mWake.Drain();
        return count == 2 ? fds[1].revents : 0;
    }
};

Connection::Connection(std::shared_ptr<Impl> inImpl) : mImpl(std::move(inImpl)) {}

std::shared_ptr<Connection> Connection::CreateMachServiceConnection(const std::string& inName, std::uint64_t inFlags)
{
    auto impl = std::make_shared<Impl>();
    impl->mName = inName;
    impl->mPrivileged = (inFlags & kMachServicePrivileged) != 0;
    // Without its wake pipe the thread could never be woken by Cancel or a new message.
    if (!impl->mWake.Open())
        return nullptr;
    // The thread holds its own reference to Impl, so Impl outlives the Connection when the
    // destructor detaches the thread.
    impl->mThread = std::thread([impl] { impl->Run(); });
    return std::shared_ptr<Connection>(new Connection(impl));
}

Connection::~Connection()
{
    // Cancelling first makes the thread deliver the invalid event and fail pending replies; mStop
    // then ends the thread at that same turn.
    Cancel();
    {
        std::lock_guard<std::mutex> lock(mImpl->mLock);
        mImpl->mStop = true;
    }
    mImpl->Wake();
    // When the last reference is dropped inside a handler, this runs on the connection's thread,
    // which cannot join itself, so it is detached instead.
    if (mImpl->mThread.get_id() == std::this_thread::get_id())
        mImpl->mThread.detach();
    else if (mImpl->mThread.joinable())
        mImpl->mThread.join();
}

void Connection::SetEventHandler(Handler inHandler)
{
    std::lock_guard<std::mutex> lock(mImpl->mLock);
    mImpl->mEventHandler = std::move(inHandler);
}

void Connection::Resume()
{
    {
        std::lock_guard<std::mutex> lock(mImpl->mLock);
        mImpl->mResumed = true;
    }
    mImpl->Wake();
}

void Connection::Cancel()
{
    {
        std::lock_guard<std::mutex> lock(mImpl->mLock);
        // Repeated calls wake the thread only once.
        if (mImpl->mCancelled)
            return;
        mImpl->mCancelled = true;
    }
    mImpl->Wake();
}

void Connection::SendMessage(const Dictionary& inMessage)
{
    Impl::Outgoing item;
    // Encoding and framing happen on the caller's thread outside the lock; only the queue push is
    // locked.
    item.mFrame = Codec::Frame(Codec::EncodeMessage(inMessage, false));
    {
        std::lock_guard<std::mutex> lock(mImpl->mLock);
        mImpl->mOutgoing.push_back(std::move(item));
    }
    mImpl->Wake();
}

void Connection::SendMessageWithReply(const Dictionary& inMessage, Handler inReplyHandler)
{
    Impl::Outgoing item;
    item.mFrame = Codec::Frame(Codec::EncodeMessage(inMessage, true));
    item.mWantsReply = true;
    item.mReply = std::move(inReplyHandler);
    {
        std::lock_guard<std::mutex> lock(mImpl->mLock);
        mImpl->mOutgoing.push_back(std::move(item));
    }
    mImpl->Wake();
}

const std::string& Connection::GetName() const
{
    return mImpl->mName;
}

bool Connection::IsPrivileged() const
{
    return mImpl->mPrivileged;
}

std::thread::id Connection::GetHandlerThread() const
{
    // Every handler runs on this thread.
    return mImpl->mThread.get_id();
}

} // namespace Xpc
} // namespace Platform
} // namespace Velmora
