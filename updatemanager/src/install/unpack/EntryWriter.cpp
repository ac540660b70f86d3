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
#include <atomic>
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

std::atomic<bool>& RenameFlagsRefused()
{
    static std::atomic<bool> refused{false};
    return refused;
}

// renameat2 with flags, which some file systems (FUSE, NFS) do not have: EINVAL there.
int Rename(int inFolder, const char* inFrom, const char* inTo, unsigned inFlags)
{
    CountFileCall();
    if (inFlags != 0 && RenameFlagsRefused().load())
    {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(inFolder, inFrom, inFolder, inTo, inFlags);
}

int PlainRename(int inFolder, const char* inFrom, const char* inTo)
{
    CountFileCall();
    return ::renameat(inFolder, inFrom, inFolder, inTo);
}

// Nothing is at the name: ENOENT, else EEXIST (or what the look gave).
bool NameIsFree(int inFolder, const char* inName)
{
    struct stat status;
    CountFileCall();
    if (::fstatat(inFolder, inName, &status, AT_SYMLINK_NOFOLLOW) == 0)
    {
        errno = EEXIST;
        return false;
    }
    return errno == ENOENT;
}

// What the unpack needs of a folder until what the entries replaced is removed.
const int kOwnerAll = S_IRWXU;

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
      mArchivePath(inArchivePath), mTemporaryPrefix(TemporaryPrefix(inArchive.Tree())), mJournal(inArchive.Tree()),
      mMade(inArchive.Tree().Size(), false)
{}

EntryWriter::~EntryWriter()
{
    mCursor.reset(); // before the target folder's descriptor goes
}

void EntryWriter::RefuseRenameFlagsForTests(bool inRefuse)
{
    RenameFlagsRefused().store(inRefuse);
}

bool EntryWriter::Begin(int inRoot)
{
    if (inRoot >= 0)
    {
        // The folder locked before the plan, never looked up again by its name.
        mRoot.Reset(::fcntl(inRoot, F_DUPFD_CLOEXEC, 0));
        if (!mRoot.IsOpen())
            return Failed(mTarget, errno);
    }
    else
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
        // Made meanwhile by another unpack, perhaps: it is not entered while that one runs.
        if (!LockTarget(mRoot.Get(), mTarget, mArchivePath))
        {
            mCreatedTargetFolders.clear(); // the other unpack's now
            return NoteFailure(mTarget);
        }
        RecoverKilledUnpacks(mRoot.Get(), mTarget);
    }
    struct stat status;
    if (::fstat(mRoot.Get(), &status) != 0)
        return Failed(mTarget, errno);
    if (status.st_uid != ::geteuid())
        return Refused(mTarget);
    if (!mJournal.Open(mRoot.Get(), mTemporaryPrefix))
        return Failed(mTarget, errno);
    if (!mCreatedTargetFolders.empty())
        mMade[0] = true;
    mCursor = std::make_unique<FolderCursor>(mArchive.Tree(), mRoot.Get(), true);
    return true;
}

std::string EntryWriter::TemporaryName(std::uint64_t inNumber) const
{
    return mTemporaryPrefix + std::to_string(inNumber);
}

bool EntryWriter::Making(std::size_t inNode)
{
    return mJournal.Making(inNode);
}

void EntryWriter::Made(std::size_t inNode)
{
    mCreatedFolders.push_back(inNode);
    mMade[inNode] = true;
}

bool EntryWriter::Opening(std::size_t inNode, mode_t inMode)
{
    if (!mJournal.Opening(inNode, inMode))
        return false;
    mOpened.emplace_back(inNode, static_cast<int>(inMode));
    return true;
}

// inWrite: for writing into, so made when missing and opened to us when closed.
int EntryWriter::Folder(std::size_t inNode, bool inWrite)
{
    return mCursor->Open(inNode, inWrite ? this : nullptr);
}

bool EntryWriter::Write(std::size_t inEntry, UnpackWorkers& ioWorkers)
{
    const PlannedEntry& entry = mEntries[inEntry];
    mCurrentEntry = entry.mName;
    const EntryPathTree& tree = mArchive.Tree();
    const int folder =
        Folder(entry.mKind == PlannedEntry::Kind::kFolder ? entry.mNode : tree.Parent(entry.mNode), true);
    if (folder < 0)
        return FolderFailed(entry.mName);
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

// A temporary name that was free, in the journal before it is taken (inMake: -1 with errno when
// it is not made, EEXIST when something is there already).
template <typename Make>
int EntryWriter::TakeTemporary(std::size_t inFolder, Make&& inMake, std::uint64_t& outNumber)
{
    for (;;)
    {
        outNumber = mNextNumber++;
        const std::string name = TemporaryName(outNumber);
        if (!mJournal.Taking(inFolder, name))
            return -1;
        CountFileCall();
        const int made = inMake(name.c_str());
        if (made >= 0 || errno != EEXIST)
            return made;
        mJournal.NotTaken(inFolder, name);
    }
}

bool EntryWriter::WriteLink(std::size_t inEntry, int inFolder)
{
    const PlannedEntry& entry = mEntries[inEntry];
    Staged staged;
    staged.mEntry = inEntry;
    if (TakeTemporary(
            mArchive.Tree().Parent(entry.mNode),
            [&](const char* inName) { return ::symlinkat(entry.mLinkTarget.c_str(), inFolder, inName); },
            staged.mNumber) < 0)
        return Failed(entry.mName, errno);
    mStaged.push_back(staged);
    return true;
}

bool EntryWriter::WriteFile(std::size_t inEntry, int inFolder, UnpackWorkers& ioWorkers)
{
    const PlannedEntry& entry = mEntries[inEntry];
    Staged staged;
    staged.mEntry = inEntry;
    const int out = TakeTemporary(
        mArchive.Tree().Parent(entry.mNode),
        [&](const char* inName) {
            return ::openat(inFolder, inName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        },
        staged.mNumber);
    if (out < 0)
        return Failed(entry.mName, errno);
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
            return FolderFailed(entry.mName);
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

// Moves one entry to its own name: an entry that replaces something is exchanged with it (or,
// without the exchange, moves it aside first), any other never takes a name that has come to be
// there since.
bool EntryWriter::Move(Staged& ioStaged)
{
    const PlannedEntry& entry = mEntries[ioStaged.mEntry];
    const int folder = Folder(mArchive.Tree().Parent(entry.mNode), false);
    if (folder < 0)
        return FolderFailed(entry.mName);
    const std::string temporary = TemporaryName(ioStaged.mNumber);
    const char* name = mArchive.Tree().Name(entry.mNode).c_str();
    if (!ioStaged.mReplaces)
        return MoveToFreeName(ioStaged, folder, temporary.c_str(), name);
    if (Rename(folder, temporary.c_str(), name, RENAME_EXCHANGE) == 0)
    {
        ioStaged.mMoved = Moved::kExchanged;
        return NoFolderAt(folder, temporary, entry);
    }
    if (errno != EINVAL)
        return Failed(entry.mName, errno);
    return MoveAside(ioStaged, folder, temporary.c_str(), name);
}

bool EntryWriter::MoveToFreeName(Staged& ioStaged, int inFolder, const char* inTemporary, const char* inName)
{
    const PlannedEntry& entry = mEntries[ioStaged.mEntry];
    if (Rename(inFolder, inTemporary, inName, RENAME_NOREPLACE) == 0)
    {
        ioStaged.mMoved = Moved::kNoReplace;
        return true;
    }
    if (errno != EINVAL)
        return Failed(entry.mName, errno);
    // Without the flag: looked at just before, as nothing else would keep what came since.
    if (!NameIsFree(inFolder, inName) || PlainRename(inFolder, inTemporary, inName) != 0)
        return Failed(entry.mName, errno);
    ioStaged.mMoved = Moved::kPlain;
    return true;
}

// Where the file system cannot exchange two names: what the entry replaces goes to a temporary
// name of its own first, so that each step is undone by a plain rename.
bool EntryWriter::MoveAside(Staged& ioStaged, int inFolder, const char* inTemporary, const char* inName)
{
    const PlannedEntry& entry = mEntries[ioStaged.mEntry];
    std::uint64_t number = mNextNumber++;
    while (!NameIsFree(inFolder, TemporaryName(number).c_str()))
    {
        if (errno != EEXIST)
            return Failed(entry.mName, errno);
        number = mNextNumber++;
    }
    const std::string aside = TemporaryName(number);
    if (!mJournal.MovingAside(mArchive.Tree().Parent(entry.mNode), aside, inName))
        return Failed(mJournal.Name(), errno);
    if (PlainRename(inFolder, inName, aside.c_str()) != 0)
        return Failed(entry.mName, errno);
    ioStaged.mAside = number;
    ioStaged.mMoved = Moved::kAsideOnly;
    NotifyUnpackObserver(UnpackStage::kMovedAside, entry.mName);
    if (!NoFolderAt(inFolder, aside, entry))
        return false;
    if (!NameIsFree(inFolder, inName) || PlainRename(inFolder, inTemporary, inName) != 0)
        return Failed(entry.mName, errno);
    ioStaged.mMoved = Moved::kAside;
    return true;
}

// A folder put at the name since it was looked at is not taken: it goes back.
bool EntryWriter::NoFolderAt(int inFolder, const std::string& inName, const PlannedEntry& inEntry)
{
    struct stat status;
    CountFileCall();
    if (::fstatat(inFolder, inName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(status.st_mode))
        return Failed(inEntry.mName, EISDIR);
    return true;
}

// Puts one moved entry back under its temporary name, and what it replaced back under its own.
bool EntryWriter::MoveBack(Staged& ioStaged)
{
    const PlannedEntry& entry = mEntries[ioStaged.mEntry];
    const int folder = Folder(mArchive.Tree().Parent(entry.mNode), false);
    if (folder < 0)
        return false;
    const std::string temporary = TemporaryName(ioStaged.mNumber);
    const std::string aside = TemporaryName(ioStaged.mAside);
    const char* name = mArchive.Tree().Name(entry.mNode).c_str();
    bool back = false;
    switch (ioStaged.mMoved)
    {
    case Moved::kNo:
        return true;
    case Moved::kNoReplace:
        back = Rename(folder, name, temporary.c_str(), RENAME_NOREPLACE) == 0;
        break;
    case Moved::kPlain: // the temporary name is this unpack's, and free since the entry left it
        back = PlainRename(folder, name, temporary.c_str()) == 0;
        break;
    case Moved::kExchanged:
        back = Rename(folder, name, temporary.c_str(), RENAME_EXCHANGE) == 0;
        break;
    case Moved::kAside:
        if (PlainRename(folder, name, temporary.c_str()) != 0)
            return false;
        ioStaged.mMoved = Moved::kAsideOnly;
        back = PlainRename(folder, aside.c_str(), name) == 0;
        break;
    case Moved::kAsideOnly:
        back = PlainRename(folder, aside.c_str(), name) == 0;
        break;
    }
    if (back)
        ioStaged.mMoved = Moved::kNo;
    return back;
}

// The first inCount entries, newest first.
void EntryWriter::MoveBack(std::size_t inCount)
{
    for (std::size_t i = inCount; i-- > 0;)
    {
        if (MoveBack(mStaged[i]))
            continue;
        mUndone = false;
        CLog::Log(kCategory, kLogError, "Failed to unpack ", QuotePathForLog(mArchivePath), " : ",
                  mEntries[mStaged[i].mEntry].mName, " cannot be put back: ", std::strerror(errno));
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
        NotifyUnpackObserver(UnpackStage::kMoved, mCurrentEntry);
    }
    const Modes final = FinalModes();
    if (!OpenFolderModes(final))
    {
        MoveBack(mStaged.size());
        return false;
    }
    // From here on the new tree stands: what it replaced goes, then the folders close.
    if (!mJournal.Committing())
    {
        Failed(mJournal.Name(), errno);
        MoveBack(mStaged.size());
        return false;
    }
    mCommitted = true;
    NotifyUnpackObserver(UnpackStage::kCommitted, std::string());
    if (DropReplaced())
        mJournal.Remove();
    return CloseFolderModes(final);
}

// Each folder's mode once the entries are in: the last folder entry's, else for a folder of ours
// that was opened to us, its own; deepest first, so that closing a folder never stops what lies
// below it.
EntryWriter::Modes EntryWriter::FinalModes() const
{
    const EntryPathTree& tree = mArchive.Tree();
    std::vector<bool> seen(tree.Size(), false);
    Modes modes;
    for (auto it = mEntries.rbegin(); it != mEntries.rend(); ++it)
    {
        if (it->mKind == PlannedEntry::Kind::kFolder && it->mMode >= 0 && !seen[it->mNode])
        {
            seen[it->mNode] = true;
            modes.emplace_back(it->mNode, it->mMode);
        }
    }
    for (const auto& opened : mOpened)
    {
        if (!seen[opened.first] && !mMade[opened.first])
        {
            seen[opened.first] = true;
            modes.push_back(opened);
        }
    }
    std::stable_sort(modes.begin(), modes.end(), [&tree](const auto& inA, const auto& inB) {
        return tree.Depth(inA.first) > tree.Depth(inB.first);
    });
    return modes;
}

// Through the folder's name in its parent: the folder itself need not be readable or searchable.
bool EntryWriter::SetFolderMode(std::size_t inNode, int inMode)
{
    const int parent = mCursor->OpenParent(inNode);
    return parent >= 0 &&
           ChangeFolderMode(parent, mArchive.Tree().Name(inNode).c_str(), static_cast<mode_t>(inMode)) == 0;
}

// The final modes, each still open to the owner: every change so far can be undone.
bool EntryWriter::OpenFolderModes(const Modes& inFinal)
{
    const EntryPathTree& tree = mArchive.Tree();
    for (const auto& mode : inFinal)
    {
        mCurrentEntry = tree.PathOf(mode.first);
        const int parent = mCursor->OpenParent(mode.first);
        if (parent < 0)
            return FolderFailed(mCurrentEntry);
        struct stat status;
        CountFileCall();
        if (::fstatat(parent, tree.Name(mode.first).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return Failed(mCurrentEntry, errno);
        if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
            return Refused(mCurrentEntry);
        if (ChangeFolderMode(parent, tree.Name(mode.first).c_str(), static_cast<mode_t>(mode.second | kOwnerAll)) != 0)
            return Failed(mCurrentEntry, errno);
        mModes.emplace_back(mode.first, static_cast<int>(status.st_mode & 07777));
    }
    return true;
}

// Then the modes that close a folder to its owner.
bool EntryWriter::CloseFolderModes(const Modes& inFinal)
{
    bool closed = true;
    for (const auto& mode : inFinal)
    {
        if ((mode.second & kOwnerAll) == kOwnerAll || SetFolderMode(mode.first, mode.second))
            continue;
        mCurrentEntry = mArchive.Tree().PathOf(mode.first);
        CLog::Log(kCategory, kLogError, "Failed to unpack ", QuotePathForLog(mArchivePath), " : the mode of ",
                  QuotePathForLog(mCurrentEntry), " cannot be set: ", std::strerror(errno),
                  "; the entries are in place");
        closed = NoteFailure(mCurrentEntry);
    }
    return closed;
}

// Newest first: a folder's own mode after those of the folders below it.
void EntryWriter::RestoreFolderModes(const Modes& inOld)
{
    for (auto it = inOld.rbegin(); it != inOld.rend(); ++it)
    {
        if (mMade[it->first] || SetFolderMode(it->first, it->second))
            continue;
        mUndone = false;
        CLog::Log(kCategory, kLogError, "Failed to unpack ", QuotePathForLog(mArchivePath), " : the mode of ",
                  QuotePathForLog(mArchive.Tree().PathOf(it->first)), " cannot be put back: ", std::strerror(errno));
    }
}

// What the entries replaced, now under temporary names, while the folders are open to us.
bool EntryWriter::DropReplaced()
{
    bool dropped = true;
    for (const Staged& staged : mStaged)
    {
        if (staged.mMoved != Moved::kExchanged && staged.mMoved != Moved::kAside)
            continue;
        const PlannedEntry& entry = mEntries[staged.mEntry];
        const std::string name = TemporaryName(staged.mMoved == Moved::kAside ? staged.mAside : staged.mNumber);
        const int folder = Folder(mArchive.Tree().Parent(entry.mNode), false);
        CountFileCall();
        if (folder >= 0 && ::unlinkat(folder, name.c_str(), 0) == 0)
            continue;
        dropped = false;
        CLog::Log(kCategory, kLogWarning, "What ", QuotePathForLog(entry.mName), " replaced is left as ",
                  QuotePathForLog(name), " until the next unpack: ", std::strerror(errno));
    }
    mStaged.clear();
    return dropped;
}

void EntryWriter::RemoveWritten()
{
    if (mCursor && !mCommitted)
    {
        const EntryPathTree& tree = mArchive.Tree();
        for (const Staged& staged : mStaged)
        {
            if (staged.mMoved != Moved::kNo)
            {
                mUndone = false; // could not be put back: it stays where it is
                continue;
            }
            const int folder = Folder(tree.Parent(mEntries[staged.mEntry].mNode), false);
            CountFileCall();
            if (folder < 0 || (::unlinkat(folder, TemporaryName(staged.mNumber).c_str(), 0) != 0 && errno != ENOENT))
                mUndone = false;
        }
        for (auto it = mCreatedFolders.rbegin(); it != mCreatedFolders.rend(); ++it)
        {
            const int folder = Folder(tree.Parent(*it), false);
            CountFileCall();
            if (folder >= 0)
                ::unlinkat(folder, tree.Name(*it).c_str(), AT_REMOVEDIR);
        }
        // The modes set, then those of the folders opened to us, as they were.
        RestoreFolderModes(mModes);
        RestoreFolderModes(mOpened);
        mModes.clear();
        mOpened.clear();
    }
    // What could not be undone stays listed, for the next unpack to take away.
    if (mUndone && !mCommitted)
        mJournal.Remove();
    mCursor.reset();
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
    CLog::Log(kCategory, kLogError, "Failed to unpack ", QuotePathForLog(mArchivePath), " : ", inWhat, ": ",
              std::strerror(inError));
    return NoteFailure(inWhat);
}

// Refused for safety: a link on the way, a folder of another user.
bool EntryWriter::Refused(const std::string& inWhat)
{
    LogUnsafeEntry(inWhat, mArchivePath);
    return NoteFailure(inWhat);
}

// The folder of an entry did not open: refused when that was for safety.
bool EntryWriter::FolderFailed(const std::string& inWhat)
{
    const int error = errno;
    if (mCursor->Foreign() || error == ELOOP || error == ENOTDIR)
        return Refused(inWhat);
    return Failed(inWhat, error);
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
