/*
 * Tests PlistReader, which loads an XML property list, finds the first dict under the plist
 * element and reads string values by key, together with the bundle version helpers built on it.
 * Small tables check key lookup, defaults for unreadable files and how version strings are cut
 * down to three or four numbers. A comparison test writes tricky documents (CDATA, comments,
 * references, bad bytes, deep nesting), reads them with both this reader and Python's plistlib in
 * one python3 run, and expects the same values or the same refusal, except where this reader's
 * depth bound stops it first.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Shell.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "updatemanager/src/install/PlistReader.h"

using Velmora::UpdateManager::GetBundleVersion;
using Velmora::UpdateManager::NormaliseBundleVersion;
using Velmora::UpdateManager::PlistReader;

namespace {

// Wraps the entries in the usual plist header and a single top-level dict; the body is inserted as
// it is.
std::string Plist(const std::string& dictBody)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           dictBody + "</dict>\n</plist>\n";
}

// The indent and newlines leave blank text between nodes, so lookups are checked with whitespace
// around the elements.
std::string StringEntry(const std::string& key, const std::string& value)
{
    return "  <key>" + key + "</key>\n  <string>" + value + "</string>\n";
}

class PlistReaderTest : public ::testing::Test
{
protected:
    // Each call overwrites the same Info.plist; the tests build a reader from it before writing
    // again.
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

    // FindValueNode gives the element right after the matching key, whatever its type; name and
    // value are read with their sizes.
    const rapidxml::xml_node<char>* count = reader.FindValueNode("Count");
    ASSERT_NE(nullptr, count);
    EXPECT_EQ("integer", std::string(count->name(), count->name_size()));
    EXPECT_EQ("7", std::string(count->value(), count->value_size()));
    EXPECT_EQ(nullptr, reader.FindValueNode("Missing"));

    std::string name;
    // FindChild returns the first child element with the given name and reports the name it found
    // through the out parameter.
    const rapidxml::xml_node<char>* nested = PlistReader::FindChild(reader.GetDictionary(), "dict", name);
    ASSERT_NE(nullptr, nested);
    EXPECT_EQ("dict", name);
    EXPECT_EQ(nullptr, PlistReader::FindChild(reader.GetDictionary(), "array", name));
}

TEST_F(PlistReaderTest, FirstKeyWinsEvenWhenItsValueIsNotAString)
{
    PlistReader reader(
        Write(Plist("  <key>Version</key>\n  <integer>3</integer>\n" + StringEntry("Version", "2.0.0"))));
    // The first Version key holds an integer, so the string under the second one is never reached
    // and the default comes back.
    EXPECT_EQ("default", reader.GetString("Version", "default"));
}

TEST_F(PlistReaderTest, KeyAsLastChildHasNoValue)
{
    // A key with no element after it has no value node, and GetString falls back to the default.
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
    // No case yields a top-level dictionary: a wrong root, a plist without dict, broken or empty
    // XML, or a dict only under a second plist element; every lookup then gives its default and
    // the bundle version is empty.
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
    // A path that cannot be opened leaves the reader without a dictionary instead of throwing.
    PlistReader reader(mDir.File("does/not/exist.plist"));
    EXPECT_FALSE(reader.HasDictionary());
    EXPECT_EQ("x", reader.GetString("CFBundleVersion", "x"));
    EXPECT_EQ("", GetBundleVersion(reader));
}

TEST_F(PlistReaderTest, DictIsTheFirstDictChildOfPlist)
{
    // The first dict child of plist is used even with another element before it, and the later
    // dict is ignored.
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
    // As the table expects: at least three dot-separated parts are needed and at most four are
    // kept; each part gives its leading digits with leading zeros dropped, so "1.2.3b7" becomes
    // 1.2.3 and "01.002.3" becomes 1.2.3. Any of the first three parts without a leading number,
    // with a sign, or too large empties the whole result, while a bad fourth part is just dropped.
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
        // CFBundleVersion is used when it is a non-empty string; when empty or of another type,
        // CFBundleShortVersionString is used instead. A CFBundleVersion of "12" is present but
        // normalises to nothing, and the short string is then not consulted.
        PlistReader reader(Write(Plist(item.body)));
        EXPECT_EQ(item.expected, GetBundleVersion(reader));
    }
}

// The top-level dictionary as a reader gives it: every key with its string value, or kNoString
// for a value of another type. Nothing when it refuses the file.
using Dictionary = std::optional<std::map<std::string, std::string>>;
// Both readers map a non-string value to this text, so the two maps can be compared directly.
const char* const kNoString = "<not a string>";

Dictionary ReadWithOurs(const std::string& path)
{
    // Rebuilds the dict as a map: each key element's text becomes a key and GetString supplies its
    // value. With a duplicate key, both passes store the value GetString finds for the first
    // occurrence.
    PlistReader reader(path);
    if (!reader.HasDictionary())
        return std::nullopt;
    std::map<std::string, std::string> entries;
    for (const auto* child = reader.GetDictionary()->first_node(); child != nullptr; child = child->next_sibling())
    {
        if (child->type() == rapidxml::node_element && std::string(child->name(), child->name_size()) == "key")
        {
            const std::string key = reader.GetText(child);
            entries[key] = reader.GetString(key, kNoString);
        }
    }
    return entries;
}

std::string FromHex(const std::string& hex)
{
    // Turns each pair of hex digits into one byte; a trailing odd digit is ignored.
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Python's plistlib on each file, in one run: a line per file, "refused" or "read" followed by
// each key and value in hexadecimal ("-" for a value that is no string).
std::vector<Dictionary> ReadWithPlistlib(const testsupport::TempDir& dir, const std::vector<std::string>& paths)
{
    // surrogatepass lets Python encode text holding a lone surrogate instead of raising.
    const std::string script = dir.WriteFile("read.py", R"(import plistlib, sys
def hexed(text):
    return text.encode('utf-8', 'surrogatepass').hex()
for path in sys.argv[1:]:
    try:
        with open(path, 'rb') as f:
            value = plistlib.load(f, fmt=plistlib.FMT_XML)
    except Exception:
        print('refused')
        continue
    if not isinstance(value, dict):
        print('no dictionary')
        continue
    print(' '.join(['read'] + [hexed(k) + '=' + (hexed(v) if isinstance(v, str) else '-') for k, v in value.items()]))
)");
    // The script and all paths go as arguments of one python3 call, quoted by BuildShellCommand;
    // keys and values come back hex-encoded so blanks, newlines or "=" inside them cannot break
    // the line format.
    std::vector<std::string> arguments = {script};
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    std::vector<Dictionary> results;
    FILE* pipe = ::popen(Velmora::Platform::BuildShellCommand("python3", arguments).c_str(), "r");
    // If python3 cannot be started the result stays empty, and the caller's size assertion then
    // fails.
    if (pipe == nullptr)
        return results;
    std::string output;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0;)
        output.append(chunk, got);
    const int status = ::pclose(pipe);
    // pclose gives the child's wait status, which is 0 only for a normal exit with status 0.
    EXPECT_EQ(status, 0) << "python3 with plistlib did not run";
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
    {
        std::istringstream fields(line);
        std::string word;
        fields >> word;
        // "refused" and "no dictionary" both become nullopt, matching a reader whose HasDictionary
        // is false.
        if (word != "read")
        {
            results.push_back(std::nullopt);
            continue;
        }
        std::map<std::string, std::string> entries;
        while (fields >> word)
        {
            // Hex text holds no "=", so the first one separates key from value.
            const std::size_t equals = word.find('=');
            const std::string value = word.substr(equals + 1);
            entries[FromHex(word.substr(0, equals))] = value == "-" ? kNoString : FromHex(value);
        }
        results.push_back(entries);
    }
    return results;
}

// Nests the given number of empty arrays as the value of key x, after a valid bundle version; each
// level adds 15 bytes, so 100,000 levels come to about 1.5 MB.
std::string Deep(int levels)
{
    std::string arrays;
    for (int i = 0; i < levels; ++i)
        arrays += "<array>";
    for (int i = 0; i < levels; ++i)
        arrays += "</array>";
    return "<plist><dict><key>CFBundleVersion</key><string>2.0.0</string><key>x</key>" + arrays + "</dict></plist>";
}

// Uses the standard base64 alphabet and skips any other character, padding included. Six bits are
// added per character and a byte is emitted whenever eight or more are pending, so four characters
// give three bytes.
std::string Base64Decode(const std::string& text)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned int bits = 0;
    int count = 0;
    for (const char c : text)
    {
        const std::size_t value = alphabet.find(c);
        if (value == std::string::npos)
            continue;
        bits = (bits << 6) | static_cast<unsigned int>(value);
        count += 6;
        if (count >= 8)
        {
            count -= 8;
            bytes += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return bytes;
}

TEST(PlistReaderAgainstPlistlib, SameValuesOrTheSameRefusal)
{
    // kBothRead and kBothRefuse mean plistlib and this reader agree; kOnlyPlistlibReads marks
    // documents past this reader's depth or size bound, where it must refuse while plistlib reads.
    enum Expected
    {
        kBothRead,
        kBothRefuse,
        kOnlyPlistlibReads, // past our bounds: too deep, too large
    };
    const struct
    {
        const char* name;
        // A std::string so a case can hold NUL bytes; the NUL cases pass an explicit length,
        // without which the literal would end at its first NUL.
        std::string content;
        Expected expected;
    } cases[] = {
        {"a bundle version in CDATA",
         Base64Decode(
             "PHBsaXN0PjxkaWN0PjxrZXk+Q0ZCdW5kbGVWZXJzaW9uPC9rZXk+PHN0cmluZz48IVtDREFUQVsyLjAuMF1dPjwvc3RyaW5nPjx"
             "rZXk+Q0ZCdW5kbGVTaG9ydFZlcnNpb25TdHJpbmc8L2tleT48c3RyaW5nPjEuMC4wPC9zdHJpbmc+PC9kaWN0PjwvcGxpc3Q+"),
         kBothRead},
        {"a comment inside the bundle version",
         Base64Decode(
             "PHBsaXN0PjxkaWN0PjxrZXk+Q0ZCdW5kbGVWZXJzaW9uPC9rZXk+PHN0cmluZz4yLjA8IS0tYi0tPi4xPC9zdHJpbmc+PC9kaWN0"
             "PjwvcGxpc3Q+"),
         kBothRead},
        {"a comment inside a key",
         Plist("<key>CFBundle<!-- hidden -->Version</key><string>3.0.0</string>" +
               StringEntry("CFBundleShortVersionString", "1.0.0")),
         kBothRead},
        {"a key in CDATA", Plist("<key><![CDATA[CFBundleVersion]]></key><string>4.1.0</string>"), kBothRead},
        {"the system's version in CDATA",
         Plist("<key>ProductName</key><string>macOS</string><key>ProductVersion</key>"
               "<string><![CDATA[10.15.7]]></string>"),
         kBothRead},
        {"pieces of text and CDATA",
         Plist("<key>CFBundleVersion</key><string>1<![CDATA[.]]>2<!--x--><![CDATA[.3]]><?pi x?>.4</string>"),
         kBothRead},
        {"blanks around CDATA and a comment",
         Plist("<key>A</key><string> <![CDATA[x]]> </string><key>B</key><string> </string>"
               "<key> <!--c-->C</key><string>c<!--c--> </string><key>D<!--d--> </key><string/>"),
         kBothRead},
        {"line ends and references",
         Plist("<key>A</key><string>a\r\nb\rc&#13;d</string><key>B&amp;</key><string>&lt;&#x41;&#66;&gt;</string>"
               "<key>C</key><string>\xc3\xa9&#xe9;&#x1F600;</string>"),
         kBothRead},
        {"values of other types",
         Plist("<key>Count</key><integer>7</integer><key>Flag</key><true/>"
               "<key>List</key><array><string>x</string></array>"),
         kBothRead},
        {"a byte-order mark", "\xef\xbb\xbf" + Plist(StringEntry("CFBundleVersion", "5.0.0")), kBothRead},
        {"a mismatched closing tag", Plist("<key>CFBundleVersion</key><string>2.0.0</strung>"), kBothRefuse},
        {"a bare ampersand", Plist(StringEntry("CFBundleVersion", "2.0.0 & more")), kBothRefuse},
        {"an undefined entity", "<plist><dict><key>A</key><string>a&foo;</string></dict></plist>", kBothRefuse},
        {"invalid UTF-8", Plist(StringEntry("CFBundleVersion", "2.0.0\xff")), kBothRefuse},
        {"a NUL that ends the document early",
         std::string("<plist><dict><key>CFBundleVersion</key><string>2.0.0"
                     "</string></dict></plist>\0<junk>",
                     83),
         kBothRefuse},
        {"a NUL inside a value", Plist(StringEntry("CFBundleVersion", std::string("2.0\0.0", 6))), kBothRefuse},
        {"a reference to NUL", Plist(StringEntry("CFBundleVersion", "2.0.0&#0;")), kBothRefuse},
        {"a reference to a surrogate", Plist(StringEntry("CFBundleVersion", "2.0.0&#xD800;")), kBothRefuse},
        {"a reference that would wrap to \".\"", Plist(StringEntry("CFBundleVersion", "2&#18446744073709551662;0.0")),
         kBothRefuse},
        {"a control character", Plist(StringEntry("CFBundleVersion", "2.0.0\x01")), kBothRefuse},
        {"a \"<\" in an attribute value", "<plist version='<'><dict><key>A</key><string>a</string></dict></plist>",
         kBothRefuse},
        {"a second list after the first", Plist(StringEntry("CFBundleVersion", "2.0.0")) + "<plist/>", kBothRefuse},
        {"100,000 levels (1.5 MB)", Deep(100000), kOnlyPlistlibReads},
        {"60,000 levels", Deep(60000), kOnlyPlistlibReads},
        {"100,000 levels behind quotes in element names",
         "<plist><dict><key>CFBundleVersion</key><string>2.0.0</string><key>x</key>" +
             [] {
                 // Builds 100,000 unclosed elements whose names contain a double quote; both
                 // readers are expected to refuse the document.
                 std::string levels;
                 for (int i = 0; i < 100000; ++i)
                     levels += "<a\"b>\"";
                 return levels;
             }() +
             "</dict></plist>",
         kBothRefuse},
    };
    testsupport::TempDir dir("plistlib-test");
    std::vector<std::string> paths;
    // One file per case, named by its index, so the single plistlib run returns its lines in case
    // order.
    for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        paths.push_back(dir.WriteFile("case" + std::to_string(i) + ".plist", cases[i].content));
    const std::vector<Dictionary> theirs = ReadWithPlistlib(dir, paths);
    ASSERT_EQ(theirs.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i)
    {
        SCOPED_TRACE(cases[i].name);
        const Dictionary ours = ReadWithOurs(paths[i]);
        // plistlib must refuse exactly the kBothRefuse cases, which checks the table itself before
        // anything is compared.
        EXPECT_EQ(theirs[i].has_value(), cases[i].expected != kBothRefuse);
        if (cases[i].expected == kOnlyPlistlibReads)
        {
            EXPECT_FALSE(ours.has_value());
            continue;
        }
        EXPECT_EQ(ours.has_value(), theirs[i].has_value());
        if (!ours || !theirs[i])
            continue;
        // Keys and values must match byte for byte, with non-string values on both sides shown as
        // kNoString.
        EXPECT_EQ(*ours, *theirs[i]);
        // The bundle version, from the values plistlib read.
        const auto text = [&](const char* key) {
            const auto found = theirs[i]->find(key);
            // A missing or non-string value counts as empty, so an empty or non-string
            // CFBundleVersion falls back to the short string, the rule checked against
            // GetBundleVersion.
            return found == theirs[i]->end() || found->second == kNoString ? std::string() : found->second;
        };
        const std::string bundle = text("CFBundleVersion");
        PlistReader reader(paths[i]);
        EXPECT_EQ(GetBundleVersion(reader),
                  NormaliseBundleVersion(bundle.empty() ? text("CFBundleShortVersionString") : bundle));
    }
}

// Repeats the CDATA and comment cases of the plistlib comparison with fixed expected values, so
// they are checked without python3. A comment inside a value or a key is skipped and the text
// around it is joined: "2.0<!--b-->.1" reads as 2.0.1.
TEST_F(PlistReaderTest, TheIssuesCasesGiveTheirValues)
{
    // The bundle version in CDATA is taken, not the short version behind it.
    PlistReader cdata(Write(Plist("<key>CFBundleVersion</key><string><![CDATA[2.0.0]]></string>" +
                                  StringEntry("CFBundleShortVersionString", "1.0.0"))));
    EXPECT_EQ("2.0.0", GetBundleVersion(cdata));
    PlistReader comment(Write(Plist("<key>CFBundleVersion</key><string>2.0<!--b-->.1</string>")));
    EXPECT_EQ("2.0.1", GetBundleVersion(comment));
    PlistReader key(Write(Plist("<key>CFBundle<!--x-->Version</key><string>3.1.4</string>")));
    EXPECT_EQ("3.1.4", GetBundleVersion(key));
}

TEST_F(PlistReaderTest, ADocumentNestedTooDeepIsRefusedAndSaidSo)
{
    testsupport::LogCapture log("update_manager debug\n");
    // Counting plist and dict, Deep(65) nests 67 elements and is refused with the logged message.
    const std::string path = Write(Deep(65));
    PlistReader reader(path);
    EXPECT_FALSE(reader.HasDictionary());
    EXPECT_EQ("", GetBundleVersion(reader));
    EXPECT_TRUE(log.Contains("Property list not read: Failed to parse file: " + path +
                             "\nwith message: \"nested deeper than 64 levels\""));
    // Deep(62) with plist and dict nests 64 elements and is still read.
    PlistReader atTheBound(Write(Deep(62)));
    EXPECT_EQ("2.0.0", GetBundleVersion(atTheBound));
}

} // namespace
