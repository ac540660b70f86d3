/*
 * Reports kernel thread ids through the raw gettid system call, and answers for a pthread_t only
 * when it names the calling thread.
 */
#include "platform/ThreadId.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace Platform {

std::uint64_t CurrentThreadId()
{
    return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

int ThreadIdOf(pthread_t thread, std::uint64_t* id)
{
    if (id == nullptr)
        return EINVAL;
    if (!pthread_equal(thread, pthread_self()))
        return ESRCH;
    *id = CurrentThreadId();
    return 0;
}

} // namespace Platform
