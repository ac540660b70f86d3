/*
 * Tests the path helpers and the resources singleton: folder lookup by index, parent folders,
 * product names taken from file names, normalising program image paths, and finding the running
 * program's own file. ScopedUnset and ScopedChdir change state shared by the whole process
 * (environment, working folder) and restore it in their destructors. The own-path test runs this
 * same binary again through a link found on PATH. A static initializer in that second run sees the
 * report variable, writes the path it found and exits before any test starts.
 */
#include "basictools/Resources.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <string>

// Passed to posix_spawnp so the child inherits PATH and the report variable as the ScopedEnv
// objects have set them.
extern char** environ;

namespace {

// When this variable is set, starting this binary only reports its own path; the value names the
// file to write.
const char* const kOwnPathReportVariable = "UPDATER_TEST_OWN_PATH_REPORT";

// The program started again by OwnProgramStartedThroughPathAndLink: it writes the path it finds
// for itself and ends before any test runs.
[[maybe_unused]] const bool gReportsOwnPath = [] {
    // In an ordinary test run the variable is absent, so the initializer yields false and the
    // tests run.
    const char* report = std::getenv(kOwnPathReportVariable);
    if (report == nullptr)
        return false;
    {
        // The inner braces close the stream before _Exit, which skips destructors and would
        // otherwise drop the buffered output.
        std::ofstream out(report);
        out << GetDyLibFullPath();
    }
    // Status 0 is what the parent checks with WEXITSTATUS.
    std::_Exit(0);
}();

using testsupport::ScopedEnv;
using testsupport::TempDir;

// Removes an environment variable for the scope.
class ScopedUnset
{
public:
    explicit ScopedUnset(const char* name) : mName(name)
    {
        // Remembers whether the variable existed, so the destructor restores only a variable that
        // was set; an absent one stays removed.
        if (const char* value = std::getenv(name))
        {
            mHad = true;
            mValue = value;
        }
        ::unsetenv(name);
    }
    ~ScopedUnset()
    {
        if (mHad)
            ::setenv(mName.c_str(), mValue.c_str(), 1);
    }

private:
    std::string mName;
    bool mHad = false;
    std::string mValue;
};

// Works in a folder for the scope.
class ScopedChdir
{
public:
    // The old folder is captured in the initializer list, before the constructor body changes it.
    explicit ScopedChdir(const std::string& folder) : mOld(boost::filesystem::current_path().string())
    {
        boost::filesystem::current_path(folder);
    }
    ~ScopedChdir() { boost::filesystem::current_path(mOld); }

private:
    std::string mOld;
};

TEST(SystemFolder, IndicesAndHome)
{
    ScopedEnv home("HOME", "/home/tester");
    struct Case
    {
        int index;
        std::string folder;
    };
    // Indices 1 and 2 succeed with an empty result, so success does not mean a folder was found;
    // the other paths are built from the HOME value set above.
    for (const Case& c : {Case{0, "/Library/"}, Case{1, ""}, Case{2, ""}, Case{3, "/home/tester/Desktop/"},
                          Case{4, "/home/tester/Downloads/"}, Case{5, "/home/tester/"}, Case{6, "/"},
                          Case{7, "/home/tester/Documents/"}})
    {
        std::string result = "old";
        EXPECT_TRUE(GetSystemFolder(c.index, result)) << c.index;
        EXPECT_EQ(result, c.folder) << c.index;
    }
    // Out-of-range indices fail and leave the argument untouched, which the sentinel value proves.
    for (int index : {8, -1, 100})
    {
        std::string result = "unchanged";
        EXPECT_FALSE(GetSystemFolder(index, result)) << index;
        EXPECT_EQ(result, "unchanged");
    }
}

TEST(SystemFolder, WithoutHomeTheTildeStays)
{
    ScopedUnset home("HOME");
    std::string result;
    // With HOME unset the tilde is left in the result rather than expanded.
    ASSERT_TRUE(Velmora::GetSystemFolder(3, result));
    EXPECT_EQ(result, "~/Desktop/");
    ASSERT_TRUE(GetSystemFolder(5, result));
    EXPECT_EQ(result, "~/");
}

TEST(ParentFolder, Cases)
{
    struct Case
    {
        std::string path;
        std::string parent;
    };
    // Repeated trailing slashes are dropped before the last name is cut off; a name directly under
    // the root, or a path of only slashes, gives an empty string rather than "/".
    for (const Case& c : {Case{"/a/b/file.txt", "/a/b"}, Case{"/a/b//", "/a"}, Case{"/a/b\\", "/a"}, Case{"name", ""},
                          Case{"/name", ""}, Case{"////", ""}, Case{"", ""}, Case{"a/b", "a"},
                          Case{"/Library/Velmora/Shared/Install/x.info", "/Library/Velmora/Shared/Install"}})
        EXPECT_EQ(GetParentFolder(c.path), c.parent) << c.path;
    EXPECT_EQ(GetPathSeparator(), "/");
}

TEST(ParentFolder, ABackslashIsACharacterOfAName)
{
    struct Case
    {
        std::string path;
        std::string parent;
    };
    // A backslash is never a separator: "/a/b\\c" gives "/a" because "b\c" is one name.
    for (const Case& c : {Case{"/a/\\", "/a"}, Case{"/a/b/\\\\", "/a/b"}, Case{"/a/b\\c", "/a"}, Case{"/a\\/b", "/a\\"},
                          Case{"/a/b\\/", "/a"}, Case{"\\", ""}, Case{"/\\", ""}})
        EXPECT_EQ(GetParentFolder(c.path), c.parent) << c.path;
}

TEST(ProductName, FromTheProgramFileName)
{
    struct Case
    {
        std::string path;
        std::string name;
    };
    // Only the last dot in the file name starts an extension, so "a.b.c" keeps "a.b" and a dot in
    // a folder ("/x.d") is ignored. A name ending in " 3" is expected to become " 4" only when
    // nothing follows the 3.
    for (const Case& c :
         {Case{"/Applications/Tarrowby 3", "Tarrowby 4"}, Case{"/x/Tarrowby 3.bin", "Tarrowby 4"},
          Case{"/x/Tarrowby 3 Pro", "Tarrowby 3 Pro"}, Case{"/x/Tarrowby 30", "Tarrowby 30"}, Case{"/x/a.b.c", "a.b"},
          Case{"/usr/bin/updater", "updater"}, Case{"plain.tool", "plain"}, Case{"/x.d/noext", "noext"}})
        EXPECT_EQ(Velmora::Resources::ProductNameFromPath(c.path), c.name) << c.path;
}

TEST(ImagePath, AbsoluteNamesKeepTheirFormWithoutDotSegments)
{
    EXPECT_EQ(ResolveImagePath("/opt/./velmora/./bin/updater"), "/opt/velmora/bin/updater");
    EXPECT_EQ(ResolveImagePath("/opt/../x"), "/opt/../x"); // taken unchanged, not resolved
    // Every "/./", also one that the removal of another leaves.
    EXPECT_EQ(ResolveImagePath("/a/././b"), "/a/b");
    // A trailing "/." stays because only "/./" with both slashes is removed.
    EXPECT_EQ(ResolveImagePath("/././././x/./."), "/x/.");
    EXPECT_EQ(ResolveImagePath("/a/.//./b"), "/a//b");
    EXPECT_EQ(ResolveImagePath("/a/../b/.c/./"), "/a/../b/.c/");
}

TEST(ImagePath, RelativeNamesAreResolved)
{
    TempDir dir;
    dir.WriteFile("bin/prog", "x");
    ScopedChdir here(dir.Path());
    // Relative names are resolved against the working folder, and ".." collapses because the file
    // exists.
    EXPECT_EQ(ResolveImagePath("./bin/prog"), dir.Path() + "/bin/prog");
    EXPECT_EQ(ResolveImagePath("bin/../bin/prog"), dir.Path() + "/bin/prog");
    // Not resolvable: the name stays as it was.
    EXPECT_EQ(ResolveImagePath("no/such/prog"), "no/such/prog");
}

TEST(ImagePath, ResolvedPathLongerThanOneKilobyte)
{
    TempDir dir;
    std::string relative;
    // 14 names of 90 characters plus a slash give 1274 characters; the temp prefix and "prog" push
    // the total past 1300.
    for (int level = 0; level < 14; ++level)
        relative += std::string(90, static_cast<char>('a' + level)) + "/";
    dir.WriteFile(relative + "prog", "x");
    const std::string expected = dir.Path() + "/" + relative + "prog";
    ASSERT_GT(expected.size(), 1300u);
    ScopedChdir here(dir.Path());
    EXPECT_EQ(ResolveImagePath("./" + relative + "prog"), expected);
}

TEST(ImagePath, OwnProgramPath)
{
    const std::string path = GetDyLibFullPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    // Both sides are canonicalised because either path may pass through links.
    EXPECT_EQ(boost::filesystem::canonical(path), boost::filesystem::canonical("/proc/self/exe"));
}

// Started through PATH by its link's name, from an unrelated working folder: the program still
// finds its own file.
TEST(ImagePath, OwnProgramStartedThroughPathAndLink)
{
    TempDir dir;
    const std::string self = boost::filesystem::canonical("/proc/self/exe").string();
    dir.MakeDir("bin");
    dir.MakeDir("elsewhere");
    // The link has a name of its own, so the child can find its file only by searching PATH for
    // that name.
    ASSERT_EQ(0, ::symlink(self.c_str(), dir.File("bin/velmora-probe").c_str()));
    const std::string out = dir.File("own-path.txt");

    // The temp bin folder goes first so that it wins the PATH lookup.
    std::string pathValue = dir.File("bin");
    if (const char* path = std::getenv("PATH"))
        pathValue += std::string(":") + path;
    ScopedEnv path("PATH", pathValue);
    ScopedEnv report(kOwnPathReportVariable, out);
    // An unrelated working folder means resolving the bare name against the current folder cannot
    // succeed.
    ScopedChdir here(dir.File("elsewhere"));
    char name[] = "velmora-probe";
    char* argv[] = {name, nullptr};
    pid_t child = -1;
    ASSERT_EQ(0, ::posix_spawnp(&child, name, nullptr, nullptr, argv, environ));
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The child must report the link's target, which is the canonical path of this binary.
    EXPECT_EQ(testsupport::ReadWholeFile(out), self);
}

TEST(Resources, ConstructionAndLogLines)
{
    testsupport::LogCapture log("description debug\n");
    // Destroying the instance first makes GetInstance construct a new one, so its configuration
    // lines land in the capture.
    Velmora::Resources::DestroyInstance();
    Velmora::Resources* resources = Velmora::Resources::GetInstance();
    EXPECT_EQ(resources->GetProgramDataFolder(), "/Library");
    EXPECT_EQ(resources->GetProductName(), "basictools_Resources_test");
    EXPECT_TRUE(log.Contains("| description | info    | [CONF] ProgramData Path : /Library/\n"));
    EXPECT_TRUE(
        log.Contains("| description | notice  | [CONF] GetDyLibFullPath filename:" + GetDyLibFullPath() + "\n"));
    EXPECT_TRUE(log.Contains("| description | notice  | [CONF] productname:basictools_Resources_test\n"));
    EXPECT_FALSE(log.Contains("not found"));

    log.Clear();
    // Each call logs an error while the folder is undefined, so two calls produce exactly two
    // lines.
    EXPECT_EQ(resources->GetResourcesFolder(), "");
    EXPECT_EQ(resources->GetResourcesFolder(), "");
    EXPECT_EQ(log.LinesWith("| description | error   | Resources Folder not yet defined\n").size(), 2u);
    // Destroyed again so later tests do not share this instance.
    Velmora::Resources::DestroyInstance();
}

} // namespace
