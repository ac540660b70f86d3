#pragma once

#include <string>

#include "updatemanager/src/install/InstallHelper.h"
#include "updatemanager/src/install/unpack/ZipUnpack.h"

namespace Velmora {
namespace UpdateManager {

// The base path, or the base with "-1", "-2", ... appended: the first that does not exist.
// File-system errors pass to the caller.
std::string MakeUniqueMountPoint(const std::string& inBase);

// Attaches the disk image at the mount point; true when the attach succeeded and the mount point
// exists afterwards.
bool MountDiskImage(const std::string& inImagePath, const std::string& inMountPoint);

// Full path of the first regular file directly in the folder whose extension (without the dot)
// equals inExtension in any letter case; empty when there is none.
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
