/*
 * Carries out the file-system and shell steps of installing from a disk image: choosing a free
 * mount point, attaching the image, finding the installer inside it by extension, running that
 * installer, and force-unmounting the volume. The functions share no state, and the order of these
 * steps is left to the caller. RunInstaller chooses between the install helper (silent) and a
 * shell command (interactive). MountDiskImage, FindFileWithExtension and UnmountVolume turn boost
 * filesystem errors into a logged false, an empty path or a plain return, while
 * MakeUniqueMountPoint lets them reach the caller.
 */
#include "updatemanager/src/install/InstallerFileOps.h"

#include "basictools/StringTools.h"
#include "basictools/Log.h"
#include "platform/Shell.h"
#include "updatemanager/src/install/InstallHelper.h"

#include <Poco/String.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <string>

namespace fs = boost::filesystem;

namespace Velmora {
namespace UpdateManager {

namespace {

const char* const kCategory = "install";

// A process that exited gives its exit code, so exit 1 gives "1"; otherwise the raw status is
// shown, so each log line carries a number.
std::string StatusText(const Velmora::Platform::ShellResult& inResult)
{
    return std::to_string(inResult.mExited ? inResult.mExitStatus : inResult.mRawStatus);
}

} // namespace

std::string MakeUniqueMountPoint(const std::string& inBase)
{
    std::string candidate = inBase;
    // The counter starts at 1, so for a base "/Volumes/App" with that name and "/Volumes/App-1"
    // both taken, the loop answers "/Volumes/App-2"; there is no upper bound, and it runs until a
    // free name turns up.
    unsigned long long counter = 1;
    // The entry's own status: a link, even a dangling one, is never a free mount point.
    while (fs::exists(fs::symlink_status(candidate)))
    {
        candidate = inBase + "-" + std::to_string(counter);
        ++counter;
    }
    return candidate;
}

bool MountDiskImage(const std::string& inImagePath, const std::string& inMountPoint)
{
    try
    {
        CLog::Log(kCategory, kLogInfo, "Mounting installer.");
        // Both tests follow a link, so a link to a regular image file is accepted.
        if (!fs::exists(inImagePath) || !fs::is_regular_file(inImagePath))
        {
            CLog::Log(kCategory, kLogError, QuotePathForLog(inImagePath), " is not a valid file and cannot be mounted");
            return false;
        }
        // An existing entry, even a dangling link, is refused rather than mounted over;
        // MakeUniqueMountPoint picks a name that passes this test at the moment it runs.
        if (fs::exists(fs::symlink_status(inMountPoint)))
        {
            CLog::Log(kCategory, kLogError, "The target directory ", QuotePathForLog(inMountPoint), " already exists ");
            return false;
        }

        const std::string command = Velmora::Platform::BuildShellCommand(
            Velmora::Platform::GetHdiutilProgram(), {"attach", inImagePath, "-mountpoint", inMountPoint});
        CLog::Log(kCategory, kLogDebug, command);
        const Velmora::Platform::ShellResult result = Velmora::Platform::RunShellCommand(command);
        CLog::Log(kCategory, kLogDebug, "Returned ", StatusText(result));

        // A successful command alone is not enough: the mount point must also exist afterwards.
        if (result.Succeeded() && fs::exists(inMountPoint))
        {
            CLog::Log(kCategory, kLogDebug, QuotePathForLog(inMountPoint), " has been succesfully mounted.");
            return true;
        }
        CLog::Log(kCategory, kLogError, "Failed to mount ", QuotePathForLog(inMountPoint), " (returned ",
                  StatusText(result), ")");
        return false;
    }
    catch (const fs::filesystem_error& e)
    {
        CLog::Log(kCategory, kLogError, "Failed to mount volume for installer: ", e.what());
        return false;
    }
}

std::string FindFileWithExtension(const std::string& inFolder, const std::string& inExtension)
{
    try
    {
        if (!fs::exists(inFolder))
            return std::string();
        // Only the folder itself is searched, not its subfolders; directory order is not sorted,
        // so with several matches the one found first depends on the file system.
        for (fs::directory_iterator it(inFolder), end; it != end; ++it)
        {
            // status() follows links, so a link to a regular file counts as one.
            if (!fs::is_regular_file(it->status()))
                continue;
            const std::string path = it->path().string();
            const std::string name = it->path().filename().string();
            // The extension is whatever follows the last dot: "a.tar.pkg" gives "pkg", ".pkg"
            // gives "pkg", and a name without a dot never matches.
            const std::string::size_type dot = name.find_last_of('.');
            // In any case, as on the product's own file systems ("Setup.PKG").
            const bool matches = dot != std::string::npos && Poco::icompare(name.substr(dot + 1), inExtension) == 0;
            CLog::Log(kCategory, kLogDebug, path, matches ? " has " : " does not have ", " the extension ",
                      inExtension);
            if (matches)
                return path;
        }
        return std::string();
    }
    catch (const fs::filesystem_error& e)
    {
        CLog::Log("update_manager", kLogError, "Error when trying to find file with extension ", inExtension,
                  " in directory ", QuotePathForLog(inFolder), " : ", e.what());
        return std::string();
    }
}

HelperCommandResult RunSilentInstaller(const std::string& inInstallerPath)
{
    CLog::Log(kCategory, kLogNotice, "Open silent installer ", inInstallerPath);
    // getenv answers null when HOME is unset; the same pointer goes both into the command and into
    // the log line.
    const char* home = std::getenv("HOME");
    const std::string command = MakeSilentInstallCommand(home, inInstallerPath);
    CLog::Log(kCategory, kLogNotice, "Silent install started (home: ", MakeHomeArgument(home), ")");
    return SendHelperCommand(command);
}

bool RunInstaller(const std::string& inInstallerPath, bool inSilent)
{
    // Only kDone counts as installed; every other helper outcome becomes false.
    if (inSilent)
        return RunSilentInstaller(inInstallerPath) == HelperCommandResult::kDone;

    CLog::Log(kCategory, kLogNotice, "Open installer ", inInstallerPath);
    const std::string command =
        Velmora::Platform::BuildShellCommand(Velmora::Platform::GetOpenProgram(), {"-W", inInstallerPath});
    const Velmora::Platform::ShellResult result = Velmora::Platform::RunShellCommand(command);
    if (result.Succeeded())
        return true;
    // A missing program, a failed start or a non-zero exit: nothing was installed.
    CLog::Log(kCategory, kLogError, "Interactive install failed for ", QuotePathForLog(inInstallerPath), " (returned ",
              StatusText(result), ")");
    return false;
}

void UnmountVolume(const std::string& inMountPoint)
{
    try
    {
        // A missing mount point is logged as an error, and no command runs.
        if (!fs::exists(inMountPoint))
        {
            CLog::Log(kCategory, kLogError, "Cannot unmount ", QuotePathForLog(inMountPoint),
                      " because the directory does not exist");
            return;
        }
        const std::string command =
            Velmora::Platform::BuildShellCommand(Velmora::Platform::GetUmountProgram(), {"-f", inMountPoint});
        const Velmora::Platform::ShellResult result = Velmora::Platform::RunShellCommand(command);
        // The unmount counts only when the command succeeded and the mount point path is gone
        // afterwards.
        if (result.Succeeded() && !fs::exists(inMountPoint))
        {
            CLog::Log(kCategory, kLogDebug, QuotePathForLog(inMountPoint), " unmounted succesfully");
            return;
        }
        CLog::Log(kCategory, kLogError, "Could not unmount ", QuotePathForLog(inMountPoint), " (returned ",
                  StatusText(result), ")");
    }
    catch (const fs::filesystem_error& e)
    {
        CLog::Log(kCategory, kLogError, "Failed to unmount", QuotePathForLog(inMountPoint), ": ", e.what());
    }
}

} // namespace UpdateManager
} // namespace Velmora
