/*
 * Draws the updater's buttons, progress bar, title bar and close button. LightenColour moves each
 * colour channel towards white; drawButtonBackground and UpdaterCloseButton use it for hover and
 * pressed states. createDocumentWindowButton swaps only the close button for an UpdaterCloseButton
 * holding a cross drawn in the unit square, which paintButton scales around the button's centre.
 * The progress bar takes its colours through the bar's findColour, so the foreground set in the
 * constructor applies unless the bar overrides it.
 */
#include "updater/UpdaterLookAndFeel.h"

#include <cmath>

namespace Velmora {
namespace Updater {

namespace {
const juce::uint32 kProgressForeground = 0xff00bcfa;
const float kHoverLighten = 0.71428573f;
const float kCloseHoverLighten = 0.625f;
// Relative to the unit square the cross is drawn in, so it scales with the cross.
const float kCrossThickness = 0.168f;

juce::uint8 LightenChannel(juce::uint8 inChannel, float inFactor)
{
    // The cast truncates towards zero: a channel of 0 with factor 0.625 gives 255 - 255 * 0.625 =
    // 95.625, so 95; factor 1 keeps the channel, 0 gives 255.
    return (juce::uint8)(int)(255.0f - (255.0f - (float)inChannel) * inFactor);
}
} // namespace

juce::Colour LightenColour(juce::Colour inColour, float inFactor)
{
    return juce::Colour(LightenChannel(inColour.getRed(), inFactor), LightenChannel(inColour.getGreen(), inFactor),
                        LightenChannel(inColour.getBlue(), inFactor), inColour.getAlpha());
}

UpdaterLookAndFeel::UpdaterLookAndFeel()
{
    setColour(juce::ProgressBar::foregroundColourId, juce::Colour(kProgressForeground));
}

UpdaterLookAndFeel::~UpdaterLookAndFeel() = default;

void UpdaterLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button,
                                              const juce::Colour& backgroundColour, bool shouldDrawButtonAsHighlighted,
                                              bool shouldDrawButtonAsDown)
{
    juce::Colour colour = backgroundColour;
    // Pressed and hovered get the same lightened colour; there is no separate pressed look.
    if (shouldDrawButtonAsDown || shouldDrawButtonAsHighlighted)
        colour = LightenColour(colour, kHoverLighten);

    // The outline starts at 0.5 and is one pixel smaller, so it ends half a pixel inside each
    // edge; a button 1 pixel wide or high draws nothing.
    const float width = (float)button.getWidth() - 1.0f;
    const float height = (float)button.getHeight() - 1.0f;
    if (width <= 0.0f || height <= 0.0f)
        return;

    const bool left = button.isConnectedOnLeft();
    const bool right = button.isConnectedOnRight();
    const bool top = button.isConnectedOnTop();
    const bool bottom = button.isConnectedOnBottom();

    juce::Path outline;
    // A corner is rounded only when neither of its two sides joins another button: a button
    // connected on its left gets square top-left and bottom-left corners.
    outline.addRoundedRectangle(0.5f, 0.5f, width, height, 4.0f, 4.0f, !(left || top), !(right || top),
                                !(left || bottom), !(right || bottom));
    g.setColour(colour);
    g.fillPath(outline);
}

void UpdaterLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar& progressBar, int width, int height,
                                         double progress, const juce::String& textToShow)
{
    // An empty bar has no stripe width to repeat by.
    if (width <= 0 || height <= 0)
        return;

    const juce::Colour background = progressBar.findColour(juce::ProgressBar::backgroundColourId);
    const juce::Colour foreground = progressBar.findColour(juce::ProgressBar::foregroundColourId);

    g.fillAll(background);

    // The negated test also catches NaN; any value outside 0 to 1, such as the -1 set by
    // SetProgress, gives the moving stripes.
    if (!(progress >= 0.0 && progress <= 1.0))
    {
        const int stripeWidth = height * 2;
        // The offset moves one pixel every 15 ms and wraps at the stripe width: for a height of 40
        // the stripes are 80 wide and the pattern repeats every 1200 ms.
        const int position = (int)((juce::Time::getMillisecondCounter() / 15) % (juce::uint32)stripeWidth);

        juce::Path stripes;
        for (int x = -position; x < width + stripeWidth; x += stripeWidth)
        {
            const float fx = (float)x;
            const float half = (float)stripeWidth * 0.5f;
            // Each stripe is a parallelogram half a stripe wide, shifted back by half a stripe
            // from top to bottom, so stripe and gap are equally wide.
            stripes.addQuadrilateral(fx, 0.0f, fx + half, 0.0f, fx, (float)height, fx - half, (float)height);
        }

        // A solid image of the foreground colour serves as a tiled fill at 0.85 opacity, so the
        // stripes show a little of the background.
        juce::Image fill(juce::Image::ARGB, width, height, true);
        {
            juce::Graphics imageGraphics(fill);
            imageGraphics.fillAll(foreground);
        }
        g.setTiledImageFill(fill, 0, 0, 0.85f);
        g.fillPath(stripes);
        return;
    }

    // With a fraction but no text only the background is drawn, without the filled part.
    if (textToShow.isEmpty())
        return;

    // Width 400 at progress 0.25 fills 100 pixels from the left.
    const int filled = (int)((double)width * progress);
    g.setColour(foreground);
    g.fillRect(0, 0, filled, height);

    g.setFont(juce::Font((float)height * 0.45f, juce::Font::bold));

    // The text is drawn twice with opposite clips: black over the unfilled part, then white over
    // the filled part; saving and restoring the state undoes each clip before the next pass.
    g.saveState();
    g.setColour(juce::Colours::black);
    g.excludeClipRegion(juce::Rectangle<int>(0, 0, filled, height));
    g.drawText(textToShow, 0, 0, width, height, juce::Justification::centred, false);
    g.restoreState();

    g.saveState();
    g.setColour(juce::Colours::white);
    g.excludeClipRegion(juce::Rectangle<int>(filled, 0, (int)((1.0 - progress) * (double)width), height));
    g.drawText(textToShow, 0, 0, width, height, juce::Justification::centred, false);
    g.restoreState();
}

void UpdaterLookAndFeel::drawDocumentWindowTitleBar(juce::DocumentWindow& window, juce::Graphics& g, int w, int h,
                                                    int /*titleSpaceX*/, int titleSpaceW, const juce::Image* icon,
                                                    bool /*drawTitleTextOnLeft*/)
{
    const bool isActive = window.isActiveWindow();

    // The active window's bar contrasts a little more with the background than an inactive one's.
    g.setColour(window.getBackgroundColour().contrasting(isActive ? 0.05f : 0.02f));
    g.fillAll();

    const juce::Font font((float)h * 0.4f, juce::Font::bold);
    g.setFont(font);

    int textWidth = (int)std::ceil(font.getStringWidthFloat(window.getName()));

    if (icon != nullptr && icon->getHeight() > 0)
    {
        const int iconHeight = (int)font.getHeight();
        // The icon is as high as the font and keeps its aspect ratio; the guard above keeps its
        // height from being a divisor of zero.
        const int iconWidth = iconHeight * icon->getWidth() / icon->getHeight();
        // Icon width plus a 4-pixel gap is added, capped at titleSpaceW, then taken off again: a
        // 120-pixel title with a 20-pixel icon in 100 pixels gives min(144, 100) - 24 = 76 for the
        // text.
        textWidth = juce::jmin(textWidth + iconWidth + 4, titleSpaceW);
        g.setOpacity(isActive ? 1.0f : 0.6f);
        // The icon sits at a fixed x of 25, not beside the centred text.
        g.drawImageWithin(*icon, 25, (h - iconHeight) / 2, iconWidth + 4, iconHeight, juce::RectanglePlacement::centred,
                          false);
        textWidth -= iconWidth + 4;
    }
    else
    {
        textWidth = juce::jmin(textWidth, titleSpaceW);
    }

    // An explicit text colour on the window or on this look and feel wins; otherwise the text
    // contrasts with the background, more strongly when active.
    if (window.isColourSpecified(juce::DocumentWindow::textColourId) ||
        isColourSpecified(juce::DocumentWindow::textColourId))
        g.setColour(window.findColour(juce::DocumentWindow::textColourId));
    else
        g.setColour(window.getBackgroundColour().contrasting(isActive ? 0.7f : 0.4f));

    // Centred in the whole bar width w, not in the title space.
    const int textX = (w - textWidth) / 2;
    g.drawText(window.getName(), textX, 0, textWidth, h, juce::Justification::centredLeft, true);
}

juce::Button* UpdaterLookAndFeel::createDocumentWindowButton(int buttonType)
{
    // Only the close button is replaced; every other type comes from LookAndFeel_V3.
    if (buttonType == juce::DocumentWindow::closeButton)
    {
        juce::Path shape;
        shape.addLineSegment(juce::Line<float>(0.0f, 0.0f, 1.0f, 1.0f), kCrossThickness);
        shape.addLineSegment(juce::Line<float>(1.0f, 0.0f, 0.0f, 1.0f), kCrossThickness);
        return new UpdaterCloseButton(shape);
    }
    return juce::LookAndFeel_V3::createDocumentWindowButton(buttonType);
}

UpdaterCloseButton::UpdaterCloseButton(const juce::Path& inShape) : juce::Button("close"), mShape(inShape) {}

UpdaterCloseButton::~UpdaterCloseButton() = default;

void UpdaterCloseButton::paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    const float cx = (float)getWidth() * 0.5f;
    const float cy = (float)getHeight() * 0.5f;
    // The cross shrinks from 0.65 to 0.6 of half the smaller side while pressed.
    const float size = juce::jmin(cx, cy) * (shouldDrawButtonAsDown ? 0.6f : 0.65f);

    juce::Colour colour = juce::Colours::black;
    // Black lightened by 0.625 gives 95 in each channel, a dark grey.
    if (shouldDrawButtonAsHighlighted)
        colour = LightenColour(colour, kCloseHoverLighten);

    g.setColour(colour);
    // The cross is fitted, proportions kept, into a square of 1.1 times size centred on the
    // button.
    g.fillPath(mShape,
               mShape.getTransformToScaleToFit(cx - 0.55f * size, cy - 0.55f * size, 1.1f * size, 1.1f * size, true));
}

} // namespace Updater
} // namespace Velmora
