#include "updatemanager/src/install/unpack/ArchiveReader.h"

#include <Poco/Exception.h>
#include <Poco/Zip/ZipLocalFileHeader.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace Velmora {
namespace UpdateManager {

namespace {

const char* const kZip64Signature = "PK\x06\x06";
const std::uint64_t kFixedPart = 44;  // what the size field counts before the extensible data
const std::int64_t kFixedRecord = 56; // signature, size field and fixed part

} // namespace

bool ArchiveFileBuf::Open(const std::string& inPath)
{
    if (open(inPath, std::ios::in | std::ios::binary) == nullptr)
        return false;
    mFile.Reset(::open(inPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!mFile.IsOpen())
    {
        close();
        return false;
    }
    const pos_type end = pubseekoff(0, std::ios::end, std::ios::in);
    mFileSize = end == pos_type(off_type(-1)) ? 0 : off_type(end);
    pubseekoff(0, std::ios::beg, std::ios::in);
    return true;
}

std::streamsize ArchiveFileBuf::xsgetn(char_type* outData, std::streamsize inCount)
{
    const std::streamsize got = std::filebuf::xsgetn(outData, inCount);
    // The library reads a record's signature at the start of a read; where the read began is
    // asked only then, so every other read stays as it was.
    if (got >= 4 && std::memcmp(outData, kZip64Signature, 4) == 0)
        CheckRecordAt(off_type(seekoff(0, std::ios::cur, std::ios::in)) - got);
    return got;
}

void ArchiveFileBuf::CheckRecordAt(off_type inRecordAt) const
{
    unsigned char field[8];
    ssize_t got = -1;
    do
        got = ::pread(mFile.Get(), field, sizeof field, static_cast<off_t>(inRecordAt + 4));
    while (got < 0 && errno == EINTR);
    // Cut short, the field would be taken as read so far and zeros after.
    if (got != static_cast<ssize_t>(sizeof field))
        throw Poco::DataFormatException("ZIP64 end record larger than the archive");
    std::uint64_t size = 0;
    for (int i = 7; i >= 0; --i)
        size = (size << 8) | field[i];
    const std::uint64_t left =
        mFileSize > inRecordAt + kFixedRecord ? static_cast<std::uint64_t>(mFileSize - (inRecordAt + kFixedRecord)) : 0;
    if (size < kFixedPart || size - kFixedPart > left)
        throw Poco::DataFormatException("ZIP64 end record larger than the archive");
}

ArchiveStream::ArchiveStream(const std::string& inPath) : std::istream(nullptr)
{
    if (!mBuffer.Open(inPath))
        return; // no buffer: the stream is bad
    rdbuf(&mBuffer);
    exceptions(std::ios::badbit);
}

bool HasEndRecord(std::istream& ioIn)
{
    ioIn.clear();
    ioIn.seekg(0, std::ios::end);
    const std::streamoff size = ioIn.tellg();
    if (size < 22)
        return false;
    const std::streamoff tail = std::min<std::streamoff>(size, 65557);
    std::string bytes(static_cast<std::size_t>(tail), '\0');
    ioIn.seekg(size - tail);
    ioIn.read(&bytes[0], tail);
    ioIn.clear();
    ioIn.seekg(0);
    return bytes.rfind(std::string("PK\x05\x06", 4)) != std::string::npos;
}

bool EntryLister::handleZipEntry(std::istream& ioStream, const Poco::Zip::ZipLocalFileHeader& inHeader)
{
    mNames.push_back(inHeader.getFileName());
    return mSkip.handleZipEntry(ioStream, inHeader);
}

} // namespace UpdateManager
} // namespace Velmora
