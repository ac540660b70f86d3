#pragma once

#include "platform/UnixSocket.h"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace Velmora {
namespace UpdateManager {

class EntryPathTree;

// What an unpack may leave behind in its target folder when it is killed: the temporary names it
// takes, the folders it makes, and the folders of ours it opens to itself with the modes they had.
// Each is written to a file in the target folder (named after the unpack's temporary names, so that
// no entry of its archive takes it) before it is made, so that the next unpack into that target can
// take away what a killed one left, and nothing else. The file is locked while its unpack runs.
class UnpackJournal
{
public:
    // Folders are named by their nodes in the tree of the archive's paths.
    explicit UnpackJournal(const EntryPathTree& inTree);
    ~UnpackJournal();

    UnpackJournal(const UnpackJournal&) = delete;
    UnpackJournal& operator=(const UnpackJournal&) = delete;

    // Makes the journal in the target folder (inRoot, which must stay open while the journal is
    // used), its name starting with inPrefix. False with errno when it cannot be made.
    bool Open(int inRoot, const std::string& inPrefix);
    const std::string& Name() const { return mName; }

    // Before the node's folder is made; before a temporary name is taken in the folder; before
    // what inName holds is moved aside to the temporary name inAside; before the folder, one of
    // ours, is opened to its owner (inMode: its mode until then). False with errno when the
    // journal cannot be written.
    bool Making(std::size_t inFolder);
    bool Taking(std::size_t inFolder, const std::string& inName);
    bool MovingAside(std::size_t inFolder, const std::string& inAside, const std::string& inName);
    bool Opening(std::size_t inFolder, mode_t inMode);
    // The temporary name was taken by something else: it is not the unpack's.
    void NotTaken(std::size_t inFolder, const std::string& inName);
    // Before what the entries replaced is removed: the new tree stands, and only the temporary
    // names are to be taken away (not the folders made, nor the modes).
    bool Committing();

    // Once nothing it lists is left: the journal goes.
    bool Remove();

private:
    void Describe(std::size_t inFolder);
    bool Append(const std::string& inRecord, bool inNow);
    bool Flush();

    const EntryPathTree& mTree;
    int mRoot = -1;
    Velmora::Platform::Descriptor mFile;
    std::string mName;
    std::string mPending;         // records not written yet (none that guards a change)
    std::vector<bool> mDescribed; // by node
};

// Before an unpack into the target folder: takes away what unpacks killed there left, as their
// journals list it (their temporary names, what was moved aside put back where its name is free,
// the folders they made when empty, the modes of the folders they opened), then the journals. A
// journal that is in use by a running unpack, or that is not one (a link, another user's file, a
// file that an archive or a copy put there), is left as it is, and so is all it lists.
// inRoot is the target folder's descriptor, locked by LockTarget.
void RecoverKilledUnpacks(int inRoot, const std::string& inTarget);

// Takes the lock that an unpack holds on its target folder (inRoot, opened for reading) for its
// whole run, released when the last descriptor of that open goes (or the process ends). False,
// logged, when another unpack holds it: one target, one unpack at a time, so that two never leave
// a mix of their archives. A file system without such locks lets the unpack go on, with a warning.
bool LockTarget(int inRoot, const std::string& inTarget, const std::string& inArchivePath);

// Whether a name is one that an unpack's journal takes.
bool IsJournalName(const std::string& inName);

} // namespace UpdateManager
} // namespace Velmora
