/*
 * Tests the update scanner's version finders against files built in a temporary folder. The bundle
 * finder reads CFBundleVersion from Contents/Info.plist, the JSON finder reads a top-level
 * "version" key, the registry finder is expected never to find anything, and the set asks its
 * finders in turn. Each case presets the output version and exists flag, so the checks tell apart
 * a value that was overwritten, cleared or left alone. Path macro expansion and the OS version
 * lookup are tested too; the lookup reads a system version property list whose path and injected
 * system answer each test sets and then resets.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/ProcessInfo.h"
#include "support/LogCapture.h"
#include "support/SpecialFiles.h"
#include "support/TempDir.h"
#include "updatemanager/src/scanner/VersionFinder.h"

using namespace Velmora::UpdateManager;

namespace {

// Builds a minimal XML property list whose single top-level dict holds dictBody verbatim; callers
// pass key/value pairs that already end in newlines, so several can be concatenated.
std::string InfoPlist(const std::string& dictBody)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + dictBody +
           "</dict>\n</plist>\n";
}

// One CFBundleVersion key/string pair ending in a newline, so it can be joined with other entries
// in one dict body.
std::string VersionEntry(const std::string& version)
{
    return "<key>CFBundleVersion</key><string>" + version + "</string>\n";
}

// Fixture with a fresh temporary folder for each test; every path a case builds lives under mDir,
// so tests never see each other's files.
class VersionFinderTest : public ::testing::Test
{
protected:
    // An application bundle with its Contents/Info.plist.
    std::string MakeBundle(const std::string& name, const std::string& dictBody)
    {
        // WriteFile creates the missing name/Contents folders. The bundle folder is returned
        // rather than the plist because FileVersionFinder is given the bundle.
        mDir.WriteFile(name + "/Contents/Info.plist", InfoPlist(dictBody));
        return mDir.File(name);
    }

    testsupport::TempDir mDir{"version-finder-test"};
};

TEST_F(VersionFinderTest, FileFinderReadsTheBundleVersion)
{
    // Captures log output at debug level for update_manager, so the success line checked at the
    // end can be seen.
    testsupport::LogCapture log("update_manager debug\n");
    FileVersionFinder finder(MakeBundle("App.app", VersionEntry("3.1.0.12")));
    // Preset to something else, so the equality check proves the finder wrote the version.
    std::string version = "before";
    bool exists = false;
    EXPECT_TRUE(finder.FindVersion(version, exists));
    EXPECT_TRUE(exists);
    EXPECT_EQ("3.1.0.12", version);
    EXPECT_TRUE(log.Contains("FileVersion: Found version 3.1.0.12 for item " + mDir.File("App.app")));
}

TEST_F(VersionFinderTest, FileFinderCases)
{
    MakeBundle("NoVersion.app", "<key>CFBundleName</key><string>x</string>\n");
    // A two-part version: the table expects it to be refused and the output emptied.
    MakeBundle("Short.app", VersionEntry("2.0"));
    // A bundle folder with nothing inside, so there is no Contents/Info.plist to read.
    mDir.MakeDir("Bare.app");
    // A plist cut off inside its dict, so parsing fails before a version string is complete.
    mDir.WriteFile("Broken.app/Contents/Info.plist", "<plist><dict><key>CFBundleVersion</key>");
    const struct
    {
        const char* path;
        bool found;
        bool exists;
        const char* version; // after the call, starting from "start"
    } cases[] = {
        {"Missing.app", false, false, "start"},
        {"Bare.app", false, true, "start"},   // no Info.plist: no dictionary, version untouched
        {"Broken.app", false, true, "start"}, // malformed Info.plist
        {"NoVersion.app", false, true, ""},   // a dictionary without version empties it
        {"Short.app", false, true, ""},       // too few parts
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.path);
        FileVersionFinder finder(mDir.File(item.path));
        std::string version = "start";
        // exists starts as the opposite of the expected answer, so each case proves the finder set
        // it.
        bool exists = !item.exists;
        EXPECT_EQ(item.found, finder.FindVersion(version, exists));
        EXPECT_EQ(item.exists, exists);
        EXPECT_EQ(item.version, version);
    }
}

TEST_F(VersionFinderTest, JsonFinderCases)
{
    // Keys other than version are ignored.
    mDir.WriteFile("string.json", "{\"version\": \"4.2.1\", \"other\": 1}");
    // A numeric version is accepted and handed back as its decimal text, "2" here.
    mDir.WriteFile("number.json", "{\"version\": 2}");
    mDir.WriteFile("empty.json", "{\"version\": \"\"}");
    // An empty string or an object as the version counts as present but unusable: the table
    // expects the output emptied and no syntax log line.
    mDir.WriteFile("object.json", "{\"version\": {\"major\": 1}}");
    // A file without the key is reported through the syntax log line and leaves the version
    // untouched.
    mDir.WriteFile("nokey.json", "{\"name\": \"x\"}");
    mDir.WriteFile("broken.json", "{\"version\": ");
    // The reader recurses once per level: a file nested too deep is refused before it is read,
    // one at the bound is read.
    mDir.WriteFile("deep.json",
                   "{\"version\": \"1.0\", \"x\": " + std::string(200000, '[') + std::string(200000, ']') + "}");
    // The top-level object holding 63 nested arrays; the table expects this nesting to be read and
    // 1.1 to be found.
    mDir.WriteFile("bound.json", "{\"version\": \"1.1\", \"x\": " + std::string(63, '[') + std::string(63, ']') + "}");
    // The parsed tree takes some hundred bytes a value: a file of too many is refused unparsed (its
    // object, two keys, the version and the array are five of them).
    const auto numbers = [](int inCount) {
        // Writes the first element before the loop, so an inCount of 0 or less still yields one
        // element.
        std::string list = "1";
        for (int i = 1; i < inCount; ++i)
            list += ",1";
        return list;
    };
    // Five structural values plus 49995 numbers make 50000 values, which is parsed. many.json adds
    // one more number, for 50001, and is refused with a syntax log line, leaving "start".
    mDir.WriteFile("values.json", "{\"version\": \"1.2\", \"x\": [" + numbers(49995) + "]}");
    mDir.WriteFile("many.json", "{\"version\": \"1.3\", \"x\": [" + numbers(49996) + "]}");
    const struct
    {
        const char* path;
        bool found;
        bool exists;
        const char* version;
        bool logsSyntax;
    } cases[] = {
        {"string.json", true, true, "4.2.1", false},    {"number.json", true, true, "2", false},
        {"empty.json", false, true, "", false},         {"object.json", false, true, "", false},
        {"nokey.json", false, true, "start", true},     {"broken.json", false, true, "start", true},
        {"missing.json", false, false, "start", false}, {"deep.json", false, true, "start", true},
        {"bound.json", true, true, "1.1", false},       {"values.json", true, true, "1.2", false},
        {"many.json", false, true, "start", true},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.path);
        testsupport::LogCapture log("update_manager debug\n");
        JsonVersionFinder finder(mDir.File(item.path));
        std::string version = "start";
        bool exists = !item.exists;
        EXPECT_EQ(item.found, finder.FindVersion(version, exists));
        EXPECT_EQ(item.exists, exists);
        EXPECT_EQ(item.version, version);
        // The syntax line is expected exactly where the file exists but version stays "start": a
        // missing key, a broken file, too deep a nesting or too many values.
        EXPECT_EQ(item.logsSyntax, log.Contains("Bad json syntax in file '" + mDir.File(item.path) + "': "));
        if (item.found)
        {
            EXPECT_TRUE(log.Contains("JsonVersion: Found version " + version + " for item " + mDir.File(item.path)));
        }
    }
}

// Every finder here must see that the item exists, find no version and leave the output alone,
// instead of reading endless or huge content.
TEST_F(VersionFinderTest, WhatIsNoRegularFileGivesNoVersionWithoutWaiting)
{
    // Each bundle exists, but its property list is a folder, a device, a FIFO or far too large.
    mDir.MakeDir("Folder.app/Contents/Info.plist");
    mDir.MakeDir("Zero.app/Contents");
    // Info.plist is a symlink to /dev/zero, a device whose content never ends, so only a refusal
    // by file type lets the call finish.
    ASSERT_EQ(0, ::symlink("/dev/zero", mDir.File("Zero.app/Contents/Info.plist").c_str()));
    mDir.MakeDir("Sparse.app/Contents");
    // 1 GiB in length while using almost no disk, so it is the size limit that gets tested, not
    // disk usage.
    testsupport::MakeSparseFile(mDir.File("Sparse.app/Contents/Info.plist"), 1ull << 30);
    mDir.MakeDir("folder.json");
    ASSERT_EQ(0, ::symlink("/dev/zero", mDir.File("zero.json").c_str()));
    testsupport::MakeSparseFile(mDir.File("sparse.json"), 512ull << 20);
    const struct
    {
        const char* path;
        bool json;
        const char* reason; // of the json finder's log line
    } cases[] = {
        {"Folder.app", false, nullptr},
        {"Zero.app", false, nullptr},
        {"Sparse.app", false, nullptr},
        {"folder.json", true, "is not a regular file"},
        {"zero.json", true, "is not a regular file"},
        {"sparse.json", true, "is larger than 1048576 bytes"},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.path);
        testsupport::LogCapture log("update_manager debug\n");
        std::unique_ptr<VersionFinder> finder;
        if (item.json)
            finder = std::make_unique<JsonVersionFinder>(mDir.File(item.path));
        else
            finder = std::make_unique<FileVersionFinder>(mDir.File(item.path));
        std::string version = "start";
        bool exists = false;
        EXPECT_FALSE(finder->FindVersion(version, exists));
        EXPECT_TRUE(exists);
        EXPECT_EQ("start", version);
        // Only the JSON finder's reason text is checked; for bundles only the outcome is.
        if (item.reason != nullptr)
        {
            // After the "Bad json syntax" prefix the message names the path again, then a colon
            // and the reason.
            EXPECT_TRUE(log.Contains("Bad json syntax in file '" + mDir.File(item.path) + "': " + mDir.File(item.path) +
                                     ": " + item.reason))
                << item.reason;
        }
    }

    mDir.MakeDir("Fifo.app/Contents");
    // Each writer mode of the FIFO helper is tried with both finder kinds; the bundle case's
    // Info.plist is the FIFO itself.
    for (const testsupport::Fifo::Writer writer : {testsupport::Fifo::Writer::kNone, testsupport::Fifo::Writer::kHeld})
    {
        for (const bool json : {false, true})
        {
            SCOPED_TRACE(json ? "a json file that is a FIFO" : "an Info.plist that is a FIFO");
            testsupport::Fifo fifo(mDir.File(json ? "fifo.json" : "Fifo.app/Contents/Info.plist"), writer);
            std::unique_ptr<VersionFinder> finder;
            if (json)
                finder = std::make_unique<JsonVersionFinder>(fifo.Path());
            else
                finder = std::make_unique<FileVersionFinder>(mDir.File("Fifo.app"));
            std::string version = "start";
            bool exists = false;
            // The call goes through CallWithoutWaitingOn, so a finder that waited on the FIFO
            // would not pass.
            EXPECT_FALSE(testsupport::CallWithoutWaitingOn(fifo, [&] { return finder->FindVersion(version, exists); }));
            EXPECT_TRUE(exists);
            EXPECT_EQ("start", version);
        }
    }
}

TEST_F(VersionFinderTest, RegistryFinderNeverFinds)
{
    // The key path is split at the '/': the backslashes stay in the folder part and only the text
    // after the slash becomes the name.
    RegKeyVersionFinder finder(L"HKLM\\Software\\Velmora/Product", L"Version", L"");
    EXPECT_EQ(L"HKLM\\Software\\Velmora", finder.GetKeyFolder());
    EXPECT_EQ(L"Product", finder.GetKeyName());
    EXPECT_EQ(L"Version", finder.GetValueName());
    std::string version = "start";
    bool exists = true;
    // The lookup is expected to fail with exists set to false and the version left as it was.
    EXPECT_FALSE(finder.FindVersion(version, exists));
    EXPECT_FALSE(exists);
    EXPECT_EQ("start", version);

    // With no '/', the whole string serves as both folder and name; the third argument comes back
    // as given.
    RegKeyVersionFinder plain(L"NoSeparator", L"v", L"third");
    EXPECT_EQ(L"NoSeparator", plain.GetKeyFolder());
    EXPECT_EQ(L"NoSeparator", plain.GetKeyName());
    EXPECT_EQ(L"third", plain.GetThird());
}

TEST_F(VersionFinderTest, SetResults)
{
    MakeBundle("NoVersion.app", "<key>CFBundleName</key><string>x</string>\n");
    mDir.WriteFile("found.json", "{\"version\": \"3.1.0\"}");
    mDir.WriteFile("unreadable.json", "not json");

    struct Case
    {
        const char* name;
        std::function<void(VersionFinderSet&)> fill;
        bool found;
        bool exists;
        const char* version;
    };
    const std::string dir = mDir.Path();
    // When nothing is found, the table expects "not_installed" if no finder saw its item and
    // "unknown" if an item existed without a readable version. A finder that already emptied the
    // version, like the versionless bundle, leaves that empty string in place.
    const Case cases[] = {
        {"empty set", [](VersionFinderSet&) {}, false, false, "not_installed"},
        {"bundle without version, then missing json",
         [&](VersionFinderSet& set) {
             set.Add(std::make_unique<FileVersionFinder>(dir + "/NoVersion.app"));
             set.Add(std::make_unique<JsonVersionFinder>(dir + "/missing.json"));
         },
         false, true, ""},
        {"missing bundle, then a json with 3.1.0",
         [&](VersionFinderSet& set) {
             set.Add(std::make_unique<FileVersionFinder>(dir + "/Missing.app"));
             set.Add(std::make_unique<JsonVersionFinder>(dir + "/found.json"));
         },
         true, true, "3.1.0"},
        {"only missing things",
         [&](VersionFinderSet& set) {
             set.Add(std::make_unique<FileVersionFinder>(dir + "/Missing.app"));
             set.Add(std::make_unique<RegKeyVersionFinder>(L"a/b", L"c", L""));
         },
         false, false, "not_installed"},
        {"an existing file without readable version",
         [&](VersionFinderSet& set) { set.Add(std::make_unique<JsonVersionFinder>(dir + "/unreadable.json")); }, false,
         true, "unknown"},
        {"first finder wins",
         [&](VersionFinderSet& set) {
             // The bundle after it would empty the version if it were asked, so the expected 3.1.0
             // shows that the later finder does not override the earlier success.
             set.Add(std::make_unique<JsonVersionFinder>(dir + "/found.json"));
             set.Add(std::make_unique<FileVersionFinder>(dir + "/NoVersion.app"));
         },
         true, true, "3.1.0"},
    };
    for (const Case& item : cases)
    {
        SCOPED_TRACE(item.name);
        testsupport::LogCapture log("update_manager debug\n");
        VersionFinderSet set;
        item.fill(set);
        std::string version = "start";
        bool exists = !item.exists;
        EXPECT_EQ(item.found, set.FindVersion(version, exists));
        EXPECT_EQ(item.exists, exists);
        EXPECT_EQ(item.version, version);
        // The "Didn't find any version number" line is logged exactly when the set finds nothing.
        EXPECT_EQ(!item.found, log.Contains("VersionFinderSet: Didn't find any version number."));
    }
}

TEST(PathMacros, Table)
{
    // HOME is pinned so that <user> expands to a known value.
    testsupport::ScopedEnv home("HOME", "/home/tester");
    // Tokens match only when closed by '>' and only in lower case. <data> becomes /Library/ and
    // <user> becomes HOME plus a slash, while <pf64> and <pf86> expand to nothing. An unknown
    // token stays as written while later tokens in the same text are still expanded, and no
    // slashes are merged, as "<data><user>" shows.
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"<data>Velmora/App.app", "/Library/Velmora/App.app"},
        {"<user>Music", "/home/tester/Music"},
        {"<pf64>x", "x"},
        {"<pf86>y", "y"},
        {"<data><user>", "/Library//home/tester/"},
        {"<other>/x", "<other>/x"},
        {"a<b", "a<b"},
        {"<data", "<data"},
        {"<other><data>z", "<other>/Library/z"},
        {"<<data>", "<<data>"}, // the token runs from the first "<" to the next ">"
        {"pre<data>post<user>", "pre/Library/post/home/tester/"},
        {"", ""},
        {"no macros", "no macros"},
        {"<DATA>", "<DATA>"},
    };
    for (const auto& item : cases)
        EXPECT_EQ(item.out, ExpandPathMacros(item.in)) << "text \"" << item.in << "\"";
}

TEST(PathMacros, UserWithoutHomeKeepsTheTilde)
{
    // HOME may be unset to begin with; it is then left unset at the end rather than set to an
    // empty value.
    const char* saved = std::getenv("HOME");
    const std::string savedHome = saved != nullptr ? saved : "";
    ::unsetenv("HOME");
    const std::string expanded = ExpandPathMacros("<user>Music");
    // HOME is restored before the check, so the environment is back before anything is asserted.
    if (saved != nullptr)
        ::setenv("HOME", savedHome.c_str(), 1);
    EXPECT_EQ("~/Music", expanded);
}

TEST_F(VersionFinderTest, FileFinderExpandsMacrosInItsPath)
{
    testsupport::ScopedEnv home("HOME", mDir.Path());
    MakeBundle("Apps/Tool.app", VersionEntry("5.6.7"));
    // The path starts with <user>, which expands to the temporary folder, so the bundle is only
    // found if the macro is expanded.
    FileVersionFinder finder("<user>Apps/Tool.app");
    // GetPath reports the expanded path, not the macro text.
    EXPECT_EQ(mDir.Path() + "/Apps/Tool.app", finder.GetPath());
    std::string version;
    bool exists = false;
    EXPECT_TRUE(finder.FindVersion(version, exists));
    EXPECT_EQ("5.6.7", version);
}

// Each OS version test reroutes the system version plist and may inject a system answer; the
// destructor resets both, so later tests start from the defaults.
class OSVersionTest : public VersionFinderTest
{
protected:
    ~OSVersionTest() override
    {
        Velmora::Platform::SetSystemVersionPlistPath("");
        Velmora::Platform::ClearOperatingSystemVersion();
    }
};

TEST_F(OSVersionTest, ReadsTheSystemVersionList)
{
    const std::string path =
        mDir.WriteFile("SystemVersion.plist", InfoPlist("<key>ProductName</key><string>macOS</string>\n"
                                                        "<key>ProductVersion</key><string>10.15.7</string>\n"));
    Velmora::Platform::SetSystemVersionPlistPath(path);
    EXPECT_EQ("10.15.7", GetOSVersion());
}

// The plist reader unwraps CDATA sections and skips comments inside both keys and strings.
TEST_F(OSVersionTest, AVersionInCdataIsRead)
{
    Velmora::Platform::SetSystemVersionPlistPath(mDir.WriteFile(
        "SystemVersion.plist", InfoPlist("<key>ProductVersion</key><string><![CDATA[10.15.7]]></string>\n")));
    EXPECT_EQ("10.15.7", GetOSVersion());
    Velmora::Platform::SetSystemVersionPlistPath(mDir.WriteFile(
        "SystemVersion.plist", InfoPlist("<key>Product<!-- -->Version</key><string>11<!-- -->.6</string>\n")));
    EXPECT_EQ("11.6", GetOSVersion());
}

// The injected system version is used although the plist path names no file, and its three parts
// are joined with dots.
TEST_F(OSVersionTest, SystemAnswerWins)
{
    Velmora::Platform::SetSystemVersionPlistPath(mDir.File("none.plist"));
    Velmora::Platform::SetOperatingSystemVersion({11, 2, 3});
    EXPECT_EQ("11.2.3", GetOSVersion());
}

// A missing plist yields an empty string. A plist without a usable ProductVersion throws instead:
// out_of_range when the key is absent, invalid_argument when its value is not a string.
TEST_F(OSVersionTest, FallbackFailures)
{
    Velmora::Platform::SetSystemVersionPlistPath(mDir.File("none.plist"));
    EXPECT_EQ("", GetOSVersion());

    Velmora::Platform::SetSystemVersionPlistPath(
        mDir.WriteFile("noversion.plist", InfoPlist("<key>ProductName</key><string>macOS</string>\n")));
    try
    {
        GetOSVersion();
        ADD_FAILURE() << "no exception";
    }
    catch (const std::out_of_range& error)
    {
        EXPECT_STREQ("ProductVersion not found", error.what());
    }

    Velmora::Platform::SetSystemVersionPlistPath(
        mDir.WriteFile("integer.plist", InfoPlist("<key>ProductVersion</key><integer>10</integer>\n")));
    try
    {
        GetOSVersion();
        ADD_FAILURE() << "no exception";
    }
    catch (const std::invalid_argument& error)
    {
        EXPECT_STREQ("ProductVersion is not a string", error.what());
    }
}

TEST_F(OSVersionTest, EnvironmentMovesTheList)
{
    const std::string path =
        mDir.WriteFile("env.plist", InfoPlist("<key>ProductVersion</key><string>12.0.1</string>\n"));
    // The UPDATER_SYSTEM_VERSION_PLIST environment variable sets the path that
    // GetSystemVersionPlistPath reports and GetOSVersion reads.
    testsupport::ScopedEnv env("UPDATER_SYSTEM_VERSION_PLIST", path);
    EXPECT_EQ(path, Velmora::Platform::GetSystemVersionPlistPath());
    EXPECT_EQ("12.0.1", GetOSVersion());
}

} // namespace
