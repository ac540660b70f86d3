/*
 * Performs HTTP(S) GET requests with Poco and reads the answer body in chunks into a caller's
 * stream, with support for resuming through a Range request. SendRequest opens or reuses the
 * session, sends the request, classifies the status and sets mResult, mConnected and
 * mContentLength. The caller then alternates HasBytesToRead and ReadChunk until the first returns
 * false, and reads mResult. mPosition, mStartPosition, mContentLength and mProgressFraction are
 * atomics, so progress can be read while a download runs. The session is kept across requests and
 * rebuilt only when the scheme, host or port changes.
 */
#include "updatemanager/src/HttpClient.h"

#include "basictools/Log.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <boost/filesystem/path.hpp>

#include <sstream>
#include <vector>

namespace Velmora {
namespace UpdateManager {

namespace {

// One value serves all three timeouts: a stalled connect, send or receive fails after 10 seconds.
const Poco::Timespan kTimeout(10, 0); // connect, send and receive

bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && Poco::icompare(text.substr(0, prefix.size()), prefix) == 0;
}

void SetTimeouts(Poco::Net::HTTPClientSession& session)
{
    session.setTimeout(kTimeout, kTimeout, kTimeout);
    // Consecutive files from one server share one connection.
    session.setKeepAlive(true);
}

// Extension of the file name in a Content-Disposition value ("attachment; filename=\"Setup 1.2.dmg\""
// gives ".dmg"); empty when there is no file name or it has no dot. A quoted name runs to its
// closing quote, blanks and ";" included.
std::string DispositionExtension(const std::string& disposition)
{
    // Scans the parameters separated by ";" or a blank for one that starts exactly with
    // "filename=". A "filename*=" form or a blank before "=" does not match.
    std::string::size_type begin = 0;
    while (begin <= disposition.size())
    {
        std::string::size_type end = disposition.find_first_of("; ", begin);
        if (end == std::string::npos)
            end = disposition.size();
        if (disposition.compare(begin, 9, "filename=") == 0)
        {
            std::string name;
            const std::string::size_type valueStart = begin + 9;
            if (valueStart < disposition.size() && disposition[valueStart] == '"')
            {
                const std::string::size_type close = disposition.find('"', valueStart + 1);
                name = disposition.substr(valueStart + 1,
                                          close == std::string::npos ? std::string::npos : close - valueStart - 1);
            }
            else
            {
                name = disposition.substr(valueStart, end - valueStart);
            }
            // Quotes left at either end, such as an unquoted value "\"a.zip", are trimmed. A name
            // made only of quotes becomes empty.
            const std::string::size_type first = name.find_first_not_of('"');
            const std::string::size_type last = name.find_last_not_of('"');
            name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
            const std::string::size_type dot = name.rfind('.');
            // rfind takes the last dot, so "pkg.tar.gz" gives ".gz".
            return dot == std::string::npos ? std::string() : name.substr(dot);
        }
        begin = end + 1;
    }
    return std::string();
}

// The query as the URI holds it (already encoded); only bytes that cannot stand in a request
// line are encoded, so an encoding in it is not encoded again.
std::string RequestQuery(const std::string& rawQuery)
{
    static const char* hex = "0123456789ABCDEF";
    std::string query;
    for (unsigned char c : rawQuery)
    {
        // Encodes control bytes, blank, DEL, bytes above 0x7F and "#". "a=b c" becomes "a=b%20c",
        // while "%41" stays as it is, because "%" passes through.
        if (c <= 0x20 || c >= 0x7F || c == '#')
        {
            query += '%';
            query += hex[c >> 4];
            query += hex[c & 0x0F];
        }
        else
        {
            query += static_cast<char>(c);
        }
    }
    return query;
}

} // namespace

std::string StripUserInfo(const std::string& url)
{
    const std::string::size_type schemeEnd = url.find("://");
    const std::string::size_type authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    std::string::size_type authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos)
        authorityEnd = url.size();
    const std::string::size_type at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at == std::string::npos || at < authorityStart || at >= authorityEnd)
        return url;
    return url.substr(0, authorityStart) + url.substr(at + 1);
}

// The session starts with an empty host and port 0. SendRequest compares host and port and builds
// a new session when they differ.
HttpClient::HttpClient()
    : mSession(std::make_unique<Poco::Net::HTTPClientSession>("", 0))
{
    SetTimeouts(*mSession);
}

// mResponseStream points into the session's answer stream, so it is dropped before the session is
// destroyed.
HttpClient::~HttpClient()
{
    mResponseStream = nullptr;
    mFileExtension.clear();
    mSession.reset();
}

// Resetting the session closes its connection, and the next request reconnects. The stream pointer
// is cleared first because it belongs to that connection.
void HttpClient::CloseSocket()
{
    mResponseStream = nullptr;
    if (mSession)
        mSession->reset();
}

void HttpClient::SendRequest(const std::string& url, const std::map<std::string, std::string>& headers)
{
    // Clears the per-request state. mStartPosition is left alone because the caller sets it to
    // resume. Clearing mPositionStream makes the first ReadChunk read the target stream's real
    // position.
    mResult = kHttpNoResult;
    mProgressFraction.exchange(0.0);
    mNbBytes = 0;
    mStatus = 0;
    mPositionStream = nullptr;

    std::string address = url;
    const bool https = StartsWithNoCase(address, "https://");
    if (!https && !StartsWithNoCase(address, "http://"))
        address = "http://" + address;

    const Poco::URI uri(address); // a rejected address reaches the caller

    std::vector<std::string> segments;
    uri.getPathSegments(segments);
    // The default extension comes from the last path segment: ".../Setup.dmg" gives ".dmg". A
    // Content-Disposition file name can replace it later.
    mFileExtension = segments.empty() ? std::string() : boost::filesystem::path(segments.back()).extension().string();

    try
    {
        // A body left unread (a paused download, a refused answer cut short) would be taken for the
        // next answer on a kept-alive connection.
        if (mResponseStream)
            CloseSocket();

        const std::uint16_t port = uri.getPort(); // the scheme's well-known port when none is given
        // A kept session is reused only when scheme, host and port all match the new address;
        // otherwise a new one is built with the same timeouts.
        const bool sessionIsHttps = dynamic_cast<Poco::Net::HTTPSClientSession*>(mSession.get()) != nullptr;
        if (!mSession || sessionIsHttps != https || mSession->getHost() != uri.getHost() || mSession->getPort() != port)
        {
            mResponseStream = nullptr;
            mSession.reset();
            if (https)
                mSession = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), port);
            else
                mSession = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), port);
            SetTimeouts(*mSession);
        }

        // The path is encoded once; ";" and "," travel encoded.
        std::string target;
        // getPath holds the decoded path, which is encoded again here: "/a b;c" becomes
        // "/a%20b%3Bc".
        Poco::URI::encode(uri.getPath(), "?#;,", target);
        if (!uri.getRawQuery().empty())
            target += "?" + RequestQuery(uri.getRawQuery());
        if (target.empty())
            target = "/";
        CLog::Log("web", kLogInfo, "Request URI: ", target);

        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);

        // Credentials in the address become a Basic Authorization header. A user with no ":" is
        // sent with an empty password.
        if (!uri.getUserInfo().empty())
        {
            const std::string& userInfo = uri.getUserInfo();
            const std::string::size_type colon = userInfo.find(':');
            // The address holds them percent-encoded (a ":" or "@" in a password must be).
            std::string user;
            std::string password;
            Poco::URI::decode(userInfo.substr(0, colon), user);
            if (colon != std::string::npos)
                Poco::URI::decode(userInfo.substr(colon + 1), password);
            Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
            CLog::Log("web", kLogDebug, "Authenticate with ", user);
        }

        // The caller's headers are set after the credentials, so a caller "Authorization" header
        // replaces the one built from the address.
        for (const auto& field : headers)
            request.set(field.first, field.second);

        // A start of 1000 asks for "bytes=1000-". Zero or a negative value asks for the whole
        // file.
        const std::int64_t start = mStartPosition.load();
        if (start >= 1)
            request.set("Range", "bytes=" + std::to_string(start) + "-");

        mSession->sendRequest(request);
        Poco::Net::HTTPResponse response;
        // receiveResponse is where a connect, send or receive failure or a timeout raises; those
        // are caught below as a connection failure.
        std::istream& body = mSession->receiveResponse(response);
        mResponseStream = &body;
        if (body.fail() || body.bad())
        {
            mConnected = false;
            CloseSocket();
            mResult = kHttpConnectionFailed;
            CLog::Log("web", kLogError, "Connection failed.");
            return;
        }
        mStatus = response.getStatus();

        if (CLog::GetInstance()->IsEnabled("web", kLogDebug))
        {
            std::ostringstream header;
            response.write(header);
            CLog::Log("web", kLogDebug, "Response Header: ", header.str());
        }

        const std::string lengthText = response.get("Content-Length", "");
        // A missing length becomes -1, meaning unknown until end of stream. A non-numeric value
        // makes parse64 raise, and the request is handled as a connection failure.
        std::int64_t length = lengthText.empty() ? -1 : Poco::NumberParser::parse64(lengthText);
        mContentLength.exchange(length);
        if (length == -1)
            CLog::Log("web", kLogWarning, "ContentLength not found in response of request ", target);

        switch (mStatus)
        {
        case 200:
        case 201:
        case 202:
        case 206:
        case 302:
            mConnected = true;
            // mStartPosition goes back to 0 so that the progress formulas, which add it to the
            // length, match a body that starts at byte 0.
            if (start > 0 && mStatus != 206)
            {
                // The whole file came instead of the asked range: its body starts at byte 0.
                mStartPosition.exchange(0);
                CLog::Log("web", kLogInfo, "Request ", target, " answered ", mStatus,
                          " to a range request: the whole file is read");
            }
            break;
        case 416:
        {
            mConnected = false;
            const std::string& range = response.get("Content-Range"); // raises when absent
            const std::string::size_type slash = range.rfind('/');
            if (slash != std::string::npos)
            {
                try
                {
                    const Poco::UInt64 total = Poco::NumberParser::parseUnsigned64(range.substr(slash + 1));
                    mContentLength.exchange(static_cast<std::int64_t>(total) - start);
                    mConnected = mContentLength.load() == 0;
                    // The file is complete; a body sent with the 416 must not be left on the line.
                    if (mConnected && length != 0)
                        mSession->reset();
                }
                catch (...)
                {
                    CLog::Log("web", kLogError, "Bad response header: Content-Range: ", range);
                    mResult = kHttpError;
                }
            }
            break;
        }
        default:
            mConnected = false;
            break;
        }

        // Reads the body of a refused answer into the log text, in whole chunks, until the next
        // chunk would pass kMaxLoggedBody or the body ends. mResult is then set to an error even
        // if reading ended with kHttpComplete.
        if (!mConnected)
        {
            std::ostringstream text;
            response.write(text);
            // At most kMaxLoggedBody bytes: a refused answer may be large.
            while (mNbBytes + static_cast<std::int64_t>(kChunkSize) <= static_cast<std::int64_t>(kMaxLoggedBody) &&
                   HasBytesToRead())
            {
                if (ReadChunk(text) <= 0 && !HasBytesToRead())
                    break;
            }
            if (mResponseStream)
                CloseSocket();
            mResult = kHttpError;
            CLog::Log("web", kLogError, "Request ", target, " failed,\n  response:\n", text.str());
        }

        if (response.has("Content-Disposition"))
        {
            const std::string extension = DispositionExtension(response.get("Content-Disposition"));
            if (!extension.empty())
                mFileExtension = extension;
        }

        // Progress counts bytes already on disk: position 4000 with start 4000 and length 6000
        // gives 0.4.
        if (mContentLength.load() != -1)
            mProgressFraction.exchange(static_cast<double>(mPosition.load()) /
                                       static_cast<double>(mStartPosition.load() + mContentLength.load()));
    }
    catch (const Poco::Exception& e)
    {
        // The URL is logged without its user info, so a password in the address does not reach the
        // log.
        CLog::Log("web", kLogError, "Error connecting to ", StripUserInfo(url), ": ", e.displayText());
        mConnected = false;
        CloseSocket();
        mResult = kHttpConnectionFailed;
    }
    catch (const std::exception& e)
    {
        CLog::Log("web", kLogError, "Error connecting to ", StripUserInfo(url), ": ", e.what());
        mConnected = false;
        CloseSocket();
        mResult = kHttpConnectionFailed;
    }
}

// Precedes each ReadChunk; ReadChunk dereferences mResponseStream without checking it, so it must
// only run after this returns true.
bool HttpClient::HasBytesToRead()
{
    if (!mResponseStream)
    {
        CLog::Log("download", kLogError, "HttpClient::HasBytesToRead no input stream");
        return false;
    }
    const std::int64_t length = mContentLength.load();
    // The answer is done when the known length has been read, or, with no length, when a read has
    // reached end of stream. Completion drops the stream pointer but keeps the connection.
    if ((length != -1 && mNbBytes >= length) || (length == -1 && mResponseStream->eof()))
    {
        CLog::Log("download", kLogInfo, "HttpClient::HasBytesToRead: Complete", "\n[LOG] ## mNbBytes = ", mNbBytes,
                  "\n[LOG] ## mContentLength = ", length, "\n[LOG] ## mPosition = ", mPosition.load(),
                  "\n[LOG] ## mStartPosition = ", mStartPosition.load());
        mResult = kHttpComplete;
        mResponseStream = nullptr;
        return false;
    }
    if (mResponseStream->good())
        return true;

    CloseSocket();
    // A failed stream with fewer bytes on disk than the start plus the length is marked
    // interrupted. Example: start 0, length 1000, position 600. Any other failure is an error.
    mResult = (length != -1 && mPosition.load() < mStartPosition.load() + length) ? kHttpInterrupted : kHttpError;
    CLog::Log("download", kLogWarning, "HttpClient::HasBytesToRead: Error", "\n[LOG] ## mNbBytes = ", mNbBytes,
              "\n[LOG] ## mContentLength = ", length, "\n[LOG] ## mPosition = ", mPosition.load(),
              "\n[LOG] ## mStartPosition = ", mStartPosition.load(), "\n[LOG] ## mResult = ", mResult);
    return false;
}

std::int64_t HttpClient::ReadChunk(std::ostream& out)
{
    // Reads up to kChunkSize bytes; a short count is normal near the end.
    mResponseStream->read(mBuffer, kChunkSize);
    const std::int64_t n = mResponseStream->gcount();
    if (n <= 0)
        return n;
    out.write(mBuffer, n);
    if (out.fail() || out.bad())
    {
        // A failed write sets mPosition to -1 and clears the cached stream, so the next good write
        // reads the position again.
        mPosition.exchange(-1);
        mPositionStream = nullptr;
    }
    else if (mPositionStream != &out)
    {
        // Asking a file stream for its position costs a system call: ask once per request.
        mPosition.exchange(static_cast<std::int64_t>(out.tellp()));
        mPositionStream = &out;
    }
    else
    {
        mPosition.fetch_add(n);
    }
    const std::int64_t length = mContentLength.load();
    if (length != -1)
        mProgressFraction.exchange(static_cast<double>(mPosition.load()) /
                                   static_cast<double>(mStartPosition.load() + length));
    // mNbBytes counts only this answer's body, which HasBytesToRead compares with Content-Length.
    mNbBytes += n;
    return n;
}

} // namespace UpdateManager
} // namespace Velmora
