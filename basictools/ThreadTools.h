#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Names the calling thread (UTF-8; the system keeps at most 15 bytes, cut on a character boundary).
void SetCurrentThreadName(const char* name, std::size_t length);
inline void SetCurrentThreadName(std::string_view name)
{
    SetCurrentThreadName(name.data(), name.size());
}

// The calling thread's system-wide numeric id.
std::uint64_t GetCurrentThreadId();

namespace Velmora {
using ::GetCurrentThreadId;
using ::SetCurrentThreadName;
} // namespace Velmora
