/*
 * Tests the installer's file checks and confirm files. These cover a file's size and MD5 checksum,
 * writing a JSON confirm file next to a downloaded installer, and checking one, with removal when
 * it does not vouch for its file. They also cover the extension, taken from the confirm file or
 * the path, and how the download folder is judged. WriteConfirmFile takes the installer path from
 * the Installer that InstallerAt builds, unless a path is given explicitly; empty checksum and
 * extension arguments are derived from the file. Folders behind a symlink or owned by another user
 * are refused for both checking and writing.
 */
#include "updatemanager/src/install/ConfirmFile.h"
#include "updatemanager/src/download/FileChecks.h"
#include "updatemanager/src/install/Installer.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace Velmora::UpdateManager;
using testsupport::ReadWholeFile;
using testsupport::TempDir;

namespace fs = boost::filesystem;

namespace {

// The file is emptied first and then given its size by truncate, so a 3000000000-byte file costs
// almost no disk space yet lies beyond the 32-bit signed range.
void MakeSparseFile(const std::string& path, std::int64_t size)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    ASSERT_EQ(0, ::truncate(path.c_str(), size));
}

// The third argument is the local path that the installer's confirm path is built from; the URL
// only fills the first slot.
Installer InstallerAt(const std::string& path)
{
    Installer installer;
    installer.SetFiles("http://127.0.0.1/x", "", path);
    return installer;
}

} // namespace

// ---- GetFileSize and ComputeFileChecksum ----------------------------------------------------

TEST(FileChecks, SizeOfFilesFoldersAndMissingPaths)
{
    TempDir dir("filechecks");
    EXPECT_EQ(10, GetFileSize(dir.WriteFile("ten", "0123456789")));
    EXPECT_EQ(0, GetFileSize(dir.WriteFile("empty", "")));
    // A missing file, a folder and an empty path all answer 0 rather than failing.
    EXPECT_EQ(0, GetFileSize(dir.File("missing")));
    EXPECT_EQ(0, GetFileSize(dir.MakeDir("folder")));
    EXPECT_EQ(0, GetFileSize(""));
    const std::string big = dir.File("big");
    MakeSparseFile(big, 3000000000LL);
    // 3000000000 is above 2147483647, so the size must be carried in 64 bits.
    EXPECT_EQ(3000000000LL, GetFileSize(big));
}

TEST(FileChecks, ChecksumIsLowercaseMd5)
{
    TempDir dir("filechecks");
    const struct
    {
        std::string content;
        std::string md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.md5, ComputeFileChecksum(dir.WriteFile("f", c.content))) << c.content;

    // A missing file answers an empty string, not the digest of empty input.
    EXPECT_EQ("", ComputeFileChecksum(dir.File("missing")));
}

TEST(FileChecks, ChecksumOfAFileLargerThanOneBlock)
{
    TempDir dir("filechecks");
    // 8192 * 3 + 17 bytes: several full blocks and a partial one; compared with md5sum.
    std::string content;
    // 24593 bytes of a repeating pattern: three full 8192-byte blocks plus a 17-byte tail.
    for (int i = 0; i < 8192 * 3 + 17; ++i)
        content += static_cast<char>(i * 7 + 3);
    const std::string path = dir.WriteFile("blocks", content);
    const std::string out = dir.File("md5.txt");
    // md5sum prints the 32 hex digits first, then the path, so substr(0, 32) keeps the digest
    // alone.
    ASSERT_EQ(0, std::system(("md5sum '" + path + "' > '" + out + "'").c_str()));
    EXPECT_EQ(ReadWholeFile(out).substr(0, 32), ComputeFileChecksum(path));
}

TEST(FileChecks, ChecksumMatchesMd5sumAroundReadBlockSizes)
{
    TempDir dir("filechecks");
    // Sizes on each side of the small and the large read blocks, and several large blocks plus a tail.
    const std::size_t large = 256 * 1024;
    // 8191, 8192 and 8193 straddle the small block; large minus 1, large and large plus 1 straddle
    // 256 KiB; 12 * 262144 + 17 = 3145745 bytes covers many blocks and a tail.
    const std::size_t sizes[] = {8191, 8192, 8193, large - 1, large, large + 1, 12 * large + 17};
    // The xorshift state carries over from one size to the next, so each file gets different bytes
    // while the run stays repeatable.
    std::uint32_t x = 2463534242u;
    for (std::size_t size : sizes)
    {
        std::string content(size, '\0');
        for (char& c : content)
        {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        const std::string path = dir.WriteFile("f" + std::to_string(size), content);
        const std::string out = dir.File("md5.txt");
        ASSERT_EQ(0, std::system(("md5sum '" + path + "' > '" + out + "'").c_str()));
        EXPECT_EQ(ReadWholeFile(out).substr(0, 32), ComputeFileChecksum(path)) << size << " bytes";
    }
    // A folder exists but reads nothing: the digest of empty input.
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", ComputeFileChecksum(dir.MakeDir("folder")));
}

// ---- WriteConfirmFile ------------------------------------------------------------------------

TEST(ConfirmFile, WritesPrettyJsonWithStringMembersInOrder)
{
    TempDir dir("confirm");
    const std::string path = dir.WriteFile("a.zip", "0123456789");
    // The explicit path wins over the installer's; with empty arguments the checksum is computed
    // and the extension ".zip" comes from that path.
    WriteConfirmFile(InstallerAt(dir.File("other.dmg")), "", "", path);

    EXPECT_EQ("{\n"
              "    \"size\": \"10\",\n"
              "    \"checksum\": \"781e5e245d69b566979b86e28d23f2c7\",\n"
              "    \"extension\": \".zip\"\n"
              "}\n",
              ReadWholeFile(path + ".confirm"));
}

TEST(ConfirmFile, UsesTheInstallerPathAndTheGivenValues)
{
    TempDir dir("confirm");
    const std::string path = dir.WriteFile("Setup.dmg", "abc");
    // With an empty path the installer's own file is used, and the given checksum and extension
    // are written verbatim.
    WriteConfirmFile(InstallerAt(path), "0123456789abcdef0123456789abcdef", ".pkg", "");

    EXPECT_EQ(path + ".confirm", InstallerAt(path).GetConfirmPath());
    EXPECT_EQ("{\n"
              "    \"size\": \"3\",\n"
              "    \"checksum\": \"0123456789abcdef0123456789abcdef\",\n"
              "    \"extension\": \".pkg\"\n"
              "}\n",
              ReadWholeFile(path + ".confirm"));
}

// A confirm file vouches for a file that is there: none is written for a missing one (or for
// something that is no file), and the caller learns of it.
TEST(ConfirmFile, NoneIsWrittenForAMissingFile)
{
    TempDir dir("confirm");
    const std::string gone = dir.File("gone.zip");
    const std::string folder = dir.MakeDir("folder.zip");
    const std::string dangling = dir.File("dangling.zip");
    // A dangling symlink exists as a name but points at nothing, so it must count as missing.
    fs::create_symlink(dir.File("nothing"), dangling);
    for (const std::string& path : {gone, folder, dangling})
    {
        SCOPED_TRACE(path);
        // Each missing path is tried both as the installer's file and as the explicit path
        // argument.
        for (bool byInstaller : {true, false})
        {
            try
            {
                WriteConfirmFile(InstallerAt(byInstaller ? path : dir.File("other.zip")), "", "",
                                 byInstaller ? "" : path);
                ADD_FAILURE() << "no exception";
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_NE(std::string::npos, std::string(e.what()).find("the file is missing")) << e.what();
            }
            // symlink_status is used so that even a dangling link left at the confirm name would
            // be caught.
            EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".confirm")));
        }
    }
}

TEST(ConfirmFile, WriteErrorsReachTheCaller)
{
    TempDir dir("confirm");
    // Something that no file can be opened as stands at the confirm file's name.
    const std::string path = dir.WriteFile("x.zip", "x");
    // A folder at the confirm name makes the JSON writer's open fail, and its json_parser_error
    // must reach the caller unchanged.
    fs::create_directory(path + ".confirm");
    try
    {
        WriteConfirmFile(InstallerAt(path), "", "", "");
        FAIL() << "no exception";
    }
    catch (const boost::property_tree::json_parser_error& e)
    {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("cannot open file")) << e.what();
    }
}

TEST(ConfirmFile, SizeAboveTwoGigabytes)
{
    TempDir dir("confirm");
    const std::string path = dir.File("big.dmg");
    MakeSparseFile(path, 3000000000LL);
    WriteConfirmFile(InstallerAt(path), "feedfeedfeedfeedfeedfeedfeedfeed", "", "");
    EXPECT_NE(std::string::npos, ReadWholeFile(path + ".confirm").find("\"size\": \"3000000000\","));
    // The check accepts the 64-bit size and keeps the confirm file.
    EXPECT_TRUE(CheckConfirmFile(path, path + ".confirm"));
    EXPECT_TRUE(fs::exists(path + ".confirm"));
}

// ---- CheckConfirmFile ------------------------------------------------------------------------

TEST(ConfirmFile, CheckTable)
{
    TempDir dir("confirm");
    const struct
    {
        const char* name;
        std::string installer; // content; "<none>" for no installer file
        std::string confirm;   // content; "<none>" for no confirm file
        bool accepted;
    } cases[] = {
        {"matching size", "12345", "{\"size\": \"5\", \"checksum\": \"\", \"extension\": \".zip\"}", true},
        {"size as a JSON number", "12345", "{\"size\": 5}", true},
        {"blanks around the size", "12345", "{\"size\": \" 5 \"}", true},
        {"zero bytes with size 0", "", "{\"size\": \"0\"}", false},
        {"one byte more", "123456", "{\"size\": \"5\"}", false},
        {"one byte less", "1234", "{\"size\": \"5\"}", false},
        {"letter in the size", "12345", "{\"size\": \"5x\"}", false},
        {"empty size", "12345", "{\"size\": \"\"}", false},
        {"no size", "12345", "{\"checksum\": \"5\"}", false},
        {"size too large", "12345", "{\"size\": \"99999999999999999999\"}", false},
        {"installer missing", "<none>", "{\"size\": \"5\"}", false},
        {"not JSON", "12345", "{", false},
        {"no confirm file", "12345", "<none>", false},
    };
    for (const auto& c : cases)
    {
        const std::string installer = dir.File("setup.zip");
        const std::string confirm = installer + ".confirm";
        // Both files are removed so each case starts with exactly the files it lists.
        fs::remove(installer);
        fs::remove(confirm);
        if (c.installer != "<none>")
            dir.WriteFile("setup.zip", c.installer);
        if (c.confirm != "<none>")
            dir.WriteFile("setup.zip.confirm", c.confirm);

        // Sizes may be JSON numbers or padded with blanks; a zero-byte installer is refused even
        // with size 0, and so are trailing letters, an empty or missing size, and a value too
        // large to parse.
        EXPECT_EQ(c.accepted, CheckConfirmFile(installer, confirm)) << c.name;
        // A confirm file that does not vouch for its file is removed; one that does stays.
        EXPECT_EQ(c.accepted, fs::exists(confirm)) << c.name;
    }
}

TEST(ConfirmFile, ReadErrorsAreLogged)
{
    testsupport::LogCapture log("update_manager debug\n");
    TempDir dir("confirm");
    const std::string installer = dir.WriteFile("setup.zip", "12345");

    const std::string truncated = dir.WriteFile("setup.zip.confirm", "{");
    EXPECT_FALSE(CheckConfirmFile(installer, truncated));
    // A parse error is logged with its reason in parentheses after the path, and the broken
    // confirm file is removed.
    const auto parseLines = log.LinesWith("Error reading confirm file " + truncated + "(");
    ASSERT_EQ(1u, parseLines.size());
    EXPECT_NE(std::string::npos, parseLines[0].find(")"));
    EXPECT_FALSE(fs::exists(truncated));

    log.Clear();
    EXPECT_FALSE(CheckConfirmFile(installer, dir.File("absent.confirm")));
    ASSERT_EQ(1u, log.LinesWith("Error reading confirm file " + dir.File("absent.confirm")).size());
    // An absent confirm file logs one read error and no failed removal, since there was nothing to
    // remove.
    EXPECT_TRUE(log.LinesWith("Failed to remove").empty());

    log.Clear();
    dir.WriteFile("setup.zip.confirm", "{\"size\": \"7x\"}");
    EXPECT_FALSE(CheckConfirmFile(installer, installer + ".confirm"));
    // A bad size is refused without logging any line that mentions "confirm".
    EXPECT_TRUE(log.LinesWith("confirm").empty());
}

TEST(ConfirmFile, FailedRemovalIsLoggedAndAnswersFalse)
{
    testsupport::LogCapture log("update_manager debug\n");
    TempDir dir("confirm");
    const std::string installer = dir.WriteFile("setup.zip", "12345");
    // A non-empty folder in place of the confirm file: it cannot be read nor removed.
    const std::string confirm = dir.MakeDir("setup.zip.confirm");
    dir.WriteFile("setup.zip.confirm/inside", "x");
    EXPECT_FALSE(CheckConfirmFile(installer, confirm));
    // The failed removal is logged once with its reason, the answer stays false and the folder
    // remains.
    EXPECT_EQ(1u, log.LinesWith("Failed to remove " + confirm + "(").size());
    EXPECT_TRUE(fs::exists(confirm));
}

// ---- GetInstallerExtension -------------------------------------------------------------------

TEST(ConfirmFile, ExtensionFromConfirmFileBeforeTheName)
{
    TempDir dir("confirm");
    const std::string dmg = dir.WriteFile("x.dmg", "data");

    dir.WriteFile("x.dmg.confirm", "{\"size\": \"4\", \"checksum\": \"\", \"extension\": \".zip\"}");
    // A non-empty extension in the confirm file wins over the path's ".dmg".
    EXPECT_EQ(".zip", GetInstallerExtension(dmg));

    dir.WriteFile("x.dmg.confirm", "{\"size\": \"4\", \"checksum\": \"\", \"extension\": \"\"}");
    // An empty recorded extension, unreadable JSON or a missing confirm file all fall back to the
    // path; a path with no extension gives "".
    EXPECT_EQ(".dmg", GetInstallerExtension(dmg));

    dir.WriteFile("x.dmg.confirm", "not json");
    EXPECT_EQ(".dmg", GetInstallerExtension(dmg));

    fs::remove(dmg + ".confirm");
    EXPECT_EQ(".dmg", GetInstallerExtension(dmg));
    EXPECT_EQ("", GetInstallerExtension(dir.File("installer")));
}

TEST(ConfirmFile, ExtensionOfAPath)
{
    const struct
    {
        std::string path;
        std::string extension;
    } cases[] = {
        {"/tmp/Velmora/Setup.dmg", ".dmg"},
        {"Setup.pkg.zip", ".zip"},
        {"/tmp/a.b/installer", ""},
        {"/tmp/.hidden", ".hidden"},
        {"/tmp/.", ""},
        {"/tmp/..", ""},
        {"name.", "."},
        {"", ""},
        {"/tmp/dir/", ""},
        // A download named after a signed link: the query is not part of the type.
        {"/tmp/Velmora/Setup.zip?token=abc&expires=1700000000", ".zip"},
        {"/tmp/Velmora/Setup.dmg?v=1.5", ".dmg"},
        {"/tmp/Velmora/installer?name=a.zip", ""},
    };
    // The extension is taken from the last dot of the last path component, after any "?" query is
    // cut off; "." and ".." give none, a hidden name is all extension, and a trailing dot gives
    // ".".
    for (const auto& c : cases)
        EXPECT_EQ(c.extension, GetPathExtension(c.path)) << c.path;
}

// ---- the download folder ---------------------------------------------------------------------

TEST(DownloadFolder, WhatAFolderIsToThisUser)
{
    TempDir root("folder");
    const std::string own = root.MakeDir("own");
    const std::string open = root.MakeDir("open");
    ::chmod(open.c_str(), 0775);
    const std::string link = root.File("link");
    fs::create_directory_symlink(open, link);
    const std::string file = root.WriteFile("file", "x");
    const std::string foreign = root.MakeDir("foreign");
    // chown to another user only succeeds with privileges, so the foreign-folder checks run only
    // when it did.
    const bool haveForeign = ::chown(foreign.c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)) == 0;

    EXPECT_EQ(DownloadFolder::kUsable, CheckDownloadFolder(own));
    // An empty path counts as usable.
    EXPECT_EQ(DownloadFolder::kUsable, CheckDownloadFolder(""));
    EXPECT_EQ(DownloadFolder::kAbsent, CheckDownloadFolder(root.File("missing")));
    // A path below a regular file is absent, while the file itself is refused.
    EXPECT_EQ(DownloadFolder::kAbsent, CheckDownloadFolder(file + "/below"));
    EXPECT_EQ(DownloadFolder::kRefused, CheckDownloadFolder(file));
    // A symlink to a folder is refused when closing is requested, even though its target is
    // usable.
    EXPECT_EQ(DownloadFolder::kRefused, CheckDownloadFolder(link, true));
    if (haveForeign)
    {
        EXPECT_EQ(DownloadFolder::kRefused, CheckDownloadFolder(foreign, true));
    }

    // Only our own folder is closed, and only when asked; never the one behind a link.
    EXPECT_EQ(DownloadFolder::kOpenToOthers, CheckDownloadFolder(open));
    struct stat info;
    ASSERT_EQ(0, ::stat(open.c_str(), &info));
    EXPECT_EQ(0775u, info.st_mode & 07777);
    testsupport::LogCapture log("update_manager debug\n");
    // Asked to close it, the check sets the folder to 0700, logs it and answers usable.
    EXPECT_EQ(DownloadFolder::kUsable, CheckDownloadFolder(open, true));
    ASSERT_EQ(0, ::stat(open.c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 07777);
    EXPECT_TRUE(log.Contains("was open to others: made private to this user"));
}

TEST(DownloadFolder, ConfirmFilesBehindALinkOrInAnotherUsersFolderAreNeitherRemovedNorWritten)
{
    TempDir root("folder");
    const std::string behind = root.MakeDir("behind");
    const std::string installer = root.WriteFile("behind/Setup.zip", "12345");
    // The recorded size 4 does not match the 5-byte installer, so anywhere else the check would
    // remove this confirm file.
    root.WriteFile("behind/Setup.zip.confirm", "{\"size\": \"4\"}");
    root.WriteFile("behind/Other.zip", "678");
    const std::string link = root.File("link");
    fs::create_directory_symlink(behind, link);
    const std::string foreign = root.MakeDir("foreign");
    root.WriteFile("foreign/Setup.zip", "12345");
    root.WriteFile("foreign/Setup.zip.confirm", "{\"size\": \"4\"}");
    root.WriteFile("foreign/Other.zip", "678");
    const bool haveForeign = ::chown(foreign.c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)) == 0;

    std::vector<std::string> folders = {link};
    if (haveForeign)
        folders.push_back(foreign);
    for (const std::string& folder : folders)
    {
        const std::string path = folder + "/Setup.zip";
        EXPECT_FALSE(CheckConfirmFile(path, path + ".confirm")) << folder;
        // Refused folders leave the mismatched confirm file exactly as it was.
        EXPECT_EQ("{\"size\": \"4\"}", ReadWholeFile(path + ".confirm")) << folder;

        EXPECT_THROW(WriteConfirmFile(InstallerAt(path), "", "", ""), std::runtime_error) << folder;
        EXPECT_EQ("{\"size\": \"4\"}", ReadWholeFile(path + ".confirm")) << folder;
        // An explicit path in a refused folder also throws, and no confirm file is created next to
        // it.
        EXPECT_THROW(WriteConfirmFile(InstallerAt(""), "", "", folder + "/Other.zip"), std::runtime_error) << folder;
        EXPECT_FALSE(fs::exists(folder + "/Other.zip.confirm")) << folder;
    }
    // The installer behind the link is never touched.
    EXPECT_EQ("12345", ReadWholeFile(installer));
}
