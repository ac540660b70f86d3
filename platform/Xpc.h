#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// A small stand-in for the macOS XPC connection interface, carried over a Unix-domain stream socket.
//
// A mach service "com.Velmora.X" is a socket named after the service in the service folder
// ("/var/run/" by default; SetServiceSocketFolder or the environment variable UPDATER_XPC_SOCKET_DIR
// point it elsewhere, the setter winning). What a connection gives:
// - creating it never contacts the service; a missing service shows up as the "connection
//   invalid" error once the first message is sent. It fails (no connection) only when the process
//   cannot make the descriptors of the connection's own wake-up;
// - every handler runs on the connection's own serial thread, never on the caller's;
// - every reply handler is called exactly once, with the reply dictionary or an error;
// - after Cancel the event handler and then every outstanding reply handler get "connection
//   invalid" promptly; a message sent on a cancelled (or invalid) connection fails the same way;
// - when the peer goes away, the event handler and then the outstanding reply handlers get
//   "connection interrupted", and the next message reconnects;
// - a message from the service that is not a reply goes to the event handler;
// - a privileged connection (kMachServicePrivileged) accepts only a root-owned peer (SO_PEERCRED
//   uid 0); any other peer makes the connection invalid.
//
// Wire format, both ways: a frame of a 4-byte length (unsigned, native byte order, not counting
// itself) and a text of "key:value" lines. The first key is "source"; the keys "message" and
// "notif" take the rest of the frame as their value (it may hold line feeds), so they come last.
// A message to the service is "source:<string>\nreply:<1|0>\n", any further string keys, then
// "message:<data>" when the dictionary has that data. A frame from the service whose last key is
// "notif" is an unsolicited message (its value becomes the data "message"); any other frame answers
// the oldest message that waits for a reply, or, when none waits, is an unsolicited message too.
// A reply frame that cannot be decoded gives its reply handler the error kOther and drops the link
// (as if the peer went away), since a reply that follows it could answer another message. Frames
// above kMaxFrameLength drop the link too.
namespace Velmora {
namespace Platform {
namespace Xpc {

// Flag of CreateMachServiceConnection: the service belongs to the system domain (root-owned).
constexpr std::uint64_t kMachServicePrivileged = 2;

// Largest frame text accepted from a peer.
constexpr std::uint32_t kMaxFrameLength = 16u * 1024u * 1024u;

// Environment variable that moves the service folder.
extern const char* const kSocketFolderVariable; // "UPDATER_XPC_SOCKET_DIR"

// Folder holding the service sockets, ending in "/": the override, else the environment variable,
// else "/var/run/".
std::string GetServiceSocketFolder();
// Sets the override (a "/" is added when missing); an empty text drops it.
void SetServiceSocketFolder(const std::string& inFolder);
// Socket path of a mach service name: the folder followed by the name.
std::string GetServiceSocketPath(const std::string& inServiceName);

// The uid of the process at the other end of a connected Unix socket. False when it cannot be read.
bool GetPeerUid(int inSocket, uid_t& outUid);
// Whether a peer of this uid may serve a connection: a privileged connection needs root (uid 0),
// an unprivileged one accepts any peer.
bool IsPeerAllowed(uid_t inPeerUid, bool inPrivileged);

// A dictionary of string and data values.
class Dictionary
{
public:
    void SetString(const std::string& inKey, const std::string& inValue);
    void SetData(const std::string& inKey, const void* inBytes, std::size_t inLength);
    void SetData(const std::string& inKey, const std::string& inBytes);

    // False when the key is missing or holds the other type.
    bool GetString(const std::string& inKey, std::string& outValue) const;
    bool GetData(const std::string& inKey, std::string& outBytes) const;

    bool Contains(const std::string& inKey) const;
    std::size_t Size() const { return mValues.size(); }

private:
    struct Value
    {
        bool mIsData = false;
        std::string mBytes;
    };
    std::map<std::string, Value> mValues;

    friend class Codec;
};

enum class Error
{
    kConnectionInvalid,     // cancelled, service missing, peer not allowed
    kConnectionInterrupted, // the peer went away; the next message reconnects
    kTerminationImminent,   // kept for completeness; this layer does not raise it
    kOther                  // a reply that could not be decoded
};

const char* ErrorName(Error inError);

// What a handler receives: a dictionary or an error.
class Object
{
public:
    static Object MakeDictionary(Dictionary inDictionary);
    static Object MakeError(Error inError);

    bool IsError() const { return mIsError; }
    bool IsError(Error inError) const { return mIsError && mError == inError; }
    Error GetError() const { return mError; }
    const Dictionary& GetDictionary() const { return mDictionary; }

private:
    bool mIsError = false;
    Error mError = Error::kOther;
    Dictionary mDictionary;
};

using Handler = std::function<void(const Object&)>;

// Encoding of dictionaries to frame texts and back (the service side of the test double uses it too).
class Codec
{
public:
    // Frame text of a message to the service.
    static std::string EncodeMessage(const Dictionary& inMessage, bool inReplyExpected);
    // Decodes a frame text from the service. False when it does not follow the format;
    // outIsNotification tells a "notif" frame.
    static bool DecodeFromService(const std::string& inText, Dictionary& outDictionary, bool& outIsNotification);
    // Length bytes followed by the text.
    static std::string Frame(const std::string& inText);

    enum class Walk
    {
        kComplete, // every line was read
        kStopped,  // a line without ":" ended the walk after the first key
        kInvalid   // empty, or the first line is not a "source" key
    };
    using LineVisitor = std::function<void(const std::string& inKey, const std::string& inValue, bool inIsRest)>;
    // Walks the "key:value" lines of a frame text, the first key being "source". A key of
    // inRestKeys takes the rest of the text as its value (line feeds too) and ends the walk.
    static Walk WalkLines(const std::string& inText, const std::vector<std::string>& inRestKeys,
                          const LineVisitor& inVisit);
};

class Connection
{
public:
    // Contacts nothing; inFlags is 0 or kMachServicePrivileged. Null when the connection's wake
    // pipe cannot be made (descriptor table full).
    static std::shared_ptr<Connection> CreateMachServiceConnection(const std::string& inName, std::uint64_t inFlags);

    // Cancels (when not done yet) and waits for the connection's thread; every outstanding
    // handler has then been called.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Must be set before Resume.
    void SetEventHandler(Handler inHandler);
    // Messages sent before Resume wait for it.
    void Resume();
    // Asynchronous and idempotent; safe from a handler.
    void Cancel();

    void SendMessage(const Dictionary& inMessage);
    void SendMessageWithReply(const Dictionary& inMessage, Handler inReplyHandler);

    const std::string& GetName() const;
    bool IsPrivileged() const;
    // The thread that runs every handler of this connection: a handler that waits for another
    // handler of it waits for good.
    std::thread::id GetHandlerThread() const;

    struct Impl;

private:
    explicit Connection(std::shared_ptr<Impl> inImpl);
    std::shared_ptr<Impl> mImpl;
};

} // namespace Xpc
} // namespace Platform
} // namespace Velmora
