#include "platform/ProcessInfo.h"

#include <gtest/gtest.h>

namespace {

class OSVersionTest : public ::testing::Test
{
protected:
    ~OSVersionTest() override
    {
        Velmora::Platform::SetSystemVersionPlistPath("");
        Velmora::Platform::ClearOperatingSystemVersion();
    }
};

TEST_F(OSVersionTest, DefaultPathIsTheSystemOne)
{
    EXPECT_EQ("/System/Library/CoreServices/SystemVersion.plist", Velmora::Platform::GetSystemVersionPlistPath());
    Velmora::Platform::OperatingSystemVersion version;
    EXPECT_FALSE(Velmora::Platform::GetOperatingSystemVersion(version));
}

} // namespace
