/*
 * Resolves a setting on every read, in a fixed order: the test override, then the environment
 * variable, then the built-in default. Nothing is cached, so a variable changed while the program
 * runs is seen by the next Get. ScopedSettingOverride stacks on top by saving the override it
 * replaces and writing it back when it is destroyed.
 */
#include "platform/Setting.h"

#include <cstdlib>
#include <utility>

namespace Velmora {
namespace Platform {

std::string EnvironmentOr(const char* inVariable, const std::string& inDefault)
{
    const char* fromEnvironment = std::getenv(inVariable);
    if (fromEnvironment != nullptr && *fromEnvironment != '\0')
        return fromEnvironment;
    return inDefault;
}

Setting::Setting(const char* inVariable, std::string inDefault) : mVariable(inVariable), mDefault(std::move(inDefault))
{}

std::string Setting::Get() const
{
    std::lock_guard<std::mutex> lock(mLock);
    if (!mOverride.empty())
        return mOverride;
    return EnvironmentOr(mVariable, mDefault);
}

std::string Setting::GetOverride() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mOverride;
}

void Setting::SetOverride(const std::string& inValue)
{
    std::lock_guard<std::mutex> lock(mLock);
    mOverride = inValue;
}

ScopedSettingOverride::ScopedSettingOverride(Setting& ioSetting, const std::string& inValue)
    : mSetting(ioSetting), mPrevious(ioSetting.GetOverride())
{
    mSetting.SetOverride(inValue);
}

ScopedSettingOverride::~ScopedSettingOverride()
{
    mSetting.SetOverride(mPrevious);
}

} // namespace Platform
} // namespace Velmora
