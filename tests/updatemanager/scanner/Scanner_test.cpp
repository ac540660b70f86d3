/*
 * These tests cover the update manager's Scanner. It reads a JSON scanner definition for one
 * platform, turns each valid entry into a ProductDescriptor sorted by ProductKey, and builds a
 * VersionFinderSet of rules per key. Find and ScanAll then run those rules against the file system
 * to fill in versions and uninstaller state. The fixture writes each definition into a temporary
 * directory, replacing "@ROOT@" so rule paths point inside it. The tests check loading, macro
 * defaults, platform selection, rule order, failed or refused loads and placeholder expansion.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>
#include <string>

#include "basictools/Exception.h"
#include "support/LogCapture.h"
#include "support/SpecialFiles.h"
#include "support/TempDir.h"
#include "updatemanager/src/scanner/Scanner.h"

using namespace Velmora::UpdateManager;

namespace {

// Replaces every "@ROOT@" with root. The next search starts just past the inserted text, so a root
// that itself contains the token is never expanded again. For example, "@ROOT@/a" with root
// "/tmp/x" gives "/tmp/x/a", and the search resumes at offset 6.
std::string ReplaceRoot(std::string text, const std::string& root)
{
    const std::string token = "@ROOT@";
    for (std::string::size_type at = text.find(token); at != std::string::npos; at = text.find(token, at + root.size()))
        text.replace(at, token.size(), root);
    return text;
}

class ScannerTest : public ::testing::Test
{
protected:
    // Returns the path WriteFile reports, which the tests pass to Scanner or Reload. Reusing the
    // default name overwrites the earlier definition in place.
    std::string WriteDefinition(const std::string& json, const std::string& name = "scanner.json")
    {
        return mDir.WriteFile(name, ReplaceRoot(json, mDir.Path()));
    }

    // Writes only Info.plist with a CFBundleVersion. FindRunsTheRules and ScanAllRunsEveryProduct
    // show that a file rule reads its version from that key.
    void MakeBundle(const std::string& name, const std::string& version)
    {
        mDir.WriteFile(name + "/Contents/Info.plist",
                       "<plist><dict><key>CFBundleVersion</key><string>" + version + "</string></dict></plist>");
    }

    // Linear search that returns the first descriptor with this key, or nullptr if none matches.
    // For the duplicate ALPHA key this is the "Alpha" entry. The pointer refers into the vector
    // that GetDescriptors returns.
    const ProductDescriptor* Descriptor(const Scanner& scanner, const ProductKey& key)
    {
        for (const ProductDescriptor& descriptor : scanner.GetDescriptors())
            if (descriptor.mKey == key)
                return &descriptor;
        return nullptr;
    }

    // Each test gets its own directory. Its Path is what replaces "@ROOT@" in definitions.
    testsupport::TempDir mDir{"scanner-test"};
};

// Shared definition with nine scanner entries, of which six survive. GAMMA is refused because it
// has both its own sku and the macro's product_id. Delta has neither a sku nor a product_id, and
// ZETA has no name anywhere. The entries also exercise macro defaults, text in Boolean fields,
// unusable rules, a platform-keyed uninstaller and a repeated ALPHA key.
const char* const kDefinition = R"json({
  "version": "42",
  "self": { "sku": "SELF", "type": "manual" },
  "macros": {
    "withId":   { "product_id": 77, "name": "From macro" },
    "named":    { "name": "Macro name", "get_resources": false, "macARM_patch_needed": true,
                  "type": "firmware",
                  "properties": { "root": "@ROOT@", "vendor": "Velmora", "dup": "a" },
                  "rules": [ { "json": "<root>/macro.json" } ],
                  "uninstaller": "<root>/macro-uninstaller" },
    "noName":   { "type": "soft" }
  },
  "scanner": [
    { "sku": "ALPHA", "name": "Alpha",
      "properties": { "root": "@ROOT@" },
      "rules_mac": [ { "file": "<root>/Alpha.app" }, { "json": "<root>/alpha.json" } ],
      "rules":     [ { "file": "<root>/Alpha Old.app" } ],
      "uninstaller": "<root>/missing-uninstaller;<root>/alpha-uninstaller",
      "prefs_path": "<data>Velmora/<name>/<sku>.prefs" },
    { "product_id": 1234, "name": "Beta",
      "uninstaller_min_version": "<product_id>.<type>",
      "rules": [ { "json": "/nowhere/<product_id>/<name>.json" } ] },
    { "sku": "GAMMA", "macro": "withId", "name": "Gamma" },
    { "macro": "noName", "name": "Delta" },
    { "sku": "EPS", "macro": "named" },
    { "sku": "ZETA", "macro": "noName" },
    { "sku": "ETA", "macro": "named", "name": "Eta", "get_resources": "maybe", "macARM_patch_needed": "0",
      "properties": { "vendor": "Other", "extra.deep": "1" },
      "rules": [ { "file": "<root>/Eta.app" }, { "odd": "x" }, { "regkey": ["only one"] }, {},
                 { "regkey": ["HKLM\\Software/Velmora", "Version"] } ],
      "uninstaller": { "mac": "<root>/eta-<vendor>-<dup>-<unknown>" } },
    { "sku": "THETA", "name": "Theta", "uninstaller": { "win": "c:\\x" }, "get_resources": "1",
      "macARM_patch_needed": "true", "type": "soft" },
    { "sku": "ALPHA", "name": "Alpha again", "rules": [ { "json": "<root>/alpha2.json" } ] }
  ]
})json";

// With no path nothing is read and Reload("") reports failure. Find still answers: it echoes the
// requested key with an empty name and "not_installed".
TEST_F(ScannerTest, EmptyPathLoadsNothing)
{
    Scanner scanner("", "mac");
    EXPECT_FALSE(scanner.IsLoaded());
    EXPECT_TRUE(scanner.GetDescriptors().empty());
    EXPECT_FALSE(scanner.HasProduct(ProductKey("ALPHA")));
    const ProductDescriptor found = scanner.Find(ProductKey("ALPHA", "firmware"));
    EXPECT_EQ(ProductKey("ALPHA", "firmware"), found.mKey);
    EXPECT_EQ("", found.mName);
    EXPECT_EQ("not_installed", found.mVersion);
    EXPECT_FALSE(scanner.Reload(""));
}

TEST_F(ScannerTest, LoadsTheDefinition)
{
    // Debug level is needed so that the rejection and rule-count lines reach the capture.
    testsupport::LogCapture log("update_manager debug\n");
    Scanner scanner(WriteDefinition(kDefinition), "mac");
    ASSERT_TRUE(scanner.IsLoaded());
    EXPECT_EQ("42", scanner.GetVersion());
    EXPECT_EQ(ProductKey("SELF", "manual"), scanner.GetSelfKey());
    const std::string root = mDir.Path();

    // Identities: sku and product_id exclusive, each possibly from the macro.
    EXPECT_TRUE(scanner.HasProduct(ProductKey("ALPHA")));
    // A numeric product_id becomes the key text "1234" with the default type "soft", as the
    // expected order below shows.
    EXPECT_TRUE(scanner.HasProduct(ProductKey("1234")));
    EXPECT_FALSE(scanner.HasProduct(ProductKey("GAMMA")));
    EXPECT_TRUE(
        log.Contains("Bad scanner definition for product 'Gamma': product requires product_id (int) OR sku (string)."));
    EXPECT_TRUE(
        log.Contains("Bad scanner definition for product 'Delta': product requires product_id (int) OR sku (string)."));
    // Name from the macro; no name anywhere abandons the entry.
    EXPECT_TRUE(scanner.HasProduct(ProductKey("EPS", "firmware")));
    EXPECT_FALSE(scanner.HasProduct(ProductKey("ZETA")));
    // Only ZETA reaches the name check without a name, so exactly one line carries an empty
    // product name.
    EXPECT_EQ(1u, log.LinesWith("Bad scanner definition for product '': ").size());
    EXPECT_TRUE(log.Contains("Could not add Unknown Rule 'odd'"));
    // A regkey rule needs at least two strings. Together with the "odd" and empty rule objects,
    // three of ETA's five rule entries add nothing.
    EXPECT_TRUE(log.Contains("Missing a string in RegkeyVersionFinder definition in json 'regkey'"));
    // The repeated ALPHA key is reported once, yet both descriptors are kept, as the count below
    // shows.
    EXPECT_EQ(1u, log.LinesWith("Duplicate product in scanner file! sku: ALPHA type: soft").size());

    // Sorted by key; the duplicate stays in definition order.
    const auto& all = scanner.GetDescriptors();
    // "1234" sorts before "ALPHA" because digits come before letters. The two ALPHA entries stay
    // adjacent in file order.
    ASSERT_EQ(6u, all.size());
    const char* order[][2] = {{"1234", "soft"},    {"ALPHA", "soft"},   {"ALPHA", "soft"},
                              {"EPS", "firmware"}, {"ETA", "firmware"}, {"THETA", "soft"}};
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(ProductKey(order[i][0], order[i][1]), all[i].mKey) << i;
    EXPECT_EQ("Alpha", all[1].mName);
    EXPECT_EQ("Alpha again", all[2].mName);

    // Platform rules first, then the common ones; a duplicate key shares one set.
    const VersionFinderSet* alpha = scanner.GetRuleSet(ProductKey("ALPHA"));
    ASSERT_NE(nullptr, alpha);
    // The first ALPHA entry gives two mac rules plus one common rule, 3 in all, as the first log
    // line says. "Alpha again" adds its JSON rule to the same set, making 4.
    ASSERT_EQ(4u, alpha->Size());
    EXPECT_TRUE(log.Contains("3 scan rules to find (ALPHA,soft)"));
    EXPECT_TRUE(log.Contains("4 scan rules to find (ALPHA,soft)"));
    const auto* first = dynamic_cast<const FileVersionFinder*>(alpha->At(0));
    const auto* second = dynamic_cast<const JsonVersionFinder*>(alpha->At(1));
    const auto* third = dynamic_cast<const FileVersionFinder*>(alpha->At(2));
    ASSERT_TRUE(first && second && third);
    // The dynamic types tell a file rule from a JSON rule; the first rule must not be a
    // JsonVersionFinder.
    EXPECT_EQ(nullptr, dynamic_cast<const JsonVersionFinder*>(first));
    EXPECT_EQ(root + "/Alpha.app", first->GetPath());
    EXPECT_EQ(root + "/alpha.json", second->GetPath());
    EXPECT_EQ(root + "/Alpha Old.app", third->GetPath());

    // Expandable strings: path macros, then placeholders.
    EXPECT_EQ("/Library/Velmora/Alpha/ALPHA.prefs", all[1].mPrefsPath);
    // The uninstaller text splits at ';' into two expanded paths. The missing one stays at index
    // 0, which Find later skips.
    ASSERT_EQ(2u, all[1].mUninstallerPaths.size());
    EXPECT_EQ(root + "/alpha-uninstaller", all[1].mUninstallerPaths[1]);
    // "<product_id>.<type>" becomes "1234.soft" because the key text and the default type fill the
    // placeholders.
    EXPECT_EQ("1234.soft", all[0].mUninstallerMinVersion);
    const auto* beta = dynamic_cast<const JsonVersionFinder*>(scanner.GetRuleSet(ProductKey("1234"))->At(0));
    ASSERT_NE(nullptr, beta);
    EXPECT_EQ("/nowhere/1234/Beta.json", beta->GetPath());

    // Defaults from the macro.
    const ProductDescriptor* eps = Descriptor(scanner, ProductKey("EPS", "firmware"));
    ASSERT_NE(nullptr, eps);
    EXPECT_EQ("Macro name", eps->mName);
    // EPS sets nothing of its own, so get_resources false, the patch flag true, the uninstaller
    // and the single JSON rule all come from the "named" macro.
    EXPECT_FALSE(eps->mGetResources);
    EXPECT_TRUE(eps->mMacArmPatchNeeded);
    EXPECT_EQ("not_installed", eps->mVersion);
    ASSERT_EQ(1u, eps->mUninstallerPaths.size());
    EXPECT_EQ(root + "/macro-uninstaller", eps->mUninstallerPaths[0]);
    ASSERT_EQ(1u, scanner.GetRuleSet(ProductKey("EPS", "firmware"))->Size());

    // Own rules replace the macro's, properties merge, non-Booleans count as absent.
    const ProductDescriptor* eta = Descriptor(scanner, ProductKey("ETA", "firmware"));
    ASSERT_NE(nullptr, eta);
    // ETA's own properties override "vendor", keep the macro's "root" and add "extra.deep" as a
    // flat key.
    EXPECT_FALSE(eta->mGetResources);      // "maybe" is no Boolean: the macro's false
    EXPECT_FALSE(eta->mMacArmPatchNeeded); // "0"
    EXPECT_EQ("Other", eta->mProperties.get<std::string>("vendor"));
    EXPECT_EQ(root, eta->mProperties.get<std::string>("root"));
    EXPECT_EQ("1", eta->mProperties.get<std::string>("extra.deep"));
    ASSERT_EQ(1u, eta->mUninstallerPaths.size());
    // "<vendor>" takes ETA's value and "<dup>" the macro's. The unknown placeholder is left
    // verbatim.
    EXPECT_EQ(root + "/eta-Other-a-<unknown>", eta->mUninstallerPaths[0]);
    const VersionFinderSet* etaRules = scanner.GetRuleSet(ProductKey("ETA", "firmware"));
    ASSERT_EQ(2u, etaRules->Size());
    EXPECT_NE(nullptr, dynamic_cast<const FileVersionFinder*>(etaRules->At(0)));
    const auto* registry = dynamic_cast<const RegKeyVersionFinder*>(etaRules->At(1));
    ASSERT_NE(nullptr, registry);
    // The first regkey string splits at '/' into folder and key name, and the second string is the
    // value name. With no third string, GetThird is empty.
    EXPECT_EQ(L"HKLM\\Software", registry->GetKeyFolder());
    EXPECT_EQ(L"Velmora", registry->GetKeyName());
    EXPECT_EQ(L"Version", registry->GetValueName());
    EXPECT_EQ(L"", registry->GetThird());

    // A platform-keyed value without this platform gives nothing; Booleans as text.
    const ProductDescriptor* theta = Descriptor(scanner, ProductKey("THETA"));
    ASSERT_NE(nullptr, theta);
    EXPECT_TRUE(theta->mUninstallerPaths.empty());
    EXPECT_TRUE(theta->mGetResources);
    EXPECT_TRUE(theta->mMacArmPatchNeeded);
    EXPECT_EQ(0u, scanner.GetRuleSet(ProductKey("THETA"))->Size());
}

TEST_F(ScannerTest, AnotherPlatformSkipsTheMacRules)
{
    Scanner scanner(WriteDefinition(kDefinition), "win");
    // On "win" the rules_mac list is ignored, leaving "Alpha Old.app" from the first entry and
    // "alpha2.json" from the second.
    ASSERT_EQ(2u, scanner.GetRuleSet(ProductKey("ALPHA"))->Size()); // "rules" of both entries
    const ProductDescriptor* theta = Descriptor(scanner, ProductKey("THETA"));
    ASSERT_EQ(1u, theta->mUninstallerPaths.size());
    EXPECT_EQ("c:\\x", theta->mUninstallerPaths[0]);
}

TEST_F(ScannerTest, FindRunsTheRules)
{
    // Info level already shows the "Searching for" lines checked below.
    testsupport::LogCapture log("update_manager info\n");
    Scanner scanner(WriteDefinition(kDefinition), "mac");
    MakeBundle("Alpha Old.app", "3.1.0");
    mDir.WriteFile("alpha-uninstaller", "#!/bin/sh\n");

    // Alpha.app and alpha.json are absent at this point, so the third rule reads the bundle and
    // finds 3.1.0. The first uninstaller path is missing and the second exists, which gives index
    // 1.
    ProductDescriptor alpha = scanner.Find(ProductKey("ALPHA"));
    EXPECT_EQ("Alpha", alpha.mName); // the first of the duplicates
    EXPECT_EQ("3.1.0", alpha.mVersion);
    EXPECT_TRUE(alpha.mHasUninstaller);
    EXPECT_EQ(1u, alpha.mUninstallerIndex);
    EXPECT_TRUE(log.Contains("Searching for (ALPHA, soft)"));
    EXPECT_TRUE(log.Contains("Searching for ALPHA, Found Alpha/3.1.0"));

    // The earlier platform rule wins once it finds something; the stored descriptor keeps it.
    mDir.WriteFile("alpha.json", "{\"version\": \"3.2.0\"}");
    // Once alpha.json exists, the second rule answers before the bundle rule is reached. Find also
    // writes the result into the stored descriptor.
    EXPECT_EQ("3.2.0", scanner.Find(ProductKey("ALPHA")).mVersion);
    EXPECT_EQ("3.2.0", Descriptor(scanner, ProductKey("ALPHA"))->mVersion);

    // Something exists without a readable version, then nothing at all.
    mDir.WriteFile("Eta.app/readme", "x");
    // Eta.app exists but holds no Info.plist, so the product counts as present with version
    // "unknown". The 1234 rule points under /nowhere and finds nothing.
    EXPECT_EQ("unknown", scanner.Find(ProductKey("ETA", "firmware")).mVersion);
    EXPECT_EQ("not_installed", scanner.Find(ProductKey("1234")).mVersion);
    EXPECT_FALSE(scanner.Find(ProductKey("1234")).mHasUninstaller);

    // A key absent from the definition yields the same empty answer as an unloaded scanner.
    const ProductDescriptor unknown = scanner.Find(ProductKey("NOPE"));
    EXPECT_EQ("", unknown.mName);
    EXPECT_EQ("not_installed", unknown.mVersion);
}

TEST_F(ScannerTest, ScanAllRunsEveryProduct)
{
    Scanner scanner(WriteDefinition(kDefinition), "mac");
    MakeBundle("Alpha.app", "1.2.3.4");
    mDir.WriteFile("macro.json", "{\"version\": \"9.0.0\"}");
    // ScanAll returns the descriptors in sorted key order with their versions filled in. Both
    // ALPHA entries read Alpha.app through the shared set. ETA's own rules replace the macro's, so
    // macro.json is never consulted for it.
    const std::vector<ProductDescriptor>& all = scanner.ScanAll();
    ASSERT_EQ(6u, all.size());
    EXPECT_EQ("not_installed", all[0].mVersion); // 1234
    EXPECT_EQ("1.2.3.4", all[1].mVersion);       // ALPHA
    EXPECT_EQ("1.2.3.4", all[2].mVersion);       // its duplicate shares the rules
    EXPECT_EQ("9.0.0", all[3].mVersion);         // EPS, the macro's rules
    EXPECT_EQ("not_installed", all[4].mVersion); // ETA has its own rules only
}

// An unknown macro is not just logged and skipped: the CException escapes the constructor. Reload
// likewise throws rather than returning false, and leaves IsLoaded false.
TEST_F(ScannerTest, UnknownMacroThrowsOutOfTheLoad)
{
    testsupport::LogCapture log("update_manager debug\n");
    const std::string path =
        WriteDefinition(R"({"scanner": [ {"sku": "A", "name": "A"}, {"sku": "B", "macro": "ghost"} ]})");
    try
    {
        Scanner scanner(path, "mac");
        ADD_FAILURE() << "no exception";
    }
    catch (const Velmora::CException& error)
    {
        EXPECT_NE(std::string::npos, std::string(error.what()).find("Scanner definition file: Unknown macro ghost"));
    }
    EXPECT_TRUE(log.Contains("Scanner definition file: Unknown macro ghost"));

    Scanner scanner("", "mac");
    EXPECT_THROW(scanner.Reload(path), Velmora::CException);
    EXPECT_FALSE(scanner.IsLoaded());
}

// std::range_error is what escapes when a regkey string cannot be converted to a wide string.
TEST_F(ScannerTest, InvalidUtf8InARegistryRuleThrows)
{
    // The JSON reader lets an encoded surrogate and an overlong form through; the conversion does not.
    for (const char* bad : {"\xed\xa0\x80", "\xc0\xaf"})
    {
        SCOPED_TRACE(bad);
        const std::string path = WriteDefinition(std::string("{\"scanner\": [ {\"sku\": \"A\", \"name\": \"A\", "
                                                             "\"rules\": [ {\"regkey\": [\"key\", \"") +
                                                 bad + "\"]} ]} ]}");
        EXPECT_THROW(Scanner(path, "mac"), std::range_error);
    }
    // Valid multibyte text converts, including a character outside the 16-bit range. The four wide
    // strings expected below show the result.
    const std::string good =
        WriteDefinition("{\"scanner\": [ {\"sku\": \"A\", \"name\": \"A\", "
                        "\"rules\": [ {\"regkey\": [\"k\xc3\xa9y/n\xe2\x82\xac\", \"\xf0\x9f\x98\x80\", \"t\"]} ]} ]}",
                        "good.json");
    Scanner scanner(good, "mac");
    const auto* finder = dynamic_cast<const RegKeyVersionFinder*>(scanner.GetRuleSet(ProductKey("A"))->At(0));
    ASSERT_NE(nullptr, finder);
    EXPECT_EQ(L"k\u00e9y", finder->GetKeyFolder());
    EXPECT_EQ(L"n\u20ac", finder->GetKeyName());
    EXPECT_EQ(std::wstring(1, static_cast<wchar_t>(0x1F600)), finder->GetValueName());
    EXPECT_EQ(L"t", finder->GetThird());
}

// Each step reloads the same scanner, so it checks what a failed or partial load leaves behind
// from the step before.
TEST_F(ScannerTest, FailedLoads)
{
    testsupport::LogCapture log("update_manager debug\n");
    Scanner scanner(WriteDefinition(kDefinition), "mac");
    ASSERT_TRUE(scanner.HasProduct(ProductKey("ALPHA")));

    // A missing file keeps what was loaded.
    EXPECT_FALSE(scanner.Reload(mDir.File("gone.json")));
    EXPECT_FALSE(scanner.IsLoaded());
    EXPECT_TRUE(log.Contains("Could not find scanner definition file: " + mDir.File("gone.json")));
    EXPECT_TRUE(scanner.HasProduct(ProductKey("ALPHA")));
    EXPECT_EQ("Alpha", scanner.Find(ProductKey("ALPHA")).mName);

    // No "scanner" node: loaded, but empty.
    EXPECT_TRUE(scanner.Reload(WriteDefinition(R"({"version": "2", "products": []})", "noscanner.json")));
    EXPECT_TRUE(log.Contains("'scanner' node not found in scanner definition file: "));
    EXPECT_TRUE(scanner.GetDescriptors().empty());
    EXPECT_EQ("2", scanner.GetVersion());

    // A bad "self" ends the reading too.
    EXPECT_TRUE(scanner.Reload(
        WriteDefinition(R"({"self": {"name": "x"}, "scanner": [{"sku": "A", "name": "A"}]})", "badself.json")));
    // Reload reports success, yet an invalid "self" stops the reading before product "A" is added.
    EXPECT_FALSE(scanner.HasProduct(ProductKey("A")));

    // Not JSON: false, and everything cleared.
    ASSERT_TRUE(scanner.Reload(WriteDefinition(kDefinition)));
    const std::string broken = WriteDefinition("{ \"scanner\": [", "broken.json");
    // Unparsable JSON returns false and, unlike a missing file, empties the descriptors.
    EXPECT_FALSE(scanner.Reload(broken));
    EXPECT_TRUE(log.Contains(" Caught exception while parsing json file " + broken + ": "));
    EXPECT_FALSE(scanner.HasProduct(ProductKey("ALPHA")));
    EXPECT_TRUE(scanner.GetDescriptors().empty());

    // Nested deeper than the reader may recurse: refused like a file that is not JSON; at the
    // bound it is read.
    const std::string deep =
        WriteDefinition("{\"scanner\": " + std::string(200000, '[') + std::string(200000, ']') + "}", "deep.json");
    EXPECT_FALSE(scanner.Reload(deep));
    EXPECT_TRUE(log.Contains(" Caught exception while parsing json file " + deep + ": "));
    // This document nests 64 levels: the outer object, the scanner array, the entry object and 61
    // arrays. It loads, while 200000 levels were refused above.
    EXPECT_TRUE(scanner.Reload(WriteDefinition(R"({"scanner": [{"sku": "A", "name": "A", "x": )" +
                                                   std::string(61, '[') + std::string(61, ']') + "}]}",
                                               "bound.json")));
    EXPECT_TRUE(scanner.HasProduct(ProductKey("A")));
}

// A directory, a symlink to /dev/zero and a sparse file of 512ull << 20 = 536870912 bytes are all
// refused before parsing. The sparse file exceeds the 1048576-byte limit.
TEST_F(ScannerTest, ADefinitionThatIsNoRegularFileIsNotLoaded)
{
    testsupport::LogCapture log("update_manager debug\n");
    mDir.MakeDir("folder.json");
    ASSERT_EQ(0, ::symlink("/dev/zero", mDir.File("zero.json").c_str()));
    testsupport::MakeSparseFile(mDir.File("sparse.json"), 512ull << 20);
    const struct
    {
        const char* name;
        const char* reason;
    } cases[] = {
        {"folder.json", "is not a regular file"},
        {"zero.json", "is not a regular file"},
        {"sparse.json", "is larger than 1048576 bytes"},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.name);
        const std::string path = mDir.File(item.name);
        Scanner scanner(path, "mac");
        EXPECT_FALSE(scanner.IsLoaded());
        // The error names the file too.
        EXPECT_TRUE(
            log.Contains(" Caught exception while parsing json file " + path + ": " + path + ": " + item.reason));
        // A refused file behaves like unparsable JSON: after a good load, Reload returns false and
        // the descriptors are emptied.
        ASSERT_TRUE(scanner.Reload(WriteDefinition(kDefinition)));
        EXPECT_FALSE(scanner.Reload(path));
        EXPECT_TRUE(scanner.GetDescriptors().empty());
    }
    // A FIFO is refused as not a regular file both with no writer and with a writer held open.
    for (const testsupport::Fifo::Writer writer : {testsupport::Fifo::Writer::kNone, testsupport::Fifo::Writer::kHeld})
    {
        testsupport::Fifo fifo(mDir.File("fifo.json"), writer);
        EXPECT_FALSE(testsupport::CallWithoutWaitingOn(fifo, [&] { return Scanner(fifo.Path(), "mac").IsLoaded(); }));
        EXPECT_TRUE(log.Contains(" Caught exception while parsing json file " + fifo.Path() + ": " + fifo.Path() +
                                 ": is not a regular file"));
    }
}

// JSON rules that point at non-regular files report "unknown" instead of failing the scan.
TEST_F(ScannerTest, AJsonRuleNamingNoRegularFileFindsNoVersionAndTheScanGoesOn)
{
    testsupport::LogCapture log("update_manager debug\n");
    mDir.MakeDir("folder.json");
    ASSERT_EQ(0, ::symlink("/dev/zero", mDir.File("zero.json").c_str()));
    testsupport::MakeSparseFile(mDir.File("sparse.json"), 512ull << 20);
    mDir.WriteFile("good.json", R"({"version": "7.1.0"})");
    testsupport::Fifo fifo(mDir.File("fifo.json"));
    Scanner scanner(WriteDefinition(R"({"scanner": [
        {"sku": "A", "name": "Folder", "rules": [{"json": "@ROOT@/folder.json"}]},
        {"sku": "B", "name": "Zero", "rules": [{"json": "@ROOT@/zero.json"}]},
        {"sku": "C", "name": "Sparse", "rules": [{"json": "@ROOT@/sparse.json"}]},
        {"sku": "D", "name": "Fifo", "rules": [{"json": "@ROOT@/fifo.json"}]},
        {"sku": "E", "name": "After them", "rules": [{"json": "@ROOT@/folder.json"}, {"json": "@ROOT@/fifo.json"},
                                                     {"json": "@ROOT@/good.json"}]}]})"),
                    "mac");
    ASSERT_TRUE(scanner.IsLoaded());
    const std::vector<ProductDescriptor> scanned =
        testsupport::CallWithoutWaitingOn(fifo, [&] { return scanner.ScanAll(); });
    ASSERT_EQ(5u, scanned.size());
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ("unknown", scanned[i].mVersion) << scanned[i].mName; // there, but no version in it
    // E shows that a rule finding the file but no version does not end the search, so the later
    // good.json supplies 7.1.0.
    EXPECT_EQ("7.1.0", scanned[4].mVersion);
    EXPECT_EQ("unknown",
              testsupport::CallWithoutWaitingOn(fifo, [&] { return scanner.Find(ProductKey("D")); }).mVersion);
}

// "scanner" may be an object, in which case its values are read as entries. A product_id given as
// text is parsed: " 15 " gives 15, "15x" counts as absent so the sku S2 is used, and "99999999999"
// is refused and, with no sku, drops "Big". Two descriptors remain.
TEST_F(ScannerTest, ScannerAsAnObjectAndProductIdText)
{
    Scanner scanner(WriteDefinition(R"({"scanner": {
        "one": {"product_id": " 15 ", "name": "Fifteen"},
        "two": {"product_id": "15x", "sku": "S2", "name": "Two"},
        "three": {"product_id": "99999999999", "name": "Big"} }})"),
                    "mac");
    EXPECT_TRUE(scanner.HasProduct(ProductKey("15")));
    EXPECT_TRUE(scanner.HasProduct(ProductKey("S2"))); // a product_id that is no integer counts as absent
    EXPECT_FALSE(scanner.HasProduct(ProductKey("99999999999")));
    EXPECT_EQ(2u, scanner.GetDescriptors().size());
}

TEST(ScannerPlaceholders, Table)
{
    // Properties feed placeholders alongside name, sku, type and product_id.
    ProductDescriptor descriptor(ProductKey("SKU1", "firmware"), "Name One", "1.0", "");
    descriptor.mProperties.put("folder", "/opt/x");
    descriptor.mProperties.add("twice", "a");
    descriptor.mProperties.add("twice", "b");
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"<name>", "Name One"},
        {"<sku>/<type>/<product_id>", "SKU1/firmware/SKU1"},
        {"<folder>/bin", "/opt/x/bin"},
        {"<twice>", "<twice>"},
        {"<nothing>-<name>", "<nothing>-Name One"},
        {"a<b", "a<b"},
        {"<>", "<>"},
        {"<<name>", "<<name>"},
        {"<data>", "<data>"},
    };
    for (const auto& item : cases)
        EXPECT_EQ(item.out, Scanner::ExpandPlaceholders(item.in, descriptor)) << "text \"" << item.in << "\"";

    // Inserted text is not scanned again.
    ProductDescriptor tricky(ProductKey("<name>"), "N", "", "");
    EXPECT_EQ("<name>", Scanner::ExpandPlaceholders("<sku>", tricky));
}

} // namespace
