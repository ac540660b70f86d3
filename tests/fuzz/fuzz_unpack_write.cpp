// A ZIP archive unpacked by UnzipInstaller into a fresh folder: nothing may land outside the
// target folder, links lead nowhere outside it, what is written is what the plan names within its
// declared sizes, and a failed unpack leaves nothing behind.

#include <map>

#include <boost/filesystem.hpp>

#include "FuzzSupport.h"
#include "UnpackChecks.h"
#include "updatemanager/src/install/InstallerFileOps.h"
#include "updatemanager/src/install/Installer.h"

namespace fs = boost::filesystem;
using namespace Velmora::UpdateManager;

namespace {

// Larger archives are planned but not unpacked: they would only make each run slow.
constexpr std::uint64_t kMaxUnpackedBytes = 16u * 1024u * 1024u;

bool IsBelow(const fs::path& inPath, const fs::path& inFolder)
{
    const std::string path = inPath.string();
    const std::string folder = inFolder.string();
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize)
{
    const fs::path root = fs::canonical(fuzzsupport::FreshFolder());
    const fs::path archive = root / "Setup.zip";
    const fs::path target = root / "out";
    const std::string bytes = fuzzsupport::AsText(inData, inSize);
    fuzzsupport::WriteFile(archive.string(), bytes);

    std::vector<UnpackPlanEntry> plan;
    const bool planned = PlanUnzip(archive.string(), target.string(), plan);
    if (planned && fuzzsupport::CheckPlan(plan, target.string()) > kMaxUnpackedBytes)
        return 0;

    Installer installer;
    installer.SetUnzipFolder(target.string());
    const bool unpacked = UnzipInstaller(installer, archive.string());
    FUZZ_CHECK(!unpacked || planned);

    std::map<std::string, const UnpackPlanEntry*> byPath;
    for (const auto& entry : plan)
        byPath[(target / entry.mPath).string()] = &entry;

    std::uint64_t written = 0;
    std::size_t besideTarget = 0;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        const fs::path path = it->path();
        const fs::file_status status = fs::symlink_status(path);
        if (path == archive || path == target)
        {
            ++besideTarget;
            continue;
        }
        // Nothing outside the target folder, and only after a successful unpack.
        FUZZ_CHECK(IsBelow(path, target));
        FUZZ_CHECK(unpacked);
        const auto entry = byPath.find(path.string());
        if (fs::is_symlink(status))
        {
            FUZZ_CHECK(entry != byPath.end() && entry->second->mLink);
            // A target the system cannot resolve (a name over its limit) is judged by its text.
            boost::system::error_code error;
            fs::path resolved = fs::weakly_canonical(path, error);
            if (error)
                resolved = (path.parent_path() / fs::read_symlink(path)).lexically_normal();
            FUZZ_CHECK(resolved == target || IsBelow(resolved, target));
            it.disable_recursion_pending();
        }
        else if (fs::is_regular_file(status))
        {
            FUZZ_CHECK(entry != byPath.end() && !entry->second->mFolder && !entry->second->mLink);
            FUZZ_CHECK(fs::file_size(path) == entry->second->mDeclaredSize);
            written += fs::file_size(path);
        }
        else
        {
            FUZZ_CHECK(fs::is_directory(status));
        }
    }
    // The archive stays as it was; the target folder remains only after a successful unpack.
    FUZZ_CHECK(fs::file_size(archive) == inSize);
    FUZZ_CHECK(besideTarget == (unpacked ? 2u : 1u));
    std::uint64_t declared = 0;
    for (const auto& entry : plan)
        declared += entry.mFolder ? 0 : entry.mDeclaredSize;
    FUZZ_CHECK(written <= declared);
    return 0;
}
