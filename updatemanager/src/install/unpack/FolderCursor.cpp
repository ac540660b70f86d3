#include "updatemanager/src/install/unpack/FolderCursor.h"

#include "updatemanager/src/install/unpack/EntryPathTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace Velmora {
namespace UpdateManager {

namespace {

// A path descriptor: enough to reach what a folder holds, whatever its read permission.
const int kFolderOpenFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// What the unpack needs of a folder it writes into.
const mode_t kOwnerWriteSearch = S_IWUSR | S_IXUSR;

std::atomic<std::uint64_t>& FileCalls()
{
    static std::atomic<std::uint64_t> calls{0};
    return calls;
}

} // namespace

void CountFileCall()
{
    FileCalls().fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t CountedFileCalls()
{
    return FileCalls().load(std::memory_order_relaxed);
}

int ChangeFolderMode(int inParent, const char* inName, mode_t inMode)
{
    CountFileCall();
    const int changed = ::fchmodat(inParent, inName, inMode, AT_SYMLINK_NOFOLLOW);
    if (changed == 0 || errno != EOPNOTSUPP)
        return changed;
    // EOPNOTSUPP: a link there, or no /proc for the C library to reach the folder through.
    struct stat status;
    CountFileCall();
    if (::fstatat(inParent, inName, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISDIR(status.st_mode))
    {
        errno = ENOTDIR;
        return -1;
    }
    CountFileCall();
    return ::fchmodat(inParent, inName, inMode, 0);
}

FolderCursor::FolderCursor(const EntryPathTree& inTree, int inRoot, bool inRefuseForeign)
    : mTree(inTree), mRefuseForeign(inRefuseForeign)
{
    mLevels.push_back(Level{0, inRoot});
}

FolderCursor::~FolderCursor()
{
    Truncate(1);
}

void FolderCursor::Truncate(std::size_t inLevels)
{
    while (mLevels.size() > inLevels)
    {
        if (mLevels.back().mFd >= 0)
            ::close(mLevels.back().mFd);
        mLevels.pop_back();
    }
}

std::size_t FolderCursor::ParentOf(std::size_t inNode) const
{
    return mTree.Parent(inNode);
}

int FolderCursor::Open(std::size_t inNode, Changes* ioChanges)
{
    mForeign = false;
    if (mLevels[0].mFd < 0)
    {
        errno = ENOENT;
        return -1;
    }
    // Up from the node to the deepest folder that the way held open shares with it.
    mWay.clear();
    std::size_t node = inNode;
    for (;;)
    {
        const std::size_t depth = mTree.Depth(node);
        if (depth < mLevels.size() && mLevels[depth].mNode == node)
            break;
        mWay.push_back(node);
        node = mTree.Parent(node);
    }
    Truncate(mTree.Depth(node) + 1);
    if (mLevels.back().mFd < 0 && !Reopen(mLevels.size() - 1))
        return -1;
    for (auto it = mWay.rbegin(); it != mWay.rend(); ++it)
    {
        if (!Descend(*it, ioChanges))
            return -1;
    }
    return mLevels.back().mFd;
}

// Past the window of the deepest levels, only the anchors stay open (and the target folder, which
// is not the cursor's to close).
bool FolderCursor::KeptOpen(std::size_t inLevel, std::size_t inDeepest)
{
    return inLevel == 0 || inLevel + kAnchor > inDeepest || inLevel % kAnchor == 0;
}

void FolderCursor::CloseUnlessKept(std::size_t inLevel, std::size_t inDeepest)
{
    Level& level = mLevels[inLevel];
    if (!KeptOpen(inLevel, inDeepest) && level.mFd >= 0)
    {
        ::close(level.mFd);
        level.mFd = -1;
    }
}

// Opens a closed level again from the nearest open level above it (an anchor, at most kAnchor up);
// a level it passes that is not to be kept open is closed again.
bool FolderCursor::Reopen(std::size_t inLevel)
{
    std::size_t open = inLevel;
    while (mLevels[open].mFd < 0)
        --open;
    for (std::size_t level = open + 1; level <= inLevel; ++level)
    {
        mLevels[level].mFd = OpenChild(mLevels[level - 1].mFd, mLevels[level].mNode, nullptr);
        if (mLevels[level].mFd < 0)
        {
            Truncate(level);
            return false;
        }
        CloseUnlessKept(level - 1, inLevel);
    }
    return true;
}

bool FolderCursor::Descend(std::size_t inNode, Changes* ioChanges)
{
    const int fd = OpenChild(mLevels.back().mFd, inNode, ioChanges);
    if (fd < 0)
        return false;
    mLevels.push_back(Level{inNode, fd});
    const std::size_t deepest = mLevels.size() - 1;
    if (deepest > kAnchor)
        CloseUnlessKept(deepest - kAnchor, deepest);
    return true;
}

int FolderCursor::OpenChild(int inFolder, std::size_t inNode, Changes* ioChanges)
{
    const char* name = mTree.Name(inNode).c_str();
    CountFileCall();
    int fd = ::openat(inFolder, name, kFolderOpenFlags);
    if (fd < 0 && errno == ENOENT && ioChanges != nullptr)
    {
        if (!ioChanges->Making(inNode))
            return -1;
        CountFileCall();
        if (::mkdirat(inFolder, name, 0777) == 0)
            ioChanges->Made(inNode);
        CountFileCall();
        fd = ::openat(inFolder, name, kFolderOpenFlags);
    }
    if (fd < 0 || !mRefuseForeign)
        return fd;
    // Nothing is written into or below a folder of another user.
    struct stat status;
    CountFileCall();
    const bool known = ::fstat(fd, &status) == 0;
    int error = errno;
    if (known && status.st_uid == ::geteuid())
    {
        // A folder of ours that is closed to us is opened for the unpack, on its name in the
        // parent this descriptor came from.
        const mode_t mode = status.st_mode & 07777;
        if (ioChanges == nullptr || (mode & kOwnerWriteSearch) == kOwnerWriteSearch)
            return fd;
        if (ioChanges->Opening(inNode, mode) && ChangeFolderMode(inFolder, name, mode | kOwnerWriteSearch) == 0)
            return fd;
        error = errno;
    }
    ::close(fd);
    mForeign = known && status.st_uid != ::geteuid();
    errno = mForeign ? EPERM : error;
    return -1;
}

} // namespace UpdateManager
} // namespace Velmora
