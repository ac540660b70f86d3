// The product table: registration, look-up, refresh, local data and component install records.

#include "updatemanager/UpdateManagerTestUtil.h"

#include "updatemanager/src/UpdateManagerInternal.h"

using namespace Velmora::UpdateManager;
using namespace testsupport;

namespace {

class ManagerCore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mManager = mSetup.MakeManager("http://127.0.0.1:1");
        mManager->mQueryServer = false; // no server: the records are filled by hand
    }

    ManagerSetup mSetup;
    std::unique_ptr<UpdateManager> mManager;
};

TEST(ManagerConstruction, DefaultsOfTheWindowsManager)
{
    UpdateManager manager("", "http://127.0.0.1:1", "mac", 0, {{"h", "v"}});
    EXPECT_EQ("/tmp/Velmora", manager.GetDownloadDir());
    EXPECT_EQ("http://127.0.0.1:1", manager.mServerUrl);
    EXPECT_EQ("mac", manager.mPlatform);
    EXPECT_EQ(0, manager.mDownloadMode);
    EXPECT_TRUE(manager.mQueryServer);
    EXPECT_FALSE(manager.mDefaultSilentInstall);
    EXPECT_EQ("v", manager.mRequestHeaders.at("h"));
    EXPECT_TRUE(manager.mProducts.empty());

    manager.SetRequestHeaders({{"x", "1"}});
    EXPECT_EQ(1u, manager.mRequestHeaders.size());
    manager.SetRequestHeaders(manager.mRequestHeaders);
    EXPECT_EQ("1", manager.mRequestHeaders.at("x"));

    const ProductData fresh;
    EXPECT_TRUE(fresh.mGetResources);
    EXPECT_FALSE(fresh.mMacArmPatchNeeded);
    EXPECT_FALSE(fresh.mInstaller.IsValid());
    EXPECT_EQ(kStatusError, fresh.mInstaller.GetStatus());
    EXPECT_EQ(-1.0, fresh.mInstaller.GetInstallProgress());
    ASSERT_TRUE(fresh.mDownloader);
    const ProductData copy = fresh;
    EXPECT_EQ(fresh.mDownloader.get(), copy.mDownloader.get());
}

TEST(ManagerConstruction, EnvironmentPointsTheFoldersElsewhere)
{
    {
        testsupport::ScopedEnv download("UPDATER_DOWNLOAD_DIR", "/elsewhere/dl");
        testsupport::ScopedEnv data("UPDATER_PROGRAM_DATA", "/elsewhere/data");
        UpdateManager manager("", "http://127.0.0.1:1", "mac", 0, {});
        EXPECT_EQ("/elsewhere/dl", manager.GetDownloadDir());
        EXPECT_EQ("/elsewhere/data", manager.GetProgramDataFolder());
        EXPECT_EQ("/elsewhere/dl/a.zip", manager.GetDownloadPath("http://h/a.zip"));
    }
    {
        testsupport::ScopedEnv download("UPDATER_DOWNLOAD_DIR", "");
        testsupport::ScopedEnv data("UPDATER_PROGRAM_DATA", "");
        UpdateManager manager("", "http://127.0.0.1:1", "mac", 0, {});
        EXPECT_EQ("/tmp/Velmora", manager.GetDownloadDir());
        EXPECT_EQ("/Library", manager.GetProgramDataFolder());
    }
}

TEST_F(ManagerCore, DownloadPathIsTheLastSegmentInTheDownloadFolder)
{
    struct Case
    {
        std::string mFolder;
        std::string mUrl;
        std::string mPath;
    };
    const Case cases[] = {
        {"/tmp/Velmora", "http://h/x/Setup.dmg", "/tmp/Velmora/Setup.dmg"},
        {"/tmp/Velmora", "Setup.dmg", "/tmp/Velmora/Setup.dmg"},
        {"/tmp/Velmora", "http://h/x/", "/tmp/Velmora"},
        {"/tmp/Velmora", "http://h/a.zip?x=1", "/tmp/Velmora/a.zip?x=1"},
        {"/d/", "http://h/a.zip", "/d/a.zip"},
    };
    for (const Case& c : cases)
    {
        mManager->SetDownloadDir(c.mFolder);
        EXPECT_EQ(c.mPath, mManager->GetDownloadPath(c.mUrl)) << c.mUrl;
    }
}

// A standard presigned storage link: its last segment with the query is 276 bytes.
std::string PresignedQuery(char inSignature = 'a')
{
    return "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
           "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&X-Amz-Signature=" +
           std::string(64, inSignature);
}

// The bounded name as it must come out: the stem, "~", 16 digits of the address's MD5, the extension.
std::string Bounded(const std::string& inStem, const std::string& inAddress, const std::string& inExtension)
{
    return inStem + "~" + Md5Of(inAddress).substr(0, 16) + inExtension;
}

TEST(DownloadFileName, TheWholeSegmentWhenItFitsElseABoundedNameOfTheAddress)
{
    const std::string h = "https://h.example/dl/";
    const std::string presigned = h + "Setup.zip?" + PresignedQuery();
    ASSERT_EQ(276u, ("Setup.zip?" + PresignedQuery()).size());
    const std::string at247 = h + "Setup.zip?t=" + std::string(247 - 12, 'k');
    const std::string at248 = h + "Setup.zip?t=" + std::string(248 - 12, 'k');
    // Stems that fill the bounded name to its last byte, and one byte past it.
    const std::string stem226(226, 's');
    const std::string fits = h + stem226 + ".zip?" + std::string(300, 'q');
    const std::string cut = h + stem226 + "t.zip?" + std::string(300, 'q');
    // The cut falls inside a two-byte character: the whole character goes.
    const std::string wide = std::string(225, 's') + "\xC3\xA9";
    const std::string cutInCharacter = h + wide + ".zip?" + std::string(300, 'q');
    // Extensions of 16 bytes (kept) and 17 (part of the stem).
    const std::string ext16 = ".abcdefghijklmno";
    const std::string ext17 = ".abcdefghijklmnop";
    const std::string withExt16 = h + "Setup" + ext16 + "?" + std::string(300, 'q');
    const std::string withExt17 = h + "Setup" + ext17 + "?" + std::string(300, 'q');
    const struct
    {
        std::string address;
        std::string name;
    } cases[] = {
        {at247, "Setup.zip?t=" + std::string(247 - 12, 'k')},
        {at248, Bounded("Setup", at248, ".zip")},
        {presigned, Bounded("Setup", presigned, ".zip")},
        {fits, Bounded(stem226, fits, ".zip")},
        {cut, Bounded(stem226, cut, ".zip")},
        {cutInCharacter, Bounded(std::string(225, 's'), cutInCharacter, ".zip")},
        {withExt16, Bounded("Setup", withExt16, ext16)},
        {withExt17, Bounded("Setup" + ext17, withExt17, "")},
        // The user information is no part of the name, nor of its digest.
        {"https://u:pw@h.example/dl/Setup.zip?" + PresignedQuery(), Bounded("Setup", presigned, ".zip")},
        // Without a query a long name stays as it is (and is refused for its length).
        {h + std::string(244, 'a') + ".zip", std::string(244, 'a') + ".zip"},
        {h + "Setup.zip#" + std::string(300, 'f'), "Setup.zip#" + std::string(300, 'f')},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.address.substr(0, 60));
        const std::string name = detail::DownloadFileName(c.address);
        EXPECT_EQ(c.name, name);
        EXPECT_EQ(c.name.size() <= 247, detail::IsUsableFileName(name)) << name.size();
    }
    EXPECT_EQ(247u, detail::DownloadFileName(fits).size());
    EXPECT_EQ(247u, detail::DownloadFileName(cut).size());
    EXPECT_EQ(246u, detail::DownloadFileName(cutInCharacter).size());
    EXPECT_EQ(247u, detail::DownloadFileName(at247).size());

    // The same address gives the same name; another query, path or host another.
    const std::string others[] = {h + "Setup.zip?" + PresignedQuery('b'),
                                  "https://h.example/other/Setup.zip?" + PresignedQuery(),
                                  "https://g.example/dl/Setup.zip?" + PresignedQuery()};
    for (const std::string& other : others)
        EXPECT_NE(detail::DownloadFileName(presigned), detail::DownloadFileName(other)) << other;
    EXPECT_EQ(detail::DownloadFileName(presigned), detail::DownloadFileName(std::string(presigned)));
}

TEST_F(ManagerCore, LookupThroughTheAliasTable)
{
    EXPECT_THROW(mManager->GetProduct(ProductKey("ABC")), std::out_of_range);
    EXPECT_FALSE(mManager->RefreshProduct(ProductKey("ABC")));
    EXPECT_TRUE(mManager->mProducts.empty());

    mManager->AddProduct(WindowDescriptor("ABC"));
    mManager->mAliases[ProductKey("OLD")] = ProductKey("ABC");
    EXPECT_EQ("ABC", mManager->GetProduct(ProductKey("OLD")).mKey.mSku);
    EXPECT_TRUE(mManager->RefreshProduct(ProductKey("OLD")));
    EXPECT_THROW(mManager->GetProduct(ProductKey("ABC", "firmware")), std::out_of_range);
    EXPECT_EQ(1u, mManager->mProducts.size());
}

TEST_F(ManagerCore, SecondRegistrationReplacesOnlyTheDescriptor)
{
    Recorder events(*mManager);
    mManager->AddProduct(WindowDescriptor("ABC"));
    // No description: the installer is set up in "unknown".
    EXPECT_EQ((std::vector<std::string>{"changed ABC unknown", "list"}), events.mEvents);
    EXPECT_TRUE(mManager->GetProduct(ProductKey("ABC")).mInstaller.IsValid());

    ProductData& record = mManager->mProducts.at(ProductKey("ABC"));
    record.mLatestVersion = "2.0";
    record.mPermalink = "http://h/Setup.zip";
    events.mEvents.clear();

    mManager->AddProduct(ProductDescriptor(ProductKey("ABC"), "Renamed", "1.0", ""));
    EXPECT_EQ((std::vector<std::string>{"list"}), events.mEvents);
    const ProductData& after = mManager->GetProduct(ProductKey("ABC"));
    EXPECT_EQ("Renamed", after.mName);
    EXPECT_EQ("1.0", after.mVersion);
    EXPECT_EQ("2.0", after.mLatestVersion); // the server part stays
    EXPECT_EQ(kStatusUpdateNeeded, after.mInstaller.GetStatus());
    EXPECT_EQ(mSetup.mDownloadDir + "/Setup.zip", after.mInstaller.GetInstallerPath());
}

TEST_F(ManagerCore, EmptyRangeStillAnnouncesTheList)
{
    Recorder events(*mManager);
    mManager->ComputeLocalData(mManager->mProducts.end(), mManager->mProducts.end());
    EXPECT_EQ((std::vector<std::string>{"list"}), events.mEvents);
}

TEST_F(ManagerCore, InstallerKeepsItsFilesWhileBusy)
{
    struct Case
    {
        ProductStatus mStatus;
        bool mKept;
    };
    const Case cases[] = {
        {kStatusDownloadInProgress, true},  {kStatusDownloadPaused, true},    {kStatusDownloadInterrupted, true},
        {kStatusInstallerStart, true},      {kStatusInstallInProgress, true}, {kStatusUpdateNeeded, false},
        {kStatusInstallerAvailable, false}, {kStatusUnknown, false},
    };
    for (const Case& c : cases)
    {
        auto manager = mSetup.MakeManager("http://127.0.0.1:1");
        manager->mQueryServer = false;
        manager->AddProduct(WindowDescriptor("ABC"));
        ProductData& record = manager->mProducts.at(ProductKey("ABC"));
        record.mLatestVersion = "2.0";
        record.mPermalink = "http://h/old.zip";
        record.mChecksum = "old";
        const ProductKey key("ABC");
        manager->ComputeLocalData(manager->mProducts.find(key), manager->mProducts.end());
        ASSERT_EQ("http://h/old.zip", record.mInstaller.GetUrl());

        record.mPermalink = "http://h/new.zip";
        record.mChecksum = "new";
        record.mInstaller.SetStatus(c.mStatus);
        manager->ComputeLocalData(manager->mProducts.find(key), manager->mProducts.end());
        const std::string expected = c.mKept ? "old" : "new";
        EXPECT_EQ("http://h/" + expected + ".zip", record.mInstaller.GetUrl()) << c.mStatus;
        EXPECT_EQ(expected, record.mInstaller.GetChecksum()) << c.mStatus;
        EXPECT_EQ(mSetup.mDownloadDir + "/" + expected + ".zip", record.mInstaller.GetInstallerPath()) << c.mStatus;
    }
}

TEST_F(ManagerCore, ComponentInstallRecords)
{
    testsupport::TempDir prefs("manager-prefs");
    prefs.WriteFile("Install/effects.info", "build 7\r\nh1\r\n");
    prefs.WriteFile("Install/both.info", "local\nlocal-hash\n");
    mSetup.mRoot.WriteFile("programdata/Velmora/Shared/Install/presets.info", "x\nh2");
    mSetup.mRoot.WriteFile("programdata/Velmora/Shared/Install/both.info", "shared\nshared-hash\n");
    // Records that a server-given kind must not reach.
    mSetup.mRoot.WriteFile("programdata/Velmora/Shared/evil.info", "x\nstolen\n");
    mSetup.mRoot.WriteFile("programdata/Velmora/Shared/Install/a/b.info", "x\nstolen\n");

    ProductDescriptor descriptor = WindowDescriptor("ABC");
    descriptor.mPrefsPath = prefs.File("prefs.json");
    mManager->AddProduct(descriptor);
    ProductData& record = mManager->mProducts.at(ProductKey("ABC"));
    const std::vector<std::string> kinds = {"effects", "presets", "docs", "both", "../evil", "a/b"};
    for (const std::string& kind : kinds)
    {
        ProductComponent component;
        component.mName = "n-" + kind;
        component.mPermalink = "http://h/c/" + std::to_string(record.mComponents.size()) + ".zip";
        component.mChecksum = "c";
        component.mHash = "h-" + kind;
        component.mKind = kind;
        component.mVersion = "1";
        record.mComponents.push_back(component);
    }

    mManager->ReadComponentInstallInfo(record);
    const auto& components = record.mInstaller.mComponents;
    ASSERT_EQ(kinds.size(), components.size());
    struct Expected
    {
        std::string mInstalledHash;
        bool mShared;
    };
    const Expected expected[] = {{"h1", false},         {"h2", true}, {"", false},
                                 {"local-hash", false}, {"", false},  {"", false}};
    for (std::size_t i = 0; i < kinds.size(); ++i)
    {
        EXPECT_EQ(expected[i].mInstalledHash, components[i].mInstalledHash) << kinds[i];
        EXPECT_EQ(expected[i].mShared, components[i].mSharedRecord) << kinds[i];
        EXPECT_EQ(kinds[i], components[i].mKind);
        EXPECT_EQ("n-" + kinds[i], components[i].mName);
        EXPECT_EQ(record.mComponents[i].mPermalink, components[i].mUrl);
        EXPECT_EQ(mSetup.mDownloadDir + "/" + std::to_string(i) + ".zip", components[i].mLocalPath);
    }

    // Read again: the list is rebuilt, not appended to.
    mManager->ReadComponentInstallInfo(record);
    EXPECT_EQ(kinds.size(), record.mInstaller.mComponents.size());
}

} // namespace
