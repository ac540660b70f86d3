#pragma once

// Shared set-up of the installer tests: the install-helper double reached through the XPC layer,
// the stand-in programs of the Shell layer, and disk-image fixtures.

#include "platform/Authorization.h"
#include "platform/Bundle.h"
#include "platform/Shell.h"
#include "platform/Xpc.h"

#include "support/HelperDouble.h"
#include "support/StandIns.h"
#include "support/TempDir.h"
#include "support/ZipFixture.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

constexpr const char* kHelperVersion = "1.0.0";

// The install helper of the expected version, answering "ok" to installs unless told otherwise.
class SilentHelper
{
public:
    SilentHelper() : mDir("helper")
    {
        Velmora::Platform::Xpc::SetServiceSocketFolder(mDir.Path());
        mDir.WriteFile("bundle/Resources/InstallHelper-Info.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                       "\t<key>CFBundleVersion</key>\n\t<string>" +
                           std::string(kHelperVersion) + "</string>\n</dict>\n</plist>\n");
        mDir.MakeDir("bundle/MacOS");
        Velmora::Platform::SetMainBundleProgramPath(mDir.File("bundle/MacOS/updater"));
        // A busy machine can let all five 30 ms version probes go unanswered in time, and the
        // helper is then installed again: that installation leaves this double in place.
        Velmora::Platform::SetHelperInstallCommand("true");
        mHelper = std::make_unique<testsupport::HelperDouble>(
            testsupport::HelperDouble::XpcSocketPath("com.Velmora.InstallHelper"));
        mHelper->SetReply("GETVERSION", kHelperVersion);
        mHelper->SetReply("INSTALL", "ok");
        mHelper->SetReply("CREAKXD", "ok");
        mHelper->SetReply("UNINSTA", "ok");
        std::string error;
        mStarted = mHelper->Start(&error);
        EXPECT_TRUE(mStarted) << error;
    }

    ~SilentHelper()
    {
        mHelper->Stop();
        Velmora::Platform::SetHelperInstallCommand(std::string());
        Velmora::Platform::Xpc::SetServiceSocketFolder(std::string());
        Velmora::Platform::SetMainBundleProgramPath(std::string());
    }

    testsupport::HelperDouble& Double() { return *mHelper; }

    // The commands received, the version probes left out.
    std::vector<std::string> Commands() const
    {
        std::vector<std::string> commands;
        for (const std::string& text : mHelper->MessageTexts())
        {
            if (text != "GETVERSION")
                commands.push_back(text);
        }
        return commands;
    }

private:
    testsupport::TempDir mDir;
    std::unique_ptr<testsupport::HelperDouble> mHelper;
    bool mStarted = false;
};

// Points the Shell layer at the stand-ins (and the mount base into the folder) for a scope.
class ShellStandIns
{
public:
    explicit ShellStandIns(const testsupport::TempDir& dir) : mStandIns(dir.Path())
    {
        mStandIns.InstallDefaults();
        Velmora::Platform::SetMountBase(dir.File("Volumes/updatemanager"));
        boost::filesystem::create_directories(dir.File("Volumes"));
    }
    ~ShellStandIns() { testsupport::ResetShellLayer(); }

    testsupport::StandIns& Get() { return mStandIns; }

private:
    testsupport::StandIns mStandIns;
};

} // namespace testsupport
