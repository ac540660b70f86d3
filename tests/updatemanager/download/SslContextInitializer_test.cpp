/*
 * Checks the TLS set-up of the update client. A one-time, process-wide initializer installs POCO's
 * default client context, with trust loaded from an in-memory PEM list, and a handler that refuses
 * and logs invalid certificates. Most tests fetch through HttpClient from a local TestServer whose
 * certificate comes from a test CA. They check the result code and, on refusal, that the server
 * counted no request, so the handshake failed before any HTTP was sent. Host-name rules are
 * checked both through CertificateNamesHost directly and over real handshakes, using a session
 * that always dials loopback.
 */
#include "updatemanager/src/download/SSLContextInitializer.h"

#include "basictools/ScrambledConstants.h"
#include "updatemanager/src/download/HttpClient.h"
#include "updatemanager/src/download/WatchedSessions.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestCA.h"
#include "support/TestServer.h"

#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/PrivateKeyFactoryMgr.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/VerificationErrorArgs.h>
#include <Poco/Net/X509Certificate.h>

#include <boost/filesystem.hpp>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <sstream>
#include <utility>
#include <vector>

using Poco::Velmora::MyRejectCertificateHandler;
using Poco::Velmora::SSLContextInitializer;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::TestCA;
using testsupport::TestServer;
using Velmora::UpdateManager::HttpClient;
using Velmora::UpdateManager::kHttpComplete;
using Velmora::UpdateManager::kHttpConnectionFailed;

namespace {

// Counts only the folder's direct entries, with no recursion; zero proves the set-up wrote nothing
// there.
std::size_t CountEntries(const std::string& folder)
{
    std::size_t count = 0;
    for (boost::filesystem::directory_iterator it(folder), end; it != end; ++it)
        ++count;
    return count;
}

// One GET through HttpClient; answers its result (1 complete, 5 connection failed...).
int Fetch(const std::string& url, std::string* body = nullptr)
{
    HttpClient client;
    client.SendRequest(url, {});
    // A request that never connected has nothing to read, and its result already tells why it
    // failed.
    if (!client.IsConnected())
        return client.GetResult();
    std::ostringstream out;
    while (client.HasBytesToRead())
    {
        // A read of zero or less ends the loop only once nothing is pending; a short read while
        // bytes remain just tries again.
        if (client.ReadChunk(out) <= 0 && !client.HasBytesToRead())
            break;
    }
    if (body)
        *body = out.str();
    return client.GetResult();
}

// The level a brand-new OpenSSL client context gets by default, so the installed context can be
// held to it without hard-coding a number.
int SecurityLevelOfAFreshContext()
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    const int level = SSL_CTX_get_security_level(ctx);
    SSL_CTX_free(ctx);
    return level;
}

} // namespace

// Runs first: the set-up is once per process.
TEST(SslContextInitializer, FirstSetUpInstallsTheContextOnceAndWritesNoFile)
{
    TestCA::Trusted(); // its own folder is made before the temporary folder is watched
    Poco::Net::SSLManager& manager = Poco::Net::SSLManager::instance();
    // The set-up registers this passphrase factory itself, so finding none proves that no set-up
    // has run yet in this process.
    ASSERT_EQ(manager.privateKeyFactoryMgr().getFactory("MyEmptyPassphraseHandler"), nullptr);
    TempDir tmp("ssl-tmp");
    {
        LogCapture log("init debug\n");
        // No folder to write a certificate file in: the list is loaded from memory all the same.
        testsupport::ScopedEnv tmpEnv("TMPDIR", tmp.File("missing"));
        // With TMPDIR and HOME both pointing at folders that do not exist, there is nowhere to
        // write a certificate file; the log must still show start and done, with no error line.
        testsupport::ScopedEnv homeEnv("HOME", tmp.File("no-home"));
        SSLContextInitializer first;
        EXPECT_TRUE(log.Contains(Velmora::Scrambled::TlsSetupStartLabel()));
        EXPECT_TRUE(log.Contains(Velmora::Scrambled::TlsSetupDoneLabel()));
        EXPECT_TRUE(log.LinesWith("| error").empty());
    }
    EXPECT_NE(manager.privateKeyFactoryMgr().getFactory("MyEmptyPassphraseHandler"), nullptr);
    // The watched temporary folder stays empty, so the trust list did not pass through a file.
    EXPECT_EQ(CountEntries(tmp.Path()), 0u);

    Poco::Net::Context::Ptr context = manager.defaultClientContext();
    ASSERT_FALSE(context.isNull());
    // In POCO's client use, relaxed mode still has OpenSSL verify the server's chain; the refusal
    // tests below rely on that.
    EXPECT_EQ(context->verificationMode(), Poco::Net::Context::VERIFY_RELAXED);
    // POCO's own host check looks the name up again and passes loopback hosts: the client checks
    // the host itself (CertificateMustNameTheHostOfTheAddress).
    EXPECT_FALSE(context->extendedCertificateVerificationEnabled());
    // The installed context may raise the security level but never lower it below the library
    // default or below 1.
    EXPECT_GE(SSL_CTX_get_security_level(context->sslContext()), SecurityLevelOfAFreshContext());
    EXPECT_GE(SSL_CTX_get_security_level(context->sslContext()), 1);
    // The built-in list is in the trust store.
    const std::string pem = Velmora::Scrambled::CertificateAuthorityPem();
    // Counts every PEM block from the first certificate onward, since the step matches any
    // "-----BEGIN" marker.
    std::size_t listed = 0;
    for (std::size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = pem.find("-----BEGIN", at + 1))
        ++listed;
    // The store must hold at least as many objects as blocks counted, so each listed certificate
    // can be in it; it may hold more.
    EXPECT_GE(static_cast<std::size_t>(
                  sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context->sslContext())))),
              listed);

    {
        LogCapture log("init debug\n");
        // A second initializer must do nothing: no log line at all, and the default context kept,
        // as the pointer comparison after the block shows.
        SSLContextInitializer second;
        EXPECT_TRUE(log.Lines().empty());
    }
    EXPECT_EQ(manager.defaultClientContext().get(), context.get());
}

class SslConnection : public ::testing::Test
{
protected:
    // Runs once, before the fixture's first test, so every SslConnection test shares one trusted
    // client set-up.
    static void SetUpTestSuite() { TestCA::SetUpTrustedClient(); }
};

TEST_F(SslConnection, TrustedCertificateIsAcceptedByAddressAndByName)
{
    TestServer server(TestCA::Trusted().LocalhostCertificate());
    server.AddBody("/ok.zip", "trusted");
    std::string body;
    EXPECT_EQ(Fetch(server.Url("/ok.zip"), &body), kHttpComplete);
    EXPECT_EQ(body, "trusted");
    // The same trusted certificate must pass when reached by literal address and by the localhost
    // name.
    EXPECT_EQ(Fetch(server.LocalhostBaseUrl() + "/ok.zip", &body), kHttpComplete);
    EXPECT_EQ(body, "trusted");
}

TEST_F(SslConnection, UntrustedCertificateIsRefusedAndLogged)
{
    // A CA that the client never trusts, issuing an otherwise valid localhost certificate.
    TestCA stranger("Stranger CA");
    TestServer server(stranger.LocalhostCertificate());
    server.AddBody("/x.zip", "never");
    // Captures error lines from the certificate handler's category and from "web", so both the
    // rejection and the connection failure can be seen.
    LogCapture log(Velmora::Scrambled::CertificateHandlerCategory() + " error\nweb error\n");
    EXPECT_EQ(Fetch(server.Url("/x.zip")), kHttpConnectionFailed);
    const auto rejected = log.LinesWith(Velmora::Scrambled::CertificateVerificationErrorLabel());
    // Exactly one rejection line; it must name the untrusted issuer and carry the current time.
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_NE(rejected[0].find("Stranger CA"), std::string::npos);
    EXPECT_NE(rejected[0].find(Velmora::Scrambled::CertificateCurrentTimeLabel()), std::string::npos);
    EXPECT_TRUE(log.Contains("Error connecting to "));
    // No request reached the server: the refusal happens in the handshake.
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(SslConnection, SelfSignedServerCertificateIsRefused)
{
    TestCA self("localhost"); // a CA certificate used as the server's own
    // The CA's own certificate and its ca.key are served directly, so the chain ends at a root
    // that the client does not trust.
    TestServer server(TestCA::Certificate{self.CertificatePath(), self.Folder() + "/ca.key"});
    server.AddBody("/x.zip", "never");
    EXPECT_EQ(Fetch(server.Url("/x.zip")), kHttpConnectionFailed);
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(SslConnection, OldProtocolVersionIsRefused)
{
    // Servers limited to TLS 1.0 and 1.1 must be refused before any request is made.
    for (int version : {TLS1_VERSION, TLS1_1_VERSION})
    {
        SCOPED_TRACE(version);
        TestServer server(TestCA::Trusted().LocalhostCertificate(), version);
        server.AddBody("/x.zip", "old");
        EXPECT_EQ(Fetch(server.Url("/x.zip")), kHttpConnectionFailed);
        EXPECT_EQ(server.RequestCount(), 0u);
    }
    // A TLS 1.2 server with the same certificate succeeds, which shows the refusals above come
    // from the protocol version alone.
    TestServer modern(TestCA::Trusted().LocalhostCertificate(), TLS1_2_VERSION);
    modern.AddBody("/x.zip", "new");
    EXPECT_EQ(Fetch(modern.Url("/x.zip")), kHttpComplete);
}

TEST_F(SslConnection, CertificatesAreLoadedFromMemoryIntoTheContext)
{
    TestCA other("Other CA");
    TestServer server(other.LocalhostCertificate());
    server.AddBody("/y.zip", "from memory");

    // Uses POCO's session directly instead of HttpClient, so only the given context decides trust.
    auto fetchWith = [&](Poco::Net::Context::Ptr context) {
        Poco::Net::HTTPSClientSession session("127.0.0.1", server.Port(), context);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/y.zip", Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    };

    // A context built from Other CA's PEM trusts the server; one built from the built-in list
    // alone does not and throws; malformed base64 already throws while the context is built.
    EXPECT_EQ(fetchWith(SSLContextInitializer::CreateClientContext(other.CertificatePem())), "from memory");
    EXPECT_ANY_THROW(
        fetchWith(SSLContextInitializer::CreateClientContext(Velmora::Scrambled::CertificateAuthorityPem())));
    EXPECT_ANY_THROW(SSLContextInitializer::CreateClientContext(
        "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"));
}

TEST(SslContextInitializerList, BuiltInListIsReadWhole)
{
    const std::string pem = Velmora::Scrambled::CertificateAuthorityPem();
    std::size_t expected = 0;
    // Unlike the first test, this counts only certificate blocks, which is what
    // AddCertificateAuthorities is expected to report.
    for (std::size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = pem.find("-----BEGIN CERTIFICATE-----", at + 1))
        ++expected;
    ASSERT_GT(expected, 0u);
    // A context with verification depth 9 and no default CAs loaded, so every trusted certificate
    // comes from the call under test.
    Poco::Net::Context::Ptr bare =
        new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", Poco::Net::Context::VERIFY_RELAXED, 9, false);
    EXPECT_EQ(SSLContextInitializer::AddCertificateAuthorities(*bare, pem), static_cast<int>(expected));
    // Empty input adds nothing and answers 0.
    EXPECT_EQ(SSLContextInitializer::AddCertificateAuthorities(*bare, ""), 0);
}

TEST(SslContextInitializerList, HandlerRejectsEveryInvalidCertificate)
{
    TestCA ca("Handler CA");
    Poco::Net::X509Certificate cert(ca.CertificatePath());
    MyRejectCertificateHandler handler(false);
    // Error depth 1 and error number 20 are passed in, and the log line must echo both.
    Poco::Net::VerificationErrorArgs args(Poco::Net::Context::Ptr(), cert, 1, 20,
                                          "unable to get local issuer certificate");
    // The flag is preset to ignore, so the test proves the handler actively clears it rather than
    // leaving a default in place.
    args.setIgnoreError(true);
    LogCapture log(Velmora::Scrambled::CertificateHandlerCategory() + " error\n");
    handler.onInvalidCertificate(nullptr, args);
    EXPECT_FALSE(args.getIgnoreError());
    const auto lines = log.LinesWith("unable to get local issuer certificate");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(Velmora::Scrambled::CertificateErrorNumberLabel() + "20"), std::string::npos);
    EXPECT_NE(lines[0].find(Velmora::Scrambled::CertificateErrorDepthLabel() + "1"), std::string::npos);
    EXPECT_NE(lines[0].find("CN=Handler CA"), std::string::npos);
    // The line must also carry the certificate subject and a time in GMT.
    EXPECT_NE(lines[0].find(" GMT"), std::string::npos);
}

// The certificate must name the host of the address, loopback or not, without a second look-up: a
// name among its DNS names (its common name when it has none), an address literal among its IP
// addresses. Refused, nothing is sent on the connection.
TEST_F(SslConnection, CertificateMustNameTheHostOfTheAddress)
{
    using Names = std::vector<std::string>;
    const struct
    {
        const char* name;
        std::string commonName;
        Names dns;
        Names ips;
        std::vector<std::pair<std::string, bool>> hosts; // host of the address, accepted
    } cases[] = {
        {"another name", "other.example", {"other.example"}, {}, {{"127.0.0.1", false}, {"localhost", false}}},
        {"localhost and 127.0.0.1",
         "localhost",
         {"localhost"},
         {"127.0.0.1"},
         {{"127.0.0.1", true}, {"localhost", true}}},
        {"another address", "127.0.0.2", {"localhost"}, {"127.0.0.2"}, {{"127.0.0.1", false}, {"localhost", true}}},
        // A literal is never compared with the DNS names (nor the common name).
        {"the address as a DNS name", "127.0.0.1", {"127.0.0.1"}, {}, {{"127.0.0.1", false}}},
        {"no names but the common name", "localhost", {}, {}, {{"localhost", true}, {"127.0.0.1", false}}},
        {"the IPv4-mapped form",
         "mapped",
         {},
         {"::ffff:127.0.0.1"},
         {{"[::ffff:127.0.0.1]", true}, {"127.0.0.1", false}}},
        {"127.0.0.1 for the IPv4-mapped form",
         "localhost",
         {"localhost"},
         {"127.0.0.1"},
         {{"[::ffff:127.0.0.1]", false}}},
    };
    // Each case gets its own server and a certificate from the trusted CA with exactly the listed
    // names.
    for (const auto& c : cases)
    {
        TestServer server(TestCA::Trusted().IssueServerCertificate(c.commonName, c.dns, c.ips));
        server.AddBody("/x.zip", "named");
        for (const auto& host : c.hosts)
        {
            SCOPED_TRACE(std::string(c.name) + ", " + host.first);
            LogCapture log("web error\n");
            // Clearing the server's count per host keeps the request assertions scoped to this
            // single fetch.
            server.ClearRequests();
            std::string body;
            const std::string url = "https://" + host.first + ":" + std::to_string(server.Port()) + "/x.zip";
            if (host.second)
            {
                EXPECT_EQ(Fetch(url, &body), kHttpComplete);
                EXPECT_EQ(body, "named");
                EXPECT_EQ(server.RequestCount(), 1u);
            }
            else
            {
                EXPECT_EQ(Fetch(url), kHttpConnectionFailed);
                EXPECT_EQ(server.RequestCount(), 0u);
                std::string bare = host.first;
                if (bare.front() == '[')
                    bare = bare.substr(1, bare.size() - 2);
                EXPECT_EQ(log.LinesWith("Unacceptable certificate from " + bare).size(), 1u)
                    << ::testing::PrintToString(log.Lines());
            }
        }
    }
}

// RFC 6066: a literal address is never sent as the server name.
TEST_F(SslConnection, ServerNameIsSentForANameOnly)
{
    TestServer server(TestCA::Trusted().LocalhostCertificate());
    server.AddBody("/x.zip", "named");
    EXPECT_EQ(Fetch(server.Url("/x.zip")), kHttpComplete);
    EXPECT_EQ(Fetch(server.LocalhostBaseUrl() + "/x.zip"), kHttpComplete);
    EXPECT_EQ(Fetch("https://[::ffff:127.0.0.1]:" + std::to_string(server.Port()) + "/x.zip"),
              kHttpConnectionFailed); // a certificate without that address; its hello is what counts
    EXPECT_EQ(server.ServerNames(), (std::vector<std::string>{"", "localhost", ""}));
}

// A name's trailing dot does not count, and a wildcard names a whole label only: "f*.example.com"
// is no name for "foo.example.com" (RFC 6125), "*.example.com" is.
TEST_F(SslConnection, CertificateNamesTheHostWithoutItsTrailingDotAndWildcardsOnlyWhole)
{
    using Velmora::UpdateManager::CertificateNamesHost;
    const struct
    {
        const char* name;
        std::vector<std::string> dns;
        std::vector<std::pair<std::string, bool>> hosts;
    } cases[] = {
        {"a name",
         {"a.example.com"},
         {{"a.example.com", true},
          {"a.example.com.", true},
          {"a.example.com..", false},
          {"b.example.com", false},
          {".", false}}},
        // The dot does not make an address a name that a DNS name could match.
        {"an address among the DNS names", {"127.0.0.1"}, {{"127.0.0.1.", false}, {"127.0.0.1", false}}},
        {"a partial wildcard", {"f*.example.com"}, {{"foo.example.com", false}, {"foo.example.com.", false}}},
        {"a wildcard of a whole label",
         {"*.example.com"},
         {{"foo.example.com", true}, {"foo.example.com.", true}, {"a.foo.example.com", false}, {"example.com", false}}},
    };
    for (const auto& c : cases)
    {
        // The first DNS name doubles as the common name, so a case cannot pass through the common
        // name alone.
        const auto issued = TestCA::Trusted().IssueServerCertificate(c.dns.front(), c.dns, {});
        const Poco::Net::X509Certificate certificate(issued.mCertificatePath);
        for (const auto& host : c.hosts)
        {
            SCOPED_TRACE(std::string(c.name) + ", " + host.first);
            EXPECT_EQ(CertificateNamesHost(certificate, host.first), host.second);
        }
    }
}

namespace {

// The client's TLS session, connected to the loopback address whatever its host resolves to: a
// name that no resolver here knows (a trailing dot, example.com) still meets the test server.
class LoopbackSession : public Velmora::UpdateManager::WatchedHttpsSession
{
public:
    // The callback ignores its int argument; only the session's connect and host check matter
    // here.
    LoopbackSession(const std::string& inHost, std::uint16_t inPort)
        : WatchedHttpsSession(inHost, inPort, [](int) {}), mPort(inPort)
    {
        setKeepAlive(true); // else the request would connect again, by the name
    }

    // The answer's body, after the connect and the host check of the client's own session.
    std::string Fetch(const std::string& inPath)
    {
        // Connects to loopback whatever the host is, while the session still sends and checks the
        // host it was built with.
        connect(Poco::Net::SocketAddress("127.0.0.1", mPort));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, inPath, Poco::Net::HTTPMessage::HTTP_1_1);
        sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& in = receiveResponse(response);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    // Port of the test server, kept for Fetch's explicit connect.
    std::uint16_t mPort;
};

} // namespace

// Over a real handshake: the server name sent drops the trailing dot (TLS forbids it), and the
// host check takes the name without it; a partial wildcard is refused before anything is sent.
TEST_F(SslConnection, TrailingDotIsDroppedForTheServerNameAndTheCheck)
{
    TestServer server(TestCA::Trusted().LocalhostCertificate());
    server.AddBody("/x.zip", "named");
    // "localhost." with a trailing dot must still fetch, because the check compares the host
    // without the dot.
    LoopbackSession dotted("localhost.", server.Port());
    EXPECT_EQ(dotted.Fetch("/x.zip"), "named");
    // The name sent in the hello had its trailing dot removed.
    EXPECT_EQ(server.ServerNames(), (std::vector<std::string>{"localhost"}));

    for (const auto& wildcard :
         {std::make_pair(std::string("f*.example.com"), false), std::make_pair(std::string("*.example.com"), true)})
    {
        SCOPED_TRACE(wildcard.first);
        // The wildcard is both the common name and the only DNS name of the server's certificate.
        TestServer named(TestCA::Trusted().IssueServerCertificate(wildcard.first, {wildcard.first}, {}));
        named.AddBody("/x.zip", "wildcard");
        LoopbackSession session("foo.example.com", named.Port());
        if (wildcard.second)
        {
            EXPECT_EQ(session.Fetch("/x.zip"), "wildcard");
            EXPECT_EQ(named.RequestCount(), 1u);
        }
        else
        {
            // A partial wildcard throws on the host check and the server sees no request.
            EXPECT_THROW(session.Fetch("/x.zip"), Poco::Net::CertificateValidationException);
            EXPECT_EQ(named.RequestCount(), 0u);
        }
        // Either way the server received "foo.example.com" in the hello, so the refusal came after
        // the handshake started.
        EXPECT_EQ(named.ServerNames(), (std::vector<std::string>{"foo.example.com"}));
    }
}
