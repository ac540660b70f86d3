#include "updatemanager/src/install/ZipUnpack.h"

#include "basictools/StringTools.h"
#include "basictools/Log.h"
#include "platform/UnixSocket.h"
#include "updatemanager/src/install/ArchiveReader.h"
#include "updatemanager/src/install/EntryInflater.h"
#include "updatemanager/src/install/EntryPathTree.h"
#include "updatemanager/src/install/InstallHelper.h"
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/UnpackWorkers.h"

#include <boost/filesystem.hpp>

#include <Poco/Exception.h>
#include <Poco/Zip/ParseCallback.h>
#include <Poco/Zip/SkipCallback.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipCommon.h>
#include <Poco/Zip/ZipFileInfo.h>
#include <Poco/Zip/ZipLocalFileHeader.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace fs = boost::filesystem;

namespace Velmora {
namespace UpdateManager {

namespace {

const char* const kCategory = "install";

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

// Unix symbolic link: made by a Unix host (high byte of "version made by", offset 5 of the central
// header) with a link mode in the high half of the external attributes (offset 38).
bool IsLinkEntry(const Poco::Zip::ZipFileInfo& inInfo)
{
    const std::string header = inInfo.createHeader();
    if (header.size() < 42 || static_cast<unsigned char>(header[5]) != Poco::Zip::ZipCommon::HS_UNIX)
        return false;
    const Poco::UInt32 mode = static_cast<unsigned char>(header[40]) |
                              (static_cast<Poco::UInt32>(static_cast<unsigned char>(header[41])) << 8);
    return (mode & S_IFMT) == S_IFLNK;
}

// One archive entry as it will be unpacked.
struct PlannedEntry
{
    enum class Kind
    {
        kFile,
        kFolder,
        kLink
    };

    std::string mName;               // as the archive names it
    std::vector<std::string> mParts; // its path below the target folder, without "" and "."
    Kind mKind = Kind::kFile;
    Poco::UInt64 mDeclaredSize = 0; // uncompressed size given by the central directory
    std::string mLinkTarget;
    const Poco::Zip::ZipLocalFileHeader* mHeader = nullptr;
    EntryData mData; // where its data lie in the archive
};

// A link's target is a short relative path; anything longer is no link this unpacker writes.
const Poco::UInt64 kMaxLinkTargetSize = 4096;
// At most this many threads inflate at once; each holds about half a megabyte.
const std::size_t kMaxUnpackWorkers = 8;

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

std::string JoinParts(const std::vector<std::string>& inParts, std::size_t inCount)
{
    std::string joined;
    for (std::size_t i = 0; i < inCount && i < inParts.size(); ++i)
    {
        if (i > 0)
            joined += '/';
        joined += inParts[i];
    }
    return joined;
}

// stat (or, without inFollow, lstat) of a path that may be longer than the system's path limit:
// such a path is resolved folder by folder. False when there is no status.
bool StatPath(const std::string& inPath, bool inFollow, struct stat& outStatus)
{
    const int flags = inFollow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (inPath.size() < PATH_MAX)
        return ::fstatat(AT_FDCWD, inPath.c_str(), &outStatus, flags) == 0;
    const std::vector<std::string> parts = SplitEntryPath(inPath, true);
    if (parts.empty())
        return false;
    int folder = ::open(inPath[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t i = 0; folder >= 0 && i + 1 < parts.size(); ++i)
    {
        // Links on the way are followed, as the system's own resolution does.
        const int next = ::openat(folder, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        folder = next;
    }
    if (folder < 0)
        return false;
    const bool found = ::fstatat(folder, parts.back().c_str(), &outStatus, flags) == 0;
    ::close(folder);
    return found;
}

EntryPathTree::DiskKind DiskKindOf(const std::string& inPath)
{
    struct stat status;
    if (!StatPath(inPath, false, status))
        return EntryPathTree::DiskKind::kAbsent;
    return S_ISLNK(status.st_mode)   ? EntryPathTree::DiskKind::kLink
           : S_ISDIR(status.st_mode) ? EntryPathTree::DiskKind::kFolder
                                     : EntryPathTree::DiskKind::kOther;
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

void LogUnsafeEntry(const std::string& inName, const std::string& inArchivePath)
{
    CLog::Log(kCategory, kLogError, "Unsafe entry ", QuotePathForLog(inName), " in archive ",
              QuotePathForLog(inArchivePath));
}

void LogDamagedArchive(const std::string& inArchivePath, const std::string& inReason)
{
    CLog::Log(kCategory, kLogError, "Damaged archive ", QuotePathForLog(inArchivePath), ": ", inReason);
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

// Would writing the path replace the archive or its confirm file?
class ArchiveGuard
{
public:
    ArchiveGuard(const std::string& inTarget, const std::string& inArchivePath)
        : mTarget(fs::weakly_canonical(inTarget.empty() ? fs::path(".") : fs::path(inTarget)))
    {
        const fs::path archive = fs::weakly_canonical(inArchivePath);
        mProtected = {archive.string(), Installer::GetConfirmPath(archive.string())};
        for (const std::string& path : mProtected)
        {
            struct stat status;
            if (::stat(path.c_str(), &status) == 0)
                mIdentities.emplace_back(status.st_dev, status.st_ino);
        }
    }

    bool Hits(const std::string& inRelative) const
    {
        const std::string path = (mTarget / inRelative).string();
        if (std::find(mProtected.begin(), mProtected.end(), path) != mProtected.end())
            return true;
        // The same file under another name (a file system that ignores case, a hard link).
        struct stat status;
        if (!StatPath(path, true, status))
            return false;
        return std::find(mIdentities.begin(), mIdentities.end(), std::make_pair(status.st_dev, status.st_ino)) !=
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

// Every name, in the central directory and in the entries, is safe, and both list the same names.
bool CheckEntryNames(const Poco::Zip::ZipArchive& inArchive, const EntryLister& inLister,
                     const std::string& inArchivePath)
{
    std::set<std::string> centralNames;
    for (auto it = inArchive.fileInfoBegin(); it != inArchive.fileInfoEnd(); ++it)
    {
        const Poco::Zip::ZipFileInfo& info = it->second;
        if (!IsSafeEntryName(info.getFileName()))
        {
            LogUnsafeEntry(info.getFileName(), inArchivePath);
            return false;
        }
        centralNames.insert(info.getFileName());
    }
    for (const std::string& name : inLister.mNames)
    {
        if (!IsSafeEntryName(name))
        {
            LogUnsafeEntry(name, inArchivePath);
            return false;
        }
    }
    // Every written entry must be one that the central directory describes (and checked above).
    const std::set<std::string> localNames(inLister.mNames.begin(), inLister.mNames.end());
    if (localNames != centralNames || localNames.size() != inLister.mNames.size())
    {
        LogDamagedArchive(inArchivePath, "entries and directory differ");
        return false;
    }
    return true;
}

// The entries in archive order, the target folder itself left out.
bool ListEntries(const Poco::Zip::ZipArchive& inArchive, const std::string& inArchivePath,
                 std::vector<PlannedEntry>& outPlan)
{
    for (auto it = inArchive.fileInfoBegin(); it != inArchive.fileInfoEnd(); ++it)
    {
        const Poco::Zip::ZipFileInfo& info = it->second;
        const auto header = inArchive.findHeader(info.getFileName());
        if (header == inArchive.headerEnd())
        {
            LogDamagedArchive(inArchivePath, "entries and directory differ");
            return false;
        }
        PlannedEntry entry;
        entry.mName = info.getFileName();
        entry.mParts = SplitEntryPath(entry.mName, false);
        entry.mKind = IsLinkEntry(info)    ? PlannedEntry::Kind::kLink
                      : info.isDirectory() ? PlannedEntry::Kind::kFolder
                                           : PlannedEntry::Kind::kFile;
        entry.mDeclaredSize = info.getUncompressedSize();
        entry.mHeader = &header->second;
        entry.mData = DescribeEntry(header->second, entry.mDeclaredSize);
        if (entry.mParts.empty())
        {
            if (entry.mKind == PlannedEntry::Kind::kFolder)
                continue; // the target folder itself
            LogUnsafeEntry(entry.mName, inArchivePath);
            return false;
        }
        outPlan.push_back(entry);
    }
    std::sort(outPlan.begin(), outPlan.end(), [](const PlannedEntry& inA, const PlannedEntry& inB) {
        return inA.mHeader->getStartPos() < inB.mHeader->getStartPos();
    });
    return true;
}

// One entry per path (folders may repeat); reads the link targets.
bool ReadLinks(int inArchive, std::vector<PlannedEntry>& ioPlan, const std::string& inArchivePath)
{
    EntryInflater inflater;
    std::map<std::string, PlannedEntry::Kind> paths;
    for (PlannedEntry& entry : ioPlan)
    {
        const std::string path = JoinParts(entry.mParts, entry.mParts.size());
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

// Every entry is safe and the declared sizes fit in the target's free space.
bool CheckPlacement(const std::vector<PlannedEntry>& inPlan, const std::string& inTarget,
                    const std::string& inArchivePath)
{
    const ArchiveGuard guard(inTarget, inArchivePath);
    const std::string targetPrefix = (inTarget.empty() ? std::string(".") : inTarget) + "/";
    // Nothing is written through a link, whether the archive makes it or it is there already; a
    // link stays inside the target; the archive and its confirm file are never hit.
    EntryPathTree tree([&targetPrefix](const std::string& inPath) { return DiskKindOf(targetPrefix + inPath); });
    std::vector<std::size_t> ids;
    ids.reserve(inPlan.size());
    for (const PlannedEntry& entry : inPlan)
        ids.push_back(tree.Add(entry.mParts, TreeKind(entry.mKind), &entry.mLinkTarget));
    for (const std::vector<std::string>& path : guard.ProtectedBelowTarget())
        tree.Refuse(path);
    const auto hits = [&guard](const std::string& inPath) { return guard.Hits(inPath); };
    Poco::UInt64 declaredTotal = 0;
    for (std::size_t i = 0; i < inPlan.size(); ++i)
    {
        const PlannedEntry& entry = inPlan[i];
        if (!tree.ReachedWithoutLinks(ids[i], hits) ||
            (entry.mKind == PlannedEntry::Kind::kLink && !tree.LinkStaysInside(ids[i])))
        {
            LogUnsafeEntry(entry.mName, inArchivePath);
            return false;
        }
        if (entry.mKind == PlannedEntry::Kind::kFolder)
            continue;
        if (entry.mDeclaredSize > std::numeric_limits<Poco::UInt64>::max() - declaredTotal)
        {
            // A sum that wraps round would look small.
            LogDamagedArchive(inArchivePath, "it unpacks to more than " +
                                                 std::to_string(std::numeric_limits<Poco::UInt64>::max()) + " bytes");
            return false;
        }
        declaredTotal += entry.mDeclaredSize;
    }

    Poco::UInt64 freeBytes = 0;
    if (FreeSpaceOf(inTarget, freeBytes) && declaredTotal > freeBytes)
    {
        LogDamagedArchive(inArchivePath, "it unpacks to " + std::to_string(declaredTotal) + " bytes, " +
                                             std::to_string(freeBytes) + " are free");
        return false;
    }
    return true;
}

// Checks every entry before anything is written and plans the unpack in archive order.
// False for an unsafe or damaged archive (logged).
bool PlanUnpack(int inArchive, const Poco::Zip::ZipArchive& inArchiveDirectory, const EntryLister& inLister,
                const std::string& inTarget, const std::string& inArchivePath, std::vector<PlannedEntry>& outPlan)
{
    std::vector<PlannedEntry> plan;
    if (!CheckEntryNames(inArchiveDirectory, inLister, inArchivePath) ||
        !ListEntries(inArchiveDirectory, inArchivePath, plan) || !ReadLinks(inArchive, plan, inArchivePath) ||
        !CheckPlacement(plan, inTarget, inArchivePath))
        return false;
    outPlan = std::move(plan);
    return true;
}

UnpackObserver& Observer()
{
    static UnpackObserver observer;
    return observer;
}

void Notify(UnpackStage inStage, const std::string& inEntryName)
{
    if (Observer())
        Observer()(inStage, inEntryName);
}

// Folders beneath the target are opened without following a link.
const int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

using Velmora::Platform::Descriptor;

// Writes planned entries beneath the target folder without following any link on the way, and
// knows what it created, so that an unpack that fails half-way leaves behind only what was there
// before. Every path below the target is reached through folder descriptors, so its length is not
// bounded by the system's path limit. This thread makes the folders and each file's temporary in
// archive order; the workers inflate the files into them and move each to its own name when whole.
class EntryWriter
{
public:
    EntryWriter(const std::string& inTarget, const std::string& inArchivePath, int inArchive)
        : mTarget(inTarget.empty() ? std::string(".") : inTarget), mArchivePath(inArchivePath), mArchive(inArchive)
    {}

    ~EntryWriter()
    {
        DropPending();
        if (mRoot >= 0)
            ::close(mRoot);
    }

    EntryWriter(const EntryWriter&) = delete;
    EntryWriter& operator=(const EntryWriter&) = delete;

    // Creates the target folder when needed and opens it.
    bool Begin()
    {
        std::vector<fs::path> missing;
        boost::system::error_code error;
        for (fs::path folder = mTarget; !folder.empty() && !fs::exists(folder, error); folder = folder.parent_path())
            missing.push_back(folder);
        fs::create_directories(mTarget, error);
        for (auto it = missing.rbegin(); it != missing.rend(); ++it)
            mCreatedTargetFolders.push_back(it->string());
        mRoot = ::open(mTarget.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (mRoot < 0)
            return Failed(mTarget, errno);
        return true;
    }

    // A folder or a link is made at once; a file is handed to the workers once its temporary is
    // there. False when the entry failed or the workers have stopped.
    bool Write(const PlannedEntry& inEntry, UnpackWorkers& ioWorkers)
    {
        mCurrentEntry = inEntry.mName;
        switch (inEntry.mKind)
        {
        case PlannedEntry::Kind::kFolder: {
            const int folder = OpenFolders(inEntry, inEntry.mParts.size());
            if (folder < 0)
                return false;
            ::close(folder);
            return true;
        }
        case PlannedEntry::Kind::kLink:
            return WriteLink(inEntry);
        case PlannedEntry::Kind::kFile:
            break;
        }
        return WriteFile(inEntry, ioWorkers);
    }

    // The entry that failed when the unpack stopped (the one being written when none did).
    std::string CurrentEntry() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFailedEntry.empty() ? mCurrentEntry : mFailedEntry;
    }

    // Removes the entries left half-written and every file, link and folder that this unpack
    // created, newest first; files that it replaced keep their new content. Only once the
    // workers have ended.
    void RemoveWritten()
    {
        DropPending();
        for (auto it = mCreated.rbegin(); it != mCreated.rend(); ++it)
            RemoveBelowRoot(it->first, it->second);
        for (auto it = mCreatedTargetFolders.rbegin(); it != mCreatedTargetFolders.rend(); ++it)
            ::rmdir(it->c_str());
        mCreated.clear();
        mCreatedTargetFolders.clear();
    }

private:
    // An entry whose file is whole but not yet under its own name.
    struct Pending
    {
        int mFolder = -1;
        std::string mName;
    };

    bool Failed(const std::string& inWhat, int inError)
    {
        if (inError == ELOOP || inError == ENOTDIR)
            LogUnsafeEntry(inWhat, mArchivePath);
        else
            CLog::Log(kCategory, kLogError, "Failed to unpack ", QuotePathForLog(mArchivePath), " : ", inWhat, ": ",
                      std::strerror(inError));
        return NoteFailure(inWhat);
    }

    // The first entry that fails is the one reported.
    bool NoteFailure(const std::string& inEntryName)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mFailedEntry.empty())
            mFailedEntry = inEntryName;
        return false;
    }

    void NoteCreated(const std::vector<std::string>& inParts, bool inFolder)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCreated.emplace_back(inParts, inFolder);
    }

    // Opens (creating them as needed) the first inCount folders of the entry's path, refusing
    // links; the descriptor of the last, or -1.
    int OpenFolders(const PlannedEntry& inEntry, std::size_t inCount)
    {
        int folder = ::dup(mRoot);
        for (std::size_t i = 0; folder >= 0 && i < inCount; ++i)
        {
            const char* name = inEntry.mParts[i].c_str();
            int next = ::openat(folder, name, kFolderOpenFlags);
            if (next < 0 && errno == ENOENT)
            {
                if (::mkdirat(folder, name, 0777) == 0)
                    NoteCreated(std::vector<std::string>(inEntry.mParts.begin(), inEntry.mParts.begin() + i + 1), true);
                next = ::openat(folder, name, kFolderOpenFlags);
            }
            const int error = errno;
            ::close(folder);
            folder = next;
            if (folder < 0)
                Failed(inEntry.mName, error);
        }
        return folder;
    }

    // A candidate temporary name for the entry, never the entry's own name. Names already in the
    // folder (the archive's own entries among them) are passed over by the exclusive creation.
    std::string NextTemporaryName(const PlannedEntry& inEntry)
    {
        std::string name;
        do
            name = ".unpacking-" + std::to_string(mTemporaryCounter++);
        while (name == inEntry.mParts.back());
        return name;
    }

    // Keeps the folder and the temporary name until the entry is moved to its own name or dropped.
    std::size_t HoldPending(int inFolder, const std::string& inTemporary)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const std::size_t id = mNextPending++;
        mPending[id] = Pending{::dup(inFolder), inTemporary};
        return id;
    }

    void DropPending()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& pending : mPending)
        {
            ::unlinkat(pending.second.mFolder, pending.second.mName.c_str(), 0);
            ::close(pending.second.mFolder);
        }
        mPending.clear();
    }

    // Moves the whole entry from its temporary name to its own: a file or link there is replaced
    // (itself, never what it points to), a folder is not.
    bool Commit(int inFolder, const PlannedEntry& inEntry, std::size_t inPending, const std::string& inTemporary)
    {
        const char* name = inEntry.mParts.back().c_str();
        struct stat status;
        const bool existed = ::fstatat(inFolder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
        // A folder in the way makes the rename fail (EISDIR).
        if (::renameat(inFolder, inTemporary.c_str(), inFolder, name) != 0)
            return Failed(inEntry.mName, errno);
        std::lock_guard<std::mutex> lock(mMutex);
        const auto pending = mPending.find(inPending);
        if (pending != mPending.end())
        {
            ::close(pending->second.mFolder);
            mPending.erase(pending);
        }
        if (!existed)
            mCreated.emplace_back(inEntry.mParts, false);
        return true;
    }

    bool WriteLink(const PlannedEntry& inEntry)
    {
        Descriptor folder(OpenFolders(inEntry, inEntry.mParts.size() - 1));
        if (folder.Get() < 0)
            return false;
        std::string temporary;
        int error = 0;
        do
        {
            temporary = NextTemporaryName(inEntry);
            error = ::symlinkat(inEntry.mLinkTarget.c_str(), folder.Get(), temporary.c_str()) == 0 ? 0 : errno;
        } while (error == EEXIST);
        if (error != 0)
            return Failed(inEntry.mName, error);
        const std::size_t pending = HoldPending(folder.Get(), temporary);
        return Commit(folder.Get(), inEntry, pending, temporary);
    }

    // Makes the entry's temporary file beside its own name and hands it to the workers.
    bool WriteFile(const PlannedEntry& inEntry, UnpackWorkers& ioWorkers)
    {
        auto folder = std::make_shared<Descriptor>(OpenFolders(inEntry, inEntry.mParts.size() - 1));
        if (folder->Get() < 0)
            return false;
        std::string temporary;
        int out = -1;
        do
        {
            temporary = NextTemporaryName(inEntry);
            out =
                ::openat(folder->Get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        } while (out < 0 && errno == EEXIST);
        if (out < 0)
            return Failed(inEntry.mName, errno);
        auto file = std::make_shared<Descriptor>(out);
        const std::size_t pending = HoldPending(folder->Get(), temporary);
        return ioWorkers.Submit([this, inEntry, folder, file, pending, temporary](EntryInflater& ioInflater) {
            return InflateFile(ioInflater, inEntry, folder->Get(), *file, pending, temporary);
        });
    }

    // On a worker: inflates the entry into its temporary file, never past its declared size, and
    // moves it to its own name when whole.
    bool InflateFile(EntryInflater& ioInflater, const PlannedEntry& inEntry, int inFolder, Descriptor& ioFile,
                     std::size_t inPending, const std::string& inTemporary)
    {
        int writeError = 0;
        const InflateResult result = ioInflater.Inflate(
            mArchive, inEntry.mData, [&ioFile, &writeError](const char* inBytes, std::size_t inCount) {
                if (WriteAll(ioFile.Get(), inBytes, inCount))
                    return true;
                writeError = errno;
                return false;
            });
        const bool closed = ioFile.Close();
        const int closeError = errno;
        const std::string entry = "entry " + QuotePathForLog(inEntry.mName);
        switch (result)
        {
        case InflateResult::kOk:
            if (!closed)
                return Failed(inEntry.mName, closeError);
            return Commit(inFolder, inEntry, inPending, inTemporary);
        case InflateResult::kTooLong:
            LogDamagedArchive(mArchivePath, entry + " holds more than the " + std::to_string(inEntry.mDeclaredSize) +
                                                " bytes it declares");
            break;
        case InflateResult::kShort:
            LogDamagedArchive(mArchivePath, entry + " cannot be read whole");
            break;
        case InflateResult::kBadCrc:
            LogDamagedArchive(mArchivePath, entry + " fails its CRC");
            break;
        case InflateResult::kUnsupported:
            LogDamagedArchive(mArchivePath, entry + " is encrypted or compressed in a way not supported");
            break;
        case InflateResult::kSinkFailed:
            return Failed(inEntry.mName, writeError != 0 ? writeError : EIO);
        }
        return NoteFailure(inEntry.mName);
    }

    static bool WriteAll(int inFd, const char* inBytes, std::size_t inCount)
    {
        while (inCount > 0)
        {
            const ssize_t done = ::write(inFd, inBytes, inCount);
            if (done < 0 && errno == EINTR)
                continue;
            if (done <= 0)
                return false;
            inBytes += done;
            inCount -= static_cast<std::size_t>(done);
        }
        return true;
    }

    // Removes a file, link or folder below the target folder, reached through the folders on the
    // way (none of them followed when it is a link).
    void RemoveBelowRoot(const std::vector<std::string>& inParts, bool inFolder) const
    {
        int folder = ::dup(mRoot);
        for (std::size_t i = 0; folder >= 0 && i + 1 < inParts.size(); ++i)
        {
            const int next = ::openat(folder, inParts[i].c_str(), kFolderOpenFlags);
            ::close(folder);
            folder = next;
        }
        if (folder < 0)
            return;
        ::unlinkat(folder, inParts.back().c_str(), inFolder ? AT_REMOVEDIR : 0);
        ::close(folder);
    }

    std::string mTarget;
    std::string mArchivePath;
    const int mArchive; // read by the workers at the entries' offsets
    std::string mCurrentEntry;
    int mRoot = -1;
    unsigned long long mTemporaryCounter = 0;
    // Guards what the workers change: the pending entries, what was created, the failed entry.
    mutable std::mutex mMutex;
    std::map<std::size_t, Pending> mPending;
    std::size_t mNextPending = 0;
    std::string mFailedEntry;
    // Files, links (false) and folders (true) that were not there before, below the target
    // folder, in the order created.
    std::vector<std::pair<std::vector<std::string>, bool>> mCreated;
    std::vector<std::string> mCreatedTargetFolders; // the target folder and its parents, when made
};

// An archive opened for the library (its directory) and for reads at offsets (the entries' data,
// read by several threads at once), then planned: every entry checked before anything is written.
class PlannedArchive
{
public:
    explicit PlannedArchive(const std::string& inPath)
        : mPath(inPath), mIn(inPath), mFd(::open(inPath.c_str(), O_RDONLY | O_CLOEXEC))
    {}

    // False when the archive cannot be opened or is refused (the reason logged); the archive
    // library's exceptions reach the caller. The plan's entries point into this object.
    bool Plan(const std::string& inTarget, std::vector<PlannedEntry>& outPlan)
    {
        if (!mIn.is_open() || !mFd.IsOpen())
            return false;
        if (!HasEndRecord(mIn))
        {
            LogDamagedArchive(mPath, "no central directory");
            return false;
        }
        mArchive = std::make_unique<Poco::Zip::ZipArchive>(mIn, mLister);
        return PlanUnpack(mFd.Get(), *mArchive, mLister, inTarget, mPath, outPlan);
    }

    int Fd() const { return mFd.Get(); }

private:
    std::string mPath;
    ArchiveStream mIn;
    Descriptor mFd;
    EntryLister mLister;
    std::unique_ptr<Poco::Zip::ZipArchive> mArchive;
};

// Runs a step that reads the archive: the archive library's exceptions mean a damaged archive,
// and so does a failed allocation (it sizes some buffers by what the archive declares).
template <typename Step>
bool ReadingArchive(const std::string& inArchivePath, Step&& inStep)
{
    try
    {
        return inStep();
    }
    catch (const Poco::Exception& e)
    {
        CLog::Log(kCategory, kLogError, "Failed to unpack ", QuotePathForLog(inArchivePath), " : ", e.displayText());
        return false;
    }
    catch (const std::exception& e)
    {
        LogDamagedArchive(inArchivePath, e.what());
        return false;
    }
}

} // namespace

bool UnzipInstaller(const Installer& inInstaller, const std::string& inArchivePath)
{
    std::string target = inInstaller.mUnzipFolder;
    if (target.empty())
        target = fs::path(inArchivePath).parent_path().string();

    PlannedArchive archive(inArchivePath);
    std::vector<PlannedEntry> plan;
    return ReadingArchive(inArchivePath, [&] {
        if (!archive.Plan(target, plan))
            return false;
        Notify(UnpackStage::kPlanned, std::string());

        std::size_t files = 0;
        Poco::UInt64 fileBytes = 0;
        for (const PlannedEntry& entry : plan)
        {
            if (entry.mKind == PlannedEntry::Kind::kFile)
            {
                ++files;
                fileBytes += entry.mDeclaredSize; // bounded by the free space: no overflow
            }
        }

        // Entry by entry, streamed: no entry is held in memory whole.
        EntryWriter writer(target, inArchivePath, archive.Fd());
        bool written = false;
        {
            const std::size_t workerCount = UnpackWorkers::WorkersFor(files, fileBytes, kMaxUnpackWorkers);
            UnpackWorkers workers(workerCount, 2 * workerCount);
            try
            {
                // Folders and links are made here in archive order, so a link finds the folders
                // made before it; the files' data follow on the workers.
                written = writer.Begin();
                for (std::size_t i = 0; written && i < plan.size(); ++i)
                    written = writer.Write(plan[i], workers);
                written = written && workers.Finish();
            }
            catch (const std::exception& e)
            {
                CLog::Log(kCategory, kLogError, "Failed to unpack ", QuotePathForLog(inArchivePath), " : ", e.what());
                written = false;
            }
        } // every worker has ended here
        if (!written)
        {
            Notify(UnpackStage::kFailed, writer.CurrentEntry());
            writer.RemoveWritten();
        }
        return written;
    });
}

bool PlanUnzip(const std::string& inArchivePath, const std::string& inTarget, std::vector<UnpackPlanEntry>& outPlan)
{
    PlannedArchive archive(inArchivePath);
    return ReadingArchive(inArchivePath, [&] {
        std::vector<PlannedEntry> plan;
        if (!archive.Plan(inTarget, plan))
            return false;
        outPlan.clear();
        for (const PlannedEntry& entry : plan)
        {
            UnpackPlanEntry planned;
            planned.mPath = JoinParts(entry.mParts, entry.mParts.size());
            planned.mFolder = entry.mKind == PlannedEntry::Kind::kFolder;
            planned.mLink = entry.mKind == PlannedEntry::Kind::kLink;
            planned.mLinkTarget = entry.mLinkTarget;
            planned.mDeclaredSize = entry.mDeclaredSize;
            outPlan.push_back(planned);
        }
        return true;
    });
}

void SetUnpackObserver(UnpackObserver inObserver)
{
    Observer() = std::move(inObserver);
}

} // namespace UpdateManager
} // namespace Velmora
