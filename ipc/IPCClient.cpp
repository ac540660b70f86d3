/*
 * Forwards every message-client call to one owned transport, an XPC client or a socket client
 * chosen by kind when constructed. Each sending call first passes ReadyToSend, which refuses with
 * code 2 when there is no transport and, when asked, runs the connection check once. The transport
 * then gets the message with its own check turned off.
 */
#include "ipc/IPCClient.h"

#include "ipc/SocketClient.h"
#include "ipc/XPCClient.h"

namespace Velmora {
namespace IPC {

IPCClient::IPCClient(const std::string& inName, const std::string& inService, int inKind,
                     NotificationCallback inCallback, std::uint32_t inTimeoutMs, bool inPrivileged, bool inConnectNow)
    : IMessageClient(inName, inService)
{
    // Any kind other than 0 or 1 leaves mTransport empty, so every later call answers code 2.
    if (inKind == kKindXPC)
        mTransport.reset(
            new XPCClient(inName, inService, std::move(inCallback), inTimeoutMs, inPrivileged, inConnectNow));
    else if (inKind == kKindSocket)
        mTransport.reset(
            new SocketClient(inName, inService, std::move(inCallback), inTimeoutMs, inConnectNow, inPrivileged));
    // The result is ignored here, and with no transport this call only returns code 2.
    if (inConnectNow)
        EnsureConnected();
}

IPCClient::IPCClient(const std::string& inName, const std::string& inService, std::uint32_t inTimeoutMs,
                     bool inPrivileged, bool inConnectNow)
    : IPCClient(inName, inService, kKindXPC, NotificationCallback(), inTimeoutMs, inPrivileged, inConnectNow)
{}

IPCClient::~IPCClient() = default;

IPCErrorCode IPCClient::ReadyToSend(bool inEnsureConnected)
{
    // A default IPCErrorCode has code 0, so a present transport is no refusal.
    const IPCErrorCode refusal = mTransport ? IPCErrorCode() : IPCErrorCode(IPCErrorCode::kConnectionError);
    return CheckBeforeSend(refusal, inEnsureConnected);
}

IPCErrorCode IPCClient::Send(const std::string& inMessage, bool inEnsureConnected)
{
    IPCErrorCode ready = ReadyToSend(inEnsureConnected);
    if (ready.IsError())
        return ready;
    // False because ReadyToSend has already done any connection check; this avoids a second check.
    return mTransport->Send(inMessage, false);
}

IPCErrorCode IPCClient::SendRequest(const std::string& inMessage, bool inEnsureConnected)
{
    IPCErrorCode ready = ReadyToSend(inEnsureConnected);
    if (ready.IsError())
        return ready;
    return mTransport->SendRequest(inMessage, false);
}

IPCErrorCode IPCClient::WaitReply(std::string& outReply)
{
    if (!mTransport)
        return IPCErrorCode(IPCErrorCode::kConnectionError);
    return mTransport->WaitReply(outReply);
}

std::pair<IPCErrorCode, bool> IPCClient::EnsureConnected()
{
    // False in the pair: no connection attempt was made.
    if (!mTransport)
        return {IPCErrorCode(IPCErrorCode::kConnectionError), false};
    return mTransport->EnsureConnected();
}

IPCErrorCode IPCClient::Connect()
{
    if (!mTransport)
        return IPCErrorCode(IPCErrorCode::kConnectionError);
    return mTransport->Connect();
}

} // namespace IPC
} // namespace Velmora
