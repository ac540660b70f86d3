#pragma once

#include <cstddef>
#include <string>

// Length of the key text of a scrambling module: a date followed directly by a time of day.
constexpr std::size_t kScrambleKeyLength = 19;

// RC4-like stream cipher, symmetric: scrambling and unscrambling are the same routine.
// Key: kScrambleKeyLength characters; the result has exactly inLength characters (inLength < 256).
std::string UnscrambleText(const char* inKey, const unsigned char* inStored, std::size_t inLength);
inline std::string UnscrambleText(const char* inKey, const char* inStored, std::size_t inLength)
{
    return UnscrambleText(inKey, reinterpret_cast<const unsigned char*>(inStored), inLength);
}

namespace Velmora {
using ::UnscrambleText;
} // namespace Velmora
