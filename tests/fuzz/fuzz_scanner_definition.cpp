// A scanner definition file loaded by Scanner, then scanned. HOME is a folder of the sandbox that
// holds an application bundle ("<user>apps/App.app") and a version file ("<user>apps/version.json"),
// and, where a rule expects a file, what is none: a FIFO, a folder, a link to /dev/zero, a sparse
// file past the size bound, bundles whose "Info.plist" is one of them. Rules that name anything
// outside "<user>apps/" are loaded but not run, so that no input makes the scan read the machine's
// own files.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "FuzzSupport.h"
#include "VersionChecks.h"
#include "basictools/Exception.h"
#include "updatemanager/src/scanner/Scanner.h"

namespace fs = boost::filesystem;
using namespace Velmora::UpdateManager;

namespace {

std::string gApps;

bool RulesStayInApps(const Scanner& inScanner)
{
    for (const ProductDescriptor& descriptor : inScanner.GetDescriptors())
    {
        const VersionFinderSet* rules = inScanner.GetRuleSet(descriptor.mKey);
        for (std::size_t i = 0; rules != nullptr && i < rules->Size(); ++i)
        {
            const auto* file = dynamic_cast<const FileVersionFinder*>(rules->At(i));
            if (file == nullptr)
                continue;
            const std::string path = file->GetPath();
            if (path.compare(0, gApps.size(), gApps) != 0 || path.find("..") != std::string::npos ||
                path.find('\0') != std::string::npos)
                return false;
        }
        for (const std::string& uninstaller : descriptor.mUninstallerPaths)
        {
            if (uninstaller.compare(0, gApps.size(), gApps) != 0 || uninstaller.find("..") != std::string::npos)
                return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string home = fuzzsupport::SandboxFolder() + "/home";
    gApps = home + "/apps/";
    fs::create_directories(gApps + "App.app/Contents");
    fuzzsupport::WriteFile(gApps + "App.app/Contents/Info.plist",
                           "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleVersion</key>"
                           "<string>2.10.3</string></dict></plist>\n");
    fuzzsupport::WriteFile(gApps + "version.json", "{\"version\":\"4.5.6.7\"}");
    fuzzsupport::WriteFile(gApps + "Uninstall", "");
    // None of these may hold the scan or fill its memory.
    fs::create_directories(gApps + "folder.json");
    fs::create_directories(gApps + "Folder.app/Contents/Info.plist");
    fs::create_directories(gApps + "Fifo.app/Contents");
    fs::create_directories(gApps + "Zero.app/Contents");
    ::mkfifo((gApps + "fifo.json").c_str(), 0600);
    ::mkfifo((gApps + "Fifo.app/Contents/Info.plist").c_str(), 0600);
    ::symlink("/dev/zero", (gApps + "zero.json").c_str());
    ::symlink("/dev/zero", (gApps + "Zero.app/Contents/Info.plist").c_str());
    fuzzsupport::WriteFile(gApps + "large.json", "{\"version\":\"1.0.0\"}");
    fs::resize_file(fs::path(gApps + "large.json"), 512u << 20);
    ::setenv("HOME", home.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize)
{
    static const std::string path = fuzzsupport::SandboxFolder() + "/definition.json";
    fuzzsupport::WriteFile(path, fuzzsupport::AsText(inData, inSize));

    for (const char* platform : {"", "mac"})
    {
        try
        {
            Scanner scanner(path, platform);
            if (!scanner.IsLoaded())
            {
                FUZZ_CHECK(scanner.GetDescriptors().empty());
                continue;
            }
            const std::vector<ProductDescriptor>& descriptors = scanner.GetDescriptors();
            for (std::size_t i = 0; i < descriptors.size(); ++i)
            {
                // In key order, each with its rule set and its "not installed" start.
                FUZZ_CHECK(i == 0 || !(descriptors[i].mKey < descriptors[i - 1].mKey));
                FUZZ_CHECK(scanner.HasProduct(descriptors[i].mKey));
                FUZZ_CHECK(descriptors[i].mVersion == kVersionNotInstalled);
                FUZZ_CHECK(!descriptors[i].mHasUninstaller);
            }
            if (!RulesStayInApps(scanner))
                continue;
            const std::vector<ProductDescriptor>& scanned = scanner.ScanAll();
            for (std::size_t i = 0; i < scanned.size(); ++i)
            {
                const ProductDescriptor& descriptor = scanned[i];
                FUZZ_CHECK(!descriptor.mVersion.empty());
                FUZZ_CHECK(!descriptor.mHasUninstaller ||
                           descriptor.mUninstallerIndex < descriptor.mUninstallerPaths.size());
                // Of duplicates (logged), the first in key order is the one found.
                if (i > 0 && scanned[i - 1].mKey == descriptor.mKey)
                    continue;
                const ProductDescriptor found = scanner.Find(descriptor.mKey);
                FUZZ_CHECK(found.mKey == descriptor.mKey && found.mName == descriptor.mName);
                FUZZ_CHECK(found.mVersion == descriptor.mVersion);
            }
        }
        catch (const Velmora::CException&)
        {
            // An unknown macro: let through by design.
        }
        catch (const std::range_error&)
        {
            // A "regkey" text that is not UTF-8: let through by design.
        }
    }
    return 0;
}
