#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/UnixSocket.h"

// A stand-in for the privileged install helper, for tests and scripts.
//
// It listens on a Unix-domain stream socket and speaks the frame format that both transports use
// (a 4-byte native-order length, then "key:value" lines): it reads "source:<client>\n",
// "reply:<1|0>\n" and "message:<text>" (the rest of the frame), answers a message that expects a
// reply with "source:<service>\nmessage:<reply>", and sends notifications as
// "source:<service>\nnotif:<text>". So one double serves:
// - the XPC layer (kind 0): listen on HelperDouble::XpcSocketPath("com.Velmora.InstallHelper"),
//   i.e. the service folder of platform/Xpc.h (point it at a temporary folder first with
//   Velmora::Platform::Xpc::SetServiceSocketFolder or UPDATER_XPC_SOCKET_DIR);
// - the socket client (kind 1): listen on HelperDouble::SocketClientPath(service), i.e.
//   "/tmp/Velmora." + service (use a unique service name per test).
//
// Replies are chosen by rules on the message's beginning: the longest matching prefix wins; among
// rules with the same prefix the earliest one that is not used up. Without a matching rule the
// default rule applies (initially: reply "unknown command"). A message that expects no reply
// ("reply:0") is logged and may drop the connection (kDrop) but is never answered.
// Several clients may connect one after another and at once; each is served on its own thread, so
// a delay holds only its own connection.
//
// Example:
//   testsupport::TempDir dir;
//   Velmora::Platform::Xpc::SetServiceSocketFolder(dir.Path());
//   testsupport::HelperDouble helper(testsupport::HelperDouble::XpcSocketPath("com.Velmora.InstallHelper"));
//   helper.SetReply("GETVERSION", "1.0.0");
//   helper.SetReply("INSTALL", "ok", 200);     // answers after 200 ms
//   ASSERT_TRUE(helper.Start());
//   ... run the code under test ...
//   EXPECT_EQ(helper.MessageTexts(), (std::vector<std::string>{"GETVERSION", "INSTALL ..."}));
//
// The same double as a program (another uid, end-to-end tests, scripts): tests/support/tools/
// helper_double.cpp, see its --help; HelperDoubleProcess below starts and stops it.
namespace testsupport {

class HelperDouble
{
public:
    enum class Action
    {
        kReply,               // answer mReply
        kNoReply,             // never answer; the connection stays open
        kDrop,                // close the connection without answering
        kReplyWithoutMessage, // answer a frame that has no "message" key ("source:<service>\n")
        kRaw                  // write mReply as it is (build frames with Frame(); anything goes)
    };

    struct Rule
    {
        std::string mPrefix; // "" matches every message
        Action mAction = Action::kReply;
        std::string mReply;                      // reply text, or the raw bytes of kRaw
        int mDelayMs = 0;                        // wait before acting (after the notifications)
        std::size_t mUntilOpen = 0;              // with a delay: act as soon as this many connections are open at once
        std::vector<std::string> mNotifications; // notifications sent first
        int mTimes = -1;                         // matches served before the rule is used up; -1 unlimited
    };

    struct Message
    {
        std::size_t mConnection = 0; // 1 for the first connection accepted, 2 for the next...
        std::string mSource;
        bool mReplyExpected = false;
        std::string mMessage;
        bool mMalformed = false; // the frame did not begin with "source:" (mRawText holds it)
        std::string mRawText;
    };

    explicit HelperDouble(std::string socketPath);
    ~HelperDouble(); // Stop()

    HelperDouble(const HelperDouble&) = delete;
    HelperDouble& operator=(const HelperDouble&) = delete;

    // Path the XPC layer connects to for this mach-service name (reads the service folder now).
    static std::string XpcSocketPath(const std::string& machServiceName);
    // Path the socket client connects to for this service ("/tmp/Velmora." + service, cut to 103).
    static std::string SocketClientPath(const std::string& service);

    // Binds and listens (a stale socket file at the path is replaced). False, with a reason, on failure.
    bool Start(std::string* error = nullptr);
    // Closes the listener and every connection, joins every thread, removes the socket file.
    void Stop();
    bool IsRunning() const { return mListen.IsOpen(); }
    const std::string& Path() const { return mPath; }

    // ---- replies (may be changed while running) ----
    void AddRule(const Rule& rule);
    void SetReply(const std::string& prefix, const std::string& reply, int delayMs = 0);
    void SetNoReply(const std::string& prefix);
    void SetDrop(const std::string& prefix);
    void SetDefaultRule(const Rule& rule);
    void ClearRules();
    // Silent: every connection is accepted and then never read nor answered (a helper that
    // hangs; a sender fills the socket and blocks). Applies to connections accepted afterwards.
    void SetSilent(bool silent) { mSilent.store(silent); }
    // Name sent as "source" in the frames of the double; default "InstallHelper".
    void SetServiceName(const std::string& name);
    // Appends one line per received message to this file: "source=<s> reply=<0|1> message=<text>"
    // with "\" written "\\" and a line feed "\n". The file is opened now (kept open). False on failure.
    bool SetLogFile(const std::string& path);

    // ---- actions on the open connections ----
    void Notify(const std::string& text);        // a notification to every open connection
    void SendRawToAll(const std::string& bytes); // bytes as they are
    // Bytes as they are to the connection of that number (Message::mConnection), when still open.
    void SendRawTo(std::size_t connection, const std::string& bytes);
    void DropConnections(); // closes every open connection (the peer sees it go)

    // ---- what happened ----
    std::vector<Message> Messages() const;
    std::vector<std::string> MessageTexts() const; // the "message" texts, in order
    std::size_t MessageCount() const;
    bool WaitForMessages(std::size_t count, int timeoutMs) const;
    void ClearMessages();
    std::size_t ConnectionsAccepted() const;
    std::size_t OpenConnections() const;
    std::size_t MaxOpenConnections() const; // most connections open at the same time
    bool WaitForConnections(std::size_t accepted, int timeoutMs) const;
    bool WaitForOpenAtMost(std::size_t open, int timeoutMs) const;

    // ---- frame helpers ----
    static std::string Frame(const std::string& text); // length bytes + text
    static std::string ReplyText(const std::string& service, const std::string& reply);
    static std::string NotificationText(const std::string& service, const std::string& text);
    // A rule that answers the prefix with the bytes as they are (kRaw).
    static Rule Raw(const std::string& prefix, const std::string& bytes);

private:
    struct Client;

    void AcceptLoop();
    void Admit(Velmora::Platform::Descriptor fd);
    void ClientLoop(const std::shared_ptr<Client>& client);
    // Silent: only the peer's leaving is watched. False when the connection must close.
    bool WaitWhileSilent(const std::shared_ptr<Client>& client);
    void ServeFrames(const std::shared_ptr<Client>& client);
    void Forget(const std::shared_ptr<Client>& client);
    std::list<std::shared_ptr<Client>> OpenClients() const;
    // False when the connection must close.
    bool Handle(const std::shared_ptr<Client>& client, const std::string& text);
    Rule Choose(const std::string& message);
    bool WriteTo(const std::shared_ptr<Client>& client, const std::string& bytes);
    void WriteLog(const Message& message);
    // With untilOpen above 0 the sleep ends early once that many connections are open.
    bool SleepUnlessStopping(int delayMs, std::size_t untilOpen = 0);

    std::string mPath;
    Velmora::Platform::Descriptor mListen;
    Velmora::Platform::WakePipe mStop; // written once, by Stop; never drained
    std::atomic<bool> mStopping{false};
    std::atomic<bool> mSilent{false};
    std::thread mAcceptThread;

    mutable std::mutex mLock;
    mutable std::condition_variable mChanged;
    std::vector<Rule> mRules;
    Rule mDefault;
    std::string mServiceName = "InstallHelper";
    std::vector<Message> mMessages;
    std::list<std::shared_ptr<Client>> mClients;
    std::size_t mAccepted = 0;
    std::size_t mOpen = 0;
    std::size_t mMaxOpen = 0;
    Velmora::Platform::Descriptor mLogFd;
    std::mutex mLogLock;
};

// Path of the helper_double program: $UPDATER_HELPER_DOUBLE when set, else "helper_double" beside
// the running executable (the test programs and the tools are built into the same folder).
std::string HelperDoubleProgramPath();

// Runs the helper_double program as a child process.
class HelperDoubleProcess
{
public:
    HelperDoubleProcess() = default;
    ~HelperDoubleProcess(); // Stop()
    HelperDoubleProcess(const HelperDoubleProcess&) = delete;
    HelperDoubleProcess& operator=(const HelperDoubleProcess&) = delete;

    // Starts the program with these arguments and waits until it reports "ready" (it listens then).
    bool Start(const std::vector<std::string>& arguments, std::string* error = nullptr, int timeoutMs = 10000);
    // SIGTERM, then SIGKILL after 3 s; waits for the child.
    void Stop();
    pid_t Pid() const { return mPid; }
    // The exit status after Stop (or -1).
    int ExitStatus() const { return mExitStatus; }

private:
    pid_t mPid = -1;
    int mExitStatus = -1;
};

} // namespace testsupport
