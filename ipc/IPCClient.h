#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "ipc/IMessageClient.h"

namespace Velmora {
namespace IPC {

// The facade: owns one transport chosen by kind (0 XPC, 1 Unix-domain socket) and forwards to it.
// A facade of any other kind has no transport and answers code 2 to everything.
class IPCClient : public IMessageClient
{
public:
    static constexpr int kKindXPC = 0;
    static constexpr int kKindSocket = 1;

    // inTimeoutMs: kind 0 waits for a reply without limit when 0; kind 1 then makes one pass only.
    // inPrivileged: kind 0 reaches a root-owned system service; kind 1 then accepts only a root peer.
    IPCClient(const std::string& inName, const std::string& inService, int inKind, NotificationCallback inCallback,
              std::uint32_t inTimeoutMs, bool inPrivileged, bool inConnectNow);
    // Kind 0 without notification callback.
    IPCClient(const std::string& inName, const std::string& inService, std::uint32_t inTimeoutMs, bool inPrivileged,
              bool inConnectNow);
    ~IPCClient() override;

    IPCClient(const IPCClient&) = delete;
    IPCClient& operator=(const IPCClient&) = delete;

    // With inEnsureConnected, a failed connection check is returned as it is and nothing is sent.
    IPCErrorCode Send(const std::string& inMessage, bool inEnsureConnected) override;
    IPCErrorCode SendRequest(const std::string& inMessage, bool inEnsureConnected) override;
    IPCErrorCode WaitReply(std::string& outReply) override;
    std::pair<IPCErrorCode, bool> EnsureConnected() override;
    IPCErrorCode Connect() override;

    // The transport, or nullptr for an unknown kind.
    IMessageClient* GetTransport() const { return mTransport.get(); }

private:
    // kConnectionError without a transport; with inEnsureConnected, the failed connection check.
    IPCErrorCode ReadyToSend(bool inEnsureConnected);

    std::unique_ptr<IMessageClient> mTransport;
};

} // namespace IPC
} // namespace Velmora
