#pragma once

#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>

namespace Velmora {
namespace UpdateManager {

// The bytes of a connection below the HTTP framing. Both raise on an error of the connection.
class ConnectionBytes
{
public:
    virtual ~ConnectionBytes() = default;
    // The next byte (0 to 255), or -1 at the end of the connection.
    virtual int NextByte() = 0;
    // At most inCount bytes into outBytes; 0 at the end of the connection.
    virtual int ReadBytes(char* outBytes, std::streamsize inCount) = 0;
};

// A chunked body read off the connection by its own framing. POCO's chunked stream ends alike
// when the last chunk came and when the connection closed before it; here the two differ, so that
// a body cut before its last chunk is a break and not a whole file.
class ChunkedBody : public std::istream
{
public:
    enum class End
    {
        kNotYet,    // more may come
        kWhole,     // the last chunk and the end of the trailer were read
        kCut,       // the connection ended (or failed) before them
        kMalformed, // a line that is no chunk size, no chunk end or too long
    };

    explicit ChunkedBody(ConnectionBytes& ioConnection);
    ChunkedBody(const ChunkedBody&) = delete;
    ChunkedBody& operator=(const ChunkedBody&) = delete;

    // kNotYet also when a read raised (the stream is then bad): the body is not whole.
    End GetEnd() const { return mBuffer.GetEnd(); }

private:
    class Buffer : public std::streambuf
    {
    public:
        explicit Buffer(ConnectionBytes& ioConnection) : mConnection(ioConnection) {}
        End GetEnd() const { return mEnd; }

    protected:
        int_type underflow() override;

    private:
        enum class Line
        {
            kRead,
            kEnded, // the connection ended inside it
            kTooLong,
        };
        Line ReadLine();
        bool TakeSizeLine();

        ConnectionBytes& mConnection;
        End mEnd = End::kNotYet;
        // What the next underflow reads: a size line, data of the chunk, the line that ends a
        // chunk's data, or the trailer.
        enum class Part
        {
            kSize,
            kData,
            kDataEnd,
            kTrailer,
        };
        Part mPart = Part::kSize;
        std::int64_t mLeft = 0; // data bytes left in the chunk
        std::int64_t mTrailerBytes = 0;
        std::string mLine;
        char mData[8192];
    };

    Buffer mBuffer;
};

} // namespace UpdateManager
} // namespace Velmora
