/*
 * Keeps a process-wide operating system version that tests set and clear under one mutex, and the
 * path of the system version property list as a Setting. The version query answers false until
 * SetOperatingSystemVersion runs and again after ClearOperatingSystemVersion. The plist path is
 * resolved on every read.
 */
#include "platform/ProcessInfo.h"

#include <mutex>

#include "platform/Setting.h"

namespace Velmora {
namespace Platform {

namespace {

std::mutex gMutex;
bool gHasVersion = false;
OperatingSystemVersion gVersion;

Setting& PlistPath()
{
    static Setting setting("UPDATER_SYSTEM_VERSION_PLIST", "/System/Library/CoreServices/SystemVersion.plist");
    return setting;
}

} // namespace

bool GetOperatingSystemVersion(OperatingSystemVersion& outVersion)
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gHasVersion)
        return false;
    outVersion = gVersion;
    return true;
}

void SetOperatingSystemVersion(const OperatingSystemVersion& inVersion)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gVersion = inVersion;
    gHasVersion = true;
}

void ClearOperatingSystemVersion()
{
    std::lock_guard<std::mutex> lock(gMutex);
    // Only the flag drops, so the old gVersion stays in memory but is never handed out again.
    gHasVersion = false;
}

std::string GetSystemVersionPlistPath()
{
    return PlistPath().Get();
}

void SetSystemVersionPlistPath(const std::string& inPath)
{
    PlistPath().SetOverride(inPath);
}

} // namespace Platform
} // namespace Velmora
