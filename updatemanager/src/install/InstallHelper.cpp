#include "updatemanager/src/install/InstallHelper.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "basictools/Log.h"
#include "ipc/IPCClient.h"
#include "platform/Authorization.h"
#include "platform/Bundle.h"
#include "updatemanager/src/install/PlistReader.h"

namespace Velmora {
namespace UpdateManager {

const char* const kInstallHelperServiceName = "InstallHelper";
const char* const kInstallHelperLabel = "com.Velmora.InstallHelper";
const char* const kInstallHelperClientName = "updater";
const char* const kInstallHelperInfoPlist = "InstallHelper-Info.plist";
const char* const kInstallHelperBlessRight = "com.apple.ServiceManagement.blesshelper";
const char* const kInstallHelperSuccessReply = "ok";

namespace {

const char* const kCategory = "install";
const char* const kGetVersion = "GETVERSION";
const char* const kCreateSharedFolder = "CREAKXD";
const char* const kInstallWord = "INSTALL";
const char* const kCommandWord = "COMMAND";
const char* const kUninstallWord = "UNINSTA";

const int kTries = 5;
const std::uint32_t kProbeTimeoutMs = 30;
// A helper that accepts a command and never answers must not hold the caller for ever: the
// folder creation runs on the message thread. Installs and uninstalls run an installer.
const std::uint32_t kShortCommandTimeoutMs = 2000;
// Generous for a large package, short enough that a helper gone silent does not look like a hang.
const std::uint32_t kDefaultLongCommandTimeoutMs = 15u * 60u * 1000u;
std::atomic<std::uint32_t> gLongCommandTimeoutMs{kDefaultLongCommandTimeoutMs};
const std::chrono::milliseconds kPause(100);
const std::uint32_t kAuthorizationFlags = Platform::kAuthorizationFlagInteractionAllowed |
                                          Platform::kAuthorizationFlagExtendRights |
                                          Platform::kAuthorizationFlagPreAuthorize;

bool StartsWith(const std::string& inText, const std::string& inPrefix)
{
    return inText.compare(0, inPrefix.size(), inPrefix) == 0;
}

std::size_t CountQuotes(const std::string& inText)
{
    return static_cast<std::size_t>(std::count(inText.begin(), inText.end(), '"'));
}

// How one request went.
enum class Delivery
{
    kAnswered,     // a reply came
    kNotDelivered, // the request never reached the helper
    kDropped,      // it may have reached the helper, which went away without answering
    kTimedOut      // sent, and no answer within the reply time-out
};

struct ExchangeResult
{
    std::int32_t mCode = IPC::IPCErrorCode::kConnectionError;
    Delivery mDelivery = Delivery::kNotDelivered;
};

// One request and its reply.
ExchangeResult Exchange(IPC::IPCClient& ioClient, const std::string& inText, std::string& ioReply,
                        std::uint32_t inTimeoutMs)
{
    ExchangeResult exchange;
    IPC::IPCErrorCode result = ioClient.SendRequest(inText, true);
    exchange.mCode = result.mCode;
    if (result.IsError())
        return exchange;

    const auto start = std::chrono::steady_clock::now();
    result = ioClient.WaitReply(ioReply);
    exchange.mCode = result.mCode;
    if (!result.IsError())
        exchange.mDelivery = Delivery::kAnswered;
    else if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(inTimeoutMs))
        exchange.mDelivery = Delivery::kTimedOut;
    // A link that never came up and a helper that went away with the request both give code 2.
    // The XPC client tells them apart: it drops a link that never came up (connection invalid)
    // and keeps one whose peer went away (connection interrupted), so only the first needs a new
    // connection here, which the next try would make anyway.
    else if (result.mCode == IPC::IPCErrorCode::kConnectionError && ioClient.EnsureConnected().second)
        exchange.mDelivery = Delivery::kNotDelivered;
    else
        exchange.mDelivery = Delivery::kDropped;
    return exchange;
}

// The helper version this program was built with; empty when its description cannot be read.
bool GetExpectedHelperVersion(std::string& outVersion)
{
    std::string resourcePath;
    if (!Platform::CopyMainBundleResourcePath(kInstallHelperInfoPlist, resourcePath))
        return false;
    char path[256];
    if (!Platform::CopyPathToBuffer(resourcePath, path, sizeof(path)))
        return false;
    PlistReader reader(path);
    outVersion = reader.HasDictionary() ? GetBundleVersion(reader) : std::string();
    return true;
}

bool InstallHelper()
{
    CLog::Log(kCategory, kLogWarning, "Need to InstallHelper");

    Platform::AuthorizationRef authorization = nullptr;
    bool installed = Platform::CreateAuthorization(&authorization) == Platform::kAuthorizationSuccess;
    installed = installed && Platform::CopyAuthorizationRight(authorization, kInstallHelperBlessRight,
                                                              kAuthorizationFlags) == Platform::kAuthorizationSuccess;
    installed =
        installed && Platform::BlessHelperJob(Platform::kSystemLaunchdDomain, kInstallHelperLabel, authorization);
    if (authorization != nullptr)
        Platform::FreeAuthorization(authorization);

    if (!installed)
        CLog::Log(kCategory, kLogError, "Failed to InstallHelper");
    return installed;
}

} // namespace

std::string MakeGetVersionCommand()
{
    return kGetVersion;
}

std::string MakeCreateSharedFolderCommand()
{
    return kCreateSharedFolder;
}

std::string MakeHomeArgument(const char* inHome)
{
    if (inHome == nullptr)
        return std::string();
    return std::string("\"") + inHome + "\" ";
}

std::string MakeHomeArgument()
{
    return MakeHomeArgument(std::getenv("HOME"));
}

std::string MakeSilentInstallCommand(const char* inHome, const std::string& inInstallerPath)
{
    return std::string(kInstallWord) + " " + MakeHomeArgument(inHome) + " " + kCommandWord + " \"" + inInstallerPath +
           "\"";
}

std::string MakeSilentInstallCommand(const std::string& inInstallerPath)
{
    return MakeSilentInstallCommand(std::getenv("HOME"), inInstallerPath);
}

std::string MakeUninstallCommand(const std::string& inUninstallerPath)
{
    std::string argument = inUninstallerPath;
    if (inUninstallerPath.empty() || inUninstallerPath.front() != '"')
        argument.insert(argument.begin(), '"');
    if (inUninstallerPath.empty() || inUninstallerPath.back() != '"')
        argument.push_back('"');
    return std::string(kUninstallWord) + " " + argument;
}

bool IsSendableHelperCommand(const std::string& inCommand)
{
    const std::string install = std::string(kInstallWord) + " ";
    if (StartsWith(inCommand, install))
    {
        // INSTALL "home"  COMMAND "path" carries four quotes, INSTALL  COMMAND "path" two:
        // any further quote came from inside a value.
        const bool hasHome = inCommand.size() > install.size() && inCommand[install.size()] == '"';
        return CountQuotes(inCommand) == (hasHome ? 4u : 2u);
    }
    const std::string uninstall = std::string(kUninstallWord) + " ";
    if (StartsWith(inCommand, uninstall))
    {
        const std::string argument = inCommand.substr(uninstall.size());
        return CountQuotes(argument) == 2 && argument.size() >= 2 && argument.front() == '"' && argument.back() == '"';
    }
    return true;
}

bool RunsAnInstaller(const std::string& inCommand)
{
    return StartsWith(inCommand, std::string(kInstallWord) + " ") ||
           StartsWith(inCommand, std::string(kUninstallWord) + " ");
}

std::uint32_t GetHelperCommandTimeoutMs(const std::string& inCommand)
{
    return RunsAnInstaller(inCommand) ? gLongCommandTimeoutMs.load() : kShortCommandTimeoutMs;
}

void SetLongHelperCommandTimeoutMs(std::uint32_t inTimeoutMs)
{
    gLongCommandTimeoutMs.store(inTimeoutMs != 0 ? inTimeoutMs : kDefaultLongCommandTimeoutMs);
}

HelperCommandResult SendHelperCommand(const std::string& inCommand)
{
    if (!IsSendableHelperCommand(inCommand))
    {
        CLog::Log(kCategory, kLogError, "Failed to execute ", inCommand);
        return HelperCommandResult::kFailed;
    }

    bool mustInstall = true;
    {
        IPC::IPCClient probe(kInstallHelperClientName, kInstallHelperServiceName, IPC::IPCClient::kKindXPC,
                             IPC::NotificationCallback(), kProbeTimeoutMs, true, true);
        std::string version;
        std::int32_t code = IPC::IPCErrorCode::kConnectionError;
        for (int attempt = 0; attempt < kTries; ++attempt)
        {
            code = Exchange(probe, kGetVersion, version, kProbeTimeoutMs).mCode;
            std::this_thread::sleep_for(kPause);
            if (code == IPC::IPCErrorCode::kNoError)
                break;
        }
        std::string expected;
        if (code == IPC::IPCErrorCode::kNoError && GetExpectedHelperVersion(expected))
            mustInstall = expected != version;
    }

    if (mustInstall && !InstallHelper())
        return HelperCommandResult::kFailed;

    const std::uint32_t timeoutMs = GetHelperCommandTimeoutMs(inCommand);
    // An installer that may have been started must not be started again.
    const bool sendOnce = RunsAnInstaller(inCommand);
    IPC::IPCClient client(kInstallHelperClientName, kInstallHelperServiceName, IPC::IPCClient::kKindXPC,
                          IPC::NotificationCallback(), timeoutMs, true, true);
    std::string reply;
    ExchangeResult exchange;
    for (int attempt = 0; attempt < kTries; ++attempt)
    {
        exchange = Exchange(client, inCommand, reply, timeoutMs);
        std::this_thread::sleep_for(kPause);
        if (exchange.mDelivery == Delivery::kAnswered)
            break;
        // Sending it again would only wait again, or could run an installer twice.
        if (exchange.mDelivery == Delivery::kTimedOut || (exchange.mDelivery == Delivery::kDropped && sendOnce))
            break;
        if (exchange.mDelivery == Delivery::kNotDelivered)
            CLog::Log(kCategory, kLogWarning, "The install helper could not be reached (try ", attempt + 1, " of ",
                      kTries, ")");
    }

    if (exchange.mDelivery == Delivery::kAnswered && reply == kInstallHelperSuccessReply)
        return HelperCommandResult::kDone;
    CLog::Log(kCategory, kLogError, "Failed to execute ", inCommand);
    if (exchange.mDelivery == Delivery::kAnswered || exchange.mDelivery == Delivery::kNotDelivered)
        return HelperCommandResult::kFailed;
    CLog::Log(kCategory, kLogError, "No answer from the install helper to ", inCommand,
              ": it may have carried it out, or still be at it");
    return HelperCommandResult::kUnknown;
}

bool ExecuteHelperCommand(const std::string& inCommand)
{
    return SendHelperCommand(inCommand) == HelperCommandResult::kDone;
}

} // namespace UpdateManager
} // namespace Velmora
