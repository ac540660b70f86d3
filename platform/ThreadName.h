#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Platform {

// Longest thread name the kernel keeps, in bytes (without the terminating zero).
constexpr std::size_t kMaxThreadNameBytes = 15;

// The UTF-8 name cut to at most kMaxThreadNameBytes bytes, never inside a character.
std::string TruncateThreadName(std::string_view utf8Name);

// Names the calling thread (pthread_setname_np) with the truncated name. False when the system refused.
bool SetCurrentThreadName(std::string_view utf8Name);

// The calling thread's name as the system keeps it.
std::string GetCurrentThreadName();

} // namespace Platform
