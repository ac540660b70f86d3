#include "ipc/SocketClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "basictools/ThreadTools.h"
#include "platform/UnixSocket.h"

namespace Velmora {
namespace IPC {

namespace {

using Clock = std::chrono::steady_clock;
using Platform::Transfer;

bool WouldBlock()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// The value of the last key: without one final line feed and without the empty lines before its text.
std::string MessageLines(std::string inRest)
{
    if (!inRest.empty() && inRest.back() == '\n')
        inRest.pop_back();
    std::string joined;
    bool started = false;
    std::size_t start = 0;
    for (;;)
    {
        std::size_t end = inRest.find('\n', start);
        std::string line = inRest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (started || !line.empty())
        {
            if (started)
                joined += '\n';
            joined += line;
            started = true;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return joined;
}

} // namespace

class SocketClient::Worker
{
public:
    Worker(std::string inPath, NotificationCallback inCallback, std::uint32_t inTimeoutMs, bool inPrivileged);
    ~Worker();

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts the thread, which keeps inSelf until it ends.
    void Start(const std::shared_ptr<Worker>& inSelf);
    // Ends the thread and closes the socket. Called on the thread itself (from the callback), it
    // lets the thread end once the callback has returned.
    void Stop();

    IPCErrorCode Send(const std::string& inName, const std::string& inMessage, bool inEnsureConnected);
    IPCErrorCode SendRequest(const std::string& inName, const std::string& inMessage, bool inEnsureConnected);
    IPCErrorCode WaitReply(std::string& outReply);
    std::pair<IPCErrorCode, bool> EnsureConnected();
    IPCErrorCode Connect();

private:
    // What the worker answers a request: its code and, for a reply, the reply's text.
    struct Outcome
    {
        IPCErrorCode mCode;
        std::string mReply;
    };

    struct Request
    {
        std::string mName;
        std::string mMessage;
        bool mWantsReply = false;
        std::promise<Outcome> mPromise;
    };

    // The request that the callers have outstanding: from its queueing until Send has its result
    // or WaitReply has collected it. Under mCallerLock.
    struct Outstanding
    {
        bool mActive = false;
        bool mFromCallback = false; // queued on the worker, by the callback
        bool mCollecting = false;   // a Send or WaitReply waits for it
        std::future<Outcome> mResult;
    };

    // What one receive pass brought.
    struct Incoming
    {
        IPCErrorCode mCode;
        bool mReceived = false; // a whole frame was read and parsed
        bool mNotification = false;
        std::string mText;
    };

    // Frames of notifications taken in one turn of the worker, so that a flooding peer still lets it
    // see requests and the stop flag.
    static constexpr int kFramesPerTurn = 32;
    static constexpr int kWaitMs = 50;

    bool OnWorker() const { return std::this_thread::get_id() == mWorkerId.load(); }
    IPCErrorCode ConnectLocked();
    void CloseSocket();
    // CloseSocket, or a plain close by the worker that already holds the socket lock.
    void DropSocket(bool inSocketLockHeld);
    // Empties the wake pipe; true when the client is stopping.
    bool WokenToStop();

    // 1 when the first descriptor is ready (writable in write mode, else readable), 2 when the
    // second is readable, 0 neither (inLimitMs at most).
    int WaitOn(int inFirst, int inSecond, bool inWrite, int inLimitMs = kWaitMs);
    // kWaitMs, or less when the deadline comes sooner (0 once it has passed).
    static int WaitLimitMs(Clock::time_point inDeadline);
    // kBusy while a request is outstanding; with inEnsureConnected, the failed connection check.
    IPCErrorCode ReadyToQueue(bool inEnsureConnected);
    bool TimedOut(Clock::time_point inStart) const;
    Clock::time_point Deadline(Clock::time_point inStart) const;
    // Under mCallerLock, with no request outstanding: hands the request to the worker.
    std::future<Outcome> Queue(const std::string& inName, const std::string& inMessage, bool inWantsReply,
                               bool inCollecting);
    // Waits for a request's outcome, serving it first when this thread is the worker; the
    // request is no longer outstanding then.
    IPCErrorCode Collect(std::future<Outcome> inResult, std::string* outReply);
    IPCErrorCode SendFrame(const std::string& inText);
    // Nothing received (no error) when no frame had begun; 3 when a frame begun is not whole by
    // the deadline. With the socket lock held, a thread waiting to close the socket ends the wait
    // for the rest of a frame.
    Incoming ReceiveFrame(Clock::time_point inDeadline, bool inSocketLockHeld);
    void Serve(Request& ioRequest);
    IPCErrorCode AwaitReply(std::string& outReply);
    // The queued request, taken from the callers' side.
    Request TakeRequest();
    // Serves a queued request under the state lock; false when there is no socket.
    bool ServeRequest();
    // What a kept notification counts against kMaxFrameLength.
    static std::size_t BacklogCost(const std::string& inText);
    // A reply wait takes no more notifications once those kept weigh a frame of the largest size.
    bool BacklogFull() const;
    // Hands a text to the callback, with no lock held, unless the client has gone.
    void Deliver(const std::string& inText);
    // Hands at most kFramesPerTurn kept notifications to the callback; true when some are left (a
    // stopping worker drops them).
    bool DeliverBacklog();
    // Stop, a close or a request ends a run of notification frames.
    bool MustStopReading() const;
    // Under the socket lock only: waits for the socket or the wake pipe, then takes at most
    // kFramesPerTurn notification frames and hands them to the callback after letting go.
    void ReceiveNotifications();
    void Run();

    const std::string mPath;
    Platform::Descriptor mSocket;
    Platform::WakePipe mWake;
    const std::uint32_t mTimeoutMs;
    const NotificationCallback mCallback;
    const bool mPrivileged;
    Request mRequest;
    std::atomic<bool> mRequestPending{false};
    std::atomic<bool> mStop{false};
    // The client was destroyed from the callback: the thread ends on its own.
    std::atomic<bool> mOrphaned{false};
    std::mutex mCallerLock;
    Outstanding mOutstanding;
    std::thread mThread;
    std::atomic<std::thread::id> mWorkerId{};
    std::mutex mStateLock;
    // Notifications taken during reply waits and not yet handed on; the worker's alone.
    std::deque<std::string> mBacklog;
    std::size_t mBacklogBytes = 0;
    std::mutex mSocketLock;
    std::atomic<bool> mClosing{false};
};

SocketClient::Worker::Worker(std::string inPath, NotificationCallback inCallback, std::uint32_t inTimeoutMs,
                             bool inPrivileged)
    : mPath(std::move(inPath)), mTimeoutMs(inTimeoutMs), mCallback(std::move(inCallback)), mPrivileged(inPrivileged)
{
    // The pipe exists before the worker that waits on it.
    mWake.Open();
}

SocketClient::Worker::~Worker()
{
    CloseSocket();
}

void SocketClient::Worker::Start(const std::shared_ptr<Worker>& inSelf)
{
    mThread = std::thread([inSelf] { inSelf->Run(); });
}

void SocketClient::Worker::Stop()
{
    mStop.exchange(true);
    mWake.Wake();
    if (OnWorker())
    {
        // Destroyed from the callback: the thread cannot wait for itself. It holds this object
        // and ends by itself, the request it has not served answered with 4.
        mOrphaned.exchange(true);
        mThread.detach();
        return;
    }
    std::future<Outcome> pending;
    {
        std::lock_guard<std::mutex> lock(mCallerLock);
        if (mOutstanding.mActive && !mOutstanding.mCollecting)
            pending = std::move(mOutstanding.mResult);
    }
    if (pending.valid())
        pending.wait();
    if (mThread.joinable())
        mThread.join();
    CloseSocket();
}

bool SocketClient::Worker::WokenToStop()
{
    mWake.Drain();
    return mStop.load();
}

bool SocketClient::Worker::TimedOut(Clock::time_point inStart) const
{
    return Clock::now() - inStart >= std::chrono::milliseconds(mTimeoutMs);
}

Clock::time_point SocketClient::Worker::Deadline(Clock::time_point inStart) const
{
    return inStart + std::chrono::milliseconds(mTimeoutMs);
}

int SocketClient::Worker::WaitLimitMs(Clock::time_point inDeadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(inDeadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, std::min<long long>(kWaitMs, left)));
}

void SocketClient::Worker::DropSocket(bool inSocketLockHeld)
{
    if (inSocketLockHeld)
        mSocket.Reset();
    else
        CloseSocket();
}

void SocketClient::Worker::CloseSocket()
{
    if (!mSocket.IsOpen())
        return;
    mClosing.exchange(true);
    mWake.Wake();
    std::lock_guard<std::mutex> lock(mSocketLock);
    mSocket.Reset();
    mClosing.exchange(false);
}

int SocketClient::Worker::WaitOn(int inFirst, int inSecond, bool inWrite, int inLimitMs)
{
    pollfd fds[2];
    nfds_t count = 0;
    int which[2] = {0, 0};
    if (inFirst >= 0)
    {
        fds[count] = pollfd{inFirst, static_cast<short>(inWrite ? POLLOUT : POLLIN), 0};
        which[count++] = 1;
    }
    if (inSecond >= 0)
    {
        fds[count] = pollfd{inSecond, POLLIN, 0};
        which[count++] = 2;
    }
    if (count == 0)
        return 0;
    int ready = ::poll(fds, count, inLimitMs);
    if (ready < 0)
        return errno == EINTR ? (inFirst >= 0 ? 1 : 2) : 0;
    for (nfds_t i = 0; i < count; ++i)
    {
        if (fds[i].revents != 0)
            return which[i];
    }
    return 0;
}

IPCErrorCode SocketClient::Worker::Connect()
{
    std::lock_guard<std::mutex> lock(mStateLock);
    return ConnectLocked();
}

IPCErrorCode SocketClient::Worker::ConnectLocked()
{
    CloseSocket();
    Platform::ConnectOptions options;
    options.mNonBlocking = true;
    // Anyone may create a socket in /tmp: only a peer that may be the service is accepted.
    const bool privileged = mPrivileged;
    options.mAcceptPeer = [privileged](uid_t inPeer) { return IsPeerAllowed(inPeer, ::geteuid(), privileged); };
    Platform::Descriptor connected = Platform::ConnectUnixSocket(mPath, options);
    if (!connected.IsOpen())
        return IPCErrorCode(IPCErrorCode::kConnectionError);
    mSocket = std::move(connected);
    return IPCErrorCode::NoError();
}

std::pair<IPCErrorCode, bool> SocketClient::Worker::EnsureConnected()
{
    std::lock_guard<std::mutex> lock(mStateLock);
    const int fd = mSocket.Get();
    if (fd >= 0)
    {
        char byte = 0;
        ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0 || (got < 0 && WouldBlock()))
            return {IPCErrorCode::NoError(), false};
    }
    return {ConnectLocked(), true};
}

std::future<SocketClient::Worker::Outcome> SocketClient::Worker::Queue(const std::string& inName,
                                                                       const std::string& inMessage, bool inWantsReply,
                                                                       bool inCollecting)
{
    // No request is outstanding, so the worker is done with the last one.
    mRequest.mPromise = std::promise<Outcome>();
    std::future<Outcome> result = mRequest.mPromise.get_future();
    mRequest.mName = inName;
    mRequest.mMessage = inMessage;
    mRequest.mWantsReply = inWantsReply;
    mOutstanding.mActive = true;
    mOutstanding.mFromCallback = OnWorker();
    mOutstanding.mCollecting = inCollecting;
    mRequestPending.exchange(true);
    mWake.Wake();
    return result;
}

IPCErrorCode SocketClient::Worker::ReadyToQueue(bool inEnsureConnected)
{
    {
        std::lock_guard<std::mutex> lock(mCallerLock);
        if (mOutstanding.mActive)
            return IPCErrorCode(IPCErrorCode::kBusy);
    }
    return inEnsureConnected ? EnsureConnected().first : IPCErrorCode::NoError();
}

IPCErrorCode SocketClient::Worker::Collect(std::future<Outcome> inResult, std::string* outReply)
{
    // The worker is the thread that serves requests: from the callback it serves its own here.
    if (OnWorker())
        ServeRequest();
    Outcome outcome = inResult.get();
    {
        std::lock_guard<std::mutex> lock(mCallerLock);
        mOutstanding = Outstanding();
    }
    if (outReply != nullptr)
        *outReply = outcome.mReply;
    return outcome.mCode;
}

IPCErrorCode SocketClient::Worker::Send(const std::string& inName, const std::string& inMessage, bool inEnsureConnected)
{
    IPCErrorCode ready = ReadyToQueue(inEnsureConnected);
    if (ready.IsError())
        return ready;
    std::future<Outcome> result;
    {
        // Checked again: the connection check let the lock go.
        std::lock_guard<std::mutex> lock(mCallerLock);
        if (mOutstanding.mActive)
            return IPCErrorCode(IPCErrorCode::kBusy);
        result = Queue(inName, inMessage, false, true);
    }
    return Collect(std::move(result), nullptr);
}

IPCErrorCode SocketClient::Worker::SendRequest(const std::string& inName, const std::string& inMessage,
                                               bool inEnsureConnected)
{
    IPCErrorCode ready = ReadyToQueue(inEnsureConnected);
    if (ready.IsError())
        return ready;
    std::lock_guard<std::mutex> lock(mCallerLock);
    if (mOutstanding.mActive)
        return IPCErrorCode(IPCErrorCode::kBusy);
    mOutstanding.mResult = Queue(inName, inMessage, true, false);
    return IPCErrorCode::NoError();
}

IPCErrorCode SocketClient::Worker::WaitReply(std::string& outReply)
{
    std::future<Outcome> result;
    {
        std::lock_guard<std::mutex> lock(mCallerLock);
        if (!mOutstanding.mActive)
            return IPCErrorCode(IPCErrorCode::kNoPendingRequest);
        // Another caller's request, or one that is already waited for.
        if (mOutstanding.mCollecting || mOutstanding.mFromCallback != OnWorker())
            return IPCErrorCode(IPCErrorCode::kBusy);
        mOutstanding.mCollecting = true;
        result = std::move(mOutstanding.mResult);
    }
    return Collect(std::move(result), &outReply);
}

IPCErrorCode SocketClient::Worker::SendFrame(const std::string& inText)
{
    const auto start = Clock::now();
    IPCErrorCode stopped(IPCErrorCode::kBusy);
    auto wait = [&](int inFd) {
        const int ready = WaitOn(inFd, mWake.ReadEnd(), true);
        if (ready == 2 && WokenToStop())
            return false;
        if (ready != 1 && TimedOut(start))
        {
            CloseSocket();
            stopped = IPCErrorCode(IPCErrorCode::kTimeout);
            return false;
        }
        return true;
    };
    std::size_t sent = 0;
    switch (Platform::SendBytes(mSocket, Platform::EncodeFrame(inText), sent, wait))
    {
    case Transfer::kBroken:
        CloseSocket();
        return IPCErrorCode(IPCErrorCode::kConnectionError);
    case Transfer::kStopped:
        return stopped;
    case Transfer::kDone:
    case Transfer::kNothing:
        break;
    }
    return IPCErrorCode::NoError();
}

SocketClient::Worker::Incoming SocketClient::Worker::ReceiveFrame(Clock::time_point inDeadline, bool inSocketLockHeld)
{
    Incoming incoming;
    bool waited = false;
    IPCErrorCode stopped;
    auto wait = [&](int inFd) {
        if (waited && Clock::now() >= inDeadline)
        {
            stopped = IPCErrorCode(IPCErrorCode::kTimeout);
            return false;
        }
        // A thread that closes the socket waits for this one to let go of it.
        if ((WaitOn(inFd, mWake.ReadEnd(), false, WaitLimitMs(inDeadline)) == 2 && WokenToStop()) ||
            (inSocketLockHeld && mClosing.load()))
        {
            stopped = IPCErrorCode(IPCErrorCode::kBusy);
            return false;
        }
        waited = true;
        return true;
    };
    auto failed = [&](Transfer inResult) {
        if (inResult != Transfer::kBroken && inResult != Transfer::kStopped)
            return false;
        // The rest of the frame will never be read: the stream is out of step.
        DropSocket(inSocketLockHeld);
        incoming.mCode = inResult == Transfer::kBroken ? IPCErrorCode(IPCErrorCode::kConnectionError) : stopped;
        return true;
    };

    char lengthBytes[Platform::kFrameHeaderLength];
    const Transfer header = Platform::ReceiveExactly(mSocket, lengthBytes, sizeof(lengthBytes), true, wait);
    if (failed(header) || header == Transfer::kNothing)
        return incoming;
    std::uint32_t length = 0;
    std::memcpy(&length, lengthBytes, sizeof(length));
    if (length == 0)
        return incoming;
    if (length > kMaxFrameLength)
    {
        // The stream cannot be resynchronised after a frame we refuse to read.
        DropSocket(inSocketLockHeld);
        incoming.mCode = IPCErrorCode(IPCErrorCode::kMalformedMessage);
        return incoming;
    }
    std::string text(length, '\0');
    if (failed(Platform::ReceiveExactly(mSocket, &text[0], length, false, wait)))
        return incoming;
    incoming.mCode = ParseFrameText(text, incoming.mNotification, incoming.mText);
    incoming.mReceived = !incoming.mCode.IsError();
    return incoming;
}

void SocketClient::Worker::Serve(Request& ioRequest)
{
    std::string text = std::string(kSourceKey) + ":" + ioRequest.mName + "\n" + kReplyKey + ":" +
                       (ioRequest.mWantsReply ? "1" : "0") + "\n" + kMessageKey + ":" + ioRequest.mMessage;
    Outcome outcome;
    outcome.mCode = SendFrame(text);
    if (ioRequest.mWantsReply && !outcome.mCode.IsError())
        outcome.mCode = AwaitReply(outcome.mReply);
    ioRequest.mPromise.set_value(std::move(outcome));
}

IPCErrorCode SocketClient::Worker::AwaitReply(std::string& outReply)
{
    // Every frame read while waiting, begun late or trickled, ends by the request's own deadline.
    const auto deadline = Deadline(Clock::now());
    for (;;)
    {
        if (BacklogFull())
        {
            // Kept notifications weigh a frame of the largest size: reading no more, the reply
            // behind them cannot come in time.
            CloseSocket();
            return IPCErrorCode(IPCErrorCode::kTimeout);
        }
        const Incoming incoming = ReceiveFrame(deadline, false);
        if (incoming.mCode.IsError())
        {
            // An unreadable frame may not have been the reply: the reply still to come would
            // answer the next request.
            CloseSocket();
            return incoming.mCode;
        }
        if (!incoming.mReceived)
        {
            // The wake pipe too, so that shutting down does not wait for the time-out.
            if (WaitOn(mSocket.Get(), mWake.ReadEnd(), false, WaitLimitMs(deadline)) == 2)
                mWake.Drain();
        }
        else if (!incoming.mNotification)
        {
            outReply = incoming.mText;
            return IPCErrorCode::NoError();
        }
        else if (mCallback)
        {
            // Handed on once the state lock is let go, as a callback may call this client.
            mBacklogBytes += BacklogCost(incoming.mText);
            mBacklog.push_back(incoming.mText);
        }
        if (Clock::now() >= deadline)
        {
            // The reply may still come: on this socket it would answer the next request.
            CloseSocket();
            return IPCErrorCode(IPCErrorCode::kTimeout);
        }
        if (mStop.load())
            return IPCErrorCode(IPCErrorCode::kBusy);
    }
}

SocketClient::Worker::Request SocketClient::Worker::TakeRequest()
{
    return std::move(mRequest);
}

bool SocketClient::Worker::ServeRequest()
{
    std::lock_guard<std::mutex> state(mStateLock);
    if (!mSocket.IsOpen())
    {
        // Nothing connects on the worker's side: a request without a socket fails at once.
        if (mRequestPending.exchange(false))
            TakeRequest().mPromise.set_value(Outcome{IPCErrorCode(IPCErrorCode::kConnectionError), std::string()});
        return false;
    }
    if (mRequestPending.exchange(false))
    {
        Request request = TakeRequest();
        Serve(request);
    }
    return true;
}

std::size_t SocketClient::Worker::BacklogCost(const std::string& inText)
{
    return inText.size() + sizeof(std::string);
}

bool SocketClient::Worker::BacklogFull() const
{
    return mBacklogBytes >= kMaxFrameLength;
}

void SocketClient::Worker::Deliver(const std::string& inText)
{
    // A callback has destroyed the client: nothing is handed on after that.
    if (!mOrphaned.load())
        mCallback(inText);
}

bool SocketClient::Worker::DeliverBacklog()
{
    for (int i = 0; i < kFramesPerTurn && !mBacklog.empty(); ++i)
    {
        const std::string text = std::move(mBacklog.front());
        mBacklog.pop_front();
        mBacklogBytes -= BacklogCost(text);
        Deliver(text);
    }
    return !mBacklog.empty();
}

bool SocketClient::Worker::MustStopReading() const
{
    return mStop.load() || mClosing.load() || mRequestPending.load();
}

void SocketClient::Worker::ReceiveNotifications()
{
    std::vector<std::string> texts;
    {
        // Not the state lock: a peer that never stops sending must not keep callers out.
        std::lock_guard<std::mutex> socketLock(mSocketLock);
        if (mClosing.load() || !mSocket.IsOpen())
            return;
        const int ready = WaitOn(mSocket.Get(), mWake.ReadEnd(), false);
        mWake.Drain();
        for (int frames = 0; ready == 1 && frames < kFramesPerTurn && !MustStopReading() && mSocket.IsOpen(); ++frames)
        {
            // Once a frame has begun, its rest must come within the time-out.
            Incoming incoming = ReceiveFrame(Deadline(Clock::now()), true);
            if (incoming.mCode.IsError() || !incoming.mReceived)
                break;
            if (incoming.mNotification && mCallback)
                texts.push_back(std::move(incoming.mText));
        }
    }
    // After the socket lock: a callback may close or reconnect the socket.
    for (const std::string& text : texts)
        Deliver(text);
}

void SocketClient::Worker::Run()
{
    mWorkerId.store(std::this_thread::get_id());
    SetCurrentThreadName("SocketClient");
    while (!mStop.load())
    {
        if (mClosing.load())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const bool connected = ServeRequest();
        // Notifications come in order: new ones are read once those kept during a wait are out.
        const bool backlog = DeliverBacklog();
        if (!connected)
        {
            if (!backlog)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (backlog || mRequestPending.load())
            continue;
        ReceiveNotifications();
    }
    if (mRequestPending.exchange(false))
        TakeRequest().mPromise.set_value(Outcome{IPCErrorCode(IPCErrorCode::kBusy), std::string()});
}

SocketClient::SocketClient(const std::string& inName, const std::string& inService, NotificationCallback inCallback,
                           std::uint32_t inTimeoutMs, bool inConnectNow, bool inPrivileged)
    : IMessageClient(inName, inService),
      mWorker(std::make_shared<Worker>(MakeSocketPath(inService), std::move(inCallback), inTimeoutMs, inPrivileged))
{
    mWorker->Start(mWorker);
    if (inConnectNow)
        EnsureConnected();
}

SocketClient::~SocketClient()
{
    mWorker->Stop();
}

std::string SocketClient::MakeSocketPath(const std::string& inService)
{
    std::string path = std::string(kSocketPrefix) + inService;
    if (path.size() > kMaxSocketPathLength)
        path.resize(kMaxSocketPathLength);
    return path;
}

bool SocketClient::IsPeerAllowed(uid_t inPeerUid, uid_t inOwnUid, bool inPrivileged)
{
    if (inPeerUid == 0)
        return true;
    return !inPrivileged && inPeerUid == inOwnUid;
}

IPCErrorCode SocketClient::Connect()
{
    return mWorker->Connect();
}

std::pair<IPCErrorCode, bool> SocketClient::EnsureConnected()
{
    return mWorker->EnsureConnected();
}

IPCErrorCode SocketClient::Send(const std::string& inMessage, bool inEnsureConnected)
{
    return mWorker->Send(mName, inMessage, inEnsureConnected);
}

IPCErrorCode SocketClient::SendRequest(const std::string& inMessage, bool inEnsureConnected)
{
    return mWorker->SendRequest(mName, inMessage, inEnsureConnected);
}

IPCErrorCode SocketClient::WaitReply(std::string& outReply)
{
    return mWorker->WaitReply(outReply);
}

IPCErrorCode SocketClient::ParseFrameText(const std::string& inText, bool& outNotification, std::string& outText)
{
    const IPCErrorCode malformed(IPCErrorCode::kMalformedMessage);
    std::size_t lineEnd = inText.find('\n');
    if (lineEnd == std::string::npos || lineEnd < 7 || inText.compare(0, 6, kSourceKey) != 0)
        return malformed;
    std::size_t pos = lineEnd + 1;
    std::size_t colon = inText.find(':', pos);
    if (colon == std::string::npos)
        return malformed;
    std::string key = inText.substr(pos, colon - pos);
    if (key == kReplyKey)
    {
        std::size_t valueEnd = inText.find('\n', colon + 1);
        if (valueEnd == std::string::npos)
            return malformed;
        std::string value = inText.substr(colon + 1, valueEnd - colon - 1);
        if (value != "1" && value != "0")
            return malformed;
        pos = valueEnd + 1;
        colon = inText.find(':', pos);
        if (colon == std::string::npos)
            return malformed;
        key = inText.substr(pos, colon - pos);
    }
    if (key == kNotificationKey)
        outNotification = true;
    else if (key == kMessageKey)
        outNotification = false;
    else
        return malformed;

    outText = MessageLines(inText.substr(colon + 1));
    return IPCErrorCode::NoError();
}

} // namespace IPC
} // namespace Velmora
