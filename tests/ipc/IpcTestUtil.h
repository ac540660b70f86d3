#pragma once
// Shared helpers of the IPC tests: unique service names, a notification recorder, a
// request-and-wait call that works with either transport, a child process whose descriptor
// table is full, a bound on a step that could wait for itself, and a look at whether a thread
// waits.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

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

// A client that waits for itself can neither answer nor be destroyed, so a test of such a step
// could only hang: when the scope has not ended within the bound, the test program ends there,
// failing, with what was stuck.
class EndIfStuck
{
public:
    explicit EndIfStuck(std::string what, std::chrono::seconds bound = std::chrono::seconds(120))
        : mWhat(std::move(what)), mThread([this, bound] {
              std::unique_lock<std::mutex> lock(mLock);
              if (mChanged.wait_for(lock, bound, [this] { return mDone; }))
                  return;
              std::fprintf(stderr, "FAILED: %s did not end within %lld s\n", mWhat.c_str(),
                           static_cast<long long>(bound.count()));
              std::fflush(stderr);
              std::_Exit(1);
          })
    {}
    ~EndIfStuck()
    {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mDone = true;
        }
        mChanged.notify_all();
        mThread.join();
    }
    EndIfStuck(const EndIfStuck&) = delete;
    EndIfStuck& operator=(const EndIfStuck&) = delete;

private:
    std::string mWhat;
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mDone = false;
    std::thread mThread;
};

// The kernel's number of the calling thread.
inline pid_t CurrentThreadNumber()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Whether that thread of this process sits in a futex wait (a future, a condition or a mutex),
// as the kernel tells it.
inline bool WaitsInTheKernel(pid_t thread)
{
    std::ifstream call("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return (call >> number) && number == SYS_futex;
}

// Until that thread waits in a futex, at most the bound.
inline bool WaitUntilItWaits(pid_t thread, std::chrono::seconds bound = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!WaitsInTheKernel(thread))
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace testsupport
