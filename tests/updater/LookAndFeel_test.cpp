/*
 * Tests the updater's look and feel by painting into off-screen images and checking pixels: colour
 * lightening, progress bars (a filled fraction, or moving stripes when progress is unknown), flat
 * button backgrounds, the close button's cross, and the window title. A fixture gives each test a
 * progress bar whose look and feel is set in SetUp and cleared in TearDown. Images start filled
 * with magenta, so any pixel left untouched shows up in the checks. The GUI environment from
 * GuiTestUtil.h starts an X server and JUCE before the tests run.
 */
#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "updater/GuiTestUtil.h"
#include "updater/UpdaterLookAndFeel.h"

using Velmora::Updater::LightenColour;
using Velmora::Updater::UpdaterCloseButton;
using Velmora::Updater::UpdaterLookAndFeel;

namespace {

// Opaque magenta, a colour none of the checked drawings use; a pixel that still has it was not
// drawn.
const juce::uint32 kMagenta = 0xffff00ff;
// Opaque light blue that the look and feel is expected to give as the progress bar's default
// foreground.
const juce::uint32 kForeground = 0xff00bcfa;

// The ARGB image is created cleared and then painted fully with one opaque colour.
juce::Image BlankImage(int w, int h, juce::uint32 colour = kMagenta)
{
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics g(image);
    g.fillAll(juce::Colour(colour));
    return image;
}

// Sum of the three channels, from 0 for black to 765 for white; alpha is ignored.
float Brightness(juce::Colour c)
{
    return (float)c.getRed() + (float)c.getGreen() + (float)c.getBlue();
}

// One LightenColour check: input ARGB, factor k, and the expected ARGB result.
struct LightenCase
{
    juce::uint32 in;
    float k;
    juce::uint32 out;
};

// Owns the look and feel and a ProgressBar bound to progress; the bar is created after laf, so laf
// is already built when setLookAndFeel is called.
class LookAndFeelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bar = std::make_unique<juce::ProgressBar>(progress);
        bar->setLookAndFeel(&laf);
    }
    // Detaches the look and feel before the members are destroyed.
    void TearDown() override { bar->setLookAndFeel(nullptr); }

    // Passes w and h to drawProgressBar unchanged, but the image is at least 1 by 1 so that zero
    // sizes still give a pixel to check.
    juce::Image DrawBar(int w, int h, double p, const juce::String& text)
    {
        juce::Image image = BlankImage(juce::jmax(w, 1), juce::jmax(h, 1));
        juce::Graphics g(image);
        laf.drawProgressBar(g, *bar, w, h, p, text);
        return image;
    }

    UpdaterLookAndFeel laf;
    double progress = 0.0;
    std::unique_ptr<juce::ProgressBar> bar;
};

} // namespace

TEST(LightenColour, MovesEachChannelTowardsWhiteAndKeepsAlpha)
{
    // Every expected value fits c + (255 - c) * (1 - k), rounded down, with alpha kept: for 0x47 =
    // 71 at k = 5/7, 71 + 184 * 2 / 7 = 123.6, so 123 = 0x7b; at k = 1 nothing changes and white
    // stays white.
    const LightenCase cases[] = {
        {0xff47464d, 0.71428573f, 0xff7b7a7f}, // the panel's button colour under the mouse
        {0x8047464d, 0.71428573f, 0x807b7a7f}, // alpha kept
        {0xff000000, 0.625f, 0xff5f5f5f},      // the close button's hover grey (95)
        {0xff000000, 0.71428573f, 0xff484848}, // 255 - 255 * 5/7 = 72.86 -> 72
        {0xffffffff, 0.71428573f, 0xffffffff}, {0xff102030, 1.0f, 0xff102030},
    };
    for (const LightenCase& c : cases)
    {
        EXPECT_EQ(LightenColour(juce::Colour(c.in), c.k).getARGB(), c.out) << std::hex << c.in << " k " << c.k;
    }
}

TEST_F(LookAndFeelTest, ProgressForegroundDefaultsToLightBlue)
{
    // Both the look and feel and the bar that uses it are expected to report the same foreground.
    EXPECT_EQ(laf.findColour(juce::ProgressBar::foregroundColourId).getARGB(), kForeground);
    EXPECT_EQ(bar->findColour(juce::ProgressBar::foregroundColourId).getARGB(), kForeground);
}

TEST_F(LookAndFeelTest, DeterminateBarFillsTheFractionAndSplitsTheTextColours)
{
    const juce::Colour background = bar->findColour(juce::ProgressBar::backgroundColourId);
    const int w = 200;
    const int h = 40;
    const juce::Image image = DrawBar(w, h, 0.4, "40% 40% 40%");
    // 0.4 of the 200 pixel width.
    const int filled = 80;

    // The top row lies above the text: foreground over the fraction, background after it.
    for (int x = 0; x < w; ++x)
    {
        const juce::uint32 expected = x < filled ? kForeground : background.getARGB();
        ASSERT_EQ(image.getPixelAt(x, 0).getARGB(), expected) << "x " << x;
    }

    // The text reads white over the filled part and black over the rest: nothing darker than the
    // fill on the left, nothing lighter than the background on the right, and text on both sides.
    bool whiteOnLeft = false;
    bool darkOnRight = false;
    for (int y = 0; y < h; ++y)
    {
        for (int x = 0; x < w; ++x)
        {
            const juce::Colour c = image.getPixelAt(x, y);
            if (x < filled)
            {
                // Left of the fill edge nothing may be darker than the fill (one unit of slack for
                // rounding), and a pixel brighter by more than 150 shows white text is there.
                ASSERT_GE(Brightness(c) + 1.0f, Brightness(juce::Colour(kForeground))) << x << "," << y;
                whiteOnLeft = whiteOnLeft || Brightness(c) > Brightness(juce::Colour(kForeground)) + 150.0f;
            }
            else
            {
                // Right of the edge nothing may be brighter than the background, and a pixel
                // darker by more than 150 shows black text is there.
                ASSERT_LE(Brightness(c), Brightness(background) + 1.0f) << x << "," << y;
                darkOnRight = darkOnRight || Brightness(c) < Brightness(background) - 150.0f;
            }
        }
    }
    EXPECT_TRUE(whiteOnLeft);
    EXPECT_TRUE(darkOnRight);
}

TEST_F(LookAndFeelTest, FullBarAndEmptyText)
{
    const juce::Colour background = bar->findColour(juce::ProgressBar::backgroundColourId);

    const juce::Image full = DrawBar(120, 20, 1.0, "100%");
    EXPECT_EQ(full.getPixelAt(0, 0).getARGB(), kForeground);
    EXPECT_EQ(full.getPixelAt(119, 19).getARGB(), kForeground);

    // A determinate bar without text shows only its background, whatever the fraction.
    for (double p : {0.0, 0.5, 1.0})
    {
        const juce::Image empty = DrawBar(120, 20, p, juce::String());
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 120; ++x)
                ASSERT_EQ(empty.getPixelAt(x, y).getARGB(), background.getARGB()) << p << " " << x << "," << y;
    }
}

TEST_F(LookAndFeelTest, UnknownProgressDrawsStripesThatRepeatEveryTwiceTheHeight)
{
    const juce::Colour background = bar->findColour(juce::ProgressBar::backgroundColourId);
    // Stripe colour: 85% of the way from the background to the foreground.
    const juce::Colour stripe = background.interpolatedWith(juce::Colour(kForeground), 0.85f);

    // A negative value, a value above 1 and NaN are each expected to draw the unknown-progress
    // stripes and no text.
    for (double p : {-1.0, 1.5, std::numeric_limits<double>::quiet_NaN()})
    {
        const int w = 200;
        const int h = 20;
        const juce::Image image = DrawBar(w, h, p, "ignored text");
        int stripePixels = 0;
        int backgroundPixels = 0;
        // The top and bottom rows are left out of this count.
        for (int y = 1; y < h - 1; ++y)
        {
            // Compares each pixel with the one a full period of 2H = 40 pixels to its right, so x
            // only runs while x + 40 stays inside the 200 pixel width, which is x below 160.
            for (int x = 0; x + 2 * h < w; ++x)
            {
                // Period 2H; anti-aliased edges may differ by a shade.
                const juce::Colour a = image.getPixelAt(x, y);
                const juce::Colour b = image.getPixelAt(x + 2 * h, y);
                ASSERT_NEAR(Brightness(a), Brightness(b), 3.0f) << p << " " << x << "," << y;
                // Counts pixels near the stripe colour and exact background pixels; dark text
                // would fall into neither group.
                if (std::abs(Brightness(a) - Brightness(stripe)) < 6.0f)
                    ++stripePixels;
                else if (a == background)
                    ++backgroundPixels;
            }
        }
        // Half stripe, half gap; no text drawn (it would add dark pixels).
        EXPECT_GT(stripePixels, 1000) << p;
        EXPECT_GT(backgroundPixels, 1000) << p;
    }
}

namespace {
// The phase (in pixels) that the clock gives a bar of height inHeight: the stripes start at -phase.
int StripePhase(juce::uint32 inMilliseconds, int inHeight)
{
    // One pixel per 15 ms step, wrapping at 2H: at 3000 ms and H = 20, 200 % 40 = 0; at 3015 ms,
    // 201 % 40 = 1.
    return (int)((inMilliseconds / 15) % (juce::uint32)(2 * inHeight));
}
} // namespace

TEST_F(LookAndFeelTest, UnknownProgressStripesSitWhereTheClockPutsThemAndMoveLeft)
{
    const int w = 200;
    const int h = 20;
    const int period = 2 * h;
    const juce::Colour background = bar->findColour(juce::ProgressBar::backgroundColourId);
    const juce::Colour stripe = background.interpolatedWith(juce::Colour(kForeground), 0.85f);

    // Draws while the clock stays in one 15 ms step, so that the phase the drawing used is known.
    auto drawAtKnownPhase = [&](int& outPhase) {
        // Retries up to 1000 times until the counter read before and after the drawing falls in
        // the same 15 ms step; only then is the drawing's phase known.
        for (int attempt = 0; attempt < 1000; ++attempt)
        {
            const juce::uint32 before = juce::Time::getMillisecondCounter();
            juce::Image image = DrawBar(w, h, -1.0, juce::String());
            const juce::uint32 after = juce::Time::getMillisecondCounter();
            if (before / 15 == after / 15)
            {
                outPhase = StripePhase(before, h);
                return image;
            }
        }
        ADD_FAILURE() << "no drawing fitted into one step of the clock";
        return juce::Image();
    };
    // In the top row a stripe covers [-phase + k * period, -phase + k * period + period / 2).
    auto expectStripesAt = [&](const juce::Image& image, int phase) {
        ASSERT_TRUE(image.isValid());
        for (int x = 0; x < w; ++x)
        {
            // Position inside the period after undoing the phase; with a period of 40 the stripe
            // fills 0 to 19 and the gap 20 to 39.
            const int inPeriod = (x + phase) % period;
            const juce::Colour c = image.getPixelAt(x, 0);
            // Only the inner parts of each half are checked (1 to 17 for the stripe, 21 to 37 for
            // the gap), so anti-aliased edges do not fail the test.
            if (inPeriod >= 1 && inPeriod <= period / 2 - 3)
            {
                ASSERT_NEAR(Brightness(c), Brightness(stripe), 6.0f) << "phase " << phase << " x " << x;
            }
            else if (inPeriod >= period / 2 + 1 && inPeriod <= period - 3)
            {
                ASSERT_EQ(c, background) << "phase " << phase << " x " << x;
            }
        }
    };

    int first = 0;
    const juce::Image before = drawAtKnownPhase(first);
    expectStripesAt(before, first);

    // Some steps of the clock later the stripes stand further left by as many pixels.
    const juce::uint32 start = juce::Time::getMillisecondCounter();
    // Waits at least three 15 ms steps and also until the phase differs from the first one,
    // because the phase wraps every 40 steps and could come back to the same value.
    while (juce::Time::getMillisecondCounter() / 15 < start / 15 + 3 ||
           StripePhase(juce::Time::getMillisecondCounter(), h) == first)
        juce::Thread::sleep(2);
    int second = 0;
    const juce::Image after = drawAtKnownPhase(second);
    expectStripesAt(after, second);

    // Kept in 0 to period - 1: first 38 and second 2 give (2 - 38 + 40) % 40 = 4.
    const int shift = (second - first + period) % period;
    ASSERT_NE(shift, 0);
    // Stripes that moved left by shift pixels put the old pixel at x + shift at x in the new
    // image.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x + shift < w; ++x)
            ASSERT_NEAR(Brightness(after.getPixelAt(x, y)), Brightness(before.getPixelAt(x + shift, y)), 3.0f)
                << "shift " << shift << " at " << x << "," << y;
}

TEST_F(LookAndFeelTest, EmptyBarDrawsNothingAndDoesNotDivideByZero)
{
    for (double p : {-1.0, 0.5})
    {
        for (auto size : {std::pair<int, int>{0, 20}, {120, 0}, {0, 0}})
        {
            // Zero width or height, for both unknown and determinate progress, must leave the
            // magenta pixel as it was.
            const juce::Image image = DrawBar(size.first, size.second, p, "50%");
            EXPECT_EQ(image.getPixelAt(0, 0).getARGB(), kMagenta) << size.first << "x" << size.second;
        }
    }
}

TEST_F(LookAndFeelTest, ButtonBackgroundIsAFlatRoundedFill)
{
    juce::TextButton button("b");
    button.setSize(60, 30);
    const juce::Colour colour(0xff47464d);

    struct Case
    {
        bool over;
        bool down;
        juce::uint32 centre;
    };
    // Pressed and hovered both give the same lighter colour, the one LightenColour gives for
    // 0xff47464d at k = 5/7.
    for (const Case& c : {Case{false, false, 0xff47464d}, Case{true, false, 0xff7b7a7f}, Case{false, true, 0xff7b7a7f},
                          Case{true, true, 0xff7b7a7f}})
    {
        juce::Image image(juce::Image::ARGB, 60, 30, true);
        juce::Graphics g(image);
        laf.drawButtonBackground(g, button, colour, c.over, c.down);
        EXPECT_EQ(image.getPixelAt(30, 15).getARGB(), c.centre) << c.over << c.down;
        // Flat: the same colour near the edges (no gradient, no outline).
        EXPECT_EQ(image.getPixelAt(30, 2).getARGB(), c.centre);
        EXPECT_EQ(image.getPixelAt(2, 15).getARGB(), c.centre);
        // Rounded corner: the pixel inside the corner is mostly empty.
        EXPECT_LT(image.getPixelAt(1, 1).getAlpha(), 0x80);
    }

    // Connected on the left: square left corners, the right ones stay round.
    button.setConnectedEdges(juce::Button::ConnectedOnLeft);
    // The image starts transparent, so the alpha near each corner shows whether that corner was
    // filled.
    juce::Image connected(juce::Image::ARGB, 60, 30, true);
    {
        juce::Graphics g(connected);
        laf.drawButtonBackground(g, button, colour, false, false);
    }
    // Both left corners are expected fully opaque, since a connected edge gets square corners.
    EXPECT_EQ(connected.getPixelAt(1, 1).getAlpha(), 0xff);
    EXPECT_EQ(connected.getPixelAt(1, 28).getAlpha(), 0xff);
    EXPECT_LT(connected.getPixelAt(58, 1).getAlpha(), 0x80);
    EXPECT_LT(connected.getPixelAt(58, 28).getAlpha(), 0x80);

    // One pixel wide or high: nothing drawn.
    for (auto size : {std::pair<int, int>{1, 30}, {60, 1}})
    {
        button.setSize(size.first, size.second);
        // Each size is far too small for a rounded rectangle, so the magenta fill must stay
        // untouched.
        juce::Image image = BlankImage(60, 30);
        juce::Graphics g(image);
        laf.drawButtonBackground(g, button, colour, false, false);
        EXPECT_EQ(image.getPixelAt(0, 0).getARGB(), kMagenta);
    }
}

TEST_F(LookAndFeelTest, CloseButtonIsAThinCrossInBlackGreyUnderTheMouse)
{
    std::unique_ptr<juce::Button> made(laf.createDocumentWindowButton(juce::DocumentWindow::closeButton));
    ASSERT_NE(made, nullptr);
    auto* close = dynamic_cast<UpdaterCloseButton*>(made.get());
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->getName(), "close");
    // Two segments from corner to corner, 0.168 thick.
    const juce::Rectangle<float> bounds = close->GetShape().getBounds();
    // The shape fits a unit square; a diagonal stroke of thickness t pushes its box out by t / 2 *
    // sqrt(0.5) on each side, so the width is 1 + t * sqrt(0.5).
    EXPECT_NEAR(bounds.getWidth(), 1.0f + 0.168f * std::sqrt(0.5f), 0.01f);
    // The centre lies where the two strokes cross; (0.5, 0.1) lies between the arms, above the
    // crossing.
    EXPECT_TRUE(close->GetShape().contains(0.5f, 0.5f));
    EXPECT_FALSE(close->GetShape().contains(0.5f, 0.1f));

    close->setSize(40, 40);
    auto paint = [&](bool over, bool down) {
        juce::Image image(juce::Image::ARGB, 40, 40, true);
        juce::Graphics g(image);
        close->paintButton(g, over, down);
        return image;
    };
    auto extent = [](const juce::Image& image) {
        // Width between the leftmost and rightmost pixel with alpha above 0x80, counted over all
        // rows.
        int minX = 1000;
        int maxX = -1;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (image.getPixelAt(x, y).getAlpha() > 0x80)
                {
                    minX = juce::jmin(minX, x);
                    maxX = juce::jmax(maxX, x);
                }
        return maxX - minX + 1;
    };

    const juce::Image normal = paint(false, false);
    const juce::Image hover = paint(true, false);
    const juce::Image pressed = paint(false, true);
    // The centre of a 40 by 40 button lies on the crossing, so it takes the cross colour: black
    // normally, 0x5f5f5f under the mouse.
    EXPECT_EQ(normal.getPixelAt(20, 20).getARGB(), 0xff000000);
    EXPECT_EQ(hover.getPixelAt(20, 20).getARGB(), 0xff5f5f5f);
    // Nothing but the cross: the corners of the button stay empty (no circle, no outline).
    EXPECT_EQ(normal.getPixelAt(1, 1).getAlpha(), 0);
    EXPECT_EQ(normal.getPixelAt(20, 2).getAlpha(), 0);
    // d = 20 * 0.65 = 13, the cross spans 1.1 d = 14.3; pressed 20 * 0.6 * 1.1 = 13.2.
    EXPECT_NEAR(extent(normal), 14, 1);
    EXPECT_NEAR(extent(pressed), 13, 1);
    EXPECT_LT(extent(pressed), extent(normal));
}

TEST_F(LookAndFeelTest, OtherWindowButtonsComeFromTheBase)
{
    std::unique_ptr<juce::Button> minimise(laf.createDocumentWindowButton(juce::DocumentWindow::minimiseButton));
    ASSERT_NE(minimise, nullptr);
    EXPECT_EQ(dynamic_cast<UpdaterCloseButton*>(minimise.get()), nullptr);
    EXPECT_EQ(minimise->getName(), "minimise");
}

namespace {
// Horizontal span of the pixels that differ from the fill.
std::pair<int, int> TextSpan(const juce::Image& image, juce::Colour fill)
{
    // Starts with an empty span (minX at the width, maxX at -1); if no pixel differs from fill, it
    // returns that pair unchanged, which the caller's ASSERT_GE catches.
    int minX = image.getWidth();
    int maxX = -1;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt(x, y) != fill)
            {
                minX = juce::jmin(minX, x);
                maxX = juce::jmax(maxX, x);
            }
    return {minX, maxX};
}
} // namespace

TEST_F(LookAndFeelTest, TitleIsBoldAndCentredOnTheWholeWindow)
{
    juce::DocumentWindow window("Auto Update", juce::Colour(0xfff7f7f7), juce::DocumentWindow::closeButton, false);
    window.setLookAndFeel(&laf);
    window.setSize(500, 166);

    // The bar colour the test expects: the window background moved slightly towards its contrast,
    // more when the window is active.
    const juce::Colour fill = window.getBackgroundColour().contrasting(window.isActiveWindow() ? 0.05f : 0.02f);

    juce::Image image(juce::Image::ARGB, 500, 46, true);
    {
        juce::Graphics g(image);
        // A title space that starts far left must not pull the title off centre.
        laf.drawDocumentWindowTitleBar(window, g, 500, 46, 4, 440, nullptr, true);
    }
    // The corner holds no text, so it shows the plain bar colour.
    EXPECT_EQ(image.getPixelAt(0, 0), fill);
    const auto span = TextSpan(image, fill);
    ASSERT_GE(span.second, span.first);
    // The title space runs from 4 to 444, but the text centre is expected at 250, half the
    // window's 500 pixels.
    EXPECT_NEAR((span.first + span.second) / 2.0, 250.0, 3.0);

    // Bold: the title is the text drawn in the bold font of 0.4 of the bar's height, not the plain one.
    const juce::Font bold(46 * 0.4f, juce::Font::bold);
    const juce::Font plain(46 * 0.4f, juce::Font::plain);
    // If the available fonts draw bold and plain at nearly the same width, the following
    // comparison would prove nothing, so the test stops here.
    ASSERT_GT(bold.getStringWidthFloat("Auto Update"), plain.getStringWidthFloat("Auto Update") + 3.0f)
        << "the fonts here have no bold face to tell apart";
    auto titleIn = [&](const juce::Font& font) {
        juce::Image drawn(juce::Image::ARGB, 500, 46, true);
        juce::Graphics g(drawn);
        g.setColour(fill);
        g.fillAll();
        g.setFont(font);
        // Width of the text rounded up and capped at the 440 pixel title space, then centred on
        // the window by (500 - width) / 2.
        const int width = juce::jmin((int)std::ceil(font.getStringWidthFloat("Auto Update")), 440);
        g.setColour(window.getBackgroundColour().contrasting(window.isActiveWindow() ? 0.7f : 0.4f));
        g.drawText("Auto Update", (500 - width) / 2, 0, width, 46, juce::Justification::centredLeft, true);
        return drawn;
    };
    auto differing = [&](const juce::Image& other) {
        int count = 0;
        for (int y = 0; y < 46; ++y)
            for (int x = 0; x < 500; ++x)
                count += image.getPixelAt(x, y) != other.getPixelAt(x, y) ? 1 : 0;
        return count;
    };
    // The look and feel's drawing must almost match the bold version (up to 5 pixels) and clearly
    // differ from the plain one.
    EXPECT_LE(differing(titleIn(bold)), 5);
    EXPECT_GT(differing(titleIn(plain)), 100);
    // The span of drawn pixels should be about as wide as the bold text, within 3 pixels.
    EXPECT_NEAR(span.second - span.first + 1, bold.getStringWidthFloat("Auto Update"), 3.0f);

    // A long title is cut at the title space width and stays centred on the window.
    window.setName("A very long window title that cannot possibly fit into the title space given here");
    juce::Image longImage(juce::Image::ARGB, 500, 46, true);
    {
        juce::Graphics g(longImage);
        laf.drawDocumentWindowTitleBar(window, g, 500, 46, 4, 200, nullptr, false);
    }
    const auto longSpan = TextSpan(longImage, fill);
    // With a 200 pixel title space centred on 500 pixels, the text must stay within 150 to 350,
    // with one pixel of slack on each side.
    EXPECT_GE(longSpan.first, 149);
    EXPECT_LE(longSpan.second, 351);
    EXPECT_NEAR((longSpan.first + longSpan.second) / 2.0, 250.0, 6.0);

    window.setLookAndFeel(nullptr);
}
