#pragma once
// Shared helpers of the IPC tests: unique service names, a notification recorder and a
// request-and-wait call that works with either transport.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

} // namespace testsupport
