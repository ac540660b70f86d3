#pragma once

#include <mutex>
#include <string>

// A value that a test sets, else an environment variable (a Linux user or a whole program under
// test), else the macOS default. Thread-safe. An empty environment variable counts as unset,
// and setting an empty test value drops it.
namespace Velmora {
namespace Platform {

// The environment variable when it is set and not empty, else the default.
std::string EnvironmentOr(const char* inVariable, const std::string& inDefault);

class Setting
{
public:
    Setting(const char* inVariable, std::string inDefault);
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;

    // The test value, else the environment variable, else the default.
    std::string Get() const;

    std::string GetOverride() const;
    // An empty text drops the test value.
    void SetOverride(const std::string& inValue);

private:
    const char* const mVariable;
    const std::string mDefault;
    mutable std::mutex mLock;
    std::string mOverride;
};

// Sets a test value for its lifetime, then puts back the one it replaced.
class ScopedSettingOverride
{
public:
    ScopedSettingOverride(Setting& ioSetting, const std::string& inValue);
    ~ScopedSettingOverride();
    ScopedSettingOverride(const ScopedSettingOverride&) = delete;
    ScopedSettingOverride& operator=(const ScopedSettingOverride&) = delete;

private:
    Setting& mSetting;
    const std::string mPrevious;
};

} // namespace Platform
} // namespace Velmora
