/*
 * Locates the program's folders and names for the Resources singleton and supplies the path
 * helpers it uses. The constructor runs when CSingleton first creates the instance. It fills the
 * program-data folder from table entry 0, with trailing separators trimmed, and asks the dynamic
 * loader for the running executable's absolute path, falling back to /proc/self/exe for the main
 * program. It then derives the product name from that path's file name and logs each step through
 * the CLog instance. Only "/" separates path parts, except when trailing separators are trimmed,
 * which also strips backslashes.
 */
#include "basictools/Resources.h"

#include "basictools/Log.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <vector>

namespace {

// Indexed by GetSystemFolder; the constructor reads only entry 0 for the program-data folder.
const char* const kSystemFolders[8] = {
    "/Library/", "", "", "~/Desktop/", "~/Downloads/", "~/", "/", "~/Documents/",
};

const char* const kDescription = "description";

std::string WithoutTrailingSeparators(std::string inPath)
{
    // Both "/" and "\" count here: "/Library/" becomes "/Library", and a path made only of
    // separators, such as "/", becomes empty.
    const std::size_t last = inPath.find_last_not_of("/\\");
    if (last == std::string::npos)
        return std::string();
    inPath.erase(last + 1);
    return inPath;
}

} // namespace

std::string GetPathSeparator()
{
    return "/";
}

bool GetSystemFolder(int inIndex, std::string& outResult)
{
    // The unsigned cast turns a negative index into a huge value, so this one test rejects both
    // below 0 and above 7.
    if (static_cast<unsigned int>(inIndex) > 7u)
        return false;
    outResult = kSystemFolders[inIndex];
    // Only a leading "~" is replaced; with HOME="/home/u", "~/Desktop/" becomes
    // "/home/u/Desktop/", and without HOME the "~" stays.
    if (!outResult.empty() && outResult[0] == '~')
    {
        if (const char* home = std::getenv("HOME"))
            outResult = std::string(home) + outResult.substr(1);
    }
    return true;
}

std::string GetParentFolder(const std::string& inPath)
{
    // A backslash is a character of a name here, not a separator.
    const std::size_t last = inPath.find_last_not_of('/');
    if (last == std::string::npos)
        return std::string();
    const std::size_t slash = inPath.rfind('/', last);
    // "/a/b/" gives "/a", and "/a" gives empty because its slash is at 0; "/a//b" gives "/a/",
    // since separators before the last name are not trimmed.
    if (slash == std::string::npos || slash == 0)
        return std::string();
    return inPath.substr(0, slash);
}

// A relative name is resolved against the current working directory; when realpath fails, the name
// stays as given.
std::string ResolveImagePath(const std::string& inImageName)
{
    std::string path = inImageName;
    if (!path.empty() && path[0] != '/')
    {
        // The allocating form: a fixed buffer is too small for Linux's PATH_MAX.
        if (char* resolved = ::realpath(path.c_str(), nullptr))
        {
            path = resolved;
            // realpath with a null buffer returns memory from malloc, so it is released with free.
            std::free(resolved);
        }
    }
    // Each "/./" becomes "/", also those that a replacement joins ("/././" is two).
    for (std::size_t dot = path.find("/./"); dot != std::string::npos; dot = path.find("/./", dot))
        path.erase(dot, 2);
    return path;
}

std::string GetDyLibFullPath()
{
    Dl_info info{};
    link_map* image = nullptr;
    // With RTLD_DL_LINKMAP, dladdr1 also reports the link_map of the loaded object that contains
    // this function; a zero result means no object was found.
    if (::dladdr1(reinterpret_cast<void*>(&GetDyLibFullPath), &info, reinterpret_cast<void**>(&image),
                  RTLD_DL_LINKMAP) == 0 ||
        info.dli_fname == nullptr)
    {
        std::cerr << "dladdr failed"
                  << "\n";
        return std::string();
    }
    // For the program itself the loader names the image by argv[0], which is relative or the
    // link's name when the program was started through PATH or a link.
    if (image != nullptr && (image->l_name == nullptr || image->l_name[0] == '\0'))
    {
        // readlink does not add a terminating zero, so the returned length, not the buffer's
        // contents, bounds the string.
        std::vector<char> buffer(4096);
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
        if (length > 0)
            return ResolveImagePath(std::string(buffer.data(), static_cast<std::size_t>(length)));
    }
    // Reached also when reading /proc/self/exe fails, so the loader's own name is used as it
    // stands.
    return ResolveImagePath(info.dli_fname);
}

namespace Velmora {

std::string Resources::ProductNameFromPath(const std::string& inPath)
{
    // Dots are searched only in the file name: "/opt/a.d/My App.bin" gives "My App", "x.tar.gz"
    // gives "x.tar", and ".hidden" gives an empty name.
    const std::size_t slash = inPath.rfind('/');
    const std::string fileName = slash == std::string::npos ? inPath : inPath.substr(slash + 1);
    const std::size_t dot = fileName.rfind('.');
    std::string name = dot == std::string::npos ? fileName : fileName.substr(0, dot);
    if (name == "Tarrowby 3")
        name = "Tarrowby 4";
    return name;
}

Resources::Resources()
{
    CLog* log = CLog::GetInstance();
    // The path is logged before trimming, so the log shows "/Library/" while ProgramData keeps
    // "/Library".
    const bool found = GetSystemFolder(0, ProgramData);
    log->LogText(kDescription, kLogInfo, ("[CONF] ProgramData Path : " + ProgramData).c_str());
    if (!found)
        log->LogText(kDescription, kLogError, ("[CONF] ProgramData not found - Path : " + ProgramData).c_str());
    ProgramData = WithoutTrailingSeparators(ProgramData);

    const std::string path = GetDyLibFullPath();
    log->LogText(kDescription, kLogNotice, ("[CONF] GetDyLibFullPath filename:" + path).c_str());
    // When no path is found, productname stays empty.
    if (!path.empty())
    {
        productname = ProductNameFromPath(path);
        log->LogText(kDescription, kLogNotice, ("[CONF] productname:" + productname).c_str());
    }
    else
    {
        log->LogText(kDescription, kLogNotice, ("[CONF] DyLibFullPath not found - Path : " + path).c_str());
    }
}

std::string Resources::GetResourcesFolder() const
{
    // Returns a copy, and logs an error on every call made while the folder is empty.
    if (mResourcesFolder.empty())
        CLog::GetInstance()->LogText(kDescription, kLogError, "Resources Folder not yet defined");
    return mResourcesFolder;
}

} // namespace Velmora
