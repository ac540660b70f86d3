/*
 * Makes sure the shared folder exists, then queues the installer on the install thread. When the
 * existence check throws, the folder counts as absent and the helper is asked to create it; a
 * failed create is logged, but the installer is still pushed. The answer is Push's, or false when
 * reaching the install thread throws a system_error.
 */
#include "updatemanager/src/install/InstallThread.h"

#include "basictools/StringTools.h"
#include "basictools/Log.h"
#include "platform/Shell.h"
#include "updatemanager/src/install/InstallHelper.h"
#include "updatemanager/src/install/InstallerFileOps.h"

#include <boost/filesystem.hpp>

#include <system_error>

namespace fs = boost::filesystem;

namespace Velmora {
namespace UpdateManager {

bool QueueInstall(Installer& ioInstaller)
{
    const std::string folder = Velmora::Platform::GetSharedFolder();
    bool present = false;
    try
    {
        present = fs::exists(folder);
    }
    catch (const fs::filesystem_error& e)
    {
        // Cannot tell: let the helper make sure the folder is there.
        CLog::Log("install", kLogWarning, "Failed to check folder ", QuotePathForLog(folder), ": ", e.what());
    }
    if (!present && !ExecuteHelperCommand(MakeCreateSharedFolderCommand()))
    {
        CLog::Log("install", kLogError, "Failed to create folder ");
        CLog::Log("install", kLogDebug, "Shared folder ", QuotePathForLog(folder));
    }

    try
    {
        return InstallThread::GetInstance()->Push(&ioInstaller);
    }
    catch (const std::system_error& e)
    {
        CLog::Log("install", kLogError, "Failed to start install thread: ", e.what());
        return false;
    }
}

} // namespace UpdateManager
} // namespace Velmora
