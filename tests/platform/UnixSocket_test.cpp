/*
 * Tests the Unix-domain socket layer. Descriptor owns a file descriptor and closes it once.
 * ListenUnixSocket and ConnectUnixSocket set up the two ends at a path, with an optional peer
 * check on connect. A frame is a 4-byte length followed by its text. SendBytes writes a whole
 * buffer and counts what went out, ReceiveExactly reads a fixed number of bytes and consults a
 * wait callback before continuing a read it has begun, and FrameReader buffers bytes and hands out
 * whole frames up to a limit. ConnectedPair gives each test a listener, client and server end in a
 * fresh folder.
 */
#include "platform/UnixSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/TempDir.h"

using namespace Velmora::Platform;

namespace {

// The frame size limit given to every FrameReader here; the oversize test announces one byte more.
constexpr std::uint32_t kMaxLength = 1024u * 1024u;

bool IsOpenDescriptor(int inFd)
{
    // F_GETFD fails on a closed descriptor, so this tells whether a close has already happened.
    return ::fcntl(inFd, F_GETFD) != -1;
}

// Reads frames from the socket until one is whole.
FrameReader::Next ReadOneFrame(int inFd, FrameReader& ioReader, std::string& outText)
{
    // TakeFrame runs before any receive, so frames already buffered by an earlier receive come out
    // without touching the socket. If a receive fails, the loop returns kNeedMore.
    for (;;)
    {
        const FrameReader::Next next = ioReader.TakeFrame(outText);
        if (next != FrameReader::Next::kNeedMore || !ioReader.ReceiveOnce(inFd))
            return next;
    }
}

// A client and a server end, connected through a listening socket in a fresh folder.
struct ConnectedPair
{
    testsupport::TempDir mDir{"unixsocket"};
    Descriptor mListener;
    Descriptor mClient;
    Descriptor mServer;

    explicit ConnectedPair(ConnectOptions inOptions = ConnectOptions())
    {
        std::string failedStep;
        mListener = ListenUnixSocket(mDir.File("service"), 4, failedStep);
        EXPECT_TRUE(mListener.IsOpen()) << failedStep;
        mClient = ConnectUnixSocket(mDir.File("service"), inOptions);
        // The accepted descriptor goes straight into a Descriptor, which then owns and closes it.
        mServer = Descriptor(::accept4(mListener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
};

} // namespace

TEST(UnixSocket, FramesGoBothWaysUnchanged)
{
    ConnectOptions options;
    bool asked = false;
    // The check receives the uid of the other end. Accepting only our own effective uid lets the
    // connection through, and asked proves the check was called.
    options.mAcceptPeer = [&](uid_t inPeer) {
        asked = true;
        return inPeer == ::geteuid();
    };
    ConnectedPair pair(options);
    ASSERT_TRUE(pair.mClient.IsOpen());
    ASSERT_TRUE(pair.mServer.IsOpen());
    EXPECT_TRUE(asked) << "the peer check ran";

    // Both frames of the first text in one write, so the reader must cut them apart; the large
    // one needs several receives.
    const std::vector<std::string> texts = {"source:x\nreply:1\nmessage:two\nlines", "", std::string(300000, 'z')};
    std::string bytes;
    for (const std::string& text : texts)
        bytes += EncodeFrame(text);
    // Framing adds exactly the 4-byte length to the text.
    ASSERT_EQ(texts[0].size() + 4, EncodeFrame(texts[0]).size());
    std::size_t sent = 0;
    // Sending runs on its own thread so that writing the large frame cannot stall while nobody on
    // this thread is reading.
    std::thread writer([&] { EXPECT_EQ(Transfer::kDone, SendBytes(pair.mClient, bytes, sent, nullptr)); });
    FrameReader reader(kMaxLength);
    for (const std::string& text : texts)
    {
        std::string received;
        ASSERT_EQ(FrameReader::Next::kFrame, ReadOneFrame(pair.mServer.Get(), reader, received));
        EXPECT_EQ(text, received);
    }
    writer.join();
    EXPECT_EQ(bytes.size(), sent);

    // The other way, read exactly: the length, then the text.
    const std::string reply = "source:InstallHelper\nnotif:done";
    std::size_t replySent = 0;
    ASSERT_EQ(Transfer::kDone, SendBytes(pair.mServer, EncodeFrame(reply), replySent, nullptr));
    // A wait callback that keeps agreeing, so each read runs until all its bytes arrive.
    auto wait = [](int) { return true; };
    std::uint32_t length = 0;
    // The length is read straight into a uint32_t, so the test relies on the prefix being in the
    // host's byte order.
    ASSERT_EQ(Transfer::kDone,
              ReceiveExactly(pair.mClient, reinterpret_cast<char*>(&length), sizeof(length), false, wait));
    ASSERT_EQ(reply.size(), length);
    std::string text(length, '\0');
    ASSERT_EQ(Transfer::kDone, ReceiveExactly(pair.mClient, &text[0], length, false, wait));
    EXPECT_EQ(reply, text);
}

TEST(UnixSocket, ReceivingAnswersWhatTheStreamHolds)
{
    ConnectedPair pair;
    ASSERT_TRUE(pair.mServer.IsOpen());
    char bytes[4];
    int waits = 0;
    auto refuse = [&](int) {
        ++waits;
        return false;
    };
    // With the flag set and no byte waiting, the read ends with kNothing without calling the wait
    // callback.
    EXPECT_EQ(Transfer::kNothing, ReceiveExactly(pair.mClient, bytes, sizeof(bytes), true, refuse));
    EXPECT_EQ(0, waits) << "nothing had begun: no wait";

    ASSERT_EQ(2, ::send(pair.mServer.Get(), "ab", 2, MSG_NOSIGNAL));
    // Two of the four bytes arrived, so the read has begun. The callback is asked once, refuses,
    // and the read reports kStopped.
    EXPECT_EQ(Transfer::kStopped, ReceiveExactly(pair.mClient, bytes, sizeof(bytes), true, refuse));
    EXPECT_EQ(1, waits) << "a begun read waits for the rest";

    // The length alone tells a frame too long to take.
    const std::uint32_t tooLong = kMaxLength + 1;
    // A bare header announcing kMaxLength + 1 bytes with no body: FrameReader must reject it from
    // the length alone.
    std::string header(reinterpret_cast<const char*>(&tooLong), sizeof(tooLong));
    std::size_t sent = 0;
    ASSERT_EQ(Transfer::kDone, SendBytes(pair.mServer, header, sent, nullptr));
    FrameReader reader(kMaxLength);
    std::string text;
    EXPECT_EQ(FrameReader::Next::kTooLong, ReadOneFrame(pair.mClient.Get(), reader, text));

    // Closing the server end makes the client's read report kBroken.
    pair.mServer.Reset();
    EXPECT_EQ(Transfer::kBroken, ReceiveExactly(pair.mClient, bytes, sizeof(bytes), true, refuse));
}

TEST(UnixSocket, ConnectAndListenAnswerWhatThePathHolds)
{
    testsupport::TempDir dir("unixsocket");
    // Nothing exists at missing, and a 200-character name is too long for a socket address, so
    // both connects fail.
    EXPECT_FALSE(ConnectUnixSocket(dir.File("missing"), ConnectOptions()).IsOpen());
    EXPECT_FALSE(ConnectUnixSocket(dir.File(std::string(200, 'p')), ConnectOptions()).IsOpen());

    std::string failedStep;
    Descriptor listener = ListenUnixSocket(dir.File("service"), 4, failedStep);
    ASSERT_TRUE(listener.IsOpen()) << failedStep;
    ConnectOptions refusing;
    refusing.mAcceptPeer = [](uid_t) { return false; };
    // A refusing peer check makes the connect fail even though a listener is there.
    EXPECT_FALSE(ConnectUnixSocket(dir.File("service"), refusing).IsOpen());

    // The socket file the first listener leaves behind does not keep a second one from its path;
    // a plain file there does.
    listener.Reset();
    Descriptor again = ListenUnixSocket(dir.File("service"), 4, failedStep);
    EXPECT_TRUE(again.IsOpen()) << failedStep;
    EXPECT_TRUE(ConnectUnixSocket(dir.File("service"), ConnectOptions()).IsOpen());
    const std::string plain = dir.WriteFile("plain", "text");
    // A plain file at the path makes bind fail. failedStep names the step and the path, and the
    // file keeps its contents.
    EXPECT_FALSE(ListenUnixSocket(plain, 4, failedStep).IsOpen());
    EXPECT_EQ("bind " + plain, failedStep);
    EXPECT_EQ("text", testsupport::ReadWholeFile(plain));

    EXPECT_FALSE(ListenUnixSocket(dir.File(std::string(200, 'p')), 4, failedStep).IsOpen());
    EXPECT_EQ("socket path too long", failedStep);
    EXPECT_EQ(ENAMETOOLONG, errno);
}

TEST(UnixSocket, PeerUidIsOurs)
{
    int fds[2] = {-1, -1};
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    const Descriptor first(fds[0]);
    const Descriptor second(fds[1]);
    uid_t peer = 12345;
    ASSERT_TRUE(GetPeerUid(first.Get(), peer));
    EXPECT_EQ(::geteuid(), peer);
    // An invalid descriptor makes the lookup fail.
    EXPECT_FALSE(GetPeerUid(-1, peer));
}

TEST(UnixSocket, DescriptorClosesOnceWhereverItMoves)
{
    int fds[2] = {-1, -1};
    ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
    {
        Descriptor first(fds[0]);
        // After the move, the source reports closed and the target holds the descriptor.
        Descriptor moved(std::move(first));
        EXPECT_FALSE(first.IsOpen());
        Descriptor assigned;
        assigned = std::move(moved);
        EXPECT_EQ(fds[0], assigned.Get());
        EXPECT_TRUE(IsOpenDescriptor(fds[0]));
        Descriptor other(fds[1]);
        other = std::move(assigned); // closes the write end it held
        EXPECT_FALSE(IsOpenDescriptor(fds[1]));
        EXPECT_TRUE(IsOpenDescriptor(fds[0]));
    }
    // Leaving the scope closes the read end once, through assigned. first and moved hold nothing
    // by then.
    EXPECT_FALSE(IsOpenDescriptor(fds[0]));
}
