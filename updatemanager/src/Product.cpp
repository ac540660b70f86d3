/*
 * Defines the product type words, the version sentinels and the status name table, turns dotted
 * versions into comparable numbers, and builds ProductDescriptor. VersionToNumber splits a version
 * at its dots and parses each part with ParseVersionPart. It then packs the parts into 16-bit
 * fields, so numeric order follows version order. CheckUninstaller uses that number to hold back
 * an uninstaller for versions below mUninstallerMinVersion, then stores the index of the first
 * existing path. GetUninstallerPath only reads that stored index back, so CheckUninstaller must
 * run again after mUninstallerPaths or mVersion change.
 */
#include "updatemanager/src/Product.h"

#include <boost/filesystem.hpp>

namespace Velmora::UpdateManager {

const char* const kProductTypeSoft = "soft";
const char* const kProductTypeFirmware = "firmware";
const char* const kProductTypeManual = "manual";
const char* const kVersionNotInstalled = "not_installed";
const char* const kVersionUnknown = "unknown";

namespace {

// Indexed directly by the status value, so the order must match the ProductStatus enumerators and
// the count must equal kProductStatusCount.
const char* const kStatusNames[kProductStatusCount] = {
    "unknown",
    "up-to-date",
    "update needed",
    "waiting for other downloads",
    "download in progress",
    "download paused",
    "download interrupted",
    "download error",
    "installer available",
    "installer start",
    "install in progress",
    "install complete",
    "install error",
    "uninstaller start",
    "uninstall in progress",
    "uninstall complete",
    "error",
};

// One version part as an unsigned 16-bit number; false when it is not one.
bool ParseVersionPart(const std::string& inPart, std::uint16_t& outValue)
{
    // At most one leading sign is accepted; "+" or "-" alone is refused by the empty check below.
    std::size_t position = 0;
    bool negate = false;
    if (position < inPart.size() && inPart[position] == '+')
        ++position;
    else if (position < inPart.size() && inPart[position] == '-')
    {
        negate = true;
        ++position;
    }
    if (position == inPart.size())
        return false;
    std::uint32_t number = 0;
    for (; position < inPart.size(); ++position)
    {
        const char c = inPart[position];
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so the 32-bit number never exceeds 65535 * 10 + 9 and cannot
        // overflow; "65536" is refused.
        if (number > 65535)
            return false;
    }
    // A negative part wraps modulo 65536: "-1" gives 65535 and "-0" gives 0.
    outValue = static_cast<std::uint16_t>(negate ? (65536 - number) % 65536 : number);
    return true;
}

} // namespace

std::ostream& operator<<(std::ostream& out, const ProductKey& key)
{
    return out << key.mSku << "/" << key.mType;
}

std::string ProductStatusToString(std::uint32_t inStatus)
{
    // Any value from 17 up would read past the 17-entry table.
    if (inStatus >= kProductStatusCount)
        return "<error state unknown>";
    return kStatusNames[inStatus];
}

bool IsInstalling(std::uint32_t inStatus)
{
    return inStatus == kStatusInstallerStart || inStatus == kStatusInstallInProgress ||
           inStatus == kStatusInstallComplete;
}

bool IsUninstalling(std::uint32_t inStatus)
{
    return inStatus == kStatusUninstallerStart || inStatus == kStatusUninstallInProgress ||
           inStatus == kStatusUninstallComplete;
}

bool IsDownloading(std::uint32_t inStatus)
{
    return inStatus == kStatusDownloadInProgress || inStatus == kStatusDownloadPaused ||
           inStatus == kStatusDownloadInterrupted || inStatus == kStatusDownloadError;
}

std::uint64_t VersionToNumber(const std::string& inVersion)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;)
    {
        // Each pass cuts one part; the fourth part ends at its dot, so "1.2.3.4.5" yields 1, 2, 3,
        // 4 and "5" is never read.
        const std::size_t dot = inVersion.find('.', start);
        parts.push_back(inVersion.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos || parts.size() >= 4)
            break;
        start = dot + 1;
    }
    // A single part such as "7", or an empty string, gives 0, the same as an unparseable version.
    if (parts.size() < 2)
        return 0;
    std::uint64_t result = 0;
    for (std::size_t index = 0; index < parts.size(); ++index)
    {
        std::uint16_t value = 0;
        if (!ParseVersionPart(parts[index], value))
            return 0;
        // Part 0 goes to bits 48-63 and part 3 to bits 0-15: "1.2" gives (1 << 48) | (2 << 32) =
        // 0x0001000200000000. An empty part, as in "1..2" or "1.2.", makes the whole version 0.
        result |= static_cast<std::uint64_t>(value) << (48 - 16 * index);
    }
    return result;
}

ProductDescriptor::ProductDescriptor(const std::string& inSku, const std::string& inType, const std::string& inName,
                                     const std::string& inVersion, const std::string& inUnzipFolder)
    : mKey(inSku, inType), mName(inName), mVersion(inVersion), mUnzipFolder(inUnzipFolder)
{}

ProductDescriptor::ProductDescriptor(const ProductKey& inKey, const std::string& inName, const std::string& inVersion,
                                     const std::string& inUnzipFolder)
    : mKey(inKey), mName(inName), mVersion(inVersion), mUnzipFolder(inUnzipFolder)
{}

void ProductDescriptor::CheckUninstaller()
{
    // Reset first, so that a result from an earlier call does not survive any of the early
    // returns.
    mUninstallerIndex = 0;
    mHasUninstaller = false;
    if (mUninstallerPaths.empty() || mVersion == kVersionNotInstalled)
        return;
    // Both sides go through VersionToNumber, so an unparseable installed version (0) is below any
    // valid minimum and gets no uninstaller.
    if (!mUninstallerMinVersion.empty() && VersionToNumber(mVersion) < VersionToNumber(mUninstallerMinVersion))
        return;
    for (std::size_t index = 0; index < mUninstallerPaths.size(); ++index)
    {
        boost::system::error_code error;
        // A path whose status cannot be read counts as missing, and the search moves on to the
        // next path.
        if (boost::filesystem::exists(mUninstallerPaths[index], error) && !error)
        {
            mHasUninstaller = true;
            mUninstallerIndex = index;
            return;
        }
    }
}

std::string ProductDescriptor::GetUninstallerPath() const
{
    if (mUninstallerPaths.empty())
        return std::string();
    // The stored index can be stale after mUninstallerPaths shrinks; the first path is then
    // returned instead.
    if (mUninstallerIndex >= mUninstallerPaths.size())
        return mUninstallerPaths.front();
    return mUninstallerPaths[mUninstallerIndex];
}

} // namespace Velmora::UpdateManager
