#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "ipc/IMessageClient.h"

namespace Velmora {
namespace IPC {

// Transport of kind 1: a Unix-domain stream socket at "/tmp/Velmora." + service (cut to 103
// characters), served by a worker thread of its own so that notifications arrive while the caller
// is idle. Frames: a 4-byte native-order length, then "source:<name>\nreply:<1|0>\nmessage:<text>";
// from the service "source..." [,"reply:<1|0>"], then "notif:<text>" or "message:<text>".
// Time-out (ms): bounds a send, the rest of a started frame and the wait for a reply (every frame
// read during it too); 0 means no wait (one 50 ms wait for a send, one receive pass for a reply).
// A reply that does not come in time answers 3, an unreadable frame in its place 6; either closes
// the socket, so that the reply cannot answer a later request. A request that gets no reply leaves
// WaitReply's text empty. Notifications reach the callback, in order, on the worker with no lock of
// the client held: those that come during a reply wait are kept (up to kMaxFrameLength bytes, at
// which the wait ends as if timed out) and handed on after it, a bounded number a turn. A client
// that is being destroyed ends any wait at once with 4, also under a flood of notifications: the
// worker holds the state lock only while it serves a request, and reads notifications that come
// meanwhile under the socket lock, a bounded number a turn, looking at the stop flag, a close and a
// request between frames. The peer must run as root (privileged client) or as root or this user.
//
// The callback may call the client. Each call does what it does elsewhere (the worker serves a
// request of the callback's itself, within the callback), except that one request is outstanding
// at a time, whoever sent it: Send and SendRequest answer 4 while any request is outstanding, and
// WaitReply answers 4 for a request sent from outside the callback, or sent from the callback and
// waited for outside it, or that another thread waits for already. The callback may destroy the
// client: the worker then calls no callback again and ends once the callback has returned. As for
// any object, nobody may destroy the client while another thread is inside one of its calls.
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
    // The socket, the requests and the worker thread: shared by the client and the thread, so that
    // a client destroyed from its own callback leaves the thread what it needs to end.
    class Worker;
    std::shared_ptr<Worker> mWorker;
};

} // namespace IPC
} // namespace Velmora
