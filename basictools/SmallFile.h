#pragma once
// The one way this program reads its small local files (property lists, version and definition
// files): whole, bounded, and only when they are regular files.

#include <cstddef>
#include <string>

namespace Velmora {

// A version or definition file is a few kilobytes; none of them is read past this.
constexpr std::size_t kMaxSmallFileSize = 1024 * 1024;

enum class SmallFileStatus
{
    kRead,
    kMissing,    // nothing at the path, or a part of it is no folder
    kCannotOpen, // there, but open refused it (permissions, a link loop, a name too long)
    kNotRegular, // a folder, a FIFO, a device, a socket
    kTooLarge,   // larger than the bound
    kChanged,    // shorter or longer than it was when opened
    kReadError
};

// Reads the file at inPath whole into outText (emptied first). It is opened without waiting, so a
// FIFO cannot hold the caller, and judged on the open descriptor, so that nothing swapped in after a
// check is read: anything but a regular file, and a file larger than inMaxSize, is refused before a
// byte is read. At most the file's size plus one byte is ever allocated.
SmallFileStatus ReadSmallFile(const std::string& inPath, std::size_t inMaxSize, std::string& outText);

// Reads from inFd into ioBuffer until the buffer is full or the file ends, going on after EINTR.
// The number of bytes read, or -1 with errno set by the read that failed.
long long ReadIntoBuffer(int inFd, std::string& ioBuffer);

// What a status says of a file, for a log line or an error ("is not a regular file").
std::string DescribeSmallFileStatus(SmallFileStatus inStatus, std::size_t inMaxSize);

} // namespace Velmora
