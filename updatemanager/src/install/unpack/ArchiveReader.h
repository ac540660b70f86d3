#pragma once

#include "platform/UnixSocket.h"

#include <Poco/Zip/ParseCallback.h>
#include <Poco/Zip/SkipCallback.h>

#include <fstream>
#include <istream>
#include <string>
#include <vector>

namespace Velmora {
namespace UpdateManager {

// The archive library allocates a ZIP64 end record's extensible data by the record's own size
// field before it reads them. The archive is read through this buffer, which refuses every such
// record that the library starts to read (a read that begins with its signature), wherever it
// sits, when the size is below the record's fixed part, the data would not fit in what is left of
// the file, or the size field itself is cut short by the end of the file.
class ArchiveFileBuf : public std::filebuf
{
public:
    bool Open(const std::string& inPath);

protected:
    std::streamsize xsgetn(char_type* outData, std::streamsize inCount) override;

private:
    void CheckRecordAt(off_type inRecordAt) const;

    Velmora::Platform::Descriptor mFile; // the size field is read from here, whatever the reads
    off_type mFileSize = 0;
};

// The archive as the library reads it; a failure of the buffer reaches the reader as the
// buffer's own exception.
class ArchiveStream : public std::istream
{
public:
    explicit ArchiveStream(const std::string& inPath);

    bool is_open() const { return mBuffer.is_open(); }

private:
    ArchiveFileBuf mBuffer;
};

// An archive ends with the end record of its central directory, within the last 65557 bytes.
bool HasEndRecord(std::istream& ioIn);

// First pass over the archive: collects the local entry names and skips their data.
class EntryLister : public Poco::Zip::ParseCallback
{
public:
    bool handleZipEntry(std::istream& ioStream, const Poco::Zip::ZipLocalFileHeader& inHeader) override;

    std::vector<std::string> mNames;

private:
    Poco::Zip::SkipCallback mSkip;
};

} // namespace UpdateManager
} // namespace Velmora
