#pragma once
// Shared helpers of the IPC tests: unique service names, a notification recorder, a
// request-and-wait call that works with either transport, and a child process whose descriptor
// table is full.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/IMessageClient.h"
#include "ipc/IPCErrorCode.h"

namespace testsupport {

// Socket clients live at "/tmp/Velmora." + service: a name of its own per test keeps runs apart.
inline std::string UniqueService(const std::string& prefix)
{
    static std::atomic<int> counter{0};
    return prefix + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Records the notification texts a client hands on, and the threads they arrive on.
class Notifications
{
public:
    Velmora::IPC::NotificationCallback Callback()
    {
        return [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mLock);
            mTexts.push_back(text);
            mThreads.push_back(std::this_thread::get_id());
            mChanged.notify_all();
        };
    }
    bool WaitFor(std::size_t count, int timeoutMs = 5000)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mTexts.size() >= count; });
    }
    std::vector<std::string> Texts()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mTexts;
    }
    std::vector<std::thread::id> Threads()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mThreads;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::string> mTexts;
    std::vector<std::thread::id> mThreads;
};

// Sends a request that expects a reply and waits for it; the reply stays "untouched" on an error.
template <typename Client>
std::string Ask(Client& client, const std::string& message, Velmora::IPC::IPCErrorCode& code)
{
    std::string reply = "untouched";
    code = client.SendRequest(message, true);
    if (code.IsError())
        return reply;
    code = client.WaitReply(reply);
    return reply;
}

// Runs the check in a child process (fork) whose descriptor limit is lowered and whose table is
// then filled, and answers the child's exit code: the check's answer, 90 when the table could not be
// filled, -1 when the child died (an alarm ends a check that hangs after 20 s).
inline int InChildWithFullDescriptorTable(const std::function<int()>& check)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -2;
    if (pid == 0)
    {
        ::alarm(20);
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::_exit(90);
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 64);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::_exit(90);
        while (::open("/dev/null", O_RDONLY) >= 0)
        {}
        if (errno != EMFILE)
            ::_exit(90);
        // _exit: no destructor of the child's copy of the test runs.
        ::_exit(check());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace testsupport
