#include "ipc/XPCClient.h"

#include <chrono>
#include <thread>

namespace Velmora {
namespace IPC {

namespace Xpc = Platform::Xpc;

XPCClient::XPCClient(const std::string& inName, const std::string& inService, NotificationCallback inCallback,
                     std::uint32_t inTimeoutMs, bool inPrivileged, bool inConnectNow)
    : IMessageClient(inName, inService), mReplyPromise(std::make_shared<std::promise<IPCErrorCode>>()),
      mTimeoutMs(inTimeoutMs), mPrivileged(inPrivileged), mCallback(std::move(inCallback))
{
    if (inConnectNow)
        EnsureConnected();
}

XPCClient::~XPCClient()
{
    Disconnect();
}

std::string XPCClient::GetMachServiceName() const
{
    return std::string(kServicePrefix) + mService;
}

void XPCClient::Disconnect()
{
    if (mConnected.load() && mConnection)
    {
        mConnection->Cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (mPendingReply.valid())
    {
        // After the cancellation the reply handler answers with "connection invalid".
        std::future<IPCErrorCode> pending = std::move(mPendingReply);
        pending.wait();
    }
    for (int i = 0; i < 10 && mConnected.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Releasing waits for the connection's thread, so no handler of it runs after this.
    mConnection.reset();
}

IPCErrorCode XPCClient::Connect()
{
    Disconnect();
    mReplyPromise = std::make_shared<std::promise<IPCErrorCode>>();
    mPendingReply = std::future<IPCErrorCode>();

    mConnected.exchange(true);
    mConnection = Xpc::Connection::CreateMachServiceConnection(GetMachServiceName(),
                                                               mPrivileged ? Xpc::kMachServicePrivileged : 0);
    if (!mConnection)
    {
        mConnected.store(false);
        return IPCErrorCode(IPCErrorCode::kConnectionError);
    }
    std::weak_ptr<Xpc::Connection> weak = mConnection;
    mConnection->SetEventHandler([this, weak](const Xpc::Object& inEvent) { HandleEvent(weak, inEvent); });
    mConnection->Resume();
    return IPCErrorCode::NoError();
}

void XPCClient::HandleEvent(const std::weak_ptr<Xpc::Connection>& inConnection, const Xpc::Object& inEvent)
{
    if (inEvent.IsError())
    {
        switch (inEvent.GetError())
        {
        case Xpc::Error::kConnectionInterrupted:
            break; // the next message reconnects
        case Xpc::Error::kTerminationImminent:
            if (auto connection = inConnection.lock())
                connection->Cancel(); // "connection invalid" follows
            break;
        case Xpc::Error::kConnectionInvalid:
        case Xpc::Error::kOther:
            mConnected.store(false);
            break;
        }
        return;
    }
    std::string text;
    if (mCallback && inEvent.GetDictionary().GetData(kMessageKey, text))
        mCallback(text);
}

std::pair<IPCErrorCode, bool> XPCClient::EnsureConnected()
{
    if (mConnected.load())
        return {IPCErrorCode::NoError(), false};
    return {Connect(), true};
}

IPCErrorCode XPCClient::ReadyToSend(bool inEnsureConnected)
{
    if (mPendingReply.valid())
        return IPCErrorCode(IPCErrorCode::kBusy);
    if (inEnsureConnected)
        EnsureConnected();
    if (!mConnection)
        return IPCErrorCode(IPCErrorCode::kConnectionError);
    return IPCErrorCode::NoError();
}

Xpc::Dictionary XPCClient::MakeMessage(const std::string& inMessage) const
{
    Xpc::Dictionary message;
    message.SetString(kSourceKey, mName);
    message.SetData(kMessageKey, inMessage);
    return message;
}

IPCErrorCode XPCClient::Send(const std::string& inMessage, bool inEnsureConnected)
{
    IPCErrorCode ready = ReadyToSend(inEnsureConnected);
    if (ready.IsError())
        return ready;
    mConnection->SendMessage(MakeMessage(inMessage));
    return IPCErrorCode::NoError();
}

IPCErrorCode XPCClient::SendRequest(const std::string& inMessage, bool inEnsureConnected)
{
    IPCErrorCode ready = ReadyToSend(inEnsureConnected);
    if (ready.IsError())
        return ready;

    auto promise = std::make_shared<std::promise<IPCErrorCode>>();
    mReplyPromise = promise;
    mPendingReply = promise->get_future();
    mReplyText.clear();

    mConnection->SendMessageWithReply(MakeMessage(inMessage), [this, promise](const Xpc::Object& inReply) {
        IPCErrorCode result;
        if (inReply.IsError())
        {
            if (inReply.IsError(Xpc::Error::kConnectionInvalid) || inReply.IsError(Xpc::Error::kConnectionInterrupted))
                result = IPCErrorCode(IPCErrorCode::kConnectionError);
            else
                result = IPCErrorCode(IPCErrorCode::kXPCError);
        }
        else
        {
            std::string text;
            if (inReply.GetDictionary().GetData(kMessageKey, text))
                mReplyText = text;
        }
        // Written before the promise is kept; WaitReply reads it only after.
        promise->set_value(result);
    });
    return IPCErrorCode::NoError();
}

IPCErrorCode XPCClient::WaitReply(std::string& outReply)
{
    if (!mPendingReply.valid())
        return IPCErrorCode(IPCErrorCode::kNoPendingRequest);
    if (mTimeoutMs > 0)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(mTimeoutMs);
        if (mPendingReply.wait_until(deadline) != std::future_status::ready)
        {
            if (mConnection)
                mConnection->Cancel();
            // The handler still runs once; a reply it gets between the deadline and the cancellation
            // is too late and must not pass for a success.
            std::future<IPCErrorCode> pending = std::move(mPendingReply);
            pending.wait();
            // Cancelled for good: the next request builds a new connection instead of failing on this one.
            mConnected.store(false);
            return IPCErrorCode(IPCErrorCode::kConnectionError);
        }
    }
    std::future<IPCErrorCode> pending = std::move(mPendingReply);
    IPCErrorCode result = pending.get();
    outReply = mReplyText;
    return result;
}

} // namespace IPC
} // namespace Velmora
