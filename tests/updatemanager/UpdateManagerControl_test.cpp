// Download and install requests against a real loopback server and real files.

#include "updatemanager/UpdateManagerTestUtil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include <boost/filesystem.hpp>

#include "support/LogCapture.h"
#include "updatemanager/src/install/ConfirmFile.h"
#include "updatemanager/src/UpdateManagerInternal.h"

using namespace Velmora::UpdateManager;
using namespace testsupport;
namespace fs = boost::filesystem;

namespace {

class ManagerControl : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mContent = DeflatedZip({{"App/readme.txt", RandomBytes(70000, 12345)}, {"App/run.sh", "echo hi\n"}});
        Publish("/files/Setup.zip", mContent);
        mManager = mSetup.MakeManager(mServer.BaseUrl());
    }

    void Publish(const std::string& inPath, const std::string& inContent, const RouteOptions& inOptions = {},
                 const std::string& inChecksum = "")
    {
        mServer.AddBody(inPath, inContent, inOptions);
        mServer.AddJson(kQuery, ResourcesAnswer({{"ABC", mServer.Url(inPath), "2.0.0",
                                                  inChecksum.empty() ? Md5Of(inContent) : inChecksum,
                                                  std::to_string(inContent.size())}}));
    }

    ProductStatus Status() const { return StatusOf(*mManager, kKey); }
    std::string InstallerPath() const { return mManager->GetProduct(kKey).mInstaller.GetInstallerPath(); }
    bool PumpUntil(ProductStatus inStatus)
    {
        return Pump(*mManager, [&] { return Status() == inStatus; });
    }

    ManagerSetup mSetup;
    TestServer mServer;
    std::string mContent;
    std::unique_ptr<UpdateManager> mManager;
};

TEST_F(ManagerControl, ForcedLaunchDownloadsAndConfirms)
{
    mManager->AddProduct(WindowDescriptor("ABC"));
    ASSERT_EQ(kStatusUpdateNeeded, Status());
    ASSERT_TRUE(mManager->LaunchDownload(kKey, kLaunchRestart, "", ""));
    EXPECT_EQ(kStatusDownloadInProgress, Status());

    ASSERT_TRUE(PumpUntil(kStatusInstallerAvailable));
    EXPECT_EQ(mSetup.mDownloadDir + "/Setup.zip", InstallerPath());
    EXPECT_EQ(mContent, ReadWholeFile(InstallerPath()));
    const auto confirm = ParseJson(ReadWholeFile(InstallerPath() + ".confirm"));
    EXPECT_EQ(std::to_string(mContent.size()), confirm.get<std::string>("size"));
    EXPECT_EQ(Md5Of(mContent), confirm.get<std::string>("checksum"));
    EXPECT_EQ(".zip", confirm.get<std::string>("extension"));

    // The download folder is made private to this user.
    struct stat info;
    ASSERT_EQ(0, ::stat(mSetup.mDownloadDir.c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 0777);
}

TEST_F(ManagerControl, PlainLaunchIsRefusedInTheseStatuses)
{
    struct Case
    {
        std::string mName;
        std::function<void()> mPrepare;
        ProductStatus mStatus;
    };
    const std::vector<Case> cases = {
        {"download in progress", [&] { mManager->mProducts.at(kKey).mInstaller.SetStatus(kStatusDownloadInProgress); },
         kStatusDownloadInProgress},
        {"installer available",
         [&] {
             fs::create_directories(mSetup.mDownloadDir);
             std::ofstream(InstallerPath()) << mContent;
             WriteConfirmFile(mManager->GetProduct(kKey).mInstaller, "", "", "");
             mManager->RefreshProduct(kKey);
         },
         kStatusInstallerAvailable},
        {"up-to-date", [&] { mManager->AddProduct(ProductDescriptor(kKey, "ABC", "2.0.0", "")); }, kStatusUpToDate},
    };
    for (const Case& c : cases)
    {
        mManager = mSetup.MakeManager(mServer.BaseUrl());
        mManager->AddProduct(WindowDescriptor("ABC"));
        c.mPrepare();
        ASSERT_EQ(c.mStatus, Status()) << c.mName;
        const bool folderThere = fs::exists(mSetup.mDownloadDir);
        testsupport::LogCapture log("update_manager debug\n");
        EXPECT_FALSE(mManager->LaunchDownload(kKey, 0, "", "")) << c.mName;
        EXPECT_EQ(c.mStatus, Status()) << c.mName;
        // A refused launch creates nothing.
        EXPECT_EQ(folderThere, fs::exists(mSetup.mDownloadDir)) << c.mName;
        EXPECT_TRUE(log.Contains(" Attempt to launch download for ABC (soft/ABC) but status is " +
                                 ProductStatusToString(c.mStatus)))
            << c.mName;
    }
}

TEST_F(ManagerControl, InterruptedDownloadIsStoppedIntoPausedAndResumes)
{
    RouteOptions cut;
    cut.mCloseAfterBytes = 40000;
    cut.mFaultTimes = 1;
    Publish("/files/Setup.zip", mContent, cut);
    mManager->AddProduct(WindowDescriptor("ABC"));
    ASSERT_TRUE(mManager->LaunchDownload(kKey, kLaunchRestart, "", ""));
    ASSERT_TRUE(PumpUntil(kStatusDownloadInterrupted));

    EXPECT_TRUE(mManager->StopDownload(kKey));
    EXPECT_EQ(kStatusDownloadPaused, Status());

    // A plain launch is accepted once paused (it resumes), refused while the download runs.
    ASSERT_TRUE(mManager->LaunchDownload(kKey, 0, "", ""));
    EXPECT_EQ(kStatusDownloadInProgress, Status());
    EXPECT_FALSE(mManager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(PumpUntil(kStatusInstallerAvailable));
    EXPECT_EQ(mContent, ReadWholeFile(InstallerPath()));
    const auto requests = mServer.RequestsFor("/files/Setup.zip");
    ASSERT_EQ(2u, requests.size());
    EXPECT_FALSE(requests[0].HasHeader("Range"));
    EXPECT_TRUE(requests[1].HasHeader("Range"));
}

// Without a checksum, the description's size decides: an answer without a length cut short is a
// break that resumes, a complete answer of another size a failed download with nothing kept.
TEST_F(ManagerControl, SizeOfTheDescriptionTellsABreakFromAWrongFile)
{
    RouteOptions cut;
    cut.mNoContentLength = true;
    cut.mCloseAfterBytes = 60000;
    cut.mFaultTimes = 1;
    mServer.AddBody("/files/Setup.zip", mContent, cut);
    mServer.AddJson(kQuery, ResourcesAnswer({{"ABC", mServer.Url("/files/Setup.zip"), "2.0.0", "",
                                              std::to_string(mContent.size())}}));
    mManager->AddProduct(WindowDescriptor("ABC"));
    ASSERT_TRUE(mManager->LaunchDownload(kKey, kLaunchRestart, "", ""));
    ASSERT_TRUE(PumpUntil(kStatusDownloadInterrupted));
    EXPECT_FALSE(Exists(InstallerPath() + ".confirm"));
    EXPECT_EQ(60000, static_cast<std::int64_t>(fs::file_size(InstallerPath())));
    ASSERT_TRUE(mManager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(PumpUntil(kStatusInstallerAvailable));
    EXPECT_TRUE(mContent == ReadWholeFile(InstallerPath()));

    // The server's whole file, with its length, is shorter than the description says.
    mServer.AddBody("/files/Setup.zip", mContent);
    mServer.AddJson(kQuery, ResourcesAnswer({{"ABC", mServer.Url("/files/Setup.zip"), "2.0.0", "",
                                              std::to_string(mContent.size() + 49447)}}));
    mManager = mSetup.MakeManager(mServer.BaseUrl());
    mManager->AddProduct(WindowDescriptor("ABC"));
    ASSERT_TRUE(mManager->LaunchDownload(kKey, kLaunchRestart, "", ""));
    ASSERT_TRUE(PumpUntil(kStatusDownloadError));
    EXPECT_FALSE(Exists(InstallerPath()));
    EXPECT_FALSE(Exists(InstallerPath() + ".confirm"));
}

// A size of 2^63 or more is read as an unsigned number that no file can have: the size check fails
// the download as it fails any other wrong size, and nothing is kept; so for the installer, a
// component chosen by its kind and the components of a patch. 2^63 - 1, the largest size a signed
// size can hold, was never taken for none.
TEST_F(ManagerControl, SizeThatNoFileCanHaveFailsTheDownload)
{
    const std::string effects = DeflatedZip({{"fx.txt", "effects"}});
    mServer.AddBody("/c/effects.zip", effects);
    // The presets are installed already, so that a silent install is a patch of the effects.
    mSetup.mRoot.WriteFile("programdata/Velmora/Shared/Install/presets.info", "2.0\nhp\n");
    const auto component = [&](const std::string& inName, const std::string& inHash, const std::string& inSize) {
        return "{\"name\":\"" + inName + "\",\"kind\":\"" + inName + "\",\"permalink\":\"" +
               mServer.Url("/c/" + inName + ".zip") + "\",\"checksum\":\"" + Md5Of(effects) + "\",\"hash\":\"" +
               inHash + "\",\"size\":\"" + inSize + "\"}";
    };
    enum class Road
    {
        kInstaller,
        kComponent,
        kPatch
    };
    for (const char* size : {"9223372036854775807", "9223372036854775808", "18446744073709551615"})
    {
        for (const Road road : {Road::kInstaller, Road::kComponent, Road::kPatch})
        {
            SCOPED_TRACE(std::string(size) + " " + std::to_string(static_cast<int>(road)));
            mServer.ClearRequests();
            const std::string components =
                "\"components\":[" + component("effects", "he", size) + "," + component("presets", "hp", "10") + "],";
            mServer.AddJson(kQuery, ResourcesAnswer({{"ABC", mServer.Url("/files/Setup.zip"), "2.0.0", Md5Of(mContent),
                                                      road == Road::kInstaller ? size : std::to_string(mContent.size()),
                                                      components}}));
            mManager = mSetup.MakeManager(mServer.BaseUrl());
            mManager->mDefaultSilentInstall = road == Road::kPatch;
            mManager->AddProduct(WindowDescriptor("ABC"));
            ASSERT_EQ(road == Road::kPatch, mManager->GetProduct(kKey).mInstaller.UseSilentPatchInstall());
            ASSERT_TRUE(mManager->LaunchDownload(kKey, kLaunchRestart, road == Road::kComponent ? "effects" : "", ""));
            EXPECT_TRUE(PumpUntil(kStatusDownloadError)) << ProductStatusToString(Status());
            const std::string path = road == Road::kInstaller ? InstallerPath() : mSetup.mDownloadDir + "/effects.zip";
            EXPECT_FALSE(Exists(path));
            EXPECT_FALSE(Exists(path + ".confirm"));
            EXPECT_EQ(1u, mServer.RequestsFor(road == Road::kInstaller ? "/files/Setup.zip" : "/c/effects.zip").size());
        }
    }
}

TEST_F(ManagerControl, PausedPartialFileIsAccepted)
{
    mManager->AddProduct(WindowDescriptor("ABC"));
    fs::create_directories(mSetup.mDownloadDir);
    std::ofstream(InstallerPath(), std::ios::binary) << mContent.substr(0, 50000);
    ASSERT_TRUE(mManager->RefreshProduct(kKey));
    ASSERT_EQ(kStatusDownloadPaused, Status());
    EXPECT_EQ(50000, mManager->GetProduct(kKey).mInstaller.GetDownloadedSize());

    ASSERT_TRUE(mManager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(PumpUntil(kStatusInstallerAvailable));
    EXPECT_EQ(mContent, ReadWholeFile(InstallerPath()));
    const auto requests = mServer.RequestsFor("/files/Setup.zip");
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("bytes=" + std::to_string(50000 - 32768) + "-", requests[0].Header("Range"));
}

TEST_F(ManagerControl, RestartRemovesTheInstallerAndItsConfirmFile)
{
    mManager->AddProduct(WindowDescriptor("ABC"));
    ASSERT_TRUE(mManager->LaunchDownload(kKey, kLaunchRestart, "", ""));
    ASSERT_TRUE(PumpUntil(kStatusInstallerAvailable));
    const std::string confirm = InstallerPath() + ".confirm";
    ASSERT_TRUE(Exists(confirm));

    // Cancel: both files go, the status is computed afresh.
    EXPECT_TRUE(mManager->CancelDownload(kKey));
    EXPECT_FALSE(Exists(InstallerPath()));
    EXPECT_FALSE(Exists(confirm));
    EXPECT_EQ(kStatusUpdateNeeded, Status());

    ASSERT_TRUE(mManager->LaunchDownload(kKey, kLaunchRestart, "", ""));
    ASSERT_TRUE(PumpUntil(kStatusInstallerAvailable));
    ASSERT_TRUE(Exists(confirm));

    // Restart of a confirmed installer: it is fetched again from nothing.
    RouteOptions slow;
    slow.mBytesPerSecond = 200000;
    mServer.SetOptions("/files/Setup.zip", slow);
    ASSERT_TRUE(mManager->LaunchDownload(kKey, kLaunchRestart, "", ""));
    EXPECT_FALSE(Exists(confirm));
    EXPECT_EQ(kStatusDownloadInProgress, Status());
    ASSERT_TRUE(PumpUntil(kStatusInstallerAvailable));
    EXPECT_TRUE(Exists(confirm));
    EXPECT_FALSE(mServer.RequestsFor("/files/Setup.zip").back().HasHeader("Range"));
}

TEST_F(ManagerControl, FailedDownloadIsCancelledBeforeAPlainLaunch)
{
    Publish("/files/Setup.zip", mContent, {}, Md5Of("something else"));
    mManager->AddProduct(WindowDescriptor("ABC"));
    ASSERT_TRUE(mManager->LaunchDownload(kKey, kLaunchRestart, "", ""));
    ASSERT_TRUE(PumpUntil(kStatusDownloadError));
    EXPECT_FALSE(Exists(InstallerPath()));

    Publish("/files/Setup.zip", mContent);
    mManager->RefreshProduct(kKey);
    ASSERT_TRUE(mManager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(PumpUntil(kStatusInstallerAvailable));
}

TEST_F(ManagerControl, DownloadFolderFoundInPlaceMustBeOurOwnFolder)
{
    testsupport::TempDir elsewhere("manager-elsewhere");
    struct Case
    {
        std::string mName;
        std::function<void(const std::string&)> mPlant;
    };
    const std::vector<Case> cases = {
        {"link to a folder",
         [&](const std::string& inPath) { fs::create_directory_symlink(elsewhere.Path(), inPath); }},
        {"plain file", [&](const std::string& inPath) { std::ofstream(inPath) << "x"; }},
        {"link to a folder of ours its group may write to",
         [&](const std::string& inPath) {
             ::chmod(elsewhere.Path().c_str(), 0775);
             fs::create_directory_symlink(elsewhere.Path(), inPath);
         }},
        {"folder of another user",
         [&](const std::string& inPath) {
             fs::create_directory(inPath);
             if (::chown(inPath.c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)) != 0)
                 GTEST_SKIP() << "cannot give a folder away here";
         }},
    };
    for (const Case& c : cases)
    {
        testsupport::TempDir root("manager-planted");
        const std::string folder = root.File("Velmora");
        c.mPlant(folder);
        if (::testing::Test::IsSkipped())
            return;
        mManager = mSetup.MakeManager(mServer.BaseUrl());
        mManager->SetDownloadDir(folder);
        mManager->AddProduct(WindowDescriptor("ABC"));
        testsupport::LogCapture log("update_manager debug\n");
        EXPECT_FALSE(mManager->LaunchDownload(kKey, kLaunchRestart, "", "")) << c.mName;
        EXPECT_NE(kStatusDownloadInProgress, Status()) << c.mName;
        EXPECT_TRUE(log.Contains("is not a folder owned by this user")) << c.mName;
        EXPECT_TRUE(fs::is_empty(elsewhere.Path())) << c.mName;
        EXPECT_TRUE(mServer.RequestsFor("/files/Setup.zip").empty()) << c.mName;
    }
    // The folder behind the link keeps its mode.
    struct stat info;
    ASSERT_EQ(0, ::stat(elsewhere.Path().c_str(), &info));
    EXPECT_EQ(0775u, info.st_mode & 0777);
}

TEST_F(ManagerControl, FolderOfOursOpenToOthersIsClosedAndUsed)
{
    const mode_t modes[] = {0775, 0770, 0777, 0722};
    for (const mode_t mode : modes)
    {
        testsupport::TempDir root("manager-open");
        const std::string folder = root.MakeDir("Velmora");
        ASSERT_EQ(0, ::chmod(folder.c_str(), mode));
        mManager = mSetup.MakeManager(mServer.BaseUrl());
        mManager->SetDownloadDir(folder);
        mManager->AddProduct(WindowDescriptor("ABC"));
        testsupport::LogCapture log("update_manager debug\n");
        ASSERT_TRUE(mManager->LaunchDownload(kKey, kLaunchRestart, "", "")) << std::oct << mode;
        struct stat info;
        ASSERT_EQ(0, ::lstat(folder.c_str(), &info));
        EXPECT_EQ(0700u, info.st_mode & 07777) << std::oct << mode;
        EXPECT_TRUE(log.Contains("was open to others: made private to this user")) << std::oct << mode;
        EXPECT_TRUE(PumpUntil(kStatusInstallerAvailable)) << std::oct << mode;
        EXPECT_EQ(mContent, ReadWholeFile(folder + "/Setup.zip")) << std::oct << mode;
    }
}

// What a folder holds, to the last byte and mode: the folder itself (or the link at its place) and
// every entry below it.
std::string Snapshot(const std::string& inFolder)
{
    std::ostringstream out;
    struct stat info;
    if (::lstat(inFolder.c_str(), &info) != 0)
        return "missing";
    out << std::oct << info.st_mode << " " << std::dec << info.st_uid;
    const fs::path real = fs::canonical(inFolder);
    struct stat target;
    ::stat(real.c_str(), &target);
    out << " " << std::oct << target.st_mode << " " << std::dec << target.st_uid << " " << target.st_mtime;
    std::vector<std::string> entries;
    for (fs::recursive_directory_iterator it(real), end; it != end; ++it)
    {
        struct stat entry;
        ::lstat(it->path().c_str(), &entry);
        std::string line = it->path().string() + " " + std::to_string(entry.st_mode) + " " +
                           std::to_string(entry.st_uid) + " " + std::to_string(entry.st_mtime);
        if (S_ISREG(entry.st_mode))
            line += " " + ReadWholeFile(it->path().string());
        entries.push_back(line);
    }
    std::sort(entries.begin(), entries.end());
    for (const std::string& line : entries)
        out << "\n" << line;
    return out.str();
}

TEST_F(ManagerControl, RefusedDownloadFolderIsLeftExactlyAsFoundByEveryOperation)
{
    // Planted before the manager exists: registration is the first to look at the folder.
    const uid_t stranger = ::geteuid() + 4242;
    struct Case
    {
        std::string mName;
        std::function<bool(const std::string& inFolder, const std::string& inBehind)> mPlant; // false: skip
    };
    const std::vector<Case> cases = {
        {"link to a folder with an installer and its confirm file",
         [](const std::string& inFolder, const std::string& inBehind) {
             fs::create_directory_symlink(inBehind, inFolder);
             return true;
         }},
        {"link to a folder of ours its group may write to",
         [](const std::string& inFolder, const std::string& inBehind) {
             ::chmod(inBehind.c_str(), 0775);
             fs::create_directory_symlink(inBehind, inFolder);
             return true;
         }},
        {"folder of another user",
         [&](const std::string& inFolder, const std::string& inBehind) {
             fs::rename(inBehind, inFolder);
             return ::chown(inFolder.c_str(), stranger, static_cast<gid_t>(-1)) == 0;
         }},
        {"folder of another user open to others",
         [&](const std::string& inFolder, const std::string& inBehind) {
             fs::rename(inBehind, inFolder);
             ::chmod(inFolder.c_str(), 0777);
             return ::chown(inFolder.c_str(), stranger, static_cast<gid_t>(-1)) == 0;
         }},
    };
    for (const Case& c : cases)
    {
        testsupport::TempDir root("manager-refused");
        const std::string behind = root.MakeDir("behind");
        // A confirm file that does not vouch for the installer: the status computation would drop it.
        std::ofstream(behind + "/Setup.zip") << "installer";
        std::ofstream(behind + "/Setup.zip.confirm") << "{}";
        const std::string folder = root.File("Velmora");
        if (!c.mPlant(folder, behind))
        {
            std::cout << "skipped (cannot give a folder away here): " << c.mName << "\n";
            continue;
        }
        const std::string found = Snapshot(folder);

        testsupport::LogCapture log("update_manager debug\n");
        mManager = mSetup.MakeManager(mServer.BaseUrl());
        mManager->SetDownloadDir(folder);
        EXPECT_FALSE(mManager->LockDownloadFolder()) << c.mName;
        EXPECT_EQ(found, Snapshot(folder)) << c.mName << ": lock";
        mManager->AddProduct(WindowDescriptor("ABC"));
        EXPECT_EQ(found, Snapshot(folder)) << c.mName << ": registration";
        EXPECT_EQ(kStatusUpdateNeeded, Status()) << c.mName;

        // The periodic step recomputes a product whose installer is thought to be there.
        mManager->mProducts.at(kKey).mInstaller.SetStatus(kStatusInstallerAvailable);
        mManager->UpdateProductStates();
        EXPECT_EQ(found, Snapshot(folder)) << c.mName << ": periodic step";
        EXPECT_NE(kStatusInstallerAvailable, Status()) << c.mName;

        EXPECT_FALSE(mManager->LaunchDownload(kKey, 0, "", "")) << c.mName;
        EXPECT_EQ(found, Snapshot(folder)) << c.mName << ": plain launch";
        EXPECT_FALSE(mManager->LaunchDownload(kKey, kLaunchRestart, "", "")) << c.mName;
        EXPECT_EQ(found, Snapshot(folder)) << c.mName << ": restart launch";
        EXPECT_TRUE(log.Contains("is not a folder owned by this user")) << c.mName;
        EXPECT_FALSE(mManager->CancelDownload(kKey)) << c.mName;
        EXPECT_EQ(found, Snapshot(folder)) << c.mName << ": cancel";
        EXPECT_TRUE(mServer.RequestsFor("/files/Setup.zip").empty()) << c.mName;
    }
}

// The user that plants things in the tests below ("nobody"); the tests run as root.
constexpr uid_t kOtherUser = 65534;

bool GiveAway(const std::string& inPath)
{
    return ::lchown(inPath.c_str(), kOtherUser, static_cast<gid_t>(-1)) == 0;
}

// A folder of ours open to others is closed only when nothing in it is another user's: what they
// made there stays theirs (and a process of theirs inside could change it after the close).
TEST_F(ManagerControl, OpenFolderHoldingWhatAnotherUserPutInItIsRefusedAndLeftAsFound)
{
    struct Case
    {
        std::string mName;
        std::function<bool(const std::string&)> mPlant; // false: cannot give a file away here
    };
    const std::vector<Case> cases = {
        {"another user's folder with the product's name",
         [](const std::string& inFolder) {
             const std::string product = inFolder + "/Sample Product";
             fs::create_directory(product);
             ::chmod(product.c_str(), 0777);
             std::ofstream(product + "/VERSION") << "1.0\n";
             return GiveAway(product + "/VERSION") && GiveAway(product);
         }},
        {"another user's file beside ours",
         [](const std::string& inFolder) {
             std::ofstream(inFolder + "/Setup.zip") << "partial";
             std::ofstream(inFolder + "/notes.txt") << "theirs";
             return GiveAway(inFolder + "/notes.txt");
         }},
        {"another user's file in a folder of ours",
         [](const std::string& inFolder) {
             fs::create_directories(inFolder + "/a/b");
             ::chmod((inFolder + "/a/b").c_str(), 0777);
             std::ofstream(inFolder + "/a/b/c") << "theirs";
             return GiveAway(inFolder + "/a/b/c");
         }},
        {"another user's link",
         [](const std::string& inFolder) {
             fs::create_symlink("/etc", inFolder + "/Sample Product");
             return GiveAway(inFolder + "/Sample Product");
         }},
    };
    for (const Case& c : cases)
    {
        testsupport::TempDir root("manager-foreign");
        const std::string folder = root.MakeDir("Velmora");
        ASSERT_EQ(0, ::chmod(folder.c_str(), 0777));
        if (!c.mPlant(folder))
        {
            std::cout << "skipped (cannot give a file away here): " << c.mName << "\n";
            continue;
        }
        const std::string found = Snapshot(folder);
        struct stat before;
        ASSERT_EQ(0, ::lstat(folder.c_str(), &before));
        mManager = mSetup.MakeManager(mServer.BaseUrl());
        mManager->SetDownloadDir(folder);
        mManager->AddProduct(WindowDescriptor("ABC"));
        testsupport::LogCapture log("update_manager debug\n");
        EXPECT_FALSE(mManager->LaunchDownload(kKey, kLaunchRestart, "", "")) << c.mName;
        EXPECT_EQ(found, Snapshot(folder)) << c.mName;
        // Not even for a moment closed: its status change time is the one it had.
        struct stat after;
        ASSERT_EQ(0, ::lstat(folder.c_str(), &after));
        EXPECT_TRUE(before.st_ctim.tv_sec == after.st_ctim.tv_sec && before.st_ctim.tv_nsec == after.st_ctim.tv_nsec)
            << c.mName;
        EXPECT_TRUE(log.Contains("which is another user's or cannot be examined: left as it is")) << c.mName;
        EXPECT_TRUE(log.Contains("is not a folder owned by this user and closed to others")) << c.mName;
        EXPECT_TRUE(mServer.RequestsFor("/files/Setup.zip").empty()) << c.mName;
    }
}

TEST_F(ManagerControl, OpenFolderHoldingOnlyOurOwnIsClosedAndUsed)
{
    testsupport::TempDir root("manager-own");
    const std::string folder = root.MakeDir("Velmora");
    fs::create_directories(folder + "/Sample Product/deep");
    ::chmod((folder + "/Sample Product").c_str(), 0777);
    std::ofstream(folder + "/Sample Product/deep/VERSION") << "1.0\n";
    fs::create_symlink("/etc", folder + "/link");
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0777));
    mManager->SetDownloadDir(folder);
    mManager->AddProduct(WindowDescriptor("ABC"));
    ASSERT_TRUE(mManager->LaunchDownload(kKey, kLaunchRestart, "", ""));
    struct stat info;
    ASSERT_EQ(0, ::lstat(folder.c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 07777);
    ASSERT_TRUE(PumpUntil(kStatusInstallerAvailable));
    EXPECT_TRUE(mContent == ReadWholeFile(folder + "/Setup.zip"));
}

// The scan of an open folder goes 256 folders deep: our own folders nested that deep are closed
// and used; one level more is refused, and the folder is left as found.
TEST_F(ManagerControl, OpenFolderIsScannedTwoHundredAndFiftySixFoldersDeep)
{
    for (const int depth : {256, 257})
    {
        SCOPED_TRACE(depth);
        mServer.ClearRequests();
        testsupport::TempDir root("manager-deep");
        const std::string folder = root.MakeDir("Velmora");
        std::string path = folder;
        for (int level = 0; level < depth; ++level)
        {
            path += "/d";
            ASSERT_TRUE(fs::create_directory(path));
        }
        ASSERT_EQ(0, ::chmod(folder.c_str(), 0777));
        const std::string found = Snapshot(folder);
        mManager = mSetup.MakeManager(mServer.BaseUrl());
        mManager->SetDownloadDir(folder);
        mManager->AddProduct(WindowDescriptor("ABC"));
        testsupport::LogCapture log("update_manager debug\n");
        const bool launched = mManager->LaunchDownload(kKey, kLaunchRestart, "", "");
        struct stat info;
        ASSERT_EQ(0, ::lstat(folder.c_str(), &info));
        if (depth == 256)
        {
            EXPECT_TRUE(launched);
            EXPECT_EQ(0700u, info.st_mode & 07777);
            EXPECT_TRUE(PumpUntil(kStatusInstallerAvailable));
            EXPECT_TRUE(mContent == ReadWholeFile(folder + "/Setup.zip"));
        }
        else
        {
            EXPECT_FALSE(launched);
            EXPECT_EQ(found, Snapshot(folder));
            EXPECT_TRUE(log.Contains("which is another user's or cannot be examined: left as it is"));
            EXPECT_TRUE(mServer.RequestsFor("/files/Setup.zip").empty());
        }
    }
}

// Seams for the mode change of the folder: what a file system or another user may do meanwhile.
std::string gPlantedFolder;
int IgnoreTheChange(int, mode_t)
{
    return 0;
}
int RefuseTheChange(int, mode_t)
{
    errno = EPERM;
    return -1;
}
int ChangeAfterAnotherUserActed(int inFd, mode_t inMode)
{
    // Once: the change back to the found mode is left alone.
    if (!gPlantedFolder.empty())
    {
        std::ofstream(gPlantedFolder + "/late") << "theirs";
        ::lchown((gPlantedFolder + "/late").c_str(), kOtherUser, static_cast<gid_t>(-1));
        gPlantedFolder.clear();
    }
    return ::fchmod(inFd, inMode);
}

// The mode is looked at again after the change: a folder still open is not used, and one that got
// another user's entry while it was being closed is given its mode back.
TEST_F(ManagerControl, FolderThatIsNotClosedByTheModeChangeIsRefused)
{
    const struct
    {
        const char* name;
        int (*change)(int, mode_t);
        const char* logged;
    } cases[] = {
        {"a file system that ignores the change", IgnoreTheChange, "is still open to others after it was made private"},
        {"a change that fails", RefuseTheChange, "cannot be made private: Operation not permitted"},
        {"another user's file put there meanwhile", ChangeAfterAnotherUserActed, "was open to others and holds \""},
    };
    for (const auto& c : cases)
    {
        testsupport::TempDir root("manager-mode");
        const std::string folder = root.MakeDir("Velmora");
        ASSERT_EQ(0, ::chmod(folder.c_str(), 0777));
        gPlantedFolder = folder;
        mManager = mSetup.MakeManager(mServer.BaseUrl());
        mManager->SetDownloadDir(folder);
        mManager->AddProduct(WindowDescriptor("ABC"));
        testsupport::LogCapture log("update_manager debug\n");
        detail::gChangeFolderMode = c.change;
        const bool launched = mManager->LaunchDownload(kKey, kLaunchRestart, "", "");
        detail::gChangeFolderMode = ::fchmod;
        EXPECT_FALSE(launched) << c.name;
        struct stat info;
        ASSERT_EQ(0, ::lstat(folder.c_str(), &info));
        EXPECT_EQ(0777u, info.st_mode & 07777) << c.name;
        EXPECT_TRUE(log.Contains(c.logged)) << c.name << ::testing::PrintToString(log.Lines());
        EXPECT_TRUE(mServer.RequestsFor("/files/Setup.zip").empty()) << c.name;
        EXPECT_FALSE(Exists(folder + "/Setup.zip")) << c.name;
    }
    gPlantedFolder.clear();
}

// Another process holding the download folder's lock: flock on the lock file, as a manager takes
// it. Between the fork and its end the child makes system calls only.
class LockHolder
{
public:
    explicit LockHolder(const std::string& inLockFile)
    {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            return;
        mPid = ::fork();
        if (mPid == 0)
        {
            ::close(ready[0]);
            ::close(release[1]);
            const int file = ::open(inLockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            char held = file >= 0 && ::flock(file, LOCK_EX) == 0 ? '1' : '0';
            if (::write(ready[1], &held, 1) != 1)
                ::_exit(1);
            // Until the parent lets go of its end (or is gone).
            while (::read(release[0], &held, 1) > 0)
            {}
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        mRelease = release[1];
        char held = '0';
        mHeld = mPid > 0 && ::read(ready[0], &held, 1) == 1 && held == '1';
        ::close(ready[0]);
    }
    ~LockHolder() { End(false); }

    bool IsHolding() const { return mHeld; }

    // Ends the process: killed, it lets go of nothing itself.
    void End(bool inKill)
    {
        if (mRelease >= 0)
            ::close(mRelease);
        mRelease = -1;
        if (mPid > 0)
        {
            if (inKill)
                ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        mPid = -1;
    }

private:
    pid_t mPid = -1;
    int mRelease = -1;
    bool mHeld = false;
};

// One process at a time uses a download folder: while another holds its lock, a manager takes
// nothing and changes nothing there, whatever it finds (here a finished download and a new release
// of the same size); once the other is gone, killed or not, the lock is free again.
TEST_F(ManagerControl, DownloadFolderInUseByAnotherProcessIsLeftAlone)
{
    const std::string lockFile = mSetup.mDownloadDir + "/.updater-lock";
    for (const bool killed : {false, true})
    {
        SCOPED_TRACE(killed ? "the other process killed" : "the other process ended");
        mManager = mSetup.MakeManager(mServer.BaseUrl());
        mManager->AddProduct(WindowDescriptor("ABC"));
        ASSERT_TRUE(mManager->LaunchDownload(kKey, kLaunchRestart, "", ""));
        ASSERT_TRUE(PumpUntil(kStatusInstallerAvailable));
        mManager.reset();

        LockHolder other(lockFile);
        ASSERT_TRUE(other.IsHolding());
        Publish("/files/Setup.zip", RandomBytes(mContent.size(), 99));
        mServer.ClearRequests();
        const std::string found = Snapshot(mSetup.mDownloadDir);
        mManager = mSetup.MakeManager(mServer.BaseUrl());
        testsupport::LogCapture log("update_manager debug\n");
        EXPECT_FALSE(mManager->LockDownloadFolder());
        EXPECT_TRUE(log.Contains("is in use by another updater: nothing is done in it."));
        EXPECT_EQ(found, Snapshot(mSetup.mDownloadDir));
        EXPECT_EQ(0u, mServer.RequestCount());

        other.End(killed);
        ASSERT_TRUE(mManager->LockDownloadFolder());
        EXPECT_TRUE(fs::is_regular_file(lockFile));
        // Held now: another manager of this process is kept out as well.
        auto second = mSetup.MakeManager(mServer.BaseUrl());
        EXPECT_FALSE(second->LockDownloadFolder());
        second.reset();
        // The lock file goes with the manager that holds it, and the lock with it.
        mManager.reset();
        EXPECT_FALSE(fs::exists(fs::symlink_status(lockFile)));
        mManager = mSetup.MakeManager(mServer.BaseUrl());
        EXPECT_TRUE(mManager->LockDownloadFolder());
        mManager.reset();
        Publish("/files/Setup.zip", mContent);
    }
}

// A missing download folder is made, closed to others, and locked at once; one that cannot be made
// leaves nothing to lock, and the download itself fails later. Whatever stands at the lock file's
// name that is no file of ours is not used: no link is followed, nothing is waited on.
TEST_F(ManagerControl, LockOfTheDownloadFolder)
{
    ASSERT_TRUE(mManager->LockDownloadFolder());
    struct stat info;
    ASSERT_EQ(0, ::lstat(mSetup.mDownloadDir.c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(0700u, info.st_mode & 07777);
    ASSERT_EQ(0, ::lstat((mSetup.mDownloadDir + "/.updater-lock").c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 07777);
    mManager->UnlockDownloadFolder();
    EXPECT_TRUE(fs::is_empty(mSetup.mDownloadDir));

    testsupport::TempDir root("manager-lock");
    const std::string plain = root.WriteFile("plain", "x");
    for (const std::string& folder : {root.File("missing/Velmora"), plain + "/Velmora"})
    {
        mManager = mSetup.MakeManager(mServer.BaseUrl());
        mManager->SetDownloadDir(folder);
        EXPECT_TRUE(mManager->LockDownloadFolder()) << folder;
        EXPECT_FALSE(fs::exists(folder)) << folder;
    }

    const std::string target = root.WriteFile("target", "not to be touched");
    const struct
    {
        const char* name;
        std::function<void(const std::string&)> plant;
    } cases[] = {
        {"a link to a file", [&](const std::string& inPath) { fs::create_symlink(target, inPath); }},
        {"a dangling link", [&](const std::string& inPath) { fs::create_symlink(root.File("nothing"), inPath); }},
        {"a folder", [](const std::string& inPath) { fs::create_directory(inPath); }},
        {"a pipe", [](const std::string& inPath) { ASSERT_EQ(0, ::mkfifo(inPath.c_str(), 0600)); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        testsupport::TempDir where("manager-lock-planted");
        const std::string folder = where.MakeDir("Velmora");
        ASSERT_EQ(0, ::chmod(folder.c_str(), 0700));
        c.plant(folder + "/.updater-lock");
        const std::string found = Snapshot(folder);
        mManager = mSetup.MakeManager(mServer.BaseUrl());
        mManager->SetDownloadDir(folder);
        testsupport::LogCapture log("update_manager debug\n");
        EXPECT_FALSE(mManager->LockDownloadFolder());
        EXPECT_TRUE(log.Contains("Can't lock download dir")) << ::testing::PrintToString(log.Lines());
        mManager.reset();
        EXPECT_EQ(found, Snapshot(folder));
        EXPECT_EQ("not to be touched", ReadWholeFile(target));
        EXPECT_FALSE(fs::exists(root.File("nothing")));
    }
}

TEST_F(ManagerControl, RefusedRestartLaunchRemovesNothing)
{
    testsupport::TempDir root("manager-refused");
    struct Case
    {
        std::string mName;
        std::string mPermalink;
        std::string mDownloadDir;
        std::function<void()> mPlant; // after the product is added: its start looks at the files
        std::vector<std::string> mSurvivors;
    };
    const std::string behind = root.MakeDir("behind");
    const std::string linked = root.File("linked");
    const std::string open = root.File("open");
    const std::string own = root.File("own");
    const std::vector<Case> cases = {
        {"installer and confirm file behind a link at the download folder",
         "/files/Setup.zip",
         linked,
         [&] {
             std::ofstream(behind + "/Setup.zip") << "installer";
             std::ofstream(behind + "/Setup.zip.confirm") << "{}";
             fs::create_directory_symlink(behind, linked);
         },
         {behind + "/Setup.zip", behind + "/Setup.zip.confirm"}},
        {"files in a folder of another user that others may write to",
         "/files/Setup.zip",
         open,
         [&] {
             fs::create_directory(open);
             ::chmod(open.c_str(), 0777);
             std::ofstream(open + "/Setup.zip") << "installer";
             std::ofstream(open + "/Setup.zip.confirm") << "{}";
             ASSERT_EQ(0, ::chown(open.c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)));
         },
         {open + "/Setup.zip", open + "/Setup.zip.confirm"}},
        {"a permalink ending in a slash names the folder itself",
         "/files/",
         own,
         [&] {
             fs::create_directory(own);
             ::chmod(own.c_str(), 0700);
             std::ofstream(own + ".confirm") << "beside the folder";
         },
         {own + ".confirm"}},
    };
    for (const Case& c : cases)
    {
        mServer.AddJson(kQuery, ResourcesAnswer({{"ABC", mServer.Url(c.mPermalink), "2.0.0", Md5Of(mContent),
                                                  std::to_string(mContent.size())}}));
        mManager = mSetup.MakeManager(mServer.BaseUrl());
        mManager->SetDownloadDir(c.mDownloadDir);
        mManager->AddProduct(WindowDescriptor("ABC"));
        c.mPlant();
        EXPECT_FALSE(mManager->LaunchDownload(kKey, kLaunchRestart, "", "")) << c.mName;
        for (const std::string& survivor : c.mSurvivors)
            EXPECT_TRUE(fs::exists(survivor)) << c.mName << ": " << survivor;
    }
    EXPECT_TRUE(mServer.RequestsFor("/files/Setup.zip").empty());
    EXPECT_TRUE(mServer.RequestsFor("/files/").empty());
}

TEST_F(ManagerControl, DownloadFolderWithoutAFolderToLiveInIsNotCreated)
{
    // Its parent is missing, or is a plain file: nothing is created, the launch goes on and the
    // download itself fails.
    testsupport::TempDir root("manager-noparent");
    const std::string file = root.WriteFile("plain", "x");
    const std::string folders[] = {root.File("missing/Velmora"), file + "/Velmora"};
    for (const std::string& folder : folders)
    {
        mManager = mSetup.MakeManager(mServer.BaseUrl());
        mManager->SetDownloadDir(folder);
        mManager->AddProduct(WindowDescriptor("ABC"));
        testsupport::LogCapture log("update_manager debug\n");
        EXPECT_TRUE(mManager->LaunchDownload(kKey, kLaunchRestart, "", "")) << folder;
        EXPECT_FALSE(log.Contains("Can't create download dir")) << folder;
        EXPECT_TRUE(PumpUntil(kStatusDownloadError)) << folder;
        EXPECT_FALSE(fs::exists(folder)) << folder;
    }
    EXPECT_EQ("x", ReadWholeFile(file));
}

TEST_F(ManagerControl, AddressWithoutAUsableFileNameIsNotDownloaded)
{
    // In the JSON text: "\u0000" and "\u0001" are a NUL and a control character once read.
    const std::string addresses[] = {"/files/", "/files/.", "/files/..", "/files/Setup.zip?up=..",
                                     "/files/Setup.zip\\u0000.confirm", "/files/Set\\u0001up.zip",
                                     "/files/Setup.zip\\u007f",
                                     // Its confirm file's name would pass the file system's 255 bytes.
                                     "/files/" + std::string(244, 'a') + ".zip"};
    for (const std::string& address : addresses)
    {
        mServer.AddJson(kQuery, ResourcesAnswer({{"ABC", mServer.Url(address), "2.0.0", Md5Of(mContent), "10"}}));
        mManager = mSetup.MakeManager(mServer.BaseUrl());
        mManager->AddProduct(WindowDescriptor("ABC"));
        testsupport::LogCapture log("update_manager debug\n");
        EXPECT_FALSE(mManager->LaunchDownload(kKey, kLaunchRestart, "", "")) << address;
        EXPECT_TRUE(log.Contains("gives no usable file name")) << address;
        EXPECT_FALSE(fs::exists(mSetup.mDownloadDir)) << address;
    }
}

TEST_F(ManagerControl, SignedPermalinkIsDownloadedUnderANameThatFits)
{
    const std::string presigned =
        "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
        "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&X-Amz-Signature=" +
        std::string(64, 'e');
    const struct
    {
        std::string path;  // of the route
        std::string query; // "" for none
        bool bounded;      // else the name is the last segment with its query
    } cases[] = {
        {"/files/Setup.zip", "token=abc&expires=1700000000", false},
        // The longest name kept whole: with ".confirm" it is 255 bytes.
        {"/files/Setup.zip", "token=" + std::string(247 - 16, 'k'), false},
        {"/files/" + std::string(243, 'a') + ".zip", "", false},
        // One byte more, and a standard presigned link (276 bytes): a bounded name.
        {"/files/Setup.zip", "token=" + std::string(248 - 16, 'k'), true},
        {"/files/Setup.zip", presigned, true},
    };
    for (const auto& c : cases)
    {
        const std::string address = c.path + (c.query.empty() ? "" : "?" + c.query);
        SCOPED_TRACE(address.substr(0, 60));
        mServer.ClearRequests();
        Publish(address, mContent);
        mManager = mSetup.MakeManager(mServer.BaseUrl());
        mManager->AddProduct(WindowDescriptor("ABC"));
        const std::string whole = address.substr(std::string("/files/").size());
        const std::string name = c.bounded ? "Setup~" + Md5Of(mServer.Url(address)).substr(0, 16) + ".zip" : whole;
        EXPECT_EQ(mSetup.mDownloadDir + "/" + name, InstallerPath());
        EXPECT_LE(name.size(), 247u);
        ASSERT_TRUE(mManager->LaunchDownload(kKey, kLaunchRestart, "", ""));
        ASSERT_TRUE(PumpUntil(kStatusInstallerAvailable));
        EXPECT_TRUE(mContent == ReadWholeFile(InstallerPath()));
        // The query reached the server as it is; the kind is the extension before it.
        ASSERT_EQ(1u, mServer.RequestsFor(c.path).size());
        EXPECT_EQ(address, mServer.RequestsFor(c.path).back().mUri);
        EXPECT_EQ(".zip", ParseJson(ReadWholeFile(InstallerPath() + ".confirm")).get<std::string>("extension"));
        EXPECT_EQ(".zip", GetInstallerExtension(InstallerPath()));

        // A later start finds it confirmed; a break is resumed under the same name; a cancel
        // removes both files.
        ASSERT_TRUE(mManager->RefreshProduct(kKey));
        EXPECT_EQ(kStatusInstallerAvailable, Status());
        std::ofstream(InstallerPath(), std::ios::binary | std::ios::trunc) << mContent.substr(0, 50000);
        ASSERT_TRUE(mManager->RefreshProduct(kKey));
        ASSERT_EQ(kStatusDownloadPaused, Status());
        ASSERT_TRUE(mManager->LaunchDownload(kKey, 0, "", ""));
        ASSERT_TRUE(PumpUntil(kStatusInstallerAvailable));
        EXPECT_EQ("bytes=" + std::to_string(50000 - 32768) + "-", mServer.RequestsFor(c.path).back().Header("Range"));
        EXPECT_TRUE(mContent == ReadWholeFile(InstallerPath()));
        EXPECT_TRUE(mManager->CancelDownload(kKey));
        EXPECT_FALSE(Exists(InstallerPath()));
        EXPECT_FALSE(Exists(InstallerPath() + ".confirm"));
    }
}

TEST_F(ManagerControl, NoPasswordOfAnAddressInAnyLogLine)
{
    // Refused for its file name, and dumped with the local data.
    const std::string secret = "s3cr3t-pw";
    const std::string address =
        "http://user:" + secret + "@127.0.0.1:" + std::to_string(mServer.Port()) + "/files/Setup.zip\\u0001";
    mServer.AddJson(kQuery, ResourcesAnswer({{"ABC", address, "2.0.0", Md5Of(mContent), "10"}}));
    testsupport::LogCapture log("update_manager debug\nweb debug\ndownload debug\n");
    mManager = mSetup.MakeManager("http://user:" + secret + "@127.0.0.1:" + std::to_string(mServer.Port()));
    mManager->AddProduct(WindowDescriptor("ABC"));
    EXPECT_FALSE(mManager->LaunchDownload(kKey, kLaunchRestart, "", ""));
    EXPECT_TRUE(log.Contains("Can't download http://127.0.0.1:")) << ::testing::PrintToString(log.Lines());
    EXPECT_TRUE(log.Contains("URL:")) << ::testing::PrintToString(log.Lines());
    EXPECT_TRUE(log.LinesWith(secret).empty()) << ::testing::PrintToString(log.LinesWith(secret));

    // An address without a path: the file is named after the host, not after the credentials.
    const std::string bare = "http://user:" + secret + "@127.0.0.1:" + std::to_string(mServer.Port());
    mServer.AddJson(kQuery, ResourcesAnswer({{"ABC", bare, "2.0.0", Md5Of(mContent), "10"}}));
    log.Clear();
    mManager = mSetup.MakeManager(mServer.BaseUrl());
    mManager->AddProduct(WindowDescriptor("ABC"));
    EXPECT_EQ(mSetup.mDownloadDir + "/127.0.0.1:" + std::to_string(mServer.Port()), InstallerPath());
    if (mManager->LaunchDownload(kKey, kLaunchRestart, "", ""))
    {
        EXPECT_TRUE(Pump(*mManager, [&] { return Status() != kStatusDownloadInProgress; }));
    }
    EXPECT_TRUE(log.Contains("URL:")) << ::testing::PrintToString(log.Lines());
    EXPECT_TRUE(log.LinesWith(secret).empty()) << ::testing::PrintToString(log.LinesWith(secret));

    // A server address the URI parser rejects, and passwords it cannot take for ones.
    log.Clear();
    mManager = mSetup.MakeManager("http://user:" + secret + "@[::1");
    mManager->AddProduct(WindowDescriptor("ABC"));
    EXPECT_TRUE(log.Contains("Invalid resources request address http://[::1")) << ::testing::PrintToString(log.Lines());
    EXPECT_TRUE(log.LinesWith(secret).empty()) << ::testing::PrintToString(log.LinesWith(secret));
    const std::string host = "127.0.0.1:" + std::to_string(mServer.Port());
    for (const char* separator : {"/", "?", "#"})
    {
        log.Clear();
        mManager = mSetup.MakeManager("http://user:s3cr" + std::string(separator) + "3t-pw@" + host);
        mManager->AddProduct(WindowDescriptor("ABC"));
        EXPECT_TRUE(log.Contains("Invalid resources request address http://" + host + "/api/resources/"))
            << separator << ::testing::PrintToString(log.Lines());
        EXPECT_TRUE(log.LinesWith("3t-pw").empty()) << separator << ::testing::PrintToString(log.LinesWith("3t-pw"));
    }
}

TEST_F(ManagerControl, ComponentSelectors)
{
    const std::string effects = DeflatedZip({{"fx.txt", "effects"}});
    const std::string presets = DeflatedZip({{"p.txt", "presets"}});
    const std::string components =
        ServeComponents(mServer, {{"Effects", "effects", effects, "he"}, {"Presets", "presets", presets, "hp"}});
    Description description{"ABC",           mServer.Url("/files/Setup.zip"), "2.0.0",
                            Md5Of(mContent), std::to_string(mContent.size()), components};
    mServer.AddJson(kQuery, ResourcesAnswer({description}));
    mManager->AddProduct(WindowDescriptor("ABC"));
    ASSERT_EQ(2u, mManager->GetProduct(kKey).mInstaller.mComponents.size());

    {
        testsupport::LogCapture log("update_manager debug\n");
        EXPECT_FALSE(mManager->LaunchDownload(kKey, 0, "", "Nothing"));
        EXPECT_TRUE(log.Contains("Component Nothing not found for product ABC"));
        EXPECT_FALSE(mManager->LaunchDownload(kKey, 0, "nokind", ""));
        EXPECT_TRUE(log.Contains("Component nokind not found for product ABC"));
        EXPECT_EQ(kStatusUpdateNeeded, Status());
    }

    // The name wins over the kind.
    ASSERT_TRUE(mManager->LaunchDownload(kKey, 0, "effects", "Presets"));
    ASSERT_TRUE(
        Pump(*mManager, [&] { return mManager->GetProduct(kKey).mDownloader->mStatus.load() == kDownloadComplete; }));
    EXPECT_EQ(presets, ReadWholeFile(mSetup.mDownloadDir + "/presets.zip"));
    EXPECT_FALSE(Exists(mSetup.mDownloadDir + "/effects.zip"));
}

TEST_F(ManagerControl, InstallRequestOnlyForAnAvailableInstaller)
{
    mManager->AddProduct(WindowDescriptor("ABC"));
    EXPECT_FALSE(mManager->LaunchInstall(kKey, true, "", "", ""));
    EXPECT_FALSE(mManager->LaunchInstall(ProductKey("NOPE"), true, "", "", ""));
    EXPECT_EQ(kStatusUpdateNeeded, Status());

    const ProductStatus accepted[] = {kStatusInstallerAvailable, kStatusInstallError};
    for (ProductStatus status : accepted)
    {
        mManager->mProducts.at(kKey).mInstaller.SetStatus(status);
        EXPECT_TRUE(mManager->LaunchInstall(kKey, true, "--quiet", "", "kind"));
        const Installer& installer = mManager->GetProduct(kKey).mInstaller;
        EXPECT_EQ(kStatusInstallerStart, installer.GetStatus());
        EXPECT_TRUE(installer.mSilent);
        EXPECT_EQ("--quiet", installer.mInstallerArgs);
        EXPECT_EQ("kind", installer.mComponentFilter);
        EXPECT_EQ("", installer.mUnzipFolder);
    }
    mManager->mProducts.at(kKey).mInstaller.SetStatus(kStatusInstallerAvailable);
    EXPECT_TRUE(mManager->LaunchInstall(kKey, false, "", "/opt/x", ""));
    EXPECT_EQ("/opt/x", mManager->GetProduct(kKey).mInstaller.mUnzipFolder);
    EXPECT_FALSE(mManager->GetProduct(kKey).mInstaller.mSilent);
}

TEST_F(ManagerControl, UnknownProductIsAnsweredFalse)
{
    testsupport::LogCapture log("update_manager debug\n");
    const ProductKey unknown("NOPE");
    EXPECT_FALSE(mManager->LaunchDownload(unknown, kLaunchRestart, "", ""));
    EXPECT_FALSE(mManager->StopDownload(unknown));
    EXPECT_FALSE(mManager->CancelDownload(unknown));
    EXPECT_TRUE(mManager->mProducts.empty());
    EXPECT_TRUE(log.Contains("Could not find product info for NOPE while launching download"));
    EXPECT_TRUE(log.Contains("Could not find product info for NOPE while stopping download"));
    EXPECT_FALSE(log.Contains("Could not cancel download"));
}

TEST_F(ManagerControl, SequentialQueue)
{
    Publish("/files/Setup.zip", mContent);
    mServer.AddJson(
        "/api/resources/soft/ABC;DEF/mac/latest?architecture=intel",
        ResourcesAnswer(
            {{"ABC", mServer.Url("/files/Setup.zip"), "2.0.0", Md5Of(mContent), std::to_string(mContent.size())},
             {"DEF", mServer.Url("/files/Other.zip"), "2.0.0", Md5Of(mContent), std::to_string(mContent.size())}}));
    RouteOptions slow;
    slow.mBytesPerSecond = 400000;
    mServer.AddBody("/files/Other.zip", mContent, slow);
    mServer.SetOptions("/files/Setup.zip", slow);
    auto manager = std::make_unique<UpdateManager>("", mServer.BaseUrl(), "mac", 1, RequestHeaders());
    manager->SetDownloadDir(mSetup.mDownloadDir);
    manager->ProcessProductInfo({WindowDescriptor("ABC"), WindowDescriptor("DEF")});
    manager->ComputeLocalData(manager->mProducts.begin(), manager->mProducts.end());
    const ProductKey other("DEF");

    ASSERT_TRUE(manager->LaunchDownload(kKey, 0, "", ""));
    ASSERT_TRUE(manager->LaunchDownload(other, 0, "", ""));
    EXPECT_EQ(kStatusDownloadInProgress, StatusOf(*manager, kKey));
    EXPECT_EQ(kStatusWaitingForOtherDownloads, StatusOf(*manager, other));
    ASSERT_EQ(2u, manager->mDownloadQueue.size());

    // When the head completes, the next one starts.
    ASSERT_TRUE(Pump(*manager, [&] { return StatusOf(*manager, kKey) == kStatusInstallerAvailable; }));
    EXPECT_EQ(kStatusDownloadInProgress, StatusOf(*manager, other));
    ASSERT_EQ(1u, manager->mDownloadQueue.size());
    EXPECT_EQ(other, manager->mDownloadQueue.front().mKey);
    ASSERT_TRUE(Pump(*manager, [&] { return StatusOf(*manager, other) == kStatusInstallerAvailable; }));
    EXPECT_TRUE(manager->mDownloadQueue.empty());
}

} // namespace
