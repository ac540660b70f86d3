/*
 * Tests ThreadIdOf: for the calling thread it matches CurrentThreadId; for another thread it gives
 * ESRCH and leaves the output alone; with a null output it gives EINVAL.
 */
#include "platform/ThreadId.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace {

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

} // namespace
