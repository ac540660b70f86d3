#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace Velmora {
namespace UpdateManager {

// Size in bytes of a regular file; 0 when it is missing, not a regular file or cannot be examined.
std::int64_t GetFileSize(const std::string& inPath);

// MD5 of a file as 32 lowercase hexadecimal digits, read in 256 KiB blocks.
// Empty when the path is missing or cannot be examined; a file that exists but cannot be
// opened gives the digest of empty input.
std::string ComputeFileChecksum(const std::string& inPath);

// MD5 fed piece by piece; its text is the one ComputeFileChecksum gives for the same bytes.
class Md5Digest
{
public:
    Md5Digest();
    ~Md5Digest();
    Md5Digest(const Md5Digest&) = delete;
    Md5Digest& operator=(const Md5Digest&) = delete;

    // Starts again from empty input.
    void Reset();
    void Update(const void* inData, std::size_t inSize);
    // False once anything went wrong since the last Reset.
    bool IsGood() const { return mGood; }
    // 32 lowercase hexadecimal digits; empty when the digest is not good. Ends the input.
    std::string Finish();

private:
    EVP_MD_CTX* mContext;
    bool mGood = false;
};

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

} // namespace UpdateManager
} // namespace Velmora
