/*
 * Builds a tree of archive entry paths below the target folder, node 0, and decides whether
 * entries and links stay inside it. Nodes live in a vector, and mChildren maps a parent id plus a
 * name to the child's id. Add registers entries and Refuse marks them. DiskOf asks the probe
 * lazily, top down, and caches each answer. ReachedWithoutLinks checks that no archive link or
 * on-disk link lies on an entry's path. LinkStaysInside resolves a link's target through Resolve
 * and Walk, which follow archive links recursively, memoise where each ends, bound the number of
 * hops, and probe the disk for names the archive lacks.
 */
#include "updatemanager/src/install/unpack/EntryPathTree.h"

#include <algorithm>

namespace Velmora {
namespace UpdateManager {

// The root is node 0 and is never anyone's child, so Child can use 0 to mean none.
EntryPathTree::EntryPathTree(DiskProbe inProbe) : mProbe(std::move(inProbe))
{
    Node root;
    root.mDiskKnown = true;
    root.mDisk = DiskKind::kFolder; // when it does not exist yet, nothing below it does either
    mNodes.push_back(root);
}

// The parent id has a fixed width, so two different parent and name pairs never give the same key.
// The returned reference points into mKey and stays valid only until the next call.
const std::string& EntryPathTree::ChildKey(std::size_t inNode, const std::string& inName) const
{
    // The parent's id in its fixed-size bytes, then the name: one buffer, reused.
    mKey.assign(reinterpret_cast<const char*>(&inNode), sizeof inNode);
    mKey.append(inName);
    return mKey;
}

std::size_t EntryPathTree::Child(std::size_t inNode, const std::string& inName) const
{
    const auto child = mChildren.find(ChildKey(inNode, inName));
    return child == mChildren.end() ? 0 : child->second;
}

std::size_t EntryPathTree::AddChild(std::size_t inNode, const std::string& inName)
{
    // A duplicate path returns the existing node, and Add then overwrites its kind and target.
    const std::size_t known = Child(inNode, inName);
    if (known != 0)
        return known;
    Node node;
    node.mParent = inNode;
    node.mDepth = mNodes[inNode].mDepth + 1;
    node.mName = inName;
    mNodes.push_back(node);
    mChildren.emplace(ChildKey(inNode, inName), mNodes.size() - 1);
    return mNodes.size() - 1;
}

std::size_t EntryPathTree::Add(const std::vector<std::string>& inParts, Kind inKind, const std::string* inLinkTarget)
{
    // Intermediate parts become unnamed nodes.
    std::size_t node = 0;
    for (const std::string& part : inParts)
        node = AddChild(node, part);
    Node& entry = mNodes[node];
    entry.mNamed = true;
    entry.mKind = inKind;
    // Only the pointer is stored, so the string must outlive any later Resolve.
    entry.mLinkTarget = inLinkTarget;
    return node;
}

void EntryPathTree::Refuse(const std::vector<std::string>& inParts)
{
    // Marks only a path already in the tree; an unknown path is ignored and adds no nodes.
    std::size_t node = 0;
    for (const std::string& part : inParts)
    {
        node = Child(node, part);
        if (node == 0)
            return;
    }
    mNodes[node].mRefused = true;
}

std::string EntryPathTree::PathOf(std::size_t inNode) const
{
    std::vector<const std::string*> names;
    // The root's name is excluded: nodes a then b give "a/b".
    for (std::size_t node = inNode; node != 0; node = mNodes[node].mParent)
        names.push_back(&mNodes[node].mName);
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
    {
        if (!path.empty())
            path += '/';
        path += **it;
    }
    return path;
}

EntryPathTree::DiskKind EntryPathTree::DiskOf(std::size_t inNode)
{
    Node& node = mNodes[inNode];
    if (!node.mDiskKnown)
    {
        // Below anything but a real folder nothing can be there.
        const std::size_t parent = node.mParent;
        DiskAnswer answer;
        // The parent is settled first, recursing up to the root, which is known from construction.
        // Under anything but a folder, no probe is made and answer keeps its default.
        if (DiskOf(parent) == DiskKind::kFolder)
            answer = mProbe(parent, mNodes[inNode].mName);
        Node& probed = mNodes[inNode];
        probed.mDisk = answer.mKind;
        // A refusal, once set, is never cleared.
        probed.mRefused = probed.mRefused || answer.mRefused;
        probed.mDiskKnown = true;
    }
    return mNodes[inNode].mDisk;
}

bool EntryPathTree::ReachedWithoutLinks(std::size_t inEntry)
{
    std::vector<std::size_t> way;
    for (std::size_t node = inEntry; node != 0; node = mNodes[node].mParent)
        way.push_back(node);
    // Walks from the top folder down, so each ancestor is judged before the entries below it.
    std::reverse(way.begin(), way.end());
    for (const std::size_t id : way)
    {
        const bool last = id == inEntry;
        if (!last && mNodes[id].mNamed && mNodes[id].mKind == Kind::kLink)
            return false;
        const DiskKind disk = DiskOf(id);
        const Node& node = mNodes[id];
        // Only the entry itself may already be a link on disk, and only when it is itself a link
        // entry.
        if (disk == DiskKind::kLink && !(last && node.mKind == Kind::kLink))
            return false;
        if (node.mRefused)
            return false;
    }
    return true;
}

bool EntryPathTree::LinkStaysInside(std::size_t inEntry)
{
    return mNodes[inEntry].mNamed && mNodes[inEntry].mKind == Kind::kLink && Resolve(inEntry, 1) == Outcome::kInside;
}

EntryPathTree::Outcome EntryPathTree::Resolve(std::size_t inLink, int inDepth)
{
    Node& link = mNodes[inLink];
    // A resolved link is reused. A failed one, or one met again while resolving (a loop), is
    // refused.
    switch (link.mResolution)
    {
    case Resolution::kResolved:
        return Outcome::kInside;
    case Resolution::kFailed:
    case Resolution::kResolving: // met again while being resolved: a loop
        return Outcome::kRefused;
    case Resolution::kNotYet:
        break;
    }
    // Deeper than the hop bound allows, the walk that led here follows too many links.
    if (inDepth > kMaxLinkHops + 1)
        return Outcome::kTooDeep;
    // A missing, empty or absolute target is refused for good.
    if (link.mLinkTarget == nullptr || link.mLinkTarget->empty() || (*link.mLinkTarget)[0] == '/')
    {
        link.mResolution = Resolution::kFailed;
        return Outcome::kRefused;
    }
    link.mResolution = Resolution::kResolving;
    Position position;
    position.mNode = link.mParent;
    int hops = 0;
    const Outcome outcome = Walk(*link.mLinkTarget, position, hops, inDepth);
    Node& resolved = mNodes[inLink];
    switch (outcome)
    {
    case Outcome::kInside:
        resolved.mHops = hops;
        resolved.mEnd = std::move(position);
        resolved.mResolution = Resolution::kResolved;
        break;
    case Outcome::kRefused:
        resolved.mResolution = Resolution::kFailed;
        break;
    case Outcome::kTooDeep:
        // Too deep is not cached as a failure, so the link may still resolve when reached from a
        // shallower depth.
        resolved.mResolution = Resolution::kNotYet;
        break;
    }
    return outcome;
}

// A Position is an archive node, the names below it that exist only on disk, and a count of levels
// below a name that does not exist.
EntryPathTree::Outcome EntryPathTree::Walk(const std::string& inTarget, Position& ioPosition, int& ioHops, int inDepth)
{
    std::string part;
    std::string::size_type start = 0;
    // The <= lets the part after the last slash be handled; a trailing slash gives an empty part
    // that is skipped.
    while (start <= inTarget.size())
    {
        std::string::size_type end = inTarget.find('/', start);
        if (end == std::string::npos)
            end = inTarget.size();
        part.assign(inTarget, start, end - start);
        start = end + 1;
        ++mWalkedNames;
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
        {
            // A ".." first cancels absent levels, then on-disk names, then climbs the tree; at the
            // root it leaves the target folder.
            if (ioPosition.mAbsent > 0)
                --ioPosition.mAbsent;
            else if (!ioPosition.mOnDisk.empty())
                ioPosition.mOnDisk.pop_back();
            else if (ioPosition.mNode == 0)
                return Outcome::kRefused; // above the target folder
            else
                ioPosition.mNode = mNodes[ioPosition.mNode].mParent;
            continue;
        }
        if (ioPosition.mAbsent > 0)
        {
            ++ioPosition.mAbsent;
            continue;
        }
        // Once on a disk-only path, archive children are no longer consulted.
        const std::size_t child = ioPosition.mOnDisk.empty() ? Child(ioPosition.mNode, part) : 0;
        if (child == 0)
        {
            // Outside the archive's names: only what is on disk can lead astray.
            if (ioPosition.mOnDisk.empty() && DiskOf(ioPosition.mNode) != DiskKind::kFolder)
            {
                ioPosition.mAbsent = 1;
                continue;
            }
            std::string below;
            for (const std::string& name : ioPosition.mOnDisk)
                below += name + "/";
            below += part;
            // The probe gets the path below the node: on-disk names {"d"} with part "e" give
            // "d/e".
            const DiskKind disk = mProbe(ioPosition.mNode, below).mKind;
            if (disk == DiskKind::kLink)
                return Outcome::kRefused;
            if (disk == DiskKind::kFolder)
                ioPosition.mOnDisk.push_back(part);
            else
                ioPosition.mAbsent = 1;
            continue;
        }
        const Node& node = mNodes[child];
        if (node.mNamed && node.mKind == Kind::kLink)
        {
            // The link counts as one hop, plus the hops recorded inside its own resolution. Going
            // over kMaxLinkHops at either check refuses.
            if (++ioHops > kMaxLinkHops)
                return Outcome::kRefused;
            const Outcome through = Resolve(child, inDepth + 1);
            if (through != Outcome::kInside)
                return through;
            ioHops += mNodes[child].mHops;
            if (ioHops > kMaxLinkHops)
                return Outcome::kRefused;
            // Continues from where the link's target ended.
            ioPosition = mNodes[child].mEnd;
            continue;
        }
        if (DiskOf(child) == DiskKind::kLink)
            return Outcome::kRefused;
        ioPosition.mNode = child;
    }
    // Every part was used without leaving the folder, even if the walk ends below a name that does
    // not exist.
    return Outcome::kInside;
}

} // namespace UpdateManager
} // namespace Velmora
