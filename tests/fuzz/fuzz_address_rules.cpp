// The rules on addresses. The input is lines: an installer permalink, a SKU (";" between several),
// an affinity, a platform word. Checked: the local file name taken from a permalink (whole, or
// bounded for a long signed link), the address
// without user information that log lines show, and the resources request that the SKUs and the
// affinity make (sent by HttpClient to a loopback server, as QueryResourcesServer sends it).

#include <sstream>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/URI.h>
#include <boost/filesystem/path.hpp>

#include "FuzzSupport.h"
#include "basictools/ScrambledConstants.h"
#include "basictools/StringTools.h"
#include "updatemanager/src/UpdateManager.h"
#include "updatemanager/src/UpdateManagerInternal.h"
#include "updatemanager/src/download/HttpClient.h"

using namespace Velmora::UpdateManager;

namespace {

std::vector<std::string> Lines(const std::string& inText, std::size_t inCount)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (lines.size() + 1 < inCount)
    {
        const std::size_t end = inText.find('\n', start);
        if (end == std::string::npos)
            break;
        lines.push_back(inText.substr(start, end - start));
        start = end + 1;
    }
    lines.push_back(start <= inText.size() ? inText.substr(start) : std::string());
    lines.resize(inCount);
    return lines;
}

fuzzsupport::LoopbackServer& Server()
{
    static fuzzsupport::LoopbackServer server;
    return server;
}

void CheckFileName(const std::string& inPermalink)
{
    const std::string address = RemoveUserInfo(inPermalink);
    const std::string whole = detail::LastUrlSegment(address);
    FUZZ_CHECK(whole.find('/') == std::string::npos);
    FUZZ_CHECK(address.size() >= whole.size() &&
               address.compare(address.size() - whole.size(), whole.size(), whole) == 0);
    const std::string name = detail::DownloadFileName(inPermalink);
    FUZZ_CHECK(name.find('/') == std::string::npos);
    FUZZ_CHECK(name == detail::DownloadFileName(inPermalink));
    if (whole.size() <= detail::kMaxFileNameBytes || address.find('?') == std::string::npos)
    {
        // The whole segment, query included, whenever it fits (or there is no query to bound).
        FUZZ_CHECK(name == whole);
    }
    else
    {
        // A signed link too long for a name: a bounded one, another for another address.
        FUZZ_CHECK(name.size() <= detail::kMaxFileNameBytes);
        FUZZ_CHECK(detail::DownloadFileName(inPermalink + "0") != name);
    }
    if (!detail::IsUsableFileName(name))
        return;
    // A usable name stays a file directly in the download folder, the confirm file beside it.
    const boost::filesystem::path folder("/tmp/Velmora");
    const boost::filesystem::path file = folder / name;
    FUZZ_CHECK(file.parent_path() == folder);
    FUZZ_CHECK(file.filename().string() == name);
    FUZZ_CHECK(file.lexically_normal().parent_path() == folder);
    // A query may stay in the name; nothing that cuts the path short, and room for ".confirm".
    FUZZ_CHECK(name.find('\0') == std::string::npos);
    FUZZ_CHECK(name.size() + std::string(".confirm").size() <= 255);
}

void CheckStrippedAddress(const std::string& inUrl)
{
    // What a log line shows: no "@" is left, so no user information of any reading; one line.
    const std::string stripped = StripUserInfo(inUrl);
    FUZZ_CHECK(stripped.find('@') == std::string::npos);
    FUZZ_CHECK(!::HasControlCharacter(stripped));
    FUZZ_CHECK(StripUserInfo(stripped) == stripped);
    if (inUrl.find('@') == std::string::npos && !::HasControlCharacter(inUrl))
        FUZZ_CHECK(stripped == inUrl);
    // What the client authenticates with (the URI parser's user information) never reaches a log
    // line, nor does it stay in what a file is named after.
    const std::string named = RemoveUserInfo(inUrl);
    FUZZ_CHECK(named.size() <= inUrl.size());
    FUZZ_CHECK(RemoveUserInfo(named) == named);
    try
    {
        const Poco::URI uri(inUrl);
        if (!uri.getUserInfo().empty())
        {
            const Poco::URI shown(named);
            FUZZ_CHECK(shown.getUserInfo().empty());
        }
    }
    catch (const Poco::Exception&)
    {}
}

void CheckResourcesRequest(const std::string& inSkus, const std::string& inAffinity, const std::string& inPlatform)
{
    const std::vector<std::string> skus = fuzzsupport::Split(inSkus, ';');
    const std::string server = "http://127.0.0.1:" + std::to_string(Server().GetPort());
    const std::string url = BuildResourcesUrl(server, "soft", skus, inPlatform, "latest") + "?architecture=intel";
    FUZZ_CHECK(url.compare(0, server.size() + 15, server + "/api/resources/") == 0);

    Server().SetAnswer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    RequestHeaders headers;
    if (!inAffinity.empty())
        headers[Velmora::Scrambled::AffinityHeaderName()] = inAffinity;
    HttpClient client;
    try
    {
        client.SendRequest(WithListSeparatorsEncoded(url), headers); // as RequestResources sends it
    }
    catch (const Poco::Exception&)
    {
        return; // an address the URI parser rejects is not sent
    }
    if (!client.IsConnected())
        return;
    std::ostringstream body;
    while (client.HasBytesToRead())
        client.ReadChunk(body);

    const std::string request = Server().GetLastRequest();
    const std::size_t lineEnd = request.find("\r\n");
    FUZZ_CHECK(lineEnd != std::string::npos);
    const std::string requestLine = request.substr(0, lineEnd);
    // One request line: "GET <target> HTTP/1.1", the target free of blanks and control characters,
    // on the resources path, the SKUs' ";" sent encoded.
    FUZZ_CHECK(requestLine.compare(0, 20, "GET /api/resources/s") == 0);
    (void)body;
    const std::string target = requestLine.substr(4, requestLine.size() - 4 - 9);
    FUZZ_CHECK(requestLine.compare(requestLine.size() - 9, 9, " HTTP/1.1") == 0);
    for (const unsigned char c : target)
        FUZZ_CHECK(c > 0x20 && c < 0x7F);
    FUZZ_CHECK(target.substr(0, target.find('?')).find(';') == std::string::npos);
    // Every header line is "Name: value"; the affinity makes exactly one of them.
    const std::string head = request.substr(lineEnd + 2);
    std::size_t position = 0;
    int affinityLines = 0;
    while (position < head.size())
    {
        const std::size_t end = head.find("\r\n", position);
        FUZZ_CHECK(end != std::string::npos);
        const std::string line = head.substr(position, end - position);
        position = end + 2;
        if (line.empty())
            break;
        const std::size_t colon = line.find(':');
        FUZZ_CHECK(colon != std::string::npos && colon > 0);
        for (const unsigned char c : line)
            FUZZ_CHECK(c != '\r' && c != '\n');
        if (line.compare(0, colon, Velmora::Scrambled::AffinityHeaderName()) == 0)
        {
            ++affinityLines;
            FUZZ_CHECK(line.substr(colon) == ": " + inAffinity);
        }
    }
    FUZZ_CHECK(position == head.size());
    // An affinity that would break the request (a control character other than a tab) is not sent.
    bool sendable = !inAffinity.empty();
    for (const unsigned char c : inAffinity)
        sendable = sendable && !((c < 0x20 && c != '\t') || c == 0x7F);
    FUZZ_CHECK(affinityLines == (sendable ? 1 : 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* inData, std::size_t inSize)
{
    const std::vector<std::string> lines = Lines(fuzzsupport::AsText(inData, inSize), 4);
    CheckFileName(lines[0]);
    CheckStrippedAddress(lines[0]);
    CheckResourcesRequest(lines[1], lines[2], lines[3]);
    return 0;
}
