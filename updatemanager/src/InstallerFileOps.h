#pragma once

#include <string>

namespace Velmora {
namespace UpdateManager {

class Installer;

// A path for a log line: between double quotes, each double quote or "&" inside preceded by "&".
std::string QuotePathForLog(const std::string& inPath);

// Unpacks the archive into the installer's unzip folder (beside the archive when that is empty).
// False when the archive cannot be opened, is damaged, holds an entry that would land outside the
// target folder (absolute name, "..", a link; then nothing is written), or any entry fails to
// unpack (a target folder that cannot be written included).
bool UnzipInstaller(const Installer& inInstaller, const std::string& inArchivePath);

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

// Forcibly unmounts the mount point.
void UnmountVolume(const std::string& inMountPoint);

} // namespace UpdateManager
} // namespace Velmora
