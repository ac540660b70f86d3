#include "updatemanager/src/install/unpack/UnpackJournal.h"

#include "basictools/Log.h"
#include "basictools/StringTools.h"
#include "updatemanager/src/install/unpack/EntryPathTree.h"
#include "updatemanager/src/install/unpack/FolderCursor.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace Velmora {
namespace UpdateManager {

using Velmora::Platform::Descriptor;

namespace {

const char* const kCategory = "install";
const char* const kStem = ".unpacking-";
const char* const kJournalWord = "journal";
const char* const kMagic = "updater unpack journal 1";
// Far more than the records of any archive a ZIP can describe; a larger file is no journal.
const off_t kMaxJournalSize = off_t(1) << 30;
const mode_t kOwnerWriteSearch = S_IWUSR | S_IXUSR;

// The end of the run of up to 18 digits at inAt; npos when there is none and one is needed.
std::size_t Digits(const std::string& inName, std::size_t inAt, bool inMayBeEmpty)
{
    std::size_t end = inAt;
    while (end < inName.size() && end - inAt < 18 && inName[end] >= '0' && inName[end] <= '9')
        ++end;
    return (end > inAt || inMayBeEmpty) ? end : std::string::npos;
}

// ".unpacking-K-" followed by the rest; the position after the second '-', or npos.
std::size_t AfterPrefix(const std::string& inName)
{
    const std::size_t stem = std::strlen(kStem);
    if (inName.compare(0, stem, kStem) != 0)
        return std::string::npos;
    const std::size_t end = Digits(inName, stem, false);
    if (end == std::string::npos || end >= inName.size() || inName[end] != '-')
        return std::string::npos;
    return end + 1;
}

// A temporary name of an unpack: ".unpacking-K-N".
bool IsTemporaryName(const std::string& inName)
{
    const std::size_t rest = AfterPrefix(inName);
    return rest != std::string::npos && Digits(inName, rest, false) == inName.size();
}

// One name of a folder: not empty, no '/', not "." or "..".
bool IsPlainName(const std::string& inName)
{
    return !inName.empty() && inName.find('/') == std::string::npos && inName != "." && inName != "..";
}

std::string Field(const std::string& inText)
{
    return inText + '\0';
}

std::string Field(unsigned long long inNumber)
{
    return Field(std::to_string(inNumber));
}

bool ToNumber(const std::string& inText, unsigned long long& outNumber, int inBase = 10)
{
    if (inText.empty() || inText.size() > 20)
        return false;
    char* end = nullptr;
    errno = 0;
    outNumber = std::strtoull(inText.c_str(), &end, inBase);
    return errno == 0 && end == inText.c_str() + inText.size() && inText[0] != '-' && inText[0] != '+';
}

bool SameFile(const struct stat& inA, const struct stat& inB)
{
    return inA.st_dev == inB.st_dev && inA.st_ino == inB.st_ino;
}

// The journal's name in the target folder, when it still is the file held open.
bool UnlinkIfStill(int inRoot, const std::string& inName, int inFile)
{
    struct stat held, named;
    if (::fstat(inFile, &held) != 0 || ::fstatat(inRoot, inName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(held, named))
        return false;
    CountFileCall();
    return ::unlinkat(inRoot, inName.c_str(), 0) == 0;
}

// The header: what the journal is, and the file and the target folder it belongs to, so that a
// copy of a journal, or a file of an archive that looks like one, is never taken for one.
std::string Header(const struct stat& inFile, const struct stat& inRoot)
{
    return Field(kMagic) + Field(inFile.st_dev) + Field(inFile.st_ino) + Field(inRoot.st_dev) + Field(inRoot.st_ino);
}

// What a killed unpack's journal lists, read back.
class Leftovers
{
public:
    Leftovers() : mTree([](std::size_t, const std::string&) { return EntryPathTree::DiskAnswer(); }) {}

    // False when the text is not what a journal of that file in that folder holds.
    bool Read(const std::string& inText, const struct stat& inFile, const struct stat& inRoot);
    // Takes away what is listed; answers how many names went.
    std::size_t TakeAway(int inRoot);

private:
    struct Named
    {
        std::size_t mFolder; // node
        std::string mName;
        std::string mOther; // a moved-aside entry's own name
        mode_t mMode = 0;
    };
    enum class Kept
    {
        kYes,
        kCut, // the last record, cut short (a full disk): it was never acted on
        kNo
    };
    Kept Record(const std::vector<std::string>& inFields, std::size_t& ioAt);
    bool Take(char inKind, const std::string* inField);
    bool FolderOf(const std::string& inId, std::size_t& outNode) const;

    EntryPathTree mTree;
    std::unordered_map<unsigned long long, std::size_t> mNodes{{0, 0}}; // journal's folder id -> node
    std::vector<std::size_t> mMade;
    std::vector<Named> mTemporaries;
    std::vector<Named> mAside;
    std::vector<Named> mOpened;
    bool mCommitted = false;
};

bool Leftovers::Read(const std::string& inText, const struct stat& inFile, const struct stat& inRoot)
{
    const std::string header = Header(inFile, inRoot);
    if (inText.compare(0, header.size(), header) != 0)
        return false;
    std::vector<std::string> fields;
    std::size_t start = header.size();
    for (std::size_t end = inText.find('\0', start); end != std::string::npos; end = inText.find('\0', start))
    {
        fields.push_back(inText.substr(start, end - start));
        start = end + 1;
    }
    for (std::size_t at = 0; at < fields.size();)
    {
        const Kept kept = Record(fields, at);
        if (kept != Kept::kYes)
            return kept == Kept::kCut;
    }
    return true; // bytes after the last field: a record cut short
}

bool Leftovers::FolderOf(const std::string& inId, std::size_t& outNode) const
{
    unsigned long long id = 0;
    if (!ToNumber(inId, id))
        return false;
    const auto known = mNodes.find(id);
    if (known == mNodes.end())
        return false;
    outNode = known->second;
    return true;
}

// One record at ioAt, its kind and then its fields; ioAt is moved past it.
Leftovers::Kept Leftovers::Record(const std::vector<std::string>& inFields, std::size_t& ioAt)
{
    const std::string& kind = inFields[ioAt];
    if (kind.size() != 1 || std::string("PFTUAMC").find(kind) == std::string::npos)
        return Kept::kNo;
    const std::size_t count = kind == "P" || kind == "F" || kind == "A" ? 3 : kind == "C" ? 1 : 2;
    if (ioAt + count >= inFields.size())
        return Kept::kCut;
    const std::string* field = &inFields[ioAt + 1];
    ioAt += count + 1;
    return Take(kind[0], field) ? Kept::kYes : Kept::kNo;
}

bool Leftovers::Take(char inKind, const std::string* inField)
{
    if (inKind == 'C')
    {
        // The new tree stands: its folders and their modes are its own.
        mMade.clear();
        mOpened.clear();
        mCommitted = true;
        return inField[0].empty();
    }
    std::size_t folder = 0;
    unsigned long long number = 0;
    if (inKind == 'P' || inKind == 'F')
    {
        // A folder: its id, its parent's and its name; the same id twice names the same folder.
        if (!ToNumber(inField[0], number) || !FolderOf(inField[1], folder) || !IsPlainName(inField[2]))
            return false;
        const std::size_t node = mTree.AddName(folder, inField[2]);
        if (!mNodes.emplace(number, node).second && mNodes[number] != node)
            return false;
        if (inKind == 'F' && !mCommitted)
            mMade.push_back(node);
        return true;
    }
    if (!FolderOf(inField[0], folder))
        return false;
    switch (inKind)
    {
    case 'M':
        if (!ToNumber(inField[1], number, 8) || number > 07777 || folder == 0)
            return false;
        if (!mCommitted)
            mOpened.push_back(Named{folder, std::string(), std::string(), static_cast<mode_t>(number)});
        return true;
    case 'A':
        if (!IsTemporaryName(inField[1]) || !IsPlainName(inField[2]))
            return false;
        mAside.push_back(Named{folder, inField[1], inField[2], 0});
        return true;
    case 'T':
        if (!IsTemporaryName(inField[1]))
            return false;
        mTemporaries.push_back(Named{folder, inField[1], std::string(), 0});
        return true;
    default: // 'U': the name it was about to take last was there already
        if (mTemporaries.empty() || mTemporaries.back().mFolder != folder || mTemporaries.back().mName != inField[1])
            return false;
        mTemporaries.pop_back();
        return true;
    }
}

std::size_t Leftovers::TakeAway(int inRoot)
{
    FolderCursor cursor(mTree, inRoot, true);
    std::size_t taken = 0;
    struct stat status;
    // What was moved aside goes back where its name is free; what its entry replaced goes.
    for (auto it = mAside.rbegin(); it != mAside.rend(); ++it)
    {
        const int folder = cursor.Open(it->mFolder);
        CountFileCall();
        if (folder < 0 || ::fstatat(folder, it->mName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        struct stat own;
        CountFileCall();
        if (::fstatat(folder, it->mOther.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        {
            CountFileCall();
            taken += ::renameat(folder, it->mName.c_str(), folder, it->mOther.c_str()) == 0 ? 1 : 0;
        }
        else if (!S_ISDIR(status.st_mode))
        {
            CountFileCall();
            taken += ::unlinkat(folder, it->mName.c_str(), 0) == 0 ? 1 : 0;
        }
    }
    for (auto it = mTemporaries.rbegin(); it != mTemporaries.rend(); ++it)
    {
        const int folder = cursor.Open(it->mFolder);
        CountFileCall();
        if (folder < 0 || ::fstatat(folder, it->mName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISDIR(status.st_mode))
            continue;
        CountFileCall();
        taken += ::unlinkat(folder, it->mName.c_str(), 0) == 0 ? 1 : 0;
    }
    // Folders it made, when nothing is left in them; the innermost first.
    for (auto it = mMade.rbegin(); it != mMade.rend(); ++it)
    {
        const int parent = cursor.OpenParent(*it);
        CountFileCall();
        if (parent >= 0 && ::unlinkat(parent, mTree.Name(*it).c_str(), AT_REMOVEDIR) == 0)
            ++taken;
    }
    // Folders it opened to itself get their modes back, unless changed since.
    for (auto it = mOpened.rbegin(); it != mOpened.rend(); ++it)
    {
        const int parent = cursor.OpenParent(it->mFolder);
        const char* name = mTree.Name(it->mFolder).c_str();
        CountFileCall();
        if (parent >= 0 && ::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode) &&
            status.st_uid == ::geteuid() && (status.st_mode & 07777) == (it->mMode | kOwnerWriteSearch))
            ChangeFolderMode(parent, name, it->mMode);
    }
    return taken;
}

// The journal named inName in the target folder, when it is one that no unpack holds: what it
// lists is taken away, then the journal.
void RecoverFrom(int inRoot, const struct stat& inRootStatus, const std::string& inTarget, const std::string& inName)
{
    const std::string path = inTarget + "/" + inName;
    CountFileCall();
    Descriptor file(::openat(inRoot, inName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (!file.IsOpen() || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid() || status.st_size > kMaxJournalSize)
    {
        CLog::Log(kCategory, kLogWarning, QuotePathForLog(path), " is no journal of an unpack: left as it is");
        return;
    }
    if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0)
    {
        // An unpack that runs holds it; a file system that cannot tell leaves it too.
        if (errno != EWOULDBLOCK)
            CLog::Log(kCategory, kLogWarning, QuotePathForLog(path),
                      " cannot be locked: left as it is: ", std::strerror(errno));
        return;
    }
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size())
    {
        const ssize_t got = ::pread(file.Get(), &text[done], text.size() - done, static_cast<off_t>(done));
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    text.resize(done);
    // Empty: killed before its first record, so nothing was made yet.
    Leftovers leftovers;
    if (!text.empty() && !leftovers.Read(text, status, inRootStatus))
    {
        CLog::Log(kCategory, kLogWarning, QuotePathForLog(path), " is no journal of an unpack: left as it is");
        return;
    }
    const std::size_t taken = leftovers.TakeAway(inRoot);
    UnlinkIfStill(inRoot, inName, file.Get());
    CLog::Log(kCategory, kLogNotice, "An unpack into ", QuotePathForLog(inTarget), " was stopped: ", taken,
              " names it left were taken away");
}

} // namespace

bool IsJournalName(const std::string& inName)
{
    const std::size_t rest = AfterPrefix(inName);
    const std::size_t word = std::strlen(kJournalWord);
    return rest != std::string::npos && inName.compare(rest, word, kJournalWord) == 0 && inName.size() - rest >= word &&
           Digits(inName, rest + word, true) == inName.size();
}

UnpackJournal::UnpackJournal(const EntryPathTree& inTree) : mTree(inTree), mDescribed(inTree.Size(), false)
{
    if (!mDescribed.empty())
        mDescribed[0] = true;
}

UnpackJournal::~UnpackJournal() = default;

bool UnpackJournal::Open(int inRoot, const std::string& inPrefix)
{
    mRoot = inRoot;
    struct stat root;
    if (::fstat(inRoot, &root) != 0)
        return false;
    // A name there already (a journal of an unpack that runs, something planted) is not taken.
    for (int attempt = 0; attempt < 100 && !mFile.IsOpen(); ++attempt)
    {
        mName = inPrefix + kJournalWord + (attempt == 0 ? std::string() : std::to_string(attempt));
        CountFileCall();
        mFile.Reset(::openat(inRoot, mName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!mFile.IsOpen() && errno != EEXIST)
            return false;
    }
    struct stat file;
    if (!mFile.IsOpen() || ::fstat(mFile.Get(), &file) != 0)
        return false;
    // Held for the whole unpack: another unpack's recovery leaves a journal in use alone.
    ::flock(mFile.Get(), LOCK_EX | LOCK_NB);
    if (Append(Header(file, root), true))
        return true;
    const int error = errno;
    Remove();
    errno = error;
    return false;
}

bool UnpackJournal::Flush()
{
    std::size_t done = 0;
    while (done < mPending.size())
    {
        const ssize_t wrote = ::write(mFile.Get(), mPending.data() + done, mPending.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
        {
            if (wrote == 0)
                errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    mPending.clear();
    return true;
}

// A record that guards a change is written at once, with those waiting before it.
bool UnpackJournal::Append(const std::string& inRecord, bool inNow)
{
    mPending += inRecord;
    return !inNow || Flush();
}

// The folder and those above it, as far as not described yet: ids, parents and names.
void UnpackJournal::Describe(std::size_t inFolder)
{
    std::vector<std::size_t> way;
    for (std::size_t node = inFolder; !mDescribed[node]; node = mTree.Parent(node))
        way.push_back(node);
    for (auto it = way.rbegin(); it != way.rend(); ++it)
    {
        mDescribed[*it] = true;
        Append("P" + Field(std::string()) + Field(*it) + Field(mTree.Parent(*it)) + Field(mTree.Name(*it)), false);
    }
}

bool UnpackJournal::Making(std::size_t inFolder)
{
    Describe(mTree.Parent(inFolder));
    mDescribed[inFolder] = true;
    return Append("F" + Field(std::string()) + Field(inFolder) + Field(mTree.Parent(inFolder)) +
                      Field(mTree.Name(inFolder)),
                  true);
}

bool UnpackJournal::Taking(std::size_t inFolder, const std::string& inName)
{
    Describe(inFolder);
    return Append("T" + Field(std::string()) + Field(inFolder) + Field(inName), true);
}

void UnpackJournal::NotTaken(std::size_t inFolder, const std::string& inName)
{
    // At once: until it is written, the next unpack would take that name for the unpack's.
    Append("U" + Field(std::string()) + Field(inFolder) + Field(inName), true);
}

bool UnpackJournal::MovingAside(std::size_t inFolder, const std::string& inAside, const std::string& inName)
{
    Describe(inFolder);
    return Append("A" + Field(std::string()) + Field(inFolder) + Field(inAside) + Field(inName), true);
}

bool UnpackJournal::Committing()
{
    return Append("C" + Field(std::string()) + Field(std::string()), true);
}

bool UnpackJournal::Opening(std::size_t inFolder, mode_t inMode)
{
    Describe(inFolder);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(inMode & 07777));
    return Append("M" + Field(std::string()) + Field(inFolder) + Field(mode), true);
}

bool UnpackJournal::Remove()
{
    if (!mFile.IsOpen())
        return true;
    const bool removed = UnlinkIfStill(mRoot, mName, mFile.Get());
    mFile.Reset();
    mPending.clear();
    return removed;
}

void RecoverKilledUnpacks(int inRoot, const std::string& inTarget)
{
    const std::string target = inTarget.empty() ? std::string(".") : inTarget;
    struct stat status;
    if (inRoot < 0 || ::fstat(inRoot, &status) != 0 || status.st_uid != ::geteuid())
        return;
    std::vector<std::string> journals;
    CountFileCall();
    const int listed = ::openat(inRoot, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (listing == nullptr)
    {
        if (listed >= 0)
            ::close(listed);
        return;
    }
    for (const dirent* entry = ::readdir(listing); entry != nullptr; entry = ::readdir(listing))
    {
        if (IsJournalName(entry->d_name))
            journals.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    for (const std::string& name : journals)
        RecoverFrom(inRoot, status, target, name);
}

bool LockTarget(int inRoot, const std::string& inTarget, const std::string& inArchivePath)
{
    // Not waited for: the other unpack may take long, and it puts its own archive in place.
    if (::flock(inRoot, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno == EWOULDBLOCK)
    {
        CLog::Log(kCategory, kLogError, "Failed to unpack ", QuotePathForLog(inArchivePath), " : ",
                  QuotePathForLog(inTarget.empty() ? std::string(".") : inTarget),
                  " is being unpacked by another process");
        return false;
    }
    CLog::Log(kCategory, kLogWarning, QuotePathForLog(inTarget),
              " cannot be locked for the unpack: ", std::strerror(errno));
    return true;
}

} // namespace UpdateManager
} // namespace Velmora
