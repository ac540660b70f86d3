/*
 * Tests how Installer works out a product's status from the local and latest versions, its
 * previous status and the installer and confirm files on disk, either for the whole product or per
 * component. A confirm file holds an expected size; when it matches the installer file the
 * download counts as complete, otherwise the file is partial and its length is reported as
 * downloaded. Component hashes and the silent patch rule decide whether a patch install is used,
 * and then the component files, not the full installer, set the status. Copying, initialisation
 * and the log lines written while computing are checked too.
 */
#include "updatemanager/src/install/Installer.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace Velmora::UpdateManager;
using testsupport::LogCapture;
using testsupport::TempDir;

namespace fs = boost::filesystem;

namespace {

// In a table column this means no file is written at all, unlike an empty string, which still
// writes a zero-byte file.
const char* const kNone = "<none>";

// Builds a confirm file whose size field is a string; only the size varies, and the tests expect
// it to be compared with the installer file's length.
std::string ConfirmJson(std::int64_t size)
{
    return "{\n    \"size\": \"" + std::to_string(size) +
           "\",\n    \"checksum\": \"\",\n    \"extension\": \".zip\"\n}\n";
}

// Only the name is set; these tests need nothing else from the server's description of a
// component.
ProductComponent ServerComponent(const std::string& name)
{
    ProductComponent component;
    component.mName = name;
    return component;
}

} // namespace

// ---- single installer ------------------------------------------------------------------------

TEST(InstallerStatus, SingleInstallerTable)
{
    // Every case starts from a fresh folder and installer; "downloaded" is the size reported
    // afterwards and "confirmKept" whether the confirm file still exists.
    const struct
    {
        const char* name;
        ProductStatus before;
        std::string local;
        std::string latest;
        std::string installer; // content of the installer file, kNone for none, "<dir>" for a folder
        std::string confirm;   // content of the confirm file, kNone for none
        ProductStatus after;
        std::int64_t downloaded;
        bool confirmKept;
    } cases[] = {
        {"same version", kStatusUnknown, "1.0.0", "1.0.0", kNone, kNone, kStatusUpToDate, 0, false},
        {"newer local", kStatusUnknown, "2.1", "2.0", kNone, kNone, kStatusUpToDate, 0, false},
        {"update, no file", kStatusUnknown, "0.0", "2.0", kNone, kNone, kStatusUpdateNeeded, 0, false},
        {"one-part latest", kStatusUnknown, "0.0", "2", kNone, kNone, kStatusUnknown, 0, false},
        {"latest not a number", kStatusUnknown, "0.0", "2.x", kNone, kNone, kStatusUnknown, 0, false},
        {"install complete", kStatusInstallComplete, "0.0", "2.0", kNone, kNone, kStatusUpToDate, 0, false},
        {"matching confirm", kStatusUnknown, "0.0", "2.0", "12345", ConfirmJson(5), kStatusInstallerAvailable, 0, true},
        {"no confirm", kStatusUnknown, "0.0", "2.0", "12345", kNone, kStatusDownloadPaused, 5, false},
        {"no confirm, interrupted", kStatusDownloadInterrupted, "0.0", "2.0", "12345", kNone,
         kStatusDownloadInterrupted, 5, false},
        {"confirm of another size", kStatusInstallerAvailable, "0.0", "2.0", "123456", ConfirmJson(5),
         kStatusDownloadPaused, 6, false},
        {"zero-byte installer", kStatusUnknown, "0.0", "2.0", "", ConfirmJson(0), kStatusDownloadPaused, 0, false},
        // A partial installer that cannot be measured must end in a status, not in an exception.
        {"installer is a folder", kStatusUnknown, "0.0", "2.0", "<dir>", kNone, kStatusUpdateNeeded, 0, false},
        {"paused stays paused", kStatusDownloadPaused, "0.0", "2.0", "12", kNone, kStatusDownloadPaused, 2, false},
    };
    for (const auto& c : cases)
    {
        TempDir dir("installer");
        const std::string path = dir.File("Setup.zip");
        if (c.installer == "<dir>")
            dir.MakeDir("Setup.zip");
        else if (c.installer != kNone)
            dir.WriteFile("Setup.zip", c.installer);
        if (c.confirm != kNone)
            dir.WriteFile("Setup.zip.confirm", c.confirm);

        Installer installer;
        installer.SetFiles("http://127.0.0.1/Setup.zip", "", path);
        installer.mKey = ProductKey("sku1");
        installer.SetStatus(c.before);
        // The downloaded size is preset to 99 so each case proves ComputeStatus sets it: 0 when
        // nothing partial is on disk, otherwise the file's length.
        installer.mDownloadedSize = 99;

        // Worked cases: "12345" with no confirm is 5 bytes, so the status is download paused with
        // 5 downloaded; "123456" against a confirm of size 5 is 6 bytes, so it is paused at 6 and
        // the confirm file is removed; only a confirm of the same size gives installer available,
        // with 0 downloaded and the confirm kept. A zero-byte file with a confirm of 0 is still
        // paused, and a latest version of "2" or "2.x" leaves the status unknown.
        EXPECT_EQ(c.after, installer.ComputeStatus(c.local, c.latest)) << c.name;
        EXPECT_EQ(c.after, installer.GetStatus()) << c.name;
        EXPECT_EQ(c.downloaded, installer.GetDownloadedSize()) << c.name;
        EXPECT_EQ(c.confirmKept, fs::exists(path + ".confirm")) << c.name;
    }
}

TEST(InstallerStatus, FilesInAFolderThatIsNotOursAreNotLookedAt)
{
    // An installer with a confirm file that vouches for it, and one with a confirm file that does
    // not: behind a link, neither counts, and neither confirm file goes.
    const std::string confirms[] = {ConfirmJson(5), ConfirmJson(4)};
    for (const std::string& confirm : confirms)
    {
        TempDir root("installer");
        root.WriteFile("behind/Setup.zip", "12345");
        root.WriteFile("behind/Setup.zip.confirm", confirm);
        root.WriteFile("behind/fx.zip", "123");
        root.WriteFile("behind/fx.zip.confirm", confirm);
        const std::string link = root.File("link");
        // The installer folder is reached through a directory symlink, which the code treats as a
        // folder not its own, so nothing under it is read.
        fs::create_directory_symlink(root.File("behind"), link);

        LogCapture log("update_manager debug\n");
        Installer single;
        single.mKey = ProductKey("sku1");
        single.SetFiles("http://127.0.0.1/Setup.zip", "", link + "/Setup.zip");
        single.SetStatus(kStatusInstallerAvailable);
        // Even a previous status of installer available falls back to update needed, and the size
        // is 0 because the file behind the link is not measured.
        EXPECT_EQ(kStatusUpdateNeeded, single.ComputeStatus("0.0", "2.0"));
        EXPECT_EQ(0, single.GetDownloadedSize());
        EXPECT_TRUE(log.Contains("is not a folder of this user closed to others: its files are not looked at"));

        // Per component (a silent patch: one component installed, one to fetch).
        Installer patch;
        patch.mKey = ProductKey("sku1");
        patch.SetSilent(true);
        patch.SetFiles("http://127.0.0.1/Setup.zip", "", link + "/Setup.zip");
        patch.AddComponent("http://127.0.0.1/fx.zip", "", link + "/fx.zip", "old", "new", kStatusUnknown, false, "fx",
                           ServerComponent("fx"), "1");
        patch.AddComponent("http://127.0.0.1/doc.zip", "", link + "/doc.zip", "same", "same", kStatusUnknown, false,
                           "doc", ServerComponent("doc"), "1");
        // fx has differing hashes and doc equal ones, so with silent mode on the patch route
        // applies and fx needs updating.
        ASSERT_TRUE(patch.UseSilentPatchInstall());
        EXPECT_EQ(kStatusUpdateNeeded, patch.ComputeStatus("0.0", "2.0"));
        EXPECT_EQ(kStatusUpdateNeeded, patch.mComponents[0].mComponentStatus);
        EXPECT_EQ(0, patch.GetDownloadedSize());

        // Both confirm files are left untouched, including the one whose size does not match,
        // which the single-installer table shows would otherwise be deleted.
        EXPECT_EQ(confirm, testsupport::ReadWholeFile(root.File("behind/Setup.zip.confirm")));
        EXPECT_EQ(confirm, testsupport::ReadWholeFile(root.File("behind/fx.zip.confirm")));
    }
}

TEST(InstallerStatus, InstallErrorAndDownloadInProgressStay)
{
    Installer installer;
    installer.SetFiles("http://127.0.0.1/Setup.zip", "", "/nonexistent/Setup.zip");

    // An install error is kept as it is, and so is the downloaded size.
    installer.SetStatus(kStatusInstallError);
    installer.mDownloadedSize = 42;
    EXPECT_EQ(kStatusInstallError, installer.ComputeStatus("0.0", "2.0"));
    EXPECT_EQ(42, installer.GetDownloadedSize());

    // A download in progress keeps its status, but the size is no longer the preset 42: with no
    // file at the path it reads 0.
    installer.SetStatus(kStatusDownloadInProgress);
    EXPECT_EQ(kStatusDownloadInProgress, installer.ComputeStatus("0.0", "2.0"));
    EXPECT_EQ(0, installer.GetDownloadedSize());
}

TEST(InstallerStatus, LogLines)
{
    LogCapture log("update_manager debug\n");
    TempDir dir("installer");
    Installer installer;
    installer.SetFiles("http://127.0.0.1/Setup.zip", "", dir.WriteFile("Setup.zip", "12345"));
    dir.WriteFile("Setup.zip.confirm", ConfirmJson(5));

    installer.SetStatus(kStatusUnknown);
    // With equal versions only one line is written, and it shows the status on entry, before
    // computing.
    installer.ComputeStatus("1.0.0", "1.0.0");
    ASSERT_EQ(1u, log.Lines().size());
    EXPECT_NE(std::string::npos,
              log.Lines()[0].find("Installer computing status unknown localVersion:1.0.0 latestVersion:1.0.0"));

    log.Clear();
    // The second call's first line shows the up-to-date status left by the first call; the second
    // line comes from the download check, which found the 5-byte file matching its confirm.
    installer.ComputeStatus("0.0", "2.0");
    ASSERT_EQ(2u, log.Lines().size());
    EXPECT_NE(std::string::npos, log.Lines()[0].find("Installer computing status up-to-date localVersion:0.0"));
    EXPECT_NE(std::string::npos,
              log.Lines()[1].find("Download computing status installer available download_has_paused:0 "
                                  "download_has_complete:1"));
}

TEST(InstallerStatus, InitSetsUpAndComputes)
{
    TempDir dir("installer");
    const std::string path = dir.WriteFile("Setup.zip", "1234");
    Installer installer;
    // A default-built installer is not valid, has the error status and an install progress of -1.
    EXPECT_FALSE(installer.IsValid());
    EXPECT_EQ(kStatusError, installer.GetStatus());
    EXPECT_EQ(-1.0, installer.GetInstallProgress());

    // Init stores the key, URL, paths and versions and computes the status at once: the 4-byte
    // file with no confirm beside it gives download paused with 4 downloaded.
    installer.Init(ProductKey("sku9", "soft"), "http://127.0.0.1/Setup.zip", "abc", path, "/u/uninstall",
                   kStatusUnknown, "0.0", "3.1");
    EXPECT_TRUE(installer.IsValid());
    EXPECT_EQ(ProductKey("sku9", "soft"), installer.GetKey());
    EXPECT_EQ("http://127.0.0.1/Setup.zip", installer.GetUrl());
    EXPECT_EQ("/u/uninstall", installer.GetUninstallerPath());
    EXPECT_EQ(path + ".confirm", installer.GetConfirmPath());
    // The confirm path is the installer path with ".confirm" appended, whatever its extension.
    EXPECT_EQ("/x/y.dmg.confirm", Installer::GetConfirmPath("/x/y.dmg"));
    EXPECT_EQ(kStatusDownloadPaused, installer.GetStatus());
    EXPECT_EQ(4, installer.GetDownloadedSize());
}

TEST(InstallerStatus, CopyTakesTheCurrentValues)
{
    Installer installer;
    installer.SetFiles("u", "c", "/p");
    installer.SetStatus(kStatusInstallInProgress);
    // mBusy and mInstallProgress are atomics set through store; both the copy and the assignment
    // must carry their current values along with the plain fields.
    installer.mBusy.store(true);
    installer.mInstallProgress.store(0.5);
    installer.mErrorText = "text";
    installer.AddInstalledComponent("h1");

    Installer copy(installer);
    EXPECT_EQ(kStatusInstallInProgress, copy.GetStatus());
    EXPECT_TRUE(copy.IsBusy());
    EXPECT_EQ(0.5, copy.GetInstallProgress());
    EXPECT_EQ("text", copy.GetErrorText());
    ASSERT_EQ(1u, copy.mInstalledComponents.size());

    Installer assigned;
    assigned = installer;
    EXPECT_EQ(kStatusInstallInProgress, assigned.GetStatus());
    EXPECT_TRUE(assigned.IsBusy());
    EXPECT_EQ("/p", assigned.GetInstallerPath());
}

// ---- components ------------------------------------------------------------------------------

TEST(InstallerComponents, ComponentStatusRules)
{
    Installer installer;
    // One installer serves all cases; each AddComponent appends, so back() is the component just
    // added. Every case passes an error status in and expects it to be replaced.
    installer.AddInstalledComponent("listed");
    // As the table expects: equal installed and new hashes, both empty included, or a new hash in
    // the installed list give up to date; differing hashes give update needed; an empty URL or
    // local path gives unknown.
    const struct
    {
        const char* name;
        std::string url, localPath, installedHash, hash;
        ProductStatus expected;
    } cases[] = {
        {"installed hash equals hash", "u", "/p", "h", "h", kStatusUpToDate},
        {"both hashes empty", "u", "/p", "", "", kStatusUpToDate},
        {"hash listed as installed", "u", "/p", "old", "listed", kStatusUpToDate},
        {"needs update", "u", "/p", "old", "new", kStatusUpdateNeeded},
        {"empty URL", "", "/p", "old", "new", kStatusUnknown},
        {"empty local path", "u", "", "old", "new", kStatusUnknown},
    };
    for (const auto& c : cases)
    {
        installer.AddComponent(c.url, "", c.localPath, c.installedHash, c.hash, kStatusError, false, "kind",
                               ServerComponent("n"), "1.0");
        EXPECT_EQ(c.expected, installer.mComponents.back().mComponentStatus) << c.name;
    }
    EXPECT_EQ("n", installer.mComponents.back().mName);
    EXPECT_EQ("kind", installer.mComponents.back().mKind);
}

TEST(InstallerComponents, SilentPatchRule)
{
    struct Comp
    {
        std::string installedHash, hash, url;
    };
    // The table encodes the silent patch rule: it needs silent mode, at least one component, a
    // non-firmware product and a URL on every component, plus either one component already up to
    // date or a "force" or "unused" hash on one of them. An empty URL refuses it even with force.
    const struct
    {
        const char* name;
        std::string type;
        bool silent;
        std::vector<Comp> components;
        bool expected;
    } cases[] = {
        {"no components", "soft", true, {}, false},
        {"one up-to-date, one update, silent", "soft", true, {{"a", "a", "u1"}, {"old", "b", "u2"}}, true},
        {"one up-to-date, one update, not silent", "soft", false, {{"a", "a", "u1"}, {"old", "b", "u2"}}, false},
        {"all need updating, silent", "soft", true, {{"old", "a", "u1"}, {"old", "b", "u2"}}, false},
        {"force, silent", "soft", true, {{"old", "force", "u1"}, {"old", "b", "u2"}}, true},
        {"force, not silent", "soft", false, {{"old", "force", "u1"}, {"old", "b", "u2"}}, false},
        {"unused component, silent", "soft", true, {{"old", "unused", "u1"}, {"old", "b", "u2"}}, true},
        {"firmware", "firmware", true, {{"a", "a", "u1"}, {"old", "b", "u2"}}, false},
        {"empty URL", "soft", true, {{"a", "a", "u1"}, {"old", "b", ""}}, false},
        {"empty URL beats force", "soft", true, {{"old", "force", "u1"}, {"old", "b", ""}}, false},
    };
    for (const auto& c : cases)
    {
        Installer installer;
        installer.mKey = ProductKey("sku", c.type);
        installer.SetSilent(c.silent);
        for (const Comp& comp : c.components)
            installer.AddComponent(comp.url, "", "/d/" + comp.hash, comp.installedHash, comp.hash, kStatusUnknown,
                                   false, "k", ServerComponent("n"), "1");
        EXPECT_EQ(c.expected, installer.UseSilentPatchInstall()) << c.name;
    }
}

TEST(InstallerComponents, EmptyUrlIsLoggedAtEveryEvaluation)
{
    LogCapture log("install debug\n");
    Installer installer;
    installer.mKey = ProductKey("sku");
    installer.SetSilent(true);
    installer.AddComponent("", "", "/d/a", "x", "a", kStatusUnknown, false, "k", ServerComponent("n"), "1");
    EXPECT_FALSE(installer.UseSilentPatchInstall());
    EXPECT_FALSE(installer.UseSilentPatchInstall());
    // The empty-URL message is written on every call, not only the first, so two calls give two
    // lines.
    EXPECT_EQ(2u, log.LinesWith("Some of the components have empty download URL").size());
}

TEST(InstallerComponents, ForceIsLogged)
{
    LogCapture log("install debug\n");
    Installer installer;
    installer.mKey = ProductKey("sku42");
    installer.SetSilent(true);
    installer.AddComponent("u", "", "/d/a", "x", "force", kStatusUnknown, false, "k", ServerComponent("n"), "1");
    EXPECT_TRUE(installer.UseSilentPatchInstall());
    // The force message names the product's key, here sku42.
    EXPECT_EQ(1u, log.LinesWith("Force patch install in silent mode for product sku42").size());
}

TEST(InstallerComponents, StatusPerComponent)
{
    const struct
    {
        const char* name;
        // These columns describe component B only; component A has equal hashes and no file, and
        // must stay up to date in every case.
        std::string fileB;    // content of component B's file, kNone for none
        std::string confirmB; // its confirm file, kNone for none
        ProductStatus before;
        ProductStatus after;
        std::int64_t downloaded;
        ProductStatus statusB;
    } cases[] = {
        {"nothing downloaded", kNone, kNone, kStatusUnknown, kStatusUpdateNeeded, 0, kStatusUpdateNeeded},
        {"confirmed", "1234567", ConfirmJson(7), kStatusUnknown, kStatusInstallerAvailable, 0,
         kStatusInstallerAvailable},
        {"partial", "1234567", kNone, kStatusUnknown, kStatusDownloadPaused, 7, kStatusUpdateNeeded},
        {"partial, interrupted", "1234567", kNone, kStatusDownloadInterrupted, kStatusDownloadInterrupted, 7,
         kStatusUpdateNeeded},
        {"confirm of another size", "1234567", ConfirmJson(8), kStatusUnknown, kStatusDownloadPaused, 7,
         kStatusUpdateNeeded},
    };
    for (const auto& c : cases)
    {
        TempDir dir("components");
        Installer installer;
        installer.mKey = ProductKey("sku");
        installer.SetSilent(true);
        installer.SetFiles("http://127.0.0.1/full.zip", "", dir.File("full.zip"));
        installer.AddComponent("http://127.0.0.1/a.zip", "", dir.File("a.zip"), "ha", "ha", kStatusUnknown, false, "a",
                               ServerComponent("A"), "1");
        installer.AddComponent("http://127.0.0.1/b.zip", "", dir.File("b.zip"), "old", "hb", kStatusUnknown, false, "b",
                               ServerComponent("B"), "1");
        // The full installer is present but must not decide for a patch install.
        dir.WriteFile("full.zip", "full installer");
        if (c.fileB != kNone)
            dir.WriteFile("b.zip", c.fileB);
        if (c.confirmB != kNone)
            dir.WriteFile("b.zip.confirm", c.confirmB);
        installer.SetStatus(c.before);

        // The overall status follows B's files: a confirmed B gives installer available with 0
        // downloaded; an unconfirmed 7-byte B gives paused, or stays interrupted, with 7
        // downloaded while B itself stays update needed; a confirm of 8 does not match the 7
        // bytes.
        EXPECT_EQ(c.after, installer.ComputeStatus("0.0", "2.0")) << c.name;
        EXPECT_EQ(c.downloaded, installer.GetDownloadedSize()) << c.name;
        EXPECT_EQ(kStatusUpToDate, installer.mComponents[0].mComponentStatus) << c.name;
        EXPECT_EQ(c.statusB, installer.mComponents[1].mComponentStatus) << c.name;
    }
}

TEST(InstallerComponents, UnknownComponentMakesItUpdateNeeded)
{
    TempDir dir("components");
    Installer installer;
    installer.mKey = ProductKey("sku");
    installer.SetSilent(true);
    installer.AddComponent("http://127.0.0.1/a.zip", "", dir.WriteFile("a.zip", "123"), "old", "ha", kStatusUnknown,
                           false, "a", ServerComponent("A"), "1");
    // Force keeps the product per component although the second component has no local path.
    installer.AddComponent("http://127.0.0.1/b.zip", "", "", "old", "force", kStatusUnknown, false, "b",
                           ServerComponent("B"), "1");
    installer.SetStatus(kStatusUnknown);
    // B has no local path, so its status is unknown and the product becomes update needed; the 3
    // bytes of A's partial file are still reported as downloaded.
    EXPECT_EQ(kStatusUpdateNeeded, installer.ComputeStatus("0.0", "2.0"));
    EXPECT_EQ(3, installer.GetDownloadedSize());
}

TEST(InstallerComponents, FirmwareUsesTheSingleInstaller)
{
    TempDir dir("components");
    Installer installer;
    installer.mKey = ProductKey("sku", "firmware");
    installer.SetSilent(true);
    installer.SetFiles("http://127.0.0.1/full.zip", "", dir.WriteFile("full.zip", "12345"));
    dir.WriteFile("full.zip.confirm", ConfirmJson(5));
    installer.AddComponent("http://127.0.0.1/a.zip", "", dir.File("a.zip"), "ha", "ha", kStatusUnknown, false, "a",
                           ServerComponent("A"), "1");
    installer.AddComponent("http://127.0.0.1/b.zip", "", dir.File("b.zip"), "old", "hb", kStatusUnknown, false, "b",
                           ServerComponent("B"), "1");
    installer.SetStatus(kStatusUnknown);
    // A firmware product does not take the patch route, so the confirmed full.zip alone makes the
    // installer available although component B needs updating.
    EXPECT_EQ(kStatusInstallerAvailable, installer.ComputeStatus("0.0", "2.0"));
}
