/*
 * Tests the inflater that turns one zip entry's stored or deflated data into bytes handed to a
 * sink callback, together with the running CRC helper. OpenArchive reads the archive's directory
 * once and keeps each entry's EntryData by name. InflateAll runs one entry through an
 * EntryInflater and gathers what the sink received into a Collected. Archives come from the
 * external zip program, from the fixture library, or are written plain. The fault cases change
 * single EntryData fields so that the data no longer give what the entry declares.
 */
#include "updatemanager/src/install/unpack/EntryInflater.h"
#include "updatemanager/src/install/unpack/ArchiveReader.h"

#include "support/RandomBytes.h"
#include "support/TempDir.h"
#include "support/ZipFixture.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

using namespace Velmora::UpdateManager;
using testsupport::TempDir;
using testsupport::ZipEntry;

namespace fs = boost::filesystem;

namespace {

// An archive opened for reading, with each entry's data as the unpacker finds them.
class OpenArchive
{
public:
    // The descriptor is opened in the initialiser so that the body can read the directory from it,
    // and it stays open for the object's life because every later Inflate call reads entry data
    // through it.
    explicit OpenArchive(const std::string& inPath) : mFd(::open(inPath.c_str(), O_RDONLY | O_CLOEXEC))
    {
        std::vector<ArchiveEntry> entries;
        ArchiveRefusal refusal;
        // A refused directory is reported with the refusal's reason, and construction goes on.
        EXPECT_TRUE(ReadArchiveDirectory(mFd, entries, refusal)) << refusal.mReason;
        for (ArchiveEntry& entry : entries)
        {
            // The inflater measures its output against mDeclaredSize. Taking it from the
            // directory's uncompressed size makes every entry exact as read, and the fault cases
            // below shift it by hand to get kTooLong or kShort.
            entry.mData.mDeclaredSize = entry.mUncompressedSize;
            mEntries[entry.mName] = entry.mData;
        }
    }
    ~OpenArchive() { ::close(mFd); }

    int Fd() const { return mFd; }
    // at throws for a name the archive lacks, which fails the test instead of handing Inflate a
    // default EntryData.
    EntryData Entry(const std::string& inName) const { return mEntries.at(inName); }

private:
    int mFd;
    std::map<std::string, EntryData> mEntries;
};

// What one Inflate call produced: its result, every byte the sink received in order, and how many
// times the sink was called.
struct Collected
{
    InflateResult mResult = InflateResult::kOk;
    std::string mBytes;
    std::size_t mPieces = 0;
};

// The sink always accepts, so any result but kOk comes from the entry's data or its description,
// never from the sink. The inflater is passed in so that callers can reuse one object across
// entries.
Collected InflateAll(EntryInflater& ioInflater, int inFd, const EntryData& inEntry)
{
    Collected out;
    out.mResult = ioInflater.Inflate(inFd, inEntry, [&out](const char* inBytes, std::size_t inCount) {
        out.mBytes.append(inBytes, inCount);
        ++out.mPieces;
        return true;
    });
    return out;
}

std::string RandomText(std::size_t inSize, std::uint64_t inSeed)
{
    TempDir dir("inflate-text");
    testsupport::WriteRandomFile(dir.File("t"), static_cast<std::int64_t>(inSize), inSeed, true);
    return testsupport::ReadWholeFile(dir.File("t"));
}

// An archive made by the zip program from the files (name -> content) at the level.
std::string ZipProgramArchive(const TempDir& inDir, const std::map<std::string, std::string>& inFiles, int inLevel,
                              bool inThroughPipe = false)
{
    std::vector<std::string> names;
    for (const auto& file : inFiles)
    {
        // Files are staged under stage/ and named relative to it, so the archive holds the map's
        // keys as they are, folder parts such as small/ included.
        inDir.WriteFile("stage/" + file.first, file.second);
        names.push_back(file.first);
    }
    testsupport::ZipToolOptions options;
    options.mLevel = inLevel;
    options.mThroughPipe = inThroughPipe;
    const std::string archive = inDir.File("archive.zip");
    // The zip program adds to an archive that already exists, and callers reuse one folder for
    // every level, so an archive left by an earlier case is removed first.
    fs::remove(archive);
    testsupport::ZipMembers(inDir.File("stage"), archive, names, options);
    return archive;
}

} // namespace

TEST(EntryCrc, MatchesTheArchiveCrcWholeAndInPieces)
{
    // 100003 bytes in 4097-byte pieces make 24 full pieces and a 1675-byte tail. Feeding each
    // piece's result into the next call must give zlib's crc32 of the whole.
    const std::string bytes = testsupport::RandomBytes(100003, 7);
    const std::uint32_t whole = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    EXPECT_EQ(whole, EntryCrc(0, bytes.data(), bytes.size()));
    std::uint32_t pieces = 0;
    for (std::size_t at = 0; at < bytes.size(); at += 4097)
        pieces = EntryCrc(pieces, bytes.data() + at, std::min<std::size_t>(4097, bytes.size() - at));
    EXPECT_EQ(whole, pieces);
    EXPECT_EQ(0u, EntryCrc(0, bytes.data(), 0));
}

// Archives of real archivers: every entry gives back its content exactly, one inflater serving
// them all in turn (its state is reset between entries).
TEST(EntryInflater, GivesBackEveryEntryOfRealArchives)
{
    TempDir dir("inflate");
    const std::map<std::string, std::string> files = {
        {"big.txt", RandomText(3 * 1024 * 1024 + 17, 1)},    // many input and output buffers
        {"random.bin", testsupport::RandomBytes(700000, 2)}, // stored by zip: does not compress
        {"empty", ""},
        {"small/one.txt", "one\n"},
        {"zeros", std::string(5 * 1024 * 1024, '\0')}, // output far beyond its input
    };
    struct Case
    {
        const char* mName;
        int mLevel;
        bool mThroughPipe;
    };
    // Level -1 leaves the zip program's default and level 0 stores every entry. The piped run
    // makes zip write each entry's sizes after its data.
    const Case cases[] = {{"default level", -1, false},
                          {"level 9", 9, false},
                          {"level 1", 1, false},
                          {"stored", 0, false},
                          {"streamed, sizes after the data", 6, true}};
    // Made once, outside both loops, so every entry of every archive goes through the same object.
    EntryInflater inflater;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        // Each case rebuilds archive.zip at the same path; the previous case's OpenArchive closed
        // its descriptor at the end of its iteration.
        const OpenArchive archive(ZipProgramArchive(dir, files, c.mLevel, c.mThroughPipe));
        for (const auto& file : files)
        {
            SCOPED_TRACE(file.first);
            const Collected got = InflateAll(inflater, archive.Fd(), archive.Entry(file.first));
            EXPECT_EQ(InflateResult::kOk, got.mResult);
            // Compared with == rather than EXPECT_EQ, so that a failure prints the two sizes
            // instead of megabytes of content.
            EXPECT_TRUE(got.mBytes == file.second) << got.mBytes.size() << " bytes instead of " << file.second.size();
        }
    }
}

TEST(EntryInflater, DeflatedByTheArchiveLibraryToo)
{
    TempDir dir("inflate");
    const std::string content = RandomText(300000, 3);
    std::ofstream(dir.File("a.zip"), std::ios::binary) << testsupport::DeflatedZip({{"a.txt", content}});
    const OpenArchive archive(dir.File("a.zip"));
    EntryInflater inflater;
    const Collected got = InflateAll(inflater, archive.Fd(), archive.Entry("a.txt"));
    EXPECT_EQ(InflateResult::kOk, got.mResult);
    EXPECT_TRUE(got.mBytes == content);
}

// Entries whose data do not give what they declare: never more than the declared size reaches
// the sink, and the answer names the fault.
TEST(EntryInflater, RefusesDataThatDoNotGiveWhatTheEntryDeclares)
{
    TempDir dir("inflate");
    const std::string text = RandomText(2 * 1024 * 1024, 4);
    const OpenArchive deflated(ZipProgramArchive(dir, {{"t.txt", text}}, 6));
    TempDir storedDir("inflate-stored");
    testsupport::WriteZip(storedDir.File("s.zip"), testsupport::PlainEntries({{"s.bin", text}}));
    const OpenArchive stored(storedDir.File("s.zip"));

    struct Case
    {
        const char* mName;
        EntryData mEntry;
        InflateResult mExpected;
    };
    std::vector<Case> cases;
    // Each archive adds six cases, the deflated archive first. The first half of cases therefore
    // belongs to the deflated archive and the second half to the stored one, which the loop below
    // relies on to pick the descriptor.
    for (const OpenArchive* archive : {&deflated, &stored})
    {
        const EntryData whole = archive == &deflated ? deflated.Entry("t.txt") : stored.Entry("s.bin");
        EntryData shorter = whole; // declares less than the data give
        shorter.mDeclaredSize = whole.mDeclaredSize - 1000;
        EntryData longer = whole; // declares more than the data give
        longer.mDeclaredSize = whole.mDeclaredSize + 1;
        EntryData badCrc = whole;
        badCrc.mCrc ^= 1;
        EntryData cut = whole; // the data end half-way
        // Halving the compressed size ends the readable data in the middle of the deflate stream,
        // or in the middle of the stored bytes.
        cut.mCompressedSize = whole.mCompressedSize / 2;
        EntryData beyond = whole; // the data lie past the archive's end
        beyond.mOffset = 1ull << 40;
        EntryData other = whole;
        other.mMethod = EntryData::Method::kOther;
        cases.push_back({"declares less", shorter, InflateResult::kTooLong});
        cases.push_back({"declares more", longer, InflateResult::kShort});
        cases.push_back({"bad CRC", badCrc, InflateResult::kBadCrc});
        cases.push_back({"cut", cut, InflateResult::kShort});
        cases.push_back({"beyond the end", beyond, InflateResult::kShort});
        cases.push_back({"other method", other, InflateResult::kUnsupported});
    }
    EntryInflater inflater;
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.mName) + (i < cases.size() / 2 ? " (deflated)" : " (stored)"));
        const int fd = i < cases.size() / 2 ? deflated.Fd() : stored.Fd();
        const Collected got = InflateAll(inflater, fd, c.mEntry);
        EXPECT_EQ(c.mExpected, got.mResult);
        // This holds for every case, including "declares less": before reporting kTooLong, the
        // sink has received no more than the declared count.
        EXPECT_LE(got.mBytes.size(), c.mEntry.mDeclaredSize);
    }
    // A good entry still inflates after all those faults.
    EXPECT_EQ(InflateResult::kOk, InflateAll(inflater, deflated.Fd(), deflated.Entry("t.txt")).mResult);
}

// Data that are no deflate stream at all (the stored bytes read as deflated) never pass.
TEST(EntryInflater, RefusesGarbageAsADeflateStream)
{
    TempDir dir("inflate");
    const std::string noise = testsupport::RandomBytes(200000, 5);
    testsupport::WriteZip(dir.File("n.zip"), testsupport::PlainEntries({{"n.bin", noise}}));
    const OpenArchive archive(dir.File("n.zip"));
    EntryData entry = archive.Entry("n.bin");
    // Relabelling stored random bytes as deflated gives a stream the inflater must reject. Any
    // result but kOk passes.
    entry.mMethod = EntryData::Method::kDeflated;
    EntryInflater inflater;
    const Collected got = InflateAll(inflater, archive.Fd(), entry);
    EXPECT_NE(InflateResult::kOk, got.mResult);
    EXPECT_LE(got.mBytes.size(), entry.mDeclaredSize);
}

TEST(EntryInflater, StopsWhenTheSinkRefuses)
{
    TempDir dir("inflate");
    const OpenArchive archive(ZipProgramArchive(dir, {{"t.txt", RandomText(2 * 1024 * 1024, 6)}}, 6));
    EntryInflater inflater;
    std::size_t calls = 0;
    const InflateResult result =
        inflater.Inflate(archive.Fd(), archive.Entry("t.txt"), [&calls](const char*, std::size_t) {
            ++calls;
            // The sink refuses the very first piece, so the inflater must stop there and name the
            // sink as the cause.
            return false;
        });
    EXPECT_EQ(InflateResult::kSinkFailed, result);
    EXPECT_EQ(1u, calls);
}
