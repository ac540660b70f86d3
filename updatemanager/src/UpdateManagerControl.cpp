// Download and install requests of the update manager.

#include "updatemanager/src/UpdateManager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "basictools/StringTools.h"
#include "updatemanager/src/download/HttpClient.h"
#include "updatemanager/src/install/ConfirmFile.h"
#include "updatemanager/src/UpdateManagerInternal.h"

namespace fs = boost::filesystem;

namespace Velmora {
namespace UpdateManager {

using namespace detail;

namespace {

// Statuses from which a plain launch may start: 2, 3, 5, 6 and 7.
constexpr std::uint32_t kLaunchableStatuses = 0xEC;

// Status 3 gives (0xEC >> 3) & 1 = 1, so it is launchable, and status 4 gives 0.
bool IsLaunchable(std::uint32_t inStatus)
{
    // The bound of 32 keeps the shift inside the 32-bit mask, so a larger status is simply not
    // launchable.
    return inStatus < 32 && ((kLaunchableStatuses >> inStatus) & 1u) != 0;
}

// The size a download must have. A described size past the signed range is no size that a file
// can have: it stays one (the largest signed size, which no file reaches), not a negative size that
// the size check would take for no size at all.
std::int64_t ExpectedSize(std::uint64_t inDescribed)
{
    // A described size of 2^63 becomes 2^63 - 1, and a size of 1000 stays 1000.
    return inDescribed > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(inDescribed);
}

// Removes a downloaded file; a missing one is no error. A folder is never taken for a download.
bool RemoveDownloadedFile(const std::string& inPath)
{
    // An empty path names no file, so there is nothing to remove and the call counts as done.
    if (inPath.empty())
        return true;
    struct stat info;
    // lstat does not follow a final link, so a link is judged, and later removed, as itself rather
    // than as what it points to. A path that does not exist is success; any other stat failure is
    // failure.
    if (::lstat(inPath.c_str(), &info) != 0)
        return errno == ENOENT;
    // A folder is left in place and reported as removed.
    if (S_ISDIR(info.st_mode))
        return true;
    boost::system::error_code error;
    // The error_code overload reports failure through error instead of throwing, so the answer is
    // whether the removal succeeded.
    fs::remove(fs::path(inPath), error);
    return !error;
}

} // namespace

bool UpdateManager::PrepareDownloadFolder(const std::string& inFolder, bool inCreate)
{
    // A folder found in place may have been put there by someone else, or let others plant links
    // under the installer's name: the installers in it are later run with the helper's rights.
    // One of ours that is merely open to others is closed, when nothing in it is another user's.
    DownloadFolder state = CheckDownloadFolder(inFolder, true);
    // Only an absent folder is ever created, and only when the caller asks for it. Every other
    // state goes straight to the verdict below.
    if (state == DownloadFolder::kAbsent && inCreate)
    {
        const std::string parent = fs::path(inFolder).parent_path().string();
        struct stat parentInfo;
        // Without an existing parent folder no mkdir is tried and the answer is true, so the
        // refusal comes later from the download itself.
        if (parent.empty() || ::stat(parent.c_str(), &parentInfo) != 0 || !S_ISDIR(parentInfo.st_mode))
            return true; // nothing to create it in; the download reports what follows
        // The folder is made with owner-only rights (S_IRWXU, narrowed further by the umask).
        // EEXIST is tolerated because the folder may appear between the check and mkdir; the
        // second check judges whatever is there.
        if (::mkdir(inFolder.c_str(), S_IRWXU) != 0 && errno != EEXIST)
        {
            ManagerLog(kLogError, "Can't create download dir '", QuotePathForLog(inFolder),
                       "': ", std::strerror(errno));
            return false;
        }
        // A folder this call made is checked with the same rules as one found in place. If it is
        // still absent, creation did not take.
        state = CheckDownloadFolder(inFolder, true);
        if (state == DownloadFolder::kAbsent)
        {
            ManagerLog(kLogError, "Can't create download dir '", QuotePathForLog(inFolder), "'.");
            return false;
        }
    }
    // An absent folder passes when it could not or need not be created. kUsable is the only found
    // state accepted; any other state is logged and refused.
    if (state == DownloadFolder::kUsable || state == DownloadFolder::kAbsent)
        return true;
    ManagerLog(kLogError, "Download dir '", QuotePathForLog(inFolder),
               "' is not a folder owned by this user and closed to others (a link, a file, another owner or "
               "writable by others): download refused.");
    return false;
}

bool UpdateManager::LockDownloadFolder()
{
    // A lock this manager already holds is kept, and no second take is tried.
    if (mFolderLock.IsHeld())
        return true;
    // What is found there is judged first: nothing is made in a folder that a launch refuses.
    const std::string folder = mDownloadDir.empty() ? std::string(".") : mDownloadDir;
    // The folder is judged and prepared before the lock is taken, so nothing is made in a folder
    // that is refused.
    if (!PrepareDownloadFolder(folder, true))
        return false;
    std::string reason;
    switch (mFolderLock.Take(folder, reason))
    {
    case DownloadFolderLock::Result::kTaken:
    // A missing folder does not count as a failure to lock. Only another updater's lock or a
    // failed take refuses.
    case DownloadFolderLock::Result::kNoFolder:
        return true;
    case DownloadFolderLock::Result::kHeldByAnother:
        ManagerLog(kLogError, "Download dir '", QuotePathForLog(folder),
                   "' is in use by another updater: nothing is done in it.");
        return false;
    case DownloadFolderLock::Result::kFailed:
        // A failed take falls out of the switch to the log below, which carries the reason that
        // Take filled in.
        break;
    }
    ManagerLog(kLogError, "Can't lock download dir '", QuotePathForLog(folder), "': ", reason);
    return false;
}

// What to fetch, with the file-name and download-folder checks. inCheckOnly: only the checks of
// what is known now, changing nothing of the product (before its status is computed).
bool UpdateManager::CollectDownloadItems(ProductData& ioProduct, bool inPatch, const std::string& inComponentKind,
                                         const std::string& inComponentName,
                                         std::vector<BackgroundDownloader::Data>& outItems, bool inCheckOnly)
{
    Installer& installer = ioProduct.mInstaller;
    if (inPatch)
    {
        if (!CollectPatchItems(ioProduct, outItems, inCheckOnly))
            return false;
    }
    else if (inComponentName.empty() && inComponentKind.empty())
    {
        // A whole-product download is one item from the installer. It resumes from what is already
        // downloaded and carries no hash.
        outItems.emplace_back(installer.GetUrl(), installer.GetInstallerPath(), ioProduct.mChecksum,
                              ExpectedSize(ioProduct.mSize), installer.GetDownloadedSize(), std::string());
    }
    else
    {
        // In check-only mode, a component that cannot be found does not stop the launch: true is
        // answered without the name and folder checks. The real collection later logs it and
        // refuses.
        if (!CollectComponentItem(ioProduct, inComponentKind, inComponentName, outItems, inCheckOnly))
            return inCheckOnly;
    }
    // Folders are created only in the real pass; the check-only pass judges them as they are.
    return CheckDownloadItems(ioProduct, outItems, !inCheckOnly);
}

bool UpdateManager::CollectPatchItems(ProductData& ioProduct, std::vector<BackgroundDownloader::Data>& ioItems,
                                      bool inCheckOnly)
{
    Installer& installer = ioProduct.mInstaller;
    // Component install info is reread only in the real pass, because the check-only pass must
    // change nothing of the product.
    if (!inCheckOnly)
        ReadComponentInstallInfo(ioProduct);
    // The bytes already downloaded are shared out over the components, in order, as each one's
    // resume offset.
    std::int64_t remaining = installer.GetDownloadedSize();
    for (const InstallerComponent& component : installer.mComponents)
    {
        const auto server =
            std::find_if(ioProduct.mComponents.begin(), ioProduct.mComponents.end(),
                         [&](const ProductComponent& inCandidate) { return inCandidate.mPermalink == component.mUrl; });
        // A component the server does not describe, or one that is already up to date, is skipped
        // and takes none of the downloaded bytes.
        if (server == ioProduct.mComponents.end() || component.mComponentStatus == kStatusUpToDate)
            continue;
        const std::int64_t size = ExpectedSize(server->mSize);
        ioItems.emplace_back(component.mUrl, component.mLocalPath, server->mChecksum, size, std::min(remaining, size),
                             server->mHash);
        // With 150 bytes downloaded and sizes of 100 then 80, the offsets are 100 and 50, and 0 is
        // left for any later component.
        remaining = std::max<std::int64_t>(0, remaining - size);
    }
    // An empty list is an error only in the real pass; the check-only pass accepts it.
    if (ioItems.empty() && !inCheckOnly)
    {
        ManagerLog(kLogError, "Can't start downloading components for product ", ioProduct.mName,
                   ": no components to install.'");
        return false;
    }
    return true;
}

bool UpdateManager::CollectComponentItem(const ProductData& inProduct, const std::string& inComponentKind,
                                         const std::string& inComponentName,
                                         std::vector<BackgroundDownloader::Data>& ioItems, bool inCheckOnly)
{
    // The name, when given, selects the component; otherwise its kind does. The first match is
    // taken, and the selector text serves only the log lines.
    const std::string& selector = inComponentName.empty() ? inComponentKind : inComponentName;
    const auto server = std::find_if(inProduct.mComponents.begin(), inProduct.mComponents.end(),
                                     [&](const ProductComponent& inCandidate) {
                                         return inComponentName.empty() ? inCandidate.mKind == inComponentKind
                                                                        : inCandidate.mName == inComponentName;
                                     });
    if (server == inProduct.mComponents.end())
    {
        if (!inCheckOnly)
            ManagerLog(kLogError, "Component ", selector, " not found for product ", inProduct.mName);
        return false;
    }
    const Installer& installer = inProduct.mInstaller;
    // The server component is matched to a local installer component by its permalink, the same
    // key the patch collection uses.
    const auto local =
        std::find_if(installer.mComponents.begin(), installer.mComponents.end(),
                     [&](const InstallerComponent& inCandidate) { return inCandidate.mUrl == server->mPermalink; });
    if (local == installer.mComponents.end())
    {
        if (!inCheckOnly)
            ManagerLog(kLogError, "Component ", selector, " installer not found for product ", inProduct.mName);
        return false;
    }
    // The single item resumes from the installer's downloaded size and carries no hash, unlike a
    // patch item.
    ioItems.emplace_back(local->mUrl, local->mLocalPath, server->mChecksum, ExpectedSize(server->mSize),
                         installer.GetDownloadedSize(), std::string());
    return true;
}

bool UpdateManager::CheckDownloadItems(const ProductData& inProduct,
                                       const std::vector<BackgroundDownloader::Data>& inItems, bool inCreateFolders)
{
    // The local name comes from the server's address: it must name a file in the download folder.
    for (const BackgroundDownloader::Data& item : inItems)
    {
        // Every item's name is checked before any folder is prepared, so a bad address refuses the
        // launch without touching the file system.
        const std::string name = DownloadFileName(item.mUrl);
        if (!IsUsableFileName(name))
        {
            ManagerLog(kLogError, "Can't download ", StripUserInfo(item.mUrl), " for product ", inProduct.mName,
                       ": the address gives no usable file name (", QuotePathForLog(name), ").");
            return false;
        }
    }

    // Where the files of this launch go (normally the download folder).
    std::vector<std::string> folders;
    for (const BackgroundDownloader::Data& item : inItems)
    {
        // Each distinct parent folder is prepared once: three items in one folder give one
        // PrepareDownloadFolder call.
        const std::string folder = fs::path(item.mDestination).parent_path().string();
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    }
    for (const std::string& folder : folders)
    {
        // The first folder that is refused ends the check.
        if (!PrepareDownloadFolder(folder, inCreateFolders))
            return false;
    }
    return true;
}

UpdateManager::ProductMap::iterator UpdateManager::FindProductOrLog(const ProductKey& inResolvedKey, LogLevel inLevel,
                                                                    const char* inAction)
{
    // The log level comes from the caller, so a missing product is an error when downloading but a
    // warning when installing.
    const auto found = FindProduct(inResolvedKey);
    if (found == mProducts.end())
        ManagerLog(inLevel, "Could not find product info for ", inResolvedKey.mSku, " while ", inAction);
    return found;
}

std::deque<QueuedDownload>::iterator UpdateManager::FindQueued(const ProductKey& inKey)
{
    // A linear search that matches the key exactly as given.
    return std::find_if(mDownloadQueue.begin(), mDownloadQueue.end(),
                        [&](const QueuedDownload& inQueued) { return inQueued.mKey == inKey; });
}

bool UpdateManager::LaunchDownload(const ProductKey& inKey, std::int32_t inFlags, const std::string& inComponentKind,
                                   const std::string& inComponentName)
{
    const ProductKey key = ResolveKey(inKey);
    auto found = FindProductOrLog(key, kLogError, "launching download");
    if (found == mProducts.end())
        return false;

    // The file-name and download-folder checks come before anything that may remove a file (the
    // status computation drops confirm files that do not match, a restart cancels).
    {
        // This dry run uses the current status to choose between patch and whole-product items,
        // and it changes nothing.
        std::vector<BackgroundDownloader::Data> planned;
        if (!CollectDownloadItems(found->second, found->second.mInstaller.UseSilentPatchInstall(), inComponentKind,
                                  inComponentName, planned, true))
            return false;
    }

    std::uint32_t status = 0;
    bool patch = false;
    // A status that cannot be computed refuses the launch.
    if (!ComputeLaunchStatus(key, found->second, status, patch))
        return false;
    // The queue is used only in download mode 1 and without kLaunchBypass. It is keyed by the key
    // as given, not the resolved one. A product that must wait is marked as waiting, and the
    // launch counts as successful.
    if (mDownloadMode == 1 && (inFlags & kLaunchBypass) == 0 && WaitInQueue(inKey, inFlags))
    {
        found->second.mInstaller.SetStatus(kStatusWaitingForOtherDownloads);
        return true;
    }

    // A restart, or a failed download, starts from nothing.
    if (status == kStatusDownloadError || (inFlags & kLaunchRestart) != 0)
    {
        // Cancelling stops the downloader, removes the downloaded and confirm files and recomputes
        // the status. The product is then looked up again and its fresh status is read.
        CancelDownload(key);
        found = FindProduct(key);
        if (found == mProducts.end())
            return false;
        status = found->second.mInstaller.GetStatus();
    }
    ProductData& product = found->second;
    // A restart skips the launchable check; otherwise only the statuses that IsLaunchable accepts
    // may start.
    if ((inFlags & kLaunchRestart) == 0 && !IsLaunchable(status))
    {
        ManagerLog(kLogWarning, " Attempt to launch download for ", product.mName, " (", key.mType, "/", key.mSku,
                   ") but status is ", StatusName(status));
        return false;
    }

    std::vector<BackgroundDownloader::Data> items;
    // This real collection rereads the component info for a patch and creates folders as needed,
    // and it may still refuse.
    if (!CollectDownloadItems(product, patch, inComponentKind, inComponentName, items))
        return false;
    ManagerLog(kLogInfo, " Launch download for ", product.mName, " (", key.mType, "/", key.mSku, ")");
    // A non-patch collection that succeeds holds exactly one item, so front() is always present.
    if (patch)
        product.mDownloader->StartDownloadList(items);
    else
        product.mDownloader->StartDownload(items.front(), true);
    // The status is set only after the downloader has been started.
    product.mInstaller.SetStatus(kStatusDownloadInProgress);
    return true;
}

bool UpdateManager::ComputeLaunchStatus(const ProductKey& inKey, ProductData& ioProduct, std::uint32_t& outStatus,
                                        bool& outPatch)
{
    try
    {
        // ComputeStatus may throw; the exception is logged and the launch is refused rather than
        // letting it out.
        ioProduct.mInstaller.ComputeStatus(ioProduct.mVersion, ioProduct.mLatestVersion);
    }
    catch (const std::exception& error)
    {
        ManagerLog(kLogError, "Could not compute the status of ", inKey.mSku,
                   " while launching download: ", error.what());
        return false;
    }
    outStatus = ioProduct.mInstaller.GetStatus();
    // Whether a silent patch install applies decides between the component list and the single
    // installer.
    outPatch = ioProduct.mInstaller.UseSilentPatchInstall();
    return true;
}

bool UpdateManager::WaitInQueue(const ProductKey& inKey, std::int32_t inFlags)
{
    auto entry = FindQueued(inKey);
    // A priority request from a product that is not at the head stops the head's download and
    // moves itself to the front. The stopped product stays queued behind it.
    if ((inFlags & kLaunchPriority) != 0 && !mDownloadQueue.empty() && mDownloadQueue.front().mKey != inKey)
    {
        const ProductKey head = mDownloadQueue.front().mKey;
        StopDownload(head);
        entry = FindQueued(inKey);
        if (entry != mDownloadQueue.end())
            mDownloadQueue.erase(entry);
        mDownloadQueue.push_front(QueuedDownload{inKey, inFlags});
    }
    else if (entry == mDownloadQueue.end())
    {
        // A new request joins the back of the queue; a product already queued keeps its place.
        mDownloadQueue.push_back(QueuedDownload{inKey, inFlags});
    }
    // The caller waits only when another product is at the head. If the queue is empty, A arrives
    // and proceeds. B then arrives, the queue holds A then B, and B waits. A priority C would stop
    // A and go first, so C proceeds.
    return mDownloadQueue.size() >= 2 && mDownloadQueue.front().mKey != inKey;
}

bool UpdateManager::StopDownload(const ProductKey& inKey)
{
    const ProductKey key = ResolveKey(inKey);
    const auto found = FindProductOrLog(key, kLogError, "stopping download");
    if (found == mProducts.end())
        return false;
    ProductData& product = found->second;
    ManagerLog(kLogInfo, "Stop download for ", product.mName, " (", key.mSku, ")");
    // An interrupted download that is stopped is reported as paused.
    if (product.mInstaller.GetStatus() == kStatusDownloadInterrupted)
        product.mInstaller.SetStatus(kStatusDownloadPaused);
    // A product may have no downloader; in that case only the status change applies.
    if (product.mDownloader)
        product.mDownloader->Stop(true);
    return true;
}

bool UpdateManager::CancelDownload(const ProductKey& inKey)
{
    const ProductKey key = ResolveKey(inKey);
    ManagerLog(kLogInfo, "Cancel download for product ", key.mSku);
    // StopDownload resolves the key itself and logs a missing product, so a failure here returns
    // at once.
    if (!StopDownload(inKey))
        return false;

    const auto found = FindProduct(key);
    if (found == mProducts.end())
    {
        ManagerLog(kLogError, "Could not cancel download for ", key.mSku, ": product info not found");
        return false;
    }

    AdvanceQueue(inKey);

    ProductData& product = found->second;
    Installer& installer = product.mInstaller;
    // Files where no download may go were never downloaded: they stay as they are.
    for (const InstallerComponent& component : installer.mComponents)
    {
        // A component whose path lies where no download may go is skipped without any removal.
        if (!MayTouchFilesIn(component.mLocalPath))
            continue;
        // A component's confirm file is removed only once the downloaded file is gone or was never
        // there.
        if (RemoveDownloadedFile(component.mLocalPath))
            RemoveDownloadedFile(MakeConfirmPath(component.mLocalPath));
    }

    const std::string installerPath = installer.GetInstallerPath();
    // Unlike for components, an installer in a folder that may not be touched makes the whole
    // cancel fail, before anything of it is removed.
    if (!MayTouchFilesIn(installerPath))
    {
        ManagerLog(kLogError, "Could not cancel download for ", key.mSku, ": download dir of ",
                   QuotePathForLog(installerPath), " is not a folder of this user closed to others");
        return false;
    }
    if (!RemoveDownloadedFile(installerPath))
        return false;
    // An empty installer path removes nothing and has no confirm file to look for.
    if (!installerPath.empty() && !RemoveDownloadedFile(MakeConfirmPath(installerPath)))
        return false;

    // The status is recomputed only when every removal succeeded.
    RecomputeStatus(product);
    return true;
}

bool UpdateManager::LaunchInstall(const ProductKey& inKey, bool inSilent, const std::string& inInstallerArgs,
                                  const std::string& inUnzipFolder, const std::string& inComponentFilter)
{
    const ProductKey key = ResolveKey(inKey);
    const auto found = FindProductOrLog(key, kLogWarning, "launching install");
    if (found == mProducts.end())
        return false;
    ProductData& product = found->second;
    Installer& installer = product.mInstaller;
    const std::uint32_t status = installer.GetStatus();
    // Installing starts only when the installer is available or a previous install failed.
    if (status != kStatusInstallerAvailable && status != kStatusInstallError)
    {
        ManagerLog(kLogWarning, "Attempt to launch installer for ", product.mName, " (", key.mSku,
                   ") but installer is not available.");
        return false;
    }

    ManagerLog(kLogInfo, " Launch installer for ", product.mName, " (", key.mSku, ")");
    // These settings are only recorded on the installer; setting kStatusInstallerStart is all the
    // launch does here.
    installer.SetSilent(inSilent);
    installer.SetInstallerArgs(inInstallerArgs);
    // An empty unzip folder falls back to the product's own.
    installer.SetUnzipFolder(inUnzipFolder.empty() ? product.mUnzipFolder : inUnzipFolder);
    installer.SetComponentFilter(inComponentFilter);
    installer.SetStatus(kStatusInstallerStart);
    return true;
}

} // namespace UpdateManager
} // namespace Velmora
