#include "support/HelperDouble.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

namespace {

constexpr std::uint32_t kMaxFrame = 16u * 1024u * 1024u;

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
    std::size_t pos = 0;
    bool first = true;
    while (pos < text.size())
    {
        std::size_t lineEnd = text.find('\n', pos);
        std::size_t colon = text.find(':', pos);
        if (colon == std::string::npos || (lineEnd != std::string::npos && lineEnd < colon))
            return !first;
        std::string key = text.substr(pos, colon - pos);
        if (first && key != "source")
            return false;
        first = false;
        if (key == "message")
        {
            message.mMessage = text.substr(colon + 1);
            return true;
        }
        std::size_t valueEnd = lineEnd == std::string::npos ? text.size() : lineEnd;
        std::string value = text.substr(colon + 1, valueEnd - colon - 1);
        if (key == "source")
            message.mSource = value;
        else if (key == "reply")
            message.mReplyExpected = value == "1";
        pos = lineEnd == std::string::npos ? text.size() : lineEnd + 1;
    }
    return !first;
}

} // namespace

struct HelperDouble::Client
{
    int mFd = -1;
    std::size_t mNumber = 0;
    std::thread mThread;
    std::mutex mWriteLock; // held while writing; the descriptor is not closed meanwhile
    std::mutex mFdLock;    // held to shut the descriptor down or close it
    std::atomic<bool> mOpen{true};

    void ShutDown()
    {
        std::lock_guard<std::mutex> lock(mFdLock);
        if (mFd >= 0)
            ::shutdown(mFd, SHUT_RDWR);
    }
};

HelperDouble::HelperDouble(std::string socketPath) : mPath(std::move(socketPath))
{
    mDefault.mAction = Action::kReply;
    mDefault.mReply = "unknown command";
}

HelperDouble::~HelperDouble()
{
    Stop();
    if (mLogFd >= 0)
        ::close(mLogFd);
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
    return Velmora::Platform::Xpc::Codec::Frame(text);
}

std::string HelperDouble::ReplyText(const std::string& service, const std::string& reply)
{
    return "source:" + service + "\nmessage:" + reply;
}

std::string HelperDouble::NotificationText(const std::string& service, const std::string& text)
{
    return "source:" + service + "\nnotif:" + text;
}

bool HelperDouble::Start(std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error != nullptr)
            *error = why + ": " + std::strerror(errno);
        if (mListen >= 0)
            ::close(mListen);
        mListen = -1;
        return false;
    };
    if (mListen >= 0)
        return true;
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (mPath.size() >= sizeof(address.sun_path))
    {
        errno = ENAMETOOLONG;
        return fail("socket path too long");
    }
    std::memcpy(address.sun_path, mPath.c_str(), mPath.size() + 1);
    struct stat info;
    if (::lstat(mPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
        ::unlink(mPath.c_str());
    mListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListen < 0)
        return fail("socket");
    if (::bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return fail("bind " + mPath);
    ::chmod(mPath.c_str(), 0666);
    if (::listen(mListen, 64) != 0)
        return fail("listen");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail("pipe");
    mStopRead = fds[0];
    mStopWrite = fds[1];
    mStopping = false;
    mAcceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

void HelperDouble::Stop()
{
    if (mListen < 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStopping = true;
    }
    char byte = 1;
    ssize_t ignored = ::write(mStopWrite, &byte, 1);
    (void)ignored;
    mChanged.notify_all();
    if (mAcceptThread.joinable())
        mAcceptThread.join();
    std::list<std::shared_ptr<Client>> clients;
    {
        std::lock_guard<std::mutex> lock(mLock);
        clients = mClients;
    }
    for (auto& client : clients)
        client->ShutDown();
    for (auto& client : clients)
    {
        if (client->mThread.joinable())
            client->mThread.join();
    }
    {
        std::lock_guard<std::mutex> lock(mLock);
        mClients.clear();
    }
    ::close(mListen);
    mListen = -1;
    ::close(mStopRead);
    ::close(mStopWrite);
    mStopRead = mStopWrite = -1;
    ::unlink(mPath.c_str());
}

void HelperDouble::AcceptLoop()
{
    while (!mStopping)
    {
        pollfd fds[2] = {{mListen, POLLIN, 0}, {mStopRead, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || fds[1].revents != 0)
            break;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        int fd = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        auto client = std::make_shared<Client>();
        client->mFd = fd;
        {
            std::lock_guard<std::mutex> lock(mLock);
            client->mNumber = ++mAccepted;
            ++mOpen;
            if (mOpen > mMaxOpen)
                mMaxOpen = mOpen;
            mClients.push_back(client);
        }
        mChanged.notify_all();
        client->mThread = std::thread([this, client] { ClientLoop(client); });
    }
}

void HelperDouble::ClientLoop(const std::shared_ptr<Client>& client)
{
    std::string buffer;
    char chunk[65536];
    bool open = true;
    // Silent: nothing is read, so a writer fills the socket and then blocks; only the peer's
    // leaving is watched.
    while (open && !mStopping && mSilent.load())
    {
        pollfd fds[2] = {{client->mFd, POLLRDHUP, 0}, {mStopRead, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || fds[1].revents != 0 || fds[0].revents != 0)
            open = false;
    }
    while (open && !mStopping)
    {
        pollfd fds[2] = {{client->mFd, POLLIN, 0}, {mStopRead, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || fds[1].revents != 0)
            break;
        ssize_t got = ::recv(client->mFd, chunk, sizeof(chunk), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(got));
        while (open && buffer.size() >= 4)
        {
            std::uint32_t length = 0;
            std::memcpy(&length, buffer.data(), sizeof(length));
            if (length > kMaxFrame)
            {
                open = false;
                break;
            }
            if (buffer.size() < 4 + length)
                break;
            std::string text = buffer.substr(4, length);
            buffer.erase(0, 4 + length);
            open = Handle(client, text);
        }
    }
    client->mOpen = false;
    client->ShutDown(); // unblocks a writer on another thread
    {
        std::lock_guard<std::mutex> writeLock(client->mWriteLock);
        std::lock_guard<std::mutex> fdLock(client->mFdLock);
        ::close(client->mFd);
        client->mFd = -1;
    }
    {
        std::lock_guard<std::mutex> lock(mLock);
        --mOpen;
    }
    mChanged.notify_all();
}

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
        service = mServiceName;
    }
    for (const auto& notification : rule.mNotifications)
    {
        if (!WriteTo(client, Frame(NotificationText(service, notification))))
            return false;
    }
    if (!SleepUnlessStopping(rule.mDelayMs))
        return false;
    switch (rule.mAction)
    {
    case Action::kDrop:
        return false;
    case Action::kNoReply:
        return true;
    case Action::kReply:
        return !message.mReplyExpected || WriteTo(client, Frame(ReplyText(service, rule.mReply)));
    case Action::kReplyWithoutMessage:
        return !message.mReplyExpected || WriteTo(client, Frame("source:" + service + "\n"));
    case Action::kRaw:
        return !message.mReplyExpected || WriteTo(client, rule.mReply);
    }
    return true;
}

HelperDouble::Rule HelperDouble::Choose(const std::string& message)
{
    std::lock_guard<std::mutex> lock(mLock);
    Rule* best = nullptr;
    for (auto& rule : mRules)
    {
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
    if (!client->mOpen || client->mFd < 0)
        return false;
    std::size_t offset = 0;
    while (offset < bytes.size())
    {
        ssize_t sent = ::send(client->mFd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        offset += static_cast<std::size_t>(sent);
    }
    return true;
}

bool HelperDouble::SleepUnlessStopping(int delayMs)
{
    if (delayMs <= 0)
        return !mStopping;
    std::unique_lock<std::mutex> lock(mLock);
    return !mChanged.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return mStopping.load(); });
}

void HelperDouble::WriteLog(const Message& message)
{
    std::lock_guard<std::mutex> lock(mLogLock);
    if (mLogFd < 0)
        return;
    std::string line = message.mMalformed
                           ? "malformed=" + Escape(message.mRawText) + "\n"
                           : "source=" + Escape(message.mSource) + " reply=" + (message.mReplyExpected ? "1" : "0") +
                                 " message=" + Escape(message.mMessage) + "\n";
    ssize_t ignored = ::write(mLogFd, line.data(), line.size());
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
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::lock_guard<std::mutex> lock(mLogLock);
    if (mLogFd >= 0)
        ::close(mLogFd);
    mLogFd = fd;
    return true;
}

void HelperDouble::Notify(const std::string& text)
{
    std::string service;
    std::list<std::shared_ptr<Client>> clients;
    {
        std::lock_guard<std::mutex> lock(mLock);
        service = mServiceName;
        clients = mClients;
    }
    for (auto& client : clients)
        WriteTo(client, Frame(NotificationText(service, text)));
}

void HelperDouble::SendRawToAll(const std::string& bytes)
{
    std::list<std::shared_ptr<Client>> clients;
    {
        std::lock_guard<std::mutex> lock(mLock);
        clients = mClients;
    }
    for (auto& client : clients)
        WriteTo(client, bytes);
}

void HelperDouble::DropConnections()
{
    std::list<std::shared_ptr<Client>> clients;
    {
        std::lock_guard<std::mutex> lock(mLock);
        clients = mClients;
    }
    for (auto& client : clients)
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

// ---- the program ----

std::string HelperDoubleProgramPath()
{
    const char* env = std::getenv("UPDATER_HELPER_DOUBLE");
    if (env != nullptr && *env != '\0')
        return env;
    char buffer[4096];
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
    pid_t pid = ::fork();
    if (pid < 0)
    {
        ::close(out[0]);
        ::close(out[1]);
        if (error != nullptr)
            *error = "fork failed";
        return false;
    }
    if (pid == 0)
    {
        ::dup2(out[1], STDOUT_FILENO);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    mPid = pid;
    mExitStatus = -1;

    std::string output;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ready = false;
    while (!ready)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd fd{out[0], POLLIN, 0};
        int got = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        char chunk[256];
        ssize_t n = ::read(out[0], chunk, sizeof(chunk));
        if (n <= 0)
            break;
        output.append(chunk, static_cast<std::size_t>(n));
        ready = output.find("ready") != std::string::npos;
    }
    ::close(out[0]);
    if (!ready)
    {
        if (error != nullptr)
            *error = "helper_double (" + program + ") did not report ready: " + output;
        Stop();
        return false;
    }
    return true;
}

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
    mExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    mPid = -1;
}

} // namespace testsupport
