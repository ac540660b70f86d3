/*
 * Checks the path tree that decides, for each archive entry, whether it is reached without passing
 * a link and whether a link entry's target stays inside the target folder. Entries are added as
 * split path parts; verdicts come from ReachedWithoutLinks and LinkStaysInside, and Refuse names
 * paths that may not be used. The tree learns what is on disk only through a callback, here
 * DiskProbe, which runs lstat under the root and counts its calls. Reference restates the rules
 * path by path with direct lstat calls and no memory. The tests compare the tree with it on fixed
 * cases and on random archives, and measure its look-ups on a long chain of links.
 */
#include "updatemanager/src/install/unpack/EntryPathTree.h"

#include "support/TempDir.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace Velmora::UpdateManager;
using testsupport::TempDir;
using Kind = EntryPathTree::Kind;
using DiskKind = EntryPathTree::DiskKind;

namespace fs = boost::filesystem;

namespace {

// A file or link entry as the tests give it; mTarget counts only for links.
struct TestEntry
{
    std::string mPath;
    Kind mKind = Kind::kFile;
    std::string mTarget;
};

// Splits on '/' and drops empty parts, so "a//b/" gives {"a", "b"} and "" gives none. "." and ".."
// stay as parts for the tree and Reference to resolve.
std::vector<std::string> Split(const std::string& inPath)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (start <= inPath.size())
    {
        std::string::size_type end = inPath.find('/', start);
        if (end == std::string::npos)
            end = inPath.size();
        if (end > start)
            parts.push_back(inPath.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// What lstat finds below the folder; counts the look-ups. The tree that asks is set once it is
// made (the probe is copied into it); paths in mRefused are refused where they are on disk.
struct DiskProbe
{
    explicit DiskProbe(const std::string& inRoot) : mRoot(inRoot) {}

    // inFolder 0 stands for the root, whose own path is empty. Any other folder is turned into its
    // path by the tree the probe belongs to, so mTree must be set before the first look-up. A name
    // lstat cannot find gives the default answer, so only names present on disk can be refused.
    // Regular files and anything else that is neither a link nor a folder come back as kOther.
    EntryPathTree::DiskAnswer operator()(std::size_t inFolder, const std::string& inBelow)
    {
        ++*mCalls;
        const std::string path = (inFolder == 0 ? std::string() : (*mTree)->PathOf(inFolder) + "/") + inBelow;
        EntryPathTree::DiskAnswer answer;
        struct stat status;
        if (::lstat((mRoot + "/" + path).c_str(), &status) != 0)
            return answer;
        answer.mKind = S_ISLNK(status.st_mode)   ? DiskKind::kLink
                       : S_ISDIR(status.st_mode) ? DiskKind::kFolder
                                                 : DiskKind::kOther;
        answer.mRefused = mRefused->count(path) != 0;
        return answer;
    }

    std::string mRoot;
    // These are held through shared pointers because the tree keeps its own copy of the probe. The
    // count, the tree pointer and the refused set stay shared between that copy and the test's
    // probe.
    std::shared_ptr<int> mCalls = std::make_shared<int>(0);
    std::shared_ptr<const EntryPathTree*> mTree = std::make_shared<const EntryPathTree*>(nullptr);
    std::shared_ptr<std::set<std::string>> mRefused = std::make_shared<std::set<std::string>>();
};

// A tree that asks the probe.
std::unique_ptr<EntryPathTree> MakeTree(const DiskProbe& inProbe)
{
    auto tree = std::make_unique<EntryPathTree>(inProbe);
    *inProbe.mTree = tree.get();
    return tree;
}

// The plain rules, path by path, without memory of earlier look-ups: the reference the tree must
// agree with.
struct Reference
{
    // Link paths are normalised through Split and Join, so "a//l" and "a/l" name the same link.
    Reference(const std::vector<TestEntry>& inEntries, const std::string& inRoot) : mRoot(inRoot)
    {
        for (const TestEntry& entry : inEntries)
            if (entry.mKind == Kind::kLink)
                mLinks[Join(Split(entry.mPath))] = entry.mTarget;
    }

    static std::string Join(const std::vector<std::string>& inParts, std::size_t inCount = std::string::npos)
    {
        std::string path;
        for (std::size_t i = 0; i < inParts.size() && i < inCount; ++i)
            path += (i ? "/" : "") + inParts[i];
        return path;
    }

    bool IsDiskLink(const std::string& inPath) const
    {
        struct stat status;
        return ::lstat((mRoot + "/" + inPath).c_str(), &status) == 0 && S_ISLNK(status.st_mode);
    }

    // An entry fails if any folder on its way is a link, whether from the archive or on disk. Its
    // last name may be a disk link only when the entry is itself a link, which replaces it. A
    // link's target must then be non-empty and relative. It must resolve from the link's folder
    // without going above the root, through a disk link, or through more than kMaxLinkHops archive
    // links.
    bool Safe(const TestEntry& inEntry) const
    {
        const std::vector<std::string> parts = Split(inEntry.mPath);
        for (std::size_t length = 1; length <= parts.size(); ++length)
        {
            const std::string path = Join(parts, length);
            if (length < parts.size() && (mLinks.count(path) || IsDiskLink(path)))
                return false;
            if (length == parts.size() && inEntry.mKind != Kind::kLink && IsDiskLink(path))
                return false;
        }
        if (inEntry.mKind != Kind::kLink)
            return true;
        if (inEntry.mTarget.empty() || inEntry.mTarget[0] == '/')
            return false;
        std::vector<std::string> resolved(parts.begin(), parts.end() - 1);
        const std::vector<std::string> first = Split(inEntry.mTarget);
        std::deque<std::string> pending(first.begin(), first.end());
        int hops = 0;
        while (!pending.empty())
        {
            const std::string part = pending.front();
            pending.pop_front();
            if (part == ".")
                continue;
            if (part == "..")
            {
                if (resolved.empty())
                    return false;
                resolved.pop_back();
                continue;
            }
            resolved.push_back(part);
            const auto link = mLinks.find(Join(resolved));
            if (link == mLinks.end())
            {
                if (IsDiskLink(Join(resolved)))
                    return false;
                continue;
            }
            // Chain(kMaxLinkHops + 1) makes l0 pass exactly kMaxLinkHops links, l1 up to the last
            // one, and it is accepted. One link more takes the count past the bound.
            if (++hops > EntryPathTree::kMaxLinkHops || link->second.empty() || link->second[0] == '/')
                return false;
            // The link's own name is replaced by its target's parts, put in front of what is left,
            // so they resolve from the link's folder before the rest of the path. For Link("l",
            // "dl/x") with dl -> d, pending becomes d, x and resolved ends as d/x.
            resolved.pop_back();
            const std::vector<std::string> next = Split(link->second);
            pending.insert(pending.begin(), next.begin(), next.end());
        }
        return true;
    }

    std::map<std::string, std::string> mLinks;
    std::string mRoot;
};

// Each entry's verdict from the tree: reached without links and, for a link, staying inside.
std::vector<bool> TreeVerdicts(const std::vector<TestEntry>& inEntries, const DiskProbe& inProbe,
                               std::size_t* outWalkedNames = nullptr)
{
    const std::unique_ptr<EntryPathTree> tree = MakeTree(inProbe);
    std::vector<std::size_t> ids;
    for (const TestEntry& entry : inEntries)
        ids.push_back(tree->Add(Split(entry.mPath), entry.mKind, &entry.mTarget));
    std::vector<bool> verdicts;
    for (std::size_t i = 0; i < inEntries.size(); ++i)
    {
        bool safe = tree->ReachedWithoutLinks(ids[i]);
        if (safe && inEntries[i].mKind == Kind::kLink)
            safe = tree->LinkStaysInside(ids[i]);
        verdicts.push_back(safe);
    }
    if (outWalkedNames)
        *outWalkedNames = tree->WalkedNames();
    return verdicts;
}

// True when no entry is refused, so an empty list counts as safe.
bool TreeSafe(const std::vector<TestEntry>& inEntries, const std::string& inRoot)
{
    const std::vector<bool> verdicts = TreeVerdicts(inEntries, DiskProbe(inRoot));
    return std::find(verdicts.begin(), verdicts.end(), false) == verdicts.end();
}

TestEntry Link(const std::string& inPath, const std::string& inTarget)
{
    return {inPath, Kind::kLink, inTarget};
}
TestEntry File(const std::string& inPath)
{
    return {inPath, Kind::kFile, ""};
}

// A chain of inCount links, each to the next, the last to a file.
std::vector<TestEntry> Chain(int inCount)
{
    std::vector<TestEntry> entries = {File("end")};
    for (int i = 0; i < inCount; ++i)
        entries.push_back(Link("l" + std::to_string(i), i + 1 < inCount ? "l" + std::to_string(i + 1) : "end"));
    return entries;
}

} // namespace

TEST(EntryPathTree, AcceptsAndRefusesArchives)
{
    TempDir dir("path-tree");
    const std::string root = dir.MakeDir("target");
    dir.MakeDir("target/old/real");
    // escape points outside the target by an absolute path; old/inner points to a folder inside
    // it.
    fs::create_symlink("/tmp", root + "/escape");
    fs::create_symlink("real", root + "/old/inner");
    struct Case
    {
        const char* mName;
        std::vector<TestEntry> mEntries;
        bool mSafe;
    };
    const std::vector<Case> cases = {
        {"a link to a sibling folder's file", {File("b/x"), Link("a/l", "../b/x")}, true},
        {"a link to what is not there", {Link("a/l", "../missing/deeper/../x")}, true},
        {"a link above the target", {Link("l", "../x")}, false},
        {"a link that goes up inside and out", {Link("a/b/l", "../../c/../../x")}, false},
        {"an absolute link", {Link("l", "/etc/passwd")}, false},
        {"an empty link", {Link("l", "")}, false},
        {"through the archive's link that points up", {Link("up", ".."), Link("a/l", "../up/x")}, false},
        {"through the archive's link that stays", {File("d/x"), Link("dl", "d"), Link("l", "dl/x")}, true},
        {"a loop", {Link("l1", "l2"), Link("l2", "l1")}, false},
        {"a link to itself", {Link("l", "l")}, false},
        {"a file through the archive's link", {Link("l", "d"), File("l/f")}, false},
        {"a file through a link on disk", {File("escape/f")}, false},
        {"a file over a link on disk", {File("escape")}, false},
        {"a link over a link on disk", {Link("escape", "x")}, true},
        {"a link through a link on disk", {Link("l", "escape/x")}, false},
        {"a link into a folder on disk and out of it", {Link("l", "old/real/../../x")}, true},
        {"a link through a link deep on disk", {Link("l", "old/inner/x")}, false},
        {"a link down a folder on disk that the archive does not name", {Link("a/l", "../old/real/x/../y")}, true},
        {"links at the hop bound", Chain(EntryPathTree::kMaxLinkHops + 1), true},
        {"links past the hop bound", Chain(EntryPathTree::kMaxLinkHops + 2), false},
        // The bound itself, as the system's own resolution has it: 40 links followed, not 41.
        {"40 links followed", Chain(41), true},
        {"41 links followed", Chain(42), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        const Reference reference(c.mEntries, root);
        bool referenceSafe = true;
        for (const TestEntry& entry : c.mEntries)
            referenceSafe = referenceSafe && reference.Safe(entry);
        // The reference is checked against the expected verdict first, so a wrongly written case
        // shows apart from a wrong tree.
        ASSERT_EQ(c.mSafe, referenceSafe) << "the case itself is wrong";
        EXPECT_EQ(c.mSafe, TreeSafe(c.mEntries, root));
    }
}

TEST(EntryPathTree, RefusedPathsAndTheWayToThem)
{
    TempDir dir("path-tree");
    const std::string root = dir.MakeDir("target");
    dir.WriteFile("target/Setup.zip", "archive");
    dir.WriteFile("target/theirs/x", "a folder of another user's, say");
    for (const char* path :
         {"Setup.zip", "Setup.zip/x", "Setup.zip.confirm", "theirs", "theirs/x", "theirs/new/y", "other", "mine/x"})
    {
        SCOPED_TRACE(path);
        DiskProbe probe(root);
        // Each path gets a fresh probe and tree. theirs is refused through the probe, and only
        // because it exists on disk.
        probe.mRefused->insert("theirs"); // refused where it is on disk, as the probe tells
        const std::unique_ptr<EntryPathTree> tree = MakeTree(probe);
        const std::size_t id = tree->Add(Split(path), Kind::kFile);
        // The refusals come after the entry is added and must still bear on it: Setup.zip/x and
        // theirs/new/y fail through a refused folder on their way.
        tree->Refuse({"Setup.zip"});
        tree->Refuse({"Setup.zip.confirm"}); // not on disk: refused by its name alone
        const bool reached = tree->ReachedWithoutLinks(id);
        EXPECT_EQ(std::string(path) == "other" || std::string(path) == "mine/x", reached);
    }
}

// Random archives of folders, files and links (some through each other, some up and out), over a
// target folder with folders and links on disk: the tree agrees with the plain rules entry by
// entry.
TEST(EntryPathTree, AgreesWithThePlainRulesOnRandomArchives)
{
    TempDir dir("path-tree");
    const std::string root = dir.MakeDir("target");
    dir.MakeDir("target/a/b");
    fs::create_symlink("/tmp", root + "/a/out");
    fs::create_symlink("b", root + "/a/in");
    // A fixed seed gives the same 3000 rounds on every run, so a failing round number can be run
    // again.
    std::mt19937 random(12345);
    const std::vector<std::string> names = {"a", "b", "c", "in", "out", "..", "."};
    auto pick = [&](std::size_t inCount) { return std::uniform_int_distribution<std::size_t>(0, inCount - 1)(random); };
    auto randomPath = [&](bool inDots) {
        std::string path;
        const std::size_t length = 1 + pick(4);
        for (std::size_t i = 0; i < length; ++i)
            path += (i ? "/" : "") + names[pick(inDots ? names.size() : names.size() - 2)];
        return path;
    };
    int safeCount = 0, total = 0;
    for (int round = 0; round < 3000; ++round)
    {
        std::vector<TestEntry> entries;
        std::set<std::string> paths;
        const std::size_t count = 1 + pick(6);
        while (entries.size() < count)
        {
            const std::string path = randomPath(false);
            if (!paths.insert(Reference::Join(Split(path))).second)
                continue;
            entries.push_back(pick(2) ? Link(path, randomPath(true)) : File(path));
        }
        const Reference reference(entries, root);
        const std::vector<bool> verdicts = TreeVerdicts(entries, DiskProbe(root));
        for (std::size_t i = 0; i < entries.size(); ++i)
        {
            ++total;
            safeCount += verdicts[i] ? 1 : 0;
            ASSERT_EQ(reference.Safe(entries[i]), verdicts[i])
                << "round " << round << ": " << entries[i].mPath << " -> " << entries[i].mTarget;
        }
    }
    // Both verdicts were met often enough for the comparison to mean something.
    EXPECT_GT(safeCount, total / 10);
    EXPECT_LT(safeCount, total - total / 10);
}

// Many links with long targets through one another, over a target where every folder is on
// disk already: each path is looked up on disk once, not once for every link that passes it, and
// each link's target is walked once, not again for every link that leads through it.
TEST(EntryPathTree, LooksUpEachPathOnDiskOnce)
{
    TempDir dir("path-tree");
    const std::string root = dir.MakeDir("target");
    std::string deep;
    for (int i = 0; i < 50; ++i)
        deep += (i ? "/" : "") + std::string("d") + std::to_string(i);
    dir.MakeDir("target/" + deep);
    std::vector<TestEntry> entries = {File(deep + "/x")};
    entries.push_back(Link("to-deep", deep));
    const int links = 2000;
    for (int i = 0; i < links; ++i)
    {
        // Down the deep folders and up again, then through the previous link.
        std::string target = deep;
        for (int k = 0; k < 50; ++k)
            target += "/..";
        // Each target goes down the 50 folders and back up to the root, then ends at the previous
        // link, or for l0 at to-deep/x. l(k) therefore follows k + 1 links.
        target += i == 0 ? "/to-deep/x" : "/l" + std::to_string(i - 1);
        entries.push_back(Link("l" + std::to_string(i), target));
    }
    // The probe's count is shared with the copy inside the tree, so it can still be read after the
    // tree is gone. The bound 50 + 1 + 1 + links is 2052, against about 100,000 if each link
    // looked up the 50 deep folders again.
    const DiskProbe probe(root);
    std::size_t walked = 0;
    // Index 0 is the file and index 1 is to-deep, so index 2 + k is l(k). It follows k + 1 links
    // and is safe only while k < kMaxLinkHops.
    const std::vector<bool> verdicts = TreeVerdicts(entries, probe, &walked);
    // The links lead through one another far beyond the hop bound: only the first 40 are safe.
    for (std::size_t i = 0; i < verdicts.size(); ++i)
        EXPECT_EQ(i < 2 + EntryPathTree::kMaxLinkHops, static_cast<bool>(verdicts[i])) << i;
    // The deep folders and the entries' own names, each once.
    EXPECT_LE(*probe.mCalls, 50 + 1 + 1 + links);
    // l0's target has 102 parts, each other link's 101, and to-deep's 50, so the bound is 202,051
    // names. It holds only if each target is walked once and never again for the links that lead
    // through it.
    std::size_t targetNames = 0;
    for (const TestEntry& entry : entries)
        targetNames += entry.mKind == Kind::kLink ? Split(entry.mTarget).size() : 0;
    EXPECT_LE(walked, targetNames);
}
