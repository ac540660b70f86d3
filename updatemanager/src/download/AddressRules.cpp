#include "updatemanager/src/download/AddressRules.h"

#include "basictools/Log.h"
#include "basictools/StringTools.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace Velmora {
namespace UpdateManager {

namespace {

const char* const kCategory = "web";

// Whatever the locale says of other bytes.
bool IsAsciiAlnum(unsigned char inChar)
{
    return (inChar >= 'a' && inChar <= 'z') || (inChar >= 'A' && inChar <= 'Z') || (inChar >= '0' && inChar <= '9');
}

// Bytes that may stand as they are in the path of a request line (RFC 3986: unreserved, the
// sub-delimiters, ":", "@", "/" and the "%" of an encoding).
bool StaysInPath(unsigned char inChar)
{
    return IsAsciiAlnum(inChar) || (inChar != '\0' && std::strchr("-._~!$&'()*+,;=:@/%", inChar) != nullptr);
}

// Where the path of an address begins (the address may lack its scheme) and where it ends.
std::pair<std::string::size_type, std::string::size_type> PathOf(const std::string& inAddress)
{
    std::string::size_type authority = 0;
    const std::string::size_type scheme = inAddress.find("://");
    if (scheme != std::string::npos)
        authority = scheme + 3;
    else if (inAddress.compare(0, 2, "//") == 0)
        authority = 2;
    const std::string::size_type start = std::min(inAddress.find_first_of("/?#", authority), inAddress.size());
    return {start, std::min(inAddress.find_first_of("?#", start), inAddress.size())};
}

// The query as the URI holds it (already encoded); only bytes that cannot stand in a request
// line are encoded, so an encoding in it is not encoded again.
bool StaysInQuery(unsigned char inChar)
{
    return inChar > 0x20 && inChar < 0x7F && inChar != '#';
}

std::string EncodeExcept(const std::string& inText, bool (*inStays)(unsigned char))
{
    static const char* hex = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char c : inText)
    {
        if (inStays(c))
        {
            encoded += static_cast<char>(c);
        }
        else
        {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0x0F];
        }
    }
    return encoded;
}

// Where the parser finds a scheme: the text before the first ":", when no "/", "?" or "#" comes
// before it (it need not begin with a letter, "1http" is one), and "//" follows it.
bool HasSchemeAndAuthority(const std::string& inUrl, std::string::size_type& outAuthority)
{
    const std::string::size_type colon = inUrl.find(':');
    if (colon == std::string::npos || colon == 0 || inUrl.compare(colon, 3, "://") != 0 ||
        inUrl.find_first_of("/?#") < colon)
        return false;
    outAuthority = colon + 3;
    return true;
}

// Whether the URI parser takes the address as a request takes it (one without a scheme is fetched
// as "http://" followed by it).
bool ParsesAsFetched(const std::string& inUrl, bool inHasScheme)
{
    try
    {
        if (inHasScheme)
            Poco::URI uri(inUrl);
        else
            Poco::URI uri(inUrl.compare(0, 2, "//") == 0 ? "http:" + inUrl : "http://" + inUrl);
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// Control characters as escapes ("\r", "\n", "\t", else "\xHH"): outside text never starts a log
// line of its own, nor moves a terminal's cursor.
std::string EscapeControls(const std::string& inText)
{
    static const char* hex = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(inText.size());
    for (const unsigned char c : inText)
    {
        if (c >= 0x20 && c != 0x7F)
            escaped += static_cast<char>(c);
        else if (c == '\r')
            escaped += "\\r";
        else if (c == '\n')
            escaped += "\\n";
        else if (c == '\t')
            escaped += "\\t";
        else
        {
            escaped += "\\x";
            escaped += hex[c >> 4];
            escaped += hex[c & 0x0F];
        }
    }
    return escaped;
}

// Appends inText[inFrom, inEnd) without any user information an authority beginning at
// inAuthority could hold: whatever a parser takes for the authority (a password may hold a "/",
// "?" or "#" that no parser expects), its user information ends at an "@", and none comes after
// the last one. A log line loses nothing that matters by losing too much.
void AppendWithoutUserInfo(const std::string& inText, std::string::size_type inFrom, std::string::size_type inAuthority,
                           std::string::size_type inEnd, std::string& ioOut)
{
    const std::string::size_type lastAt = inEnd > inAuthority ? inText.rfind('@', inEnd - 1) : std::string::npos;
    if (lastAt == std::string::npos || lastAt < inAuthority)
    {
        ioOut.append(inText, inFrom, inEnd - inFrom);
        return;
    }
    ioOut.append(inText, inFrom, inAuthority - inFrom);
    ioOut.append(inText, lastAt + 1, inEnd - lastAt - 1);
}

} // namespace

std::string StripUserInfo(const std::string& inUrl)
{
    // The authority follows the first "//" (whatever comes before it: a scheme, a digit, nothing);
    // without one before the last "@", the address may begin with it.
    const std::string::size_type lastAt = inUrl.rfind('@');
    const std::string::size_type slashes = inUrl.find("//");
    const std::string::size_type authority =
        slashes != std::string::npos && lastAt != std::string::npos && slashes < lastAt ? slashes + 2 : 0;
    std::string shown;
    AppendWithoutUserInfo(inUrl, 0, authority, inUrl.size(), shown);
    return EscapeControls(shown);
}

std::string TextForLog(const std::string& inText, std::size_t inMaxBytes)
{
    // Any "//" may begin an authority; what could belong to it runs to the next blank or line end.
    std::string shown;
    std::string::size_type at = 0;
    while (at < inText.size())
    {
        const std::string::size_type slashes = inText.find("//", at);
        if (slashes == std::string::npos)
        {
            shown.append(inText, at, std::string::npos);
            break;
        }
        const std::string::size_type authority = slashes + 2;
        const std::string::size_type end = std::min(inText.find_first_of(" \t\r\n", authority), inText.size());
        AppendWithoutUserInfo(inText, at, authority, end, shown);
        at = end;
    }
    if (shown.size() <= inMaxBytes)
        return EscapeControls(shown);
    const std::size_t more = shown.size() - inMaxBytes;
    shown.resize(inMaxBytes);
    return EscapeControls(shown) + "... (" + std::to_string(more) + " more bytes)";
}

std::string PathExtension(const Poco::URI& inUri)
{
    std::vector<std::string> segments;
    inUri.getPathSegments(segments);
    return segments.empty() ? std::string() : boost::filesystem::path(segments.back()).extension().string();
}

std::string RequestTarget(const std::string& inAddress, const Poco::URI& inUri)
{
    const auto path = PathOf(inAddress);
    std::string target = EncodeExcept(inAddress.substr(path.first, path.second - path.first), StaysInPath);
    if (target.empty())
        target = "/";
    if (!inUri.getRawQuery().empty())
        target += "?" + EncodeExcept(inUri.getRawQuery(), StaysInQuery);
    return target;
}

std::string WithListSeparatorsEncoded(const std::string& inAddress)
{
    const auto path = PathOf(inAddress);
    std::string encoded = inAddress.substr(0, path.first);
    for (std::string::size_type at = path.first; at < path.second; ++at)
    {
        if (inAddress[at] == ';')
            encoded += "%3B";
        else if (inAddress[at] == ',')
            encoded += "%2C";
        else
            encoded += inAddress[at];
    }
    return encoded + inAddress.substr(path.second);
}

std::string DispositionExtension(const std::string& inDisposition)
{
    std::string::size_type begin = 0;
    while (begin <= inDisposition.size())
    {
        std::string::size_type end = inDisposition.find_first_of("; ", begin);
        if (end == std::string::npos)
            end = inDisposition.size();
        if (inDisposition.compare(begin, 9, "filename=") == 0)
        {
            std::string name;
            const std::string::size_type valueStart = begin + 9;
            if (valueStart < inDisposition.size() && inDisposition[valueStart] == '"')
            {
                const std::string::size_type close = inDisposition.find('"', valueStart + 1);
                name = inDisposition.substr(valueStart + 1,
                                            close == std::string::npos ? std::string::npos : close - valueStart - 1);
            }
            else
            {
                name = inDisposition.substr(valueStart, end - valueStart);
            }
            const std::string::size_type first = name.find_first_not_of('"');
            const std::string::size_type last = name.find_last_not_of('"');
            name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
            if (HasControlCharacter(name))
            {
                CLog::Log(kCategory, kLogWarning, "Content-Disposition file name with a control character ignored");
                return std::string();
            }
            const std::string::size_type dot = name.rfind('.');
            return dot == std::string::npos ? std::string() : name.substr(dot);
        }
        begin = end + 1;
    }
    return std::string();
}

std::string RemoveUserInfo(const std::string& inUrl)
{
    // The authority begins after the scheme's "://", after a leading "//", or else at the start.
    std::string::size_type start = 0;
    bool hasScheme = false;
    if (inUrl.compare(0, 2, "//") == 0)
    {
        start = 2;
    }
    else
    {
        hasScheme = HasSchemeAndAuthority(inUrl, start);
    }
    const std::string::size_type lastAt = inUrl.rfind('@');
    if (lastAt == std::string::npos || lastAt < start)
        return inUrl;
    // As the URI parser reads it: the authority ends at the first "/", "?" or "#", and its user
    // information runs to the last "@" in it.
    const std::string::size_type authorityEnd = inUrl.find_first_of("/?#", start);
    std::string::size_type cut = std::string::npos;
    if (!ParsesAsFetched(inUrl, hasScheme))
    {
        // Never fetched, and what was meant for the authority is not known: a password holding a
        // "/", "?" or "#" would stay. Everything up to the last "@" goes.
        cut = lastAt;
    }
    else if (authorityEnd == std::string::npos || lastAt < authorityEnd)
    {
        cut = lastAt;
    }
    else if (authorityEnd > start)
    {
        const std::string::size_type at = inUrl.rfind('@', authorityEnd - 1);
        if (at != std::string::npos && at >= start)
            cut = at;
    }
    if (cut == std::string::npos)
        return inUrl;
    return inUrl.substr(0, start) + inUrl.substr(cut + 1);
}

} // namespace UpdateManager
} // namespace Velmora
