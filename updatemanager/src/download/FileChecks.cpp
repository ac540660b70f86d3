/*
 * Gives the sizes and MD5 checksums of files. GetFileSize and ComputeFileChecksum ask
 * boost::filesystem about the path first and answer 0 or empty for what cannot be examined. The
 * checksum streams the file through Md5Digest, a wrapper over an OpenSSL EVP context whose mGood
 * flag stays false after any failure, so Finish then gives empty text. SameChecksum compares
 * hexadecimal texts without regard to case.
 */
#include "updatemanager/src/download/FileChecks.h"

#include <Poco/String.h>

#include <boost/filesystem.hpp>

#include <openssl/evp.h>

#include <fstream>
#include <vector>

namespace fs = boost::filesystem;

namespace Velmora {
namespace UpdateManager {

namespace {

// Large reads keep the hash, not the system calls, the cost of a checksum.
const std::size_t kChecksumBlockSize = 256 * 1024;

std::string ToLowerHex(const unsigned char* inBytes, unsigned int inCount)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(inCount * 2);
    for (unsigned int i = 0; i < inCount; ++i)
    {
        // Each byte becomes two digits, high nibble first, so MD5's 16 bytes give 32 characters.
        hex += kDigits[inBytes[i] >> 4];
        hex += kDigits[inBytes[i] & 0x0f];
    }
    return hex;
}

} // namespace

std::int64_t GetFileSize(const std::string& inPath)
{
    boost::system::error_code ec;
    const fs::file_status st = fs::status(inPath, ec);
    // A directory, device or fifo gives 0, as a missing file does.
    if (ec || st.type() != fs::regular_file)
        return 0;
    const boost::uintmax_t size = fs::file_size(inPath, ec);
    if (ec)
        return 0;
    return static_cast<std::int64_t>(size);
}

std::string ComputeFileChecksum(const std::string& inPath)
{
    boost::system::error_code ec;
    const fs::file_status st = fs::status(inPath, ec);
    // Unlike GetFileSize, this passes on types other than regular files; only a missing path or
    // one that cannot be examined gives empty.
    if (ec || st.type() == fs::file_not_found || st.type() == fs::status_error)
        return std::string();

    Md5Digest digest;
    std::ifstream in(inPath, std::ios::in | std::ios::binary);
    std::vector<char> block(kChecksumBlockSize);
    // Stops at end of file or at the first failed update. A short last block is still hashed,
    // because gcount reports what read took even when it set eof.
    while (in && digest.IsGood())
    {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        digest.Update(block.data(), static_cast<std::size_t>(got));
    }
    return digest.Finish();
}

bool SameChecksum(const std::string& inOne, const std::string& inOther)
{
    return Poco::icompare(inOne, inOther) == 0;
}

Md5Digest::Md5Digest() : mContext(EVP_MD_CTX_new())
{
    Reset();
}

Md5Digest::~Md5Digest()
{
    EVP_MD_CTX_free(mContext);
}

void Md5Digest::Reset()
{
    // A failed allocation leaves mContext null; Reset then marks the digest bad instead of calling
    // into OpenSSL with it.
    mGood = mContext != nullptr && EVP_DigestInit_ex(mContext, EVP_md5(), nullptr) == 1;
}

void Md5Digest::Update(const void* inData, std::size_t inSize)
{
    if (mGood && inSize > 0)
        mGood = EVP_DigestUpdate(mContext, inData, inSize) == 1;
}

std::string Md5Digest::Finish()
{
    if (!mGood)
        return std::string();
    // Finish ends the input: later Update or Finish calls do nothing and answer empty until Reset.
    mGood = false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(mContext, digest, &length) != 1)
        return std::string();
    return ToLowerHex(digest, length);
}

} // namespace UpdateManager
} // namespace Velmora
