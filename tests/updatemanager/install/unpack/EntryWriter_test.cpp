// The writing side of the unpack where the ground is hard: file systems without renameat2's flags,
// folders closed to their owner (as a user who is not root), and unpacks killed half-way.

#include "basictools/StringTools.h"
#include "platform/Shell.h"
#include "updatemanager/src/install/Installer.h"
#include "updatemanager/src/install/unpack/ZipUnpack.h"

#include "support/LogCapture.h"
#include "support/RandomBytes.h"
#include "support/TempDir.h"
#include "support/ZipFixture.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <poll.h>
#include <string>
#include <vector>

using namespace Velmora::UpdateManager;
using testsupport::TempDir;
using testsupport::ZipEntry;

namespace fs = boost::filesystem;

namespace {

const uid_t kUser = 65534;
using Tree = std::map<std::string, std::string>;

bool Unpack(const std::string& inArchive, const std::string& inTarget)
{
    Installer installer;
    installer.SetUnzipFolder(inTarget);
    return UnzipInstaller(installer, inArchive);
}

// What a step in a child process gave: its exit status (0 true, 1 false, 2 the user could not be
// taken, 128 + N killed by signal N) and the unpack's log lines.
struct ChildResult
{
    int mStatus = -1;
    std::string mLog;
};

// A child tells its parent that it has come to a point, and waits for the answer. Either side
// closing its ends (or ending) lets the other go on, so that neither waits for good.
class Handshake
{
public:
    Handshake()
    {
        if (::pipe(mReady) != 0 || ::pipe(mGo) != 0)
            mReady[0] = mReady[1] = mGo[0] = mGo[1] = -1;
    }
    ~Handshake()
    {
        for (int* fd : {&mReady[0], &mReady[1], &mGo[0], &mGo[1]})
            Close(*fd);
    }
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;

    void InChild()
    {
        Close(mReady[0]);
        Close(mGo[1]);
    }
    void InParent()
    {
        Close(mReady[1]);
        Close(mGo[0]);
    }
    // In the child: tells, and waits for the answer.
    void Tell()
    {
        char byte = 0;
        if (::write(mReady[1], "r", 1) == 1)
            (void)::read(mGo[0], &byte, 1);
    }
    // In the parent: true once the child has told (false when it ended first).
    bool Await()
    {
        char byte = 0;
        return ::read(mReady[0], &byte, 1) == 1;
    }
    void Answer()
    {
        if (mGo[1] >= 0)
            (void)::write(mGo[1], "g", 1);
        Close(mGo[1]);
    }

private:
    static void Close(int& ioFd)
    {
        if (ioFd >= 0)
            ::close(ioFd);
        ioFd = -1;
    }
    int mReady[2];
    int mGo[2];
};

// A step started in a child process, as uid 65534 unless inAsRoot (so that the super-user's
// bypass of permissions cannot hide what a user meets), its log collected, with ioHandshake (when
// given) between it and this process; Wait gives what it ended with.
class StartedChild
{
public:
    StartedChild(const std::function<bool()>& inStep, bool inAsRoot = false, Handshake* ioHandshake = nullptr)
    {
        int out[2];
        if (::pipe(out) != 0)
            return;
        mChild = ::fork();
        if (mChild == 0)
        {
            ::close(out[0]);
            if (ioHandshake)
                ioHandshake->InChild();
            if (!inAsRoot && (::setgid(kUser) != 0 || ::setuid(kUser) != 0))
                ::_exit(2);
            int status = 1;
            {
                testsupport::LogCapture log("install debug\n");
                status = inStep() ? 0 : 1;
                std::string lines;
                for (const std::string& line : log.Lines())
                    lines += line + "\n";
                for (std::size_t done = 0; done < lines.size();)
                {
                    const ssize_t wrote = ::write(out[1], lines.data() + done, lines.size() - done);
                    if (wrote <= 0)
                        break;
                    done += static_cast<std::size_t>(wrote);
                }
            }
            ::_exit(status);
        }
        ::close(out[1]);
        mOut = out[0];
        if (ioHandshake)
            ioHandshake->InParent();
    }
    ~StartedChild() { Wait(); }
    StartedChild(const StartedChild&) = delete;
    StartedChild& operator=(const StartedChild&) = delete;

    bool Started() const { return mChild > 0; }
    pid_t Pid() const { return mChild; }

    const ChildResult& Wait()
    {
        if (mOut >= 0)
        {
            char buffer[4096];
            for (ssize_t got; (got = ::read(mOut, buffer, sizeof buffer)) > 0;)
                mResult.mLog.append(buffer, static_cast<std::size_t>(got));
            ::close(mOut);
            mOut = -1;
        }
        int status = 0;
        if (mChild > 0 && ::waitpid(mChild, &status, 0) == mChild)
            mResult.mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        mChild = -1;
        return mResult;
    }

private:
    pid_t mChild = -1;
    int mOut = -1;
    ChildResult mResult;
};

// Runs the step in a child process (as StartedChild); inMeanwhile runs in this process while the
// child does.
ChildResult InChild(const std::function<bool()>& inStep, bool inAsRoot = false, Handshake* ioHandshake = nullptr,
                    const std::function<void()>& inMeanwhile = nullptr)
{
    StartedChild child(inStep, inAsRoot, ioHandshake);
    if (child.Started() && inMeanwhile)
        inMeanwhile();
    return child.Wait();
}

// Gives the folder and everything below it to the other user.
void GiveToUser(const std::string& inFolder)
{
    ASSERT_EQ(0, ::lchown(inFolder.c_str(), kUser, kUser));
    for (fs::recursive_directory_iterator it(inFolder), end; it != end; ++it)
    {
        ASSERT_EQ(0, ::lchown(it->path().c_str(), kUser, kUser)) << it->path();
    }
}

void WriteArchive(const std::string& inPath, const std::vector<ZipEntry>& inEntries)
{
    testsupport::WriteZip(inPath, inEntries);
    ASSERT_EQ(0, ::chmod(inPath.c_str(), 0644));
}

ZipEntry Folder(const std::string& inName, unsigned inMode)
{
    ZipEntry entry{inName, "", true};
    entry.mMode = inMode;
    return entry;
}

ZipEntry File(const std::string& inName, const std::string& inData, unsigned inMode = 0644)
{
    ZipEntry entry{inName, inData};
    entry.mMode = inMode;
    return entry;
}

// Every name below the folder (at any depth) that an unpack takes for its temporaries or its
// journal, but for those planted on purpose.
std::vector<std::string> LeftoversBelow(const std::string& inFolder, const std::vector<std::string>& inPlanted = {})
{
    std::vector<std::string> left;
    for (const auto& path : testsupport::TreeSnapshot(inFolder))
    {
        const std::string name = fs::path(path.first).filename().string();
        if (name.compare(0, 11, ".unpacking-") == 0 &&
            std::find(inPlanted.begin(), inPlanted.end(), path.first) == inPlanted.end())
            left.push_back(path.first);
    }
    return left;
}

// What unzip makes of the archive over a copy of the folder, as the super-user (whom closed
// folders do not stop): the tree an update over it should leave. Unlike unzip, which gives a folder
// its entry's mode only where the entry makes the folder, the update gives every folder entry's
// mode (as zipinfo shows it) to its folder; the archives here are all made on a Unix host.
Tree UnzipOver(const std::string& inFolder, const std::string& inArchive)
{
    TempDir copy("unzip-over");
    const std::string out = copy.File("out");
    const std::string command = "cp -a " + Velmora::Platform::ShellQuote(inFolder) + " " +
                                Velmora::Platform::ShellQuote(out) + " && unzip -q -o " +
                                Velmora::Platform::ShellQuote(inArchive) + " -d " + Velmora::Platform::ShellQuote(out);
    EXPECT_EQ(0, std::system(command.c_str())) << command;
    Tree over = testsupport::TreeSnapshot(out);
    const std::string listing = copy.File("names");
    EXPECT_EQ(0, std::system(("zipinfo -s " + Velmora::Platform::ShellQuote(inArchive) + " > " +
                              Velmora::Platform::ShellQuote(listing))
                                 .c_str()));
    std::ifstream lines(listing);
    for (std::string line; std::getline(lines, line);)
    {
        std::istringstream fields(line);
        std::string permissions, field, name;
        fields >> permissions;
        while (fields >> field)
            name = field;
        if (permissions.size() != 10 || permissions[0] != 'd' || name.size() < 2 || name.back() != '/')
            continue;
        unsigned mode = 0;
        for (std::size_t i = 1; i < 10; ++i)
            mode = (mode << 1) | (permissions[i] == '-' ? 0u : 1u);
        char text[16];
        std::snprintf(text, sizeof text, "folder %04o", mode);
        over[name.substr(0, name.size() - 1)] = text;
    }
    return over;
}

// Sets the unpack observer for a scope.
class Observed
{
public:
    explicit Observed(std::function<void(UnpackStage, const std::string&)> inAction)
    {
        SetUnpackObserver(std::move(inAction));
    }
    ~Observed() { SetUnpackObserver(nullptr); }
    Observed(const Observed&) = delete;
    Observed& operator=(const Observed&) = delete;
};

// The moves' flagged renames fail with EINVAL for a scope, as where the file system lacks them.
class NoRenameFlags
{
public:
    explicit NoRenameFlags(bool inRefuse = true) : mRefuse(inRefuse) { RefuseRenameFlagsForTests(mRefuse); }
    ~NoRenameFlags() { RefuseRenameFlagsForTests(false); }
    NoRenameFlags(const NoRenameFlags&) = delete;
    NoRenameFlags& operator=(const NoRenameFlags&) = delete;

private:
    bool mRefuse;
};

// Whether the exchange of two names works in the folder (two files made there for the look).
int ExchangeError(const std::string& inFolder)
{
    const std::string a = inFolder + "/.probe-a", b = inFolder + "/.probe-b";
    std::ofstream(a) << "a";
    std::ofstream(b) << "b";
    const int done = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    const int error = done == 0 ? 0 : errno;
    ::unlink(a.c_str());
    ::unlink(b.c_str());
    return error;
}

// A passthrough FUSE mount (bindfs) of a folder, taken down when it goes. mReason says why there
// is none; mNoFuse, that this machine has no usable /dev/fuse (the one reason to skip: anything
// else that stops the mount, or a mount that has the flags, leaves the case undecided).
class PassthroughMount
{
public:
    PassthroughMount(const std::string& inSource, const std::string& inMountPoint) : mPoint(inMountPoint)
    {
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
        {
            mNoFuse = true;
            mReason = std::string("/dev/fuse is not usable: ") + std::strerror(errno);
        }
        else if (std::system("command -v bindfs >/dev/null 2>&1") != 0)
            mReason = "bindfs is not installed (scripts/setup installs it)";
        else if (std::system(("bindfs " + Velmora::Platform::ShellQuote(inSource) + " " +
                              Velmora::Platform::ShellQuote(inMountPoint) + " 2>/dev/null")
                                 .c_str()) != 0)
            mReason = "bindfs could not mount (no FUSE for this user here)";
        else
        {
            mMounted = true;
            const int error = ExchangeError(inMountPoint);
            if (error != EINVAL)
                mReason = std::string("the mount can exchange names, or fails otherwise: ") + std::strerror(error);
        }
    }
    ~PassthroughMount()
    {
        if (mMounted)
            std::system(("fusermount3 -u " + Velmora::Platform::ShellQuote(mPoint) + " 2>/dev/null || umount -l " +
                         Velmora::Platform::ShellQuote(mPoint))
                            .c_str());
    }
    PassthroughMount(const PassthroughMount&) = delete;
    PassthroughMount& operator=(const PassthroughMount&) = delete;

    std::string mReason;
    bool mNoFuse = false;

private:
    std::string mPoint;
    bool mMounted = false;
};

} // namespace

// ---- File systems without renameat2's flags ----------------------------------------------------

namespace {

// An installed tree and an update of it that replaces files, a link and a folder's mode, and adds
// names and a folder; the update succeeds, or fails among the moves (a name taken just before
// them, a folder put at a name it replaces) or after them (a folder it gives a mode handed to
// another user): whatever the moves could use, the result is unzip's, or the tree as it was.
void CheckUpdatesWhereTheMovesHaveNoFlags(const std::string& inBase)
{
    const struct
    {
        const char* name;
        const char* taken;  // a name the update makes, taken once everything is staged
        const char* handed; // a folder the update gives a mode, handed to another user then
        const char* folder; // a name the update replaces, made a folder then
    } cases[] = {
        {"succeeds", nullptr, nullptr, nullptr},
        {"a name taken before the moves", "taken.txt", nullptr, nullptr},
        {"a folder put at a replaced name before the moves", nullptr, nullptr, "app/data.txt"},
        {"a folder handed to another user before its mode is set", nullptr, "imm", nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string target = inBase + "/target";
        fs::remove_all(target);
        const std::string archive = inBase + "/Update.zip";
        // The folders' modes are set from the last entry on: app's before imm's.
        WriteArchive(archive, {Folder("imm/", 0700),
                               File("app/bin.sh", "v2", 0755),
                               File("app/data.txt", "new data"),
                               {"l", "new.txt", false, true},
                               File("app/lib/new.so", "new lib", 0755),
                               File("new.txt", "new"),
                               File("taken.txt", "new taken"),
                               Folder("app/", 0750)});
        fs::create_directories(target + "/app");
        fs::create_directories(target + "/imm");
        std::ofstream(target + "/app/bin.sh") << "v1";
        std::ofstream(target + "/app/data.txt") << "old data";
        std::ofstream(target + "/keep.txt") << "kept";
        fs::create_symlink("app/bin.sh", target + "/l");
        ASSERT_EQ(0, ::chmod((target + "/app/bin.sh").c_str(), 0755));
        const Tree before = testsupport::TreeSnapshot(target);
        const Tree unzipped = UnzipOver(target, archive);
        Observed observed([&](UnpackStage inStage, const std::string&) {
            if (inStage != UnpackStage::kStaged)
                return;
            if (c.taken)
                std::ofstream(target + "/" + c.taken) << "came in between";
            if (c.handed)
            {
                ASSERT_EQ(0, ::chown((target + "/" + c.handed).c_str(), kUser, kUser));
            }
            if (c.folder)
            {
                fs::remove(target + "/" + c.folder);
                fs::create_directories(target + "/" + c.folder);
                std::ofstream(target + "/" + c.folder + "/inside.txt") << "a folder now";
            }
        });
        testsupport::LogCapture log("install debug\n");

        const bool unpacked = Unpack(archive, target);
        EXPECT_EQ(c.taken == nullptr && c.handed == nullptr && c.folder == nullptr, unpacked);
        Tree expected = unpacked ? unzipped : before;
        if (c.taken)
            expected[c.taken] = "file 0644 came in between";
        if (c.folder)
        {
            expected[c.folder] = "folder 0755";
            expected[std::string(c.folder) + "/inside.txt"] = "file 0644 a folder now";
        }
        EXPECT_EQ(expected, testsupport::TreeSnapshot(target));
        EXPECT_EQ(std::vector<std::string>(), LeftoversBelow(target));
        EXPECT_FALSE(log.Contains("cannot be put back")) << ::testing::PrintToString(log.Lines());
        if (c.handed)
        {
            ASSERT_EQ(0, ::chown((target + "/" + c.handed).c_str(), 0, 0));
        }
    }
}

} // namespace

// Where the exchange and the no-replace flag fail with EINVAL, what an entry replaces is moved
// aside first: the update comes out as unzip's, and a failure among the moves or after them puts
// the old tree back whole.
TEST(RenamesWithoutFlags, UpdatesAreAllOrNothingThroughASeam)
{
    TempDir dir("unzip-flags");
    NoRenameFlags refused;
    CheckUpdatesWhereTheMovesHaveNoFlags(dir.Path());
}

// The same on a real passthrough FUSE mount, which has neither flag.
TEST(RenamesWithoutFlags, UpdatesAreAllOrNothingOnAFuseMount)
{
    TempDir dir("unzip-fuse");
    const std::string source = dir.MakeDir("source"), point = dir.MakeDir("mount");
    PassthroughMount mount(source, point);
    if (mount.mNoFuse)
        GTEST_SKIP() << "no FUSE passthrough mount: " << mount.mReason;
    ASSERT_EQ("", mount.mReason) << "/dev/fuse is usable, yet the case cannot be decided";
    CheckUpdatesWhereTheMovesHaveNoFlags(point);
}

// ---- Folders closed to their owner, as a user who is not root ----------------------------------

namespace {

// A folder for trees of the other user: its parents searchable by that user.
std::string UserFolder(const TempDir& inDir, const std::string& inName)
{
    EXPECT_EQ(0, ::chmod(inDir.Path().c_str(), 0755));
    const std::string folder = inDir.MakeDir(inName);
    EXPECT_EQ(0, ::chown(folder.c_str(), kUser, kUser));
    return folder;
}

const char* const kReplacingArchive =
    "UEsDBBQAAAgAAAAAIQAAAAAAAAAAAAAAAAAEAAAAYXBwL1BLAwQUAAAICAAAACEAyjAtphQAAAASAAAACgAAAGFwcC9iaW4uc2hTVtRPyszTL8"
    "7gSk3OyFcoM+ICAFBLAQIUAxQAAAgAAAAAIQAAAAAAAAAAAAAAAAAEAAAAAAAAAAAAEABAQQAAAABhcHAvUEsBAhQDFAAACAgAAAAhAMowLaYU"
    "AAAAEgAAAAoAAAAAAAAAAAAAAO2BIgAAAGFwcC9iaW4uc2hQSwUGAAAAAAIAAgBqAAAAXgAAAAAA";

std::string FromBase64(const std::string& inText)
{
    TempDir dir("base64");
    std::ofstream(dir.File("in")) << inText;
    const std::string command = "base64 -d " + Velmora::Platform::ShellQuote(dir.File("in")) + " > " +
                                Velmora::Platform::ShellQuote(dir.File("out"));
    EXPECT_EQ(0, std::system(command.c_str()));
    return testsupport::ReadWholeFile(dir.File("out"));
}

} // namespace

// A folder that the update closes (0500 in the archive at hand, and 0555, 0600, 0000) holds a file
// the update replaces: what was replaced is removed before the folder closes, so the new tree holds
// no temporary name, whichever comes first in the archive, the folder or the file.
TEST(ClosedFolders, WhatAnUpdateReplacesInAFolderItClosesIsRemoved)
{
    const std::string given = FromBase64(kReplacingArchive);
    const struct
    {
        const char* name;
        unsigned mode;
        bool folderLast;
    } cases[] = {
        {"the archive at hand (0500)", 0, false}, {"0555", 0555, false}, {"0600", 0600, false}, {"0000", 0000, false},
        {"0500, the folder last", 0500, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir("unzip-user");
        const std::string target = UserFolder(dir, "target");
        const std::string archive = dir.File("Setup.zip");
        if (c.mode == 0 && !c.folderLast && std::string(c.name).find("hand") != std::string::npos)
        {
            std::ofstream(archive, std::ios::binary) << given;
            ASSERT_EQ(0, ::chmod(archive.c_str(), 0644));
        }
        else
        {
            std::vector<ZipEntry> entries = {Folder("app/", c.mode), File("app/bin.sh", "#!/bin/sh\necho v2\n", 0755)};
            if (c.folderLast)
                std::swap(entries[0], entries[1]);
            WriteArchive(archive, entries);
        }
        fs::create_directories(target + "/app");
        std::ofstream(target + "/app/bin.sh") << "#!/bin/sh\necho v1\n";
        ASSERT_EQ(0, ::chmod((target + "/app").c_str(), 0755));
        GiveToUser(target);
        const Tree expected = UnzipOver(target, archive);

        const ChildResult result = InChild([&] { return Unpack(archive, target); });
        EXPECT_EQ(0, result.mStatus) << result.mLog;
        EXPECT_EQ(expected, testsupport::TreeSnapshot(target));
        EXPECT_EQ(std::vector<std::string>(), LeftoversBelow(target));
        EXPECT_EQ(std::string::npos, result.mLog.find(" replaced is left as ")) << result.mLog;
        ::chmod((target + "/app").c_str(), 0700);
    }
}

// A product installed with folders that its owner cannot write into (bin 0555, Versions/A 0500,
// and one it cannot even enter) is updated all the same: the update succeeds and gives unzip's
// modes, the archive's or, where it gives none, the folder's own. A failing update leaves the
// tree as it was, modes included.
TEST(ClosedFolders, AProductWithClosedFoldersCanBeUpdated)
{
    auto version = [](const std::string& inText, bool inFolders, bool inBad) {
        std::vector<ZipEntry> entries;
        if (inFolders)
            entries = {Folder("App/", 0755),          Folder("App/bin/", 0555),
                       Folder("App/Versions/", 0755), Folder("App/Versions/A/", 0500),
                       Folder("App/Shut/", 0000),     Folder("App/Data/", 0755)};
        for (const char* name : {"App/bin/tool", "App/Versions/A/lib.so", "App/Shut/secret", "App/Data/data.txt"})
            entries.push_back(File(name, std::string(name) + " " + inText, 0755));
        entries.push_back(File("App/bin/" + inText + ".new", inText));
        entries.back().mBadCrc = inBad;
        return entries;
    };
    const struct
    {
        const char* name;
        bool folders;      // the update gives the folders their modes
        bool madeReadOnly; // App/Data made 0555 since the install
        bool bad;          // its last entry fails its CRC
    } cases[] = {
        {"the same folder modes", true, false, false},
        {"no folder entries", false, false, false},
        {"a folder made read-only since", true, true, false},
        {"a failing update", true, true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir("unzip-user");
        const std::string target = UserFolder(dir, "target");
        const std::string v1 = dir.File("v1.zip"), v2 = dir.File("v2.zip");
        WriteArchive(v1, version("v1", true, false));
        WriteArchive(v2, version("v2", c.folders, c.bad));
        ASSERT_EQ(0, InChild([&] { return Unpack(v1, target); }).mStatus);
        if (c.madeReadOnly)
        {
            ASSERT_EQ(0, ::chmod((target + "/App/Data").c_str(), 0555));
        }
        const Tree before = testsupport::TreeSnapshot(target);
        ASSERT_EQ("folder 0500", before.at("App/Versions/A"));
        const Tree expected = c.bad ? before : UnzipOver(target, v2);

        const ChildResult result = InChild([&] { return Unpack(v2, target); });
        EXPECT_EQ(c.bad ? 1 : 0, result.mStatus) << result.mLog;
        EXPECT_EQ(expected, testsupport::TreeSnapshot(target));
        EXPECT_EQ(std::vector<std::string>(), LeftoversBelow(target));
        ::chmod((target + "/App/Shut").c_str(), 0700);
    }
}

// A failure after the moves (a folder whose mode cannot be set), as a user who is not root, while
// the update has closed folders (app 0500, app/sub 0000) and one that was closed already (app/shut,
// 0000, whose file it replaces): every folder's mode is put back without reading the folder, so
// the old tree comes back whole, and the log names the failure as it is.
TEST(ClosedFolders, TheUndoOpensWhatTheUpdateClosed)
{
    const struct
    {
        const char* name;
        bool immutable; // else handed to another user once staged
    } cases[] = {
        {"an immutable folder", true},
        {"a folder handed to another user", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir("unzip-user");
        const std::string target = UserFolder(dir, "target");
        fs::create_directories(target + "/app/shut");
        fs::create_directories(target + "/imm");
        std::ofstream(target + "/app/bin.sh") << "v1";
        std::ofstream(target + "/app/shut/y") << "old y";
        ASSERT_EQ(0, ::chmod((target + "/app").c_str(), 0751));
        GiveToUser(target);
        ASSERT_EQ(0, ::chmod((target + "/app/shut").c_str(), 0000));
        const std::string archive = dir.File("Setup.zip");
        WriteArchive(archive, {Folder("imm/", 0700), Folder("app/", 0500), Folder("app/sub/", 0000),
                               File("app/sub/x", "x"), File("app/bin.sh", "v2", 0755), Folder("app/shut/", 0000),
                               File("app/shut/y", "new y"), File("new.txt", "new")});
        if (c.immutable &&
            std::system(("chattr +i " + Velmora::Platform::ShellQuote(target + "/imm") + " 2>/dev/null").c_str()) != 0)
        {
            std::cout << "[ NOTE     ] no immutable folders on this file system: that case is left to the other\n";
            continue;
        }
        const Tree before = testsupport::TreeSnapshot(target);
        // Once every entry is staged, imm goes to another user.
        Handshake handshake;
        const ChildResult result = InChild(
            [&] {
                Observed observed([&](UnpackStage inStage, const std::string&) {
                    if (inStage == UnpackStage::kStaged && !c.immutable)
                        handshake.Tell();
                });
                return Unpack(archive, target);
            },
            false, &handshake,
            [&] {
                if (!c.immutable && handshake.Await())
                    ::chown((target + "/imm").c_str(), 0, 0);
                handshake.Answer();
            });
        std::system(("chattr -i " + Velmora::Platform::ShellQuote(target + "/imm") + " 2>/dev/null").c_str());

        EXPECT_EQ(1, result.mStatus) << result.mLog;
        EXPECT_EQ(before, testsupport::TreeSnapshot(target)) << result.mLog;
        EXPECT_EQ(std::string::npos, result.mLog.find("cannot be put back")) << result.mLog;
        if (c.immutable)
        {
            EXPECT_NE(std::string::npos, result.mLog.find(" : imm: Operation not permitted")) << result.mLog;
            EXPECT_EQ(std::string::npos, result.mLog.find("Unsafe entry")) << result.mLog;
        }
        else
            EXPECT_NE(std::string::npos, result.mLog.find("Unsafe entry \"imm\"")) << result.mLog;
        ::chmod((target + "/app/shut").c_str(), 0700);
    }
}

// ---- Killed unpacks --------------------------------------------------------------------------

namespace {

// A product of the other user with a folder closed to its owner (data, 0555), names there like
// the unpack's temporaries that are not its own (a file, a hard link to a file outside), and its
// update: files that replace others and new ones, in a new folder too.
struct KilledProduct
{
    explicit KilledProduct(std::size_t inFiles = 12, std::size_t inSize = 1000)
        : mDir("unzip-killed"), mTarget(UserFolder(mDir, "Sample Product")), mArchive(mDir.File("Update.zip")),
          mOutside(mDir.File("outside.txt"))
    {
        std::vector<ZipEntry> entries;
        for (std::size_t i = 0; i < inFiles; ++i)
        {
            const std::string name = "data/f" + std::to_string(i);
            mDir.WriteFile("Sample Product/" + name, "old " + name);
            entries.push_back(File(name, testsupport::RandomBytes(inSize, i), 0600));
        }
        for (std::size_t i = 0; i < 4; ++i)
            entries.push_back(File("data/n" + std::to_string(i), "new name " + std::to_string(i)));
        entries.push_back(File("fresh/x", "in a new folder"));
        entries.push_back(Folder("data/", 0755));
        entries.push_back(Folder("empty/", 0750));
        WriteArchive(mArchive, entries);
        mDir.WriteFile("Sample Product/data/.unpacking-0-7", "not the unpack's");
        std::ofstream(mOutside) << "outside";
        fs::create_hard_link(mOutside, mTarget + "/data/.unpacking-0-3");
        GiveToUser(mTarget);
        EXPECT_EQ(0, ::chown(mOutside.c_str(), kUser, kUser));
        EXPECT_EQ(0, ::chmod((mTarget + "/data").c_str(), 0555));
        mBefore = testsupport::TreeSnapshot(mTarget);
    }

    // The names planted like temporaries, which must stay.
    std::vector<std::string> Planted() const { return {"data/.unpacking-0-3", "data/.unpacking-0-7"}; }

    TempDir mDir;
    std::string mTarget;
    std::string mArchive;
    std::string mOutside;
    Tree mBefore;
};

// Runs the unpack in a child process of the other user that kills itself (SIGKILL) when the
// observer is told inStage for the inCount-th time.
int KilledAt(const KilledProduct& inProduct, UnpackStage inStage, int inCount, bool inNoFlags)
{
    return InChild([&] {
               NoRenameFlags flags(inNoFlags);
               int seen = 0;
               Observed observed([&](UnpackStage inTold, const std::string&) {
                   if (inTold == inStage && ++seen == inCount)
                       ::raise(SIGKILL);
               });
               return Unpack(inProduct.mArchive, inProduct.mTarget);
           })
        .mStatus;
}

} // namespace

// An unpack killed once everything was staged, in the moves, (where the file system cannot
// exchange names) with what an entry replaces moved aside, or once the new tree stood: the next
// unpack into that target takes away every temporary name it left, puts back what was moved aside,
// removes the folders it made and closes the folder it opened (unless the new tree stood, whose
// they are), and touches nothing that was not the unpack's. Once staged, the tree is as it was; in
// the moves, each name holds one version whole, the old or the new; once it stood, it is the new.
TEST(KilledUnpack, TheNextUnpackTakesAwayWhatItLeft)
{
    const struct
    {
        const char* name;
        UnpackStage stage;
        int count;
        bool noFlags;
        std::size_t movedNew; // entries that took their names before the kill
    } cases[] = {
        {"everything staged", UnpackStage::kStaged, 1, false, 0},
        {"two entries moved", UnpackStage::kMoved, 2, false, 2},
        {"two entries moved without flags", UnpackStage::kMoved, 2, true, 2},
        {"the first replaced entry moved aside", UnpackStage::kMovedAside, 1, true, 0},
        {"the third moved aside", UnpackStage::kMovedAside, 3, true, 2},
        {"the new tree in place", UnpackStage::kCommitted, 1, false, SIZE_MAX},
        {"the new tree in place without flags", UnpackStage::kCommitted, 1, true, SIZE_MAX},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        KilledProduct product;
        const Tree unzipped = UnzipOver(product.mTarget, product.mArchive);
        ASSERT_EQ(128 + SIGKILL, KilledAt(product, c.stage, c.count, c.noFlags));
        ASSERT_FALSE(LeftoversBelow(product.mTarget, product.Planted()).empty()); // it did leave something
        Tree expected = c.movedNew == SIZE_MAX ? unzipped : product.mBefore;
        for (std::size_t i = 0; i < c.movedNew && c.movedNew != SIZE_MAX; ++i)
        {
            const std::string name = "data/f" + std::to_string(i);
            expected[name] = "file 0600 " + testsupport::RandomBytes(1000, i);
        }

        // The next unpack fails (its archive cannot be read): the leftovers go all the same.
        const ChildResult failed = InChild([&] { return Unpack(product.mDir.File("missing.zip"), product.mTarget); });
        EXPECT_EQ(1, failed.mStatus) << failed.mLog;
        EXPECT_EQ(expected, testsupport::TreeSnapshot(product.mTarget)) << failed.mLog;
        EXPECT_EQ("outside", testsupport::ReadWholeFile(product.mOutside));
        // And an update over it comes out as unzip's.
        const ChildResult updated = InChild([&] { return Unpack(product.mArchive, product.mTarget); });
        EXPECT_EQ(0, updated.mStatus) << updated.mLog;
        EXPECT_EQ(unzipped, testsupport::TreeSnapshot(product.mTarget));
        EXPECT_EQ(std::vector<std::string>(), LeftoversBelow(product.mTarget, product.Planted()));
        EXPECT_EQ("outside", testsupport::ReadWholeFile(product.mOutside));
    }
}

namespace {

// Waits until the unpack has made inNames names starting with inPrefix in the folder (watched
// with inotify), or the child ends (left unreaped): 1 when they were made, 0 when it ended first,
// -1 when the folder cannot be watched.
int AwaitUnpackNames(pid_t inChild, const std::string& inFolder, const std::string& inPrefix, int inNames)
{
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, inFolder.c_str(), IN_CREATE) < 0)
        return -1;
    int named = 0;
    alignas(struct inotify_event) char buffer[8192];
    while (named < inNames)
    {
        siginfo_t ended{};
        if (::waitid(P_PID, static_cast<id_t>(inChild), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            ended.si_pid == inChild)
        {
            ::close(watch);
            return 0;
        }
        struct pollfd ready = {watch, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        const ssize_t got = ::read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < got;)
        {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            if (event->len > 0 && std::string(event->name).compare(0, inPrefix.size(), inPrefix) == 0)
                ++named;
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
    ::close(watch);
    return 1;
}

// Kills the child as soon as the unpack has made inNames temporary names in the folder; the
// child's status, -1 when it ended first, -2 when the folder cannot be watched.
int KillWhenNamed(pid_t inChild, const std::string& inFolder, int inNames)
{
    const int named = AwaitUnpackNames(inChild, inFolder, ".unpacking-", inNames);
    if (named < 0)
        return -2;
    if (named > 0)
        ::kill(inChild, SIGKILL);
    int status = 0;
    ::waitpid(inChild, &status, 0);
    if (named == 0)
        return -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

} // namespace

// A real kill from outside while the files are being staged (as in the field: killed once the
// first temporary names appear): the next unpack takes away what it left, the tree is as it was,
// and an update over it comes out as unzip's. A kill that came too late to fall in the staging
// cannot decide and is tried again.
TEST(KilledUnpack, AKillWhileStagingLeavesNothingAfterTheNextUnpack)
{
    for (int attempt = 0;; ++attempt)
    {
        ASSERT_LT(attempt, 3) << "the kill never came while the files were staged";
        KilledProduct product(300, 200 * 1024);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            if (::setgid(kUser) != 0 || ::setuid(kUser) != 0)
                ::_exit(2);
            ::_exit(Unpack(product.mArchive, product.mTarget) ? 0 : 1);
        }
        const int status = KillWhenNamed(child, product.mTarget + "/data", 8);
        ASSERT_NE(-2, status) << "inotify: " << std::strerror(errno);
        const Tree killed = testsupport::TreeSnapshot(product.mTarget);
        bool staging = status == 128 + SIGKILL;
        for (std::size_t i = 0; staging && i < 300; ++i)
        {
            const std::string name = "data/f" + std::to_string(i);
            staging = killed.count(name) != 0 && killed.at(name) == product.mBefore.at(name);
        }
        if (!staging)
            continue; // ended, or killed among the moves
        ASSERT_FALSE(LeftoversBelow(product.mTarget, product.Planted()).empty());

        const ChildResult failed = InChild([&] { return Unpack(product.mDir.File("missing.zip"), product.mTarget); });
        EXPECT_EQ(1, failed.mStatus) << failed.mLog;
        EXPECT_EQ(product.mBefore, testsupport::TreeSnapshot(product.mTarget)) << failed.mLog;
        const Tree unzipped = UnzipOver(product.mTarget, product.mArchive);
        EXPECT_EQ(0, InChild([&] { return Unpack(product.mArchive, product.mTarget); }).mStatus);
        EXPECT_EQ(unzipped, testsupport::TreeSnapshot(product.mTarget));
        EXPECT_EQ(std::vector<std::string>(), LeftoversBelow(product.mTarget, product.Planted()));
        EXPECT_EQ("outside", testsupport::ReadWholeFile(product.mOutside));
        return;
    }
}

// Names of journals that are none of a killed unpack: a link to a file outside, a hard link to
// one, the bytes of a real journal of the same target that an archive put there (with files of
// the product at the names it lists), a copy of a real journal in another product, and the
// journal of an unpack that runs. Each is left as it is, with all it lists, and the unpack goes on
// (but where another unpack holds the target: that one fails at once and takes nothing).
TEST(KilledUnpack, JournalsOfNoKilledUnpackAreLeftAlone)
{
    KilledProduct killed;
    ASSERT_EQ(128 + SIGKILL, KilledAt(killed, UnpackStage::kStaged, 1, false));
    const std::vector<std::string> listed = LeftoversBelow(killed.mTarget, killed.Planted());
    ASSERT_NE(listed.end(), std::find(listed.begin(), listed.end(), ".unpacking-0-journal"));
    std::vector<ZipEntry> delivered;
    for (const std::string& name : listed)
        delivered.push_back(File(name, name == ".unpacking-0-journal"
                                           ? testsupport::ReadWholeFile(killed.mTarget + "/" + name)
                                           : "the product's own " + name));
    // Another product, where a copy of that journal lies and what it lists belongs to the product.
    KilledProduct copied;
    for (const std::string& name : listed)
    {
        const std::string copy = copied.mTarget + "/" + name;
        ASSERT_EQ(0, std::system(("mkdir -p " + Velmora::Platform::ShellQuote(fs::path(copy).parent_path().string()) +
                                  " && cp " + Velmora::Platform::ShellQuote(killed.mTarget + "/" + name) + " " +
                                  Velmora::Platform::ShellQuote(copy))
                                     .c_str()));
    }
    fs::create_symlink(copied.mOutside, copied.mTarget + "/.unpacking-0-journal1");
    fs::create_hard_link(copied.mOutside, copied.mTarget + "/.unpacking-0-journal2");
    GiveToUser(copied.mTarget);
    // The killed one's target, cleared by a next unpack, then given the journal's bytes and files
    // at the names it lists by an archive.
    EXPECT_EQ(1, InChild([&] { return Unpack(killed.mDir.File("missing.zip"), killed.mTarget); }).mStatus);
    const std::string deliveringArchive = killed.mDir.File("Delivering.zip");
    WriteArchive(deliveringArchive, delivered);
    ASSERT_EQ(0, InChild([&] { return Unpack(deliveringArchive, killed.mTarget); }).mStatus);

    for (const KilledProduct* product : {&copied, &killed})
    {
        const Tree unzipped = UnzipOver(product->mTarget, product->mArchive);
        const ChildResult result = InChild([&] { return Unpack(product->mArchive, product->mTarget); });
        EXPECT_EQ(0, result.mStatus) << result.mLog;
        EXPECT_EQ(unzipped, testsupport::TreeSnapshot(product->mTarget));
        EXPECT_EQ("outside", testsupport::ReadWholeFile(product->mOutside));
        EXPECT_NE(std::string::npos, result.mLog.find(".unpacking-0-journal\" is no journal of an unpack"))
            << result.mLog;
    }

    // An unpack held once staged, and another one into the same target meanwhile.
    KilledProduct held;
    const std::string secondArchive = held.mDir.File("Second.zip");
    WriteArchive(secondArchive, {File("other/y", "y")});
    const Tree both = UnzipOver(held.mTarget, held.mArchive);
    Handshake handshake;
    std::vector<std::string> staged, stagedAfter;
    ChildResult second;
    const ChildResult first = InChild(
        [&] {
            Observed observed([&](UnpackStage inStage, const std::string&) {
                if (inStage == UnpackStage::kStaged)
                    handshake.Tell();
            });
            return Unpack(held.mArchive, held.mTarget);
        },
        false, &handshake,
        [&] {
            if (handshake.Await())
            {
                staged = LeftoversBelow(held.mTarget, held.Planted());
                second = InChild([&] { return Unpack(secondArchive, held.mTarget); });
                stagedAfter = LeftoversBelow(held.mTarget, held.Planted());
            }
            handshake.Answer();
        });
    EXPECT_EQ(0, first.mStatus) << first.mLog;
    EXPECT_EQ(1, second.mStatus) << second.mLog;
    EXPECT_NE(std::string::npos, second.mLog.find("is being unpacked by another process")) << second.mLog;
    EXPECT_FALSE(staged.empty());
    EXPECT_EQ(staged, stagedAfter); // all still there while the first one ran
    EXPECT_EQ(both, testsupport::TreeSnapshot(held.mTarget));
}

// ---- Unpacks into one target at once ---------------------------------------------------------

namespace {

const char* const kBusy = "is being unpacked by another process";

// A tree of 2,000 names in 20 folders and two updates of it with the same names and other contents.
struct SharedTarget
{
    SharedTarget() : mDir("unzip-race"), mTarget(mDir.MakeDir("Product"))
    {
        std::vector<ZipEntry> a, b;
        for (int i = 0; i < 2000; ++i)
        {
            const std::string name = "d" + std::to_string(i % 20) + "/f" + std::to_string(i);
            mDir.WriteFile("Product/" + name, "old " + name);
            a.push_back(File(name, "a " + name));
            b.push_back(File(name, "b " + name + " of the other"));
        }
        mArchives[0] = mDir.File("A.zip");
        mArchives[1] = mDir.File("B.zip");
        WriteArchive(mArchives[0], a);
        WriteArchive(mArchives[1], b);
    }

    TempDir mDir;
    std::string mTarget;
    std::string mArchives[2];
};

} // namespace

// Two unpacks of archives with the same 2,000 names over one tree, the second started while the
// first runs (once the first's journal appears, or once it has staged everything, going on once
// the second has ended or planned): exactly one succeeds, the tree is wholly its archive's (as unzip
// makes it), and the other fails at once, saying why, and leaves nothing. The lock goes with its
// unpack: a third one after both comes out as unzip's. Each way is run several times, the archives
// taking turns; a round where the first had ended before the second began cannot decide and is run
// again.
TEST(OneUnpackAtATime, TwoUnpacksIntoOneTargetNeverBothSucceed)
{
    const struct
    {
        const char* name;
        bool atJournal; // else once the first has staged everything
    } cases[] = {{"the second started once the first has staged", false},
                 {"the second started at the first's journal", true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        int decided = 0;
        for (int round = 0; decided < 5; ++round)
        {
            ASSERT_LT(round, 15) << "no round could decide: the first had always ended before the second did";
            SCOPED_TRACE("round " + std::to_string(round));
            SharedTarget shared;
            const int first = round % 2, second = 1 - first;
            const Tree expected[2] = {UnzipOver(shared.mTarget, shared.mArchives[0]),
                                      UnzipOver(shared.mTarget, shared.mArchives[1])};
            Handshake handshake;
            ChildResult results[2];
            bool running = false;    // the first came to the point where the second starts
            bool overlapped = false; // the first still ran when the second had ended
            {
                StartedChild one(
                    [&] {
                        Observed observed([&](UnpackStage inStage, const std::string&) {
                            if (inStage == UnpackStage::kStaged && !c.atJournal)
                                handshake.Tell();
                        });
                        return Unpack(shared.mArchives[first], shared.mTarget);
                    },
                    true, &handshake);
                ASSERT_TRUE(one.Started());
                running = c.atJournal ? AwaitUnpackNames(one.Pid(), shared.mTarget, ".unpacking-", 1) == 1
                                      : handshake.Await();
                // The first goes on once the second has ended, or has planned (without the lock: the
                // two then move their entries at once).
                Handshake planned;
                StartedChild two(
                    [&] {
                        Observed observed([&](UnpackStage inStage, const std::string&) {
                            if (inStage == UnpackStage::kPlanned)
                                planned.Tell();
                        });
                        return Unpack(shared.mArchives[second], shared.mTarget);
                    },
                    true, &planned);
                planned.Await();
                handshake.Answer();
                planned.Answer();
                results[second] = two.Wait();
                siginfo_t ended{};
                overlapped = ::waitid(P_PID, static_cast<id_t>(one.Pid()), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                             ended.si_pid == 0;
                results[first] = one.Wait();
            }
            const bool firstWon = results[first].mStatus == 0, secondWon = results[second].mStatus == 0;
            // The second began while the first held the target, but at the journal the first may have
            // ended before the second looked: then both succeed, one after the other.
            if (!running || (c.atJournal && firstWon && secondWon && !overlapped))
                continue;
            ++decided;
            ASSERT_NE(firstWon, secondWon) << results[first].mLog << results[second].mLog;
            const int winner = firstWon ? first : second, loser = 1 - winner;
            EXPECT_EQ(1, results[loser].mStatus) << results[loser].mLog;
            EXPECT_NE(std::string::npos, results[loser].mLog.find(kBusy)) << results[loser].mLog;
            EXPECT_EQ(expected[winner], testsupport::TreeSnapshot(shared.mTarget));
            EXPECT_EQ(std::vector<std::string>(), LeftoversBelow(shared.mTarget));

            const Tree unzipped = UnzipOver(shared.mTarget, shared.mArchives[loser]);
            const ChildResult third = InChild([&] { return Unpack(shared.mArchives[loser], shared.mTarget); }, true);
            EXPECT_EQ(0, third.mStatus) << third.mLog;
            EXPECT_EQ(unzipped, testsupport::TreeSnapshot(shared.mTarget));
        }
    }
}

// Another process holds the target's lock and never lets go: the unpack does not wait for it but
// fails at once, saying why, with the tree as it was and nothing of its own left. Once the holder
// is killed, the kernel has let go of the lock, and the next unpack succeeds.
TEST(OneUnpackAtATime, ATargetLockedForGoodFailsTheUnpackAtOnce)
{
    SharedTarget shared;
    const Tree before = testsupport::TreeSnapshot(shared.mTarget);
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0)
    {
        ::close(ready[0]);
        const int root = ::open(shared.mTarget.c_str(), O_RDONLY | O_DIRECTORY);
        if (root < 0 || ::flock(root, LOCK_EX) != 0 || ::write(ready[1], "l", 1) != 1)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(1, ::read(ready[0], &byte, 1)) << "the holder did not take the lock";
    ::close(ready[0]);
    {
        testsupport::LogCapture log("install debug\n");
        EXPECT_FALSE(Unpack(shared.mArchives[0], shared.mTarget));
        EXPECT_TRUE(log.Contains(kBusy)) << ::testing::PrintToString(log.Lines());
    }
    EXPECT_EQ(before, testsupport::TreeSnapshot(shared.mTarget));
    EXPECT_EQ(std::vector<std::string>(), LeftoversBelow(shared.mTarget));

    ASSERT_EQ(0, ::kill(holder, SIGKILL));
    int status = 0;
    ASSERT_EQ(holder, ::waitpid(holder, &status, 0));
    const Tree unzipped = UnzipOver(shared.mTarget, shared.mArchives[0]);
    EXPECT_TRUE(Unpack(shared.mArchives[0], shared.mTarget));
    EXPECT_EQ(unzipped, testsupport::TreeSnapshot(shared.mTarget));
}

// The target folder swapped for a link to another folder once it is locked and planned: the unpack
// goes on in the folder it locked, which it never looks up by its name again; the other folder
// gets nothing.
TEST(OneUnpackAtATime, ATargetSwappedForALinkAfterTheLockIsNotFollowed)
{
    SharedTarget shared;
    const std::string moved = shared.mDir.File("Product.moved"), elsewhere = shared.mDir.MakeDir("Elsewhere");
    const Tree unzipped = UnzipOver(shared.mTarget, shared.mArchives[0]);
    Observed observed([&](UnpackStage inStage, const std::string&) {
        if (inStage != UnpackStage::kPlanned)
            return;
        ASSERT_EQ(0, ::rename(shared.mTarget.c_str(), moved.c_str()));
        ASSERT_EQ(0, ::symlink(elsewhere.c_str(), shared.mTarget.c_str()));
    });
    EXPECT_TRUE(Unpack(shared.mArchives[0], shared.mTarget));
    EXPECT_EQ(unzipped, testsupport::TreeSnapshot(moved));
    EXPECT_EQ(Tree(), testsupport::TreeSnapshot(elsewhere));
}
