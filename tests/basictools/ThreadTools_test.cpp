#include "basictools/ThreadTools.h"
#include "platform/ThreadId.h"
#include "platform/ThreadName.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <set>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string KernelThreadName()
{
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
            ++ready;
            while (ready.load() < static_cast<int>(ids.size()))
                std::this_thread::yield();
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(ThreadId, OnlyTheCallingThreadCanBeAsked)
{
    std::uint64_t id = 7;
    pthread_t other{};
    std::thread worker([&] { other = pthread_self(); });
    worker.join();
    EXPECT_EQ(Platform::ThreadIdOf(pthread_self(), &id), 0);
    EXPECT_EQ(id, Platform::CurrentThreadId());
    std::uint64_t untouched = 7;
    EXPECT_EQ(Platform::ThreadIdOf(other, &untouched), ESRCH);
    EXPECT_EQ(untouched, 7u);
    EXPECT_EQ(Platform::ThreadIdOf(pthread_self(), nullptr), EINVAL);
}

struct TruncateCase
{
    std::string name;
    std::string expected;
};

void PrintTo(const TruncateCase& c, std::ostream* out)
{
    *out << c.name.size() << " bytes";
}

class TruncateThreadNameTest : public ::testing::TestWithParam<TruncateCase>
{};

TEST_P(TruncateThreadNameTest, CutsOnACharacterBoundary)
{
    const std::string cut = Platform::TruncateThreadName(GetParam().name);
    EXPECT_EQ(cut, GetParam().expected);
    EXPECT_LE(cut.size(), Platform::kMaxThreadNameBytes);
}

INSTANTIATE_TEST_SUITE_P(Names, TruncateThreadNameTest,
                         ::testing::Values(TruncateCase{"", ""}, TruncateCase{"short", "short"},
                                           TruncateCase{"exactly15bytes!", "exactly15bytes!"},
                                           TruncateCase{"sixteen bytes ok", "sixteen bytes o"},
                                           // 14 ASCII bytes then a two-byte "é": the 15-byte cut would split it.
                                           TruncateCase{"abcdefghijklmn\xc3\xa9z", "abcdefghijklmn"},
                                           // 13 ASCII bytes then a three-byte "€" that ends at byte 16.
                                           TruncateCase{"abcdefghijklm\xe2\x82\xac", "abcdefghijklm"},
                                           // 12 ASCII bytes then "€" that ends exactly at byte 15.
                                           TruncateCase{"abcdefghijkl\xe2\x82\xacxyz", "abcdefghijkl\xe2\x82\xac"},
                                           // A four-byte character straddling the limit.
                                           TruncateCase{"abcdefghijklmn\xf0\x9f\x98\x80", "abcdefghijklmn"}));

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
    EXPECT_EQ(seen, "T\xc3\xa9l\xc3\xa9"
                    "charger l");
}

} // namespace
