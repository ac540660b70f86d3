#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace Velmora::UpdateManager {

// Names a product everywhere: (SKU, type), ordered by SKU, then type, byte for byte.
struct ProductKey
{
    std::string mSku;
    std::string mType;

    ProductKey() = default;
    ProductKey(std::string inSku, std::string inType = "soft") : mSku(std::move(inSku)), mType(std::move(inType)) {}
};

inline bool operator==(const ProductKey& a, const ProductKey& b)
{
    return a.mSku == b.mSku && a.mType == b.mType;
}
inline bool operator!=(const ProductKey& a, const ProductKey& b)
{
    return !(a == b);
}
inline bool operator<(const ProductKey& a, const ProductKey& b)
{
    const int bySku = a.mSku.compare(b.mSku);
    if (bySku != 0)
        return bySku < 0;
    return a.mType.compare(b.mType) < 0;
}
inline bool operator>(const ProductKey& a, const ProductKey& b)
{
    return b < a;
}
inline bool operator<=(const ProductKey& a, const ProductKey& b)
{
    return !(b < a);
}
inline bool operator>=(const ProductKey& a, const ProductKey& b)
{
    return !(a < b);
}
// "sku/type", for log lines and test messages.
std::ostream& operator<<(std::ostream& out, const ProductKey& key);

// Type words.
extern const char* const kProductTypeSoft;     // "soft"
extern const char* const kProductTypeFirmware; // "firmware"
extern const char* const kProductTypeManual;   // "manual"

// Version sentinels for a version that was not found.
extern const char* const kVersionNotInstalled; // "not_installed"
extern const char* const kVersionUnknown;      // "unknown"

// The 17 product states; the value indexes the name table of ProductStatusToString.
enum ProductStatus : std::uint32_t
{
    kStatusUnknown = 0,                  // "unknown"
    kStatusUpToDate = 1,                 // "up-to-date"
    kStatusUpdateNeeded = 2,             // "update needed"
    kStatusWaitingForOtherDownloads = 3, // "waiting for other downloads"
    kStatusDownloadInProgress = 4,       // "download in progress"
    kStatusDownloadPaused = 5,           // "download paused"
    kStatusDownloadInterrupted = 6,      // "download interrupted"
    kStatusDownloadError = 7,            // "download error"
    kStatusInstallerAvailable = 8,       // "installer available"
    kStatusInstallerStart = 9,           // "installer start"
    kStatusInstallInProgress = 10,       // "install in progress"
    kStatusInstallComplete = 11,         // "install complete"
    kStatusInstallError = 12,            // "install error"
    kStatusUninstallerStart = 13,        // "uninstaller start"
    kStatusUninstallInProgress = 14,     // "uninstall in progress"
    kStatusUninstallComplete = 15,       // "uninstall complete"
    kStatusError = 16,                   // "error"
};
constexpr std::uint32_t kProductStatusCount = 17;

// The status name; "<error state unknown>" for 17 and above.
std::string ProductStatusToString(std::uint32_t inStatus);
bool IsInstalling(std::uint32_t inStatus);   // 9, 10, 11
bool IsUninstalling(std::uint32_t inStatus); // 13, 14, 15
bool IsDownloading(std::uint32_t inStatus);  // 4, 5, 6, 7

// Dotted version of two to four parts as one number, 16 bits a part (first part highest).
// Fewer than two parts, a part that is not a decimal number or one above 65535 gives 0;
// parts after the fourth are ignored. Never throws.
std::uint64_t VersionToNumber(const std::string& inVersion);

// What is known of a product locally.
class ProductDescriptor
{
public:
    ProductDescriptor(const std::string& inSku, const std::string& inType, const std::string& inName,
                      const std::string& inVersion, const std::string& inUnzipFolder);
    ProductDescriptor(const ProductKey& inKey, const std::string& inName, const std::string& inVersion,
                      const std::string& inUnzipFolder);
    virtual ~ProductDescriptor() = default;
    ProductDescriptor(const ProductDescriptor&) = default;
    ProductDescriptor& operator=(const ProductDescriptor&) = default;
    ProductDescriptor(ProductDescriptor&&) = default;
    ProductDescriptor& operator=(ProductDescriptor&&) = default;

    // Recomputes mHasUninstaller and mUninstallerIndex: the first existing path of mUninstallerPaths,
    // unless the product is not installed or older than mUninstallerMinVersion.
    void CheckUninstaller();
    // The path at mUninstallerIndex (the first when out of range; empty when there is none).
    std::string GetUninstallerPath() const;

    ProductKey mKey;
    std::string mName;
    std::string mVersion;
    std::vector<std::string> mUninstallerPaths;
    bool mHasUninstaller = false;
    std::string mUninstallerMinVersion;
    std::size_t mUninstallerIndex = 0;
    std::string mUnzipFolder;
    bool mGetResources = true;
    bool mMacArmPatchNeeded = false;
    boost::property_tree::ptree mProperties;
    std::string mPrefsPath;
};

// One installer component of a release, as the server describes it.
struct ProductComponent
{
    std::string mName;       // "name"
    std::string mPermalink;  // "permalink"
    std::string mChecksum;   // "checksum" (MD5)
    std::string mHash;       // "hash"
    std::string mVersion;    // "version"
    std::string mKind;       // "kind"
    std::uint64_t mSize = 0; // "size"
};

// The descriptor plus the server's description of the latest release.
class ProductInfo : public ProductDescriptor
{
public:
    using ProductDescriptor::ProductDescriptor;
    explicit ProductInfo(const ProductDescriptor& inDescriptor) : ProductDescriptor(inDescriptor) {}

    std::string mLatestVersion;
    std::string mPermalink;
    std::string mProductPageUrl;
    std::string mReleaseNotesUrl;
    std::string mPlatformMinVersion;
    std::string mPlatformMaxVersion;
    std::string mPlatformDisplayVersion;
    bool mIs64Bit = false;
    std::string mProductResourcesUrl;
    std::string mFaqUrl;
    std::uint64_t mSize = 0;
    std::string mChecksum;
    std::map<std::string, std::string> mExtraFields;
    std::string mBuyUrl;
    std::string mServerSku;
    std::int32_t mMajorVersion = 0;
    boost::property_tree::ptree mParams;
    std::vector<ProductComponent> mComponents;
};

// Events of the update manager.
struct ProductListChangedEvent
{};

struct ProductChangedEvent
{
    ProductKey mKey;
};

struct DownloadProgressEvent
{
    ProductKey mKey;
    double mProgress = 0.0; // fraction while running; exactly 100.0 when reporting completion
    bool mComplete = false;
    bool mInterrupted = false;
};

struct InstallFinishedEvent
{
    ProductKey mKey;
    bool mSuccess = false;
    bool mUninstall = false;
};

} // namespace Velmora::UpdateManager
