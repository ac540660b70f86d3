#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "basictools/Events.h"
#include "updatemanager/src/Product.h"
#include "updatemanager/src/UpdateManager.h"
#include "updater/UpdaterPanel.h"

namespace Velmora {
namespace Updater {

// The share of a product's download that has arrived: the downloader's own fraction for a single
// file, else the finished items' sizes plus the current item's part, over the list's total size.
double ComputeDownloadFraction(const UpdateManager::BackgroundDownloader& inDownloader);

// The updater's one visible window. It registers the product, launches the download, drives the
// manager from a 50 ms timer and follows the product's status until the update ends.
class UpdaterWindow : public juce::DocumentWindow,
                      public Velmora::IEventListener<UpdateManager::ProductChangedEvent>,
                      public juce::Timer
{
public:
    // Never shown; kept for the log output of a future configuration.
    class SecondaryWindow : public juce::DocumentWindow
    {
    public:
        SecondaryWindow();
        void closeButtonPressed() override;
    };

    UpdaterWindow(const std::string& inSku, const std::string& inServer, const std::string& inAffinity);
    ~UpdaterWindow() override;

    void closeButtonPressed() override;

    // Registers the product and shows the window; ends the process with status 1 when the update
    // cannot start.
    virtual void Start();
    virtual void Stop();
    void OnEvent(const UpdateManager::ProductChangedEvent& event) override;
    void timerCallback() override;

    // The panel's "Launch Installer" callback: an interactive install.
    void OnLaunchInstaller();

    // Read by the application's shutdown.
    bool relaunchProduct = false;
    bool updateInstalled = false;

    // For tests.
    UpdaterPanel& GetPanel() { return panel; }
    UpdateManager::UpdateManager& GetManager() { return manager; }
    const UpdateManager::ProductKey& GetProductKey() const { return productKey; }
    bool IsFinished() const { return finished; }
    bool IsInstallLaunched() const { return installLaunched; }
    std::int32_t GetDownloadRetryCount() const { return downloadRetryCount; }

    // Called in place of exit(1) when the start fails (tests); unset, the process ends.
    std::function<void()> onStartFailed;

private:
    void FailStart();
    void ShowProductMissing();
    // "Update failed.", then the window closes and the product is relaunched, once the message
    // has been on screen for a while. What was downloaded is removed.
    void FailUpdate();
    // "Install failed." with the two buttons in place of the bar.
    void FailInstall();
    // "download error" or "error": the install failed once it was launched, the update before.
    void FailAfterError();
    // "download error", "error", or "install error" after the launch: the failure is shown.
    // False for an install error before the launch, which ends nothing.
    bool EndOnError(std::uint32_t inStatus);
    void ShowDownloadProgress(const UpdateManager::ProductData& inProduct);
    // A paused or interrupted download is launched again, at most kMaxDownloadRetries times in a row.
    void RetryDownload();
    // The silent install, launched once.
    void StartInstall();
    // The product is relaunched; the update counts as installed.
    void FinishInstalled();
    // False while "Update failed." is still to stay on screen.
    bool IsFailureShown() const;
    void ReportUnhandled(std::uint32_t inStatus);

    UpdaterPanel panel;
    SecondaryWindow logWindow;
    UpdateManager::UpdateManager manager;
    bool finished = false;
    UpdateManager::ProductKey productKey;
    bool installLaunched = false;
    std::int32_t downloadRetryCount = 0;
    std::optional<std::chrono::steady_clock::time_point> failureShownUntil;

    JUCE_DECLARE_NON_COPYABLE(UpdaterWindow)
};

} // namespace Updater
} // namespace Velmora
