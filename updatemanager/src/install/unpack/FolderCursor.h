#pragma once

#include <sys/types.h>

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
// left closed is opened again from the anchor above it. A folder is held by a path descriptor:
// the folders on the way need only be searchable, and their modes are changed through their
// parents, so a folder that is closed to reading can still be reached and opened again.
class FolderCursor
{
public:
    // Told before the cursor changes what is on disk, when it is asked to (Open with ioChanges);
    // false stops the change (with errno set), and the Open fails.
    class Changes
    {
    public:
        virtual ~Changes() = default;
        // The node's folder is missing and about to be made; then made by the cursor.
        virtual bool Making(std::size_t inNode) = 0;
        virtual void Made(std::size_t inNode) = 0;
        // The node's folder, one of ours, lacks owner write or search (its mode inMode) and is
        // about to get them.
        virtual bool Opening(std::size_t inNode, mode_t inMode) = 0;
    };

    // inRoot is the target folder's descriptor (not owned; -1: the target does not exist, and
    // nothing below it opens). With inRefuseForeign, a folder of another user does not open.
    FolderCursor(const EntryPathTree& inTree, int inRoot, bool inRefuseForeign);
    ~FolderCursor();

    FolderCursor(const FolderCursor&) = delete;
    FolderCursor& operator=(const FolderCursor&) = delete;

    // The descriptor of the node's folder (the target folder for node 0), valid until the next
    // call; -1 with errno when it cannot be opened: a link or no folder on the way (ELOOP,
    // ENOTDIR, ENOENT), or a refused folder of another user (Foreign() is then true, errno
    // EPERM). With ioChanges (and inRefuseForeign), missing folders are made and folders of ours
    // on the way that lack owner write or search get them, each after ioChanges is told.
    int Open(std::size_t inNode, Changes* ioChanges = nullptr);

    // The descriptor of the node's parent folder, as Open; the node's own name is left to the
    // caller (a mode changed there needs no access to the folder itself).
    int OpenParent(std::size_t inNode) { return Open(ParentOf(inNode)); }

    // The last Open failed at a folder that belongs to another user.
    bool Foreign() const { return mForeign; }

    static const std::size_t kAnchor = 128;

private:
    struct Level
    {
        std::size_t mNode;
        int mFd; // -1: closed, opened again when needed
    };

    std::size_t ParentOf(std::size_t inNode) const;
    static bool KeptOpen(std::size_t inLevel, std::size_t inDeepest);
    void CloseUnlessKept(std::size_t inLevel, std::size_t inDeepest);
    bool Reopen(std::size_t inLevel);
    bool Descend(std::size_t inNode, Changes* ioChanges);
    void Truncate(std::size_t inLevels);
    int OpenChild(int inFolder, std::size_t inNode, Changes* ioChanges);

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

// Sets a folder's permission bits by its name in its parent (never through a link, and without
// reading or searching the folder itself).
int ChangeFolderMode(int inParent, const char* inName, mode_t inMode);

} // namespace UpdateManager
} // namespace Velmora
