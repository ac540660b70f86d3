#pragma once

#include <cstdint>
#include <string>

// Administrator rights and installation of a privileged helper job.
//
// macOS asks the user for an administrator's credentials and lets launchd install the helper
// into the system domain. Linux has neither, so this layer grants the rights that are asked for
// and installs a helper by running the command named by the environment variable
// UPDATER_HELPER_INSTALL_COMMAND (or set with SetHelperInstallCommand, which wins), with the
// helper's label appended as its one argument: sh -c '<command> "$1"' sh <label>.
// The installation succeeds when that command exits with status 0. With no command configured,
// installing fails, as a refused authorisation would.
namespace Velmora {
namespace Platform {

using AuthorizationStatus = std::int32_t;
constexpr AuthorizationStatus kAuthorizationSuccess = 0;
constexpr AuthorizationStatus kAuthorizationInvalidRef = -60002;
constexpr AuthorizationStatus kAuthorizationDenied = -60005;

// Flags of a rights request.
constexpr std::uint32_t kAuthorizationFlagDefaults = 0;
constexpr std::uint32_t kAuthorizationFlagInteractionAllowed = 1;
constexpr std::uint32_t kAuthorizationFlagExtendRights = 2;
constexpr std::uint32_t kAuthorizationFlagPreAuthorize = 16;

// Right needed to install a privileged helper.
extern const char* const kBlessHelperRight; // "com.apple.ServiceManagement.blesshelper"
// Domain of the system-wide helper jobs.
extern const char* const kSystemLaunchdDomain; // "kSMDomainSystemLaunchd"
// Environment variable naming the helper install command.
extern const char* const kHelperInstallCommandVariable; // "UPDATER_HELPER_INSTALL_COMMAND"

struct AuthorizationSession;
using AuthorizationRef = AuthorizationSession*;

// A session without rights. outRef must be released with FreeAuthorization.
AuthorizationStatus CreateAuthorization(AuthorizationRef* outRef);

// Asks for one right (no value, no item flags). Extending the session's rights needs
// kAuthorizationFlagExtendRights.
AuthorizationStatus CopyAuthorizationRight(AuthorizationRef inRef, const std::string& inRight, std::uint32_t inFlags);

void FreeAuthorization(AuthorizationRef inRef);

// Installs (or replaces) the helper job of this label in the domain; needs a session holding
// kBlessHelperRight. True when the install command ran and exited with status 0.
bool BlessHelperJob(const std::string& inDomain, const std::string& inLabel, AuthorizationRef inRef);

// The configured install command: the override, else the environment variable, else empty.
std::string GetHelperInstallCommand();
// An empty text drops the override.
void SetHelperInstallCommand(const std::string& inCommand);

} // namespace Platform
} // namespace Velmora
