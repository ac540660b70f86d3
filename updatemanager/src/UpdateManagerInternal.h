#pragma once
// Helpers shared by the UpdateManager units only.

#include <string>

#include "basictools/Log.h"
#include "updatemanager/src/InstallerFileOps.h" // QuotePathForLog
#include "updatemanager/src/Product.h"

namespace Velmora {
namespace UpdateManager {
namespace detail {

constexpr const char* kManagerCategory = "update_manager";

template <typename... Parts>
inline void ManagerLog(LogLevel inLevel, const Parts&... inParts)
{
    CLog::Log(kManagerCategory, inLevel, inParts...);
}

// "\n[LOG] ## <name> = <value>"
std::string DumpField(const std::string& inName, const std::string& inValue);

// Name of a status; "<error state unknown>" from 17 on.
inline std::string StatusName(std::uint32_t inStatus) { return ProductStatusToString(inStatus); }

// The text after the last "/" of an address (all of it when there is none).
std::string LastUrlSegment(const std::string& inUrl);

// Whether a server-given last segment can name a local file: not empty, not "." or "..",
// and no query left in it.
bool IsUsableFileName(const std::string& inSegment);

// Whether a component kind may name an install record ("Install/<kind>.info").
bool IsUsableComponentKind(const std::string& inKind);

} // namespace detail
} // namespace UpdateManager
} // namespace Velmora
