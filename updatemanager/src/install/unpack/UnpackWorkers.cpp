/*
 * Runs unpack jobs on a bounded pool of threads, or on the caller's thread when fewer than two
 * threads start. Submit queues jobs under one mutex, and each Run thread takes one and runs it
 * outside the lock with its own inflater. mWork wakes the workers, and mSpace wakes Submit and
 * Finish. The first failure empties the queue, so later Submits return false. Callers submit in
 * order, then call Finish for the result.
 */
#include "updatemanager/src/install/unpack/UnpackWorkers.h"

#include <algorithm>
#include <limits>
#include <system_error>

namespace Velmora {
namespace UpdateManager {

namespace {

// Below this the threads' start costs more than they win.
const std::uint64_t kSmallArchiveBytes = 4 * 1024 * 1024;

// A function-local static, so the test limit holds for every pool in the process; the max default
// means no limit.
std::size_t& ThreadLimit()
{
    static std::size_t limit = std::numeric_limits<std::size_t>::max();
    return limit;
}

} // namespace

std::size_t UnpackWorkers::WorkersFor(std::size_t inFiles, std::uint64_t inBytes, std::size_t inMaxWorkers)
{
    // Example: 3 files holding 10 MiB on 8 cores with inMaxWorkers 4 gives min(8, 3, 4) = 3, while
    // 1 file or 3 MiB gives 1.
    if (inFiles < 2 || inBytes < kSmallArchiveBytes)
        return 1;
    // hardware_concurrency may return 0 when unknown, so at least one core is counted.
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    return std::max<std::size_t>(1, std::min({cores, inFiles, inMaxWorkers}));
}

UnpackWorkers::UnpackWorkers(std::size_t inWorkers, std::size_t inQueued) : mQueued(std::max<std::size_t>(1, inQueued))
{
    if (inWorkers > 1)
        StartThreads(inWorkers);
    if (mThreads.size() >= 2)
    {
        mWorkers = mThreads.size();
        return;
    }
    // One thread shares nothing: stop it and run on the caller's thread.
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The queue is still empty, so the lone started thread has run nothing and returns on
        // seeing mClosing.
        mClosing = true;
    }
    mWork.notify_all();
    for (std::thread& thread : mThreads)
        thread.join();
    mThreads.clear();
    mClosing = false;
    mInline.reset(new EntryInflater);
}

void UnpackWorkers::StartThreads(std::size_t inWanted)
{
    const std::size_t most = ThreadLimit();
    try
    {
        for (std::size_t i = 0; i < inWanted; ++i)
        {
            // Reported as the same error that a refused std::thread throws, so the threads already
            // made keep running either way.
            if (i >= most)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            mThreads.emplace_back(&UnpackWorkers::Run, this);
        }
    }
    catch (const std::system_error&)
    {
        // The system has no more threads for us: the pool runs on those it could make.
    }
}

void UnpackWorkers::LimitThreadsForTests(std::size_t inMost)
{
    ThreadLimit() = inMost;
}

UnpackWorkers::~UnpackWorkers()
{
    std::deque<Job> dropped;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosing = true;
        dropped.swap(mJobs);
    }
    dropped.clear(); // their files close now, not after the running jobs
    mWork.notify_all();
    mSpace.notify_all();
    for (std::thread& thread : mThreads)
        thread.join();
}

bool UnpackWorkers::Submit(Job inJob)
{
    if (mInline)
    {
        // Once a job failed, later jobs are refused without running, as in the threaded pool.
        if (mFailed)
            return false;
        try
        {
            mFailed = !inJob(*mInline);
        }
        catch (...)
        {
            mFailed = true;
        }
        return !mFailed;
    }
    std::unique_lock<std::mutex> lock(mMutex);
    // A failure also ends this wait, so a caller blocked on a full queue stops submitting.
    mSpace.wait(lock, [this] { return mFailed || mJobs.size() < mQueued; });
    if (mFailed)
        return false;
    mJobs.push_back(std::move(inJob));
    lock.unlock();
    mWork.notify_one();
    return true;
}

bool UnpackWorkers::Finish()
{
    if (mInline)
        return !mFailed;
    std::unique_lock<std::mutex> lock(mMutex);
    // First waits for all work to end or for a failure. The queued jobs are then dropped outside
    // the lock, and the running jobs are awaited.
    mSpace.wait(lock, [this] { return mFailed || (mJobs.empty() && mRunning == 0); });
    std::deque<Job> dropped;
    dropped.swap(mJobs);
    lock.unlock();
    dropped.clear();
    lock.lock();
    mSpace.wait(lock, [this] { return mRunning == 0; });
    return !mFailed;
}

void UnpackWorkers::Run()
{
    EntryInflater inflater;
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;)
    {
        mWork.wait(lock, [this] { return mClosing || !mJobs.empty(); });
        // Returns even with jobs left, which the destructor has already taken from the queue.
        if (mClosing)
            return;
        Job job = std::move(mJobs.front());
        mJobs.pop_front();
        ++mRunning;
        lock.unlock();
        // Frees a queue slot for a Submit that waits.
        mSpace.notify_one();
        bool ok = false;
        try
        {
            ok = job(inflater);
        }
        catch (...)
        {
            ok = false;
        }
        job = nullptr; // its resources (an open file) go before the pool hears of the end
        lock.lock();
        --mRunning;
        std::deque<Job> dropped;
        if (!ok && !mFailed)
        {
            mFailed = true;
            dropped.swap(mJobs);
        }
        // notify_all, because both Submit and Finish may be waiting on mSpace.
        mSpace.notify_all();
        if (!dropped.empty())
        {
            lock.unlock();
            dropped.clear();
            lock.lock();
        }
    }
}

} // namespace UpdateManager
} // namespace Velmora
