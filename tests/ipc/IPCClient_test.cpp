#include "ipc/IPCClient.h"

#include "ipc/IpcTestUtil.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/SocketClient.h"
#include "ipc/XPCClient.h"
#include "platform/Xpc.h"
#include "support/HelperDouble.h"
#include "support/TempDir.h"

using testsupport::HelperDouble;
using Velmora::IPC::IPCClient;
using Velmora::IPC::IPCErrorCode;

namespace {

// The same double behind either transport: the XPC folder of a temporary folder, or /tmp/Velmora.<service>.
class IPCClientKinds : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        Velmora::Platform::Xpc::SetServiceSocketFolder(mDir.Path());
        std::string path = GetParam() == IPCClient::kKindXPC
                               ? HelperDouble::XpcSocketPath(std::string(Velmora::IPC::kServicePrefix) + mService)
                               : HelperDouble::SocketClientPath(mService);
        mHelper = std::make_unique<HelperDouble>(path);
        mHelper->SetReply("GETVERSION", "1.0.0");
        mHelper->SetReply("SLOW", "slow", 100);
    }
    void TearDown() override
    {
        mHelper.reset();
        Velmora::Platform::Xpc::SetServiceSocketFolder("");
    }

    std::unique_ptr<IPCClient> Make(bool connectNow, Velmora::IPC::NotificationCallback callback = nullptr)
    {
        return std::make_unique<IPCClient>("updater", mService, GetParam(), callback, 2000, false, connectNow);
    }

    testsupport::TempDir mDir{"ipc-facade"};
    std::string mService = testsupport::UniqueService("ipc-facade-");
    std::unique_ptr<HelperDouble> mHelper;
};

} // namespace

TEST_P(IPCClientKinds, ForwardsToItsTransport)
{
    ASSERT_TRUE(mHelper->Start());
    auto client = Make(true);
    if (GetParam() == IPCClient::kKindXPC)
        EXPECT_NE(dynamic_cast<Velmora::IPC::XPCClient*>(client->GetTransport()), nullptr);
    else
        EXPECT_NE(dynamic_cast<Velmora::IPC::SocketClient*>(client->GetTransport()), nullptr);
    ASSERT_EQ(client->SendRequest("GETVERSION", true).mCode, IPCErrorCode::kNoError);
    std::string reply;
    EXPECT_EQ(client->WaitReply(reply).mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(reply, "1.0.0");
    auto ensured = client->EnsureConnected();
    EXPECT_EQ(ensured.first.mCode, IPCErrorCode::kNoError);
    EXPECT_FALSE(ensured.second);
    EXPECT_EQ(client->Connect().mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(client->Send("bye", true).mCode, IPCErrorCode::kNoError);
    ASSERT_TRUE(mHelper->WaitForMessages(2, 5000));
    EXPECT_EQ(mHelper->MessageTexts(), (std::vector<std::string>{"GETVERSION", "bye"}));
    EXPECT_EQ(mHelper->Messages()[0].mSource, "updater");
}

TEST_P(IPCClientKinds, BusyUntilTheReplyIsCollected)
{
    ASSERT_TRUE(mHelper->Start());
    auto client = Make(true);
    ASSERT_EQ(client->SendRequest("SLOW", true).mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(client->Send("x", true).mCode, IPCErrorCode::kBusy);
    EXPECT_EQ(client->SendRequest("x", true).mCode, IPCErrorCode::kBusy);
    std::string reply;
    EXPECT_EQ(client->WaitReply(reply).mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(reply, "slow");
    EXPECT_EQ(client->WaitReply(reply).mCode, IPCErrorCode::kNoPendingRequest);
    EXPECT_EQ(client->Send("after", true).mCode, IPCErrorCode::kNoError);
    ASSERT_TRUE(mHelper->WaitForMessages(2, 5000));
    EXPECT_EQ(mHelper->MessageTexts(), (std::vector<std::string>{"SLOW", "after"}));
}

TEST_P(IPCClientKinds, ConnectsAtTheFirstSendWhenNotConnectedAtCreation)
{
    ASSERT_TRUE(mHelper->Start());
    auto client = Make(false);
    EXPECT_EQ(mHelper->ConnectionsAccepted(), 0u);
    ASSERT_EQ(client->SendRequest("GETVERSION", true).mCode, IPCErrorCode::kNoError);
    std::string reply;
    EXPECT_EQ(client->WaitReply(reply).mCode, IPCErrorCode::kNoError);
    EXPECT_EQ(reply, "1.0.0");
    EXPECT_EQ(mHelper->ConnectionsAccepted(), 1u);
}

TEST_P(IPCClientKinds, ServiceNotRunning)
{
    auto client = Make(true);
    std::string reply = "before";
    if (GetParam() == IPCClient::kKindXPC)
    {
        // The send itself succeeds; the failure shows in the reply.
        EXPECT_EQ(client->SendRequest("GETVERSION", true).mCode, IPCErrorCode::kNoError);
        EXPECT_EQ(client->WaitReply(reply).mCode, IPCErrorCode::kConnectionError);
    }
    else
    {
        // The connection attempt fails and nothing is sent.
        EXPECT_EQ(client->SendRequest("GETVERSION", true).mCode, IPCErrorCode::kConnectionError);
        EXPECT_EQ(client->WaitReply(reply).mCode, IPCErrorCode::kNoPendingRequest);
        EXPECT_EQ(reply, "before");
    }
}

TEST_P(IPCClientKinds, NotificationsReachTheCallback)
{
    ASSERT_TRUE(mHelper->Start());
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> texts;
    auto client = Make(true, [&](const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        texts.push_back(text);
        changed.notify_all();
    });
    // A request first, so that both transports certainly hold a connection.
    ASSERT_EQ(client->SendRequest("GETVERSION", true).mCode, IPCErrorCode::kNoError);
    std::string reply;
    ASSERT_EQ(client->WaitReply(reply).mCode, IPCErrorCode::kNoError);
    mHelper->Notify("hello");
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(5), [&] { return !texts.empty(); }));
    EXPECT_EQ(texts[0], "hello");
}

TEST_P(IPCClientKinds, RenamingTheFacadeKeepsTheTransportName)
{
    ASSERT_TRUE(mHelper->Start());
    auto client = Make(true);
    client->SetName("renamed");
    EXPECT_EQ(client->GetName(), "renamed");
    EXPECT_EQ(client->GetTransport()->GetName(), "updater");
    EXPECT_EQ(client->Send("x", true).mCode, IPCErrorCode::kNoError);
    ASSERT_TRUE(mHelper->WaitForMessages(1, 5000));
    EXPECT_EQ(mHelper->Messages()[0].mSource, "updater");
}

INSTANTIATE_TEST_SUITE_P(Transports, IPCClientKinds, ::testing::Values(IPCClient::kKindXPC, IPCClient::kKindSocket),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == IPCClient::kKindXPC ? std::string("XPC") : std::string("Socket");
                         });

TEST(IPCClient, UnknownKindAnswersConnectionError)
{
    for (int kind : {2, -1, 7})
    {
        IPCClient client("updater", "InstallHelper", kind, nullptr, 30, true, true);
        EXPECT_EQ(client.GetTransport(), nullptr);
        std::string reply = "kept";
        EXPECT_EQ(client.Send("x", true).mCode, IPCErrorCode::kConnectionError);
        EXPECT_EQ(client.Send("x", false).mCode, IPCErrorCode::kConnectionError);
        EXPECT_EQ(client.SendRequest("x", true).mCode, IPCErrorCode::kConnectionError);
        EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kConnectionError);
        EXPECT_EQ(reply, "kept");
        EXPECT_EQ(client.Connect().mCode, IPCErrorCode::kConnectionError);
        auto ensured = client.EnsureConnected();
        EXPECT_EQ(ensured.first.mCode, IPCErrorCode::kConnectionError);
        EXPECT_FALSE(ensured.second);
    }
}

TEST(IPCClient, ShortFormIsXpc)
{
    testsupport::TempDir dir("ipc-short");
    Velmora::Platform::Xpc::SetServiceSocketFolder(dir.Path());
    HelperDouble helper(HelperDouble::XpcSocketPath("com.Velmora.InstallHelper"));
    helper.SetReply("GETVERSION", "3.1");
    ASSERT_TRUE(helper.Start());
    {
        IPCClient client("updater", "InstallHelper", 1000, false, true);
        EXPECT_NE(dynamic_cast<Velmora::IPC::XPCClient*>(client.GetTransport()), nullptr);
        ASSERT_EQ(client.SendRequest("GETVERSION", true).mCode, IPCErrorCode::kNoError);
        std::string reply;
        EXPECT_EQ(client.WaitReply(reply).mCode, IPCErrorCode::kNoError);
        EXPECT_EQ(reply, "3.1");
    }
    helper.Stop();
    Velmora::Platform::Xpc::SetServiceSocketFolder("");
}
