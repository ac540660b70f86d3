#include "platform/Sysctl.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Velmora {
namespace Platform {

namespace {

std::atomic<int> gTranslatedAnswer{static_cast<int>(ProcTranslatedAnswer::FromEnvironment)};

int AnswerInt(int inValue, void* outValue, std::size_t* ioSize)
{
    if (ioSize == nullptr)
    {
        errno = EINVAL;
        return -1;
    }
    if (outValue == nullptr)
    {
        *ioSize = sizeof(int);
        return 0;
    }
    if (*ioSize < sizeof(int))
    {
        errno = ENOMEM;
        return -1;
    }
    std::memcpy(outValue, &inValue, sizeof(int));
    *ioSize = sizeof(int);
    return 0;
}

int Fail(int inError)
{
    errno = inError;
    return -1;
}

int ProcTranslatedFromEnvironment(void* outValue, std::size_t* ioSize)
{
    const char* text = std::getenv("UPDATER_PROC_TRANSLATED");
    if (text == nullptr || *text == '\0')
        return Fail(ENOENT);
    const std::string value(text);
    if (value == "ENOENT")
        return Fail(ENOENT);
    if (value == "EPERM")
        return Fail(EPERM);
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0)
        return Fail(ENOENT);
    return AnswerInt(static_cast<int>(number), outValue, ioSize);
}

} // namespace

void SetProcTranslatedAnswer(ProcTranslatedAnswer inAnswer)
{
    gTranslatedAnswer.store(static_cast<int>(inAnswer));
}

int SysctlByName(const char* inName, void* outValue, std::size_t* ioSize, const void* inNewValue, std::size_t inNewSize)
{
    if (inName == nullptr)
        return Fail(EINVAL);
    if (std::strcmp(inName, "sysctl.proc_translated") != 0)
        return Fail(ENOENT);
    // Read-only entry.
    if (inNewValue != nullptr || inNewSize != 0)
        return Fail(EPERM);

    switch (static_cast<ProcTranslatedAnswer>(gTranslatedAnswer.load()))
    {
    case ProcTranslatedAnswer::NotFound:
        return Fail(ENOENT);
    case ProcTranslatedAnswer::Native:
        return AnswerInt(0, outValue, ioSize);
    case ProcTranslatedAnswer::Translated:
        return AnswerInt(1, outValue, ioSize);
    case ProcTranslatedAnswer::Failure:
        return Fail(EPERM);
    case ProcTranslatedAnswer::FromEnvironment:
    default:
        return ProcTranslatedFromEnvironment(outValue, ioSize);
    }
}

} // namespace Platform
} // namespace Velmora
