#pragma once

#include "basictools/Singleton.h"

#include <mutex>
#include <string>
#include <vector>

namespace Velmora {

// Where things live: the program-data folder, the product name (from the program's own file
// name) and the resources folder (empty in the updater).
class Resources : public CSingleton<Resources>
{
    friend class CSingleton<Resources>;

public:
    const std::string& GetProgramDataFolder() const { return ProgramData; }
    // Logs "Resources Folder not yet defined" (description, level 4) while it is empty.
    std::string GetResourcesFolder() const;
    const std::string& GetProductName() const { return productname; }

    // Product name of a program path: its file name up to the last "."; "Tarrowby 3" becomes "Tarrowby 4".
    static std::string ProductNameFromPath(const std::string& inPath);

private:
    Resources();

    std::string ProgramData;
    std::string productname;
    std::vector<std::string> mFolderList;
    std::string mResourcesFolder;
    std::mutex mMutex;
    bool mFlag = false;
};

} // namespace Velmora

// Absolute path of the program's own executable file (empty when the loader cannot name it).
std::string GetDyLibFullPath();
// The path handling of GetDyLibFullPath for a loader image name: relative names are resolved,
// each "/./" becomes "/".
std::string ResolveImagePath(const std::string& inImageName);

// Well-known folder by index 0..7 ("~" replaced by $HOME when set); false for other indices.
// 0 "/Library/", 1 and 2 "", 3 "~/Desktop/", 4 "~/Downloads/", 5 "~/", 6 "/", 7 "~/Documents/".
bool GetSystemFolder(int inIndex, std::string& outResult);
// Folder part of a path, trailing separators dropped first; empty for a bare name or one under "/".
std::string GetParentFolder(const std::string& inPath);
// "/".
std::string GetPathSeparator();

namespace Velmora {
using ::GetDyLibFullPath;
using ::GetParentFolder;
using ::GetPathSeparator;
using ::GetSystemFolder;
} // namespace Velmora
