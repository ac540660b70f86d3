/*
 * Thin wrappers that hand naming the calling thread and reading its id to the platform layer.
 */
#include "basictools/ThreadTools.h"

#include "platform/ThreadId.h"
#include "platform/ThreadName.h"

#include <string_view>

void SetCurrentThreadName(const char* inName, std::size_t inLength)
{
    // A null name is ignored; otherwise inLength must not exceed the bytes at inName.
    if (inName == nullptr)
        return;
    Platform::SetCurrentThreadName(std::string_view(inName, inLength));
}

std::uint64_t GetCurrentThreadId()
{
    std::uint64_t id = 0;
    Platform::ThreadIdOf(pthread_self(), &id);
    return id;
}
