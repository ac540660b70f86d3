/*
 * Finds the running program and the resource files beside it. A path set with
 * SetMainBundleProgramPath wins; otherwise the target of /proc/self/exe is read on each call.
 * CopyMainBundleResourcePath first looks in a Resources folder next to the program's folder, then
 * in the program's folder itself. gMutex guards only gProgramPath.
 */
#include "platform/Bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace Velmora {
namespace Platform {

namespace {

std::mutex gMutex;
std::string gProgramPath;

std::string OwnExecutablePath()
{
    std::vector<char> buffer(4096);
    // readlink writes no terminator, so the string is built from the returned length; -1 or 0
    // gives an empty path, which callers take as unknown.
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0)
        return std::string();
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// Everything before the last "/", trailing separators dropped first; "/" for a file in the root.
std::string FolderOf(std::string path)
{
    // "/opt/app/bin/prog" gives "/opt/app/bin", "/prog" gives "/", and "prog" gives ".".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string Join(const std::string& folder, const std::string& name)
{
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

bool IsResourceFile(const std::string& path)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return false;
    // stat follows symbolic links, so a link to a file counts and a directory never does.
    return !S_ISDIR(status.st_mode);
}

} // namespace

std::string GetMainBundleProgramPath()
{
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // An empty override counts as unset.
        if (!gProgramPath.empty())
            return gProgramPath;
    }
    return OwnExecutablePath();
}

void SetMainBundleProgramPath(const std::string& inProgramPath)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gProgramPath = inProgramPath;
}

bool CopyMainBundleResourcePath(const std::string& inName, std::string& outPath)
{
    // Rejecting '/' keeps the lookup inside the two folders.
    if (inName.empty() || inName.find('/') != std::string::npos)
        return false;
    std::string program = GetMainBundleProgramPath();
    if (program.empty())
        return false;

    const std::string programFolder = FolderOf(program);
    // For "/opt/App/MacOS/prog" these are "/opt/App/Resources/<name>", then
    // "/opt/App/MacOS/<name>".
    const std::string candidates[] = {
        Join(Join(FolderOf(programFolder), "Resources"), inName),
        Join(programFolder, inName),
    };
    for (const std::string& candidate : candidates)
    {
        if (IsResourceFile(candidate))
        {
            outPath = candidate;
            return true;
        }
    }
    return false;
}

bool CopyPathToBuffer(const std::string& inPath, char* outBuffer, std::size_t inSize)
{
    if (outBuffer == nullptr || inSize == 0)
        return false;
    // Room is needed for the terminator; when it is missing, the buffer is left holding an empty
    // string.
    if (inPath.size() + 1 > inSize)
    {
        outBuffer[0] = '\0';
        return false;
    }
    std::memcpy(outBuffer, inPath.c_str(), inPath.size() + 1);
    return true;
}

} // namespace Platform
} // namespace Velmora
