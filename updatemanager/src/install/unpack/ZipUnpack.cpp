#include "updatemanager/src/install/unpack/ZipUnpack.h"

#include "basictools/Log.h"
#include "basictools/StringTools.h"
#include "updatemanager/src/install/unpack/EntryWriter.h"
#include "updatemanager/src/install/unpack/FolderCursor.h"
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/unpack/UnpackJournal.h"
#include "updatemanager/src/install/unpack/UnpackPlan.h"
#include "updatemanager/src/install/unpack/UnpackWorkers.h"

#include <boost/filesystem.hpp>

#include <Poco/Exception.h>

#include <fcntl.h>

#include <exception>
#include <utility>

namespace fs = boost::filesystem;

namespace Velmora {
namespace UpdateManager {

namespace {

const char* const kCategory = "install";
// At most this many threads inflate at once; each holds about half a megabyte.
const std::size_t kMaxUnpackWorkers = 8;

UnpackObserver& Observer()
{
    static UnpackObserver observer;
    return observer;
}

void Notify(UnpackStage inStage, const std::string& inEntryName)
{
    NotifyUnpackObserver(inStage, inEntryName);
}

// Runs a step that reads the archive: the archive library's exceptions mean a damaged archive,
// and so does a failed allocation (it sizes some buffers by what the archive declares).
template <typename Step>
bool ReadingArchive(const std::string& inArchivePath, Step&& inStep)
{
    try
    {
        return inStep();
    }
    catch (const Poco::Exception& e)
    {
        CLog::Log(kCategory, kLogError, "Failed to unpack ", QuotePathForLog(inArchivePath), " : ", e.displayText());
        return false;
    }
    catch (const std::exception& e)
    {
        LogDamagedArchive(inArchivePath, e.what());
        return false;
    }
}

// Folders and links are made here in archive order, each file's temporary file too; the files'
// data follow on the workers, never held in memory whole. True when every entry is whole.
bool WriteEntries(const PlannedArchive& inArchive, int inRoot, EntryWriter& ioWriter)
{
    std::size_t files = 0;
    std::uint64_t fileBytes = 0;
    for (const PlannedEntry& entry : inArchive.Entries())
    {
        if (entry.mKind == PlannedEntry::Kind::kFile)
        {
            ++files;
            fileBytes += entry.mDeclaredSize; // bounded by the free space: no overflow
        }
    }
    const std::size_t workerCount = UnpackWorkers::WorkersFor(files, fileBytes, kMaxUnpackWorkers);
    UnpackWorkers workers(workerCount, 2 * workerCount);
    bool written = ioWriter.Begin(inRoot);
    for (std::size_t i = 0; written && i < inArchive.Entries().size(); ++i)
        written = ioWriter.Write(i, workers);
    return workers.Finish() && written;
} // every worker has ended here

// The target folder, opened once for the whole unpack; not open when it is not there.
Velmora::Platform::Descriptor OpenTargetFolder(const std::string& inTarget)
{
    return Velmora::Platform::Descriptor(
        ::open(inTarget.empty() ? "." : inTarget.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

} // namespace

void NotifyUnpackObserver(UnpackStage inStage, const std::string& inEntryName)
{
    if (Observer())
        Observer()(inStage, inEntryName);
}

bool UnzipInstaller(const Installer& inInstaller, const std::string& inArchivePath)
{
    std::string target = inInstaller.mUnzipFolder;
    if (target.empty())
        target = fs::path(inArchivePath).parent_path().string();

    // Locked before anything is looked at, until the end (the undo included): another unpack into
    // the same target fails at once. What a killed unpack left there goes next: it must not count
    // against the free space.
    const Velmora::Platform::Descriptor root = OpenTargetFolder(target);
    if (root.IsOpen())
    {
        if (!LockTarget(root.Get(), target, inArchivePath))
            return false;
        RecoverKilledUnpacks(root.Get(), target);
    }
    PlannedArchive archive(inArchivePath);
    return ReadingArchive(inArchivePath, [&] {
        if (!archive.Plan(target, root.Get()))
            return false;
        Notify(UnpackStage::kPlanned, std::string());
        EntryWriter writer(archive, target, inArchivePath);
        bool written = false;
        try
        {
            written = WriteEntries(archive, root.Get(), writer) && writer.Prepare();
            if (written)
            {
                Notify(UnpackStage::kStaged, std::string());
                written = writer.Commit();
            }
        }
        catch (const std::exception& e)
        {
            CLog::Log(kCategory, kLogError, "Failed to unpack ", QuotePathForLog(inArchivePath), " : ", e.what());
            written = false;
        }
        if (!written)
        {
            Notify(UnpackStage::kFailed, writer.CurrentEntry());
            writer.RemoveWritten();
        }
        return written;
    });
}

bool PlanUnzip(const std::string& inArchivePath, const std::string& inTarget, std::vector<UnpackPlanEntry>& outPlan)
{
    PlannedArchive archive(inArchivePath);
    const Velmora::Platform::Descriptor root = OpenTargetFolder(inTarget);
    return ReadingArchive(inArchivePath, [&] {
        if (!archive.Plan(inTarget, root.Get()))
            return false;
        outPlan.clear();
        for (const PlannedEntry& entry : archive.Entries())
        {
            UnpackPlanEntry planned;
            planned.mPath = JoinParts(entry.mParts);
            planned.mFolder = entry.mKind == PlannedEntry::Kind::kFolder;
            planned.mLink = entry.mKind == PlannedEntry::Kind::kLink;
            planned.mLinkTarget = entry.mLinkTarget;
            planned.mDeclaredSize = entry.mDeclaredSize;
            planned.mMode = entry.mMode;
            outPlan.push_back(planned);
        }
        return true;
    });
}

void SetUnpackObserver(UnpackObserver inObserver)
{
    Observer() = std::move(inObserver);
}

void RefuseRenameFlagsForTests(bool inRefuse)
{
    EntryWriter::RefuseRenameFlagsForTests(inRefuse);
}

std::uint64_t UnpackFileCallsForTests()
{
    return CountedFileCalls();
}

} // namespace UpdateManager
} // namespace Velmora
