#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "ipc/IMessageClient.h"
#include "platform/UnixSocket.h"

namespace Velmora {
namespace IPC {

// Transport of kind 1: a Unix-domain stream socket at "/tmp/Velmora." + service (cut to 103
// characters), served by a worker thread of its own so that notifications arrive while the caller
// is idle. Frames: a 4-byte native-order length, then "source:<name>\nreply:<1|0>\nmessage:<text>";
// from the service "source..." [,"reply:<1|0>"], then "notif:<text>" or "message:<text>".
// Time-out (ms): bounds a send, the rest of a started frame and the wait for a reply (every frame
// read during it too); 0 means no wait (one 50 ms wait for a send, one receive pass for a reply).
// A reply that does not come in time answers 3, an unreadable frame in its place 6; either closes
// the socket, so that the reply cannot answer a later request. Notifications reach the callback,
// in order, on the worker with no lock of the client held, so a callback may call the client:
// those that come during a reply wait are kept (up to kMaxFrameLength bytes, at which the wait
// ends as if timed out) and handed on after it, a bounded number a turn. A client that is being
// destroyed ends any wait at once with 4, also under a flood of notifications: the worker holds
// the state lock only while it serves a request, and reads notifications that come meanwhile
// under the socket lock, a bounded number a turn, looking at the stop flag, a close and a
// request between frames. The peer must run as root (privileged client) or as root or this user.
class SocketClient : public IMessageClient
{
public:
    static constexpr std::size_t kMaxSocketPathLength = 103;
    static constexpr std::uint32_t kMaxFrameLength = 16u * 1024u * 1024u;

    SocketClient(const std::string& inName, const std::string& inService, NotificationCallback inCallback,
                 std::uint32_t inTimeoutMs, bool inConnectNow, bool inPrivileged = false);
    ~SocketClient() override;

    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    IPCErrorCode Send(const std::string& inMessage, bool inEnsureConnected) override;
    IPCErrorCode SendRequest(const std::string& inMessage, bool inEnsureConnected) override;
    IPCErrorCode WaitReply(std::string& outReply) override;
    std::pair<IPCErrorCode, bool> EnsureConnected() override;
    IPCErrorCode Connect() override;

    std::string GetSocketPath() const { return MakeSocketPath(mService); }

    // "/tmp/Velmora." + service, cut to kMaxSocketPathLength characters.
    static std::string MakeSocketPath(const std::string& inService);
    // A privileged client accepts only root; another accepts root and its own user.
    static bool IsPeerAllowed(uid_t inPeerUid, uid_t inOwnUid, bool inPrivileged);
    // Parses the text of a frame from the service: code 0 with the notification flag and the
    // text, or code 6.
    static IPCErrorCode ParseFrameText(const std::string& inText, bool& outNotification, std::string& outText);

private:
    struct Request
    {
        std::string mName;
        std::string mMessage;
        bool mWantsReply = false;
        std::promise<IPCErrorCode> mPromise;
    };

    // What one receive pass brought.
    struct Incoming
    {
        IPCErrorCode mCode;
        bool mReceived = false; // a whole frame was read and parsed
        bool mNotification = false;
        std::string mText;
    };

    // Frames of notifications taken in one turn of the worker, so that a flooding peer still lets it
    // see requests and the stop flag.
    static constexpr int kFramesPerTurn = 32;

    IPCErrorCode ConnectLocked();
    void CloseSocket();
    // CloseSocket, or a plain close by the worker that already holds the socket lock.
    void DropSocket(bool inSocketLockHeld);
    // Empties the wake pipe; true when the client is stopping.
    bool WokenToStop();
    static constexpr int kWaitMs = 50;

    // 1 when the first descriptor is ready (writable in write mode, else readable), 2 when the
    // second is readable, 0 neither (inLimitMs at most).
    int WaitOn(int inFirst, int inSecond, bool inWrite, int inLimitMs = kWaitMs);
    // kWaitMs, or less when the deadline comes sooner (0 once it has passed).
    static int WaitLimitMs(std::chrono::steady_clock::time_point inDeadline);
    // kBusy while a request is pending; with inEnsureConnected, the failed connection check.
    IPCErrorCode ReadyToQueue(bool inEnsureConnected);
    bool TimedOut(std::chrono::steady_clock::time_point inStart) const;
    std::chrono::steady_clock::time_point Deadline(std::chrono::steady_clock::time_point inStart) const;
    void Queue(const std::string& inMessage, bool inWantsReply);
    IPCErrorCode SendFrame(const std::string& inText);
    // Nothing received (no error) when no frame had begun; 3 when a frame begun is not whole by
    // the deadline. With the socket lock held, a thread waiting to close the socket ends the wait
    // for the rest of a frame.
    Incoming ReceiveFrame(std::chrono::steady_clock::time_point inDeadline, bool inSocketLockHeld);
    void Serve(Request& ioRequest);
    IPCErrorCode AwaitReply();
    // Serves a queued request under the state lock; false when there is no socket.
    bool ServeRequest();
    // What a kept notification counts against kMaxFrameLength.
    static std::size_t BacklogCost(const std::string& inText);
    // A reply wait takes no more notifications once those kept weigh a frame of the largest size.
    bool BacklogFull() const;
    // Hands at most kFramesPerTurn kept notifications to the callback, with no lock held; true
    // when some are left (a stopping worker drops them).
    bool DeliverBacklog();
    // Stop, a close or a request ends a run of notification frames.
    bool MustStopReading() const;
    // Under the socket lock only: waits for the socket or the wake pipe, then takes at most
    // kFramesPerTurn notification frames and hands them to the callback after letting go.
    void ReceiveNotifications();
    void Run();

    Platform::Descriptor mSocket;
    Platform::WakePipe mWake;
    std::uint32_t mTimeoutMs;
    NotificationCallback mCallback;
    bool mPrivileged;
    Request mRequest;
    std::atomic<bool> mRequestPending{false};
    std::string mReplyText;
    std::atomic<bool> mStop{false};
    std::future<IPCErrorCode> mPendingResult;
    std::thread mWorker;
    std::mutex mStateLock;
    // Notifications taken during reply waits and not yet handed on; the worker's alone.
    std::deque<std::string> mBacklog;
    std::size_t mBacklogBytes = 0;
    std::mutex mSocketLock;
    std::atomic<bool> mClosing{false};
};

} // namespace IPC
} // namespace Velmora
