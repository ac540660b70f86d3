/*
 * Text helpers for splitting in two modes, replacing, quoting paths for logs, finding control
 * bytes and decoding one UTF-8 character. SplitString picks SplitAnyOf or SplitSequence; both
 * append to the caller's vector and stop after inMaxPieces pieces, dropping whatever text remains.
 */
#include "basictools/StringTools.h"

namespace {

std::size_t SplitAnyOf(std::string_view inText, std::vector<std::string>& ioPieces, std::string_view inDelimiters,
                       std::size_t inMaxPieces)
{
    // Empty text or a limit of 0 appends nothing; ",a,,b" with "," appends "a" and "b" and answers
    // 2.
    if (inText.empty() || inMaxPieces == 0)
        return 0;
    if (inDelimiters.empty())
    {
        ioPieces.emplace_back(inText);
        return 1;
    }
    std::size_t appended = 0;
    // Runs of delimiters are skipped in one step, which is why empty pieces never appear.
    std::size_t start = inText.find_first_not_of(inDelimiters);
    while (start != std::string_view::npos && appended < inMaxPieces)
    {
        std::size_t end = inText.find_first_of(inDelimiters, start);
        if (end == std::string_view::npos)
            end = inText.size();
        ioPieces.emplace_back(inText.substr(start, end - start));
        ++appended;
        start = inText.find_first_not_of(inDelimiters, end);
    }
    return appended;
}

// "::a::::b" with "::" gives "a", "" and "b"; "a::" gives "a" and ""; empty text gives one empty
// piece.
std::size_t SplitSequence(std::string_view inText, std::vector<std::string>& ioPieces, std::string_view inDelimiter,
                          std::size_t inMaxPieces)
{
    if (inMaxPieces == 0)
        return 0;
    if (inDelimiter.empty())
    {
        // An empty delimiter matches nowhere useful: the whole text is the one piece.
        ioPieces.emplace_back(inText);
        return 1;
    }
    std::size_t start = 0;
    // Only one leading delimiter is skipped, so "::::a" still gives "" and "a".
    if (inText.substr(0, inDelimiter.size()) == inDelimiter)
        start = inDelimiter.size();
    std::size_t appended = 0;
    for (;;)
    {
        const std::size_t found = inText.find(inDelimiter, start);
        const std::size_t end = found == std::string_view::npos ? inText.size() : found;
        ioPieces.emplace_back(inText.substr(start, end - start));
        ++appended;
        // At the limit the rest is dropped, not joined to the last piece: "a,b,c" with a limit of
        // 2 gives "a" and "b".
        if (found == std::string_view::npos || appended >= inMaxPieces)
            break;
        start = found + inDelimiter.size();
    }
    return appended;
}

} // namespace

std::size_t SplitString(std::string_view inText, std::vector<std::string>& ioPieces, std::string_view inDelimiters,
                        bool inSequenceMode, std::size_t inMaxPieces)
{
    return inSequenceMode ? SplitSequence(inText, ioPieces, inDelimiters, inMaxPieces)
                          : SplitAnyOf(inText, ioPieces, inDelimiters, inMaxPieces);
}

std::string ReplaceAll(std::string inSource, const std::string& inFind, const std::string& inReplacement,
                       bool& outReplaced)
{
    outReplaced = false;
    if (inFind.empty())
        return inSource;
    std::size_t position = inSource.find(inFind);
    while (position != std::string::npos)
    {
        outReplaced = true;
        inSource.replace(position, inFind.size(), inReplacement);
        // Resuming after the inserted text keeps a replacement that contains inFind from matching
        // again: replacing "a" with "aa" in "aa" gives "aaaa".
        position = inSource.find(inFind, position + inReplacement.size());
    }
    return inSource;
}

std::string ReplaceAll(std::string inSource, const std::string& inFind, const std::string& inReplacement)
{
    bool replaced = false;
    return ReplaceAll(std::move(inSource), inFind, inReplacement, replaced);
}

bool HasControlCharacter(std::string_view inText, bool inAllowTab)
{
    for (const char c : inText)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up do not count, so UTF-8 text passes; a tab is 0x09.
        if ((byte < 0x20 && !(inAllowTab && byte == '\t')) || byte == 0x7F)
            return true;
    }
    return false;
}

std::string QuotePathForLog(const std::string& inPath)
{
    std::string quoted;
    quoted.reserve(inPath.size() + 2);
    quoted += '"';
    for (const char c : inPath)
    {
        // a"b&c becomes "a&"b&&c".
        if (c == '"' || c == '&')
            quoted += '&';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

bool DecodeUtf8(std::string_view inText, std::size_t& ioPosition, std::uint32_t& outCode)
{
    // Requires ioPosition < inText.size(); otherwise both this read and the length check below go
    // out of range.
    const unsigned char lead = static_cast<unsigned char>(inText[ioPosition]);
    std::size_t extra = 0;
    std::uint32_t minimum = 0;
    std::uint32_t code = 0;
    if (lead < 0x80)
    {
        code = lead;
    }
    else if ((lead & 0xE0) == 0xC0)
    {
        code = lead & 0x1F;
        extra = 1;
        minimum = 0x80;
    }
    else if ((lead & 0xF0) == 0xE0)
    {
        code = lead & 0x0F;
        extra = 2;
        minimum = 0x800;
    }
    else if ((lead & 0xF8) == 0xF0)
    {
        code = lead & 0x07;
        extra = 3;
        minimum = 0x10000;
    }
    else
    {
        return false;
    }
    // Fails when fewer than extra + 1 bytes remain from ioPosition.
    if (inText.size() - ioPosition <= extra)
        return false;
    for (std::size_t k = 1; k <= extra; ++k)
    {
        const unsigned char next = static_cast<unsigned char>(inText[ioPosition + k]);
        if ((next & 0xC0) != 0x80)
            return false;
        // C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
        code = (code << 6) | (next & 0x3F);
    }
    // C0 80 decodes to 0, below 0x80, so it is overlong; F4 90 80 80 gives 0x110000; ED A0 80
    // gives 0xD800.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return false;
    outCode = code;
    ioPosition += extra + 1;
    return true;
}
