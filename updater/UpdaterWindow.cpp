/*
 * Drives one product's update through an UpdateManager and shows it in an UpdaterPanel. Start
 * locks the download folder, registers the product, launches its download and starts a 50 ms
 * timer; status then arrives both through OnEvent and timerCallback, which also advances the
 * manager. An available installer starts the install once, and completion quits with
 * relaunchProduct and updateInstalled set. A failure before the install shows "Update failed." for
 * a while before quitting; one during it reveals the panel's buttons for an interactive install
 * through OnLaunchInstaller.
 */
#include "updater/UpdaterWindow.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "basictools/Log.h"
#include "basictools/ScrambledConstants.h"

namespace Velmora {
namespace Updater {

using UpdateManager::ProductStatus;

namespace {
const juce::uint32 kWindowColour = 0xffd3d3d3;
const juce::uint32 kStartedWindowColour = 0xfff7f7f7;
const int kPanelWidth = 500;
const int kPanelHeight = 120;
const int kTitleBarHeight = 46;
const int kTimerPeriodMs = 50;
const std::int32_t kMaxDownloadRetries = 5;
// How long "Update failed." stays on screen before the window closes and the product is relaunched.
const auto kFailureShownFor = std::chrono::milliseconds(2000);

const char* const kDownloading = "Downloading latest version...";
const char* const kInstalling = "Install in progress...";
const char* const kUpdateFailed = "Update failed.";
const char* const kInstallFailed = "Install failed.";
} // namespace

double ComputeDownloadFraction(const UpdateManager::BackgroundDownloader& inDownloader)
{
    const std::int32_t index = inDownloader.mCurrentIndex.load();
    // An index of -1 takes the downloader's own progress as the whole fraction.
    if (index == -1)
        return inDownloader.mProgress.load();

    const auto& items = inDownloader.mDownloadList;
    // With nothing to divide by the bar shows no fraction.
    if (inDownloader.mTotalSize <= 0)
        return -1.0;

    // Otherwise finished items count fully and the current one by its progress: sizes 100 and 300,
    // total 400, index 1 at 0.5 give (100 + 150) / 400 = 0.625.
    double done = 0.0;
    // Any other negative index counts as 0; an index past the list adds only the items it has.
    const std::size_t current = index < 0 ? 0 : (std::size_t)index;
    for (std::size_t i = 0; i < current && i < items.size(); ++i)
        done += (double)items[i].mExpectedSize;
    if (current < items.size())
        done += (double)items[current].mExpectedSize * inDownloader.mProgress.load();
    return done / (double)inDownloader.mTotalSize;
}

UpdaterWindow::SecondaryWindow::SecondaryWindow()
    : juce::DocumentWindow("Log window", juce::Colour(0xffffffff), juce::DocumentWindow::allButtons, true)
{}

void UpdaterWindow::SecondaryWindow::closeButtonPressed()
{
    // Closing the log window only hides it.
    setVisible(false);
}

namespace {
std::string ServerOrDefault(const std::string& inServer)
{
    // An empty --server falls back to the built-in default address.
    return inServer.empty() ? Velmora::Scrambled::DefaultServerAddress() : inServer;
}
} // namespace

UpdaterWindow::UpdaterWindow(const std::string& inSku, const std::string& inServer, const std::string& inAffinity)
    : juce::DocumentWindow("Auto Update", juce::Colour(kWindowColour), juce::DocumentWindow::closeButton, true),
      panel(
          "main", [this] { OnLaunchInstaller(); }, [this] { closeButtonPressed(); }),
      manager(std::string(), ServerOrDefault(inServer), "mac", 0, UpdateManager::RequestHeaders()), finished(false),
      productKey(inSku, "soft"), installLaunched(false), downloadRetryCount(0)
{
    // shutdown reads both flags, so they start false before Start runs.
    relaunchProduct = false;
    updateInstalled = false;

    // The affinity header is sent only when an affinity was given; it replaces the headers passed
    // to the manager.
    if (!inAffinity.empty())
        manager.mRequestHeaders = UpdateManager::RequestHeaders{{Velmora::Scrambled::AffinityHeaderName(), inAffinity}};
}

UpdaterWindow::~UpdaterWindow()
{
    // The timer and listener go first, so no callback reaches a window being torn down.
    stopTimer();
    manager.RemoveListener(static_cast<IEventListener<UpdateManager::ProductChangedEvent>*>(this));
    clearContentComponent();
    // The manager, destroyed after this, waits for a running download or install (an install can
    // take many minutes): the window leaves the screen now rather than stay there frozen.
    setVisible(false);
    removeFromDesktop();
}

void UpdaterWindow::closeButtonPressed()
{
    juce::JUCEApplication::quit();
}

void UpdaterWindow::FailStart()
{
    // The folder is unlocked before either way out; a set onStartFailed replaces the exit.
    manager.UnlockDownloadFolder();
    if (onStartFailed)
    {
        onStartFailed();
        return;
    }
    std::cout.flush();
    std::exit(1);
}

void UpdaterWindow::Start()
{
    panel.setBounds(0, 0, kPanelWidth, kPanelHeight);
    setBackgroundColour(juce::Colour(kStartedWindowColour));
    // Each start gets a fresh set of download retries.
    downloadRetryCount = 0;

    // Before anything looks at the folder: another updater's files there are its own.
    if (!manager.LockDownloadFolder())
        return FailStart();
    manager.AddProduct(UpdateManager::ProductDescriptor(productKey, productKey.mSku, "0.0", std::string()));
    manager.AddListener(static_cast<IEventListener<UpdateManager::ProductChangedEvent>*>(this));

    try
    {
        // An unknown or error status right after adding, a refused launch, or a product the
        // manager lacks each ends the start.
        const std::uint32_t status = manager.GetProduct(productKey).mInstaller.mProductStatus.load();
        if (status == UpdateManager::kStatusUnknown || status == UpdateManager::kStatusError)
            return FailStart();
        if (!manager.LaunchDownload(productKey, UpdateManager::kLaunchRestart, std::string(), std::string()))
            return FailStart();
    }
    catch (const std::out_of_range&)
    {
        return FailStart();
    }

    panel.SetMessage(kDownloading);

    setUsingNativeTitleBar(false);
    setTitleBarHeight(kTitleBarHeight);
    if (juce::Button* close = getCloseButton())
        close->setLookAndFeel(&juce::LookAndFeel::getDefaultLookAndFeel());
    centreWithSize(panel.getWidth(), panel.getHeight());
    setTitleBarTextCentred(true);
    setVisible(true);
    // Non-owned because the panel is a member; the destructor detaches it with
    // clearContentComponent.
    setContentNonOwned(&panel, true);
    toFront(true);
    setAlwaysOnTop(true);
    startTimer(kTimerPeriodMs);
}

void UpdaterWindow::Stop()
{
    stopTimer();
    manager.RemoveListener(static_cast<IEventListener<UpdateManager::ProductChangedEvent>*>(this));
}

void UpdaterWindow::ShowProductMissing()
{
    // No line feed follows, and FailUpdate then shows the failure as for any other.
    std::cout << "Error: Product " << productKey.mSku << " not found";
    std::cout.flush();
    FailUpdate();
}

void UpdaterWindow::FailUpdate()
{
    panel.SetProgress(0.0);
    panel.SetMessage(kUpdateFailed);
    finished = true;
    relaunchProduct = true;
    // Quitting in this tick would take the window away before it is repainted: the last frame
    // would still read as a download that went well.
    if (!failureShownUntil)
    {
        // A download given up leaves nothing behind: a part that filled the disk would keep it full.
        manager.CancelDownload(productKey);
        // Only the first failure cancels and sets the deadline; later calls rewrite the message,
        // so the delay counts from the first failure.
        failureShownUntil = std::chrono::steady_clock::now() + kFailureShownFor;
    }
}

void UpdaterWindow::FailInstall()
{
    panel.SetProgress(0.0);
    panel.SetMessage(kInstallFailed);
    // Unlike FailUpdate this leaves finished false: the window stays open with the buttons until
    // the user acts.
    panel.ShowButtons(true);
}

bool UpdaterWindow::IsFailureShown() const
{
    // Without a deadline it answers true, so a finish with no failure closes at once.
    return !failureShownUntil || std::chrono::steady_clock::now() >= *failureShownUntil;
}

void UpdaterWindow::OnEvent(const UpdateManager::ProductChangedEvent& /*event*/)
{
    try
    {
        const UpdateManager::ProductData& product = manager.GetProduct(productKey);
        const std::uint32_t status = product.mInstaller.mProductStatus.load();

        CLog::Log("download", kLogInfo, "ProductChangedEvent caught into UpdaterWindow for product:", productKey.mSku,
                  " status:", UpdateManager::ProductStatusToString(status));

        switch (status)
        {
        case UpdateManager::kStatusUpdateNeeded:
        case UpdateManager::kStatusDownloadInProgress:
            // Any progress resets the count, so only consecutive retries count towards the limit.
            downloadRetryCount = 0;
            panel.SetMessage(kDownloading);
            ShowDownloadProgress(product);
            break;
        case UpdateManager::kStatusDownloadPaused:
        case UpdateManager::kStatusDownloadInterrupted:
            RetryDownload();
            break;
        case UpdateManager::kStatusDownloadError:
        case UpdateManager::kStatusError:
        case UpdateManager::kStatusInstallError:
            // An install error before our launch is printed as unhandled instead of ending the
            // update.
            if (!EndOnError(status))
                ReportUnhandled(status);
            break;
        case UpdateManager::kStatusInstallerAvailable:
            StartInstall();
            break;
        case UpdateManager::kStatusInstallInProgress:
            panel.SetMessage(kInstalling);
            panel.SetProgress(product.mInstaller.mInstallProgress.load());
            break;
        case UpdateManager::kStatusInstallComplete:
            FinishInstalled();
            break;
        default:
            ReportUnhandled(status);
            break;
        }
    }
    catch (const std::out_of_range&)
    {
        // A product missing from the manager counts as a failed update.
        ShowProductMissing();
    }
}

void UpdaterWindow::RetryDownload()
{
    // Compared before the increment: calls with 0 to 4 earlier retries relaunch, five in all, and
    // the sixth fails the update.
    const std::int32_t retries = downloadRetryCount++;
    if (retries >= kMaxDownloadRetries)
        return FailUpdate();
    manager.LaunchDownload(productKey, 0, std::string(), std::string());
    // The calling thread pauses 200 ms after each relaunch.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

bool UpdaterWindow::EndOnError(std::uint32_t inStatus)
{
    // Before the launch nothing of ours ran: an install error is not the install's failure.
    if (inStatus == UpdateManager::kStatusInstallError && !installLaunched)
        return false;
    FailAfterError();
    return true;
}

void UpdaterWindow::ShowDownloadProgress(const UpdateManager::ProductData& inProduct)
{
    // Without a downloader the bar keeps its last value.
    if (inProduct.mDownloader)
        panel.SetProgress(ComputeDownloadFraction(*inProduct.mDownloader));
}

void UpdaterWindow::FailAfterError()
{
    if (installLaunched)
        FailInstall();
    else
        FailUpdate();
}

void UpdaterWindow::StartInstall()
{
    // Repeated events launch the install only once; -1 switches the bar to its striped look.
    if (installLaunched)
        return;
    installLaunched = true;
    manager.LaunchInstall(productKey, true, std::string(), std::string(), std::string());
    panel.SetMessage(kInstalling);
    panel.SetProgress(-1.0);
}

void UpdaterWindow::FinishInstalled()
{
    manager.CancelDownload(productKey);
    relaunchProduct = true;
    updateInstalled = true;
    finished = true;
    // A finished install quits at once, with no delay for the message.
    closeButtonPressed();
}

void UpdaterWindow::ReportUnhandled(std::uint32_t inStatus)
{
    std::cout << "Update status not handled: " << inStatus;
    std::cout.flush();
}

void UpdaterWindow::timerCallback()
{
    // The update has ended: nothing more to drive, only the close to ask for (again).
    if (finished)
    {
        // Asked on every tick until the failure message has had its time on screen.
        if (IsFailureShown())
            closeButtonPressed();
        return;
    }

    // The manager advances only here, once per tick: product states first, then finished
    // installers.
    manager.UpdateProductStates();
    manager.ProcessCompletedInstallers();

    try
    {
        const UpdateManager::ProductData& product = manager.GetProduct(productKey);
        const std::uint32_t status = product.mInstaller.mProductStatus.load();
        switch (status)
        {
        case UpdateManager::kStatusDownloadInProgress:
            ShowDownloadProgress(product);
            break;

        case UpdateManager::kStatusDownloadError:
        case UpdateManager::kStatusError:
        case UpdateManager::kStatusInstallError:
            // Unlike OnEvent, an install error before our launch is dropped here without a report.
            EndOnError(status);
            break;

        case UpdateManager::kStatusInstallInProgress: {
            const double progress = product.mInstaller.mInstallProgress.load();
            // A negative install progress leaves the bar as it is, while OnEvent passes it on.
            if (progress >= 0.0)
                panel.SetProgress(progress);
            break;
        }

        default:
            break;
        }
    }
    catch (const std::out_of_range&)
    {
        ShowProductMissing();
    }

    // A failure found in this tick has its deadline two seconds ahead, so the close comes in a
    // later tick; a completion found here closes through FinishInstalled instead.
    if (finished && IsFailureShown())
        closeButtonPressed();
}

void UpdaterWindow::OnLaunchInstaller()
{
    // A second press while the interactive install waits or runs would recompute the status of an
    // installer that the install thread holds.
    try
    {
        const UpdateManager::ProductData& product = manager.GetProduct(productKey);
        const std::uint32_t status = product.mInstaller.mProductStatus.load();
        if (product.mInstaller.mBusy.load() || status == UpdateManager::kStatusInstallerStart ||
            status == UpdateManager::kStatusInstallInProgress)
            return;
    }
    catch (const std::out_of_range&)
    {}

    manager.RefreshProduct(productKey);
    // Always-on-top is dropped only when the interactive install was launched, so other windows
    // can come to the front.
    if (manager.LaunchInstall(productKey, false, std::string(), std::string(), std::string()))
        setAlwaysOnTop(false);
}

} // namespace Updater
} // namespace Velmora
