#include "updatemanager/src/install/unpack/ArchiveReader.h"

#include "basictools/StringTools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

namespace Velmora {
namespace UpdateManager {

namespace {

const std::uint32_t kLocalSignature = 0x04034b50;
const std::uint32_t kCentralSignature = 0x02014b50;
const std::uint32_t kEndSignature = 0x06054b50;
const std::uint32_t kZip64EndSignature = 0x06064b50;
const std::uint32_t kZip64LocatorSignature = 0x07064b50;
const std::uint32_t kDescriptorSignature = 0x08074b50;

const std::uint64_t kEndSize = 22;
const std::uint64_t kMaxCommentSize = 65535;
const std::uint64_t kLocatorSize = 20;
const std::uint64_t kZip64EndSize = 56;    // signature, size field and the fixed part it counts
const std::uint64_t kZip64EndCounted = 44; // what the size field counts before the extensible data
const std::uint64_t kCentralSize = 46;
const std::uint64_t kLocalSize = 30;
const std::uint32_t kZip64Escape = 0xFFFFFFFFu;
const std::uint16_t kCountEscape = 0xFFFFu;
const std::uint16_t kZip64ExtraTag = 0x0001;
const std::uint16_t kEncryptedFlag = 0x0001;
const std::uint16_t kStreamedFlag = 0x0008; // CRC and sizes follow the data
const unsigned kUnixHost = 3;

// Records read in order cost one read a window.
const std::size_t kWindow = 64 * 1024;

std::uint64_t Le(const char* inBytes, std::size_t inCount)
{
    std::uint64_t value = 0;
    for (std::size_t i = inCount; i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(inBytes[i]);
    return value;
}

std::string Quoted(const std::string& inName)
{
    return QuotePathForLog(inName);
}

// The archive's bytes at offsets, through a window.
class ArchiveBytes
{
public:
    explicit ArchiveBytes(int inArchive) : mArchive(inArchive)
    {
        struct stat status;
        if (::fstat(inArchive, &status) == 0 && S_ISREG(status.st_mode))
            mSize = static_cast<std::uint64_t>(status.st_size);
    }

    std::uint64_t Size() const { return mSize; }

    // Points outBytes at inCount bytes from inAt on, valid until the next call; false when the
    // file does not hold them.
    bool Get(std::uint64_t inAt, std::uint64_t inCount, const char*& outBytes)
    {
        if (inAt > mSize || inCount > mSize - inAt)
            return false;
        if (inAt < mStart || inAt + inCount > mStart + mBuffer.size())
        {
            const std::uint64_t want = std::min<std::uint64_t>(std::max<std::uint64_t>(inCount, kWindow), mSize - inAt);
            mBuffer.assign(static_cast<std::size_t>(want), '\0');
            mStart = inAt;
            std::size_t done = 0;
            while (done < mBuffer.size())
            {
                const ssize_t got =
                    ::pread(mArchive, &mBuffer[done], mBuffer.size() - done, static_cast<off_t>(inAt + done));
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                {
                    mBuffer.clear();
                    return false;
                }
                done += static_cast<std::size_t>(got);
            }
        }
        outBytes = mBuffer.data() + (inAt - mStart);
        return true;
    }

    bool HasSignature(std::uint64_t inAt, std::uint32_t inSignature)
    {
        const char* bytes = nullptr;
        return Get(inAt, 4, bytes) && Le(bytes, 4) == inSignature;
    }

private:
    int mArchive;
    std::uint64_t mSize = 0;
    std::uint64_t mStart = 0;
    std::string mBuffer;
};

// What the end record (or the ZIP64 end record) says of the directory.
struct EndRecord
{
    std::uint64_t mEntries = 0;     // in all
    std::uint64_t mEntriesHere = 0; // on the end record's disk
    std::uint64_t mDirectorySize = 0;
    std::uint64_t mDirectoryAt = 0;
    std::uint64_t mRecordsAt = 0; // where the end records begin: the directory ends there
};

class DirectoryReader
{
public:
    DirectoryReader(int inArchive, ArchiveRefusal& outRefusal) : mBytes(inArchive), mRefusal(outRefusal) {}

    bool Read(std::vector<ArchiveEntry>& outEntries)
    {
        EndRecord end;
        std::vector<ArchiveEntry> entries;
        if (!FindEnd(end) || !PlaceDirectory(end) || !ReadDirectory(end, entries) || !FollowRecords(end, entries))
            return false;
        outEntries = std::move(entries);
        return true;
    }

private:
    bool Refuse(ArchiveRefusal::Kind inKind, const std::string& inReason)
    {
        mRefusal.mKind = inKind;
        mRefusal.mReason = inReason;
        return false;
    }

    bool Damaged(const std::string& inReason) { return Refuse(ArchiveRefusal::Kind::kDamaged, inReason); }

    bool Prefixed(std::uint64_t inBytes)
    {
        return Refuse(ArchiveRefusal::Kind::kPrefixed, std::to_string(inBytes) + " bytes come before its first entry");
    }

    // The last end record signature in the archive's tail whose record fits in the file.
    bool FindEnd(EndRecord& outEnd)
    {
        const std::uint64_t size = mBytes.Size();
        const std::uint64_t tail = std::min(size, kEndSize + kMaxCommentSize);
        const char* bytes = nullptr;
        if (size < kEndSize || !mBytes.Get(size - tail, tail, bytes))
            return Refuse(ArchiveRefusal::Kind::kNoDirectory, "no central directory");
        std::uint64_t at = tail - kEndSize + 1;
        do
            --at;
        while (at > 0 && Le(bytes + at, 4) != kEndSignature);
        if (Le(bytes + at, 4) != kEndSignature)
            return Refuse(ArchiveRefusal::Kind::kNoDirectory, "no central directory");
        const char* record = bytes + at;
        outEnd.mEntriesHere = Le(record + 8, 2);
        outEnd.mEntries = Le(record + 10, 2);
        outEnd.mDirectorySize = Le(record + 12, 4);
        outEnd.mDirectoryAt = Le(record + 16, 4);
        outEnd.mRecordsAt = size - tail + at;
        if (outEnd.mRecordsAt >= kLocatorSize &&
            mBytes.HasSignature(outEnd.mRecordsAt - kLocatorSize, kZip64LocatorSignature))
            return ReadZip64End(outEnd.mRecordsAt - kLocatorSize, outEnd);
        return true;
    }

    // The ZIP64 end record that the locator at inLocatorAt points to; behind a prefix, the
    // locator's offset counts from the archive's start, so a record right before it is taken too.
    bool ReadZip64End(std::uint64_t inLocatorAt, EndRecord& ioEnd)
    {
        const char* bytes = nullptr;
        mBytes.Get(inLocatorAt, kLocatorSize, bytes);
        std::uint64_t at = Le(bytes + 8, 8);
        if (at > inLocatorAt || inLocatorAt - at < kZip64EndSize || !mBytes.HasSignature(at, kZip64EndSignature))
        {
            if (inLocatorAt < kZip64EndSize || !mBytes.HasSignature(inLocatorAt - kZip64EndSize, kZip64EndSignature) ||
                inLocatorAt - kZip64EndSize <= at)
                return Damaged("its ZIP64 end record is not where its locator says");
            at = inLocatorAt - kZip64EndSize;
        }
        mBytes.Get(at, kZip64EndSize, bytes);
        const std::uint64_t counted = Le(bytes + 4, 8);
        if (counted < kZip64EndCounted || counted - kZip64EndCounted > inLocatorAt - (at + kZip64EndSize))
            return Damaged("ZIP64 end record larger than the archive");
        const EndRecord plain = ioEnd;
        ioEnd.mEntriesHere = Le(bytes + 24, 8);
        ioEnd.mEntries = Le(bytes + 32, 8);
        ioEnd.mDirectorySize = Le(bytes + 40, 8);
        ioEnd.mDirectoryAt = Le(bytes + 48, 8);
        ioEnd.mRecordsAt = at;
        // A value that the end record gives itself, not escaped, is the ZIP64 record's.
        const auto agrees = [](std::uint64_t inPlain, std::uint64_t inEscape, std::uint64_t inZip64) {
            return inPlain == inEscape || inPlain == inZip64;
        };
        if (!agrees(plain.mEntriesHere, kCountEscape, ioEnd.mEntriesHere) ||
            !agrees(plain.mEntries, kCountEscape, ioEnd.mEntries) ||
            !agrees(plain.mDirectorySize, kZip64Escape, ioEnd.mDirectorySize) ||
            !agrees(plain.mDirectoryAt, kZip64Escape, ioEnd.mDirectoryAt))
            return Damaged("its end record and its ZIP64 end record disagree");
        return true;
    }

    // The directory ends where the end records begin, at the place the end record gives it; an
    // archive behind a prefix has its directory that many bytes later than the end record says.
    bool PlaceDirectory(const EndRecord& inEnd)
    {
        if (inEnd.mDirectorySize > inEnd.mRecordsAt)
            return Damaged("its end record gives the directory " + std::to_string(inEnd.mDirectorySize) +
                           " bytes, more than come before the end record");
        const std::uint64_t start = inEnd.mRecordsAt - inEnd.mDirectorySize;
        if (start == inEnd.mDirectoryAt)
            return true;
        if (start > inEnd.mDirectoryAt && inEnd.mEntries > 0 && IsShiftedBy(start - inEnd.mDirectoryAt, start))
            return Prefixed(start - inEnd.mDirectoryAt);
        return Damaged("its end record places the directory of " + std::to_string(inEnd.mDirectorySize) +
                       " bytes at byte " + std::to_string(inEnd.mDirectoryAt) + ", but the directory ends at byte " +
                       std::to_string(inEnd.mRecordsAt));
    }

    // Behind a prefix of inShift bytes, the first central record lies at inFirstRecord and the
    // local header it names inShift bytes after where it says.
    bool IsShiftedBy(std::uint64_t inShift, std::uint64_t inFirstRecord)
    {
        const char* bytes = nullptr;
        if (!mBytes.Get(inFirstRecord, kCentralSize, bytes) || Le(bytes, 4) != kCentralSignature)
            return false;
        const std::uint64_t localAt = Le(bytes + 42, 4);
        return localAt != kZip64Escape && mBytes.HasSignature(localAt + inShift, kLocalSignature);
    }

    // Every central record in the directory's bytes, as many as the end record counts.
    bool ReadDirectory(const EndRecord& inEnd, std::vector<ArchiveEntry>& outEntries)
    {
        const std::uint64_t stop = inEnd.mDirectoryAt + inEnd.mDirectorySize;
        std::uint64_t at = inEnd.mDirectoryAt;
        // Never more entries than the end record counts, whatever the directory holds.
        while (at < stop && outEntries.size() <= inEnd.mEntries)
        {
            outEntries.emplace_back();
            if (!ReadCentralRecord(at, stop, outEntries.back()))
                return false;
        }
        if (inEnd.mEntriesHere != inEnd.mEntries)
            return Damaged("its end record counts " + std::to_string(inEnd.mEntriesHere) + " entries on its disk and " +
                           std::to_string(inEnd.mEntries) + " in all");
        if (outEntries.size() != inEnd.mEntries || at != stop)
            return Damaged("its end record counts " + std::to_string(inEnd.mEntries) + " entries in " +
                           std::to_string(inEnd.mDirectorySize) + " bytes, its directory holds " +
                           (at == stop ? std::to_string(outEntries.size()) : "more"));
        return true;
    }

    // The central record at ioAt (moved past it), which must end by inStop.
    bool ReadCentralRecord(std::uint64_t& ioAt, std::uint64_t inStop, ArchiveEntry& outEntry)
    {
        const char* bytes = nullptr;
        if (inStop - ioAt < kCentralSize || !mBytes.Get(ioAt, kCentralSize, bytes) || Le(bytes, 4) != kCentralSignature)
            return Damaged("byte " + std::to_string(ioAt) + " of its directory begins no directory record");
        const unsigned host = static_cast<unsigned>(Le(bytes + 4, 2) >> 8);
        const auto flags = static_cast<std::uint16_t>(Le(bytes + 8, 2));
        const std::uint64_t method = Le(bytes + 10, 2);
        outEntry.mData.mCrc = static_cast<std::uint32_t>(Le(bytes + 16, 4));
        outEntry.mData.mCompressedSize = Le(bytes + 20, 4);
        outEntry.mUncompressedSize = Le(bytes + 24, 4);
        const std::uint64_t nameSize = Le(bytes + 28, 2);
        const std::uint64_t extraSize = Le(bytes + 30, 2);
        const std::uint64_t commentSize = Le(bytes + 32, 2);
        outEntry.mExternal = static_cast<std::uint32_t>(Le(bytes + 38, 4));
        outEntry.mLocalHeaderAt = Le(bytes + 42, 4);
        outEntry.mUnixHost = host == kUnixHost;
        outEntry.mData.mMethod = (flags & kEncryptedFlag) != 0 ? EntryData::Method::kOther
                                 : method == 0                 ? EntryData::Method::kStored
                                 : method == 8                 ? EntryData::Method::kDeflated
                                                               : EntryData::Method::kOther;
        const std::uint64_t length = kCentralSize + nameSize + extraSize + commentSize;
        if (length > inStop - ioAt || !mBytes.Get(ioAt + kCentralSize, nameSize + extraSize, bytes))
            return Damaged("its directory's records run past its " + std::to_string(inStop - ioAt) + " last bytes");
        outEntry.mName.assign(bytes, static_cast<std::size_t>(nameSize));
        const std::string extra(bytes + nameSize, static_cast<std::size_t>(extraSize));
        ioAt += length;
        return ReadZip64Sizes(extra, outEntry);
    }

    // The 64-bit values of the fields that the central record escapes, in their order.
    bool ReadZip64Sizes(const std::string& inExtra, ArchiveEntry& ioEntry)
    {
        std::uint64_t* fields[] = {&ioEntry.mUncompressedSize, &ioEntry.mData.mCompressedSize, &ioEntry.mLocalHeaderAt};
        std::size_t escaped = 0;
        for (std::uint64_t* field : fields)
            escaped += *field == kZip64Escape ? 1 : 0;
        if (escaped == 0)
            return true;
        for (std::size_t at = 0; at + 4 <= inExtra.size();)
        {
            const std::uint64_t tag = Le(&inExtra[at], 2);
            const std::uint64_t size = Le(&inExtra[at + 2], 2);
            if (tag == kZip64ExtraTag && size >= 8 * escaped && at + 4 + size <= inExtra.size())
            {
                const char* value = &inExtra[at + 4];
                for (std::uint64_t* field : fields)
                {
                    if (*field != kZip64Escape)
                        continue;
                    *field = Le(value, 8);
                    value += 8;
                }
                return true;
            }
            at += 4 + size;
        }
        return Damaged("entry " + Quoted(ioEntry.mName) + " lacks the ZIP64 sizes its directory record announces");
    }

    // The records follow one another: each entry's local header, data and data descriptor, the
    // first at the archive's first byte, the last up to the directory.
    bool FollowRecords(const EndRecord& inEnd, std::vector<ArchiveEntry>& ioEntries)
    {
        std::vector<std::size_t> order(ioEntries.size());
        std::iota(order.begin(), order.end(), std::size_t(0));
        std::stable_sort(order.begin(), order.end(), [&ioEntries](std::size_t inA, std::size_t inB) {
            return ioEntries[inA].mLocalHeaderAt < ioEntries[inB].mLocalHeaderAt;
        });
        std::uint64_t expected = 0;
        for (std::size_t k = 0; k < order.size(); ++k)
        {
            ArchiveEntry& entry = ioEntries[order[k]];
            bool streamed = false;
            if (!ReadLocalHeader(entry, inEnd.mDirectoryAt, streamed))
                return false;
            if (entry.mLocalHeaderAt < expected)
                return Damaged("entry " + Quoted(entry.mName) + " lies inside the entry before it");
            if (entry.mLocalHeaderAt > expected)
                return k == 0 ? Prefixed(entry.mLocalHeaderAt) : Unclaimed(expected, entry.mLocalHeaderAt);
            expected = entry.mData.mOffset + entry.mData.mCompressedSize;
            const std::uint64_t next =
                k + 1 < order.size() ? ioEntries[order[k + 1]].mLocalHeaderAt : inEnd.mDirectoryAt;
            if (streamed && next > expected && IsDescriptor(entry, expected, next - expected))
                expected = next;
        }
        return expected == inEnd.mDirectoryAt || Unclaimed(expected, inEnd.mDirectoryAt);
    }

    bool Unclaimed(std::uint64_t inFrom, std::uint64_t inTo)
    {
        return Damaged(std::to_string(inTo - inFrom) + " bytes at byte " + std::to_string(inFrom) +
                       " belong to no entry");
    }

    // The local header where the entry's central record places it, naming the same entry; its data
    // must end before the directory.
    bool ReadLocalHeader(ArchiveEntry& ioEntry, std::uint64_t inDirectoryAt, bool& outStreamed)
    {
        const char* bytes = nullptr;
        const std::uint64_t at = ioEntry.mLocalHeaderAt;
        if (at >= inDirectoryAt || !mBytes.Get(at, kLocalSize, bytes) || Le(bytes, 4) != kLocalSignature)
            return Damaged("entry " + Quoted(ioEntry.mName) + " has no local header at byte " + std::to_string(at));
        outStreamed = (Le(bytes + 6, 2) & kStreamedFlag) != 0;
        const std::uint64_t nameSize = Le(bytes + 26, 2);
        const std::uint64_t extraSize = Le(bytes + 28, 2);
        if (!mBytes.Get(at + kLocalSize, nameSize, bytes) ||
            std::string(bytes, static_cast<std::size_t>(nameSize)) != ioEntry.mName)
            return Damaged("entries and directory differ");
        ioEntry.mData.mOffset = at + kLocalSize + nameSize + extraSize;
        if (ioEntry.mData.mOffset > inDirectoryAt ||
            ioEntry.mData.mCompressedSize > inDirectoryAt - ioEntry.mData.mOffset)
            return Damaged("entry " + Quoted(ioEntry.mName) + " runs into the directory");
        return true;
    }

    // A data descriptor of inSize bytes at inAt that gives the entry's CRC and sizes: with or
    // without its signature, with 32-bit or 64-bit sizes.
    bool IsDescriptor(const ArchiveEntry& inEntry, std::uint64_t inAt, std::uint64_t inSize)
    {
        const char* bytes = nullptr;
        if ((inSize != 12 && inSize != 16 && inSize != 20 && inSize != 24) || !mBytes.Get(inAt, inSize, bytes))
            return false;
        const bool hasSignature = inSize == 16 || inSize == 24;
        if (hasSignature && Le(bytes, 4) != kDescriptorSignature)
            return false;
        const char* fields = bytes + (hasSignature ? 4 : 0);
        const std::size_t width = inSize == 20 || inSize == 24 ? 8 : 4;
        return Le(fields, 4) == inEntry.mData.mCrc && Le(fields + 4, width) == inEntry.mData.mCompressedSize &&
               Le(fields + 4 + width, width) == inEntry.mUncompressedSize;
    }

    ArchiveBytes mBytes;
    ArchiveRefusal& mRefusal;
};

} // namespace

bool ReadArchiveDirectory(int inArchive, std::vector<ArchiveEntry>& outEntries, ArchiveRefusal& outRefusal)
{
    return DirectoryReader(inArchive, outRefusal).Read(outEntries);
}

} // namespace UpdateManager
} // namespace Velmora
