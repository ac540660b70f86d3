#include "updatemanager/src/FileChecks.h"

#include <boost/filesystem.hpp>

#include <Poco/DigestEngine.h>
#include <Poco/DigestStream.h>
#include <Poco/MD5Engine.h>

#include <fstream>

namespace fs = boost::filesystem;

namespace Velmora {
namespace UpdateManager {

std::int64_t GetFileSize(const std::string& inPath)
{
    boost::system::error_code ec;
    const fs::file_status st = fs::status(inPath, ec);
    if (ec || st.type() != fs::regular_file)
        return 0;
    const boost::uintmax_t size = fs::file_size(inPath, ec);
    if (ec)
        return 0;
    return static_cast<std::int64_t>(size);
}

std::string ComputeFileChecksum(const std::string& inPath)
{
    boost::system::error_code ec;
    const fs::file_status st = fs::status(inPath, ec);
    if (ec || st.type() == fs::file_not_found || st.type() == fs::status_error)
        return std::string();

    Poco::MD5Engine md5;
    Poco::DigestOutputStream digestStream(md5);
    std::ifstream in(inPath, std::ios::in | std::ios::binary);
    char block[8192];
    while (in && digestStream)
    {
        in.read(block, sizeof block);
        const std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        digestStream.write(block, got);
    }
    digestStream.flush();
    return Poco::DigestEngine::digestToHex(md5.digest());
}

} // namespace UpdateManager
} // namespace Velmora
