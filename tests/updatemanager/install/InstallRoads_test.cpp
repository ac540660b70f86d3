// Roads of the install thread and the manager that the update of one ZIP installer never takes:
// components that are disk images, the uninstall, and the sequential download queue's flags.

#include "updatemanager/install/InstallTestUtil.h"
#include "basictools/StringTools.h"
#include "updatemanager/UpdateManagerTestUtil.h"

#include "support/LogCapture.h"
#include "updatemanager/src/download/FileChecks.h"
#include "updatemanager/src/install/InstallThread.h"
#include "updatemanager/src/install/InstallerFileOps.h"

#include <boost/filesystem.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

using namespace Velmora::UpdateManager;
using namespace testsupport;

namespace fs = boost::filesystem;

namespace {

// A log that throws once from the first log call holding the trigger text.
class TriggerLog : public LogCapture
{
public:
    // The log captures debug lines of both the "install" and "update_manager" categories, so a
    // trigger can match lines written by the install thread as well as by the manager.
    TriggerLog() : LogCapture("install debug\nupdate_manager debug\n") {}

    // Arms a one-shot throw: the next captured line containing inTrigger throws. Arming again
    // before it fires replaces the earlier trigger.
    void ThrowAt(const std::string& inTrigger)
    {
        std::lock_guard<std::mutex> lock(mTriggerMutex);
        mTrigger = inTrigger;
    }

    // The line is captured before the check, so the line that fires can still be found with
    // LinesWith afterwards. The match and the clear are done under the mutex because lines can
    // come from the worker while the test arms the trigger. The throw comes after the lock is
    // released, so the mutex is never held while the exception unwinds.
    void OnLogLine(const std::string& inLine) override
    {
        LogCapture::OnLogLine(inLine);
        bool fire = false;
        {
            std::lock_guard<std::mutex> lock(mTriggerMutex);
            // An empty trigger means disarmed; without the empty test, find("") would return 0 and
            // every line would throw.
            fire = !mTrigger.empty() && inLine.find(mTrigger) != std::string::npos;
            if (fire)
                mTrigger.clear();
        }
        // The EIO code gives the message the code under test puts into the error text, for example
        // "injected: Input/output error" in the "file-system error after the mount" case.
        if (fire)
            throw fs::filesystem_error("injected", boost::system::error_code(EIO, boost::system::system_category()));
    }

private:
    std::mutex mTriggerMutex;
    std::string mTrigger;
};

// ---- components on the install thread ------------------------------------------------------------

class ComponentRoads : public ::testing::Test
{
protected:
    // Members are built in declaration order (mLog, mDir, mShell), so the temp folder exists
    // before ShellStandIns points the mount base into it. The platform's shared folder is set to
    // "Shared" inside that folder.
    ComponentRoads() : mDir("install-roads"), mShell(mDir)
    {
        Velmora::Platform::SetSharedFolder(mDir.MakeDir("Shared"));
    }
    // The worker goes before the installers and the log.
    ~ComponentRoads() override { InstallThread::DestroyInstance(); }

    // A product delivered in components: "fx" at the given file (in "installer available"), and an
    // installed "presets" that makes it a patch.
    Installer& MakeInstaller(const std::string& inFx)
    {
        // Installers are held through unique_ptr, so the returned reference and the pointer the
        // install thread hands back in RunJob stay valid when later cases grow the vector.
        mInstallers.push_back(std::make_unique<Installer>());
        Installer& installer = *mInstallers.back();
        installer.mKey = ProductKey("ABC");
        installer.SetFiles("http://127.0.0.1/full.zip", "", mDir.File("downloads/full.zip"));
        // Component 0 ("fx") carries the real checksum of the test's file, so it matches what is
        // on disk. Component 1 ("presets") has no checksum and a path where the fixture writes
        // nothing.
        installer.AddComponent("http://127.0.0.1/fx.dmg", ComputeFileChecksum(inFx), inFx, "old", "hfx", kStatusUnknown,
                               false, "fx", ProductComponent(), "2");
        installer.AddComponent("http://127.0.0.1/presets.zip", "", mDir.File("downloads/presets.zip"), "hp", "hp",
                               kStatusUnknown, false, "presets", ProductComponent(), "2");
        // Only fx is put in "installer available", which makes it the single component a job can
        // install.
        installer.mComponents[0].mComponentStatus = kStatusInstallerAvailable;
        installer.SetStatus(kStatusInstallInProgress);
        return installer;
    }

    // Queues the job, then polls the singleton worker every 5 ms for at most 30 s. However the
    // wait ends, the popped job must be this installer. ASSERT_* inside this helper returns only
    // from RunJob, so the caller's checks still run after a failure here.
    void RunJob(Installer& ioInstaller)
    {
        ASSERT_TRUE(QueueInstall(ioInstaller));
        InstallThread* thread = InstallThread::GetInstance();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!thread->HasFinished() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(&ioInstaller, thread->PopFinished());
    }

    // Matches the mount base that ShellStandIns sets, so recorded hdiutil and umount arguments can
    // be compared with it.
    std::string MountPoint() const { return mDir.File("Volumes/updatemanager"); }

    TriggerLog mLog; // first: it outlives every worker of the test
    TempDir mDir;
    ShellStandIns mShell;
    // Every case adds one installer, and none is removed before the fixture ends.
    std::vector<std::unique_ptr<Installer>> mInstallers;
};

// Each case writes its own fx.dmg, runs one install job and checks the statuses, error text,
// helper commands, open calls and the single mount and unmount.
TEST_F(ComponentRoads, DiskImageComponentIsMountedRunAndUnmountedOnEveryWayOut)
{
    // A fixed HOME makes the first argument of the silent INSTALL command the known
    // "/home/tester".
    testsupport::ScopedEnv home("HOME", "/home/tester");
    const std::string package = MountPoint() + "/Setup.pkg";
    // The message the helper must receive: the home folder, then the package path inside the mount
    // point.
    const std::string silentCommand = "INSTALL \"/home/tester\"  COMMAND \"" + package + "\"";
    struct Case
    {
        std::string mName;
        std::vector<std::pair<std::string, std::string>> mImage;
        bool mSilent;
        std::string mFilter;        // empty: the silent patch road
        std::string mHelperInstall; // the helper's answer to "INSTALL"
        int mOpenStatus;            // exit status of the interactive installer
        std::string mThrowAt;       // a file-system error from this log line on
        ProductStatus mStatus;
        ProductStatus mComponentStatus;
        std::vector<std::string> mHelperCommands;
        std::vector<std::string> mOpenCalls;
        std::string mLogLine;
        std::string mErrorText; // "<fx>" stands for the component's path
        bool mUnmounted = true;
    };
    // Cases with an empty filter take the silent road through the helper. The two with filter "fx"
    // go straight to the interactive open. Only the "<drop>" case sets mUnmounted to false.
    const std::vector<Case> cases = {
        {"silent",
         {{"Setup.pkg", "p"}, {"Read me.txt", "r"}},
         true,
         "",
         "ok",
         0,
         "",
         kStatusInstallComplete,
         kStatusInstallComplete,
         {silentCommand},
         {},
         "Install ok for installer " + QuotePathForLog(package),
         ""},
        {"silent refused, then interactive",
         {{"Setup.pkg", "p"}},
         true,
         "",
         "failed",
         0,
         "",
         kStatusInstallComplete,
         kStatusInstallComplete,
         {silentCommand},
         {"open [-W] [" + package + "]"},
         "Install firstly failed with silent install then succeed for installer " + package,
         ""},
        // The helper takes the package and goes away: it may still be installing from the image.
        {"silent install not confirmed",
         {{"Setup.pkg", "p"}},
         true,
         "",
         "<drop>",
         0,
         "",
         kStatusInstallError,
         kStatusInstallerAvailable,
         {silentCommand},
         {},
         "Install of " + QuotePathForLog(package) + " not confirmed by the install helper: not run again",
         "\nInstall not confirmed <fx>\n",
         false},
        {"no package in the image",
         {{"Read me.txt", "r"}},
         true,
         "",
         "ok",
         0,
         "",
         kStatusInstallError,
         kStatusInstallerAvailable,
         {},
         {},
         "Cannot find install file " + QuotePathForLog(""),
         ""},
        {"interactive run fails",
         {{"Setup.pkg", "p"}},
         false,
         "fx",
         "ok",
         1,
         "",
         kStatusInstallError,
         kStatusInstallerAvailable,
         {},
         {"open [-W] [" + package + "]"},
         "Error during install of " + QuotePathForLog(package),
         "\nInstall failed <fx>\n"},
        {"file-system error after the mount",
         {{"Setup.pkg", "p"}},
         false,
         "fx",
         "ok",
         0,
         "Open installer " + package,
         kStatusInstallError,
         kStatusInstallerAvailable,
         {},
         {},
         "Failed to run installer: injected",
         "Failed to run installer <fx> injected: Input/output error\n"},
    };
    for (const Case& c : cases)
    {
        // The trace names the case in every failure message from this iteration.
        SCOPED_TRACE(c.mName);
        SilentHelper helper;
        // Clearing the rules also drops the version reply, so GETVERSION is set again; otherwise
        // the version probe would go unanswered.
        helper.Double().ClearRules();
        helper.Double().SetReply("GETVERSION", testsupport::kHelperVersion);
        // "<drop>" is not a reply: the double is told to drop INSTALL instead, the road of "silent
        // install not confirmed".
        if (c.mHelperInstall == "<drop>")
            helper.Double().SetDrop("INSTALL");
        else
            helper.Double().SetReply("INSTALL", c.mHelperInstall);
        Velmora::Platform::SetOpenProgram(
            mShell.Get().Write("open", {{"STANDIN_STATUS", std::to_string(c.mOpenStatus)}}));
        mShell.Get().ClearCalls();
        mLog.Clear();

        // A subfolder named after the case gives each case its own fx path, so the "<fx>" in
        // mErrorText resolves to this case's file.
        const std::string fx = mDir.File("downloads/" + c.mName + "/fx.dmg");
        fs::create_directories(fs::path(fx).parent_path());
        testsupport::WriteZip(fx, testsupport::PlainEntries(c.mImage));
        Installer& installer = MakeInstaller(fx);
        installer.SetSilent(c.mSilent);
        installer.SetComponentFilter(c.mFilter);
        // Keeps the table consistent: an empty filter must select the silent patch road, so
        // mFilter also chooses which road runs.
        ASSERT_EQ(c.mFilter.empty(), installer.UseSilentPatchInstall());
        // Only one case arms the trigger. It fires at "Open installer <package>", which comes
        // after the mount, so that case still checks the unmount.
        if (!c.mThrowAt.empty())
            mLog.ThrowAt(c.mThrowAt);
        RunJob(installer);

        EXPECT_EQ(c.mStatus, installer.GetStatus());
        EXPECT_FALSE(installer.IsBusy());
        EXPECT_EQ(c.mComponentStatus, installer.mComponents[0].mComponentStatus);
        // Presets ends up to date in every case, whatever happens to fx.
        EXPECT_EQ(kStatusUpToDate, installer.mComponents[1].mComponentStatus);
        std::string errorText = c.mErrorText;
        // Only the first "<fx>" is replaced (4 is its length); no expected text holds more than
        // one.
        const std::string::size_type mark = errorText.find("<fx>");
        if (mark != std::string::npos)
            errorText.replace(mark, 4, fx);
        EXPECT_EQ(errorText, installer.GetErrorText());
        EXPECT_EQ(c.mHelperCommands, helper.Commands());
        EXPECT_EQ(c.mOpenCalls, mShell.Get().CallsOf("open"));
        // Exactly one matching line; the expected text is streamed so a failure shows which line
        // was looked for.
        EXPECT_EQ(1u, mLog.LinesWith(c.mLogLine).size()) << c.mLogLine;
        // Mounted once at the free mount point, unmounted once, whatever the outcome, unless the
        // helper may still be installing from it.
        EXPECT_EQ((std::vector<std::string>{"hdiutil [attach] [" + fx + "] [-mountpoint] [" + MountPoint() + "]"}),
                  mShell.Get().CallsOf("hdiutil"));
        if (c.mUnmounted)
        {
            EXPECT_EQ((std::vector<std::string>{"umount [-f] [" + MountPoint() + "]"}), mShell.Get().CallsOf("umount"));
            EXPECT_FALSE(fs::exists(MountPoint()));
        }
        else
        {
            EXPECT_TRUE(mShell.Get().CallsOf("umount").empty());
            EXPECT_TRUE(fs::exists(MountPoint() + "/Setup.pkg"));
            fs::remove_all(MountPoint()); // the next case mounts at the same point
        }
    }
}

// The fx component is downloaded but still "update needed", so the patch has nothing to install.
// The job must end complete, with no shell call, no helper command and no extraction.
TEST_F(ComponentRoads, PatchWithNothingAvailableEndsCompleteWithoutRunningAnything)
{
    SilentHelper helper;
    const std::string presets = mDir.File("downloads/presets.zip");
    fs::create_directories(fs::path(presets).parent_path());
    testsupport::WriteZip(presets, testsupport::PlainEntries({{"presets.txt", "presets"}}));
    const std::string fx = mDir.File("downloads/fx.zip");
    testsupport::WriteZip(fx, testsupport::PlainEntries({{"fx.txt", "fx"}}));

    Installer& installer = MakeInstaller(fx);
    // Downloaded, not confirmed: still "update needed", so not installed by this job.
    installer.mComponents[0].mComponentStatus = kStatusUpdateNeeded;
    installer.SetSilent(true);
    ASSERT_TRUE(installer.UseSilentPatchInstall());
    RunJob(installer);

    EXPECT_EQ(kStatusInstallComplete, installer.GetStatus());
    EXPECT_FALSE(installer.IsBusy());
    EXPECT_EQ("", installer.GetErrorText());
    EXPECT_EQ(kStatusUpdateNeeded, installer.mComponents[0].mComponentStatus);
    EXPECT_EQ(kStatusUpToDate, installer.mComponents[1].mComponentStatus);
    // Neither archive's file appears next to the downloads, so nothing was extracted.
    EXPECT_FALSE(fs::exists(mDir.File("downloads/fx.txt")));
    EXPECT_FALSE(fs::exists(mDir.File("downloads/presets.txt")));
    EXPECT_TRUE(mShell.Get().Calls().empty());
    EXPECT_TRUE(helper.Commands().empty());
    // No log line with "| Run " means no installer was started.
    EXPECT_TRUE(mLog.LinesWith("| Run ").empty());
}

// ---- the uninstall road through the manager -----------------------------------------------------

TEST(UninstallRoad, UninstallerStartGoesThroughTheHelperToUninstallComplete)
{
    // The server offers ABC 2.0.0. After an installed 1.0.0 is uninstalled, the refresh finds
    // "update needed", which counts as success. An installed 2.0.0 still reads "up to date", which
    // counts as failure.
    struct Case
    {
        std::string mInstalledVersion;
        bool mSuccess; // an uninstall succeeded when the product is no longer up to date afterwards
        std::string mOutcomeLine;
    };
    const Case cases[] = {
        {"1.0.0", true, "Install of product 'soft/ABC' succeeded with new status update needed"},
        {"2.0.0", false, "Install of product 'soft/ABC' failed or was cancelled with new status up-to-date"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mInstalledVersion);
        LogCapture log("update_manager debug\ninstall debug\n");
        SilentHelper helper;
        ManagerSetup setup;
        TestServer server;
        server.AddJson(kQuery, ResourcesAnswer({{"ABC", server.Url("/files/Setup.zip"), "2.0.0", Md5Of("x"), "1"}}));
        const std::string uninstaller = setup.mRoot.WriteFile("Product/Uninstall ABC.app", "u");

        auto manager = setup.MakeManager(server.BaseUrl());
        Recorder events(*manager);
        ProductDescriptor descriptor(kKey, "ABC", c.mInstalledVersion, "");
        descriptor.mUninstallerPaths = {uninstaller};
        manager->AddProduct(descriptor);
        // The uninstaller path given in the descriptor reaches the product's installer.
        ASSERT_EQ(uninstaller, manager->GetProduct(kKey).mInstaller.GetUninstallerPath());
        // Nothing in the program asks for an uninstall; a caller would set this status.
        manager->mProducts.at(kKey).mInstaller.SetStatus(kStatusUninstallerStart);
        // Events from adding the product are dropped, so only those caused by the uninstall are
        // checked.
        events.mEvents.clear();

        // Pump drives the manager until a finished event is recorded, with a limit of 30000.
        ASSERT_TRUE(Pump(
            *manager, [&] { return !events.mFinished.empty(); }, 30000));
        EXPECT_EQ((std::vector<std::string>{"UNINSTA \"" + uninstaller + "\""}), helper.Commands());
        ASSERT_EQ(1u, events.mFinished.size());
        EXPECT_TRUE(events.mFinished[0].mUninstall);
        EXPECT_EQ(c.mSuccess, events.mFinished[0].mSuccess);

        // 13 -> 14 -> 15: the step announces "uninstall in progress", the worker ends it, and the
        // finished job is announced before the refresh moves the status on.
        std::vector<std::string> seen;
        // Consecutive repeats of the same change collapse into one, so seen[0] and seen[1] are the
        // first two distinct statuses.
        for (const std::string& change : events.Matching("changed "))
        {
            if (seen.empty() || seen.back() != change)
                seen.push_back(change);
        }
        ASSERT_LE(2u, seen.size()) << ::testing::PrintToString(seen);
        EXPECT_EQ("changed ABC uninstall in progress", seen[0]);
        EXPECT_EQ("changed ABC uninstall complete", seen[1]);
        EXPECT_EQ(1u, log.LinesWith("State for product ABC (soft) switch from uninstaller start to uninstall "
                                    "in progress")
                          .size());
        EXPECT_EQ(
            1u,
            log.LinesWith("Uninstallation ofABC" + uninstaller + " complete with status uninstall complete").size());
        // No "Installation of " line: the job took only the uninstall road.
        EXPECT_TRUE(log.LinesWith("Installation of ").empty());
        EXPECT_EQ(1u, log.LinesWith(c.mOutcomeLine).size());
        // After the finished job, the refresh has already moved the status on from "uninstall
        // complete".
        EXPECT_NE(kStatusUninstallComplete, StatusOf(*manager, kKey));
    }
}

// ---- the sequential download queue --------------------------------------------------------------

class QueueRoads : public ::testing::Test
{
protected:
    // ABC is 1,500,000 bytes and DEF 90,000 bytes of random data from seeds 11 and 12. At 50,000
    // bytes per second, the first ABC answer takes about 30 s.
    void SetUp() override
    {
        mAbc = RandomBytes(1500000, 11);
        mDef = RandomBytes(90000, 12);
        // The first answer for ABC is slow enough to be running still when the test acts on it;
        // later answers (the resume) go at full speed.
        RouteOptions slow;
        slow.mBytesPerSecond = 50000;
        slow.mFaultTimes = 1;
        mServer.AddBody("/files/Abc.zip", mAbc, slow);
        mServer.AddBody("/files/Def.zip", mDef);
        // The answer gives each product its body's MD5 and size, so a downloaded file can be
        // checked against them.
        mServer.AddJson(
            "/api/resources/soft/ABC;DEF/mac/latest?architecture=intel",
            ResourcesAnswer(
                {{"ABC", mServer.Url("/files/Abc.zip"), "2.0.0", Md5Of(mAbc), std::to_string(mAbc.size())},
                 {"DEF", mServer.Url("/files/Def.zip"), "2.0.0", Md5Of(mDef), std::to_string(mDef.size())}}));
        // With no product installed, processing the product info and computing local data must
        // leave both in "update needed", which the asserts check.
        mManager = std::make_unique<UpdateManager>("", mServer.BaseUrl(), "mac", 1, RequestHeaders());
        mManager->SetDownloadDir(mSetup.mDownloadDir);
        mManager->SetProgramDataFolder(mSetup.mProgramData);
        mManager->ProcessProductInfo({WindowDescriptor("ABC"), WindowDescriptor("DEF")});
        mManager->ComputeLocalData(mManager->mProducts.begin(), mManager->mProducts.end());
        ASSERT_EQ(kStatusUpdateNeeded, Status(kKey));
        ASSERT_EQ(kStatusUpdateNeeded, Status(mDefKey));
        // Counting requests made so far lets later waits count only download requests.
        mQueries = mServer.RequestCount();
    }

    ProductStatus Status(const ProductKey& inKey) const { return StatusOf(*mManager, inKey); }
    // Keys come in queue order, so the first one is the head.
    std::vector<ProductKey> Queue() const
    {
        std::vector<ProductKey> keys;
        for (const QueuedDownload& entry : mManager->mDownloadQueue)
            keys.push_back(entry.mKey);
        return keys;
    }
    // Pumps until the product reaches inStatus, with a limit of 30000; returns false if it never
    // does.
    bool PumpUntil(const ProductKey& inKey, ProductStatus inStatus)
    {
        return Pump(
            *mManager, [&] { return Status(inKey) == inStatus; }, 30000);
    }

    LogCapture mLog{"update_manager debug\n"};
    ManagerSetup mSetup;
    TestServer mServer;
    std::string mAbc;
    std::string mDef;
    const ProductKey mDefKey{"DEF"};
    std::size_t mQueries = 0; // requests before any download
    std::unique_ptr<UpdateManager> mManager;
};

// Default options remove ABC's slow rate, and the hold stops ABC after 750,000 bytes (half of
// 1,500,000). DEF, launched with kLaunchBypass, starts at once and is never queued.
TEST_F(QueueRoads, BypassDownloadsAtOnceAndLeavesTheQueueAlone)
{
    // ABC is held half-way until DEF, launched after it, has ended.
    mServer.SetOptions("/files/Abc.zip", RouteOptions());
    mServer.HoldBody("/files/Abc.zip", static_cast<std::int64_t>(mAbc.size() / 2));
    ASSERT_TRUE(mManager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(mManager->LaunchDownload(mDefKey, kLaunchBypass, "", ""));
    EXPECT_EQ(kStatusDownloadInProgress, Status(kKey));
    EXPECT_EQ(kStatusDownloadInProgress, Status(mDefKey));
    EXPECT_EQ(std::vector<ProductKey>{kKey}, Queue());

    // DEF's end leaves the queue as it is; ABC's end empties it.
    ASSERT_TRUE(PumpUntil(mDefKey, kStatusInstallerAvailable));
    // One held ABC answer shows ABC is still mid-way after DEF has ended.
    ASSERT_TRUE(mServer.WaitUntilHeld("/files/Abc.zip", 1, 10000));
    EXPECT_EQ(kStatusDownloadInProgress, Status(kKey));
    EXPECT_EQ(std::vector<ProductKey>{kKey}, Queue());
    mServer.ReleaseBody("/files/Abc.zip");
    ASSERT_TRUE(PumpUntil(kKey, kStatusInstallerAvailable));
    // Releasing the hold leaves no ABC answer held.
    EXPECT_EQ(0u, mServer.HeldAnswers("/files/Abc.zip"));
    EXPECT_TRUE(Queue().empty());
    EXPECT_EQ(mDef, ReadWholeFile(mSetup.mDownloadDir + "/Def.zip"));
    EXPECT_EQ(mAbc, ReadWholeFile(mSetup.mDownloadDir + "/Abc.zip"));
}

// ABC downloads slowly (60,000 bytes take about 1.2 s at 50,000 bytes per second) until a priority
// launch of DEF pauses it. DEF takes the head, and ABC waits behind it.
TEST_F(QueueRoads, PriorityStopsTheHeadAndTakesItsPlace)
{
    ASSERT_TRUE(mManager->LaunchDownload(kKey, 0, "", ""));
    // Enough on disk for the resume to take up from it.
    const std::string partial = mSetup.mDownloadDir + "/Abc.zip";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (GetFileSize(partial) < 60000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_LE(60000, GetFileSize(partial));
    ASSERT_TRUE(mManager->LaunchDownload(mDefKey, kLaunchPriority, "", ""));
    // The former head's download was stopped (and waited for) inside the launch.
    EXPECT_EQ(kDownloadPaused, mManager->GetProduct(kKey).mDownloader->mStatus.load());
    EXPECT_EQ(kStatusDownloadInProgress, Status(mDefKey));
    EXPECT_EQ((std::vector<ProductKey>{mDefKey, kKey}), Queue());
    // The new head keeps the flags it was launched with.
    EXPECT_EQ(kLaunchPriority, mManager->mDownloadQueue.front().mFlags);
    EXPECT_EQ(1u, mLog.LinesWith("Stop download for ABC (ABC)").size());

    // When the new head is done, the former one resumes where it stopped.
    ASSERT_TRUE(PumpUntil(mDefKey, kStatusInstallerAvailable));
    EXPECT_EQ(std::vector<ProductKey>{kKey}, Queue());
    ASSERT_TRUE(PumpUntil(kKey, kStatusInstallerAvailable));
    EXPECT_TRUE(Queue().empty());
    EXPECT_EQ(mAbc, ReadWholeFile(mSetup.mDownloadDir + "/Abc.zip"));
    // Two ABC requests, the second with a Range header, show the resume continued from the partial
    // file rather than from zero.
    const auto requests = mServer.RequestsFor("/files/Abc.zip");
    ASSERT_EQ(2u, requests.size());
    EXPECT_FALSE(requests[0].HasHeader("Range"));
    EXPECT_TRUE(requests[1].HasHeader("Range"));
}

// Launched without flags, DEF waits behind ABC. Waiting for one request beyond the setup's count
// catches ABC's request while DEF has none.
TEST_F(QueueRoads, CancelOfTheHeadLaunchesTheNextQueuedProduct)
{
    ASSERT_TRUE(mManager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(mManager->LaunchDownload(mDefKey, 0, "", ""));
    ASSERT_EQ(kStatusWaitingForOtherDownloads, Status(mDefKey));
    ASSERT_TRUE(mServer.WaitForRequests(mQueries + 1, 10000));
    EXPECT_TRUE(mServer.RequestsFor("/files/Def.zip").empty());

    // Cancelling the head deletes its partial file and returns ABC to "update needed". DEF, next
    // in the queue, starts at once.
    ASSERT_TRUE(mManager->CancelDownload(kKey));
    EXPECT_EQ(kStatusDownloadInProgress, Status(mDefKey));
    EXPECT_EQ(std::vector<ProductKey>{mDefKey}, Queue());
    EXPECT_FALSE(Exists(mSetup.mDownloadDir + "/Abc.zip"));

    ASSERT_TRUE(PumpUntil(mDefKey, kStatusInstallerAvailable));
    EXPECT_TRUE(Queue().empty());
    EXPECT_EQ(mDef, ReadWholeFile(mSetup.mDownloadDir + "/Def.zip"));
    EXPECT_EQ(kStatusUpdateNeeded, Status(kKey));
}

} // namespace
