/*
 * Builds ZIP archives for tests, byte by byte or with outside tools, and reads extracted trees
 * back for comparison. WriteZip writes each entry as a stored local entry, or a streamed one with
 * a data descriptor, and adds its central record; it appends the end record unless the options ask
 * for a cut-off archive. Entry flags can bend the archive: a flipped CRC, a declared size that
 * differs from the data, junk after the data, or no Unix modes. ZipMembers and DeflatedZip make
 * archives with the zip tool and Poco; TreeSnapshot and UnzipSnapshot turn folders into comparable
 * maps.
 */
#include "support/ZipFixture.h"

#include "platform/Shell.h"
#include "support/TempDir.h"

#include <boost/filesystem.hpp>

#include <Poco/DateTime.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

// Bitwise reflected CRC-32, one bit per inner step; the mask is all ones exactly when the low bit
// is set. Empty data gives 0xFFFFFFFF ^ 0xFFFFFFFF = 0.
std::uint32_t Crc32(const std::string& data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char byte : data)
    {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// Little-endian, low byte first; only the low 16 bits of value are written.
void Put16(std::string& out, std::uint32_t value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

// Low half first, so 0x04034b50 comes out as the bytes "PK\x03\x04" that SetDeclaredSize searches
// for.
void Put32(std::string& out, std::uint32_t value)
{
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

} // namespace

namespace {

const std::uint32_t kDosTime = 0;
const std::uint32_t kDosDate = (45u << 9) | (1u << 5) | 1u; // 2025-01-01

// A 32-bit size field holding this value points the reader at the ZIP64 extra field.
const std::uint32_t kZip64Magic = 0xFFFFFFFFu;

// The size the headers claim as uncompressed, which may differ from the real data so that tests
// can lie about it.
std::uint64_t DeclaredSize(const ZipEntry& entry)
{
    return entry.mDeclaredSize ? *entry.mDeclaredSize : entry.mData.size();
}

// Decided by the declared size alone; exactly 0xFFFFFFFF already counts, since that value is taken
// as the marker.
bool IsZip64(const ZipEntry& entry)
{
    return DeclaredSize(entry) >= kZip64Magic;
}

void Put64(std::string& out, std::uint64_t value)
{
    Put32(out, static_cast<std::uint32_t>(value & 0xFFFFFFFFu));
    Put32(out, static_cast<std::uint32_t>(value >> 32));
}

// The ZIP64 extra field: both sizes (the local header offset stays in its 32-bit field).
std::string Zip64Extra(const ZipEntry& entry)
{
    std::string extra;
    if (!IsZip64(entry))
        return extra;
    // Header ID 1 and a 16-byte payload: the uncompressed (declared) size, then the compressed
    // size, which is the real data size.
    Put16(extra, 0x0001);
    Put16(extra, 16);
    Put64(extra, DeclaredSize(entry));
    Put64(extra, entry.mData.size());
    return extra;
}

// Version needed, flags and method, then time, date, CRC, sizes, name and extra lengths: the same
// in the local header and the central record.
void PutStamps(std::string& out, const ZipEntry& entry, std::uint32_t crc)
{
    const bool zip64 = IsZip64(entry);
    Put16(out, zip64 ? 45 : 10); // version needed
    Put16(out, 0);               // flags
    Put16(out, 0);               // stored
    Put16(out, kDosTime);
    Put16(out, kDosDate);
    Put32(out, crc);
    // Compressed size first, then uncompressed; both become the marker when ZIP64, with the real
    // values in the extra field.
    Put32(out, zip64 ? kZip64Magic : static_cast<std::uint32_t>(entry.mData.size()));
    Put32(out, zip64 ? kZip64Magic : static_cast<std::uint32_t>(DeclaredSize(entry)));
    Put16(out, static_cast<std::uint32_t>(entry.mName.size()));
    // Builds the extra field only to measure it; it is 0 or 20 bytes, matching what the callers
    // append after the name.
    Put16(out, static_cast<std::uint32_t>(Zip64Extra(entry).size()));
}

// The local header and data of a stored entry.
void PutLocalEntry(std::string& out, const ZipEntry& entry, std::uint32_t crc)
{
    Put32(out, 0x04034b50u);
    PutStamps(out, entry, crc);
    out += entry.mName;
    out += Zip64Extra(entry);
    out += entry.mData;
}

// The local header, data and data descriptor of a streamed stored entry.
void PutStreamedEntry(std::string& out, const ZipEntry& entry, std::uint32_t crc, const ZipOptions& options)
{
    // ZIP64 here follows the options rather than the entry's size, so a small entry can still get
    // a ZIP64 descriptor.
    const bool zip64 = options.mZip64Descriptor;
    Put32(out, 0x04034b50u);
    Put16(out, zip64 ? 45 : 20);
    Put16(out, 0x0008); // CRC and sizes follow the data
    Put16(out, 0);      // stored
    Put16(out, kDosTime);
    Put16(out, kDosDate);
    // CRC and both sizes are zero (or the marker) in the header; readers must take them from the
    // descriptor after the data.
    Put32(out, 0);
    Put32(out, zip64 ? kZip64Magic : 0);
    Put32(out, zip64 ? kZip64Magic : 0);
    Put16(out, static_cast<std::uint32_t>(entry.mName.size()));
    Put16(out, zip64 ? 20 : 0);
    out += entry.mName;
    if (zip64)
    {
        Put16(out, 0x0001);
        Put16(out, 16);
        Put64(out, 0);
        Put64(out, 0);
    }
    out += entry.mData;
    // The descriptor signature is optional, so an unsigned descriptor starts directly with the
    // CRC.
    if (options.mDescriptor == ZipOptions::Descriptor::kSigned)
        Put32(out, 0x08074b50u);
    Put32(out, crc);
    if (zip64)
    {
        Put64(out, entry.mData.size());
        Put64(out, DeclaredSize(entry));
    }
    else
    {
        Put32(out, static_cast<std::uint32_t>(entry.mData.size()));
        Put32(out, static_cast<std::uint32_t>(DeclaredSize(entry)));
    }
}

// The central directory record of an entry whose local header is at offset.
void PutCentralRecord(std::string& out, const ZipEntry& entry, std::uint32_t crc, std::uint32_t offset, bool streamed)
{
    // Unix file type bits: directory, symlink or regular file, shifted with the permission bits
    // into the high half of the external attributes. A default file gives (0100000 | 0644) << 16.
    const std::uint32_t type = entry.mDirectory ? 0040000u : (entry.mSymlink ? 0120000u : 0100000u);
    const std::uint32_t bits =
        entry.mMode ? *entry.mMode : (entry.mDirectory ? 0755u : (entry.mSymlink ? 0777u : 0644u));
    const std::uint32_t unixPart = entry.mNoUnixAttributes ? 0u : ((type | bits) << 16);
    // Bit 0x10 also marks a directory for readers that use only the DOS attributes.
    const std::uint32_t external = unixPart | (entry.mDirectory ? 0x10u : 0u);
    Put32(out, 0x02014b50u);
    Put16(out, ((entry.mNoUnixAttributes ? 0u : 3u) << 8) | 45u); // made by Unix, or by a host without its modes
    // The flags field follows the 2-byte version needed that PutStamps writes first; patching its
    // low byte gives bit 3 to streamed entries, while the central record still carries the real
    // CRC and sizes.
    const std::size_t flagsAt = out.size() + 2;
    PutStamps(out, entry, crc);
    if (streamed)
        out[flagsAt] = 0x08;
    Put16(out, 0); // comment
    Put16(out, 0); // disk
    Put16(out, 0); // internal attributes
    Put32(out, external);
    Put32(out, offset);
    out += entry.mName;
    out += Zip64Extra(entry);
}

// Disk numbers and comment length are zero; counts and sizes are cut to 16 and 32 bits without
// checks.
void PutEndRecord(std::string& out, std::size_t entries, std::size_t directorySize, std::size_t directoryOffset)
{
    Put32(out, 0x06054b50u);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<std::uint32_t>(entries));
    Put16(out, static_cast<std::uint32_t>(entries));
    Put32(out, static_cast<std::uint32_t>(directorySize));
    Put32(out, static_cast<std::uint32_t>(directoryOffset));
    Put16(out, 0);
}

} // namespace

void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries, const ZipOptions& options)
{
    std::string body;
    std::string directory;
    for (const ZipEntry& entry : entries)
    {
        // Each local header starts where the body ends so far, so junk appended after an earlier
        // entry still leaves later offsets right.
        const std::uint32_t offset = static_cast<std::uint32_t>(body.size());
        std::uint32_t crc = Crc32(entry.mData);
        // Flipping bits makes the stored CRC differ from the data; the central record gets the
        // same wrong value.
        if (entry.mBadCrc)
            crc ^= 0x5A5A5A5Au;
        const bool streamed = options.mDescriptor != ZipOptions::Descriptor::kNone;
        if (streamed)
            PutStreamedEntry(body, entry, crc, options);
        else
            PutLocalEntry(body, entry, crc);
        body += entry.mJunkAfter;
        PutCentralRecord(directory, entry, crc, offset, streamed);
    }

    std::string archive = body;
    // With mTruncate the archive ends after the last entry's data, with neither central directory
    // nor end record.
    if (!options.mTruncate)
    {
        archive += directory;
        PutEndRecord(archive, entries.size(), directory.size(), body.size());
    }

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
    out.close();
    // Checked after close so that a failed flush also throws.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void ZipMembers(const std::string& folder, const std::string& archive, const std::vector<std::string>& members,
                const ZipToolOptions& options)
{
    const std::string quotedArchive = Velmora::Platform::ShellQuote(archive);
    // Runs inside folder so member names stay relative; -r recurses into folders and -y stores
    // symlinks as links.
    std::string command = "cd " + Velmora::Platform::ShellQuote(folder) + " && zip -q -r -y ";
    if (options.mLevel >= 0)
        command += "-" + std::to_string(options.mLevel) + " ";
    command += options.mThroughPipe ? std::string("-") : quotedArchive;
    for (const std::string& member : members)
        command += " " + Velmora::Platform::ShellQuote(member);
    // With the pipe, zip writes to standard output, which it cannot seek back in; pipefail makes a
    // zip failure fail the whole command rather than only cat's status.
    if (options.mThroughPipe)
        command = "set -o pipefail; " + command + " | cat > " + quotedArchive;
    if (std::system(("/bin/bash -c " + Velmora::Platform::ShellQuote(command)).c_str()) != 0)
        throw std::runtime_error("zip failed: " + command);
}

// Overwrites the uncompressed size of every record named entryName in the central directory, and
// in local headers too when localToo.
void SetDeclaredSize(const std::string& archive, const std::string& entryName, std::uint32_t size, bool localToo)
{
    std::string bytes;
    {
        std::ifstream in(archive, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto read16 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
               (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8);
    };
    auto write32 = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    // (signature, offset of the name length, offset of the name, offset of the uncompressed size)
    struct Record
    {
        const char* signature;
        std::size_t nameLength;
        std::size_t name;
        std::size_t size;
        bool patch;
    };
    // Offsets are from the signature. A local entry only updates the found flag when localToo, and
    // it never counts as the central match that the check below requires.
    const Record records[] = {{"PK\x01\x02", 28, 46, 24, true}, {"PK\x03\x04", 26, 30, 22, localToo}};
    bool central = false;
    for (const Record& record : records)
    {
        for (std::size_t at = bytes.find(record.signature); at != std::string::npos;
             at = bytes.find(record.signature, at + 1))
        {
            // A signature too close to the end to hold a name stops the scan for that record type.
            if (at + record.name > bytes.size())
                break;
            const std::size_t length = read16(at + record.nameLength);
            // Signature bytes found inside entry data are skipped unless the name at the computed
            // offset matches exactly and in full.
            if (bytes.compare(at + record.name, length, entryName) != 0 || length != entryName.size())
                continue;
            if (record.patch)
                write32(at + record.size, size);
            central = central || record.size == 24;
        }
    }
    // Throws before rewriting, so an archive without that central record is left as it was.
    if (!central)
        throw std::runtime_error("no entry " + entryName + " in " + archive);
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + archive);
}

std::string DeflatedZip(const std::map<std::string, std::string>& files)
{
    std::ostringstream archive(std::ios::binary);
    // The stream is seekable for Poco; entries come in the map's sorted name order and are
    // compressed.
    Poco::Zip::Compress compress(archive, true);
    for (const auto& file : files)
    {
        std::istringstream content(file.second);
        compress.addFile(content, Poco::DateTime(), Poco::Path(file.first, Poco::Path::PATH_UNIX));
    }
    compress.close();
    return archive.str();
}

std::map<std::string, std::string> TreeSnapshot(const std::string& folder)
{
    namespace fs = boost::filesystem;
    std::map<std::string, std::string> tree;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
    {
        // Keys are relative to folder, which is not itself in the map.
        const std::string path = it->path().lexically_relative(folder).string();
        struct stat status;
        // lstat reports a symlink itself rather than its target, so links show up as links.
        if (::lstat(it->path().c_str(), &status) != 0)
            throw std::runtime_error("cannot look at " + it->path().string());
        char mode[8];
        // Permission bits with setuid, setgid and sticky bit in four octal digits; a 0644 file
        // holding "hi" gives "file 0644 hi".
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        if (S_ISLNK(status.st_mode))
            tree[path] = "link " + fs::read_symlink(it->path()).string();
        else if (S_ISDIR(status.st_mode))
            tree[path] = std::string("folder ") + mode;
        else
        {
            std::ifstream in(it->path().string(), std::ios::binary);
            tree[path] = std::string("file ") + mode + " " +
                         std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return tree;
}

std::map<std::string, std::string> UnzipSnapshot(const std::string& archive)
{
    // The system unzip extracts into "out" below a fresh temporary folder, giving a reference tree
    // to compare another extractor's result with; -o overwrites without asking.
    TempDir dir("unzip-reference");
    const std::string command = "unzip -q -o " + Velmora::Platform::ShellQuote(archive) + " -d " +
                                Velmora::Platform::ShellQuote(dir.File("out"));
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("unzip failed: " + command);
    return TreeSnapshot(dir.File("out"));
}

// Entries keep every other ZipEntry field at its default: stored, correct CRC and no faults.
std::vector<ZipEntry> PlainEntries(const std::vector<std::pair<std::string, std::string>>& files)
{
    std::vector<ZipEntry> entries;
    for (const auto& file : files)
    {
        ZipEntry entry;
        entry.mName = file.first;
        entry.mData = file.second;
        entries.push_back(entry);
    }
    return entries;
}

} // namespace testsupport
