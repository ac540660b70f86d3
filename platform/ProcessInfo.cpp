#include "platform/ProcessInfo.h"

#include <cstdlib>
#include <mutex>

namespace Velmora {
namespace Platform {

namespace {

const char* const kDefaultSystemVersionPlist = "/System/Library/CoreServices/SystemVersion.plist";
const char* const kSystemVersionPlistVariable = "UPDATER_SYSTEM_VERSION_PLIST";

std::mutex gMutex;
bool gHasVersion = false;
OperatingSystemVersion gVersion;
std::string gPlistPath;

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
    gHasVersion = false;
}

std::string GetSystemVersionPlistPath()
{
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!gPlistPath.empty())
            return gPlistPath;
    }
    const char* fromEnvironment = std::getenv(kSystemVersionPlistVariable);
    if (fromEnvironment != nullptr && *fromEnvironment != '\0')
        return fromEnvironment;
    return kDefaultSystemVersionPlist;
}

void SetSystemVersionPlistPath(const std::string& inPath)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gPlistPath = inPath;
}

} // namespace Platform
} // namespace Velmora
