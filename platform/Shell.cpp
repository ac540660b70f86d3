#include "platform/Shell.h"

#include <sys/types.h>
#include <sys/wait.h>

#include <cstdlib>
#include <mutex>

namespace Velmora {
namespace Platform {

namespace {

struct Setting
{
    const char* mEnvName;
    const char* mDefault;
    std::string mOverride;
};

std::mutex& SettingsMutex()
{
    static std::mutex m;
    return m;
}

Setting gHdiutil{"UPDATER_HDIUTIL", "/usr/bin/hdiutil", {}};
Setting gUmount{"UPDATER_UMOUNT", "umount", {}};
Setting gOpen{"UPDATER_OPEN", "/usr/bin/open", {}};
Setting gMountBase{"UPDATER_MOUNT_BASE", "/Volumes/updatemanager", {}};
Setting gSharedFolder{"UPDATER_SHARED_FOLDER", "/Library/Velmora/Velmora Hubworks", {}};

std::string Get(const Setting& inSetting)
{
    std::lock_guard<std::mutex> lock(SettingsMutex());
    if (!inSetting.mOverride.empty())
        return inSetting.mOverride;
    const char* env = std::getenv(inSetting.mEnvName);
    if (env != nullptr && *env != '\0')
        return env;
    return inSetting.mDefault;
}

void Set(Setting& ioSetting, const std::string& inValue)
{
    std::lock_guard<std::mutex> lock(SettingsMutex());
    ioSetting.mOverride = inValue;
}

} // namespace

std::string GetHdiutilProgram()
{
    return Get(gHdiutil);
}
void SetHdiutilProgram(const std::string& inPath)
{
    Set(gHdiutil, inPath);
}
std::string GetUmountProgram()
{
    return Get(gUmount);
}
void SetUmountProgram(const std::string& inPath)
{
    Set(gUmount, inPath);
}
std::string GetOpenProgram()
{
    return Get(gOpen);
}
void SetOpenProgram(const std::string& inPath)
{
    Set(gOpen, inPath);
}
std::string GetMountBase()
{
    return Get(gMountBase);
}
void SetMountBase(const std::string& inPath)
{
    Set(gMountBase, inPath);
}
std::string GetSharedFolder()
{
    return Get(gSharedFolder);
}
void SetSharedFolder(const std::string& inPath)
{
    Set(gSharedFolder, inPath);
}

std::string ShellQuote(const std::string& inText)
{
    std::string quoted;
    quoted.reserve(inText.size() + 2);
    quoted += '\'';
    for (const char c : inText)
    {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string BuildShellCommand(const std::string& inProgram, const std::vector<std::string>& inArgs)
{
    std::string line = ShellQuote(inProgram);
    for (const std::string& arg : inArgs)
    {
        line += ' ';
        line += ShellQuote(arg);
    }
    return line;
}

ShellResult RunShellCommand(const std::string& inCommandLine)
{
    ShellResult result;
    const int raw = std::system(inCommandLine.c_str());
    result.mRawStatus = raw;
    if (raw == -1)
        return result;
    result.mStarted = true;
    if (WIFEXITED(raw))
    {
        result.mExited = true;
        result.mExitStatus = WEXITSTATUS(raw);
    }
    return result;
}

} // namespace Platform
} // namespace Velmora
