#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "ipc/IMessageClient.h"
#include "platform/Xpc.h"

namespace Velmora {
namespace IPC {

// Transport of kind 0: an XPC mach-service connection to "com.Velmora." + service.
// Each message is a dictionary {"source": client name (string), "message": text (data)}; a reply
// or notification carries its text as data under "message".
// Time-out (ms) of WaitReply: 0 waits without limit; on time-out the connection is cancelled and
// WaitReply answers 2, even when the reply slips in meanwhile, and the next request reconnects. A
// reply that cannot be decoded answers 1; the link it came on is dropped with it, so that the real
// reply cannot answer the next request.
// Handlers and the notification callback run on the connection's thread. Connect answers 2 when no
// connection can be made at all (the process is out of descriptors); nothing is sent then.
class XPCClient : public IMessageClient
{
public:
    XPCClient(const std::string& inName, const std::string& inService, NotificationCallback inCallback,
              std::uint32_t inTimeoutMs, bool inPrivileged, bool inConnectNow);
    ~XPCClient() override;

    XPCClient(const XPCClient&) = delete;
    XPCClient& operator=(const XPCClient&) = delete;

    IPCErrorCode Send(const std::string& inMessage, bool inEnsureConnected) override;
    IPCErrorCode SendRequest(const std::string& inMessage, bool inEnsureConnected) override;
    IPCErrorCode WaitReply(std::string& outReply) override;
    std::pair<IPCErrorCode, bool> EnsureConnected() override;
    IPCErrorCode Connect() override;

    // "com.Velmora." + service.
    std::string GetMachServiceName() const;

private:
    void Disconnect();
    // Code 0 when a message may go out now: no reply pending, and a connection (made first when asked).
    IPCErrorCode ReadyToSend(bool inEnsureConnected);
    Platform::Xpc::Dictionary MakeMessage(const std::string& inMessage) const;
    void HandleEvent(const std::weak_ptr<Platform::Xpc::Connection>& inConnection,
                     const Platform::Xpc::Object& inEvent);

    std::shared_ptr<Platform::Xpc::Connection> mConnection;
    std::atomic<bool> mConnected{false};
    std::future<IPCErrorCode> mPendingReply;
    std::shared_ptr<std::promise<IPCErrorCode>> mReplyPromise;
    std::string mReplyText;
    std::uint32_t mTimeoutMs;
    bool mPrivileged;
    NotificationCallback mCallback;
};

} // namespace IPC
} // namespace Velmora
