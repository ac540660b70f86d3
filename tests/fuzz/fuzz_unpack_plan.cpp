// A ZIP archive (central directory and local headers) checked and planned as UnzipInstaller does
// before it writes anything; the plan is checked (an archive it takes holds the entries its end
// record counts) and nothing may be written.

#include <boost/filesystem.hpp>

#include "FuzzSupport.h"
#include "UnpackChecks.h"
#include "updatemanager/src/install/InstallerFileOps.h"

namespace fs = boost::filesystem;
using namespace Velmora::UpdateManager;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize)
{
    const std::string root = fuzzsupport::FreshFolder();
    const std::string archive = root + "/Setup.zip";
    const std::string target = root + "/out";
    fuzzsupport::WriteFile(archive, fuzzsupport::AsText(inData, inSize));

    std::vector<UnpackPlanEntry> plan;
    const bool planned = PlanUnzip(archive, target, plan);
    if (planned)
    {
        fuzzsupport::CheckPlan(plan, target);
        fuzzsupport::CheckEntryCount(plan, fuzzsupport::AsText(inData, inSize));
    }
    // Planning writes nothing: the archive alone is there, as it was.
    std::size_t count = 0;
    for (fs::directory_iterator it(root), end; it != end; ++it)
        ++count;
    FUZZ_CHECK(count == 1 && fs::file_size(archive) == inSize);
    return 0;
}
