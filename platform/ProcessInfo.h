#pragma once

#include <string>

// The operating system's own version report. macOS answers it from the process information
// object; Linux has no such object, so the query answers "unavailable" and callers fall back to
// the system version property list, whose path keeps its macOS default and can be overridden
// (setter, or the environment variable UPDATER_SYSTEM_VERSION_PLIST; the setter wins).
namespace Velmora {
namespace Platform {

struct OperatingSystemVersion
{
    long mMajor = 0;
    long mMinor = 0;
    long mPatch = 0;
};

// True and the version when the system answers the query; false on Linux unless a test
// has set a version with SetOperatingSystemVersion.
bool GetOperatingSystemVersion(OperatingSystemVersion& outVersion);

// Makes GetOperatingSystemVersion answer this version (tests); ClearOperatingSystemVersion
// returns to the system's own answer.
void SetOperatingSystemVersion(const OperatingSystemVersion& inVersion);
void ClearOperatingSystemVersion();

// Property list that holds "ProductVersion"; default "/System/Library/CoreServices/SystemVersion.plist".
std::string GetSystemVersionPlistPath();
// An empty path drops the override.
void SetSystemVersionPlistPath(const std::string& inPath);

} // namespace Platform
} // namespace Velmora
