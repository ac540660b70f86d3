#include <memory>

#include <gtest/gtest.h>

#include "updater/GuiTestUtil.h"
#include "updater/UpdaterLookAndFeel.h"
#include "updater/UpdaterPanel.h"

using Velmora::Updater::UpdaterLookAndFeel;
using Velmora::Updater::UpdaterPanel;

namespace {

class PanelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        juce::LookAndFeel::setDefaultLookAndFeel(&laf);
        panel = std::make_unique<UpdaterPanel>(
            "main", [this] { ++launches; }, [this] { ++quits; });
    }
    void TearDown() override
    {
        panel.reset();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    }

    UpdaterLookAndFeel laf;
    int launches = 0;
    int quits = 0;
    std::unique_ptr<UpdaterPanel> panel;
};

// How many pixels of inImage's inArea differ from inOther (placed at the area's origin), in red,
// green and blue.
int DifferingPixels(const juce::Image& inImage, juce::Rectangle<int> inArea, const juce::Image& inOther)
{
    int count = 0;
    for (int y = 0; y < inArea.getHeight(); ++y)
        for (int x = 0; x < inArea.getWidth(); ++x)
            if (testsupport::Rgb(inImage, inArea.getX() + x, inArea.getY() + y) != testsupport::Rgb(inOther, x, y))
                ++count;
    return count;
}

// The message label as it draws the text over the window's background.
juce::Image MessageAsDrawn(const juce::Label& inShown, const juce::String& inText, juce::Colour inBackground)
{
    juce::Label probe;
    probe.setFont(inShown.getFont());
    probe.setJustificationType(inShown.getJustificationType());
    probe.setBorderSize(inShown.getBorderSize());
    probe.setSize(inShown.getWidth(), inShown.getHeight());
    probe.setText(inText, juce::dontSendNotification);
    juce::Image image(juce::Image::RGB, inShown.getWidth(), inShown.getHeight(), true);
    juce::Graphics g(image);
    g.fillAll(inBackground);
    probe.paintEntireComponent(g, false);
    return image;
}

struct LayoutCase
{
    int w;
    int h;
    juce::Rectangle<int> label;
    juce::Rectangle<int> bar;
    juce::Rectangle<int> launch;
    juce::Rectangle<int> quit;
};

} // namespace

TEST_F(PanelTest, StartsWithMessageAndBarAndHiddenButtons)
{
    EXPECT_EQ(panel->getName(), "main");
    EXPECT_EQ(panel->GetProgress(), 0.0);
    EXPECT_EQ(panel->GetMessageLabel().getName(), "message");
    EXPECT_TRUE(panel->GetMessageLabel().getText().isEmpty());
    EXPECT_EQ(panel->GetMessageLabel().getJustificationType(), juce::Justification::centred);
    EXPECT_TRUE(panel->GetMessageLabel().isVisible());
    EXPECT_TRUE(panel->GetProgressBar().isVisible());
    EXPECT_FALSE(panel->GetLaunchInstallerButton().isVisible());
    EXPECT_FALSE(panel->GetQuitButton().isVisible());
    EXPECT_EQ(panel->GetLaunchInstallerButton().getButtonText(), "Launch Installer");
    EXPECT_EQ(panel->GetQuitButton().getButtonText(), "Quit");
    EXPECT_EQ(panel->getNumChildComponents(), 4);

    for (juce::TextButton* button : {&panel->GetLaunchInstallerButton(), &panel->GetQuitButton()})
    {
        EXPECT_EQ(button->findColour(juce::TextButton::buttonColourId).getARGB(), 0xff47464du);
        EXPECT_EQ(button->findColour(juce::TextButton::textColourOffId).getARGB(), 0xffffffffu);
        EXPECT_EQ(button->findColour(juce::TextButton::textColourOnId).getARGB(), 0xffffffffu);
    }
}

TEST_F(PanelTest, LayoutFollowsThePanelSize)
{
    const LayoutCase cases[] = {
        {500, 120, {0, 0, 500, 60}, {25, 55, 450, 40}, {70, 65, 110, 30}, {320, 65, 110, 30}},
        {500, 60, {0, 0, 500, 30}, {25, 5, 450, 30}, {70, 5, 110, 30}, {320, 5, 110, 30}},
        {301, 201, {0, 0, 301, 100}, {25, 136, 251, 40}, {20, 146, 110, 30}, {170, 146, 110, 30}},
    };
    for (const LayoutCase& c : cases)
    {
        panel->setBounds(0, 0, c.w, c.h);
        EXPECT_EQ(panel->GetMessageLabel().getBounds(), c.label) << c.w << "x" << c.h;
        EXPECT_EQ(panel->GetProgressBar().getBounds(), c.bar) << c.w << "x" << c.h;
        EXPECT_EQ(panel->GetLaunchInstallerButton().getBounds(), c.launch) << c.w << "x" << c.h;
        EXPECT_EQ(panel->GetQuitButton().getBounds(), c.quit) << c.w << "x" << c.h;
        EXPECT_FLOAT_EQ(panel->GetMessageLabel().getFont().getHeight(), 20.0f);
        EXPECT_FALSE(panel->GetMessageLabel().getFont().isBold());
    }
    // At 500 wide the two buttons are centred on 125 and 375.
    panel->setBounds(0, 0, 500, 120);
    EXPECT_EQ(panel->GetLaunchInstallerButton().getBounds().getCentreX(), 125);
    EXPECT_EQ(panel->GetQuitButton().getBounds().getCentreX(), 375);
}

TEST_F(PanelTest, MessageBytesAreLatin1Characters)
{
    panel->SetMessage("Downloading latest version...");
    EXPECT_EQ(panel->GetMessageLabel().getText(), "Downloading latest version...");

    panel->SetMessage(std::string("Caf\xe9 \xff", 6));
    const juce::String text = panel->GetMessageLabel().getText();
    ASSERT_EQ(text.length(), 6);
    EXPECT_EQ(text[3], (juce::juce_wchar)0xe9);
    EXPECT_EQ(text[5], (juce::juce_wchar)0xff);

    // Listeners hear of the change.
    struct Counter : juce::Label::Listener
    {
        int changes = 0;
        void labelTextChanged(juce::Label*) override { ++changes; }
    } counter;
    juce::Label& label = const_cast<juce::Label&>(panel->GetMessageLabel());
    label.addListener(&counter);
    panel->SetMessage("Install in progress...");
    testsupport::PumpMessages(100);
    EXPECT_EQ(counter.changes, 1);
    label.removeListener(&counter);
}

TEST_F(PanelTest, ProgressIsWhatTheBarShows)
{
    panel->setBounds(0, 0, 500, 120);
    juce::ProgressBar& bar = panel->GetProgressBar();

    panel->SetProgress(0.25);
    EXPECT_EQ(panel->GetProgress(), 0.25);
    // The bar moves towards a new value on its own timer, at a set pace per millisecond: wait until
    // it shows the quarter (a loaded machine runs that timer late), then check it stops there.
    juce::Image quarter;
    for (int waited = 0; waited < 20000; waited += 50)
    {
        testsupport::PumpMessages(50);
        quarter = bar.createComponentSnapshot(bar.getLocalBounds());
        if (quarter.getPixelAt(110, 1).getARGB() == 0xff00bcfau)
            break;
    }
    testsupport::PumpMessages(400); // longer than the bar takes from an empty bar to the quarter
    quarter = bar.createComponentSnapshot(bar.getLocalBounds());
    // A quarter of the 450-pixel bar is filled with the foreground.
    EXPECT_EQ(quarter.getPixelAt(2, 1).getARGB(), 0xff00bcfau);
    EXPECT_EQ(quarter.getPixelAt(110, 1).getARGB(), 0xff00bcfau);
    EXPECT_NE(quarter.getPixelAt(115, 1).getARGB(), 0xff00bcfau);

    panel->SetProgress(-1.0);
    EXPECT_EQ(panel->GetProgress(), -1.0);
}

TEST_F(PanelTest, ShowButtonsSwapsBarAndButtons)
{
    panel->ShowButtons(true);
    EXPECT_FALSE(panel->GetProgressBar().isVisible());
    EXPECT_TRUE(panel->GetLaunchInstallerButton().isVisible());
    EXPECT_TRUE(panel->GetQuitButton().isVisible());

    panel->ShowButtons(false);
    EXPECT_TRUE(panel->GetProgressBar().isVisible());
    EXPECT_FALSE(panel->GetLaunchInstallerButton().isVisible());
    EXPECT_FALSE(panel->GetQuitButton().isVisible());
}

TEST_F(PanelTest, ClicksReachTheirCallbacks)
{
    panel->setBounds(0, 0, 500, 120);
    panel->ShowButtons(true);

    // Real clicks through the button's own path (posted, delivered by the message loop).
    panel->GetLaunchInstallerButton().triggerClick();
    testsupport::PumpMessages(100);
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(quits, 0);

    panel->GetQuitButton().triggerClick();
    testsupport::PumpMessages(100);
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(quits, 1);

    // A button of another component is no business of the panel.
    juce::TextButton stranger("Quit");
    panel->buttonClicked(&stranger);
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(quits, 1);
}

TEST_F(PanelTest, EmptyCallbacksMakeThePressDoNothing)
{
    UpdaterPanel silent("main", nullptr, nullptr);
    silent.setBounds(0, 0, 500, 120);
    silent.ShowButtons(true);
    silent.GetQuitButton().triggerClick();
    silent.GetLaunchInstallerButton().triggerClick();
    testsupport::PumpMessages(100);

    // Only the quit callback set: "Launch Installer" still does nothing.
    int quitCount = 0;
    UpdaterPanel half("main", nullptr, [&] { ++quitCount; });
    half.buttonClicked(&half.GetLaunchInstallerButton());
    EXPECT_EQ(quitCount, 0);
    half.buttonClicked(&half.GetQuitButton());
    EXPECT_EQ(quitCount, 1);
}

TEST_F(PanelTest, PanelInAWindowOnTheScreen)
{
    juce::DocumentWindow window("Auto Update", juce::Colour(0xfff7f7f7), juce::DocumentWindow::closeButton, true);
    window.setUsingNativeTitleBar(false);
    window.setTitleBarHeight(46);
    window.setTitleBarTextCentred(true);
    panel->setBounds(0, 0, 500, 120);
    window.setContentNonOwned(panel.get(), true);
    window.centreWithSize(500, 166);
    window.setVisible(true);

    panel->SetMessage("Install failed.");
    panel->ShowButtons(true);
    testsupport::PumpMessages(400);
    EXPECT_TRUE(window.isOnDesktop());
    EXPECT_FALSE(testsupport::SaveSnapshot(window, "panel_install_failed").empty());

    // The window shows the message, the two buttons in their places and no bar.
    const juce::Image failed = window.createComponentSnapshot(window.getLocalBounds());
    const juce::Colour background = window.getBackgroundColour();
    const juce::Label& label = panel->GetMessageLabel();
    // The panel lies below the 46-pixel title bar (and inside the window's border).
    const juce::Point<int> origin = panel->getPosition();
    EXPECT_GE(origin.y, 46);
    const juce::Rectangle<int> labelArea = label.getBounds() + origin;
    EXPECT_LE(DifferingPixels(failed, labelArea, MessageAsDrawn(label, "Install failed.", background)), 5);
    EXPECT_GT(DifferingPixels(failed, labelArea, MessageAsDrawn(label, "Update failed.", background)), 50);
    for (juce::TextButton* button : {&panel->GetLaunchInstallerButton(), &panel->GetQuitButton()})
    {
        const juce::Rectangle<int> area = button->getBounds() + origin;
        // Filled with the button colour away from the text and the rounded corners ...
        EXPECT_EQ(testsupport::Rgb(failed, area.getX() + 3, area.getCentreY()), 0x47464du) << button->getButtonText();
        EXPECT_EQ(testsupport::Rgb(failed, area.getRight() - 4, area.getY() + 3), 0x47464du) << button->getButtonText();
        // ... with its text in white (the text's edges are blended into the fill).
        int white = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const juce::Colour c = failed.getPixelAt(x, y);
                white += c.getRed() > 0xc0 && c.getGreen() > 0xc0 && c.getBlue() > 0xc0 ? 1 : 0;
            }
        EXPECT_GT(white, 25) << button->getButtonText();
    }
    // Where the bar would be, beside and between the buttons: only the window's background.
    for (juce::Point<int> p : {juce::Point<int>(30, 55 + 2), juce::Point<int>(250, 80), juce::Point<int>(470, 90)})
        EXPECT_EQ(testsupport::Rgb(failed, origin.x + p.x, origin.y + p.y), background.getARGB() & 0xffffffu)
            << p.toString();

    // The X server shows the same panel.
    const std::string screenPath = testsupport::SaveScreenshot("panel_install_failed_screen");
    ASSERT_FALSE(screenPath.empty());
    const juce::Image screen = juce::ImageFileFormat::loadFrom(juce::File(screenPath));
    const juce::Rectangle<int> onScreen = panel->getScreenBounds();
    ASSERT_TRUE(screen.isValid() && screen.getBounds().contains(onScreen)) << onScreen.toString();
    const juce::Image panelShot = failed.getClippedImage(panel->getBounds());
    EXPECT_LE(DifferingPixels(screen, onScreen, panelShot), 60) << "the screen does not show the panel";

    panel->SetMessage("Downloading latest version...");
    panel->ShowButtons(false);
    panel->SetProgress(0.4);
    testsupport::PumpMessages(400);
    juce::Image shot = window.createComponentSnapshot(window.getLocalBounds());
    // The bar's fill starts 25 pixels into the panel, below the 46-pixel title bar.
    const int barTop = 46 + 55;
    EXPECT_EQ(shot.getPixelAt(30, barTop + 2).getARGB(), 0xff00bcfau);
    EXPECT_FALSE(testsupport::SaveSnapshot(window, "panel_downloading").empty());

    window.clearContentComponent();
}
