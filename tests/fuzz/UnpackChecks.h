#pragma once
// The checks that both unpack targets make of a plan.

#include <sys/statvfs.h>

#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "updatemanager/src/install/InstallerFileOps.h"

namespace fuzzsupport {

// Every planned path lies below the target; files and links have one entry each; the declared
// sizes fit in the free space. Answers the declared total.
inline std::uint64_t CheckPlan(const std::vector<Velmora::UpdateManager::UnpackPlanEntry>& inPlan,
                               const std::string& inTarget)
{
    std::set<std::string> files;
    std::uint64_t total = 0;
    for (const auto& entry : inPlan)
    {
        FUZZ_CHECK(!entry.mPath.empty() && entry.mPath[0] != '/');
        for (const std::string& part : Split(entry.mPath, '/'))
            FUZZ_CHECK(!part.empty() && part != "." && part != "..");
        FUZZ_CHECK(!(entry.mFolder && entry.mLink));
        if (entry.mLink)
            FUZZ_CHECK(!entry.mLinkTarget.empty() && entry.mLinkTarget[0] != '/' &&
                       entry.mLinkTarget.size() == entry.mDeclaredSize);
        if (!entry.mFolder)
        {
            FUZZ_CHECK(files.insert(entry.mPath).second);
            FUZZ_CHECK(total + entry.mDeclaredSize >= total); // the sum cannot wrap
            total += entry.mDeclaredSize;
        }
    }
    struct statvfs space;
    std::string folder = inTarget;
    while (::statvfs(folder.c_str(), &space) != 0 && folder.find('/') != std::string::npos)
        folder = folder.substr(0, folder.rfind('/'));
    FUZZ_CHECK(total <= static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize);
    return total;
}

} // namespace fuzzsupport
