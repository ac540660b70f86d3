#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Names the calling thread (UTF-8; the system keeps at most 15 bytes, cut on a character boundary).
void SetCurrentThreadName(const char* inName, std::size_t inLength);
inline void SetCurrentThreadName(std::string_view inName)
{
    SetCurrentThreadName(inName.data(), inName.size());
}

// The calling thread's system-wide numeric id.
std::uint64_t GetCurrentThreadId();

namespace Velmora {
using ::GetCurrentThreadId;
using ::SetCurrentThreadName;
} // namespace Velmora
