#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Velmora {
namespace UpdateManager {

class Installer;

// Unpacks the archive into the installer's unzip folder (beside the archive when that is empty).
// A link entry becomes a symbolic link when its target is relative and, followed from the link's
// folder, stays inside the target folder. Nothing is written (false, "Unsafe entry") for an entry
// that would land outside the target folder (absolute name, "..", a NUL, any other link), replace
// the archive, its confirm file or the download folder's lock beside them, or be written through a
// link (of the archive or already in the target folder) or into a folder of another user (the target folder included); nor ("Damaged
// archive") for an archive that declares more than the target's free space. False too when the
// archive cannot be opened or is damaged, an entry holds more or less than it declares, or any
// entry fails to unpack (a target folder that cannot be written included). All or nothing: every
// entry is written whole under a temporary name first and moved to its own only once all are
// whole, so a failure leaves the target folder as it was (contents, links and modes) and takes
// away everything this unpack made, also where the file system cannot exchange two names. Entries
// made on a Unix host get the permission bits of their attributes (never set-user-ID,
// set-group-ID or sticky), folders once what they hold is written; a folder of ours that is closed
// to us is opened for the unpack and then gets the archive's mode, or its own when the archive
// gives none. What an unpack into the same target that was killed left there is taken away first.
bool UnzipInstaller(const Installer& inInstaller, const std::string& inArchivePath);

// One entry of a checked unpack: its path below the target folder, its kind, and the size that
// the central directory declares.
struct UnpackPlanEntry
{
    std::string mPath;
    bool mFolder = false;
    bool mLink = false;
    std::string mLinkTarget;
    std::uint64_t mDeclaredSize = 0;
    int mMode = -1; // the permission bits it gets; -1: the default ones
};

// The checks of UnzipInstaller alone, writing nothing: true when the archive would be unpacked
// into inTarget, outPlan then holding its entries in archive order. For tests.
bool PlanUnzip(const std::string& inArchivePath, const std::string& inTarget, std::vector<UnpackPlanEntry>& outPlan);

// Test seam (never set by the product): told when the plan has accepted an archive, before
// anything is written; when every entry is whole under its temporary name, before the first is
// moved to its own; when an entry has been moved to its name; where the file system cannot
// exchange two names, when what an entry replaces has been moved aside and before the entry takes
// its name; when every entry is in place and the folders are open, before what the entries
// replaced is removed (from there on the unpack is not undone); and when an unpack has failed, before what it wrote is removed (the name of the entry
// that failed, empty when none did).
enum class UnpackStage
{
    kPlanned,
    kStaged,
    kMoved,
    kMovedAside,
    kCommitted,
    kFailed
};
using UnpackObserver = std::function<void(UnpackStage inStage, const std::string& inEntryName)>;
void SetUnpackObserver(UnpackObserver inObserver);

// Test seam: the flagged renames of the moves (exchange, no replace) fail with EINVAL, as on a file
// system that has neither (FUSE, NFS).
void RefuseRenameFlagsForTests(bool inRefuse);

// Test seam: the file-system calls that unpacks have made below their target folders so far, the
// measure of their work.
std::uint64_t UnpackFileCallsForTests();

} // namespace UpdateManager
} // namespace Velmora
