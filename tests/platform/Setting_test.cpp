/*
 * Tests Setting, which takes its value from a test override, then an environment variable, then a
 * default, where an empty override or an empty variable counts as absent. It also tests
 * ScopedSettingOverride, which installs an override for its lifetime and puts back the one it
 * replaced, so nested scopes unwind like a stack.
 */
#include "platform/Setting.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TempDir.h"

using Velmora::Platform::ScopedSettingOverride;
using Velmora::Platform::Setting;

namespace {

const char* const kVariable = "UPDATER_SETTING_TEST_VALUE";

} // namespace

TEST(Setting, TestValueWinsOverEnvironmentWhichWinsOverDefault)
{
    Setting setting(kVariable, "/default");
    {
        testsupport::ScopedEnv unset(kVariable, "");
        EXPECT_EQ("/default", setting.Get()) << "an empty variable counts as unset";
    }
    testsupport::ScopedEnv environment(kVariable, "/from-environment");
    EXPECT_EQ("/from-environment", setting.Get());
    setting.SetOverride("/from-test");
    EXPECT_EQ("/from-test", setting.Get());
    setting.SetOverride("");
    EXPECT_EQ("/from-environment", setting.Get()) << "an empty test value drops it";
}

TEST(Setting, ScopedOverridePutsBackWhatItReplaced)
{
    Setting setting(kVariable, "/default");
    testsupport::ScopedEnv unset(kVariable, "");
    {
        ScopedSettingOverride outer(setting, "/outer");
        EXPECT_EQ("/outer", setting.Get());
        {
            ScopedSettingOverride inner(setting, "/inner");
            EXPECT_EQ("/inner", setting.Get());
        }
        EXPECT_EQ("/outer", setting.Get());
    }
    // Once both scopes end, the override is empty again, as it was before the outer scope began.
    EXPECT_EQ("", setting.GetOverride());
    EXPECT_EQ("/default", setting.Get());
}
