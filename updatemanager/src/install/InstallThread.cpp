/*
 * Runs install and uninstall jobs on one worker thread. Installer pointers come in through one
 * ring buffer, the worker runs each job to its end, and the same pointer goes back through a
 * second ring. Each ring is built for a single pusher and a single popper. A job reports through
 * the Installer's atomic status and busy flag and its error text, with the status stored last. A
 * job either unpacks a zip, mounts a dmg and runs the pkg found in it, or runs the file itself,
 * silently through the install helper or opened for the user. A failed silent run is retried
 * interactively, while a silent run the helper never answered is neither repeated nor retried and
 * leaves its image mounted.
 */
#include "updatemanager/src/install/InstallThread.h"

#include "basictools/StringTools.h"
#include "basictools/Log.h"
#include "platform/Shell.h"
#include "updatemanager/src/install/ConfirmFile.h"
#include "updatemanager/src/download/FileChecks.h"
#include "updatemanager/src/install/InstallHelper.h"
#include "updatemanager/src/install/InstallerFileOps.h"

#include <Poco/String.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>

namespace fs = boost::filesystem;

namespace Velmora {
namespace UpdateManager {

namespace {

const char* const kCategory = "install";

// The idle worker looks at the request ring this often; it looks at the stop request every slice,
// so that a destruction does not wait out the whole poll.
constexpr std::chrono::milliseconds kPollPeriod{500};
// Sleeping in 10 ms slices lets an idle worker see a stop within about one slice rather than up to
// 500 ms.
constexpr std::chrono::milliseconds kStopSlice{10};

// Unmounts a mounted image on every way out of a job, before the job stores its outcome.
class MountGuard
{
public:
    MountGuard() = default;
    MountGuard(const MountGuard&) = delete;
    MountGuard& operator=(const MountGuard&) = delete;
    // Everything is swallowed, because an exception leaving a destructor during unwinding would
    // terminate the program.
    ~MountGuard()
    {
        try
        {
            Release();
        }
        catch (...)
        {}
    }

    // Called only after a successful mount. An unarmed guard does nothing on Keep or Release.
    void Arm(const std::string& inMountPoint) { mMountPoint = inMountPoint; }

    // The image stays mounted: the helper may still be installing from it.
    void Keep()
    {
        if (mMountPoint.empty())
            return;
        CLog::Log(kCategory, kLogWarning, QuotePathForLog(mMountPoint), " is left mounted");
        mMountPoint.clear();
    }

    void Release()
    {
        if (mMountPoint.empty())
            return;
        // The field is cleared before unmounting, so Release runs at most once per mount even if
        // UnmountVolume throws, and the destructor does not try again.
        const std::string mountPoint = mMountPoint;
        mMountPoint.clear();
        boost::system::error_code ec;
        // The error-code overload does not throw. A mount point that is gone or cannot be examined
        // is simply not unmounted.
        if (fs::exists(mountPoint, ec))
            UnmountVolume(mountPoint);
    }

private:
    std::string mMountPoint;
};

// The product's own file systems ignore case: "UPDATE.ZIP" is an archive.
bool IsExtension(const std::string& inExtension, const char* inWanted)
{
    // Zero means equal without regard to case, so ".DMG" matches ".dmg".
    return Poco::icompare(inExtension, inWanted) == 0;
}

bool PathExists(const std::string& inPath)
{
    // An empty path counts as missing. fs::exists without an error code can throw on other errors,
    // which the callers' try blocks catch.
    return !inPath.empty() && fs::exists(inPath);
}

// Mounts the image when the extension asks for it; answers the file to run.
std::string PrepareRunPath(const std::string& inPath, const std::string& inExtension, MountGuard& ioGuard)
{
    if (!IsExtension(inExtension, ".dmg"))
        return inPath;
    // The image is mounted at a fresh point under the platform mount base. On success the guard
    // owns the unmount, and the run path is what FindFileWithExtension gives for "pkg"; the
    // callers' PathExists rejects an empty result.
    const std::string mountPoint = MakeUniqueMountPoint(Velmora::Platform::GetMountBase());
    if (MountDiskImage(inPath, mountPoint))
    {
        ioGuard.Arm(mountPoint);
        return FindFileWithExtension(mountPoint, "pkg");
    }
    CLog::Log(kCategory, kLogInfo, QuotePathForLog(mountPoint),
              " has not been mounted. Opening the dmg so that the user can install anyway.");
    // After a failed mount, the image path itself is answered, so the dmg is opened or run as it
    // is.
    return inPath;
}

// How one run of an installer ended.
enum class RunResult
{
    kInstalled,
    kFailed,
    kUnknown // the helper took the package and did not answer: it may still be installing
};

// Silent: through the install helper; interactive: opened for the user.
RunResult RunOnce(const std::string& inPath, bool inSilent)
{
    if (!inSilent)
        return RunInstaller(inPath, false) ? RunResult::kInstalled : RunResult::kFailed;
    // RunSilentInstaller's result maps one to one: kDone to installed, kUnknown to unknown, and
    // kFailed falls through to kFailed.
    switch (RunSilentInstaller(inPath))
    {
    case HelperCommandResult::kDone:
        return RunResult::kInstalled;
    case HelperCommandResult::kUnknown:
        return RunResult::kUnknown;
    case HelperCommandResult::kFailed:
        break;
    }
    return RunResult::kFailed;
}

// After a failed silent run, the installer run interactively; true when that succeeded.
bool RetryInteractively(const Installer& inInstaller, const std::string& inPath)
{
    // Only a silent job is retried; an interactive run that failed is not run a second time.
    if (!inInstaller.mSilent || !RunInstaller(inPath, false))
        return false;
    CLog::Log(kCategory, kLogNotice, "Install firstly failed with silent install then succeed for installer ", inPath);
    return true;
}

// Neither run again nor opened for the user by itself: the user decides what comes next.
void NoteUnknownOutcome(Installer& ioInstaller, const std::string& inRunPath, const std::string& inPath,
                        MountGuard& ioMount)
{
    CLog::Log(kCategory, kLogError, "Install of ", QuotePathForLog(inRunPath),
              " not confirmed by the install helper: not run again");
    // Appends, so earlier error text of the same job is kept.
    ioInstaller.mErrorText += "\nInstall not confirmed " + inPath + "\n";
    // The guard lets go of the mount point, so neither Release nor the destructor unmounts an
    // image the helper may still be reading.
    ioMount.Keep();
}

// Unpacks the archive, or runs the installer (from its disk image when it is one).
ProductStatus RunInstallerFile(Installer& ioInstaller, const std::string& inPath, MountGuard& ioMount)
{
    const std::string extension = GetInstallerExtension(inPath);
    // An archive is unpacked, never run, and a failed unzip gets no interactive retry.
    if (IsExtension(extension, ".zip"))
    {
        if (UnzipInstaller(ioInstaller, inPath))
            return kStatusInstallComplete;
        CLog::Log(kCategory, kLogError, "Unzip failed of installer ", inPath);
        ioInstaller.mErrorText = "Unzip failed " + inPath + "\n";
        return kStatusError;
    }
    const std::string runPath = PrepareRunPath(inPath, extension, ioMount);
    // A run path that is missing, such as an image without a pkg, skips the run and goes straight
    // to the interactive retry.
    if (PathExists(runPath))
    {
        const RunResult run = RunOnce(runPath, ioInstaller.mSilent);
        if (run == RunResult::kInstalled)
            return kStatusInstallComplete;
        if (run == RunResult::kUnknown)
        {
            NoteUnknownOutcome(ioInstaller, runPath, runPath, ioMount);
            return kStatusInstallError;
        }
    }
    // The retry opens inPath, the downloaded file (for an image, the dmg itself), not the pkg
    // inside it.
    if (RetryInteractively(ioInstaller, inPath))
        return kStatusInstallComplete;
    // runPath may name the pkg inside the image, or be empty when none was found.
    CLog::Log(kCategory, kLogError, "Error during install of ", runPath);
    ioInstaller.mErrorText += "\nInstall failed " + runPath + "\n";
    return kStatusInstallError;
}

// Runs a component's installer; true when it (or, after a refused silent run, an interactive
// run) succeeded.
bool RunComponentInstaller(Installer& ioInstaller, InstallerComponent& ioComponent, const std::string& inRunPath,
                           MountGuard& ioMount)
{
    // Unlike RunInstallerFile, a missing run path fails at once without an interactive retry.
    if (!PathExists(inRunPath))
    {
        CLog::Log(kCategory, kLogError, "Cannot find install file ", QuotePathForLog(inRunPath));
        return false;
    }
    const RunResult run = RunOnce(inRunPath, ioInstaller.mSilent);
    if (run == RunResult::kInstalled)
    {
        CLog::Log(kCategory, kLogNotice, "Install ok for installer ", QuotePathForLog(inRunPath));
        ioComponent.mComponentStatus = kStatusInstallComplete;
        return true;
    }
    if (run == RunResult::kUnknown)
    {
        NoteUnknownOutcome(ioInstaller, inRunPath, ioComponent.mLocalPath, ioMount);
        return false;
    }
    // Here the retry uses the run path, so for an image it is the pkg inside it.
    if (RetryInteractively(ioInstaller, inRunPath))
    {
        ioComponent.mComponentStatus = kStatusInstallComplete;
        return true;
    }
    CLog::Log(kCategory, kLogError, "Error during install of ", QuotePathForLog(inRunPath));
    // The error text names the component's downloaded file rather than the run path.
    ioInstaller.mErrorText += "\nInstall failed " + ioComponent.mLocalPath + "\n";
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// InstallerRing

InstallerRing::InstallerRing()
{
    for (Installer*& slot : mSlots)
        slot = nullptr;
}

bool InstallerRing::Push(Installer* inInstaller)
{
    const std::size_t write = mWriteIndex.load(std::memory_order_relaxed);
    const std::size_t next = Next(write);
    // A push that would bring the write index onto the read index is refused, so a full ring is
    // never mistaken for an empty one.
    if (next == mReadIndex.load(std::memory_order_acquire))
        return false;
    // The slot is filled before the release store of the write index, so a popper that acquires
    // that index sees the pointer.
    mSlots[write] = inInstaller;
    mWriteIndex.store(next, std::memory_order_release);
    return true;
}

Installer* InstallerRing::Pop()
{
    const std::size_t read = mReadIndex.load(std::memory_order_relaxed);
    if (read == mWriteIndex.load(std::memory_order_acquire))
        return nullptr;
    Installer* installer = mSlots[read];
    // The read index is published only after the slot has been read, so a pusher cannot reuse the
    // slot too early.
    mReadIndex.store(Next(read), std::memory_order_release);
    return installer;
}

bool InstallerRing::IsEmpty() const
{
    return mReadIndex.load(std::memory_order_acquire) == mWriteIndex.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------------------------
// InstallThread

InstallThread::InstallThread()
{
    // The worker starts at once, running Run on this object.
    mThread = std::thread(&InstallThread::Run, this);
}

InstallThread::~InstallThread()
{
    // The stop ends an idle wait within one slice. A job that is running is finished first, and
    // the join waits for it.
    mStop.store(true);
    if (mThread.joinable())
        mThread.join();
}

bool InstallThread::Push(Installer* inInstaller)
{
    // Null is refused, so a null from Pop can only mean an empty ring.
    if (inInstaller == nullptr)
        return false;
    if (!mRequests.Push(inInstaller))
    {
        CLog::Log(kCategory, kLogError, "Installer command for ", inInstaller->mInstallerPath,
                  " failed to be pushed in the queue.");
        return false;
    }
    return true;
}

bool InstallThread::HasFinished() const
{
    return !mFinished.IsEmpty();
}

Installer* InstallThread::PopFinished()
{
    return mFinished.Pop();
}

void InstallThread::SleepUnlessStopped(std::chrono::milliseconds inPeriod)
{
    const auto end = std::chrono::steady_clock::now() + inPeriod;
    for (;;)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end || mStop.load())
            return;
        // Sleeps the smaller of the time left and one slice; a 500 ms poll is about 50 slices,
        // each followed by a check of mStop.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, kStopSlice));
    }
}

void InstallThread::Run()
{
    CLog::Log(kCategory, kLogInfo, "Start install thread");
    while (!mStop.load())
    {
        if (mRequests.IsEmpty() || mStop.load())
        {
            if (!mStop.load())
                SleepUnlessStopped(kPollPeriod);
            if (mStop.load())
                break;
            continue;
        }
        // This worker is the only popper, so after a non-empty check the pop should succeed; a
        // null is skipped all the same.
        Installer* installer = mRequests.Pop();
        if (installer == nullptr)
            continue;
        RunJob(*installer);
        // A full finished ring drops the hand-back; the outcome stays in the installer.
        mFinished.Push(installer);
    }
}

void InstallThread::RunJob(Installer& ioInstaller)
{
    // The status is read once, before the job changes it, so the catch handlers below decide on
    // the status the job started with.
    const ProductStatus status = ioInstaller.mProductStatus.load();
    try
    {
        ioInstaller.mErrorText.clear();
        if (status == kStatusUninstallInProgress)
            RunUninstall(ioInstaller);
        else if (status == kStatusInstallInProgress)
            RunInstall(ioInstaller);
        // On a normal return the job has already stored its own busy flag and outcome.
        return;
    }
    catch (const std::exception& e)
    {
        CLog::Log(kCategory, kLogError, "Failed to run installer: ", e.what());
        ioInstaller.mErrorText = "Failed to run installer " + ioInstaller.mInstallerPath + " " + e.what() + "\n";
    }
    catch (...)
    {
        CLog::Log(kCategory, kLogError, "Failed to run installer: unknown error");
        ioInstaller.mErrorText = "Failed to run installer " + ioInstaller.mInstallerPath + " unknown error\n";
    }
    // Whatever escaped the job is that job's failure; the worker goes on.
    ioInstaller.mBusy.store(false);
    // Only an install is marked failed here; an uninstall that threw keeps its status.
    if (status == kStatusInstallInProgress)
        ioInstaller.mProductStatus.store(kStatusInstallError);
}

void InstallThread::RunUninstall(Installer& ioInstaller)
{
    // Busy stays set for the whole helper exchange, which can take up to the long command
    // time-out.
    ioInstaller.mBusy.store(true);
    CLog::Log(kCategory, kLogNotice, "Open", ioInstaller.mSilent ? " silent" : "", " uninstaller ",
              ioInstaller.mUninstallerPath);
    const bool done = ExecuteHelperCommand(MakeUninstallCommand(ioInstaller.mUninstallerPath));
    ioInstaller.mBusy.store(false);
    // An uninstall that failed or got no answer leaves the status as it was.
    if (done)
        ioInstaller.mProductStatus.store(kStatusUninstallComplete);
}

void InstallThread::RunInstall(Installer& ioInstaller)
{
    // Component mode is used when silent patching applies or a component filter is set; otherwise
    // the single installer file is run.
    if (ioInstaller.UseSilentPatchInstall() || !ioInstaller.mComponentFilter.empty())
        RunComponentInstall(ioInstaller);
    else
        RunSingleInstall(ioInstaller);
}

void InstallThread::RunSingleInstall(Installer& ioInstaller)
{
    const std::string path = ioInstaller.mInstallerPath;
    CLog::Log(kCategory, kLogNotice, "Run ", path, " ", ioInstaller.mInstallerArgs);
    ioInstaller.mInstallProgress.store(-1.0);
    ioInstaller.mBusy.store(true);

    ProductStatus outcome = kStatusInstallError;
    MountGuard mount;
    try
    {
        // fs::exists can throw here, and the catch below turns that into an install error.
        if (!fs::exists(path))
        {
            CLog::Log(kCategory, kLogError, QuotePathForLog(path), " does not exist");
            ioInstaller.mErrorText = "Installer file does not exist on disk:\n" + path + "\n";
            outcome = kStatusInstallError;
        }
        else if (!ioInstaller.mChecksum.empty() && !SameChecksum(ioInstaller.mChecksum, ComputeFileChecksum(path)))
        {
            CLog::Log(kCategory, kLogError, "Invalid checksum of installer ", path);
            ioInstaller.mErrorText = "Checksum failed " + path + "\n";
            outcome = kStatusInstallError;
        }
        else
        {
            // The guard collects any mount made inside RunInstallerFile, unless Keep was called
            // there.
            outcome = RunInstallerFile(ioInstaller, path, mount);
        }
    }
    catch (const std::exception& e)
    {
        CLog::Log(kCategory, kLogError, "Failed to run installer: ", e.what());
        ioInstaller.mErrorText = "Failed to run installer " + path + " " + e.what() + "\n";
        outcome = kStatusInstallError;
    }

    // The status is the last store: the message thread acts on it at once.
    mount.Release();
    ioInstaller.mBusy.store(false);
    ioInstaller.mProductStatus.store(outcome);
}

void InstallThread::RunComponentInstall(Installer& ioInstaller)
{
    ioInstaller.mInstallProgress.store(-1.0);
    ioInstaller.mBusy.store(true);

    ProductStatus outcome = kStatusInstallComplete;
    // With an empty filter, the components run in order and the loop stops at the first failure,
    // so later components stay untouched.
    const std::string& filter = ioInstaller.mComponentFilter;
    if (filter.empty())
    {
        for (InstallerComponent& component : ioInstaller.mComponents)
        {
            if (!InstallComponent(filter, ioInstaller, component))
            {
                CLog::Log(kCategory, kLogError, "Failed to run installer: ", QuotePathForLog(component.mLocalPath));
                outcome = kStatusInstallError;
                break;
            }
        }
    }
    else
    {
        InstallerComponent* chosen = nullptr;
        for (InstallerComponent& component : ioInstaller.mComponents)
        {
            // Only the first component of that kind is installed; any later component of the same
            // kind is not.
            if (component.mKind == filter)
            {
                chosen = &component;
                break;
            }
        }
        if (chosen == nullptr)
        {
            // Nothing to install under that filter: the job still needs a final status.
            CLog::Log(kCategory, kLogError, "No component of kind ", filter, " to install");
            ioInstaller.mErrorText = "No component " + filter + " to install\n";
            outcome = kStatusInstallError;
        }
        else
        {
            outcome = InstallComponent(filter, ioInstaller, *chosen) ? kStatusInstallComplete : kStatusInstallError;
        }
    }

    ioInstaller.mBusy.store(false);
    ioInstaller.mProductStatus.store(outcome);
}

bool InstallComponent(const std::string& inFilter, Installer& ioInstaller, InstallerComponent& ioComponent)
{
    // Without a filter, a component not in kStatusInstallerAvailable is skipped and counts as
    // success. With a filter, the chosen component runs whatever its status.
    if (inFilter.empty() && ioComponent.mComponentStatus != kStatusInstallerAvailable)
        return true;

    const std::string path = ioComponent.mLocalPath;
    CLog::Log(kCategory, kLogNotice, "Run ", path, " ", ioInstaller.mInstallerArgs);

    // Every return and every exception below leaves through the guard's destructor, which unmounts
    // an image still held by it.
    MountGuard mount;
    try
    {
        if (!fs::exists(path))
        {
            CLog::Log(kCategory, kLogError, QuotePathForLog(path), " does not exist");
            ioInstaller.mErrorText = "File not existing " + path + "\n";
            return false;
        }
        if (!ioComponent.mChecksum.empty() && !SameChecksum(ioComponent.mChecksum, ComputeFileChecksum(path)))
        {
            CLog::Log(kCategory, kLogError, "Invalid checksum of installer ", path);
            ioInstaller.mErrorText = "Checksum failed " + path + "\n";
            return false;
        }

        const std::string extension = GetInstallerExtension(path);
        if (IsExtension(extension, ".zip"))
        {
            if (UnzipInstaller(ioInstaller, path))
            {
                ioComponent.mComponentStatus = kStatusInstallComplete;
                return true;
            }
            // Only an unzip failure marks the component itself as an error; the other failures
            // leave its status as it was.
            ioComponent.mComponentStatus = kStatusError;
            CLog::Log(kCategory, kLogError, "Unzip failed for installer ", path);
            ioInstaller.mErrorText = "Unzip failed " + path + "\n";
            return false;
        }

        const std::string runPath = PrepareRunPath(path, extension, mount);
        const bool installed = RunComponentInstaller(ioInstaller, ioComponent, runPath, mount);
        // The image is unmounted before answering. After Keep this does nothing, and the image
        // stays mounted.
        mount.Release();
        return installed;
    }
    catch (const std::exception& e)
    {
        CLog::Log(kCategory, kLogError, "Failed to run installer: ", e.what());
        ioInstaller.mErrorText = "Failed to run installer " + path + " " + e.what() + "\n";
        return false;
    }
}

} // namespace UpdateManager
} // namespace Velmora
