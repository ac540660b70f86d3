/*
 * Keeps a small JSON confirm file beside an installer or component file, recording its size,
 * checksum and extension. WriteConfirmFile creates it only for an existing regular file in a
 * folder that passes MayTouchFilesIn. CheckConfirmFile later compares only the recorded size with
 * the file's current size, and removes a confirm file that does not match. GetInstallerExtension
 * prefers the recorded extension over the one in the path. Both readers absorb read and parse
 * errors, so a missing or corrupt confirm file counts as a mismatch or as the fallback.
 */
#include "updatemanager/src/install/ConfirmFile.h"

#include "basictools/Log.h"
#include "updatemanager/src/download/FileChecks.h"
#include "updatemanager/src/install/Installer.h"

#include <boost/filesystem.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Velmora {
namespace UpdateManager {

const char* const kConfirmFileSuffix = ".confirm";

namespace {
const char* const kCategory = "update_manager";
}

std::string MakeConfirmPath(const std::string& inPath)
{
    return inPath + kConfirmFileSuffix;
}

std::string GetPathExtension(const std::string& inPath)
{
    const std::string::size_type slash = inPath.find_last_of('/');
    // Only '/' separates components here, so for "/a/b.tar.gz" the name is "b.tar.gz".
    std::string name = slash == std::string::npos ? inPath : inPath.substr(slash + 1);
    // A download named after a signed link keeps its query: the type is the part before it.
    name = name.substr(0, name.find('?'));
    if (name == "." || name == "..")
        return std::string();
    // The last dot wins: "b.tar.gz" gives ".gz". A leading dot is not skipped, so ".profile" gives
    // ".profile". "x?y.z" is cut to "x" above and gives an empty string.
    const std::string::size_type dot = name.find_last_of('.');
    if (dot == std::string::npos)
        return std::string();
    return name.substr(dot);
}

void WriteConfirmFile(const Installer& inInstaller, const std::string& inChecksum, const std::string& inExtension,
                      const std::string& inFilePath)
{
    // An empty inFilePath stands for the installer's own path.
    const std::string path = inFilePath.empty() ? inInstaller.GetInstallerPath() : inFilePath;
    // Only a file that is there is vouched for: a confirm file of a missing one would tell of an
    // installer that nobody can run.
    boost::system::error_code error;
    // A status error, such as a folder that cannot be searched, is treated the same as a missing
    // file.
    if (!fs::is_regular_file(fs::status(path, error)) || error)
        throw std::runtime_error("confirm file of " + path + " not written: the file is missing");
    const std::int64_t size = GetFileSize(path);
    const std::string checksum = inChecksum.empty() ? ComputeFileChecksum(path) : inChecksum;
    const std::string extension = inExtension.empty() ? GetPathExtension(path) : inExtension;

    // The size is written as text; CheckConfirmFile converts it back through
    // get_optional<std::int64_t>.
    std::ostringstream sizeText;
    sizeText << size;

    // Written only where the launch would download.
    if (!MayTouchFilesIn(path))
        throw std::runtime_error("confirm file of " + path +
                                 " not written: its folder is not a folder of this user closed to others");

    pt::ptree root;
    root.put("size", sizeText.str());
    root.put("checksum", checksum);
    root.put("extension", extension);
    // Pretty-printed output. Throws json_parser_error when the confirm path cannot be opened or
    // written.
    pt::write_json(MakeConfirmPath(path), root, std::locale(), true);
}

bool CheckConfirmFile(const std::string& inInstallerPath, const std::string& inConfirmPath)
{
    const std::int64_t installerSize = GetFileSize(inInstallerPath);
    // Stays 0 when the confirm file cannot be opened or parsed, or lacks "size", so the size
    // comparison below then fails.
    std::int64_t recordedSize = 0;

    std::ifstream in(inConfirmPath);
    if (!in.is_open())
    {
        CLog::Log(kCategory, kLogError, "Error reading confirm file ", inConfirmPath);
    }
    else
    {
        try
        {
            pt::ptree root;
            pt::read_json(in, root);
            // Empty for a missing key and also for text that does not convert, such as "abc", so
            // recordedSize stays 0.
            const boost::optional<std::int64_t> size = root.get_optional<std::int64_t>("size");
            if (size)
                recordedSize = *size;
        }
        catch (const pt::json_parser_error& e)
        {
            CLog::Log(kCategory, kLogError, "Error reading confirm file ", inConfirmPath, "(", e.what(), ")");
        }
        catch (const std::exception&)
        {
            // Any other exception is absorbed without a log line, and the size still counts as
            // unrecorded.
            recordedSize = 0;
        }
        in.close();
    }

    // A zero-size installer never matches, even against a recorded 0. For example, a 1048576-byte
    // installer with "size": "1048576" returns true.
    if (installerSize != 0 && installerSize == recordedSize)
        return true;

    // Not ours to clean: a folder that is a link, another user's, or open to others.
    if (!MayTouchFilesIn(inConfirmPath))
    {
        CLog::Log(kCategory, kLogWarning, "Confirm file ", inConfirmPath,
                  " not removed: its folder is not a folder of this user closed to others");
        return false;
    }

    try
    {
        // Throws filesystem_error on failure; the error is only logged, and the answer stays
        // false.
        fs::remove(inConfirmPath);
    }
    catch (const fs::filesystem_error& e)
    {
        CLog::Log(kCategory, kLogError, "Failed to remove ", inConfirmPath, "(", e.what(), ")");
    }
    return false;
}

std::string GetInstallerExtension(const std::string& inInstallerPath)
{
    // Computed first so that every way out below can return it.
    const std::string fallback = GetPathExtension(inInstallerPath);
    try
    {
        std::ifstream in(MakeConfirmPath(inInstallerPath));
        if (!in.is_open())
            return fallback;
        pt::ptree root;
        pt::read_json(in, root);
        // A missing or empty "extension" member falls back to the path's own extension.
        const std::string extension = root.get<std::string>("extension", std::string());
        return extension.empty() ? fallback : extension;
    }
    catch (const std::exception&)
    {
        return fallback;
    }
}

} // namespace UpdateManager
} // namespace Velmora
