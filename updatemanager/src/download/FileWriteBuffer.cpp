/*
 * DigestWorker hashes one handed-over block at a time on a thread that the first Add starts.
 * FileWriteBuffer is a streambuf that writes its put area to a file descriptor and keeps an MD5 of
 * the file in step. Drain writes the full buffer, hands the written bytes to the worker and
 * switches to the other buffer, so hashing one buffer overlaps filling the other. mHashedEnd marks
 * how far the digest has got: gaps before a write are read back with pread, and writing below that
 * mark drops the hash. Open must come before writing, and Checksum ends the hashing.
 */
#include "updatemanager/src/download/FileWriteBuffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Velmora {
namespace UpdateManager {

DigestWorker::~DigestWorker()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Set under the lock so Run cannot miss it. A block still pending is hashed first, since
        // Run returns only when mData is null.
        mStop = true;
    }
    mWork.notify_one();
    if (mThread.joinable())
        mThread.join();
}

void DigestWorker::Add(const char* inData, std::size_t inSize)
{
    if (!mThread.joinable())
        mThread = std::thread(&DigestWorker::Run, this);
    std::unique_lock<std::mutex> lock(mMutex);
    // Only one block is held at a time: a second Add waits until Run clears mData, and only then
    // is the earlier block free to reuse.
    mIdle.wait(lock, [this] { return mData == nullptr; });
    mData = inData;
    mSize = inSize;
    mWork.notify_one();
}

Md5Digest& DigestWorker::Digest()
{
    std::unique_lock<std::mutex> lock(mMutex);
    mIdle.wait(lock, [this] { return mData == nullptr; });
    return mDigest;
}

void DigestWorker::Run()
{
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;)
    {
        mWork.wait(lock, [this] { return mData != nullptr || mStop; });
        if (mData == nullptr)
            return;
        const char* data = mData;
        const std::size_t size = mSize;
        // The digest is updated without the lock so callers can wait on mIdle meanwhile; mData
        // stays set, so they keep waiting until the block is done.
        lock.unlock();
        mDigest.Update(data, size);
        lock.lock();
        mData = nullptr;
        mIdle.notify_all();
    }
}

// Both buffers have one size, which also caps the read block in HashFromFile.
FileWriteBuffer::FileWriteBuffer(std::size_t inSize) : mBuffers{std::vector<char>(inSize), std::vector<char>(inSize)}
{
    SetBuffer(0);
}

FileWriteBuffer::~FileWriteBuffer()
{
    Close();
}

bool FileWriteBuffer::Open(const std::string& inPath)
{
    // No O_TRUNC, so a resumed file keeps its bytes; the 0666 mode is narrowed by the umask.
    mFd = ::open(inPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    mFilePos = 0;
    mHashedEnd = 0;
    mHashGood = true;
    // Digest() waits for a block still being hashed before Reset touches the digest.
    mHasher.Digest().Reset();
    return mFd >= 0;
}

bool FileWriteBuffer::Truncate()
{
    if (mFd < 0 || !Drain())
        return false;
    // Drain runs first so buffered bytes reach the file before it is emptied; the hash then
    // restarts from empty input.
    if (::ftruncate(mFd, 0) != 0)
        return false;
    mHashedEnd = 0;
    mHashGood = true;
    mHasher.Digest().Reset();
    return true;
}

std::string FileWriteBuffer::Checksum()
{
    struct stat info;
    // A file shorter than the hashed end was cut behind this buffer's back, so the digest cannot
    // match it: with 1000 bytes hashed and the file now 800 bytes long, the answer is empty.
    if (mFd < 0 || !Drain() || ::fstat(mFd, &info) != 0 || info.st_size < mHashedEnd)
        return std::string();
    // Bytes past the last write are read from the file, so a 5000-byte file written only up to
    // byte 3000 is still hashed whole.
    HashFromFile(info.st_size);
    Md5Digest& digest = mHasher.Digest();
    return mHashGood ? digest.Finish() : std::string();
}

bool FileWriteBuffer::Close()
{
    if (mFd < 0)
        return true;
    bool ok = Drain();
    // The result counts both the drain and the close; the descriptor is forgotten either way.
    ok = ::close(mFd) == 0 && ok;
    mFd = -1;
    return ok;
}

FileWriteBuffer::int_type FileWriteBuffer::overflow(int_type c)
{
    // Drain empties the put area, so there is room for c afterwards.
    if (mFd < 0 || !Drain())
        return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof()))
    {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

std::streamsize FileWriteBuffer::xsputn(const char* data, std::streamsize count)
{
    std::streamsize done = 0;
    while (done < count)
    {
        // Flushes only when the put area is full; a count larger than the buffer is copied in
        // buffer-sized pieces.
        if (pptr() == epptr() && overflow(traits_type::eof()) == traits_type::eof())
            break;
        const std::streamsize room = std::min<std::streamsize>(epptr() - pptr(), count - done);
        std::memcpy(pptr(), data + done, static_cast<std::size_t>(room));
        pbump(static_cast<int>(room));
        done += room;
    }
    return done;
}

int FileWriteBuffer::sync()
{
    return mFd >= 0 && Drain() ? 0 : -1;
}

FileWriteBuffer::pos_type FileWriteBuffer::seekoff(off_type offset, std::ios_base::seekdir dir,
                                                   std::ios_base::openmode which)
{
    if (mFd < 0 || !(which & std::ios_base::out))
        return pos_type(off_type(-1));
    // A tell is answered from the known position plus the buffered bytes, with no drain or system
    // call: mFilePos 4096 with 100 bytes buffered gives 4196.
    if (dir == std::ios_base::cur && offset == 0)
        return pos_type(mFilePos + (pptr() - pbase()));
    // Any real seek writes out the buffer first, so those bytes land where they were put.
    if (!Drain())
        return pos_type(off_type(-1));
    const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(mFd, static_cast<off_t>(offset), whence);
    if (at < 0)
        return pos_type(off_type(-1));
    mFilePos = at;
    return pos_type(at);
}

FileWriteBuffer::pos_type FileWriteBuffer::seekpos(pos_type position, std::ios_base::openmode which)
{
    return seekoff(off_type(position), std::ios_base::beg, which);
}

bool FileWriteBuffer::Drain()
{
    const char* data = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    bool ok = true;
    if (left > 0)
    {
        // Writing below the hashed end overwrites bytes already in the digest, so the hash is
        // dropped. Writing past it first reads the gap: after a seek to 10000 with 4000 bytes
        // hashed, bytes 4000 to 9999 are read before this block.
        if (mFilePos < mHashedEnd)
            mHashGood = false;
        else
            HashFromFile(mFilePos);
    }
    const off_t blockStart = mFilePos;
    while (left > 0)
    {
        const ssize_t n = ::write(mFd, data, left);
        // An interrupted write is retried; a short write continues from where it stopped.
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
    // Only the bytes actually written are handed over; after a failure the hash is already
    // dropped.
    if (mHashGood && mFilePos > blockStart)
    {
        // Once handed over, this buffer is not touched until the other one has been hashed.
        mHasher.Add(pbase(), static_cast<std::size_t>(mFilePos - blockStart));
        mHashedEnd = mFilePos;
        // The next Drain's Add waits for this block to be hashed before that buffer is handed
        // over, so switching here never lets a buffer be refilled while it is being hashed.
        SetBuffer(1 - mCurrent);
    }
    else
    {
        // The put area restarts at the same buffer; bytes that were not written are dropped and
        // false is answered.
        SetBuffer(mCurrent);
    }
    return ok;
}

void FileWriteBuffer::SetBuffer(int inIndex)
{
    mCurrent = inIndex;
    std::vector<char>& buffer = mBuffers[static_cast<std::size_t>(inIndex)];
    setp(buffer.data(), buffer.data() + buffer.size());
}

void FileWriteBuffer::HashFromFile(off_t inEnd)
{
    if (!mHashGood || mHashedEnd >= inEnd)
        return;
    Md5Digest& digest = mHasher.Digest();
    // The read block is no larger than a buffer and no larger than the gap.
    std::vector<char> block(std::min<std::size_t>(mBuffers[0].size(), static_cast<std::size_t>(inEnd - mHashedEnd)));
    while (mHashGood && mHashedEnd < inEnd)
    {
        const std::size_t want =
            static_cast<std::size_t>(std::min<off_t>(inEnd - mHashedEnd, static_cast<off_t>(block.size())));
        // pread reads at an explicit offset, leaving the descriptor's write position where Drain
        // expects it.
        const ssize_t n = ::pread(mFd, block.data(), want, mHashedEnd);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes means the file ends before inEnd, so the hash cannot reach it and is dropped.
        if (n <= 0)
        {
            mHashGood = false;
            break;
        }
        digest.Update(block.data(), static_cast<std::size_t>(n));
        mHashedEnd += n;
    }
}

} // namespace UpdateManager
} // namespace Velmora
