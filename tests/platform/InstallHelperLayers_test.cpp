// The bundle-resource and authorisation layers that the install-helper channel stands on.
#include <gtest/gtest.h>

#include <string>

#include "platform/Authorization.h"
#include "platform/Bundle.h"
#include "support/TempDir.h"

namespace Platform = Velmora::Platform;

namespace {

class BundleTest : public ::testing::Test
{
protected:
    // Puts the default program path back after each test.
    ~BundleTest() override { Platform::SetMainBundleProgramPath(""); }
    testsupport::TempDir mDir{"bundle-test"};
};

TEST_F(BundleTest, OwnProgramIsTheDefault)
{
    const std::string program = Platform::GetMainBundleProgramPath();
    // The default is the path of this test binary.
    EXPECT_NE(std::string::npos, program.rfind("InstallHelperLayers_test"));
    Platform::SetMainBundleProgramPath("/x/Contents/MacOS/updater");
    EXPECT_EQ("/x/Contents/MacOS/updater", Platform::GetMainBundleProgramPath());
    // Setting an empty path returns to the default.
    Platform::SetMainBundleProgramPath("");
    EXPECT_EQ(program, Platform::GetMainBundleProgramPath());
}

TEST_F(BundleTest, ResourcesFolderFirstThenTheProgramFolder)
{
    // Points the program path into the temporary folder, so resources are looked up under App.
    Platform::SetMainBundleProgramPath(mDir.File("App/MacOS/updater"));
    mDir.WriteFile("App/MacOS/updater", "");
    std::string path = "unchanged";

    // No copy exists in either folder: the lookup returns false and path stays "unchanged".
    EXPECT_FALSE(Platform::CopyMainBundleResourcePath("InstallHelper-Info.plist", path));
    EXPECT_EQ("unchanged", path);

    // The program's own folder is used when Resources has no copy.
    const std::string beside = mDir.WriteFile("App/MacOS/InstallHelper-Info.plist", "b");
    ASSERT_TRUE(Platform::CopyMainBundleResourcePath("InstallHelper-Info.plist", path));
    EXPECT_EQ(beside, path);

    // The Resources copy takes precedence once it appears.
    const std::string resources = mDir.WriteFile("App/Resources/InstallHelper-Info.plist", "r");
    ASSERT_TRUE(Platform::CopyMainBundleResourcePath("InstallHelper-Info.plist", path));
    EXPECT_EQ(resources, path);

    // A folder of that name is no resource; names with folders are not looked up.
    mDir.MakeDir("App/Resources/Folder.plist");
    // A folder named like the resource does not count.
    EXPECT_FALSE(Platform::CopyMainBundleResourcePath("Folder.plist", path));
    // A name containing a folder part and the empty name are both refused without a lookup.
    EXPECT_FALSE(Platform::CopyMainBundleResourcePath("../Resources/InstallHelper-Info.plist", path));
    EXPECT_FALSE(Platform::CopyMainBundleResourcePath("", path));
}

TEST(BundlePathBuffer, TwoHundredFiftyFiveBytesFit)
{
    char buffer[256];
    const std::string fits(255, 'a');
    // A 255-byte path leaves room for the terminator in 256 bytes.
    ASSERT_TRUE(Platform::CopyPathToBuffer(fits, buffer, sizeof(buffer)));
    EXPECT_EQ(fits, std::string(buffer));
    // A 256-byte path does not fit; the call fails and writes an empty string.
    EXPECT_FALSE(Platform::CopyPathToBuffer(std::string(256, 'a'), buffer, sizeof(buffer)));
    EXPECT_EQ('\0', buffer[0]);
    // A buffer size of 0 fails even for a one-byte path.
    EXPECT_FALSE(Platform::CopyPathToBuffer("x", buffer, 0));
}

class AuthorizationTest : public ::testing::Test
{
protected:
    // Resets the install command so that one test's command does not leak into the next.
    ~AuthorizationTest() override { Platform::SetHelperInstallCommand(""); }

    // Takes the whole create, grant, bless and free path in one call; the default flags are the
    // ones the right is granted with.
    bool Bless(const std::string& label, std::uint32_t flags = 0x13)
    {
        Platform::AuthorizationRef ref = nullptr;
        EXPECT_EQ(Platform::kAuthorizationSuccess, Platform::CreateAuthorization(&ref));
        const bool granted = Platform::CopyAuthorizationRight(ref, Platform::kBlessHelperRight, flags) ==
                             Platform::kAuthorizationSuccess;
        // BlessHelperJob runs only if the right was granted; the reference is freed either way.
        const bool blessed = granted && Platform::BlessHelperJob(Platform::kSystemLaunchdDomain, label, ref);
        Platform::FreeAuthorization(ref);
        return blessed;
    }

    testsupport::TempDir mDir{"authorization-test"};
};

TEST_F(AuthorizationTest, RightsNeedAnExtendableRequest)
{
    Platform::AuthorizationRef ref = nullptr;
    ASSERT_EQ(Platform::kAuthorizationSuccess, Platform::CreateAuthorization(&ref));
    // A request with flags 0 is denied.
    EXPECT_EQ(Platform::kAuthorizationDenied, Platform::CopyAuthorizationRight(ref, Platform::kBlessHelperRight, 0));
    Platform::SetHelperInstallCommand("true");
    // The command would succeed, but blessing still fails because the right is missing.
    EXPECT_FALSE(Platform::BlessHelperJob(Platform::kSystemLaunchdDomain, "com.Velmora.InstallHelper", ref));
    EXPECT_EQ(Platform::kAuthorizationSuccess,
              Platform::CopyAuthorizationRight(ref, Platform::kBlessHelperRight, 0x13));
    // Blessing into a domain other than kSystemLaunchdDomain fails even with the right.
    EXPECT_FALSE(Platform::BlessHelperJob("user", "com.Velmora.InstallHelper", ref));
    EXPECT_TRUE(Platform::BlessHelperJob(Platform::kSystemLaunchdDomain, "com.Velmora.InstallHelper", ref));
    Platform::FreeAuthorization(ref);
    // A null reference or a null out pointer gives kAuthorizationInvalidRef.
    EXPECT_EQ(Platform::kAuthorizationInvalidRef, Platform::CopyAuthorizationRight(nullptr, "x", 0x13));
    EXPECT_EQ(Platform::kAuthorizationInvalidRef, Platform::CreateAuthorization(nullptr));
}

TEST_F(AuthorizationTest, InstallCommandGetsTheLabel)
{
    const std::string record = mDir.File("label");
    // Each run appends its label and a '|' to the record, so the file shows every label and the
    // order.
    Platform::SetHelperInstallCommand("printf '%s|' >> '" + record + "'");
    EXPECT_TRUE(Bless("com.Velmora.InstallHelper"));
    EXPECT_TRUE(Bless("label with blanks"));
    // A label with blanks arrives whole, as a single argument.
    EXPECT_EQ("com.Velmora.InstallHelper|label with blanks|", testsupport::ReadWholeFile(record));
}

TEST_F(AuthorizationTest, InstallOutcomes)
{
    const struct
    {
        const char* name;
        std::string command;
        bool installed;
    } cases[] = {
        {"status 0", "true", true},
        {"status 3", "exit 3;", false},
        {"missing program", "/nonexistent/installer", false},
        {"killed", "kill -9 $$;", false},
        {"nothing configured", "", false},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.name);
        // The variable is set for one case only; with no setter value it is what
        // GetHelperInstallCommand returns.
        testsupport::ScopedEnv environment(Platform::kHelperInstallCommandVariable, item.command);
        EXPECT_EQ(item.command, Platform::GetHelperInstallCommand());
        // Installed only for the zero exit status; other statuses, a missing program, a killed
        // shell and an empty command fail.
        EXPECT_EQ(item.installed, Bless("com.Velmora.InstallHelper"));
    }
}

TEST_F(AuthorizationTest, SetterWinsOverTheEnvironment)
{
    testsupport::ScopedEnv environment(Platform::kHelperInstallCommandVariable, "exit 1;");
    // A non-empty setter value overrides the environment's failing command.
    Platform::SetHelperInstallCommand("true");
    EXPECT_EQ("true", Platform::GetHelperInstallCommand());
    EXPECT_TRUE(Bless("com.Velmora.InstallHelper"));
    // Once the setter is cleared, the environment's "exit 1;" applies again and blessing fails.
    Platform::SetHelperInstallCommand("");
    EXPECT_FALSE(Bless("com.Velmora.InstallHelper"));
}

} // namespace
