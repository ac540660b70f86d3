#pragma once

#include <cstddef>
#include <string>

// Resources of the main bundle. On macOS they sit in the bundle's "Contents/Resources" folder,
// beside the program's "Contents/MacOS" folder. Here a named resource is looked for in the folder
// "../Resources" next to the program's own folder, then in the program's own folder.
// The program's path is the running executable unless a test sets another one.
namespace Velmora {
namespace Platform {

// Path of the main bundle's program: the override when set, else the running executable.
std::string GetMainBundleProgramPath();
// Makes the main bundle that of this program path (tests); an empty path drops the override.
void SetMainBundleProgramPath(const std::string& inProgramPath);

// Looks up a resource of the main bundle by its file name (no type, no sub-folder).
// True and its absolute path when found; false ("no resource") otherwise.
bool CopyMainBundleResourcePath(const std::string& inName, std::string& outPath);

// Copies the path into a zero-terminated buffer of inSize bytes, as the bundle layer hands
// paths to C code. False, and an empty buffer, when the path and its terminator do not fit
// (with a 256-byte buffer the limit is 255 bytes of path).
bool CopyPathToBuffer(const std::string& inPath, char* outBuffer, std::size_t inSize);

} // namespace Platform
} // namespace Velmora
