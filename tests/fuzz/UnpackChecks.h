#pragma once
// The checks that both unpack targets make of a plan.

#include <sys/statvfs.h>

#include <cstdint>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "updatemanager/src/install/InstallerFileOps.h"

namespace fuzzsupport {

// Every planned path lies below the target; files and links have one entry each; the declared
// sizes fit in the free space. Answers the declared total.
inline std::uint64_t CheckPlan(const std::vector<Velmora::UpdateManager::UnpackPlanEntry>& inPlan,
                               const std::string& inTarget)
{
    std::set<std::string> files;
    std::uint64_t total = 0;
    for (const auto& entry : inPlan)
    {
        FUZZ_CHECK(!entry.mPath.empty() && entry.mPath[0] != '/');
        for (const std::string& part : Split(entry.mPath, '/'))
            FUZZ_CHECK(!part.empty() && part != "." && part != "..");
        FUZZ_CHECK(!(entry.mFolder && entry.mLink));
        if (entry.mLink)
            FUZZ_CHECK(!entry.mLinkTarget.empty() && entry.mLinkTarget[0] != '/' &&
                       entry.mLinkTarget.size() == entry.mDeclaredSize);
        if (!entry.mFolder)
        {
            FUZZ_CHECK(files.insert(entry.mPath).second);
            FUZZ_CHECK(total + entry.mDeclaredSize >= total); // the sum cannot wrap
            total += entry.mDeclaredSize;
        }
    }
    struct statvfs space;
    std::string folder = inTarget;
    while (::statvfs(folder.c_str(), &space) != 0 && folder.find('/') != std::string::npos)
        folder = folder.substr(0, folder.rfind('/'));
    FUZZ_CHECK(total <= static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize);
    return total;
}

// An entry as the archive's central directory lists it, read plainly: bounds checked, nothing else.
struct PlainEntry
{
    std::string mName;
    bool mUnixHost = false;
    std::uint32_t mAttributes = 0; // the high half of the external attributes
    std::uint64_t mLocalAt = 0;
    std::uint64_t mCompressed = 0;
    std::uint64_t mUncompressed = 0;
    unsigned mMethod = 0;
    unsigned mFlags = 0;
};

inline std::uint64_t PlainLe(const std::string& inBytes, std::uint64_t inAt, unsigned inCount)
{
    std::uint64_t value = 0;
    for (unsigned i = inCount; i-- > 0;)
        value = (value << 8) | (inAt + i < inBytes.size() ? static_cast<unsigned char>(inBytes[inAt + i]) : 0u);
    return value;
}

// The archive's directory as its last end record (or the ZIP64 record its locator points to)
// gives it: the count it says, the records found from the directory's offset on (no more than
// counted; fewer where they run out), and where the last of them ends, against where the end
// records begin. False when there is no end record.
struct PlainDirectory
{
    std::uint64_t mCount = 0;
    std::vector<PlainEntry> mEntries;
    std::uint64_t mEndOfRecords = 0;
    std::uint64_t mEndRecordsAt = 0;
};

inline bool ReadPlainDirectory(const std::string& inArchive, PlainDirectory& outDirectory)
{
    const std::uint64_t size = inArchive.size();
    if (size < 22)
        return false;
    const std::size_t end = inArchive.rfind(std::string("PK\x05\x06", 4), size - 22);
    if (end == std::string::npos)
        return false;
    outDirectory.mCount = PlainLe(inArchive, end + 10, 2);
    std::uint64_t at = PlainLe(inArchive, end + 16, 4);
    outDirectory.mEndRecordsAt = end;
    if (end >= 20 && inArchive.compare(end - 20, 4, "PK\x06\x07") == 0)
    {
        const std::uint64_t record = PlainLe(inArchive, end - 20 + 8, 8);
        if (record < size && inArchive.compare(record, 4, "PK\x06\x06") == 0)
        {
            outDirectory.mCount = PlainLe(inArchive, record + 32, 8);
            at = PlainLe(inArchive, record + 48, 8);
            outDirectory.mEndRecordsAt = record;
        }
    }
    for (std::uint64_t i = 0;
         i < outDirectory.mCount && at < size && size - at >= 46 && inArchive.compare(at, 4, "PK\x01\x02") == 0; ++i)
    {
        PlainEntry entry;
        entry.mUnixHost = PlainLe(inArchive, at + 5, 1) == 3;
        entry.mFlags = static_cast<unsigned>(PlainLe(inArchive, at + 8, 2));
        entry.mMethod = static_cast<unsigned>(PlainLe(inArchive, at + 10, 2));
        entry.mCompressed = PlainLe(inArchive, at + 20, 4);
        entry.mUncompressed = PlainLe(inArchive, at + 24, 4);
        const std::uint64_t name = PlainLe(inArchive, at + 28, 2);
        const std::uint64_t extra = PlainLe(inArchive, at + 30, 2);
        entry.mAttributes = static_cast<std::uint32_t>(PlainLe(inArchive, at + 40, 2));
        entry.mLocalAt = PlainLe(inArchive, at + 42, 4);
        entry.mName =
            inArchive.substr(static_cast<std::size_t>(std::min(size, at + 46)), static_cast<std::size_t>(name));
        // The ZIP64 values of the escaped fields, in their order.
        for (std::uint64_t x = at + 46 + name; x + 4 <= at + 46 + name + extra; x += 4 + PlainLe(inArchive, x + 2, 2))
        {
            if (PlainLe(inArchive, x, 2) != 1)
                continue;
            std::uint64_t value = x + 4;
            for (std::uint64_t* field : {&entry.mUncompressed, &entry.mCompressed, &entry.mLocalAt})
            {
                if (*field == 0xFFFFFFFFu)
                {
                    *field = PlainLe(inArchive, value, 8);
                    value += 8;
                }
            }
            break;
        }
        at += 46 + name + extra + PlainLe(inArchive, at + 32, 2);
        outDirectory.mEntries.push_back(entry);
    }
    outDirectory.mEndOfRecords = at;
    return true;
}

// An archive that the plan took holds as many entries as its end record says, its directory's
// records end where the end records begin, and the plan has each of them but the entries that
// name the target folder itself.
inline void CheckEntryCount(const std::vector<Velmora::UpdateManager::UnpackPlanEntry>& inPlan,
                            const std::string& inArchive)
{
    PlainDirectory directory;
    FUZZ_CHECK(ReadPlainDirectory(inArchive, directory));
    FUZZ_CHECK(directory.mEntries.size() == directory.mCount);
    FUZZ_CHECK(directory.mEndOfRecords == directory.mEndRecordsAt);
    std::uint64_t folderItself = 0;
    for (const PlainEntry& entry : directory.mEntries)
    {
        bool itself = true;
        for (const std::string& part : Split(entry.mName, '/'))
            itself = itself && (part.empty() || part == ".");
        folderItself += itself ? 1 : 0;
    }
    FUZZ_CHECK(inPlan.size() + folderItself == directory.mCount);
}

} // namespace fuzzsupport
