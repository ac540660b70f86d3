#pragma once

#include "updatemanager/src/download/FileChecks.h"

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <ios>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace Velmora {
namespace UpdateManager {

// Feeds an MD5 digest on a thread of its own, one block at a time and in order, so that hashing a
// block overlaps receiving the next. A block handed over stays untouched until the next Add.
class DigestWorker
{
public:
    DigestWorker() = default;
    ~DigestWorker();
    DigestWorker(const DigestWorker&) = delete;
    DigestWorker& operator=(const DigestWorker&) = delete;

    // Waits until the previous block is hashed, then hands this one over.
    void Add(const char* inData, std::size_t inSize);

    // Waits until every block handed over is hashed; the digest is then the caller's until the
    // next Add.
    Md5Digest& Digest();

private:
    void Run();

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
    explicit FileWriteBuffer(std::size_t inSize);
    ~FileWriteBuffer() override;
    FileWriteBuffer(const FileWriteBuffer&) = delete;
    FileWriteBuffer& operator=(const FileWriteBuffer&) = delete;

    // Creates the file when it is missing; a link is never followed (errno ELOOP).
    bool Open(const std::string& inPath);
    bool Truncate();
    // MD5 of the whole file as it stands, from the streamed hash; empty when that is not known
    // (the caller then reads the file). Ends the hashing: call once, after the last write.
    std::string Checksum();
    bool Close();

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int sync() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    bool Drain();
    void SetBuffer(int inIndex);
    // Hashes the file's bytes from the hashed end up to inEnd.
    void HashFromFile(off_t inEnd);

    std::vector<char> mBuffers[2];
    int mCurrent = 0;
    int mFd = -1;
    off_t mFilePos = 0;
    off_t mHashedEnd = 0; // the digest holds, or is being given, the file's bytes [0, mHashedEnd)
    bool mHashGood = true;
    DigestWorker mHasher;
};

} // namespace UpdateManager
} // namespace Velmora
