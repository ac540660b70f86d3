#include "updatemanager/src/Product.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cctype>
#include <map>
#include <set>
#include <utility>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace Velmora::UpdateManager;

std::uint64_t Parts(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d)
{
    return (a << 48) | (b << 32) | (c << 16) | d;
}

struct VersionCase
{
    std::string text;
    std::uint64_t number;
};

void PrintTo(const VersionCase& c, std::ostream* out)
{
    // Plain characters only: the text becomes part of the test's name.
    for (char ch : c.text)
        *out << (std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
}

class VersionToNumberTest : public ::testing::TestWithParam<VersionCase>
{};

TEST_P(VersionToNumberTest, Converts)
{
    EXPECT_EQ(VersionToNumber(GetParam().text), GetParam().number) << "\"" << GetParam().text << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, VersionToNumberTest,
    ::testing::Values(VersionCase{"1", 0}, VersionCase{"", 0}, VersionCase{"1.2", Parts(1, 2, 0, 0)},
                      VersionCase{"1.2.3.4", Parts(1, 2, 3, 4)}, VersionCase{"1.2.3.4.5", Parts(1, 2, 3, 4)},
                      VersionCase{"1.2.3.4.x", Parts(1, 2, 3, 4)}, VersionCase{"1..2", 0}, VersionCase{"1.x", 0},
                      VersionCase{"1.", 0}, VersionCase{".1", 0}, VersionCase{"70000.1", 0},
                      VersionCase{"65535.65535.65535.65535", Parts(65535, 65535, 65535, 65535)},
                      VersionCase{"1.65536", 0}, VersionCase{"+2.0", Parts(2, 0, 0, 0)},
                      VersionCase{"-1.0", Parts(65535, 0, 0, 0)}, VersionCase{"-0.1", Parts(0, 1, 0, 0)},
                      VersionCase{"1.-", 0}, VersionCase{"1.+", 0}, VersionCase{"1.2 ", 0},
                      VersionCase{"2.9.0.2873", Parts(2, 9, 0, 2873)}, VersionCase{"0.0", 0},
                      VersionCase{"not_installed", 0}, VersionCase{"unknown", 0},
                      VersionCase{"007.010", Parts(7, 10, 0, 0)}));

TEST(VersionToNumber, ComparesPartByPart)
{
    EXPECT_GT(VersionToNumber("1.10"), VersionToNumber("1.9"));
    EXPECT_EQ(VersionToNumber("1.2"), VersionToNumber("1.2.0.0"));
    EXPECT_LT(VersionToNumber("1.9.9"), VersionToNumber("2.0"));
    EXPECT_GT(VersionToNumber("3.0"), VersionToNumber("0.0")); // any release beats the placeholder
}

TEST(ProductStatus, Names)
{
    const std::vector<std::pair<ProductStatus, std::string>> names = {
        {kStatusUnknown, "unknown"},
        {kStatusUpToDate, "up-to-date"},
        {kStatusUpdateNeeded, "update needed"},
        {kStatusWaitingForOtherDownloads, "waiting for other downloads"},
        {kStatusDownloadInProgress, "download in progress"},
        {kStatusDownloadPaused, "download paused"},
        {kStatusDownloadInterrupted, "download interrupted"},
        {kStatusDownloadError, "download error"},
        {kStatusInstallerAvailable, "installer available"},
        {kStatusInstallerStart, "installer start"},
        {kStatusInstallInProgress, "install in progress"},
        {kStatusInstallComplete, "install complete"},
        {kStatusInstallError, "install error"},
        {kStatusUninstallerStart, "uninstaller start"},
        {kStatusUninstallInProgress, "uninstall in progress"},
        {kStatusUninstallComplete, "uninstall complete"},
        {kStatusError, "error"},
    };
    ASSERT_EQ(names.size(), kProductStatusCount);
    for (std::uint32_t status = 0; status < names.size(); ++status)
    {
        EXPECT_EQ(names[status].first, status);
        EXPECT_EQ(ProductStatusToString(status), names[status].second) << status;
    }
    EXPECT_EQ(ProductStatusToString(kStatusError), "error");
    EXPECT_EQ(ProductStatusToString(kStatusUpdateNeeded), "update needed");
    for (std::uint32_t status : {17u, 18u, 1000u, 0xffffffffu})
        EXPECT_EQ(ProductStatusToString(status), "<error state unknown>") << status;
}

TEST(ProductStatus, RangeTests)
{
    const std::set<std::uint32_t> installing{9, 10, 11};
    const std::set<std::uint32_t> uninstalling{13, 14, 15};
    const std::set<std::uint32_t> downloading{4, 5, 6, 7};
    for (std::uint32_t status = 0; status < 20; ++status)
    {
        EXPECT_EQ(IsInstalling(status), installing.count(status) == 1) << status;
        EXPECT_EQ(IsUninstalling(status), uninstalling.count(status) == 1) << status;
        EXPECT_EQ(IsDownloading(status), downloading.count(status) == 1) << status;
    }
}

TEST(ProductKey, OrderAndEquality)
{
    const ProductKey abcSoft("abc", "soft");
    EXPECT_LT(abcSoft, ProductKey("abc", "soft2"));
    EXPECT_LT(abcSoft, ProductKey("abd", "firmware"));
    EXPECT_LT(ProductKey("ab", "zzz"), abcSoft); // shorter SKU first when a prefix
    EXPECT_EQ(abcSoft, ProductKey("abc"));       // "soft" is the default type
    EXPECT_NE(abcSoft, ProductKey("abc", "manual"));
    EXPECT_NE(abcSoft, ProductKey("ABC", "soft"));
    EXPECT_EQ(ProductKey().mSku, "");
    EXPECT_EQ(ProductKey().mType, "");

    std::map<ProductKey, int> table;
    table[ProductKey("b", "soft")] = 1;
    table[ProductKey("a", "soft")] = 2;
    table[ProductKey("a", "firmware")] = 3;
    std::vector<int> order;
    for (const auto& entry : table)
        order.push_back(entry.second);
    EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

TEST(ProductDescriptor, ConstructorsAndDefaults)
{
    const ProductDescriptor five("SKU1", "soft", "Name", "0.0", "/unzip");
    EXPECT_EQ(five.mKey, ProductKey("SKU1", "soft"));
    EXPECT_EQ(five.mName, "Name");
    EXPECT_EQ(five.mVersion, "0.0");
    EXPECT_EQ(five.mUnzipFolder, "/unzip");
    EXPECT_TRUE(five.mUninstallerPaths.empty());
    EXPECT_FALSE(five.mHasUninstaller);
    EXPECT_EQ(five.mUninstallerMinVersion, "");
    EXPECT_EQ(five.mUninstallerIndex, 0u);
    EXPECT_TRUE(five.mGetResources);
    EXPECT_FALSE(five.mMacArmPatchNeeded);
    EXPECT_TRUE(five.mProperties.empty());
    EXPECT_EQ(five.mPrefsPath, "");

    ProductDescriptor four(ProductKey("K", "firmware"), "N", "1.0", "");
    four.mProperties.put("a.b", "c");
    const ProductDescriptor copy(four);
    EXPECT_EQ(copy.mKey, four.mKey);
    EXPECT_EQ(copy.mProperties.get<std::string>("a.b"), "c");

    const ProductInfo info(four);
    EXPECT_EQ(info.mKey, four.mKey);
    EXPECT_EQ(info.mLatestVersion, "");
    EXPECT_EQ(info.mSize, 0u);
    EXPECT_EQ(info.mMajorVersion, 0);
    EXPECT_FALSE(info.mIs64Bit);
    EXPECT_TRUE(info.mComponents.empty());
    const ProductInfo direct("S", "soft", "S", "0.0", "");
    EXPECT_EQ(direct.mName, "S");
}

TEST(ProductInfo, CopiesCarryEverything)
{
    ProductInfo info("S", "soft", "S", "0.0", "");
    info.mLatestVersion = "2.1";
    info.mExtraFields["k"] = "v";
    info.mParams.put("x", "1");
    ProductComponent component;
    component.mName = "main";
    component.mSize = 12345678901ull;
    info.mComponents.push_back(component);
    const ProductInfo copy(info);
    EXPECT_EQ(copy.mLatestVersion, "2.1");
    EXPECT_EQ(copy.mExtraFields.at("k"), "v");
    EXPECT_EQ(copy.mParams.get<std::string>("x"), "1");
    ASSERT_EQ(copy.mComponents.size(), 1u);
    EXPECT_EQ(copy.mComponents[0].mSize, 12345678901ull);
}

class UninstallerTest : public ::testing::Test
{
protected:
    ProductDescriptor Make(const std::string& version)
    {
        ProductDescriptor descriptor("SKU", "soft", "SKU", version, "");
        descriptor.mUninstallerPaths = {mDir.File("first"), mDir.File("second"), mDir.File("third")};
        return descriptor;
    }
    testsupport::TempDir mDir;
};

TEST_F(UninstallerTest, FindsTheFirstExistingPath)
{
    mDir.WriteFile("second", "x");
    mDir.MakeDir("third");
    ProductDescriptor descriptor = Make("1.0");
    descriptor.CheckUninstaller();
    EXPECT_TRUE(descriptor.mHasUninstaller);
    EXPECT_EQ(descriptor.mUninstallerIndex, 1u);
    EXPECT_EQ(descriptor.GetUninstallerPath(), mDir.File("second"));

    // Deleted: the next existing one (a folder counts), then none.
    boost::filesystem::remove(mDir.File("second"));
    descriptor.CheckUninstaller();
    EXPECT_TRUE(descriptor.mHasUninstaller);
    EXPECT_EQ(descriptor.mUninstallerIndex, 2u);
    boost::filesystem::remove(mDir.File("third"));
    descriptor.CheckUninstaller();
    EXPECT_FALSE(descriptor.mHasUninstaller);
    EXPECT_EQ(descriptor.mUninstallerIndex, 0u);
    EXPECT_EQ(descriptor.GetUninstallerPath(), mDir.File("first"));
}

TEST_F(UninstallerTest, NotInstalledOrTooOld)
{
    mDir.WriteFile("first", "x");
    ProductDescriptor notInstalled = Make("not_installed");
    notInstalled.mHasUninstaller = true;
    notInstalled.mUninstallerIndex = 2;
    notInstalled.CheckUninstaller();
    EXPECT_FALSE(notInstalled.mHasUninstaller);
    EXPECT_EQ(notInstalled.mUninstallerIndex, 0u);

    ProductDescriptor old = Make("1.9.9");
    old.mUninstallerMinVersion = "2.0";
    old.CheckUninstaller();
    EXPECT_FALSE(old.mHasUninstaller);

    ProductDescriptor recent = Make("2.0");
    recent.mUninstallerMinVersion = "2.0";
    recent.CheckUninstaller();
    EXPECT_TRUE(recent.mHasUninstaller);

    // An unconvertible version compares as 0.
    ProductDescriptor odd = Make("unknown");
    odd.mUninstallerMinVersion = "0.1";
    odd.CheckUninstaller();
    EXPECT_FALSE(odd.mHasUninstaller);
    odd.mUninstallerMinVersion = "garbage";
    odd.CheckUninstaller();
    EXPECT_TRUE(odd.mHasUninstaller);
}

TEST_F(UninstallerTest, EmptyAndOutOfRange)
{
    ProductDescriptor empty("SKU", "soft", "SKU", "1.0", "");
    empty.CheckUninstaller();
    EXPECT_FALSE(empty.mHasUninstaller);
    EXPECT_EQ(empty.GetUninstallerPath(), "");
    ProductDescriptor outOfRange = Make("1.0");
    outOfRange.mUninstallerIndex = 9;
    EXPECT_EQ(outOfRange.GetUninstallerPath(), mDir.File("first"));
}

TEST(ProductEvents, CarryTheirKey)
{
    const ProductKey key("S1");
    const ProductChangedEvent changed{key};
    const DownloadProgressEvent progress{key, 100.0, true, false};
    const InstallFinishedEvent finished{key, true, false};
    const ProductListChangedEvent list{};
    (void)list;
    EXPECT_EQ(changed.mKey, key);
    EXPECT_DOUBLE_EQ(progress.mProgress, 100.0);
    EXPECT_TRUE(progress.mComplete);
    EXPECT_FALSE(progress.mInterrupted);
    EXPECT_TRUE(finished.mSuccess);
    EXPECT_FALSE(finished.mUninstall);
    const DownloadProgressEvent defaults{};
    EXPECT_DOUBLE_EQ(defaults.mProgress, 0.0);
    EXPECT_FALSE(defaults.mComplete);
}

} // namespace
