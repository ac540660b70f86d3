#include "updatemanager/src/download/AddressRules.h"

#include "basictools/StringTools.h"
#include "updatemanager/src/UpdateManager.h"
#include "updatemanager/src/download/HttpClient.h"

#include "support/LogCapture.h"
#include "support/TestServer.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using testsupport::LogCapture;
using testsupport::RouteOptions;
using testsupport::TestServer;
using Velmora::UpdateManager::HttpClient;
using Velmora::UpdateManager::RemoveUserInfo;
using Velmora::UpdateManager::StripUserInfo;
using Velmora::UpdateManager::TextForLog;

// What a log line shows of an address loses everything up to the last "@" after the first "//"
// (or, without one, from the start): whatever a parser makes of an odd address, no password is
// left in it. Control characters are escaped, so that an address cannot forge a line.
TEST(AddressForTheLog, LosesAllThatCouldBeUserInformationAndEscapesControlCharacters)
{
    const struct
    {
        std::string address;
        std::string shown;
    } cases[] = {
        {"https://user:Zq7@host.example/Setup.zip", "https://host.example/Setup.zip"},
        // A scheme that begins with a digit is no scheme to the parser.
        {"1http://user:Zq7@127.0.0.1:8080/Setup.zip", "1http://127.0.0.1:8080/Setup.zip"},
        // A password with a "/": the parser reads host "user", port 12.
        {"http://user:12/Zq7@127.0.0.1:8080/Setup.zip", "http://127.0.0.1:8080/Setup.zip"},
        // One slash: no authority for the parser, yet a password for whoever wrote it.
        {"http:/user:Zq7@127.0.0.1/Setup.zip", "127.0.0.1/Setup.zip"},
        {"user:Zq7@host/x", "host/x"},
        {"//u:Zq7@host.example/x", "//host.example/x"},
        {"https://u:Zq7?pw@host.example/x", "https://host.example/x"},
        {"https://u:Zq7#pw@host.example/x", "https://host.example/x"},
        {"https://a@Zq7@host.example/x", "https://host.example/x"},
        {"http://u:Zq7%2F%3F%23@host/x", "http://host/x"},
        // The fuzz finding: bytes before the scheme.
        {std::string(39, '\xFF') + "http://u%40x:p%3AwZq7@h:8080/a/b/Installer%20Name.pkg?x=1",
         std::string(39, '\xFF') + "http://h:8080/a/b/Installer%20Name.pkg?x=1"},
        // An "@" that cannot hide a password is lost as well: a log line loses nothing that matters.
        {"http://host.example/a@b.zip", "http://b.zip"},
        {"http://host/x?mail=a@b", "http://b"},
        {"http://host.example/Setup.zip", "http://host.example/Setup.zip"},
        {"", ""},
        // Control characters become escapes.
        {"http://h/x?x=1\r\nX-Injected: yes", "http://h/x?x=1\\r\\nX-Injected: yes"},
        {"http://h/a\tb\x01\x7F", "http://h/a\\tb\\x01\\x7F"},
        {"http://u:Zq7\n@h/x", "http://h/x"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.address);
        const std::string shown = StripUserInfo(c.address);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(StripUserInfo(shown), shown);
        EXPECT_EQ(shown.find("Zq7"), std::string::npos);
        EXPECT_EQ(shown.find('@'), std::string::npos);
        EXPECT_FALSE(::HasControlCharacter(shown));
    }
}

// Text from outside (an answer's header or body) in a log line: every "//" loses what follows it up
// to the last "@" before the next blank or line end, at most so many bytes are kept, control
// characters are escaped.
TEST(AddressForTheLog, TextFromOutsideIsStrippedBoundedAndOneLine)
{
    const struct
    {
        std::string text;
        std::size_t max;
        std::string shown;
    } cases[] = {
        {"HTTP/1.1 302 Found\r\nLocation: https://u:Zq7@h/x\r\n\r\n", 100,
         "HTTP/1.1 302 Found\\r\\nLocation: https://h/x\\r\\n\\r\\n"},
        {R"({"permalink": "http://u:Zq7@h/x.zip", "mail": "a@b"})", 100,
         R"({"permalink": "http://h/x.zip", "mail": "a@b"})"},
        {R"({"a":"http://u:Zq7@h/x","b":"https://v:Zq7@k/y"})", 100, R"({"a":"http://k/y"})"},
        {"no address a@b", 100, "no address a@b"},
        {"//u:p/Zq7@h x//y", 100, "//h x//y"},
        {std::string(10, 'x'), 4, "xxxx... (6 more bytes)"},
        {"http://u:Zq7@h/" + std::string(100, 'y'), 20, "http://h/" + std::string(11, 'y') + "... (89 more bytes)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const std::string shown = TextForLog(c.text, c.max);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(shown.find("Zq7"), std::string::npos);
        EXPECT_FALSE(::HasControlCharacter(shown));
    }
}

// What a file is named after keeps the path whole: only what the parser takes for user
// information goes.
TEST(AddressForTheName, RemoveUserInfoReadsTheAuthorityAsTheUriParserDoes)
{
    EXPECT_EQ(RemoveUserInfo("http://host.example/a@b.zip"), "http://host.example/a@b.zip");
    EXPECT_EQ(RemoveUserInfo("https://user:pw@host.example/a@b.zip"), "https://host.example/a@b.zip");
    EXPECT_EQ(RemoveUserInfo("http://host/x?mail=a@b"), "http://host/x?mail=a@b");
    // A scheme as the parser takes one: whatever comes before the first ":" of "://".
    EXPECT_EQ(RemoveUserInfo("1http://u:Zq7@host/x"), "1http://host/x");
    EXPECT_EQ(RemoveUserInfo(std::string(3, '\xFF') + "http://u%40x:p%3Aw@h:8080/a"),
              std::string(3, '\xFF') + "http://h:8080/a");
}

// Requests made with odd addresses that hold a password, or control characters: no line of the log
// holds the password, and none is split by the address.
TEST(AddressForTheLog, NoLineOfARequestHoldsThePasswordOrALineBreakOfTheAddress)
{
    TestServer server;
    server.AddBody("/Setup.zip", "setup");
    const std::string port = std::to_string(server.Port());
    LogCapture log("web debug\ndownload debug\n");
    const std::string addresses[] = {
        "http://127.0.0.1:12/Zq7secret@127.0.0.1:" + port + "/Setup.zip",
        "1http://user:Zq7secret@127.0.0.1:" + port + "/Setup.zip",
        "http:/user:Zq7secret@127.0.0.1:" + port + "/Setup.zip",
        "http://user:Zq7secret@127.0.0.1:" + port + "/Setup.zip",
        "http://127.0.0.1:" + port + "/Setup.zip?x=1\r\nX-Injected: yes",
        "http://127.0.0.1:" + port + "/missing.zip?x=1\r\nX-Injected: yes",
    };
    for (const std::string& address : addresses)
    {
        HttpClient client;
        try
        {
            client.SendRequest(address, {});
        }
        catch (const Poco::Exception&)
        {
            continue; // the parser rejects it: nothing is sent
        }
        std::ostringstream out;
        while (client.IsConnected() && client.HasBytesToRead())
            client.ReadChunk(out);
    }
    ASSERT_GE(log.Lines().size(), 6u);
    EXPECT_TRUE(log.Contains("Request URI: "));
    EXPECT_TRUE(log.LinesWith("Zq7secret").empty()) << ::testing::PrintToString(log.LinesWith("Zq7secret"));
    EXPECT_TRUE(log.LinesWith("\r").empty());
    EXPECT_TRUE(log.LinesWith("\nX-Injected").empty());
}

// A resources answer that is no JSON is logged at most 64 KiB of it, one line, without the
// passwords of its addresses.
TEST(AddressForTheLog, ResourcesAnswerThatIsNoJsonIsLoggedBoundedAndStripped)
{
    TestServer server;
    const std::string answer =
        "{\"resources\": [{\"permalink\": \"https://u:Zq7@h/Setup.zip\"\r\n\r\nX-Injected: yes " +
        std::string(500000, 'z');
    server.AddJson("/api/resources/soft/SKU/mac/latest", answer);
    LogCapture log("web debug\n");
    HttpClient client;
    boost::property_tree::ptree tree;
    EXPECT_FALSE(
        Velmora::UpdateManager::RequestResources(client, server.Url("/api/resources/soft/SKU/mac/latest"), tree, {}));
    const auto received = log.LinesWith("Received:\n");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].find("Zq7"), std::string::npos);
    EXPECT_NE(received[0].find("https://h/Setup.zip"), std::string::npos);
    EXPECT_EQ(received[0].find("\nX-Injected"), std::string::npos);
    EXPECT_LT(received[0].size(), 65 * 1024u);
    EXPECT_NE(received[0].find("more bytes"), std::string::npos);
}
