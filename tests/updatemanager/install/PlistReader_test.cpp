#include <gtest/gtest.h>

#include <string>

#include "support/TempDir.h"
#include "updatemanager/src/install/PlistReader.h"

using Velmora::UpdateManager::GetBundleVersion;
using Velmora::UpdateManager::NormaliseBundleVersion;
using Velmora::UpdateManager::PlistReader;

namespace {

std::string Plist(const std::string& dictBody)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           dictBody + "</dict>\n</plist>\n";
}

std::string StringEntry(const std::string& key, const std::string& value)
{
    return "  <key>" + key + "</key>\n  <string>" + value + "</string>\n";
}

class PlistReaderTest : public ::testing::Test
{
protected:
    std::string Write(const std::string& content) { return mDir.WriteFile("Info.plist", content); }

    testsupport::TempDir mDir{"plist-test"};
};

TEST_F(PlistReaderTest, ReadsStringValuesOfTheTopLevelDictionary)
{
    PlistReader reader(Write(Plist(StringEntry("CFBundleName", "Helper") + StringEntry("Empty", "") +
                                   "  <key>Count</key>\n  <integer>7</integer>\n" +
                                   "  <key>Nested</key>\n  <dict><key>Inner</key><string>x</string></dict>\n")));
    ASSERT_TRUE(reader.HasDictionary());
    EXPECT_EQ("Helper", reader.GetString("CFBundleName", "none"));
    EXPECT_EQ("", reader.GetString("Empty", "none"));
    EXPECT_EQ("none", reader.GetString("Count", "none"));    // an integer is not a string
    EXPECT_EQ("none", reader.GetString("Nested", "none"));   // nor is a dictionary
    EXPECT_EQ("none", reader.GetString("Inner", "none"));    // only the top-level dictionary counts
    EXPECT_EQ("none", reader.GetString("CFBundle", "none")); // keys match whole

    const rapidxml::xml_node<char>* count = reader.FindValueNode("Count");
    ASSERT_NE(nullptr, count);
    EXPECT_EQ("integer", std::string(count->name(), count->name_size()));
    EXPECT_EQ("7", std::string(count->value(), count->value_size()));
    EXPECT_EQ(nullptr, reader.FindValueNode("Missing"));

    std::string name;
    const rapidxml::xml_node<char>* nested = PlistReader::FindChild(reader.GetDictionary(), "dict", name);
    ASSERT_NE(nullptr, nested);
    EXPECT_EQ("dict", name);
    EXPECT_EQ(nullptr, PlistReader::FindChild(reader.GetDictionary(), "array", name));
}

TEST_F(PlistReaderTest, FirstKeyWinsEvenWhenItsValueIsNotAString)
{
    PlistReader reader(
        Write(Plist("  <key>Version</key>\n  <integer>3</integer>\n" + StringEntry("Version", "2.0.0"))));
    EXPECT_EQ("default", reader.GetString("Version", "default"));
}

TEST_F(PlistReaderTest, KeyAsLastChildHasNoValue)
{
    PlistReader reader(Write("<plist><dict><key>Lonely</key></dict></plist>"));
    ASSERT_TRUE(reader.HasDictionary());
    EXPECT_EQ(nullptr, reader.FindValueNode("Lonely"));
    EXPECT_EQ("d", reader.GetString("Lonely", "d"));
}

TEST_F(PlistReaderTest, FilesWithoutDictionaryGiveDefaults)
{
    const struct
    {
        const char* name;
        std::string content;
    } cases[] = {
        {"no plist element", "<root><dict><key>CFBundleVersion</key><string>1.0.0</string></dict></root>"},
        {"plist without dict", "<plist><array><string>1.0.0</string></array></plist>"},
        {"malformed xml", "<plist><dict><key>CFBundleVersion</key><string>1.0.0</dict>"},
        {"empty file", ""},
        {"dict in a second plist element",
         "<plist></plist><plist><dict><key>CFBundleVersion</key><string>1.0.0</string></dict></plist>"},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.name);
        PlistReader reader(Write(item.content));
        EXPECT_FALSE(reader.HasDictionary());
        EXPECT_EQ("default", reader.GetString("CFBundleVersion", "default"));
        EXPECT_EQ(nullptr, reader.FindValueNode("CFBundleVersion"));
        EXPECT_EQ("", GetBundleVersion(reader));
    }
}

TEST_F(PlistReaderTest, MissingFileThrowsNothing)
{
    PlistReader reader(mDir.File("does/not/exist.plist"));
    EXPECT_FALSE(reader.HasDictionary());
    EXPECT_EQ("x", reader.GetString("CFBundleVersion", "x"));
    EXPECT_EQ("", GetBundleVersion(reader));
}

TEST_F(PlistReaderTest, DictIsTheFirstDictChildOfPlist)
{
    PlistReader reader(Write("<plist><array/><dict><key>A</key><string>first</string></dict>"
                             "<dict><key>A</key><string>second</string></dict></plist>"));
    EXPECT_EQ("first", reader.GetString("A", ""));
}

TEST(BundleVersionNormalisation, Table)
{
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"1.0.0", "1.0.0"},
        {"2.5.1.3", "2.5.1.3"},
        {"1.2", ""},
        {"7", ""},
        {"", ""},
        {"01.002.3", "1.2.3"},
        {"1.2.3b7", "1.2.3"},
        {"1.2.3.x", "1.2.3"},
        {"1.2.3.4.5", "1.2.3.4"},
        {"1.x.3", ""},
        {"x.2.3", ""},
        {" 1. 2.3", "1.2.3"},                       // leading blanks are skipped
        {"1..2.3", "1.2.3"},                        // empty parts vanish in the split
        {"99999999999999999999999.1.2", ""},        // overflow
        {"1.2.3.99999999999999999999999", "1.2.3"}, // a fourth part that overflows is dropped
        {"10.15.7.0", "10.15.7.0"},
        {"-1.2.3", ""}, // a sign is no leading number
        {"1.+2.3", ""},
        {" -0.1.2", ""},
        {"1.2.3.-4", "1.2.3"}, // nor in the fourth part
    };
    for (const auto& item : cases)
        EXPECT_EQ(item.out, NormaliseBundleVersion(item.in)) << "version \"" << item.in << "\"";
}

TEST_F(PlistReaderTest, BundleVersionPrefersCFBundleVersion)
{
    const struct
    {
        const char* name;
        std::string body;
        const char* expected;
    } cases[] = {
        {"both", StringEntry("CFBundleShortVersionString", "2.5.1") + StringEntry("CFBundleVersion", "2.5.1.3"),
         "2.5.1.3"},
        {"empty bundle version",
         StringEntry("CFBundleVersion", "") + StringEntry("CFBundleShortVersionString", "1.4.0"), "1.4.0"},
        {"integer bundle version",
         "<key>CFBundleVersion</key><integer>5</integer>" + StringEntry("CFBundleShortVersionString", "3.0.1"),
         "3.0.1"},
        {"short only", StringEntry("CFBundleShortVersionString", "4.0.0b2"), "4.0.0"},
        {"bundle version too short, short string not consulted",
         StringEntry("CFBundleVersion", "12") + StringEntry("CFBundleShortVersionString", "1.4.0"), ""},
        {"neither", StringEntry("CFBundleName", "x"), ""},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.name);
        PlistReader reader(Write(Plist(item.body)));
        EXPECT_EQ(item.expected, GetBundleVersion(reader));
    }
}

} // namespace
