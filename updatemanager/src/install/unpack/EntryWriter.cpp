#include "updatemanager/src/install/unpack/EntryWriter.h"

#include "basictools/Log.h"
#include "basictools/StringTools.h"
#include "updatemanager/src/install/unpack/EntryInflater.h"
#include "updatemanager/src/install/unpack/UnpackPlan.h"
#include "updatemanager/src/install/unpack/UnpackWorkers.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace fs = boost::filesystem;

namespace Velmora {
namespace UpdateManager {

namespace {

const char* const kCategory = "install";
const char* const kTemporaryStem = ".unpacking-";

using Velmora::Platform::Descriptor;

// A stem that no name of the plan starts with: ".unpacking-K-" for the least K that no name uses.
std::string TemporaryPrefix(const EntryPathTree& inTree)
{
    std::set<unsigned long long> taken;
    const std::size_t stem = std::strlen(kTemporaryStem);
    for (std::size_t node = 1; node < inTree.Size(); ++node)
    {
        const std::string& name = inTree.Name(node);
        if (name.compare(0, stem, kTemporaryStem) != 0)
            continue;
        unsigned long long number = 0;
        std::size_t digits = 0;
        for (std::size_t i = stem; i < name.size() && digits < 18 && name[i] >= '0' && name[i] <= '9'; ++i, ++digits)
            number = number * 10 + static_cast<unsigned>(name[i] - '0');
        if (digits > 0)
            taken.insert(number);
    }
    unsigned long long free = 0;
    while (taken.count(free) != 0)
        ++free;
    return kTemporaryStem + std::to_string(free) + "-";
}

bool WriteAll(int inFd, const char* inBytes, std::size_t inCount)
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

} // namespace

EntryWriter::EntryWriter(const PlannedArchive& inArchive, const std::string& inTarget, const std::string& inArchivePath)
    : mArchive(inArchive), mEntries(inArchive.Entries()), mTarget(inTarget.empty() ? std::string(".") : inTarget),
      mArchivePath(inArchivePath), mTemporaryPrefix(TemporaryPrefix(inArchive.Tree())),
      mMade(inArchive.Tree().Size(), false)
{}

EntryWriter::~EntryWriter()
{
    mCursor.reset(); // before the target folder's descriptor goes
}

bool EntryWriter::Begin()
{
    std::vector<fs::path> missing;
    boost::system::error_code error;
    for (fs::path folder = mTarget; !folder.empty() && !fs::exists(folder, error); folder = folder.parent_path())
        missing.push_back(folder);
    fs::create_directories(mTarget, error);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        mCreatedTargetFolders.push_back(it->string());
    mRoot.Reset(::open(mTarget.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!mRoot.IsOpen())
        return Failed(mTarget, errno);
    struct stat status;
    if (::fstat(mRoot.Get(), &status) != 0)
        return Failed(mTarget, errno);
    if (status.st_uid != ::geteuid())
        return Failed(mTarget, EPERM);
    if (!mCreatedTargetFolders.empty())
        mMade[0] = true;
    mCursor = std::make_unique<FolderCursor>(mArchive.Tree(), mRoot.Get(), true);
    return true;
}

std::string EntryWriter::TemporaryName(std::uint64_t inNumber) const
{
    return mTemporaryPrefix + std::to_string(inNumber);
}

int EntryWriter::Folder(std::size_t inNode, bool inCreate)
{
    const std::size_t before = mCreatedFolders.size();
    const int folder = mCursor->Open(inNode, inCreate ? &mCreatedFolders : nullptr);
    for (std::size_t i = before; i < mCreatedFolders.size(); ++i)
        mMade[mCreatedFolders[i]] = true;
    return folder;
}

bool EntryWriter::Write(std::size_t inEntry, UnpackWorkers& ioWorkers)
{
    const PlannedEntry& entry = mEntries[inEntry];
    mCurrentEntry = entry.mName;
    const EntryPathTree& tree = mArchive.Tree();
    const int folder =
        Folder(entry.mKind == PlannedEntry::Kind::kFolder ? entry.mNode : tree.Parent(entry.mNode), true);
    if (folder < 0)
        return Failed(entry.mName, mCursor->Foreign() ? EPERM : errno);
    switch (entry.mKind)
    {
    case PlannedEntry::Kind::kFolder:
        return true;
    case PlannedEntry::Kind::kLink:
        return WriteLink(inEntry, folder);
    case PlannedEntry::Kind::kFile:
        break;
    }
    return WriteFile(inEntry, folder, ioWorkers);
}

bool EntryWriter::WriteLink(std::size_t inEntry, int inFolder)
{
    const PlannedEntry& entry = mEntries[inEntry];
    int error = 0;
    std::uint64_t number = 0;
    do
    {
        number = mNextNumber++;
        CountFileCall();
        error = ::symlinkat(entry.mLinkTarget.c_str(), inFolder, TemporaryName(number).c_str()) == 0 ? 0 : errno;
    } while (error == EEXIST);
    if (error != 0)
        return Failed(entry.mName, error);
    Staged staged;
    staged.mEntry = inEntry;
    staged.mNumber = number;
    mStaged.push_back(staged);
    return true;
}

bool EntryWriter::WriteFile(std::size_t inEntry, int inFolder, UnpackWorkers& ioWorkers)
{
    const PlannedEntry& entry = mEntries[inEntry];
    int out = -1;
    std::uint64_t number = 0;
    do
    {
        number = mNextNumber++;
        CountFileCall();
        out = ::openat(inFolder, TemporaryName(number).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0666);
    } while (out < 0 && errno == EEXIST);
    if (out < 0)
        return Failed(entry.mName, errno);
    Staged staged;
    staged.mEntry = inEntry;
    staged.mNumber = number;
    mStaged.push_back(staged);
    auto file = std::make_shared<Descriptor>(out);
    return ioWorkers.Submit(
        [this, &entry, file](EntryInflater& ioInflater) { return InflateFile(ioInflater, entry, *file); });
}

// On a worker: inflates the entry into its temporary file, never past its declared size, and
// gives it its mode.
bool EntryWriter::InflateFile(EntryInflater& ioInflater, const PlannedEntry& inEntry, Descriptor& ioFile)
{
    int writeError = 0;
    const InflateResult result = ioInflater.Inflate(mArchive.Fd(), inEntry.mData,
                                                    [&ioFile, &writeError](const char* inBytes, std::size_t inCount) {
                                                        if (WriteAll(ioFile.Get(), inBytes, inCount))
                                                            return true;
                                                        writeError = errno;
                                                        return false;
                                                    });
    const std::string entry = "entry " + QuotePathForLog(inEntry.mName);
    switch (result)
    {
    case InflateResult::kOk:
        CountFileCall();
        if (inEntry.mMode >= 0 && ::fchmod(ioFile.Get(), static_cast<mode_t>(inEntry.mMode)) != 0)
            return Failed(inEntry.mName, errno);
        return ioFile.Close() || Failed(inEntry.mName, errno);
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

bool EntryWriter::Prepare()
{
    const EntryPathTree& tree = mArchive.Tree();
    for (Staged& staged : mStaged)
    {
        const PlannedEntry& entry = mEntries[staged.mEntry];
        const std::size_t parent = tree.Parent(entry.mNode);
        if (mMade[parent])
            continue; // a folder this unpack made holds nothing else
        mCurrentEntry = entry.mName;
        const int folder = Folder(parent, false);
        if (folder < 0)
            return Failed(entry.mName, mCursor->Foreign() ? EPERM : errno);
        struct stat status;
        CountFileCall();
        if (::fstatat(folder, tree.Name(entry.mNode).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        {
            if (errno != ENOENT)
                return Failed(entry.mName, errno);
            continue;
        }
        if (S_ISDIR(status.st_mode))
            return Failed(entry.mName, EISDIR); // a folder is never replaced
        staged.mReplaces = true;
    }
    return true;
}

// Moves one entry to its own name: an entry that replaces something is exchanged with it, any
// other never takes a name that has come to be there since.
bool EntryWriter::Move(Staged& ioStaged)
{
    const PlannedEntry& entry = mEntries[ioStaged.mEntry];
    const int folder = Folder(mArchive.Tree().Parent(entry.mNode), false);
    if (folder < 0)
        return Failed(entry.mName, mCursor->Foreign() ? EPERM : errno);
    const std::string temporary = TemporaryName(ioStaged.mNumber);
    const char* name = mArchive.Tree().Name(entry.mNode).c_str();
    CountFileCall();
    int moved =
        ::renameat2(folder, temporary.c_str(), folder, name, ioStaged.mReplaces ? RENAME_EXCHANGE : RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL)
    {
        // A file system without these moves: the plain one, which cannot be undone.
        CountFileCall();
        moved = ::renameat(folder, temporary.c_str(), folder, name);
        ioStaged.mReplaces = false;
    }
    if (moved != 0)
        return Failed(entry.mName, errno);
    ioStaged.mMoved = true;
    ioStaged.mExchanged = ioStaged.mReplaces;
    // A folder put at the name since it was looked at is not taken: it goes back.
    struct stat status;
    CountFileCall();
    if (ioStaged.mExchanged &&
        (::fstatat(folder, temporary.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(status.st_mode)))
        return Failed(entry.mName, EISDIR);
    return true;
}

// Puts the first inCount moved entries back under their temporary names, newest first, and what
// they replaced back under its own.
void EntryWriter::MoveBack(std::size_t inCount)
{
    for (std::size_t i = inCount; i-- > 0;)
    {
        Staged& staged = mStaged[i];
        if (!staged.mMoved)
            continue;
        const PlannedEntry& entry = mEntries[staged.mEntry];
        const int folder = Folder(mArchive.Tree().Parent(entry.mNode), false);
        const std::string temporary = TemporaryName(staged.mNumber);
        const char* name = mArchive.Tree().Name(entry.mNode).c_str();
        CountFileCall();
        if (folder >= 0 && ::renameat2(folder, name, folder, temporary.c_str(),
                                       staged.mExchanged ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0)
        {
            staged.mMoved = false;
            continue;
        }
        CLog::Log(kCategory, kLogError, "Failed to unpack ", QuotePathForLog(mArchivePath), " : ", entry.mName,
                  " cannot be put back: ", std::strerror(errno));
    }
}

bool EntryWriter::Commit()
{
    for (std::size_t i = 0; i < mStaged.size(); ++i)
    {
        mCurrentEntry = mEntries[mStaged[i].mEntry].mName;
        if (!Move(mStaged[i]))
        {
            MoveBack(i + 1); // this one too, when it was moved
            return false;
        }
    }
    if (!ApplyFolderModes())
    {
        RestoreFolderModes();
        MoveBack(mStaged.size());
        return false;
    }
    DropReplaced();
    return true;
}

// The folders' own modes, once what they hold is there: deepest first, so that a folder closed to
// its owner is closed after what lies below it; the last entry of a folder gives its mode.
bool EntryWriter::ApplyFolderModes()
{
    const EntryPathTree& tree = mArchive.Tree();
    std::vector<bool> seen(tree.Size(), false);
    std::vector<std::pair<std::size_t, int>> modes;
    for (auto it = mEntries.rbegin(); it != mEntries.rend(); ++it)
    {
        if (it->mKind == PlannedEntry::Kind::kFolder && it->mMode >= 0 && !seen[it->mNode])
        {
            seen[it->mNode] = true;
            modes.emplace_back(it->mNode, it->mMode);
        }
    }
    std::stable_sort(modes.begin(), modes.end(), [&tree](const auto& inA, const auto& inB) {
        return tree.Depth(inA.first) > tree.Depth(inB.first);
    });
    for (const auto& mode : modes)
    {
        mCurrentEntry = tree.PathOf(mode.first);
        const int folder = Folder(mode.first, false);
        struct stat status;
        CountFileCall();
        if (folder < 0 || ::fstat(folder, &status) != 0)
            return Failed(mCurrentEntry, mCursor->Foreign() ? EPERM : errno);
        CountFileCall();
        if (::fchmod(folder, static_cast<mode_t>(mode.second)) != 0)
            return Failed(mCurrentEntry, errno);
        mModes.emplace_back(mode.first, static_cast<int>(status.st_mode & 07777));
    }
    return true;
}

void EntryWriter::RestoreFolderModes()
{
    for (auto it = mModes.rbegin(); it != mModes.rend(); ++it)
    {
        const int folder = Folder(it->first, false);
        CountFileCall();
        if (folder < 0 || ::fchmod(folder, static_cast<mode_t>(it->second)) != 0)
            CLog::Log(kCategory, kLogError, "Failed to unpack ", QuotePathForLog(mArchivePath), " : the mode of ",
                      QuotePathForLog(mArchive.Tree().PathOf(it->first)), " cannot be put back");
    }
    mModes.clear();
}

// What the entries replaced, now under their temporary names.
void EntryWriter::DropReplaced()
{
    for (const Staged& staged : mStaged)
    {
        if (!staged.mExchanged)
            continue;
        const PlannedEntry& entry = mEntries[staged.mEntry];
        const int folder = Folder(mArchive.Tree().Parent(entry.mNode), false);
        CountFileCall();
        if (folder < 0 || ::unlinkat(folder, TemporaryName(staged.mNumber).c_str(), 0) != 0)
            CLog::Log(kCategory, kLogWarning, "What ", QuotePathForLog(entry.mName), " replaced is left as ",
                      QuotePathForLog(TemporaryName(staged.mNumber)), ": ", std::strerror(errno));
    }
    mStaged.clear();
}

void EntryWriter::RemoveWritten()
{
    if (mCursor)
    {
        const EntryPathTree& tree = mArchive.Tree();
        for (const Staged& staged : mStaged)
        {
            if (staged.mMoved)
                continue; // could not be put back: it stays where it is
            const int folder = Folder(tree.Parent(mEntries[staged.mEntry].mNode), false);
            CountFileCall();
            if (folder >= 0)
                ::unlinkat(folder, TemporaryName(staged.mNumber).c_str(), 0);
        }
        for (auto it = mCreatedFolders.rbegin(); it != mCreatedFolders.rend(); ++it)
        {
            const int folder = Folder(tree.Parent(*it), false);
            CountFileCall();
            if (folder >= 0)
                ::unlinkat(folder, tree.Name(*it).c_str(), AT_REMOVEDIR);
        }
        mCursor.reset();
    }
    mStaged.clear();
    mCreatedFolders.clear();
    mRoot.Reset();
    for (auto it = mCreatedTargetFolders.rbegin(); it != mCreatedTargetFolders.rend(); ++it)
        ::rmdir(it->c_str());
    mCreatedTargetFolders.clear();
}

std::string EntryWriter::CurrentEntry() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFailedEntry.empty() ? mCurrentEntry : mFailedEntry;
}

bool EntryWriter::Failed(const std::string& inWhat, int inError)
{
    if (inError == ELOOP || inError == ENOTDIR || inError == EPERM)
        LogUnsafeEntry(inWhat, mArchivePath);
    else
        CLog::Log(kCategory, kLogError, "Failed to unpack ", QuotePathForLog(mArchivePath), " : ", inWhat, ": ",
                  std::strerror(inError));
    return NoteFailure(inWhat);
}

bool EntryWriter::NoteFailure(const std::string& inEntryName)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mFailedEntry.empty())
        mFailedEntry = inEntryName;
    return false;
}

} // namespace UpdateManager
} // namespace Velmora
