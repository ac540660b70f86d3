// The resources request: its address and headers, the answers it copes with, the parser.

#include "updatemanager/UpdateManagerTestUtil.h"

#include "basictools/ScrambledConstants.h"
#include "support/LogCapture.h"
#include "support/TestCA.h"
#include "updatemanager/src/UpdateManagerInternal.h"

using namespace Velmora::UpdateManager;
using namespace testsupport;
using Velmora::Platform::ProcTranslatedAnswer;
using Velmora::Platform::SetProcTranslatedAnswer;

namespace {

// The TLS client context is made once, by the first manager: the test authority must be trusted
// before any test makes one.
class TrustTheTestAuthority : public ::testing::Environment
{
public:
    void SetUp() override { TestCA::Trusted(); }
};
::testing::Environment* const kTrust = ::testing::AddGlobalTestEnvironment(new TrustTheTestAuthority);

const char* const kIntelQuery = "/api/resources/soft/ABC/mac/latest?architecture=intel";

TEST(BuildResourcesUrl, PartsInOrder)
{
    struct Case
    {
        std::vector<std::string> mSkus;
        std::string mPlatform;
        std::string mExpected;
    };
    const Case cases[] = {
        {{"ABC"}, "mac", "S/api/resources/soft/ABC/mac/latest"},
        {{"ABC", "DEF"}, "mac", "S/api/resources/soft/ABC;DEF/mac/latest"},
        {{"ABC"}, "", "S/api/resources/soft/ABC/latest"},
        {{"ABC"}, "macARM", "S/api/resources/soft/ABC/macARM/latest"},
        {{}, "mac", "S/api/resources/soft//mac/latest"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.mExpected, BuildResourcesUrl("S", "soft", c.mSkus, c.mPlatform, "latest"));

    // A server address given with its closing "/" is joined without a second one.
    EXPECT_EQ("https://h/api/resources/soft/ABC/mac/latest",
              BuildResourcesUrl("https://h/", "soft", {"ABC"}, "mac", "latest"));
    EXPECT_EQ("https://h/base/api/resources/soft/ABC/mac/latest",
              BuildResourcesUrl("https://h/base/", "soft", {"ABC"}, "mac", "latest"));
}

TEST(ArchitectureSuffix, FollowsTheTranslationAnswer)
{
    struct Case
    {
        ProcTranslatedAnswer mAnswer;
        std::string mSuffix;
        bool mTranslated;
    };
    const Case cases[] = {
        {ProcTranslatedAnswer::kNotFound, "?architecture=intel", false},
        {ProcTranslatedAnswer::kNative, "?architecture=intel", false},
        {ProcTranslatedAnswer::kTranslated, "?architecture=ARM", true},
        {ProcTranslatedAnswer::kFailure, "?architecture=ARM", true},
    };
    for (const Case& c : cases)
    {
        SetProcTranslatedAnswer(c.mAnswer);
        EXPECT_EQ(c.mSuffix, GetArchitectureSuffix());
        EXPECT_EQ(c.mTranslated, IsProcessTranslated());
    }
    SetProcTranslatedAnswer(ProcTranslatedAnswer::kFromEnvironment);
}

class ResourcesRequest : public ::testing::Test
{
protected:
    ManagerSetup mSetup;
    TestServer mServer;
};

TEST_F(ResourcesRequest, AsksTheExactAddressWithTheAffinity)
{
    const std::string header = Velmora::Scrambled::AffinityHeaderName();
    mServer.AddJson(kIntelQuery,
                    ResourcesAnswer({{"ABC", mServer.Url("/files/Setup-2.0.zip"), "3.2.1", Md5Of("x"), "1234"}}));
    auto manager = mSetup.MakeManager(mServer.BaseUrl(), {{header, "beta"}});
    manager->AddProduct(WindowDescriptor("ABC"));

    const auto requests = mServer.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("GET", requests[0].mMethod);
    EXPECT_EQ(kIntelQuery, requests[0].mUri);
    EXPECT_EQ("beta", requests[0].Header(header));

    const ProductData& product = manager->GetProduct(ProductKey("ABC", "soft"));
    EXPECT_EQ(kStatusUpdateNeeded, product.mInstaller.GetStatus());
    EXPECT_EQ(mServer.Url("/files/Setup-2.0.zip"), product.mPermalink);
    EXPECT_EQ("3.2.1", product.mLatestVersion);
    EXPECT_EQ(3, product.mMajorVersion);
    EXPECT_EQ(1234u, product.mSize);
    EXPECT_EQ(Md5Of("x"), product.mChecksum);
    EXPECT_EQ("ABC", product.mServerSku);
    EXPECT_EQ(mSetup.mDownloadDir + "/Setup-2.0.zip", product.mInstaller.GetInstallerPath());
    EXPECT_EQ("", product.mReleaseNotesUrl);
}

// "--server https://host/" asks the same address as "--server https://host".
TEST_F(ResourcesRequest, ServerAddressWithItsClosingSlashAsksTheSameAddress)
{
    mServer.AddJson(kIntelQuery, ResourcesAnswer({{"ABC", mServer.Url("/files/Setup.zip"), "3.2.1"}}));
    auto manager = mSetup.MakeManager(mServer.BaseUrl() + "/");
    manager->AddProduct(WindowDescriptor("ABC"));
    const auto requests = mServer.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(kIntelQuery, requests[0].mUri);
    EXPECT_EQ(kStatusUpdateNeeded, StatusOf(*manager, ProductKey("ABC")));
}

// What a description must hold for the update to start, as the README tells it: the version's
// parts, the product page or the site that stands in for it, and components read up to the first
// that is malformed, whose failure keeps what came before.
TEST_F(ResourcesRequest, WhatADescriptionNeedsForTheUpdateToStart)
{
    const std::string permalink = "\"permalink\":\"" + mServer.Url("/files/Setup.zip") + "\"";
    const std::string site = ",\"resources_site_link\":\"http://127.0.0.1/site\"";
    const std::string good =
        R"({"name":"a","permalink":"http://h/a.zip","checksum":"c1","hash":"h1","kind":"fx","size":"10"})";
    const struct
    {
        const char* name;
        std::string members; // after "product_sku"
        ProductStatus status;
        std::size_t components;
    } cases[] = {
        {"two parts", permalink + ",\"version\":\"2.0\"" + site, kStatusUpdateNeeded, 0},
        {"four parts", permalink + ",\"version\":\"2.9.0.2873\"" + site, kStatusUpdateNeeded, 0},
        {"what follows a fourth part", permalink + ",\"version\":\"2.0.0.1.beta\"" + site, kStatusUpdateNeeded, 0},
        {"one part", permalink + ",\"version\":\"2\"" + site, kStatusUnknown, 0},
        {"a JSON number", permalink + ",\"version\":3" + site, kStatusUnknown, 0},
        {"a word in the third part", permalink + ",\"version\":\"2.0.0-beta1\"" + site, kStatusUnknown, 0},
        {"a part above 65535", permalink + ",\"version\":\"2.0.70000\"" + site, kStatusUnknown, 0},
        {"the registered version itself", permalink + ",\"version\":\"0.0\"" + site, kStatusUnknown, 0},
        {"a product page and no site", permalink + R"(,"version":"2.0","links":{"product_page":{"href":"pp"}})",
         kStatusUpdateNeeded, 0},
        {"an empty product page and an empty site",
         permalink + R"(,"version":"2.0","links":{"product_page":{"href":""}},"resources_site_link":"")",
         kStatusUpdateNeeded, 0},
        {"an empty product page and no site", permalink + R"(,"version":"2.0","links":{"product_page":{"href":""}})",
         kStatusUnknown, 0},
        {"a component without a hash after a good one",
         permalink + ",\"version\":\"2.0\"" + site + ",\"components\":[" + good + R"(,{"name":"x"},)" + good + "]",
         kStatusUpdateNeeded, 1},
        {"a component of size -1 first",
         permalink + ",\"version\":\"2.0\"" + site +
             R"(,"components":[{"name":"a","permalink":"http://h/a.zip","checksum":"c1","hash":"h1","kind":"fx","size":-1},)" +
             good + "]",
         kStatusUpdateNeeded, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mServer.AddJson(kIntelQuery, "{\"resources\":[{\"product_sku\":\"ABC\"," + c.members + "}]}");
        auto manager = mSetup.MakeManager(mServer.BaseUrl());
        manager->AddProduct(WindowDescriptor("ABC"));
        const ProductData& product = manager->GetProduct(ProductKey("ABC"));
        EXPECT_EQ(c.status, product.mInstaller.GetStatus()) << ProductStatusToString(product.mInstaller.GetStatus());
        EXPECT_EQ(c.components, product.mComponents.size());
    }
}

TEST_F(ResourcesRequest, SkusOfOneTypeShareOneRequest)
{
    mServer.AddJson("/api/resources/soft/ABC;DEF/mac/latest?architecture=intel",
                    ResourcesAnswer({{"DEF", mServer.Url("/d.zip")}, {"ABC", mServer.Url("/a.zip"), "1.5"}}));
    mServer.AddJson("/api/resources/firmware/FW1/mac/latest?architecture=intel",
                    ResourcesAnswer({{"FW1", mServer.Url("/f.bin"), "4.0"}}));
    auto manager = mSetup.MakeManager(mServer.BaseUrl());
    manager->ProcessProductInfo({WindowDescriptor("ABC"), WindowDescriptor("DEF"),
                                 ProductDescriptor(ProductKey("FW1", "firmware"), "FW1", "1.0", "")});

    const auto requests = mServer.Requests();
    ASSERT_EQ(2u, requests.size());
    // Types in key order; the ";" between SKUs travels encoded.
    EXPECT_EQ("/api/resources/firmware/FW1/mac/latest?architecture=intel", requests[0].mUri);
    EXPECT_EQ("/api/resources/soft/ABC%3BDEF/mac/latest?architecture=intel", requests[1].mUri);
    EXPECT_EQ("1.5", manager->mProducts.at(ProductKey("ABC")).mLatestVersion);
    EXPECT_EQ(mServer.Url("/d.zip"), manager->mProducts.at(ProductKey("DEF")).mPermalink);
    EXPECT_EQ("4.0", manager->mProducts.at(ProductKey("FW1", "firmware")).mLatestVersion);
}

TEST_F(ResourcesRequest, TranslatedProcessAsksForArmAndReasksPatchedProducts)
{
    SetProcTranslatedAnswer(ProcTranslatedAnswer::kTranslated);
    mServer.AddJson("/api/resources/soft/ABC/mac/latest?architecture=ARM",
                    ResourcesAnswer({{"ABC", mServer.Url("/intel.zip"), "2.0"}}));
    mServer.AddJson("/api/resources/soft/ABC/macARM/latest?architecture=ARM",
                    ResourcesAnswer({{"ABC", mServer.Url("/arm.zip"), "2.0"}}));
    auto manager = mSetup.MakeManager(mServer.BaseUrl());

    // The window's product is not patched for ARM: one request.
    manager->AddProduct(WindowDescriptor("ABC"));
    ASSERT_EQ(1u, mServer.RequestCount());
    EXPECT_EQ("/api/resources/soft/ABC/mac/latest?architecture=ARM", mServer.Requests()[0].mUri);
    EXPECT_EQ(mServer.Url("/intel.zip"), manager->GetProduct(ProductKey("ABC")).mPermalink);

    mServer.ClearRequests();
    ProductDescriptor patched = WindowDescriptor("ABC");
    patched.mMacArmPatchNeeded = true;
    manager->AddProduct(patched);
    const auto requests = mServer.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("/api/resources/soft/ABC/mac/latest?architecture=ARM", requests[0].mUri);
    EXPECT_EQ("/api/resources/soft/ABC/macARM/latest?architecture=ARM", requests[1].mUri);
    EXPECT_EQ(mServer.Url("/arm.zip"), manager->GetProduct(ProductKey("ABC")).mPermalink);
}

TEST_F(ResourcesRequest, NativeProcessNeverAsksForArm)
{
    mServer.AddJson(kIntelQuery, ResourcesAnswer({{"ABC", mServer.Url("/a.zip")}}));
    auto manager = mSetup.MakeManager(mServer.BaseUrl());
    ProductDescriptor patched = WindowDescriptor("ABC");
    patched.mMacArmPatchNeeded = true;
    manager->AddProduct(patched);
    ASSERT_EQ(1u, mServer.RequestCount());
    EXPECT_EQ(kIntelQuery, mServer.Requests()[0].mUri);
}

// What a failed request must leave: the product registered with nothing from the server, in
// "unknown", and the reason in the log.
void ExpectNothingFromTheServer(const UpdateManager& inManager, const std::string& inCase)
{
    const ProductData& product = inManager.GetProduct(ProductKey("ABC"));
    EXPECT_EQ(kStatusUnknown, product.mInstaller.GetStatus()) << inCase;
    EXPECT_TRUE(product.mInstaller.IsValid()) << inCase;
    EXPECT_EQ("", product.mPermalink) << inCase;
    EXPECT_EQ("", product.mLatestVersion) << inCase;
    EXPECT_EQ("", product.mServerSku) << inCase;
    EXPECT_EQ(0u, product.mSize) << inCase;
}

TEST_F(ResourcesRequest, ServerThatCannotBeAskedGivesUnknown)
{
    TestServer gone;
    const std::string closedAddress = gone.BaseUrl();
    gone.Stop();

    struct Case
    {
        std::string mAddress;
        std::string mWebLine; // the client's or the request's own reason
    };
    const Case cases[] = {
        {closedAddress, "Error connecting to " + closedAddress},
        {"http://[::1", "Invalid resources request address http://[::1"},
        {"http://127.0.0.1:99999", "Invalid resources request address http://127.0.0.1:99999"},
        {"", "Error connecting to /api/resources/soft/ABC/mac/latest"},
    };
    for (const Case& c : cases)
    {
        testsupport::LogCapture log("web debug\nupdate_manager debug\n");
        auto manager = mSetup.MakeManager(c.mAddress);
        EXPECT_NO_THROW(manager->AddProduct(WindowDescriptor("ABC"))) << c.mAddress;
        ExpectNothingFromTheServer(*manager, c.mAddress);
        EXPECT_TRUE(log.Contains(c.mWebLine)) << c.mAddress << ::testing::PrintToString(log.Lines());
        EXPECT_EQ(1u, log.LinesWith(" Could not connect to resources server.").size()) << c.mAddress;
        EXPECT_TRUE(log.LinesWith("Could not get product information").empty()) << c.mAddress;
    }
    // Nothing ever reached the live server of the fixture.
    EXPECT_EQ(0u, mServer.RequestCount());
}

// A certificate for another name is refused on the loopback host too, by name and by address; the
// right one is taken on both.
TEST_F(ResourcesRequest, CertificateOfAnotherNameIsRefusedOnLoopback)
{
    for (const auto& c : TestCA::Trusted().LoopbackCases())
    {
        TestServer secure(c.mCertificate);
        secure.AddJson(kIntelQuery, ResourcesAnswer({{"ABC", secure.Url("/a.zip")}}));
        for (const std::string host : {"127.0.0.1", "localhost"})
        {
            SCOPED_TRACE(std::string(c.mName) + " on " + host);
            secure.ClearRequests();
            testsupport::LogCapture log("web error\nupdate_manager error\n");
            auto manager = mSetup.MakeManager("https://" + host + ":" + std::to_string(secure.Port()));
            manager->AddProduct(WindowDescriptor("ABC"));
            if (c.mAccepted)
            {
                EXPECT_EQ(secure.Url("/a.zip"), manager->GetProduct(ProductKey("ABC")).mPermalink);
                EXPECT_EQ(1u, secure.RequestCount());
            }
            else
            {
                ExpectNothingFromTheServer(*manager, host);
                EXPECT_EQ(0u, secure.RequestCount());
                EXPECT_TRUE(log.Contains("Unacceptable certificate from " + host))
                    << ::testing::PrintToString(log.Lines());
                EXPECT_TRUE(log.Contains(" Could not connect to resources server."));
            }
        }
    }
}

TEST_F(ResourcesRequest, UnusableAnswersLeaveTheProductUnknown)
{
    const std::string good = mServer.Url("/a.zip");
    const std::string invalidResponse = " Could not get product information for ABC: invalid response (no response or "
                                        "invalid json format";
    const std::string invalidDescription = " Could not get product information for ABC: invalid description data";
    struct Case
    {
        std::string mName;
        std::string mBody;
        int mStatus;
        std::vector<std::string> mLogged; // empty: none of the failure lines
        std::string mPermalink;           // what the description stored before it failed, if anything
        std::string mLatestVersion;
    };
    const Case cases[] = {
        {"malformed json", "{\"resources\":[", 200, {"Invalid json format Response: ", invalidResponse}, "", ""},
        {"empty body", "", 200, {"Invalid json format Response: ", invalidResponse}, "", ""},
        {"not an object", "[]", 200, {}, "", ""},
        {"no resources", "{}", 200, {}, "", ""},
        {"refused", ResourcesAnswer({{"ABC", good}}), 404, {invalidResponse}, "", ""},
        {"missing permalink",
         ResourcesAnswer({{"ABC", ""}}),
         200,
         {"AddResourceServerInfoParse error: No such node (permalink)", invalidDescription},
         "",
         ""},
        {"missing version",
         ResourcesAnswer({{"ABC", good, ""}}),
         200,
         {"AddResourceServerInfoParse error: No such node (version)", invalidDescription},
         "",
         ""},
        // A valid description whose version compares as 0.
        {"one-part version", ResourcesAnswer({{"ABC", good, "2"}}), 200, {}, good, "2"},
        {"version not a number",
         ResourcesAnswer({{"ABC", good, "x.1"}}),
         200,
         {"AddResourceServerInfoParse error: ", invalidDescription},
         good,
         "x.1"},
        {"version out of range",
         ResourcesAnswer({{"ABC", good, "99999999999.1"}}),
         200,
         {"AddResourceServerInfoParse error: ", invalidDescription},
         good,
         "99999999999.1"},
        {"unknown sku",
         ResourcesAnswer({{"XYZ", good}}),
         200,
         {"Server gave an unknown sku/product_id: \n[LOG] ## sku = XYZ"},
         "",
         ""},
    };
    for (const Case& c : cases)
    {
        mServer.ClearRoutes();
        mServer.ClearRequests();
        mServer.AddJson(kIntelQuery, c.mBody, c.mStatus);
        testsupport::LogCapture log("web debug\nupdate_manager debug\ndescription debug\n");
        auto manager = mSetup.MakeManager(mServer.BaseUrl());
        EXPECT_NO_THROW(manager->AddProduct(WindowDescriptor("ABC"))) << c.mName;

        // The request went out, once, to the product's address.
        const auto requests = mServer.Requests();
        ASSERT_EQ(1u, requests.size()) << c.mName;
        EXPECT_EQ(kIntelQuery, requests[0].mUri) << c.mName;

        for (const std::string& line : c.mLogged)
            EXPECT_TRUE(log.Contains(line)) << c.mName << ": " << line << ::testing::PrintToString(log.Lines());
        if (c.mLogged.empty())
        {
            EXPECT_TRUE(log.LinesWith("Could not").empty()) << c.mName << ::testing::PrintToString(log.Lines());
            EXPECT_TRUE(log.LinesWith("Invalid json").empty()) << c.mName;
            EXPECT_TRUE(log.LinesWith("Parse error").empty()) << c.mName;
        }

        const ProductData& product = manager->GetProduct(ProductKey("ABC"));
        EXPECT_EQ(kStatusUnknown, product.mInstaller.GetStatus()) << c.mName;
        EXPECT_EQ(c.mPermalink, product.mPermalink) << c.mName;
        EXPECT_EQ(c.mLatestVersion, product.mLatestVersion) << c.mName;
        EXPECT_EQ(c.mLatestVersion == "2" ? "ABC" : "", product.mServerSku) << c.mName;
    }
}

TEST_F(ResourcesRequest, AnswerTooLongTooDeepOrTooSlowIsRefused)
{
    const std::string good = ResourcesAnswer({{"ABC", mServer.Url("/a.zip")}});
    struct Case
    {
        std::string mName;
        std::string mBody;
        RouteOptions mOptions;
        std::string mLogged;
    };
    RouteOptions endless;
    endless.mContentType = "application/json";
    endless.mEndlessTail = R"({"product_sku":"XYZ","permalink":"p","version":"1.0"},)";
    RouteOptions announced;
    announced.mContentType = "application/json";
    announced.mContentLengthDelta = 200 * 1000 * 1000;
    RouteOptions byteByByte;
    byteByByte.mContentType = "application/json";
    byteByByte.mByteAtATimeMs = 20;
    RouteOptions plain;
    plain.mContentType = "application/json";
    const Case cases[] = {
        {"endless answer", R"({"resources":[)", endless, "its body passed 1048576 bytes"},
        {"Content-Length above the limit", good, announced, "is above 1048576 bytes"},
        {"arrays nested 100000 deep", std::string(100000, '[') + std::string(100000, ']'), plain,
         "nested deeper than 64 levels"},
        {"objects nested 100000 deep",
         [] {
             std::string deep;
             for (int i = 0; i < 100000; ++i)
                 deep += "{\"a\":";
             return deep + "1" + std::string(100000, '}');
         }(),
         plain, "nested deeper than 64 levels"},
        {"answer sent one byte at a time", good, byteByByte, " Could not connect to resources server."},
    };
    for (const Case& c : cases)
    {
        mServer.ClearRoutes();
        mServer.AddRoute(kIntelQuery, c.mBody, c.mOptions);
        auto manager = mSetup.MakeManager(mServer.BaseUrl());
        manager->mResourcesLimits.mMaxBytes = 1024 * 1024;
        manager->mResourcesLimits.mDeadline = std::chrono::milliseconds(1000);
        testsupport::LogCapture log("web debug\nupdate_manager debug\n");
        const auto started = std::chrono::steady_clock::now();
        EXPECT_NO_THROW(manager->AddProduct(WindowDescriptor("ABC"))) << c.mName;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.mName;
        EXPECT_EQ(kStatusUnknown, StatusOf(*manager, ProductKey("ABC"))) << c.mName;
        EXPECT_TRUE(log.Contains(c.mLogged)) << c.mName;
    }

    // Within the limits, the same depth and size rules keep a real answer.
    mServer.ClearRoutes();
    mServer.AddJson(kIntelQuery, good);
    auto manager = mSetup.MakeManager(mServer.BaseUrl());
    manager->mResourcesLimits.mMaxBytes = 64 * 1024;
    manager->AddProduct(WindowDescriptor("ABC"));
    EXPECT_EQ(mServer.Url("/a.zip"), manager->GetProduct(ProductKey("ABC")).mPermalink);
}

// Answers of many small values: what the parsed tree would take is bounded by the value count.
std::string ManyValues(const std::string& inValue, std::size_t inCount)
{
    std::string values;
    values.reserve(inCount * (inValue.size() + 1));
    for (std::size_t i = 0; i < inCount; ++i)
        values += (i == 0 ? "" : ",") + inValue;
    return values;
}

TEST_F(ResourcesRequest, DefaultLimitsBoundWhatAnAnswerMayCost)
{
    const std::string description = Description{"ABC", mServer.Url("/a.zip")}.Json();
    const std::string tooMany = std::to_string(ResourcesLimits::kMaxValues);
    struct Case
    {
        std::string mName;
        std::string mBody;
        std::string mLogged; // empty: accepted
    };
    const Case cases[] = {
        {"body one byte above 1 MiB",
         "{\"resources\":[" + description + "],\"pad\":\"" +
             std::string(1024 * 1024 + 1 - (description.size() + 25), 'x') + "\"}",
         "is above 1048576 bytes"},
        {"empty objects", "{\"resources\":[" + description + "," + ManyValues("{}", 60000) + "]}",
         "more than " + tooMany + " values"},
        {"empty arrays", "{\"resources\":[" + description + "],\"pad\":[" + ManyValues("[]", 60000) + "]}",
         "more than " + tooMany + " values"},
        {"one-character strings", "{\"resources\":[" + description + "],\"pad\":[" + ManyValues("\"a\"", 60000) + "]}",
         "more than " + tooMany + " values"},
        {"numbers and literals", "{\"resources\":[" + description + "],\"pad\":[" + ManyValues("1,true", 30000) + "]}",
         "more than " + tooMany + " values"},
        {"within the limits",
         "{\"resources\":[" + description + "],\"pad\":[" + ManyValues("\"a\"", 40000) + "],\"long\":\"" +
             std::string(500 * 1024, 'y') + "\"}",
         ""},
    };
    for (const Case& c : cases)
    {
        mServer.ClearRoutes();
        mServer.AddJson(kIntelQuery, c.mBody);
        testsupport::LogCapture log("web debug\nupdate_manager debug\n");
        auto manager = mSetup.MakeManager(mServer.BaseUrl());
        manager->AddProduct(WindowDescriptor("ABC"));
        EXPECT_EQ(1u, mServer.RequestsFor("/api/resources/soft/ABC/mac/latest").size()) << c.mName;
        if (c.mLogged.empty())
        {
            EXPECT_EQ(mServer.Url("/a.zip"), manager->GetProduct(ProductKey("ABC")).mPermalink) << c.mName;
            EXPECT_TRUE(log.LinesWith("Could not get product information").empty()) << c.mName;
        }
        else
        {
            ExpectNothingFromTheServer(*manager, c.mName);
            EXPECT_TRUE(log.Contains(c.mLogged)) << c.mName << ::testing::PrintToString(log.LinesWith("web"));
            EXPECT_TRUE(log.Contains(" Could not get product information for ABC: invalid response")) << c.mName;
        }
        mServer.ClearRequests();
    }
}

// Depth of what the JSON reader built: a value is 0, an array or object one more than its deepest.
int TreeDepth(const boost::property_tree::ptree& inTree)
{
    int deepest = 0;
    for (const auto& child : inTree)
        deepest = std::max(deepest, TreeDepth(child.second));
    return deepest + (inTree.empty() ? 0 : 1);
}

// The measure reads what the reader reads: after a leading 0xEF the reader drops three bytes,
// whatever they are, and a bracket that closes nothing never lowers the depth below 0.
TEST(ResourcesMeasure, DepthIsTheReadersFromWhereTheReaderStarts)
{
    const std::string deep = R"({"resources":[{"product_sku":"ABC","x":[1]}]})"; // 4 levels
    struct Case
    {
        std::string mName;
        std::string mText;
        int mDepth;
    };
    const Case cases[] = {
        {"plain", deep, 4},
        {"byte-order mark", "\xEF\xBB\xBF" + deep, 4},
        {"0xEF and two bytes that are no mark", "\xEF()" + deep, 4},
        {"0xEF, a parenthesis and a closing bracket", "\xEF(]" + deep, 4},
        {"0xEF and two closing brackets", "\xEF]}" + deep, 4},
        {"0xEF alone", "\xEF", 0},
        {"0xEF and one bracket", "\xEF[", 0},
        {"0xEF then an opening bracket as the third byte",
         "\xEF"
         "a[" +
             deep,
         4},
        {"closing brackets before the text", "]]}" + deep, 4},
        {"closing brackets after the text", deep + "]]]]", 4},
        {"more closing than opening", "[]]]][[", 2},
    };
    for (const Case& c : cases)
    {
        const int measured = detail::NestingDepth(c.mText, 64);
        EXPECT_EQ(c.mDepth, measured) << c.mName;
        try
        {
            std::istringstream in(c.mText);
            boost::property_tree::ptree tree;
            boost::property_tree::read_json(in, tree);
            EXPECT_LE(TreeDepth(tree), measured) << c.mName;
        }
        catch (const boost::property_tree::ptree_error&)
        {}
    }
}

TEST_F(ResourcesRequest, AnswerTooDeepBehindAnythingTheReaderSkipsIsRefused)
{
    // Four levels: one more than allowed, whatever the three bytes the reader drops hold.
    const std::string deep = R"({"resources":[{"product_sku":"ABC","permalink":"p","version":"2.0",)"
                             R"("resources_site_link":"s","x":[1]}]})";
    for (const std::string& skipped : {std::string("\xEF\xBB\xBF"), std::string("\xEF(]"), std::string("\xEF]]")})
    {
        mServer.ClearRoutes();
        mServer.AddJson(kIntelQuery, skipped + deep);
        auto manager = mSetup.MakeManager(mServer.BaseUrl());
        manager->mResourcesLimits.mMaxDepth = 3;
        testsupport::LogCapture log("web debug\n");
        manager->AddProduct(WindowDescriptor("ABC"));
        ExpectNothingFromTheServer(*manager, skipped);
        EXPECT_TRUE(log.Contains("nested deeper than 3 levels")) << ::testing::PrintToString(log.Lines());
    }
    // At the limit the same answers are read: the reader takes them after its three bytes, an
    // opening bracket among those included.
    for (const std::string& skipped : {std::string("\xEF(]"),
                                       std::string("\xEF"
                                                   "a["),
                                       std::string("\xEF[{")})
    {
        mServer.ClearRoutes();
        mServer.AddJson(kIntelQuery, skipped + deep);
        auto manager = mSetup.MakeManager(mServer.BaseUrl());
        manager->mResourcesLimits.mMaxDepth = 4;
        manager->AddProduct(WindowDescriptor("ABC"));
        EXPECT_EQ("p", manager->GetProduct(ProductKey("ABC")).mPermalink) << skipped;
    }
}

TEST_F(ResourcesRequest, DescriptionOfNoKnownProductIsLoggedWithItsIdentity)
{
    mServer.AddJson(kIntelQuery, ResourcesAnswer({{"XYZ", mServer.Url("/x.zip")}, {"ABC", mServer.Url("/a.zip")}}));
    auto manager = mSetup.MakeManager(mServer.BaseUrl());
    testsupport::LogCapture log("update_manager debug\n");
    manager->AddProduct(WindowDescriptor("ABC"));
    EXPECT_TRUE(log.Contains("Server gave an unknown sku/product_id: \n[LOG] ## sku = XYZ\n[LOG] ## product_id = "));
    EXPECT_EQ(mServer.Url("/a.zip"), manager->GetProduct(ProductKey("ABC")).mPermalink);
}

TEST_F(ResourcesRequest, InvalidDescriptionDoesNotStopTheOthers)
{
    mServer.AddJson("/api/resources/soft/ABC;DEF/mac/latest?architecture=intel",
                    ResourcesAnswer({{"ABC", ""}, {"", ""}, {"DEF", mServer.Url("/d.zip")}}));
    auto manager = mSetup.MakeManager(mServer.BaseUrl());
    manager->ProcessProductInfo({WindowDescriptor("ABC"), WindowDescriptor("DEF")});
    EXPECT_EQ("", manager->mProducts.at(ProductKey("ABC")).mLatestVersion);
    EXPECT_EQ("2.0.0", manager->mProducts.at(ProductKey("DEF")).mLatestVersion);
}

TEST_F(ResourcesRequest, AnswerWithoutTheProductKeepsTheOldDescription)
{
    mServer.AddJson(kIntelQuery, ResourcesAnswer({{"ABC", mServer.Url("/a.zip"), "2.0"}}));
    auto manager = mSetup.MakeManager(mServer.BaseUrl());
    manager->AddProduct(WindowDescriptor("ABC"));
    mServer.AddJson(kIntelQuery, "{\"resources\":[]}");
    EXPECT_TRUE(manager->RefreshProduct(ProductKey("ABC")));
    EXPECT_EQ(2u, mServer.RequestCount());
    EXPECT_EQ("2.0", manager->GetProduct(ProductKey("ABC")).mLatestVersion);
    EXPECT_EQ(kStatusUpdateNeeded, StatusOf(*manager, ProductKey("ABC")));
}

// --- The parser of one description -----------------------------------------------------

ProductData Record(const std::string& inSku)
{
    ProductData record;
    static_cast<ProductDescriptor&>(record) = WindowDescriptor(inSku);
    return record;
}

TEST(AddResourceServerInfo, IdentityByProductSkuOrId)
{
    struct Case
    {
        std::string mJson;
        bool mAccepted;
    };
    const Case cases[] = {
        {R"({"product_sku":"ABC","permalink":"p","version":"1.0","resources_site_link":"s"})", true},
        {R"({"product_sku":"OTHER","product_id":"ABC","permalink":"p","version":"1.0","resources_site_link":"s"})",
         true},
        {R"({"product_sku":"OTHER","product_id":"123","permalink":"p","version":"1.0","resources_site_link":"s"})",
         false},
        {R"({"product_id":"ABC","permalink":"p","version":"1.0","resources_site_link":"s"})", false},
    };
    for (const Case& c : cases)
    {
        ProductData record = Record("ABC");
        EXPECT_EQ(c.mAccepted, AddResourceServerInfo(record, ParseJson(c.mJson))) << c.mJson;
        EXPECT_EQ(c.mAccepted ? "p" : "", record.mPermalink) << c.mJson;
    }
}

TEST(AddResourceServerInfo, FieldsLinksAndDefaults)
{
    ProductData record = Record("ABC");
    const std::string json = R"({"product_sku":"ABC","permalink":"http://h/Setup.dmg","version":"10",
        "links":{"product_page":{"href":"pp"},"faq_page":{"href":"faq"},"buy":{"href":"buy"},
                 "product_resources":{"href":"res"}},
        "platform_min_version":"10.13","platform_max_version":"14","platform_display_version":"12",
        "size":"not-a-number","checksum":"abc","params":{"a":"1"}})";
    ASSERT_TRUE(AddResourceServerInfo(record, ParseJson(json)));
    EXPECT_EQ("ABC", record.mName); // the name was given, "name" is not read
    EXPECT_EQ("10", record.mLatestVersion);
    EXPECT_EQ(10, record.mMajorVersion);
    EXPECT_EQ("pp", record.mProductPageUrl);
    EXPECT_EQ("faq", record.mFaqUrl);
    EXPECT_EQ("buy", record.mBuyUrl);
    EXPECT_EQ("res", record.mProductResourcesUrl);
    EXPECT_EQ("10.13", record.mPlatformMinVersion);
    EXPECT_EQ("14", record.mPlatformMaxVersion);
    EXPECT_EQ("12", record.mPlatformDisplayVersion);
    EXPECT_FALSE(record.mIs64Bit);
    EXPECT_EQ(0u, record.mSize);
    EXPECT_EQ("abc", record.mChecksum);
    EXPECT_EQ("1", record.mParams.get<std::string>("a"));

    // Without a product page, the resources site stands in; without both, the description is invalid.
    ProductData fallback = Record("ABC");
    ASSERT_TRUE(AddResourceServerInfo(
        fallback, ParseJson(R"({"product_sku":"ABC","permalink":"p","version":"1.0","resources_site_link":"site"})")));
    EXPECT_EQ("site", fallback.mProductPageUrl);
    ProductData neither = Record("ABC");
    EXPECT_FALSE(AddResourceServerInfo(neither, ParseJson(R"({"product_sku":"ABC","permalink":"p","version":"1.0"})")));
    EXPECT_EQ("", neither.mPermalink);
}

TEST(AddResourceServerInfo, MajorVersionIsTheWholeTextBeforeTheFirstDot)
{
    struct Case
    {
        std::string mVersion;
        bool mValid;
        int mMajor;
    };
    const Case cases[] = {
        {"3.2.1", true, 3}, {"10", true, 10},   {"0.9", true, 0}, {"x.1", false, 0},           {"3abc.1", false, 0},
        {"2b", false, 0},   {" 3.1", false, 0}, {".1", false, 0}, {"99999999999.1", false, 0},
    };
    for (const Case& c : cases)
    {
        ProductData record = Record("ABC");
        const std::string json = "{\"product_sku\":\"ABC\",\"permalink\":\"p\",\"version\":\"" + c.mVersion +
                                 "\",\"resources_site_link\":\"s\"}";
        EXPECT_EQ(c.mValid, AddResourceServerInfo(record, ParseJson(json))) << c.mVersion;
        // The fields before the major version are stored either way.
        EXPECT_EQ(c.mVersion, record.mLatestVersion) << c.mVersion;
        if (c.mValid)
        {
            EXPECT_EQ(c.mMajor, record.mMajorVersion) << c.mVersion;
            EXPECT_EQ("ABC", record.mServerSku) << c.mVersion;
        }
        else
        {
            EXPECT_EQ("", record.mServerSku) << c.mVersion;
        }
    }
}

TEST(AddResourceServerInfo, NameReadOnlyWhenEmpty)
{
    ProductData record;
    static_cast<ProductDescriptor&>(record) = ProductDescriptor(ProductKey("ABC"), "", "0.0", "");
    EXPECT_FALSE(AddResourceServerInfo(
        record, ParseJson(R"({"product_sku":"ABC","permalink":"p","version":"1.0","resources_site_link":"s"})")));
    ASSERT_TRUE(AddResourceServerInfo(
        record,
        ParseJson(R"({"product_sku":"ABC","name":"Nice","permalink":"p","version":"1.0","resources_site_link":"s"})")));
    EXPECT_EQ("Nice", record.mName);
}

TEST(AddResourceServerInfo, SixtyFourBitRule)
{
    struct Case
    {
        std::string mProperty;
        std::string mValue;
        std::string mVersion;
        std::string mDisplay;
        bool m64;
        std::string mDisplayAfter;
    };
    const Case cases[] = {
        {"64bit_only", "true", "1.0", "12", true, "12 64 bit"},
        {"64bit_only", "1", "1.0", "12 (64-bit)", true, "12 (64-bit)"},
        {"64bit_only", "false", "1.0", "12", false, "12"},
        {"first_64bit_only", "2.0", "1.9", "12", false, "12"},
        {"first_64bit_only", "2.0", "2.0", "", true, " 64 bit"},
        {"first_64bit_only", "", "2.0", "12", false, "12"},
    };
    for (const Case& c : cases)
    {
        ProductData record = Record("ABC");
        record.mProperties.put(c.mProperty, c.mValue);
        const std::string json = "{\"product_sku\":\"ABC\",\"permalink\":\"p\",\"version\":\"" + c.mVersion +
                                 "\",\"resources_site_link\":\"s\",\"platform_display_version\":\"" + c.mDisplay +
                                 "\"}";
        ASSERT_TRUE(AddResourceServerInfo(record, ParseJson(json))) << c.mProperty << c.mValue;
        EXPECT_EQ(c.m64, record.mIs64Bit) << c.mProperty << "=" << c.mValue << " version " << c.mVersion;
        EXPECT_EQ(c.mDisplayAfter, record.mPlatformDisplayVersion) << c.mProperty << "=" << c.mValue;
    }
}

TEST(AddResourceServerInfo, ComponentsAreFiltered)
{
    ProductData record = Record("ABC");
    const std::string json = R"({"product_sku":"ABC","permalink":"p","version":"1.0","resources_site_link":"s",
      "size":"77",
      "components":[
        {"name":"a","permalink":"http://h/a.zip","checksum":"c1","hash":"h1","kind":"effects","size":"10","version":"1"},
        {"name":"b","permalink":"http://h/b.zip","checksum":"c2","hash":"h2","kind":"kxd","size":"20"},
        {"name":"c","permalink":"http://h/c.zip","checksum":"c3","hash":"","kind":"presets","size":"30"},
        {"name":"d","permalink":"","checksum":"c4","hash":"h4","kind":"presets","size":"40"},
        {"name":"e","permalink":"http://h/e.zip","checksum":"c5","hash":"h5","kind":"docs","size":"50"}]})";
    ASSERT_TRUE(AddResourceServerInfo(record, ParseJson(json)));
    EXPECT_EQ(77u, record.mSize);
    ASSERT_EQ(2u, record.mComponents.size());
    EXPECT_EQ("a", record.mComponents[0].mName);
    EXPECT_EQ("effects", record.mComponents[0].mKind);
    EXPECT_EQ(10u, record.mComponents[0].mSize);
    EXPECT_EQ("1", record.mComponents[0].mVersion);
    EXPECT_EQ("e", record.mComponents[1].mName);
    EXPECT_EQ("", record.mComponents[1].mVersion);
}

TEST(AddResourceServerInfo, BadComponentMakesTheDescriptionInvalidAfterTheTopLevel)
{
    const std::string cases[] = {
        R"({"name":"a","permalink":"http://h/a.zip","checksum":"c1","kind":"effects","size":"10"})",
        R"({"name":"a","permalink":"http://h/a.zip","checksum":"c1","hash":"h","kind":"effects","size":"ten"})",
        R"({"name":"a","permalink":"http://h/a.zip","checksum":"c1","hash":"h","kind":"effects","size":"-1"})",
        R"({"name":"a","permalink":"http://h/a.zip","checksum":"c1","hash":"h","kind":"effects","size":-5})",
        R"({"name":"a","permalink":"http://h/a.zip","checksum":"c1","hash":"h","kind":"effects","size":"+10"})",
    };
    for (const std::string& component : cases)
    {
        ProductData record = Record("ABC");
        const std::string json =
            R"({"product_sku":"ABC","permalink":"p","version":"1.0","resources_site_link":"s","components":[)" +
            component + "]}";
        EXPECT_FALSE(AddResourceServerInfo(record, ParseJson(json))) << component;
        EXPECT_EQ("p", record.mPermalink) << component;
        EXPECT_EQ("1.0", record.mLatestVersion) << component;
        EXPECT_TRUE(record.mComponents.empty()) << component;
    }
}

TEST(AddResourceServerInfo, SignedProductSizeIsNoSize)
{
    const std::string sizes[] = {"\"-1\"", "\"-5\"", "-5", "\" -5\"", "\"+262000\""};
    for (const std::string& size : sizes)
    {
        ProductData record = Record("ABC");
        record.mSize = 99;
        const std::string json =
            R"({"product_sku":"ABC","permalink":"p","version":"1.0","resources_site_link":"s","size":)" + size + "}";
        EXPECT_TRUE(AddResourceServerInfo(record, ParseJson(json))) << size;
        EXPECT_EQ(0u, record.mSize) << size;
    }
    ProductData record = Record("ABC");
    ASSERT_TRUE(AddResourceServerInfo(
        record,
        ParseJson(
            R"({"product_sku":"ABC","permalink":"p","version":"1.0","resources_site_link":"s","size":"262000"})")));
    EXPECT_EQ(262000u, record.mSize);
}

TEST(AddResourceServerInfo, ReleaseNotesNeedAResourcesFolder)
{
    // The updater sets no resources folder: notes are not written, the address stays empty.
    ProductData record = Record("ABC");
    ASSERT_TRUE(AddResourceServerInfo(
        record,
        ParseJson("{\"product_sku\":\"ABC\",\"permalink\":\"p\",\"version\":\"1.0\","
                  "\"resources_site_link\":\"s\",\"release_notes_html\":\"<p>\xE2\x80\x9Cnew\xE2\x80\x9D</p>\"}")));
    EXPECT_EQ("", record.mReleaseNotesUrl);
    EXPECT_EQ(196u, std::string(kReleaseNotesStyleSheet).size());
}

} // namespace
