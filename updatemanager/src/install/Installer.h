#pragma once

#include <sys/types.h>

#include "updatemanager/src/install/ConfirmFile.h"
#include "updatemanager/src/Product.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Velmora {
namespace UpdateManager {

// What a download folder is to this process.
enum class DownloadFolder
{
    kAbsent,       // not there (or a parent of it is no folder)
    kUsable,       // a folder of this user, closed to others (or no folder part at all)
    kOpenToOthers, // a folder of this user that its group or others may write to
    kRefused,      // a link, no folder, another owner's folder, or one that cannot be examined
};

// Looks at the folder without following a link at its place. With inTighten, a folder of this
// user that others may write to, and that holds nothing of another user at any depth, is made 0700
// (through its own descriptor, so a link planted in between is never followed), looked at again,
// logged, and answered as kUsable; one that stays open or holds another user's entries is left as
// found and answered kOpenToOthers.
DownloadFolder CheckDownloadFolder(const std::string& inFolder, bool inTighten = false);

namespace detail {
// Changes a download folder's mode through its descriptor (fchmod); tests put a file system that
// ignores the change, or another user acting meanwhile, in its place.
extern int (*gChangeFolderMode)(int inFd, mode_t inMode);
} // namespace detail

// The folder a file path lies in: kUsable or kAbsent means its files may be looked at and changed.
bool MayTouchFilesIn(const std::string& inFilePath);

// One component of a product that is delivered in components.
struct InstallerComponent
{
    std::string mUrl;
    std::string mChecksum;
    std::string mLocalPath;
    ProductStatus mComponentStatus = kStatusUnknown;
    std::string mInstalledHash;
    // Besides a hash: "unused" (not part of a full install) or "force" (patch install when silent).
    std::string mHash;
    bool mSharedRecord = false;
    std::string mKind;
    std::string mName;
    std::string mVersion;
};

// The local half of a product's state: its installer file, its status, the install request and
// the outcome of the last install job. Lives in the manager's product table; the install thread
// writes the status, busy flag, progress, error text and component statuses of a queued one.
class Installer
{
public:
    Installer();
    Installer(const Installer& inOther);
    Installer& operator=(const Installer& inOther);
    virtual ~Installer();

    // Sets the installer up and computes its status from the two versions. Never throws.
    void Init(ProductKey inKey, const std::string& inUrl, const std::string& inChecksum,
              const std::string& inInstallerPath, const std::string& inUninstallerPath, ProductStatus inStatus,
              const std::string& inLocalVersion, const std::string& inLatestVersion);

    // Recomputes the status (and the downloaded size and component statuses) from the versions
    // and the files on disk, and answers the new status. File errors are logged and end in a
    // status ("update needed" when a partial installer cannot be measured); never throws.
    ProductStatus ComputeStatus(const std::string& inLocalVersion, const std::string& inLatestVersion);

    // Appends a component; its status is computed, the given one is replaced.
    void AddComponent(const std::string& inUrl, const std::string& inChecksum, const std::string& inLocalPath,
                      const std::string& inInstalledHash, const std::string& inHash, ProductStatus inStatus,
                      bool inSharedRecord, const std::string& inKind, const ProductComponent& inServerComponent,
                      const std::string& inVersion);

    // Sets the component's status to "up-to-date", "update needed" or "unknown".
    void ComputeComponentStatus(InstallerComponent& ioComponent) const;

    // True when this product is installed component by component in silent mode.
    bool UseSilentPatchInstall() const;

    void AddInstalledComponent(const std::string& inHash) { mInstalledComponents.push_back(inHash); }

    bool IsValid() const { return mValid; }
    const ProductKey& GetKey() const { return mKey; }
    std::string GetUrl() const { return mUrl; }
    std::string GetChecksum() const { return mChecksum; }
    std::string GetInstallerPath() const { return mInstallerPath; }
    std::string GetUninstallerPath() const { return mUninstallerPath; }
    std::string GetConfirmPath() const { return mInstallerPath + kConfirmFileSuffix; }
    static std::string GetConfirmPath(const std::string& inPath) { return inPath + kConfirmFileSuffix; }
    std::int64_t GetDownloadedSize() const { return mDownloadedSize; }
    ProductStatus GetStatus() const { return mProductStatus.load(); }
    double GetInstallProgress() const { return mInstallProgress.load(); }
    bool IsBusy() const { return mBusy.load(); }
    std::string GetErrorText() const { return mErrorText; }

    void SetSilent(bool inSilent) { mSilent = inSilent; }
    void SetInstallerArgs(const std::string& inArgs) { mInstallerArgs = inArgs; }
    void SetUnzipFolder(const std::string& inFolder) { mUnzipFolder = inFolder; }
    void SetStatus(ProductStatus inStatus) { mProductStatus.store(inStatus); }
    void SetUninstallerPath(const std::string& inPath) { mUninstallerPath = inPath; }
    void SetComponentFilter(const std::string& inFilter) { mComponentFilter = inFilter; }
    void SetFiles(const std::string& inUrl, const std::string& inChecksum, const std::string& inInstallerPath)
    {
        mUrl = inUrl;
        mChecksum = inChecksum;
        mInstallerPath = inInstallerPath;
    }

    // Public: the manager, the install thread and the tests read and write them directly.
    bool mValid = false;
    ProductKey mKey;
    std::string mUrl;
    std::string mChecksum;
    std::string mInstallerPath;
    std::string mUninstallerPath;
    std::int64_t mDownloadedSize = 0;
    std::atomic<ProductStatus> mProductStatus{kStatusError};
    std::string mErrorText;
    bool mSilent = false;
    std::atomic<bool> mBusy{false};
    std::string mInstallerArgs;
    std::string mUnzipFolder;
    std::atomic<double> mInstallProgress{-1.0};
    std::vector<InstallerComponent> mComponents;
    std::string mComponentFilter;
    std::vector<std::string> mInstalledComponents;

private:
    struct PartialDownload;

    ProductStatus ComputeStatusSteps(const std::string& inLocalVersion, const std::string& inLatestVersion);
    // The steps of ComputeStatusSteps once the versions ask for an update.
    PartialDownload FindPartialDownload();
    void LogUntouchedFolder(const std::string& inFilePath) const;
    // True when the confirm files vouch for every file; a component vouched for becomes available.
    bool ConfirmPartialDownload();
    // These answer whether the download counts as paused.
    bool JudgeUnconfirmedComponents(std::int64_t inTotal);
    bool JudgeUnconfirmedInstaller();
};

} // namespace UpdateManager
} // namespace Velmora
