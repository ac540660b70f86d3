#pragma once

#include <functional>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

namespace Velmora {
namespace Updater {

// The window's content: a one-line message, a progress bar, and "Launch Installer" and "Quit",
// which stay hidden until an install fails. It knows nothing of products.
class UpdaterPanel : public juce::Component, public juce::Button::Listener
{
public:
    UpdaterPanel(const juce::String& inComponentName, std::function<void()> inLaunchInstallerCallback,
                 std::function<void()> inQuitCallback);
    ~UpdaterPanel() override;

    // Each byte is taken as one Latin-1 character; listeners hear of it asynchronously.
    void SetMessage(const std::string& inMessage);
    // A fraction from 0 to 1, or a value outside (-1) for a bar without a fraction.
    void SetProgress(double inValue);
    // True: the buttons instead of the bar; false: the bar instead of the buttons.
    void ShowButtons(bool inShow);

    void resized() override;
    void buttonClicked(juce::Button* button) override;

    double GetProgress() const { return progress; }
    const juce::Label& GetMessageLabel() const { return messageLabel; }
    juce::ProgressBar& GetProgressBar() { return progressBar; }
    juce::TextButton& GetLaunchInstallerButton() { return launchInstallerButton; }
    juce::TextButton& GetQuitButton() { return quitButton; }

private:
    double progress = 0.0;
    juce::Label messageLabel;
    juce::ProgressBar progressBar;
    juce::TextButton launchInstallerButton;
    juce::TextButton quitButton;
    std::function<void()> onLaunchInstaller;
    std::function<void()> onQuit;

    JUCE_DECLARE_NON_COPYABLE(UpdaterPanel)
};

} // namespace Updater
} // namespace Velmora
