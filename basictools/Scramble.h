#pragma once

#include <cstddef>
#include <string>

// Length of the key text of a scrambling module: a date followed directly by a time of day.
constexpr std::size_t kScrambleKeyLength = 19;

// RC4-like stream cipher, symmetric: scrambling and unscrambling are the same routine.
// Key: kScrambleKeyLength characters; the result has exactly length characters (length < 256).
std::string UnscrambleText(const char* key, const unsigned char* stored, std::size_t length);
inline std::string UnscrambleText(const char* key, const char* stored, std::size_t length)
{
    return UnscrambleText(key, reinterpret_cast<const unsigned char*>(stored), length);
}

namespace Velmora {
using ::UnscrambleText;
} // namespace Velmora
