#pragma once
// Shared helpers of the update-manager tests: a manager pointed at temporary folders and a
// loopback server, an event recorder and resources answers.

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include "platform/Shell.h"
#include "platform/Sysctl.h"
#include "support/Md5.h"
#include "support/RandomBytes.h"
#include "support/TempDir.h"
#include "support/TestServer.h"
#include "support/ZipFixture.h"
#include "updatemanager/src/UpdateManager.h"

namespace testsupport {

// The product most tests serve, and the resources query the manager sends for it.
inline const char* const kQuery = "/api/resources/soft/ABC/mac/latest?architecture=intel";
inline const Velmora::UpdateManager::ProductKey kKey("ABC", "soft");

// One description of the "resources" array.
struct Description
{
    Description(std::string inSku, std::string inPermalink, std::string inVersion = "2.0.0",
                std::string inChecksum = "", std::string inSize = "", std::string inExtraMembers = "")
        : mSku(std::move(inSku)), mPermalink(std::move(inPermalink)), mVersion(std::move(inVersion)),
          mChecksum(std::move(inChecksum)), mSize(std::move(inSize)), mExtraMembers(std::move(inExtraMembers))
    {}

    std::string mSku;
    std::string mPermalink;
    std::string mVersion;
    std::string mChecksum;
    std::string mSize;
    std::string mExtraMembers; // raw JSON members, each followed by ","

    std::string Json() const
    {
        std::string json = "{" + mExtraMembers + "\"product_sku\":\"" + mSku + "\"";
        if (!mPermalink.empty())
            json += ",\"permalink\":\"" + mPermalink + "\"";
        if (!mVersion.empty())
            json += ",\"version\":\"" + mVersion + "\"";
        if (!mChecksum.empty())
            json += ",\"checksum\":\"" + mChecksum + "\"";
        if (!mSize.empty())
            json += ",\"size\":\"" + mSize + "\"";
        json += ",\"resources_site_link\":\"http://127.0.0.1/site\"}";
        return json;
    }
};

inline std::string ResourcesAnswer(const std::vector<Description>& inDescriptions)
{
    std::string json = "{\"resources\":[";
    for (std::size_t i = 0; i < inDescriptions.size(); ++i)
    {
        if (i != 0)
            json += ",";
        json += inDescriptions[i].Json();
    }
    return json + "]}";
}

// One component of a description, its archive served at "/c/" + kind + ".zip".
struct Component
{
    std::string mName;
    std::string mKind;
    std::string mArchive;
    std::string mHash;
};

// Serves the components' archives and answers the "components" member of a description (with
// the "," that Description's extra members take).
inline std::string ServeComponents(TestServer& ioServer, const std::vector<Component>& inComponents)
{
    std::string json = "\"components\":[";
    for (std::size_t i = 0; i < inComponents.size(); ++i)
    {
        const Component& component = inComponents[i];
        const std::string path = "/c/" + component.mKind + ".zip";
        ioServer.AddBody(path, component.mArchive);
        json += std::string(i == 0 ? "" : ",") + "{\"name\":\"" + component.mName + "\",\"kind\":\"" + component.mKind +
                "\",\"permalink\":\"" + ioServer.Url(path) + "\",\"checksum\":\"" + Md5Of(component.mArchive) +
                "\",\"hash\":\"" + component.mHash + "\",\"size\":\"" + std::to_string(component.mArchive.size()) +
                "\"}";
    }
    return json + "],";
}

inline boost::property_tree::ptree ParseJson(const std::string& inJson)
{
    std::istringstream in(inJson);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

// Records every event of the four sources, in arrival order, as short texts.
class Recorder : public Velmora::IEventListener<Velmora::UpdateManager::ProductListChangedEvent>,
                 public Velmora::IEventListener<Velmora::UpdateManager::ProductChangedEvent>,
                 public Velmora::IEventListener<Velmora::UpdateManager::DownloadProgressEvent>,
                 public Velmora::IEventListener<Velmora::UpdateManager::InstallFinishedEvent>
{
public:
    explicit Recorder(Velmora::UpdateManager::UpdateManager& ioManager) : mManager(ioManager)
    {
        mManager.AddListener(
            static_cast<Velmora::IEventListener<Velmora::UpdateManager::ProductListChangedEvent>*>(this));
        mManager.AddListener(static_cast<Velmora::IEventListener<Velmora::UpdateManager::ProductChangedEvent>*>(this));
        mManager.AddListener(
            static_cast<Velmora::IEventListener<Velmora::UpdateManager::DownloadProgressEvent>*>(this));
        mManager.AddListener(static_cast<Velmora::IEventListener<Velmora::UpdateManager::InstallFinishedEvent>*>(this));
    }
    ~Recorder() override
    {
        mManager.RemoveListener(
            static_cast<Velmora::IEventListener<Velmora::UpdateManager::ProductListChangedEvent>*>(this));
        mManager.RemoveListener(
            static_cast<Velmora::IEventListener<Velmora::UpdateManager::ProductChangedEvent>*>(this));
        mManager.RemoveListener(
            static_cast<Velmora::IEventListener<Velmora::UpdateManager::DownloadProgressEvent>*>(this));
        mManager.RemoveListener(
            static_cast<Velmora::IEventListener<Velmora::UpdateManager::InstallFinishedEvent>*>(this));
    }

    void OnEvent(const Velmora::UpdateManager::ProductListChangedEvent&) override { mEvents.push_back("list"); }
    void OnEvent(const Velmora::UpdateManager::ProductChangedEvent& inEvent) override
    {
        std::string status = "?";
        try
        {
            status =
                Velmora::UpdateManager::ProductStatusToString(mManager.GetProduct(inEvent.mKey).mInstaller.GetStatus());
        }
        catch (const std::out_of_range&)
        {}
        mEvents.push_back("changed " + inEvent.mKey.mSku + " " + status);
    }
    void OnEvent(const Velmora::UpdateManager::DownloadProgressEvent& inEvent) override
    {
        mProgress.push_back(inEvent);
        if (inEvent.mComplete)
            mEvents.push_back("progress complete " + inEvent.mKey.mSku);
        else if (inEvent.mInterrupted)
            mEvents.push_back("progress interrupted " + inEvent.mKey.mSku);
    }
    void OnEvent(const Velmora::UpdateManager::InstallFinishedEvent& inEvent) override
    {
        mFinished.push_back(inEvent);
        mEvents.push_back(std::string("finished ") + inEvent.mKey.mSku + (inEvent.mSuccess ? " success" : " failure"));
    }

    // Events of one kind, by prefix.
    std::vector<std::string> Matching(const std::string& inPrefix) const
    {
        std::vector<std::string> found;
        for (const std::string& event : mEvents)
            if (event.compare(0, inPrefix.size(), inPrefix) == 0)
                found.push_back(event);
        return found;
    }

    std::vector<std::string> mEvents;
    std::vector<Velmora::UpdateManager::DownloadProgressEvent> mProgress;
    std::vector<Velmora::UpdateManager::InstallFinishedEvent> mFinished;

private:
    Velmora::UpdateManager::UpdateManager& mManager;
};

// A manager as the window builds it, with its folders in a temporary folder.
struct ManagerSetup
{
    testsupport::TempDir mRoot{"manager-test"};
    std::string mDownloadDir = mRoot.File("dl");
    std::string mProgramData = mRoot.MakeDir("programdata");
    std::string mSharedFolder = mRoot.MakeDir("shared-product-folder");

    ManagerSetup()
    {
        Velmora::Platform::SetSharedFolder(mSharedFolder);
        Velmora::Platform::SetProcTranslatedAnswer(Velmora::Platform::ProcTranslatedAnswer::kNotFound);
    }
    ~ManagerSetup()
    {
        Velmora::Platform::SetSharedFolder("");
        Velmora::Platform::SetProcTranslatedAnswer(Velmora::Platform::ProcTranslatedAnswer::kFromEnvironment);
    }

    std::unique_ptr<Velmora::UpdateManager::UpdateManager>
    MakeManager(const std::string& inServer, const Velmora::UpdateManager::RequestHeaders& inHeaders = {})
    {
        auto manager = std::make_unique<Velmora::UpdateManager::UpdateManager>(
            "", inServer, "mac", 0, Velmora::UpdateManager::RequestHeaders());
        manager->mRequestHeaders = inHeaders;
        manager->SetDownloadDir(mDownloadDir);
        manager->SetProgramDataFolder(mProgramData);
        return manager;
    }
};

inline Velmora::UpdateManager::ProductDescriptor WindowDescriptor(const std::string& inSku)
{
    return Velmora::UpdateManager::ProductDescriptor(Velmora::UpdateManager::ProductKey(inSku, "soft"), inSku, "0.0",
                                                     "");
}

inline Velmora::UpdateManager::ProductStatus StatusOf(const Velmora::UpdateManager::UpdateManager& inManager,
                                                      const Velmora::UpdateManager::ProductKey& inKey)
{
    return inManager.GetProduct(inKey).mInstaller.GetStatus();
}

// Runs the 50 ms step (faster here) until the condition holds; false after the time-out.
inline bool Pump(Velmora::UpdateManager::UpdateManager& ioManager, const std::function<bool()>& inDone,
                 int inTimeoutMs = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(inTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
        ioManager.UpdateProductStates();
        ioManager.ProcessCompletedInstallers();
        if (inDone())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline bool Exists(const std::string& inPath)
{
    std::ifstream in(inPath);
    return static_cast<bool>(in);
}

} // namespace testsupport
