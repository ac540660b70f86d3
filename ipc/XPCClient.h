#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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
//
// The callback may call the client. Each call does what it does elsewhere, except that one request
// is outstanding at a time, whoever sent it: Send and SendRequest answer 4 while a request is
// outstanding, and WaitReply answers 4 for a request sent from outside the callback, or sent from
// the callback and waited for outside it, or that another thread waits for already. The reply to
// a request sent from the callback is handed over by the connection's thread, which the callback
// holds: WaitReply there handles it as a time-out at once (cancels the connection, answers 2)
// instead of waiting for good. The callback may destroy the client; no callback follows then. As
// for any object, nobody may destroy the client while another thread is inside one of its calls.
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
    // One connection's state, shared with its handlers, which may outlive the client.
    struct Link;
    // One request's outcome, shared with its reply handler.
    struct Call;

    // Whether this thread is inside this client's notification callback.
    bool InCallback() const;
    // The event handler of a connection.
    static void OnEvent(Link& ioLink, const NotificationCallback& inCallback,
                        const std::weak_ptr<Platform::Xpc::Connection>& inConnection,
                        const Platform::Xpc::Object& inEvent);
    void Disconnect();
    // Lets a connection go that the client no longer holds: cancelled, its outstanding call
    // answered, then released (which waits for its thread, unless this is that thread).
    static void Release(std::shared_ptr<Platform::Xpc::Connection> inConnection, const std::shared_ptr<Link>& inLink,
                        const std::shared_ptr<Call>& inCall);
    // Code 0 when a message may go out now: no request outstanding, and, when asked, a connection
    // made first.
    IPCErrorCode ReadyToSend(bool inEnsureConnected);
    Platform::Xpc::Dictionary MakeMessage(const std::string& inMessage) const;
    // The outcome of a call that this thread collects.
    IPCErrorCode Collect(Call& ioCall, std::string& outReply);

    std::uint32_t mTimeoutMs;
    bool mPrivileged;
    // Shared with the handlers of every connection; its address tells the callback's thread.
    std::shared_ptr<const NotificationCallback> mCallback;
    // The callback may call the client while another thread does: the members below are
    // guarded. No wait happens under this lock, nor the release of a connection.
    std::mutex mLock;
    std::shared_ptr<Platform::Xpc::Connection> mConnection;
    std::shared_ptr<Link> mLink;
    // The request outstanding, until its WaitReply has its result.
    std::shared_ptr<Call> mCall;
};

} // namespace IPC
} // namespace Velmora
