#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Velmora {
namespace UpdateManager {

// The paths of an archive's entries as a tree of names below the target folder, for the checks
// made before anything is written: nothing is written through a link (one that the archive makes
// or one already on disk), and a link's target, followed from the link's folder through the
// archive's links, stays inside the target folder. Each name is looked up once and each link is
// followed once (its end is kept), so the checks take time in proportion to the archive's names
// and link targets, however many links lead through one another.
class EntryPathTree
{
public:
    enum class Kind
    {
        kFolder,
        kFile,
        kLink
    };
    enum class DiskKind
    {
        kAbsent, // or not to be examined
        kFolder,
        kLink,
        kOther
    };
    // What lies on disk, and whether writing at it or through it is refused (the archive under
    // another name, a folder of another user).
    struct DiskAnswer
    {
        DiskKind mKind = DiskKind::kAbsent;
        bool mRefused = false;
    };
    // What lies on disk at inBelow (one or more names, its last not followed), below the folder
    // of the node inFolder, which is a folder on disk. Asked once a path.
    using DiskProbe = std::function<DiskAnswer(std::size_t inFolder, const std::string& inBelow)>;

    // Links followed while resolving one link target before it counts as a loop.
    static const int kMaxLinkHops = 40;

    explicit EntryPathTree(DiskProbe inProbe);

    // Adds an entry by its path (names without "", "." or ".."); answers its id. A path named
    // twice keeps the kind it was given last. A link's target is not copied: it must outlive the
    // tree (link targets may be most of an archive).
    std::size_t Add(const std::vector<std::string>& inParts, Kind inKind, const std::string* inLinkTarget = nullptr);

    // The node of the name below inNode, added when it is not there yet (a folder on a way, that
    // no entry names).
    std::size_t AddName(std::size_t inNode, const std::string& inName) { return AddChild(inNode, inName); }

    // Refuses writing at the path (names relative to the target folder) and on the way through it,
    // whether it is on disk or not; called after the entries are added.
    void Refuse(const std::vector<std::string>& inParts);

    // No folder on the entry's way is a link (the archive's or on disk), the entry itself is no
    // link on disk unless it is a link entry (which replaces it), and no path on the way is
    // refused (by Refuse or by the probe).
    bool ReachedWithoutLinks(std::size_t inEntry);

    // A link entry's target is relative and, followed from the link's folder through the
    // archive's links, never leaves the target folder nor passes a link on disk that the archive
    // does not make, within kMaxLinkHops links.
    bool LinkStaysInside(std::size_t inEntry);

    // Names walked so far while following link targets: the measure of the work done.
    std::size_t WalkedNames() const { return mWalkedNames; }

    // The tree's shape: node 0 is the target folder.
    std::size_t Parent(std::size_t inNode) const { return mNodes[inNode].mParent; }
    const std::string& Name(std::size_t inNode) const { return mNodes[inNode].mName; }
    std::size_t Depth(std::size_t inNode) const { return mNodes[inNode].mDepth; }
    std::size_t Size() const { return mNodes.size(); }
    std::string PathOf(std::size_t inNode) const;

private:
    // Where a walk stands: a node of the tree, then names outside the archive: first those that
    // are folders on disk, then mAbsent more that are not there.
    struct Position
    {
        std::size_t mNode = 0;
        std::vector<std::string> mOnDisk;
        std::size_t mAbsent = 0;
    };
    enum class Resolution
    {
        kNotYet,
        kResolving,
        kResolved,
        kFailed
    };
    enum class Outcome
    {
        kInside,
        kRefused,
        kTooDeep // cut short for the depth of the walk that led here: says nothing of the link
    };
    struct Node
    {
        std::size_t mParent = 0;
        std::size_t mDepth = 0;
        std::string mName;
        bool mNamed = false; // an entry names it (else it is a folder on an entry's way)
        Kind mKind = Kind::kFolder;
        const std::string* mLinkTarget = nullptr;
        bool mDiskKnown = false;
        DiskKind mDisk = DiskKind::kAbsent;
        bool mRefused = false;
        Resolution mResolution = Resolution::kNotYet;
        int mHops = 0; // links followed inside the target's own walk
        Position mEnd; // where the link leads, once resolved
    };

    const std::string& ChildKey(std::size_t inNode, const std::string& inName) const;
    std::size_t Child(std::size_t inNode, const std::string& inName) const; // 0 when none
    std::size_t AddChild(std::size_t inNode, const std::string& inName);
    DiskKind DiskOf(std::size_t inNode);
    // Resolves a link node (at inDepth links deep); refused when its target leaves the target
    // folder, meets a link on disk, loops or follows too many links.
    Outcome Resolve(std::size_t inLink, int inDepth);
    // Walks the names of a target from the position, as Resolve.
    Outcome Walk(const std::string& inTarget, Position& ioPosition, int& ioHops, int inDepth);

    DiskProbe mProbe;
    std::vector<Node> mNodes;                               // [0] is the target folder
    std::unordered_map<std::string, std::size_t> mChildren; // parent id and name -> child id
    mutable std::string mKey;
    std::size_t mWalkedNames = 0;
};

} // namespace UpdateManager
} // namespace Velmora
