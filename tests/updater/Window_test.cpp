#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "updater/GuiTestUtil.h"
#include "basictools/ScrambledConstants.h"
#include "platform/Authorization.h"
#include "platform/Shell.h"
#include "platform/Xpc.h"
#include "support/HelperDouble.h"
#include "support/StandIns.h"
#include "support/TempDir.h"
#include "support/TestServer.h"
#include "support/ZipFixture.h"
#include "updatemanager/src/download/FileChecks.h"
#include "updater/UpdaterLookAndFeel.h"
#include "updater/UpdaterWindow.h"

using Velmora::Updater::ComputeDownloadFraction;
using Velmora::Updater::UpdaterWindow;
namespace um = Velmora::UpdateManager;
namespace fs = std::filesystem;

namespace {

const char* const kSku = "velmora-window-test";

std::string ResourcesPath()
{
    return std::string("/api/resources/soft/") + kSku + "/mac/latest?architecture=intel";
}

std::string ResourcesJson(const std::string& permalink, const std::string& md5, std::uint64_t size)
{
    return std::string("{\"resources\":[{\"product_sku\":\"") + kSku + "\",\"permalink\":\"" + permalink +
           "\",\"version\":\"2.0.0\",\"resources_site_link\":\"http://127.0.0.1/p\",\"size\":" + std::to_string(size) +
           ",\"checksum\":\"" + md5 + "\"}]}";
}

// Runs the message loop until the condition holds, the loop is asked to quit, or the time is up.
bool PumpUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        if (!juce::MessageManager::getInstance()->runDispatchLoopUntil(50))
            return condition();
    }
    return true;
}

// The window with its quit request recorded instead of stopping the message loop, so that the
// tests of one program can share the loop. It also notes when the update was first seen finished
// and when the first quit request came, and can look at the screen at that request.
class RecordingWindow : public UpdaterWindow
{
public:
    using Clock = std::chrono::steady_clock;
    using UpdaterWindow::UpdaterWindow;

    void closeButtonPressed() override
    {
        if (quitRequests++ == 0)
        {
            firstQuitAt = Clock::now();
            if (onFirstQuit)
                onFirstQuit();
        }
    }
    void OnEvent(const um::ProductChangedEvent& event) override
    {
        UpdaterWindow::OnEvent(event);
        NoteFinished();
    }
    void timerCallback() override
    {
        UpdaterWindow::timerCallback();
        NoteFinished();
    }

    int quitRequests = 0;
    std::function<void()> onFirstQuit;
    Clock::time_point finishedAt{};
    Clock::time_point firstQuitAt{};

private:
    void NoteFinished()
    {
        if (IsFinished() && finishedAt == Clock::time_point{})
            finishedAt = Clock::now();
    }
};

// The panel's message area as the X server shows it now, against the message label drawn with the
// given text over the window's background. Answers how many of its pixels differ (-1 when the
// screen could not be read); the screenshot is kept under the name given.
int MessagePixelsDifferingOnScreen(UpdaterWindow& window, const juce::String& text, const std::string& screenshot)
{
    const juce::Label& shown = window.GetPanel().GetMessageLabel();
    const juce::Rectangle<int> area = shown.getScreenBounds();
    const std::string path = testsupport::SaveScreenshot(screenshot);
    if (path.empty())
        return -1;
    const juce::Image screen = juce::ImageFileFormat::loadFrom(juce::File(path));
    if (!screen.isValid() || !screen.getBounds().contains(area))
        return -1;

    juce::Label probe;
    probe.setFont(shown.getFont());
    probe.setJustificationType(shown.getJustificationType());
    probe.setBorderSize(shown.getBorderSize());
    probe.setSize(area.getWidth(), area.getHeight());
    probe.setText(text, juce::dontSendNotification);
    juce::Image reference(juce::Image::RGB, area.getWidth(), area.getHeight(), true);
    {
        juce::Graphics g(reference);
        g.fillAll(window.getBackgroundColour());
        probe.paintEntireComponent(g, false);
    }
    {
        juce::File file(testsupport::ScreenshotFolder() + "/" + screenshot + "_reference.png");
        file.deleteFile();
        juce::FileOutputStream out(file);
        juce::PNGImageFormat png;
        if (out.openedOk())
            png.writeImageToStream(reference, out);
    }

    // The bar's top rows lie over the label's area; they are the bar's.
    juce::ProgressBar& bar = window.GetPanel().GetProgressBar();
    const juce::Rectangle<int> covered = bar.isVisible() ? bar.getScreenBounds() : juce::Rectangle<int>();
    int differing = 0;
    for (int y = 0; y < area.getHeight(); ++y)
        for (int x = 0; x < area.getWidth(); ++x)
            if (!covered.contains(area.getX() + x, area.getY() + y) &&
                testsupport::Rgb(screen, area.getX() + x, area.getY() + y) != testsupport::Rgb(reference, x, y))
                ++differing;
    return differing;
}

class WindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        juce::LookAndFeel::setDefaultLookAndFeel(&laf);
        downloads = folder.MakeDir("download");
        ::setenv("UPDATER_DOWNLOAD_DIR", downloads.c_str(), 1);
        // The shared folder exists, so installs need no helper command.
        Velmora::Platform::SetSharedFolder(folder.MakeDir("shared"));
        Velmora::Platform::SetMountBase(folder.File("volumes"));
        Velmora::Platform::Xpc::SetServiceSocketFolder(folder.MakeDir("xpc"));
    }

    void TearDown() override
    {
        window.reset();
        ::unsetenv("UPDATER_DOWNLOAD_DIR");
        Velmora::Platform::SetSharedFolder("");
        Velmora::Platform::SetMountBase("");
        Velmora::Platform::Xpc::SetServiceSocketFolder("");
        testsupport::ResetShellLayer();
        Velmora::Platform::SetHelperInstallCommand("");
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    }

    // Serves the installer file at /<name> and the resources answer for it.
    void Serve(const std::string& name, const std::string& path, const std::string& md5 = std::string())
    {
        server.AddFile("/" + name, path);
        server.AddJson(ResourcesPath(),
                       ResourcesJson(server.Url("/" + name), md5.empty() ? um::ComputeFileChecksum(path) : md5,
                                     (std::uint64_t)um::GetFileSize(path)));
    }

    std::string MakeZip()
    {
        const std::string zip = folder.File("files/sample.zip");
        fs::create_directories(folder.File("files"));
        testsupport::WriteZip(zip, testsupport::PlainEntries({{"Sample/VERSION", "2.0.0\n"},
                                                              {"Sample/payload.bin", std::string(200000, 'x')}}));
        return zip;
    }

    void StartWindow(const std::string& server, const std::string& affinity = std::string())
    {
        window = std::make_unique<RecordingWindow>(kSku, server, affinity);
        window->onStartFailed = [this] { ++startFailures; };
        window->Start();
    }

    std::string Message() const { return window->GetPanel().GetMessageLabel().getText().toStdString(); }

    testsupport::TempDir folder{"updater-window"};
    std::string downloads;
    testsupport::TestServer server;
    Velmora::Updater::UpdaterLookAndFeel laf;
    std::unique_ptr<RecordingWindow> window;
    int startFailures = 0;
};

} // namespace

TEST(DownloadFraction, SingleFileAndItemList)
{
    um::BackgroundDownloader downloader;
    downloader.mCurrentIndex = -1;
    downloader.mProgress = 0.375;
    EXPECT_DOUBLE_EQ(ComputeDownloadFraction(downloader), 0.375);

    downloader.mDownloadList = {um::BackgroundDownloader::Data("u1", "d1", "", 100, 0, "a"),
                                um::BackgroundDownloader::Data("u2", "d2", "", 200, 0, "b"),
                                um::BackgroundDownloader::Data("u3", "d3", "", 700, 0, "c")};
    downloader.mTotalSize = 1000;
    downloader.mCurrentIndex = 1;
    downloader.mProgress = 0.5;
    EXPECT_DOUBLE_EQ(ComputeDownloadFraction(downloader), 0.2);

    downloader.mCurrentIndex = 0;
    downloader.mProgress = 0.0;
    EXPECT_DOUBLE_EQ(ComputeDownloadFraction(downloader), 0.0);

    downloader.mCurrentIndex = 2;
    downloader.mProgress = 1.0;
    EXPECT_DOUBLE_EQ(ComputeDownloadFraction(downloader), 1.0);

    // Nothing to divide by: a bar without a fraction rather than not-a-number.
    downloader.mTotalSize = 0;
    EXPECT_DOUBLE_EQ(ComputeDownloadFraction(downloader), -1.0);
}

TEST_F(WindowTest, ConstructionPicksServerAndAffinityHeader)
{
    UpdaterWindow defaults(kSku, "", "");
    EXPECT_EQ(defaults.GetManager().mServerUrl, Velmora::Scrambled::DefaultServerAddress());
    EXPECT_TRUE(defaults.GetManager().mRequestHeaders.empty());
    EXPECT_EQ(defaults.GetManager().GetDownloadDir(), downloads);
    EXPECT_EQ(defaults.getName(), "Auto Update");
    EXPECT_EQ(defaults.GetProductKey(), um::ProductKey(kSku, "soft"));
    EXPECT_FALSE(defaults.relaunchProduct);
    EXPECT_FALSE(defaults.updateInstalled);
    EXPECT_FALSE(defaults.IsFinished());
    EXPECT_FALSE(defaults.isVisible());

    UpdaterWindow withAffinity(kSku, "http://127.0.0.1:1", "beta");
    EXPECT_EQ(withAffinity.GetManager().mServerUrl, "http://127.0.0.1:1");
    EXPECT_EQ(withAffinity.GetManager().mRequestHeaders,
              (um::RequestHeaders{{Velmora::Scrambled::AffinityHeaderName(), "beta"}}));
}

TEST_F(WindowTest, UnreachableServerFailsTheStartWithoutAWindow)
{
    testsupport::TestServer closed;
    const std::string url = closed.BaseUrl();
    closed.Stop();
    StartWindow(url);
    EXPECT_EQ(startFailures, 1);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->relaunchProduct);
}

TEST_F(WindowTest, ProductUnknownToTheServerFailsTheStart)
{
    server.AddJson(ResourcesPath(), "{\"resources\":[]}");
    StartWindow(server.BaseUrl());
    EXPECT_EQ(startFailures, 1);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(WindowTest, ZipUpdateInstallsAndAsksForTheRelaunch)
{
    const std::string zip = MakeZip();
    Serve("sample.zip", zip);
    StartWindow(server.BaseUrl(), "beta");
    ASSERT_EQ(startFailures, 0);

    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isAlwaysOnTop());
    EXPECT_EQ(window->getTitleBarHeight(), 46);
    EXPECT_FALSE(window->isUsingNativeTitleBar());
    EXPECT_EQ(window->getBackgroundColour().getARGB(), 0xfff7f7f7u);
    EXPECT_EQ(window->GetPanel().getWidth(), 500);
    EXPECT_EQ(window->GetPanel().getHeight(), 120);
    EXPECT_GE(window->GetPanel().getY(), 46);
    EXPECT_EQ(Message(), "Downloading latest version...");
    ASSERT_NE(window->getCloseButton(), nullptr);
    EXPECT_EQ(window->getCloseButton()->getName(), "close");

    ASSERT_TRUE(PumpUntil([&] { return window->IsFinished(); }, 30000)) << Message();
    EXPECT_TRUE(window->relaunchProduct);
    EXPECT_TRUE(window->updateInstalled);
    EXPECT_TRUE(window->IsInstallLaunched());
    EXPECT_GE(window->quitRequests, 1); // at once, on "install complete"
    EXPECT_TRUE(fs::exists(downloads + "/Sample/VERSION"));
    EXPECT_FALSE(fs::exists(downloads + "/sample.zip"));
    EXPECT_FALSE(fs::exists(downloads + "/sample.zip.confirm"));

    const auto requests = server.RequestsFor(std::string("/api/resources/soft/") + kSku + "/mac/latest");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().Header(Velmora::Scrambled::AffinityHeaderName()), "beta");
}

TEST_F(WindowTest, WrongChecksumEndsInUpdateFailedWithRelaunch)
{
    const std::string zip = MakeZip();
    Serve("sample.zip", zip, "0123456789abcdef0123456789abcdef");
    StartWindow(server.BaseUrl());
    ASSERT_EQ(startFailures, 0);

    // What the user sees when the window asks to go: the screen at that moment.
    int failedTextDiff = -2;
    int downloadingTextDiff = -2;
    std::string messageAtQuit;
    window->onFirstQuit = [&] {
        messageAtQuit = Message();
        failedTextDiff = MessagePixelsDifferingOnScreen(*window, "Update failed.", "window_update_failed");
        downloadingTextDiff =
            MessagePixelsDifferingOnScreen(*window, "Downloading latest version...", "window_update_failed_again");
    };

    ASSERT_TRUE(PumpUntil([&] { return window->IsFinished(); }, 30000)) << Message();
    EXPECT_EQ(Message(), "Update failed.");
    EXPECT_TRUE(window->relaunchProduct);
    EXPECT_FALSE(window->updateInstalled);
    EXPECT_FALSE(window->IsInstallLaunched());
    EXPECT_EQ(window->GetPanel().GetProgress(), 0.0);

    // The window stays for about two seconds, then asks to quit on every tick until it is gone.
    ASSERT_TRUE(PumpUntil([&] { return window->quitRequests >= 2; }, 15000));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(window->firstQuitAt - window->finishedAt).count(),
              1800);
    EXPECT_EQ(messageAtQuit, "Update failed.");
    ASSERT_GE(failedTextDiff, 0) << "the screen could not be read";
    ASSERT_GE(downloadingTextDiff, 0) << "the screen could not be read";
    const int area = window->GetPanel().GetMessageLabel().getWidth() * window->GetPanel().GetMessageLabel().getHeight();
    EXPECT_LE(failedTextDiff, area / 100) << "the screen does not show \"Update failed.\"";
    EXPECT_GT(downloadingTextDiff, 100) << "the comparison does not tell the two messages apart";
    EXPECT_TRUE(window->isVisible());
}

// A download given up ("Update failed." after the sixth break in a row, whether the server breaks
// every answer or is gone after the first) leaves nothing of itself in the download folder: a part
// that filled a disk would keep it full until the next run.
TEST_F(WindowTest, GivenUpDownloadLeavesNoPartBehind)
{
    const std::string zip = MakeZip();
    for (const bool serverGone : {false, true})
    {
        SCOPED_TRACE(serverGone ? "the server gone" : "every answer broken");
        testsupport::TestServer files;
        testsupport::RouteOptions broken;
        // Each resumed answer brings less than it fetches again: the file is never whole.
        if (!serverGone)
            broken.mCloseAfterBytes = 40000;
        files.AddFile("/sample.zip", zip, broken);
        if (serverGone)
            files.HoldBody("/sample.zip", 100000);
        server.AddJson(ResourcesPath(), ResourcesJson(files.Url("/sample.zip"), um::ComputeFileChecksum(zip),
                                                      (std::uint64_t)um::GetFileSize(zip)));
        StartWindow(server.BaseUrl());
        ASSERT_EQ(startFailures, 0);
        const std::string part = downloads + "/sample.zip";
        if (serverGone)
        {
            ASSERT_TRUE(files.WaitUntilHeld("/sample.zip", 1, 30000));
            files.Stop();
        }
        ASSERT_TRUE(PumpUntil([&] { return window->IsFinished(); }, 60000)) << Message();
        EXPECT_EQ(Message(), "Update failed.");
        EXPECT_EQ(window->GetDownloadRetryCount(), 6);
        EXPECT_EQ(files.RequestsFor("/sample.zip").size(), serverGone ? 1u : 6u);
        EXPECT_FALSE(fs::exists(part));
        EXPECT_FALSE(fs::exists(part + ".confirm"));
        window.reset();
    }
}

TEST_F(WindowTest, DamagedZipOffersTheInteractiveInstallOnce)
{
    fs::create_directories(folder.File("files"));
    const std::string zip = folder.WriteFile("files/broken.zip", std::string(50000, 'z'));
    Serve("broken.zip", zip);
    StartWindow(server.BaseUrl());
    ASSERT_EQ(startFailures, 0);

    auto& panel = window->GetPanel();
    ASSERT_TRUE(PumpUntil([&] { return panel.GetQuitButton().isVisible(); }, 30000)) << Message();
    EXPECT_EQ(Message(), "Install failed.");
    EXPECT_TRUE(panel.GetLaunchInstallerButton().isVisible());
    EXPECT_FALSE(panel.GetProgressBar().isVisible());
    EXPECT_FALSE(window->IsFinished());
    EXPECT_FALSE(window->relaunchProduct);
    testsupport::PumpMessages(300);
    EXPECT_FALSE(testsupport::SaveScreenshot("window_install_failed").empty());

    // "Launch Installer": the product is asked for again and an interactive install is requested.
    const std::size_t before = server.RequestCount();
    window->OnLaunchInstaller();
    EXPECT_GT(server.RequestCount(), before);
    const std::uint32_t status = window->GetManager().GetProduct(window->GetProductKey()).mInstaller.mProductStatus;
    EXPECT_EQ(status, (std::uint32_t)um::kStatusInstallerStart);
    EXPECT_FALSE(window->isAlwaysOnTop());

    // A second press while that install waits is ignored: no new request, the status is left alone.
    const std::size_t afterFirst = server.RequestCount();
    window->OnLaunchInstaller();
    EXPECT_EQ(server.RequestCount(), afterFirst);
    EXPECT_EQ((std::uint32_t)window->GetManager().GetProduct(window->GetProductKey()).mInstaller.mProductStatus,
              (std::uint32_t)um::kStatusInstallerStart);

    // The archive is still damaged: the window comes back to "Install failed.". The job's "error"
    // lasts only until the refresh that follows it, so wait for the job to be taken back instead.
    ASSERT_TRUE(PumpUntil(
        [&] {
            const auto& installer = window->GetManager().GetProduct(window->GetProductKey()).mInstaller;
            const std::uint32_t s = installer.mProductStatus;
            return !installer.mBusy && s != um::kStatusInstallerStart && s != um::kStatusInstallInProgress;
        },
        30000))
        << "status " << window->GetManager().GetProduct(window->GetProductKey()).mInstaller.mProductStatus;
    testsupport::PumpMessages(200);
    EXPECT_EQ(Message(), "Install failed.");
    EXPECT_FALSE(window->IsFinished());

    // "Quit" quits without asking for the relaunch.
    EXPECT_EQ(window->quitRequests, 0);
    panel.GetQuitButton().triggerClick();
    testsupport::PumpMessages(200);
    EXPECT_GE(window->quitRequests, 1);
    EXPECT_FALSE(window->relaunchProduct);
    EXPECT_FALSE(window->updateInstalled);
}

// The install helper refuses the package and the interactive run fails too: "install error" after
// the launch, so the window offers the two buttons instead of waiting for ever.
TEST_F(WindowTest, RefusedSilentInstallAndFailedInteractiveRunOfferTheButtons)
{
    fs::create_directories(folder.File("files"));
    const std::string pkg = folder.WriteFile("files/Sample.pkg", std::string(40000, 'p'));
    Serve("Sample.pkg", pkg);
    testsupport::StandIns standIns(folder.MakeDir("standins"));
    Velmora::Platform::SetOpenProgram(standIns.Write("open", {{"STANDIN_STATUS", "1"}}));
    Velmora::Platform::SetHelperInstallCommand("true");
    testsupport::HelperDouble helper(testsupport::HelperDouble::XpcSocketPath("com.Velmora.InstallHelper"));
    helper.SetReply("GETVERSION", "1.0.0");
    helper.SetReply("INSTALL", "install failed");
    ASSERT_TRUE(helper.Start());

    testing::internal::CaptureStdout();
    StartWindow(server.BaseUrl());
    ASSERT_EQ(startFailures, 0);
    auto& panel = window->GetPanel();
    const bool buttonsShown = PumpUntil([&] { return panel.GetQuitButton().isVisible(); }, 60000);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(buttonsShown) << Message() << "; stdout: " << out;

    EXPECT_EQ(Message(), "Install failed.");
    EXPECT_TRUE(panel.GetLaunchInstallerButton().isVisible());
    EXPECT_FALSE(panel.GetProgressBar().isVisible());
    EXPECT_EQ(panel.GetProgress(), 0.0);
    EXPECT_FALSE(window->IsFinished());
    EXPECT_FALSE(window->relaunchProduct);
    EXPECT_EQ(out.find("Update status not handled: 12"), std::string::npos) << out;
    EXPECT_EQ((std::uint32_t)window->GetManager().GetProduct(window->GetProductKey()).mInstaller.mProductStatus,
              (std::uint32_t)um::kStatusInstallError);
    bool installAsked = false;
    for (const std::string& text : helper.MessageTexts())
        installAsked = installAsked || text.rfind("INSTALL ", 0) == 0;
    EXPECT_TRUE(installAsked) << "the helper was not asked to install";
    EXPECT_EQ(standIns.CallsOf("open").size(), 1u); // the interactive retry of the silent run
    testsupport::PumpMessages(300);
    EXPECT_FALSE(testsupport::SaveScreenshot("window_install_error").empty());

    // "Launch Installer" runs the installer interactively; it fails again and the buttons stay.
    window->OnLaunchInstaller();
    EXPECT_FALSE(window->isAlwaysOnTop());
    ASSERT_TRUE(PumpUntil(
        [&] {
            const auto& installer = window->GetManager().GetProduct(window->GetProductKey()).mInstaller;
            return standIns.CallsOf("open").size() >= 2 && !installer.mBusy &&
                   installer.mProductStatus == um::kStatusInstallError;
        },
        30000));
    testsupport::PumpMessages(200);
    EXPECT_EQ(Message(), "Install failed.");
    EXPECT_TRUE(panel.GetQuitButton().isVisible());
    EXPECT_FALSE(window->IsFinished());

    // "Quit" quits without asking for the relaunch.
    panel.GetQuitButton().triggerClick();
    testsupport::PumpMessages(200);
    EXPECT_GE(window->quitRequests, 1);
    EXPECT_FALSE(window->relaunchProduct);
    EXPECT_FALSE(window->updateInstalled);
}

// The helper takes the package and goes away without answering: it may still be installing, so
// nothing is run again by itself; the window offers the two buttons and the user decides.
TEST_F(WindowTest, UnconfirmedSilentInstallOffersTheButtonsWithoutRunningAgain)
{
    fs::create_directories(folder.File("files"));
    const std::string pkg = folder.WriteFile("files/Sample.pkg", std::string(40000, 'p'));
    Serve("Sample.pkg", pkg);
    testsupport::StandIns standIns(folder.MakeDir("standins"));
    Velmora::Platform::SetOpenProgram(standIns.Write("open"));
    Velmora::Platform::SetHelperInstallCommand("true");
    testsupport::HelperDouble helper(testsupport::HelperDouble::XpcSocketPath("com.Velmora.InstallHelper"));
    helper.SetReply("GETVERSION", "1.0.0");
    helper.SetDrop("INSTALL");
    ASSERT_TRUE(helper.Start());

    StartWindow(server.BaseUrl());
    ASSERT_EQ(startFailures, 0);
    auto& panel = window->GetPanel();
    ASSERT_TRUE(PumpUntil([&] { return panel.GetQuitButton().isVisible(); }, 60000)) << Message();

    EXPECT_EQ(Message(), "Install failed.");
    EXPECT_TRUE(panel.GetLaunchInstallerButton().isVisible());
    EXPECT_FALSE(window->IsFinished());
    EXPECT_FALSE(window->relaunchProduct);
    EXPECT_EQ((std::uint32_t)window->GetManager().GetProduct(window->GetProductKey()).mInstaller.mProductStatus,
              (std::uint32_t)um::kStatusInstallError);
    std::size_t installs = 0;
    for (const std::string& text : helper.MessageTexts())
        installs += text.rfind("INSTALL ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(installs, 1u);
    EXPECT_TRUE(standIns.CallsOf("open").empty());
}

// Each status of a product change, fed to the window by hand: the timer and the subscription are
// stopped, so only these calls reach it.
TEST_F(WindowTest, ProductChangesFollowTheStatusTable)
{
    const std::string zip = MakeZip();
    Serve("sample.zip", zip);
    StartWindow(server.BaseUrl());
    ASSERT_EQ(startFailures, 0);
    window->Stop();

    auto& installer = window->GetManager().mProducts.at(window->GetProductKey()).mInstaller;
    auto& panel = window->GetPanel();
    const um::ProductChangedEvent event{window->GetProductKey()};
    auto feed = [&](um::ProductStatus status) {
        installer.SetStatus(status);
        window->OnEvent(event);
    };

    // An unhandled status is written without a line end and changes nothing.
    panel.SetMessage("unchanged");
    testing::internal::CaptureStdout();
    feed(um::kStatusInstallError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Update status not handled: 12");
    EXPECT_EQ(Message(), "unchanged");
    EXPECT_FALSE(window->IsFinished());
    EXPECT_FALSE(window->IsInstallLaunched());

    // The first "installer available" launches the install; a second one changes nothing.
    feed(um::kStatusInstallerAvailable);
    EXPECT_TRUE(window->IsInstallLaunched());
    EXPECT_EQ(Message(), "Install in progress...");
    EXPECT_EQ(panel.GetProgress(), -1.0);
    panel.SetMessage("unchanged");
    feed(um::kStatusInstallerAvailable);
    EXPECT_EQ(Message(), "unchanged");

    installer.mInstallProgress = 0.5;
    feed(um::kStatusInstallInProgress);
    EXPECT_EQ(Message(), "Install in progress...");
    EXPECT_EQ(panel.GetProgress(), 0.5);

    // Once the install was launched, "install error" is a failed install like the two below.
    testing::internal::CaptureStdout();
    feed(um::kStatusInstallError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Message(), "Install failed.");
    EXPECT_EQ(panel.GetProgress(), 0.0);
    EXPECT_TRUE(panel.GetQuitButton().isVisible());
    EXPECT_TRUE(panel.GetLaunchInstallerButton().isVisible());
    EXPECT_FALSE(panel.GetProgressBar().isVisible());
    EXPECT_FALSE(window->IsFinished());
    EXPECT_FALSE(window->relaunchProduct);

    // After the install was launched an error offers the two buttons and ends nothing.
    panel.SetMessage("unchanged");
    panel.SetProgress(0.5);
    feed(um::kStatusDownloadError);
    EXPECT_EQ(Message(), "Install failed.");
    EXPECT_EQ(panel.GetProgress(), 0.0);
    EXPECT_TRUE(panel.GetQuitButton().isVisible());
    EXPECT_FALSE(panel.GetProgressBar().isVisible());
    EXPECT_FALSE(window->IsFinished());
    EXPECT_FALSE(window->relaunchProduct);

    // Five pauses or interruptions in a row are retried, each holding the thread for 200 ms;
    // progress resets the count; the sixth in a row ends the update.
    feed(um::kStatusDownloadInProgress);
    EXPECT_EQ(window->GetDownloadRetryCount(), 0);
    EXPECT_EQ(Message(), "Downloading latest version...");
    const auto before = std::chrono::steady_clock::now();
    for (int i = 1; i <= 5; ++i)
    {
        feed(i % 2 ? um::kStatusDownloadInterrupted : um::kStatusDownloadPaused);
        EXPECT_EQ(window->GetDownloadRetryCount(), i);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(5 * 200));
    EXPECT_FALSE(window->IsFinished());
    feed(um::kStatusUpdateNeeded);
    EXPECT_EQ(window->GetDownloadRetryCount(), 0);
    for (int i = 1; i <= 5; ++i)
        feed(um::kStatusDownloadInterrupted);
    EXPECT_FALSE(window->IsFinished());
    feed(um::kStatusDownloadInterrupted);
    EXPECT_EQ(window->GetDownloadRetryCount(), 6);
    EXPECT_EQ(Message(), "Update failed.");
    EXPECT_EQ(panel.GetProgress(), 0.0);
    EXPECT_TRUE(window->IsFinished());
    EXPECT_TRUE(window->relaunchProduct);
    EXPECT_FALSE(window->updateInstalled);

    // "install complete" marks the update installed and asks to quit at once.
    const int quits = window->quitRequests;
    feed(um::kStatusInstallComplete);
    EXPECT_TRUE(window->updateInstalled);
    EXPECT_TRUE(window->relaunchProduct);
    EXPECT_EQ(window->quitRequests, quits + 1);

    // A product gone from the manager is a failed update.
    window->GetManager().mProducts.erase(window->GetProductKey());
    panel.SetMessage("unchanged");
    testing::internal::CaptureStdout();
    window->OnEvent(event);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("Error: Product ") + kSku + " not found");
    EXPECT_EQ(Message(), "Update failed.");
}
