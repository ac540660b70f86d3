/*
 * Cuts names to the kernel's 15-byte limit on a UTF-8 character boundary before setting them. It
 * reads the calling thread's name back through a buffer of that limit plus the terminator.
 */
#include "platform/ThreadName.h"

#include <pthread.h>

namespace Platform {

std::string TruncateThreadName(std::string_view utf8Name)
{
    if (utf8Name.size() <= kMaxThreadNameBytes)
        return std::string(utf8Name);
    std::size_t cut = kMaxThreadNameBytes;
    // Back up over continuation bytes (10xxxxxx) so the cut falls before a lead byte.
    while (cut > 0 && (static_cast<unsigned char>(utf8Name[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(utf8Name.substr(0, cut));
}

bool SetCurrentThreadName(std::string_view utf8Name)
{
    const std::string name = TruncateThreadName(utf8Name);
    return pthread_setname_np(pthread_self(), name.c_str()) == 0;
}

std::string GetCurrentThreadName()
{
    char buffer[kMaxThreadNameBytes + 1] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof(buffer)) != 0)
        return std::string();
    return std::string(buffer);
}

} // namespace Platform
