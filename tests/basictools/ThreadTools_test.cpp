/*
 * Checks that thread ids are kernel thread ids, with the main thread's id equal to the process id
 * and distinct ids for threads alive together. It also checks that SetCurrentThreadName sets the
 * name the kernel reports, cut to fit without splitting a UTF-8 character. KernelThreadName reads
 * that name from /proc for the calling thread.
 */
#include "basictools/ThreadTools.h"
#include "platform/ThreadId.h"
#include "platform/ThreadName.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string KernelThreadName()
{
    // The name is read from the comm file of the calling thread's task; getline drops its trailing
    // newline.
    std::ifstream comm("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(ThreadId, IsTheKernelThreadId)
{
    const std::uint64_t mainId = GetCurrentThreadId();
    EXPECT_EQ(mainId, static_cast<std::uint64_t>(::getpid())); // the main thread's id is the process id
    EXPECT_EQ(Platform::CurrentThreadId(), mainId);

    std::uint64_t workerId = 0;
    // Starting values differ, so the equality check fails if the worker never ran.
    std::uint64_t workerKernelId = 1;
    std::thread worker([&] {
        workerId = GetCurrentThreadId();
        workerKernelId = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    });
    worker.join();
    EXPECT_EQ(workerId, workerKernelId);
    EXPECT_NE(workerId, mainId);
}

TEST(ThreadId, ManyThreadsHaveDistinctIds)
{
    std::vector<std::uint64_t> ids(8, 0);
    std::vector<std::thread> threads;
    // All alive at once, so the kernel cannot reuse an id.
    std::atomic<int> ready{0};
    for (std::size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] {
            ids[i] = GetCurrentThreadId();
            // Each thread waits until all have stored their ids, keeping every thread alive while
            // the ids are taken.
            ++ready;
            while (ready.load() < static_cast<int>(ids.size()))
                std::this_thread::yield();
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(ThreadName, NamesTheCallingThread)
{
    std::string seen;
    std::string seenByKernel;
    std::thread worker([&] {
        SetCurrentThreadName("socket-client-worker");
        seen = Platform::GetCurrentThreadName();
        seenByKernel = KernelThreadName();
    });
    worker.join();
    // Thread names hold 15 bytes plus a terminator, so "socket-client-worker" comes back as its
    // first 15 characters.
    EXPECT_EQ(seen, "socket-client-w");
    EXPECT_EQ(seenByKernel, "socket-client-w");
}

TEST(ThreadName, Utf8NameIsNotSplit)
{
    std::string seen;
    std::thread worker([&] {
        const std::string name = "Télécharger les mises à jour";
        SetCurrentThreadName(name.data(), name.size());
        seen = Platform::GetCurrentThreadName();
    });
    worker.join();
    EXPECT_EQ(seen, Platform::TruncateThreadName("Télécharger les mises à jour"));
    // 15 bytes: T, two two-byte characters, l, and "charger l".
    EXPECT_EQ(seen, "T\xc3\xa9l\xc3\xa9"
                    "charger l");
}

} // namespace
