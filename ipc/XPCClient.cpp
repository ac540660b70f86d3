#include "ipc/XPCClient.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace Velmora {
namespace IPC {

namespace Xpc = Platform::Xpc;

namespace {

// The notification callback that runs on this thread, if any.
thread_local const void* tRunningCallback = nullptr;

class RunningCallback
{
public:
    explicit RunningCallback(const void* inCallback) : mOuter(tRunningCallback) { tRunningCallback = inCallback; }
    ~RunningCallback() { tRunningCallback = mOuter; }
    RunningCallback(const RunningCallback&) = delete;
    RunningCallback& operator=(const RunningCallback&) = delete;

private:
    const void* mOuter;
};

bool OnThread(std::thread::id inThread)
{
    return inThread == std::this_thread::get_id();
}

} // namespace

struct XPCClient::Link
{
    // Cleared by the event handler when the connection becomes invalid, or when a reply wait gave it up.
    std::atomic<bool> mConnected{true};
    // The client has let the connection go: what it still brings reaches no callback.
    std::atomic<bool> mDropped{false};
};

struct XPCClient::Call
{
    std::promise<IPCErrorCode> mPromise;
    // Waited for by the one that collects the call.
    std::future<IPCErrorCode> mResult;
    // Written by the reply handler before it keeps the promise.
    std::string mReply;
    std::weak_ptr<Xpc::Connection> mConnection;
    std::shared_ptr<Link> mLink;
    std::thread::id mHandlerThread;
    bool mFromCallback = false;
    // A WaitReply waits for it (under the client's lock).
    bool mCollecting = false;
};

XPCClient::XPCClient(const std::string& inName, const std::string& inService, NotificationCallback inCallback,
                     std::uint32_t inTimeoutMs, bool inPrivileged, bool inConnectNow)
    : IMessageClient(inName, inService), mTimeoutMs(inTimeoutMs), mPrivileged(inPrivileged),
      mCallback(std::make_shared<const NotificationCallback>(std::move(inCallback)))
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

bool XPCClient::InCallback() const
{
    return tRunningCallback == mCallback.get();
}

void XPCClient::Release(std::shared_ptr<Xpc::Connection> inConnection, const std::shared_ptr<Link>& inLink,
                        const std::shared_ptr<Call>& inCall)
{
    if (!inConnection)
        return;
    const bool ownThread = OnThread(inConnection->GetHandlerThread());
    inLink->mDropped.store(true);
    const bool connected = inLink->mConnected.load();
    inConnection->Cancel();
    if (connected && !ownThread)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // After the cancellation the reply handler answers with "connection invalid", on the
    // connection's thread: this one, when a handler lets the connection go, which must not wait.
    if (inCall && !OnThread(inCall->mHandlerThread))
        inCall->mResult.wait();
    for (int i = 0; i < 10 && !ownThread && inLink->mConnected.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Releasing waits for the connection's thread, so no handler of it runs after this; on that
    // thread, it ends once the handler has returned.
    inConnection.reset();
}

void XPCClient::Disconnect()
{
    std::shared_ptr<Xpc::Connection> connection;
    std::shared_ptr<Link> link;
    std::shared_ptr<Call> call;
    {
        std::lock_guard<std::mutex> lock(mLock);
        connection = std::move(mConnection);
        link = std::move(mLink);
        // A call that a WaitReply collects is that caller's to end.
        if (mCall && !mCall->mCollecting)
            call = std::move(mCall);
    }
    Release(std::move(connection), link, call);
}

IPCErrorCode XPCClient::Connect()
{
    Disconnect();
    auto link = std::make_shared<Link>();
    std::shared_ptr<Xpc::Connection> connection = Xpc::Connection::CreateMachServiceConnection(
        GetMachServiceName(), mPrivileged ? Xpc::kMachServicePrivileged : 0);
    if (!connection)
        return IPCErrorCode(IPCErrorCode::kConnectionError);
    std::weak_ptr<Xpc::Connection> weak = connection;
    std::shared_ptr<const NotificationCallback> callback = mCallback;
    // The handler holds what it uses: it may run after the client has gone.
    connection->SetEventHandler(
        [link, callback, weak](const Xpc::Object& inEvent) { OnEvent(*link, *callback, weak, inEvent); });
    connection->Resume();

    std::shared_ptr<Xpc::Connection> replaced;
    std::shared_ptr<Link> replacedLink;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Another thread may have connected meanwhile: the last connection made is the one kept.
        replaced = std::move(mConnection);
        replacedLink = std::move(mLink);
        mConnection = std::move(connection);
        mLink = std::move(link);
    }
    Release(std::move(replaced), replacedLink, nullptr);
    return IPCErrorCode::NoError();
}

void XPCClient::OnEvent(Link& ioLink, const NotificationCallback& inCallback,
                        const std::weak_ptr<Xpc::Connection>& inConnection, const Xpc::Object& inEvent)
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
            ioLink.mConnected.store(false);
            break;
        }
        return;
    }
    std::string text;
    if (ioLink.mDropped.load() || !inCallback || !inEvent.GetDictionary().GetData(kMessageKey, text))
        return;
    RunningCallback running(&inCallback);
    inCallback(text);
}

std::pair<IPCErrorCode, bool> XPCClient::EnsureConnected()
{
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mLink && mLink->mConnected.load())
            return {IPCErrorCode::NoError(), false};
    }
    return {Connect(), true};
}

IPCErrorCode XPCClient::ReadyToSend(bool inEnsureConnected)
{
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mCall)
            return IPCErrorCode(IPCErrorCode::kBusy);
    }
    if (inEnsureConnected)
        EnsureConnected();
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
    // Checked again: the connection check let the lock go.
    std::lock_guard<std::mutex> lock(mLock);
    if (mCall)
        return IPCErrorCode(IPCErrorCode::kBusy);
    if (!mConnection)
        return IPCErrorCode(IPCErrorCode::kConnectionError);
    mConnection->SendMessage(MakeMessage(inMessage));
    return IPCErrorCode::NoError();
}

IPCErrorCode XPCClient::SendRequest(const std::string& inMessage, bool inEnsureConnected)
{
    IPCErrorCode ready = ReadyToSend(inEnsureConnected);
    if (ready.IsError())
        return ready;
    std::lock_guard<std::mutex> lock(mLock);
    if (mCall)
        return IPCErrorCode(IPCErrorCode::kBusy);
    if (!mConnection)
        return IPCErrorCode(IPCErrorCode::kConnectionError);

    auto call = std::make_shared<Call>();
    call->mResult = call->mPromise.get_future();
    call->mConnection = mConnection;
    call->mLink = mLink;
    call->mHandlerThread = mConnection->GetHandlerThread();
    call->mFromCallback = InCallback();
    mCall = call;
    // Sending only queues the message: no handler runs under the lock.
    mConnection->SendMessageWithReply(MakeMessage(inMessage), [call](const Xpc::Object& inReply) {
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
            inReply.GetDictionary().GetData(kMessageKey, call->mReply);
        }
        call->mPromise.set_value(result);
    });
    return IPCErrorCode::NoError();
}

IPCErrorCode XPCClient::Collect(Call& ioCall, std::string& outReply)
{
    // Cancelled for good: the next request builds a new connection instead of failing on this one.
    const auto giveUp = [&ioCall] {
        if (auto connection = ioCall.mConnection.lock())
            connection->Cancel();
        ioCall.mLink->mConnected.store(false);
    };
    if (OnThread(ioCall.mHandlerThread) &&
        ioCall.mResult.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    {
        // Its reply can only be handed over once this handler has returned.
        giveUp();
        return IPCErrorCode(IPCErrorCode::kConnectionError);
    }
    if (mTimeoutMs > 0)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(mTimeoutMs);
        if (ioCall.mResult.wait_until(deadline) != std::future_status::ready)
        {
            if (auto connection = ioCall.mConnection.lock())
                connection->Cancel();
            // The handler still runs once; a reply it gets between the deadline and the cancellation
            // is too late and must not pass for a success.
            ioCall.mResult.wait();
            giveUp();
            return IPCErrorCode(IPCErrorCode::kConnectionError);
        }
    }
    IPCErrorCode result = ioCall.mResult.get();
    outReply = ioCall.mReply;
    return result;
}

IPCErrorCode XPCClient::WaitReply(std::string& outReply)
{
    std::shared_ptr<Call> call;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (!mCall)
            return IPCErrorCode(IPCErrorCode::kNoPendingRequest);
        // Another caller's request, or one that is already waited for.
        if (mCall->mCollecting || mCall->mFromCallback != InCallback())
            return IPCErrorCode(IPCErrorCode::kBusy);
        call = mCall;
        call->mCollecting = true;
    }
    const IPCErrorCode result = Collect(*call, outReply);
    std::lock_guard<std::mutex> lock(mLock);
    if (mCall == call)
        mCall.reset();
    return result;
}

} // namespace IPC
} // namespace Velmora
