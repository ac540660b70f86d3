#pragma once
// Helpers shared by the UpdateManager units only.

#include <cstdint>
#include <ostream>
#include <string>

#include <sys/types.h>

#include "basictools/Log.h"
#include "basictools/StringTools.h"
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

// Log pieces that are streamed only when the line is written, so that a disabled category
// formats nothing.

// "\n[LOG] ## <name> = <value>"
struct DumpField
{
    DumpField(const char* inName, const std::string& inValue) : mName(inName), mValue(inValue) {}
    const char* mName;
    const std::string& mValue;
};
inline std::ostream& operator<<(std::ostream& ioOut, const DumpField& inField)
{
    return ioOut << "\n[LOG] ## " << inField.mName << " = " << inField.mValue;
}

// Name of a status; "<error state unknown>" from 17 on.
struct StatusName
{
    explicit StatusName(std::uint32_t inStatus) : mStatus(inStatus) {}
    std::uint32_t mStatus;
};
inline std::ostream& operator<<(std::ostream& ioOut, const StatusName& inName)
{
    return ioOut << ProductStatusToString(inName.mStatus);
}

// The text after the last "/" of an address (all of it when there is none).
std::string LastUrlSegment(const std::string& inUrl);

// Longest name a download may have: its confirm file (".confirm" appended) must still fit in a
// file-system name of 255 bytes.
constexpr std::size_t kMaxFileNameBytes = 255 - 8;
// A bounded name keeps an extension of at most this many bytes (its dot included).
constexpr std::size_t kMaxKeptExtensionBytes = 16;
// Hexadecimal digits of the address's MD5 in a bounded name.
constexpr std::size_t kAddressDigestDigits = 16;

// The local name of a download: the text after the last "/" of the address without its user
// information, query included. When that is longer than kMaxFileNameBytes and the address has a
// query (a signed link), BoundedFileName of the address.
std::string DownloadFileName(const std::string& inUrl);

// A name of at most kMaxFileNameBytes, the same for the same address and another for another: the
// last path segment before the query (cut as needed, never inside a UTF-8 sequence), "~", the first
// kAddressDigestDigits digits of the address's MD5, and the segment's extension when it is at most
// kMaxKeptExtensionBytes long, so that the name still tells the installer's kind.
std::string BoundedFileName(const std::string& inAddress);

// Whether a server-given last segment can name a local file: not empty, not ".", no "..", no "/",
// no control character, at most kMaxFileNameBytes long. A query part may stay in it.
bool IsUsableFileName(const std::string& inSegment);

// Whether a component kind may name an install record ("Install/<kind>.info").
bool IsUsableComponentKind(const std::string& inKind);

// What the JSON reader would build of a text: its deepest nesting and its number of values.
struct JsonShape
{
    int mDepth = 0;
    std::int64_t mValues = 0;
};

// Measures the text until either limit is passed. The reader recurses once per level and keeps
// every value as a tree node, so a text past them must not reach it.
JsonShape MeasureJson(const std::string& inText, int inMaxDepth, std::int64_t inMaxValues);

// Depth of the deepest array or object of a JSON text; stops counting past inLimit.
int NestingDepth(const std::string& inText, int inLimit);

} // namespace detail
} // namespace UpdateManager
} // namespace Velmora
