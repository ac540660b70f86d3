#include "updatemanager/src/install/unpack/UnpackPlan.h"

#include "basictools/Log.h"
#include "basictools/StringTools.h"
#include "updatemanager/src/DownloadFolderLock.h"
#include "updatemanager/src/install/unpack/FolderCursor.h"
#include "updatemanager/src/install/Installer.h"

#include <boost/filesystem.hpp>

#include <Poco/Zip/ZipCommon.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

namespace fs = boost::filesystem;

namespace Velmora {
namespace UpdateManager {

namespace {

const char* const kCategory = "install";
// A link's target is a short relative path; anything longer is no link this unpacker writes.
const std::uint64_t kMaxLinkTargetSize = 4096;

// An entry name that stays inside the target folder: relative, without "..", not empty, and
// without a NUL (the system would cut the name there, so two names could land on one file).
bool IsSafeEntryName(const std::string& inName)
{
    if (inName.empty() || inName[0] == '/' || inName[0] == '\\' || inName.find('\0') != std::string::npos)
        return false;
    if (inName.size() >= 2 && inName[1] == ':')
        return false;
    std::string::size_type start = 0;
    while (start <= inName.size())
    {
        std::string::size_type end = inName.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = inName.size();
        if (inName.compare(start, end - start, "..") == 0 && end - start == 2)
            return false;
        start = end + 1;
    }
    return Poco::Zip::ZipCommon::isValidPath(inName);
}

// The mode in the high half of the external attributes of an entry made by a Unix host; -1 for
// any other host.
long UnixMode(const ArchiveEntry& inEntry)
{
    return inEntry.mUnixHost ? static_cast<long>(inEntry.mExternal >> 16) : -1;
}

std::vector<std::string> SplitEntryPath(const std::string& inPath, bool inKeepDots)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (start <= inPath.size())
    {
        std::string::size_type end = inPath.find('/', start);
        if (end == std::string::npos)
            end = inPath.size();
        const std::string part = inPath.substr(start, end - start);
        if (!part.empty() && (inKeepDots || part != "."))
            parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// A link's target: the entry's data, which is short.
bool ReadLinkTarget(int inArchive, EntryInflater& ioInflater, const PlannedEntry& inEntry, std::string& outTarget)
{
    if (inEntry.mDeclaredSize == 0 || inEntry.mDeclaredSize > kMaxLinkTargetSize)
        return false;
    std::string target;
    const InflateResult result =
        ioInflater.Inflate(inArchive, inEntry.mData, [&target](const char* inBytes, std::size_t inCount) {
            target.append(inBytes, inCount);
            return true;
        });
    if (result != InflateResult::kOk || target.find('\0') != std::string::npos)
        return false;
    outTarget = target;
    return true;
}

// The free space of the folder, or of its nearest existing parent while it does not exist yet.
bool FreeSpaceOf(const std::string& inFolder, Poco::UInt64& outBytes)
{
    fs::path folder = inFolder.empty() ? fs::path(".") : fs::path(inFolder);
    boost::system::error_code error;
    while (!fs::exists(folder, error) && folder.has_parent_path())
        folder = folder.parent_path();
    struct statvfs space;
    if (::statvfs(folder.string().c_str(), &space) != 0)
        return false;
    outBytes = static_cast<Poco::UInt64>(space.f_bavail) * static_cast<Poco::UInt64>(space.f_frsize);
    return true;
}

// Would writing at a path replace the archive, its confirm file or the download folder's lock
// beside them (replaced, the lock would keep out no one, and its holder would remove what the
// archive put there)? By its name, or by what is on disk there.
class ArchiveGuard
{
public:
    ArchiveGuard(const std::string& inTarget, const std::string& inArchivePath)
        : mTarget(fs::weakly_canonical(inTarget.empty() ? fs::path(".") : fs::path(inTarget)))
    {
        const fs::path archive = fs::weakly_canonical(inArchivePath);
        mProtected = {archive.string(), Installer::GetConfirmPath(archive.string()),
                      (archive.parent_path() / DownloadFolderLock::kFileName).string()};
        for (const std::string& path : mProtected)
        {
            struct stat status;
            if (::stat(path.c_str(), &status) == 0)
                mIdentities.emplace_back(status.st_dev, status.st_ino);
        }
    }

    // The same file under another name (a file system that ignores case, a hard link).
    bool Hits(const struct stat& inStatus) const
    {
        return std::find(mIdentities.begin(), mIdentities.end(), std::make_pair(inStatus.st_dev, inStatus.st_ino)) !=
               mIdentities.end();
    }

    // The protected paths that lie below the target folder, as names relative to it.
    std::vector<std::vector<std::string>> ProtectedBelowTarget() const
    {
        std::vector<std::vector<std::string>> below;
        const std::string prefix = mTarget.string() + "/";
        for (const std::string& path : mProtected)
            if (path.compare(0, prefix.size(), prefix) == 0)
                below.push_back(SplitEntryPath(path.substr(prefix.size()), false));
        return below;
    }

private:
    fs::path mTarget;
    std::vector<std::string> mProtected;
    std::vector<std::pair<dev_t, ino_t>> mIdentities;
};

// Every name in the directory is safe (each local header names its entry, as the reader checked).
bool CheckEntryNames(const std::vector<ArchiveEntry>& inEntries, const std::string& inArchivePath)
{
    for (const ArchiveEntry& entry : inEntries)
    {
        if (!IsSafeEntryName(entry.mName))
        {
            LogUnsafeEntry(entry.mName, inArchivePath);
            return false;
        }
    }
    return true;
}

// The entries in archive order, the target folder itself left out.
bool ListEntries(const std::vector<ArchiveEntry>& inEntries, const std::string& inArchivePath,
                 std::vector<PlannedEntry>& outPlan)
{
    for (const ArchiveEntry& info : inEntries)
    {
        PlannedEntry entry;
        entry.mName = info.mName;
        entry.mParts = SplitEntryPath(entry.mName, false);
        const long unixMode = UnixMode(info);
        const bool folder = info.mUncompressedSize == 0 && !info.mName.empty() && info.mName.back() == '/';
        entry.mKind = unixMode >= 0 && (unixMode & S_IFMT) == S_IFLNK ? PlannedEntry::Kind::kLink
                      : folder                                        ? PlannedEntry::Kind::kFolder
                                                                      : PlannedEntry::Kind::kFile;
        // Permission bits only: never set-user-ID, set-group-ID or sticky.
        entry.mMode = unixMode >= 0 ? static_cast<int>(unixMode & 0777) : -1;
        entry.mDeclaredSize = info.mUncompressedSize;
        entry.mLocalHeaderAt = info.mLocalHeaderAt;
        entry.mData = info.mData;
        entry.mData.mDeclaredSize = entry.mDeclaredSize;
        if (entry.mParts.empty())
        {
            if (entry.mKind == PlannedEntry::Kind::kFolder)
                continue; // the target folder itself
            LogUnsafeEntry(entry.mName, inArchivePath);
            return false;
        }
        outPlan.push_back(std::move(entry));
    }
    std::sort(outPlan.begin(), outPlan.end(),
              [](const PlannedEntry& inA, const PlannedEntry& inB) { return inA.mLocalHeaderAt < inB.mLocalHeaderAt; });
    return true;
}

// One entry per path (folders may repeat); reads the link targets.
bool ReadLinks(int inArchive, std::vector<PlannedEntry>& ioPlan, const std::string& inArchivePath)
{
    EntryInflater inflater;
    std::map<std::string, PlannedEntry::Kind> paths;
    for (PlannedEntry& entry : ioPlan)
    {
        const std::string path = JoinParts(entry.mParts);
        const auto known = paths.find(path);
        if (known != paths.end() &&
            (known->second != PlannedEntry::Kind::kFolder || entry.mKind != PlannedEntry::Kind::kFolder))
        {
            LogUnsafeEntry(entry.mName, inArchivePath);
            return false;
        }
        paths[path] = entry.mKind;
        if (entry.mKind == PlannedEntry::Kind::kLink && !ReadLinkTarget(inArchive, inflater, entry, entry.mLinkTarget))
        {
            LogUnsafeEntry(entry.mName, inArchivePath);
            return false;
        }
    }
    return true;
}

EntryPathTree::Kind TreeKind(PlannedEntry::Kind inKind)
{
    switch (inKind)
    {
    case PlannedEntry::Kind::kFolder:
        return EntryPathTree::Kind::kFolder;
    case PlannedEntry::Kind::kLink:
        return EntryPathTree::Kind::kLink;
    case PlannedEntry::Kind::kFile:
        break;
    }
    return EntryPathTree::Kind::kFile;
}

// What lies on disk below the target folder, looked at through the plan's folder cursor.
struct DiskLook
{
    explicit DiskLook(const ArchiveGuard& inGuard) : mGuard(inGuard) {}

    EntryPathTree::DiskAnswer operator()(std::size_t inFolder, const std::string& inBelow) const
    {
        EntryPathTree::DiskAnswer answer;
        const int folder = mCursor->Open(inFolder);
        struct stat status;
        CountFileCall();
        if (folder < 0 || ::fstatat(folder, inBelow.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return answer;
        answer.mKind = S_ISLNK(status.st_mode)   ? EntryPathTree::DiskKind::kLink
                       : S_ISDIR(status.st_mode) ? EntryPathTree::DiskKind::kFolder
                                                 : EntryPathTree::DiskKind::kOther;
        // Nothing is written at the archive nor into a folder of another user.
        answer.mRefused = mGuard.Hits(status) || (S_ISDIR(status.st_mode) && status.st_uid != ::geteuid());
        return answer;
    }

    const ArchiveGuard& mGuard;
    Velmora::Platform::Descriptor mRoot; // the target folder, when it is there
    std::unique_ptr<FolderCursor> mCursor;
};

// The target folder when it is there (inRoot, not owned; -1 when not); false (logged) when it is
// another user's.
bool OpenTarget(const std::string& inTarget, int inRoot, const std::string& inArchivePath,
                Velmora::Platform::Descriptor& outRoot)
{
    if (inRoot >= 0)
        outRoot.Reset(::fcntl(inRoot, F_DUPFD_CLOEXEC, 0));
    struct stat status;
    if (!outRoot.IsOpen() || ::fstat(outRoot.Get(), &status) != 0 || status.st_uid == ::geteuid())
        return true;
    CLog::Log(kCategory, kLogError, "Unsafe target folder ", QuotePathForLog(inTarget), " for archive ",
              QuotePathForLog(inArchivePath), ": it belongs to another user");
    return false;
}

// Every entry is safe and the declared sizes fit in the target's free space; the entries' paths
// become the tree, each entry knowing its node.
bool CheckPlacement(std::vector<PlannedEntry>& ioPlan, const std::string& inTarget, int inRoot,
                    const std::string& inArchivePath, std::unique_ptr<EntryPathTree>& outTree)
{
    const ArchiveGuard guard(inTarget, inArchivePath);
    auto look = std::make_shared<DiskLook>(guard);
    if (!OpenTarget(inTarget, inRoot, inArchivePath, look->mRoot))
        return false;
    // Nothing is written through a link, whether the archive makes it or it is there already; a
    // link stays inside the target; the archive, its confirm file and the lock are never hit.
    auto tree = std::make_unique<EntryPathTree>(
        [look](std::size_t inFolder, const std::string& inBelow) { return (*look)(inFolder, inBelow); });
    look->mCursor = std::make_unique<FolderCursor>(*tree, look->mRoot.Get(), false);
    for (PlannedEntry& entry : ioPlan)
        entry.mNode = tree->Add(entry.mParts, TreeKind(entry.mKind), &entry.mLinkTarget);
    for (const std::vector<std::string>& path : guard.ProtectedBelowTarget())
        tree->Refuse(path);
    std::uint64_t declaredTotal = 0;
    for (const PlannedEntry& entry : ioPlan)
    {
        if (!tree->ReachedWithoutLinks(entry.mNode) ||
            (entry.mKind == PlannedEntry::Kind::kLink && !tree->LinkStaysInside(entry.mNode)))
        {
            LogUnsafeEntry(entry.mName, inArchivePath);
            return false;
        }
        if (entry.mKind == PlannedEntry::Kind::kFolder)
            continue;
        if (entry.mDeclaredSize > std::numeric_limits<std::uint64_t>::max() - declaredTotal)
        {
            // A sum that wraps round would look small.
            LogDamagedArchive(inArchivePath, "it unpacks to more than " +
                                                 std::to_string(std::numeric_limits<std::uint64_t>::max()) + " bytes");
            return false;
        }
        declaredTotal += entry.mDeclaredSize;
    }
    look->mCursor.reset(); // its descriptors go now: the tree is only read from here on

    std::uint64_t freeBytes = 0;
    if (FreeSpaceOf(inTarget, freeBytes) && declaredTotal > freeBytes)
    {
        LogDamagedArchive(inArchivePath, "it unpacks to " + std::to_string(declaredTotal) + " bytes, " +
                                             std::to_string(freeBytes) + " are free");
        return false;
    }
    outTree = std::move(tree);
    return true;
}

} // namespace

std::string JoinParts(const std::vector<std::string>& inParts)
{
    std::string joined;
    for (std::size_t i = 0; i < inParts.size(); ++i)
    {
        if (i > 0)
            joined += '/';
        joined += inParts[i];
    }
    return joined;
}

void LogUnsafeEntry(const std::string& inName, const std::string& inArchivePath)
{
    CLog::Log(kCategory, kLogError, "Unsafe entry ", QuotePathForLog(inName), " in archive ",
              QuotePathForLog(inArchivePath));
}

void LogDamagedArchive(const std::string& inArchivePath, const std::string& inReason)
{
    CLog::Log(kCategory, kLogError, "Damaged archive ", QuotePathForLog(inArchivePath), ": ", inReason);
}

PlannedArchive::PlannedArchive(const std::string& inPath)
    : mPath(inPath), mFd(::open(inPath.c_str(), O_RDONLY | O_CLOEXEC))
{}

PlannedArchive::~PlannedArchive() = default;

bool PlannedArchive::Plan(const std::string& inTarget, int inRoot)
{
    if (!mFd.IsOpen())
        return false;
    std::vector<ArchiveEntry> directory;
    ArchiveRefusal refusal;
    if (!ReadArchiveDirectory(mFd.Get(), directory, refusal))
    {
        if (refusal.mKind == ArchiveRefusal::Kind::kPrefixed)
            CLog::Log(kCategory, kLogError, "Prefixed archive ", QuotePathForLog(mPath), ": ", refusal.mReason,
                      "; an archive behind other bytes (a self-extracting archive, a program with an archive "
                      "appended) is not taken");
        else
            LogDamagedArchive(mPath, refusal.mReason);
        return false;
    }
    std::vector<PlannedEntry> plan;
    if (!CheckEntryNames(directory, mPath) || !ListEntries(directory, mPath, plan) ||
        !ReadLinks(mFd.Get(), plan, mPath) || !CheckPlacement(plan, inTarget, inRoot, mPath, mTree))
        return false;
    mEntries = std::move(plan);
    return true;
}

} // namespace UpdateManager
} // namespace Velmora
