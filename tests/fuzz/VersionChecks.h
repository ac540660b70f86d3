#pragma once
// Checks of a normalised bundle version, shared by the property-list and version targets.

#include <string>

#include "FuzzSupport.h"
#include "updatemanager/src/Product.h"
#include "updatemanager/src/install/PlistReader.h"

namespace fuzzsupport {

// Empty, or three or four decimal parts without leading zeros; normalising it again changes
// nothing, and one of at most four parts of up to 65535 reads as a version number.
inline void CheckNormalisedVersion(const std::string& inVersion)
{
    if (inVersion.empty())
        return;
    std::size_t parts = 1;
    bool small = true;
    std::size_t partStart = 0;
    for (std::size_t i = 0; i <= inVersion.size(); ++i)
    {
        if (i == inVersion.size() || inVersion[i] == '.')
        {
            const std::string part = inVersion.substr(partStart, i - partStart);
            FUZZ_CHECK(!part.empty() && (part == "0" || part[0] != '0'));
            small = small && part.size() <= 5 && std::stoul(part) <= 65535;
            partStart = i + 1;
            if (i < inVersion.size())
                ++parts;
            continue;
        }
        FUZZ_CHECK(inVersion[i] >= '0' && inVersion[i] <= '9');
    }
    FUZZ_CHECK(parts == 3 || parts == 4);
    FUZZ_CHECK(Velmora::UpdateManager::NormaliseBundleVersion(inVersion) == inVersion);
    if (small)
        FUZZ_CHECK(Velmora::UpdateManager::VersionToNumber(inVersion) != 0 || inVersion == "0.0.0" ||
                   inVersion == "0.0.0.0");
}

} // namespace fuzzsupport
