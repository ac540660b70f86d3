/*
 * Answers the single sysctl name "sysctl.proc_translated" from a Setting that holds text. A test's
 * enum choice is stored as the text the variable would hold, so an override and
 * UPDATER_PROC_TRANSLATED go through the same parser. Empty text, "ENOENT" or anything that is not
 * a whole decimal number fails with ENOENT, and "EPERM" fails with EPERM. A number is handed out
 * as an int under the usual sysctl size rules.
 */
#include "platform/Sysctl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Setting.h"

namespace Velmora {
namespace Platform {

namespace {

Setting& ProcTranslated()
{
    // The empty default makes the entry absent unless a test or the environment supplies an
    // answer.
    static Setting setting("UPDATER_PROC_TRANSLATED", "");
    return setting;
}

// A test's answer is kept as the text the variable would hold for it.
const char* AnswerText(ProcTranslatedAnswer inAnswer)
{
    switch (inAnswer)
    {
    case ProcTranslatedAnswer::kNotFound:
        return "ENOENT";
    case ProcTranslatedAnswer::kNative:
        return "0";
    case ProcTranslatedAnswer::kTranslated:
        return "1";
    case ProcTranslatedAnswer::kFailure:
        return "EPERM";
    case ProcTranslatedAnswer::kFromEnvironment:
        // kFromEnvironment maps to empty text, which SetOverride takes as dropping the override.
        break;
    }
    return "";
}

int AnswerInt(int inValue, void* outValue, std::size_t* ioSize)
{
    if (ioSize == nullptr)
    {
        errno = EINVAL;
        return -1;
    }
    // A null buffer is a size query: only the needed size is written back.
    if (outValue == nullptr)
    {
        *ioSize = sizeof(int);
        return 0;
    }
    // A buffer that is too small fails with ENOMEM and leaves *ioSize unchanged.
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

int AnswerProcTranslated(const std::string& inText, void* outValue, std::size_t* ioSize)
{
    if (inText.empty())
        return Fail(ENOENT);
    if (inText == "ENOENT")
        return Fail(ENOENT);
    if (inText == "EPERM")
        return Fail(EPERM);
    const char* text = inText.c_str();
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    // The whole text must be a number: "1x" fails, and so does a number too large for long
    // (ERANGE). Leading blanks pass, because strtol skips them.
    if (end == text || *end != '\0' || errno != 0)
        return Fail(ENOENT);
    return AnswerInt(static_cast<int>(number), outValue, ioSize);
}

} // namespace

void SetProcTranslatedAnswer(ProcTranslatedAnswer inAnswer)
{
    ProcTranslated().SetOverride(AnswerText(inAnswer));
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

    return AnswerProcTranslated(ProcTranslated().Get(), outValue, ioSize);
}

} // namespace Platform
} // namespace Velmora
