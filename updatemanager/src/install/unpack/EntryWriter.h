#pragma once

#include "platform/UnixSocket.h"
#include "updatemanager/src/install/unpack/FolderCursor.h"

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
// that are missing are made on the way. Only once every entry is whole and its CRC checked are
// the temporary names moved to their own, an existing one exchanged with its new version, which is
// removed only when every move succeeded; a failure before that, or in the moves, leaves what was
// there as it was and takes away everything this unpack made. Every path is reached through folder
// descriptors (never through a link, never into a folder of another user), so its length is not
// bounded by the system's path limit, and the work is in proportion to the archive's names.
class EntryWriter
{
public:
    EntryWriter(const PlannedArchive& inArchive, const std::string& inTarget, const std::string& inArchivePath);
    ~EntryWriter();

    EntryWriter(const EntryWriter&) = delete;
    EntryWriter& operator=(const EntryWriter&) = delete;

    // Creates the target folder when needed and opens it.
    bool Begin();

    // The entry (by its index in the plan) under its temporary name: a folder or a link at once,
    // a file handed to the workers once its temporary file is there. False when the entry failed
    // or the workers have stopped.
    bool Write(std::size_t inEntry, UnpackWorkers& ioWorkers);

    // Once the workers have ended with every entry whole: checks what each entry replaces (never a
    // folder). Nothing is moved yet.
    bool Prepare();

    // Moves every entry to its own name, then gives the folders their modes, deepest first; on a
    // failure, what was moved or changed is put back first.
    bool Commit();

    // After a failure: removes every temporary name and every folder that this unpack made. Only
    // once the workers have ended.
    void RemoveWritten();

    // The entry that failed when the unpack stopped (the one being written when none did).
    std::string CurrentEntry() const;

private:
    // An entry under its temporary name, until it is moved to its own.
    struct Staged
    {
        std::size_t mEntry = 0;
        std::uint64_t mNumber = 0; // of its temporary name
        bool mReplaces = false;    // something that is not a folder is there under its name
        bool mMoved = false;
        bool mExchanged = false; // what it replaced now lies under the temporary name
    };

    bool Failed(const std::string& inWhat, int inError);
    bool NoteFailure(const std::string& inEntryName);
    int Folder(std::size_t inNode, bool inCreate);
    std::string TemporaryName(std::uint64_t inNumber) const;
    bool WriteLink(std::size_t inEntry, int inFolder);
    bool WriteFile(std::size_t inEntry, int inFolder, UnpackWorkers& ioWorkers);
    bool InflateFile(EntryInflater& ioInflater, const PlannedEntry& inEntry, Velmora::Platform::Descriptor& ioFile);
    bool Move(Staged& ioStaged);
    void MoveBack(std::size_t inCount);
    bool ApplyFolderModes();
    void RestoreFolderModes();
    void DropReplaced();

    const PlannedArchive& mArchive;
    const std::vector<PlannedEntry>& mEntries;
    std::string mTarget;
    std::string mArchivePath;
    std::string mTemporaryPrefix; // no name of the plan starts with it
    Velmora::Platform::Descriptor mRoot;
    std::unique_ptr<FolderCursor> mCursor;
    std::string mCurrentEntry;
    std::uint64_t mNextNumber = 0;
    std::vector<Staged> mStaged;                     // in archive order
    std::vector<std::size_t> mCreatedFolders;        // nodes, in the order made
    std::vector<bool> mMade;                         // by node: a folder this unpack made
    std::vector<std::string> mCreatedTargetFolders;  // the target folder and its parents, when made
    std::vector<std::pair<std::size_t, int>> mModes; // folders and their modes as they were, once changed
    // Guards what the workers change: the failed entry.
    mutable std::mutex mMutex;
    std::string mFailedEntry;
};

} // namespace UpdateManager
} // namespace Velmora
