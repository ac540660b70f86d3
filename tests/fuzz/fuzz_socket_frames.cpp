// The socket client's frames as SocketClient reads them: a request is sent to a service of this
// process's own, which answers with the input's bytes and closes. The reply, the notifications
// and the outcome must be what the frame format gives: 4-byte native-order lengths (0: nothing,
// above the limit: malformed, cut short: connection error), then texts read by ParseFrameText.

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "FuzzSupport.h"
#include "ipc/SocketClient.h"
#include "platform/UnixSocket.h"

using namespace Velmora;
using IPC::IPCErrorCode;

namespace {

// The request every run sends; the service records what arrives, so the run can check that the
// client wrapped it as "source:fuzz\nreply:1\nmessage:GETVERSION".
const std::string kRequest = "GETVERSION";

// Listens on the socket path that SocketClient derives from the given name and serves one
// connection at a time on its own thread: it reads one request frame, records it, answers with the
// current answer text and closes. mAnswer and mRequest are shared between that thread and the
// fuzzing thread, so every access to them takes mMutex.
class Service
{
public:
    explicit Service(const std::string& inName) : mPath(IPC::SocketClient::MakeSocketPath(inName))
    {
        std::string failed;
        mListener = Platform::ListenUnixSocket(mPath, 4, failed);
        FUZZ_CHECK(mListener.IsOpen());
        // The thread starts only after the listener is open, so Serve always accepts on a valid
        // descriptor.
        mThread = std::thread([this] { Serve(); });
    }
    ~Service()
    {
        ::shutdown(mListener.Get(), SHUT_RDWR);
        if (mThread.joinable())
            mThread.join();
        ::unlink(mPath.c_str());
    }
    void SetAnswer(const std::string& inAnswer)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mAnswer = inAnswer;
    }
    std::string GetLastRequest()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequest;
    }

private:
    // The request is read with a 1 MiB frame limit until TakeFrame yields something other than
    // kNeedMore or a receive fails; a client that stops early still gets whatever request text
    // TakeFrame left recorded and answered.
    void Serve()
    {
        for (;;)
        {
            const int client = ::accept4(mListener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            Platform::FrameReader reader(1u << 20);
            std::string request;
            while (reader.TakeFrame(request) == Platform::FrameReader::Next::kNeedMore)
            {
                if (!reader.ReceiveOnce(client))
                    break;
            }
            std::string answer;
            {
                // The request is recorded before any answer byte is written, so once the client
                // has heard back or seen the close, GetLastRequest already holds it.
                std::lock_guard<std::mutex> lock(mMutex);
                mRequest = request;
                answer = mAnswer;
            }
            fuzzsupport::AnswerAndClose(client, answer);
        }
    }

    std::string mPath;
    Platform::Descriptor mListener;
    std::mutex mMutex;
    std::string mAnswer;
    std::string mRequest;
    std::thread mThread;
};

// The result the frame format predicts for a stream: the error code, the reply text and the
// notifications that came before the reply.
struct Outcome
{
    IPCErrorCode mCode;
    std::string mReply;
    std::vector<std::string> mNotifications;
};

// What the format makes of the stream, the service closing after it.
Outcome Expected(const std::string& inStream)
{
    Outcome outcome;
    std::size_t position = 0;
    for (;;)
    {
        // Fewer than four bytes left means the stream ends without a reply; as the service then
        // closes, the client sees a dropped connection. An empty stream, or one holding only a
        // zero length header, ends here.
        if (inStream.size() - position < 4)
        {
            outcome.mCode = IPCErrorCode(IPCErrorCode::kConnectionError);
            return outcome;
        }
        std::uint32_t length = 0;
        // The length is copied in host byte order, as the format sends it.
        std::memcpy(&length, inStream.data() + position, 4);
        position += 4;
        if (length == 0)
            continue;
        // The limit is checked before the body is, so an oversized header alone is a malformed
        // message even in a stream that is cut short.
        if (length > IPC::SocketClient::kMaxFrameLength)
        {
            outcome.mCode = IPCErrorCode(IPCErrorCode::kMalformedMessage);
            return outcome;
        }
        // For example, a header of 10 with 6 bytes after it means the connection closed mid-frame.
        if (inStream.size() - position < length)
        {
            outcome.mCode = IPCErrorCode(IPCErrorCode::kConnectionError);
            return outcome;
        }
        bool notification = false;
        std::string text;
        const IPCErrorCode parsed =
            IPC::SocketClient::ParseFrameText(inStream.substr(position, length), notification, text);
        position += length;
        if (parsed.IsError())
        {
            outcome.mCode = parsed;
            return outcome;
        }
        // The first frame that is not a notification is the reply; nothing after it changes the
        // outcome.
        if (!notification)
        {
            outcome.mReply = text;
            return outcome;
        }
        outcome.mNotifications.push_back(text);
    }
}

Service& TheService()
{
    // One service per process, kept across runs; the name carries the process id so fuzzing
    // processes side by side get separate sockets, and the client below builds the same name.
    static Service service("fuzz-frames-" + std::to_string(::getpid()));
    return service;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize)
{
    const std::string stream = fuzzsupport::AsText(inData, inSize);
    Service& service = TheService();
    // Set before the client connects, so the service answers with this run's stream.
    service.SetAnswer(stream);
    const Outcome expected = Expected(stream);

    std::mutex mutex;
    std::vector<std::string> notifications;
    std::string reply;
    IPCErrorCode code;
    {
        // Scoped so that the client is destroyed, closing its connection, before the outcome is
        // checked.
        IPC::SocketClient client(
            "fuzz", "fuzz-frames-" + std::to_string(::getpid()),
            [&](const std::string& inText) {
                std::lock_guard<std::mutex> lock(mutex);
                notifications.push_back(inText);
            },
            5000, false);
        // Sending cannot depend on the input, because the service reads the request before it
        // answers.
        code = client.SendRequest(kRequest, true);
        FUZZ_CHECK(!code.IsError());
        code = client.WaitReply(reply);
    }
    FUZZ_CHECK(service.GetLastRequest() == "source:fuzz\nreply:1\nmessage:" + kRequest);
    FUZZ_CHECK(code == expected.mCode);
    // A request that got no reply has none.
    FUZZ_CHECK(reply == (code.IsError() ? std::string() : expected.mReply));
    // The notifications before the reply, in order (later ones may follow it).
    std::lock_guard<std::mutex> lock(mutex);
    // The size is checked first so that std::equal never reads past the end of the received
    // notifications.
    FUZZ_CHECK(notifications.size() >= expected.mNotifications.size());
    FUZZ_CHECK(std::equal(expected.mNotifications.begin(), expected.mNotifications.end(), notifications.begin()));
    return 0;
}
