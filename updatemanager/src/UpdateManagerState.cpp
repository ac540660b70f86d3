// The periodic step of the product state machines and the taking back of finished installs.

#include "updatemanager/src/UpdateManager.h"

#include <algorithm>
#include <system_error>

#include <boost/filesystem.hpp>

#include "basictools/Singleton.h"
#include "updatemanager/src/install/ConfirmFile.h"
#include "updatemanager/src/install/InstallThread.h"
#include "updatemanager/src/UpdateManagerInternal.h"

namespace fs = boost::filesystem;

namespace Velmora {
namespace UpdateManager {

using namespace detail;

namespace {

// The fraction of the whole download: the current file's share of a list, or the file's own.
double DownloadProgress(const BackgroundDownloader& inDownloader)
{
    // The index and the progress are read once each, so the rest of the function works on one
    // consistent snapshot of both values.
    const int index = inDownloader.mCurrentIndex.load();
    const double progress = inDownloader.mProgress.load();
    // An index of -1 means no download list is in use, so the single file's own progress is
    // returned unchanged.
    if (index == -1)
        return progress;
    const auto& list = inDownloader.mDownloadList;
    // An index outside the list, or a total size of zero or less, falls back to the raw progress;
    // this avoids dividing by zero.
    if (index < 0 || static_cast<std::size_t>(index) >= list.size() || inDownloader.mTotalSize <= 0)
        return progress;
    // Example: expected sizes 100 and 300, a total of 400, index 1 and progress 0.5 give (100 +
    // 150) / 400 = 0.625.
    double done = 0.0;
    for (int i = 0; i < index; ++i)
        done += static_cast<double>(list[i].mExpectedSize);
    done += static_cast<double>(list[index].mExpectedSize) * progress;
    return done / static_cast<double>(inDownloader.mTotalSize);
}

// Gives an empty string when a per-file list is shorter than the index asked for, so a missing
// entry is never read past the list's end.
std::string EntryOrEmpty(const std::vector<std::string>& inTexts, std::size_t inIndex)
{
    return inIndex < inTexts.size() ? inTexts[inIndex] : std::string();
}

} // namespace

void UpdateManager::AdvanceQueue(const ProductKey& inKey)
{
    // The queue is only maintained when the download mode is 1; in any other mode this call does
    // nothing.
    if (mDownloadMode != 1)
        return;
    const auto entry = FindQueued(inKey);
    if (entry == mDownloadQueue.end())
        return;
    // The flag must be taken before erase, because erase invalidates the entry. Removing an entry
    // other than the head leaves the running head alone.
    const bool wasHead = entry == mDownloadQueue.begin();
    mDownloadQueue.erase(entry);
    if (wasHead && !mDownloadQueue.empty())
    {
        // The next entry is copied rather than referenced from the queue before it is handed to
        // LaunchDownload.
        const QueuedDownload next = mDownloadQueue.front();
        LaunchDownload(next.mKey, next.mFlags, std::string(), std::string());
    }
}

void UpdateManager::CompleteDownload(const ProductKey& inKey, ProductData& ioProduct)
{
    Installer& installer = ioProduct.mInstaller;
    BackgroundDownloader& downloader = *ioProduct.mDownloader;

    try
    {
        if (installer.UseSilentPatchInstall())
        {
            // n counts only the components that need an update, so it indexes the downloader's
            // per-file lists in step. With components [up to date, update needed, update needed],
            // the second uses entry 0 and the third uses entry 1.
            std::size_t n = 0;
            for (InstallerComponent& component : installer.mComponents)
            {
                // Each component with a shared record is marked as skipped and installed for every
                // queued product. This happens whatever the component's own status is.
                if (component.mSharedRecord && !mDownloadQueue.empty())
                {
                    // Products waiting in the queue do not fetch a shared component again.
                    for (const QueuedDownload& queued : mDownloadQueue)
                    {
                        ProductData& waiting = mProducts[queued.mKey];
                        if (waiting.mDownloader)
                            waiting.mDownloader->AddSkippedKey(component.mHash);
                        waiting.mInstaller.AddInstalledComponent(component.mHash);
                    }
                }
                if (component.mComponentStatus == kStatusUpdateNeeded)
                {
                    // A destination beyond the download list's end becomes an empty string, the
                    // same as EntryOrEmpty gives for the checksum and extension.
                    const std::string destination =
                        n < downloader.mDownloadList.size() ? downloader.mDownloadList[n].mDestination : std::string();
                    WriteConfirmFile(installer, EntryOrEmpty(downloader.mChecksums, n),
                                     EntryOrEmpty(downloader.mExtensions, n), destination);
                    component.mComponentStatus = kStatusInstallerAvailable;
                    ++n;
                }
            }
        }
        else
        {
            // A plain install has one file, so the downloader's single checksum and extension are
            // used with no destination.
            WriteConfirmFile(installer, downloader.mChecksum, downloader.mExtension, std::string());
        }
    }
    catch (const std::exception& error)
    {
        // Without its confirm file the installer would never be trusted: the download failed.
        ManagerLog(kLogError, "Could not write the confirm file for ", ioProduct.mKey.mSku, ": ", error.what());
        installer.SetStatus(kStatusDownloadError);
        // The queue still moves on after a failure, so the next queued product is not left
        // waiting.
        AdvanceQueue(ioProduct.mKey);
        return;
    }

    // The status becomes InstallerAvailable only after every confirm file has been written; an
    // exception goes through the error path instead.
    installer.SetStatus(kStatusInstallerAvailable);
    Notify(DownloadProgressEvent{inKey, 100.0, true, false});
    // When the permalink no longer matches the installer's URL, the product is refreshed before
    // the queue moves on.
    if (ioProduct.mPermalink != installer.GetUrl())
        RefreshProduct(inKey);
    AdvanceQueue(ioProduct.mKey);
}

void UpdateManager::UpdateProductStates()
{
    // The flag is cleared on each pass and set again by any product in a download or install
    // state. It therefore shows only what this pass found.
    mDownloadRunning = false;

    for (auto it = mProducts.begin(); it != mProducts.end(); ++it)
    {
        const ProductKey key = it->first;
        ProductData& product = it->second;
        const std::uint32_t oldStatus = product.mInstaller.GetStatus();

        // CheckUninstaller runs for every product, including those whose status is out of range
        // and so are skipped below.
        product.CheckUninstaller();
        if (oldStatus >= kProductStatusCount)
            continue;
        // A false result means nothing was handled, so no change is logged or notified for this
        // product.
        if (!AdvanceProductState(key, product, oldStatus))
            continue;
        const std::uint32_t newStatus = product.mInstaller.GetStatus();
        // A change is reported only when the status after this step differs from the status read
        // before it.
        if (newStatus != oldStatus)
        {
            ManagerLog(kLogInfo, "State for product ", product.mKey.mSku, " (", product.mKey.mType, ") switch from ",
                       StatusName(oldStatus), " to ", StatusName(newStatus));
            Notify(ProductChangedEvent{key});
        }
    }
}

bool UpdateManager::AdvanceProductState(const ProductKey& inKey, ProductData& ioProduct, std::uint32_t inOldStatus)
{
    Installer& installer = ioProduct.mInstaller;
    switch (inOldStatus)
    {
    // A product waiting on other downloads returns false, so it is neither logged nor notified.
    case kStatusWaitingForOtherDownloads:
        return false;
    case kStatusDownloadInProgress:
        return FollowDownload(inKey, ioProduct);
    case kStatusDownloadPaused:
    case kStatusDownloadInterrupted:
    case kStatusInstallerAvailable:
        RecomputeStatus(ioProduct);
        break;
    case kStatusInstallerStart:
        // The status is set to InstallInProgress before the install is queued. If queuing fails,
        // RecomputeStatus decides the status instead.
        installer.SetStatus(kStatusInstallInProgress);
        if (QueueInstall(installer))
        {
            mDownloadRunning = true;
            mInstallRunning = true;
        }
        else
        {
            RecomputeStatus(ioProduct);
        }
        break;
    case kStatusInstallInProgress:
    case kStatusUninstallInProgress:
        mDownloadRunning = true;
        mInstallRunning = true;
        break;
    case kStatusInstallComplete:
    case kStatusUninstallComplete:
        // The notification is sent on every pass for as long as the status stays complete.
        Notify(ProductChangedEvent{inKey});
        break;
    case kStatusUninstallerStart:
        mDownloadRunning = true;
        mInstallRunning = true;
        installer.SetStatus(kStatusUninstallInProgress);
        // The result is not checked here, unlike the install case above.
        QueueInstall(installer);
        break;
    default:
        // Unknown, up to date, update needed, download error, install error, error: nothing to do.
        break;
    }
    return true;
}

bool UpdateManager::FollowDownload(const ProductKey& inKey, ProductData& ioProduct)
{
    // Without a downloader, false is returned, so the status change goes unreported.
    if (!ioProduct.mDownloader)
        return false;
    // Any product with a downloader keeps the download flag set, even while the download is idle.
    mDownloadRunning = true;
    Installer& installer = ioProduct.mInstaller;
    const int downloadStatus = static_cast<int>(ioProduct.mDownloader->mStatus.load());
    // Progress is computed before the switch, so each progress event carries the same value.
    const double progress = DownloadProgress(*ioProduct.mDownloader);
    switch (downloadStatus)
    {
    case kDownloadIdle:
        break;
    case kDownloadDownloading:
        Notify(DownloadProgressEvent{inKey, progress, false, false});
        break;
    case kDownloadInterrupted:
        installer.SetStatus(kStatusDownloadInterrupted);
        Notify(DownloadProgressEvent{inKey, progress, false, true});
        break;
    case kDownloadPaused:
        installer.SetStatus(kStatusDownloadPaused);
        Notify(DownloadProgressEvent{inKey, progress, false, false});
        break;
    case kDownloadComplete:
        CompleteDownload(inKey, ioProduct);
        break;
    case kDownloadFailed:
        installer.SetStatus(kStatusDownloadError);
        AdvanceQueue(ioProduct.mKey);
        break;
    // An unknown downloader status returns false, so nothing is logged or notified.
    default:
        return false;
    }
    return true;
}

void UpdateManager::ProcessCompletedInstallers()
{
    InstallThread* thread = nullptr;
    try
    {
        // Getting the singleton may start the install thread, and that can throw
        // std::system_error.
        thread = CSingleton<InstallThread>::GetInstance();
    }
    catch (const std::system_error& error)
    {
        // Called from the window's timer: nothing may escape.
        ManagerLog(kLogError, "Failed to start install thread: ", error.what());
        return;
    }
    while (thread->HasFinished())
    {
        Installer* installer = thread->PopFinished();
        // A null installer, or a product that cannot be found, ends the loop. Installers still
        // waiting are handled on a later call.
        if (installer == nullptr)
            return;

        const ProductKey installerKey = installer->GetKey();
        auto found = mProducts.find(installerKey);
        if (found == mProducts.end())
        {
            ManagerLog(kLogError, " Could not find product information for ", installerKey.mSku,
                       " to process completed installer");
            return;
        }

        const std::uint32_t finalStatus = installer->GetStatus();
        const bool uninstall = finalStatus == kStatusUninstallComplete;
        const ProductKey key = found->second.mKey;
        if (uninstall)
            ManagerLog(kLogNotice, "Uninstallation of", found->second.mName, installer->GetUninstallerPath(),
                       " complete with status ", StatusName(finalStatus));
        else
            ManagerLog(kLogNotice, "Installation of ", found->second.mName, " complete with status ",
                       StatusName(finalStatus));

        Notify(ProductChangedEvent{key});
        RefreshProduct(key);

        // The iterator found before RefreshProduct is not reused; the product is looked up again
        // under ResolveKey(key).
        found = mProducts.find(ResolveKey(key));
        if (found == mProducts.end())
        {
            ManagerLog(kLogError, "Product '", key.mSku, "' disapeared after install.");
            Notify(InstallFinishedEvent{key, false, uninstall});
            continue;
        }

        const std::uint32_t newStatus = found->second.mInstaller.GetStatus();
        // An uninstall counts as a success when the product is no longer UpToDate. An install
        // counts as a success only when it is UpToDate.
        const bool success = uninstall ? newStatus != kStatusUpToDate : newStatus == kStatusUpToDate;
        Notify(InstallFinishedEvent{key, success, uninstall});
        ManagerLog(kLogNotice, "Install of product '", key.mType, "/", key.mSku, "' ",
                   success ? "succeeded" : "failed or was cancelled", " with new status ", StatusName(newStatus));
    }
}

} // namespace UpdateManager
} // namespace Velmora
