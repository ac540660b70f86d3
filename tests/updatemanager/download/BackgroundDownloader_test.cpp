/*
 * Exercises the background downloader against a test server, over plain HTTP and HTTPS alike,
 * along with the file helpers and the write buffer it uses. Each test gives the server bodies
 * whose route options inject faults such as cuts, throttling, missing lengths, wrong ranges or
 * trickles. It then starts a single download or a list, blocks on the task's future through
 * WaitDone, and checks the status, the bytes on disk, the recorded checksums and the requests the
 * server saw. Tests read the downloader's members (future, status, progress, index, list)
 * directly. The resume rule checked throughout is that a kept file of N bytes is asked again from
 * N minus 32768, with no Range header once that reaches 0.
 */
#include "updatemanager/src/download/BackgroundDownloader.h"
#include "updatemanager/src/download/FileChecks.h"
#include "updatemanager/src/download/FileWriteBuffer.h"

#include "support/LogCapture.h"
#include "support/Md5.h"
#include "support/RandomBytes.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestServer.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

using testsupport::ClosedLoopbackPort;
using testsupport::LogCapture;
using testsupport::MakeTestServer;
using testsupport::Md5Of;
using testsupport::RandomBytes;
using testsupport::ReadWholeFile;
using testsupport::RouteOptions;
using testsupport::TempDir;
using testsupport::TestCA;
using testsupport::TestServer;
using Velmora::UpdateManager::BackgroundDownloader;
using Velmora::UpdateManager::ComputeFileChecksum;
using Velmora::UpdateManager::GetFileSize;
using Velmora::UpdateManager::kDownloadComplete;
using Velmora::UpdateManager::kDownloadFailed;
using Velmora::UpdateManager::kDownloadInterrupted;
using Velmora::UpdateManager::kDownloadPaused;
using Data = BackgroundDownloader::Data;

namespace {

// Waits for the task to end (generous bound) and answers the status.
int WaitDone(BackgroundDownloader& downloader)
{
    // A future that is not valid means no task was started, for instance after an empty list;
    // wait_for on it would be undefined behaviour, so the status is read as it stands.
    if (downloader.mFuture.valid())
    {
        // Sixty seconds bounds a hung task; the EXPECT records the timeout, but the status is
        // still returned so the calling test goes on to its own checks.
        EXPECT_EQ(downloader.mFuture.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    // Read once the future is ready, or once the wait gave up, giving the status the task left
    // behind.
    return downloader.mStatus.load();
}

// Elapsed time on the monotonic clock in whole milliseconds, truncated by duration_cast; used to
// bound how quickly a stop or a destructor returns.
std::int64_t MillisecondsSince(std::chrono::steady_clock::time_point inStart)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inStart).count();
}

// Waits until the task has read body bytes (its progress leaves 0); false after a generous bound.
bool WaitForProgress(const BackgroundDownloader& downloader)
{
    // Twenty seconds covers the slowest routes this is used with, throttled or trickling bodies
    // whose first bytes still arrive early.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (downloader.mProgress.load() <= 0.0)
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Polling every 5 ms keeps the gap between the first body bytes and the return short, so a
        // following timed stop starts while the task is still inside the body.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Parameter false runs every fixture test over plain HTTP and true over HTTPS; the Http and Https
// suffixes come from the instantiation below.
class DownloaderTest : public ::testing::TestWithParam<bool>
{
protected:
    // Runs once for the suite, before any server starts, so HTTPS clients trust the test
    // certificate authority.
    static void SetUpTestSuite() { TestCA::SetUpTrustedClient(); }

    // A fresh server for each test, so routes, recorded requests and connection counts never carry
    // over from another test.
    void SetUp() override { mServer = MakeTestServer(GetParam()); }

    // Builds an item for a route: the destination is the path without its leading slash inside the
    // temp folder, with the MD5 and length of body expected. For example, Item("/Setup.dmg", body)
    // writes to the folder's Setup.dmg, expects body.size() bytes and starts at 0. The path must
    // begin with one character to drop, which every caller gives as "/".
    Data Item(const std::string& path, const std::string& body, std::int64_t start = 0, const std::string& key = "")
    {
        return Data(mServer->Url(path), mDir.File(path.substr(1)), Md5Of(body), static_cast<std::int64_t>(body.size()),
                    start, key);
    }

    // Declared before mServer, so members are destroyed in reverse: the server goes first and the
    // folder last.
    TempDir mDir{"downloader"};
    std::unique_ptr<TestServer> mServer;
};

} // namespace

TEST_P(DownloaderTest, FullDownloadWithTheRightChecksumCompletes)
{
    const std::string body = RandomBytes(200000);
    mServer->AddBody("/Setup.dmg", body);
    BackgroundDownloader downloader;
    downloader.StartDownload(Item("/Setup.dmg", body), true);
    EXPECT_EQ(WaitDone(downloader), kDownloadComplete);
    EXPECT_EQ(ReadWholeFile(mDir.File("Setup.dmg")), body);
    EXPECT_EQ(downloader.mChecksum, Md5Of(body));
    // The extension recorded is the destination's, with its dot.
    EXPECT_EQ(downloader.mExtension, ".dmg");
    // After a single download no list item is current, so the index is back at -1.
    EXPECT_EQ(downloader.mCurrentIndex.load(), -1);
    // Progress ends at exactly 1.0 and the total length at the body size; mTotalLenght is used as
    // spelled.
    EXPECT_DOUBLE_EQ(downloader.mProgress.load(), 1.0);
    EXPECT_EQ(downloader.mTotalLenght, 200000);
    // Nothing was on disk, so the one request asks for the whole file.
    EXPECT_FALSE(mServer->Requests().at(0).HasHeader("Range"));
}

TEST_P(DownloaderTest, ResumeAfterAnInterruptionReasksFromSizeMinus32768)
{
    const std::string body = RandomBytes(300000, 1);
    RouteOptions options;
    // The first answer is cut after 100000 body bytes, and only one answer has the fault, so the
    // second request gets the whole route.
    options.mCloseAfterBytes = 100000;
    options.mFaultTimes = 1;
    mServer->AddBody("/big.zip", body, options);
    BackgroundDownloader downloader;
    downloader.StartDownload(Item("/big.zip", body), true);
    EXPECT_EQ(WaitDone(downloader), kDownloadInterrupted);
    // What arrived before the cut is kept on disk rather than removed, which is what makes the
    // second start a resume.
    EXPECT_EQ(GetFileSize(mDir.File("big.zip")), 100000);

    downloader.StartDownload(Item("/big.zip", body), true);
    EXPECT_EQ(WaitDone(downloader), kDownloadComplete);
    const auto requests = mServer->Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The resume backs off 32768 bytes: 100000 on disk gives bytes=67232-, so the last 32768 kept
    // bytes are fetched again and written over.
    EXPECT_EQ(requests[1].Header("Range"), "bytes=" + std::to_string(100000 - 32768) + "-");
    EXPECT_EQ(ReadWholeFile(mDir.File("big.zip")), body);
}

// The checksum of a resumed file covers the part kept from the previous try as it is on disk: a
// kept part changed between the tries is caught, in a single download and in a list.
TEST_P(DownloaderTest, ResumedFileIsCheckedWithTheKeptPartAsItIsOnDisk)
{
    const std::string body = RandomBytes(700000, 13);
    struct Case
    {
        bool inList;
        bool changeKeptPart;
    } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.inList ? "list" : "single") + (c.changeKeptPart ? ", changed" : ", unchanged"));
        // A distinct name for each case, such as rlc.zip for a list with a changed kept part,
        // keeps routes and files apart between rounds.
        const std::string name = std::string("r") + (c.inList ? "l" : "s") + (c.changeKeptPart ? "c" : "u") + ".zip";
        RouteOptions options;
        options.mCloseAfterBytes = 400000;
        options.mFaultTimes = 1;
        mServer->AddBody("/" + name, body, options);
        const std::string path = mDir.File(name);

        BackgroundDownloader downloader;
        downloader.StartDownload(Item("/" + name, body), true);
        // The first try is cut at 400000 bytes in every case, leaving that much to resume from.
        ASSERT_EQ(WaitDone(downloader), kDownloadInterrupted);
        ASSERT_EQ(GetFileSize(path), 400000);

        std::string expectedOnDisk = body;
        if (c.changeKeptPart)
        {
            std::string kept = ReadWholeFile(path);
            // Flips one byte well inside the first 400000 - 32768 = 367232 bytes, a region the
            // resumed range never writes again, so only a digest over the whole file can notice
            // it.
            kept[1000] = static_cast<char>(kept[1000] ^ 0x5A);
            mDir.WriteFile(name, kept);
            // The digest expected is of the file as it will be on disk: the body with byte 1000
            // changed, since the resumed range leaves that byte alone.
            expectedOnDisk[1000] = kept[1000];
        }

        LogCapture log("download debug\n");
        // The list item names its starting position, 400000, while the single start passes 0; both
        // must end with the same Range, so the single start takes the kept size from the file
        // itself.
        if (c.inList)
            downloader.StartDownloadList({Item("/" + name, body, 400000, "k")});
        else
            downloader.StartDownload(Item("/" + name, body), true);
        const int status = WaitDone(downloader);
        // Resumed from 400000 - 32768 = 367232 in all four cases.
        EXPECT_EQ(mServer->Requests().back().Header("Range"), "bytes=" + std::to_string(400000 - 32768) + "-");
        // A list records its digests per item in mChecksums, and a single download records it in
        // mChecksum.
        const std::string checksum = c.inList ? downloader.mChecksums.at(0) : downloader.mChecksum;
        EXPECT_EQ(checksum, Md5Of(expectedOnDisk));
        if (c.changeKeptPart)
        {
            EXPECT_EQ(status, kDownloadFailed);
            EXPECT_EQ(log.LinesWith("Bad checksum for ").size(), 1u);
            // A bad checksum removes the whole file, kept part included, and logs the mismatch
            // once.
            EXPECT_FALSE(boost::filesystem::exists(path));
        }
        else
        {
            EXPECT_EQ(status, kDownloadComplete);
            EXPECT_TRUE(log.LinesWith("Bad checksum for ").empty());
            EXPECT_EQ(ReadWholeFile(path), body);
        }
    }
}

TEST_P(DownloaderTest, ResumeBoundaryAt32768Bytes)
{
    const std::string body = RandomBytes(50000, 2);
    mServer->AddBody("/f.bin", body);
    struct Case
    {
        std::size_t onDisk;
        const char* range;
    } cases[] = {{32768, ""}, {32769, "bytes=1-"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.onDisk);
        mServer->ClearRequests();
        // Rewrites the kept part each round. The item names the same size as its starting
        // position, so the list start resumes from it instead of discarding it.
        mDir.WriteFile("f.bin", body.substr(0, c.onDisk));
        BackgroundDownloader downloader;
        std::vector<Data> list{Item("/f.bin", body, static_cast<std::int64_t>(c.onDisk))};
        downloader.StartDownloadList(list);
        EXPECT_EQ(WaitDone(downloader), kDownloadComplete);
        ASSERT_EQ(mServer->RequestCount(), 1u);
        EXPECT_EQ(mServer->Requests()[0].Header("Range"), c.range);
        EXPECT_EQ(ReadWholeFile(mDir.File("f.bin")), body);
    }
}

// A refused answer leaves a file that got at most 32768 bytes failed (fetched again from 0) and
// one that got more interrupted (resumed).
TEST_P(DownloaderTest, RefusedResumeIsFailedUpTo32768BytesAndInterruptedAbove)
{
    const std::string kept = RandomBytes(70000, 61);
    struct Case
    {
        std::size_t onDisk;
        int status;
    } cases[] = {{32768 + 32768, kDownloadFailed}, {32769 + 32768, kDownloadInterrupted}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.onDisk);
        mServer->ClearRequests();
        const std::string path = mDir.WriteFile("gone.zip", kept.substr(0, c.onDisk));
        BackgroundDownloader downloader;
        // No route: answered 404.
        downloader.StartDownload(Data(mServer->Url("/gone.zip"), path, "", 70000, 0, ""), true);
        // The outcome depends on the position asked, not on the error, since both cases get the
        // same 404.
        EXPECT_EQ(WaitDone(downloader), c.status);
        // mSize holds the resume position, the kept size minus 32768, even though the answer was
        // refused.
        EXPECT_EQ(downloader.mSize, static_cast<std::int64_t>(c.onDisk) - 32768);
        ASSERT_EQ(mServer->RequestCount(), 1u);
        EXPECT_EQ(mServer->Requests()[0].Header("Range"), "bytes=" + std::to_string(c.onDisk - 32768) + "-");
        // The refused answer leaves the kept file whole and unchanged in both cases.
        EXPECT_EQ(ReadWholeFile(path), kept.substr(0, c.onDisk));
    }
}

TEST_P(DownloaderTest, WrongSizeOfTheStartingPositionRestartsFromZero)
{
    const std::string body = RandomBytes(60000, 3);
    mServer->AddBody("/f.bin", body);
    // The 45000 bytes on disk do not match the starting position of 1234 the item names, so the
    // list start drops the kept part and fetches from 0.
    mDir.WriteFile("f.bin", std::string(45000, 'x'));
    BackgroundDownloader downloader;
    downloader.StartDownloadList({Item("/f.bin", body, 1234)});
    EXPECT_EQ(WaitDone(downloader), kDownloadComplete);
    EXPECT_FALSE(mServer->Requests().at(0).HasHeader("Range"));
    EXPECT_EQ(ReadWholeFile(mDir.File("f.bin")), body);
}

TEST_P(DownloaderTest, WrongChecksumOrSizeRemovesTheFileAndFails)
{
    const std::string body = RandomBytes(70000, 4);
    mServer->AddBody("/f.bin", body);
    {
        BackgroundDownloader downloader;
        Data item = Item("/f.bin", body);
        // The size is right but the digest is not, so only the checksum can fail it.
        item.mExpectedChecksum = Md5Of("something else");
        downloader.StartDownload(item, true);
        EXPECT_EQ(WaitDone(downloader), kDownloadFailed);
        EXPECT_FALSE(boost::filesystem::exists(mDir.File("f.bin")));
    }
    {
        // A longer file on disk keeps its tail after the resumed range: the size check catches it.
        mDir.WriteFile("f.bin", body + std::string(20000, 'y'));
        BackgroundDownloader downloader;
        downloader.StartDownload(Item("/f.bin", body), true);
        EXPECT_EQ(WaitDone(downloader), kDownloadFailed);
        // With 90000 bytes on disk the request asks bytes=57232-. The server sends the 12768 bytes
        // from there to the end of the 70000-byte body, and the 20000-byte tail of y stays, so the
        // file ends 90000 bytes long.
        EXPECT_EQ(mServer->Requests().back().Header("Range"), "bytes=" + std::to_string(90000 - 32768) + "-");
        EXPECT_FALSE(boost::filesystem::exists(mDir.File("f.bin")));
    }
}

// Servers write digests in either case: the same digest is the same whatever the case of its
// letters, for a file written in one go, a resumed one and an item of a list; another digest in
// upper case still fails and removes the file.
TEST_P(DownloaderTest, ChecksumIsComparedWithoutRegardToCase)
{
    const std::string body = RandomBytes(90000, 41);
    // Upper-cases every letter of a copy of the text; digits of the hex digest stay as they are.
    const auto upper = [](std::string inText) {
        for (char& c : inText)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return inText;
    };
    std::string mixed = Md5Of(body);
    // Upper-cases every other character from index 0, so the digest ends up in mixed case.
    for (std::size_t i = 0; i < mixed.size(); i += 2)
        mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
    const struct
    {
        const char* name;
        std::string checksum;
        bool resumed;
        bool inList;
        int status;
    } cases[] = {
        {"upper case", upper(Md5Of(body)), false, false, kDownloadComplete},
        {"mixed case", mixed, false, false, kDownloadComplete},
        {"upper case, resumed", upper(Md5Of(body)), true, false, kDownloadComplete},
        {"upper case, in a list", upper(Md5Of(body)), false, true, kDownloadComplete},
        {"another digest in upper case", upper(Md5Of("other")), false, false, kDownloadFailed},
    };
    mServer->AddBody("/case.zip", body);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log("download debug\n");
        const std::string path = mDir.File("case.zip");
        // Each case starts without the file; the resumed case then writes the first 50000 bytes
        // back and names 50000 as its start.
        boost::filesystem::remove(path);
        std::int64_t start = 0;
        if (c.resumed)
        {
            mDir.WriteFile("case.zip", body.substr(0, 50000));
            start = 50000;
        }
        BackgroundDownloader downloader;
        // Every case carries key k, which matters only when the item goes in a list.
        const Data item(mServer->Url("/case.zip"), path, c.checksum, static_cast<std::int64_t>(body.size()), start,
                        "k");
        if (c.inList)
            downloader.StartDownloadList({item});
        else
            downloader.StartDownload(item, true);
        EXPECT_EQ(WaitDone(downloader), c.status);
        // Only the wrong digest removes the file; a difference of case alone keeps it.
        EXPECT_EQ(boost::filesystem::exists(path), c.status == kDownloadComplete);
        // The mismatch line appears for the other digest only, never for a digest that differs in
        // case.
        EXPECT_EQ(log.Contains("Bad checksum for "), c.status == kDownloadFailed);
        if (c.status == kDownloadComplete)
        {
            EXPECT_TRUE(ReadWholeFile(path) == body);
            // What the confirm file records is the digest as computed.
            EXPECT_EQ(c.inList ? downloader.mChecksums.at(0) : downloader.mChecksum, Md5Of(body));
        }
    }
}

// The size the description gives (above 0) is the file's, whatever the answer says of its own
// length: a body without a length that ends short of it is a break (kept, resumed), a finished
// file of another size is failed and removed. Both sides of the size, with and without a length.
TEST_P(DownloaderTest, SizeOfTheDescriptionIsTheFilesWhateverTheAnswerSays)
{
    const std::string body = RandomBytes(100553, 5);
    const std::int64_t size = static_cast<std::int64_t>(body.size());
    // expected is the size the description gives, with 0 meaning none; status and logged are the
    // outcome, and an empty logged skips the log check. With a length, a finished body of another
    // size fails. Without one, a body ending short of the description counts as a break, and one
    // going past it fails.
    struct Case
    {
        const char* name;
        bool withLength;
        bool chunked;
        std::int64_t expected;
        int status;
        const char* logged;
    } cases[] = {
        {"length given, size as described", true, false, size, kDownloadComplete, ""},
        {"length given, one byte short of the size", true, false, size + 1, kDownloadFailed,
         "is 100553 while 100554 is expected"},
        {"length given, 150000 described", true, false, 150000, kDownloadFailed, "is 100553 while 150000 is expected"},
        {"no size described", true, false, 0, kDownloadComplete, ""},
        {"no length, size as described", false, false, size, kDownloadComplete, ""},
        {"no length, one byte short of the size", false, false, size + 1, kDownloadInterrupted,
         "connection interrupted (size: 100553 of 100554)"},
        {"no length, one byte past the size", false, false, size - 1, kDownloadFailed, "passed the expected"},
        {"chunked, one byte short of the size", false, true, size + 1, kDownloadInterrupted,
         "connection interrupted (size: 100553 of 100554)"},
        {"no length, no size described", false, false, 0, kDownloadComplete, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log("download debug\n");
        RouteOptions options;
        // Without a length and not chunked, the body ends when the connection closes; chunked
        // marks its end in the framing, yet one byte short is still a break.
        options.mNoContentLength = !c.withLength && !c.chunked;
        options.mChunked = c.chunked;
        mServer->AddBody("/sized.zip", body, options);
        // Each case starts with no file, so nothing is resumed and the first request asks for the
        // whole body.
        boost::filesystem::remove(mDir.File("sized.zip"));
        BackgroundDownloader downloader;
        // No checksum: the size alone must tell.
        downloader.StartDownload(Data(mServer->Url("/sized.zip"), mDir.File("sized.zip"), "", c.expected, 0, ""), true);
        EXPECT_EQ(WaitDone(downloader), c.status);
        // A failure removes the file, while complete and interrupted both keep it.
        EXPECT_EQ(boost::filesystem::exists(mDir.File("sized.zip")), c.status != kDownloadFailed);
        if (c.status == kDownloadInterrupted)
        {
            // An interrupted case keeps all 100553 bytes that came, ready to be resumed.
            EXPECT_EQ(GetFileSize(mDir.File("sized.zip")), size);
        }
        if (*c.logged)
        {
            // On a miss, the download lines are printed to show what was logged instead.
            EXPECT_TRUE(log.Contains(c.logged)) << ::testing::PrintToString(log.LinesWith("download"));
        }
    }
}

// A body without a length that is cut short is resumed, not taken for the whole file.
TEST_P(DownloaderTest, BodyWithoutALengthCutShortOfTheSizeIsResumed)
{
    const std::string body = RandomBytes(100553, 6);
    RouteOptions cut;
    cut.mNoContentLength = true;
    // Cut once after 60000 bytes without a length, so the close looks like an ordinary end of body
    // and only the described size shows it is short.
    cut.mCloseAfterBytes = 60000;
    cut.mFaultTimes = 1;
    mServer->AddBody("/cut.zip", body, cut);
    BackgroundDownloader downloader;
    Data item(mServer->Url("/cut.zip"), mDir.File("cut.zip"), "", static_cast<std::int64_t>(body.size()), 0, "");
    downloader.StartDownload(item, true);
    EXPECT_EQ(WaitDone(downloader), kDownloadInterrupted);
    EXPECT_EQ(GetFileSize(mDir.File("cut.zip")), 60000);

    downloader.StartDownload(item, true);
    EXPECT_EQ(WaitDone(downloader), kDownloadComplete);
    // The resume asks from 60000 - 32768 = 27232, and the file then matches the body.
    EXPECT_EQ(mServer->Requests().back().Header("Range"), "bytes=" + std::to_string(60000 - 32768) + "-");
    EXPECT_TRUE(ReadWholeFile(mDir.File("cut.zip")) == body);
}

TEST_P(DownloaderTest, RefusedAndUnreachableAnswers)
{
    {
        BackgroundDownloader downloader;
        downloader.StartDownload(Data(mServer->Url("/missing.zip"), mDir.File("m.zip"), "", 100, 0, ""), true);
        // No route exists for /missing.zip, so the server refuses it.
        EXPECT_EQ(WaitDone(downloader), kDownloadFailed); // refused with nothing on disk
    }
    {
        // ClosedLoopbackPort gives a loopback port nothing listens on, so the connection itself
        // fails, with the scheme following the test parameter.
        const std::string url = std::string(GetParam() ? "https" : "http") +
                                "://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/a.zip";
        BackgroundDownloader downloader;
        downloader.StartDownload(Data(url, mDir.File("a.zip"), "", 100, 0, ""), true);
        EXPECT_EQ(WaitDone(downloader), kDownloadInterrupted); // connection failed: retried later
    }
}

TEST_P(DownloaderTest, ListOfThreeWithItemOneFailing)
{
    const std::string a = RandomBytes(40000, 10), b = RandomBytes(50000, 11), c = RandomBytes(60000, 12);
    mServer->AddBody("/a.zip", a);
    mServer->AddBody("/b.pkg", b);
    mServer->AddBody("/c.dmg", c);
    {
        BackgroundDownloader downloader;
        downloader.StartDownloadList(
            {Item("/a.zip", a, 0, "ka"), Item("/b.pkg", b, 0, "kb"), Item("/c.dmg", c, 0, "kc")});
        // The total is summed when the list starts, before the task ends: 40000 + 50000 + 60000 =
        // 150000.
        EXPECT_EQ(downloader.mTotalSize, 150000);
        EXPECT_EQ(WaitDone(downloader), kDownloadComplete);
        EXPECT_EQ(downloader.mCurrentIndex.load(), -1);
        // One digest and one extension are recorded per item, in list order.
        EXPECT_EQ(downloader.mChecksums, (std::vector<std::string>{Md5Of(a), Md5Of(b), Md5Of(c)}));
        EXPECT_EQ(downloader.mExtensions, (std::vector<std::string>{".zip", ".pkg", ".dmg"}));
        EXPECT_EQ(ReadWholeFile(mDir.File("c.dmg")), c);
        EXPECT_EQ(mServer->ConnectionCount(), 1u); // one session for the whole list
    }
    boost::filesystem::remove(mDir.File("a.zip"));
    boost::filesystem::remove(mDir.File("b.pkg"));
    boost::filesystem::remove(mDir.File("c.dmg"));
    mServer->ClearRequests();
    {
        BackgroundDownloader downloader;
        Data bad = Item("/b.pkg", b, 0, "kb");
        bad.mExpectedChecksum = Md5Of("not b");
        downloader.StartDownloadList({Item("/a.zip", a, 0, "ka"), bad, Item("/c.dmg", c, 0, "kc")});
        EXPECT_EQ(WaitDone(downloader), kDownloadFailed);
        // On failure the index stays on the failing item, 1, instead of going back to -1.
        EXPECT_EQ(downloader.mCurrentIndex.load(), 1);
        // Items before the failure are kept, the failing one is removed, and later items are never
        // requested.
        EXPECT_EQ(ReadWholeFile(mDir.File("a.zip")), a);
        EXPECT_FALSE(boost::filesystem::exists(mDir.File("b.pkg")));
        EXPECT_TRUE(mServer->RequestsFor("/c.dmg").empty());
    }
}

TEST_P(DownloaderTest, StopDuringAThrottledDownloadPausesAndResumes)
{
    const std::string body = RandomBytes(400000, 5);
    RouteOptions slow;
    // At 100000 bytes a second the 400000-byte body takes about 4 s, leaving time to stop partway.
    // mFaultTimes limits the fault to one answer, as in the cut tests.
    slow.mBytesPerSecond = 100000;
    slow.mFaultTimes = 1;
    mServer->AddBody("/slow.zip", body, slow);
    BackgroundDownloader downloader;
    downloader.StartDownload(Item("/slow.zip", body), true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits until at least 40000 bytes are on disk, bounded at 20 s.
    while (GetFileSize(mDir.File("slow.zip")) < 40000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Stop(true) returns with the task already ended and the status set to paused.
    downloader.Stop(true);
    EXPECT_FALSE(downloader.IsTaskRunning());
    EXPECT_EQ(downloader.mStatus.load(), kDownloadPaused);
    const std::int64_t kept = GetFileSize(mDir.File("slow.zip"));
    EXPECT_GE(kept, 40000);
    EXPECT_LT(kept, 400000);
    // What is on disk is an exact prefix of the body, with nothing after it.
    EXPECT_EQ(ReadWholeFile(mDir.File("slow.zip")), body.substr(0, static_cast<std::size_t>(kept)));

    // The same downloader (and session) goes on at once: the unread answer is not in the way.
    downloader.StartDownload(Item("/slow.zip", body), true);
    EXPECT_EQ(WaitDone(downloader), kDownloadComplete);
    EXPECT_EQ(ReadWholeFile(mDir.File("slow.zip")), body);
    // Two requests over the whole test: the first download and its resume.
    EXPECT_EQ(mServer->RequestCount(), 2u);
}

TEST_P(DownloaderTest, WholeFileAnsweredToARangeIsWrittenFromZero)
{
    const std::string body = RandomBytes(120000, 6);
    RouteOptions noRanges;
    // The route ignores Range and always answers the whole file.
    noRanges.mSupportRanges = false;
    mServer->AddBody("/f.bin", body, noRanges);
    for (bool withChecksum : {true, false})
    {
        SCOPED_TRACE(withChecksum);
        // 80000 bytes are kept each round; the whole-file answer must be written from 0, not
        // appended at 47232.
        mDir.WriteFile("f.bin", body.substr(0, 80000));
        BackgroundDownloader downloader;
        Data item = Item("/f.bin", body);
        // In the round without a digest, only the way the answer is handled can keep the file
        // right.
        if (!withChecksum)
            item.mExpectedChecksum.clear();
        downloader.StartDownload(item, true);
        EXPECT_EQ(WaitDone(downloader), kDownloadComplete);
        // The request still asks for a range, 80000 - 32768 = 47232, even though the answer
        // ignores it.
        EXPECT_EQ(mServer->Requests().back().Header("Range"), "bytes=" + std::to_string(80000 - 32768) + "-");
        EXPECT_EQ(ReadWholeFile(mDir.File("f.bin")), body);
    }
}

TEST_P(DownloaderTest, UnknownLengthIsNotMeasuredAndEndsAtTheEndOfTheStream)
{
    // 9 * 8192 = 73728 is a multiple of 8192 and 70001 is not, so the stream ends both on and off
    // such a boundary.
    for (std::size_t size : {std::size_t(9 * 8192), std::size_t(70001)})
    {
        SCOPED_TRACE(size);
        const std::string body = RandomBytes(size, 7);
        RouteOptions options;
        options.mNoContentLength = true;
        mServer->AddBody("/stream.bin", body, options);
        BackgroundDownloader downloader;
        // Each size starts with no file, so its first download is whole.
        boost::filesystem::remove(mDir.File("stream.bin"));
        downloader.StartDownload(Item("/stream.bin", body), true);
        EXPECT_EQ(WaitDone(downloader), kDownloadComplete);
        EXPECT_EQ(ReadWholeFile(mDir.File("stream.bin")), body);

        // Resumed, still without a length.
        mDir.WriteFile("stream.bin", body.substr(0, 40000));
        downloader.StartDownload(Item("/stream.bin", body), true);
        EXPECT_EQ(WaitDone(downloader), kDownloadComplete);
        EXPECT_EQ(mServer->Requests().back().Header("Range"), "bytes=" + std::to_string(40000 - 32768) + "-");
        EXPECT_EQ(ReadWholeFile(mDir.File("stream.bin")), body);
    }
}

TEST_P(DownloaderTest, CredentialsNeverReachTheLog)
{
    LogCapture log("download debug\nweb debug\n");
    const std::string body = RandomBytes(10000, 8);
    RouteOptions options;
    options.mUser = "carol";
    options.mPassword = "hunter2-secret";
    mServer->AddBody("/p.zip", body, options);
    const std::string base = mServer->BaseUrl();
    // Puts the user information right after the "://" of the base address.
    const std::string url =
        base.substr(0, base.find("://") + 3) + "carol:hunter2-secret@" + base.substr(base.find("://") + 3);
    BackgroundDownloader downloader;
    downloader.StartDownload(Data(url + "/p.zip", mDir.File("p.zip"), Md5Of(body), 10000, 0, ""), true);
    EXPECT_EQ(WaitDone(downloader), kDownloadComplete);
    // And a failing one.
    downloader.StartDownload(Data(url + "/p.zip", mDir.Path() + "/no/such/folder/p.zip", Md5Of(body), 10000, 0, ""),
                             true);
    EXPECT_EQ(WaitDone(downloader), kDownloadFailed);
    // Both starts log the address without its user information, so base plus path matches exactly
    // twice.
    EXPECT_EQ(log.LinesWith("Download start " + base + "/p.zip").size(), 2u);
    // Guards against a capture that caught nothing, which would let the next check pass without
    // meaning anything.
    EXPECT_FALSE(log.Lines().empty());
    EXPECT_TRUE(log.LinesWith("hunter2").empty());
}

// Addresses whose password holds what the URI parser would not take for one, fetched or not:
// the log shows each without its user information.
TEST_P(DownloaderTest, PasswordsOfOddAddressesNeverReachTheLog)
{
    const std::string body = RandomBytes(5000, 9);
    mServer->AddBody("/p.zip", body);
    const std::string base = mServer->BaseUrl();
    const std::string scheme = base.substr(0, base.find("://") + 3);
    const std::string host = base.substr(scheme.size());
    // One case each for a slash, a question mark and a hash in the password, an address with no
    // scheme, two @ signs, and a percent escape; shown is the address as the log must name it.
    const struct
    {
        std::string address;
        std::string shown;
    } cases[] = {
        {scheme + "u:Zq7/pw@" + host + "/p.zip", base + "/p.zip"},
        {scheme + "u:Zq7?pw@" + host + "/p.zip", base + "/p.zip"},
        {scheme + "u:Zq7#pw@" + host + "/p.zip", base + "/p.zip"},
        {"//u:Zq7pw@" + host + "/p.zip", "//" + host + "/p.zip"},
        {scheme + "a@u:Zq7pw@" + host + "/p.zip", base + "/p.zip"},
        {scheme + "u:Zq7%2Fpw@" + host + "/p.zip", base + "/p.zip"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.address);
        LogCapture log("download debug\nweb debug\n");
        BackgroundDownloader downloader;
        downloader.StartDownload(Data(c.address, mDir.File("p.zip"), "", 5000, 0, ""), true);
        // The outcome is not checked, only what the log shows.
        WaitDone(downloader);
        EXPECT_EQ(log.LinesWith("Download start " + c.shown).size(), 1u) << ::testing::PrintToString(log.Lines());
        EXPECT_TRUE(log.LinesWith("Zq7").empty()) << ::testing::PrintToString(log.LinesWith("Zq7"));
        // Removes the file so each case starts with nothing kept.
        boost::filesystem::remove(mDir.File("p.zip"));
    }
}

TEST_P(DownloaderTest, AddressIsRequestedAsWritten)
{
    const std::string body = RandomBytes(3000, 10);
    mServer->AddBody("/a/b/Setup.zip", body);
    BackgroundDownloader downloader;
    downloader.StartDownload(
        Data(mServer->Url("/a%2Fb/Setup.zip?sig=%2F%2B"), mDir.File("Setup.zip"), Md5Of(body), 3000, 0, ""), true);
    EXPECT_EQ(WaitDone(downloader), kDownloadComplete);
    ASSERT_EQ(mServer->RequestCount(), 1u);
    EXPECT_EQ(mServer->Requests().back().mUri, "/a%2Fb/Setup.zip?sig=%2F%2B");
}

TEST_P(DownloaderTest, AnswerLargerThanTheExpectedSizeIsCutShortAndRemoved)
{
    LogCapture log("download debug\n");
    const std::string body = RandomBytes(262000, 50);
    struct Case
    {
        const char* name;
        RouteOptions options;
        const char* logged;
    };
    RouteOptions endless;
    // mEndlessTail keeps sending bytes after the body, with no length, so only the expected size
    // can end the read.
    endless.mEndlessTail = RandomBytes(1000, 51);
    RouteOptions announced;
    // Announces a Content-Length 200 million bytes above the real body.
    announced.mContentLengthDelta = 200 * 1000 * 1000;
    const Case cases[] = {
        {"endless body without a length", endless, "passed the expected 262000 bytes"},
        {"Content-Length far above the size", announced, "bytes while 262000 are expected"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        log.Clear();
        mServer->AddBody("/big.dmg", body, c.options);
        BackgroundDownloader downloader;
        // No expected checksum: the size alone must stop it.
        Data item(mServer->Url("/big.dmg"), mDir.File("big.dmg"), "", static_cast<std::int64_t>(body.size()), 0, "");
        downloader.StartDownload(item, true);
        EXPECT_EQ(WaitDone(downloader), kDownloadFailed);
        EXPECT_TRUE(log.Contains(c.logged));
        EXPECT_FALSE(boost::filesystem::exists(mDir.File("big.dmg")));
        // Reading stops within 64 KiB past the expected size, so the failure comes before much
        // more than the body is written.
        EXPECT_LE(downloader.mSize, static_cast<std::int64_t>(body.size()) + 64 * 1024);
    }
}

TEST_P(DownloaderTest, ResumeAnsweredWithAnotherRangeIsNotWrittenAndRestartsFromZero)
{
    const std::string body = RandomBytes(100000, 60);
    struct Case
    {
        const char* name;
        std::int64_t shift;
        std::int64_t totalDelta;
        std::size_t onDisk;
        bool withChecksum;
        int status; // as a refused answer at onDisk - 32768: failed up to 32768, else interrupted
    } cases[] = {
        {"range from an earlier start", -5000, 0, 60000, false, kDownloadFailed},
        {"total that is not the size", 0, 77, 60000, false, kDownloadFailed},
        // Length and total agree with the expected size: only the start tells the range is wrong.
        {"range from a later start", 100, 0, 80000, false, kDownloadInterrupted},
        {"range from a later start, with a checksum", 100, 0, 80000, true, kDownloadInterrupted},
    };
    // Asked at 60000 - 32768 = 27232, the refusal fails; asked at 80000 - 32768 = 47232, it ends
    // interrupted.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = mDir.File("resume.zip");
        // Writes the kept part through a temporary ofstream, which closes at the end of the
        // statement.
        std::ofstream(path, std::ios::binary) << body.substr(0, c.onDisk);
        RouteOptions wrong;
        wrong.mRangeShift = c.shift;
        wrong.mRangeTotalDelta = c.totalDelta;
        // Only the first answer carries the wrong range, so the restart gets a correct whole file.
        wrong.mFaultTimes = 1;
        mServer->AddBody("/resume.zip", body, wrong);
        mServer->ClearRequests();
        BackgroundDownloader downloader;
        // Without an expected checksum a wrong range would pass unnoticed.
        Data item(mServer->Url("/resume.zip"), path, c.withChecksum ? Md5Of(body) : "",
                  static_cast<std::int64_t>(body.size()), static_cast<std::int64_t>(c.onDisk), "");
        downloader.StartDownload(item, true);
        EXPECT_EQ(WaitDone(downloader), c.status);
        // Both statuses remove the file here, unlike the plain refused answer above, which keeps
        // the kept part.
        EXPECT_FALSE(boost::filesystem::exists(path));

        // The next try asks for the whole file.
        item.mStartingPosition = 0;
        downloader.StartDownload(item, true);
        EXPECT_EQ(WaitDone(downloader), kDownloadComplete);
        EXPECT_EQ(ReadWholeFile(path), body);
        const auto requests = mServer->RequestsFor("/resume.zip");
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].Header("Range"), "bytes=" + std::to_string(c.onDisk - 32768) + "-");
        EXPECT_FALSE(requests[1].HasHeader("Range"));
    }
}

// A 206 that does not say which range it holds is no answer to the range asked: its body (here the
// whole file from byte 0) is not written after the kept part, even without a size or a checksum.
TEST_P(DownloaderTest, PartialAnswerWithoutContentRangeIsRefusedAndRestartsFromZero)
{
    const std::string body = RandomBytes(100000, 61);
    const std::string path = mDir.File("norange.zip");
    for (const std::size_t onDisk : {std::size_t(60000), std::size_t(80000)})
    {
        SCOPED_TRACE(onDisk);
        std::ofstream(path, std::ios::binary) << body.substr(0, onDisk);
        RouteOptions bare;
        bare.mStatus = 206;
        bare.mSupportRanges = false; // the whole body, no Content-Range
        mServer->AddBody("/norange.zip", body, bare);
        mServer->ClearRequests();
        BackgroundDownloader downloader;
        // Size 0 and no checksum: nothing but the status and the headers can show the answer does
        // not fit the range asked.
        Data item(mServer->Url("/norange.zip"), path, "", 0, static_cast<std::int64_t>(onDisk), "");
        downloader.StartDownload(item, true);
        // As any refused answer at onDisk - 32768: failed up to 32768 bytes, else interrupted.
        EXPECT_EQ(WaitDone(downloader), onDisk - 32768 <= 32768 ? kDownloadFailed : kDownloadInterrupted);
        EXPECT_FALSE(boost::filesystem::exists(path));
        ASSERT_EQ(mServer->RequestCount(), 1u);
        EXPECT_EQ(mServer->Requests()[0].Header("Range"), "bytes=" + std::to_string(onDisk - 32768) + "-");

        // Replaces the route with a plain one for the restart.
        mServer->AddBody("/norange.zip", body);
        item.mStartingPosition = 0;
        downloader.StartDownload(item, true);
        EXPECT_EQ(WaitDone(downloader), kDownloadComplete);
        EXPECT_TRUE(ReadWholeFile(path) == body);
        EXPECT_FALSE(mServer->Requests().back().HasHeader("Range"));
    }
}

TEST_P(DownloaderTest, TransferBelowTheFloorEndsInterrupted)
{
    LogCapture log("download debug\n");
    RouteOptions trickle;
    trickle.mTrickleBytes = 1;
    trickle.mTrickleIntervalMs = 100; // 10 bytes a second
    const std::string body = RandomBytes(100000, 70);
    mServer->AddBody("/trickle.zip", body, trickle);
    BackgroundDownloader downloader;
    // A window of 1000 ms and a floor of 1024 bytes. The trickle's 10 bytes a second stays far
    // below it, so the end is expected well inside 10 s instead of after the body's 10000 s.
    downloader.SetSlowTransferLimit(std::chrono::milliseconds(1000), 1024);
    const auto started = std::chrono::steady_clock::now();
    downloader.StartDownload(Item("/trickle.zip", body), true);
    EXPECT_EQ(WaitDone(downloader), kDownloadInterrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(log.Contains("Download too slow"));

    // A header sent byte by byte keeps the first read waiting for many seconds: the floor must
    // still end it without a read coming back.
    RouteOptions slowHeader;
    slowHeader.mByteAtATimeMs = 100; // the status line and header fields alone take over 10 s
    mServer->AddBody("/slowheader.zip", body, slowHeader);
    const auto headerStarted = std::chrono::steady_clock::now();
    downloader.StartDownload(Item("/slowheader.zip", body), true);
    EXPECT_EQ(WaitDone(downloader), kDownloadInterrupted);
    // Under 6 s, while sending the header alone takes over 10 s, so the floor has to end the wait
    // without a read returning.
    EXPECT_LT(std::chrono::steady_clock::now() - headerStarted, std::chrono::seconds(6));

    // A transfer above the floor is left alone.
    RouteOptions steady;
    // At 200000 bytes a second the 100000-byte body takes about half a second, well above the
    // floor.
    steady.mBytesPerSecond = 200000;
    mServer->AddBody("/steady.zip", body, steady);
    downloader.StartDownload(Item("/steady.zip", body), true);
    // The same downloader, with its floor still set, runs all three downloads one after another.
    EXPECT_EQ(WaitDone(downloader), kDownloadComplete);
}

TEST_P(DownloaderTest, StopAndDestructionEndTheTaskWithinASecondAgainstATricklingServer)
{
    RouteOptions trickle;
    trickle.mTrickleBytes = 14;
    trickle.mTrickleIntervalMs = 2000; // the next bytes are seconds away
    const std::string body = RandomBytes(100000, 80);
    mServer->AddBody("/trickle.zip", body, trickle);
    // Runs once ending with Stop and once by destroying the downloader.
    for (const bool destroy : {false, true})
    {
        SCOPED_TRACE(destroy ? "destruction" : "stop");
        boost::filesystem::remove(mDir.File("trickle.zip"));
        auto downloader = std::make_unique<BackgroundDownloader>();
        downloader->StartDownload(Item("/trickle.zip", body), true);
        // The first bytes have been read: the task now waits inside the body for the next ones.
        ASSERT_TRUE(WaitForProgress(*downloader));
        const auto started = std::chrono::steady_clock::now();
        if (destroy)
        {
            // reset runs the destructor inside the timed span.
            downloader.reset();
        }
        else
        {
            downloader->Stop(true);
            EXPECT_EQ(downloader->mStatus.load(), kDownloadPaused);
        }
        // Bounded at one second while the next trickle is 2 s away, so the end cannot come from
        // the server's own bytes.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    }
}

TEST_P(DownloaderTest, DestinationThatIsALinkIsRefused)
{
    LogCapture log("download debug\n");
    const std::string body = RandomBytes(5000, 90);
    mServer->AddBody("/Setup.dmg", body);
    TempDir outside("downloader-outside");
    const std::string target = outside.WriteFile("victim", "precious");
    // Start 0 and start 8, the length of the target's content, so a resume would line up with the
    // target's size.
    for (const std::int64_t start : {std::int64_t(0), std::int64_t(8)})
    {
        SCOPED_TRACE(start);
        log.Clear();
        boost::filesystem::remove(mDir.File("Setup.dmg"));
        // The destination is a link to a file in another folder.
        boost::filesystem::create_symlink(target, mDir.File("Setup.dmg"));
        BackgroundDownloader downloader;
        Data item = Item("/Setup.dmg", body, start);
        // Run the task body directly too: a single-file start measures the link's target.
        downloader.Download(item);
        EXPECT_EQ(downloader.mStatus.load(), kDownloadFailed);
        EXPECT_TRUE(log.Contains("is a link"));
        // The target keeps its content, and the link itself stays in place.
        EXPECT_EQ(ReadWholeFile(target), "precious");
        EXPECT_TRUE(boost::filesystem::is_symlink(mDir.File("Setup.dmg")));
    }
    // Both starts are refused before any request is sent.
    EXPECT_TRUE(mServer->Requests().empty());
}

// The file is truncated through the descriptor the download writes to, never through its path: a
// link planted in its place once the file is open leads nowhere.
TEST_P(DownloaderTest, LinkPlantedAfterTheOpenIsNotTruncated)
{
    const std::string body = RandomBytes(120000, 91);
    RouteOptions noRanges;
    // The kept 80000 bytes are asked from 47232, but the whole file answers, which forces a
    // truncate.
    noRanges.mSupportRanges = false; // the whole file comes: the kept part is truncated away
    mServer->AddBody("/Setup.dmg", body, noRanges);
    TempDir outside("downloader-planted");
    const std::string target = outside.WriteFile("victim", "precious");
    const std::string path = mDir.WriteFile("Setup.dmg", body.substr(0, 80000));
    // The request arrives once the destination is open; the answer waits for the observer.
    mServer->SetRequestObserver([&](const testsupport::RecordedRequest&) {
        boost::filesystem::remove(path);
        boost::filesystem::create_symlink(target, path);
    });
    BackgroundDownloader downloader;
    downloader.StartDownload(Item("/Setup.dmg", body), true);
    WaitDone(downloader);
    // Cleared while the path and target captured by reference are still alive.
    mServer->SetRequestObserver(nullptr);
    EXPECT_EQ(mServer->Requests().at(0).Header("Range"), "bytes=" + std::to_string(80000 - 32768) + "-");
    EXPECT_EQ(ReadWholeFile(target), "precious");
    // Whatever status results, it is not complete, and the target is untouched.
    EXPECT_NE(downloader.mStatus.load(), kDownloadComplete);
}

// Runs every fixture test twice, with the parameter mapped to an Http or Https suffix in the test
// names.
INSTANTIATE_TEST_SUITE_P(Schemes, DownloaderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Https" : "Http"; });

// The list's total of sizes that no file can have (the largest signed size each) stays the largest
// signed size instead of running past it.
TEST(BackgroundDownloader, TotalOfSizesThatNoFileCanHaveStaysTheLargest)
{
    TempDir dir("downloader-total");
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    BackgroundDownloader downloader;
    // ftp: the task fetches nothing, so only the list's sum is looked at.
    downloader.StartDownloadList({Data("ftp://127.0.0.1/a.zip", dir.File("a.zip"), "", kLargest, 0, "a"),
                                  Data("ftp://127.0.0.1/b.zip", dir.File("b.zip"), "", kLargest, 0, "b"),
                                  Data("ftp://127.0.0.1/c.zip", dir.File("c.zip"), "", 10, 0, "c")});
    // kLargest + kLargest would overflow std::int64_t, which is undefined for signed integers; the
    // total is expected to stay at kLargest, and the further 10 does not wrap it either.
    EXPECT_EQ(downloader.mTotalSize, kLargest);
    // Waits so the task ends before the downloader and the folder are destroyed.
    WaitDone(downloader);
}

TEST(BackgroundDownloader, SkipListEmptyListAndFtp)
{
    TestServer server;
    TempDir dir("downloader-skip");
    const std::string a = RandomBytes(1000, 20), b = RandomBytes(2000, 21);
    server.AddBody("/a", a);
    server.AddBody("/b", b);
    Data itemA(server.Url("/a"), dir.File("a"), Md5Of(a), 1000, 0, "ka");
    Data itemB(server.Url("/b"), dir.File("b"), Md5Of(b), 2000, 0, "kb");

    BackgroundDownloader downloader;
    downloader.StartDownloadList({});
    // An empty list starts no task, so the future stays invalid.
    EXPECT_FALSE(downloader.mFuture.valid());
    EXPECT_EQ(downloader.mCurrentIndex.load(), -1);

    downloader.AddSkippedKey("ka");
    downloader.StartDownloadList({itemA, itemB});
    // The start uses up the skipped keys, leaving the set empty.
    EXPECT_TRUE(downloader.mSkippedKeys.empty());
    ASSERT_EQ(downloader.mDownloadList.size(), 1u);
    EXPECT_EQ(downloader.mDownloadList[0].mItemKey, "kb");
    EXPECT_EQ(downloader.mTotalSize, 2000);
    // mChecksums keeps a slot for each item given, skipped ones included, while the list keeps
    // only the rest.
    EXPECT_EQ(downloader.mChecksums.size(), 2u);
    EXPECT_EQ(WaitDone(downloader), kDownloadComplete);
    EXPECT_TRUE(server.RequestsFor("/a").empty());
    EXPECT_EQ(ReadWholeFile(dir.File("b")), b);

    // Every item skipped: nothing is fetched, nothing escapes the task.
    server.ClearRequests();
    // Keys are added again because the previous start used them up.
    downloader.AddSkippedKey("ka");
    downloader.AddSkippedKey("kb");
    downloader.StartDownloadList({itemA, itemB});
    EXPECT_TRUE(downloader.mDownloadList.empty());
    EXPECT_EQ(WaitDone(downloader), kDownloadComplete);
    EXPECT_EQ(downloader.mCurrentIndex.load(), -1);
    EXPECT_EQ(server.RequestCount(), 0u);

    // An address that is neither http nor https ends failed at once, named in the log without
    // its credentials.
    for (const char* url : {"ftp://127.0.0.1/x", "FTP://127.0.0.1/x", "fTp://user:pw@127.0.0.1/x", "file:///etc/hosts"})
    {
        SCOPED_TRACE(url);
        LogCapture log("download debug\n");
        downloader.StartDownload(Data(url, dir.File("x"), "", 10, 0, ""), true);
        EXPECT_EQ(WaitDone(downloader), kDownloadFailed);
        // The log is compared with StripUserInfo's own result, so the check needs only that the
        // log names the address as that function gives it.
        const std::string stripped = Velmora::UpdateManager::StripUserInfo(url);
        EXPECT_TRUE(log.Contains("Download refused: unsupported address " + stripped));
        EXPECT_FALSE(log.Contains("pw@"));
        // Refused before any file is created.
        EXPECT_FALSE(boost::filesystem::exists(dir.File("x")));
    }
    EXPECT_EQ(server.RequestCount(), 0u);
}

// A certificate for another name ends the download before its request, on the loopback host by
// name and by address alike; the right certificate is taken on both.
TEST(BackgroundDownloader, CertificateOfAnotherNameIsRefusedOnLoopback)
{
    // Called here as well, because this TEST is outside the fixture's suite setup.
    TestCA::SetUpTrustedClient();
    TempDir dir("downloader-names");
    const std::string body = RandomBytes(40000, 14);
    // Each case pairs a server certificate with whether it must be accepted.
    for (const auto& c : TestCA::Trusted().LoopbackCases())
    {
        TestServer server(c.mCertificate);
        server.AddBody("/Setup.zip", body);
        // Both the address and the name of the loopback host are checked against the certificate.
        for (const std::string host : {"127.0.0.1", "localhost"})
        {
            SCOPED_TRACE(std::string(c.mName) + " on " + host);
            server.ClearRequests();
            boost::filesystem::remove(dir.File("Setup.zip"));
            LogCapture log("web error\n");
            BackgroundDownloader downloader;
            downloader.StartDownload(Data("https://" + host + ":" + std::to_string(server.Port()) + "/Setup.zip",
                                          dir.File("Setup.zip"), Md5Of(body), 40000, 0, ""),
                                     true);
            if (c.mAccepted)
            {
                EXPECT_EQ(WaitDone(downloader), kDownloadComplete);
                EXPECT_TRUE(ReadWholeFile(dir.File("Setup.zip")) == body);
            }
            else
            {
                EXPECT_EQ(WaitDone(downloader), kDownloadInterrupted);
                // GetFileSize answers 0 for a missing path too, as checked further down, so this
                // allows an empty file or none.
                EXPECT_EQ(GetFileSize(dir.File("Setup.zip")), 0);
                // Refused during the handshake, before any request line reaches the server.
                EXPECT_EQ(server.RequestCount(), 0u);
                EXPECT_TRUE(log.Contains("Unacceptable certificate from " + host));
            }
        }
    }
}

TEST(BackgroundDownloader, AddressWithoutSchemeIsFetchedOverHttp)
{
    TestServer server;
    TempDir dir("downloader-noscheme");
    server.AddBody("/a.zip", "no scheme");
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());
    // A host with a port, a name with a port, and a scheme-relative address.
    for (const std::string& url :
         {host + "/a.zip", "localhost:" + std::to_string(server.Port()) + "/a.zip", "//" + host + "/a.zip"})
    {
        SCOPED_TRACE(url);
        BackgroundDownloader downloader;
        boost::filesystem::remove(dir.File("a.zip"));
        // 9 is the length of the body "no scheme".
        downloader.StartDownload(Data(url, dir.File("a.zip"), Md5Of("no scheme"), 9, 0, ""), true);
        EXPECT_EQ(WaitDone(downloader), kDownloadComplete);
        EXPECT_EQ(ReadWholeFile(dir.File("a.zip")), "no scheme");
    }
    // A host name with a path and no port has no ":" at all: it must still become http://<host>/...
    // (port 80 on the loopback; whatever answers there, the request line shows the address was read).
    LogCapture log("web info\n");
    BackgroundDownloader downloader;
    downloader.StartDownload(Data("localhost/bare.zip", dir.File("b.zip"), "", 9, 0, ""), true);
    WaitDone(downloader);
    // Only the logged request URI is checked, since the outcome depends on whatever listens on
    // port 80.
    EXPECT_TRUE(log.Contains("Request URI: /bare.zip"));
}

TEST(BackgroundDownloader, DestinationThatIsAFolderFailsWithoutThrowing)
{
    TestServer server;
    TempDir dir("downloader-folder");
    server.AddBody("/a", "abc");
    const std::string folder = dir.MakeDir("dest");
    {
        BackgroundDownloader downloader;
        downloader.StartDownloadList({Data(server.Url("/a"), folder, "", 3, 0, "")});
        EXPECT_EQ(WaitDone(downloader), kDownloadFailed);
        // The folder is neither removed nor replaced.
        EXPECT_TRUE(boost::filesystem::is_directory(folder));
        // A new start and the destructor after a failed task throw nothing.
        EXPECT_NO_THROW(downloader.StartDownload(Data(server.Url("/a"), folder, "", 3, 0, ""), true));
        EXPECT_EQ(WaitDone(downloader), kDownloadFailed);
    }
    // The folder is refused before any request is sent, in both starts.
    EXPECT_EQ(server.RequestCount(), 0u);
}

namespace {

// Throws a non-standard exception from inside the task's first log line.
class ThrowingListener : public ILogListener
{
public:
    // Throws an int, not a type derived from std::exception, so only a catch-all inside the task
    // can turn it into a failed status.
    void OnLogLine(const std::string& line) override
    {
        if (line.find("Download start ") != std::string::npos)
            throw 42;
    }
};

} // namespace

TEST(BackgroundDownloader, ExceptionInsideTheTaskEndsFailedAndIsNotRethrown)
{
    TestServer server;
    TempDir dir("downloader-throw");
    server.AddBody("/a", "abc");
    LogCapture log("download notice\n");
    ThrowingListener listener;
    // Installs the throwing listener in place of the capture until the end of the test.
    CLog::GetInstance()->SetListener(&listener);
    {
        BackgroundDownloader downloader;
        downloader.StartDownload(Data(server.Url("/a"), dir.File("a"), "", 3, 0, ""), true);
        EXPECT_EQ(WaitDone(downloader), kDownloadFailed);
        EXPECT_NO_THROW(downloader.StartDownloadList({Data(server.Url("/a"), dir.File("a"), "", 3, 0, "")}));
        EXPECT_EQ(WaitDone(downloader), kDownloadFailed);
        // Started and left running into the destructor.
        downloader.StartDownload(Data(server.Url("/a"), dir.File("a"), "", 3, 0, ""), true);
        // The destructor waits for a task that threw, without rethrowing.
    }
    // Restores the capture before the local listener goes out of scope, so no listener that no
    // longer exists stays installed.
    CLog::GetInstance()->SetListener(&log);
    // Each task throws at its first log line, before any request.
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(BackgroundDownloader, DestructorStopsARunningTask)
{
    TestServer server;
    TempDir dir("downloader-dtor");
    RouteOptions slow;
    slow.mBytesPerSecond = 50000;
    // 1000000 bytes at 50000 a second take 20 s.
    server.AddBody("/slow", RandomBytes(1000000, 30), slow);
    std::chrono::steady_clock::time_point started;
    {
        BackgroundDownloader downloader;
        // The transfer takes 20 s: the destructor must not wait for its end.
        downloader.StartDownload(Data(server.Url("/slow"), dir.File("slow"), "", 1000000, 0, ""), true);
        ASSERT_TRUE(WaitForProgress(downloader));
        started = std::chrono::steady_clock::now();
    }
    // Measured from after progress was seen, across the destructor only.
    EXPECT_LT(MillisecondsSince(started), 1000);
    // What had arrived is on disk.
    EXPECT_GT(GetFileSize(dir.File("slow")), 0);
}

TEST(FileChecks, SizeAndChecksumOfMissingAndFolderPaths)
{
    TempDir dir("filechecks");
    EXPECT_EQ(GetFileSize(dir.File("missing")), 0);
    // A folder also gives size 0.
    EXPECT_EQ(GetFileSize(dir.Path()), 0);
    EXPECT_EQ(ComputeFileChecksum(dir.File("missing")), "");
    // A size that is not a multiple of 8192.
    const std::string body = RandomBytes(3 * 8192 + 5, 40);
    const std::string path = dir.WriteFile("f", body);
    EXPECT_EQ(GetFileSize(path), static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(ComputeFileChecksum(path), Md5Of(body));
}

TEST(BackgroundDownloader, FailedWriteEndsTheItem)
{
    // A file size limit stands in for a full disk: writes past it fail.
    TestServer server;
    TempDir dir("downloader-full");
    RouteOptions endless;
    endless.mEndlessTail = RandomBytes(4096, 100);
    server.AddBody("/endless", "", endless);
    LogCapture log("download debug\n");

    // RLIMIT_FSIZE is cut to 512 KiB and SIGXFSZ ignored, so a write past the limit fails with an
    // error instead of killing the test process.
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 512 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    int status = -1;
    {
        BackgroundDownloader downloader;
        // Size 0 and no checksum, so nothing but the failed write ends the endless body.
        downloader.StartDownload(Data(server.Url("/endless"), dir.File("endless"), "", 0, 0, ""), true);
        const bool ended = downloader.mFuture.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        ::setrlimit(RLIMIT_FSIZE, &saved);
        // The limit and the signal are restored as soon as the wait ends, before any check runs.
        std::signal(SIGXFSZ, previous);
        EXPECT_TRUE(ended);
        status = downloader.mStatus.load();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(status, kDownloadInterrupted); // more than 32768 bytes were written: resumable
    EXPECT_TRUE(log.Contains("failed (size: "));
    // Nothing past the limit reached the file.
    EXPECT_LE(GetFileSize(dir.File("endless")), 512 * 1024);
}

// A handshake that never ends (trickling, or a plain-HTTP listener behind an https:// address)
// is ended by the slow-transfer floor, a stop and the destructor as a body is.
TEST(BackgroundDownloader, HandshakeThatNeverEndsIsEndedByTheFloorAStopAndTheDestructor)
{
    TestCA::SetUpTrustedClient();
    using testsupport::ConnectionFault;
    TempDir dir("downloader-handshake");
    enum class Ender
    {
        kFloor,
        kStop,
        kDestructor,
    };
    // A 2000 ms window with a floor of 1024 bytes.
    const auto window = std::chrono::milliseconds(2000);
    const struct
    {
        Ender ender;
        const char* name;
    } enders[] = {{Ender::kFloor, "floor"}, {Ender::kStop, "stop"}, {Ender::kDestructor, "destructor"}};
    // Each connection fault is crossed with each of the three ways to end.
    for (const ConnectionFault fault : testsupport::kConnectionFaults)
        for (const auto& e : enders)
        {
            SCOPED_TRACE(std::string(testsupport::ConnectionFaultName(fault)) + ", " + e.name);
            const Ender ender = e.ender;
            TestServer server(fault);
            auto downloader = std::make_unique<BackgroundDownloader>();
            downloader->SetSlowTransferLimit(window, 1024);
            const auto started = std::chrono::steady_clock::now();
            downloader->StartDownload(Data(server.Url("/a.zip"), dir.File("a.zip"), "", 1000, 0, ""), true);
            if (ender == Ender::kFloor)
            {
                EXPECT_EQ(WaitDone(*downloader), kDownloadInterrupted);
                // The floor must end the handshake within the window plus one second.
                EXPECT_LT(MillisecondsSince(started), window.count() + 1000);
                continue;
            }
            // Waits up to 10 s until the client is inside the handshake, so the stop or the
            // destructor hits it there.
            ASSERT_TRUE(server.WaitInsideHandshake(10000));
            const auto stopped = std::chrono::steady_clock::now();
            if (ender == Ender::kStop)
            {
                downloader->Stop(true);
                EXPECT_FALSE(downloader->IsTaskRunning());
                EXPECT_EQ(downloader->mStatus.load(), kDownloadPaused);
            }
            else
            {
                downloader.reset();
            }
            // The stop or the destructor returns within a second of being called.
            EXPECT_LT(MillisecondsSince(stopped), 1000);
        }
}

namespace {

using Velmora::UpdateManager::FileWriteBuffer;

// What a step of a FileWriteBuffer case does.
enum class Step
{
    kWrite,    // mBytes at the put position, in pieces of 8192 bytes
    kSeek,     // the put position to mAt
    kTruncate, // FileWriteBuffer::Truncate
    kShrink,   // another hand cuts the file to mAt bytes
    kLimit,    // writes past mAt bytes fail from now on (the file size limit stands in for a full disk)
};

// One step of a case: mAt is the seek position, the shrink size or the limit, and mBytes the bytes
// of a write; each step reads only the fields it needs.
struct BufferStep
{
    Step mStep;
    std::int64_t mAt;
    std::string mBytes;
};

} // namespace

// The streamed checksum is the MD5 of the file as it ends up on disk, or empty (the caller then
// reads the file back); never the digest of anything else.
TEST(FileWriteBuffer, StreamedChecksumIsTheFilesOrEmpty)
{
    TempDir dir("filewritebuffer");
    const std::string kept = RandomBytes(100000, 110);
    const std::string fresh = RandomBytes(300000, 111);
    // Seek 67232 is where a resume of the 100000 kept bytes would start, 100000 - 32768. A digest
    // is expected only when every byte hashed is the file's final byte at that place.
    struct Case
    {
        const char* name;
        bool existing; // the file holds kept before the open
        std::vector<BufferStep> steps;
        bool streamed; // false: the checksum must be empty
    } cases[] = {
        {"new file written whole", false, {{Step::kWrite, 0, fresh}}, true},
        {"resume: kept part, then the rest",
         true,
         {{Step::kSeek, 67232, ""}, {Step::kWrite, 0, fresh.substr(0, 40000)}},
         true},
        {"resume ending inside the kept part: the tail is read at the end",
         true,
         {{Step::kSeek, 10000, ""}, {Step::kWrite, 0, fresh.substr(0, 5000)}},
         true},
        {"seek back without writing", false, {{Step::kWrite, 0, fresh}, {Step::kSeek, 1000, ""}}, true},
        {"whole file after a resume: truncated, then written from 0",
         true,
         {{Step::kSeek, 67232, ""}, {Step::kTruncate, 0, ""}, {Step::kSeek, 0, ""}, {Step::kWrite, 0, fresh}},
         true},
        {"write over bytes already hashed",
         false,
         {{Step::kWrite, 0, fresh}, {Step::kSeek, 1000, ""}, {Step::kWrite, 0, "changed"}},
         false},
        {"seek back over bytes still buffered, then write",
         false,
         {{Step::kWrite, 0, fresh.substr(0, 100)}, {Step::kSeek, 50, ""}, {Step::kWrite, 0, "changed"}},
         false},
        {"file shrunk under the kept part before the writes",
         true,
         {{Step::kShrink, 50000, ""}, {Step::kSeek, 67232, ""}, {Step::kWrite, 0, fresh.substr(0, 40000)}},
         false},
        {"file shrunk after its bytes were hashed",
         false,
         {{Step::kWrite, 0, fresh}, {Step::kShrink, 100000, ""}},
         false},
        {"failed write", false, {{Step::kLimit, 150000, ""}, {Step::kWrite, 0, fresh}}, false},
    };
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignoring SIGXFSZ turns a write past the limit into a failed write for the kLimit case.
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("f.bin");
        // Each case starts with no file, or with the 100000 kept bytes.
        boost::filesystem::remove(path);
        if (c.existing)
            dir.WriteFile("f.bin", kept);
        std::string checksum;
        {
            // A small buffer: the steps cross many drains and both buffers.
            FileWriteBuffer buffer(16 * 1024);
            // The buffer is a streambuf, so seekp and flush reach it through the stream.
            std::ostream out(&buffer);
            ASSERT_TRUE(buffer.Open(path));
            for (const BufferStep& step : c.steps)
            {
                switch (step.mStep)
                {
                case Step::kWrite:
                    // Pieces of at most 8192 bytes; the last one holds the remainder.
                    for (std::size_t at = 0; at < step.mBytes.size(); at += 8192)
                        out.write(step.mBytes.data() + at,
                                  static_cast<std::streamsize>(std::min<std::size_t>(8192, step.mBytes.size() - at)));
                    break;
                case Step::kSeek:
                    out.seekp(step.mAt);
                    break;
                case Step::kTruncate:
                    // Flushes buffered bytes to the file before the cut, so they are not written
                    // after it.
                    out.flush();
                    EXPECT_TRUE(buffer.Truncate());
                    break;
                case Step::kShrink:
                    out.flush();
                    // ::truncate on the path changes the file behind the buffer, as another
                    // process would.
                    ASSERT_EQ(::truncate(path.c_str(), step.mAt), 0);
                    break;
                case Step::kLimit: {
                    struct rlimit small = saved;
                    small.rlim_cur = static_cast<rlim_t>(step.mAt);
                    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
                    break;
                }
                }
            }
            out.flush();
            // The digest is taken before Close.
            checksum = buffer.Checksum();
            buffer.Close();
        }
        // The limit is restored before the file is read back.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        if (c.streamed)
            EXPECT_EQ(checksum, Md5Of(ReadWholeFile(path)));
        else
            EXPECT_EQ(checksum, "");
    }
    std::signal(SIGXFSZ, previous);
}

// The file is opened and truncated without ever following a link at its path.
TEST(FileWriteBuffer, LinkAtThePathIsNeverFollowed)
{
    TempDir dir("filewritebuffer-link");
    TempDir outside("filewritebuffer-outside");
    const std::string target = outside.WriteFile("victim", "precious");
    const std::string path = dir.File("f.bin");
    {
        boost::filesystem::create_symlink(target, path);
        FileWriteBuffer buffer(4096);
        // Cleared so the check sees the errno that Open itself set.
        errno = 0;
        EXPECT_FALSE(buffer.Open(path));
        // ELOOP is the errno open gives for a final symbolic link under O_NOFOLLOW, and it is what
        // the check expects.
        EXPECT_EQ(errno, ELOOP);
        std::ostream out(&buffer);
        out << "written";
        out.flush();
        // With no file open, the write fails and the stream is no longer good.
        EXPECT_FALSE(out.good());
        // Truncate fails too, with nothing open.
        EXPECT_FALSE(buffer.Truncate());
    }
    EXPECT_EQ(ReadWholeFile(target), "precious");
    boost::filesystem::remove(path);
    {
        // A link that takes the place of the open file.
        dir.WriteFile("f.bin", "old content");
        FileWriteBuffer buffer(4096);
        ASSERT_TRUE(buffer.Open(path));
        // The path is replaced by a link after the open; Truncate and the writes must still reach
        // the open file, which is no longer at that path.
        boost::filesystem::remove(path);
        boost::filesystem::create_symlink(target, path);
        EXPECT_TRUE(buffer.Truncate());
        std::ostream out(&buffer);
        out << "new";
        out.flush();
        EXPECT_TRUE(buffer.Close());
    }
    // The target is unchanged after both the refused open and the replaced path.
    EXPECT_EQ(ReadWholeFile(target), "precious");
}
