#include "basictools/StringTools.h"
#include "platform/Shell.h"
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/unpack/ZipUnpack.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/ZipFixture.h"

#include <boost/filesystem.hpp>

#include <Poco/Base64Decoder.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Velmora::UpdateManager;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::ZipEntry;
using Velmora::Platform::ShellQuote;

namespace fs = boost::filesystem;

namespace {

std::string FromBase64(const std::string& inText)
{
    std::istringstream encoded(inText);
    Poco::Base64Decoder decoder(encoded);
    return std::string(std::istreambuf_iterator<char>(decoder), std::istreambuf_iterator<char>());
}

std::string ArchiveBytes(const std::vector<ZipEntry>& inEntries,
                         const testsupport::ZipOptions& inOptions = testsupport::ZipOptions())
{
    TempDir dir("archive-bytes");
    testsupport::WriteZip(dir.File("a.zip"), inEntries, inOptions);
    return testsupport::ReadWholeFile(dir.File("a.zip"));
}

void PutLe(std::string& ioBytes, std::size_t inAt, unsigned inCount, std::uint64_t inValue)
{
    for (unsigned i = 0; i < inCount; ++i)
        ioBytes.at(inAt + i) = static_cast<char>((inValue >> (8 * i)) & 0xFF);
}

// Where the last record with this signature starts.
std::size_t Last(const std::string& inBytes, const char* inSignature)
{
    const std::size_t at = inBytes.rfind(std::string(inSignature, 4));
    EXPECT_NE(std::string::npos, at) << inSignature;
    return at;
}

// The exit status of a command run through the shell.
int StatusOf(const std::string& inCommand)
{
    const int status = std::system(inCommand.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the unzip program makes of the archive (as TreeSnapshot shows it) and its exit status.
std::map<std::string, std::string> UnzipsResult(const std::string& inArchive, int& outStatus)
{
    TempDir dir("unzip-reference");
    outStatus =
        StatusOf("unzip -q -o " + ShellQuote(inArchive) + " -d " + ShellQuote(dir.File("out")) + " >/dev/null 2>&1");
    return fs::exists(dir.File("out")) ? testsupport::TreeSnapshot(dir.File("out"))
                                       : std::map<std::string, std::string>();
}

// An unpack into a fresh folder: whether it succeeded, what it logged and left.
struct Unpacked
{
    bool mDone = false;
    bool mPlanned = false; // the plan took the archive
    std::vector<std::string> mLog;
    std::map<std::string, std::string> mTree; // empty when the target was never made
    bool mTargetMade = false;

    bool Logged(const std::string& inText) const
    {
        for (const std::string& line : mLog)
            if (line.find(inText) != std::string::npos)
                return true;
        return false;
    }
};

Unpacked Unpack(const std::string& inArchive, const TempDir& inDir)
{
    Unpacked result;
    const std::string target = inDir.File("target");
    LogCapture log("install debug\n");
    SetUnpackObserver([&result](UnpackStage inStage, const std::string&) {
        result.mPlanned = result.mPlanned || inStage == UnpackStage::kPlanned;
    });
    Installer installer;
    installer.SetUnzipFolder(target);
    result.mDone = UnzipInstaller(installer, inArchive);
    SetUnpackObserver(nullptr);
    result.mLog = log.Lines();
    result.mTargetMade = fs::exists(target);
    if (result.mTargetMade)
        result.mTree = testsupport::TreeSnapshot(target);
    return result;
}

const std::vector<ZipEntry> kThree = {{"a", "first entry"}, {"b", std::string(300, 'b')}, {"c", "last entry"}};

// The archive of kThree with its end record's fields changed.
std::string WithEndRecord(unsigned inField, unsigned inCount, std::uint64_t inValue)
{
    std::string bytes = ArchiveBytes(kThree);
    PutLe(bytes, Last(bytes, "PK\x05\x06") + inField, inCount, inValue);
    return bytes;
}

// The archive that the zip program writes with ZIP64 end records, with the ZIP64 record's entry
// counts set and, unless inCountsKept, the end record's own escaped so that the ZIP64 ones hold.
std::string Zip64WithCount(std::uint64_t inCount, bool inCountsKept = false)
{
    TempDir dir("zip64");
    dir.WriteFile("in/a", "first entry");
    dir.WriteFile("in/b", std::string(300, 'b'));
    dir.WriteFile("in/c", "last entry");
    EXPECT_EQ(0, StatusOf("cd " + ShellQuote(dir.File("in")) + " && zip -q -X -fz ../a.zip a b c"));
    std::string bytes = testsupport::ReadWholeFile(dir.File("a.zip"));
    const std::size_t record = Last(bytes, "PK\x06\x06");
    PutLe(bytes, record + 24, 8, inCount);
    PutLe(bytes, record + 32, 8, inCount);
    if (!inCountsKept)
        PutLe(bytes, Last(bytes, "PK\x05\x06") + 8, 4, 0xFFFFFFFFu);
    return bytes;
}

} // namespace

// The end record (ZIP64 included) must agree with the directory that is read (count, size, place),
// and no byte between the records may belong to none: otherwise an entry could be lost without a
// word. Each case is also given to unzip, which refuses most of them; where it takes one, the
// unpack is the stricter of the two.
TEST(ArchiveReader, AnArchiveWhoseRecordsDisagreeIsRefusedWhole)
{
    // "a", "b", "c" with one byte changed in each of b's two header signatures.
    const std::string kBrokenSignatures = FromBase64(
        "UEsDBBQAAAgIAAAAIQCVXfh3BgAAAAQAAAABAAAAYUtMTOQCAFBLAwAUAAAICAAAACEALygXaRUAAACgAAAAAQAAAGIryUhVyM1MSclJ"
        "VUjLzEnlKhlkfABQSwMEFAAACAgAAAAhAPIjQ+wGAAAABAAAAAEAAABjS05O5gIAUEsBAhQDFAAACAgAAAAhAJVd+HcGAAAABAAAAAEA"
        "AAAAAAAAAAAAAKSBAAAAAGFQSwEAFAMUAAAICAAAACEALygXaRUAAACgAAAAAQAAAAAAAAAAAAAApIElAAAAYlBLAQIUAxQAAAgIAAAA"
        "IQDyI0PsBgAAAAQAAAABAAAAAAAAAAAAAACkgVkAAABjUEsFBgAAAAADAAMAjQAAAH4AAAAAAA==");
    // An end record that counts three entries where the directory holds two.
    const std::string kCountsThreeHoldsTwo = FromBase64(
        "UEsDBBQAAAgIAAAAIQCVXfh3BgAAAAQAAAABAAAAYUtMTOQCAFBLAwQUAAAICAAAACEA4R8mTAYAAAAEAAAAAQAAAGJLSkriAgBQSwEC"
        "FAMUAAAICAAAACEAlV34dwYAAAAEAAAAAQAAAAAAAAAAAAAApIEAAAAAYVBLAQIUAxQAAAgIAAAAIQDhHyZMBgAAAAQAAAABAAAAAAAA"
        "AAAAAACkgSUAAABiUEsFBgAAAAADAAMAXgAAAEoAAAAAAA==");
    std::vector<ZipEntry> gap = kThree;
    gap[0].mJunkAfter = "junk!";
    std::string otherHeader = ArchiveBytes(kThree);
    PutLe(otherHeader, Last(otherHeader, "PK\x01\x02") + 42, 4, 0); // c's record names a's header
    std::string noHeader = ArchiveBytes(kThree);
    PutLe(noHeader, Last(noHeader, "PK\x01\x02") + 42, 4, 1); // c's record points inside a's header
    std::string beforeEnd = ArchiveBytes(kThree);
    beforeEnd.insert(Last(beforeEnd, "PK\x05\x06"), "junk!");
    std::string twoOverZip64 = Zip64WithCount(3, true);
    PutLe(twoOverZip64, Last(twoOverZip64, "PK\x05\x06") + 8, 4, 0x00020002);
    const std::uint64_t kMost = ~std::uint64_t(0);

    const struct
    {
        const char* name;
        std::string bytes;
        const char* reason;
        bool unzipTakesIt;
    } cases[] = {
        {"b's signatures damaged", kBrokenSignatures, "byte 173 of its directory begins no directory record", false},
        {"three counted, two held", kCountsThreeHoldsTwo,
         "its end record counts 3 entries in 94 bytes, its directory holds 2", false},
        {"two counted, three held", WithEndRecord(8, 4, 0x00020002),
         "counts 2 entries in 141 bytes, its directory holds 3", false},
        {"four counted on its disk, three in all", WithEndRecord(8, 2, 4), "counts 4 entries on its disk and 3 in all",
         true},
        {"ZIP64: 2^64-1 entries counted", Zip64WithCount(kMost),
         "its end record counts 18446744073709551615 entries in 177 bytes, its directory holds 3", false},
        {"ZIP64: two entries counted", Zip64WithCount(2), "counts 2 entries in 177 bytes, its directory holds 3",
         false},
        {"end record counting 2, its ZIP64 record 3", twoOverZip64, "its end record and its ZIP64 end record disagree",
         false},
        {"directory size one too large", WithEndRecord(12, 4, 142),
         "places the directory of 142 bytes at byte 414, but the directory ends at byte 555", false},
        {"directory size one too small", WithEndRecord(12, 4, 140),
         "places the directory of 140 bytes at byte 414, but the directory ends at byte 555", false},
        {"directory offset one too small", WithEndRecord(16, 4, 413),
         "places the directory of 141 bytes at byte 413, but the directory ends at byte 555", false},
        {"directory offset one too large", WithEndRecord(16, 4, 415),
         "places the directory of 141 bytes at byte 415, but the directory ends at byte 555", false},
        {"bytes between two entries", ArchiveBytes(gap), "5 bytes at byte 42 belong to no entry", true},
        {"bytes between the directory and its end record", beforeEnd,
         "places the directory of 141 bytes at byte 414, but the directory ends at byte 560", false},
        {"a record naming another entry's header", otherHeader, "entries and directory differ", false},
        {"a record pointing into a header", noHeader, "entry \"c\" has no local header at byte 1", false},
    };
    for (const auto& c : cases)
    {
        TempDir dir("archive-reader");
        const std::string archive = dir.WriteFile("Setup.zip", c.bytes);
        const Unpacked ours = Unpack(archive, dir);
        EXPECT_FALSE(ours.mDone) << c.name;
        EXPECT_FALSE(ours.mPlanned) << c.name; // refused before anything is written
        EXPECT_FALSE(ours.mTargetMade) << c.name;
        EXPECT_TRUE(ours.Logged("Damaged archive " + QuotePathForLog(archive) + ": ")) << c.name;
        EXPECT_TRUE(ours.Logged(c.reason)) << c.name << ": " << ::testing::PrintToString(ours.mLog);
        std::vector<UnpackPlanEntry> plan;
        EXPECT_FALSE(PlanUnzip(archive, dir.File("target"), plan)) << c.name;
        EXPECT_EQ(c.unzipTakesIt, StatusOf("unzip -tqq " + ShellQuote(archive) + " >/dev/null 2>&1") == 0) << c.name;
    }
}

// The same archives whole are taken, as unzip takes them: the refusals above come from the change.
TEST(ArchiveReader, TheSameArchivesWholeAreTaken)
{
    const std::string kWhole = FromBase64(
        "UEsDBBQAAAgIAAAAIQCVXfh3BgAAAAQAAAABAAAAYUtMTOQCAFBLAwQUAAAICAAAACEA4R8mTAYAAAAEAAAAAQAAAGJLSkriAgBQSwEC"
        "FAMUAAAICAAAACEAlV34dwYAAAAEAAAAAQAAAAAAAAAAAAAApIEAAAAAYVBLAQIUAxQAAAgIAAAAIQDhHyZMBgAAAAQAAAABAAAAAAAA"
        "AAAAAACkgSUAAABiUEsFBgAAAAACAAIAXgAAAEoAAAAAAA==");
    const std::string archives[] = {kWhole, ArchiveBytes(kThree), Zip64WithCount(3), Zip64WithCount(3, true)};
    for (const std::string& bytes : archives)
    {
        TempDir dir("archive-reader");
        const std::string archive = dir.WriteFile("Setup.zip", bytes);
        const Unpacked ours = Unpack(archive, dir);
        ASSERT_TRUE(ours.mDone) << ::testing::PrintToString(ours.mLog);
        int status = -1;
        EXPECT_EQ(UnzipsResult(archive, status), ours.mTree);
        EXPECT_EQ(0, status);
    }
}

// A ZIP64 end record whose size field claims more than lies before its locator, or less than the
// record's own fixed part, is refused, and nothing is allocated by that field.
TEST(ArchiveReader, AZip64EndRecordLargerThanTheArchiveIsRefused)
{
    const std::string whole = Zip64WithCount(3);
    const std::size_t record = Last(whole, "PK\x06\x06");
    const std::size_t locator = Last(whole, "PK\x06\x07");
    ASSERT_EQ(record + 56, locator); // no extensible data
    const std::uint64_t sizes[] = {std::uint64_t(1) << 50, 0, 43, 45};
    for (const std::uint64_t size : sizes)
    {
        std::string bytes = whole;
        PutLe(bytes, record + 4, 8, size);
        TempDir dir("archive-reader");
        const std::string archive = dir.WriteFile("Setup.zip", bytes);
        const Unpacked ours = Unpack(archive, dir);
        EXPECT_FALSE(ours.mDone) << size;
        EXPECT_TRUE(
            ours.Logged("Damaged archive " + QuotePathForLog(archive) + ": ZIP64 end record larger than the archive"))
            << size << ": " << ::testing::PrintToString(ours.mLog);
        EXPECT_FALSE(ours.mTargetMade) << size;
    }
}

// Streamed entries give their CRC and sizes in a data descriptor after the data, whose signature
// some writers leave out; the directory gives the same values, and the entries come out as unzip
// makes them.
TEST(ArchiveReader, StreamedEntriesAreReadWithOrWithoutTheDescriptorsSignature)
{
    using Descriptor = testsupport::ZipOptions::Descriptor;
    const struct
    {
        const char* name;
        Descriptor descriptor;
        bool zip64;
    } cases[] = {
        {"signed", Descriptor::kSigned, false},
        {"unsigned", Descriptor::kUnsigned, false},
        {"signed, ZIP64 sizes", Descriptor::kSigned, true},
        {"unsigned, ZIP64 sizes", Descriptor::kUnsigned, true},
    };
    std::vector<ZipEntry> entries = {{"App/", "", true},
                                     {"App/readme.txt", "read me\n"},
                                     {"App/empty", ""},
                                     {"App/big.bin", std::string(300000, 'x')},
                                     {"App/link", "readme.txt", false, true},
                                     {"z.txt", "last"}};
    entries[3].mMode = 0755;
    for (const auto& c : cases)
    {
        testsupport::ZipOptions options;
        options.mDescriptor = c.descriptor;
        options.mZip64Descriptor = c.zip64;
        TempDir dir("archive-reader");
        const std::string archive = dir.WriteFile("Setup.zip", ArchiveBytes(entries, options));
        const Unpacked ours = Unpack(archive, dir);
        ASSERT_TRUE(ours.mDone) << c.name << ": " << ::testing::PrintToString(ours.mLog);
        int status = -1;
        EXPECT_EQ(UnzipsResult(archive, status), ours.mTree) << c.name;
        EXPECT_EQ(0, status) << c.name;
        EXPECT_EQ("file 0755 " + std::string(300000, 'x'), ours.mTree.at("App/big.bin")) << c.name;
    }
}

// A descriptor whose values are not the directory's is no descriptor: its bytes belong to no entry.
TEST(ArchiveReader, ADescriptorThatDisagreesWithTheDirectoryIsRefused)
{
    testsupport::ZipOptions options;
    options.mDescriptor = testsupport::ZipOptions::Descriptor::kUnsigned;
    std::string bytes = ArchiveBytes(kThree, options);
    // b's descriptor: after its header (30 + 1) and its 300 bytes, which follow a's 12 + 11 + 31.
    const std::size_t descriptor = (30 + 1 + 11 + 12) + 30 + 1 + 300;
    ASSERT_EQ(std::string(300, 'b'), bytes.substr(descriptor - 300, 300));
    PutLe(bytes, descriptor + 8, 4, 301); // its uncompressed size
    TempDir dir("archive-reader");
    const std::string archive = dir.WriteFile("Setup.zip", bytes);
    const Unpacked ours = Unpack(archive, dir);
    EXPECT_FALSE(ours.mDone);
    EXPECT_TRUE(ours.Logged("12 bytes at byte " + std::to_string(descriptor) + " belong to no entry"))
        << ::testing::PrintToString(ours.mLog);
    EXPECT_FALSE(ours.mTargetMade);
}

// An archive behind other bytes (a program with an archive appended, with the archive's offsets
// kept or adjusted, a ZIP64 one) is refused as such, not as a damaged download; unzip reads it,
// warning of the bytes before it where the offsets were kept.
TEST(ArchiveReader, APrefixedArchiveIsRefusedSayingSo)
{
    TempDir source("archive-reader-src");
    source.WriteFile("in/a.txt", "first");
    source.WriteFile("in/b/c.txt", std::string(70000, 'c'));
    const std::string stub = source.WriteFile("stub.sh", "#!/bin/sh\necho this is the program part\nexit 0\n");
    const std::string in = ShellQuote(source.File("in"));
    const std::string plain = ShellQuote(source.File("plain.zip"));
    const std::string streamed = ShellQuote(source.File("streamed.zip"));
    ASSERT_EQ(0, StatusOf("cd " + in + " && zip -q -r -X " + plain + " a.txt b"));
    ASSERT_EQ(0, StatusOf("cd " + in + " && zip -q -X < a.txt > " + streamed));
    const struct
    {
        const char* name;
        std::string command; // writes the archive at $1
        int unzipStatus;
    } cases[] = {
        {"offsets kept", "cat " + ShellQuote(stub) + " " + plain + " > \"$1\"", 1},
        {"offsets adjusted", "cat " + ShellQuote(stub) + " " + plain + " > \"$1\" && zip -q -A \"$1\"", 0},
        {"ZIP64, offsets kept", "cat " + ShellQuote(stub) + " " + streamed + " > \"$1\"", 1},
    };
    const std::size_t stubSize = testsupport::ReadWholeFile(stub).size();
    for (const auto& c : cases)
    {
        TempDir dir("archive-reader");
        const std::string archive = dir.File("Setup.zip");
        ASSERT_EQ(0, StatusOf("/bin/sh -c " + ShellQuote(c.command) + " sh " + ShellQuote(archive))) << c.name;
        const Unpacked ours = Unpack(archive, dir);
        EXPECT_FALSE(ours.mDone) << c.name;
        EXPECT_TRUE(ours.Logged("Prefixed archive " + QuotePathForLog(archive) + ": " + std::to_string(stubSize) +
                                " bytes come before its first entry; an archive behind other bytes"))
            << c.name << ": " << ::testing::PrintToString(ours.mLog);
        EXPECT_FALSE(ours.Logged("Damaged archive")) << c.name;
        EXPECT_FALSE(ours.mTargetMade) << c.name;
        EXPECT_EQ(c.unzipStatus, StatusOf("unzip -tqq " + ShellQuote(archive) + " >/dev/null 2>&1")) << c.name;
    }
}

// The ZIP archives of another reader's own test suite, as Debian ships it (scripts/setup installs
// the package): each one is decided here, and every archive in that suite's folder must be among
// them. Each comes out as unzip makes it, but for the two that suite keeps as programs with an
// archive appended, which are refused as prefixed, and one whose names a host without UTF-8 wrote
// in its own code page, which unzip translates and the unpack writes as they stand.
TEST(ArchiveReader, TheArchivesOfAnotherReadersTestSuiteComeOutAsUnzipMakesThem)
{
    const std::string suite = "/usr/lib/python3.11/test";
    enum class Verdict
    {
        kAsUnzip,
        kAsUnzipButNames,
        kPrefixed
    };
    const std::map<std::string, Verdict> archives = {
        {"zipdir.zip", Verdict::kAsUnzip},
        {"zip_cp437_header.zip", Verdict::kAsUnzipButNames},
        {"ziptestdata/exe_with_zip", Verdict::kPrefixed},
        {"ziptestdata/exe_with_z64", Verdict::kPrefixed},
        {"test_importlib/zipdata01/ziptestdata.zip", Verdict::kAsUnzip},
        {"test_importlib/zipdata02/ziptestdata.zip", Verdict::kAsUnzip},
        {"test_importlib/namespace_pkgs/top_level_portion1.zip", Verdict::kAsUnzip},
        {"test_importlib/namespace_pkgs/missing_directory.zip", Verdict::kAsUnzip},
        {"test_importlib/namespace_pkgs/nested_portion1.zip", Verdict::kAsUnzip},
        {"test_importlib/data/example-21.12-py3-none-any.whl", Verdict::kAsUnzip},
        {"test_importlib/data/example2-1.0.0-py3-none-any.whl", Verdict::kAsUnzip},
        {"test_importlib/data/example-21.12-py3.6.egg", Verdict::kAsUnzip},
    };
    // Every file of the suite that holds an end record in its tail is one of them.
    ASSERT_TRUE(fs::is_directory(suite)) << "the package libpython3.11-testsuite is missing (scripts/setup)";
    std::set<std::string> found;
    for (fs::recursive_directory_iterator it(suite), end; it != end; ++it)
    {
        const std::string extension = it->path().extension().string();
        if (!fs::is_regular_file(it->symlink_status()) || extension == ".py" || extension == ".pyc")
            continue;
        const std::string bytes = testsupport::ReadWholeFile(it->path().string());
        const std::size_t tail = std::min<std::size_t>(bytes.size(), 65557);
        if (bytes.find(std::string("PK\x05\x06", 4), bytes.size() - tail) != std::string::npos)
            found.insert(it->path().lexically_relative(suite).string());
    }
    std::set<std::string> decided;
    for (const auto& archive : archives)
        decided.insert(archive.first);
    EXPECT_EQ(decided, found);

    for (const auto& archive : archives)
    {
        const std::string path = suite + "/" + archive.first;
        ASSERT_TRUE(fs::is_regular_file(path)) << path;
        TempDir dir("archive-reader");
        const Unpacked ours = Unpack(path, dir);
        int status = -1;
        const std::map<std::string, std::string> unzips = UnzipsResult(path, status);
        switch (archive.second)
        {
        case Verdict::kAsUnzip:
            EXPECT_TRUE(ours.mDone) << archive.first << ": " << ::testing::PrintToString(ours.mLog);
            EXPECT_EQ(0, status) << archive.first;
            EXPECT_EQ(unzips, ours.mTree) << archive.first;
            break;
        case Verdict::kAsUnzipButNames: {
            EXPECT_TRUE(ours.mDone) << archive.first << ": " << ::testing::PrintToString(ours.mLog);
            EXPECT_EQ(0, status) << archive.first;
            std::multiset<std::string> ourContents;
            std::multiset<std::string> unzipsContents;
            for (const auto& entry : ours.mTree)
                ourContents.insert(entry.second);
            for (const auto& entry : unzips)
                unzipsContents.insert(entry.second);
            EXPECT_EQ(unzipsContents, ourContents) << archive.first;
            EXPECT_NE(unzips, ours.mTree) << archive.first;
            break;
        }
        case Verdict::kPrefixed:
            EXPECT_FALSE(ours.mDone) << archive.first;
            EXPECT_TRUE(ours.Logged("Prefixed archive "))
                << archive.first << ": " << ::testing::PrintToString(ours.mLog);
            EXPECT_FALSE(ours.mTargetMade) << archive.first;
            EXPECT_EQ(1, status) << archive.first; // unzip warns of the bytes before the archive
            EXPECT_FALSE(unzips.empty()) << archive.first;
            break;
        }
    }
}
