#include "ipc/SocketClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <vector>

#include "basictools/ThreadTools.h"
#include "platform/Xpc.h"

namespace Velmora {
namespace IPC {

namespace {

using Clock = std::chrono::steady_clock;

void SetNonBlocking(int inFd)
{
    int flags = ::fcntl(inFd, F_GETFL, 0);
    if (flags >= 0)
        ::fcntl(inFd, F_SETFL, flags | O_NONBLOCK);
}

bool WouldBlock()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

} // namespace

SocketClient::SocketClient(const std::string& inName, const std::string& inService, NotificationCallback inCallback,
                           std::uint32_t inTimeoutMs, bool inConnectNow, bool inPrivileged)
    : IMessageClient(inName, inService), mTimeoutMs(inTimeoutMs), mCallback(std::move(inCallback)),
      mPrivileged(inPrivileged)
{
    // The pipe exists before the worker that waits on it.
    int fds[2] = {-1, -1};
    if (::pipe(fds) == 0)
    {
        mWakeRead = fds[0];
        mWakeWrite = fds[1];
        SetNonBlocking(mWakeRead);
        SetNonBlocking(mWakeWrite);
        ::fcntl(mWakeRead, F_SETFD, FD_CLOEXEC);
        ::fcntl(mWakeWrite, F_SETFD, FD_CLOEXEC);
    }
    mWorker = std::thread([this] { Run(); });
    if (inConnectNow)
        EnsureConnected();
}

SocketClient::~SocketClient()
{
    mStop.exchange(true);
    Wake();
    if (mPendingResult.valid())
    {
        std::future<IPCErrorCode> pending = std::move(mPendingResult);
        pending.wait();
    }
    if (mWorker.joinable())
        mWorker.join();
    CloseSocket();
    if (mWakeRead >= 0)
        ::close(mWakeRead);
    if (mWakeWrite >= 0)
        ::close(mWakeWrite);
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

void SocketClient::Wake()
{
    if (mWakeWrite < 0)
        return;
    char byte = 1;
    ssize_t ignored = ::write(mWakeWrite, &byte, 1);
    (void)ignored;
}

void SocketClient::DrainWake()
{
    if (mWakeRead < 0)
        return;
    char buffer[8];
    while (::read(mWakeRead, buffer, sizeof(buffer)) == static_cast<ssize_t>(sizeof(buffer)))
    {}
}

bool SocketClient::WokenToStop()
{
    DrainWake();
    return mStop.load();
}

void SocketClient::CloseSocket()
{
    if (mSocket.load() < 0)
        return;
    mClosing.exchange(true);
    Wake();
    std::lock_guard<std::mutex> lock(mSocketLock);
    int fd = mSocket.exchange(-1);
    if (fd >= 0)
        ::close(fd);
    mClosing.exchange(false);
}

int SocketClient::WaitOn(int inFirst, int inSecond, bool inWrite)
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
    int ready = ::poll(fds, count, 50);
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
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return IPCErrorCode(IPCErrorCode::kConnectionError);
    SetNonBlocking(fd);

    std::string path = GetSocketPath();
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    address.sun_path[path.size()] = '\0';
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
    {
        ::close(fd);
        return IPCErrorCode(IPCErrorCode::kConnectionError);
    }
    // Anyone may create a socket in /tmp: only a peer that may be the service is accepted.
    uid_t peer = 0;
    if (!Platform::Xpc::GetPeerUid(fd, peer) || !IsPeerAllowed(peer, ::geteuid(), mPrivileged))
    {
        ::close(fd);
        return IPCErrorCode(IPCErrorCode::kConnectionError);
    }
    mSocket.store(fd);
    return IPCErrorCode::NoError();
}

std::pair<IPCErrorCode, bool> SocketClient::EnsureConnected()
{
    std::lock_guard<std::mutex> lock(mStateLock);
    int fd = mSocket.load();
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
    Wake();
}

IPCErrorCode SocketClient::ReadyToQueue(bool inEnsureConnected)
{
    if (mPendingResult.valid())
        return IPCErrorCode(IPCErrorCode::kBusy);
    if (inEnsureConnected)
        return EnsureConnected().first;
    return IPCErrorCode::NoError();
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
    std::string frame(4, '\0');
    frame += inText;
    std::uint32_t length = static_cast<std::uint32_t>(inText.size());
    std::memcpy(&frame[0], &length, sizeof(length));

    auto start = Clock::now();
    std::size_t offset = 0;
    while (offset < frame.size())
    {
        int fd = mSocket.load();
        ssize_t sent = ::send(fd, frame.data() + offset, frame.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0)
        {
            offset += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent == 0 || !WouldBlock())
        {
            CloseSocket();
            return IPCErrorCode(IPCErrorCode::kConnectionError);
        }
        const int ready = WaitOn(fd, mWakeRead, true);
        if (ready == 2 && WokenToStop())
            return IPCErrorCode(IPCErrorCode::kBusy);
        if (ready != 1 && Clock::now() - start >= std::chrono::milliseconds(mTimeoutMs))
        {
            CloseSocket();
            return IPCErrorCode(IPCErrorCode::kTimeout);
        }
    }
    return IPCErrorCode::NoError();
}

IPCErrorCode SocketClient::ReceiveFrame(std::string& outText, bool& outNotification, bool& outReceived)
{
    outReceived = false;
    outNotification = false;
    const auto start = Clock::now();
    bool waited = false;
    // Reads exactly inCount bytes once the frame has begun; code 0, 2 or 3.
    auto readExactly = [&](char* outBytes, std::size_t inCount, std::size_t inHave, bool inMayBeEmpty,
                           bool& outNothing) -> IPCErrorCode {
        outNothing = false;
        std::size_t have = inHave;
        while (have < inCount)
        {
            int fd = mSocket.load();
            ssize_t got = ::recv(fd, outBytes + have, inCount - have, MSG_DONTWAIT);
            if (got > 0)
            {
                have += static_cast<std::size_t>(got);
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got == 0 || !WouldBlock())
            {
                CloseSocket();
                return IPCErrorCode(IPCErrorCode::kConnectionError);
            }
            if (inMayBeEmpty && have == 0)
            {
                outNothing = true;
                return IPCErrorCode::NoError();
            }
            if (waited && Clock::now() - start >= std::chrono::milliseconds(mTimeoutMs))
            {
                CloseSocket();
                return IPCErrorCode(IPCErrorCode::kTimeout);
            }
            if (WaitOn(fd, mWakeRead, false) == 2 && WokenToStop())
            {
                // The rest of the frame will never be read: the stream is out of step.
                CloseSocket();
                return IPCErrorCode(IPCErrorCode::kBusy);
            }
            waited = true;
        }
        return IPCErrorCode::NoError();
    };

    char lengthBytes[4];
    bool nothing = false;
    IPCErrorCode code = readExactly(lengthBytes, sizeof(lengthBytes), 0, true, nothing);
    if (code.IsError() || nothing)
        return code;
    std::uint32_t length = 0;
    std::memcpy(&length, lengthBytes, sizeof(length));
    if (length == 0)
        return IPCErrorCode::NoError();
    if (length > kMaxFrameLength)
    {
        // The stream cannot be resynchronised after a frame we refuse to read.
        CloseSocket();
        return IPCErrorCode(IPCErrorCode::kMalformedMessage);
    }

    std::string text;
    text.reserve(length);
    char piece[1024];
    while (text.size() < length)
    {
        std::size_t want = std::min<std::size_t>(sizeof(piece), length - text.size());
        code = readExactly(piece, want, 0, false, nothing);
        if (code.IsError())
            return code;
        text.append(piece, want);
    }

    code = ParseFrameText(text, outNotification, outText);
    if (code.IsError())
        return code;
    outReceived = true;
    return IPCErrorCode::NoError();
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

    std::string rest = inText.substr(colon + 1);
    if (!rest.empty() && rest.back() == '\n')
        rest.pop_back();
    std::string joined;
    bool started = false;
    std::size_t start = 0;
    for (;;)
    {
        std::size_t end = rest.find('\n', start);
        std::string line = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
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
    outText = joined;
    return IPCErrorCode::NoError();
}

void SocketClient::Serve(Request& ioRequest)
{
    std::string text = std::string(kSourceKey) + ":" + ioRequest.mName + "\n" + kReplyKey + ":" +
                       (ioRequest.mWantsReply ? "1" : "0") + "\n" + kMessageKey + ":" + ioRequest.mMessage;
    if (!ioRequest.mWantsReply)
    {
        ioRequest.mPromise.set_value(SendFrame(text));
        return;
    }
    mReplyText.clear();
    IPCErrorCode result = SendFrame(text);
    if (result.IsError())
    {
        ioRequest.mPromise.set_value(result);
        return;
    }
    const auto sent = Clock::now();
    for (;;)
    {
        std::string received;
        bool notification = false;
        bool got = false;
        IPCErrorCode code = ReceiveFrame(received, notification, got);
        if (code.IsError())
        {
            result = code;
            break;
        }
        if (!got)
        {
            // The wake pipe too, so that shutting down does not wait for the time-out.
            if (WaitOn(mSocket.load(), mWakeRead, false) == 2)
                DrainWake();
        }
        else if (!notification)
        {
            mReplyText = received;
            result = IPCErrorCode::NoError();
            break;
        }
        else if (mCallback)
        {
            mCallback(received);
        }
        if (Clock::now() - sent >= std::chrono::milliseconds(mTimeoutMs))
        {
            // The reply may still come: on this socket it would answer the next request.
            CloseSocket();
            result = IPCErrorCode(IPCErrorCode::kTimeout);
            break;
        }
        if (mStop.load())
        {
            result = IPCErrorCode(IPCErrorCode::kBusy);
            break;
        }
    }
    ioRequest.mPromise.set_value(result);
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
        std::unique_lock<std::mutex> state(mStateLock);
        if (mSocket.load() < 0)
        {
            // Nothing connects on the worker's side: a request without a socket fails at once.
            if (mRequestPending.exchange(false))
            {
                Request request = std::move(mRequest);
                request.mPromise.set_value(IPCErrorCode(IPCErrorCode::kConnectionError));
            }
            state.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (mRequestPending.exchange(false))
        {
            Request request = std::move(mRequest);
            Serve(request);
        }
        while (mSocket.load() >= 0)
        {
            std::string received;
            bool notification = false;
            bool got = false;
            IPCErrorCode code = ReceiveFrame(received, notification, got);
            if (code.IsError() || !got)
                break;
            if (notification && mCallback)
                mCallback(received);
        }
        state.unlock();
        if (mRequestPending.load())
            continue;
        std::lock_guard<std::mutex> socketLock(mSocketLock);
        WaitOn(mSocket.load(), mWakeRead, false);
        DrainWake();
    }
    if (mRequestPending.exchange(false))
    {
        Request request = std::move(mRequest);
        request.mPromise.set_value(IPCErrorCode(IPCErrorCode::kBusy));
    }
}

} // namespace IPC
} // namespace Velmora
