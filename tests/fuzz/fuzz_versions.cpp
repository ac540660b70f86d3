// Version numbers and path macros: VersionToNumber, the bundle-version rules and
// ExpandPathMacros. The input's first line is a version text, the rest a rule path.

#include <cstdint>

#include "FuzzSupport.h"
#include "VersionChecks.h"
#include "updatemanager/src/Product.h"
#include "updatemanager/src/install/PlistReader.h"
#include "updatemanager/src/scanner/VersionFinder.h"

using namespace Velmora::UpdateManager;

namespace {

std::string NumberToVersion(std::uint64_t inNumber)
{
    std::string text;
    for (int part = 0; part < 4; ++part)
    {
        if (part > 0)
            text += '.';
        text += std::to_string((inNumber >> (48 - 16 * part)) & 0xFFFF);
    }
    return text;
}

void CheckVersion(const std::string& inVersion)
{
    const std::uint64_t number = VersionToNumber(inVersion);
    // The number reads back from its four parts; parts after the fourth do not count.
    if (number != 0)
        FUZZ_CHECK(VersionToNumber(NumberToVersion(number)) == number);
    const std::size_t fourth = [&] {
        std::size_t position = 0;
        for (int dots = 0; dots < 4; ++dots)
        {
            position = inVersion.find('.', position);
            if (position == std::string::npos)
                return position;
            ++position;
        }
        return position - 1;
    }();
    if (fourth != std::string::npos)
        FUZZ_CHECK(VersionToNumber(inVersion.substr(0, fourth)) == number);
    // Fewer than two parts is no version.
    if (inVersion.find('.') == std::string::npos)
        FUZZ_CHECK(number == 0);

    const std::string normalised = NormaliseBundleVersion(inVersion);
    fuzzsupport::CheckNormalisedVersion(normalised);
}

void CheckPathMacros(const std::string& inPath)
{
    const std::string expanded = ExpandPathMacros(inPath);
    if (inPath.find('<') == std::string::npos || inPath.find('>') == std::string::npos)
        FUZZ_CHECK(expanded == inPath);
    // A macro is replaced once: no token of the result is left unreplaced by a second pass that the
    // first would have replaced, unless a folder itself holds one (none does here).
    for (const char* token : {"<pf86>", "<pf64>", "<data>", "<user>"})
        FUZZ_CHECK(expanded.find(token) == std::string::npos || inPath.find(token) != std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize)
{
    const std::string text = fuzzsupport::AsText(inData, inSize);
    const std::size_t lineEnd = text.find('\n');
    CheckVersion(text.substr(0, lineEnd));
    CheckPathMacros(lineEnd == std::string::npos ? std::string() : text.substr(lineEnd + 1));
    return 0;
}
