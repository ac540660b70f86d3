/*
 * Holds five Settings for the install programs and folders, each reached by an enum index. It also
 * turns a program and its arguments into one quoted command line for std::system. The result
 * separates three cases: the interpreter could not run, the command did not exit normally, or it
 * exited with a status.
 */
#include "platform/Shell.h"

#include <sys/types.h>
#include <sys/wait.h>

#include <cstdlib>

#include "platform/Setting.h"

namespace Velmora {
namespace Platform {

namespace {

enum Which
{
    kHdiutil,
    kUmount,
    kOpen,
    kMountBase,
    kSharedFolder
};

Setting& Of(Which inWhich)
{
    // The entries must stay in the order of the Which enumerators, because Of indexes the array by
    // the enumerator's value. The function-local static is built on first use.
    static Setting settings[] = {
        {"UPDATER_HDIUTIL", "/usr/bin/hdiutil"},
        {"UPDATER_UMOUNT", "umount"},
        {"UPDATER_OPEN", "/usr/bin/open"},
        {"UPDATER_MOUNT_BASE", "/Volumes/updatemanager"},
        {"UPDATER_SHARED_FOLDER", "/Library/Velmora/Velmora Hubworks"},
    };
    return settings[inWhich];
}

} // namespace

std::string GetHdiutilProgram()
{
    return Of(kHdiutil).Get();
}
void SetHdiutilProgram(const std::string& inPath)
{
    Of(kHdiutil).SetOverride(inPath);
}
std::string GetUmountProgram()
{
    return Of(kUmount).Get();
}
void SetUmountProgram(const std::string& inPath)
{
    Of(kUmount).SetOverride(inPath);
}
std::string GetOpenProgram()
{
    return Of(kOpen).Get();
}
void SetOpenProgram(const std::string& inPath)
{
    Of(kOpen).SetOverride(inPath);
}
std::string GetMountBase()
{
    return Of(kMountBase).Get();
}
void SetMountBase(const std::string& inPath)
{
    Of(kMountBase).SetOverride(inPath);
}
std::string GetSharedFolder()
{
    return Of(kSharedFolder).Get();
}
void SetSharedFolder(const std::string& inPath)
{
    Of(kSharedFolder).SetOverride(inPath);
}

std::string ShellQuote(const std::string& inText)
{
    std::string quoted;
    quoted.reserve(inText.size() + 2);
    quoted += '\'';
    for (const char c : inText)
    {
        // Inside single quotes only the quote itself is special, so each one closes the quote,
        // adds an escaped quote and reopens: it's becomes 'it'\''s'.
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
    // -1 means no interpreter could be run; mStarted stays false and both status fields keep -1.
    if (raw == -1)
        return result;
    result.mStarted = true;
    // A command ended by a signal leaves mExited false and mExitStatus -1, so Succeeded answers
    // false.
    if (WIFEXITED(raw))
    {
        result.mExited = true;
        result.mExitStatus = WEXITSTATUS(raw);
    }
    return result;
}

} // namespace Platform
} // namespace Velmora
