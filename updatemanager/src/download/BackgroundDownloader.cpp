#include "updatemanager/src/download/BackgroundDownloader.h"

#include "basictools/Log.h"

#include <Poco/String.h>
#include <Poco/URI.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <streambuf>
#include <thread>

namespace fs = boost::filesystem;

namespace Velmora {
namespace UpdateManager {

const char* const BackgroundDownloader::kDefaultScheme = "http";

namespace {

const char* const kCategory = "download";
constexpr std::int64_t kResumeOverlap = 32768;
constexpr std::size_t kFileBufferSize = 256 * 1024;

// Size of an existing destination; raises when it exists but is no regular file.
std::int64_t MeasureDestination(const std::string& path)
{
    if (!fs::exists(path))
        return 0;
    if (!fs::is_regular_file(path))
        throw fs::filesystem_error("not a regular file", path,
                                   boost::system::errc::make_error_code(boost::system::errc::not_supported));
    return static_cast<std::int64_t>(fs::file_size(path));
}

// Feeds an MD5 digest on a thread of its own, one block at a time and in order, so that hashing a
// block overlaps receiving the next. A block handed over stays untouched until the next Add.
class DigestWorker
{
public:
    DigestWorker() = default;
    ~DigestWorker()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mWork.notify_one();
        if (mThread.joinable())
            mThread.join();
    }
    DigestWorker(const DigestWorker&) = delete;
    DigestWorker& operator=(const DigestWorker&) = delete;

    // Waits until the previous block is hashed, then hands this one over.
    void Add(const char* inData, std::size_t inSize)
    {
        if (!mThread.joinable())
            mThread = std::thread(&DigestWorker::Run, this);
        std::unique_lock<std::mutex> lock(mMutex);
        mIdle.wait(lock, [this] { return mData == nullptr; });
        mData = inData;
        mSize = inSize;
        mWork.notify_one();
    }

    // Waits until every block handed over is hashed; the digest is then the caller's until the
    // next Add.
    Md5Digest& Digest()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mIdle.wait(lock, [this] { return mData == nullptr; });
        return mDigest;
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;)
        {
            mWork.wait(lock, [this] { return mData != nullptr || mStop; });
            if (mData == nullptr)
                return;
            const char* data = mData;
            const std::size_t size = mSize;
            lock.unlock();
            mDigest.Update(data, size);
            lock.lock();
            mData = nullptr;
            mIdle.notify_all();
        }
    }

    Md5Digest mDigest;
    std::mutex mMutex;
    std::condition_variable mWork;
    std::condition_variable mIdle;
    const char* mData = nullptr;
    std::size_t mSize = 0;
    bool mStop = false;
    std::thread mThread;
};

// Read-write file opened without truncation (as "r+b"), written through a large buffer: the
// 8192-byte chunks reach the file in few system calls. The put position is known without asking
// the system.
//
// It also hashes the file while writing it, so that a finished download need not be read back:
// the bytes before the first write (a resumed file's kept part) are read from the file first,
// every written byte follows, and what lies past the last write is read at the end. Anything that
// would make the hash differ from the file's content (a failed write or read, writing back over
// hashed bytes) drops the streamed hash and Checksum answers empty. Two buffers take turns: one is
// hashed while the other fills.
class FileWriteBuffer : public std::streambuf
{
public:
    explicit FileWriteBuffer(std::size_t size) : mBuffers{std::vector<char>(size), std::vector<char>(size)}
    {
        SetBuffer(0);
    }
    ~FileWriteBuffer() override { Close(); }
    FileWriteBuffer(const FileWriteBuffer&) = delete;
    FileWriteBuffer& operator=(const FileWriteBuffer&) = delete;

    // Creates the file when it is missing; a link is never followed (errno ELOOP).
    bool Open(const std::string& path)
    {
        mFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        mFilePos = 0;
        mHashedEnd = 0;
        mHashGood = true;
        mHasher.Digest().Reset();
        return mFd >= 0;
    }

    bool Truncate()
    {
        if (mFd < 0 || !Drain())
            return false;
        if (::ftruncate(mFd, 0) != 0)
            return false;
        mHashedEnd = 0;
        mHashGood = true;
        mHasher.Digest().Reset();
        return true;
    }

    // MD5 of the whole file as it stands, from the streamed hash; empty when that is not known
    // (the caller then reads the file). Ends the hashing: call once, after the last write.
    std::string Checksum()
    {
        struct stat info;
        if (mFd < 0 || !Drain() || ::fstat(mFd, &info) != 0 || info.st_size < mHashedEnd)
            return std::string();
        HashFromFile(info.st_size);
        Md5Digest& digest = mHasher.Digest();
        return mHashGood ? digest.Finish() : std::string();
    }

    bool Close()
    {
        if (mFd < 0)
            return true;
        bool ok = Drain();
        ok = ::close(mFd) == 0 && ok;
        mFd = -1;
        return ok;
    }

protected:
    int_type overflow(int_type c) override
    {
        if (mFd < 0 || !Drain())
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof()))
        {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        std::streamsize done = 0;
        while (done < count)
        {
            if (pptr() == epptr() && overflow(traits_type::eof()) == traits_type::eof())
                break;
            const std::streamsize room = std::min<std::streamsize>(epptr() - pptr(), count - done);
            std::memcpy(pptr(), data + done, static_cast<std::size_t>(room));
            pbump(static_cast<int>(room));
            done += room;
        }
        return done;
    }

    int sync() override { return mFd >= 0 && Drain() ? 0 : -1; }

    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override
    {
        if (mFd < 0 || !(which & std::ios_base::out))
            return pos_type(off_type(-1));
        if (dir == std::ios_base::cur && offset == 0)
            return pos_type(mFilePos + (pptr() - pbase()));
        if (!Drain())
            return pos_type(off_type(-1));
        const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
        const off_t at = ::lseek(mFd, static_cast<off_t>(offset), whence);
        if (at < 0)
            return pos_type(off_type(-1));
        mFilePos = at;
        return pos_type(at);
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode which) override
    {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }

private:
    bool Drain()
    {
        const char* data = pbase();
        std::size_t left = static_cast<std::size_t>(pptr() - pbase());
        bool ok = true;
        if (left > 0)
        {
            if (mFilePos < mHashedEnd)
                mHashGood = false;
            else
                HashFromFile(mFilePos);
        }
        const off_t blockStart = mFilePos;
        while (left > 0)
        {
            const ssize_t n = ::write(mFd, data, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                ok = false;
                mHashGood = false;
                break;
            }
            data += n;
            left -= static_cast<std::size_t>(n);
            mFilePos += n;
        }
        if (mHashGood && mFilePos > blockStart)
        {
            // Once handed over, this buffer is not touched until the other one has been hashed.
            mHasher.Add(pbase(), static_cast<std::size_t>(mFilePos - blockStart));
            mHashedEnd = mFilePos;
            SetBuffer(1 - mCurrent);
        }
        else
        {
            SetBuffer(mCurrent);
        }
        return ok;
    }

    void SetBuffer(int inIndex)
    {
        mCurrent = inIndex;
        std::vector<char>& buffer = mBuffers[static_cast<std::size_t>(inIndex)];
        setp(buffer.data(), buffer.data() + buffer.size());
    }

    // Hashes the file's bytes from the hashed end up to inEnd.
    void HashFromFile(off_t inEnd)
    {
        if (!mHashGood || mHashedEnd >= inEnd)
            return;
        Md5Digest& digest = mHasher.Digest();
        std::vector<char> block(
            std::min<std::size_t>(mBuffers[0].size(), static_cast<std::size_t>(inEnd - mHashedEnd)));
        while (mHashGood && mHashedEnd < inEnd)
        {
            const std::size_t want =
                static_cast<std::size_t>(std::min<off_t>(inEnd - mHashedEnd, static_cast<off_t>(block.size())));
            const ssize_t n = ::pread(mFd, block.data(), want, mHashedEnd);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                mHashGood = false;
                break;
            }
            digest.Update(block.data(), static_cast<std::size_t>(n));
            mHashedEnd += n;
        }
    }

    std::vector<char> mBuffers[2];
    int mCurrent = 0;
    int mFd = -1;
    off_t mFilePos = 0;
    off_t mHashedEnd = 0; // the digest holds, or is being given, the file's bytes [0, mHashedEnd)
    bool mHashGood = true;
    DigestWorker mHasher;
};

// Status after an error: a file that got little is restarted, one that got more is resumed.
std::int32_t ErrorStatus(std::int64_t size)
{
    return size <= kResumeOverlap ? kDownloadFailed : kDownloadInterrupted;
}

} // namespace

BackgroundDownloader::BackgroundDownloader() = default;

BackgroundDownloader::~BackgroundDownloader()
{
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
    return mFuture.valid() && mFuture.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void BackgroundDownloader::StartDownload(const Data& inMsg, bool inSingleFile)
{
    mKeepRunning.clear();
    mHttpClient.Abort();
    WaitForTask();
    mHttpClient.ResetAbort();
    mSkippedKeys.clear();
    if (inSingleFile)
        mCurrentIndex.store(-1);

    Data copy = inMsg;
    try
    {
        if (fs::exists(copy.mDestination))
            copy.mStartingPosition = MeasureDestination(copy.mDestination);
    }
    catch (const std::exception& e)
    {
        CLog::Log(kCategory, kLogError, "Error while reading file size for", copy.mDestination, " : ", e.what());
    }

    mStatus.store(kDownloadIdle);
    mProgress.store(
        copy.mExpectedSize > 0
            ? std::min(static_cast<double>(copy.mStartingPosition) / static_cast<double>(copy.mExpectedSize), 1.0)
            : 0.0);
    mKeepRunning.test_and_set();

    // Nothing may escape the task: it would come back in a later start or in the destructor.
    if (inSingleFile)
    {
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
        Download(mDownloadList[static_cast<std::size_t>(index)]);
    }
}

void BackgroundDownloader::StartDownloadList(const std::vector<Data>& inList)
{
    if (inList.empty())
        return;
    mDownloadList.clear();
    mChecksums.assign(inList.size(), std::string());
    mExtensions.assign(inList.size(), std::string());
    mTotalSize = 0;
    for (const auto& item : inList)
    {
        if (std::find(mSkippedKeys.begin(), mSkippedKeys.end(), item.mItemKey) != mSkippedKeys.end())
            continue;
        mDownloadList.push_back(item);
        mTotalSize += item.mExpectedSize;
    }
    mCurrentIndex.store(0);
    StartDownload(inList.front(), false);
}

void BackgroundDownloader::Stop(bool inWait)
{
    mKeepRunning.clear();
    // A read waiting for a slow server ends at once.
    mHttpClient.Abort();
    if (inWait)
        WaitForTask();
    mSkippedKeys.clear();
}

void BackgroundDownloader::AddSkippedKey(const std::string& inKey)
{
    mSkippedKeys.push_back(inKey);
}

void BackgroundDownloader::Download(const Data& inMsg)
{
    const std::string& path = inMsg.mDestination;
    const fs::path quoted(path); // prints quoted, with '&' escapes
    try
    {
        CLog::Log(kCategory, kLogNotice, "Download start ", StripUserInfo(inMsg.mUrl));

        const std::int64_t fileSize = MeasureDestination(path);
        CLog::Log(kCategory, kLogInfo, "Download -> ", quoted, "\n[LOG] ## inMsg.mExpectedSize = ", inMsg.mExpectedSize,
                  "\n[LOG] ## inMsg.mExpectedChecksum = ", inMsg.mExpectedChecksum,
                  "\n[LOG] ## inMsg.mStartingPosition = ", inMsg.mStartingPosition,
                  "\n[LOG] ## file_size = ", fileSize);

        Poco::URI uri(inMsg.mUrl);
        // "host/file.zip" is read as a relative path: give it the scheme and its "//".
        if (uri.getScheme().empty())
            uri = Poco::URI(std::string(kDefaultScheme) + "://" + inMsg.mUrl);
        const std::string address = uri.toString();
        // An address without "://" is fetched over http; any other scheme cannot be.
        const std::string::size_type schemeEnd = inMsg.mUrl.find("://");
        const std::string scheme =
            schemeEnd == std::string::npos ? std::string("http") : Poco::toLower(inMsg.mUrl.substr(0, schemeEnd));
        if (scheme != "http" && scheme != "https")
        {
            CLog::Log(kCategory, kLogError, "Download refused: unsupported address ", StripUserInfo(inMsg.mUrl));
            mStatus.store(kDownloadFailed);
            return;
        }
        struct stat linkInfo;
        if (::lstat(path.c_str(), &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode))
        {
            CLog::Log(kCategory, kLogError, "Download refused: ", quoted, " is a link");
            mStatus.store(kDownloadFailed);
            return;
        }

        mStatus.store(kDownloadDownloading);
        const auto started = std::chrono::steady_clock::now();

        std::int64_t start = 0;
        if (fileSize != inMsg.mStartingPosition)
        {
            CLog::Log(kCategory, kLogInfo, "Download (restart): the file is already existing but has the wrong size");
            fs::remove(path);
        }
        else if (fileSize > 0)
        {
            CLog::Log(kCategory, kLogInfo, "Download (resume)");
            start = fileSize > kResumeOverlap ? fileSize - kResumeOverlap : 0;
        }

        mProgress.store(
            inMsg.mExpectedSize > 0 && inMsg.mStartingPosition >= 0
                ? std::min(static_cast<double>(inMsg.mStartingPosition) / static_cast<double>(inMsg.mExpectedSize), 1.0)
                : 0.0);
        mSize = start;

        FileWriteBuffer fileBuffer(kFileBufferSize);
        std::ostream file(&fileBuffer);
        if (!fileBuffer.Open(path))
        {
            if (errno == ELOOP)
            {
                CLog::Log(kCategory, kLogError, "Download refused: ", quoted, " is a link");
                mStatus.store(kDownloadFailed);
                return;
            }
            file.setstate(std::ios::failbit);
        }
        file.seekp(start);

        mHttpClient.SetStartPosition(start);
        // The client watches the pace itself: a read waiting on a trickle never comes back to us.
        mHttpClient.SetProgressFloor(mSlowWindow, mSlowFloor);
        mHttpClient.SendRequest(address, {});

        // Removed at the end: the size check would fail, or the next try must start from 0.
        bool removeFile = false;
        const std::int64_t expectedSize = inMsg.mExpectedSize;
        if (!mHttpClient.IsConnected() && mHttpClient.GetStatus() == 206)
        {
            CLog::Log(kCategory, kLogError, "Download: the server answered another range than the one asked");
            removeFile = true;
        }
        else if (mHttpClient.IsConnected() && mHttpClient.GetStatus() == 206 && expectedSize > 0 &&
                 mHttpClient.GetRangeTotal() != -1 && mHttpClient.GetRangeTotal() != expectedSize)
        {
            CLog::Log(kCategory, kLogError, "Download: the server gives the size ", mHttpClient.GetRangeTotal(),
                      " while ", expectedSize, " is expected");
            mHttpClient.CloseConnection();
            removeFile = true;
        }

        if (mHttpClient.IsConnected() && mHttpClient.GetStartPosition() != start)
        {
            // The server sent the whole file instead of the range: write it from byte 0.
            CLog::Log(kCategory, kLogInfo, "Download (restart): the server sent the whole file");
            if (!fileBuffer.Truncate())
                file.setstate(std::ios::badbit);
            file.seekp(0);
            start = 0;
            mSize = 0;
        }

        bool tooLong = false;
        if (mHttpClient.IsConnected() && expectedSize > 0 && mHttpClient.GetContentLength() != -1 &&
            mHttpClient.GetTotalLength() > expectedSize)
        {
            CLog::Log(kCategory, kLogError, "Download refused: the answer holds ", mHttpClient.GetTotalLength(),
                      " bytes while ", expectedSize, " are expected");
            mHttpClient.CloseConnection();
            tooLong = true;
        }

        mTotalLenght = mHttpClient.GetTotalLength();
        CLog::Log(kCategory, kLogInfo, "Download: setup http client", "\n[LOG] ## mTotalLenght = ", mTotalLenght,
                  "\n[LOG] ## starting_position = ", start);

        if (tooLong)
        {
            mStatus.store(kDownloadFailed);
            removeFile = true;
        }
        else if (mHttpClient.IsConnected())
        {
            const std::int32_t index = mCurrentIndex.load();
            if (index == -1)
                mExtension = mHttpClient.GetExtension();
            else if (static_cast<std::size_t>(index) < mExtensions.size())
                mExtensions[static_cast<std::size_t>(index)] = mHttpClient.GetExtension();
            mProgress.store(mHttpClient.GetProgress());

            bool bodyEnded = true;
            while (mHttpClient.HasBytesToRead())
            {
                const std::int64_t got = mHttpClient.ReadChunk(file);
                if (got > 0)
                {
                    mProgress.store(mHttpClient.GetProgress());
                    if (mHttpClient.GetPosition() == -1)
                    {
                        CLog::Log(kCategory, kLogError, "Download: writing to ", quoted, " failed (size: ", mSize, ")");
                        mHttpClient.CloseConnection();
                        mStatus.store(ErrorStatus(mSize));
                        bodyEnded = false;
                        break;
                    }
                    mSize = mHttpClient.GetPosition();
                }
                if (!mKeepRunning.test_and_set())
                {
                    CLog::Log(kCategory, kLogWarning, "Download paused (progress: ", mProgress.load(),
                              ", size: ", mSize, ")");
                    mStatus.store(kDownloadPaused);
                    bodyEnded = false;
                    break;
                }
                if (got <= 0)
                {
                    // A body of unknown length shows its end only to a read that gets nothing.
                    if (!mHttpClient.HasBytesToRead() && mHttpClient.GetResult() == kHttpComplete)
                        break;
                    CLog::Log(kCategory, kLogWarning, "Download probably interrupted");
                    mStatus.store(kDownloadInterrupted);
                    bodyEnded = false;
                    break;
                }
                if (expectedSize > 0 && mSize > expectedSize)
                {
                    CLog::Log(kCategory, kLogError, "Download stopped: ", quoted, " passed the expected ", expectedSize,
                              " bytes");
                    mHttpClient.CloseConnection();
                    mStatus.store(kDownloadFailed);
                    removeFile = true;
                    bodyEnded = false;
                    break;
                }
            }
            // A stop shuts the connection down: the body then looks cut short.
            if (bodyEnded && mStatus.load() == kDownloadDownloading && mHttpClient.GetResult() != kHttpComplete &&
                !mKeepRunning.test_and_set())
            {
                CLog::Log(kCategory, kLogWarning, "Download paused (progress: ", mProgress.load(), ", size: ", mSize,
                          ")");
                mStatus.store(kDownloadPaused);
            }
            if (bodyEnded && mStatus.load() == kDownloadDownloading)
            {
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
            }
            CLog::Log(kCategory, kLogInfo, "Download done", "\n[LOG] ## mStatus = ", mStatus.load(),
                      "\n[LOG] ## mProgress = ", mProgress.load(), "\n[LOG] ## mSize = ", mSize);
        }
        else if (!mKeepRunning.test_and_set())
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

        file.flush();
        std::string streamedChecksum;
        if (mStatus.load() == kDownloadDownloading && !removeFile && !inMsg.mExpectedChecksum.empty())
            streamedChecksum = fileBuffer.Checksum();
        fileBuffer.Close();
        if (removeFile)
        {
            CLog::Log(kCategory, kLogNotice, "Download failed, remove file ", quoted);
            fs::remove(path);
        }
        if (mStatus.load() != kDownloadDownloading)
            return;

        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        CLog::Log(kCategory, kLogNotice, "Download complete (", quoted, ") ", elapsed.count(), " ms");

        std::int32_t outcome = kDownloadComplete;
        if (mTotalLenght <= 0 || mHttpClient.GetContentLength() == -1)
        {
            // Without a Content-Length there is nothing to measure the file against.
            CLog::Log(kCategory, kLogError, "Invalid expected size for ", path, " (", mTotalLenght, ")");
        }
        else
        {
            mSize = GetFileSize(path);
            if (mSize != mTotalLenght)
            {
                CLog::Log(kCategory, kLogError, "The size of ", quoted, " is ", mSize, " while ", mTotalLenght,
                          " is expected");
                outcome = kDownloadFailed;
            }
        }

        const std::int32_t index = mCurrentIndex.load();
        const bool inList = index != -1;
        const bool hasEntry = inList && static_cast<std::size_t>(index) < mChecksums.size();
        mChecksum.clear();
        if (hasEntry)
            mChecksums[static_cast<std::size_t>(index)].clear();
        if (!inMsg.mExpectedChecksum.empty())
        {
            const std::string checksum = streamedChecksum.empty() ? ComputeFileChecksum(path) : streamedChecksum;
            if (!inList)
                mChecksum = checksum;
            else if (hasEntry)
                mChecksums[static_cast<std::size_t>(index)] = checksum;
            if (checksum != inMsg.mExpectedChecksum)
            {
                CLog::Log(kCategory, kLogError, "Bad checksum for ", quoted, "\n[LOG] ## checksum = ", checksum,
                          "\n[LOG] ## inMsg.mExpectedChecksum = ", inMsg.mExpectedChecksum);
                outcome = kDownloadFailed;
            }
        }
        else
        {
            CLog::Log(kCategory, kLogWarning, "No expected checksum for ", quoted, ". Can't verify download.");
        }

        if (outcome == kDownloadComplete && inList)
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
        }
        else
        {
            mStatus.store(outcome);
            if (outcome == kDownloadFailed && fs::exists(path))
            {
                CLog::Log(kCategory, kLogNotice, "Download failed, remove file ", quoted);
                fs::remove(path);
            }
        }
    }
    catch (const std::exception& e)
    {
        CLog::Log(kCategory, kLogError, "Error while downloading ", StripUserInfo(inMsg.mUrl), " to ", quoted, " : ",
                  e.what());
        mStatus.store(ErrorStatus(mSize));
    }
}

} // namespace UpdateManager
} // namespace Velmora
