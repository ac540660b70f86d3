/*
 * Performs the file steps of an install: unpacking a zip installer, mounting and unmounting a disk
 * image, finding the installer file, and running it. UnzipInstaller first checks the whole archive
 * in two passes: it collects the names from the local entry headers, then compares them with the
 * central directory and rejects unsafe names, link entries or any mismatch. Only then does it
 * rewind and extract. MakeUniqueMountPoint returns a path with nothing at it, and MountDiskImage
 * accepts only such a path. Shell commands go through the platform helpers, and success is
 * confirmed by the exit status together with a check of the file system.
 */
#include "updatemanager/src/InstallerFileOps.h"

#include "basictools/Log.h"
#include "platform/Shell.h"
#include "updatemanager/src/InstallHelper.h"
#include "updatemanager/src/Installer.h"

#include <boost/filesystem.hpp>

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Zip/Decompress.h>
#include <Poco/Zip/ParseCallback.h>
#include <Poco/Zip/SkipCallback.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipCommon.h>
#include <Poco/Zip/ZipFileInfo.h>
#include <Poco/Zip/ZipLocalFileHeader.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <vector>

namespace fs = boost::filesystem;

namespace Velmora {
namespace UpdateManager {

namespace {

const char* const kCategory = "install";

// An entry name that stays inside the target folder: relative, without "..", not empty.
bool IsSafeEntryName(const std::string& inName)
{
    // Rejects absolute names and drive-letter names such as "C:x", with either slash.
    if (inName.empty() || inName[0] == '/' || inName[0] == '\\')
        return false;
    if (inName.size() >= 2 && inName[1] == ':')
        return false;
    std::string::size_type start = 0;
    while (start <= inName.size())
    {
        std::string::size_type end = inName.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = inName.size();
        // A segment must equal ".." exactly: "a/../b" is refused, while "..a" and "a.." pass to
        // Poco's own path check.
        if (inName.compare(start, end - start, "..") == 0 && end - start == 2)
            return false;
        start = end + 1;
    }
    return Poco::Zip::ZipCommon::isValidPath(inName);
}

// Unix symbolic link: made by a Unix host (high byte of "version made by", offset 5 of the central
// header) with a link mode in the high half of the external attributes (offset 38).
bool IsLinkEntry(const Poco::Zip::ZipFileInfo& inInfo)
{
    const std::string header = inInfo.createHeader();
    // At least 42 bytes are needed to read bytes 40 and 41, which are the high 16 bits of the
    // little-endian attribute field at offset 38.
    if (header.size() < 42 || static_cast<unsigned char>(header[5]) != Poco::Zip::ZipCommon::HS_UNIX)
        return false;
    const Poco::UInt32 mode = static_cast<unsigned char>(header[40]) |
                              (static_cast<Poco::UInt32>(static_cast<unsigned char>(header[41])) << 8);
    return (mode & S_IFMT) == S_IFLNK;
}

// An archive ends with the end record of its central directory, within the last 65557 bytes.
bool HasEndRecord(std::istream& ioIn)
{
    // Clearing first lets the seeks work even if an earlier read set eof or failbit.
    ioIn.clear();
    ioIn.seekg(0, std::ios::end);
    const std::streamoff size = ioIn.tellg();
    if (size < 22)
        return false;
    // A 1 MB file has its last 65557 bytes searched, and a 100-byte file is searched whole.
    const std::streamoff tail = std::min<std::streamoff>(size, 65557);
    std::string bytes(static_cast<std::size_t>(tail), '\0');
    ioIn.seekg(size - tail);
    ioIn.read(&bytes[0], tail);
    ioIn.clear();
    // The stream is left at its start, since ZipArchive parses from the current position next.
    ioIn.seekg(0);
    return bytes.rfind(std::string("PK\x05\x06", 4)) != std::string::npos;
}

// First pass over the archive: collects the local entry names and skips their data.
class EntryLister : public Poco::Zip::ParseCallback
{
public:
    // Called once per local header, in file order, duplicates included. The SkipCallback moves the
    // stream past the entry's data so that the next header can be parsed.
    bool handleZipEntry(std::istream& ioStream, const Poco::Zip::ZipLocalFileHeader& inHeader) override
    {
        mNames.push_back(inHeader.getFileName());
        return mSkip.handleZipEntry(ioStream, inHeader);
    }

    std::vector<std::string> mNames;

private:
    Poco::Zip::SkipCallback mSkip;
};

class EntryErrors
{
public:
    // Collects every entry error that Decompress reports instead of stopping at the first one, so
    // all of them can be logged.
    void OnError(const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>& inInfo)
    {
        mMessages.push_back(inInfo.first.getFileName() + ": " + inInfo.second);
    }

    std::vector<std::string> mMessages;
};

// Checks every entry before anything is written. False for an unsafe or damaged archive.
bool CheckArchiveEntries(std::istream& ioIn, const std::string& inArchivePath)
{
    if (!HasEndRecord(ioIn))
    {
        CLog::Log(kCategory, kLogError, "Damaged archive ", QuotePathForLog(inArchivePath), ": no central directory");
        return false;
    }
    EntryLister lister;
    Poco::Zip::ZipArchive archive(ioIn, lister);

    std::set<std::string> centralNames;
    for (auto it = archive.fileInfoBegin(); it != archive.fileInfoEnd(); ++it)
    {
        const Poco::Zip::ZipFileInfo& info = it->second;
        if (!IsSafeEntryName(info.getFileName()) || IsLinkEntry(info))
        {
            CLog::Log(kCategory, kLogError, "Unsafe entry ", QuotePathForLog(info.getFileName()), " in archive ",
                      QuotePathForLog(inArchivePath));
            return false;
        }
        centralNames.insert(info.getFileName());
    }
    for (const std::string& name : lister.mNames)
    {
        if (!IsSafeEntryName(name))
        {
            CLog::Log(kCategory, kLogError, "Unsafe entry ", QuotePathForLog(name), " in archive ",
                      QuotePathForLog(inArchivePath));
            return false;
        }
    }
    // Every written entry must be one that the central directory describes (and checked above).
    const std::set<std::string> localNames(lister.mNames.begin(), lister.mNames.end());
    // Names that appear twice among the local headers make the set smaller than the list, for
    // example ["a", "a"] gives 1 against 2, and the archive counts as damaged.
    if (localNames != centralNames || localNames.size() != lister.mNames.size())
    {
        CLog::Log(kCategory, kLogError, "Damaged archive ", QuotePathForLog(inArchivePath),
                  ": entries and directory differ");
        return false;
    }
    return true;
}

std::string StatusText(const Velmora::Platform::ShellResult& inResult)
{
    // Gives the exit code when the program exited normally, and the raw wait status otherwise.
    return std::to_string(inResult.mExited ? inResult.mExitStatus : inResult.mRawStatus);
}

} // namespace

std::string QuotePathForLog(const std::string& inPath)
{
    std::string quoted;
    quoted.reserve(inPath.size() + 2);
    quoted += '"';
    for (const char c : inPath)
    {
        // Each '"' and '&' gets a '&' before it, so a"b is logged as "a&"b" and an inner quote
        // cannot be taken as the closing one.
        if (c == '"' || c == '&')
            quoted += '&';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

bool UnzipInstaller(const Installer& inInstaller, const std::string& inArchivePath)
{
    // With no unzip folder set, the archive's own folder is used. An archive path with no folder,
    // such as "x.zip", falls back to ".".
    std::string target = inInstaller.mUnzipFolder;
    if (target.empty())
        target = fs::path(inArchivePath).parent_path().string();

    std::ifstream in(inArchivePath, std::ios::in | std::ios::binary);
    if (!in.is_open())
        return false;

    try
    {
        if (!CheckArchiveEntries(in, inArchivePath))
            return false;

        // The check left the stream at its start, but it may have raised state bits too, so the
        // stream is cleared and rewound again.
        in.clear();
        in.seekg(0);
        Poco::Path outputDir(target.empty() ? std::string(".") : target);
        outputDir.makeDirectory();
        // Directory structure is kept and incomplete files are not kept, according to Poco's
        // Decompress parameters.
        Poco::Zip::Decompress decompress(in, outputDir, false, false);
        EntryErrors errors;
        // The delegate is removed before errors goes out of scope on the normal path.
        decompress.EError += Poco::delegate(&errors, &EntryErrors::OnError);
        decompress.decompressAllFiles();
        decompress.EError -= Poco::delegate(&errors, &EntryErrors::OnError);

        if (!errors.mMessages.empty())
        {
            for (const std::string& message : errors.mMessages)
                CLog::Log(kCategory, kLogError, "Failed to unpack ", QuotePathForLog(inArchivePath), " : ", message);
            return false;
        }
        return true;
    }
    catch (const Poco::Exception& e)
    {
        // A damaged archive: the unpack failed.
        CLog::Log(kCategory, kLogError, "Failed to unpack ", QuotePathForLog(inArchivePath), " : ", e.displayText());
        return false;
    }
}

std::string MakeUniqueMountPoint(const std::string& inBase)
{
    std::string candidate = inBase;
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
        if (!fs::exists(inImagePath) || !fs::is_regular_file(inImagePath))
        {
            CLog::Log(kCategory, kLogError, QuotePathForLog(inImagePath), " is not a valid file and cannot be mounted");
            return false;
        }
        // An existing entry at the mount point, including a link, is refused, so hdiutil never
        // mounts over or through it.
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

        // A zero exit alone is not enough: the mount point must also exist afterwards.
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
        // Returns the first regular file in directory order whose text after the last dot equals
        // inExtension exactly, with case counting. "pkg" matches "a.pkg" and "b.tar.pkg", while
        // ".pkg" matches nothing.
        for (fs::directory_iterator it(inFolder), end; it != end; ++it)
        {
            if (!fs::is_regular_file(it->status()))
                continue;
            const std::string path = it->path().string();
            const std::string name = it->path().filename().string();
            const std::string::size_type dot = name.find_last_of('.');
            const bool matches = dot != std::string::npos && name.compare(dot + 1, std::string::npos, inExtension) == 0;
            CLog::Log(kCategory, kLogDebug, path, matches ? " has " : " does not have ", " the extension ", inExtension);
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

bool RunInstaller(const std::string& inInstallerPath, bool inSilent)
{
    CLog::Log(kCategory, kLogNotice, "Open", inSilent ? " silent" : "", " installer ", inInstallerPath);
    if (inSilent)
    {
        // HOME may be null. It is passed on as it is to the helpers that build the command and the
        // logged argument.
        const char* home = std::getenv("HOME");
        const std::string command = MakeSilentInstallCommand(home, inInstallerPath);
        CLog::Log(kCategory, kLogNotice, "Silent install started (home: ", MakeHomeArgument(home), ")");
        return ExecuteHelperCommand(command);
    }

    const std::string command =
        Velmora::Platform::BuildShellCommand(Velmora::Platform::GetOpenProgram(), {"-W", inInstallerPath});
    const Velmora::Platform::ShellResult result = Velmora::Platform::RunShellCommand(command);
    if (result.Succeeded())
        return true;
    // A missing program, a failed start or a non-zero exit: nothing was installed.
    CLog::Log(kCategory, kLogError, "Interactive install failed for ", QuotePathForLog(inInstallerPath),
              " (returned ", StatusText(result), ")");
    return false;
}

void UnmountVolume(const std::string& inMountPoint)
{
    try
    {
        if (!fs::exists(inMountPoint))
        {
            CLog::Log(kCategory, kLogError, "Cannot unmount ", QuotePathForLog(inMountPoint),
                      " because the directory does not exist");
            return;
        }
        const std::string command =
            Velmora::Platform::BuildShellCommand(Velmora::Platform::GetUmountProgram(), {"-f", inMountPoint});
        const Velmora::Platform::ShellResult result = Velmora::Platform::RunShellCommand(command);
        // Success also requires the mount point to be gone afterwards.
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
