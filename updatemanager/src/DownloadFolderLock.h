#pragma once

#include "platform/UnixSocket.h"

#include <string>

namespace Velmora {
namespace UpdateManager {

// Keeps other processes out of a download folder: an exclusive flock on a file of ours in it,
// held until Release or the destruction, and let go by the system when the process ends however
// it ends. The file's descriptor is not inherited by the programs the process runs.
class DownloadFolderLock
{
public:
    // The lock file's name in the folder.
    static const char* const kFileName; // ".updater-lock"

    enum class Result
    {
        kTaken,
        kHeldByAnother, // another open of the lock file holds it: nothing was changed
        kNoFolder,      // the folder is not there: nothing to keep others out of
        kFailed,        // the folder or the lock file is not ours as it must be, or the system refused
    };

    DownloadFolderLock() = default;
    ~DownloadFolderLock() { Release(); }
    DownloadFolderLock(const DownloadFolderLock&) = delete;
    DownloadFolderLock& operator=(const DownloadFolderLock&) = delete;

    // Takes the lock of a folder that the caller found to be its own, no link and closed to others
    // (the folder is looked at again through its descriptor). Creates the lock file when missing.
    // outReason tells why it failed.
    Result Take(const std::string& inFolder, std::string& outReason);
    bool IsHeld() const { return mFile.IsOpen(); }
    // Removes the lock file, while it is still the one locked, and lets the lock go.
    void Release();

private:
    Platform::Descriptor mFolder;
    Platform::Descriptor mFile;
};

} // namespace UpdateManager
} // namespace Velmora
