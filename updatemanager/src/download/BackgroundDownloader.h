#pragma once

#include "updatemanager/src/download/HttpClient.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

namespace Velmora {
namespace UpdateManager {

// Status of a BackgroundDownloader.
enum DownloadStatus : std::int32_t
{
    kDownloadIdle = 0,
    kDownloadDownloading = 1,
    kDownloadInterrupted = 2,
    kDownloadPaused = 3,
    kDownloadComplete = 4,
    kDownloadFailed = 5,
};

// Fetches one file, or a list of files, on a task of its own: resumes partial files 32768 bytes
// before their end, counts what arrives and checks each finished file's size and MD5. The owner
// polls the public members; the downloader never calls back.
//
// Members written by the task and read by the owner: mStatus, mProgress and mCurrentIndex at any
// time (atomics); mChecksum/mChecksums and mExtension/mExtensions once mStatus is complete.
class BackgroundDownloader
{
public:
    struct Data
    {
        Data() = default;
        Data(const std::string& inUrl, const std::string& inDestination, const std::string& inExpectedChecksum,
             std::int64_t inExpectedSize, std::int64_t inStartingPosition, const std::string& inItemKey)
            : mUrl(inUrl), mDestination(inDestination), mExpectedChecksum(inExpectedChecksum),
              mExpectedSize(inExpectedSize), mStartingPosition(inStartingPosition), mItemKey(inItemKey)
        {}

        std::string mUrl;
        std::string mDestination;
        std::string mExpectedChecksum; // 32 hex digits, either case; empty: not verified
        std::int64_t mExpectedSize = 0;
        std::int64_t mStartingPosition = 0; // bytes the caller believes to be on disk already
        std::string mItemKey;               // for the skip list
    };

    BackgroundDownloader();
    // Stops the task as Stop does and waits for it; never throws.
    ~BackgroundDownloader();
    BackgroundDownloader(const BackgroundDownloader&) = delete;
    BackgroundDownloader& operator=(const BackgroundDownloader&) = delete;

    // Stops and waits for the running task, then starts a task for that one file (inSingleFile)
    // or for mDownloadList from mCurrentIndex.
    void StartDownload(const Data& inMsg, bool inSingleFile);
    // Replaces the list (leaving out the skipped keys), sums the sizes, sets the index to 0 and
    // starts. Only while no task is downloading. An empty list changes nothing.
    void StartDownloadList(const std::vector<Data>& inList);
    // Asks the task to pause; a read waiting for the server ends at once. With inWait, waits for
    // the task. Empties the skip list.
    void Stop(bool inWait);
    void AddSkippedKey(const std::string& inKey);
    // The task's body for one file (runs on the task's thread).
    void Download(const Data& inMsg);

    // True while a task exists that has not ended.
    bool IsTaskRunning() const;

    // A transfer that receives less than inFloorBytes in inWindow ends interrupted.
    static constexpr std::chrono::milliseconds kSlowTransferWindow{60000};
    static constexpr std::int64_t kSlowTransferFloor = 1024;
    // Only while no task runs.
    void SetSlowTransferLimit(std::chrono::milliseconds inWindow, std::int64_t inFloorBytes)
    {
        mSlowWindow = inWindow;
        mSlowFloor = inFloorBytes;
    }

    std::future<void> mFuture;
    std::atomic_flag mKeepRunning = ATOMIC_FLAG_INIT;
    std::atomic<double> mProgress{0.0};
    std::atomic<std::int32_t> mStatus{kDownloadIdle};
    HttpClient mHttpClient;
    std::int64_t mSize = 0;
    std::int64_t mTotalLenght = 0;
    std::string mChecksum;
    std::vector<std::string> mChecksums;
    std::string mExtension;
    std::vector<std::string> mExtensions;
    std::vector<Data> mDownloadList;
    std::atomic<std::int32_t> mCurrentIndex{-1};
    std::int64_t mTotalSize = 0;
    std::vector<std::string> mSkippedKeys;

    static const char* const kDefaultScheme; // "http"

private:
    std::chrono::milliseconds mSlowWindow = kSlowTransferWindow;
    std::int64_t mSlowFloor = kSlowTransferFloor;

    struct Transfer;

    void WaitForTask();
    void RunList();

    // The steps of Download, in their order.
    std::int64_t PrepareDestination(const Data& inMsg, std::int64_t inFileSize);
    bool OpenDestination(Transfer& ioTransfer);
    bool OpenRequest(Transfer& ioTransfer, const std::string& inAddress);
    void ReceiveAnswer(Transfer& ioTransfer);
    bool ReceiveBody(Transfer& ioTransfer);
    void JudgeBodyEnd(const Transfer& inTransfer);
    void JudgeMissingAnswer();
    bool CloseDestination(Transfer& ioTransfer);
    void VerifyAndAdvance(const Transfer& inTransfer);
    bool VerifySize(const Transfer& inTransfer);
    bool VerifyChecksum(const Transfer& inTransfer);
};

} // namespace UpdateManager
} // namespace Velmora
