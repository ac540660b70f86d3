// A ZIP archive unpacked by UnzipInstaller into a folder where a few of the archive's own names
// are taken already (files, folders and links of other modes, and names like the unpacker's
// temporary ones): nothing may land outside the target folder, links lead nowhere outside it,
// what is written is what the plan names within its declared sizes; a successful unpack gives
// every name, content, link target and mode that a plain unpacker gives over the same folder, and
// a failed one leaves the folder exactly as it was.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <boost/filesystem.hpp>

#include "FuzzSupport.h"
#include "UnpackChecks.h"
#include "UnpackReference.h"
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

// A file planted as far as the way to it allows (an earlier plant may stand in the way).
void PlantFile(const std::string& inPath, const std::string& inContent, mode_t inMode)
{
    const int file = ::open(inPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, inMode);
    if (file < 0)
        return;
    FUZZ_CHECK(::write(file, inContent.data(), inContent.size()) == static_cast<ssize_t>(inContent.size()));
    ::close(file);
}

// Takes some of the planned names in the folder before the unpack, chosen by the input's bytes:
// a file, a folder or a link of another mode, and a name like a temporary one.
void Plant(const std::string& inFolder, const std::vector<UnpackPlanEntry>& inPlan, const std::string& inBytes)
{
    ::mkdir(inFolder.c_str(), 0750);
    PlantFile(inFolder + "/.unpacking-0-0", "planted temporary-like name", 0644);
    const unsigned char choice = inBytes.empty() ? 0 : static_cast<unsigned char>(inBytes.back());
    for (std::size_t i = 0; i < inPlan.size() && i < 8; ++i)
    {
        if (((choice >> i) & 1) == 0 || inPlan[i].mPath.size() > 1024)
            continue;
        const std::vector<std::string> parts = fuzzsupport::Split(inPlan[i].mPath, '/');
        std::string path = inFolder;
        for (std::size_t k = 0; k + 1 < parts.size(); ++k)
        {
            path += "/" + parts[k];
            ::mkdir(path.c_str(), 0750);
        }
        path += "/" + parts.back();
        switch ((choice + i) % 3)
        {
        case 0:
            PlantFile(path, "planted", 0640);
            break;
        case 1:
            ::mkdir(path.c_str(), 0700);
            PlantFile(path + "/planted.txt", "planted below", 0644);
            break;
        default:
            ::symlink("planted-target", path.c_str());
            break;
        }
    }
}

// Nothing outside the target folder; links lead inside it; after a successful unpack, the files
// that the plan names have their declared sizes (after a failed one, what was planted stays).
void CheckPlacement(const fs::path& inRoot, const fs::path& inTarget, const std::vector<UnpackPlanEntry>& inPlan,
                    bool inUnpacked)
{
    std::map<std::string, const UnpackPlanEntry*> byPath;
    for (const auto& entry : inPlan)
        byPath[(inTarget / entry.mPath).string()] = &entry;
    for (fs::recursive_directory_iterator it(inTarget), end; it != end; ++it)
    {
        const fs::path path = it->path();
        FUZZ_CHECK(IsBelow(path, inTarget));
        const fs::file_status status = fs::symlink_status(path);
        const auto entry = byPath.find(path.string());
        if (fs::is_symlink(status))
        {
            // A target the system cannot resolve (a name over its limit) is judged by its text.
            boost::system::error_code error;
            fs::path resolved = fs::weakly_canonical(path, error);
            if (error)
                resolved = (path.parent_path() / fs::read_symlink(path)).lexically_normal();
            FUZZ_CHECK(resolved == inTarget || IsBelow(resolved, inTarget));
            it.disable_recursion_pending();
        }
        else if (inUnpacked && fs::is_regular_file(status) && entry != byPath.end())
        {
            FUZZ_CHECK(!entry->second->mFolder && !entry->second->mLink);
            FUZZ_CHECK(fs::file_size(path) == entry->second->mDeclaredSize);
        }
    }
    std::size_t beside = 0;
    for (fs::directory_iterator it(inRoot), end; it != end; ++it)
        ++beside;
    FUZZ_CHECK(beside == 3); // the archive, the target and the reference's folder
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize)
{
    const fs::path root = fs::canonical(fuzzsupport::FreshFolder());
    const fs::path archive = root / "Setup.zip";
    const fs::path target = root / "out";
    const fs::path reference = root / "reference";
    const std::string bytes = fuzzsupport::AsText(inData, inSize);
    fuzzsupport::WriteFile(archive.string(), bytes);

    std::vector<UnpackPlanEntry> plan;
    const bool planned = PlanUnzip(archive.string(), target.string(), plan);
    if (planned)
        fuzzsupport::CheckEntryCount(plan, bytes);
    if (planned && fuzzsupport::CheckPlan(plan, target.string()) > kMaxUnpackedBytes)
        return 0;
    Plant(target.string(), plan, bytes);
    Plant(reference.string(), plan, bytes);
    const fuzzsupport::Tree before = fuzzsupport::Picture(target.string());

    Installer installer;
    installer.SetUnzipFolder(target.string());
    const bool unpacked = UnzipInstaller(installer, archive.string());
    FUZZ_CHECK(!unpacked || planned);
    FUZZ_CHECK(fs::file_size(archive) == inSize); // the archive stays as it was
    CheckPlacement(root, target, plan, unpacked);
    if (!unpacked)
    {
        FUZZ_CHECK(fuzzsupport::Picture(target.string()) == before);
        return 0;
    }
    FUZZ_CHECK(fuzzsupport::ReferenceUnpack(bytes, reference.string()));
    FUZZ_CHECK(fuzzsupport::Picture(target.string()) == fuzzsupport::Picture(reference.string()));
    return 0;
}
