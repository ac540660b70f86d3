/*
 * Tests ReadSmallFile, which reads a whole file named by a path into a string when it is a regular
 * file within a byte bound. Otherwise it reports a SmallFileStatus and leaves the text empty.
 * Cases cover plain and binary content, links, directories, devices, sockets, FIFOs, oversize and
 * sparse files, a /proc file larger than its reported size, and a path replaced while it is read.
 * Read wraps each call, and Fifo with CallWithoutWaitingOn from the test support keeps a read that
 * would block from hanging the test.
 */
#include "basictools/SmallFile.h"

#include "support/SpecialFiles.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace {

using testsupport::Fifo;
using testsupport::TempDir;
using Velmora::kMaxSmallFileSize;
using Velmora::ReadSmallFile;
using Velmora::SmallFileStatus;

// The default bound for Read; it also appears in the message checked by StatusesAreDescribed.
const std::size_t kBound = 4096;

struct Outcome
{
    SmallFileStatus mStatus;
    std::string mText;
};

Outcome Read(const std::string& path, std::size_t bound = kBound)
{
    // The text is pre-filled so any refusal that fails to clear it shows up, since every refusal
    // case expects an empty text.
    Outcome outcome{SmallFileStatus::kReadError, "not emptied"};
    outcome.mStatus = ReadSmallFile(path, bound, outcome.mText);
    return outcome;
}

TEST(SmallFile, RegularFilesAreReadWhole)
{
    TempDir dir;
    // The length argument keeps the embedded null; without it the literal would end after "a".
    const std::string binary("a\0b\r\n\xff", 6);
    const struct
    {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"binary", binary},
        {"at the bound", std::string(kBound, 'x')},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.name);
        const Outcome outcome = Read(dir.WriteFile(item.name, item.content));
        EXPECT_EQ(outcome.mStatus, SmallFileStatus::kRead);
        EXPECT_EQ(outcome.mText, item.content);
    }
    // Through a link, as any reader of a path.
    ASSERT_EQ(0, ::symlink(dir.File("binary").c_str(), dir.File("link").c_str()));
    EXPECT_EQ(Read(dir.File("link")).mText, binary);
}

TEST(SmallFile, WhatIsNoRegularFileIsRefusedUnread)
{
    TempDir dir;
    dir.MakeDir("folder");
    dir.WriteFile("file", "x");
    // A link to a device that never ends must be refused as not regular rather than read.
    ASSERT_EQ(0, ::symlink("/dev/zero", dir.File("zero").c_str()));
    // A dangling link reports kMissing, just like a path that does not exist.
    ASSERT_EQ(0, ::symlink(dir.File("missing").c_str(), dir.File("dangling").c_str()));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir.File("socket");
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socketPath.c_str());
    // bind creates a socket node at the path; the length check first keeps the strcpy within
    // sun_path.
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));

    const struct
    {
        std::string path;
        SmallFileStatus status;
    } cases[] = {
        {dir.File("missing"), SmallFileStatus::kMissing},
        {dir.File("dangling"), SmallFileStatus::kMissing},
        {dir.File("file/below"), SmallFileStatus::kMissing}, // a file where a folder is needed
        {dir.File("folder"), SmallFileStatus::kNotRegular},
        {dir.File("zero"), SmallFileStatus::kNotRegular},
        {"/dev/null", SmallFileStatus::kNotRegular},
        {socketPath, SmallFileStatus::kCannotOpen}, // a socket cannot be opened as a file
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.path);
        const Outcome outcome = Read(item.path);
        EXPECT_EQ(outcome.mStatus, item.status);
        EXPECT_EQ(outcome.mText, "");
    }
    ::close(listener);
}

TEST(SmallFile, AFifoIsRefusedWithoutWaitingForItsOtherEnd)
{
    TempDir dir;
    // Covers a FIFO with no writer, where opening for reading would wait, and one with a writer
    // that writes nothing, where reading would wait.
    for (const Fifo::Writer writer : {Fifo::Writer::kNone, Fifo::Writer::kHeld})
    {
        SCOPED_TRACE(writer == Fifo::Writer::kNone ? "no writer" : "a writer that writes nothing");
        Fifo fifo(dir.File("fifo"), writer);
        ASSERT_EQ(0, ::symlink(fifo.Path().c_str(), dir.File("link").c_str()));
        for (const std::string& path : {fifo.Path(), dir.File("link")})
        {
            const Outcome outcome = testsupport::CallWithoutWaitingOn(fifo, [&] { return Read(path); });
            EXPECT_EQ(outcome.mStatus, SmallFileStatus::kNotRegular) << path;
            EXPECT_EQ(outcome.mText, "");
        }
        ::unlink(dir.File("link").c_str());
    }
}

TEST(SmallFile, AFileLargerThanTheBoundIsRefusedBeforeItIsRead)
{
    TempDir dir;
    // One byte over the bound, 4097, is refused.
    EXPECT_EQ(Read(dir.WriteFile("over", std::string(kBound + 1, 'x'))).mStatus, SmallFileStatus::kTooLarge);
    // Its apparent size counts, not what it holds on disk: a gigabyte of nothing is not read.
    testsupport::MakeSparseFile(dir.File("sparse"), 1ull << 30);
    const Outcome outcome = Read(dir.File("sparse"), kMaxSmallFileSize);
    EXPECT_EQ(outcome.mStatus, SmallFileStatus::kTooLarge);
    EXPECT_EQ(outcome.mText.size(), 0u);
    // At exactly kMaxSmallFileSize the sparse file is read in full as null bytes, so that size is
    // within the bound.
    testsupport::MakeSparseFile(dir.File("sparse"), kMaxSmallFileSize);
    EXPECT_EQ(Read(dir.File("sparse"), kMaxSmallFileSize).mText, std::string(kMaxSmallFileSize, '\0'));
}

TEST(SmallFile, NothingPastTheSizeTheFileHadWhenOpenedIsRead)
{
    // A file of the process table holds more than its apparent size of 0, as a file that grows while
    // it is read holds more than it had: the read takes one byte past that size, then refuses it.
    struct stat info;
    // This test relies on /proc/self/status reporting size 0.
    ASSERT_EQ(0, ::stat("/proc/self/status", &info));
    ASSERT_EQ(0, info.st_size);
    const Outcome outcome = Read("/proc/self/status", kMaxSmallFileSize);
    EXPECT_EQ(outcome.mStatus, SmallFileStatus::kChanged);
    EXPECT_EQ(outcome.mText, "");
}

TEST(SmallFile, APathSwappedWhileItIsReadGivesTheWholeFileOrARefusal)
{
    // Another process renames a FIFO, a link to /dev/zero, a sparse gigabyte and a file in turn over
    // the path: whichever a read meets, it is judged on what it opened, and none waits.
    TempDir dir;
    const std::string path = dir.WriteFile("Info.plist", "<plist/>");
    Fifo fifo(dir.File("fifo"));
    testsupport::MakeSparseFile(dir.File("sparse"), 1ull << 30);
    std::atomic<bool> stop{false};
    // Each round builds one kind of file under "next" and renames it over the path. In turn these
    // are a regular file, a hard link to the FIFO, a symlink to /dev/zero and a hard link to the
    // sparse file. rename replaces the path in one step, so the path is never missing.
    std::thread swapper([&] {
        const std::string next = dir.File("next");
        for (unsigned round = 0; !stop; ++round)
        {
            ::unlink(next.c_str());
            if (round % 4 == 0)
                std::ofstream(next) << "<plist/>";
            else if (round % 4 == 1)
                ::link(fifo.Path().c_str(), next.c_str());
            else if (round % 4 == 2)
                ::symlink("/dev/zero", next.c_str());
            else
                ::link(dir.File("sparse").c_str(), next.c_str());
            ::rename(next.c_str(), path.c_str());
        }
    });
    std::map<SmallFileStatus, int> seen;
    int wrong = 0;
    testsupport::CallWithoutWaitingOn(fifo, [&] {
        // At least 20,000, and until each kind has been met a few times: reads that met none of them
        // decide nothing.
        const auto met = [&] {
            return seen[SmallFileStatus::kRead] >= 10 && seen[SmallFileStatus::kNotRegular] >= 10 &&
                   seen[SmallFileStatus::kTooLarge] >= 10;
        };
        // At most a million reads; after 20,000 the loop stops as soon as each expected status has
        // been seen ten times.
        for (int i = 0; i < 1000000 && (i < 20000 || !met()); ++i)
        {
            const Outcome outcome = Read(path, kMaxSmallFileSize);
            ++seen[outcome.mStatus];
            // A read is wrong when kRead gives any text other than "<plist/>", or when a refusal
            // leaves text behind.
            if (outcome.mStatus == SmallFileStatus::kRead ? outcome.mText != "<plist/>" : !outcome.mText.empty())
                ++wrong;
        }
        return 0;
    });
    stop = true;
    swapper.join();
    EXPECT_EQ(wrong, 0) << "reads that gave what the file does not hold";
    EXPECT_GE(seen[SmallFileStatus::kRead], 10);
    EXPECT_GE(seen[SmallFileStatus::kNotRegular], 10);
    EXPECT_GE(seen[SmallFileStatus::kTooLarge], 10);
    // Any other status, such as kChanged or kMissing, fails, so each read must see one complete
    // file.
    for (const auto& [status, count] : seen)
    {
        EXPECT_TRUE(status == SmallFileStatus::kRead || status == SmallFileStatus::kNotRegular ||
                    status == SmallFileStatus::kTooLarge)
            << static_cast<int>(status) << " seen " << count << " times";
    }
}

TEST(SmallFile, StatusesAreDescribed)
{
    // The bound given is written into the kTooLarge message.
    EXPECT_EQ(Velmora::DescribeSmallFileStatus(SmallFileStatus::kNotRegular, kBound), "is not a regular file");
    EXPECT_EQ(Velmora::DescribeSmallFileStatus(SmallFileStatus::kTooLarge, kBound), "is larger than 4096 bytes");
    EXPECT_EQ(Velmora::DescribeSmallFileStatus(SmallFileStatus::kChanged, kBound), "changed while it was read");
}

} // namespace
