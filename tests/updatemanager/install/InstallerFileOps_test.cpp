/*
 * Tests the install-time file helpers against temporary folders and test programs written by
 * ShellStandIns: picking a free mount point, mounting a disk image with hdiutil and unmounting it
 * with umount, finding a package by its extension, running an installer interactively through open
 * or silently through a helper, and quoting paths for log lines. Programs are swapped through the
 * Platform setters, and each one records its arguments, so the tests check both the command lines
 * sent and the messages logged.
 */
#include "basictools/StringTools.h"
#include "updatemanager/src/install/InstallerFileOps.h"

#include "updatemanager/install/InstallTestUtil.h"
#include "support/LogCapture.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace Velmora::UpdateManager;
using testsupport::LogCapture;
using testsupport::ShellStandIns;
using testsupport::SilentHelper;
using testsupport::TempDir;

namespace fs = boost::filesystem;

// ---- MakeUniqueMountPoint --------------------------------------------------------------------

TEST(MountPoint, FirstFreeCandidate)
{
    // MakeUniqueMountPoint is expected to return the base itself when nothing exists there, else
    // the base with "-N" for the smallest N not in use; here -1 is taken by a plain file and -2
    // and -3 by folders, so the answer is base-4.
    TempDir dir("mountpoint");
    const std::string base = dir.File("updatemanager");
    EXPECT_EQ(base, MakeUniqueMountPoint(base));
    fs::create_directory(base);
    EXPECT_EQ(base + "-1", MakeUniqueMountPoint(base));
    dir.WriteFile("updatemanager-1", "a file counts too");
    EXPECT_EQ(base + "-2", MakeUniqueMountPoint(base));
    fs::create_directory(base + "-2");
    fs::create_directory(base + "-3");
    EXPECT_EQ(base + "-4", MakeUniqueMountPoint(base));
}

// A symbolic link occupies its name whether it dangles or points to a folder, so both the base and
// -1 are skipped and base-2 comes back.
TEST(MountPoint, ALinkIsNeverFree)
{
    TempDir dir("mountpoint");
    const std::string base = dir.File("updatemanager");
    fs::create_symlink(dir.File("nowhere"), base);             // dangling
    fs::create_symlink(dir.MakeDir("elsewhere"), base + "-1"); // to a folder
    EXPECT_EQ(base + "-2", MakeUniqueMountPoint(base));
}

// ---- MountDiskImage and UnmountVolume --------------------------------------------------------

class DiskImageTest : public ::testing::Test
{
protected:
    // mDir is declared before mShell, so it is built first and the test programs can be written
    // into it.
    DiskImageTest() : mDir("image"), mShell(mDir), mLog("install debug\nupdate_manager debug\n") {}

    // The image is a zip archive, not a real disk image; the first test reads Setup.pkg under the
    // mount point after mounting it. Parent folders are created so the relative path may name
    // subfolders.
    std::string MakeImage(const std::string& relative, const std::vector<std::pair<std::string, std::string>>& files)
    {
        const std::string path = mDir.File(relative);
        fs::create_directories(fs::path(path).parent_path());
        testsupport::WriteZip(path, testsupport::PlainEntries(files));
        return path;
    }

    TempDir mDir;
    ShellStandIns mShell;
    LogCapture mLog;
};

TEST_F(DiskImageTest, MountsThroughTheProgramWithQuotedPaths)
{
    // The apostrophe, blanks and "$1" in both paths check the shell quoting: the recorded call
    // must still show each path as one whole bracketed argument.
    const std::string image = MakeImage("it's a folder/Setup $1.dmg", {{"Setup.pkg", "package"}});
    const std::string mountPoint = mDir.File("Volumes/update 'manager'");
    ASSERT_TRUE(MountDiskImage(image, mountPoint));
    EXPECT_EQ("package", testsupport::ReadWholeFile(mountPoint + "/Setup.pkg"));
    EXPECT_EQ((std::vector<std::string>{"hdiutil [attach] [" + image + "] [-mountpoint] [" + mountPoint + "]"}),
              mShell.Get().Calls());
    EXPECT_TRUE(mLog.Contains(QuotePathForLog(mountPoint) + " has been succesfully mounted."));
    EXPECT_TRUE(mLog.Contains("Returned 0"));

    // Unmounting runs umount -f, and the mount point folder must be gone afterwards.
    UnmountVolume(mountPoint);
    EXPECT_FALSE(fs::exists(mountPoint));
    EXPECT_EQ("umount [-f] [" + mountPoint + "]", mShell.Get().Calls().back());
    EXPECT_TRUE(mLog.Contains(QuotePathForLog(mountPoint) + " unmounted succesfully"));
}

TEST_F(DiskImageTest, NotAValidImage)
{
    const std::string folder = mDir.MakeDir("folder.dmg");
    const std::string missing = mDir.File("missing.dmg");
    // A folder and a missing path are both rejected before any program runs; the log is cleared
    // each time so each message is checked for its own image.
    for (const std::string& image : {folder, missing})
    {
        mLog.Clear();
        EXPECT_FALSE(MountDiskImage(image, mDir.File("Volumes/mp")));
        EXPECT_TRUE(mLog.Contains(QuotePathForLog(image) + " is not a valid file and cannot be mounted")) << image;
    }
    EXPECT_TRUE(mShell.Get().Calls().empty());
}

TEST_F(DiskImageTest, ExistingMountPointRunsNothing)
{
    const std::string image = MakeImage("Setup.dmg", {{"Setup.pkg", "package"}});
    const std::string mountPoint = mDir.MakeDir("Volumes/taken");
    EXPECT_FALSE(MountDiskImage(image, mountPoint));
    EXPECT_TRUE(mLog.Contains("The target directory " + QuotePathForLog(mountPoint) + " already exists "));
    EXPECT_TRUE(mShell.Get().Calls().empty());
}

TEST_F(DiskImageTest, FailedMounts)
{
    const std::string image = MakeImage("Setup.dmg", {{"Setup.pkg", "package"}});
    const struct
    {
        const char* mode;
        std::string returned;
    } cases[] = {{"fail", "1"}, {"nomount", "0"}};
    for (const auto& c : cases)
    {
        Velmora::Platform::SetHdiutilProgram(mShell.Get().Write("hdiutil", {{"STANDIN_MODE", c.mode}}));
        const std::string mountPoint = mDir.File(std::string("Volumes/") + c.mode);
        mLog.Clear();
        EXPECT_FALSE(MountDiskImage(image, mountPoint)) << c.mode;
        EXPECT_TRUE(mLog.Contains("Failed to mount " + QuotePathForLog(mountPoint) + " (returned " + c.returned + ")"))
            << c.mode;
    }
    // A program that cannot be found.
    Velmora::Platform::SetHdiutilProgram(mDir.File("no-such-hdiutil"));
    mLog.Clear();
    EXPECT_FALSE(MountDiskImage(image, mDir.File("Volumes/none")));
    // 127 is the status a POSIX shell gives for a command it cannot find.
    EXPECT_TRUE(mLog.Contains("(returned 127)"));
}

TEST_F(DiskImageTest, UnmountOfAMissingOrStuckVolume)
{
    const std::string gone = mDir.File("Volumes/gone");
    UnmountVolume(gone);
    EXPECT_TRUE(mLog.Contains("Cannot unmount " + QuotePathForLog(gone) + " because the directory does not exist"));
    EXPECT_TRUE(mShell.Get().Calls().empty());

    const std::string stuck = mDir.MakeDir("Volumes/stuck");
    Velmora::Platform::SetUmountProgram(mShell.Get().Write("umount", {{"STANDIN_MODE", "fail"}}));
    // When umount fails, the folder stays in place and the failing status is logged.
    UnmountVolume(stuck);
    EXPECT_TRUE(fs::exists(stuck));
    EXPECT_TRUE(mLog.Contains("Could not unmount " + QuotePathForLog(stuck) + " (returned 1)"));
}

// ---- FindFileWithExtension -------------------------------------------------------------------

TEST(FindFile, FirstPackageInListingOrder)
{
    LogCapture log("install debug\n");
    TempDir dir("find");
    dir.WriteFile("readme.txt", "text");
    dir.WriteFile("One.pkg", "1");
    dir.WriteFile("Two.pkg", "2");
    dir.WriteFile("Upper.PKG", "3");
    dir.MakeDir("Folder.pkg");

    std::string firstPackage;
    // Directory listing order is unspecified, so the expected package is the first match in this
    // same listing rather than a fixed name.
    for (fs::directory_iterator it(dir.Path()), end; it != end; ++it)
    {
        const std::string name = it->path().filename().string();
        // In any letter case, as on the product's own file systems.
        if (firstPackage.empty() && (name == "One.pkg" || name == "Two.pkg" || name == "Upper.PKG"))
            firstPackage = it->path().string();
    }
    EXPECT_EQ(firstPackage, FindFileWithExtension(dir.Path(), "pkg"));
    // Folder.pkg ends in the extension but is a folder, and neither the result nor the log may
    // mention it.
    EXPECT_TRUE(log.Contains(firstPackage + " has  the extension pkg"));
    EXPECT_FALSE(log.Contains("Folder.pkg"));
}

TEST(FindFile, NoMatch)
{
    TempDir dir("find");
    dir.WriteFile("readme.txt", "text");
    dir.WriteFile("noextension", "x");
    // "Setup.pk" and "Setup.pkgx" show the extension must match whole; a missing folder gives an
    // empty result, and the extension argument itself is matched in any letter case.
    dir.WriteFile("Setup.pk", "3");
    dir.WriteFile("Setup.pkgx", "4");
    dir.MakeDir("Folder.pkg");
    EXPECT_EQ("", FindFileWithExtension(dir.Path(), "pkg"));
    EXPECT_EQ("", FindFileWithExtension(dir.File("missing"), "pkg"));
    EXPECT_EQ(dir.File("readme.txt"), FindFileWithExtension(dir.Path(), "txt"));
    EXPECT_EQ(dir.File("readme.txt"), FindFileWithExtension(dir.Path(), "TXT"));
}

// ---- RunInstaller ----------------------------------------------------------------------------

TEST(RunInstaller, InteractiveSucceedsOnlyWithExitStatusZero)
{
    TempDir dir("run");
    ShellStandIns shell(dir);
    const std::string installer = dir.WriteFile("My Setup's.pkg", "p");

    // An interactive run uses open -W, and only exit status 0 counts as success; a non-zero status
    // or an open that cannot be found both give false.
    EXPECT_TRUE(RunInstaller(installer, false));
    EXPECT_EQ((std::vector<std::string>{"open [-W] [" + installer + "]"}), shell.Get().Calls());

    Velmora::Platform::SetOpenProgram(shell.Get().Write("open", {{"STANDIN_STATUS", "1"}}));
    EXPECT_FALSE(RunInstaller(installer, false));

    Velmora::Platform::SetOpenProgram(dir.File("no-such-open"));
    EXPECT_FALSE(RunInstaller(installer, false));
}

TEST(RunInstaller, SilentSendsTheInstallCommand)
{
    SilentHelper helper;
    const std::string installer = "/tmp/some folder/Setup.pkg";
    {
        testsupport::ScopedEnv home("HOME", "/home/tester");
        EXPECT_TRUE(RunInstaller(installer, true));
    }
    {
        testsupport::ScopedEnv home("HOME", "");
        ::unsetenv("HOME");
        EXPECT_TRUE(RunInstaller(installer, true));
    }
    EXPECT_EQ((std::vector<std::string>{"INSTALL \"/home/tester\"  COMMAND \"/tmp/some folder/Setup.pkg\"",
                                        "INSTALL  COMMAND \"/tmp/some folder/Setup.pkg\""}),
              helper.Commands());

    // Clearing the rules drops every reply, so the version reply is set again and only the INSTALL
    // reply changes, to one RunInstaller treats as failure.
    helper.Double().ClearRules();
    helper.Double().SetReply("GETVERSION", testsupport::kHelperVersion);
    helper.Double().SetReply("INSTALL", "refused");
    EXPECT_FALSE(RunInstaller(installer, true));
}

TEST(QuotePath, ForLogLines)
{
    EXPECT_EQ("\"/a b\"", QuotePathForLog("/a b"));
    // The expected value shows the quoting rule: the path goes inside double quotes, a double
    // quote within it becomes &" and an ampersand is doubled.
    EXPECT_EQ("\"/a&\"b&&c\"", QuotePathForLog("/a\"b&c"));
}
