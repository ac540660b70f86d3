// The periodic step and the processing of finished installs, up to the whole road of one update.

#include "updatemanager/UpdateManagerTestUtil.h"

#include <pthread.h>

#include <boost/filesystem.hpp>

#include "basictools/ScrambledConstants.h"
#include "support/LogCapture.h"
#include "updatemanager/src/install/InstallThread.h"

using namespace Velmora::UpdateManager;
using namespace testsupport;
namespace fs = boost::filesystem;

namespace {

// Behaves as the window does on "installer available": asks for the silent install once.
class InstallOnAvailable : public Velmora::IEventListener<ProductChangedEvent>
{
public:
    explicit InstallOnAvailable(UpdateManager& ioManager) : mManager(ioManager) { mManager.AddListener(this); }
    ~InstallOnAvailable() override { mManager.RemoveListener(this); }
    void OnEvent(const ProductChangedEvent& inEvent) override
    {
        if (!mLaunched && mManager.GetProduct(inEvent.mKey).mInstaller.GetStatus() == kStatusInstallerAvailable)
        {
            mLaunched = true;
            mAccepted = mManager.LaunchInstall(inEvent.mKey, true, "", "", "");
        }
    }
    bool mLaunched = false;
    bool mAccepted = false;

private:
    UpdateManager& mManager;
};

class ManagerState : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mArchive =
            DeflatedZip({{"Velmora App/data.bin", RandomBytes(60000, 777)}, {"Velmora App/version.txt", "2.0.0\n"}});
        mServer.AddBody("/files/Setup-2.0.0.zip", mArchive);
        mServer.AddJson(kQuery, ResourcesAnswer({{"ABC", mServer.Url("/files/Setup-2.0.0.zip"), "2.0.0",
                                                  Md5Of(mArchive), std::to_string(mArchive.size())}}));
    }

    ManagerSetup mSetup;
    TestServer mServer;
    std::string mArchive;
};

TEST_F(ManagerState, RoadOfOneUpdate)
{
    const std::string header = Velmora::Scrambled::AffinityHeaderName();
    auto manager = mSetup.MakeManager(mServer.BaseUrl(), {{header, "beta"}});
    Recorder events(*manager);

    // Registration asks the server at once.
    manager->AddProduct(WindowDescriptor("ABC"));
    ASSERT_EQ(1u, mServer.RequestCount());
    EXPECT_EQ(kQuery, mServer.Requests()[0].mUri);
    EXPECT_EQ("beta", mServer.Requests()[0].Header(header));
    ASSERT_EQ(kStatusUpdateNeeded, StatusOf(*manager, kKey));

    // The window's forced launch.
    ASSERT_TRUE(manager->LaunchDownload(kKey, kLaunchRestart, "", ""));
    InstallOnAvailable window(*manager);
    const std::string installer = mSetup.mDownloadDir + "/Setup-2.0.0.zip";

    ASSERT_TRUE(Pump(*manager, [&] { return !events.mFinished.empty(); }));
    EXPECT_TRUE(window.mLaunched);
    EXPECT_TRUE(window.mAccepted);

    // The download ended with its confirm file beside the installer.
    EXPECT_EQ(mArchive, ReadWholeFile(installer));
    const auto confirm = ParseJson(ReadWholeFile(installer + ".confirm"));
    EXPECT_EQ(std::to_string(mArchive.size()), confirm.get<std::string>("size"));
    EXPECT_EQ(".zip", confirm.get<std::string>("extension"));
    ASSERT_FALSE(events.mProgress.empty());
    EXPECT_TRUE(events.mProgress.back().mComplete);
    EXPECT_EQ(100.0, events.mProgress.back().mProgress);

    // The archive was unpacked on the install thread, beside itself.
    EXPECT_EQ("2.0.0\n", ReadWholeFile(mSetup.mDownloadDir + "/Velmora App/version.txt"));
    EXPECT_EQ(60000u, fs::file_size(mSetup.mDownloadDir + "/Velmora App/data.bin"));

    // "install complete" is announced, then the refresh makes it "up-to-date", then the end.
    ASSERT_EQ(1u, events.mFinished.size());
    EXPECT_TRUE(events.mFinished[0].mSuccess);
    EXPECT_FALSE(events.mFinished[0].mUninstall);
    EXPECT_EQ(kKey, events.mFinished[0].mKey);
    EXPECT_EQ(kStatusUpToDate, StatusOf(*manager, kKey));

    // The statuses the listeners saw, in order (a repeated one counted once). The window's own
    // handler may run before the recorder on "installer available" and move it on at once.
    std::vector<std::string> seen;
    for (const std::string& change : events.Matching("changed "))
    {
        if (seen.empty() || seen.back() != change)
            seen.push_back(change);
    }
    ASSERT_EQ(4u, seen.size()) << ::testing::PrintToString(seen);
    EXPECT_EQ("changed ABC update needed", seen[0]);
    EXPECT_TRUE(seen[1] == "changed ABC installer available" || seen[1] == "changed ABC installer start") << seen[1];
    EXPECT_EQ("changed ABC install in progress", seen[2]);
    EXPECT_EQ("changed ABC install complete", seen[3]);
    const auto finished = std::find(events.mEvents.begin(), events.mEvents.end(), "finished ABC success");
    ASSERT_NE(events.mEvents.end(), finished);
    ASSERT_NE(events.mEvents.begin(), finished);
    // Between the last "install complete" and the end come only the refresh's list event.
    auto last = finished;
    while (last != events.mEvents.begin() && *(last - 1) == "list")
        --last;
    EXPECT_EQ("changed ABC install complete", *(last - 1));

    // The server was asked again by the refresh, with the affinity.
    const auto queries = mServer.RequestsFor("/api/resources/soft/ABC/mac/latest");
    ASSERT_EQ(2u, queries.size());
    EXPECT_EQ("beta", queries[1].Header(header));

    // What the window does on "install complete": the downloaded files go.
    EXPECT_TRUE(manager->CancelDownload(kKey));
    EXPECT_FALSE(Exists(installer));
    EXPECT_FALSE(Exists(installer + ".confirm"));
}

TEST_F(ManagerState, SignedPermalinkIsDownloadedCheckedAndInstalled)
{
    const std::string presigned =
        "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
        "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&X-Amz-Signature=" +
        std::string(64, '7');
    // A short signed link keeps its query in the file's name; a standard presigned one gets a
    // bounded name.
    for (const std::string& query : {std::string("token=abc&expires=1700000000"), presigned})
    {
        SCOPED_TRACE(query.substr(0, 40));
        const std::string address = "/files/Setup-2.0.0.zip?" + query;
        mServer.ClearRequests();
        mServer.AddBody(address, mArchive);
        mServer.AddJson(kQuery, ResourcesAnswer({{"ABC", mServer.Url(address), "2.0.0", Md5Of(mArchive),
                                                  std::to_string(mArchive.size())}}));
        auto manager = mSetup.MakeManager(mServer.BaseUrl());
        Recorder events(*manager);
        manager->AddProduct(WindowDescriptor("ABC"));
        ASSERT_TRUE(manager->LaunchDownload(kKey, kLaunchRestart, "", ""));
        InstallOnAvailable window(*manager);

        ASSERT_TRUE(Pump(*manager, [&] { return !events.mFinished.empty(); }));
        EXPECT_TRUE(window.mAccepted);
        ASSERT_EQ(1u, events.mFinished.size());
        EXPECT_TRUE(events.mFinished[0].mSuccess);
        EXPECT_EQ(kStatusUpToDate, StatusOf(*manager, kKey));
        EXPECT_EQ(address, mServer.RequestsFor("/files/Setup-2.0.0.zip").back().mUri);
        const std::string name = query == presigned
                                     ? "Setup-2.0.0~" + Md5Of(mServer.Url(address)).substr(0, 16) + ".zip"
                                     : "Setup-2.0.0.zip?" + query;
        const std::string installer = mSetup.mDownloadDir + "/" + name;
        EXPECT_EQ(installer, manager->GetProduct(kKey).mInstaller.GetInstallerPath());
        EXPECT_TRUE(mArchive == ReadWholeFile(installer));
        // Unpacked as the ZIP it is, beside itself.
        EXPECT_EQ("2.0.0\n", ReadWholeFile(mSetup.mDownloadDir + "/Velmora App/version.txt"));

        EXPECT_TRUE(manager->CancelDownload(kKey));
        EXPECT_FALSE(Exists(installer));
        EXPECT_FALSE(Exists(installer + ".confirm"));
        fs::remove_all(mSetup.mDownloadDir + "/Velmora App");
    }
}

TEST_F(ManagerState, InstallErrorIsReportedAsFailure)
{
    // Declared before the manager: the log outlives the workers that write to it.
    testsupport::LogCapture log("update_manager debug\n");
    auto manager = mSetup.MakeManager(mServer.BaseUrl());
    Recorder events(*manager);
    manager->AddProduct(WindowDescriptor("ABC"));
    ASSERT_TRUE(manager->LaunchDownload(kKey, kLaunchRestart, "", ""));
    ASSERT_TRUE(Pump(*manager, [&] { return StatusOf(*manager, kKey) == kStatusInstallerAvailable; }));

    // Same size, other bytes: the confirm file still vouches for it, the checksum does not.
    std::string tampered = mArchive;
    tampered[tampered.size() / 2] ^= 0x55;
    std::ofstream(mSetup.mDownloadDir + "/Setup-2.0.0.zip", std::ios::binary | std::ios::trunc) << tampered;

    log.Clear();
    ASSERT_TRUE(manager->LaunchInstall(kKey, false, "", "", ""));
    ASSERT_TRUE(Pump(*manager, [&] { return !events.mFinished.empty(); }));
    EXPECT_FALSE(events.mFinished[0].mSuccess);
    EXPECT_EQ(kStatusInstallError, StatusOf(*manager, kKey));
    EXPECT_NE("", manager->GetProduct(kKey).mInstaller.GetErrorText());
    EXPECT_TRUE(log.Contains("failed or was cancelled with new status install error"));
    EXPECT_FALSE(Exists(mSetup.mDownloadDir + "/Velmora App/version.txt"));
}

// A confirm file that cannot be written, or an installer gone before it is (whoever took it away),
// ends the download in error: no confirm file vouches for what is not there.
TEST_F(ManagerState, ConfirmFileThatCannotBeWrittenEndsInDownloadError)
{
    const std::string installer = mSetup.mDownloadDir + "/Setup-2.0.0.zip";
    const struct
    {
        const char* name;
        std::function<void()> spoil;
        const char* logged;
    } cases[] = {
        {"something in the confirm file's way", [&] { fs::create_directory(installer + ".confirm"); },
         "cannot open file"},
        {"the installer gone", [&] { fs::remove(installer); }, "the file is missing"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(mSetup.mDownloadDir);
        // Declared before the manager: the log outlives the workers that write to it.
        testsupport::LogCapture log("update_manager debug\n");
        auto manager = mSetup.MakeManager(mServer.BaseUrl());
        Recorder events(*manager);
        manager->AddProduct(WindowDescriptor("ABC"));
        ASSERT_TRUE(manager->LaunchDownload(kKey, kLaunchRestart, "", ""));
        const auto& downloader = *manager->GetProduct(kKey).mDownloader;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (downloader.mStatus.load() != kDownloadComplete && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(kDownloadComplete, downloader.mStatus.load());

        c.spoil();
        log.Clear();
        EXPECT_NO_THROW(manager->UpdateProductStates());
        EXPECT_EQ(kStatusDownloadError, StatusOf(*manager, kKey));
        EXPECT_TRUE(log.Contains("Could not write the confirm file for ABC"));
        EXPECT_TRUE(log.Contains(c.logged)) << ::testing::PrintToString(log.Lines());
        EXPECT_TRUE(events.Matching("progress complete").empty());
        EXPECT_EQ("changed ABC download error", events.Matching("changed ").back());
        EXPECT_FALSE(fs::is_regular_file(installer + ".confirm"));
    }
}

// The downloader's members are set by hand here: the step only reads them.
TEST_F(ManagerState, ProgressOfASingleFileAndOfAList)
{
    auto manager = mSetup.MakeManager(mServer.BaseUrl());
    manager->mQueryServer = false;
    manager->AddProduct(WindowDescriptor("ABC"));
    Recorder events(*manager);
    ProductData& product = manager->mProducts.at(kKey);
    BackgroundDownloader& downloader = *product.mDownloader;

    struct Case
    {
        int mIndex;
        double mProgress;
        std::int64_t mTotal;
        double mExpected;
    };
    const Case cases[] = {
        {-1, 0.3, 0, 0.3},
        {1, 0.5, 400, 0.625},
        {0, 0.5, 400, 0.125},
        {1, 1.0, 400, 1.0},
    };
    downloader.mDownloadList = {BackgroundDownloader::Data("u0", "d0", "", 100, 0, "k0"),
                                BackgroundDownloader::Data("u1", "d1", "", 300, 0, "k1")};
    for (const Case& c : cases)
    {
        events.mProgress.clear();
        product.mInstaller.SetStatus(kStatusDownloadInProgress);
        downloader.mStatus = kDownloadDownloading;
        downloader.mCurrentIndex = c.mIndex;
        downloader.mProgress = c.mProgress;
        downloader.mTotalSize = c.mTotal;
        manager->UpdateProductStates();
        ASSERT_EQ(1u, events.mProgress.size());
        EXPECT_DOUBLE_EQ(c.mExpected, events.mProgress[0].mProgress) << c.mIndex;
        EXPECT_FALSE(events.mProgress[0].mComplete);
        EXPECT_FALSE(events.mProgress[0].mInterrupted);
        EXPECT_EQ(kStatusDownloadInProgress, StatusOf(*manager, kKey));
    }

    // An idle downloader keeps the product where it is, without any event.
    events.mEvents.clear();
    events.mProgress.clear();
    downloader.mStatus = kDownloadIdle;
    manager->UpdateProductStates();
    EXPECT_TRUE(events.mEvents.empty());
    EXPECT_TRUE(events.mProgress.empty());
    EXPECT_EQ(kStatusDownloadInProgress, StatusOf(*manager, kKey));
    EXPECT_TRUE(manager->mDownloadRunning);
    downloader.mDownloadList.clear();
}

TEST_F(ManagerState, DownloaderOutcomesMoveTheStatus)
{
    // Declared before the manager: the log outlives the workers that write to it.
    testsupport::LogCapture log("update_manager debug\n");
    auto manager = mSetup.MakeManager(mServer.BaseUrl());
    manager->mQueryServer = false;
    manager->AddProduct(WindowDescriptor("ABC"));
    ProductData& product = manager->mProducts.at(kKey);
    BackgroundDownloader& downloader = *product.mDownloader;
    struct Case
    {
        DownloadStatus mDownloader;
        ProductStatus mStatus;
        bool mInterruptedEvent;
    };
    const Case cases[] = {
        {kDownloadInterrupted, kStatusDownloadInterrupted, true},
        {kDownloadPaused, kStatusDownloadPaused, false},
        {kDownloadFailed, kStatusDownloadError, false},
    };
    for (const Case& c : cases)
    {
        Recorder events(*manager);
        product.mInstaller.SetStatus(kStatusDownloadInProgress);
        downloader.mStatus = c.mDownloader;
        log.Clear();
        manager->UpdateProductStates();
        EXPECT_EQ(c.mStatus, StatusOf(*manager, kKey)) << c.mDownloader;
        EXPECT_TRUE(log.Contains("State for product ABC (soft) switch from download in progress to " +
                                 ProductStatusToString(c.mStatus)))
            << c.mDownloader;
        EXPECT_EQ(std::vector<std::string>{"changed ABC " + ProductStatusToString(c.mStatus)},
                  events.Matching("changed "))
            << c.mDownloader;
        const bool progressSent = c.mDownloader != kDownloadFailed;
        ASSERT_EQ(progressSent ? 1u : 0u, events.mProgress.size()) << c.mDownloader;
        if (progressSent)
        {
            EXPECT_EQ(c.mInterruptedEvent, events.mProgress[0].mInterrupted);
        }
    }
}

TEST_F(ManagerState, FinishedJobOfAnUnknownProductIsDropped)
{
    // Declared before the manager: the log outlives the workers that write to it.
    testsupport::LogCapture log("update_manager debug\n");
    // Declared first: the installers outlive the manager, whose end stops the install thread.
    Installer strangers[2];
    auto manager = mSetup.MakeManager(mServer.BaseUrl());
    Recorder events(*manager);
    for (Installer& stranger : strangers)
    {
        stranger.Init(ProductKey("GHOST"), "", "", "", "", kStatusUnknown, "1.0", "1.0");
        stranger.SetStatus(kStatusInstallerAvailable); // not a job status: handed back untouched
        ASSERT_TRUE(Velmora::UpdateManager::InstallThread::GetInstance()->Push(&stranger));
    }
    auto* thread = Velmora::UpdateManager::InstallThread::GetInstance();
    // Each call takes at most one finished job; both come back, however slow the worker is.
    const std::string dropped = " Could not find product information for GHOST to process completed installer";
    log.Clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::size_t seen = 0;
    while (seen < 2 && std::chrono::steady_clock::now() < deadline)
    {
        manager->ProcessCompletedInstallers();
        const std::size_t now = log.LinesWith(dropped).size();
        EXPECT_LE(now, seen + 1);
        seen = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(2u, seen);
    manager->ProcessCompletedInstallers();
    EXPECT_FALSE(thread->HasFinished());
    EXPECT_EQ(2u, log.LinesWith(dropped).size());
    EXPECT_TRUE(events.mEvents.empty());
}

TEST_F(ManagerState, InstallThreadThatCannotStartIsLoggedNotThrown)
{
    auto manager = mSetup.MakeManager(mServer.BaseUrl());
    Velmora::UpdateManager::InstallThread::DestroyInstance();
    // A stack larger than any address space: creating the worker thread fails.
    pthread_attr_t saved;
    ASSERT_EQ(0, pthread_getattr_default_np(&saved));
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    ASSERT_EQ(0, pthread_attr_setstacksize(&huge, std::size_t(1) << 50));
    ASSERT_EQ(0, pthread_setattr_default_np(&huge));
    testsupport::LogCapture log("update_manager debug\n");
    EXPECT_NO_THROW(manager->ProcessCompletedInstallers());
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    EXPECT_TRUE(log.Contains("Failed to start install thread"));
    // Once threads can be made again, the worker starts as usual.
    EXPECT_NO_THROW(manager->ProcessCompletedInstallers());
}

TEST_F(ManagerState, ComponentPatchFetchesAndInstallsOnlyWhatIsMissing)
{
    const std::string effects = DeflatedZip({{"fx/effects.txt", "effects 2"}});
    const std::string presets = DeflatedZip({{"presets/presets.txt", "presets 2"}});
    const std::string components =
        ServeComponents(mServer, {{"Effects", "effects", effects, "he2"}, {"Presets", "presets", presets, "hp2"}});
    mServer.AddJson(kQuery, ResourcesAnswer({{"ABC", mServer.Url("/files/Setup-2.0.0.zip"), "2.0.0", Md5Of(mArchive),
                                              std::to_string(mArchive.size()), components}}));
    // The effects of this release are installed already (shared record).
    mSetup.mRoot.WriteFile("programdata/Velmora/Shared/Install/effects.info", "2.0\nhe2\n");

    auto manager = mSetup.MakeManager(mServer.BaseUrl());
    manager->mDefaultSilentInstall = true;
    Recorder events(*manager);
    manager->AddProduct(WindowDescriptor("ABC"));
    const Installer& installer = manager->GetProduct(kKey).mInstaller;
    ASSERT_EQ(2u, installer.mComponents.size());
    EXPECT_EQ(kStatusUpToDate, installer.mComponents[0].mComponentStatus);
    EXPECT_TRUE(installer.mComponents[0].mSharedRecord);
    EXPECT_EQ(kStatusUpdateNeeded, installer.mComponents[1].mComponentStatus);
    ASSERT_TRUE(installer.UseSilentPatchInstall());

    ASSERT_TRUE(manager->LaunchDownload(kKey, kLaunchRestart, "", ""));
    ASSERT_TRUE(Pump(*manager, [&] { return StatusOf(*manager, kKey) == kStatusInstallerAvailable; }));
    EXPECT_EQ(presets, ReadWholeFile(mSetup.mDownloadDir + "/presets.zip"));
    EXPECT_TRUE(Exists(mSetup.mDownloadDir + "/presets.zip.confirm"));
    EXPECT_TRUE(mServer.RequestsFor("/c/effects.zip").empty());
    EXPECT_TRUE(mServer.RequestsFor("/files/Setup-2.0.0.zip").empty());

    ASSERT_TRUE(manager->LaunchInstall(kKey, true, "", "", ""));
    ASSERT_TRUE(Pump(*manager, [&] { return !events.mFinished.empty(); }));
    EXPECT_TRUE(events.mFinished[0].mSuccess);
    EXPECT_EQ("presets 2", ReadWholeFile(mSetup.mDownloadDir + "/presets/presets.txt"));
    EXPECT_FALSE(Exists(mSetup.mDownloadDir + "/fx/effects.txt"));

    // The window's cancel removes the component files and their confirm files.
    EXPECT_TRUE(manager->CancelDownload(kKey));
    EXPECT_FALSE(Exists(mSetup.mDownloadDir + "/presets.zip"));
    EXPECT_FALSE(Exists(mSetup.mDownloadDir + "/presets.zip.confirm"));
}

TEST_F(ManagerState, InstallCompleteIsAnnouncedOnEveryStep)
{
    auto manager = mSetup.MakeManager(mServer.BaseUrl());
    manager->mQueryServer = false;
    manager->AddProduct(WindowDescriptor("ABC"));
    Recorder events(*manager);
    manager->mProducts.at(kKey).mInstaller.SetStatus(kStatusInstallComplete);
    manager->UpdateProductStates();
    manager->UpdateProductStates();
    EXPECT_EQ((std::vector<std::string>{"changed ABC install complete", "changed ABC install complete"}),
              events.mEvents);
}

} // namespace
