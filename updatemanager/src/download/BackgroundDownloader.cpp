/*
 * Fetches files for an owner that polls the public atomics: StartDownload ends any earlier task,
 * then launches one that runs Download for a single file or RunList, which walks mDownloadList by
 * mCurrentIndex. Download runs its private steps in order (prepare the destination, open it, send
 * the request, receive the body, judge its end, close, verify) and passes one Transfer through
 * them. Each step that meets trouble stores a status other than downloading, and the later steps
 * go on only while mStatus is still kDownloadDownloading. Stop, StartDownload and the destructor
 * clear mKeepRunning and abort the client, and the task turns that into a pause at its next check.
 */
#include "updatemanager/src/download/BackgroundDownloader.h"

#include "updatemanager/src/download/FileChecks.h"
#include "updatemanager/src/download/FileWriteBuffer.h"

#include "basictools/Log.h"
#include "basictools/StringTools.h"

#include <Poco/String.h>
#include <Poco/URI.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <ostream>

namespace fs = boost::filesystem;

namespace Velmora {
namespace UpdateManager {

const char* const BackgroundDownloader::kDefaultScheme = "http";

namespace {

const char* const kCategory = "download";
// A resume writes the last 32768 bytes again, and ErrorStatus uses the same figure to choose
// between restart and resume.
constexpr std::int64_t kResumeOverlap = 32768;
constexpr std::size_t kFileBufferSize = 256 * 1024;

// Size of an existing destination; raises when it exists but is no regular file.
std::int64_t MeasureDestination(const std::string& inPath)
{
    // A missing file counts as 0 bytes, so it is fetched from the start.
    if (!fs::exists(inPath))
        return 0;
    // A directory or other non-file raises, and Download's catch turns that into an error status.
    if (!fs::is_regular_file(inPath))
        throw fs::filesystem_error("not a regular file", inPath,
                                   boost::system::errc::make_error_code(boost::system::errc::not_supported));
    return static_cast<std::int64_t>(fs::file_size(inPath));
}

// The address to fetch: "host/file.zip" is read as a relative path, so it gets the scheme and its
// "//" ("//host/file.zip" the scheme alone). Otherwise it goes as written: printed back by the URI
// library, an encoded "/" in its path would come out decoded.
std::string ResolveAddress(const std::string& inUrl)
{
    // The Poco::URI constructor throws on an address it rejects; this runs inside Download's try.
    const Poco::URI uri(inUrl); // a rejected address is an error of this item
    if (!uri.getScheme().empty())
        return inUrl;
    return std::string(BackgroundDownloader::kDefaultScheme) + (inUrl.compare(0, 2, "//") == 0 ? ":" : "://") + inUrl;
}

// Only http and https addresses are fetched, and never into a link.
bool IsFetchable(const BackgroundDownloader::Data& inMsg, const std::string& inQuoted)
{
    // An address without "://" is fetched with the default scheme; any other scheme cannot be.
    const std::string::size_type schemeEnd = inMsg.mUrl.find("://");
    const std::string scheme = schemeEnd == std::string::npos ? std::string(BackgroundDownloader::kDefaultScheme)
                                                              : Poco::toLower(inMsg.mUrl.substr(0, schemeEnd));
    if (scheme != "http" && scheme != "https")
    {
        CLog::Log(kCategory, kLogError, "Download refused: unsupported address ", StripUserInfo(inMsg.mUrl));
        return false;
    }
    struct stat linkInfo;
    // lstat does not follow the link itself; a destination that does not exist yet fails lstat and
    // passes.
    if (::lstat(inMsg.mDestination.c_str(), &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode))
    {
        CLog::Log(kCategory, kLogError, "Download refused: ", inQuoted, " is a link");
        return false;
    }
    return true;
}

// Status after an error: a file that got little is restarted, one that got more is resumed.
std::int32_t ErrorStatus(std::int64_t inSize)
{
    // 32768 bytes gives failed, so the next try restarts; 32769 gives interrupted, so it resumes.
    return inSize <= kResumeOverlap ? kDownloadFailed : kDownloadInterrupted;
}

} // namespace

BackgroundDownloader::BackgroundDownloader() = default;

BackgroundDownloader::~BackgroundDownloader()
{
    // The flag is cleared before the abort so the task reads the abort as a pause, and WaitForTask
    // swallows whatever the task left.
    mKeepRunning.clear();
    mHttpClient.Abort();
    WaitForTask();
}

void BackgroundDownloader::WaitForTask()
{
    if (!mFuture.valid())
        return;
    try
    {
        // get rethrows what the task stored and leaves the future invalid, so a second wait
        // returns at once.
        mFuture.get();
    }
    catch (const std::exception& e)
    {
        CLog::Log(kCategory, kLogError, "Download task ended with an exception: ", e.what());
    }
    catch (...)
    {
        CLog::Log(kCategory, kLogError, "Download task ended with an unknown exception");
    }
}

bool BackgroundDownloader::IsTaskRunning() const
{
    // A zero wait asks whether the task is ready without blocking.
    return mFuture.valid() && mFuture.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void BackgroundDownloader::StartDownload(const Data& inMsg, bool inSingleFile)
{
    // The old task is stopped and awaited before ResetAbort; resetting earlier would let it keep
    // reading.
    mKeepRunning.clear();
    mHttpClient.Abort();
    WaitForTask();
    mHttpClient.ResetAbort();
    // StartDownloadList has already used the skip list, so emptying it here does not undo the
    // skips.
    mSkippedKeys.clear();
    if (inSingleFile)
        mCurrentIndex.store(-1);

    // The task gets its own copy because it outlives the caller's argument.
    Data copy = inMsg;
    try
    {
        // The measured size replaces the caller's starting position, so PrepareDestination finds
        // them equal and resumes. In list mode this copy only sets the first progress value.
        if (fs::exists(copy.mDestination))
            copy.mStartingPosition = MeasureDestination(copy.mDestination);
    }
    catch (const std::exception& e)
    {
        // The failure is only logged; Download measures again and ends through its own catch.
        CLog::Log(kCategory, kLogError, "Error while reading file size for", copy.mDestination, " : ", e.what());
    }

    mStatus.store(kDownloadIdle);
    // 500 of 1000 expected bytes gives 0.5; the value is capped at 1.0, and an unknown size gives
    // 0.
    mProgress.store(
        copy.mExpectedSize > 0
            ? std::min(static_cast<double>(copy.mStartingPosition) / static_cast<double>(copy.mExpectedSize), 1.0)
            : 0.0);
    // The flag is set only once the old task has ended, so its earlier clear cannot pause the new
    // task.
    mKeepRunning.test_and_set();

    // Nothing may escape the task: it would come back in a later start or in the destructor.
    if (inSingleFile)
    {
        // The lambda keeps this, which is why the destructor waits for the task.
        mFuture = std::async(std::launch::async, [this, copy] {
            try
            {
                Download(copy);
            }
            catch (...)
            {
                CLog::Log(kCategory, kLogError, "Download task failed with an exception");
                mStatus.store(kDownloadFailed);
            }
        });
    }
    else
    {
        mFuture = std::async(std::launch::async, [this] {
            try
            {
                RunList();
            }
            catch (...)
            {
                CLog::Log(kCategory, kLogError, "Download task failed with an exception");
                mStatus.store(kDownloadFailed);
            }
        });
    }
}

void BackgroundDownloader::RunList()
{
    // Each Download either moves mCurrentIndex on with the status still downloading, or stores an
    // ending status that stops the loop here.
    for (;;)
    {
        const std::int32_t index = mCurrentIndex.load();
        const std::int32_t status = mStatus.load();
        if (index == -1 || (status != kDownloadIdle && status != kDownloadDownloading))
            return;
        if (index < 0 || static_cast<std::size_t>(index) >= mDownloadList.size())
        {
            // Every item was skipped: nothing is left to fetch.
            CLog::Log(kCategory, kLogNotice, "Download list: no item left to download");
            mCurrentIndex.store(-1);
            mStatus.store(kDownloadComplete);
            return;
        }
        // Download keeps a reference into mDownloadList, so the list must stay unchanged while the
        // task runs.
        Download(mDownloadList[static_cast<std::size_t>(index)]);
    }
}

void BackgroundDownloader::StartDownloadList(const std::vector<Data>& inList)
{
    if (inList.empty())
        return;
    mDownloadList.clear();
    // These vectors are sized by inList, which is never shorter than mDownloadList, so every list
    // index has an entry.
    mChecksums.assign(inList.size(), std::string());
    mExtensions.assign(inList.size(), std::string());
    mTotalSize = 0;
    for (const auto& item : inList)
    {
        // A skipped item is left out of mDownloadList and its size out of the total.
        if (std::find(mSkippedKeys.begin(), mSkippedKeys.end(), item.mItemKey) != mSkippedKeys.end())
            continue;
        mDownloadList.push_back(item);
        // A size no file can have is the largest signed size: a sum with it stays there.
        if (__builtin_add_overflow(mTotalSize, item.mExpectedSize, &mTotalSize))
            mTotalSize = std::numeric_limits<std::int64_t>::max();
    }
    mCurrentIndex.store(0);
    // The task fetches from mDownloadList; the front item passed here, even if it was skipped,
    // only sets the first progress value.
    StartDownload(inList.front(), false);
}

void BackgroundDownloader::Stop(bool inWait)
{
    // The task sees the cleared flag at its next check and stores paused.
    mKeepRunning.clear();
    // A read waiting for a slow server ends at once.
    mHttpClient.Abort();
    if (inWait)
        WaitForTask();
    mSkippedKeys.clear();
}

void BackgroundDownloader::AddSkippedKey(const std::string& inKey)
{
    // A key takes effect at the next StartDownloadList.
    mSkippedKeys.push_back(inKey);
}

// One file's transfer, as the steps of Download share it.
struct BackgroundDownloader::Transfer
{
    // Every member refers to Download's argument or its local quoted string, and both outlive the
    // Transfer.
    Transfer(const Data& inMsg, const std::string& inQuoted) : mMsg(inMsg), mPath(inMsg.mDestination), mQuoted(inQuoted)
    {}

    const Data& mMsg;
    const std::string& mPath;
    const std::string& mQuoted; // mPath for the log lines
    const std::chrono::steady_clock::time_point mStarted = std::chrono::steady_clock::now();
    // mBuffer is declared before mFile so it exists when the stream is built over it.
    FileWriteBuffer mBuffer{kFileBufferSize};
    std::ostream mFile{&mBuffer};
    // Offset where writing begins; it drops to 0 when the server sends the whole file.
    std::int64_t mStart = 0;
    // Removed at the end: the size check would fail, or the next try must start from 0.
    bool mRemoveFile = false;
    // Empty unless the buffer's checksum was taken at close; when empty, the file is read from
    // disk.
    std::string mStreamedChecksum;
};

void BackgroundDownloader::Download(const Data& inMsg)
{
    // Built outside the try so the catch can still name the file.
    const std::string quoted = QuotePathForLog(inMsg.mDestination);
    try
    {
        CLog::Log(kCategory, kLogNotice, "Download start ", StripUserInfo(inMsg.mUrl));
        // Measured again here because the file may have changed since the start; in list mode this
        // is the only measurement.
        const std::int64_t fileSize = MeasureDestination(inMsg.mDestination);
        CLog::Log(kCategory, kLogInfo, "Download -> ", quoted, "\n[LOG] ## inMsg.mExpectedSize = ", inMsg.mExpectedSize,
                  "\n[LOG] ## inMsg.mExpectedChecksum = ", inMsg.mExpectedChecksum,
                  "\n[LOG] ## inMsg.mStartingPosition = ", inMsg.mStartingPosition,
                  "\n[LOG] ## file_size = ", fileSize);
        // An address the parser rejects throws here, before anything is sent.
        const std::string address = ResolveAddress(inMsg.mUrl);
        // Refused before anything on disk is touched.
        if (!IsFetchable(inMsg, quoted))
        {
            mStatus.store(kDownloadFailed);
            return;
        }

        // Downloading must be stored before the steps, since each later step checks for it.
        mStatus.store(kDownloadDownloading);
        Transfer transfer(inMsg, quoted);
        transfer.mStart = PrepareDestination(inMsg, fileSize);
        if (!OpenDestination(transfer))
            return;
        // A refused request skips the body, but the file is still flushed, closed and perhaps
        // removed.
        if (OpenRequest(transfer, address))
            ReceiveAnswer(transfer);
        // Paused, interrupted or failed stays as the earlier step stored it.
        if (!CloseDestination(transfer))
            return;
        VerifyAndAdvance(transfer);
    }
    catch (const std::exception& e)
    {
        CLog::Log(kCategory, kLogError, "Error while downloading ", StripUserInfo(inMsg.mUrl), " to ", quoted, " : ",
                  e.what());
        // mSize holds the position reached so far, which decides between restart and resume.
        mStatus.store(ErrorStatus(mSize));
    }
}

std::int64_t BackgroundDownloader::PrepareDestination(const Data& inMsg, std::int64_t inFileSize)
{
    std::int64_t start = 0;
    // The caller says 0 but 5000 bytes are on disk: the file is removed and the fetch starts at 0.
    // Both say 100000: it starts at 67232. Both say 20000: it starts at 0 and the bytes on disk
    // are written over.
    if (inFileSize != inMsg.mStartingPosition)
    {
        CLog::Log(kCategory, kLogInfo, "Download (restart): the file is already existing but has the wrong size");
        fs::remove(inMsg.mDestination);
    }
    else if (inFileSize > 0)
    {
        CLog::Log(kCategory, kLogInfo, "Download (resume)");
        start = inFileSize > kResumeOverlap ? inFileSize - kResumeOverlap : 0;
    }

    // Progress follows the caller's starting position, not the overlap start; a negative position
    // gives 0.
    mProgress.store(
        inMsg.mExpectedSize > 0 && inMsg.mStartingPosition >= 0
            ? std::min(static_cast<double>(inMsg.mStartingPosition) / static_cast<double>(inMsg.mExpectedSize), 1.0)
            : 0.0);
    mSize = start;
    return start;
}

bool BackgroundDownloader::OpenDestination(Transfer& ioTransfer)
{
    // Only a link found when opening ends the transfer; any other failure leaves a failed stream
    // that no later write gets through.
    if (!ioTransfer.mBuffer.Open(ioTransfer.mPath))
    {
        if (errno == ELOOP)
        {
            CLog::Log(kCategory, kLogError, "Download refused: ", ioTransfer.mQuoted, " is a link");
            mStatus.store(kDownloadFailed);
            return false;
        }
        ioTransfer.mFile.setstate(std::ios::failbit);
    }
    // On a resume the overlap bytes are written over with what the server sends again.
    ioTransfer.mFile.seekp(ioTransfer.mStart);
    return true;
}

bool BackgroundDownloader::OpenRequest(Transfer& ioTransfer, const std::string& inAddress)
{
    mHttpClient.SetStartPosition(ioTransfer.mStart);
    // The client watches the pace itself: a read waiting on a trickle never comes back to us.
    mHttpClient.SetProgressFloor(mSlowWindow, mSlowFloor);
    mHttpClient.SendRequest(inAddress, {});

    const std::int64_t expectedSize = ioTransfer.mMsg.mExpectedSize;
    // A 206 with no connection left counts as a wrong range; the file is removed so the next try
    // starts from 0.
    if (!mHttpClient.IsConnected() && mHttpClient.GetStatus() == 206)
    {
        CLog::Log(kCategory, kLogError, "Download: the server answered another range than the one asked");
        ioTransfer.mRemoveFile = true;
    }
    else if (mHttpClient.IsConnected() && mHttpClient.GetStatus() == 206 && expectedSize > 0 &&
             mHttpClient.GetRangeTotal() != -1 && mHttpClient.GetRangeTotal() != expectedSize)
    {
        CLog::Log(kCategory, kLogError, "Download: the server gives the size ", mHttpClient.GetRangeTotal(), " while ",
                  expectedSize, " is expected");
        mHttpClient.CloseConnection();
        ioTransfer.mRemoveFile = true;
    }

    // The server ignored the range: the file is emptied and written from byte 0, and a failed
    // truncate blocks every write.
    if (mHttpClient.IsConnected() && mHttpClient.GetStartPosition() != ioTransfer.mStart)
    {
        // The server sent the whole file instead of the range: write it from byte 0.
        CLog::Log(kCategory, kLogInfo, "Download (restart): the server sent the whole file");
        if (!ioTransfer.mBuffer.Truncate())
            ioTransfer.mFile.setstate(std::ios::badbit);
        ioTransfer.mFile.seekp(0);
        ioTransfer.mStart = 0;
        mSize = 0;
    }

    bool tooLong = false;
    // Expected 1000 with 1200 announced: the answer is refused before any body byte and the file
    // is removed.
    if (mHttpClient.IsConnected() && expectedSize > 0 && mHttpClient.GetContentLength() != -1 &&
        mHttpClient.GetTotalLength() > expectedSize)
    {
        CLog::Log(kCategory, kLogError, "Download refused: the answer holds ", mHttpClient.GetTotalLength(),
                  " bytes while ", expectedSize, " are expected");
        mHttpClient.CloseConnection();
        tooLong = true;
    }

    // Kept for VerifySize to compare against.
    mTotalLenght = mHttpClient.GetTotalLength();
    CLog::Log(kCategory, kLogInfo, "Download: setup http client", "\n[LOG] ## mTotalLenght = ", mTotalLenght,
              "\n[LOG] ## starting_position = ", ioTransfer.mStart);
    // Only an oversized answer skips ReceiveAnswer; after a range mismatch ReceiveAnswer finds no
    // connection and JudgeMissingAnswer decides.
    if (tooLong)
    {
        mStatus.store(kDownloadFailed);
        ioTransfer.mRemoveFile = true;
        return false;
    }
    return true;
}

void BackgroundDownloader::ReceiveAnswer(Transfer& ioTransfer)
{
    if (!mHttpClient.IsConnected())
    {
        JudgeMissingAnswer();
        return;
    }
    // A list index past mExtensions is left without an extension.
    const std::int32_t index = mCurrentIndex.load();
    if (index == -1)
        mExtension = mHttpClient.GetExtension();
    else if (static_cast<std::size_t>(index) < mExtensions.size())
        mExtensions[static_cast<std::size_t>(index)] = mHttpClient.GetExtension();
    mProgress.store(mHttpClient.GetProgress());

    // JudgeBodyEnd runs only when the loop ended without choosing a status itself.
    if (ReceiveBody(ioTransfer))
        JudgeBodyEnd(ioTransfer);
    CLog::Log(kCategory, kLogInfo, "Download done", "\n[LOG] ## mStatus = ", mStatus.load(),
              "\n[LOG] ## mProgress = ", mProgress.load(), "\n[LOG] ## mSize = ", mSize);
}

bool BackgroundDownloader::ReceiveBody(Transfer& ioTransfer)
{
    const std::int64_t expectedSize = ioTransfer.mMsg.mExpectedSize;
    while (mHttpClient.HasBytesToRead())
    {
        // ReadChunk writes into mFile and returns the byte count; a position of -1 afterwards is
        // taken as a failed write.
        const std::int64_t got = mHttpClient.ReadChunk(ioTransfer.mFile);
        if (got > 0)
        {
            mProgress.store(mHttpClient.GetProgress());
            if (mHttpClient.GetPosition() == -1)
            {
                CLog::Log(kCategory, kLogError, "Download: writing to ", ioTransfer.mQuoted, " failed (size: ", mSize,
                          ")");
                mHttpClient.CloseConnection();
                mStatus.store(ErrorStatus(mSize));
                return false;
            }
            mSize = mHttpClient.GetPosition();
        }
        // test_and_set returns the flag's earlier value and sets it again, so one clear yields one
        // pause.
        if (!mKeepRunning.test_and_set())
        {
            CLog::Log(kCategory, kLogWarning, "Download paused (progress: ", mProgress.load(), ", size: ", mSize, ")");
            mStatus.store(kDownloadPaused);
            return false;
        }
        if (got <= 0)
        {
            // A body of unknown length shows its end only to a read that gets nothing.
            if (!mHttpClient.HasBytesToRead() && mHttpClient.GetResult() == kHttpComplete)
                break;
            CLog::Log(kCategory, kLogWarning, "Download probably interrupted");
            mStatus.store(kDownloadInterrupted);
            return false;
        }
        // Expected 1000 and 1001 bytes counted: the transfer stops and the file is removed.
        if (expectedSize > 0 && mSize > expectedSize)
        {
            CLog::Log(kCategory, kLogError, "Download stopped: ", ioTransfer.mQuoted, " passed the expected ",
                      expectedSize, " bytes");
            mHttpClient.CloseConnection();
            mStatus.store(kDownloadFailed);
            ioTransfer.mRemoveFile = true;
            return false;
        }
    }
    return true;
}

void BackgroundDownloader::JudgeBodyEnd(const Transfer& inTransfer)
{
    // A stop shuts the connection down: the body then looks cut short.
    if (mStatus.load() == kDownloadDownloading && mHttpClient.GetResult() != kHttpComplete &&
        !mKeepRunning.test_and_set())
    {
        CLog::Log(kCategory, kLogWarning, "Download paused (progress: ", mProgress.load(), ", size: ", mSize, ")");
        mStatus.store(kDownloadPaused);
    }
    // Only a transfer still downloading is judged further.
    if (mStatus.load() != kDownloadDownloading)
        return;
    const HttpResult result = mHttpClient.GetResult();
    if (result == kHttpInterrupted)
    {
        CLog::Log(kCategory, kLogWarning, "Download in progress, connection interrupted");
        mStatus.store(kDownloadInterrupted);
    }
    else if (result != kHttpComplete)
    {
        CLog::Log(kCategory, kLogWarning, "Download in progress, error (size: ", mSize, ")");
        mStatus.store(ErrorStatus(mSize));
    }
    else if (mHttpClient.GetContentLength() == -1 && inTransfer.mMsg.mExpectedSize > 0 &&
             mSize < inTransfer.mMsg.mExpectedSize)
    {
        // Without a length, a connection that ends looks like a body that ends: short of the size
        // the answer gives, it is a break, and the next try resumes.
        CLog::Log(kCategory, kLogWarning, "Download in progress, connection interrupted (size: ", mSize, " of ",
                  inTransfer.mMsg.mExpectedSize, ")");
        mStatus.store(kDownloadInterrupted);
    }
}

void BackgroundDownloader::JudgeMissingAnswer()
{
    // A stop takes precedence over any connection error.
    if (!mKeepRunning.test_and_set())
    {
        CLog::Log(kCategory, kLogWarning, "Download paused before the answer (size: ", mSize, ")");
        mStatus.store(kDownloadPaused);
    }
    else if (mHttpClient.GetResult() == kHttpConnectionFailed)
    {
        CLog::Log(kCategory, kLogWarning, "Download connection failed");
        mStatus.store(kDownloadInterrupted);
    }
    else
    {
        CLog::Log(kCategory, kLogWarning, "Download unknown error (size: ", mSize, ")");
        mStatus.store(ErrorStatus(mSize));
    }
}

bool BackgroundDownloader::CloseDestination(Transfer& ioTransfer)
{
    // The flush pushes buffered bytes to the file before the checksum and the close.
    ioTransfer.mFile.flush();
    // The streamed checksum is taken only when the transfer succeeded and a checksum is expected.
    if (mStatus.load() == kDownloadDownloading && !ioTransfer.mRemoveFile && !ioTransfer.mMsg.mExpectedChecksum.empty())
        ioTransfer.mStreamedChecksum = ioTransfer.mBuffer.Checksum();
    ioTransfer.mBuffer.Close();
    if (ioTransfer.mRemoveFile)
    {
        CLog::Log(kCategory, kLogNotice, "Download failed, remove file ", ioTransfer.mQuoted);
        fs::remove(ioTransfer.mPath);
    }
    // False for every status but downloading, so VerifyAndAdvance runs only after a clean
    // transfer.
    return mStatus.load() == kDownloadDownloading;
}

void BackgroundDownloader::VerifyAndAdvance(const Transfer& inTransfer)
{
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inTransfer.mStarted);
    CLog::Log(kCategory, kLogNotice, "Download complete (", inTransfer.mQuoted, ") ", elapsed.count(), " ms");

    // Both checks always run, so the checksum is recorded even when the size is wrong.
    const bool sizeGood = VerifySize(inTransfer);
    const bool checksumGood = VerifyChecksum(inTransfer);
    const std::int32_t outcome = sizeGood && checksumGood ? kDownloadComplete : kDownloadFailed;
    const std::int32_t index = mCurrentIndex.load();
    // For a list of 3 at index 2, 2+1<3 is false, so the list ends complete with index -1; earlier
    // items leave the status downloading so RunList goes on.
    if (outcome == kDownloadComplete && index != -1)
    {
        if (static_cast<std::size_t>(index) + 1 < mDownloadList.size())
        {
            mStatus.store(kDownloadDownloading);
            mCurrentIndex.store(index + 1);
        }
        else
        {
            mCurrentIndex.store(-1);
            mStatus.store(kDownloadComplete);
        }
        return;
    }
    // The file goes before the status tells: whoever sees "failed" finds it gone.
    if (outcome == kDownloadFailed && fs::exists(inTransfer.mPath))
    {
        CLog::Log(kCategory, kLogNotice, "Download failed, remove file ", inTransfer.mQuoted);
        fs::remove(inTransfer.mPath);
    }
    mStatus.store(outcome);
}

bool BackgroundDownloader::VerifySize(const Transfer& inTransfer)
{
    // The length counts only when the server sent a Content-Length and the total is positive.
    const bool lengthKnown = mTotalLenght > 0 && mHttpClient.GetContentLength() != -1;
    // Without a Content-Length the answer is measured against the size the description gives, if any.
    if (!lengthKnown)
        CLog::Log(kCategory, kLogError, "Invalid expected size for ", inTransfer.mPath, " (", mTotalLenght, ")");
    const std::int64_t described = inTransfer.mMsg.mExpectedSize;
    // With nothing to measure against, the size passes.
    if (!lengthKnown && described <= 0)
        return true;
    mSize = GetFileSize(inTransfer.mPath);
    std::int64_t expected = mSize;
    // The total is 1000 and the file has 1000 while the description says 1200: expected becomes
    // 1200 and the check fails. A file that differs from a known total fails against that total.
    if (lengthKnown && mSize != mTotalLenght)
        expected = mTotalLenght;
    else if (described > 0)
        expected = described;
    if (mSize == expected)
        return true;
    CLog::Log(kCategory, kLogError, "The size of ", inTransfer.mQuoted, " is ", mSize, " while ", expected,
              " is expected");
    return false;
}

bool BackgroundDownloader::VerifyChecksum(const Transfer& inTransfer)
{
    const std::int32_t index = mCurrentIndex.load();
    const bool inList = index != -1;
    const bool hasEntry = inList && static_cast<std::size_t>(index) < mChecksums.size();
    // Earlier values are cleared, so a file without a checksum leaves its entry empty.
    mChecksum.clear();
    if (hasEntry)
        mChecksums[static_cast<std::size_t>(index)].clear();
    const std::string& expected = inTransfer.mMsg.mExpectedChecksum;
    if (expected.empty())
    {
        CLog::Log(kCategory, kLogWarning, "No expected checksum for ", inTransfer.mQuoted, ". Can't verify download.");
        return true;
    }
    const std::string checksum =
        inTransfer.mStreamedChecksum.empty() ? ComputeFileChecksum(inTransfer.mPath) : inTransfer.mStreamedChecksum;
    if (!inList)
        mChecksum = checksum;
    else if (hasEntry)
        mChecksums[static_cast<std::size_t>(index)] = checksum;
    if (SameChecksum(checksum, expected))
        return true;
    CLog::Log(kCategory, kLogError, "Bad checksum for ", inTransfer.mQuoted, "\n[LOG] ## checksum = ", checksum,
              "\n[LOG] ## inMsg.mExpectedChecksum = ", expected);
    return false;
}

} // namespace UpdateManager
} // namespace Velmora
