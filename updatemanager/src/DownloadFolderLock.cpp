#include "updatemanager/src/DownloadFolderLock.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora {
namespace UpdateManager {

const char* const DownloadFolderLock::kFileName = ".updater-lock";

namespace {

// A holder that lets go removes the file first: whoever locked it meanwhile holds a file that is
// gone, and takes the one that is there now instead. A few rounds settle any such race.
constexpr int kMaxRounds = 16;

bool SameFile(const struct stat& inOne, const struct stat& inOther)
{
    return inOne.st_dev == inOther.st_dev && inOne.st_ino == inOther.st_ino;
}

// Whether the name in the folder is still the file that the descriptor holds.
bool StillNamed(int inFolder, int inFile)
{
    struct stat named;
    struct stat held;
    return ::fstatat(inFolder, DownloadFolderLock::kFileName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(inFile, &held) == 0 && SameFile(named, held);
}

} // namespace

DownloadFolderLock::Result DownloadFolderLock::Take(const std::string& inFolder, std::string& outReason)
{
    Release();
    Platform::Descriptor folder(::open(inFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.IsOpen())
    {
        if (errno == ENOENT || errno == ENOTDIR)
            return Result::kNoFolder;
        outReason = std::string("the folder cannot be opened: ") + std::strerror(errno);
        return Result::kFailed;
    }
    struct stat info;
    if (::fstat(folder.Get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        outReason = "the folder is not one of this user closed to others";
        return Result::kFailed;
    }

    for (int round = 0; round < kMaxRounds; ++round)
    {
        // Without following a link, and without waiting on a special file put at the name.
        Platform::Descriptor file(::openat(folder.Get(), kFileName,
                                           O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (!file.IsOpen())
        {
            outReason = std::string("the lock file cannot be opened: ") + std::strerror(errno);
            return Result::kFailed;
        }
        if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        {
            outReason = "the lock file is not a file of this user";
            return Result::kFailed;
        }
        if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0)
        {
            if (errno == EWOULDBLOCK)
                return Result::kHeldByAnother;
            outReason = std::string("the lock cannot be taken: ") + std::strerror(errno);
            return Result::kFailed;
        }
        if (StillNamed(folder.Get(), file.Get()))
        {
            mFolder = std::move(folder);
            mFile = std::move(file);
            return Result::kTaken;
        }
    }
    outReason = "the lock file kept being replaced";
    return Result::kFailed;
}

void DownloadFolderLock::Release()
{
    // Removed while still held, so that no one takes the lock of a name about to go.
    if (mFile.IsOpen() && StillNamed(mFolder.Get(), mFile.Get()))
        ::unlinkat(mFolder.Get(), kFileName, 0);
    mFile.Reset();
    mFolder.Reset();
}

} // namespace UpdateManager
} // namespace Velmora
