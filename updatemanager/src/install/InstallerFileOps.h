#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "updatemanager/src/install/InstallHelper.h"

namespace Velmora {
namespace UpdateManager {

class Installer;

// Unpacks the archive into the installer's unzip folder (beside the archive when that is empty).
// A link entry becomes a symbolic link when its target is relative and, followed from the link's
// folder, stays inside the target folder. Nothing is written (false, "Unsafe entry") for an entry
// that would land outside the target folder (absolute name, "..", any other link), replace the
// archive or its confirm file, or be written through a link (of the archive or already in the
// target folder); nor ("Damaged archive") for an archive that declares more than the target's
// free space. False too when the archive cannot be opened or is damaged, an entry holds more
// or less than it declares, or any entry fails to unpack (a target folder that cannot be written
// included). Each entry is written under a temporary name and moved to its own only when whole,
// so a failing entry leaves the file it would replace as it was; after a failure what this
// unpack created is removed again, and nothing that was there before.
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
};

// The checks of UnzipInstaller alone, writing nothing: true when the archive would be unpacked
// into inTarget, outPlan then holding its entries in archive order. For tests.
bool PlanUnzip(const std::string& inArchivePath, const std::string& inTarget, std::vector<UnpackPlanEntry>& outPlan);

// Test seam (never set by the product): told when the plan has accepted an archive, before
// anything is written, and when an unpack has failed, before what it wrote is removed (the name
// of the entry that failed, empty when none did).
enum class UnpackStage
{
    kPlanned,
    kFailed
};
using UnpackObserver = std::function<void(UnpackStage inStage, const std::string& inEntryName)>;
void SetUnpackObserver(UnpackObserver inObserver);

// The base path, or the base with "-1", "-2", ... appended: the first that does not exist.
// File-system errors pass to the caller.
std::string MakeUniqueMountPoint(const std::string& inBase);

// Attaches the disk image at the mount point; true when the attach succeeded and the mount point
// exists afterwards.
bool MountDiskImage(const std::string& inImagePath, const std::string& inMountPoint);

// Full path of the first regular file directly in the folder whose extension (without the dot)
// equals inExtension; empty when there is none.
std::string FindFileWithExtension(const std::string& inFolder, const std::string& inExtension);

// Silent: through the install helper. Interactive: the open program with "-W", which must exit
// with status 0. True when installed.
bool RunInstaller(const std::string& inInstallerPath, bool inSilent);

// The silent road of RunInstaller, with what became of the helper command.
HelperCommandResult RunSilentInstaller(const std::string& inInstallerPath);

// Forcibly unmounts the mount point.
void UnmountVolume(const std::string& inMountPoint);

} // namespace UpdateManager
} // namespace Velmora
