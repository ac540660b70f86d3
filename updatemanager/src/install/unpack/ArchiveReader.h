#pragma once

#include "updatemanager/src/install/unpack/EntryInflater.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Velmora {
namespace UpdateManager {

// One entry as the archive's central directory describes it, with where its data lie.
struct ArchiveEntry
{
    std::string mName;
    bool mUnixHost = false;           // made on a Unix host: the high half of mExternal is a mode
    std::uint32_t mExternal = 0;      // external attributes
    std::uint64_t mLocalHeaderAt = 0; // where its local header starts
    std::uint64_t mUncompressedSize = 0;
    EntryData mData; // its data's place, compressed size, CRC and method; the declared size is left 0
};

// Why an archive was not read.
struct ArchiveRefusal
{
    enum class Kind
    {
        kNoDirectory, // no end record: not an archive, or cut short
        kPrefixed,    // an archive behind bytes of something else
        kDamaged
    };
    Kind mKind = Kind::kDamaged;
    std::string mReason;
};

// Reads the archive's directory as its end record gives it (the ZIP64 one when there is one):
// every central record it counts, each entry's local header where that record places it, and the
// data descriptor that follows a streamed entry's data (with or without its signature). False
// (outRefusal saying why) unless the end record agrees with the directory (entry count, size and
// place), each entry's local header names it, and the records follow one another from the
// archive's first byte to its end record with no byte that belongs to none of them. Nothing is
// allocated by what the archive declares.
bool ReadArchiveDirectory(int inArchive, std::vector<ArchiveEntry>& outEntries, ArchiveRefusal& outRefusal);

} // namespace UpdateManager
} // namespace Velmora
