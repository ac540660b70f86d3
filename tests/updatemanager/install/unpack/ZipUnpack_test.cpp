#include "basictools/StringTools.h"
#include "updatemanager/src/install/unpack/ZipUnpack.h"
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/unpack/UnpackWorkers.h"

#include "updatemanager/install/InstallTestUtil.h"
#include "support/LogCapture.h"
#include "support/RandomBytes.h"

#include <boost/filesystem.hpp>

#include <Poco/Base64Decoder.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>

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

// Sets the unpack observer for a scope and records what it is told.
class ObservedUnpack
{
public:
    explicit ObservedUnpack(std::function<void(UnpackStage, const std::string&)> inAction = nullptr)
        : mAction(std::move(inAction))
    {
        SetUnpackObserver([this](UnpackStage inStage, const std::string& inEntry) {
            (inStage == UnpackStage::kPlanned ? mPlanned : mFailed) += 1;
            mFailedEntry = inStage == UnpackStage::kFailed ? inEntry : mFailedEntry;
            if (mAction)
                mAction(inStage, inEntry);
        });
    }
    ~ObservedUnpack() { SetUnpackObserver(nullptr); }
    ObservedUnpack(const ObservedUnpack&) = delete;
    ObservedUnpack& operator=(const ObservedUnpack&) = delete;

    int mPlanned = 0; // times the plan accepted the archive: nothing is written before that
    int mFailed = 0;
    std::string mFailedEntry;

private:
    std::function<void(UnpackStage, const std::string&)> mAction;
};

// The largest regular file below the folder (temporary files included), in bytes.
std::uintmax_t LargestFileBelow(const std::string& folder)
{
    std::uintmax_t largest = 0;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
    {
        if (fs::is_regular_file(it->symlink_status()))
            largest = std::max(largest, fs::file_size(it->path()));
    }
    return largest;
}

// Every entry name (all kinds) directly in the folder, sorted.
std::vector<std::string> NamesIn(const std::string& folder)
{
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder), end; it != end; ++it)
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A path of `depth` folders of 200 characters each: longer than the system's path limit.
std::vector<std::string> DeepFolders(std::size_t depth)
{
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < depth; ++i)
        parts.push_back(std::string(199, static_cast<char>('a' + i % 26)) + std::to_string(i % 10));
    return parts;
}

std::string Joined(const std::vector<std::string>& parts)
{
    std::string path;
    for (const std::string& part : parts)
        path += part + "/";
    return path;
}

// Creates the folders below the base one by one (the whole path is too long for one call) and
// answers a descriptor of the last, which the caller closes.
int MakeDeepFolders(const std::string& base, const std::vector<std::string>& parts)
{
    int folder = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
    for (const std::string& part : parts)
    {
        ::mkdirat(folder, part.c_str(), 0777);
        const int next = ::openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(folder);
        folder = next;
    }
    return folder;
}

// Removes a tree that may be deeper than the system's path limit.
void RemoveTree(const std::string& path)
{
    std::system(("rm -rf " + Velmora::Platform::ShellQuote(path)).c_str());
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
    testsupport::WriteZip(archive, testsupport::PlainEntries({{"a.txt", "A"}, {"sub/b.txt", "B"}, {"sub/empty", ""}}));

    Installer installer;
    ASSERT_TRUE(UnzipInstaller(installer, archive));
    EXPECT_EQ("A", testsupport::ReadWholeFile(dir.File("downloads/a.txt")));
    EXPECT_EQ("B", testsupport::ReadWholeFile(dir.File("downloads/sub/b.txt")));
    EXPECT_TRUE(fs::is_regular_file(dir.File("downloads/sub/empty")));
    EXPECT_EQ(0u, fs::file_size(dir.File("downloads/sub/empty")));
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
    // A ZIP64 end record whose size field claims more than the archive holds (petabytes, or less
    // than the record's own fixed part), where no locator points to it: the archive is damaged,
    // and nothing is allocated by that field (AddressSanitizer would report it).
    const std::string kEnd = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    std::vector<std::string> archives = {
        std::string("PK\x06\x06", 4) + std::string(124, '\x06'), std::string("PK\x06\x06", 4) + std::string(52, '\0'),
        std::string("PK\x06\x06", 4) + std::string("\x2b", 1) + std::string(51, '\0'),
        std::string("PK\x06\x06", 4) + std::string("\x43", 1) +
            std::string(51, '\0'), // one byte more than the 22 after it
    };
    for (std::string& archive : archives)
        archive += kEnd;
    // A record at the very end, whose size field the file cuts short: the library takes the
    // missing byte as zero (terabytes). Found by fuzzing.
    std::istringstream encoded(
        "AAAHYS9mMWZQSwM1AAQUAAAAAAAAACEAbjZP2QIAAAACAAEABAAAAFBLBgZsMVAxUCEA4CvTdgEAAAABAABsMWZQ"
        "SwMEFAAAAAAAAAAhAG42T9kCAAAAAgAAAAQAAAAAAAQ+AABQSwYGbDFQSwUGAA==");
    Poco::Base64Decoder decoder(encoded);
    archives.emplace_back(std::istreambuf_iterator<char>(decoder), std::istreambuf_iterator<char>());
    ASSERT_EQ(112u, archives.back().size());
    for (const std::string& bytes : archives)
    {
        TempDir dir("unzip");
        const std::string archive = dir.File("Setup.zip");
        dir.WriteFile("Setup.zip", bytes);
        Installer installer;
        installer.SetUnzipFolder(dir.File("target"));
        LogCapture log("install error\n");
        bool unpacked = true;
        EXPECT_NO_THROW(unpacked = UnzipInstaller(installer, archive));
        EXPECT_FALSE(unpacked);
        std::vector<UnpackPlanEntry> plan;
        EXPECT_NO_THROW(unpacked = PlanUnzip(archive, dir.File("target"), plan));
        EXPECT_FALSE(unpacked);
        EXPECT_TRUE(log.Contains("Damaged archive ")) << ::testing::PrintToString(log.Lines());
        EXPECT_FALSE(fs::exists(dir.File("target")));
    }
}

TEST(UnzipInstaller, ArchiveWrittenWithZip64RecordsUnpacks)
{
    // The zip tool's forced ZIP64 form: end records whose sizes fit the archive are read as before.
    TempDir dir("unzip");
    dir.WriteFile("in/a.txt", "first");
    dir.WriteFile("in/b/c.txt", std::string(70000, 'c'));
    const std::string archive = dir.File("Setup.zip");
    using Velmora::Platform::ShellQuote;
    ASSERT_EQ(
        0, std::system(
               ("cd " + ShellQuote(dir.File("in")) + " && zip -q -r -fz " + ShellQuote(archive) + " a.txt b").c_str()));
    Installer installer;
    installer.SetUnzipFolder(dir.File("target"));
    ASSERT_TRUE(UnzipInstaller(installer, archive));
    EXPECT_EQ(std::string(70000, 'c'), testsupport::ReadWholeFile(dir.File("target/b/c.txt")));
    EXPECT_EQ("first", testsupport::ReadWholeFile(dir.File("target/a.txt")));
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
        // Cut at the NUL, both would be written to "evil.txt", one of them lost.
        {"NUL inside the name", {{"ok.txt", "ok"}, {std::string("evil.txt\0.txt", 13), "lost"}, {"evil.txt", "evil"}}},
        {"NUL at the end of the name", {{"ok.txt", "ok"}, {std::string("evil.txt\0", 9), "evil"}}},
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

        ObservedUnpack observed;

        EXPECT_FALSE(UnzipInstaller(installer, archive)) << c.name;
        EXPECT_TRUE(log.Contains("Unsafe entry ")) << c.name;
        EXPECT_EQ(0, observed.mPlanned) << c.name; // refused by the plan, before anything is written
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
        // What is on disk when the unpack stops, before it removes what it wrote.
        std::uintmax_t largest = std::numeric_limits<std::uintmax_t>::max();
        ObservedUnpack observed([&](UnpackStage inStage, const std::string&) {
            if (inStage == UnpackStage::kFailed)
                largest = LargestFileBelow(dir.File("target"));
        });

        EXPECT_FALSE(UnzipInstaller(installer, archive)) << c.name;
        EXPECT_TRUE(log.Contains("Damaged archive " + QuotePathForLog(archive) + ": entry \"big.bin\" holds more than"))
            << c.name;
        EXPECT_EQ("big.bin", observed.mFailedEntry) << c.name;
        EXPECT_LE(largest, 1000u) << c.name;                           // never more than it declares
        EXPECT_TRUE(FilesBelow(dir.File("target")).empty()) << c.name; // what was written is gone
    }
}

// An entry that unpacks to less or more than it declares, though its CRC is right, fails whole.
TEST(UnzipInstaller, EntriesThatHoldOtherThanTheyDeclareFail)
{
    const struct
    {
        const char* name;
        std::uint32_t declared; // for an entry of 10,000 bytes
        const char* reason;
    } cases[] = {
        {"short", 20000, "cannot be read whole"},
        {"long", 5000, "holds more than the 5000 bytes it declares"},
    };
    for (const auto& c : cases)
    {
        TempDir dir("unzip");
        const std::string archive = dir.File("Setup.zip");
        {
            std::ofstream out(archive, std::ios::binary);
            out << testsupport::DeflatedZip({{"a.txt", "first"}, {"data.bin", std::string(10000, 'd')}});
        }
        testsupport::SetDeclaredSize(archive, "data.bin", c.declared, true);
        LogCapture log("install debug\n");
        Installer installer;
        installer.SetUnzipFolder(dir.File("target"));

        EXPECT_FALSE(UnzipInstaller(installer, archive)) << c.name;
        EXPECT_TRUE(log.Contains("Damaged archive " + QuotePathForLog(archive) + ": entry \"data.bin\" " + c.reason))
            << c.name;
        EXPECT_TRUE(FilesBelow(dir.File("target")).empty()) << c.name;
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
    ObservedUnpack observed;

    EXPECT_FALSE(UnzipInstaller(installer, archive));
    EXPECT_TRUE(log.Contains("Damaged archive " + QuotePathForLog(archive) + ": it unpacks to "));
    EXPECT_TRUE(log.Contains(" are free"));
    EXPECT_EQ(0, observed.mPlanned); // refused before anything is written
    EXPECT_FALSE(fs::exists(dir.File("target")));
}

// Declared sizes whose sum wraps round 64 bits must not pass for a small archive.
TEST(UnzipInstaller, DeclaredSizesThatWrapRoundAreRefused)
{
    const std::uint64_t half = std::uint64_t(1) << 63;
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const struct
    {
        const char* name;
        std::vector<std::uint64_t> sizes;
    } cases[] = {
        {"two halves", {half, half}},
        {"the most and one", {most, 1}},
        {"four quarters and one", {half / 2, half / 2, half / 2, half / 2, 1}},
        {"the most twice", {most, most}},
    };
    for (const auto& c : cases)
    {
        TempDir dir("unzip");
        std::vector<ZipEntry> entries = {{"a.txt", "honest"}};
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
        {
            ZipEntry entry{"f" + std::to_string(i), "x"};
            entry.mDeclaredSize = c.sizes[i];
            entries.push_back(entry);
        }
        const std::string archive = dir.File("Setup.zip");
        testsupport::WriteZip(archive, entries);
        LogCapture log("install debug\n");
        Installer installer;
        installer.SetUnzipFolder(dir.File("target"));
        ObservedUnpack observed;

        EXPECT_FALSE(UnzipInstaller(installer, archive)) << c.name;
        EXPECT_TRUE(log.Contains("Damaged archive " + QuotePathForLog(archive) + ": it unpacks to more than "))
            << c.name;
        EXPECT_EQ(0, observed.mPlanned) << c.name;
        EXPECT_FALSE(fs::exists(dir.File("target"))) << c.name;
    }
}

// A failed unpack into a folder that holds an earlier unpack leaves it exactly as it was: the
// files and links that entries before the failing one would replace keep their content, target
// and mode, and nothing that the unpack made is left.
TEST(UnzipInstaller, FailedUnpackKeepsWhatWasThereBefore)
{
    ZipEntry shortEntry{"victim.txt", std::string(10000, 's')};
    shortEntry.mDeclaredSize = 20000;
    ZipEntry longEntry{"victim.txt", std::string(10000, 'l')};
    longEntry.mDeclaredSize = 100;
    const struct
    {
        const char* name;
        ZipEntry failing;
    } cases[] = {
        {"bad CRC", {"victim.txt", "new victim", false, false, true}},
        {"short entry", shortEntry},
        {"long entry", longEntry},
    };
    for (const auto& c : cases)
    {
        TempDir dir("unzip");
        dir.WriteFile("downloads/keep.txt", "old keep");
        dir.WriteFile("downloads/sub/keep2.txt", "old keep2");
        dir.WriteFile("downloads/victim.txt", "old victim");
        fs::create_symlink("sub/keep2.txt", dir.File("downloads/old.lnk"));
        fs::create_symlink("victim.txt", dir.File("downloads/keep.lnk"));
        fs::permissions(dir.File("downloads/keep.txt"), static_cast<fs::perms>(0750));
        fs::permissions(dir.File("downloads/sub"), static_cast<fs::perms>(0700));
        fs::permissions(dir.File("downloads/victim.txt"), static_cast<fs::perms>(0444));
        std::vector<ZipEntry> entries = testsupport::PlainEntries({{"keep.txt", "new keep"},
                                                                   {"sub/keep2.txt", "new keep2"},
                                                                   {"new/fresh.txt", "fresh"},
                                                                   {"sub/new.txt", "n"}});
        entries.push_back({"keep.lnk", "keep.txt", false, true});
        entries.push_back({"fresh.lnk", "keep.txt", false, true});
        entries.push_back({"sub/", "", true});
        entries.push_back(c.failing);
        const std::string archive = dir.File("downloads/Setup.zip");
        testsupport::WriteZip(archive, entries);
        const auto before = testsupport::TreeSnapshot(dir.File("downloads"));
        LogCapture log("install debug\n");
        Installer installer;

        EXPECT_FALSE(UnzipInstaller(installer, archive)) << c.name;
        EXPECT_TRUE(log.Contains("Damaged archive ")) << c.name;
        EXPECT_EQ(before, testsupport::TreeSnapshot(dir.File("downloads"))) << c.name;
        EXPECT_EQ("file 0750 old keep", before.at("keep.txt")); // the snapshot sees what matters
    }
}

// A file that an entry replaces is replaced by a new file: another name of the old one (a hard
// link from outside the target) keeps the old content.
TEST(UnzipInstaller, ReplacedFilesAreNotWrittenThrough)
{
    TempDir outside("unzip-outside");
    const std::string victim = outside.WriteFile("victim.txt", "untouched");
    TempDir dir("unzip");
    fs::create_directories(dir.File("target"));
    fs::create_hard_link(victim, dir.File("target/a.txt"));
    const std::string archive = dir.File("Setup.zip");
    testsupport::WriteZip(archive, testsupport::PlainEntries({{"a.txt", "new"}}));
    Installer installer;
    installer.SetUnzipFolder(dir.File("target"));

    ASSERT_TRUE(UnzipInstaller(installer, archive));
    EXPECT_EQ("new", testsupport::ReadWholeFile(dir.File("target/a.txt")));
    EXPECT_EQ("untouched", testsupport::ReadWholeFile(victim));
}

// An entry whose name is taken by a folder on disk fails and leaves the folder as it was.
TEST(UnzipInstaller, EntryOverAFolderFails)
{
    for (const bool link : {false, true})
    {
        TempDir dir("unzip");
        dir.WriteFile("target/App/inside.txt", "inside");
        dir.MakeDir("target/Empty");
        const std::string archive = dir.File("Setup.zip");
        testsupport::WriteZip(archive, {{"a.txt", "A"}, {link ? "Empty" : "App", "App", false, link}});
        Installer installer;
        installer.SetUnzipFolder(dir.File("target"));

        EXPECT_FALSE(UnzipInstaller(installer, archive)) << link;
        EXPECT_EQ((std::vector<std::string>{"App", "Empty"}), NamesIn(dir.File("target"))) << link;
        EXPECT_EQ("inside", testsupport::ReadWholeFile(dir.File("target/App/inside.txt"))) << link;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir.File("target/Empty")))) << link;
    }
}

// Names of the archive or of the target that look like the unpacker's temporary files are
// neither reused nor written through, and a failed unpack takes away none of them.
TEST(UnzipInstaller, TemporaryNamesTakeNothingThatIsThere)
{
    for (const bool fails : {false, true})
    {
        TempDir outside("unzip-outside");
        const std::string victim = outside.WriteFile("victim.txt", "untouched");
        TempDir dir("unzip");
        fs::create_directories(dir.File("target"));
        fs::create_symlink(victim, dir.File("target/.unpacking-0"));
        dir.WriteFile("target/.unpacking-1", "mine");
        for (int i = 0; i < 10; ++i)
            dir.WriteFile("target/sub/.unpacking-" + std::to_string(i), "mine " + std::to_string(i));
        std::vector<ZipEntry> entries = {{".unpacking-2", "entry 2"},
                                         {"a.txt", "A"},
                                         {".unpacking-4", "entry 4"},
                                         {"sub/b.txt", "B"},
                                         {"l", "a.txt", false, true}};
        if (fails)
            entries.push_back({"bad.txt", "bad", false, false, true});
        const std::string archive = dir.File("Setup.zip");
        testsupport::WriteZip(archive, entries);
        Installer installer;
        installer.SetUnzipFolder(dir.File("target"));

        EXPECT_EQ(!fails, UnzipInstaller(installer, archive));
        EXPECT_EQ("untouched", testsupport::ReadWholeFile(victim)) << fails;
        EXPECT_EQ(victim, fs::read_symlink(dir.File("target/.unpacking-0")).string()) << fails;
        EXPECT_EQ("mine", testsupport::ReadWholeFile(dir.File("target/.unpacking-1"))) << fails;
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ("mine " + std::to_string(i),
                      testsupport::ReadWholeFile(dir.File("target/sub/.unpacking-" + std::to_string(i))))
                << fails;
        if (fails)
        {
            EXPECT_EQ((std::vector<std::string>{".unpacking-0", ".unpacking-1", "sub"}), NamesIn(dir.File("target")));
            EXPECT_EQ(10u, NamesIn(dir.File("target/sub")).size());
            continue;
        }
        EXPECT_EQ("entry 2", testsupport::ReadWholeFile(dir.File("target/.unpacking-2")));
        EXPECT_EQ("entry 4", testsupport::ReadWholeFile(dir.File("target/.unpacking-4")));
        EXPECT_EQ("A", testsupport::ReadWholeFile(dir.File("target/a.txt")));
        EXPECT_EQ("B", testsupport::ReadWholeFile(dir.File("target/sub/b.txt")));
        EXPECT_EQ("a.txt", fs::read_symlink(dir.File("target/l")).string());
        EXPECT_EQ((std::vector<std::string>{".unpacking-0", ".unpacking-1", ".unpacking-2", ".unpacking-4", "a.txt",
                                            "l", "sub"}),
                  NamesIn(dir.File("target")));
        EXPECT_EQ(11u, NamesIn(dir.File("target/sub")).size());
    }
}

// The clean-up after a failure reaches entries whose full path is longer than the system allows.
TEST(UnzipInstaller, CleanUpReachesPathsBeyondThePathLimit)
{
    TempDir dir("unzip");
    const std::string deep = Joined(DeepFolders(25));
    ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));
    const std::string archive = dir.File("Setup.zip");
    testsupport::WriteZip(archive,
                          {{"a.txt", "A"}, {deep + "deep.txt", "deep"}, {"bad.txt", "bad", false, false, true}});
    dir.WriteFile("target/keep.txt", "kept");
    Installer installer;
    installer.SetUnzipFolder(dir.File("target"));
    bool deepWritten = false;
    ObservedUnpack observed([&](UnpackStage inStage, const std::string&) {
        if (inStage != UnpackStage::kFailed)
            return;
        // The deepest folder holds the entry, under its temporary name.
        const int folder = MakeDeepFolders(dir.File("target"), DeepFolders(25));
        DIR* listing = folder >= 0 ? ::fdopendir(folder) : nullptr;
        int names = 0;
        for (const dirent* name = listing ? ::readdir(listing) : nullptr; name != nullptr; name = ::readdir(listing))
            names += std::string(name->d_name) != "." && std::string(name->d_name) != ".." ? 1 : 0;
        deepWritten = names == 1;
        if (listing)
            ::closedir(listing);
    });

    EXPECT_FALSE(UnzipInstaller(installer, archive));
    EXPECT_TRUE(deepWritten); // it did get that far
    EXPECT_EQ((std::vector<std::string>{"keep.txt"}), NamesIn(dir.File("target")));
    RemoveTree(dir.File("target"));
}

// A link already in the target folder is refused by the plan, before anything is written, also
// where its path is longer than the system's path limit.
TEST(UnzipInstaller, DeepLinkInTheTargetIsRefusedByThePlan)
{
    TempDir outside("unzip-outside");
    TempDir dir("unzip");
    fs::create_directories(dir.File("target"));
    const std::vector<std::string> folders = DeepFolders(25);
    const int folder = MakeDeepFolders(dir.File("target"), folders);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(0, ::symlinkat(outside.Path().c_str(), folder, "out"));
    ::close(folder);
    const std::string archive = dir.File("Setup.zip");
    testsupport::WriteZip(archive, {{"a.txt", "A"}, {Joined(folders) + "out/evil.txt", "evil"}});
    LogCapture log("install debug\n");
    Installer installer;
    installer.SetUnzipFolder(dir.File("target"));
    ObservedUnpack observed;

    EXPECT_FALSE(UnzipInstaller(installer, archive));
    EXPECT_TRUE(log.Contains("Unsafe entry "));
    EXPECT_EQ(0, observed.mPlanned);
    EXPECT_TRUE(FilesBelow(outside.Path()).empty());
    RemoveTree(dir.File("target"));
}

// Links planted after the plan accepted the archive are not followed while writing.
TEST(UnzipInstaller, LinksPlantedAfterThePlanAreNotFollowed)
{
    const struct
    {
        const char* name;
        const char* planted; // below the target; "App" exists before the unpack unless planted there
        bool toFolder;       // to the outside folder, else to the victim file in it
        bool succeeds;       // a link in place of a file is replaced, not written through
    } cases[] = {
        {"folder the unpack creates", "New", true, false},
        {"folder that was there", "App/sub", true, false},
        {"folder in place of one that was there", "App", true, false},
        {"file name", "App/readme.txt", false, true},
    };
    for (const auto& c : cases)
    {
        TempDir outside("unzip-outside");
        const std::string victim = outside.WriteFile("victim.txt", "untouched");
        TempDir dir("unzip");
        dir.WriteFile("target/App/old.txt", "old");
        const std::string archive = dir.File("Setup.zip");
        testsupport::WriteZip(
            archive,
            testsupport::PlainEntries({{"App/readme.txt", "2"}, {"App/sub/third.txt", "3"}, {"New/fourth.txt", "4"}}));
        const std::string planted = dir.File(std::string("target/") + c.planted);
        ObservedUnpack observed([&](UnpackStage inStage, const std::string&) {
            if (inStage != UnpackStage::kPlanned)
                return;
            fs::remove_all(planted);
            fs::create_directories(fs::path(planted).parent_path());
            fs::create_symlink(c.toFolder ? outside.Path() : victim, planted);
        });
        LogCapture log("install debug\n");
        Installer installer;
        installer.SetUnzipFolder(dir.File("target"));

        EXPECT_EQ(c.succeeds, UnzipInstaller(installer, archive)) << c.name;
        EXPECT_EQ(1, observed.mPlanned) << c.name;
        EXPECT_EQ((std::vector<std::string>{"victim.txt"}), FilesBelow(outside.Path())) << c.name;
        EXPECT_EQ("untouched", testsupport::ReadWholeFile(victim)) << c.name;
        if (c.succeeds)
            EXPECT_EQ("2", testsupport::ReadWholeFile(dir.File("target/App/readme.txt"))) << c.name;
        else
            EXPECT_TRUE(log.Contains("Unsafe entry ")) << c.name;
    }
}

// An entry that reaches the archive or its confirm file through another name (a hard link here;
// a file system that ignores case does the same) is refused.
TEST(UnzipInstaller, EntriesThatReachTheArchiveUnderAnotherNameAreRejected)
{
    for (const char* linked : {"Setup.zip", "Setup.zip.confirm"})
    {
        TempDir dir("unzip");
        const std::string archive = dir.File("downloads/Setup.zip");
        fs::create_directories(dir.File("downloads"));
        testsupport::WriteZip(archive, testsupport::PlainEntries({{"ok.txt", "ok"}, {"other/name", "replaced"}}));
        const std::string confirm = dir.WriteFile("downloads/Setup.zip.confirm", "{\"size\": \"1\"}\n");
        const std::string archiveBytes = testsupport::ReadWholeFile(archive);
        fs::create_directories(dir.File("target/other"));
        fs::create_hard_link(dir.File(std::string("downloads/") + linked), dir.File("target/other/name"));
        LogCapture log("install debug\n");
        Installer installer;
        installer.SetUnzipFolder(dir.File("target"));
        ObservedUnpack observed;

        EXPECT_FALSE(UnzipInstaller(installer, archive)) << linked;
        EXPECT_TRUE(log.Contains("Unsafe entry \"other/name\"")) << linked;
        EXPECT_EQ(0, observed.mPlanned) << linked;
        EXPECT_EQ(archiveBytes, testsupport::ReadWholeFile(archive)) << linked;
        EXPECT_EQ("{\"size\": \"1\"}\n", testsupport::ReadWholeFile(confirm)) << linked;
        EXPECT_TRUE(fs::equivalent(dir.File(std::string("downloads/") + linked), dir.File("target/other/name")))
            << linked;
    }
}

// ---- Unpacking on several workers -----------------------------------------------------------

// Enough data in enough files that the unpack runs on several workers: a tree of deflated text
// made by the zip program, with folders and links, comes out as the source was.
TEST(UnzipInstaller, ManyFilesOnSeveralWorkersComeOutWhole)
{
    ASSERT_GT(UnpackWorkers::WorkersFor(120, 12 * 1024 * 1024, 8), 1u) << "no workers: a one-core machine";
    TempDir dir("unzip-many");
    std::map<std::string, std::string> files;
    for (int i = 0; i < 120; ++i)
    {
        const std::string name = "App/Contents/" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".txt";
        files[name] =
            testsupport::RandomBytes(100000 + static_cast<std::size_t>(i) * 331, static_cast<std::uint64_t>(i));
        // Half compress well, half not at all: stored and deflated entries mixed.
        if (i % 2)
            files[name] = std::string(files[name].size() / 8, 'x') + files[name].substr(0, files[name].size() / 2);
        dir.WriteFile("stage/" + name, files[name]);
    }
    fs::create_symlink("0/file0.txt", dir.File("stage/App/Contents/first.lnk"));
    const std::string archive = dir.File("Setup.zip");
    testsupport::ZipMembers(dir.File("stage"), archive, {"App"});
    Installer installer;
    installer.SetUnzipFolder(dir.File("target"));

    ASSERT_TRUE(UnzipInstaller(installer, archive));
    for (const auto& file : files)
        EXPECT_TRUE(testsupport::ReadWholeFile(dir.File("target/" + file.first)) == file.second) << file.first;
    EXPECT_EQ("0/file0.txt", fs::read_symlink(dir.File("target/App/Contents/first.lnk")).string());
    EXPECT_EQ(files.size() + 1, FilesBelow(dir.File("target")).size()); // no temporary left
}

// The system refuses every new thread (no room for a thread's stack): the unpack that would run on
// workers runs on the calling thread alone, and comes out whole.
TEST(UnzipInstaller, ThreadsThatCannotBeMadeLeaveTheUnpackToTheCallingThread)
{
    TempDir dir("unzip-threads");
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 8; ++i)
        entries.push_back(
            {"App/f" + std::to_string(i), testsupport::RandomBytes(1024 * 1024, static_cast<std::uint64_t>(i))});
    ASSERT_GT(UnpackWorkers::WorkersFor(entries.size(), 8 * 1024 * 1024, 8), 1u) << "no workers: a one-core machine";
    const std::string archive = dir.File("Setup.zip");
    testsupport::WriteZip(archive, entries);
    Installer installer;
    installer.SetUnzipFolder(dir.File("target"));

    pthread_attr_t normal, huge;
    ASSERT_EQ(0, ::pthread_getattr_default_np(&normal));
    ASSERT_EQ(0, ::pthread_attr_init(&huge));
    ASSERT_EQ(0, ::pthread_attr_setstacksize(&huge, std::size_t(1) << 46));
    ASSERT_EQ(0, ::pthread_setattr_default_np(&huge));
    bool refused = false;
    try
    {
        std::thread([] {}).join();
    }
    catch (const std::system_error&)
    {
        refused = true;
    }
    bool unpacked = false;
    if (refused)
        unpacked = UnzipInstaller(installer, archive);
    ASSERT_EQ(0, ::pthread_setattr_default_np(&normal));
    ::pthread_attr_destroy(&huge);
    ::pthread_attr_destroy(&normal);
    ASSERT_TRUE(refused) << "the system made a thread with a 64 TiB stack";

    EXPECT_TRUE(unpacked);
    for (const ZipEntry& entry : entries)
        EXPECT_TRUE(testsupport::ReadWholeFile(dir.File("target/" + entry.mName)) == entry.mData) << entry.mName;
}

// A damaged entry among many that workers inflate at once: the unpack fails, names that entry,
// and takes away everything it created (files other workers finished included) and nothing that
// was there before.
TEST(UnzipInstaller, AFailureOnOneWorkerUndoesTheWholeUnpack)
{
    struct Case
    {
        const char* mName;
        std::size_t mBad;
    };
    for (const Case c : {Case{"early", 3}, Case{"middle", 150}, Case{"last", 299}})
    {
        SCOPED_TRACE(c.mName);
        TempDir dir("unzip-undo");
        dir.WriteFile("target/keep.txt", "kept");
        dir.WriteFile("target/d1/old.txt", "old");
        std::vector<ZipEntry> entries;
        for (std::size_t i = 0; i < 300; ++i)
        {
            ZipEntry entry{"d" + std::to_string(i % 5) + "/f" + std::to_string(i),
                           testsupport::RandomBytes(30000, static_cast<std::uint64_t>(i))};
            entry.mBadCrc = i == c.mBad;
            entries.push_back(entry);
        }
        const std::string archive = dir.File("Setup.zip");
        testsupport::WriteZip(archive, entries);
        Installer installer;
        installer.SetUnzipFolder(dir.File("target"));
        LogCapture log("install debug\n");
        ObservedUnpack observed;

        EXPECT_FALSE(UnzipInstaller(installer, archive));
        EXPECT_TRUE(log.Contains("fails its CRC"));
        EXPECT_EQ(entries[c.mBad].mName, observed.mFailedEntry);
        EXPECT_EQ((std::vector<std::string>{"d1/old.txt", "keep.txt"}), FilesBelow(dir.File("target")));
        EXPECT_EQ((std::vector<std::string>{"d1", "keep.txt"}), NamesIn(dir.File("target")));
    }
}

// ---- Temporary names, modes, all or nothing ---------------------------------------------------

// A large file first, so that the workers run and are still writing it while the later entries
// are handled: entries named like temporary names, as files, links and folders, come out as the
// archive holds them, just as unzip unpacks them.
TEST(UnzipInstaller, EntriesNamedLikeTemporaryNamesTakeNothingFromOneAnother)
{
    std::vector<ZipEntry> entries = {{"a.bin", testsupport::RandomBytes(12 * 1024 * 1024, 7)}};
    for (const char* name : {".unpacking-0", ".unpacking-0-0", ".unpacking-0-1", ".unpacking-1-0", ".unpacking-2"})
        entries.push_back({name, std::string("the entry ") + name});
    for (const char* name : {".unpacking-3", ".unpacking-0-2", ".unpacking-1-1"})
        entries.push_back({name, "c.txt", false, true});
    for (const char* name : {".unpacking-4/x.txt", ".unpacking-0-3/x.txt", ".unpacking-1-2/y/x.txt"})
        entries.push_back({name, std::string("below ") + name});
    entries.push_back({"c.txt", "c"});
    entries.push_back({"z.bin", testsupport::RandomBytes(1024 * 1024, 8)});
    ASSERT_GT(UnpackWorkers::WorkersFor(2, 13 * 1024 * 1024, 8), 1u) << "no workers: a one-core machine";
    TempDir dir("unzip-names");
    const std::string archive = dir.File("Setup.zip");
    testsupport::WriteZip(archive, entries);
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        const std::string target = dir.File("target" + std::to_string(round));
        Installer installer;
        installer.SetUnzipFolder(target);
        ASSERT_TRUE(UnzipInstaller(installer, archive));
        EXPECT_EQ(testsupport::UnzipSnapshot(archive), testsupport::TreeSnapshot(target));
    }
}

// A tree made by the zip program, with programs, read-only files and folders closed to others:
// every mode comes out as unzip gives it (set-user-ID and the like dropped), a folder's after what
// it holds; entries without Unix attributes get the default modes, as from unzip. Unpacked again
// over itself, and over files of other modes, the result is the same.
TEST(UnzipInstaller, ModesComeFromTheArchive)
{
    TempDir source("unzip-src");
    const struct
    {
        const char* path;
        unsigned mode;
    } files[] = {
        {"App.app/Contents/MacOS/App", 0755},         {"App.app/Contents/Info.plist", 0644},
        {"App.app/Contents/Resources/ro.txt", 0444},  {"App.app/Contents/Resources/mine.sh", 0750},
        {"App.app/Contents/Helpers/setuid", 04755},   {"App.app/Contents/Private/key", 0600},
        {"App.app/Contents/Locked/inside.txt", 0640}, {"App.app/Contents/Open/all", 0777},
    };
    for (const auto& f : files)
    {
        source.WriteFile(f.path, f.path);
        ASSERT_EQ(0, ::chmod(source.File(f.path).c_str(), f.mode));
    }
    fs::create_symlink("MacOS/App", source.File("App.app/Contents/app.lnk"));
    ASSERT_EQ(0, ::chmod(source.File("App.app/Contents/Private").c_str(), 0700));
    ASSERT_EQ(0, ::chmod(source.File("App.app/Contents/Locked").c_str(), 0500)); // its file unpacks all the same
    ASSERT_EQ(0, ::chmod(source.File("App.app/Contents/Open").c_str(), 01777));
    TempDir dir("unzip-modes");
    const std::string archive = dir.File("App.zip");
    testsupport::ZipMembers(source.Path(), archive, {"App.app"});
    const std::string plain = dir.File("Plain.zip");
    ZipEntry other{"plain/from-another-host.txt", "no Unix attributes"};
    other.mNoUnixAttributes = true;
    ZipEntry otherFolder{"plain/folder/", "", true};
    otherFolder.mNoUnixAttributes = true;
    ZipEntry closed{"plain/closed.txt", "0400", false, false, false};
    closed.mMode = 0400;
    testsupport::WriteZip(plain, {otherFolder, other, closed});

    for (const std::string& zip : {archive, plain})
    {
        SCOPED_TRACE(zip);
        const auto expected = testsupport::UnzipSnapshot(zip);
        const std::string target = dir.File("target-" + fs::path(zip).stem().string());
        Installer installer;
        installer.SetUnzipFolder(target);
        ASSERT_TRUE(UnzipInstaller(installer, zip));
        EXPECT_EQ(expected, testsupport::TreeSnapshot(target));
        // Over itself, with the files' modes changed since: the archive's modes again.
        for (const auto& path : expected)
            if (path.second.compare(0, 5, "file ") == 0)
                ::chmod((target + "/" + path.first).c_str(), 0611);
        ASSERT_TRUE(UnzipInstaller(installer, zip));
        EXPECT_EQ(expected, testsupport::TreeSnapshot(target));
    }
    EXPECT_EQ("file 0755 App.app/Contents/Helpers/setuid",
              testsupport::TreeSnapshot(dir.File("target-App")).at("App.app/Contents/Helpers/setuid"));
}

// Not the owner's super-user: a folder that the archive makes read-only (and one its owner cannot
// even enter) holds its files all the same, for a user who is not root.
TEST(UnzipInstaller, AFolderClosedByTheArchiveDoesNotStopItsOwnUnpack)
{
    TempDir dir("unzip-user");
    ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 0755));
    ZipEntry locked{"App/Locked/", "", true};
    locked.mMode = 0500;
    ZipEntry shut{"App/Shut/", "", true};
    shut.mMode = 0000;
    const std::string archive = dir.File("Setup.zip");
    testsupport::WriteZip(archive, {locked, {"App/Locked/inside.txt", "inside"}, shut, {"App/Shut/deep/x", "x"}});
    ASSERT_EQ(0, ::chmod(archive.c_str(), 0644));
    const std::string target = dir.MakeDir("target");
    ASSERT_EQ(0, ::chown(target.c_str(), 65534, 65534));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        Installer installer;
        installer.SetUnzipFolder(target);
        ::_exit(UnzipInstaller(installer, archive) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: the unpack failed; 2: the user could not be taken";
    EXPECT_EQ(testsupport::UnzipSnapshot(archive), testsupport::TreeSnapshot(target));
    EXPECT_EQ("folder 0500", testsupport::TreeSnapshot(target).at("App/Locked"));
    ::chmod((target + "/App/Shut").c_str(), 0700);
}

// An existing tree, unpacked from a first version, and a second version whose last entry, or an
// entry in its middle that a worker inflates while others are done, fails its CRC: the tree stays
// byte for byte and mode for mode as it was, nothing new is left and no temporary name.
TEST(UnzipInstaller, AFailedUpdateLeavesTheTreeItWouldReplaceAsItWas)
{
    struct Case
    {
        const char* mName;
        std::size_t mBad; // of 60 entries
    };
    for (const Case c : {Case{"last entry", 59}, Case{"middle entry on a worker", 30}})
    {
        SCOPED_TRACE(c.mName);
        TempDir dir("unzip-update");
        std::vector<ZipEntry> first, second;
        for (std::size_t i = 0; i < 60; ++i)
        {
            const std::string name = "App/" + std::to_string(i % 4) + "/f" + std::to_string(i);
            ZipEntry old{name, testsupport::RandomBytes(100000, i)};
            old.mMode = 0644 + (i % 2) * 0100;
            first.push_back(old);
            ZipEntry next{name, testsupport::RandomBytes(100000, 1000 + i)};
            next.mMode = 0700 - (i % 3) * 0100;
            next.mBadCrc = i == c.mBad;
            second.push_back(next);
            second.push_back({name + ".new", "new file"});
            if (i % 10 == 0)
                second.push_back(
                    {"App/" + std::to_string(i % 4) + "/l" + std::to_string(i), "f" + std::to_string(i), false, true});
        }
        ZipEntry folder{"App/1/", "", true};
        folder.mMode = 0700;
        second.push_back(folder);
        const std::string v1 = dir.File("v1.zip"), v2 = dir.File("v2.zip");
        testsupport::WriteZip(v1, first);
        testsupport::WriteZip(v2, second);
        ASSERT_GT(UnpackWorkers::WorkersFor(120, 6 * 1024 * 1024, 8), 1u) << "no workers: a one-core machine";
        Installer installer;
        installer.SetUnzipFolder(dir.File("target"));
        ASSERT_TRUE(UnzipInstaller(installer, v1));
        const auto before = testsupport::TreeSnapshot(dir.File("target"));
        LogCapture log("install debug\n");
        ObservedUnpack observed;

        EXPECT_FALSE(UnzipInstaller(installer, v2));
        EXPECT_TRUE(log.Contains("fails its CRC"));
        EXPECT_EQ(second[2 * c.mBad + c.mBad / 10 + (c.mBad % 10 ? 1 : 0)].mName, observed.mFailedEntry);
        EXPECT_EQ(before, testsupport::TreeSnapshot(dir.File("target")));
    }
}

// The moves themselves fail half-way (a name taken after every entry was whole): what was moved
// is put back, what it replaced under its own name again, and the tree is as it was apart from
// what took the name.
TEST(UnzipInstaller, AFailureAmongTheMovesPutsBackWhatWasMoved)
{
    TempDir dir("unzip-moves");
    dir.WriteFile("target/a.txt", "old a");
    dir.WriteFile("target/sub/b.txt", "old b");
    fs::create_symlink("a.txt", dir.File("target/l"));
    ASSERT_EQ(0, ::chmod(dir.File("target/a.txt").c_str(), 0600));
    const std::string archive = dir.File("Setup.zip");
    testsupport::WriteZip(archive, {{"a.txt", "new a"},
                                    {"sub/b.txt", "new b"},
                                    {"l", "sub/b.txt", false, true},
                                    {"fresh.txt", "fresh"},
                                    {"taken.txt", "new taken"},
                                    {"z.txt", "new z"}});
    const auto before = testsupport::TreeSnapshot(dir.File("target"));
    ObservedUnpack observed([&](UnpackStage inStage, const std::string&) {
        if (inStage == UnpackStage::kStaged)
            dir.WriteFile("target/taken.txt", "came in between");
    });
    LogCapture log("install debug\n");
    Installer installer;
    installer.SetUnzipFolder(dir.File("target"));

    EXPECT_FALSE(UnzipInstaller(installer, archive));
    EXPECT_EQ("taken.txt", observed.mFailedEntry);
    auto expected = before;
    expected["taken.txt"] = "file 0644 came in between";
    EXPECT_EQ(expected, testsupport::TreeSnapshot(dir.File("target")));
}

// A folder put at the name of a file that an entry replaces, after the check of what the entries
// replace and before the moves: it is not moved away, and the unpack fails leaving it there.
TEST(UnzipInstaller, AFolderPutAtAReplacedNameBeforeTheMovesIsNotTaken)
{
    TempDir dir("unzip-moves");
    dir.WriteFile("target/a.txt", "old a");
    dir.WriteFile("target/b.txt", "old b");
    const std::string archive = dir.File("Setup.zip");
    testsupport::WriteZip(archive, testsupport::PlainEntries({{"b.txt", "new b"}, {"a.txt", "new a"}}));
    ObservedUnpack observed([&](UnpackStage inStage, const std::string&) {
        if (inStage != UnpackStage::kStaged)
            return;
        fs::remove(dir.File("target/a.txt"));
        dir.WriteFile("target/a.txt/inside.txt", "a folder now");
    });
    Installer installer;
    installer.SetUnzipFolder(dir.File("target"));

    EXPECT_FALSE(UnzipInstaller(installer, archive));
    EXPECT_EQ((std::map<std::string, std::string>{{"a.txt", "folder 0755"},
                                                  {"a.txt/inside.txt", "file 0644 a folder now"},
                                                  {"b.txt", "file 0644 old b"}}),
              testsupport::TreeSnapshot(dir.File("target")));
}

// ---- Folders of other users -------------------------------------------------------------------

namespace {

const uid_t kOtherUser = 65534;

// The owner of every path below the folder.
std::map<std::string, uid_t> OwnersBelow(const std::string& folder)
{
    std::map<std::string, uid_t> owners;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
    {
        struct stat status;
        if (::lstat(it->path().c_str(), &status) == 0)
            owners[it->path().lexically_relative(folder).string()] = status.st_uid;
    }
    return owners;
}

// A target holding a folder of another user, one of ours with another user's folder inside (and
// a folder of ours below that), and another user's file beside them.
void PlantOtherUsersFolders(TempDir& ioDir)
{
    ioDir.WriteFile("target/theirs/old.txt", "theirs");
    ioDir.WriteFile("target/App/theirs/deep/old.txt", "deep");
    ioDir.WriteFile("target/App/theirs.txt", "their file");
    for (const char* path : {"target/theirs", "target/theirs/old.txt", "target/App/theirs", "target/App/theirs.txt"})
    {
        ASSERT_EQ(0, ::lchown(ioDir.File(path).c_str(), kOtherUser, kOtherUser)) << path;
    }
}

} // namespace

// Nothing is written into or below a folder of another user, whether it is an entry's folder, a
// folder deeper on the way, the entry itself, or the target folder: the plan refuses the archive
// and everything stays as found. Writing beside them, in folders of ours, goes on.
TEST(UnzipInstaller, FoldersOfOtherUsersAreNotWrittenInto)
{
    const struct
    {
        const char* name;
        std::vector<ZipEntry> entries;
        bool targetTheirs;
        bool unpacks;
    } cases[] = {
        {"an entry's folder", {{"App/a.txt", "A"}, {"theirs/new.txt", "new"}}, false, false},
        {"a file over one of theirs", {{"App/a.txt", "A"}, {"theirs/old.txt", "replaced"}}, false, false},
        {"deeper on the way", {{"App/a.txt", "A"}, {"App/theirs/deep/new.txt", "new"}}, false, false},
        {"deeper and new below", {{"App/theirs/new/x.txt", "x"}}, false, false},
        {"the folder itself", {{"App/a.txt", "A"}, {"theirs/", "", true}}, false, false},
        {"a link in it", {{"theirs/l", "old.txt", false, true}}, false, false},
        {"the target folder", {{"a.txt", "A"}}, true, false},
        {"beside them", {{"App/a.txt", "A"}, {"App/sub/b.txt", "B"}}, false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir("unzip-owners");
        PlantOtherUsersFolders(dir);
        if (c.targetTheirs)
        {
            ASSERT_EQ(0, ::chown(dir.File("target").c_str(), kOtherUser, kOtherUser));
        }
        const std::string archive = dir.File("Setup.zip");
        testsupport::WriteZip(archive, c.entries);
        const auto before = testsupport::TreeSnapshot(dir.File("target"));
        const auto owners = OwnersBelow(dir.File("target"));
        LogCapture log("install debug\n");
        ObservedUnpack observed;
        Installer installer;
        installer.SetUnzipFolder(dir.File("target"));

        EXPECT_EQ(c.unpacks, UnzipInstaller(installer, archive));
        auto after = testsupport::TreeSnapshot(dir.File("target"));
        auto ownersAfter = OwnersBelow(dir.File("target"));
        if (c.unpacks)
        {
            for (const ZipEntry& entry : c.entries)
            {
                EXPECT_EQ("file 0644 " + entry.mData, after[entry.mName]) << entry.mName;
                after.erase(entry.mName);
                ownersAfter.erase(entry.mName);
            }
            after.erase("App/sub");
            ownersAfter.erase("App/sub");
        }
        else
        {
            EXPECT_EQ(0, observed.mPlanned); // refused by the plan
            EXPECT_TRUE(log.Contains(c.targetTheirs ? "Unsafe target folder " : "Unsafe entry "));
        }
        EXPECT_EQ(before, after);
        EXPECT_EQ(owners, ownersAfter);
    }
}

// A folder of ours on the entries' way handed to another user after the plan accepted the
// archive: the writer's own open refuses it, nothing is written into it, and the target is left
// as it was.
TEST(UnzipInstaller, AFolderHandedToAnotherUserAfterThePlanIsNotWrittenInto)
{
    for (const char* handed : {"App", "App/sub"})
    {
        SCOPED_TRACE(handed);
        TempDir dir("unzip-owners");
        dir.WriteFile("target/App/sub/old.txt", "old");
        dir.WriteFile("target/keep.txt", "kept");
        const std::string archive = dir.File("Setup.zip");
        testsupport::WriteZip(
            archive,
            testsupport::PlainEntries(
                {{"a.txt", "A"}, {"App/first.txt", "1"}, {"App/sub/old.txt", "replaced"}, {"App/sub/new/x.txt", "x"}}));
        const auto before = testsupport::TreeSnapshot(dir.File("target"));
        ObservedUnpack observed([&](UnpackStage inStage, const std::string&) {
            if (inStage == UnpackStage::kPlanned)
            {
                ASSERT_EQ(0, ::chown(dir.File(std::string("target/") + handed).c_str(), kOtherUser, kOtherUser));
            }
        });
        LogCapture log("install debug\n");
        Installer installer;
        installer.SetUnzipFolder(dir.File("target"));

        EXPECT_FALSE(UnzipInstaller(installer, archive));
        EXPECT_EQ(1, observed.mPlanned);
        EXPECT_TRUE(log.Contains("Unsafe entry ")) << ::testing::PrintToString(log.Lines());
        EXPECT_EQ(before, testsupport::TreeSnapshot(dir.File("target")));
    }
}

// ---- Deep paths -------------------------------------------------------------------------------

namespace {

// The file-system calls of three unpacks of one file inDepth folders deep (far past the system's
// path limit): into an empty target, again over what the first made, and an unpack that fails
// after making as many new folders, which it removes again.
std::uint64_t CallsForDepth(std::size_t inDepth)
{
    TempDir dir("unzip-deep");
    std::string deep, other;
    for (std::size_t i = 0; i < inDepth; ++i)
    {
        deep += "d/";
        other += "e/";
    }
    const std::string archive = dir.File("Setup.zip"), failing = dir.File("Failing.zip");
    testsupport::WriteZip(archive, {{deep + "x.txt", "deep"}});
    testsupport::WriteZip(failing, {{other + "x.txt", "deep"}, {"bad.txt", "bad", false, false, true}});
    Installer installer;
    installer.SetUnzipFolder(dir.File("target"));
    const std::uint64_t before = UnpackFileCallsForTests();
    EXPECT_TRUE(UnzipInstaller(installer, archive));
    EXPECT_TRUE(UnzipInstaller(installer, archive));
    EXPECT_FALSE(UnzipInstaller(installer, failing));
    const std::uint64_t calls = UnpackFileCallsForTests() - before;
    EXPECT_EQ((std::vector<std::string>{"d"}), NamesIn(dir.File("target")));
    RemoveTree(dir.File("target"));
    return calls;
}

} // namespace

// The work of an unpack grows with the depth of its paths, not with its square: the folders on
// the way are reached from the folder the last entry left open, looked at and removed through
// their parent's descriptor.
TEST(UnzipInstaller, DeepPathsCostWorkInProportionToTheirDepth)
{
    const std::uint64_t shallow = CallsForDepth(2000);
    const std::uint64_t deep = CallsForDepth(4000);
    EXPECT_LE(shallow, 20u * 2000u);
    EXPECT_LE(deep, shallow * 22 / 10) << shallow << " calls at depth 2000";
}

// ---- The bound on links followed --------------------------------------------------------------

// A link whose target leads through a chain of the archive's links: 40 links followed to reach
// the file are accepted, 41 are refused, as the system's own resolution refuses them.
TEST(UnzipInstaller, LinksFollowedInOnePathAreBoundedAtForty)
{
    for (const int followed : {40, 41})
    {
        SCOPED_TRACE(followed);
        std::vector<ZipEntry> entries = {{"end.txt", "the end"}};
        // l0 -> l1 -> ... -> l<followed> -> end.txt: following l0 passes `followed` more links.
        for (int i = 0; i <= followed; ++i)
            entries.push_back(
                {"l" + std::to_string(i), i < followed ? "l" + std::to_string(i + 1) : "end.txt", false, true});
        TempDir dir("unzip-hops");
        const std::string archive = dir.File("Setup.zip");
        testsupport::WriteZip(archive, entries);
        LogCapture log("install debug\n");
        Installer installer;
        installer.SetUnzipFolder(dir.File("target"));

        EXPECT_EQ(followed == 40, UnzipInstaller(installer, archive));
        if (followed == 40)
        {
            EXPECT_EQ(testsupport::UnzipSnapshot(archive), testsupport::TreeSnapshot(dir.File("target")));
            EXPECT_EQ("the end", testsupport::ReadWholeFile(dir.File("target/l1")));
        }
        else
        {
            EXPECT_TRUE(log.Contains("Unsafe entry \"l0\""));
            EXPECT_FALSE(fs::exists(dir.File("target")));
        }
    }
}
