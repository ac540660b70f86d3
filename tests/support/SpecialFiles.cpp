#include "support/SpecialFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace testsupport {

Fifo::Fifo(const std::string& path, Writer writer) : mPath(path)
{
    if (::mkfifo(mPath.c_str(), 0600) != 0)
        throw std::system_error(errno, std::generic_category(), "mkfifo " + mPath);
    // Read and write: an open that waits for no reader.
    if (writer == Writer::kHeld && (mWriter = ::open(mPath.c_str(), O_RDWR | O_CLOEXEC)) < 0)
        throw std::system_error(errno, std::generic_category(), "open " + mPath);
}

Fifo::~Fifo()
{
    if (mWriter >= 0)
        ::close(mWriter);
    ::unlink(mPath.c_str());
}

void Fifo::Release()
{
    if (mWriter >= 0)
    {
        ::close(mWriter);
        mWriter = -1;
    }
    // Without a reader this fails at once (ENXIO); with one waiting in open, it lets it go on.
    const int writer = ::open(mPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0)
        ::close(writer);
}

void MakeSparseFile(const std::string& path, std::uint64_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + path);
    const int result = ::ftruncate(fd, static_cast<off_t>(size));
    const int error = errno;
    ::close(fd);
    if (result != 0)
        throw std::system_error(error, std::generic_category(), "ftruncate " + path);
}

} // namespace testsupport
