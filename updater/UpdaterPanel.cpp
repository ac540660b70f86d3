/*
 * Lays out a message label, a progress bar and two buttons, and forwards button clicks to the
 * callbacks given at construction. The progress bar is built on the progress member by reference,
 * so SetProgress only stores a number and the bar shows it when it next reads it. ShowButtons
 * swaps the bar for the buttons or back.
 */
#include "updater/UpdaterPanel.h"

#include <utility>

namespace Velmora {
namespace Updater {

namespace {
const juce::uint32 kButtonColour = 0xff47464d;
const juce::uint32 kButtonText = 0xffffffff;
} // namespace

UpdaterPanel::UpdaterPanel(const juce::String& inComponentName, std::function<void()> inLaunchInstallerCallback,
                           std::function<void()> inQuitCallback)
    : juce::Component(inComponentName), messageLabel("message", juce::String()), progressBar(progress),
      launchInstallerButton("Launch Installer"), quitButton("Quit"),
      onLaunchInstaller(std::move(inLaunchInstallerCallback)), onQuit(std::move(inQuitCallback))
{
    messageLabel.setJustificationType(juce::Justification::centred);

    // Both buttons share this panel as listener and the same dark colour with white text in both
    // states; the destructor removes the listener.
    for (juce::TextButton* button : {&launchInstallerButton, &quitButton})
    {
        button->addListener(this);
        button->setColour(juce::TextButton::buttonColourId, juce::Colour(kButtonColour));
        button->setColour(juce::TextButton::textColourOffId, juce::Colour(kButtonText));
        button->setColour(juce::TextButton::textColourOnId, juce::Colour(kButtonText));
    }

    addAndMakeVisible(messageLabel);
    addAndMakeVisible(progressBar);
    // Added hidden, unlike the label and bar; only ShowButtons(true) shows them.
    addChildComponent(launchInstallerButton);
    addChildComponent(quitButton);
}

UpdaterPanel::~UpdaterPanel()
{
    launchInstallerButton.removeListener(this);
    quitButton.removeListener(this);
}

void UpdaterPanel::SetMessage(const std::string& inMessage)
{
    juce::String text;
    // Reserves two bytes per input byte plus one for the terminator.
    text.preallocateBytes(inMessage.size() * 2 + 1);
    for (unsigned char c : inMessage)
        text += juce::String::charToString((juce::juce_wchar)c);
    messageLabel.setText(text, juce::sendNotificationAsync);
}

void UpdaterPanel::SetProgress(double inValue)
{
    progress = inValue;
}

void UpdaterPanel::ShowButtons(bool inShow)
{
    progressBar.setVisible(!inShow);
    launchInstallerButton.setVisible(inShow);
    quitButton.setVisible(inShow);
}

void UpdaterPanel::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    // The bar is half the panel's height, at most 40: at a height of 120 it is 40 high at y 55, 25
    // pixels above the bottom.
    const int c = juce::jmin(h / 2, 40);

    messageLabel.setBounds(0, 0, w, h / 2);
    messageLabel.setFont(juce::Font(20.0f, juce::Font::plain));
    progressBar.setBounds(25, h - c - 25, w - 50, c);
    // Two 110-pixel buttons centred on a quarter and three quarters of the width: at 500 wide they
    // start at x 70 and 320.
    launchInstallerButton.setBounds(w / 4 - 55, h - 55, 110, 30);
    quitButton.setBounds(3 * w / 4 - 55, h - 55, 110, 30);
}

void UpdaterPanel::buttonClicked(juce::Button* button)
{
    // A click runs its callback only when one was given; other buttons are ignored.
    if (button == &launchInstallerButton && onLaunchInstaller)
        onLaunchInstaller();
    else if (button == &quitButton && onQuit)
        onQuit();
}

} // namespace Updater
} // namespace Velmora
