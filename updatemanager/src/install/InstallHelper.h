#pragma once
// The privileged install helper: makes sure the right helper is installed and sends it one text command.
#include <cstdint>
#include <string>

namespace Velmora {
namespace UpdateManager {

// IPC service of the helper ("com.Velmora.InstallHelper" once the service prefix is added).
extern const char* const kInstallHelperServiceName; // "InstallHelper"
// launchd label under which the helper is (re)installed.
extern const char* const kInstallHelperLabel; // "com.Velmora.InstallHelper"
// Name under which the updater speaks to the helper.
extern const char* const kInstallHelperClientName; // "updater"
// Main-bundle resource that describes the helper version this program expects.
extern const char* const kInstallHelperInfoPlist; // "InstallHelper-Info.plist"
// Right asked for before the helper is installed.
extern const char* const kInstallHelperBlessRight; // "com.apple.ServiceManagement.blesshelper"
// The helper's answer to a command it has carried out.
extern const char* const kInstallHelperSuccessReply; // "ok"

// Command texts. The builders only assemble text; ExecuteHelperCommand refuses to send a command
// whose quoted values themselves hold a double quote.

// "GETVERSION": the helper answers its version text.
std::string MakeGetVersionCommand();

// "CREAKXD": create the shared product folder "/Library/Velmora/Velmora Hubworks".
std::string MakeCreateSharedFolderCommand();

// The home part of the silent-install command: the home folder in double quotes followed by one
// blank, or nothing when there is no home folder (home == nullptr).
std::string MakeHomeArgument(const char* inHome);

// The home part for the current environment ("HOME").
std::string MakeHomeArgument();

// INSTALL <home part> COMMAND "<installer path>", e.g. INSTALL "/Users/a"  COMMAND "/tmp/x.pkg".
// There are always two blanks before COMMAND. home == nullptr means "HOME" is not set.
std::string MakeSilentInstallCommand(const char* inHome, const std::string& inInstallerPath);

// The same, reading "HOME" from the environment.
std::string MakeSilentInstallCommand(const std::string& inInstallerPath);

// UNINSTA "<uninstaller path>": a double quote is added at each end of the path that has none.
std::string MakeUninstallCommand(const std::string& inUninstallerPath);

// False when a quoted value of the command holds a double quote (such a command is never sent).
bool IsSendableHelperCommand(const std::string& inCommand);

// Reply time-out of a command: a few seconds for quick commands ("CREAKXD"), a long one for the
// commands that run an installer ("INSTALL", "UNINSTA"). A command that is not answered in time
// is not sent again.
std::uint32_t GetHelperCommandTimeoutMs(const std::string& inCommand);
// Replaces the long time-out (tests); 0 restores the default of 15 minutes.
void SetLongHelperCommandTimeoutMs(std::uint32_t inTimeoutMs);

// True for the commands that run an installer ("INSTALL", "UNINSTA").
bool RunsAnInstaller(const std::string& inCommand);

// What became of a command sent to the helper.
enum class HelperCommandResult
{
    kDone,   // answered "ok"
    kFailed, // not carried out: answered otherwise, never reached the helper, or not sendable
    kUnknown // reached the helper and got no answer (time-out, or the helper went away): it may
             // have been carried out, or may still be under way
};

// Probes the helper's version, (re)installs the helper when it is missing or of another version
// than the main bundle's "InstallHelper-Info.plist" describes, then sends the command.
// A try that did not reach the helper is made again (5 tries in all). A command that reached it
// and got no answer is not sent again when it runs an installer ("INSTALL", "UNINSTA"): that
// could run the installer twice. Blocks for at least 200 ms; safe to call from several threads at
// once (every call uses its own clients).
HelperCommandResult SendHelperCommand(const std::string& inCommand);

// True only when the helper answered "ok" (SendHelperCommand gave kDone).
bool ExecuteHelperCommand(const std::string& inCommand);

} // namespace UpdateManager
} // namespace Velmora
