/*
 * Creates unique temporary folders with mkdtemp and removes them with all their contents on
 * destruction. Paths below a folder are built by plain concatenation onto its canonical path.
 * ReadWholeFile returns an empty string on failure, and ScopedEnv records whether a variable
 * existed so that its destructor can either restore the old value or unset the variable.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <boost/filesystem.hpp>

namespace testsupport {

namespace {

std::string MakeUniqueFolder(const std::string& parent, const std::string& prefix)
{
    std::string pattern = parent + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, null-terminated copy
    // of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    // The canonical form resolves symbolic links in the parent, so paths built from Path() match
    // those that other code resolves.
    return boost::filesystem::canonical(buffer.data()).string();
}

std::string DefaultParent()
{
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR is treated as unset.
    if (tmp != nullptr && *tmp != '\0')
        return tmp;
    return "/tmp";
}

} // namespace

TempDir::TempDir(const std::string& prefix) : mPath(MakeUniqueFolder(DefaultParent(), prefix)) {}

TempDir::TempDir(const std::string& parent, const std::string& prefix) : mPath(MakeUniqueFolder(parent, prefix)) {}

TempDir::~TempDir()
{
    boost::system::error_code error;
    // Folders made read-only by a test must not block the clean-up.
    boost::filesystem::permissions(mPath, boost::filesystem::owner_all | boost::filesystem::add_perms, error);
    // Failures go into the error code instead of throwing, so the destructor never throws if
    // clean-up fails.
    boost::filesystem::remove_all(mPath, error);
}

std::string TempDir::File(const std::string& relative) const
{
    return mPath + "/" + relative;
}

std::string TempDir::WriteFile(const std::string& relative, const std::string& content) const
{
    const std::string path = File(relative);
    // Parent folders are created first, so a relative path such as "a/b/c.txt" works in an empty
    // folder.
    boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out << content;
    out.close();
    // Checked again after close, because buffered content reaches the file only when it is
    // flushed.
    if (!out)
        throw std::runtime_error("cannot write " + path);
    return path;
}

std::string TempDir::MakeDir(const std::string& relative) const
{
    const std::string path = File(relative);
    boost::filesystem::create_directories(path);
    return path;
}

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives the same empty string as an empty file, so callers cannot
    // tell these cases apart.
    if (!in)
        return std::string();
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : mName(name)
{
    // The old value is copied now, because the pointer returned by getenv may not stay valid after
    // the setenv below.
    if (const char* old = std::getenv(name.c_str()))
    {
        mHadValue = true;
        mOldValue = old;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    if (mHadValue)
        ::setenv(mName.c_str(), mOldValue.c_str(), 1);
    else
        ::unsetenv(mName.c_str());
}

} // namespace testsupport
