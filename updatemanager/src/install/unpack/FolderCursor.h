#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Velmora {
namespace UpdateManager {

class EntryPathTree;

// Opens the folders of an archive's path tree below the target folder through the folders on the
// way, never following a link, and keeps the way to the last one open: the next folder is reached
// from where the last one and it meet, so a run of entries in one folder, or down and up one deep
// path, costs a few system calls an entry whatever the depth. Descriptors stay bounded: besides a
// window of the deepest levels, only every kAnchor-th level of a deep way stays open, and a level
// left closed is opened again from the anchor above it.
class FolderCursor
{
public:
    // inRoot is the target folder's descriptor (not owned; -1: the target does not exist, and
    // nothing below it opens). With inRefuseForeign, a folder of another user does not open.
    FolderCursor(const EntryPathTree& inTree, int inRoot, bool inRefuseForeign);
    ~FolderCursor();

    FolderCursor(const FolderCursor&) = delete;
    FolderCursor& operator=(const FolderCursor&) = delete;

    // The descriptor of the node's folder (the target folder for node 0), valid until the next
    // call; -1 with errno when it cannot be opened: a link or no folder on the way (ELOOP,
    // ENOTDIR, ENOENT), or a refused folder of another user (Foreign() is then true, errno
    // EPERM). With outCreated,
    // missing folders are made and their nodes appended.
    int Open(std::size_t inNode, std::vector<std::size_t>* outCreated = nullptr);

    // The last Open failed at a folder that belongs to another user.
    bool Foreign() const { return mForeign; }

    static const std::size_t kAnchor = 128;

private:
    struct Level
    {
        std::size_t mNode;
        int mFd; // -1: closed, opened again when needed
    };

    bool Reopen(std::size_t inLevel);
    bool Descend(std::size_t inNode, std::vector<std::size_t>* outCreated);
    void Truncate(std::size_t inLevels);
    int OpenChild(int inFolder, std::size_t inNode, std::vector<std::size_t>* outCreated);

    const EntryPathTree& mTree;
    const bool mRefuseForeign;
    std::vector<Level> mLevels; // [depth]: the way from the target folder to the last folder opened
    std::vector<std::size_t> mWay;
    bool mForeign = false;
};

// Every file-system call that the unpack makes below the target folder is counted: the measure of
// its work, for tests.
void CountFileCall();
std::uint64_t CountedFileCalls();

} // namespace UpdateManager
} // namespace Velmora
