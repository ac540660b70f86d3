#pragma once

#include "platform/UnixSocket.h"
#include "updatemanager/src/install/unpack/ArchiveReader.h"
#include "updatemanager/src/install/unpack/EntryInflater.h"
#include "updatemanager/src/install/unpack/EntryPathTree.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Velmora {
namespace UpdateManager {

// One archive entry as it will be unpacked.
struct PlannedEntry
{
    enum class Kind
    {
        kFile,
        kFolder,
        kLink
    };

    std::string mName;               // as the archive names it
    std::vector<std::string> mParts; // its path below the target folder, without "" and "."
    Kind mKind = Kind::kFile;
    std::uint64_t mDeclaredSize = 0; // uncompressed size given by the central directory
    std::string mLinkTarget;
    std::uint64_t mLocalHeaderAt = 0; // where its local header starts: the archive's order
    EntryData mData;                  // where its data lie in the archive
    std::size_t mNode = 0;            // its node in the plan's path tree
    int mMode = -1;                   // permission bits an archive made on a Unix host gives it; -1: none given
};

// An archive opened for the library (its directory) and for reads at offsets (the entries' data,
// read by several threads at once), then planned: every entry checked before anything is written.
class PlannedArchive
{
public:
    explicit PlannedArchive(const std::string& inPath);
    ~PlannedArchive();

    PlannedArchive(const PlannedArchive&) = delete;
    PlannedArchive& operator=(const PlannedArchive&) = delete;

    // False when the archive cannot be opened or is refused (the reason logged). inRoot is the
    // target folder's descriptor (not owned), -1 when it is not there.
    bool Plan(const std::string& inTarget, int inRoot);

    // After a successful plan: the entries in archive order and the tree of their paths.
    const std::vector<PlannedEntry>& Entries() const { return mEntries; }
    const EntryPathTree& Tree() const { return *mTree; }
    int Fd() const { return mFd.Get(); }

private:
    std::string mPath;
    Velmora::Platform::Descriptor mFd;
    std::vector<PlannedEntry> mEntries;
    std::unique_ptr<EntryPathTree> mTree;
};

std::string JoinParts(const std::vector<std::string>& inParts);

void LogUnsafeEntry(const std::string& inName, const std::string& inArchivePath);
void LogDamagedArchive(const std::string& inArchivePath, const std::string& inReason);

} // namespace UpdateManager
} // namespace Velmora
