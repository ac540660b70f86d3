#include "updatemanager/src/download/HttpClient.h"

#include "support/LogCapture.h"
#include "support/RandomBytes.h"
#include "support/TestCA.h"
#include "support/TestServer.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <sstream>
#include <thread>

using testsupport::ClosedLoopbackPort;
using testsupport::LogCapture;
using testsupport::MakeTestServer;
using testsupport::RandomBytes;
using testsupport::RouteOptions;
using testsupport::TestCA;
using testsupport::TestServer;
using Velmora::UpdateManager::HttpClient;
using Velmora::UpdateManager::kHttpComplete;
using Velmora::UpdateManager::kHttpConnectionFailed;
using Velmora::UpdateManager::kHttpError;
using Velmora::UpdateManager::kHttpInterrupted;
using Velmora::UpdateManager::kHttpNoResult;
using Velmora::UpdateManager::RemoveUserInfo;

namespace {

// Reads the whole body of an accepted answer into out.
void ReadBody(HttpClient& client, std::ostream& out)
{
    int guard = 0;
    while (client.HasBytesToRead() && ++guard < 100000)
    {
        if (client.ReadChunk(out) <= 0 && !client.HasBytesToRead())
            break;
    }
}

class HttpClientTest : public ::testing::TestWithParam<bool>
{
protected:
    static void SetUpTestSuite() { TestCA::SetUpTrustedClient(); }

    void SetUp() override { mServer = MakeTestServer(GetParam()); }

    std::unique_ptr<TestServer> mServer;
    HttpClient mClient;
};

} // namespace

TEST_P(HttpClientTest, FullBodyIsReadInChunksWithProgressAndResultComplete)
{
    const std::string body = RandomBytes(50000);
    mServer->AddBody("/dir/Setup.zip", body);
    mClient.SendRequest(mServer->Url("/dir/Setup.zip"), {});
    ASSERT_TRUE(mClient.IsConnected());
    EXPECT_EQ(mClient.GetResult(), kHttpNoResult);
    EXPECT_EQ(mClient.GetContentLength(), 50000);
    EXPECT_EQ(mClient.GetTotalLength(), 50000);
    EXPECT_EQ(mClient.GetExtension(), ".zip");
    std::ostringstream out;
    std::int64_t largest = 0;
    while (mClient.HasBytesToRead())
        largest = std::max(largest, mClient.ReadChunk(out));
    EXPECT_EQ(largest, 8192);
    EXPECT_EQ(mClient.GetResult(), kHttpComplete);
    EXPECT_EQ(out.str(), body);
    EXPECT_EQ(mClient.GetPosition(), 50000);
    EXPECT_DOUBLE_EQ(mClient.GetProgress(), 1.0);
    EXPECT_FALSE(mServer->Requests().at(0).HasHeader("Range"));
}

TEST_P(HttpClientTest, RangeFromStartPositionGives206AndTotalLength)
{
    const std::string body = RandomBytes(150);
    mServer->AddBody("/f.bin", body);
    mClient.SetStartPosition(100);
    mClient.SendRequest(mServer->Url("/f.bin"), {});
    ASSERT_TRUE(mClient.IsConnected());
    EXPECT_EQ(mClient.GetStatus(), 206);
    EXPECT_EQ(mServer->Requests().at(0).Header("Range"), "bytes=100-");
    EXPECT_EQ(mClient.GetContentLength(), 50);
    EXPECT_EQ(mClient.GetTotalLength(), 150);
    std::stringstream out;
    out << body.substr(0, 100);
    ReadBody(mClient, out);
    EXPECT_EQ(mClient.GetResult(), kHttpComplete);
    EXPECT_EQ(out.str(), body);
    EXPECT_DOUBLE_EQ(mClient.GetProgress(), 150.0 / 150.0);
}

TEST_P(HttpClientTest, RangeNotSatisfiableOnACompleteFileIsSuccess)
{
    mServer->AddBody("/f.bin", RandomBytes(150));
    mClient.SetStartPosition(150);
    mClient.SendRequest(mServer->Url("/f.bin"), {});
    EXPECT_EQ(mClient.GetStatus(), 416);
    ASSERT_TRUE(mClient.IsConnected());
    EXPECT_EQ(mClient.GetContentLength(), 0);
    EXPECT_FALSE(mClient.HasBytesToRead());
    EXPECT_EQ(mClient.GetResult(), kHttpComplete);

    // Asked past the end of a shorter file: refused.
    mClient.SetStartPosition(200);
    mClient.SendRequest(mServer->Url("/f.bin"), {});
    EXPECT_FALSE(mClient.IsConnected());
    EXPECT_EQ(mClient.GetResult(), kHttpError);
}

TEST_P(HttpClientTest, RangeNotSatisfiableWithoutTotalIsRefused)
{
    RouteOptions options;
    options.mStatus = 416;
    options.mHeaders = {{"Content-Range", "bytes */abc"}};
    mServer->AddBody("/bad", "", options);
    mClient.SetStartPosition(10);
    mClient.SendRequest(mServer->Url("/bad"), {});
    EXPECT_FALSE(mClient.IsConnected());
    EXPECT_EQ(mClient.GetResult(), kHttpError);

    options.mHeaders.clear(); // a 416 without Content-Range
    mServer->AddBody("/none", "", options);
    mClient.SendRequest(mServer->Url("/none"), {});
    EXPECT_FALSE(mClient.IsConnected());
    EXPECT_EQ(mClient.GetResult(), kHttpConnectionFailed);
}

TEST_P(HttpClientTest, RedirectsAreRefusedAndNotFollowed)
{
    mServer->AddBody("/elsewhere/Setup.zip", "the file");
    for (const int status : {301, 302, 303, 307, 308})
    {
        SCOPED_TRACE(status);
        mServer->ClearRequests();
        RouteOptions options;
        options.mStatus = status;
        options.mHeaders = {{"Location", "/elsewhere/Setup.zip"}};
        mServer->AddBody("/moved/Setup.zip", "<html>Moved</html>", options);
        mClient.SendRequest(mServer->Url("/moved/Setup.zip"), {});
        EXPECT_EQ(mClient.GetStatus(), status);
        EXPECT_FALSE(mClient.IsConnected());
        EXPECT_EQ(mClient.GetResult(), kHttpError);
        EXPECT_EQ(mServer->RequestCount(), 1u);
        EXPECT_TRUE(mServer->RequestsFor("/elsewhere/Setup.zip").empty());
    }
}

TEST_P(HttpClientTest, EmptyAnswerHasAProgressFraction)
{
    // An accepted answer without body and an empty file: Content-Length 0 must not make the
    // progress 0 / 0.
    RouteOptions accepted;
    accepted.mStatus = 202;
    mServer->AddBody("/accepted", "", accepted);
    mServer->AddBody("/empty", "");
    for (const char* path : {"/accepted", "/empty"})
    {
        mClient.SendRequest(mServer->Url(path), {});
        ASSERT_TRUE(mClient.IsConnected()) << path;
        EXPECT_EQ(mClient.GetContentLength(), 0) << path;
        std::ostringstream out;
        ReadBody(mClient, out);
        EXPECT_EQ(mClient.GetResult(), kHttpComplete) << path;
        const double progress = mClient.GetProgress();
        EXPECT_FALSE(std::isnan(progress)) << path;
        EXPECT_GE(progress, 0.0) << path;
        EXPECT_LE(progress, 1.0) << path;
    }
}

TEST_P(HttpClientTest, NotFoundIsRefusedAndLogged)
{
    LogCapture log("web debug\ndownload debug\n");
    mClient.SendRequest(mServer->Url("/missing.zip"), {});
    EXPECT_FALSE(mClient.IsConnected());
    EXPECT_EQ(mClient.GetResult(), kHttpError);
    const auto lines = log.LinesWith("Request /missing.zip failed,\n  response:\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("HTTP/1.1 404 Not Found"), std::string::npos);
    EXPECT_NE(lines[0].find("Content-Length: 24"), std::string::npos);
    EXPECT_NE(lines[0].find("Not found: /missing.zip"), std::string::npos);
}

TEST_P(HttpClientTest, RefusedBodyIsReadAtMost64KiBAndTheSessionStaysUsable)
{
    LogCapture log("web error\n");
    RouteOptions options;
    options.mStatus = 500;
    mServer->AddBody("/huge-error", std::string(1024 * 1024, 'E'), options);
    mServer->AddBody("/ok", "fine");
    mClient.SendRequest(mServer->Url("/huge-error"), {});
    EXPECT_FALSE(mClient.IsConnected());
    EXPECT_EQ(mClient.GetResult(), kHttpError);
    const auto lines = log.LinesWith("Request /huge-error failed");
    ASSERT_EQ(lines.size(), 1u);
    const std::size_t logged = std::count(lines[0].begin(), lines[0].end(), 'E');
    EXPECT_GE(logged, 32u * 1024u);
    EXPECT_LE(logged, 64u * 1024u + 16u); // a few 'E's of the header lines
    EXPECT_LE(mClient.GetPosition(), static_cast<std::int64_t>(HttpClient::kMaxLoggedBody + 400));

    mClient.SendRequest(mServer->Url("/ok"), {});
    ASSERT_TRUE(mClient.IsConnected());
    std::ostringstream out;
    ReadBody(mClient, out);
    EXPECT_EQ(out.str(), "fine");
    EXPECT_EQ(mClient.GetResult(), kHttpComplete);
}

TEST_P(HttpClientTest, UnknownLengthEndsCompleteAtTheEndOfTheStream)
{
    for (bool chunked : {false, true})
    {
        SCOPED_TRACE(chunked ? "chunked" : "close-delimited");
        const std::string body = RandomBytes(3 * 8192); // a multiple of the chunk size
        RouteOptions options;
        options.mNoContentLength = !chunked;
        options.mChunked = chunked;
        mServer->AddBody("/stream", body, options);
        mClient.SetStartPosition(0);
        mClient.SendRequest(mServer->Url("/stream"), {});
        ASSERT_TRUE(mClient.IsConnected());
        EXPECT_EQ(mClient.GetContentLength(), -1);
        EXPECT_EQ(mClient.GetTotalLength(), -1);
        std::ostringstream out;
        ReadBody(mClient, out);
        EXPECT_EQ(mClient.GetResult(), kHttpComplete);
        EXPECT_EQ(out.str(), body);
        EXPECT_DOUBLE_EQ(mClient.GetProgress(), 0.0);
    }
}

TEST_P(HttpClientTest, ChunkedBodyOverridesAContentLength)
{
    // Both fields: the chunks tell where the body ends, and no length is claimed for it.
    const std::string body = RandomBytes(20000);
    RouteOptions options;
    options.mChunked = true;
    options.mHeaders = {{"Content-Length", "100"}};
    mServer->AddBody("/both", body, options);
    mClient.SendRequest(mServer->Url("/both"), {});
    ASSERT_TRUE(mClient.IsConnected());
    EXPECT_EQ(mClient.GetContentLength(), -1);
    std::ostringstream out;
    ReadBody(mClient, out);
    EXPECT_EQ(out.str(), body);
    EXPECT_EQ(mClient.GetResult(), kHttpComplete);
}

TEST_P(HttpClientTest, BodyThatStopsEarlyIsInterrupted)
{
    RouteOptions options;
    options.mCloseAfterBytes = 40;
    mServer->AddBody("/short", RandomBytes(50), options);
    mClient.SendRequest(mServer->Url("/short"), {});
    ASSERT_TRUE(mClient.IsConnected());
    std::ostringstream out;
    ReadBody(mClient, out);
    EXPECT_EQ(mClient.GetResult(), kHttpInterrupted);
    EXPECT_EQ(out.str(), RandomBytes(40));

    // A Content-Length larger than the body: the close ends it early as well.
    RouteOptions wrong;
    wrong.mContentLengthDelta = 10;
    mServer->AddBody("/wrong", RandomBytes(50), wrong);
    mClient.SendRequest(mServer->Url("/wrong"), {});
    ASSERT_TRUE(mClient.IsConnected());
    EXPECT_EQ(mClient.GetContentLength(), 60);
    std::ostringstream out2;
    ReadBody(mClient, out2);
    EXPECT_EQ(mClient.GetResult(), kHttpInterrupted);
    EXPECT_EQ(out2.str(), RandomBytes(50));
}

TEST_P(HttpClientTest, ContentDispositionGivesTheExtension)
{
    struct Case
    {
        const char* path;
        const char* disposition;
        const char* extension;
    } cases[] = {
        {"/download/get.php", "attachment; filename=\"Setup 1.2.dmg\"", ".dmg"},
        {"/download/get.php", "attachment; filename=Tool.pkg", ".pkg"},
        {"/download/a.zip", "attachment; filename=\"README\"", ".zip"},
        {"/download/a.zip", "", ".zip"},
        {"/download/get.php", "inline;filename=\"a;b c.tar.gz\"", ".gz"},
        {"/", "", ""},
        {"/download/noext", "", ""},
        {"/download/a.zip", "attachment; filename=\"Setup\x01.dmg\"", ".zip"},
        {"/download/a.zip", "attachment; filename=\"Setup.dmg\x7f\"", ".zip"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.path) + " / " + c.disposition);
        RouteOptions options;
        options.mContentDisposition = c.disposition;
        mServer->AddBody(c.path, "x", options);
        mClient.SendRequest(mServer->Url(c.path), {});
        ASSERT_TRUE(mClient.IsConnected());
        EXPECT_EQ(mClient.GetExtension(), c.extension);
        std::ostringstream out;
        ReadBody(mClient, out);
    }
}

TEST_P(HttpClientTest, PathIsEncodedOnceAndItsSemicolonsAndCommasGoAsWritten)
{
    mServer->AddBody("/files/Setup 1.2.dmg", "blank");
    mServer->AddBody("/api/a;b,c", "list");
    mClient.SendRequest(mServer->Url("/files/Setup%201.2.dmg"), {});
    ASSERT_TRUE(mClient.IsConnected());
    std::ostringstream out;
    ReadBody(mClient, out);
    EXPECT_EQ(out.str(), "blank");
    EXPECT_EQ(mServer->Requests().back().mUri, "/files/Setup%201.2.dmg");

    mClient.SendRequest(mServer->Url("/api/a;b,c?architecture=intel"), {});
    ASSERT_TRUE(mClient.IsConnected());
    std::ostringstream out2;
    ReadBody(mClient, out2);
    EXPECT_EQ(out2.str(), "list");
    EXPECT_EQ(mServer->Requests().back().mUri, "/api/a;b,c?architecture=intel");
}

// The target is the path as the address writes it: an encoded "/" names another resource than a
// plain one, and the query goes as it is.
TEST_P(HttpClientTest, PathIsSentAsWrittenAndTheQueryAsItIs)
{
    const struct
    {
        const char* written;
        const char* route; // the server decodes it, as it decodes the request
        const char* target;
    } cases[] = {
        {"/a%2Fb/Setup.zip", "/a/b/Setup.zip", "/a%2Fb/Setup.zip"},
        {"/a%2Fb/Setup.zip?x=%2F&y=a%20b", "/a/b/Setup.zip", "/a%2Fb/Setup.zip?x=%2F&y=a%20b"},
        {"/d/%252F/x.zip", "/d/%252F/x.zip", "/d/%252F/x.zip"},
        {"/d/it's(1)!*$+=:@~.zip", "/d/it's(1)!*$+=:@~.zip", "/d/it's(1)!*$+=:@~.zip"},
        {"/d/a%3Bb;c,d.zip", "/d/a;b;c,d.zip", "/d/a%3Bb;c,d.zip"},
        {"?only=query", "/", "/?only=query"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.written);
        mServer->ClearRequests();
        mServer->AddBody(c.route, "found");
        mClient.SendRequest(mServer->BaseUrl() + c.written, {});
        ASSERT_TRUE(mClient.IsConnected());
        std::ostringstream out;
        ReadBody(mClient, out);
        EXPECT_EQ(out.str(), "found");
        ASSERT_EQ(mServer->RequestCount(), 1u);
        EXPECT_EQ(mServer->Requests().back().mUri, c.target);
    }
}

TEST_P(HttpClientTest, ExtraHeadersAreSent)
{
    mServer->AddJson("/api/resources/soft/SKU/mac/latest?architecture=intel", "{}");
    mClient.SendRequest(mServer->Url("/api/resources/soft/SKU/mac/latest?architecture=intel"),
                        {{"Rel-Affinity", "beta"}, {"X-Other", "1"}});
    ASSERT_TRUE(mClient.IsConnected());
    std::ostringstream out;
    ReadBody(mClient, out);
    EXPECT_EQ(out.str(), "{}");
    const auto request = mServer->Requests().at(0);
    EXPECT_EQ(request.mUri, "/api/resources/soft/SKU/mac/latest?architecture=intel");
    EXPECT_EQ(request.Header("Rel-Affinity"), "beta");
    EXPECT_EQ(request.Header("X-Other"), "1");
}

TEST_P(HttpClientTest, HeaderThatWouldBreakTheRequestIsNotSent)
{
    // An affinity comes from the command line: a line break in it must not add a field of its own.
    mServer->AddJson("/api/resources/soft/SKU/mac/latest", "{}");
    LogCapture log("web warning\n");
    mClient.SendRequest(mServer->Url("/api/resources/soft/SKU/mac/latest"), {{"Rel-Affinity", "beta\r\nX-Injected: 1"},
                                                                             {"X-Bare-CR", "a\rb"},
                                                                             {"Bad Name", "1"},
                                                                             {"X-Tab", "a\tb"},
                                                                             {"X-Other", "1"}});
    ASSERT_TRUE(mClient.IsConnected());
    std::ostringstream out;
    ReadBody(mClient, out);
    EXPECT_EQ(out.str(), "{}");
    const auto request = mServer->Requests().at(0);
    EXPECT_FALSE(request.HasHeader("X-Injected"));
    EXPECT_FALSE(request.HasHeader("Rel-Affinity"));
    EXPECT_FALSE(request.HasHeader("X-Bare-CR"));
    EXPECT_EQ(request.Header("X-Tab"), "a\tb");
    EXPECT_EQ(request.Header("X-Other"), "1");
    EXPECT_TRUE(log.Contains("Request header Rel-Affinity not sent: its name or value would break the request"));
}

TEST_P(HttpClientTest, SessionIsReusedForTheSameSchemeHostAndPort)
{
    mServer->AddBody("/a", "A");
    mServer->AddBody("/b", "B");
    mClient.SendRequest(mServer->Url("/a"), {});
    const auto* first = mClient.GetSession();
    std::ostringstream out;
    ReadBody(mClient, out);
    mClient.SendRequest(mServer->Url("/b"), {});
    ReadBody(mClient, out);
    EXPECT_EQ(mClient.GetSession(), first);
    EXPECT_EQ(out.str(), "AB");
    EXPECT_EQ(mServer->RequestCount(), 2u);
    EXPECT_EQ(mServer->ConnectionCount(), 1u);

    // Another port (another server of the other scheme) opens a new session.
    std::unique_ptr<TestServer> other = MakeTestServer(!GetParam());
    other->AddBody("/c", "C");
    mClient.SendRequest(other->Url("/c"), {});
    ASSERT_TRUE(mClient.IsConnected());
    ReadBody(mClient, out);
    EXPECT_EQ(out.str(), "ABC");
    // The new session is told by its scheme and port: the old one's address may be reused.
    EXPECT_EQ(mClient.GetSession()->secure(), !GetParam());
    EXPECT_EQ(mClient.GetSession()->getPort(), other->Port());
}

TEST_P(HttpClientTest, UnreadBodyIsNotTakenForTheNextAnswer)
{
    mServer->AddBody("/big", RandomBytes(100000));
    mServer->AddBody("/small", "small");
    mClient.SendRequest(mServer->Url("/big"), {});
    ASSERT_TRUE(mClient.IsConnected());
    std::ostringstream out;
    ASSERT_TRUE(mClient.HasBytesToRead());
    EXPECT_EQ(mClient.ReadChunk(out), 8192);
    // Left unfinished, as a paused download leaves it.
    mClient.SendRequest(mServer->Url("/small"), {});
    ASSERT_TRUE(mClient.IsConnected());
    EXPECT_EQ(mClient.GetResult(), kHttpNoResult);
    std::ostringstream small;
    ReadBody(mClient, small);
    EXPECT_EQ(small.str(), "small");
    EXPECT_EQ(mClient.GetResult(), kHttpComplete);
}

TEST_P(HttpClientTest, BasicCredentialsAreSentAndThePasswordNeverLogged)
{
    LogCapture log("web debug\ndownload debug\n");
    RouteOptions options;
    options.mUser = "alice";
    options.mPassword = "s3cr3t-pw";
    mServer->AddBody("/private.zip", "private", options);

    const std::string host = mServer->BaseUrl().substr(mServer->BaseUrl().find("://") + 3);
    const std::string scheme = GetParam() ? "https://" : "http://";
    mClient.SendRequest(scheme + "alice:s3cr3t-pw@" + host + "/private.zip", {});
    ASSERT_TRUE(mClient.IsConnected());
    std::ostringstream out;
    ReadBody(mClient, out);
    EXPECT_EQ(out.str(), "private");
    EXPECT_EQ(mServer->Requests().back().Header("Authorization"), "Basic YWxpY2U6czNjcjN0LXB3");
    EXPECT_TRUE(log.Contains("Authenticate with alice"));

    // Percent-encoded user information is decoded before it is sent.
    RouteOptions special;
    special.mUser = "dave@example";
    special.mPassword = "p:w@x";
    mServer->AddBody("/special.zip", "special", special);
    mClient.SendRequest(scheme + "dave%40example:p%3Aw%40x@" + host + "/special.zip", {});
    EXPECT_TRUE(mClient.IsConnected());
    std::ostringstream special_out;
    ReadBody(mClient, special_out);
    EXPECT_EQ(special_out.str(), "special");

    // Wrong password: refused with 401.
    mClient.SendRequest(scheme + "alice:wrong-pw@" + host + "/private.zip", {});
    EXPECT_FALSE(mClient.IsConnected());
    EXPECT_EQ(mClient.GetStatus(), 401);

    // No ":": all of it is the user name, the password is empty.
    mClient.SendRequest(scheme + "bob@" + host + "/private.zip", {});
    EXPECT_EQ(mServer->Requests().back().Header("Authorization"), "Basic Ym9iOg==");

    // A failing connection logs the address without its user information.
    mClient.SendRequest(scheme + "alice:s3cr3t-pw@127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/x.zip", {});
    EXPECT_EQ(mClient.GetResult(), kHttpConnectionFailed);
    EXPECT_EQ(log.LinesWith("Error connecting to " + scheme + "127.0.0.1:").size(), 1u);

    EXPECT_FALSE(log.Lines().empty());
    EXPECT_TRUE(log.LinesWith("s3cr3t").empty());
    EXPECT_TRUE(log.LinesWith("wrong-pw").empty());
}

TEST_P(HttpClientTest, ClosedPortIsAConnectionFailure)
{
    mClient.SendRequest((GetParam() ? "https" : "http") + std::string("://127.0.0.1:") +
                            std::to_string(ClosedLoopbackPort()) + "/a.zip",
                        {});
    EXPECT_FALSE(mClient.IsConnected());
    EXPECT_EQ(mClient.GetResult(), kHttpConnectionFailed);
    EXPECT_FALSE(mClient.HasBytesToRead());
    EXPECT_EQ(mClient.GetResult(), kHttpConnectionFailed);
}

TEST_P(HttpClientTest, AnswerOfAnotherRangeIsRefused)
{
    const std::string body = RandomBytes(150);
    struct Case
    {
        const char* name;
        std::int64_t shift;
        bool accepted;
    } cases[] = {
        {"asked range", 0, true},
        {"range starting earlier", -40, false},
        {"range starting later", 20, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        RouteOptions options;
        options.mRangeShift = c.shift;
        mServer->AddBody("/r.bin", body, options);
        mClient.SetStartPosition(100);
        mClient.SendRequest(mServer->Url("/r.bin"), {});
        EXPECT_EQ(mClient.GetStatus(), 206);
        EXPECT_EQ(mClient.IsConnected(), c.accepted);
        EXPECT_EQ(mClient.GetRangeStart(), 100 + c.shift);
        EXPECT_EQ(mClient.GetRangeTotal(), 150);
        if (c.accepted)
        {
            std::ostringstream out;
            ReadBody(mClient, out);
            EXPECT_EQ(out.str(), body.substr(100));
        }
        else
        {
            EXPECT_EQ(mClient.GetResult(), kHttpError);
        }
    }
    mClient.SetStartPosition(0);
}

TEST_P(HttpClientTest, PartialAnswerWithoutContentRangeIsRefused)
{
    LogCapture log("web debug\n");
    RouteOptions bare;
    bare.mStatus = 206;
    bare.mSupportRanges = false; // the whole body, no Content-Range
    mServer->AddBody("/bare.bin", RandomBytes(150), bare);
    for (const std::int64_t start : {std::int64_t(100), std::int64_t(0)})
    {
        SCOPED_TRACE(start);
        log.Clear();
        mClient.SetStartPosition(start);
        mClient.SendRequest(mServer->Url("/bare.bin"), {});
        EXPECT_EQ(mClient.GetStatus(), 206);
        EXPECT_FALSE(mClient.IsConnected());
        EXPECT_EQ(mClient.GetResult(), kHttpError);
        EXPECT_EQ(log.LinesWith("Bad response header: no Content-Range in a 206 answer (asked from " +
                                std::to_string(start) + ")")
                      .size(),
                  1u)
            << ::testing::PrintToString(log.Lines());
    }
    mClient.SetStartPosition(0);
}

TEST_P(HttpClientTest, BodyLimitRefusesALongerAnswer)
{
    LogCapture log("web debug\n");
    RouteOptions tooLong;
    tooLong.mContentLengthDelta = 200 * 1000 * 1000;
    mServer->AddBody("/announced", RandomBytes(1000), tooLong);
    RouteOptions endless;
    endless.mEndlessTail = "{\"a\":1},";
    mServer->AddBody("/endless", "{\"resources\":[", endless);

    mClient.SetBodyLimit(100000);
    mClient.SendRequest(mServer->Url("/announced"), {});
    EXPECT_FALSE(mClient.IsConnected());
    EXPECT_EQ(mClient.GetResult(), kHttpError);
    EXPECT_TRUE(log.Contains("is above 100000 bytes"));

    mClient.SendRequest(mServer->Url("/endless"), {});
    ASSERT_TRUE(mClient.IsConnected());
    std::ostringstream out;
    ReadBody(mClient, out);
    EXPECT_EQ(mClient.GetResult(), kHttpError);
    EXPECT_LE(out.str().size(), 100000u + HttpClient::kChunkSize);
    EXPECT_TRUE(log.Contains("its body passed 100000 bytes"));
}

TEST_P(HttpClientTest, DeadlineEndsAnAnswerSentByteByByte)
{
    LogCapture log("web debug\n");
    RouteOptions slowHeader;
    slowHeader.mByteAtATimeMs = 50; // the header alone takes seconds
    mServer->AddBody("/slow", "{}", slowHeader);
    mClient.SetDeadline(std::chrono::milliseconds(700));
    const auto started = std::chrono::steady_clock::now();
    mClient.SendRequest(mServer->Url("/slow"), {});
    if (mClient.IsConnected())
    {
        std::ostringstream out;
        ReadBody(mClient, out);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_EQ(mClient.GetResult(), kHttpConnectionFailed);
    EXPECT_TRUE(log.Contains("Request abandoned"));

    // A quick answer is not touched by the deadline, and the next request works.
    mServer->AddBody("/quick", "quick");
    mClient.SendRequest(mServer->Url("/quick"), {});
    ASSERT_TRUE(mClient.IsConnected());
    std::ostringstream out;
    ReadBody(mClient, out);
    EXPECT_EQ(out.str(), "quick");
    EXPECT_EQ(mClient.GetResult(), kHttpComplete);
}

TEST_P(HttpClientTest, AbortFromAnotherThreadEndsAWaitingRead)
{
    RouteOptions trickle;
    trickle.mTrickleIntervalMs = 3000; // one byte, then nothing for seconds
    mServer->AddBody("/trickle", RandomBytes(100), trickle);
    mClient.SendRequest(mServer->Url("/trickle"), {});
    ASSERT_TRUE(mClient.IsConnected());
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        mClient.Abort();
    });
    const auto started = std::chrono::steady_clock::now();
    std::ostringstream out;
    ReadBody(mClient, out);
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    EXPECT_EQ(mClient.GetResult(), kHttpInterrupted);

    // Until it is reset, an aborted client sends nothing.
    mServer->AddBody("/after", "after");
    const std::size_t before = mServer->RequestCount();
    mClient.SendRequest(mServer->Url("/after"), {});
    EXPECT_FALSE(mClient.IsConnected());
    EXPECT_EQ(mServer->RequestCount(), before);
    mClient.ResetAbort();
    mClient.SendRequest(mServer->Url("/after"), {});
    ASSERT_TRUE(mClient.IsConnected());
    std::ostringstream after;
    ReadBody(mClient, after);
    EXPECT_EQ(after.str(), "after");
}

namespace {

// A file served in pieces: how its first answer ends, and how it ends in the next one.
struct BreakCase
{
    const char* name;
    bool chunked;
    bool announced; // "Connection: close" comes with the answer
};

const BreakCase kBreakCases[] = {
    {"chunked, cut before its last chunk", true, false},
    {"chunked, cut before its last chunk, close announced", true, true},
    {"Content-Length, cut", false, false},
    {"Content-Length, cut, close announced", false, true},
};

} // namespace

// A body cut before its framing ends (its last chunk, its Content-Length) is a break, whether or
// not the server announced the close; the next request, resumed from where the file stands as
// the downloader resumes it, reaches the server on a connection of its own and brings the rest.
TEST_P(HttpClientTest, BodyCutBeforeItsFramingEndsIsABreakAndTheResumeReachesTheServer)
{
    const std::string body = RandomBytes(200291, 38);
    const std::int64_t cut = 100145;
    for (const BreakCase& c : kBreakCases)
    {
        SCOPED_TRACE(c.name);
        mServer->ClearRequests();
        RouteOptions options;
        options.mChunked = c.chunked;
        options.mFaultTimes = 1;
        options.mUnannouncedClose = !c.announced;
        options.mCloseAfterBytes = cut;
        mServer->AddBody("/Setup.zip", body, options);

        mClient.SetStartPosition(0);
        mClient.SendRequest(mServer->Url("/Setup.zip"), {});
        ASSERT_TRUE(mClient.IsConnected());
        std::stringstream file;
        ReadBody(mClient, file);
        EXPECT_EQ(mClient.GetResult(), kHttpInterrupted);
        ASSERT_EQ(mClient.GetPosition(), cut);
        EXPECT_TRUE(file.str() == body.substr(0, cut));

        const std::int64_t resume = cut - 32768;
        mClient.SetStartPosition(resume);
        mClient.SendRequest(mServer->Url("/Setup.zip"), {});
        ASSERT_TRUE(mClient.IsConnected());
        EXPECT_EQ(mClient.GetStatus(), 206);
        file.seekp(resume);
        ReadBody(mClient, file);
        EXPECT_EQ(mClient.GetResult(), kHttpComplete);
        EXPECT_TRUE(file.str() == body);
        const auto requests = mServer->Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].Header("Range"), "bytes=" + std::to_string(resume) + "-");
        EXPECT_NE(requests[0].mClient, requests[1].mClient);
    }
    mClient.SetStartPosition(0);
}

// After a body that its connection's close ended, announced or not, the connection is not used
// again: every request reaches the server. A body that its framing ended keeps its connection.
TEST_P(HttpClientTest, OnlyABodyThatItsFramingEndedKeepsItsConnection)
{
    const std::string body = RandomBytes(30000, 7);
    const struct
    {
        const char* name;
        bool chunked;
        bool noLength;
        bool kept;
    } cases[] = {
        {"no length, the close unannounced", false, true, false},
        {"chunked, whole", true, false, true},
        {"Content-Length, whole", false, false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mServer->ClearRequests();
        RouteOptions options;
        options.mChunked = c.chunked;
        options.mNoContentLength = c.noLength;
        options.mUnannouncedClose = true;
        mServer->AddBody("/f.bin", body, options);
        for (int i = 0; i < 3; ++i)
        {
            SCOPED_TRACE(i);
            mClient.SendRequest(mServer->Url("/f.bin"), {});
            ASSERT_TRUE(mClient.IsConnected());
            std::ostringstream out;
            ReadBody(mClient, out);
            EXPECT_EQ(mClient.GetResult(), kHttpComplete);
            EXPECT_TRUE(out.str() == body);
        }
        EXPECT_EQ(mServer->RequestCount(), 3u);
        EXPECT_EQ(mServer->ConnectionCount(), c.kept ? 1u : 3u);
    }
}

// No file has a negative size: such a Content-Length, like one that is no number, refuses the
// answer instead of passing for an empty body (or, at -1, for an unknown length).
TEST_P(HttpClientTest, ContentLengthThatIsNoNumberOfBytesRefusesTheAnswer)
{
    LogCapture log("web error\n");
    const struct
    {
        const char* length;
        bool accepted;
    } cases[] = {{"-5", false}, {"-1", false}, {"-0", false}, {"abc", false}, {"5", true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.length);
        RouteOptions options;
        options.mNoContentLength = true;
        options.mUnannouncedClose = true; // the header as given, written by hand
        options.mHeaders = {{"Content-Length", c.length}};
        mServer->AddBody("/n.bin", "12345", options);
        mClient.SendRequest(mServer->Url("/n.bin"), {});
        EXPECT_EQ(mClient.IsConnected(), c.accepted);
        if (c.accepted)
        {
            EXPECT_EQ(mClient.GetContentLength(), 5);
            std::ostringstream out;
            ReadBody(mClient, out);
            EXPECT_EQ(out.str(), "12345");
            EXPECT_EQ(mClient.GetResult(), kHttpComplete);
        }
        else
        {
            EXPECT_EQ(mClient.GetResult(), kHttpConnectionFailed);
        }
    }
    EXPECT_EQ(log.LinesWith("Content-Length is no number of bytes").size(), 3u);
}

// A part of the file answers only the range asked: to a request without a range it would pass
// for the whole file; a range that ends before the file's total is a break, resumed from its end.
TEST_P(HttpClientTest, PartialAnswerIsTakenOnlyForTheRangeAskedAndEndsShortAsABreak)
{
    LogCapture log("web debug\ndownload debug\n");
    const std::string body = RandomBytes(300, 3);
    RouteOptions unasked;
    unasked.mStatus = 206;
    unasked.mSupportRanges = false;
    unasked.mHeaders = {{"Content-Range", "bytes 0-149/300"}};
    mServer->AddBody("/unasked.bin", body.substr(0, 150), unasked);
    mClient.SetStartPosition(0);
    mClient.SendRequest(mServer->Url("/unasked.bin"), {});
    EXPECT_EQ(mClient.GetStatus(), 206);
    EXPECT_FALSE(mClient.IsConnected());
    EXPECT_EQ(mClient.GetResult(), kHttpError);
    EXPECT_TRUE(log.Contains("Content-Range: bytes 0-149/300 in the answer to a request without a range"));

    RouteOptions shortRange;
    shortRange.mRangeEndShort = 100;
    shortRange.mFaultTimes = 1;
    mServer->AddBody("/short.bin", body, shortRange);
    std::stringstream file;
    file << body.substr(0, 100);
    mClient.SetStartPosition(100);
    mClient.SendRequest(mServer->Url("/short.bin"), {});
    ASSERT_TRUE(mClient.IsConnected());
    EXPECT_EQ(mClient.GetRangeTotal(), 300);
    ReadBody(mClient, file);
    EXPECT_EQ(mClient.GetResult(), kHttpInterrupted);
    EXPECT_EQ(mClient.GetPosition(), 200);
    EXPECT_TRUE(log.Contains("the range ends at byte 199 of 300"));

    mClient.SetStartPosition(mClient.GetPosition());
    mClient.SendRequest(mServer->Url("/short.bin"), {});
    ASSERT_TRUE(mClient.IsConnected());
    ReadBody(mClient, file);
    EXPECT_EQ(mClient.GetResult(), kHttpComplete);
    EXPECT_TRUE(file.str() == body);
    EXPECT_EQ(mServer->RequestsFor("/short.bin").size(), 2u);
    mClient.SetStartPosition(0);
}

INSTANTIATE_TEST_SUITE_P(Schemes, HttpClientTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Https" : "Http"; });

TEST(HttpClient, SchemeIsFoundWithoutRegardToCaseAndDefaultsToHttp)
{
    TestServer server;
    server.AddBody("/a.zip", "plain");
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());
    for (const std::string& url :
         {"HTTP://" + host + "/a.zip", host + "/a.zip", "Http://" + host + "/a.zip", "//" + host + "/a.zip"})
    {
        SCOPED_TRACE(url);
        HttpClient client;
        client.SendRequest(url, {});
        ASSERT_TRUE(client.IsConnected());
        std::ostringstream out;
        ReadBody(client, out);
        EXPECT_EQ(out.str(), "plain");
    }

    TestCA::SetUpTrustedClient();
    TestServer secure(TestCA::Trusted().LocalhostCertificate());
    secure.AddBody("/s.zip", "secure");
    HttpClient client;
    client.SendRequest("HTTPS://127.0.0.1:" + std::to_string(secure.Port()) + "/s.zip", {});
    ASSERT_TRUE(client.IsConnected());
    std::ostringstream out;
    ReadBody(client, out);
    EXPECT_EQ(out.str(), "secure");
}

TEST(HttpClient, UnparsableAddressRaisesTheUriError)
{
    HttpClient client;
    EXPECT_THROW(client.SendRequest("http://127.0.0.1:99999999/a", {}), Poco::Exception);
    EXPECT_FALSE(client.IsConnected());
}

TEST(HttpClient, RemoveUserInfoReadsTheAuthorityAsTheUriParserDoes)
{
    const struct
    {
        const char* address;
        const char* shown;
    } cases[] = {
        {"https://user:pw@host.example/a@b.zip", "https://host.example/a@b.zip"},
        {"http://user@host:81/x", "http://host:81/x"},
        {"user:pw@host/x", "host/x"},
        {"http://host/x?mail=a@b", "http://host/x?mail=a@b"},
        {"http://host", "http://host"},
        {"", ""},
        // A password with a "/", "?" or "#" that is not encoded: the parser takes no address of
        // it, so all up to the last "@" goes.
        {"https://u:Zq7/pw@host.example/x", "https://host.example/x"},
        {"https://u:Zq7?pw@host.example/x", "https://host.example/x"},
        {"https://u:Zq7#pw@host.example/x", "https://host.example/x"},
        {"https://u:Zq7/pw@host.example/a@b.zip", "https://b.zip"},
        // Scheme-relative: the authority follows the "//".
        {"//u:Zq7@host.example/x", "//host.example/x"},
        {"//host.example/a@b", "//host.example/a@b"},
        // The parser's user information runs to the last "@" of the authority.
        {"https://a@Zq7@host.example/x", "https://host.example/x"},
        {"HTTPS://u:Zq7@Host.Example:8443/x?q=a@b", "HTTPS://Host.Example:8443/x?q=a@b"},
        {"http://u:Zq7@[::1]:8/x", "http://[::1]:8/x"},
        {"http://u:Zq7@[::1", "http://[::1"},
        {"ftp://u:Zq7@host/x", "ftp://host/x"},
        {"http://u:Zq7%2F%3F%23@host/x", "http://host/x"},
        // An "@" after the authority is no user information.
        {"http://host.example:8080/a@b.zip", "http://host.example:8080/a@b.zip"},
        {"http://host.example/x#frag@x", "http://host.example/x#frag@x"},
        {"host.example/a@b.zip", "host.example/a@b.zip"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.address);
        const std::string shown = RemoveUserInfo(c.address);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(RemoveUserInfo(shown), shown);
        EXPECT_EQ(shown.find("Zq7"), std::string::npos);
    }
}

namespace {

std::int64_t Milliseconds(std::chrono::steady_clock::duration inTime)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(inTime).count();
}

// How a request whose connection never gets past its TLS handshake is ended.
enum class Ender
{
    kDeadline,
    kFloor,
    kAbort,
};

} // namespace

// A handshake that trickles, or a plain-HTTP listener behind an https:// address, keeps the
// handshake going without a read time-out ever firing: the deadline, the slow-transfer floor and
// a stop end it as they end a body.
TEST(HttpClient, HandshakeThatNeverEndsObeysTheDeadlineTheFloorAndAStop)
{
    TestCA::SetUpTrustedClient();
    using testsupport::ConnectionFault;
    const auto limit = std::chrono::milliseconds(1500);
    const struct
    {
        Ender ender;
        const char* name;
    } enders[] = {{Ender::kDeadline, "deadline"}, {Ender::kFloor, "floor"}, {Ender::kAbort, "stop"}};
    for (const ConnectionFault fault : testsupport::kConnectionFaults)
        for (const auto& e : enders)
        {
            SCOPED_TRACE(std::string(testsupport::ConnectionFaultName(fault)) + ", " + e.name);
            const Ender ender = e.ender;
            LogCapture log("web debug\ndownload debug\n");
            TestServer server(fault);
            HttpClient client;
            if (ender == Ender::kDeadline)
                client.SetDeadline(limit);
            else if (ender == Ender::kFloor)
                client.SetProgressFloor(limit, 1024);
            std::chrono::steady_clock::time_point stopped;
            std::thread stopper;
            if (ender == Ender::kAbort)
            {
                stopper = std::thread([&] {
                    EXPECT_TRUE(server.WaitInsideHandshake(10000));
                    stopped = std::chrono::steady_clock::now();
                    client.Abort();
                });
            }
            const auto started = std::chrono::steady_clock::now();
            client.SendRequest(server.Url("/a.zip"), {});
            const auto ended = std::chrono::steady_clock::now();
            if (stopper.joinable())
                stopper.join();
            EXPECT_FALSE(client.IsConnected());
            EXPECT_EQ(client.GetResult(), kHttpConnectionFailed);
            EXPECT_EQ(server.FaultConnections(), 1u);
            if (ender == Ender::kAbort)
            {
                EXPECT_LT(Milliseconds(ended - stopped), 1000);
            }
            else
            {
                EXPECT_LT(Milliseconds(ended - started), limit.count() + 1000);
                EXPECT_TRUE(log.Contains(ender == Ender::kDeadline ? "Request abandoned" : "Download too slow"));
            }
        }
}

namespace {

// A loopback listener whose accept queue is full: it never accepts, and a further connect to it
// stays unanswered (its SYN is dropped) until the client gives up.
class FullBacklog
{
public:
    FullBacklog()
    {
        mListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(mListener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(mListener, 0) != 0 ||
            ::getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        mPort = ntohs(address.sin_port);
        // Connects until one is left waiting: the queue is then full.
        for (int i = 0; i < 16 && !mFull; ++i)
        {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            mFillers.push_back(fd);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            pollfd wait{fd, POLLOUT, 0};
            mFull = ::poll(&wait, 1, 1000) == 0;
        }
    }
    ~FullBacklog()
    {
        for (const int fd : mFillers)
            ::close(fd);
        ::close(mListener);
    }
    FullBacklog(const FullBacklog&) = delete;
    FullBacklog& operator=(const FullBacklog&) = delete;

    bool IsFull() const { return mFull; }
    int Port() const { return mPort; }

private:
    int mListener = -1;
    int mPort = 0;
    bool mFull = false;
    std::vector<int> mFillers;
};

// Stops the client the moment its request is about to be sent: after the start of the request,
// before its connection is made.
class StopBeforeTheConnect : public LogCapture
{
public:
    explicit StopBeforeTheConnect(HttpClient& ioClient) : LogCapture("web debug\n"), mClient(ioClient) {}
    void OnLogLine(const std::string& inLine) override
    {
        LogCapture::OnLogLine(inLine);
        if (inLine.find("Request URI: ") != std::string::npos)
            mClient.Abort();
    }

private:
    HttpClient& mClient;
};

} // namespace

// A stop that came before the connect is not waited out by it: against a peer that never completes
// a connect, the request ends at once, not at the 10-second connect time-out.
TEST(HttpClient, StopGivenBeforeTheConnectEndsItAgainstAPeerThatNeverAccepts)
{
    TestCA::SetUpTrustedClient();
    FullBacklog peer;
    if (!peer.IsFull())
        GTEST_SKIP() << "no connect stays unanswered here";
    for (const char* scheme : {"http", "https"})
    {
        SCOPED_TRACE(scheme);
        HttpClient client;
        StopBeforeTheConnect stop(client);
        const auto started = std::chrono::steady_clock::now();
        client.SendRequest(std::string(scheme) + "://127.0.0.1:" + std::to_string(peer.Port()) + "/a.zip", {});
        const auto took = Milliseconds(std::chrono::steady_clock::now() - started);
        EXPECT_FALSE(client.IsConnected());
        EXPECT_EQ(client.GetResult(), kHttpConnectionFailed);
        EXPECT_TRUE(stop.Contains("request ended before its connection was made"))
            << ::testing::PrintToString(stop.Lines());
        EXPECT_LT(took, 3000);
    }
}
