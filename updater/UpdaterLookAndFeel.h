#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Velmora {
namespace Updater {

// Moves red, green and blue towards 255: c becomes the integer part of 255 - (255 - c) * inFactor; alpha stays.
juce::Colour LightenColour(juce::Colour inColour, float inFactor);

// The updater's flat style: plain rounded buttons, a light-blue bar with two-coloured text,
// a plain title bar with a centred bold title and a thin-cross close button.
class UpdaterLookAndFeel : public juce::LookAndFeel_V3
{
public:
    UpdaterLookAndFeel();
    ~UpdaterLookAndFeel() override;

    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& progressBar, int width, int height, double progress,
                         const juce::String& textToShow) override;

    void drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& g, int w, int h, int titleSpaceX,
                                    int titleSpaceW, const juce::Image* icon, bool drawTitleTextOnLeft) override;

    // The caller owns the returned button.
    juce::Button* createDocumentWindowButton(int buttonType) override;
};

// The title bar's close button: the given shape (a thin cross) filled in black, grey under the mouse.
class UpdaterCloseButton : public juce::Button
{
public:
    explicit UpdaterCloseButton(const juce::Path& inShape);
    ~UpdaterCloseButton() override;

    void paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    const juce::Path& GetShape() const { return mShape; }

private:
    juce::Path mShape;
};

} // namespace Updater
} // namespace Velmora
