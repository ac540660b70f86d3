#pragma once

#include <cstdint>
#include <string>

namespace Velmora {
namespace UpdateManager {

// Size in bytes of a regular file; 0 when it is missing, not a regular file or cannot be examined.
std::int64_t GetFileSize(const std::string& inPath);

// MD5 of a file as 32 lowercase hexadecimal digits, read in 256 KiB blocks.
// Empty when the path is missing or cannot be examined; a file that exists but cannot be
// opened gives the digest of empty input.
std::string ComputeFileChecksum(const std::string& inPath);

} // namespace UpdateManager
} // namespace Velmora
