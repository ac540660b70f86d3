/*
 * Works out a product installer's status from its version numbers and the download files on disk,
 * and decides which download folders may be read or changed. CheckDownloadFolder opens a folder
 * without following links and accepts only a directory owned by the effective user. When group or
 * others can write to it, CloseOpenFolder may narrow it to 0700, but only after
 * HoldsOnlyOwnEntries finds that everything below is that user's. ComputeStatus wraps
 * ComputeStatusSteps, which compares versions, then lets FindPartialDownload look at the installer
 * file or each component's file and lets ConfirmPartialDownload or a Judge method set the final
 * status. UseSilentPatchInstall picks the per-component path over the single-installer path, and
 * its answer depends on component statuses that these steps update in between.
 */
#include "updatemanager/src/install/Installer.h"

#include "basictools/Log.h"
#include "basictools/StringTools.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;

namespace Velmora {
namespace UpdateManager {

namespace {

const char* const kStatusCategory = "update_manager";
const char* const kInstallCategory = "install";

// Used by UseSilentPatchInstall to spot a component in any other state.
bool IsUpdateOrAvailable(ProductStatus inStatus)
{
    return inStatus == kStatusUpdateNeeded || inStatus == kStatusInstallerAvailable;
}

} // namespace

namespace {

// Deeper than this, a folder's entries are not examined (and the folder is not used).
constexpr int kMaxExaminedDepth = 256;

// Only write bits count, for group or others: mode 0755 gives false, 0775 or 0757 gives true.
bool IsOpenToOthers(const struct stat& inInfo)
{
    return (inInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether everything below the folder, its sub-folders' entries too (links not followed), is this
// user's. outWhat names the first entry that is not, or that cannot be examined.
bool HoldsOnlyOwnEntries(int inFolder, const std::string& inPath, int inDepth, std::string& outWhat)
{
    // Set to the folder itself first, so a failure before any entry is read (too deep, or the
    // listing cannot open) names the folder.
    outWhat = inPath;
    // Each descent adds one, starting from 0, so a folder 257 levels down fails the whole check.
    if (inDepth > kMaxExaminedDepth)
        return false;
    // fdopendir takes over the descriptor it gets and closedir closes it, so a duplicate is listed
    // and inFolder stays open for fstatat, openat and the caller.
    const int listed = ::fcntl(inFolder, F_DUPFD_CLOEXEC, 0);
    // The duplicate shares inFolder's file offset, which is why the listing is rewound before the
    // first read.
    DIR* const entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!entries)
    {
        if (listed >= 0)
            ::close(listed);
        return false;
    }
    ::rewinddir(entries);
    std::vector<std::string> folders;
    bool own = true;
    for (;;)
    {
        // readdir returns null both at the end and on a failed read; only a set errno tells the
        // two apart.
        errno = 0;
        const dirent* const entry = ::readdir(entries);
        if (!entry)
        {
            own = errno == 0; // the end, or a failed read
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        outWhat = inPath + "/" + name;
        struct stat info;
        // AT_SYMLINK_NOFOLLOW judges a link by its own owner, not by its target's.
        if (::fstatat(inFolder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        {
            if (errno == ENOENT)
                continue; // gone meanwhile
            own = false;
            break;
        }
        // The same effective user id that CheckDownloadFolder requires of the folder itself.
        if (info.st_uid != ::geteuid())
        {
            own = false;
            break;
        }
        // Sub-folders are only collected here and entered after closedir, so at most one directory
        // stream is open at a time.
        if (S_ISDIR(info.st_mode))
            folders.push_back(name);
    }
    ::closedir(entries);
    if (!own)
        return false;
    for (const std::string& name : folders)
    {
        const std::string path = inPath + "/" + name;
        outWhat = path;
        // A sub-folder swapped for a link or a file after the listing fails to open and makes the
        // answer false; one removed meanwhile is skipped.
        const int folder = ::openat(inFolder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0 && errno == ENOENT)
            continue;
        if (folder < 0)
            return false;
        // The recursive call overwrites outWhat, so on failure it names the deepest entry that
        // failed.
        const bool below = HoldsOnlyOwnEntries(folder, path, inDepth + 1, outWhat);
        ::close(folder);
        if (!below)
            return false;
    }
    return true;
}

// A folder of ours that others may write to is made 0700 when nothing in it is another user's:
// what others put there stays theirs, and a process of theirs inside could change it later. It is
// changed through its own descriptor and looked at again after the change, as some file systems
// answer success and keep the mode. Anything else leaves the folder as it was found.
DownloadFolder CloseOpenFolder(int inFd, const struct stat& inFound, const std::string& inFolder)
{
    const std::string quoted = QuotePathForLog(inFolder);
    std::string foreign;
    // First scan, before any change: a foreign entry leaves the folder exactly as found.
    if (!HoldsOnlyOwnEntries(inFd, inFolder, 0, foreign))
    {
        CLog::Log(kStatusCategory, kLogError, "Download dir '", quoted, "' is open to others and holds ",
                  QuotePathForLog(foreign), ", which is another user's or cannot be examined: left as it is");
        return DownloadFolder::kOpenToOthers;
    }
    struct stat info;
    // Changed through the descriptor already judged, via the replaceable gChangeFolderMode, so the
    // folder changed is the one examined even if its path now leads elsewhere.
    if (detail::gChangeFolderMode(inFd, S_IRWXU) != 0)
    {
        CLog::Log(kStatusCategory, kLogError, "Download dir '", quoted,
                  "' is open to others and cannot be made private: ", std::strerror(errno));
        return DownloadFolder::kOpenToOthers;
    }
    // The mode is read again rather than trusting the call's success.
    if (::fstat(inFd, &info) != 0 || IsOpenToOthers(info))
    {
        CLog::Log(kStatusCategory, kLogError, "Download dir '", quoted,
                  "' is still open to others after it was made private (its file system keeps the mode)");
        return DownloadFolder::kOpenToOthers;
    }
    // Second scan catches an entry another user added between the first scan and the mode change.
    if (!HoldsOnlyOwnEntries(inFd, inFolder, 0, foreign))
    {
        // Put there while it was being closed.
        detail::gChangeFolderMode(inFd, inFound.st_mode & 07777);
        CLog::Log(kStatusCategory, kLogError, "Download dir '", quoted, "' was open to others and holds ",
                  QuotePathForLog(foreign), ", which is another user's or cannot be examined: left as it was");
        return DownloadFolder::kOpenToOthers;
    }
    CLog::Log(kStatusCategory, kLogNotice, "Download dir '", quoted, "' was open to others: made private to this user");
    return DownloadFolder::kUsable;
}

} // namespace

namespace detail {

// fchmod by default; held in a pointer so the call can be redirected.
int (*gChangeFolderMode)(int inFd, mode_t inMode) = ::fchmod;

} // namespace detail

// lstat first separates a missing path (kAbsent, also when a part of it is not a folder) from one
// that cannot be examined (kRefused).
DownloadFolder CheckDownloadFolder(const std::string& inFolder, bool inTighten)
{
    if (inFolder.empty())
        return DownloadFolder::kUsable; // no folder part: the current folder, the caller's choice
    struct stat info;
    if (::lstat(inFolder.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? DownloadFolder::kAbsent : DownloadFolder::kRefused;

    // What the descriptor shows is what is judged and changed: a link never is followed here.
    const int fd = ::open(inFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return DownloadFolder::kRefused;
    DownloadFolder result = DownloadFolder::kRefused;
    // Judged on the descriptor's fstat, which replaces the lstat result; a folder of another user
    // stays kRefused.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid())
    {
        result = DownloadFolder::kUsable;
        if (IsOpenToOthers(info))
            result = inTighten ? CloseOpenFolder(fd, info, inFolder) : DownloadFolder::kOpenToOthers;
    }
    ::close(fd);
    return result;
}

bool MayTouchFilesIn(const std::string& inFilePath)
{
    // The file's folder is checked: "/tmp/dl/a.zip" checks "/tmp/dl", and a bare "a.zip" gives an
    // empty folder, which counts as usable. An absent folder is allowed too.
    const DownloadFolder folder = CheckDownloadFolder(fs::path(inFilePath).parent_path().string());
    return folder == DownloadFolder::kUsable || folder == DownloadFolder::kAbsent;
}

Installer::Installer() = default;

// std::atomic cannot be copied, so the three atomic fields are copied through load.
Installer::Installer(const Installer& inOther)
    : mValid(inOther.mValid), mKey(inOther.mKey), mUrl(inOther.mUrl), mChecksum(inOther.mChecksum),
      mInstallerPath(inOther.mInstallerPath), mUninstallerPath(inOther.mUninstallerPath),
      mDownloadedSize(inOther.mDownloadedSize), mProductStatus(inOther.mProductStatus.load()),
      mErrorText(inOther.mErrorText), mSilent(inOther.mSilent), mBusy(inOther.mBusy.load()),
      mInstallerArgs(inOther.mInstallerArgs), mUnzipFolder(inOther.mUnzipFolder),
      mInstallProgress(inOther.mInstallProgress.load()), mComponents(inOther.mComponents),
      mComponentFilter(inOther.mComponentFilter), mInstalledComponents(inOther.mInstalledComponents)
{}

Installer& Installer::operator=(const Installer& inOther)
{
    // Self-assignment returns at once.
    if (this == &inOther)
        return *this;
    mValid = inOther.mValid;
    mKey = inOther.mKey;
    mUrl = inOther.mUrl;
    mChecksum = inOther.mChecksum;
    mInstallerPath = inOther.mInstallerPath;
    mUninstallerPath = inOther.mUninstallerPath;
    mDownloadedSize = inOther.mDownloadedSize;
    mProductStatus.store(inOther.mProductStatus.load());
    mErrorText = inOther.mErrorText;
    mSilent = inOther.mSilent;
    mBusy.store(inOther.mBusy.load());
    mInstallerArgs = inOther.mInstallerArgs;
    mUnzipFolder = inOther.mUnzipFolder;
    mInstallProgress.store(inOther.mInstallProgress.load());
    mComponents = inOther.mComponents;
    mComponentFilter = inOther.mComponentFilter;
    mInstalledComponents = inOther.mInstalledComponents;
    return *this;
}

Installer::~Installer() = default;

void Installer::Init(ProductKey inKey, const std::string& inUrl, const std::string& inChecksum,
                     const std::string& inInstallerPath, const std::string& inUninstallerPath, ProductStatus inStatus,
                     const std::string& inLocalVersion, const std::string& inLatestVersion)
{
    mKey = std::move(inKey);
    mUrl = inUrl;
    mChecksum = inChecksum;
    mInstallerPath = inInstallerPath;
    mUninstallerPath = inUninstallerPath;
    // Stored before ComputeStatus, which starts from this status; its returned status is ignored
    // here since it is also stored in mProductStatus.
    mProductStatus.store(inStatus);
    mDownloadedSize = 0;
    ComputeStatus(inLocalVersion, inLatestVersion);
    mValid = true;
}

// Any std::exception from the steps ends in "update needed" with no downloaded size.
ProductStatus Installer::ComputeStatus(const std::string& inLocalVersion, const std::string& inLatestVersion)
{
    try
    {
        return ComputeStatusSteps(inLocalVersion, inLatestVersion);
    }
    catch (const std::exception& e)
    {
        // Runs from the message thread's timer: an error here must end in a status, not the program.
        CLog::Log(kStatusCategory, kLogError, "Failed to compute status of ", mKey.mSku, ": ", e.what());
        mDownloadedSize = 0;
        mProductStatus.store(kStatusUpdateNeeded);
        return kStatusUpdateNeeded;
    }
}

// What of a download lies on disk.
struct Installer::PartialDownload
{
    // Set in single-installer mode when the installer file exists, or in component mode when any
    // update-needed component's file does.
    bool mPartial = false;        // some of it is there
    bool mConfirmPresent = false; // a confirm file is there
    std::int64_t mTotal = 0;      // bytes of the components there
};

ProductStatus Installer::ComputeStatusSteps(const std::string& inLocalVersion, const std::string& inLatestVersion)
{
    CLog::Log(kStatusCategory, kLogInfo, "Installer computing status ", ProductStatusToString(mProductStatus.load()),
              " localVersion:", inLocalVersion, " latestVersion:", inLatestVersion);

    const ProductStatus current = mProductStatus.load();
    // An install error stays as it is, and mDownloadedSize is left as it was.
    if (current == kStatusInstallError)
        return current;
    mDownloadedSize = 0;
    // A running download keeps its status but loses its size.
    if (current == kStatusDownloadInProgress)
        return current;

    const std::uint64_t local = VersionToNumber(inLocalVersion);
    const std::uint64_t latest = VersionToNumber(inLatestVersion);
    // A completed install becomes up to date before the versions are compared, even when the
    // latest version is 0.
    if (current == kStatusInstallComplete)
    {
        mProductStatus.store(kStatusUpToDate);
        return kStatusUpToDate;
    }
    // With no latest version number nothing can be compared.
    if (latest == 0)
    {
        mProductStatus.store(kStatusUnknown);
        return kStatusUnknown;
    }
    // Local 5 and latest 5 gives up to date; from here on local is below latest.
    if (local >= latest)
    {
        mProductStatus.store(kStatusUpToDate);
        return kStatusUpToDate;
    }

    const PartialDownload found = FindPartialDownload();
    bool paused = false;
    bool complete = false;
    if (!found.mPartial)
    {
        mDownloadedSize = 0;
        mProductStatus.store(kStatusUpdateNeeded);
    }
    else
    {
        // ConfirmPartialDownload, which may mark components as installer available, runs only when
        // a confirm file was found.
        complete = found.mConfirmPresent && ConfirmPartialDownload();
        if (complete)
            mProductStatus.store(kStatusInstallerAvailable);
        else if (UseSilentPatchInstall())
            paused = JudgeUnconfirmedComponents(found.mTotal);
        else
            paused = JudgeUnconfirmedInstaller();
    }

    // Read back, since the branches above store the status instead of returning it.
    const ProductStatus result = mProductStatus.load();
    CLog::Log(kStatusCategory, kLogInfo, "Download computing status ", ProductStatusToString(result),
              " download_has_paused:", paused ? 1 : 0, " download_has_complete:", complete ? 1 : 0);
    return result;
}

Installer::PartialDownload Installer::FindPartialDownload()
{
    PartialDownload found;
    // Single-installer path: one file at mInstallerPath and its confirm file from GetConfirmPath.
    if (!UseSilentPatchInstall())
    {
        // Files where the launch would not download are nobody's download: not looked at, not
        // removed.
        if (!MayTouchFilesIn(mInstallerPath))
        {
            LogUntouchedFolder(mInstallerPath);
            return found;
        }
        try
        {
            // A folder at the installer's name (an address ending in "/") is no download.
            found.mPartial = fs::exists(mInstallerPath) && !fs::is_directory(fs::symlink_status(mInstallerPath));
            found.mConfirmPresent = found.mPartial && fs::exists(GetConfirmPath());
        }
        catch (const fs::filesystem_error& e)
        {
            CLog::Log(kStatusCategory, kLogWarning, "Failed to check file existence. (", e.what(), ")");
            // mPartial keeps whatever was set before the error.
            found.mConfirmPresent = false;
        }
        return found;
    }
    // Each component's status is recomputed first; only update-needed components with files
    // present count, and their sizes add up in mTotal. An error on one component is logged and the
    // loop goes on.
    for (InstallerComponent& component : mComponents)
    {
        try
        {
            ComputeComponentStatus(component);
            if (component.mComponentStatus != kStatusUpdateNeeded)
                continue;
            if (!MayTouchFilesIn(component.mLocalPath))
            {
                LogUntouchedFolder(component.mLocalPath);
                continue;
            }
            if (fs::exists(component.mLocalPath))
            {
                found.mPartial = true;
                // A confirm file beside any single component is enough to set mConfirmPresent.
                if (fs::exists(component.mLocalPath + kConfirmFileSuffix))
                    found.mConfirmPresent = true;
                found.mTotal += static_cast<std::int64_t>(fs::file_size(component.mLocalPath));
            }
        }
        catch (const fs::filesystem_error& e)
        {
            CLog::Log(kStatusCategory, kLogWarning, "Failed to check file existence. (", e.what(), ")");
        }
    }
    return found;
}

void Installer::LogUntouchedFolder(const std::string& inFilePath) const
{
    CLog::Log(kStatusCategory, kLogWarning, "Download dir of ", mKey.mSku, " '",
              QuotePathForLog(fs::path(inFilePath).parent_path().string()),
              "' is not a folder of this user closed to others: its files are not looked at");
}

bool Installer::ConfirmPartialDownload()
{
    if (!UseSilentPatchInstall())
        return CheckConfirmFile(mInstallerPath, GetConfirmPath());
    // True only when every update-needed component in an allowed folder has a confirm file that
    // passes; each one that passes becomes installer available even when others fail. A component
    // in a refused folder makes it false. With no update-needed components it is true.
    bool complete = true;
    for (InstallerComponent& component : mComponents)
    {
        if (component.mComponentStatus != kStatusUpdateNeeded)
            continue;
        if (!MayTouchFilesIn(component.mLocalPath))
        {
            complete = false;
            continue;
        }
        if (CheckConfirmFile(component.mLocalPath, component.mLocalPath + kConfirmFileSuffix))
            component.mComponentStatus = kStatusInstallerAvailable;
        else
            complete = false;
    }
    return complete;
}

bool Installer::JudgeUnconfirmedComponents(std::int64_t inTotal)
{
    // The summed size of all component files found stands as the downloaded size.
    mDownloadedSize = inTotal;
    bool paused = true;
    // Paused holds only when every component that is neither up to date nor available is update
    // needed: statuses {up to date, update needed} pause, while any unknown one sends the product
    // back to update needed.
    for (const InstallerComponent& component : mComponents)
    {
        const ProductStatus s = component.mComponentStatus;
        if (s != kStatusUpToDate && s != kStatusInstallerAvailable)
            paused = paused && s == kStatusUpdateNeeded;
    }
    if (!paused)
        mProductStatus.store(kStatusUpdateNeeded);
    else if (mProductStatus.load() != kStatusDownloadInterrupted)
        mProductStatus.store(kStatusDownloadPaused);
    return paused;
}

bool Installer::JudgeUnconfirmedInstaller()
{
    boost::system::error_code ec;
    // The error_code overload does not throw; a failure lands in ec.
    const boost::uintmax_t size = fs::file_size(mInstallerPath, ec);
    if (ec)
    {
        // The partial file cannot be measured: download it again from the start.
        CLog::Log(kStatusCategory, kLogWarning, "Failed to check file existence. (", ec.message(), ")");
        mDownloadedSize = 0;
        mProductStatus.store(kStatusUpdateNeeded);
        return false;
    }
    mDownloadedSize = static_cast<std::int64_t>(size);
    // As with components, an interrupted download stays interrupted.
    if (mProductStatus.load() != kStatusDownloadInterrupted)
        mProductStatus.store(kStatusDownloadPaused);
    return true;
}

void Installer::AddComponent(const std::string& inUrl, const std::string& inChecksum, const std::string& inLocalPath,
                             const std::string& inInstalledHash, const std::string& inHash, ProductStatus inStatus,
                             bool inSharedRecord, const std::string& inKind, const ProductComponent& inServerComponent,
                             const std::string& inVersion)
{
    InstallerComponent component;
    component.mUrl = inUrl;
    component.mChecksum = inChecksum;
    component.mLocalPath = inLocalPath;
    // Overwritten by ComputeComponentStatus below, which decides from the hashes, URL and path.
    component.mComponentStatus = inStatus;
    component.mInstalledHash = inInstalledHash;
    component.mHash = inHash;
    component.mSharedRecord = inSharedRecord;
    component.mKind = inKind;
    component.mName = inServerComponent.mName;
    component.mVersion = inVersion;
    ComputeComponentStatus(component);
    mComponents.push_back(component);
}

// Up to date when the hash equals the installed hash or any hash in mInstalledComponents;
// otherwise update needed only when both URL and local path are set, else unknown.
void Installer::ComputeComponentStatus(InstallerComponent& ioComponent) const
{
    if (ioComponent.mHash == ioComponent.mInstalledHash)
    {
        ioComponent.mComponentStatus = kStatusUpToDate;
        return;
    }
    for (const std::string& hash : mInstalledComponents)
    {
        if (hash == ioComponent.mHash)
        {
            ioComponent.mComponentStatus = kStatusUpToDate;
            return;
        }
    }
    if (!ioComponent.mUrl.empty() && !ioComponent.mLocalPath.empty())
        ioComponent.mComponentStatus = kStatusUpdateNeeded;
    else
        ioComponent.mComponentStatus = kStatusUnknown;
}

// Only for kProductTypeSoft products with components. Any empty component URL logs an error and
// gives false. A "force" hash decides alone: true in silent mode, false otherwise.
bool Installer::UseSilentPatchInstall() const
{
    if (mKey.mType != kProductTypeSoft || mComponents.empty())
        return false;

    bool partial = false;
    for (const InstallerComponent& component : mComponents)
    {
        // A component not needing an update or already available, or one with the hash "unused",
        // marks the patch as partial.
        if (!IsUpdateOrAvailable(component.mComponentStatus) || component.mHash == "unused")
        {
            partial = true;
            break;
        }
    }

    for (const InstallerComponent& component : mComponents)
    {
        if (component.mUrl.empty())
        {
            CLog::Log(kInstallCategory, kLogError, "Some of the components have empty download URL");
            return false;
        }
    }

    for (const InstallerComponent& component : mComponents)
    {
        if (component.mHash == "force")
        {
            if (!mSilent)
                return false;
            CLog::Log(kInstallCategory, kLogNotice, "Force patch install in silent mode for product ", mKey.mSku);
            return true;
        }
    }

    // Silent mode with {up to date, update needed} components gives true, while all update needed
    // gives false and leaves the single installer in use.
    return partial && mSilent;
}

} // namespace UpdateManager
} // namespace Velmora
