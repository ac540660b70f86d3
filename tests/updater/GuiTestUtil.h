#pragma once

// Shared by the GUI test programs: each starts its own Xvfb (a free display number chosen by the
// server itself), initialises JUCE on the test's main thread, and can save screenshots.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace testsupport {

// A private X server for the test program.
class XvfbServer
{
public:
    XvfbServer() = default;
    ~XvfbServer() { Stop(); }

    // Starts Xvfb and answers its display name (":N"); empty when it could not start.
    std::string Start()
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return {};
        mPid = ::fork();
        if (mPid == 0)
        {
            ::close(fds[0]);
            // The server goes with the test program, however that ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const std::string fd = std::to_string(fds[1]);
            const int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0)
            {
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
            }
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                     "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (mPid < 0)
        {
            ::close(fds[0]);
            return {};
        }

        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline)
        {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char c = 0;
            const ssize_t n = ::read(fds[0], &c, 1);
            if (n <= 0 || c == '\n')
                break;
            number += c;
        }
        ::close(fds[0]);
        if (number.empty())
        {
            Stop();
            return {};
        }
        mDisplay = ":" + number;
        return mDisplay;
    }

    void Stop()
    {
        if (mPid > 0)
        {
            ::kill(mPid, SIGTERM);
            int status = 0;
            ::waitpid(mPid, &status, 0);
            mPid = -1;
        }
    }

    const std::string& Display() const { return mDisplay; }

private:
    pid_t mPid = -1;
    std::string mDisplay;
};

// Global environment: the X server, then JUCE's GUI initialisation, torn down in reverse order.
class GuiEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        const std::string display = mServer.Start();
        ASSERT_FALSE(display.empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", display.c_str(), 1);
        // As in the program: JUCE then installs its X error handlers (Xvfb without a window
        // manager lacks atoms that JUCE uses; Xlib's default handler would end the process).
        if (juce::JUCEApplicationBase::createInstance == nullptr)
            juce::JUCEApplicationBase::createInstance = [] { return static_cast<juce::JUCEApplicationBase*>(nullptr); };
        mJuce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }

    void TearDown() override
    {
        mJuce.reset();
        mServer.Stop();
    }

private:
    XvfbServer mServer;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> mJuce;
};

inline ::testing::Environment* const kGuiEnvironment = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

// Lets the message loop deliver what is pending (async updates, repaints, clicks).
inline void PumpMessages(int milliseconds = 100)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

// Folder for screenshots: $UPDATER_SCREENSHOT_DIR, else "screenshots" below the working folder
// (the test's build folder under ctest).
inline std::string ScreenshotFolder()
{
    const char* configured = std::getenv("UPDATER_SCREENSHOT_DIR");
    std::filesystem::path folder = configured != nullptr && configured[0] != '\0'
                                       ? std::filesystem::path(configured)
                                       : std::filesystem::current_path() / "screenshots";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder.string();
}

// Saves the whole X screen with ImageMagick's import; answers the file's path (empty on failure).
inline std::string SaveScreenshot(const std::string& name)
{
    const std::string path = ScreenshotFolder() + "/" + name + ".png";
    const std::string command = "import -window root '" + path + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 ? path : std::string();
}

// Saves a component's own rendering as PNG; answers the file's path (empty on failure).
inline std::string SaveSnapshot(juce::Component& component, const std::string& name)
{
    const std::string path = ScreenshotFolder() + "/" + name + ".png";
    juce::File file(path);
    file.deleteFile();
    juce::FileOutputStream out(file);
    if (!out.openedOk())
        return {};
    juce::PNGImageFormat png;
    return png.writeImageToStream(component.createComponentSnapshot(component.getLocalBounds()), out) ? path
                                                                                                      : std::string();
}

// Red, green and blue of a pixel as 0xRRGGBB.
inline juce::uint32 Rgb(const juce::Image& image, int x, int y)
{
    return image.getPixelAt(x, y).getARGB() & 0x00ffffffu;
}

} // namespace testsupport
