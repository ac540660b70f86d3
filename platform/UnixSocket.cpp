/*
 * Wraps Unix-domain stream sockets for both client and service. Descriptor owns each number and
 * closes it on reset or destruction. ConnectUnixSocket and ListenUnixSocket build the address and
 * apply options before the step that needs them. SendBytes and ReceiveExactly loop over partial
 * transfers, retry on EINTR and ask a caller's wait function what to do when the socket would
 * block. FrameReader cuts a byte stream into length-prefixed texts.
 */
#include "platform/UnixSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Velmora {
namespace Platform {

namespace {

bool WouldBlock()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// False when the path does not fit.
bool MakeAddress(const std::string& inPath, sockaddr_un& outAddress, socklen_t& outLength)
{
    std::memset(&outAddress, 0, sizeof(outAddress));
    outAddress.sun_family = AF_UNIX;
    // The path and its terminating zero must both fit in sun_path, so a path exactly as long as
    // sun_path is refused.
    if (inPath.size() >= sizeof(outAddress.sun_path))
        return false;
    std::memcpy(outAddress.sun_path, inPath.c_str(), inPath.size() + 1);
    // The length counts the fields before sun_path, the path and its zero: a 10-byte path gives
    // that offset plus 11.
    outLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + inPath.size() + 1);
    return true;
}

// Closes without letting the close change errno, which tells the caller why a step failed.
Descriptor Failed(Descriptor& ioFd)
{
    const int saved = errno;
    ioFd.Reset();
    errno = saved;
    return Descriptor();
}

} // namespace

Descriptor& Descriptor::operator=(Descriptor&& ioOther) noexcept
{
    if (this != &ioOther)
        Reset(ioOther.Release());
    return *this;
}

bool Descriptor::Close()
{
    const int fd = Release();
    return fd < 0 || ::close(fd) == 0;
}

void Descriptor::Reset(int inFd)
{
    // exchange swaps the number and takes the old one in one step, so two threads resetting at
    // once never both close the same number.
    const int old = mFd.exchange(inFd);
    if (old >= 0)
        ::close(old);
}

void SetNonBlocking(int inFd)
{
    int flags = ::fcntl(inFd, F_GETFL, 0);
    if (flags >= 0)
        ::fcntl(inFd, F_SETFL, flags | O_NONBLOCK);
}

bool WakePipe::Open()
{
    int fds[2] = {-1, -1};
    // Non-blocking ends keep Wake from stalling on a full pipe and let Drain stop at empty instead
    // of waiting.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    mRead.Reset(fds[0]);
    mWrite.Reset(fds[1]);
    return true;
}

void WakePipe::Close()
{
    mRead.Reset();
    mWrite.Reset();
}

void WakePipe::Wake() const
{
    if (!mWrite.IsOpen())
        return;
    char byte = 1;
    // A byte lost on a full pipe does no harm: the bytes still unread keep the read end readable.
    ssize_t ignored = ::write(mWrite.Get(), &byte, 1);
    (void)ignored;
}

void WakePipe::Drain() const
{
    if (!mRead.IsOpen())
        return;
    char buffer[64];
    while (::read(mRead.Get(), buffer, sizeof(buffer)) > 0)
    {}
}

Descriptor ConnectUnixSocket(const std::string& inPath, const ConnectOptions& inOptions)
{
    sockaddr_un address;
    socklen_t length = 0;
    if (!MakeAddress(inPath, address, length))
        return Descriptor();
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.IsOpen())
        return fd;
    if (inOptions.mNonBlocking)
        SetNonBlocking(fd.Get());
    if (inOptions.mSendTimeoutSeconds > 0)
    {
        timeval limit{inOptions.mSendTimeoutSeconds, 0};
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    }
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
        return Failed(fd);
    uid_t peer = 0;
    // The peer is checked only when a filter is given; a peer whose uid cannot be read is then
    // refused too.
    if (inOptions.mAcceptPeer && (!GetPeerUid(fd.Get(), peer) || !inOptions.mAcceptPeer(peer)))
        return Failed(fd);
    return fd;
}

Descriptor ListenUnixSocket(const std::string& inPath, int inBacklog, std::string& outFailedStep, mode_t inMode)
{
    sockaddr_un address;
    socklen_t length = 0;
    if (!MakeAddress(inPath, address, length))
    {
        outFailedStep = "socket path too long";
        errno = ENAMETOOLONG;
        return Descriptor();
    }
    struct stat info;
    // lstat examines a symbolic link itself rather than its target. Only a leftover socket is
    // removed, so any other file at the path makes bind fail.
    if (::lstat(inPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
        ::unlink(inPath.c_str());
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.IsOpen())
    {
        outFailedStep = "socket";
        return fd;
    }
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
    {
        outFailedStep = "bind " + inPath;
        return Failed(fd);
    }
    // A failing chmod is not reported; the socket file then keeps the mode bind gave it.
    if (inMode != 0)
        ::chmod(inPath.c_str(), inMode);
    if (::listen(fd.Get(), inBacklog) != 0)
    {
        outFailedStep = "listen";
        return Failed(fd);
    }
    return fd;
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

std::string EncodeFrame(const std::string& inText)
{
    // Example: "hi" gives four header bytes holding 2, then "hi", six bytes in all.
    const std::uint32_t length = static_cast<std::uint32_t>(inText.size());
    std::string frame(kFrameHeaderLength, '\0');
    std::memcpy(&frame[0], &length, sizeof(length));
    frame += inText;
    return frame;
}

bool FrameReader::ReceiveOnce(int inSocket)
{
    char buffer[65536];
    const ssize_t got = ::recv(inSocket, buffer, sizeof(buffer), 0);
    if (got > 0)
    {
        mBuffer.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    // got == 0 is the peer's orderly close and answers false. EINTR or would-block answers true
    // with nothing appended.
    return got < 0 && (errno == EINTR || WouldBlock());
}

FrameReader::Next FrameReader::TakeFrame(std::string& outText)
{
    if (mBuffer.size() < kFrameHeaderLength)
        return Next::kNeedMore;
    std::uint32_t length = 0;
    std::memcpy(&length, mBuffer.data(), sizeof(length));
    // The length is checked as soon as the header is in, so an oversized frame is refused without
    // waiting for its body.
    if (length > mMaxLength)
        return Next::kTooLong;
    // Example: a 10-byte buffer whose header says 8 needs 12 bytes, so the buffer stays untouched
    // until 2 more arrive.
    if (mBuffer.size() < kFrameHeaderLength + length)
        return Next::kNeedMore;
    outText = mBuffer.substr(kFrameHeaderLength, length);
    mBuffer.erase(0, kFrameHeaderLength + length);
    return Next::kFrame;
}

Transfer SendBytes(const Descriptor& inSocket, const std::string& inBytes, std::size_t& ioSent,
                   const TransferWait& inWait)
{
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error (kBroken) instead of SIGPIPE.
    // MSG_DONTWAIT is used only when a wait function can take over from EAGAIN.
    const int flags = inWait ? MSG_DONTWAIT | MSG_NOSIGNAL : MSG_NOSIGNAL;
    while (ioSent < inBytes.size())
    {
        // The number is read again on each try, because another thread may have reset the
        // Descriptor in between.
        const int fd = inSocket.Get();
        const ssize_t sent = ::send(fd, inBytes.data() + ioSent, inBytes.size() - ioSent, flags);
        if (sent > 0)
        {
            ioSent += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        // Without a wait function, EAGAIN can only come from an expired SO_SNDTIMEO, and that
        // counts as broken.
        if (sent == 0 || !WouldBlock() || !inWait)
            return Transfer::kBroken;
        if (!inWait(fd))
            return Transfer::kStopped;
    }
    return Transfer::kDone;
}

Transfer ReceiveExactly(const Descriptor& inSocket, char* outBytes, std::size_t inCount, bool inMayBeEmpty,
                        const TransferWait& inWait)
{
    std::size_t have = 0;
    while (have < inCount)
    {
        const int fd = inSocket.Get();
        const ssize_t got = ::recv(fd, outBytes + have, inCount - have, MSG_DONTWAIT);
        if (got > 0)
        {
            have += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0 || !WouldBlock())
            return Transfer::kBroken;
        // This holds only before the first byte; once part of the count is in, the wait function
        // decides instead.
        if (inMayBeEmpty && have == 0)
            return Transfer::kNothing;
        if (!inWait || !inWait(fd))
            return Transfer::kStopped;
    }
    return Transfer::kDone;
}

} // namespace Platform
} // namespace Velmora
