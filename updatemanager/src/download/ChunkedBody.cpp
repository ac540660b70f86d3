/*
 * Decodes an HTTP chunked body as an istream. The Buffer's underflow steps through four parts in
 * turn: a size line, the chunk's data, the empty line that ends the chunk, and the trailer. Lines
 * are pulled byte by byte through ReadLine, and data comes in blocks through ReadBytes. Each way
 * the body can stop is set once in mEnd, and from then on every underflow answers end of file, so
 * a reader learns from GetEnd whether the last chunk really arrived.
 */
#include "updatemanager/src/download/ChunkedBody.h"

#include <algorithm>
#include <limits>

namespace Velmora {
namespace UpdateManager {

namespace {

// A size line, a chunk's end or a trailer field: longer is no framing of an honest server.
constexpr std::size_t kMaxLine = 4096;
// Bounds the whole trailer, each line counted with its two-byte line end, so an endless run of
// short trailer lines is refused as well.
constexpr std::int64_t kMaxTrailer = 64 * 1024;

int HexValue(char inChar)
{
    if (inChar >= '0' && inChar <= '9')
        return inChar - '0';
    if (inChar >= 'a' && inChar <= 'f')
        return inChar - 'a' + 10;
    if (inChar >= 'A' && inChar <= 'F')
        return inChar - 'A' + 10;
    return -1;
}

} // namespace

ChunkedBody::ChunkedBody(ConnectionBytes& ioConnection) : std::istream(nullptr), mBuffer(ioConnection)
{
    // The istream base is built before mBuffer exists, so it starts with no buffer and mBuffer is
    // attached here.
    rdbuf(&mBuffer);
}

ChunkedBody::Buffer::Line ChunkedBody::Buffer::ReadLine()
{
    // A line ends with CRLF; a bare LF is taken as well, as lenient readers take it.
    mLine.clear();
    for (;;)
    {
        const int c = mConnection.NextByte();
        if (c < 0)
            return Line::kEnded;
        if (c == '\n')
            break;
        // The CR is stored before it is dropped, so it counts: 4096 characters with a bare LF
        // pass, but with CRLF the CR is the 4097th byte and the line is too long.
        if (mLine.size() >= kMaxLine)
            return Line::kTooLong;
        mLine += static_cast<char>(c);
    }
    if (!mLine.empty() && mLine.back() == '\r')
        mLine.pop_back();
    return Line::kRead;
}

bool ChunkedBody::Buffer::TakeSizeLine()
{
    // chunk-size [ BWS ";" chunk-ext ]
    std::size_t at = 0;
    std::int64_t size = 0;
    while (at < mLine.size() && HexValue(mLine[at]) >= 0)
    {
        // Once size exceeds max >> 4, multiplying by 16 would overflow int64, so such a size is
        // refused before the next digit is added.
        if (size > (std::numeric_limits<std::int64_t>::max() >> 4))
            return false;
        size = size * 16 + HexValue(mLine[at]);
        ++at;
    }
    if (at == 0)
        return false;
    while (at < mLine.size() && (mLine[at] == ' ' || mLine[at] == '\t'))
        ++at;
    // After the size and blanks only an extension may follow; the extension itself is not checked.
    if (at < mLine.size() && mLine[at] != ';')
        return false;
    mLeft = size;
    // A size of 0 is the last chunk: what follows is the trailer, not data.
    mPart = size == 0 ? Part::kTrailer : Part::kData;
    return true;
}

ChunkedBody::Buffer::int_type ChunkedBody::Buffer::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    while (mEnd == End::kNotYet)
    {
        if (mPart == Part::kData)
        {
            // Reads no more than what is left of the chunk and no more than the 8192-byte buffer,
            // so a read never runs into the next size line.
            const int got =
                mConnection.ReadBytes(mData, static_cast<std::streamsize>(std::min<std::int64_t>(mLeft, sizeof mData)));
            if (got <= 0)
            {
                mEnd = End::kCut;
                break;
            }
            mLeft -= got;
            // After the chunk's last byte, the next call must find an empty line before the next
            // size.
            if (mLeft == 0)
                mPart = Part::kDataEnd;
            setg(mData, mData, mData + got);
            return traits_type::to_int_type(*gptr());
        }
        const Line line = ReadLine();
        if (line != Line::kRead)
        {
            // A connection that ends inside a line cuts the body; a line that is too long makes it
            // malformed.
            mEnd = line == Line::kEnded ? End::kCut : End::kMalformed;
            break;
        }
        if (mPart == Part::kSize)
        {
            if (!TakeSizeLine())
                mEnd = End::kMalformed;
        }
        else if (mPart == Part::kDataEnd)
        {
            // Data longer than its announced size leaves text on this line, and the body is
            // malformed.
            if (!mLine.empty())
                mEnd = End::kMalformed;
            mPart = Part::kSize;
        }
        else
        {
            // The trailer's fields are not used; an empty line ends it, and the body.
            mTrailerBytes += static_cast<std::int64_t>(mLine.size()) + 2;
            if (mLine.empty())
                mEnd = End::kWhole;
            else if (mTrailerBytes > kMaxTrailer)
                mEnd = End::kMalformed;
        }
    }
    // Every ended state, whether reached now or at an earlier call, answers here with no bytes.
    return traits_type::eof();
}

} // namespace UpdateManager
} // namespace Velmora
