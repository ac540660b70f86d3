// Draws the updater's panel as the window shows it (same panel, same look-and-feel, over the
// window's background) into a PNG file, so that a script can compare a screenshot against it.
//
//   render_panel --message TEXT --progress P [--buttons] --out FILE [--ppm FILE]
//
// --ppm also writes the same image as a binary PPM, which the panel watcher reads.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "updater/UpdaterLookAndFeel.h"
#include "updater/UpdaterPanel.h"

namespace {

const juce::uint32 kWindowBackground = 0xfff7f7f7;
const int kPanelWidth = 500;
const int kPanelHeight = 120;

int Usage()
{
    std::cerr << "Usage: render_panel --message TEXT --progress P [--buttons] --out FILE [--ppm FILE]\n";
    return 2;
}

juce::Image Render(Velmora::Updater::UpdaterPanel& inPanel)
{
    juce::Image image(juce::Image::RGB, kPanelWidth, kPanelHeight, true);
    juce::Graphics g(image);
    g.fillAll(juce::Colour(kWindowBackground));
    inPanel.paintEntireComponent(g, false);
    return image;
}

bool WritePpm(const juce::Image& inImage, const std::string& inPath)
{
    juce::MemoryOutputStream bytes;
    bytes << "P6\n" << inImage.getWidth() << " " << inImage.getHeight() << "\n255\n";
    for (int y = 0; y < inImage.getHeight(); ++y)
    {
        for (int x = 0; x < inImage.getWidth(); ++x)
        {
            const juce::Colour pixel = inImage.getPixelAt(x, y);
            bytes.writeByte(static_cast<char>(pixel.getRed()));
            bytes.writeByte(static_cast<char>(pixel.getGreen()));
            bytes.writeByte(static_cast<char>(pixel.getBlue()));
        }
    }
    return juce::File(inPath).replaceWithData(bytes.getData(), bytes.getDataSize());
}

bool SameImage(const juce::Image& inA, const juce::Image& inB)
{
    for (int y = 0; y < inA.getHeight(); ++y)
        for (int x = 0; x < inA.getWidth(); ++x)
            if (inA.getPixelAt(x, y) != inB.getPixelAt(x, y))
                return false;
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    std::string message;
    std::string out;
    std::string ppm;
    double progress = 0.0;
    bool buttons = false;
    bool haveProgress = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--message" && i + 1 < argc)
            message = argv[++i];
        else if (arg == "--progress" && i + 1 < argc)
        {
            progress = std::atof(argv[++i]);
            haveProgress = true;
        }
        else if (arg == "--buttons")
            buttons = true;
        else if (arg == "--out" && i + 1 < argc)
            out = argv[++i];
        else if (arg == "--ppm" && i + 1 < argc)
            ppm = argv[++i];
        else
            return Usage();
    }
    // A bar without a fraction moves: it has no one rendering to compare with.
    if (out.empty() || !haveProgress || !(progress >= 0.0 && progress <= 1.0))
        return Usage();

    juce::ScopedJuceInitialiser_GUI gui;
    Velmora::Updater::UpdaterLookAndFeel lookAndFeel;
    juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
    int status = 1;
    {
        Velmora::Updater::UpdaterPanel panel("main", nullptr, nullptr);
        panel.setBounds(0, 0, kPanelWidth, kPanelHeight);
        panel.SetMessage(message);
        panel.SetProgress(progress);
        panel.ShowButtons(buttons);

        // The bar takes the value up on its own timer: let it run until two frames agree.
        juce::Image frame = Render(panel);
        const auto started = std::chrono::steady_clock::now();
        const auto settled = started + std::chrono::milliseconds(300);
        const auto deadline = started + std::chrono::seconds(10);
        int stableFrames = 0;
        while ((stableFrames < 3 || std::chrono::steady_clock::now() < settled) &&
               std::chrono::steady_clock::now() < deadline)
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil(40);
            juce::Image next = Render(panel);
            stableFrames = SameImage(frame, next) ? stableFrames + 1 : 0;
            frame = next;
        }

        juce::File file(out);
        file.deleteFile();
        juce::FileOutputStream stream(file);
        juce::PNGImageFormat png;
        if (stableFrames >= 3 && stream.openedOk() && png.writeImageToStream(frame, stream) &&
            (ppm.empty() || WritePpm(frame, ppm)))
            status = 0;
        else
            std::cerr << "render_panel: could not write " << out << "\n";
    }
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    return status;
}
