#include "basictools/StringTools.h"
#include "updatemanager/src/install/InstallerFileOps.h"
#include "updatemanager/src/install/Installer.h"

#include "updatemanager/install/InstallTestUtil.h"
#include "support/LogCapture.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <fstream>

using namespace Velmora::UpdateManager;
using testsupport::LogCapture;
using testsupport::ShellStandIns;
using testsupport::SilentHelper;
using testsupport::TempDir;
using testsupport::ZipEntry;

namespace fs = boost::filesystem;

namespace {

// Every regular file below the folder, as paths relative to it, sorted.
std::vector<std::string> FilesBelow(const std::string& folder)
{
    std::vector<std::string> files;
    if (!fs::exists(folder))
        return files;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
    {
        if (fs::is_regular_file(it->symlink_status()) || fs::is_symlink(it->symlink_status()))
            files.push_back(fs::relative(it->path(), folder).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A deflated archive made by the archive library itself, with a sub-folder.
void WriteDeflatedZip(const std::string& path)
{
    std::ofstream out(path, std::ios::binary);
    out << testsupport::DeflatedZip({{"readme.txt", "read me\n"}, {"app/bin/tool", std::string(100000, 'x')}});
}

} // namespace

// ---- UnzipInstaller --------------------------------------------------------------------------

TEST(UnzipInstaller, UnpacksIntoTheUnzipFolderKeepingFolders)
{
    TempDir dir("unzip");
    const std::string archive = dir.File("Setup.zip");
    WriteDeflatedZip(archive);

    Installer installer;
    installer.SetUnzipFolder(dir.File("target"));
    ASSERT_TRUE(UnzipInstaller(installer, archive));
    EXPECT_EQ((std::vector<std::string>{"app/bin/tool", "readme.txt"}), FilesBelow(dir.File("target")));
    EXPECT_EQ("read me\n", testsupport::ReadWholeFile(dir.File("target/readme.txt")));
    EXPECT_EQ(100000, fs::file_size(dir.File("target/app/bin/tool")));
}

TEST(UnzipInstaller, WithoutUnzipFolderEntriesLandBesideTheArchive)
{
    TempDir dir("unzip");
    const std::string archive = dir.File("downloads/Setup.zip");
    fs::create_directories(dir.File("downloads"));
    testsupport::WriteZip(archive, testsupport::PlainEntries({{"a.txt", "A"}, {"sub/b.txt", "B"}}));

    Installer installer;
    ASSERT_TRUE(UnzipInstaller(installer, archive));
    EXPECT_EQ("A", testsupport::ReadWholeFile(dir.File("downloads/a.txt")));
    EXPECT_EQ("B", testsupport::ReadWholeFile(dir.File("downloads/sub/b.txt")));
}

// Written to a pipe, an archive gives each entry's sizes after its data.
TEST(UnzipInstaller, ArchiveWrittenToAPipe)
{
    TempDir source("unzip-src");
    source.WriteFile("App/readme.txt", "read me\n");
    source.WriteFile("App/bin/tool", std::string(300000, 't'));
    TempDir dir("unzip");
    const std::string archive = dir.File("Setup.zip");
    testsupport::ZipToolOptions throughPipe;
    throughPipe.mThroughPipe = true;
    ASSERT_NO_THROW(testsupport::ZipMembers(source.Path(), archive, {"App"}, throughPipe));

    Installer installer;
    installer.SetUnzipFolder(dir.File("target"));
    ASSERT_TRUE(UnzipInstaller(installer, archive));
    EXPECT_EQ((std::vector<std::string>{"App/bin/tool", "App/readme.txt"}), FilesBelow(dir.File("target")));
    EXPECT_EQ(std::string(300000, 't'), testsupport::ReadWholeFile(dir.File("target/App/bin/tool")));
}

TEST(UnzipInstaller, ArchiveThatCannotBeOpened)
{
    TempDir dir("unzip");
    Installer installer;
    installer.SetUnzipFolder(dir.File("target"));
    EXPECT_FALSE(UnzipInstaller(installer, dir.File("missing.zip")));
    EXPECT_FALSE(fs::exists(dir.File("target")));
}

TEST(UnzipInstaller, DamagedArchivesFail)
{
    const struct
    {
        const char* name;
        std::vector<ZipEntry> entries;
        bool truncate;
        std::string raw; // when not empty: the archive's bytes
    } cases[] = {
        {"bad CRC of one entry", {{"good.txt", "good"}, {"bad.txt", "bad data", false, false, true}}, false, ""},
        {"no central directory", {{"a.txt", "A"}, {"b.txt", "B"}}, true, ""},
        {"not an archive", {}, false, std::string("this is not a zip file at all, just text\n")},
        {"cut in the middle", {}, false, std::string("PK\x03\x04\x0a\x00\x00\x00\x00\x00", 10)},
    };
    for (const auto& c : cases)
    {
        TempDir dir("unzip");
        const std::string archive = dir.File("Setup.zip");
        if (!c.raw.empty())
            dir.WriteFile("Setup.zip", c.raw);
        else
        {
            testsupport::ZipOptions options;
            options.mTruncate = c.truncate;
            testsupport::WriteZip(archive, c.entries, options);
        }
        Installer installer;
        installer.SetUnzipFolder(dir.File("target"));
        EXPECT_FALSE(UnzipInstaller(installer, archive)) << c.name;
    }
}

TEST(UnzipInstaller, ArchiveDeclaringARecordTooLargeToHoldFails)
{
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reports the archive library's oversized request instead of raising.
    GTEST_SKIP() << "the allocation fails by report under AddressSanitizer";
#endif
    // A ZIP64 end record that claims petabytes of extensible data: the library's buffer for it
    // cannot be allocated. The archive is damaged, not the program.
    TempDir dir("unzip");
    const std::string archive = dir.File("Setup.zip");
    dir.WriteFile("Setup.zip", std::string("PK\x06\x06", 4) + std::string(124, '\x06') + std::string("PK\x05\x06", 4) +
                                   std::string(18, '\0'));
    Installer installer;
    installer.SetUnzipFolder(dir.File("target"));
    LogCapture log("install error\n");
    bool unpacked = true;
    EXPECT_NO_THROW(unpacked = UnzipInstaller(installer, archive));
    EXPECT_FALSE(unpacked);
    std::vector<UnpackPlanEntry> plan;
    EXPECT_NO_THROW(unpacked = PlanUnzip(archive, dir.File("target"), plan));
    EXPECT_FALSE(unpacked);
    EXPECT_TRUE(log.Contains("Damaged archive "));
    EXPECT_FALSE(fs::exists(dir.File("target")));
}

TEST(UnzipInstaller, EntriesThatWouldLeaveTheTargetAreRejected)
{
    TempDir outside("unzip-outside");
    const struct
    {
        const char* name;
        std::vector<ZipEntry> entries;
    } cases[] = {
        {"parent folder", {{"ok.txt", "ok"}, {"../evil.txt", "evil"}}},
        {"parent inside the name", {{"ok.txt", "ok"}, {"sub/../../evil.txt", "evil"}}},
        {"absolute name", {{"ok.txt", "ok"}, {outside.File("evil.txt"), "evil"}}},
        {"backslash parent", {{"ok.txt", "ok"}, {"..\\evil.txt", "evil"}}},
        {"link", {{"ok.txt", "ok"}, {"link", outside.Path(), false, true}, {"link/evil.txt", "evil"}}},
        {"link alone", {{"ok.txt", "ok"}, {"passwd", "/etc/passwd", false, true}}},
    };
    for (const auto& c : cases)
    {
        TempDir dir("unzip");
        const std::string archive = dir.File("x/Setup.zip");
        fs::create_directories(dir.File("x"));
        testsupport::WriteZip(archive, c.entries);
        Installer installer;
        installer.SetUnzipFolder(dir.File("x/target"));

        EXPECT_FALSE(UnzipInstaller(installer, archive)) << c.name;
        // Nothing is written: neither outside nor inside the target.
        EXPECT_TRUE(FilesBelow(outside.Path()).empty()) << c.name;
        EXPECT_FALSE(fs::exists(dir.File("evil.txt"))) << c.name;
        EXPECT_FALSE(fs::exists(dir.File("x/evil.txt"))) << c.name;
        EXPECT_TRUE(FilesBelow(dir.File("x/target")).empty()) << c.name;
    }
}

// The archive and its confirm file are never overwritten by its own entries.
TEST(UnzipInstaller, EntriesThatWouldReplaceTheArchiveAreRejected)
{
    const struct
    {
        const char* entry;
        const char* unzipFolder; // relative to the download folder; empty: beside the archive
    } cases[] = {
        {"Setup.zip", ""},
        {"Setup.zip.confirm", ""},
        {"./Setup.zip", ""},
        {"Setup.zip", "."},
        {"downloads/Setup.zip.confirm", ".."},
    };
    for (const auto& c : cases)
    {
        TempDir dir("unzip");
        LogCapture log("install debug\n");
        const std::string archive = dir.File("downloads/Setup.zip");
        fs::create_directories(dir.File("downloads"));
        testsupport::WriteZip(archive, testsupport::PlainEntries({{"ok.txt", "ok"}, {c.entry, "replaced"}}));
        const std::string confirm = dir.WriteFile("downloads/Setup.zip.confirm", "{\"size\": \"1\"}\n");
        const std::string archiveBytes = testsupport::ReadWholeFile(archive);
        Installer installer;
        if (*c.unzipFolder != '\0')
            installer.SetUnzipFolder(dir.File(std::string("downloads/") + c.unzipFolder));

        EXPECT_FALSE(UnzipInstaller(installer, archive)) << c.entry;
        EXPECT_EQ(archiveBytes, testsupport::ReadWholeFile(archive)) << c.entry;
        EXPECT_EQ("{\"size\": \"1\"}\n", testsupport::ReadWholeFile(confirm)) << c.entry;
        EXPECT_FALSE(fs::exists(dir.File("downloads/ok.txt"))) << c.entry;
        EXPECT_FALSE(fs::exists(dir.File("ok.txt"))) << c.entry;
        EXPECT_TRUE(log.Contains("Unsafe entry " + QuotePathForLog(c.entry))) << c.entry;
    }
}

// A bundle whose framework uses the usual links, zipped by the zip program with its links.
TEST(UnzipInstaller, FrameworkLinksAreCreatedAsLinks)
{
    TempDir source("unzip-src");
    const std::string framework = "App.app/Contents/Frameworks/X.framework";
    source.WriteFile("App.app/Contents/MacOS/App", "binary");
    source.WriteFile(framework + "/Versions/A/X", "library");
    source.WriteFile(framework + "/Versions/A/Resources/Info.plist", "plist");
    fs::create_symlink("A", source.File(framework + "/Versions/Current"));
    fs::create_symlink("Versions/Current/X", source.File(framework + "/X"));
    fs::create_symlink("Versions/Current/Resources", source.File(framework + "/Resources"));
    TempDir dir("unzip");
    const std::string archive = dir.File("App.zip");
    testsupport::ZipMembers(source.Path(), archive, {"App.app"});

    Installer installer;
    installer.SetUnzipFolder(dir.File("apps"));
    ASSERT_TRUE(UnzipInstaller(installer, archive));
    const std::string unpacked = dir.File("apps/" + framework);
    const struct
    {
        const char* link;
        const char* target;
        const char* through; // a file read through the link
        const char* content;
    } links[] = {
        {"Versions/Current", "A", "Versions/Current/X", "library"},
        {"X", "Versions/Current/X", "X", "library"},
        {"Resources", "Versions/Current/Resources", "Resources/Info.plist", "plist"},
    };
    for (const auto& l : links)
    {
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(unpacked + "/" + l.link))) << l.link;
        EXPECT_EQ(l.target, fs::read_symlink(unpacked + "/" + l.link).string()) << l.link;
        EXPECT_EQ(l.content, testsupport::ReadWholeFile(unpacked + "/" + l.through)) << l.link;
    }
    EXPECT_EQ("binary", testsupport::ReadWholeFile(dir.File("apps/App.app/Contents/MacOS/App")));

    // Unpacking the same archive again replaces the links.
    ASSERT_TRUE(UnzipInstaller(installer, archive));
    EXPECT_EQ("library", testsupport::ReadWholeFile(unpacked + "/X"));
}

TEST(UnzipInstaller, LinksThatLeadOutOrAreWrittenThroughAreRejected)
{
    TempDir outside("unzip-outside");
    const struct
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links; // path, target
        std::string throughLink;                                // a file added under a link's name
    } cases[] = {
        {"escaping", {{"pkg/up", "../../escaped"}}, ""},
        {"absolute", {{"pkg/abs", outside.Path()}}, ""},
        {"through a link", {{"pkg/lnk", "inside"}}, "pkg/lnk/evil.txt"},
        {"through an escaping link", {{"pkg/out", "../.."}}, "pkg/out/evil.txt"},
        {"out through another link", {{"pkg/a/b", ".."}, {"pkg/a/c", "b/../../.."}}, ""},
        {"a loop", {{"pkg/x", "y"}, {"pkg/y", "x"}}, ""},
    };
    for (const auto& c : cases)
    {
        TempDir source("unzip-src");
        source.WriteFile("pkg/ok.txt", "ok");
        source.MakeDir("pkg/inside");
        for (const auto& link : c.links)
        {
            fs::create_directories(fs::path(source.File(link.first)).parent_path());
            fs::create_symlink(link.second, source.File(link.first));
        }
        TempDir dir("unzip");
        const std::string archive = dir.File("x/Setup.zip");
        fs::create_directories(dir.File("x"));
        testsupport::ZipMembers(source.Path(), archive, {"pkg"});
        if (!c.throughLink.empty())
        {
            // The same name once as a link and once as a folder: a second zip run adds the file.
            TempDir second("unzip-src");
            second.WriteFile(c.throughLink, "evil");
            testsupport::ZipMembers(second.Path(), archive, {c.throughLink});
        }
        LogCapture log("install debug\n");
        Installer installer;
        installer.SetUnzipFolder(dir.File("x/target"));

        EXPECT_FALSE(UnzipInstaller(installer, archive)) << c.name;
        EXPECT_TRUE(log.Contains("Unsafe entry ")) << c.name;
        EXPECT_TRUE(FilesBelow(outside.Path()).empty()) << c.name;
        EXPECT_TRUE(FilesBelow(dir.File("x/target")).empty()) << c.name;
        EXPECT_FALSE(fs::exists(dir.File("escaped"))) << c.name;
        EXPECT_FALSE(fs::exists(dir.File("evil.txt"))) << c.name;
    }
}

// A link planted in the download folder under a name that the archive writes.
TEST(UnzipInstaller, ExistingLinksInTheTargetAreNotWrittenThrough)
{
    const struct
    {
        const char* name;
        const char* planted; // link in the target folder
        bool toFolder;       // it points to the outside folder, else to a file in it
    } cases[] = {
        {"folder name", "App", true},
        {"file name", "App/readme.txt", false},
        {"deeper folder", "App/sub", true},
    };
    for (const auto& c : cases)
    {
        TempDir outside("unzip-outside");
        TempDir dir("unzip");
        const std::string archive = dir.File("downloads/Setup.zip");
        fs::create_directories(fs::path(dir.File(std::string("downloads/") + c.planted)).parent_path());
        const std::string victim = outside.WriteFile("victim.txt", "untouched");
        fs::create_symlink(c.toFolder ? outside.Path() : victim, dir.File(std::string("downloads/") + c.planted));
        testsupport::WriteZip(
            archive,
            testsupport::PlainEntries({{"App/first.txt", "1"}, {"App/readme.txt", "2"}, {"App/sub/third.txt", "3"}}));
        LogCapture log("install debug\n");
        Installer installer;

        EXPECT_FALSE(UnzipInstaller(installer, archive)) << c.name;
        EXPECT_TRUE(log.Contains("Unsafe entry ")) << c.name;
        EXPECT_EQ((std::vector<std::string>{"victim.txt"}), FilesBelow(outside.Path())) << c.name;
        EXPECT_EQ("untouched", testsupport::ReadWholeFile(victim)) << c.name;
        EXPECT_FALSE(fs::exists(dir.File("downloads/App/first.txt"))) << c.name;
    }
}

// What an archive unpacks to is bounded by what it declares.
TEST(UnzipInstaller, ArchivesThatUnpackToMoreThanTheyDeclareAreStopped)
{
    const struct
    {
        const char* name;
        bool localToo;
    } cases[] = {{"directory understates", false}, {"both headers understate", true}};
    for (const auto& c : cases)
    {
        TempDir source("unzip-src");
        source.WriteFile("a.txt", "first");
        source.WriteFile("big.bin", std::string(4 * 1024 * 1024, '\0'));
        source.WriteFile("z.txt", "last");
        TempDir dir("unzip");
        const std::string archive = dir.File("Setup.zip");
        testsupport::ZipMembers(source.Path(), archive, {"a.txt", "big.bin", "z.txt"});
        testsupport::SetDeclaredSize(archive, "big.bin", 1000, c.localToo);
        LogCapture log("install debug\n");
        Installer installer;
        installer.SetUnzipFolder(dir.File("target"));

        EXPECT_FALSE(UnzipInstaller(installer, archive)) << c.name;
        EXPECT_TRUE(log.Contains("Damaged archive " + QuotePathForLog(archive))) << c.name;
        EXPECT_TRUE(FilesBelow(dir.File("target")).empty()) << c.name; // what was written is gone
    }
}

TEST(UnzipInstaller, ArchiveDeclaringMoreThanTheFreeSpaceIsRefused)
{
    TempDir dir("unzip");
    struct statvfs space;
    ASSERT_EQ(0, ::statvfs(dir.Path().c_str(), &space));
    const unsigned long long freeBytes =
        static_cast<unsigned long long>(space.f_bavail) * static_cast<unsigned long long>(space.f_frsize);
    const std::uint32_t declared = 0xF0000000u;
    const unsigned long long count = freeBytes / declared + 2;
    ASSERT_LT(count, 60000u) << "too much free space for this test";

    TempDir source("unzip-src");
    std::vector<std::string> members = {"a.txt"};
    source.WriteFile("a.txt", "honest");
    for (unsigned long long i = 0; i < count; ++i)
    {
        members.push_back("f" + std::to_string(i));
        source.WriteFile(members.back(), "x");
    }
    const std::string archive = dir.File("Setup.zip");
    testsupport::ZipMembers(source.Path(), archive, members);
    for (std::size_t i = 1; i < members.size(); ++i)
        testsupport::SetDeclaredSize(archive, members[i], declared, false);
    LogCapture log("install debug\n");
    Installer installer;
    installer.SetUnzipFolder(dir.File("target"));

    EXPECT_FALSE(UnzipInstaller(installer, archive));
    EXPECT_TRUE(log.Contains("Damaged archive " + QuotePathForLog(archive)));
    EXPECT_TRUE(FilesBelow(dir.File("target")).empty());
}

// ---- MakeUniqueMountPoint --------------------------------------------------------------------

TEST(MountPoint, FirstFreeCandidate)
{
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
    DiskImageTest() : mDir("image"), mShell(mDir), mLog("install debug\nupdate_manager debug\n") {}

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
    const std::string image = MakeImage("it's a folder/Setup $1.dmg", {{"Setup.pkg", "package"}});
    const std::string mountPoint = mDir.File("Volumes/update 'manager'");
    ASSERT_TRUE(MountDiskImage(image, mountPoint));
    EXPECT_EQ("package", testsupport::ReadWholeFile(mountPoint + "/Setup.pkg"));
    EXPECT_EQ((std::vector<std::string>{"hdiutil [attach] [" + image + "] [-mountpoint] [" + mountPoint + "]"}),
              mShell.Get().Calls());
    EXPECT_TRUE(mLog.Contains(QuotePathForLog(mountPoint) + " has been succesfully mounted."));
    EXPECT_TRUE(mLog.Contains("Returned 0"));

    UnmountVolume(mountPoint);
    EXPECT_FALSE(fs::exists(mountPoint));
    EXPECT_EQ("umount [-f] [" + mountPoint + "]", mShell.Get().Calls().back());
    EXPECT_TRUE(mLog.Contains(QuotePathForLog(mountPoint) + " unmounted succesfully"));
}

TEST_F(DiskImageTest, NotAValidImage)
{
    const std::string folder = mDir.MakeDir("folder.dmg");
    const std::string missing = mDir.File("missing.dmg");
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
    for (fs::directory_iterator it(dir.Path()), end; it != end; ++it)
    {
        const std::string name = it->path().filename().string();
        if (firstPackage.empty() && (name == "One.pkg" || name == "Two.pkg"))
            firstPackage = it->path().string();
    }
    EXPECT_EQ(firstPackage, FindFileWithExtension(dir.Path(), "pkg"));
    EXPECT_TRUE(log.Contains(firstPackage + " has  the extension pkg"));
    EXPECT_FALSE(log.Contains("Folder.pkg"));
}

TEST(FindFile, NoMatch)
{
    TempDir dir("find");
    dir.WriteFile("readme.txt", "text");
    dir.WriteFile("noextension", "x");
    dir.WriteFile("Upper.PKG", "3");
    dir.MakeDir("Folder.pkg");
    EXPECT_EQ("", FindFileWithExtension(dir.Path(), "pkg"));
    EXPECT_EQ("", FindFileWithExtension(dir.File("missing"), "pkg"));
    EXPECT_EQ(dir.File("readme.txt"), FindFileWithExtension(dir.Path(), "txt"));
}

// ---- RunInstaller ----------------------------------------------------------------------------

TEST(RunInstaller, InteractiveSucceedsOnlyWithExitStatusZero)
{
    TempDir dir("run");
    ShellStandIns shell(dir);
    const std::string installer = dir.WriteFile("My Setup's.pkg", "p");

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

    helper.Double().ClearRules();
    helper.Double().SetReply("GETVERSION", testsupport::kHelperVersion);
    helper.Double().SetReply("INSTALL", "refused");
    EXPECT_FALSE(RunInstaller(installer, true));
}

TEST(QuotePath, ForLogLines)
{
    EXPECT_EQ("\"/a b\"", QuotePathForLog("/a b"));
    EXPECT_EQ("\"/a&\"b&&c\"", QuotePathForLog("/a\"b&c"));
}
