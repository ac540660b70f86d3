/*
 * Reports a file's size and its MD5 digest for the updater. The size comes from Boost.Filesystem.
 * The digest comes from OpenSSL's EVP interface, fed in fixed blocks so a large file is never held
 * in memory whole. A unique_ptr with a custom deleter owns the digest context, so each early
 * return frees it.
 */
#include "updatemanager/src/FileChecks.h"

#include <boost/filesystem.hpp>

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <vector>

namespace fs = boost::filesystem;

namespace Velmora {
namespace UpdateManager {

namespace {

// Large reads keep the hash, not the system calls, the cost of a checksum.
const std::size_t kChecksumBlockSize = 256 * 1024;

// Deleter for the unique_ptr in ComputeFileChecksum, so the context is freed on every return path
// there.
struct DigestContextFree
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Writes two digits per byte, high nibble first: byte 0xAB gives "ab", so a 16-byte MD5 digest
// gives 32 characters.
std::string ToLowerHex(const unsigned char* bytes, unsigned int count)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(count * 2);
    for (unsigned int i = 0; i < count; ++i)
    {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0x0f];
    }
    return hex;
}

} // namespace

std::int64_t GetFileSize(const std::string& inPath)
{
    boost::system::error_code ec;
    const fs::file_status st = fs::status(inPath, ec);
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
    // Only a missing or unexaminable path ends here; a directory or other non-regular entry goes
    // on to the read below.
    if (ec || st.type() == fs::file_not_found || st.type() == fs::status_error)
        return std::string();

    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
        return std::string();

    std::ifstream in(inPath, std::ios::in | std::ios::binary);
    std::vector<char> block(kChecksumBlockSize);
    // The last read is short and sets failbit, but gcount still holds its bytes, so they are
    // hashed before the loop stops.
    while (in)
    {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        if (EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got)) != 1)
            return std::string();
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return std::string();
    return ToLowerHex(digest, length);
}

} // namespace UpdateManager
} // namespace Velmora
