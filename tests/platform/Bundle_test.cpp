// The bundle-resource layer that the install-helper channel stands on.
#include <gtest/gtest.h>

#include <string>

#include "platform/Bundle.h"
#include "support/TempDir.h"

namespace Platform = Velmora::Platform;

namespace {

class BundleTest : public ::testing::Test
{
protected:
    // Restores the default program path so that other tests see the real one.
    ~BundleTest() override { Platform::SetMainBundleProgramPath(""); }
    testsupport::TempDir mDir{"bundle-test"};
};

TEST_F(BundleTest, OwnProgramIsTheDefault)
{
    const std::string program = Platform::GetMainBundleProgramPath();
    // By default the path is the running test binary's own path.
    EXPECT_NE(std::string::npos, program.rfind("Bundle_test"));
    Platform::SetMainBundleProgramPath("/x/Contents/MacOS/updater");
    EXPECT_EQ("/x/Contents/MacOS/updater", Platform::GetMainBundleProgramPath());
    // An empty path restores the default.
    Platform::SetMainBundleProgramPath("");
    EXPECT_EQ(program, Platform::GetMainBundleProgramPath());
}

TEST_F(BundleTest, ResourcesFolderFirstThenTheProgramFolder)
{
    Platform::SetMainBundleProgramPath(mDir.File("App/MacOS/updater"));
    mDir.WriteFile("App/MacOS/updater", "");
    std::string path = "unchanged";

    // Neither folder holds the resource yet, so the lookup fails and leaves the out path alone.
    EXPECT_FALSE(Platform::CopyMainBundleResourcePath("InstallHelper-Info.plist", path));
    EXPECT_EQ("unchanged", path);

    // Found beside the program while the Resources folder lacks it.
    const std::string beside = mDir.WriteFile("App/MacOS/InstallHelper-Info.plist", "b");
    ASSERT_TRUE(Platform::CopyMainBundleResourcePath("InstallHelper-Info.plist", path));
    EXPECT_EQ(beside, path);

    // Once it exists, the copy in the Resources folder next to MacOS is chosen.
    const std::string resources = mDir.WriteFile("App/Resources/InstallHelper-Info.plist", "r");
    ASSERT_TRUE(Platform::CopyMainBundleResourcePath("InstallHelper-Info.plist", path));
    EXPECT_EQ(resources, path);

    // A folder of that name is no resource; names with folders are not looked up.
    mDir.MakeDir("App/Resources/Folder.plist");
    // A folder with that name is not returned as a resource.
    EXPECT_FALSE(Platform::CopyMainBundleResourcePath("Folder.plist", path));
    // Names that contain a folder part are refused, and so is the empty name.
    EXPECT_FALSE(Platform::CopyMainBundleResourcePath("../Resources/InstallHelper-Info.plist", path));
    EXPECT_FALSE(Platform::CopyMainBundleResourcePath("", path));
}

TEST(BundlePathBuffer, TwoHundredFiftyFiveBytesFit)
{
    char buffer[256];
    const std::string fits(255, 'a');
    // 255 bytes plus the terminator fill the 256-byte buffer exactly.
    ASSERT_TRUE(Platform::CopyPathToBuffer(fits, buffer, sizeof(buffer)));
    EXPECT_EQ(fits, std::string(buffer));
    // One byte more fails and leaves the buffer holding an empty string.
    EXPECT_FALSE(Platform::CopyPathToBuffer(std::string(256, 'a'), buffer, sizeof(buffer)));
    EXPECT_EQ('\0', buffer[0]);
    // A buffer size of 0 always fails.
    EXPECT_FALSE(Platform::CopyPathToBuffer("x", buffer, 0));
}

} // namespace
