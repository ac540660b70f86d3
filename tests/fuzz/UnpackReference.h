#pragma once
// A plain unpacker written for the unpack target, to compare with: it writes an archive's entries
// one after another at their names, with no temporary names, no checks and no threads, through
// folder descriptors; and a picture of a whole tree (names, kinds, contents, link targets, modes)
// that folders deeper than the system's path limit do not stop.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "UnpackChecks.h"

namespace fuzzsupport {

using Tree = std::map<std::string, std::string>;

inline std::string OctalMode(mode_t inMode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(inMode & 07777));
    return text;
}

// Every entry below the folder (inFolder: an open descriptor, closed here).
inline void PictureInto(int inFolder, const std::string& inPrefix, Tree& ioTree)
{
    DIR* listing = ::fdopendir(inFolder);
    FUZZ_CHECK(listing != nullptr);
    std::vector<std::string> names;
    for (dirent* entry = ::readdir(listing); entry != nullptr; entry = ::readdir(listing))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const int folder = ::dirfd(listing);
    for (const std::string& name : names)
    {
        const std::string path = inPrefix + name;
        struct stat status;
        FUZZ_CHECK(::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0);
        if (S_ISLNK(status.st_mode))
        {
            std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
            const ssize_t length = ::readlinkat(folder, name.c_str(), &target[0], target.size());
            FUZZ_CHECK(length >= 0);
            target.resize(static_cast<std::size_t>(length));
            ioTree[path] = "link " + target;
        }
        else if (S_ISDIR(status.st_mode))
        {
            ioTree[path] = "folder " + OctalMode(status.st_mode);
            const int below = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            FUZZ_CHECK(below >= 0);
            PictureInto(below, path + "/", ioTree);
        }
        else
        {
            FUZZ_CHECK(S_ISREG(status.st_mode));
            const int file = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            FUZZ_CHECK(file >= 0);
            std::string content(static_cast<std::size_t>(status.st_size), '\0');
            FUZZ_CHECK(content.empty() || ::pread(file, &content[0], content.size(), 0) == status.st_size);
            ::close(file);
            ioTree[path] = "file " + OctalMode(status.st_mode) + " " + content;
        }
    }
    ::closedir(listing);
}

// The picture of what the folder holds; empty when it is not there.
inline Tree Picture(const std::string& inFolder)
{
    Tree tree;
    const int folder = ::open(inFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0)
        PictureInto(folder, std::string(), tree);
    return tree;
}

// Opens (making them as needed) the folders on the way below inRoot; -1 when one cannot be.
inline int ReferenceFolders(int inRoot, const std::vector<std::string>& inParts, std::size_t inCount)
{
    int folder = ::dup(inRoot);
    for (std::size_t i = 0; folder >= 0 && i < inCount; ++i)
    {
        ::mkdirat(folder, inParts[i].c_str(), 0777);
        const int next = ::openat(folder, inParts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(folder);
        folder = next;
    }
    return folder;
}

// The entry's bytes, after its local header: stored, or deflated.
inline bool ReferenceData(const std::string& inArchive, const PlainEntry& inEntry, std::string& outData)
{
    const std::uint64_t start = inEntry.mLocalAt + 30 + PlainLe(inArchive, inEntry.mLocalAt + 26, 2) +
                                PlainLe(inArchive, inEntry.mLocalAt + 28, 2);
    const std::uint64_t size = inEntry.mCompressed;
    if (start > inArchive.size() || size > inArchive.size() - start || (inEntry.mFlags & 1) != 0)
        return false;
    const std::string raw = inArchive.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(size));
    if (inEntry.mMethod == 0)
    {
        outData = raw;
        return true;
    }
    if (inEntry.mMethod != 8)
        return false;
    // Raw deflate, inflated by zlib, which the unpacker itself does not use.
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    stream.avail_in = static_cast<uInt>(raw.size());
    char buffer[65536];
    int status = Z_OK;
    while (status == Z_OK)
    {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        outData.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return status == Z_STREAM_END;
}

// Unpacks the archive (its bytes) into the folder, plainly: folders made on
// the way, a file or link written over whatever file or link is at its name, the permission bits
// of an entry made on a Unix host given to it (folders' at the end, deepest first). False when an
// entry cannot be read or written.
inline bool ReferenceUnpack(const std::string& inArchive, const std::string& inFolder)
{
    PlainDirectory directory;
    if (!ReadPlainDirectory(inArchive, directory))
        return false;
    ::mkdir(inFolder.c_str(), 0777);
    const int root = ::open(inFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return false;
    // In the order of the entries in the archive (where their local headers lie).
    std::vector<const PlainEntry*> entries;
    for (const PlainEntry& entry : directory.mEntries)
        entries.push_back(&entry);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const PlainEntry* inA, const PlainEntry* inB) { return inA->mLocalAt < inB->mLocalAt; });
    std::map<std::vector<std::string>, unsigned> folderModes;
    bool ok = true;
    for (std::size_t i = 0; ok && i < entries.size(); ++i)
    {
        const PlainEntry& info = *entries[i];
        std::vector<std::string> parts;
        for (const std::string& part : Split(info.mName, '/'))
            if (!part.empty() && part != ".")
                parts.push_back(part);
        const bool unixHost = info.mUnixHost;
        const unsigned attributes = unixHost ? info.mAttributes : 0;
        const bool link = unixHost && (attributes & S_IFMT) == S_IFLNK;
        const bool isDirectory = info.mUncompressed == 0 && !info.mName.empty() && info.mName.back() == '/';
        if (!link && isDirectory)
        {
            const int folder = ReferenceFolders(root, parts, parts.size());
            ok = folder >= 0;
            ::close(folder);
            if (unixHost && !parts.empty())
                folderModes[parts] = attributes & 0777;
            continue;
        }
        std::string data;
        ok = !parts.empty() && ReferenceData(inArchive, info, data);
        const int folder = ok ? ReferenceFolders(root, parts, parts.size() - 1) : -1;
        ok = folder >= 0;
        if (!ok)
            break;
        const char* name = parts.back().c_str();
        ::unlinkat(folder, name, 0);
        if (link)
            ok = ::symlinkat(data.c_str(), folder, name) == 0;
        else
        {
            const int file = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            ok = file >= 0 && ::write(file, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
                 (!unixHost || ::fchmod(file, attributes & 0777) == 0);
            if (file >= 0)
                ::close(file);
        }
        ::close(folder);
    }
    std::vector<std::pair<std::vector<std::string>, unsigned>> modes(folderModes.begin(), folderModes.end());
    std::stable_sort(modes.begin(), modes.end(),
                     [](const auto& inA, const auto& inB) { return inA.first.size() > inB.first.size(); });
    for (const auto& mode : modes)
    {
        const int folder = ReferenceFolders(root, mode.first, mode.first.size());
        ok = ok && folder >= 0 && ::fchmod(folder, mode.second) == 0;
        ::close(folder);
    }
    ::close(root);
    return ok;
}

} // namespace fuzzsupport
