/*
 * Stands in for administrator authorization and helper installation: a session is a heap-allocated
 * set of granted right names, CopyAuthorizationRight adds a right to it only when the extend flag
 * is passed, and BlessHelperJob, given a session that holds the bless right, the system domain and
 * a label, runs the configured install command through /bin/sh and waits for it. The command is
 * read through a Setting keyed by the environment variable, which SetHelperInstallCommand can
 * override.
 */
#include "platform/Authorization.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <set>

#include "platform/Setting.h"

extern char** environ;

namespace Velmora {
namespace Platform {

const char* const kBlessHelperRight = "com.apple.ServiceManagement.blesshelper";
const char* const kSystemLaunchdDomain = "kSMDomainSystemLaunchd";
const char* const kHelperInstallCommandVariable = "UPDATER_HELPER_INSTALL_COMMAND";

// Rights granted so far, by name; a right asked for twice is kept once.
struct AuthorizationSession
{
    std::set<std::string> mRights;
};

namespace {

// Built on first call, so the Setting exists whenever the getter or the setter is first used.
Setting& InstallCommand()
{
    static Setting setting(kHelperInstallCommandVariable, "");
    return setting;
}

// sh -c '<command> "$1"' sh <label>: the command may carry its own arguments, the label stays one.
int RunInstallCommand(const std::string& command, const std::string& label)
{
    // For the command "/opt/inst -v" and the label "my.helper", sh runs /opt/inst -v "$1" with $1
    // bound to my.helper, so a label with spaces stays one argument.
    std::string script = command + " \"$1\"";
    std::string labelCopy = label;
    char name[] = "sh";
    char dashC[] = "-c";
    char* argv[] = {name, dashC, &script[0], name, &labelCopy[0], nullptr};

    pid_t child = 0;
    // The child inherits this process's environment; a failed spawn answers -1.
    if (::posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    // Retried only on EINTR; any other error answers -1.
    while (::waitpid(child, &status, 0) < 0)
    {
        if (errno != EINTR)
            return -1;
    }
    // A child ended by a signal answers -1, which BlessHelperJob treats as failure like any
    // non-zero status.
    if (!WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

AuthorizationStatus CreateAuthorization(AuthorizationRef* outRef)
{
    if (outRef == nullptr)
        return kAuthorizationInvalidRef;
    *outRef = new AuthorizationSession();
    return kAuthorizationSuccess;
}

AuthorizationStatus CopyAuthorizationRight(AuthorizationRef inRef, const std::string& inRight, std::uint32_t inFlags)
{
    if (inRef == nullptr)
        return kAuthorizationInvalidRef;
    // A right already held succeeds without the extend flag.
    if (inRef->mRights.count(inRight) != 0)
        return kAuthorizationSuccess;
    // Nobody can be asked for credentials here: the right is granted, but only into a session
    // that may be extended.
    if ((inFlags & kAuthorizationFlagExtendRights) == 0)
        return kAuthorizationDenied;
    inRef->mRights.insert(inRight);
    return kAuthorizationSuccess;
}

void FreeAuthorization(AuthorizationRef inRef)
{
    delete inRef;
}

bool BlessHelperJob(const std::string& inDomain, const std::string& inLabel, AuthorizationRef inRef)
{
    if (inRef == nullptr || inRef->mRights.count(kBlessHelperRight) == 0)
        return false;
    if (inDomain != kSystemLaunchdDomain || inLabel.empty())
        return false;
    const std::string command = GetHelperInstallCommand();
    if (command.empty())
        return false;
    return RunInstallCommand(command, inLabel) == 0;
}

std::string GetHelperInstallCommand()
{
    return InstallCommand().Get();
}

void SetHelperInstallCommand(const std::string& inCommand)
{
    InstallCommand().SetOverride(inCommand);
}

} // namespace Platform
} // namespace Velmora
