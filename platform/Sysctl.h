#pragma once

#include <cstddef>

namespace Velmora {
namespace Platform {

// Linux stand-in for the BSD sysctlbyname call, for the few names this program asks for.
// Answers 0 on success; -1 with errno set on failure (ENOENT for an unknown name).
//
// "sysctl.proc_translated" (a 4-byte int): by default the entry does not exist (ENOENT),
// as on a machine without binary translation. Tests change the answer with
// SetProcTranslatedAnswer, or with the environment variable UPDATER_PROC_TRANSLATED:
// a decimal number is answered as the value, "ENOENT" or "EPERM" as that error.
int SysctlByName(const char* inName, void* outValue, std::size_t* ioSize, const void* inNewValue,
                 std::size_t inNewSize);

enum class ProcTranslatedAnswer
{
    kFromEnvironment, // default: UPDATER_PROC_TRANSLATED, else "not found"
    kNotFound,        // fails with ENOENT
    kNative,          // succeeds with 0
    kTranslated,      // succeeds with 1
    kFailure          // fails with EPERM
};

// Process-wide override of the "sysctl.proc_translated" answer (tests only).
void SetProcTranslatedAnswer(ProcTranslatedAnswer inAnswer);

} // namespace Platform
} // namespace Velmora
