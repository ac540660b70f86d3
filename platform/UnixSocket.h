#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Unix-domain stream sockets as both transports and the helper double use them: descriptors that
// close themselves, connecting and listening, the peer's uid, and the frames of a 4-byte length
// (unsigned, native byte order, not counting itself) followed by that many bytes of text.
namespace Velmora {
namespace Platform {

// Owns a descriptor and closes it. Its number is read and replaced atomically, so one thread may
// close it while another still reads it (and then gets the old number or -1).
class Descriptor
{
public:
    Descriptor() = default;
    explicit Descriptor(int inFd) : mFd(inFd) {}
    ~Descriptor() { Reset(); }
    Descriptor(Descriptor&& ioOther) noexcept : mFd(ioOther.Release()) {}
    Descriptor& operator=(Descriptor&& ioOther) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return mFd.load(); }
    bool IsOpen() const { return Get() >= 0; }
    // Gives the descriptor up without closing it.
    int Release() { return mFd.exchange(-1); }
    // Closes the one held, then holds inFd.
    void Reset(int inFd = -1);
    // Closes now; false when the close reports an error (a file's last write can fail there).
    bool Close();

private:
    std::atomic<int> mFd{-1};
};

void SetNonBlocking(int inFd);

// A pipe that wakes a thread from poll: both ends non-blocking and closed on exec.
class WakePipe
{
public:
    // False when no pipe could be made; Wake and Drain then do nothing.
    bool Open();
    void Close();
    void Wake() const;
    // Reads until the pipe is empty.
    void Drain() const;
    // -1 when not open.
    int ReadEnd() const { return mRead.Get(); }

private:
    Descriptor mRead;
    Descriptor mWrite;
};

struct ConnectOptions
{
    // Set before connecting, so that a service whose backlog is full fails at once.
    bool mNonBlocking = false;
    // SO_SNDTIMEO while connecting, so that a full backlog does not block for long; 0 for none.
    int mSendTimeoutSeconds = 0;
    // Whether the peer of this uid may serve; empty accepts every peer.
    std::function<bool(uid_t)> mAcceptPeer;
};

// A stream socket connected to the path. Closed when the path does not fit an address, no socket
// can be made, connect fails or the peer is refused.
Descriptor ConnectUnixSocket(const std::string& inPath, const ConnectOptions& inOptions);

// A socket bound to the path and listening; a socket file left at the path (by a listener that
// went away) is replaced, any other file is not. Closed on failure, with outFailedStep naming the step
// ("socket path too long", "socket", "bind <path>", "listen") and errno telling why.
// inMode (not 0) is given to the socket file before it listens, so that no peer it admits finds
// it closed.
Descriptor ListenUnixSocket(const std::string& inPath, int inBacklog, std::string& outFailedStep, mode_t inMode = 0);

// The uid of the process at the other end of a connected Unix socket. False when it cannot be read.
bool GetPeerUid(int inSocket, uid_t& outUid);

// The length bytes followed by the text.
std::string EncodeFrame(const std::string& inText);

constexpr std::size_t kFrameHeaderLength = sizeof(std::uint32_t);

// Collects what a stream brings and cuts it into frames.
class FrameReader
{
public:
    enum class Next
    {
        kFrame,    // outText holds the next frame's text
        kNeedMore, // no whole frame yet
        kTooLong   // the next frame is longer than the limit: the stream cannot go on
    };

    explicit FrameReader(std::uint32_t inMaxLength) : mMaxLength(inMaxLength) {}

    // One receive into the buffer. False when the peer has gone or the socket failed; what came
    // before is still there. A socket with nothing to give (or an interrupted receive) is not a failure.
    bool ReceiveOnce(int inSocket);
    Next TakeFrame(std::string& outText);
    void Clear() { mBuffer.clear(); }

private:
    const std::uint32_t mMaxLength;
    std::string mBuffer;
};

enum class Transfer
{
    kDone,    // every byte went through
    kNothing, // nothing had arrived and the caller allowed that
    kBroken,  // the peer has gone or the socket failed
    kStopped  // the wait function gave up
};

// Called when the socket cannot take or give more at once; true waits for another try. It gets the
// descriptor as it is at that moment.
using TransferWait = std::function<bool(int inSocket)>;

// Sends inBytes from ioSent on. Without a wait function the send blocks; with one, it never
// blocks and the wait function decides. ioSent counts what went through, also when not kDone.
Transfer SendBytes(const Descriptor& inSocket, const std::string& inBytes, std::size_t& ioSent,
                   const TransferWait& inWait);

// Reads exactly inCount bytes without blocking; the wait function decides when none are there.
// With inMayBeEmpty, answers kNothing at once when not a byte had arrived.
Transfer ReceiveExactly(const Descriptor& inSocket, char* outBytes, std::size_t inCount, bool inMayBeEmpty,
                        const TransferWait& inWait);

} // namespace Platform
} // namespace Velmora
