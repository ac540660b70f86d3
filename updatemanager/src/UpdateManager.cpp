/*
 * Keeps the product table, keyed by ProductKey after one alias look-up, and derives each record's
 * installer state from its descriptor and the server's description. AddProduct and RefreshProduct
 * pass descriptors to ProcessProductInfo. ProcessProductInfo copies each descriptor into its table
 * record and then asks the resources server by type. ComputeLocalData then initializes or updates
 * each record's Installer, reads the component install records and sends change events. The
 * helpers in detail turn a download address into a file name that is bounded in length and kept
 * inside the download folder; GetDownloadPath joins that name to mDownloadDir.
 */
#include "updatemanager/src/UpdateManager.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "basictools/StringTools.h"
#include "basictools/Resources.h"
#include "basictools/Timing.h"
#include "platform/Setting.h"
#include "updatemanager/src/download/FileChecks.h"
#include "updatemanager/src/download/HttpClient.h"
#include "updatemanager/src/install/InstallThread.h"
#include "updatemanager/src/UpdateManagerInternal.h"

namespace fs = boost::filesystem;

namespace Velmora {
namespace UpdateManager {

namespace detail {

std::string LastUrlSegment(const std::string& inUrl)
{
    const std::string::size_type slash = inUrl.rfind('/');
    // No slash gives the whole string; an address ending in "/" gives an empty segment.
    return slash == std::string::npos ? inUrl : inUrl.substr(slash + 1);
}

// Keeps the readable stem and extension, cutting the stem so that stem, mark and extension fit
// kMaxFileNameBytes. The mark is a digest of the whole address, query included, so two addresses
// whose names are cut alike still get different file names.
std::string BoundedFileName(const std::string& inAddress)
{
    // The last segment of the path, before the query (or fragment), and its extension.
    const std::string segment = LastUrlSegment(inAddress.substr(0, inAddress.find_first_of("?#")));
    const std::string::size_type dot = segment.rfind('.');
    std::string extension;
    // The length measured includes the dot: for "a.tar.gz" it is 3 (".gz"). A longer tail is not
    // treated as an extension and stays in the stem.
    if (dot != std::string::npos && segment.size() - dot <= kMaxKeptExtensionBytes)
        extension = segment.substr(dot);
    std::string stem = segment.substr(0, segment.size() - extension.size());

    Md5Digest digest;
    digest.Update(inAddress.data(), inAddress.size());
    const std::string mark = "~" + digest.Finish().substr(0, kAddressDigestDigits);

    const std::size_t room = kMaxFileNameBytes - mark.size() - extension.size();
    if (stem.size() > room)
    {
        // Never inside a UTF-8 sequence: back to the byte that starts one.
        std::size_t cut = room;
        // Backs up over continuation bytes (10xxxxxx) to a lead byte, so a cut multibyte character
        // is dropped whole.
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
            --cut;
        stem.resize(cut);
    }
    return stem + mark + extension;
}

std::string DownloadFileName(const std::string& inUrl)
{
    // An address without a path would name the file after its authority, credentials included.
    const std::string address = RemoveUserInfo(inUrl);
    const std::string name = LastUrlSegment(address);
    // Only a name that is too long and comes from an address with a "?" is bounded; a short name
    // is returned unchanged, query included.
    if (name.size() <= kMaxFileNameBytes || address.find('?') == std::string::npos)
        return name;
    return BoundedFileName(address);
}

bool IsUsableFileName(const std::string& inSegment)
{
    // A NUL would cut the path short (the confirm file would land on the installer).
    if (HasControlCharacter(inSegment))
        return false;
    // A query stays in the name (signed links): only what could leave the folder, or make the
    // confirm file's name too long for the file system, is refused.
    return !inSegment.empty() && inSegment.size() <= kMaxFileNameBytes && inSegment.find('/') == std::string::npos &&
           inSegment.find("..") == std::string::npos && inSegment != ".";
}

// Refuses a kind that could lead the "Install/<kind>.info" record out of its folder; an empty kind
// is accepted.
bool IsUsableComponentKind(const std::string& inKind)
{
    return inKind.find('/') == std::string::npos && inKind.find("..") == std::string::npos;
}

} // namespace detail

using namespace detail;

namespace {

bool SamePath(const std::string& inA, const std::string& inB)
{
    // Compares the paths lexically, element by element, without touching the file system.
    return fs::path(inA) == fs::path(inB);
}

// A status test that counts a path whose status cannot be read as missing.
bool PathExists(const fs::path& inPath)
{
    boost::system::error_code error;
    return fs::exists(inPath, error) && !error;
}

// Label, filled with blanks to 16 characters, after a line feed and two blanks.
std::string DumpLine(const std::string& inLabel, const std::string& inValue)
{
    // DumpLine("SKU:", "X") gives "\n  SKU:" followed by 12 blanks and "X"; a label of 16
    // characters or more gets no padding.
    std::string line("\n  ");
    line += inLabel;
    if (inLabel.size() < 16)
        line.append(16 - inLabel.size(), ' ');
    line += inValue;
    return line;
}

} // namespace

// Each default-constructed record makes its own downloader; the descriptor fields start empty
// until ProcessProductInfo assigns them.
ProductData::ProductData()
    : ProductInfo(ProductKey(), std::string(), std::string(), std::string()),
      mDownloader(std::make_shared<BackgroundDownloader>())
{}

UpdateManager::UpdateManager(const std::string& inDefinitionPath, const std::string& inServerUrl,
                             const std::string& inPlatform, int inDownloadMode, const RequestHeaders& inRequestHeaders)
    : mScanner(std::string(inDefinitionPath), inPlatform), mServerUrl(inServerUrl), mRequestHeaders(inRequestHeaders),
      mDefinitionPath(inDefinitionPath), mPlatform(inPlatform), mDownloadMode(inDownloadMode)
{
    ManagerLog(kLogInfo, " Initialize UpdateManager");
    // A whole program under test (no setter reachable) is pointed elsewhere through the environment.
    mDownloadDir = Platform::EnvironmentOr("UPDATER_DOWNLOAD_DIR", "/tmp/Velmora");
    mProgramDataFolder = Platform::EnvironmentOr("UPDATER_PROGRAM_DATA", "");
}

UpdateManager::~UpdateManager()
{
    ManagerLog(kLogInfo, " Terminate UpdateManager");
    // The install thread's rings point into the product table: it goes first.
    CSingleton<InstallThread>::DestroyInstance();
}

void UpdateManager::SetRequestHeaders(const RequestHeaders& inHeaders)
{
    if (&inHeaders == &mRequestHeaders)
        return;
    mRequestHeaders = inHeaders;
}

std::string UpdateManager::GetProgramDataFolder() const
{
    if (!mProgramDataFolder.empty())
        return mProgramDataFolder;
    // An empty folder, whether never set or set empty through the environment, defers to the
    // resources singleton.
    return Velmora::Resources::GetInstance()->GetProgramDataFolder();
}

ProductKey UpdateManager::ResolveKey(const ProductKey& inKey) const
{
    // Only one level is followed: with aliases A to B and B to C, A resolves to B.
    const auto alias = mAliases.find(inKey);
    return alias == mAliases.end() ? inKey : alias->second;
}

UpdateManager::ProductMap::iterator UpdateManager::FindProduct(const ProductKey& inResolvedKey)
{
    return mProducts.find(inResolvedKey);
}

void UpdateManager::AddProduct(const ProductDescriptor& inDescriptor)
{
    // Stores the product under its descriptor key as given, with no alias resolution, so the
    // look-up below uses that same key.
    ProcessProductInfo(std::vector<ProductDescriptor>{inDescriptor});
    const auto found = mProducts.find(inDescriptor.mKey);
    if (found == mProducts.end())
        return;
    // The range holds just this one record, so the other products' local data is not recomputed.
    ComputeLocalData(found, std::next(found));
}

void UpdateManager::AddProduct(const ProductKey& inKey, const std::string& inVersion, const std::string& inUnzipFolder)
{
    AddProduct(ProductDescriptor(inKey, inKey.mSku, inVersion, inUnzipFolder));
}

const ProductData& UpdateManager::GetProduct(const ProductKey& inKey) const
{
    const auto found = mProducts.find(ResolveKey(inKey));
    // The message names the key as the caller gave it, not the resolved one.
    if (found == mProducts.end())
        throw std::out_of_range("UpdateManager::GetProduct: no product " + inKey.mSku + "/" + inKey.mType);
    return found->second;
}

bool UpdateManager::RefreshProduct(const ProductKey& inKey)
{
    const ProductKey key = ResolveKey(inKey);
    std::vector<ProductDescriptor> descriptors;
    // A descriptor from the scanner is preferred; otherwise the stored one is sent again, which
    // still asks the server for a fresh description.
    if (mScanner.HasProduct(key))
    {
        descriptors.push_back(mScanner.Find(key));
    }
    else
    {
        const auto found = mProducts.find(key);
        if (found == mProducts.end())
            return false;
        // Only the descriptor part is copied, because ProcessProductInfo assigns descriptors
        // alone.
        descriptors.push_back(static_cast<const ProductDescriptor&>(found->second));
    }

    ProcessProductInfo(descriptors);

    const auto found = mProducts.find(key);
    if (found != mProducts.end())
        ComputeLocalData(found, std::next(found));
    return true;
}

void UpdateManager::ProcessProductInfo(const std::vector<ProductDescriptor>& inDescriptors)
{
    Velmora::CTiming timer("ProcessProductInfo", kLogInfo, true, "timing");
    ManagerLog(kLogInfo, " Getting descriptions for all products");

    for (const ProductDescriptor& descriptor : inDescriptors)
    {
        auto found = mProducts.find(descriptor.mKey);
        if (found == mProducts.end())
            found = mProducts.emplace(descriptor.mKey, ProductData()).first;
        // Replaces only the descriptor part; an existing record keeps its server description,
        // installer and downloader.
        static_cast<ProductDescriptor&>(found->second) = descriptor;
    }

    // With server queries off, only the descriptors are stored.
    if (!mQueryServer)
        return;

    SkusByType groups;
    for (const ProductDescriptor& descriptor : inDescriptors)
    {
        // SKUs are grouped by product type in descriptor order; products with mGetResources false
        // are left out.
        if (descriptor.mGetResources)
            groups[descriptor.mKey.mType].push_back(descriptor.mKey.mSku);
    }
    QueryResourcesServer(groups, mPlatform);

    // A translated process also asks for the "macARM" platform, but only for products that need
    // that patch.
    if (IsProcessTranslated())
    {
        SkusByType armGroups;
        for (const ProductDescriptor& descriptor : inDescriptors)
        {
            if (descriptor.mGetResources && descriptor.mMacArmPatchNeeded)
                armGroups[descriptor.mKey.mType].push_back(descriptor.mKey.mSku);
        }
        if (!armGroups.empty())
            QueryResourcesServer(armGroups, "macARM");
    }
}

void UpdateManager::RecomputeStatus(ProductData& ioProduct)
{
    try
    {
        ioProduct.mInstaller.ComputeStatus(ioProduct.mVersion, ioProduct.mLatestVersion);
    }
    catch (const std::exception& error)
    {
        // A partial installer that cannot be measured: download it again.
        ManagerLog(kLogWarning, "Could not compute the status of ", ioProduct.mKey.mSku, ": ", error.what());
        ioProduct.mInstaller.SetStatus(kStatusUpdateNeeded);
    }
}

void UpdateManager::ComputeLocalData(ProductMap::iterator inFirst, ProductMap::iterator inLast)
{
    for (auto it = inFirst; it != inLast; ++it)
    {
        ProductData& product = it->second;
        Installer& installer = product.mInstaller;
        const std::string url = product.mPermalink;
        // Computed from the current permalink, so a new address also means a new download file
        // name.
        const std::string downloadPath = GetDownloadPath(url);
        const std::string uninstallerPath = product.GetUninstallerPath();

        if (installer.IsValid())
        {
            ReadComponentInstallInfo(product);
            const bool changed = installer.GetUrl() != url || !SamePath(installer.GetInstallerPath(), downloadPath);
            const std::uint32_t status = installer.GetStatus();
            // Files are not swapped under a running download or install; the change is applied on
            // a later pass, once the status has left these states.
            const bool busy = status == kStatusDownloadInProgress || status == kStatusDownloadPaused ||
                              status == kStatusDownloadInterrupted || status == kStatusInstallerStart ||
                              status == kStatusInstallInProgress;
            if (changed && !busy)
                installer.SetFiles(url, product.mChecksum, downloadPath);
            RecomputeStatus(product);
            if (!SamePath(uninstallerPath, installer.GetUninstallerPath()))
                installer.SetUninstallerPath(uninstallerPath);
        }
        else
        {
            try
            {
                // A new installer always starts from kStatusUnknown; an exception still leaves it
                // marked for download.
                installer.Init(product.mKey, url, product.mChecksum, downloadPath, uninstallerPath, kStatusUnknown,
                               product.mVersion, product.mLatestVersion);
            }
            catch (const std::exception& error)
            {
                ManagerLog(kLogWarning, "Could not compute the status of ", product.mKey.mSku, ": ", error.what());
                installer.SetStatus(kStatusUpdateNeeded);
            }
            // The default silent flag is set only on first initialization; installers that already
            // exist keep their own flag.
            installer.SetSilent(mDefaultSilentInstall);
            ReadComponentInstallInfo(product);
            // Only newly initialized products get a per-product event; the list event below is
            // sent once per call, even for an empty range.
            Notify(ProductChangedEvent{it->first});
        }
    }

    // The dump is built only when debug logging of this category is on.
    if (CLog::GetInstance()->IsEnabled(kManagerCategory, kLogDebug))
        DumpLocalData();

    Notify(ProductListChangedEvent{});
}

void UpdateManager::DumpLocalData() const
{
    ManagerLog(kLogDebug, "  Local computed data:");
    for (const auto& entry : mProducts)
    {
        const ProductData& product = entry.second;
        std::string text = "Data for " + product.mName + ":";
        // The credentials in the permalink are stripped before the address reaches the log.
        text += DumpLine("URL:", StripUserInfo(product.mPermalink));
        text += DumpLine("SKU:", product.mKey.mSku);
        text += DumpLine("Type:", product.mKey.mType);
        text += DumpLine("Local version:", product.mVersion);
        text += DumpLine("Latest Version:", product.mLatestVersion);
        text += DumpLine("Installer File:", product.mInstaller.GetInstallerPath());
        text += DumpLine("Status:", ProductStatusToString(product.mInstaller.GetStatus()));
        ManagerLog(kLogDebug, text);
    }
}

std::string UpdateManager::GetDownloadPath(const std::string& inUrl) const
{
    const std::string name = DownloadFileName(inUrl);
    // An address whose last segment is empty gives the download folder itself. With an empty
    // folder, the bare name is returned, relative to the current folder. For "/tmp/Velmora" and
    // ".../a/b.dmg" the result is "/tmp/Velmora/b.dmg".
    if (name.empty())
        return mDownloadDir;
    if (mDownloadDir.empty())
        return name;
    if (mDownloadDir.back() == '/')
        return mDownloadDir + name;
    return mDownloadDir + "/" + name;
}

void UpdateManager::ReadComponentInstallInfo(ProductData& ioProduct)
{
    Installer& installer = ioProduct.mInstaller;
    // The list is rebuilt from mComponents on each call, so repeated calls do not add duplicates.
    installer.mComponents.clear();

    const fs::path sharedFolder = fs::path(GetProgramDataFolder()) / "Velmora" / "Shared";
    // An empty preferences path leaves the record relative to the current folder.
    const fs::path prefsFolder = fs::path(ioProduct.mPrefsPath).parent_path();

    for (const ProductComponent& component : ioProduct.mComponents)
    {
        std::string firstLine;
        std::string installedHash;
        bool shared = false;

        if (!IsUsableComponentKind(component.mKind))
        {
            // The kind comes from the server: it must not lead the record out of its folder.
            ManagerLog(kLogWarning, "Component kind ", QuotePathForLog(component.mKind), " of ", ioProduct.mKey.mSku,
                       " cannot name an install record: not read");
        }
        else
        {
            const fs::path record = fs::path("Install") / (component.mKind + ".info");
            const fs::path local = prefsFolder.empty() ? record : prefsFolder / record;
            fs::path chosen;
            // The record beside the preferences wins. Otherwise the shared one is used, and shared
            // is true only when that record exists. When neither exists, the read fails and the
            // installed hash stays empty.
            if (PathExists(local))
            {
                chosen = local;
                shared = false;
            }
            else
            {
                chosen = sharedFolder / record;
                shared = PathExists(chosen);
            }
            std::ifstream in(chosen.string());
            if (in)
            {
                // The installed hash is the second line of the record.
                std::getline(in, firstLine);
                std::getline(in, installedHash);
            }
            std::string cleaned;
            // Carriage returns are dropped, so a record written with CRLF line ends gives the same
            // hash as one with LF.
            for (char c : installedHash)
            {
                if (c != '\r')
                    cleaned += c;
            }
            installedHash = cleaned;
        }

        // Every component is added, even one whose kind was refused or whose record is missing,
        // with an empty installed hash in those cases. Its download path comes from its own
        // permalink.
        installer.AddComponent(component.mPermalink, component.mChecksum, GetDownloadPath(component.mPermalink),
                               installedHash, component.mHash, kStatusUnknown, shared, component.mKind, component,
                               component.mVersion);
    }
}

} // namespace UpdateManager
} // namespace Velmora
