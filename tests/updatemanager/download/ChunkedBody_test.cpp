#include "updatemanager/src/download/ChunkedBody.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

using Velmora::UpdateManager::ChunkedBody;
using Velmora::UpdateManager::ConnectionBytes;

namespace {

// A connection that holds the given bytes, hands them out at most inPiece at a time, then ends
// (or, with inFailAtEnd, fails as a reset connection does).
class BytesConnection : public ConnectionBytes
{
public:
    BytesConnection(std::string inBytes, std::size_t inPiece, bool inFailAtEnd = false)
        : mBytes(std::move(inBytes)), mPiece(inPiece), mFailAtEnd(inFailAtEnd)
    {}

    int NextByte() override
    {
        if (mAt == mBytes.size())
            return End();
        return static_cast<unsigned char>(mBytes[mAt++]);
    }
    int ReadBytes(char* outBytes, std::streamsize inCount) override
    {
        if (mAt == mBytes.size())
            return End();
        const std::size_t n = std::min({static_cast<std::size_t>(inCount), mPiece, mBytes.size() - mAt});
        std::copy_n(mBytes.data() + mAt, n, outBytes);
        mAt += n;
        return static_cast<int>(n);
    }
    std::size_t Left() const { return mBytes.size() - mAt; }

private:
    int End()
    {
        if (mFailAtEnd)
            throw std::runtime_error("connection reset");
        return -1;
    }

    std::string mBytes;
    std::size_t mPiece;
    bool mFailAtEnd;
    std::size_t mAt = 0;
};

// Reads the body as the client does: a peek, then what is there.
std::string ReadAll(ChunkedBody& ioBody)
{
    std::string data;
    char buffer[100];
    while (!std::istream::traits_type::eq_int_type(ioBody.peek(), std::istream::traits_type::eof()))
    {
        const std::streamsize got = ioBody.readsome(buffer, sizeof buffer);
        if (got <= 0)
            break;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

} // namespace

// Only a body whose last chunk and trailer came is whole; a connection that ends anywhere before
// them leaves a cut body, and a line that is no framing a malformed one.
TEST(ChunkedBody, OnlyTheLastChunkAndTheTrailerMakeABodyWhole)
{
    using End = ChunkedBody::End;
    const std::string big(20000, 'b');
    const struct
    {
        const char* name;
        std::string bytes;
        std::string data; // what is read before the end
        End end;
    } cases[] = {
        {"whole", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", End::kWhole},
        {"no chunk but the last", "0\r\n\r\n", "", End::kWhole},
        {"a chunk larger than a buffer", "4e20\r\n" + big + "\r\n0\r\n\r\n", big, End::kWhole},
        {"upper- and lower-case digits, leading zeros", "000A\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n",
         "0123456789abcdefghij", End::kWhole},
        {"extensions and blanks after the size", "5 ;name=value\r\nhello\r\n0;last\r\n\r\n", "hello", End::kWhole},
        {"bare line feeds", "5\nhello\n0\n\n", "hello", End::kWhole},
        {"trailer fields", "5\r\nhello\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n", "hello", End::kWhole},
        {"cut before the last chunk", "5\r\nhello\r\n", "hello", End::kCut},
        {"cut inside a size line", "5\r\nhello\r\n1", "hello", End::kCut},
        {"cut inside the data", "a\r\nhello", "hello", End::kCut},
        {"cut before the end of the data's line", "5\r\nhello", "hello", End::kCut},
        {"cut inside the end of the data's line", "5\r\nhello\r", "hello", End::kCut},
        {"cut after the last chunk", "5\r\nhello\r\n0\r\n", "hello", End::kCut},
        {"cut inside the trailer", "5\r\nhello\r\n0\r\nX-Sum: 1\r\n", "hello", End::kCut},
        {"nothing at all", "", "", End::kCut},
        {"a size that is no number", "x\r\nhello\r\n0\r\n\r\n", "", End::kMalformed},
        {"a size followed by other text", "5x\r\nhello\r\n0\r\n\r\n", "", End::kMalformed},
        {"a negative size", "-5\r\nhello\r\n0\r\n\r\n", "", End::kMalformed},
        {"a size too large for any file", "10000000000000000\r\nhello", "", End::kMalformed},
        {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", "hel", End::kMalformed},
        {"a size line without end", "5" + std::string(5000, ' '), "", End::kMalformed},
        {"an endless trailer", "0\r\n" + std::string(70000, 'X'), "", End::kMalformed},
    };
    for (const auto& c : cases)
    {
        for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(65536)})
        {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            BytesConnection connection(c.bytes, piece);
            ChunkedBody body(connection);
            EXPECT_EQ(ReadAll(body), c.data);
            EXPECT_EQ(body.GetEnd(), c.end);
            EXPECT_TRUE(body.eof());
        }
    }
}

// The body stops where its framing ends: what follows on the connection is the next answer's.
TEST(ChunkedBody, NothingAfterTheTrailerIsRead)
{
    const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    BytesConnection connection("3\r\nabc\r\n0\r\nX: y\r\n\r\n" + next, 4);
    ChunkedBody body(connection);
    EXPECT_EQ(ReadAll(body), "abc");
    EXPECT_EQ(body.GetEnd(), ChunkedBody::End::kWhole);
    EXPECT_EQ(connection.Left(), next.size());
}

// A connection that fails (a reset, a time-out) leaves the stream bad and the body not whole.
TEST(ChunkedBody, AFailingConnectionLeavesTheBodyUnfinished)
{
    for (const char* bytes : {"5\r\nhel", "5\r\nhello\r\n", "5\r\nhello\r\n0\r\n"})
    {
        SCOPED_TRACE(bytes);
        BytesConnection connection(bytes, 3, true);
        ChunkedBody body(connection);
        ReadAll(body);
        EXPECT_TRUE(body.bad());
        EXPECT_NE(body.GetEnd(), ChunkedBody::End::kWhole);
    }
}
