#pragma once

#include <functional>
#include <string>
#include <utility>

#include "ipc/IPCErrorCode.h"

namespace Velmora {
namespace IPC {

// Constants of the IPC library.
inline constexpr const char* kServicePrefix = "com.Velmora."; // XPC mach-service name = prefix + service
inline constexpr const char* kSocketPrefix = "/tmp/Velmora."; // socket path = prefix + service
inline constexpr const char* kSourceKey = "source";           // the sender's client name
inline constexpr const char* kMessageKey = "message";         // the message or reply text
inline constexpr const char* kReplyKey = "reply";             // socket frames: a reply is expected
inline constexpr const char* kNotificationKey = "notif";      // socket frames: a notification

// Receives notification texts from the service, on the transport's own thread.
using NotificationCallback = std::function<void(const std::string&)>;

// A client that sends text messages to one local service and waits for text replies.
// At most one request is outstanding: after a successful SendRequest, Send and SendRequest answer
// code 4 until WaitReply has collected the reply; WaitReply without a request answers 5.
// A client is used by one thread at a time.
class IMessageClient
{
public:
    IMessageClient(std::string inName, std::string inService) : mName(std::move(inName)), mService(std::move(inService))
    {}
    virtual ~IMessageClient() = default;

    // Replaces the client name sent with every message.
    virtual void SetName(const std::string& inName) { mName = inName; }

    // A message without reply. With inEnsureConnected, first makes sure a connection exists.
    virtual IPCErrorCode Send(const std::string& inMessage, bool inEnsureConnected) = 0;
    // A message whose reply is then collected with WaitReply.
    virtual IPCErrorCode SendRequest(const std::string& inMessage, bool inEnsureConnected) = 0;
    // Waits for the pending request's reply (with the transport's time-out) and clears the pending state.
    virtual IPCErrorCode WaitReply(std::string& outReply) = 0;
    // Connects again when the connection is gone; the Boolean tells whether an attempt was made.
    virtual std::pair<IPCErrorCode, bool> EnsureConnected() = 0;
    // Drops any connection and connects again.
    virtual IPCErrorCode Connect() = 0;

    const std::string& GetName() const { return mName; }
    const std::string& GetService() const { return mService; }

protected:
    // Whether a message may go: inRefusal when it is an error, else, with inEnsureConnected, the
    // result of the connection check.
    IPCErrorCode CheckBeforeSend(const IPCErrorCode& inRefusal, bool inEnsureConnected)
    {
        if (inRefusal.IsError())
            return inRefusal;
        return inEnsureConnected ? EnsureConnected().first : IPCErrorCode::NoError();
    }

    std::string mName;
    std::string mService;
};

} // namespace IPC
} // namespace Velmora
