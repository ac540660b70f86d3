#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace Velmora {
namespace UpdateManager {

// Size in bytes of a regular file; 0 when it is missing, not a regular file or cannot be examined.
std::int64_t GetFileSize(const std::string& inPath);

// MD5 of a file as 32 lowercase hexadecimal digits, read in 256 KiB blocks.
// Empty when the path is missing or cannot be examined; a file that exists but cannot be
// opened gives the digest of empty input.
std::string ComputeFileChecksum(const std::string& inPath);

// Whether two checksums in hexadecimal are the same number: letters compared without regard to
// case, since servers write digests in either.
bool SameChecksum(const std::string& inOne, const std::string& inOther);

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

} // namespace UpdateManager
} // namespace Velmora
