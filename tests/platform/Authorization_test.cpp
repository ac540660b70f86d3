// The authorisation layer that the install-helper channel stands on.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/Authorization.h"
#include "support/TempDir.h"

namespace Platform = Velmora::Platform;

namespace {

class AuthorizationTest : public ::testing::Test
{
protected:
    // Clears the install command after every test so that the next test sees the environment
    // variable again.
    ~AuthorizationTest() override { Platform::SetHelperInstallCommand(""); }

    // Builds a reference, asks for the bless right with the given flags, blesses only if the right
    // was granted, and frees the reference in every case.
    bool Bless(const std::string& label, std::uint32_t flags = 0x13)
    {
        Platform::AuthorizationRef ref = nullptr;
        EXPECT_EQ(Platform::kAuthorizationSuccess, Platform::CreateAuthorization(&ref));
        const bool granted = Platform::CopyAuthorizationRight(ref, Platform::kBlessHelperRight, flags) ==
                             Platform::kAuthorizationSuccess;
        // When the right is denied, BlessHelperJob is never called, so Bless returns false.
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
    // Flags 0 are refused, while 0x13 further down is granted on the same reference.
    EXPECT_EQ(Platform::kAuthorizationDenied, Platform::CopyAuthorizationRight(ref, Platform::kBlessHelperRight, 0));
    Platform::SetHelperInstallCommand("true");
    // Even with a command that succeeds, blessing fails while the reference lacks the right.
    EXPECT_FALSE(Platform::BlessHelperJob(Platform::kSystemLaunchdDomain, "com.Velmora.InstallHelper", ref));
    EXPECT_EQ(Platform::kAuthorizationSuccess,
              Platform::CopyAuthorizationRight(ref, Platform::kBlessHelperRight, 0x13));
    // A domain other than kSystemLaunchdDomain is refused even with the right granted.
    EXPECT_FALSE(Platform::BlessHelperJob("user", "com.Velmora.InstallHelper", ref));
    EXPECT_TRUE(Platform::BlessHelperJob(Platform::kSystemLaunchdDomain, "com.Velmora.InstallHelper", ref));
    Platform::FreeAuthorization(ref);
    // A null reference gives kAuthorizationInvalidRef.
    EXPECT_EQ(Platform::kAuthorizationInvalidRef, Platform::CopyAuthorizationRight(nullptr, "x", 0x13));
    EXPECT_EQ(Platform::kAuthorizationInvalidRef, Platform::CreateAuthorization(nullptr));
}

TEST_F(AuthorizationTest, InstallCommandGetsTheLabel)
{
    const std::string record = mDir.File("label");
    // The command appends each label it gets, followed by '|', to the record file.
    Platform::SetHelperInstallCommand("printf '%s|' >> '" + record + "'");
    EXPECT_TRUE(Bless("com.Velmora.InstallHelper"));
    EXPECT_TRUE(Bless("label with blanks"));
    // Shows that each label arrives as one argument, blanks included, in call order.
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
        // With the setter cleared, GetHelperInstallCommand returns the environment value, as the
        // next line checks.
        testsupport::ScopedEnv environment(Platform::kHelperInstallCommandVariable, item.command);
        EXPECT_EQ(item.command, Platform::GetHelperInstallCommand());
        // Only a zero exit status counts as installed; a nonzero status, a missing program, a
        // killed shell or an empty command all fail.
        EXPECT_EQ(item.installed, Bless("com.Velmora.InstallHelper"));
    }
}

TEST_F(AuthorizationTest, SetterWinsOverTheEnvironment)
{
    testsupport::ScopedEnv environment(Platform::kHelperInstallCommandVariable, "exit 1;");
    // The setter's value is used instead of the environment's "exit 1;".
    Platform::SetHelperInstallCommand("true");
    EXPECT_EQ("true", Platform::GetHelperInstallCommand());
    EXPECT_TRUE(Bless("com.Velmora.InstallHelper"));
    // Clearing the setter brings the environment's failing command back into use.
    Platform::SetHelperInstallCommand("");
    EXPECT_FALSE(Bless("com.Velmora.InstallHelper"));
}

} // namespace
