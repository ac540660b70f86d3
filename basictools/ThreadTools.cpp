#include "basictools/ThreadTools.h"

#include "platform/ThreadId.h"
#include "platform/ThreadName.h"

#include <string_view>

void SetCurrentThreadName(const char* name, std::size_t length)
{
    if (name == nullptr)
        return;
    Platform::SetCurrentThreadName(std::string_view(name, length));
}

std::uint64_t GetCurrentThreadId()
{
    std::uint64_t id = 0;
    Platform::ThreadIdOf(pthread_self(), &id);
    return id;
}
