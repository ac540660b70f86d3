#include "updatemanager/src/install/unpack/UnpackWorkers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Velmora::UpdateManager;

namespace {

const auto kGenerous = std::chrono::seconds(60);

// What the jobs of one test share: which ran, on which thread, how many are alive (held by a job
// not yet destroyed, as an open file would be), and a gate that running jobs may wait at.
struct Board
{
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<int> mRan;
    std::set<std::thread::id> mThreads;
    int mAlive = 0;
    int mMaxAlive = 0;
    int mRunning = 0;
    bool mOpen = true;

    template <typename Predicate>
    bool WaitFor(Predicate inPredicate)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, kGenerous, inPredicate);
    }
    void Change(const std::function<void()>& inChange)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            inChange();
        }
        mChanged.notify_all();
    }
};

// Counted while a job holds it.
struct Token
{
    explicit Token(Board& ioBoard) : mBoard(ioBoard)
    {
        mBoard.Change([this] { mBoard.mMaxAlive = std::max(mBoard.mMaxAlive, ++mBoard.mAlive); });
    }
    ~Token()
    {
        mBoard.Change([this] { --mBoard.mAlive; });
    }
    Board& mBoard;
};

// A job that records itself, waits at the gate and answers inOk.
UnpackWorkers::Job MakeJob(Board& ioBoard, int inIndex, bool inOk = true)
{
    auto token = std::make_shared<Token>(ioBoard);
    return [&ioBoard, inIndex, inOk, token](EntryInflater&) {
        ioBoard.Change([&] {
            ioBoard.mRan.push_back(inIndex);
            ioBoard.mThreads.insert(std::this_thread::get_id());
            ++ioBoard.mRunning;
        });
        ioBoard.WaitFor([&] { return ioBoard.mOpen; });
        ioBoard.Change([&] { --ioBoard.mRunning; });
        return inOk;
    };
}

} // namespace

TEST(UnpackWorkers, RunsEveryJobOnceAndFreesIt)
{
    Board board;
    {
        UnpackWorkers workers(4, 8);
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(workers.Submit(MakeJob(board, i)));
        EXPECT_TRUE(workers.Finish());
        EXPECT_EQ(0, board.mAlive);
    }
    std::multiset<int> ran(board.mRan.begin(), board.mRan.end());
    ASSERT_EQ(200u, ran.size());
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(1u, ran.count(i)) << i;
}

// Four jobs that each wait until all four run end only when the pool runs them at once.
TEST(UnpackWorkers, RunsJobsAtOnce)
{
    Board board;
    UnpackWorkers workers(4, 4);
    for (int i = 0; i < 4; ++i)
    {
        ASSERT_TRUE(workers.Submit([&board](EntryInflater&) {
            board.Change([&] { ++board.mRunning; });
            return board.WaitFor([&] { return board.mRunning == 4; });
        }));
    }
    EXPECT_TRUE(workers.Finish());
}

// With the running jobs held at the gate, the caller stops in Submit once the queue is full: at
// most workers + queued jobs (and the one being handed over) are alive at any time.
TEST(UnpackWorkers, BoundsTheJobsThatWait)
{
    Board board;
    board.mOpen = false;
    UnpackWorkers workers(2, 3);
    std::atomic<int> submitted{0};
    std::thread producer([&] {
        for (int i = 0; i < 40; ++i)
        {
            workers.Submit(MakeJob(board, i));
            ++submitted;
        }
    });
    ASSERT_TRUE(board.WaitFor([&] { return board.mRunning == 2 && board.mAlive == 2 + 3 + 1; }));
    // An unbounded queue would take all 40 at once; give it the chance.
    {
        std::unique_lock<std::mutex> lock(board.mMutex);
        board.mChanged.wait_for(lock, std::chrono::milliseconds(200), [&] { return board.mAlive > 6; });
    }
    EXPECT_EQ(5, submitted.load());
    board.Change([&] { board.mOpen = true; });
    producer.join();
    EXPECT_TRUE(workers.Finish());
    EXPECT_EQ(6, board.mMaxAlive);
    EXPECT_EQ(40u, board.mRan.size());
}

// A failed job stops the pool: what waits is dropped (and freed), later jobs are refused, and
// Finish reports the failure; a job that throws has failed too.
TEST(UnpackWorkers, AFailedJobStopsThePool)
{
    for (const bool throws : {false, true})
    {
        SCOPED_TRACE(throws ? "throws" : "answers false");
        Board board;
        board.mOpen = false;
        UnpackWorkers workers(2, 4);
        ASSERT_TRUE(workers.Submit(MakeJob(board, 0)));
        ASSERT_TRUE(workers.Submit([&board, throws](EntryInflater&) -> bool {
            board.WaitFor([&] { return board.mRunning == 1; });
            if (throws)
                throw std::runtime_error("disk full");
            return false;
        }));
        ASSERT_TRUE(board.WaitFor([&] { return board.mRunning == 1; }));
        // Queued behind the two running jobs; the failure drops them.
        for (int i = 10; i < 12; ++i)
            workers.Submit(MakeJob(board, i));
        ASSERT_TRUE(board.WaitFor([&] { return board.mAlive == 1; })); // only job 0's token: the rest dropped
        EXPECT_FALSE(workers.Submit(MakeJob(board, 20)));
        board.Change([&] { board.mOpen = true; });
        EXPECT_FALSE(workers.Finish());
        EXPECT_EQ(std::vector<int>{0}, board.mRan);
        EXPECT_EQ(0, board.mAlive);
    }
}

// One worker: the caller's thread runs the jobs in order, and stops at the first failure.
TEST(UnpackWorkers, OneWorkerRunsOnTheCallersThread)
{
    Board board;
    UnpackWorkers workers(1, 4);
    EXPECT_EQ(1u, workers.Workers());
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(workers.Submit(MakeJob(board, i)));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), board.mRan);
    EXPECT_EQ((std::set<std::thread::id>{std::this_thread::get_id()}), board.mThreads);
    EXPECT_FALSE(workers.Submit(MakeJob(board, 5, false)));
    EXPECT_FALSE(workers.Submit(MakeJob(board, 6)));
    EXPECT_FALSE(workers.Finish());
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), board.mRan);
    EXPECT_EQ(0, board.mAlive);
}

// Destroying the pool lets the running jobs end and drops those that wait.
TEST(UnpackWorkers, DestructionDropsTheJobsThatWait)
{
    Board board;
    board.mOpen = false;
    auto workers = std::make_unique<UnpackWorkers>(2, 4);
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(workers->Submit(MakeJob(board, i)));
    ASSERT_TRUE(board.WaitFor([&] { return board.mRunning == 2; }));
    std::thread destroyer([&] { workers.reset(); });
    ASSERT_TRUE(board.WaitFor([&] { return board.mAlive == 2; })); // the four waiting ones are gone
    board.Change([&] { board.mOpen = true; });
    destroyer.join();
    EXPECT_EQ(2u, board.mRan.size());
    EXPECT_EQ(0, board.mAlive);
}

TEST(UnpackWorkers, WorkersForTheArchive)
{
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    struct Case
    {
        std::size_t mFiles;
        std::uint64_t mBytes;
        std::size_t mMax;
        std::size_t mExpected;
    };
    const Case cases[] = {
        {0, 0, 8, 1},                                        // nothing to inflate
        {1, 1ull << 30, 8, 1},                               // one large entry: nothing to share
        {3000, 1024 * 1024, 8, 1},                           // many small files, little data
        {3, 1ull << 30, 8, std::min<std::size_t>(3, cores)}, // no more workers than files
        {3000, 1ull << 30, 8, std::min<std::size_t>(8, cores)},
        {3000, 1ull << 30, 2, std::min<std::size_t>(2, cores)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.mExpected, UnpackWorkers::WorkersFor(c.mFiles, c.mBytes, c.mMax)) << c.mFiles << " " << c.mBytes;
}

// Threads that the system will not make: the pool runs on the threads it could make, and on the
// caller's thread when that leaves fewer than two; every job runs either way.
TEST(UnpackWorkers, ThreadsThatCannotBeMadeLeaveFewerWorkers)
{
    struct Case
    {
        std::size_t mMade; // threads the system makes before it refuses
        std::size_t mWorkers;
    };
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{3, 3}})
    {
        SCOPED_TRACE(c.mMade);
        UnpackWorkers::LimitThreadsForTests(c.mMade);
        Board board;
        {
            UnpackWorkers workers(6, 6);
            UnpackWorkers::LimitThreadsForTests(static_cast<std::size_t>(-1));
            EXPECT_EQ(c.mWorkers, workers.Workers());
            for (int i = 0; i < 6; ++i)
            {
                // With threads, the first ones end only when as many run at once as there are workers.
                ASSERT_TRUE(workers.Submit([&board, &c](EntryInflater&) {
                    board.Change([&] {
                        board.mThreads.insert(std::this_thread::get_id());
                        ++board.mRunning;
                    });
                    return c.mWorkers == 1 ||
                           board.WaitFor([&] { return board.mRunning >= static_cast<int>(c.mWorkers); });
                }));
            }
            EXPECT_TRUE(workers.Finish());
        }
        EXPECT_EQ(6, board.mRunning);
        if (c.mWorkers == 1)
            EXPECT_EQ((std::set<std::thread::id>{std::this_thread::get_id()}), board.mThreads);
        else
            EXPECT_EQ(c.mWorkers, board.mThreads.size());
    }
}
