// The XPC layer's wire: a byte stream from the service, received through a socket in pieces and cut
// into frames by FrameReader, each frame text decoded by Codec::DecodeFromService. The first byte
// sets the size of the pieces. A decoded dictionary sent back (EncodeMessage) reads the same on the
// service's side, and a frame made by Codec::Frame is cut out whole.

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "FuzzSupport.h"
#include "platform/UnixSocket.h"
#include "platform/Xpc.h"

using namespace Velmora::Platform;

namespace {

// The frame limit shared by every FrameReader here and by ExpectedFrames; a length header above it
// counts as too long.
constexpr std::uint32_t kMaxLength = 1u << 20;

// A connected pair of Unix stream sockets: the test writes into mFds[1] and the reader receives
// from mFds[0]; both ends are closed on destruction.
struct SocketPair
{
    SocketPair() { FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, mFds) == 0); }
    ~SocketPair()
    {
        ::close(mFds[0]);
        ::close(mFds[1]);
    }
    int mFds[2] = {-1, -1};
};

// The frames that the format gives, cut here independently of FrameReader.
std::vector<std::string> ExpectedFrames(const std::string& inStream, bool& outTooLong)
{
    std::vector<std::string> frames;
    std::size_t position = 0;
    outTooLong = false;
    // Only a full 4-byte header is read; trailing bytes shorter than that yield no frame and no
    // error. A zero length gives an empty frame here.
    while (inStream.size() - position >= 4)
    {
        std::uint32_t length = 0;
        std::memcpy(&length, inStream.data() + position, 4);
        if (length > kMaxLength)
        {
            // Nothing after an oversized header is cut, matching the send loop, which stops once
            // the reader reports kTooLong.
            outTooLong = true;
            break;
        }
        // For example, a length of 5 with two bytes after the header leaves the frame uncut, and
        // the stream ends without the too-long flag.
        if (inStream.size() - position - 4 < length)
            break;
        frames.push_back(inStream.substr(position + 4, length));
        position += 4 + length;
    }
    return frames;
}

// Re-encodes the decoded dictionary with the reply flag set and walks the encoded text as the
// service would, treating "message" as the key whose value runs to the end. The walk must
// complete, keep the source and every other string, and carry the message exactly when the
// dictionary holds it as data.
void CheckRoundTrip(const Xpc::Dictionary& inDecoded, const std::string& inText)
{
    std::string source;
    FUZZ_CHECK(inDecoded.GetString("source", source));
    const std::string sent = Xpc::Codec::EncodeMessage(inDecoded, true);
    std::map<std::string, std::string> strings;
    std::string message;
    bool hasMessage = false;
    static const std::vector<std::string> kServiceRestKeys{"message"};
    const auto walk = Xpc::Codec::WalkLines(sent, kServiceRestKeys,
                                            [&](const std::string& inKey, const std::string& inValue, bool inIsRest) {
                                                if (inIsRest)
                                                {
                                                    hasMessage = true;
                                                    message = inValue;
                                                }
                                                else
                                                {
                                                    strings[inKey] = inValue;
                                                }
                                            });
    FUZZ_CHECK(walk == Xpc::Codec::Walk::kComplete);
    FUZZ_CHECK(strings["source"] == source);
    // The "1" comes from the true passed to EncodeMessage rather than from the decoded frame,
    // which is why the loop below skips "reply".
    FUZZ_CHECK(strings["reply"] == "1");
    std::string data;
    FUZZ_CHECK(hasMessage == inDecoded.GetData("message", data));
    if (hasMessage)
        FUZZ_CHECK(message == data);
    // Every string of the decoded frame travels back (the reply flag is the sender's own).
    for (const auto& entry : strings)
    {
        if (entry.first == "reply")
            continue;
        std::string value;
        FUZZ_CHECK(inDecoded.GetString(entry.first, value) && value == entry.second);
    }
    (void)inText;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize)
{
    if (inSize < 1)
        return 0;
    // Pieces of 1 to 64 bytes: a first byte of 130 gives 130 % 64 = 2, so pieces of 3 bytes.
    // Sending in pieces makes the reader assemble frames across receives.
    const std::size_t piece = 1 + inData[0] % 64;
    const std::string stream = fuzzsupport::AsText(inData + 1, inSize - 1);

    SocketPair pair;
    FrameReader reader(kMaxLength);
    std::vector<std::string> frames;
    bool tooLong = false;
    // Each piece is sent and received once, then every frame now complete is taken before the next
    // piece; sending stops once the reader has reported a length above the limit.
    for (std::size_t sent = 0; sent < stream.size() && !tooLong; sent += piece)
    {
        const std::string bytes = stream.substr(sent, piece);
        FUZZ_CHECK(::send(pair.mFds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(bytes.size()));
        FUZZ_CHECK(reader.ReceiveOnce(pair.mFds[0]));
        for (;;)
        {
            std::string text;
            const FrameReader::Next next = reader.TakeFrame(text);
            if (next == FrameReader::Next::kNeedMore)
                break;
            if (next == FrameReader::Next::kTooLong)
            {
                tooLong = true;
                break;
            }
            frames.push_back(text);
        }
    }
    bool expectedTooLong = false;
    // The reader must give the same frames as the independent cut, in order, and stop at the same
    // oversized header.
    FUZZ_CHECK(frames == ExpectedFrames(stream, expectedTooLong));
    FUZZ_CHECK(tooLong == expectedTooLong);

    for (const std::string& text : frames)
    {
        Xpc::Dictionary dictionary;
        bool notification = true;
        // Frames that do not decode are skipped; a decoded one has at least one entry, and a
        // notification must carry "message".
        if (!Xpc::Codec::DecodeFromService(text, dictionary, notification))
            continue;
        FUZZ_CHECK(dictionary.Size() >= 1);
        if (notification)
            FUZZ_CHECK(dictionary.Contains("message"));
        CheckRoundTrip(dictionary, text);

        // The frame of a text is cut out whole.
        const std::string framed = Xpc::Codec::Frame(text);
        SocketPair again;
        FrameReader single(kMaxLength);
        FUZZ_CHECK(::send(again.mFds[1], framed.data(), framed.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(framed.size()));
        std::string cut;
        while (single.TakeFrame(cut) == FrameReader::Next::kNeedMore)
            FUZZ_CHECK(single.ReceiveOnce(again.mFds[0]));
        FUZZ_CHECK(cut == text);
    }
    return 0;
}
