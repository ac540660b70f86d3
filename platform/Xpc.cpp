#include "platform/Xpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Velmora {
namespace Platform {
namespace Xpc {

const char* const kSocketFolderVariable = "UPDATER_XPC_SOCKET_DIR";

namespace {

std::mutex& FolderMutex()
{
    static std::mutex m;
    return m;
}

std::string& FolderOverride()
{
    static std::string folder;
    return folder;
}

std::string WithSlash(std::string inFolder)
{
    if (!inFolder.empty() && inFolder.back() != '/')
        inFolder += '/';
    return inFolder;
}

void SetNonBlocking(int inFd)
{
    int flags = ::fcntl(inFd, F_GETFL, 0);
    if (flags >= 0)
        ::fcntl(inFd, F_SETFL, flags | O_NONBLOCK);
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
    {
        std::lock_guard<std::mutex> lock(FolderMutex());
        if (!FolderOverride().empty())
            return FolderOverride();
    }
    const char* env = std::getenv(kSocketFolderVariable);
    if (env != nullptr && *env != '\0')
        return WithSlash(env);
    return "/var/run/";
}

void SetServiceSocketFolder(const std::string& inFolder)
{
    std::lock_guard<std::mutex> lock(FolderMutex());
    FolderOverride() = WithSlash(inFolder);
}

std::string GetServiceSocketPath(const std::string& inServiceName)
{
    return GetServiceSocketFolder() + inServiceName;
}

bool GetPeerUid(int inSocket, uid_t& outUid)
{
    struct ucred credentials;
    socklen_t length = sizeof(credentials);
    std::memset(&credentials, 0, sizeof(credentials));
    if (::getsockopt(inSocket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials))
        return false;
    outUid = credentials.uid;
    return true;
}

bool IsPeerAllowed(uid_t inPeerUid, bool inPrivileged)
{
    return !inPrivileged || inPeerUid == 0;
}

// ---- Dictionary ----

void Dictionary::SetString(const std::string& inKey, const std::string& inValue)
{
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
    std::string text = "source:";
    std::string source;
    inMessage.GetString("source", source);
    text += source;
    text += "\nreply:";
    text += inReplyExpected ? "1" : "0";
    text += '\n';
    for (const auto& entry : inMessage.mValues)
    {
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
    std::size_t pos = 0;
    bool first = true;
    while (pos < inText.size())
    {
        std::size_t lineEnd = inText.find('\n', pos);
        std::size_t colon = inText.find(':', pos);
        if (colon == std::string::npos || (lineEnd != std::string::npos && lineEnd < colon))
            return false;
        std::string key = inText.substr(pos, colon - pos);
        if (first && key != "source")
            return false;
        first = false;
        if (key == "message" || key == "notif")
        {
            outDictionary.SetData("message", inText.substr(colon + 1));
            outIsNotification = key == "notif";
            return true;
        }
        std::size_t valueEnd = lineEnd == std::string::npos ? inText.size() : lineEnd;
        outDictionary.SetString(key, inText.substr(colon + 1, valueEnd - colon - 1));
        pos = lineEnd == std::string::npos ? inText.size() : lineEnd + 1;
    }
    return !first;
}

std::string Codec::Frame(const std::string& inText)
{
    std::uint32_t length = static_cast<std::uint32_t>(inText.size());
    std::string frame(sizeof(length), '\0');
    std::memcpy(&frame[0], &length, sizeof(length));
    frame += inText;
    return frame;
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

    std::string mName;
    bool mPrivileged = false;

    // Shared with callers, under mLock.
    std::mutex mLock;
    Handler mEventHandler;
    std::deque<Outgoing> mOutgoing;
    bool mResumed = false;
    bool mCancelled = false;
    bool mStop = false;
    int mWakeRead = -1;
    int mWakeWrite = -1;
    std::thread mThread;

    // The connection's thread only.
    Handler mRunHandler;
    int mSocket = -1;
    bool mInvalid = false;
    bool mInvalidDelivered = false;
    std::string mOutBuffer;
    std::string mInBuffer;
    std::deque<Handler> mAwaiting;

    ~Impl()
    {
        if (mSocket >= 0)
            ::close(mSocket);
        if (mWakeRead >= 0)
            ::close(mWakeRead);
        if (mWakeWrite >= 0)
            ::close(mWakeWrite);
    }

    void Wake()
    {
        char byte = 1;
        ssize_t ignored = ::write(mWakeWrite, &byte, 1);
        (void)ignored;
    }

    void DrainWake()
    {
        char buffer[64];
        while (::read(mWakeRead, buffer, sizeof(buffer)) > 0)
        {}
    }

    void CloseSocket()
    {
        if (mSocket >= 0)
            ::close(mSocket);
        mSocket = -1;
        mOutBuffer.clear();
        mInBuffer.clear();
    }

    bool Open()
    {
        std::string path = GetServiceSocketPath(mName);
        sockaddr_un address;
        std::memset(&address, 0, sizeof(address));
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof(address.sun_path))
            return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        // A service whose backlog is full must not hold the thread for long.
        timeval limit{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        {
            ::close(fd);
            return false;
        }
        uid_t peer = 0;
        if (!GetPeerUid(fd, peer) || !IsPeerAllowed(peer, mPrivileged))
        {
            ::close(fd);
            return false;
        }
        SetNonBlocking(fd);
        mSocket = fd;
        return true;
    }

    void FailAll(std::deque<Outgoing>& ioOutgoing, Error inError)
    {
        std::deque<Handler> awaiting;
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
        CallSafely(mRunHandler, Object::MakeError(Error::kConnectionInterrupted));
        std::deque<Outgoing> none;
        FailAll(none, Error::kConnectionInterrupted);
    }

    // False when the link broke.
    bool Flush()
    {
        while (!mOutBuffer.empty())
        {
            ssize_t sent = ::send(mSocket, mOutBuffer.data(), mOutBuffer.size(), MSG_NOSIGNAL);
            if (sent > 0)
            {
                mOutBuffer.erase(0, static_cast<std::size_t>(sent));
                continue;
            }
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            if (sent < 0 && errno == EINTR)
                continue;
            return false;
        }
        return true;
    }

    void Dispatch(const std::string& inText)
    {
        Dictionary dictionary;
        bool notification = false;
        bool decoded = Codec::DecodeFromService(inText, dictionary, notification);
        if (!decoded)
        {
            if (!mAwaiting.empty())
            {
                Handler reply = std::move(mAwaiting.front());
                mAwaiting.pop_front();
                CallSafely(reply, Object::MakeError(Error::kOther));
            }
            return;
        }
        if (!notification && !mAwaiting.empty())
        {
            Handler reply = std::move(mAwaiting.front());
            mAwaiting.pop_front();
            CallSafely(reply, Object::MakeDictionary(std::move(dictionary)));
            return;
        }
        CallSafely(mRunHandler, Object::MakeDictionary(std::move(dictionary)));
    }

    // False when the link broke (peer gone, error or oversized frame).
    bool Receive()
    {
        // One read per wake-up, so a flooding peer cannot hold the thread.
        char buffer[65536];
        bool broken = false;
        ssize_t got = ::recv(mSocket, buffer, sizeof(buffer), 0);
        if (got > 0)
            mInBuffer.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            broken = true; // what came before the end is still delivered
        while (mSocket >= 0 && mInBuffer.size() >= sizeof(std::uint32_t))
        {
            std::uint32_t length = 0;
            std::memcpy(&length, mInBuffer.data(), sizeof(length));
            if (length > kMaxFrameLength)
                return false;
            if (mInBuffer.size() < sizeof(length) + length)
                break;
            std::string text = mInBuffer.substr(sizeof(length), length);
            mInBuffer.erase(0, sizeof(length) + length);
            Dispatch(text);
        }
        return !broken;
    }

    void Run()
    {
        for (;;)
        {
            std::deque<Outgoing> outgoing;
            bool cancelled = false;
            bool stop = false;
            bool resumed = false;
            {
                std::lock_guard<std::mutex> lock(mLock);
                cancelled = mCancelled;
                stop = mStop;
                resumed = mResumed;
                if (resumed || cancelled)
                {
                    outgoing.swap(mOutgoing);
                    if (!mRunHandler)
                        mRunHandler = mEventHandler;
                }
            }
            if (cancelled || mInvalid)
            {
                BecomeInvalid(outgoing);
                if (stop)
                    break;
                WaitFor(-1, false);
                continue;
            }
            if (stop)
                break;
            if (!resumed)
            {
                WaitFor(-1, false);
                continue;
            }
            if (!outgoing.empty())
            {
                if (mSocket < 0 && !Open())
                {
                    mInvalid = true;
                    BecomeInvalid(outgoing);
                    continue;
                }
                for (auto& item : outgoing)
                {
                    mOutBuffer += item.mFrame;
                    if (item.mWantsReply)
                        mAwaiting.push_back(std::move(item.mReply));
                }
                outgoing.clear();
            }
            if (mSocket >= 0 && !Flush())
            {
                Interrupted();
                continue;
            }
            short events = WaitFor(mSocket, !mOutBuffer.empty());
            if (mSocket >= 0 && (events & (POLLIN | POLLHUP | POLLERR)) != 0 && !Receive())
            {
                Interrupted();
                continue;
            }
        }
        // Messages sent from inside the last handlers still get their answer.
        for (;;)
        {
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
        fds[0].fd = mWakeRead;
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
        int ready = ::poll(fds, count, -1);
        if (ready <= 0)
            return 0;
        if (fds[0].revents != 0)
            DrainWake();
        return count == 2 ? fds[1].revents : 0;
    }
};

Connection::Connection(std::shared_ptr<Impl> inImpl) : mImpl(std::move(inImpl)) {}

std::shared_ptr<Connection> Connection::CreateMachServiceConnection(const std::string& inName, std::uint64_t inFlags)
{
    auto impl = std::make_shared<Impl>();
    impl->mName = inName;
    impl->mPrivileged = (inFlags & kMachServicePrivileged) != 0;
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0)
    {
        impl->mWakeRead = fds[0];
        impl->mWakeWrite = fds[1];
    }
    impl->mThread = std::thread([impl] { impl->Run(); });
    return std::shared_ptr<Connection>(new Connection(impl));
}

Connection::~Connection()
{
    Cancel();
    {
        std::lock_guard<std::mutex> lock(mImpl->mLock);
        mImpl->mStop = true;
    }
    mImpl->Wake();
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
        if (mImpl->mCancelled)
            return;
        mImpl->mCancelled = true;
    }
    mImpl->Wake();
}

void Connection::SendMessage(const Dictionary& inMessage)
{
    Impl::Outgoing item;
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

} // namespace Xpc
} // namespace Platform
} // namespace Velmora
