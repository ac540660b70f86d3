// Download and install requests of the update manager.

#include "updatemanager/src/UpdateManager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "updatemanager/src/install/ConfirmFile.h"
#include "updatemanager/src/UpdateManagerInternal.h"

namespace fs = boost::filesystem;

namespace Velmora {
namespace UpdateManager {

using namespace detail;

namespace {

// Statuses from which a plain launch may start: 2, 3, 5, 6 and 7.
constexpr std::uint32_t kLaunchableStatuses = 0xEC;

bool IsLaunchable(std::uint32_t inStatus)
{
    return inStatus < 32 && ((kLaunchableStatuses >> inStatus) & 1u) != 0;
}

// Removes a downloaded file; a missing one is no error. A folder is never taken for a download.
bool RemoveDownloadedFile(const std::string& inPath)
{
    if (inPath.empty())
        return true;
    struct stat info;
    if (::lstat(inPath.c_str(), &info) != 0)
        return errno == ENOENT;
    if (S_ISDIR(info.st_mode))
        return true;
    boost::system::error_code error;
    fs::remove(fs::path(inPath), error);
    return !error;
}

} // namespace

bool UpdateManager::PrepareDownloadFolder(const std::string& inFolder)
{
    if (inFolder.empty())
        return true;

    struct stat info;
    if (::lstat(inFolder.c_str(), &info) != 0)
    {
        // A parent that is no folder means the folder is simply not there.
        if (errno != ENOENT && errno != ENOTDIR)
        {
            ManagerLog(kLogError, "Can't create download dir '", QuotePathForLog(inFolder),
                       "': ", std::strerror(errno));
            return false;
        }
        const std::string parent = fs::path(inFolder).parent_path().string();
        struct stat parentInfo;
        if (parent.empty() || ::stat(parent.c_str(), &parentInfo) != 0 || !S_ISDIR(parentInfo.st_mode))
            return true; // nothing to create it in; the download reports what follows
        // Private to this user: the installers in it are later run with the helper's rights.
        if (::mkdir(inFolder.c_str(), 0700) != 0 && errno != EEXIST)
        {
            ManagerLog(kLogError, "Can't create download dir '", QuotePathForLog(inFolder),
                       "': ", std::strerror(errno));
            return false;
        }
        if (::lstat(inFolder.c_str(), &info) != 0)
        {
            ManagerLog(kLogError, "Can't create download dir '", QuotePathForLog(inFolder), "'.");
            return false;
        }
    }

    // A folder found in place may have been put there by someone else, or let others plant links
    // under the installer's name.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        ManagerLog(kLogError, "Download dir '", QuotePathForLog(inFolder),
                   "' is not a folder owned by this user and closed to others (a link, a file, another owner or "
                   "writable by others): download refused.");
        return false;
    }
    return true;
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
        if (!inCheckOnly)
            ReadComponentInstallInfo(ioProduct);
        std::int64_t remaining = installer.GetDownloadedSize();
        for (const InstallerComponent& component : installer.mComponents)
        {
            const auto server =
                std::find_if(ioProduct.mComponents.begin(), ioProduct.mComponents.end(),
                             [&](const ProductComponent& candidate) { return candidate.mPermalink == component.mUrl; });
            if (server == ioProduct.mComponents.end() || component.mComponentStatus == StatusUpToDate)
                continue;
            const std::int64_t size = static_cast<std::int64_t>(server->mSize);
            outItems.emplace_back(component.mUrl, component.mLocalPath, server->mChecksum, size,
                                  std::min(remaining, size), server->mHash);
            remaining = std::max<std::int64_t>(0, remaining - size);
        }
        if (outItems.empty() && !inCheckOnly)
        {
            ManagerLog(kLogError, "Can't start downloading components for product ", ioProduct.mName,
                       ": no components to install.'");
            return false;
        }
    }
    else if (inComponentName.empty() && inComponentKind.empty())
    {
        outItems.emplace_back(installer.GetUrl(), installer.GetInstallerPath(), ioProduct.mChecksum,
                              static_cast<std::int64_t>(ioProduct.mSize), installer.GetDownloadedSize(), std::string());
    }
    else
    {
        const std::string& selector = inComponentName.empty() ? inComponentKind : inComponentName;
        const auto server = std::find_if(ioProduct.mComponents.begin(), ioProduct.mComponents.end(),
                                         [&](const ProductComponent& candidate) {
                                             return inComponentName.empty() ? candidate.mKind == inComponentKind
                                                                            : candidate.mName == inComponentName;
                                         });
        if (server == ioProduct.mComponents.end())
        {
            if (inCheckOnly)
                return true;
            ManagerLog(kLogError, "Component ", selector, " not found for product ", ioProduct.mName);
            return false;
        }
        const auto local =
            std::find_if(installer.mComponents.begin(), installer.mComponents.end(),
                         [&](const InstallerComponent& candidate) { return candidate.mUrl == server->mPermalink; });
        if (local == installer.mComponents.end())
        {
            if (inCheckOnly)
                return true;
            ManagerLog(kLogError, "Component ", selector, " installer not found for product ", ioProduct.mName);
            return false;
        }
        outItems.emplace_back(local->mUrl, local->mLocalPath, server->mChecksum,
                              static_cast<std::int64_t>(server->mSize), installer.GetDownloadedSize(), std::string());
    }

    // The local name comes from the server's address: it must name a file in the download folder.
    for (const BackgroundDownloader::Data& item : outItems)
    {
        const std::string name = LastUrlSegment(item.mUrl);
        if (!IsUsableFileName(name))
        {
            ManagerLog(kLogError, "Can't download ", item.mUrl, " for product ", ioProduct.mName,
                       ": the address gives no usable file name (", QuotePathForLog(name), ").");
            return false;
        }
    }

    // 6. Download folder: where the files of this launch go (normally the download folder).
    std::vector<std::string> folders;
    for (const BackgroundDownloader::Data& item : outItems)
    {
        const std::string folder = fs::path(item.mDestination).parent_path().string();
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    }
    for (const std::string& folder : folders)
    {
        if (!PrepareDownloadFolder(folder))
            return false;
    }

    return true;
}

bool UpdateManager::LaunchDownload(const ProductKey& inKey, std::int32_t inFlags, const std::string& inComponentKind,
                                   const std::string& inComponentName)
{
    // 1. The product.
    const ProductKey key = ResolveKey(inKey);
    auto found = FindProduct(key);
    if (found == mProducts.end())
    {
        ManagerLog(kLogError, "Could not find product info for ", key.mSku, " while launching download");
        return false;
    }

    // The file-name and download-folder checks come before anything that may remove a file (the
    // status computation drops confirm files that do not match, a restart cancels).
    {
        std::vector<BackgroundDownloader::Data> planned;
        if (!CollectDownloadItems(found->second, found->second.mInstaller.UseSilentPatchInstall(), inComponentKind,
                                  inComponentName, planned, true))
            return false;
    }

    // 2. Starting status and the kind of download.
    bool patch = false;
    std::uint32_t status = 0;
    {
        ProductData& product = found->second;
        try
        {
            product.mInstaller.ComputeStatus(product.mVersion, product.mLatestVersion);
        }
        catch (const std::exception& error)
        {
            ManagerLog(kLogError, "Could not compute the status of ", key.mSku,
                       " while launching download: ", error.what());
            return false;
        }
        status = product.mInstaller.GetStatus();
        patch = product.mInstaller.UseSilentPatchInstall();
    }

    // 3. Sequential queue.
    if (mDownloadMode == 1 && (inFlags & kLaunchBypass) == 0)
    {
        auto entry = std::find_if(mDownloadQueue.begin(), mDownloadQueue.end(),
                                  [&](const QueuedDownload& queued) { return queued.mKey == inKey; });
        if ((inFlags & kLaunchPriority) != 0 && !mDownloadQueue.empty() && mDownloadQueue.front().mKey != inKey)
        {
            const ProductKey head = mDownloadQueue.front().mKey;
            StopDownload(head);
            entry = std::find_if(mDownloadQueue.begin(), mDownloadQueue.end(),
                                 [&](const QueuedDownload& queued) { return queued.mKey == inKey; });
            if (entry != mDownloadQueue.end())
                mDownloadQueue.erase(entry);
            mDownloadQueue.push_front(QueuedDownload{inKey, inFlags});
        }
        else if (entry == mDownloadQueue.end())
        {
            mDownloadQueue.push_back(QueuedDownload{inKey, inFlags});
        }
        if (mDownloadQueue.size() >= 2 && mDownloadQueue.front().mKey != inKey)
        {
            found->second.mInstaller.SetStatus(StatusWaitingForOtherDownloads);
            return true;
        }
    }

    // 4. A restart, or a failed download, starts from nothing.
    if (status == StatusDownloadError || (inFlags & kLaunchRestart) != 0)
    {
        CancelDownload(key);
        found = FindProduct(key);
        if (found == mProducts.end())
            return false;
        status = found->second.mInstaller.GetStatus();
    }
    ProductData& product = found->second;
    Installer& installer = product.mInstaller;

    // 5. Accepted statuses.
    if ((inFlags & kLaunchRestart) == 0 && !IsLaunchable(status))
    {
        ManagerLog(kLogWarning, " Attempt to launch download for ", product.mName, " (", key.mType, "/", key.mSku,
                   ") but status is ", StatusName(status));
        return false;
    }

    std::vector<BackgroundDownloader::Data> items;
    if (!CollectDownloadItems(product, patch, inComponentKind, inComponentName, items))
        return false;

    // 7.
    ManagerLog(kLogInfo, " Launch download for ", product.mName, " (", key.mType, "/", key.mSku, ")");

    // 8. to 10.
    if (patch)
        product.mDownloader->StartDownloadList(items);
    else
        product.mDownloader->StartDownload(items.front(), true);

    // 11.
    installer.SetStatus(StatusDownloadInProgress);
    return true;
}

bool UpdateManager::StopDownload(const ProductKey& inKey)
{
    const ProductKey key = ResolveKey(inKey);
    const auto found = FindProduct(key);
    if (found == mProducts.end())
    {
        ManagerLog(kLogError, "Could not find product info for ", key.mSku, " while stopping download");
        return false;
    }
    ProductData& product = found->second;
    ManagerLog(kLogInfo, "Stop download for ", product.mName, " (", key.mSku, ")");
    if (product.mInstaller.GetStatus() == StatusDownloadInterrupted)
        product.mInstaller.SetStatus(StatusDownloadPaused);
    if (product.mDownloader)
        product.mDownloader->Stop(true);
    return true;
}

bool UpdateManager::CancelDownload(const ProductKey& inKey)
{
    const ProductKey key = ResolveKey(inKey);
    ManagerLog(kLogInfo, "Cancel download for product ", key.mSku);
    if (!StopDownload(inKey))
        return false;

    const auto found = FindProduct(key);
    if (found == mProducts.end())
    {
        ManagerLog(kLogError, "Could not cancel download for ", key.mSku, ": product info not found");
        return false;
    }

    if (mDownloadMode == 1)
    {
        const auto entry = std::find_if(mDownloadQueue.begin(), mDownloadQueue.end(),
                                        [&](const QueuedDownload& queued) { return queued.mKey == inKey; });
        if (entry != mDownloadQueue.end())
        {
            const bool wasHead = entry == mDownloadQueue.begin();
            mDownloadQueue.erase(entry);
            if (wasHead && !mDownloadQueue.empty())
            {
                const QueuedDownload next = mDownloadQueue.front();
                LaunchDownload(next.mKey, next.mFlags, std::string(), std::string());
            }
        }
    }

    ProductData& product = found->second;
    Installer& installer = product.mInstaller;
    for (const InstallerComponent& component : installer.mComponents)
    {
        if (RemoveDownloadedFile(component.mLocalPath))
            RemoveDownloadedFile(MakeConfirmPath(component.mLocalPath));
    }

    const std::string installerPath = installer.GetInstallerPath();
    if (!RemoveDownloadedFile(installerPath))
        return false;
    if (!installerPath.empty() && !RemoveDownloadedFile(MakeConfirmPath(installerPath)))
        return false;

    RecomputeStatus(product);
    return true;
}

bool UpdateManager::LaunchInstall(const ProductKey& inKey, bool inSilent, const std::string& inInstallerArgs,
                                  const std::string& inUnzipFolder, const std::string& inComponentFilter)
{
    const ProductKey key = ResolveKey(inKey);
    const auto found = FindProduct(key);
    if (found == mProducts.end())
    {
        ManagerLog(kLogWarning, "Could not find product info for ", key.mSku, " while launching install");
        return false;
    }
    ProductData& product = found->second;
    Installer& installer = product.mInstaller;
    const std::uint32_t status = installer.GetStatus();
    if (status != StatusInstallerAvailable && status != StatusInstallError)
    {
        ManagerLog(kLogWarning, "Attempt to launch installer for ", product.mName, " (", key.mSku,
                   ") but installer is not available.");
        return false;
    }

    ManagerLog(kLogInfo, " Launch installer for ", product.mName, " (", key.mSku, ")");
    installer.SetSilent(inSilent);
    installer.SetInstallerArgs(inInstallerArgs);
    installer.SetUnzipFolder(inUnzipFolder.empty() ? product.mUnzipFolder : inUnzipFolder);
    installer.SetComponentFilter(inComponentFilter);
    installer.SetStatus(StatusInstallerStart);
    return true;
}

} // namespace UpdateManager
} // namespace Velmora
