#pragma once

#include <string>
#include <vector>

// Runs the external programs that install disk images and installers (attach, unmount, open)
// through the command interpreter, and knows where they and the install folders live.
// The defaults are the macOS ones; each can be overridden by a setter (tests) or an environment
// variable (a Linux user): UPDATER_HDIUTIL, UPDATER_UMOUNT, UPDATER_OPEN, UPDATER_MOUNT_BASE,
// UPDATER_SHARED_FOLDER. A setter wins over the environment; setting an empty text drops the
// override again.
namespace Velmora {
namespace Platform {

// Program that attaches disk images; default "/usr/bin/hdiutil".
std::string GetHdiutilProgram();
void SetHdiutilProgram(const std::string& inPath);

// Program that unmounts volumes; default "umount" (looked up through PATH).
std::string GetUmountProgram();
void SetUmountProgram(const std::string& inPath);

// Program that opens an installer for the user; default "/usr/bin/open".
std::string GetOpenProgram();
void SetOpenProgram(const std::string& inPath);

// Base path of the temporary mount points; default "/Volumes/updatemanager".
std::string GetMountBase();
void SetMountBase(const std::string& inPath);

// Shared product folder that must exist before an install; default "/Library/Velmora/Velmora Hubworks".
std::string GetSharedFolder();
void SetSharedFolder(const std::string& inPath);

// One argument for the command interpreter: the text in single quotes, each single quote
// inside written as '\'' so that the program receives the text unchanged.
std::string ShellQuote(const std::string& inText);

// The program and its arguments, each quoted with ShellQuote, separated by blanks.
std::string BuildShellCommand(const std::string& inProgram, const std::vector<std::string>& inArgs);

struct ShellResult
{
    bool mStarted = false; // the interpreter could be run (system did not answer -1)
    bool mExited = false;  // the command ended normally (WIFEXITED)
    int mExitStatus = -1;  // WEXITSTATUS when it exited normally, else -1
    int mRawStatus = -1;   // what system answered

    // Started, exited normally and with status 0.
    bool Succeeded() const { return mStarted && mExited && mExitStatus == 0; }
};

// Runs the command line through the command interpreter (system) and decodes the status.
ShellResult RunShellCommand(const std::string& inCommandLine);

} // namespace Platform
} // namespace Velmora
