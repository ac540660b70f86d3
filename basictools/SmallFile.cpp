/*
 * Reads small local files whole, with every check made on the open descriptor, and names each
 * outcome for messages. ReadSmallFile opens without blocking, classifies the file with fstat, and
 * allocates one byte beyond the reported size. It reads through ReadIntoBuffer, which retries
 * interrupted reads, and a byte count different from the size means the file changed.
 * DescribeSmallFileStatus turns the resulting status into a phrase.
 */
#include "basictools/SmallFile.h"

#include "platform/UnixSocket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Velmora {

SmallFileStatus ReadSmallFile(const std::string& inPath, std::size_t inMaxSize, std::string& outText)
{
    outText.clear();
    // Non-blocking: opening a FIFO must not wait for a writer.
    Platform::Descriptor fd(::open(inPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // errno is saved at once, before any other call can overwrite it.
    const int openError = errno;
    if (!fd.IsOpen())
        return openError == ENOENT || openError == ENOTDIR ? SmallFileStatus::kMissing : SmallFileStatus::kCannotOpen;
    struct stat info;
    if (::fstat(fd.Get(), &info) != 0)
        return SmallFileStatus::kCannotOpen;
    if (!S_ISREG(info.st_mode))
        return SmallFileStatus::kNotRegular;
    // The negative test comes before the unsigned cast; with the default bound of 1048576, a file
    // of exactly that size is accepted and one byte more is kTooLarge.
    if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > inMaxSize)
        return SmallFileStatus::kTooLarge;

    // One byte more than the size tells a file that grew since; its apparent size is all that is
    // allocated, however large it has become.
    const std::size_t size = static_cast<std::size_t>(info.st_size);
    std::string text(size + 1, '\0');
    const long long have = ReadIntoBuffer(fd.Get(), text);
    if (have < 0)
        return SmallFileStatus::kReadError;
    // For a size of 10 the buffer holds 11: reading 11 bytes means the file grew, and reading 7
    // means it shrank.
    if (static_cast<std::size_t>(have) != size)
        return SmallFileStatus::kChanged;
    text.resize(size);
    outText = std::move(text);
    return SmallFileStatus::kRead;
}

long long ReadIntoBuffer(int inFd, std::string& ioBuffer)
{
    std::size_t have = 0;
    while (have < ioBuffer.size())
    {
        const ssize_t got = ::read(inFd, &ioBuffer[have], ioBuffer.size() - have);
        // A zero read is end of file, so a short count is returned rather than an error.
        if (got == 0)
            break;
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return -1;
        }
        have += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(have);
}

// kReadError, and any value outside the enum, fall through to "cannot be read".
std::string DescribeSmallFileStatus(SmallFileStatus inStatus, std::size_t inMaxSize)
{
    switch (inStatus)
    {
    case SmallFileStatus::kRead:
        return "was read";
    case SmallFileStatus::kMissing:
        return "does not exist";
    case SmallFileStatus::kCannotOpen:
        return "cannot be opened";
    case SmallFileStatus::kNotRegular:
        return "is not a regular file";
    case SmallFileStatus::kTooLarge:
        return "is larger than " + std::to_string(inMaxSize) + " bytes";
    case SmallFileStatus::kChanged:
        return "changed while it was read";
    case SmallFileStatus::kReadError:
        break;
    }
    return "cannot be read";
}

} // namespace Velmora
