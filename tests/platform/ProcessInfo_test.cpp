/*
 * Checks two process-information hooks. The first is the SystemVersion property list path, taken
 * from the setter, then from UPDATER_SYSTEM_VERSION_PLIST, then from a fixed default. The second
 * is an operating system version that the query returns only after it has been set. The fixture's
 * destructor clears the path setter and the stored version, so the next test starts with neither.
 */
#include "platform/ProcessInfo.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace {

namespace Platform = Velmora::Platform;
using testsupport::ReadWholeFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// The path expected when neither the setter nor the environment variable gives one.
const char* const kDefaultPlist = "/System/Library/CoreServices/SystemVersion.plist";
const char* const kPlistVariable = "UPDATER_SYSTEM_VERSION_PLIST";

// Builds a minimal property list whose ProductVersion is the given text, so reading a file back
// shows which source won: PlistWith("13.1") against PlistWith("14.2.1").
std::string PlistWith(const std::string& version)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>ProductVersion</key>\n\t<string>" +
           version + "</string>\n</dict>\n</plist>\n";
}

class OSVersionTest : public ::testing::Test
{
protected:
    ~OSVersionTest() override
    {
        // An empty path drops the setter override, as the test body shows at its end.
        Platform::SetSystemVersionPlistPath("");
        Platform::ClearOperatingSystemVersion();
    }

    TempDir mDir{"process-info"};
};

TEST_F(OSVersionTest, PropertyListIsTheFileThatTheLayerIsPointedAt)
{
    // Two files with different versions in separate subfolders, so the contents read from the
    // reported path prove which of the two was chosen.
    const std::string fromEnvironment = mDir.WriteFile("env/SystemVersion.plist", PlistWith("13.1"));
    const std::string fromSetter = mDir.WriteFile("set/SystemVersion.plist", PlistWith("14.2.1"));
    {
        // An empty variable counts as unset.
        ScopedEnv unset(kPlistVariable, "");
        EXPECT_EQ(Platform::GetSystemVersionPlistPath(), kDefaultPlist);
    }
    ScopedEnv environment(kPlistVariable, fromEnvironment);
    EXPECT_EQ(Platform::GetSystemVersionPlistPath(), fromEnvironment);
    EXPECT_EQ(ReadWholeFile(Platform::GetSystemVersionPlistPath()), PlistWith("13.1"));

    // The setter wins over the environment, and dropping it gives the environment's file back.
    Platform::SetSystemVersionPlistPath(fromSetter);
    EXPECT_EQ(Platform::GetSystemVersionPlistPath(), fromSetter);
    EXPECT_EQ(ReadWholeFile(Platform::GetSystemVersionPlistPath()), PlistWith("14.2.1"));
    Platform::SetSystemVersionPlistPath("");
    EXPECT_EQ(Platform::GetSystemVersionPlistPath(), fromEnvironment);
}

TEST_F(OSVersionTest, TheQueryAnswersOnlyAVersionThatWasSet)
{
    Platform::OperatingSystemVersion version{7, 7, 7};
    // With no version set, the query fails and does not write to the caller's struct.
    EXPECT_FALSE(Platform::GetOperatingSystemVersion(version));
    EXPECT_EQ(version.mMajor, 7); // untouched

    Platform::SetOperatingSystemVersion({10, 15, 7});
    ASSERT_TRUE(Platform::GetOperatingSystemVersion(version));
    EXPECT_EQ(version.mMajor, 10);
    EXPECT_EQ(version.mMinor, 15);
    EXPECT_EQ(version.mPatch, 7);

    // A second set replaces the first version rather than failing.
    Platform::SetOperatingSystemVersion({11, 0, 0});
    ASSERT_TRUE(Platform::GetOperatingSystemVersion(version));
    EXPECT_EQ(version.mMajor, 11);
    EXPECT_EQ(version.mMinor, 0);

    // After clearing, the query fails again and the struct keeps the last answer, 11.
    Platform::ClearOperatingSystemVersion();
    EXPECT_FALSE(Platform::GetOperatingSystemVersion(version));
    EXPECT_EQ(version.mMajor, 11);
}

} // namespace
