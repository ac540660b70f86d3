#pragma once

#include <pthread.h>

#include <cstdint>

namespace Platform {

// Stand-in for the per-thread system-wide id of macOS: the kernel thread id (gettid).
// Only the calling thread can be asked for (pthread_self()); another thread answers ESRCH.
// Answers 0 on success, an errno value otherwise (id untouched).
int ThreadIdOf(pthread_t thread, std::uint64_t* id);

// The calling thread's kernel thread id.
std::uint64_t CurrentThreadId();

} // namespace Platform
