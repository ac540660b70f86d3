#pragma once

#include "platform/UnixSocket.h"
#include "updatemanager/src/install/unpack/FolderCursor.h"
#include "updatemanager/src/install/unpack/UnpackJournal.h"
#include "updatemanager/src/install/unpack/ZipUnpack.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Velmora {
namespace UpdateManager {

class EntryInflater;
class PlannedArchive;
class UnpackWorkers;
struct PlannedEntry;

// Writes a planned archive below the target folder, all or nothing. Every file and link is first
// written whole under a temporary name beside its own, which no entry of the plan names; folders
// that are missing are made on the way, and folders of ours that are closed to us are opened to us
// for the unpack. Only once every entry is whole and its CRC checked are the temporary names moved
// to their own, an existing one exchanged with its new version (or, where the file system cannot
// exchange, moved aside first), which is removed only when every move succeeded; a failure before
// that, or in the moves, leaves what was there as it was and takes away everything this unpack
// made. Every path is reached through folder descriptors (never through a link, never into a
// folder of another user), so its length is not bounded by the system's path limit, and the work
// is in proportion to the archive's names. A journal in the target lists what a killed unpack
// would leave, for the next one to take away.
class EntryWriter : private FolderCursor::Changes
{
public:
    EntryWriter(const PlannedArchive& inArchive, const std::string& inTarget, const std::string& inArchivePath);
    ~EntryWriter() override;

    EntryWriter(const EntryWriter&) = delete;
    EntryWriter& operator=(const EntryWriter&) = delete;

    // Starts the journal in the target folder (inRoot, locked, not owned; -1 when it was not there:
    // then made, opened and locked here).
    bool Begin(int inRoot);

    // The entry (by its index in the plan) under its temporary name: a folder or a link at once,
    // a file handed to the workers once its temporary file is there. False when the entry failed
    // or the workers have stopped.
    bool Write(std::size_t inEntry, UnpackWorkers& ioWorkers);

    // Once the workers have ended with every entry whole: checks what each entry replaces (never a
    // folder). Nothing is moved yet.
    bool Prepare();

    // Moves every entry to its own name, then gives the folders their modes, deepest first: open
    // to their owner until what the entries replaced is removed, then closed as they are to be. On
    // a failure before that removal, what was moved is put back first.
    bool Commit();

    // After a failure: removes every temporary name and every folder that this unpack made, and
    // gives the folders it changed their modes back. Only once the workers have ended.
    void RemoveWritten();

    // The entry that failed when the unpack stopped (the one being written when none did).
    std::string CurrentEntry() const;

    // Test seam (never set by the product): the moves' flagged renames (exchange, no replace) fail
    // with EINVAL, as on a file system that has neither.
    static void RefuseRenameFlagsForTests(bool inRefuse);

private:
    // How an entry took its name.
    enum class Moved
    {
        kNo,
        kNoReplace, // a name that was free, kept free of what came since
        kPlain,     // a name that was free, without the flag
        kExchanged, // what it replaced lies under the temporary name
        kAsideOnly, // what it replaces lies under the aside name; the entry is not moved yet
        kAside      // what it replaced lies under the aside name
    };
    // An entry under its temporary name, until it is moved to its own.
    struct Staged
    {
        std::size_t mEntry = 0;
        std::uint64_t mNumber = 0; // of its temporary name
        std::uint64_t mAside = 0;  // of the name what it replaces is moved aside to
        bool mReplaces = false;    // something that is not a folder is there under its name
        Moved mMoved = Moved::kNo;
    };
    using Modes = std::vector<std::pair<std::size_t, int>>; // folders and modes

    bool Making(std::size_t inNode) override;
    void Made(std::size_t inNode) override;
    bool Opening(std::size_t inNode, mode_t inMode) override;

    bool Failed(const std::string& inWhat, int inError);
    bool Refused(const std::string& inWhat);
    bool FolderFailed(const std::string& inWhat);
    bool NoteFailure(const std::string& inEntryName);
    int Folder(std::size_t inNode, bool inWrite);
    std::string TemporaryName(std::uint64_t inNumber) const;
    template <typename Make>
    int TakeTemporary(std::size_t inFolder, Make&& inMake, std::uint64_t& outNumber);
    bool WriteLink(std::size_t inEntry, int inFolder);
    bool WriteFile(std::size_t inEntry, int inFolder, UnpackWorkers& ioWorkers);
    bool InflateFile(EntryInflater& ioInflater, const PlannedEntry& inEntry, Velmora::Platform::Descriptor& ioFile);
    bool Move(Staged& ioStaged);
    bool MoveToFreeName(Staged& ioStaged, int inFolder, const char* inTemporary, const char* inName);
    bool MoveAside(Staged& ioStaged, int inFolder, const char* inTemporary, const char* inName);
    bool NoFolderAt(int inFolder, const std::string& inName, const PlannedEntry& inEntry);
    bool MoveBack(Staged& ioStaged);
    void MoveBack(std::size_t inCount);
    Modes FinalModes() const;
    bool SetFolderMode(std::size_t inNode, int inMode);
    bool OpenFolderModes(const Modes& inFinal);
    bool CloseFolderModes(const Modes& inFinal);
    void RestoreFolderModes(const Modes& inOld);
    bool DropReplaced();

    const PlannedArchive& mArchive;
    const std::vector<PlannedEntry>& mEntries;
    std::string mTarget;
    std::string mArchivePath;
    std::string mTemporaryPrefix; // no name of the plan starts with it
    Velmora::Platform::Descriptor mRoot;
    UnpackJournal mJournal;
    std::unique_ptr<FolderCursor> mCursor;
    std::string mCurrentEntry;
    std::uint64_t mNextNumber = 0;
    std::vector<Staged> mStaged;                    // in archive order
    std::vector<std::size_t> mCreatedFolders;       // nodes, in the order made
    std::vector<bool> mMade;                        // by node: a folder this unpack made
    std::vector<std::string> mCreatedTargetFolders; // the target folder and its parents, when made
    Modes mOpened;                                  // folders of ours opened to us, with their modes as found
    Modes mModes;                                   // folders and their modes before the modes were set
    bool mCommitted = false;                        // what the entries replaced is being removed: no way back
    bool mUndone = true;                            // nothing of this unpack is left that the journal lists
    // Guards what the workers change: the failed entry.
    mutable std::mutex mMutex;
    std::string mFailedEntry;
};

// Tells the unpack's test seam (ZipUnpack.h) of a stage.
void NotifyUnpackObserver(UnpackStage inStage, const std::string& inEntryName);

} // namespace UpdateManager
} // namespace Velmora
