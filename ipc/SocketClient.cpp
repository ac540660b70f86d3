#include "ipc/SocketClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <vector>

#include "basictools/ThreadTools.h"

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

SocketClient::SocketClient(const std::string& inName, const std::string& inService, NotificationCallback inCallback,
                           std::uint32_t inTimeoutMs, bool inConnectNow, bool inPrivileged)
    : IMessageClient(inName, inService), mTimeoutMs(inTimeoutMs), mCallback(std::move(inCallback)),
      mPrivileged(inPrivileged)
{
    // The pipe exists before the worker that waits on it.
    mWake.Open();
    mWorker = std::thread([this] { Run(); });
    if (inConnectNow)
        EnsureConnected();
}

SocketClient::~SocketClient()
{
    mStop.exchange(true);
    mWake.Wake();
    if (mPendingResult.valid())
    {
        std::future<IPCErrorCode> pending = std::move(mPendingResult);
        pending.wait();
    }
    if (mWorker.joinable())
        mWorker.join();
    CloseSocket();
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

bool SocketClient::WokenToStop()
{
    mWake.Drain();
    return mStop.load();
}

bool SocketClient::TimedOut(Clock::time_point inStart) const
{
    return Clock::now() - inStart >= std::chrono::milliseconds(mTimeoutMs);
}

Clock::time_point SocketClient::Deadline(Clock::time_point inStart) const
{
    return inStart + std::chrono::milliseconds(mTimeoutMs);
}

int SocketClient::WaitLimitMs(Clock::time_point inDeadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(inDeadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, std::min<long long>(kWaitMs, left)));
}

void SocketClient::DropSocket(bool inSocketLockHeld)
{
    if (inSocketLockHeld)
        mSocket.Reset();
    else
        CloseSocket();
}

void SocketClient::CloseSocket()
{
    if (!mSocket.IsOpen())
        return;
    mClosing.exchange(true);
    mWake.Wake();
    std::lock_guard<std::mutex> lock(mSocketLock);
    mSocket.Reset();
    mClosing.exchange(false);
}

int SocketClient::WaitOn(int inFirst, int inSecond, bool inWrite, int inLimitMs)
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

IPCErrorCode SocketClient::Connect()
{
    std::lock_guard<std::mutex> lock(mStateLock);
    return ConnectLocked();
}

IPCErrorCode SocketClient::ConnectLocked()
{
    CloseSocket();
    Platform::ConnectOptions options;
    options.mNonBlocking = true;
    // Anyone may create a socket in /tmp: only a peer that may be the service is accepted.
    const bool privileged = mPrivileged;
    options.mAcceptPeer = [privileged](uid_t inPeer) { return IsPeerAllowed(inPeer, ::geteuid(), privileged); };
    Platform::Descriptor connected = Platform::ConnectUnixSocket(GetSocketPath(), options);
    if (!connected.IsOpen())
        return IPCErrorCode(IPCErrorCode::kConnectionError);
    mSocket = std::move(connected);
    return IPCErrorCode::NoError();
}

std::pair<IPCErrorCode, bool> SocketClient::EnsureConnected()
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

void SocketClient::Queue(const std::string& inMessage, bool inWantsReply)
{
    mRequest.mPromise = std::promise<IPCErrorCode>();
    mPendingResult = mRequest.mPromise.get_future();
    mRequest.mName = mName;
    mRequest.mMessage = inMessage;
    mRequest.mWantsReply = inWantsReply;
    mRequestPending.exchange(true);
    mWake.Wake();
}

IPCErrorCode SocketClient::ReadyToQueue(bool inEnsureConnected)
{
    const IPCErrorCode refusal = mPendingResult.valid() ? IPCErrorCode(IPCErrorCode::kBusy) : IPCErrorCode();
    return CheckBeforeSend(refusal, inEnsureConnected);
}

IPCErrorCode SocketClient::Send(const std::string& inMessage, bool inEnsureConnected)
{
    IPCErrorCode ready = ReadyToQueue(inEnsureConnected);
    if (ready.IsError())
        return ready;
    Queue(inMessage, false);
    std::future<IPCErrorCode> pending = std::move(mPendingResult);
    return pending.get();
}

IPCErrorCode SocketClient::SendRequest(const std::string& inMessage, bool inEnsureConnected)
{
    IPCErrorCode ready = ReadyToQueue(inEnsureConnected);
    if (ready.IsError())
        return ready;
    Queue(inMessage, true);
    return IPCErrorCode::NoError();
}

IPCErrorCode SocketClient::WaitReply(std::string& outReply)
{
    if (!mPendingResult.valid())
        return IPCErrorCode(IPCErrorCode::kNoPendingRequest);
    std::future<IPCErrorCode> pending = std::move(mPendingResult);
    IPCErrorCode result = pending.get();
    outReply = mReplyText;
    return result;
}

IPCErrorCode SocketClient::SendFrame(const std::string& inText)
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

SocketClient::Incoming SocketClient::ReceiveFrame(Clock::time_point inDeadline, bool inSocketLockHeld)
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

void SocketClient::Serve(Request& ioRequest)
{
    std::string text = std::string(kSourceKey) + ":" + ioRequest.mName + "\n" + kReplyKey + ":" +
                       (ioRequest.mWantsReply ? "1" : "0") + "\n" + kMessageKey + ":" + ioRequest.mMessage;
    if (ioRequest.mWantsReply)
        mReplyText.clear();
    IPCErrorCode result = SendFrame(text);
    if (ioRequest.mWantsReply && !result.IsError())
        result = AwaitReply();
    ioRequest.mPromise.set_value(result);
}

IPCErrorCode SocketClient::AwaitReply()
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
            mReplyText = incoming.mText;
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

bool SocketClient::ServeRequest()
{
    std::lock_guard<std::mutex> state(mStateLock);
    if (!mSocket.IsOpen())
    {
        // Nothing connects on the worker's side: a request without a socket fails at once.
        if (mRequestPending.exchange(false))
        {
            Request request = std::move(mRequest);
            request.mPromise.set_value(IPCErrorCode(IPCErrorCode::kConnectionError));
        }
        return false;
    }
    if (mRequestPending.exchange(false))
    {
        Request request = std::move(mRequest);
        Serve(request);
    }
    return true;
}

std::size_t SocketClient::BacklogCost(const std::string& inText)
{
    return inText.size() + sizeof(std::string);
}

bool SocketClient::BacklogFull() const
{
    return mBacklogBytes >= kMaxFrameLength;
}

bool SocketClient::DeliverBacklog()
{
    for (int i = 0; i < kFramesPerTurn && !mBacklog.empty(); ++i)
    {
        const std::string text = std::move(mBacklog.front());
        mBacklog.pop_front();
        mBacklogBytes -= BacklogCost(text);
        mCallback(text);
    }
    return !mBacklog.empty();
}

bool SocketClient::MustStopReading() const
{
    return mStop.load() || mClosing.load() || mRequestPending.load();
}

void SocketClient::ReceiveNotifications()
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
    for (const std::string& text : texts)
        mCallback(text);
}

void SocketClient::Run()
{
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
    {
        Request request = std::move(mRequest);
        request.mPromise.set_value(IPCErrorCode(IPCErrorCode::kBusy));
    }
}

} // namespace IPC
} // namespace Velmora
