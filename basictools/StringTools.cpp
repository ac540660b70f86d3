#include "basictools/StringTools.h"

namespace {

std::size_t SplitAnyOf(std::string_view text, std::vector<std::string>& pieces, std::string_view delimiters,
                       std::size_t maxPieces)
{
    if (text.empty() || maxPieces == 0)
        return 0;
    if (delimiters.empty())
    {
        pieces.emplace_back(text);
        return 1;
    }
    std::size_t appended = 0;
    std::size_t start = text.find_first_not_of(delimiters);
    while (start != std::string_view::npos && appended < maxPieces)
    {
        std::size_t end = text.find_first_of(delimiters, start);
        if (end == std::string_view::npos)
            end = text.size();
        pieces.emplace_back(text.substr(start, end - start));
        ++appended;
        start = text.find_first_not_of(delimiters, end);
    }
    return appended;
}

std::size_t SplitSequence(std::string_view text, std::vector<std::string>& pieces, std::string_view delimiter,
                          std::size_t maxPieces)
{
    if (maxPieces == 0)
        return 0;
    if (delimiter.empty())
    {
        // An empty delimiter matches nowhere useful: the whole text is the one piece.
        pieces.emplace_back(text);
        return 1;
    }
    std::size_t start = 0;
    if (text.substr(0, delimiter.size()) == delimiter)
        start = delimiter.size();
    std::size_t appended = 0;
    for (;;)
    {
        const std::size_t found = text.find(delimiter, start);
        const std::size_t end = found == std::string_view::npos ? text.size() : found;
        pieces.emplace_back(text.substr(start, end - start));
        ++appended;
        if (found == std::string_view::npos || appended >= maxPieces)
            break;
        start = found + delimiter.size();
    }
    return appended;
}

} // namespace

std::size_t SplitString(std::string_view text, std::vector<std::string>& pieces, std::string_view delimiters,
                        bool sequenceMode, std::size_t maxPieces)
{
    return sequenceMode ? SplitSequence(text, pieces, delimiters, maxPieces)
                        : SplitAnyOf(text, pieces, delimiters, maxPieces);
}

std::string ReplaceAll(std::string source, const std::string& find, const std::string& replacement, bool& replaced)
{
    replaced = false;
    if (find.empty())
        return source;
    std::size_t position = source.find(find);
    while (position != std::string::npos)
    {
        replaced = true;
        source.replace(position, find.size(), replacement);
        position = source.find(find, position + replacement.size());
    }
    return source;
}

std::string ReplaceAll(std::string source, const std::string& find, const std::string& replacement)
{
    bool replaced = false;
    return ReplaceAll(std::move(source), find, replacement, replaced);
}

std::string QuotePathForLog(const std::string& inPath)
{
    std::string quoted;
    quoted.reserve(inPath.size() + 2);
    quoted += '"';
    for (const char c : inPath)
    {
        if (c == '"' || c == '&')
            quoted += '&';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}
