#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Writes ZIP archives byte by byte (stored entries), so that tests can build exactly the archives
// they need: ordinary ones, and hostile or damaged ones that no archiver would produce.
struct ZipEntry
{
    std::string mName;
    std::string mData;
    bool mDirectory = false; // a folder entry (its name should end with "/")
    bool mSymlink = false;   // a Unix symbolic link whose target is mData
    bool mBadCrc = false;    // the recorded CRC does not match the data
    // The uncompressed size that the headers declare, when it is not the data's size; a size of
    // 4 GiB or more is written as ZIP64.
    std::optional<std::uint64_t> mDeclaredSize = std::nullopt;
    // The permission bits of its Unix attributes, when not the usual 0644 (files, links 0777) and
    // 0755 (folders); with mNoUnixAttributes, the entry is made by another host and has none.
    std::optional<std::uint32_t> mMode = std::nullopt;
    bool mNoUnixAttributes = false;
    std::string mJunkAfter = std::string(); // bytes after the entry's data that belong to no record
};

struct ZipOptions
{
    bool mTruncate = false; // leave out the central directory and its end record
    // Streamed entries: the local header leaves CRC and sizes 0 and a data descriptor after the
    // data gives them, with or without its optional signature, with 32-bit or 64-bit sizes.
    enum class Descriptor
    {
        kNone,
        kSigned,
        kUnsigned
    };
    Descriptor mDescriptor = Descriptor::kNone;
    bool mZip64Descriptor = false; // the local header then has a ZIP64 field of zeros
};

// Writes the archive; throws std::runtime_error when the file cannot be written.
void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries, const ZipOptions& options = ZipOptions());

struct ZipToolOptions
{
    int mLevel = -1;           // 0 (stored) to 9; -1: the zip program's own default
    bool mThroughPipe = false; // written to a pipe, so that each entry's sizes follow its data
};

// Adds the members (paths relative to the folder) to the archive with the zip program, links
// stored as links (-y): an archive made by a real archiver, with the Unix modes in the external
// attributes. Adding to an existing archive adds or replaces entries (not through a pipe, which
// writes a new archive). Throws std::runtime_error when zip fails.
void ZipMembers(const std::string& folder, const std::string& archive, const std::vector<std::string>& members,
                const ZipToolOptions& options = ZipToolOptions());

// An archive made by the archive library, in memory: the files (path -> content) deflated.
std::string DeflatedZip(const std::map<std::string, std::string>& files);

// Rewrites the uncompressed size that the archive declares for the entry: in its central
// directory record and, when inLocalToo, in its local header. Throws std::runtime_error when the
// entry is not found.
void SetDeclaredSize(const std::string& archive, const std::string& entryName, std::uint32_t size, bool localToo);

// What a folder holds, path by path below it (sorted): "folder MODE", "file MODE CONTENT" or
// "link TARGET", modes in octal with their set-user-ID, set-group-ID and sticky bits.
std::map<std::string, std::string> TreeSnapshot(const std::string& folder);

// What the unzip program makes of the archive in a fresh folder (as TreeSnapshot shows it);
// throws std::runtime_error when unzip fails.
std::map<std::string, std::string> UnzipSnapshot(const std::string& archive);

// Entries of plain files.
std::vector<ZipEntry> PlainEntries(const std::vector<std::pair<std::string, std::string>>& files);

} // namespace testsupport
