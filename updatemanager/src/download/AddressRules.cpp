#include "updatemanager/src/download/AddressRules.h"

#include "basictools/Log.h"
#include "basictools/StringTools.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <cstring>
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
// sub-delimiters but ";" and ",", which the server's paths take encoded, ":", "@", "/" and the "%"
// of an encoding).
bool StaysInPath(unsigned char inChar)
{
    return IsAsciiAlnum(inChar) || (inChar != '\0' && std::strchr("-._~!$&'()*+=:@/%", inChar) != nullptr);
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

// RFC 3986: a letter, then letters, digits, "+", "-" or ".".
bool IsScheme(const std::string& inText)
{
    if (inText.empty() || !IsAsciiAlnum(static_cast<unsigned char>(inText[0])) ||
        (inText[0] >= '0' && inText[0] <= '9'))
        return false;
    return std::all_of(inText.begin(), inText.end(), [](char inChar) {
        return IsAsciiAlnum(static_cast<unsigned char>(inChar)) || inChar == '+' || inChar == '-' || inChar == '.';
    });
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

} // namespace

std::string PathExtension(const Poco::URI& inUri)
{
    std::vector<std::string> segments;
    inUri.getPathSegments(segments);
    return segments.empty() ? std::string() : boost::filesystem::path(segments.back()).extension().string();
}

std::string RequestTarget(const std::string& inAddress, const Poco::URI& inUri)
{
    // The address has its scheme here; its path runs from the end of the authority to "?" or "#".
    const std::string::size_type authority = inAddress.find("://") + 3;
    const std::string::size_type pathStart = std::min(inAddress.find_first_of("/?#", authority), inAddress.size());
    const std::string::size_type pathEnd = std::min(inAddress.find_first_of("?#", pathStart), inAddress.size());
    std::string target = EncodeExcept(inAddress.substr(pathStart, pathEnd - pathStart), StaysInPath);
    if (target.empty())
        target = "/";
    if (!inUri.getRawQuery().empty())
        target += "?" + EncodeExcept(inUri.getRawQuery(), StaysInQuery);
    return target;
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

std::string StripUserInfo(const std::string& inUrl)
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
        const std::string::size_type schemeEnd = inUrl.find("://");
        hasScheme = schemeEnd != std::string::npos && IsScheme(inUrl.substr(0, schemeEnd));
        if (hasScheme)
            start = schemeEnd + 3;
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
