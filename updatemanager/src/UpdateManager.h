#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "basictools/Events.h"
#include "basictools/Log.h"
#include "updatemanager/src/DownloadFolderLock.h"
#include "updatemanager/src/download/BackgroundDownloader.h"
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/Product.h"
#include "updatemanager/src/download/SSLContextInitializer.h"
#include "updatemanager/src/scanner/Scanner.h"

namespace Velmora {
namespace UpdateManager {

class HttpClient;

// One record of the manager's product table: what is known of the product, its installer
// state (which holds the product's status) and its downloader, shared by copies of the record.
struct ProductData : public ProductInfo
{
    ProductData();

    Installer mInstaller;
    std::shared_ptr<BackgroundDownloader> mDownloader;
};

// Bits of the launch flags of UpdateManager::LaunchDownload.
enum LaunchDownloadFlags : std::int32_t
{
    kLaunchRestart = 1, // cancel the earlier download (files removed), launch whatever the status
    kLaunchBypass = 2,  // leave the sequential queue alone
    kLaunchPriority = 4 // sequential mode: go to the head of the queue, stop the former head
};

// An entry of the sequential download queue: the key as the caller gave it, and its flags.
struct QueuedDownload
{
    ProductKey mKey;
    std::int32_t mFlags = 0;
};

typedef std::map<std::string, std::string> RequestHeaders;

// What one resources request may cost at most, whatever the server sends: a longer or deeper
// answer, or one of more values, is refused as a bad one; past the deadline the request fails as
// an unreachable server. Real answers are a few kilobytes of a few hundred values; the parsed tree
// takes some hundred bytes a value, so the value count bounds the memory an answer can take.
struct ResourcesLimits
{
    static constexpr std::int64_t kMaxBytes = 1024 * 1024;
    static constexpr int kMaxDepth = 64;
    static constexpr std::int64_t kMaxValues = 50000;
    static constexpr std::chrono::milliseconds kDeadline{30000};

    std::int64_t mMaxBytes = kMaxBytes;
    int mMaxDepth = kMaxDepth;
    // Strings (keys included), numbers, literals, arrays and objects.
    std::int64_t mMaxValues = kMaxValues;
    std::chrono::milliseconds mDeadline = kDeadline;
};
typedef std::map<std::string, std::vector<std::string>> SkusByType;

class UpdateManager : public Velmora::EventSources<ProductListChangedEvent, ProductChangedEvent, DownloadProgressEvent,
                                                   InstallFinishedEvent>,
                      public Poco::Velmora::SSLContextInitializer
{
    // First of the members, so that it goes last: the downloads' tasks have ended by then.
    DownloadFolderLock mFolderLock;

public:
    typedef std::map<ProductKey, ProductData> ProductMap;

    UpdateManager(const std::string& inDefinitionPath, const std::string& inServerUrl, const std::string& inPlatform,
                  int inDownloadMode, const RequestHeaders& inRequestHeaders);
    virtual ~UpdateManager();

    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    // --- Core: products -------------------------------------------------------------------
    void SetRequestHeaders(const RequestHeaders& inHeaders);

    // Registers the product (or replaces its descriptor), asks the server, sets up its local data.
    void AddProduct(const ProductDescriptor& inDescriptor);
    void AddProduct(const ProductKey& inKey, const std::string& inVersion, const std::string& inUnzipFolder);

    // Throws std::out_of_range when the table holds no such product.
    const ProductData& GetProduct(const ProductKey& inKey) const;

    bool RefreshProduct(const ProductKey& inKey);
    void ProcessProductInfo(const std::vector<ProductDescriptor>& inDescriptors);
    void ComputeLocalData(ProductMap::iterator inFirst, ProductMap::iterator inLast);

    // Download folder joined with the address's last "/"-segment.
    std::string GetDownloadPath(const std::string& inUrl) const;
    void ReadComponentInstallInfo(ProductData& ioProduct);

    // Default "/tmp/Velmora" (or the environment variable UPDATER_DOWNLOAD_DIR when set);
    // tests point it elsewhere.
    void SetDownloadDir(const std::string& inFolder) { mDownloadDir = inFolder; }
    const std::string& GetDownloadDir() const { return mDownloadDir; }

    // One process at a time uses a download folder. Makes the folder when it is missing, as a
    // launch would, and takes its lock, held until UnlockDownloadFolder or the destruction. False
    // when another process holds it, or when a launch would refuse the folder: nothing in it is
    // changed then. True without a lock when the folder cannot be made (every download fails).
    bool LockDownloadFolder();
    void UnlockDownloadFolder() { mFolderLock.Release(); }

    // Program-data folder under which the shared install records lie ("Velmora/Shared");
    // empty (the default) means the one of Velmora::Resources ("/Library"). Tests point it elsewhere;
    // the environment variable UPDATER_PROGRAM_DATA sets it at construction.
    void SetProgramDataFolder(const std::string& inFolder) { mProgramDataFolder = inFolder; }
    std::string GetProgramDataFolder() const;

    // --- Resources request -------------------------------------------------------------
    void QueryResourcesServer(const SkusByType& inSkusByType, const std::string& inPlatform);

    // --- Download and install control ---------------------------------------------------
    bool LaunchDownload(const ProductKey& inKey, std::int32_t inFlags,
                        const std::string& inComponentKind = std::string(),
                        const std::string& inComponentName = std::string());
    bool StopDownload(const ProductKey& inKey);
    bool CancelDownload(const ProductKey& inKey);
    bool LaunchInstall(const ProductKey& inKey, bool inSilent, const std::string& inInstallerArgs,
                       const std::string& inUnzipFolder, const std::string& inComponentFilter);

    // --- Periodic step ------------------------------------------------------------------
    void UpdateProductStates();
    void ProcessCompletedInstallers();

    // The key under which a product is stored (one look-up in the alias table).
    ProductKey ResolveKey(const ProductKey& inKey) const;

    // Members (public: the window sets mRequestHeaders directly; tests read the rest).
    Scanner mScanner;
    std::string mServerUrl;
    RequestHeaders mRequestHeaders;
    ProductMap mProducts;
    std::map<ProductKey, ProductKey> mAliases;
    std::string mDefinitionPath;
    bool mQueryServer = true;
    bool mDownloadRunning = false;
    bool mInstallRunning = false;
    bool mDefaultSilentInstall = false;
    std::string mPlatform;
    std::string mDownloadDir;
    std::int32_t mDownloadMode = 0;
    std::deque<QueuedDownload> mDownloadQueue;
    std::string mProgramDataFolder;
    ResourcesLimits mResourcesLimits; // tests lower them

private:
    ProductMap::iterator FindProduct(const ProductKey& inResolvedKey);
    // FindProduct; a product not found is logged ("... while <inAction>").
    ProductMap::iterator FindProductOrLog(const ProductKey& inResolvedKey, LogLevel inLevel, const char* inAction);
    std::deque<QueuedDownload>::iterator FindQueued(const ProductKey& inKey);
    void RecomputeStatus(ProductData& ioProduct);
    void DumpLocalData() const;
    void CompleteDownload(const ProductKey& inKey, ProductData& ioProduct);
    // One product's step of UpdateProductStates; false when its status change is not reported.
    bool AdvanceProductState(const ProductKey& inKey, ProductData& ioProduct, std::uint32_t inOldStatus);
    // The same for a product whose download runs.
    bool FollowDownload(const ProductKey& inKey, ProductData& ioProduct);
    void AdvanceQueue(const ProductKey& inKey);
    // Refuses a folder that is not ours (a link, a file, another owner), closes ours to others,
    // and with inCreate makes a missing one.
    bool PrepareDownloadFolder(const std::string& inFolder, bool inCreate);
    bool CollectDownloadItems(ProductData& ioProduct, bool inPatch, const std::string& inComponentKind,
                              const std::string& inComponentName, std::vector<BackgroundDownloader::Data>& outItems,
                              bool inCheckOnly = false);
    // The steps of CollectDownloadItems. CollectComponentItem is false when the component is not
    // found (logged unless inCheckOnly).
    bool CollectPatchItems(ProductData& ioProduct, std::vector<BackgroundDownloader::Data>& ioItems, bool inCheckOnly);
    bool CollectComponentItem(const ProductData& inProduct, const std::string& inComponentKind,
                              const std::string& inComponentName, std::vector<BackgroundDownloader::Data>& ioItems,
                              bool inCheckOnly);
    bool CheckDownloadItems(const ProductData& inProduct, const std::vector<BackgroundDownloader::Data>& inItems,
                            bool inCreateFolders);
    // The steps of LaunchDownload.
    bool ComputeLaunchStatus(const ProductKey& inKey, ProductData& ioProduct, std::uint32_t& outStatus, bool& outPatch);
    // Queues the product; true when it waits behind another.
    bool WaitInQueue(const ProductKey& inKey, std::int32_t inFlags);
};

// --- Resources request helpers --------------------------------------------------------

// The resources URL without the architecture suffix.
std::string BuildResourcesUrl(const std::string& inServerUrl, const std::string& inType,
                              const std::vector<std::string>& inSkus, const std::string& inPlatform,
                              const std::string& inVersion);

// "?architecture=ARM" for a translated process, else "?architecture=intel".
std::string GetArchitectureSuffix();

// Whether the process runs translated (the ARM re-query of ProcessProductInfo).
bool IsProcessTranslated();

// GET the URL and parse the whole body as JSON; true only when both worked.
bool RequestResources(HttpClient& ioClient, const std::string& inUrl, boost::property_tree::ptree& outTree,
                      const RequestHeaders& inHeaders, const ResourcesLimits& inLimits = ResourcesLimits());

// Fills the record's server description from one description; false when it is invalid.
bool AddResourceServerInfo(ProductData& ioProduct, const boost::property_tree::ptree& inDescription);

// The style sheet put before the release notes.
extern const char* const kReleaseNotesStyleSheet;

} // namespace UpdateManager
} // namespace Velmora
