/*
 * Tests the install worker, the InstallThread singleton, which takes Installer jobs from
 * QueueInstall or Push into a bounded InstallerRing, runs them on its own thread and hands each
 * back through HasFinished and PopFinished. The fixture builds installers inside a temporary
 * folder, points the shared folder and the shell programs at ones the test controls, and captures
 * the log in a ThrowingLog that can raise an exception inside a chosen log line so that a job
 * fails partway. The cases cover the ring's bound and order, zip unpacking and refusal of escaping
 * entries, checksums and extensions in any letter case, disk images that are mounted, run and
 * unmounted, silent installs and uninstalls through the helper, components, and queueing and
 * shutdown. The worker must be stopped before the log and the installers it still points at are
 * destroyed.
 */
#include "basictools/StringTools.h"
#include "updatemanager/src/install/InstallThread.h"
#include "updatemanager/src/download/FileChecks.h"
#include "updatemanager/src/install/InstallHelper.h"
#include "updatemanager/src/install/InstallerFileOps.h"

#include "updatemanager/install/InstallTestUtil.h"
#include "platform/Authorization.h"
#include "support/LogCapture.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <memory>
#include <thread>

using namespace Velmora::UpdateManager;
using testsupport::LogCapture;
using testsupport::ShellStandIns;
using testsupport::SilentHelper;
using testsupport::TempDir;

namespace fs = boost::filesystem;

namespace {

// A log that can throw from inside a chosen log call, to make a job fail in the middle.
class ThrowingLog : public LogCapture
{
public:
    // The text given to LogCapture names the install and update_manager logs at debug level, so
    // the debug lines some tests search for, such as the shared-folder line, are captured.
    ThrowingLog() : LogCapture("install debug\nupdate_manager debug\n") {}

    // Arms a one-shot trigger: the next captured line that contains trigger runs thrower. A second
    // call before the first fires replaces it. The lock is needed because the test thread arms the
    // trigger while the worker thread may be logging.
    void ThrowAt(const std::string& trigger, std::function<void()> thrower)
    {
        std::lock_guard<std::mutex> lock(mTriggerMutex);
        mTrigger = trigger;
        mThrower = std::move(thrower);
    }

    // Runs on whichever thread logs. The line is recorded first, so it shows up in the capture
    // even when the thrower then throws.
    void OnLogLine(const std::string& line) override
    {
        LogCapture::OnLogLine(line);
        // The thrower is moved out under the lock and called after the lock is released, so its
        // exception leaves OnLogLine into the logging job without the mutex held. Clearing
        // mTrigger makes it fire once: after ThrowAt("Run /d/Setup.zip", f), the first line
        // containing that text runs f and later matching lines pass through.
        std::function<void()> thrower;
        {
            std::lock_guard<std::mutex> lock(mTriggerMutex);
            // An empty trigger means nothing is armed. The match is a plain substring search
            // anywhere in the line.
            if (!mTrigger.empty() && line.find(mTrigger) != std::string::npos)
            {
                thrower = std::move(mThrower);
                mTrigger.clear();
            }
        }
        if (thrower)
            thrower();
    }

private:
    // Guards mTrigger and mThrower, which the test thread writes and the logging thread reads.
    std::mutex mTriggerMutex;
    // Empty while disarmed.
    std::string mTrigger;
    // Holds a callable only between ThrowAt and the matching line.
    std::function<void()> mThrower;
};

// Member order matters: mLog is constructed first and destroyed last, and mDir comes before
// mShell, which is built from it.
class InstallThreadTest : public ::testing::Test
{
protected:
    // The shared folder is an existing Shared directory, so jobs start with the folder present.
    // SharedFolderIsCreatedThroughTheHelperWhenMissing relies on this when it expects no helper
    // message on its first run.
    InstallThreadTest() : mDir("install"), mShell(mDir) { Velmora::Platform::SetSharedFolder(mDir.MakeDir("Shared")); }

    ~InstallThreadTest() override
    {
        // The worker logs: it goes before the log does.
        InstallThread::DestroyInstance();
    }

    // Stops the worker right after each test body, before any member goes, so no job is still
    // running against these installers or folders.
    void TearDown() override { InstallThread::DestroyInstance(); }

    // An installer of the given file, ready for the worker. The fixture owns it, so that it
    // outlives the worker even when a test ends early.
    Installer* MakeInstaller(const std::string& path, const std::string& checksum = std::string())
    {
        // Installers are held through unique_ptr so their addresses stay fixed as the vector
        // grows, since the worker keeps raw pointers to them.
        mInstallers.push_back(std::make_unique<Installer>());
        Installer* installer = mInstallers.back().get();
        installer->mKey = ProductKey("sku1");
        // An empty checksum, the default, lets the jobs below complete without a digest.
        installer->SetFiles("http://127.0.0.1/x", checksum, path);
        // Left-over error text, progress 0.5 and an in-progress status let the tests see what the
        // worker overwrites: ExpectEnded wants the text replaced and progress at -1, while
        // OtherStatusesOnlyClearTheErrorText sees 0.5 kept.
        installer->mErrorText = "left over";
        installer->mInstallProgress.store(0.5);
        installer->SetStatus(kStatusInstallInProgress);
        return installer;
    }

    // Queues the installer and waits until the worker hands it back.
    void RunJob(Installer& installer)
    {
        // An ASSERT here ends only RunJob; the calling test goes on, and its later checks then
        // fail on their own.
        ASSERT_TRUE(QueueInstall(installer));
        ASSERT_TRUE(WaitFinished(installer));
    }

    bool WaitFinished(Installer& installer, int timeoutMs = 20000)
    {
        // Polls every 5 ms until the deadline and returns false on timeout. The first finished job
        // is popped and must be this installer, so the tests run one job at a time.
        InstallThread* thread = InstallThread::GetInstance();
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end)
        {
            if (thread->HasFinished())
                return thread->PopFinished() == &installer;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::string MakeZip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files)
    {
        // Parent folders are created first, so names such as "zips/UPDATE.ZIP/UPDATE.ZIP" work.
        // Returns the archive's full path.
        const std::string path = mDir.File(name);
        fs::create_directories(fs::path(path).parent_path());
        testsupport::WriteZip(path, testsupport::PlainEntries(files));
        return path;
    }

    // The mount point the worker is expected to use for images; when that folder already exists it
    // takes the same name with "-1" added.
    std::string MountBase() const { return mDir.File("Volumes/updatemanager"); }

    ThrowingLog mLog;
    TempDir mDir;
    ShellStandIns mShell;
    std::vector<std::unique_ptr<Installer>> mInstallers;
};

// What every finished job must show: the given status, exactly the given error text, not busy, and
// progress reset to -1.
void ExpectEnded(const Installer& installer, ProductStatus status, const std::string& errorText)
{
    EXPECT_EQ(status, installer.GetStatus());
    EXPECT_EQ(errorText, installer.GetErrorText());
    EXPECT_FALSE(installer.IsBusy());
    EXPECT_EQ(-1.0, installer.GetInstallProgress());
}

} // namespace

// ---- the rings -------------------------------------------------------------------------------

TEST(InstallerRingTest, HoldsAtMost128InOrder)
{
    // The ring holds 128 pointers, refuses the 129th, and pops in push order, checked over three
    // fills.
    InstallerRing ring;
    // 130 installers: 0 to 127 fill the ring, 128 is the refused push, 129 is used only to move
    // the indices.
    std::vector<Installer> installers(130);
    EXPECT_TRUE(ring.IsEmpty());
    // Pop on an empty ring yields nullptr rather than blocking.
    EXPECT_EQ(nullptr, ring.Pop());
    for (int round = 0; round < 3; ++round)
    {
        for (std::size_t i = 0; i < 128; ++i)
            EXPECT_TRUE(ring.Push(&installers[i])) << i;
        EXPECT_FALSE(ring.Push(&installers[128]));
        for (std::size_t i = 0; i < 128; ++i)
            EXPECT_EQ(&installers[i], ring.Pop()) << i;
        EXPECT_TRUE(ring.IsEmpty());
        // Wrap the indices around before the next round.
        for (int i = 0; i < 50; ++i)
        {
            // Each of the 50 push-and-pop pairs moves both indices by one, so the next fill starts
            // 50 places further along.
            ring.Push(&installers[129]);
            ring.Pop();
        }
    }
}

TEST(InstallerRingTest, OneProducerOneConsumer)
{
    // One thread pushes 1000 installers while this thread pops them; the order must hold across
    // threads.
    InstallerRing ring;
    std::vector<Installer> installers(1000);
    std::thread producer([&] {
        for (Installer& installer : installers)
        {
            // A full ring refuses the push, so the producer yields and retries until the consumer
            // has made room.
            while (!ring.Push(&installer))
                std::this_thread::yield();
        }
    });
    std::size_t next = 0;
    while (next < installers.size())
    {
        // Pop returns nullptr while the ring is empty, and the consumer simply spins until the
        // next push.
        if (Installer* installer = ring.Pop())
        {
            ASSERT_EQ(&installers[next], installer);
            ++next;
        }
    }
    producer.join();
    EXPECT_TRUE(ring.IsEmpty());
}

// ---- single installer ------------------------------------------------------------------------

TEST_F(InstallThreadTest, ZipInstallerIsUnpacked)
{
    const std::string archive = MakeZip("downloads/Setup.zip", {{"App/run.sh", "echo hi\n"}});
    // The checksum is computed from the archive itself, so the check passes; the unzip folder
    // sends the contents to apps/ instead of the archive's own folder.
    auto installer = MakeInstaller(archive, ComputeFileChecksum(archive));
    installer->SetUnzipFolder(mDir.File("apps"));
    RunJob(*installer);

    ExpectEnded(*installer, kStatusInstallComplete, "");
    EXPECT_EQ("echo hi\n", testsupport::ReadWholeFile(mDir.File("apps/App/run.sh")));
    // No shell programs were called, so zips are unpacked in process.
    EXPECT_TRUE(mShell.Get().Calls().empty());
    EXPECT_FALSE(mLog.Contains("Unzip failed"));
    // Exactly one "Run <archive> " line: the job ran once.
    EXPECT_EQ(1u, mLog.LinesWith("Run " + archive + " ").size());
}

TEST_F(InstallThreadTest, ExtensionComesFromTheConfirmFile)
{
    // Named like an image, but the download said it is an archive.
    const std::string archive = MakeZip("downloads/Setup.dmg", {{"a.txt", "A"}});
    // A file named <download>.confirm holds JSON whose "extension" wins over the file name, so
    // this .dmg is unpacked as a zip, into its own downloads folder since no unzip folder is set.
    mDir.WriteFile("downloads/Setup.dmg.confirm", "{\"size\": \"1\", \"checksum\": \"\", \"extension\": \".zip\"}");
    auto installer = MakeInstaller(archive);
    RunJob(*installer);
    ExpectEnded(*installer, kStatusInstallComplete, "");
    EXPECT_EQ("A", testsupport::ReadWholeFile(mDir.File("downloads/a.txt")));
    EXPECT_TRUE(mShell.Get().Calls().empty());
}

TEST_F(InstallThreadTest, DamagedAndHostileArchivesEndInError)
{
    TempDir outside("install-outside");
    // An entry the test names bad, built with ZipEntry's flags as given.
    testsupport::ZipEntry bad{"bad.txt", "bad", false, false, true};
    const struct
    {
        const char* name;
        std::vector<testsupport::ZipEntry> entries;
    } cases[] = {
        {"bad entry", {{"good.txt", "good"}, bad}},
        {"zip slip", {{"good.txt", "good"}, {"../../evil.txt", "evil"}}},
        {"absolute", {{"good.txt", "good"}, {outside.File("evil.txt"), "evil"}}},
    };
    // Each case puts a good entry before the faulty one, so the whole unpack must fail and not
    // stop partway as a success.
    for (const auto& c : cases)
    {
        const std::string archive = mDir.File(std::string("dl/") + c.name + "/Setup.zip");
        fs::create_directories(fs::path(archive).parent_path());
        testsupport::WriteZip(archive, c.entries);
        auto installer = MakeInstaller(archive);
        RunJob(*installer);
        // A failed unpack ends with kStatusError, while a missing file or a wrong checksum ends
        // with kStatusInstallError.
        ExpectEnded(*installer, kStatusError, "Unzip failed " + archive + "\n");
        EXPECT_EQ(1u, mLog.LinesWith("Unzip failed of installer " + archive).size()) << c.name;
    }
    // Nothing was written above the download folders or in the separate outside folder, whether by
    // a relative climb or an absolute path.
    EXPECT_FALSE(fs::exists(mDir.File("evil.txt")));
    EXPECT_FALSE(fs::exists(mDir.File("dl/evil.txt")));
    EXPECT_TRUE(fs::is_empty(outside.Path()));
}

TEST_F(InstallThreadTest, MissingInstallerAndWrongChecksum)
{
    const std::string missing = mDir.File("downloads/none.zip");
    // A missing file ends the job with the path in the error text, and the log quotes it through
    // QuotePathForLog.
    auto first = MakeInstaller(missing);
    RunJob(*first);
    ExpectEnded(*first, kStatusInstallError, "Installer file does not exist on disk:\n" + missing + "\n");
    EXPECT_TRUE(mLog.Contains(QuotePathForLog(missing) + " does not exist"));

    const std::string archive = MakeZip("downloads/Setup.zip", {{"a.txt", "A"}});
    // A checksum that does not match the archive: the job fails before unpacking, so a.txt must
    // not appear.
    auto second = MakeInstaller(archive, "00000000000000000000000000000000");
    RunJob(*second);
    ExpectEnded(*second, kStatusInstallError, "Checksum failed " + archive + "\n");
    EXPECT_TRUE(mLog.Contains("Invalid checksum of installer " + archive));
    EXPECT_FALSE(fs::exists(mDir.File("downloads/a.txt")));
}

// Servers write digests in either case: the installer's digest and a component's are the same
// whatever the case of their letters; another digest in upper case is still refused.
TEST_F(InstallThreadTest, ChecksumIsComparedWithoutRegardToCase)
{
    // Takes its argument by value and returns the upper-case copy.
    const auto upper = [](std::string inText) {
        for (char& c : inText)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return inText;
    };
    const std::string archive = MakeZip("downloads/Setup.zip", {{"a.txt", "A"}});
    const std::string right = ComputeFileChecksum(archive);
    std::string mixed = right;
    // Upper-cases every character at an odd index, so "ab12cd" becomes "aB12cD".
    for (std::size_t i = 1; i < mixed.size(); i += 2)
        mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
    const struct
    {
        const char* name;
        std::string checksum;
        bool installed;
    } cases[] = {
        {"upper case", upper(right), true},
        {"mixed case", mixed, true},
        {"another digest in upper case", upper(ComputeFileChecksum(mDir.WriteFile("other", "other"))), false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Removing a.txt before each run makes the exists check reflect only this run.
        fs::remove(mDir.File("downloads/a.txt"));
        auto single = MakeInstaller(archive, c.checksum);
        RunJob(*single);
        ExpectEnded(*single, c.installed ? kStatusInstallComplete : kStatusInstallError,
                    c.installed ? "" : "Checksum failed " + archive + "\n");
        EXPECT_EQ(c.installed, fs::exists(mDir.File("downloads/a.txt")));

        fs::remove(mDir.File("downloads/a.txt"));
        // The parent's own file, full.zip, is never created; with the filter "a", only the
        // component's archive, the same Setup.zip, is checked and unpacked.
        auto component = MakeInstaller(mDir.File("downloads/full.zip"));
        component->AddComponent("http://127.0.0.1/Setup.zip", c.checksum, archive, "old", "h", kStatusUnknown, false,
                                "a", ProductComponent(), "1");
        component->SetComponentFilter("a");
        RunJob(*component);
        ExpectEnded(*component, c.installed ? kStatusInstallComplete : kStatusInstallError,
                    c.installed ? "" : "Checksum failed " + archive + "\n");
        EXPECT_EQ(c.installed, fs::exists(mDir.File("downloads/a.txt")));
    }
}

// The product's own file systems ignore case: an archive, an image and the package in it are
// told by their extensions in any letter case, from the name or from the confirm file.
TEST_F(InstallThreadTest, ExtensionsInAnyLetterCase)
{
    const struct
    {
        const char* name;
        const char* confirmed; // the confirm file's "extension", when there is one
    } archives[] = {{"UPDATE.ZIP", nullptr}, {"Setup.Zip", nullptr}, {"Setup", ".ZIP"}};
    for (const auto& c : archives)
    {
        SCOPED_TRACE(c.name);
        const std::string folder = std::string("zips/") + c.name;
        const std::string archive = MakeZip(folder + "/" + c.name, {{"App/run.sh", "echo hi\n"}});
        // A confirm file is written only for the case that names an extension.
        if (c.confirmed)
            mDir.WriteFile(folder + "/" + c.name + ".confirm",
                           std::string("{\"size\": \"1\", \"checksum\": \"\", \"extension\": \"") + c.confirmed +
                               "\"}");
        auto installer = MakeInstaller(archive);
        RunJob(*installer);
        ExpectEnded(*installer, kStatusInstallComplete, "");
        EXPECT_EQ("echo hi\n", testsupport::ReadWholeFile(mDir.File(folder + "/App/run.sh")));
        // PrintToString shows the recorded calls when the check fails.
        EXPECT_TRUE(mShell.Get().Calls().empty()) << ::testing::PrintToString(mShell.Get().Calls());
    }

    // A component's archive as well.
    const std::string component = MakeZip("components/UPDATE.ZIP", {{"c.txt", "C"}});
    auto withComponent = MakeInstaller(mDir.File("components/full.zip"));
    withComponent->AddComponent("http://127.0.0.1/UPDATE.ZIP", "", component, "old", "h", kStatusUnknown, false, "a",
                                ProductComponent(), "1");
    withComponent->SetComponentFilter("a");
    RunJob(*withComponent);
    ExpectEnded(*withComponent, kStatusInstallComplete, "");
    EXPECT_EQ("C", testsupport::ReadWholeFile(mDir.File("components/c.txt")));
    EXPECT_TRUE(mShell.Get().Calls().empty()) << ::testing::PrintToString(mShell.Get().Calls());

    // An image in upper case is mounted, and its package in another case is what runs.
    const std::string image = MakeZip("downloads/SETUP.DMG", {{"Read me.txt", "r"}, {"Setup.PKG", "package"}});
    auto installer = MakeInstaller(image);
    RunJob(*installer);
    ExpectEnded(*installer, kStatusInstallComplete, "");
    const std::string mountPoint = MountBase();
    // Each recorded call is the program name followed by every argument in brackets: attach at the
    // mount point, open with -W on the package, then a forced umount, in that order.
    EXPECT_EQ(
        (std::vector<std::string>{"hdiutil [attach] [" + image + "] [-mountpoint] [" + mountPoint + "]",
                                  "open [-W] [" + mountPoint + "/Setup.PKG]", "umount [-f] [" + mountPoint + "]"}),
        mShell.Get().Calls());
}

TEST_F(InstallThreadTest, DiskImageWithPackageRunsSilentlyThroughTheHelper)
{
    // SilentHelper answers helper commands and records them. HOME is set so the expected INSTALL
    // command holds a known home folder.
    SilentHelper helper;
    testsupport::ScopedEnv home("HOME", "/home/tester");
    fs::create_directories(MountBase()); // taken: the "-1" mount point is used
    const std::string image = MakeZip("downloads/Setup.dmg", {{"Setup.pkg", "package"}, {"Read me.txt", "r"}});
    auto installer = MakeInstaller(image);
    installer->SetSilent(true);
    RunJob(*installer);

    ExpectEnded(*installer, kStatusInstallComplete, "");
    const std::string mountPoint = MountBase() + "-1";
    // One INSTALL command naming the home folder and the package inside the "-1" mount point;
    // there is no open call, only attach and umount.
    EXPECT_EQ((std::vector<std::string>{"INSTALL \"/home/tester\"  COMMAND \"" + mountPoint + "/Setup.pkg\""}),
              helper.Commands());
    EXPECT_EQ((std::vector<std::string>{"hdiutil [attach] [" + image + "] [-mountpoint] [" + mountPoint + "]",
                                        "umount [-f] [" + mountPoint + "]"}),
              mShell.Get().Calls());
    // The mount point folder is removed after the unmount.
    EXPECT_FALSE(fs::exists(mountPoint));
}

TEST_F(InstallThreadTest, SilentFailureThenInteractiveSuccess)
{
    SilentHelper helper;
    // The rules are cleared, but the version reply is kept so that the helper is still accepted;
    // INSTALL then answers "failed".
    helper.Double().ClearRules();
    helper.Double().SetReply("GETVERSION", testsupport::kHelperVersion);
    helper.Double().SetReply("INSTALL", "failed");
    const std::string image = MakeZip("downloads/Setup.dmg", {{"Setup.pkg", "package"}});
    auto installer = MakeInstaller(image);
    installer->SetSilent(true);
    RunJob(*installer);

    // A refused silent install falls back to the interactive one, and the job still ends complete.
    // The helper got exactly one command, and the image is unmounted once.
    ExpectEnded(*installer, kStatusInstallComplete, "");
    EXPECT_EQ(1u, helper.Commands().size());
    // The interactive retry opens the image file itself.
    EXPECT_EQ((std::vector<std::string>{"open [-W] [" + image + "]"}), mShell.Get().CallsOf("open"));
    EXPECT_TRUE(mLog.Contains("Install firstly failed with silent install then succeed for installer " + image));
    EXPECT_EQ(1u, mShell.Get().CallsOf("umount").size());
}

TEST_F(InstallThreadTest, ImageWithoutPackage)
{
    const std::string image = MakeZip("downloads/Setup.dmg", {{"Read me.txt", "no package here"}});

    auto interactive = MakeInstaller(image);
    RunJob(*interactive);
    // Without a package the interactive path fails with an empty name in "Install failed", opens
    // nothing, and still unmounts.
    ExpectEnded(*interactive, kStatusInstallError, "\nInstall failed \n");
    EXPECT_TRUE(mShell.Get().CallsOf("open").empty());
    EXPECT_EQ(1u, mShell.Get().CallsOf("umount").size());

    SilentHelper helper;
    // Cleared so the second case counts only its own calls.
    mShell.Get().ClearCalls();
    auto silent = MakeInstaller(image);
    silent->SetSilent(true);
    RunJob(*silent);
    // The silent path, with no package found, sends the helper nothing, opens the image file for
    // the user and ends complete.
    ExpectEnded(*silent, kStatusInstallComplete, "");
    EXPECT_TRUE(helper.Commands().empty());
    EXPECT_EQ((std::vector<std::string>{"open [-W] [" + image + "]"}), mShell.Get().CallsOf("open"));
}

TEST_F(InstallThreadTest, ImageThatCannotBeMountedIsOpened)
{
    // An hdiutil program that fails to attach: the image is opened as it is, and no umount is run
    // because nothing was mounted.
    Velmora::Platform::SetHdiutilProgram(mShell.Get().Write("hdiutil", {{"STANDIN_MODE", "fail"}}));
    const std::string image = MakeZip("downloads/Setup.dmg", {{"Setup.pkg", "package"}});
    auto installer = MakeInstaller(image);
    RunJob(*installer);

    ExpectEnded(*installer, kStatusInstallComplete, "");
    EXPECT_EQ((std::vector<std::string>{"open [-W] [" + image + "]"}), mShell.Get().CallsOf("open"));
    EXPECT_TRUE(mShell.Get().CallsOf("umount").empty());
    EXPECT_TRUE(mLog.Contains(QuotePathForLog(MountBase()) +
                              " has not been mounted. Opening the dmg so that the user can install anyway."));
}

TEST_F(InstallThreadTest, FailedInteractiveRunIsNotAnInstall)
{
    // Attaching fails here too, so the job goes straight to opening the image.
    Velmora::Platform::SetHdiutilProgram(mShell.Get().Write("hdiutil", {{"STANDIN_MODE", "fail"}}));
    const std::string image = MakeZip("downloads/Setup.dmg", {{"Setup.pkg", "package"}});
    const struct
    {
        const char* name;
        std::string program;
    } cases[] = {
        {"non-zero exit", mShell.Get().Write("open", {{"STANDIN_STATUS", "1"}})},
        {"missing program", mDir.File("no-such-open")},
    };
    for (const auto& c : cases)
    {
        // A program that exits 1 and a path that does not exist must both end in
        // kStatusInstallError naming the image, and the image file is kept.
        Velmora::Platform::SetOpenProgram(c.program);
        auto installer = MakeInstaller(image);
        RunJob(*installer);
        ExpectEnded(*installer, kStatusInstallError, "\nInstall failed " + image + "\n");
        EXPECT_TRUE(fs::exists(image)) << c.name;
    }
}

TEST_F(InstallThreadTest, FinalStatusIsStoredAfterTheUnmount)
{
    // Delaying the unmount by 0.4 s opens a window: if the status became final before the unmount,
    // the poll below would see complete while the job is still busy or the mount point still
    // exists.
    Velmora::Platform::SetUmountProgram(mShell.Get().Write("umount", {{"STANDIN_DELAY", "0.4"}}));
    const std::string image = MakeZip("downloads/Setup.dmg", {{"Setup.pkg", "package"}});
    auto installer = MakeInstaller(image);
    ASSERT_TRUE(QueueInstall(*installer));

    // Watch as the message thread does: once the status is final, the worker is done with the job.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool seen = false;
    while (std::chrono::steady_clock::now() < end && !seen)
    {
        if (installer->GetStatus() == kStatusInstallComplete)
        {
            seen = true;
            EXPECT_FALSE(installer->IsBusy());
            EXPECT_FALSE(fs::exists(MountBase()));
        }
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(seen);
    // The job must still be handed back through the finished queue.
    ASSERT_TRUE(WaitFinished(*installer));
}

TEST_F(InstallThreadTest, ImageIsUnmountedWhenTheJobFails)
{
    const std::string image = MakeZip("downloads/Setup.dmg", {{"Setup.pkg", "package"}});
    const struct
    {
        const char* name;
        std::function<void()> thrower;
        std::string what;
    } cases[] = {
        {"file-system error",
         [] {
             throw fs::filesystem_error("injected", boost::system::error_code(EIO, boost::system::system_category()));
         },
         "injected"},
        {"other error", [] { throw std::runtime_error("injected runtime error"); }, "injected runtime error"},
    };
    for (const auto& c : cases)
    {
        mShell.Get().ClearCalls();
        // Fails once the image is mounted, on the way to running its package.
        mLog.ThrowAt("Open installer " + MountBase(), c.thrower);
        auto installer = MakeInstaller(image);
        RunJob(*installer);
        EXPECT_EQ(kStatusInstallError, installer->GetStatus()) << c.name;
        EXPECT_FALSE(installer->IsBusy()) << c.name;
        // The error text starts with "Failed to run installer <image> " and then carries the
        // exception's message; either exception type still leads to exactly one unmount.
        EXPECT_EQ(0u, installer->GetErrorText().find("Failed to run installer " + image + " ")) << c.name;
        EXPECT_NE(std::string::npos, installer->GetErrorText().find(c.what)) << c.name;
        EXPECT_EQ(1u, mShell.Get().CallsOf("umount").size()) << c.name;
        EXPECT_FALSE(fs::exists(MountBase())) << c.name;
    }
}

TEST_F(InstallThreadTest, AnyExceptionIsTheJobsFailure)
{
    const std::string archive = MakeZip("downloads/Setup.zip", {{"a.txt", "A"}});
    // An int is not a std::exception, so the error text ends with "unknown error".
    mLog.ThrowAt("Run " + archive, [] { throw 42; });
    auto first = MakeInstaller(archive);
    RunJob(*first);
    EXPECT_EQ(kStatusInstallError, first->GetStatus());
    EXPECT_FALSE(first->IsBusy());
    EXPECT_EQ("Failed to run installer " + archive + " unknown error\n", first->GetErrorText());

    // The worker is still there for the next job.
    auto second = MakeInstaller(archive);
    RunJob(*second);
    ExpectEnded(*second, kStatusInstallComplete, "");
}

TEST_F(InstallThreadTest, OtherStatusesOnlyClearTheErrorText)
{
    // With kStatusInstallerAvailable the missing file is not looked at: the status and the 0.5
    // progress stay as they were, and only the error text is emptied.
    auto installer = MakeInstaller(mDir.File("none.zip"));
    installer->SetStatus(kStatusInstallerAvailable);
    RunJob(*installer);
    EXPECT_EQ(kStatusInstallerAvailable, installer->GetStatus());
    EXPECT_EQ("", installer->GetErrorText());
    EXPECT_EQ(0.5, installer->GetInstallProgress());
}

TEST_F(InstallThreadTest, UninstallThroughTheHelper)
{
    SilentHelper helper;
    // An uninstall needs no installer file; the helper receives UNINSTA with the quoted
    // uninstaller path, and a successful reply sets kStatusUninstallComplete.
    auto installer = MakeInstaller("");
    installer->SetUninstallerPath("/Applications/Product/Uninstall.app");
    installer->SetStatus(kStatusUninstallInProgress);
    RunJob(*installer);
    EXPECT_EQ(kStatusUninstallComplete, installer->GetStatus());
    EXPECT_FALSE(installer->IsBusy());
    EXPECT_EQ((std::vector<std::string>{"UNINSTA \"/Applications/Product/Uninstall.app\""}), helper.Commands());

    helper.Double().ClearRules();
    helper.Double().SetReply("GETVERSION", testsupport::kHelperVersion);
    // A reply of "no" leaves the status at kStatusUninstallInProgress. The same installer is run a
    // second time, which is allowed once it has been handed back.
    helper.Double().SetReply("UNINSTA", "no");
    installer->SetStatus(kStatusUninstallInProgress);
    RunJob(*installer);
    EXPECT_EQ(kStatusUninstallInProgress, installer->GetStatus());
    EXPECT_FALSE(installer->IsBusy());
}

// A helper that takes the install or uninstall command and then never answers, or goes away
// without answering, may still be carrying it out: the command is not sent again, nothing is
// opened for the user by itself, and the install ends "install error" (the uninstall keeps its
// status), so that the user decides.
TEST_F(InstallThreadTest, UnansweredHelperCommandsTakeTheFailureRoad)
{
    // Shortens the wait for long helper commands to 300 ms. Restore sets it to 0 however the test
    // leaves this scope, an early ASSERT return included.
    SetLongHelperCommandTimeoutMs(300);
    struct Restore
    {
        ~Restore() { SetLongHelperCommandTimeoutMs(0); }
    } restore;
    const struct
    {
        const char* name;
        testsupport::HelperDouble::Action action;
    } cases[] = {
        {"no answer", testsupport::HelperDouble::Action::kNoReply},
        {"connection dropped", testsupport::HelperDouble::Action::kDrop},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SilentHelper helper;
        helper.Double().ClearRules();
        helper.Double().SetReply("GETVERSION", testsupport::kHelperVersion);
        // The install and the uninstall command get the same unanswered action in each case.
        for (const char* prefix : {"INSTALL", "UNINSTA"})
        {
            testsupport::HelperDouble::Rule rule;
            rule.mPrefix = prefix;
            rule.mAction = c.action;
            helper.Double().AddRule(rule);
        }
        mShell.Get().ClearCalls();
        // The log is cleared so that Contains checks only this case's lines.
        mLog.Clear();

        // A plain package, not an image, so the install goes to the helper with nothing to mount.
        const std::string package = mDir.WriteFile("downloads/Setup.pkg", "package");
        auto install = MakeInstaller(package);
        install->SetSilent(true);
        RunJob(*install);
        ExpectEnded(*install, kStatusInstallError, "\nInstall not confirmed " + package + "\n");
        EXPECT_TRUE(mShell.Get().CallsOf("open").empty());
        EXPECT_TRUE(mLog.Contains("Install of " + QuotePathForLog(package) +
                                  " not confirmed by the install helper: not run again"));

        auto uninstall = MakeInstaller("");
        uninstall->SetUninstallerPath("/Applications/Product/Uninstall.app");
        uninstall->SetStatus(kStatusUninstallInProgress);
        RunJob(*uninstall);
        EXPECT_EQ(kStatusUninstallInProgress, uninstall->GetStatus());
        EXPECT_FALSE(uninstall->IsBusy());

        // Each command went out once.
        EXPECT_EQ((std::vector<std::string>{MakeSilentInstallCommand(std::getenv("HOME"), package),
                                            "UNINSTA \"/Applications/Product/Uninstall.app\""}),
                  helper.Commands());
    }
}

// The helper goes away with the package of a mounted image: the image stays mounted (the helper
// may still be installing from it) and nothing else is run.
TEST_F(InstallThreadTest, UnconfirmedInstallFromAnImageLeavesItMounted)
{
    SilentHelper helper;
    helper.Double().ClearRules();
    helper.Double().SetReply("GETVERSION", testsupport::kHelperVersion);
    // The helper drops the connection when INSTALL arrives.
    helper.Double().SetDrop("INSTALL");
    const std::string image = MakeZip("downloads/Setup.dmg", {{"Setup.pkg", "package"}});
    auto installer = MakeInstaller(image);
    installer->SetSilent(true);
    RunJob(*installer);

    // The error names the package inside the mount point; only attach was run, with no umount or
    // open, and the package is still there.
    ExpectEnded(*installer, kStatusInstallError, "\nInstall not confirmed " + MountBase() + "/Setup.pkg\n");
    EXPECT_EQ(1u, helper.Commands().size());
    EXPECT_EQ((std::vector<std::string>{"hdiutil [attach] [" + image + "] [-mountpoint] [" + MountBase() + "]"}),
              mShell.Get().Calls());
    EXPECT_TRUE(fs::exists(MountBase() + "/Setup.pkg"));
    EXPECT_TRUE(mLog.Contains(QuotePathForLog(MountBase()) + " is left mounted"));
}

// ---- components ------------------------------------------------------------------------------

TEST_F(InstallThreadTest, ComponentsInstallOnlyWhatIsAvailable)
{
    const std::string a = MakeZip("downloads/a.zip", {{"a.txt", "A"}});
    const std::string b = MakeZip("downloads/b.zip", {{"b.txt", "B"}});
    auto installer = MakeInstaller(mDir.File("downloads/full.zip"));
    installer->SetSilent(true);
    // Component a carries its matching checksum and b carries none.
    installer->AddComponent("http://127.0.0.1/a.zip", ComputeFileChecksum(a), a, "old", "ha", kStatusUnknown, false,
                            "a", ProductComponent(), "1");
    installer->AddComponent("http://127.0.0.1/b.zip", "", b, "hb", "hb", kStatusUnknown, false, "b", ProductComponent(),
                            "1");
    // Only component a is marked as having an installer available.
    installer->mComponents[0].mComponentStatus = kStatusInstallerAvailable;
    // Guards the premise: this setup must select the silent patch install.
    ASSERT_TRUE(installer->UseSilentPatchInstall());
    RunJob(*installer);

    ExpectEnded(*installer, kStatusInstallComplete, "");
    EXPECT_EQ(kStatusInstallComplete, installer->mComponents[0].mComponentStatus);
    // Component b, left at kStatusUnknown with its fourth and fifth arguments equal, ends
    // kStatusUpToDate and is not unpacked.
    EXPECT_EQ(kStatusUpToDate, installer->mComponents[1].mComponentStatus);
    EXPECT_TRUE(fs::exists(mDir.File("downloads/a.txt")));
    EXPECT_FALSE(fs::exists(mDir.File("downloads/b.txt")));
}

TEST_F(InstallThreadTest, ComponentFailuresEndInInstallError)
{
    // A file that is not an archive: the component ends kStatusError while the job ends
    // kStatusInstallError, unlike a single installer, whose failed unpack ends the job with
    // kStatusError.
    const std::string a = mDir.WriteFile("downloads/a.zip", "not an archive");
    auto installer = MakeInstaller(mDir.File("downloads/full.zip"));
    installer->AddComponent("http://127.0.0.1/a.zip", "", a, "old", "ha", kStatusUnknown, false, "a",
                            ProductComponent(), "1");
    installer->SetComponentFilter("a");
    RunJob(*installer);
    ExpectEnded(*installer, kStatusInstallError, "Unzip failed " + a + "\n");
    EXPECT_EQ(kStatusError, installer->mComponents[0].mComponentStatus);

    // A filter that names no component still ends the job.
    auto unmatched = MakeInstaller(mDir.File("downloads/full.zip"));
    unmatched->AddComponent("http://127.0.0.1/a.zip", "", a, "old", "ha", kStatusUnknown, false, "a",
                            ProductComponent(), "1");
    // A filter that matches no component still finishes the job, as kStatusInstallError and not
    // busy.
    unmatched->SetComponentFilter("kxd");
    RunJob(*unmatched);
    EXPECT_EQ(kStatusInstallError, unmatched->GetStatus());
    EXPECT_FALSE(unmatched->IsBusy());
}

// ---- queueing and the worker's life ------------------------------------------------------------

TEST_F(InstallThreadTest, SharedFolderIsCreatedThroughTheHelperWhenMissing)
{
    SilentHelper helper;
    auto installer = MakeInstaller(mDir.File("none.zip"));
    installer->SetStatus(kStatusInstallerAvailable);

    // With the folder present the helper is sent no message at all, not even a version probe.
    RunJob(*installer); // the folder exists
    EXPECT_TRUE(helper.Double().MessageTexts().empty());

    // A folder that does not exist makes the next job send the helper CREAKXD once.
    Velmora::Platform::SetSharedFolder(mDir.File("Library/Velmora/Velmora Hubworks"));
    RunJob(*installer);
    EXPECT_EQ((std::vector<std::string>{"CREAKXD"}), helper.Commands());

    helper.Double().ClearRules();
    helper.Double().SetReply("GETVERSION", testsupport::kHelperVersion);
    helper.Double().SetReply("CREAKXD", "denied");
    // The same installer is queued a third time, and the refused creation does not stop the
    // queueing.
    RunJob(*installer); // pushed all the same
    // The text is exactly this, the folder goes on a line of its own.
    const std::vector<std::string> failed = mLog.LinesWith("Failed to create folder");
    ASSERT_EQ(1u, failed.size());
    const std::string tail = "| error   | Failed to create folder \n";
    // The size check comes first so compare is never asked to start before the line begins; the
    // line must end exactly with the tail, with nothing after "folder ".
    EXPECT_TRUE(failed[0].size() >= tail.size() &&
                failed[0].compare(failed[0].size() - tail.size(), tail.size(), tail) == 0)
        << failed[0];
    EXPECT_TRUE(mLog.Contains("| debug   | Shared folder \"" + mDir.File("Library/Velmora/Velmora Hubworks") + "\"\n"));
}

// A helper that accepts every connection and never answers: queueing on the message thread
// still returns within seconds, with the folder creation failed.
TEST_F(InstallThreadTest, SilentHelperDoesNotHoldTheQueueing)
{
    TempDir helperDir("silent-helper");
    // Helper connections are looked for in this temporary folder, where the process started below
    // listens.
    Velmora::Platform::Xpc::SetServiceSocketFolder(helperDir.Path());
    // The silent helper does not answer the version probe, so it is "installed" again: the
    // installation only records the call and leaves the silent helper in place.
    const std::string script = helperDir.WriteFile("install.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" +
                                                                     helperDir.File("installs.log") + "'\n");
    ::chmod(script.c_str(), 0755);
    // The install command is the script in single quotes; the script appends its first argument to
    // installs.log, which the test later checks to see that an install was attempted.
    Velmora::Platform::SetHelperInstallCommand("'" + script + "'");
    struct Restore
    {
        ~Restore()
        {
            Velmora::Platform::SetHelperInstallCommand("");
            Velmora::Platform::Xpc::SetServiceSocketFolder("");
        }
    } restore;
    testsupport::HelperDoubleProcess helper;
    std::string error;
    // The helper runs as a separate process in silent mode; Start fills error when it fails.
    ASSERT_TRUE(helper.Start({"--xpc", "com.Velmora.InstallHelper", "--xpc-dir", helperDir.Path(), "--silent"}, &error))
        << error;
    Velmora::Platform::SetSharedFolder(mDir.File("Library/Velmora/Velmora Hubworks"));
    auto installer = MakeInstaller(mDir.File("none.zip"));
    installer->SetStatus(kStatusInstallerAvailable);

    // Should the call wait for ever, stopping the helper ends it, so that the test ends too.
    std::mutex lock;
    std::condition_variable changed;
    bool returned = false;
    // The watchdog waits up to 30 s for QueueInstall to return; the predicate covers a notify that
    // comes before the wait begins. On timeout, stopping the helper releases the blocked call.
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (!changed.wait_for(guard, std::chrono::seconds(30), [&] { return returned; }))
            helper.Stop();
    });
    const auto start = std::chrono::steady_clock::now();
    const bool queued = QueueInstall(*installer);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    {
        // Setting the flag under the lock before notifying means the watchdog cannot miss it.
        std::lock_guard<std::mutex> guard(lock);
        returned = true;
    }
    changed.notify_all();
    watchdog.join();

    EXPECT_LT(elapsed, std::chrono::seconds(8));
    EXPECT_TRUE(queued);
    EXPECT_TRUE(mLog.Contains("Failed to create folder "));
    EXPECT_FALSE(testsupport::ReadWholeFile(helperDir.File("installs.log")).empty());
    ASSERT_TRUE(WaitFinished(*installer));
}

TEST_F(InstallThreadTest, The129thPushIsRefused)
{
    // Release is declared after waiting, so it is destroyed first: it writes the release file,
    // letting the blocked open return, and stops the worker while these installers still exist.
    std::vector<Installer> waiting(129);
    // However the test ends: let the blocked job finish and stop the worker before the
    // installers of this scope go.
    struct Release
    {
        const TempDir& dir;
        ~Release()
        {
            dir.WriteFile("release", "");
            InstallThread::DestroyInstance();
        }
    } releaseAtEnd{mDir};
    // The first job blocks in the interactive installer until the file appears.
    const std::string release = mDir.File("release");
    // The open program waits until the release file exists, which holds the first job on the
    // worker.
    Velmora::Platform::SetOpenProgram(mShell.Get().Write("open", {{"STANDIN_WAIT_FOR", release}}));
    const std::string installerFile = mDir.WriteFile("downloads/Setup.pkg", "p");
    auto blocking = MakeInstaller(installerFile);
    ASSERT_TRUE(QueueInstall(*blocking));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waiting for busy means the worker has taken the blocking job off the ring; otherwise it
    // would still fill one of the 128 places and the 128th push below would be refused.
    while (!blocking->IsBusy() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(blocking->IsBusy());

    InstallThread* thread = InstallThread::GetInstance();
    for (std::size_t i = 0; i < 128; ++i)
    {
        // The paths let the refusal message name which installer failed.
        waiting[i].mInstallerPath = "/queued/" + std::to_string(i);
        EXPECT_TRUE(thread->Push(&waiting[i])) << i;
    }
    waiting[128].mInstallerPath = "/queued/last";
    EXPECT_FALSE(thread->Push(&waiting[128]));
    EXPECT_TRUE(mLog.Contains("Installer command for /queued/last failed to be pushed in the queue."));
    // A null pointer is refused as well.
    EXPECT_FALSE(thread->Push(nullptr));

    mDir.WriteFile("release", "");
    // Once released, the blocking job finishes normally and is the first to be handed back.
    ASSERT_TRUE(WaitFinished(*blocking));
    ExpectEnded(*blocking, kStatusInstallComplete, "");
}

TEST_F(InstallThreadTest, DestructionWhileIdleIsQuick)
{
    // GetInstance starts the worker, and the sleep lets it reach its idle wait before it is
    // destroyed.
    InstallThread::GetInstance();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    InstallThread::DestroyInstance();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // An idle worker must stop within 1.5 s rather than waiting out some long pause.
    EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
    EXPECT_TRUE(mLog.Contains("Start install thread"));
}
