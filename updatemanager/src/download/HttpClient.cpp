#include "updatemanager/src/download/HttpClient.h"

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

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <vector>

namespace Velmora {
namespace UpdateManager {

namespace {

const Poco::Timespan kTimeout(10, 0); // connect, send and receive
// A chunk gathers what arrives for this long at most once it holds a byte.
constexpr std::chrono::milliseconds kPieceTime{100};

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

bool HasControlCharacter(const std::string& text)
{
    for (unsigned char c : text)
    {
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

// Extension of the file name in a Content-Disposition value ("attachment; filename=\"Setup 1.2.dmg\""
// gives ".dmg"); empty when there is no file name or it has no dot. A quoted name runs to its
// closing quote, blanks and ";" included. A name holding a control character is refused (empty).
std::string DispositionExtension(const std::string& disposition)
{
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
            const std::string::size_type first = name.find_first_not_of('"');
            const std::string::size_type last = name.find_last_not_of('"');
            name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
            if (HasControlCharacter(name))
            {
                CLog::Log("web", kLogWarning, "Content-Disposition file name with a control character ignored");
                return std::string();
            }
            const std::string::size_type dot = name.rfind('.');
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

HttpClient::HttpClient() : mSession(std::make_unique<Poco::Net::HTTPClientSession>("", 0))
{
    SetTimeouts(*mSession);
}

HttpClient::~HttpClient()
{
    StopWatchdog();
    ReleaseSocket();
    mResponseStream = nullptr;
    mFileExtension.clear();
    mSession.reset();
}

void HttpClient::CloseSocket()
{
    ReleaseSocket();
    mResponseStream = nullptr;
    if (mSession)
        mSession->reset();
    std::lock_guard<std::mutex> lock(mAbortMutex);
    mShutDown = false;
}

void HttpClient::CloseConnection()
{
    StopWatchdog();
    mConnected = false;
    CloseSocket();
}

void HttpClient::Abort()
{
    std::lock_guard<std::mutex> lock(mAbortMutex);
    mAborted = true;
    if (mWatchedFd >= 0)
    {
        ::shutdown(mWatchedFd, SHUT_RDWR);
        mShutDown = true;
    }
}

void HttpClient::ResetAbort()
{
    std::lock_guard<std::mutex> lock(mAbortMutex);
    mAborted = false;
}

void HttpClient::WatchSocket()
{
    std::lock_guard<std::mutex> lock(mAbortMutex);
    if (mWatchedFd < 0 && mSession && mSession->socket().impl())
    {
        const int fd = static_cast<int>(mSession->socket().impl()->sockfd());
        if (fd >= 0)
            mWatchedFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    // A stop, the deadline or the floor may have come while the connection was being made.
    if ((mAborted || mDeadlinePassed || mTooSlow) && mWatchedFd >= 0)
    {
        ::shutdown(mWatchedFd, SHUT_RDWR);
        mShutDown = true;
    }
}

void HttpClient::ReleaseSocket()
{
    std::lock_guard<std::mutex> lock(mAbortMutex);
    if (mWatchedFd >= 0)
        ::close(mWatchedFd);
    mWatchedFd = -1;
}

void HttpClient::ShutDownWatchedSocket()
{
    std::lock_guard<std::mutex> lock(mAbortMutex);
    if (mWatchedFd >= 0)
    {
        ::shutdown(mWatchedFd, SHUT_RDWR);
        mShutDown = true;
    }
}

void HttpClient::StartWatchdog()
{
    const bool hasDeadline = mDeadline.count() > 0;
    const bool hasFloor = mFloorWindow.count() > 0;
    if (!hasDeadline && !hasFloor)
        return;
    {
        std::lock_guard<std::mutex> lock(mWatchdogMutex);
        mWatchdogCancel = false;
    }
    const auto started = std::chrono::steady_clock::now();
    // Copies: the next request's settings may be written while this watchdog still runs.
    const std::chrono::milliseconds limit = mDeadline;
    const std::chrono::milliseconds window = mFloorWindow;
    const std::int64_t floorBytes = mFloorBytes;
    mWatchdog = std::thread([this, started, hasDeadline, hasFloor, limit, window, floorBytes] {
        const auto deadline = started + limit;
        auto windowStart = started;
        std::int64_t windowReceived = 0;
        std::unique_lock<std::mutex> lock(mWatchdogMutex);
        for (;;)
        {
            auto wakeAt = hasFloor ? windowStart + window : deadline;
            if (hasDeadline && deadline < wakeAt)
                wakeAt = deadline;
            if (mWatchdogWake.wait_until(lock, wakeAt, [this] { return mWatchdogCancel; }))
                return;
            const auto now = std::chrono::steady_clock::now();
            if (hasDeadline && now >= deadline)
            {
                mDeadlinePassed = true;
                lock.unlock();
                CLog::Log("web", kLogError, "Request abandoned: no complete answer within ", limit.count(), " ms");
                ShutDownWatchedSocket();
                return;
            }
            if (hasFloor && now - windowStart >= window)
            {
                const std::int64_t received = mReceived.load();
                if (received - windowReceived < floorBytes)
                {
                    mTooSlow = true;
                    lock.unlock();
                    CLog::Log("download", kLogWarning, "Download too slow: ", received - windowReceived, " bytes in ",
                              window.count(), " ms");
                    ShutDownWatchedSocket();
                    return;
                }
                windowStart = now;
                windowReceived = received;
            }
        }
    });
}

void HttpClient::StopWatchdog()
{
    if (!mWatchdog.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mWatchdogMutex);
        mWatchdogCancel = true;
    }
    mWatchdogWake.notify_all();
    mWatchdog.join();
}

void HttpClient::SendRequest(const std::string& url, const std::map<std::string, std::string>& headers)
{
    mResult = kHttpNoResult;
    mProgressFraction.exchange(0.0);
    mNbBytes = 0;
    mStatus = 0;
    mPositionStream = nullptr;
    mRangeStart = -1;
    mRangeTotal = -1;
    StopWatchdog();
    ReleaseSocket();
    mDeadlinePassed = false;
    mTooSlow = false;
    mReceived = 0;
    bool deadSocket = false;
    bool aborted = false;
    {
        std::lock_guard<std::mutex> lock(mAbortMutex);
        deadSocket = mShutDown;
        aborted = mAborted;
    }
    if (deadSocket)
        CloseSocket();
    if (aborted)
    {
        mConnected = false;
        mResult = kHttpConnectionFailed;
        CLog::Log("web", kLogWarning, "Request to ", StripUserInfo(url), " not sent: stopped");
        return;
    }

    std::string address = url;
    const bool https = StartsWithNoCase(address, "https://");
    if (!https && !StartsWithNoCase(address, "http://"))
        address = "http://" + address;

    const Poco::URI uri(address); // a rejected address reaches the caller

    std::vector<std::string> segments;
    uri.getPathSegments(segments);
    mFileExtension = segments.empty() ? std::string() : boost::filesystem::path(segments.back()).extension().string();

    try
    {
        // A body left unread (a paused download, a refused answer cut short) would be taken for the
        // next answer on a kept-alive connection.
        if (mResponseStream)
            CloseSocket();

        const std::uint16_t port = uri.getPort(); // the scheme's well-known port when none is given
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
        Poco::URI::encode(uri.getPath(), "?#;,", target);
        if (!uri.getRawQuery().empty())
            target += "?" + RequestQuery(uri.getRawQuery());
        if (target.empty())
            target = "/";
        CLog::Log("web", kLogInfo, "Request URI: ", target);

        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);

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

        for (const auto& field : headers)
            request.set(field.first, field.second);

        const std::int64_t start = mStartPosition.load();
        if (start >= 1)
            request.set("Range", "bytes=" + std::to_string(start) + "-");

        StartWatchdog();
        mSession->sendRequest(request);
        WatchSocket();
        Poco::Net::HTTPResponse response;
        std::istream& body = mSession->receiveResponse(response);
        mResponseStream = &body;
        if (body.fail() || body.bad())
        {
            StopWatchdog();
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

        // A copy: without the field, get() answers a reference to its temporary default.
        const std::string lengthText = response.get("Content-Length", "");
        std::int64_t length = lengthText.empty() ? -1 : Poco::NumberParser::parse64(lengthText);
        mContentLength.exchange(length);
        if (length == -1)
            CLog::Log("web", kLogWarning, "ContentLength not found in response of request ", target);
        if (mBodyLimit > 0 && length > mBodyLimit)
        {
            StopWatchdog();
            mConnected = false;
            CloseSocket();
            mResult = kHttpError;
            CLog::Log("web", kLogError, "Request ", target, " refused: Content-Length ", length, " is above ",
                      mBodyLimit, " bytes");
            return;
        }

        switch (mStatus)
        {
        case 200:
        case 201:
        case 202:
        case 206:
        case 302:
            mConnected = true;
            if (mStatus == 206 && response.has("Content-Range"))
            {
                // "bytes FIRST-LAST/TOTAL": another range than the one asked would be written at
                // the wrong place.
                const std::string range = response.get("Content-Range");
                unsigned long long first = 0;
                unsigned long long lastByte = 0;
                char total[32] = {0};
                if (std::sscanf(range.c_str(), "bytes %llu-%llu/%31s", &first, &lastByte, total) == 3)
                {
                    mRangeStart = static_cast<std::int64_t>(first);
                    try
                    {
                        if (std::string(total) != "*")
                            mRangeTotal = static_cast<std::int64_t>(Poco::NumberParser::parseUnsigned64(total));
                    }
                    catch (const Poco::Exception&)
                    {
                        mRangeTotal = -1;
                    }
                }
                if (mRangeStart != (start > 0 ? start : 0))
                {
                    CLog::Log("web", kLogError, "Bad response header: Content-Range: ", range, " (asked from ",
                              start > 0 ? start : 0, ")");
                    mConnected = false;
                }
            }
            if (mConnected && start > 0 && mStatus != 206)
            {
                // The whole file came instead of the asked range: its body starts at byte 0.
                mStartPosition.exchange(0);
                CLog::Log("web", kLogInfo, "Request ", target, " answered ", mStatus,
                          " to a range request: the whole file is read");
            }
            break;
        case 416: {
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
            StopWatchdog();
            if (mResponseStream)
                CloseSocket();
            else
                ReleaseSocket();
            mResult = kHttpError;
            CLog::Log("web", kLogError, "Request ", target, " failed,\n  response:\n", text.str());
        }

        if (response.has("Content-Disposition"))
        {
            const std::string extension = DispositionExtension(response.get("Content-Disposition"));
            if (!extension.empty())
                mFileExtension = extension;
        }

        if (mContentLength.load() != -1)
            mProgressFraction.exchange(static_cast<double>(mPosition.load()) /
                                       static_cast<double>(mStartPosition.load() + mContentLength.load()));
    }
    catch (const Poco::Exception& e)
    {
        StopWatchdog();
        CLog::Log("web", kLogError, "Error connecting to ", StripUserInfo(url), ": ", e.displayText());
        mConnected = false;
        CloseSocket();
        mResult = kHttpConnectionFailed;
    }
    catch (const std::exception& e)
    {
        StopWatchdog();
        CLog::Log("web", kLogError, "Error connecting to ", StripUserInfo(url), ": ", e.what());
        mConnected = false;
        CloseSocket();
        mResult = kHttpConnectionFailed;
    }
}

bool HttpClient::HasBytesToRead()
{
    if (!mResponseStream)
    {
        CLog::Log("download", kLogError, "HttpClient::HasBytesToRead no input stream");
        return false;
    }
    const std::int64_t length = mContentLength.load();
    bool aborted = false;
    {
        std::lock_guard<std::mutex> lock(mAbortMutex);
        aborted = mAborted;
    }
    // A socket shut down from this side looks like the end of a body of unknown length.
    if (aborted || mDeadlinePassed || mTooSlow)
    {
        StopWatchdog();
        CloseSocket();
        mResult = mDeadlinePassed ? kHttpConnectionFailed : kHttpInterrupted;
        CLog::Log("download", kLogWarning, "HttpClient::HasBytesToRead: ",
                  aborted ? "stopped" : (mDeadlinePassed ? "deadline passed" : "too slow"),
                  "\n[LOG] ## mNbBytes = ", mNbBytes, "\n[LOG] ## mResult = ", mResult);
        return false;
    }
    if (mBodyLimit > 0 && mNbBytes > mBodyLimit)
    {
        StopWatchdog();
        CloseSocket();
        mResult = kHttpError;
        CLog::Log("web", kLogError, "Answer refused: its body passed ", mBodyLimit, " bytes");
        return false;
    }
    if ((length != -1 && mNbBytes >= length) || (length == -1 && mResponseStream->eof()))
    {
        StopWatchdog();
        ReleaseSocket();
        CLog::Log("download", kLogInfo, "HttpClient::HasBytesToRead: Complete", "\n[LOG] ## mNbBytes = ", mNbBytes,
                  "\n[LOG] ## mContentLength = ", length, "\n[LOG] ## mPosition = ", mPosition.load(),
                  "\n[LOG] ## mStartPosition = ", mStartPosition.load());
        mResult = kHttpComplete;
        mResponseStream = nullptr;
        return false;
    }
    if (mResponseStream->good())
        return true;

    StopWatchdog();
    CloseSocket();
    mResult = (length != -1 && mPosition.load() < mStartPosition.load() + length) ? kHttpInterrupted : kHttpError;
    CLog::Log("download", kLogWarning, "HttpClient::HasBytesToRead: Error", "\n[LOG] ## mNbBytes = ", mNbBytes,
              "\n[LOG] ## mContentLength = ", length, "\n[LOG] ## mPosition = ", mPosition.load(),
              "\n[LOG] ## mStartPosition = ", mStartPosition.load(), "\n[LOG] ## mResult = ", mResult);
    return false;
}

std::int64_t HttpClient::ReadChunk(std::ostream& out)
{
    // Piece by piece: a slow server holds the caller for one arrival, not for a whole chunk.
    const auto started = std::chrono::steady_clock::now();
    std::int64_t n = 0;
    while (n < static_cast<std::int64_t>(kChunkSize))
    {
        if (n > 0 && std::chrono::steady_clock::now() - started >= kPieceTime)
            break;
        if (std::istream::traits_type::eq_int_type(mResponseStream->peek(), std::istream::traits_type::eof()))
            break;
        const std::streamsize got =
            mResponseStream->readsome(mBuffer + n, static_cast<std::streamsize>(kChunkSize) - n);
        if (got <= 0)
            break;
        n += got;
    }
    if (n <= 0)
        return n;
    out.write(mBuffer, n);
    if (out.fail() || out.bad())
    {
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
    mNbBytes += n;
    mReceived.fetch_add(n);
    return n;
}

} // namespace UpdateManager
} // namespace Velmora
