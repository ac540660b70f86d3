#pragma once

#include <cstddef>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Appends the pieces of text to pieces and answers how many were appended.
// Any-of mode (sequenceMode false): every delimiter character separates, empty pieces vanish.
// Sequence mode: the delimiters form one text; empty pieces stay.
std::size_t SplitString(std::string_view text, std::vector<std::string>& pieces, std::string_view delimiters,
                        bool sequenceMode = false, std::size_t maxPieces = std::numeric_limits<std::size_t>::max());

// Replaces every occurrence of find (not empty); the search continues after the inserted text.
std::string ReplaceAll(std::string source, const std::string& find, const std::string& replacement, bool& replaced);
std::string ReplaceAll(std::string source, const std::string& find, const std::string& replacement);

// A path for a log line: between double quotes, each double quote or "&" inside preceded by "&".
std::string QuotePathForLog(const std::string& inPath);

namespace stlutils {

// Joins the strings of [first, last) with the separator. A reversed random-access range throws
// std::invalid_argument("stlutils::join : end must be reachable from begin").
template <typename Iterator>
std::string join(Iterator first, Iterator last, const std::string& separator)
{
    using Category = typename std::iterator_traits<Iterator>::iterator_category;
    if constexpr (std::is_base_of_v<std::random_access_iterator_tag, Category>)
    {
        if (last < first)
            throw std::invalid_argument("stlutils::join : end must be reachable from begin");
    }
    if (first == last)
        return std::string();
    std::size_t total = 0;
    std::size_t count = 0;
    for (Iterator it = first; it != last; ++it, ++count)
        total += std::string_view(*it).size();
    total += separator.size() * (count - 1);
    std::string result;
    result.reserve(total);
    Iterator it = first;
    result.append(std::string_view(*it));
    for (++it; it != last; ++it)
    {
        result.append(separator);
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
