// The real updater program, run as a child process on the test's own X server against the test
// server and the install-helper double.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "updater/GuiTestUtil.h"
#include "platform/Xpc.h"
#include "support/HelperDouble.h"
#include "support/StandIns.h"
#include "support/TempDir.h"
#include "support/TestServer.h"
#include "support/ZipFixture.h"
#include "updatemanager/src/download/FileChecks.h"

// Last: its macros (None, Status, True...) would clash with names in the headers above.
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;

const char* const kSku = "velmora-program-test";
const char* const kUsage =
    "Usage: updater --product-sku SKU [--server URL] [--affinity AFFINITY] [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
    "Example: updater --product-sku myproduct --affinity staging -- \"/Application/Velmora/My Product.app\" "
    "myarg1 myarg2\n";

std::string ResourcesJson(const std::string& permalink, const std::string& md5, std::uint64_t size)
{
    return std::string("{\"resources\":[{\"product_sku\":\"") + kSku + "\",\"permalink\":\"" + permalink +
           "\",\"version\":\"2.0.0\",\"resources_site_link\":\"http://127.0.0.1/p\",\"size\":" + std::to_string(size) +
           ",\"checksum\":\"" + md5 + "\"}]}";
}

// Standard output of a shell command.
std::string Capture(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r"))
    {
        char buffer[256];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// The X id of the updater's window while it is mapped; empty otherwise.
std::string VisibleWindow()
{
    const std::string ids = Capture("xdotool search --onlyvisible --name '^Auto Update$' 2>/dev/null");
    return ids.substr(0, ids.find('\n'));
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition())
    {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The updater as a child process, its output in files.
class UpdaterProcess
{
public:
    ~UpdaterProcess()
    {
        if (mPid > 0 && IsRunning())
        {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }

    // With inFileSizeLimit, the program can write no file past that many bytes (a full disk).
    void Start(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
               const std::string& outFile, const std::string& errFile, rlim_t inFileSizeLimit = RLIM_INFINITY)
    {
        std::vector<std::string> argv = {UPDATER_PROGRAM_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::cout.flush();
        mPid = ::fork();
        if (mPid == 0)
        {
            for (const auto& variable : environment)
                ::setenv(variable.first.c_str(), variable.second.c_str(), 1);
            const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (inFileSizeLimit != RLIM_INFINITY)
            {
                // A write past the limit then fails as on a full disk, instead of ending the program.
                ::signal(SIGXFSZ, SIG_IGN);
                struct rlimit limit;
                ::getrlimit(RLIMIT_FSIZE, &limit);
                limit.rlim_cur = inFileSizeLimit;
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            std::vector<char*> pointers;
            for (std::string& argument : argv)
                pointers.push_back(&argument[0]);
            pointers.push_back(nullptr);
            ::execv(pointers[0], pointers.data());
            ::_exit(127);
        }
    }

    bool IsRunning()
    {
        if (mExited)
            return false;
        int status = 0;
        if (::waitpid(mPid, &status, WNOHANG) != mPid)
            return true;
        mExited = true;
        mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }

    // Killed: it lets go of nothing itself.
    void Kill()
    {
        if (mPid > 0 && IsRunning())
        {
            ::kill(mPid, SIGKILL);
            Wait(60000);
        }
    }

    // The exit status, or -1 when the process is still running after the time-out.
    int Wait(int timeoutMs)
    {
        WaitFor([this] { return !IsRunning(); }, timeoutMs);
        return mExited ? mStatus : -1;
    }

private:
    pid_t mPid = -1;
    bool mExited = false;
    int mStatus = -1;
};

class ProgramTest : public ::testing::Test
{
protected:
    ProgramTest()
    {
        mFolder.MakeDir("download");
        mFolder.MakeDir("shared");
        mFolder.MakeDir("xpc");
        mFolder.MakeDir("files");
        Velmora::Platform::Xpc::SetServiceSocketFolder(mFolder.File("xpc"));
    }
    ~ProgramTest() override { Velmora::Platform::Xpc::SetServiceSocketFolder(""); }

    std::map<std::string, std::string> Environment() const
    {
        return {
            {"UPDATER_DOWNLOAD_DIR", mFolder.File("download")}, {"UPDATER_XPC_SOCKET_DIR", mFolder.File("xpc")},
            {"UPDATER_SHARED_FOLDER", mFolder.File("shared")},  {"UPDATER_MOUNT_BASE", mFolder.File("volumes")},
            {"UPDATER_OPEN", mStandIns.Write("open")},          {"UPDATER_HDIUTIL", mStandIns.Write("hdiutil")},
            {"UPDATER_UMOUNT", mStandIns.Write("umount")},      {"UPDATER_HELPER_INSTALL_COMMAND", "true"},
        };
    }

    // Serves the file as the product's installer.
    void Serve(const std::string& name, const std::string& content)
    {
        const std::string path = mFolder.WriteFile("files/" + name, content);
        mServer.AddFile("/" + name, path);
        mServer.AddJson(std::string("/api/resources/soft/") + kSku + "/mac/latest?architecture=intel",
                        ResourcesJson(mServer.Url("/" + name), Velmora::UpdateManager::ComputeFileChecksum(path),
                                      (std::uint64_t)content.size()));
    }

    void StartUpdater(const std::vector<std::string>& arguments)
    {
        mUpdater.Start(arguments, Environment(), mFolder.File("updater.out"), mFolder.File("updater.err"));
    }

    std::string Output() const { return testsupport::ReadWholeFile(mFolder.File("updater.out")); }

    // Clicks the title bar's close button of the mapped window; answers how long the window stayed
    // mapped after the click (-1 ms when it did not go within 30 s). The X server's own unmap or
    // destroy event tells when it went: looking again and again, each look a new xdotool, would add
    // the start-up of a look to the time on a busy machine. A window that is no longer there at the
    // click (the program's start replaces its first native window) is looked up again.
    std::chrono::milliseconds CloseThroughTheTitleBar(const std::string& inWindow, const std::string& inScreenshot)
    {
        EXPECT_FALSE(testsupport::SaveScreenshot(inScreenshot).empty());
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr)
            return std::chrono::milliseconds(-1);
        // A window that goes while it is asked about is no error here (nor is JUCE asking meanwhile).
        const XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        std::chrono::milliseconds shown(-1);
        std::string window = inWindow;
        for (int attempt = 0; attempt < 20 && !window.empty() && shown.count() < 0; ++attempt)
        {
            const ::Window id = std::stoul(window);
            XSelectInput(display, id, StructureNotifyMask);
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, id, &attributes) == 0 || attributes.map_state != IsViewable)
            {
                window = VisibleWindow();
                continue;
            }
            // The close button sits at the right end of the 46-pixel title bar.
            Capture("xdotool mousemove --window " + window + " " + std::to_string(attributes.width - 30) +
                    " 23 click 1");
            const auto clicked = Clock::now();
            if (!WaitForUnmap(display, id, std::chrono::seconds(30)))
                break;
            const auto went = Clock::now();
            // Gone without another window of the program in its place; else that one was clicked
            // in vain and is closed now.
            if (WaitFor([] { return VisibleWindow().empty(); }, 3000))
                shown = std::chrono::duration_cast<std::chrono::milliseconds>(went - clicked);
            else
                window = VisibleWindow();
        }
        XSetErrorHandler(previous);
        XCloseDisplay(display);
        return shown;
    }

    // Whether the window's unmap or destroy event came within the time.
    static bool WaitForUnmap(Display* inDisplay, ::Window inWindow, std::chrono::seconds inTime)
    {
        const auto end = Clock::now() + inTime;
        for (;;)
        {
            while (XPending(inDisplay) > 0)
            {
                XEvent event;
                XNextEvent(inDisplay, &event);
                if ((event.type == UnmapNotify && event.xunmap.window == inWindow) ||
                    (event.type == DestroyNotify && event.xdestroywindow.window == inWindow))
                    return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd waiting{ConnectionNumber(inDisplay), POLLIN, 0};
            ::poll(&waiting, 1, static_cast<int>(left));
        }
    }

    testsupport::TempDir mFolder{"updater-program"};
    testsupport::StandIns mStandIns{mFolder.File("standins")};
    testsupport::TestServer mServer;
    UpdaterProcess mUpdater;
};

} // namespace

// An affinity holding a control character would add header lines to the resources request: it is
// a usage error, and nothing is asked of the server.
TEST_F(ProgramTest, AffinityWithALineBreakIsAUsageError)
{
    Serve("sample.zip", "not used");
    for (const std::string affinity : {"a\r\nX-Injected: 1", "a\nX-Injected: 1", "a\rb"})
    {
        UpdaterProcess updater;
        updater.Start({"--product-sku", kSku, "--server", mServer.BaseUrl(), "--affinity", affinity}, Environment(),
                      mFolder.File("updater.out"), mFolder.File("updater.err"));
        EXPECT_EQ(1, updater.Wait(60000));
        EXPECT_EQ(kUsage, Output());
        EXPECT_EQ(0u, mServer.RequestCount());
        EXPECT_TRUE(VisibleWindow().empty());
    }
}

// Closing the window while a download or an install runs: the window goes at once; the process
// then waits for the job (an install; a download is stopped at once), with no window, and ends
// with status 0 (no relaunch asked for).
TEST_F(ProgramTest, WindowClosedDuringADownloadGoesAtOnce)
{
    const std::string name = "sample.zip";
    Serve(name, std::string(400000, 'z'));
    mServer.HoldBody("/" + name, 200000);

    StartUpdater({"--product-sku", kSku, "--server", mServer.BaseUrl()});
    ASSERT_TRUE(mServer.WaitUntilHeld("/" + name, 1, 60000)) << Output();
    std::string window;
    ASSERT_TRUE(WaitFor([&] { return !(window = VisibleWindow()).empty(); }, 30000));

    const std::chrono::milliseconds shown = CloseThroughTheTitleBar(window, "program_close_during_download");
    EXPECT_GE(shown.count(), 0) << "the window stayed";
    EXPECT_LT(shown.count(), 500);

    // Stopping the download does not wait for the held transfer: the process may be gone already.
    mServer.ReleaseBody("/" + name);
    EXPECT_EQ(0, mUpdater.Wait(60000)) << Output();
}

TEST_F(ProgramTest, WindowClosedDuringAnInstallGoesAtOnce)
{
    Serve("Sample.pkg", std::string(40000, 'p'));
    testsupport::HelperDouble helper(testsupport::HelperDouble::XpcSocketPath("com.Velmora.InstallHelper"));
    helper.SetReply("GETVERSION", "1.0.0");
    helper.SetReply("INSTALL", "ok", 120000); // an install that takes its time
    std::string error;
    ASSERT_TRUE(helper.Start(&error)) << error;

    StartUpdater({"--product-sku", kSku, "--server", mServer.BaseUrl()});
    const auto installAsked = [&] {
        for (const std::string& text : helper.MessageTexts())
            if (text.rfind("INSTALL ", 0) == 0)
                return true;
        return false;
    };
    ASSERT_TRUE(WaitFor(installAsked, 60000)) << Output();
    std::string window;
    ASSERT_TRUE(WaitFor([&] { return !(window = VisibleWindow()).empty(); }, 30000));

    const std::chrono::milliseconds shown = CloseThroughTheTitleBar(window, "program_close_during_install");
    EXPECT_GE(shown.count(), 0) << "the window stayed";
    EXPECT_LT(shown.count(), 500);
    EXPECT_TRUE(mUpdater.IsRunning()) << "the install is still to end";

    // The helper goes away with the package: the job ends, and so does the process.
    helper.Stop();
    EXPECT_EQ(0, mUpdater.Wait(60000)) << Output();
    EXPECT_TRUE(mStandIns.CallsOf("open").empty());
}

// A second updater started on the download folder of one that runs (here waiting at "Install
// failed.", its download whole) ends as a failed start does, asks nothing, and leaves the first
// one's files as they are, even when a new release of the same size is out meanwhile. Once the
// first is gone, even killed, the folder is free again.
TEST_F(ProgramTest, SecondUpdaterOnTheSameDownloadFolderTouchesNothing)
{
    const std::string damaged = std::string(300000, 'd');
    Serve("Setup.zip", damaged);
    StartUpdater({"--product-sku", kSku, "--server", mServer.BaseUrl()});
    const std::string installer = mFolder.File("download/Setup.zip");
    // The install failed and the product was asked for again: "Install failed." waits for the user.
    const std::string resources = std::string("/api/resources/soft/") + kSku + "/mac/latest";
    ASSERT_TRUE(WaitFor([&] { return mServer.RequestsFor(resources).size() >= 2; }, 60000)) << Output();
    ASSERT_EQ(0, ::access((installer + ".confirm").c_str(), F_OK));
    ASSERT_TRUE(WaitFor([&] { return !VisibleWindow().empty(); }, 30000));
    struct stat before;
    ASSERT_EQ(0, ::stat(installer.c_str(), &before));
    const std::string confirm = testsupport::ReadWholeFile(installer + ".confirm");

    Serve("Setup.zip", std::string(damaged.size(), 'n'));
    const std::size_t asked = mServer.RequestCount();
    UpdaterProcess second;
    second.Start({"--product-sku", kSku, "--server", mServer.BaseUrl(), "--", "/bin/true"}, Environment(),
                 mFolder.File("second.out"), mFolder.File("second.err"));
    EXPECT_EQ(1, second.Wait(60000));
    EXPECT_EQ("", testsupport::ReadWholeFile(mFolder.File("second.out")));
    EXPECT_EQ("", testsupport::ReadWholeFile(mFolder.File("second.err")));
    EXPECT_EQ(asked, mServer.RequestCount());
    struct stat after;
    ASSERT_EQ(0, ::stat(installer.c_str(), &after));
    EXPECT_TRUE(damaged == testsupport::ReadWholeFile(installer));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_TRUE(before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec);
    EXPECT_EQ(confirm, testsupport::ReadWholeFile(installer + ".confirm"));
    EXPECT_TRUE(mUpdater.IsRunning());

    mUpdater.Kill();
    UpdaterProcess third;
    third.Start({"--product-sku", kSku, "--server", mServer.BaseUrl()}, Environment(), mFolder.File("third.out"),
                mFolder.File("third.err"));
    EXPECT_TRUE(WaitFor([&] { return mServer.RequestCount() > asked; }, 60000));
    third.Kill();
}

// A start that fails after the download folder was locked leaves no lock file behind.
TEST_F(ProgramTest, FailedStartLeavesNoLockBehind)
{
    mServer.AddJson(std::string("/api/resources/soft/") + kSku + "/mac/latest?architecture=intel", "{}", 404);
    StartUpdater({"--product-sku", kSku, "--server", mServer.BaseUrl()});
    EXPECT_EQ(1, mUpdater.Wait(60000));
    EXPECT_EQ(1u, mServer.RequestCount());
    EXPECT_TRUE(std::filesystem::is_empty(mFolder.File("download")));
}

// A full disk: every try writes up to the same byte and fails there. After the sixth, "Update
// failed." removes the part, so the disk is not left full until the next run.
TEST_F(ProgramTest, DownloadGivenUpOnAFullDiskLeavesNoPartBehind)
{
    const std::string zip = mFolder.File("files/sample.zip");
    testsupport::WriteZip(zip, testsupport::PlainEntries({{"Sample/payload.bin", std::string(400000, 'x')}}));
    const std::string content = testsupport::ReadWholeFile(zip);
    Serve("sample.zip", content);
    const rlim_t kRoom = 150000;
    mUpdater.Start({"--product-sku", kSku, "--server", mServer.BaseUrl()}, Environment(), mFolder.File("updater.out"),
                   mFolder.File("updater.err"), kRoom);
    EXPECT_EQ(0, mUpdater.Wait(120000)) << Output();
    const auto requests = mServer.RequestsFor("/sample.zip");
    ASSERT_EQ(6u, requests.size());
    EXPECT_FALSE(requests[0].HasHeader("Range"));
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ("bytes=" + std::to_string(kRoom - 32768) + "-", requests[i].Header("Range")) << i;
    EXPECT_FALSE(std::filesystem::exists(mFolder.File("download/sample.zip")));
    EXPECT_FALSE(std::filesystem::exists(mFolder.File("download/Sample")));
}

// An unset or empty DISPLAY names no display, even while an X server answers on ":0", where the
// window library would otherwise go. The check runs in namespaces of its own, so that its X server
// on ":0" and its resources server are nobody else's: status 1, the one error line, nothing asked.
TEST_F(ProgramTest, UnsetOrEmptyDisplayIsNoDisplayEvenWithAnXServerOnZero)
{
    const std::string work = mFolder.MakeDir("sandbox");
    {
        std::ofstream routes(work + "/routes.json");
        routes << "{\"/api/resources/soft/" << kSku << "/mac/latest?architecture=intel\": {\"json\": "
               << ResourcesJson("http://127.0.0.1:1/sample.zip", std::string(32, '0'), 1000) << "}}";
    }
    {
        std::ofstream script(work + "/run.sh");
        script << R"(set -u
updater=$1 server=$2 work=$3
ip link set lo up || exit 91
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix || exit 92
Xvfb :0 -nolisten tcp -nolock -screen 0 640x480x24 >/dev/null 2>&1 &
xvfb=$!
"$server" --routes "$work/routes.json" --request-log "$work/requests.log" >"$work/port" 2>/dev/null &
resources=$!
trap 'kill $xvfb $resources 2>/dev/null; wait' EXIT
n=0
until DISPLAY=:0 xdpyinfo >/dev/null 2>&1 && [ -s "$work/port" ]; do
  n=$((n + 1))
  [ $n -le 1200 ] || exit 93
  sleep 0.05
done
port=$(head -n 1 "$work/port")
env -u DISPLAY timeout 120 "$updater" --product-sku )"
               << kSku << R"( --server "http://127.0.0.1:$port" \
  >"$work/unset.out" 2>"$work/unset.err"
echo $? >"$work/unset.status"
DISPLAY= timeout 120 "$updater" --product-sku )"
               << kSku << R"( --server "http://127.0.0.1:$port" \
  >"$work/empty.out" 2>"$work/empty.err"
echo $? >"$work/empty.status"
exit 0
)";
    }
    std::string command;
    for (const auto& variable : Environment())
        command += variable.first + "='" + variable.second + "' ";
    // Without root, a user namespace of its own lets the test make the other two.
    command = "env " + command + "unshare " + (::geteuid() == 0 ? "" : "--user --map-root-user ") +
              "--mount --net --fork sh '" + work + "/run.sh' '" + UPDATER_PROGRAM_PATH + "' '" +
              UPDATER_TEST_SERVER_PATH + "' '" + work + "'";
    const int result = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(result)) << command;
    ASSERT_EQ(0, WEXITSTATUS(result)) << "the namespaces, the X server on :0 or the resources server could not be "
                                         "made (91: loopback, 92: the X socket folder, 93: no answer in time)";
    for (const char* mode : {"unset", "empty"})
    {
        SCOPED_TRACE(mode);
        const std::string name = work + "/" + mode;
        EXPECT_EQ("1\n", testsupport::ReadWholeFile(name + ".status"));
        EXPECT_EQ("Error: no display to show the update window on\n", testsupport::ReadWholeFile(name + ".err"));
        EXPECT_EQ("", testsupport::ReadWholeFile(name + ".out"));
    }
    EXPECT_EQ("", testsupport::ReadWholeFile(work + "/requests.log")) << "the server was asked";
}
