#pragma once

#include <string>
#include <vector>

namespace testsupport
{

// Writes ZIP archives byte by byte (stored entries), so that tests can build exactly the archives
// they need: ordinary ones, and hostile or damaged ones that no archiver would produce.
struct ZipEntry
{
    std::string mName;
    std::string mData;
    bool mDirectory = false;  // a folder entry (its name should end with "/")
    bool mSymlink = false;    // a Unix symbolic link whose target is mData
    bool mBadCrc = false;     // the recorded CRC does not match the data
};

struct ZipOptions
{
    bool mTruncate = false;   // leave out the central directory and its end record
};

// Writes the archive; throws std::runtime_error when the file cannot be written.
void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries, const ZipOptions& options = ZipOptions());

// Entries of plain files.
std::vector<ZipEntry> PlainEntries(const std::vector<std::pair<std::string, std::string>>& files);

} // namespace testsupport
