#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Appends the pieces of inText to ioPieces and answers how many were appended.
// Any-of mode (inSequenceMode false): every delimiter character separates, empty pieces vanish.
// Sequence mode: the delimiters form one text; empty pieces stay.
std::size_t SplitString(std::string_view inText, std::vector<std::string>& ioPieces, std::string_view inDelimiters,
                        bool inSequenceMode = false, std::size_t inMaxPieces = std::numeric_limits<std::size_t>::max());

// Replaces every occurrence of inFind (not empty); the search continues after the inserted text.
std::string ReplaceAll(std::string inSource, const std::string& inFind, const std::string& inReplacement,
                       bool& outReplaced);
std::string ReplaceAll(std::string inSource, const std::string& inFind, const std::string& inReplacement);

// A path for a log line: between double quotes, each double quote or "&" inside preceded by "&".
std::string QuotePathForLog(const std::string& inPath);

// Decodes the UTF-8 sequence at ioPosition (which must lie inside the text) and moves past it; false,
// leaving ioPosition, when the sequence is cut by the end, overlong, a surrogate or beyond U+10FFFF.
bool DecodeUtf8(std::string_view inText, std::size_t& ioPosition, std::uint32_t& outCode);

// True when the text holds a byte below 0x20 or 0x7F (with inAllowTab, a tab is let through).
bool HasControlCharacter(std::string_view inText, bool inAllowTab = false);

namespace stlutils {

// Joins the strings of [inFirst, inLast) with the separator. A reversed random-access range throws
// std::invalid_argument("stlutils::join : end must be reachable from begin").
template <typename Iterator>
std::string join(Iterator inFirst, Iterator inLast, const std::string& inSeparator)
{
    using Category = typename std::iterator_traits<Iterator>::iterator_category;
    if constexpr (std::is_base_of_v<std::random_access_iterator_tag, Category>)
    {
        if (inLast < inFirst)
            throw std::invalid_argument("stlutils::join : end must be reachable from begin");
    }
    if (inFirst == inLast)
        return std::string();
    std::size_t total = 0;
    std::size_t count = 0;
    for (Iterator it = inFirst; it != inLast; ++it, ++count)
        total += std::string_view(*it).size();
    total += inSeparator.size() * (count - 1);
    std::string result;
    result.reserve(total);
    Iterator it = inFirst;
    result.append(std::string_view(*it));
    for (++it; it != inLast; ++it)
    {
        result.append(inSeparator);
        result.append(std::string_view(*it));
    }
    return result;
}

} // namespace stlutils

namespace Velmora {
using ::QuotePathForLog;
using ::ReplaceAll;
using ::SplitString;
} // namespace Velmora
