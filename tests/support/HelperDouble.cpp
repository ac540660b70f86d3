/*
 * Runs a fake helper inside the test process. It is a Unix socket server that accepts connections
 * on its own thread and gives each connection a thread that reads framed text, records every
 * message in memory and optionally in a log file, and answers according to prefix rules set by the
 * test. Rules, messages, counters and the service name sit under mLock, and mChanged is notified
 * on each change so test threads can wait for messages or connection counts. Start must come
 * before any traffic. Stop wakes every thread through the stop pipe, shuts client sockets down,
 * joins the threads and removes the socket path. The file also runs the separate helper_double
 * program as a child process and waits for it to print "ready".
 */
#include "support/HelperDouble.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ipc/SocketClient.h"
#include "platform/Xpc.h"

namespace testsupport {

using Velmora::Platform::Descriptor;

namespace {

// Upper bound handed to the frame reader for a single incoming frame (16 MiB).
constexpr std::uint32_t kMaxFrame = 16u * 1024u * 1024u;

// Keeps each log entry on one line: a newline becomes backslash-n and a backslash is doubled, so a
// real backslash followed by n (two characters) is logged as three characters and stays distinct
// from an escaped newline.
std::string Escape(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Splits a client frame: "source:<s>\nreply:<r>\n...message:<rest>".
bool ParseClientText(const std::string& text, HelperDouble::Message& message)
{
    using Velmora::Platform::Xpc::Codec;
    // "message" is the rest key: as the frame layout above shows, it comes last and its value is
    // taken whole, so the body may itself contain newlines and colons.
    static const std::vector<std::string> kRestKeys{"message"};
    const Codec::Walk walk =
        Codec::WalkLines(text, kRestKeys, [&](const std::string& key, const std::string& value, bool isRest) {
            // Unknown keys are ignored, and a reply is expected only when the value is exactly
            // "1".
            if (isRest)
                message.mMessage = value;
            else if (key == "source")
                message.mSource = value;
            else if (key == "reply")
                message.mReplyExpected = value == "1";
        });
    // Only kInvalid counts as malformed; a walk with missing keys still yields a message whose
    // absent fields keep their defaults.
    return walk != Codec::Walk::kInvalid;
}

// Waits for the program's "ready" on its output; false at its end or after the time-out.
bool WaitForReady(int fd, int timeoutMs, std::string& output)
{
    // The deadline is fixed once, so many short reads cannot stretch the total wait past
    // timeoutMs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready{fd, POLLIN, 0};
        int got = ::poll(&ready, 1, static_cast<int>(left.count()));
        // An interrupted poll retries with the remaining time recomputed from the deadline.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        char chunk[256];
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        // A read of zero means the program closed its output or exited before saying ready.
        if (n <= 0)
            return false;
        output.append(chunk, static_cast<std::size_t>(n));
        // Searches all accumulated output, so a "ready" split across two reads still matches; the
        // text is also handed back for the caller's error message.
        if (output.find("ready") != std::string::npos)
            return true;
    }
}

} // namespace

// Shared by the mClients list and its own thread, so it outlives whichever finishes first.
struct HelperDouble::Client
{
    Descriptor mFd;
    std::size_t mNumber = 0;
    std::thread mThread;
    std::mutex mWriteLock; // held while writing; the descriptor is not closed meanwhile
    std::mutex mFdLock;    // held to shut the descriptor down or close it
    // Cleared by Forget so WriteTo refuses a connection that is being torn down.
    std::atomic<bool> mOpen{true};

    // Shutting down rather than closing wakes this client's thread and any blocked writer, while
    // the descriptor number stays reserved until Forget resets it under both locks.
    void ShutDown()
    {
        std::lock_guard<std::mutex> lock(mFdLock);
        if (mFd.IsOpen())
            ::shutdown(mFd.Get(), SHUT_RDWR);
    }
};

HelperDouble::HelperDouble(std::string socketPath) : mPath(std::move(socketPath))
{
    // Anything no rule matches gets the reply "unknown command".
    mDefault.mAction = Action::kReply;
    mDefault.mReply = "unknown command";
}

HelperDouble::~HelperDouble()
{
    Stop();
}

std::string HelperDouble::XpcSocketPath(const std::string& machServiceName)
{
    return Velmora::Platform::Xpc::GetServiceSocketPath(machServiceName);
}

std::string HelperDouble::SocketClientPath(const std::string& service)
{
    return Velmora::IPC::SocketClient::MakeSocketPath(service);
}

std::string HelperDouble::Frame(const std::string& text)
{
    return Velmora::Platform::EncodeFrame(text);
}

std::string HelperDouble::ReplyText(const std::string& service, const std::string& reply)
{
    return "source:" + service + "\nmessage:" + reply;
}

HelperDouble::Rule HelperDouble::Raw(const std::string& prefix, const std::string& bytes)
{
    Rule rule;
    rule.mPrefix = prefix;
    rule.mAction = Action::kRaw;
    rule.mReply = bytes;
    return rule;
}

std::string HelperDouble::NotificationText(const std::string& service, const std::string& text)
{
    return "source:" + service + "\nnotif:" + text;
}

// Calling Start again while already listening succeeds without doing anything; on a failed step
// the lambda reports it with errno's text and closes the listening socket.
bool HelperDouble::Start(std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error != nullptr)
            *error = why + ": " + std::strerror(errno);
        mListen.Reset();
        return false;
    };
    if (mListen.IsOpen())
        return true;
    std::string failedStep;
    mListen = Velmora::Platform::ListenUnixSocket(mPath, 64, failedStep, 0666);
    if (!mListen.IsOpen())
        return fail(failedStep);
    if (!mStop.Open())
        return fail("pipe");
    // Reset here so a double can be started again after Stop.
    mStopping = false;
    mAcceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

// Order matters: the flag is set under mLock so SleepUnlessStopping sees it; the pipe wakes every
// poll; the accept thread is joined first so nothing is admitted after the snapshot below; only
// then are clients shut down and joined.
void HelperDouble::Stop()
{
    if (!mListen.IsOpen())
        return;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStopping = true;
    }
    mStop.Wake();
    mChanged.notify_all();
    if (mAcceptThread.joinable())
        mAcceptThread.join();
    // A copy is used so mLock is not held during the joins, because client threads take mLock in
    // Handle and Forget.
    const std::list<std::shared_ptr<Client>> clients = OpenClients();
    for (auto& client : clients)
        client->ShutDown();
    for (auto& client : clients)
    {
        if (client->mThread.joinable())
            client->mThread.join();
    }
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Entries leave the list only here; finished connections stay in it until Stop, and
        // WriteTo skips them through mOpen.
        mClients.clear();
    }
    mListen.Reset();
    mStop.Close();
    ::unlink(mPath.c_str());
}

std::list<std::shared_ptr<HelperDouble::Client>> HelperDouble::OpenClients() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mClients;
}

void HelperDouble::AcceptLoop()
{
    while (!mStopping)
    {
        // Watches the listening socket and the stop pipe together; any event on the pipe ends the
        // loop.
        pollfd fds[2] = {{mListen.Get(), POLLIN, 0}, {mStop.ReadEnd(), POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || fds[1].revents != 0)
            break;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        // A failed accept is ignored and the loop polls again.
        Descriptor fd(::accept4(mListen.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (fd.IsOpen())
            Admit(std::move(fd));
    }
}

void HelperDouble::Admit(Descriptor fd)
{
    auto client = std::make_shared<Client>();
    client->mFd = std::move(fd);
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Connection numbers start at 1 and only grow; mMaxOpen keeps the peak of simultaneously
        // open connections.
        client->mNumber = ++mAccepted;
        ++mOpen;
        if (mOpen > mMaxOpen)
            mMaxOpen = mOpen;
        mClients.push_back(client);
    }
    mChanged.notify_all();
    // The thread holds its own shared_ptr copy, so the Client stays alive even after Stop clears
    // the list.
    client->mThread = std::thread([this, client] { ClientLoop(client); });
}

void HelperDouble::ClientLoop(const std::shared_ptr<Client>& client)
{
    // Forget runs on every path, including a connection that hung up or a stop that came while
    // silent.
    if (WaitWhileSilent(client))
        ServeFrames(client);
    Forget(client);
}

bool HelperDouble::WaitWhileSilent(const std::shared_ptr<Client>& client)
{
    // Nothing is read, so a writer fills the socket and then blocks.
    while (!mStopping && mSilent.load())
    {
        // Asking only for POLLRDHUP means incoming data does not wake this poll; it returns on
        // hang-up, socket error or stop, and each of those skips serving.
        pollfd fds[2] = {{client->mFd.Get(), POLLRDHUP, 0}, {mStop.ReadEnd(), POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || fds[1].revents != 0 || fds[0].revents != 0)
            return false;
    }
    return true;
}

// Each readable poll leads to one ReceiveOnce, after which every complete frame is drained; a
// receive failure, a reader result other than a frame or kNeedMore, or Handle returning false ends
// the connection.
void HelperDouble::ServeFrames(const std::shared_ptr<Client>& client)
{
    Velmora::Platform::FrameReader reader(kMaxFrame);
    std::string text;
    bool open = true;
    while (open && !mStopping)
    {
        pollfd fds[2] = {{client->mFd.Get(), POLLIN, 0}, {mStop.ReadEnd(), POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || fds[1].revents != 0)
            break;
        if (!reader.ReceiveOnce(client->mFd.Get()))
            break;
        while (open)
        {
            const auto next = reader.TakeFrame(text);
            if (next == Velmora::Platform::FrameReader::Next::kNeedMore)
                break;
            open = next == Velmora::Platform::FrameReader::Next::kFrame && Handle(client, text);
        }
    }
}

// Marks the client closed and shuts it down first, then takes the write lock before resetting, so
// a write in progress finishes or fails before the descriptor is closed.
void HelperDouble::Forget(const std::shared_ptr<Client>& client)
{
    client->mOpen = false;
    client->ShutDown(); // unblocks a writer on another thread
    {
        std::lock_guard<std::mutex> writeLock(client->mWriteLock);
        std::lock_guard<std::mutex> fdLock(client->mFdLock);
        client->mFd.Reset();
    }
    {
        std::lock_guard<std::mutex> lock(mLock);
        --mOpen;
    }
    // Wakes WaitForOpenAtMost and any delay that waits for a number of open connections.
    mChanged.notify_all();
}

// Returns whether the connection stays open. Each message is recorded, malformed ones included,
// but a malformed one is never answered; notifications go out before the delay and the chosen
// action after it.
bool HelperDouble::Handle(const std::shared_ptr<Client>& client, const std::string& text)
{
    Message message;
    message.mConnection = client->mNumber;
    message.mRawText = text;
    message.mMalformed = !ParseClientText(text, message);
    // The file first: whoever waits for the message in memory finds it in the file too.
    WriteLog(message);
    {
        std::lock_guard<std::mutex> lock(mLock);
        mMessages.push_back(message);
    }
    mChanged.notify_all();
    if (message.mMalformed)
        return true;

    Rule rule = Choose(message.mMessage);
    std::string service;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Copied under the lock so the writes below run without holding mLock.
        service = mServiceName;
    }
    for (const auto& notification : rule.mNotifications)
    {
        if (!WriteTo(client, Frame(NotificationText(service, notification))))
            return false;
    }
    if (!SleepUnlessStopping(rule.mDelayMs, rule.mUntilOpen))
        return false;
    switch (rule.mAction)
    {
    case Action::kDrop:
        // Returning false makes ServeFrames stop, which closes the connection.
        return false;
    case Action::kNoReply:
        return true;
    case Action::kReply:
        // Sends nothing unless the sender asked for a reply; a failed write closes the connection.
        return !message.mReplyExpected || WriteTo(client, Frame(ReplyText(service, rule.mReply)));
    case Action::kReplyWithoutMessage:
        return !message.mReplyExpected || WriteTo(client, Frame("source:" + service + "\n"));
    case Action::kRaw:
        // The stored bytes go out without framing, so a test can send arbitrary or broken frames.
        return !message.mReplyExpected || WriteTo(client, rule.mReply);
    }
    // Reached only for a value outside the listed actions.
    return true;
}

// The longest matching prefix wins, and on a tie the rule added first is kept. A rule with mTimes
// 0 is used up, a positive count drops by one per use, and a negative one never runs out. Example:
// rules "get" and "get-status" with mTimes 1, message "get-status x": the longer prefix is chosen
// and drops to 0, so the next such message falls back to "get". An empty prefix matches
// everything.
HelperDouble::Rule HelperDouble::Choose(const std::string& message)
{
    std::lock_guard<std::mutex> lock(mLock);
    Rule* best = nullptr;
    for (auto& rule : mRules)
    {
        // compare stops at the end of a shorter message, so a message shorter than the prefix
        // never matches.
        if (rule.mTimes == 0 || message.compare(0, rule.mPrefix.size(), rule.mPrefix) != 0)
            continue;
        if (best == nullptr || rule.mPrefix.size() > best->mPrefix.size())
            best = &rule;
    }
    if (best == nullptr)
        return mDefault;
    if (best->mTimes > 0)
        --best->mTimes;
    return *best;
}

bool HelperDouble::WriteTo(const std::shared_ptr<Client>& client, const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(client->mWriteLock);
    if (!client->mOpen || !client->mFd.IsOpen())
        return false;
    std::size_t sent = 0;
    // Only a complete send counts as success.
    return Velmora::Platform::SendBytes(client->mFd, bytes, sent, nullptr) == Velmora::Platform::Transfer::kDone;
}

// Waits delayMs, ending early on stop or once open connections reach untilOpen (0 turns that off).
// Example: delay 5000 and untilOpen 2 returns as soon as a second connection is admitted. The
// result is false only when stopping.
bool HelperDouble::SleepUnlessStopping(int delayMs, std::size_t untilOpen)
{
    if (delayMs <= 0)
        return !mStopping;
    std::unique_lock<std::mutex> lock(mLock);
    mChanged.wait_for(lock, std::chrono::milliseconds(delayMs),
                      [&] { return mStopping.load() || (untilOpen > 0 && mOpen >= untilOpen); });
    return !mStopping;
}

void HelperDouble::WriteLog(const Message& message)
{
    std::lock_guard<std::mutex> lock(mLogLock);
    if (!mLogFd.IsOpen())
        return;
    // Malformed frames are logged raw under "malformed="; the rest log their parsed fields.
    std::string line = message.mMalformed
                           ? "malformed=" + Escape(message.mRawText) + "\n"
                           : "source=" + Escape(message.mSource) + " reply=" + (message.mReplyExpected ? "1" : "0") +
                                 " message=" + Escape(message.mMessage) + "\n";
    // The whole line goes out in one write to a file opened for appending.
    ssize_t ignored = ::write(mLogFd.Get(), line.data(), line.size());
    (void)ignored;
}

void HelperDouble::AddRule(const Rule& rule)
{
    std::lock_guard<std::mutex> lock(mLock);
    mRules.push_back(rule);
}

void HelperDouble::SetReply(const std::string& prefix, const std::string& reply, int delayMs)
{
    Rule rule;
    rule.mPrefix = prefix;
    rule.mReply = reply;
    rule.mDelayMs = delayMs;
    AddRule(rule);
}

void HelperDouble::SetNoReply(const std::string& prefix)
{
    Rule rule;
    rule.mPrefix = prefix;
    rule.mAction = Action::kNoReply;
    AddRule(rule);
}

void HelperDouble::SetDrop(const std::string& prefix)
{
    Rule rule;
    rule.mPrefix = prefix;
    rule.mAction = Action::kDrop;
    AddRule(rule);
}

void HelperDouble::SetDefaultRule(const Rule& rule)
{
    std::lock_guard<std::mutex> lock(mLock);
    mDefault = rule;
}

// The default rule is kept.
void HelperDouble::ClearRules()
{
    std::lock_guard<std::mutex> lock(mLock);
    mRules.clear();
}

void HelperDouble::SetServiceName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mLock);
    mServiceName = name;
}

bool HelperDouble::SetLogFile(const std::string& path)
{
    // Creates the file if needed and appends to it; if opening fails, any previous log stays in
    // use.
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd.IsOpen())
        return false;
    std::lock_guard<std::mutex> lock(mLogLock);
    mLogFd = std::move(fd);
    return true;
}

void HelperDouble::Notify(const std::string& text)
{
    std::string service;
    {
        std::lock_guard<std::mutex> lock(mLock);
        service = mServiceName;
    }
    // Sent to every listed client; closed ones are skipped by WriteTo and failures are ignored.
    for (auto& client : OpenClients())
        WriteTo(client, Frame(NotificationText(service, text)));
}

void HelperDouble::SendRawToAll(const std::string& bytes)
{
    for (auto& client : OpenClients())
        WriteTo(client, bytes);
}

void HelperDouble::SendRawTo(std::size_t connection, const std::string& bytes)
{
    for (auto& client : OpenClients())
    {
        if (client->mNumber == connection)
            WriteTo(client, bytes);
    }
}

// Only shuts the sockets down; each client thread then finishes through Forget, and new
// connections are still accepted.
void HelperDouble::DropConnections()
{
    for (auto& client : OpenClients())
        client->ShutDown();
}

std::vector<HelperDouble::Message> HelperDouble::Messages() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mMessages;
}

std::vector<std::string> HelperDouble::MessageTexts() const
{
    std::lock_guard<std::mutex> lock(mLock);
    std::vector<std::string> texts;
    for (const auto& message : mMessages)
        texts.push_back(message.mMessage);
    return texts;
}

std::size_t HelperDouble::MessageCount() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mMessages.size();
}

bool HelperDouble::WaitForMessages(std::size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mLock);
    // Counts all messages since the last ClearMessages, not only new ones; the result is false on
    // time-out.
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mMessages.size() >= count; });
}

void HelperDouble::ClearMessages()
{
    std::lock_guard<std::mutex> lock(mLock);
    mMessages.clear();
}

std::size_t HelperDouble::ConnectionsAccepted() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mAccepted;
}

std::size_t HelperDouble::OpenConnections() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mOpen;
}

std::size_t HelperDouble::MaxOpenConnections() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mMaxOpen;
}

bool HelperDouble::WaitForConnections(std::size_t accepted, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mLock);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mAccepted >= accepted; });
}

bool HelperDouble::WaitForOpenAtMost(std::size_t open, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mLock);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mOpen <= open; });
}

// ---- the program ----

std::string HelperDoubleProgramPath()
{
    // A non-empty environment variable wins; otherwise the program is looked for next to the
    // running test executable, and the bare name is the last resort.
    const char* env = std::getenv("UPDATER_HELPER_DOUBLE");
    if (env != nullptr && *env != '\0')
        return env;
    char buffer[4096];
    // readlink does not add a terminator, so the string is built from the returned length.
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0)
        return "helper_double";
    std::string self(buffer, static_cast<std::size_t>(length));
    std::size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/helper_double";
}

HelperDoubleProcess::~HelperDoubleProcess()
{
    Stop();
}

// Any earlier child is stopped first. argv is built before fork so the child only calls dup2 and
// execv; the copy of the pipe made by dup2 is not close-on-exec, so it survives as the program's
// output, and 127 reports a failed exec.
bool HelperDoubleProcess::Start(const std::vector<std::string>& arguments, std::string* error, int timeoutMs)
{
    Stop();
    std::string program = HelperDoubleProgramPath();
    std::vector<std::string> all;
    all.push_back(program);
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
    {
        if (error != nullptr)
            *error = "pipe failed";
        return false;
    }
    Descriptor readEnd(out[0]);
    Descriptor writeEnd(out[1]);
    pid_t pid = ::fork();
    if (pid < 0)
    {
        if (error != nullptr)
            *error = "fork failed";
        return false;
    }
    if (pid == 0)
    {
        ::dup2(writeEnd.Get(), STDOUT_FILENO);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // The parent drops its write end so that reading ends when the child exits or closes its
    // output.
    writeEnd.Reset();
    mPid = pid;
    mExitStatus = -1;

    std::string output;
    const bool ready = WaitForReady(readEnd.Get(), timeoutMs, output);
    readEnd.Reset();
    if (!ready)
    {
        if (error != nullptr)
            *error = "helper_double (" + program + ") did not report ready: " + output;
        Stop();
        return false;
    }
    return true;
}

// Asks the child to end with SIGTERM and checks every 10 ms for up to 3 s, then kills it outright.
void HelperDoubleProcess::Stop()
{
    if (mPid <= 0)
        return;
    ::kill(mPid, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    pid_t done = 0;
    while ((done = ::waitpid(mPid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0)
    {
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, &status, 0);
    }
    // An exit code is kept as is, and death by a signal becomes 128 plus the signal number, so
    // SIGKILL gives 137.
    mExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    mPid = -1;
}

} // namespace testsupport
