#pragma once

#include "updatemanager/src/install/unpack/EntryInflater.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Velmora {
namespace UpdateManager {

// A bounded pool that runs independent unpack jobs (one entry each) at once, each worker with its
// own inflater. The caller queues jobs in order and waits when the queue is full, so that the open
// files and memory stay bounded whatever the archive's size. The first job that fails stops the
// pool: jobs not yet started are dropped (destroyed without being run). A job that throws has
// failed. With one worker the jobs run on the caller's thread, in order, and no thread is started.
// When the system cannot make as many threads as asked, the pool runs on those it could make, and
// on the caller's thread alone when that is fewer than two.
class UnpackWorkers
{
public:
    // True when the entry was unpacked.
    using Job = std::function<bool(EntryInflater&)>;

    // inWorkers 0 counts as 1; the queue holds at most inQueued jobs (at least one) that wait for
    // a worker.
    UnpackWorkers(std::size_t inWorkers, std::size_t inQueued);
    // Drops the jobs that wait and waits for those that run.
    ~UnpackWorkers();

    UnpackWorkers(const UnpackWorkers&) = delete;
    UnpackWorkers& operator=(const UnpackWorkers&) = delete;

    // Queues the job, waiting while the queue is full; false (the job dropped) once a job failed.
    bool Submit(Job inJob);

    // Waits until every queued job has ended or been dropped; true when none failed.
    bool Finish();

    // The workers that run the jobs (1: the caller's thread).
    std::size_t Workers() const { return mWorkers; }

    // Test seam (never set by the product): from the inMost-th thread on, starting a thread fails
    // as it does when the system refuses one (std::system_error). No limit by default.
    static void LimitThreadsForTests(std::size_t inMost);

    // Workers for an archive whose file entries hold inBytes in inFiles entries: one for a small
    // archive, else one per core, at most inMaxWorkers.
    static std::size_t WorkersFor(std::size_t inFiles, std::uint64_t inBytes, std::size_t inMaxWorkers);

private:
    void Run();
    // Starts up to inWanted threads; fewer when the system refuses one.
    void StartThreads(std::size_t inWanted);

    std::size_t mWorkers = 1;
    const std::size_t mQueued;
    std::unique_ptr<EntryInflater> mInline; // the caller's inflater with one worker
    std::mutex mMutex;
    std::condition_variable mWork;  // a job was queued, or the pool stops
    std::condition_variable mSpace; // a job was taken or ended, or the pool stops
    std::deque<Job> mJobs;
    std::size_t mRunning = 0;
    bool mFailed = false;
    bool mClosing = false;
    std::vector<std::thread> mThreads;
};

} // namespace UpdateManager
} // namespace Velmora
