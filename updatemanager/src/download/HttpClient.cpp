#include "updatemanager/src/download/HttpClient.h"

#include "updatemanager/src/download/AddressRules.h"
#include "updatemanager/src/download/ChunkedBody.h"
#include "updatemanager/src/download/WatchedSessions.h"

#include "basictools/Log.h"
#include "basictools/StringTools.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <utility>

namespace Velmora {
namespace UpdateManager {

namespace {

const char* const kCategory = "web";
// What happens to a body as it is read shows among the downloader's lines.
const char* const kBodyCategory = "download";

const Poco::Timespan kTimeout(10, 0); // connect, send and receive
// A chunk gathers what arrives for this long at most once it holds a byte.
constexpr std::chrono::milliseconds kPieceTime{100};

bool StartsWithNoCase(const std::string& inText, const std::string& inPrefix)
{
    return inText.size() >= inPrefix.size() && Poco::icompare(inText.substr(0, inPrefix.size()), inPrefix) == 0;
}

void SetTimeouts(Poco::Net::HTTPClientSession& ioSession)
{
    ioSession.setTimeout(kTimeout, kTimeout, kTimeout);
    // Consecutive files from one server share one connection.
    ioSession.setKeepAlive(true);
}

// A header field that can travel as one line: a name of visible characters without ":", a value
// without control characters (a line break in it would start another field, or the body).
bool IsSendableField(const std::string& inName, const std::string& inValue)
{
    if (inName.empty() || inName.find(':') != std::string::npos)
        return false;
    for (const unsigned char c : inName)
    {
        if (c <= 0x20 || c >= 0x7F)
            return false;
    }
    return !HasControlCharacter(inValue, true);
}

// The part of the total done; an empty answer (a total of 0) has none to do, and 0 / 0 is no
// number that a progress bar could show.
double ProgressFraction(std::int64_t inPosition, std::int64_t inTotal)
{
    if (inTotal <= 0)
        return 0.0;
    return static_cast<double>(inPosition) / static_cast<double>(inTotal);
}

// Basic credentials from the address's user information, when it holds any.
void Authenticate(const Poco::URI& inUri, Poco::Net::HTTPRequest& ioRequest)
{
    if (inUri.getUserInfo().empty())
        return;
    const std::string& userInfo = inUri.getUserInfo();
    const std::string::size_type colon = userInfo.find(':');
    // The address holds them percent-encoded (a ":" or "@" in a password must be).
    std::string user;
    std::string password;
    Poco::URI::decode(userInfo.substr(0, colon), user);
    if (colon != std::string::npos)
        Poco::URI::decode(userInfo.substr(colon + 1), password);
    Poco::Net::HTTPBasicCredentials(user, password).authenticate(ioRequest);
    CLog::Log(kCategory, kLogDebug, "Authenticate with ", TextForLog(user, user.size()));
}

} // namespace

HttpClient::HttpClient()
    : mSession(std::make_unique<WatchedHttpSession>("", 0, [this](int inFd) { WatchConnection(inFd); }))
{
    SetTimeouts(*mSession);
}

HttpClient::~HttpClient()
{
    StopWatchdog();
    ReleaseSocket();
    mResponseStream = nullptr;
    mChunkedBody.reset();
    mFileExtension.clear();
    mSession.reset();
}

void HttpClient::CloseSocket()
{
    ReleaseSocket();
    mResponseStream = nullptr;
    mConnectionReusable = false;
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

void HttpClient::WatchConnection(int inFd)
{
    std::lock_guard<std::mutex> lock(mAbortMutex);
    if (mWatchedFd >= 0)
        ::close(mWatchedFd);
    mWatchedFd = inFd >= 0 ? ::fcntl(inFd, F_DUPFD_CLOEXEC, 0) : -1;
    // A stop, the deadline or the floor came before this socket was watched. Shut down before its
    // connect, a socket still connects but can neither send nor receive.
    if (mAborted || mDeadlinePassed || mTooSlow)
    {
        if (mWatchedFd >= 0)
        {
            ::shutdown(mWatchedFd, SHUT_RDWR);
            mShutDown = true;
        }
        throw Poco::Net::NetException("request ended before its connection was made");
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
                CLog::Log(kCategory, kLogError, "Request abandoned: no complete answer within ", limit.count(), " ms");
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
                    CLog::Log(kBodyCategory, kLogWarning, "Download too slow: ", received - windowReceived,
                              " bytes in ", window.count(), " ms");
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

void HttpClient::SendRequest(const std::string& inUrl, const std::map<std::string, std::string>& inHeaders)
{
    if (!ResetForRequest(inUrl))
        return;

    std::string address = inUrl;
    const bool https = StartsWithNoCase(address, "https://");
    // "//host/x" names its host as "http://host/x" does.
    if (!https && !StartsWithNoCase(address, "http://"))
        address = (address.compare(0, 2, "//") == 0 ? "http:" : "http://") + address;
    const Poco::URI uri(address); // a rejected address reaches the caller
    mFileExtension = PathExtension(uri);

    try
    {
        OpenSession(uri, https);
        const std::string target = RequestTarget(address, uri);
        // A password with a "/" ends up in the path as the parser reads it.
        const std::string shownTarget = StripUserInfo(target);
        CLog::Log(kCategory, kLogInfo, "Request URI: ", shownTarget);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
        Authenticate(uri, request);
        for (const auto& field : inHeaders)
        {
            if (!IsSendableField(field.first, field.second))
            {
                CLog::Log(kCategory, kLogWarning, "Request header ", field.first,
                          " not sent: its name or value would break the request");
                continue;
            }
            request.set(field.first, field.second);
        }
        const std::int64_t start = mStartPosition.load();
        if (start >= 1)
            request.set("Range", "bytes=" + std::to_string(start) + "-");

        Poco::Net::HTTPResponse response;
        if (!Send(request, response) || !JudgeLength(response, shownTarget))
            return;
        JudgeStatus(response, shownTarget, start);
        if (!mConnected)
            DrainRefusedBody(response, shownTarget);
        if (response.has("Content-Disposition"))
        {
            const std::string extension = DispositionExtension(response.get("Content-Disposition"));
            if (!extension.empty())
                mFileExtension = extension;
        }
        if (mContentLength.load() != -1)
            mProgressFraction.exchange(
                ProgressFraction(mPosition.load(), mStartPosition.load() + mContentLength.load()));
    }
    catch (const Poco::Exception& e)
    {
        FailConnection(inUrl, e.displayText());
    }
    catch (const std::exception& e)
    {
        FailConnection(inUrl, e.what());
    }
}

bool HttpClient::ResetForRequest(const std::string& inUrl)
{
    mResult = kHttpNoResult;
    mProgressFraction.exchange(0.0);
    mNbBytes = 0;
    mStatus = 0;
    mPositionStream = nullptr;
    mRangeStart = -1;
    mRangeLast = -1;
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
    if (!aborted)
        return true;
    mConnected = false;
    mResult = kHttpConnectionFailed;
    CLog::Log(kCategory, kLogWarning, "Request to ", StripUserInfo(inUrl), " not sent: stopped");
    return false;
}

void HttpClient::OpenSession(const Poco::URI& inUri, bool inHttps)
{
    // A body left unread (a paused download, a refused answer cut short) would be taken for the
    // next answer on a kept-alive connection; after a body that ended otherwise than by its own
    // framing (a break, a connection's close) the connection is dead or lost its place.
    if (mResponseStream || !mConnectionReusable)
        CloseSocket();
    mConnectionReusable = false;

    const std::uint16_t port = inUri.getPort(); // the scheme's well-known port when none is given
    const bool sessionIsHttps = dynamic_cast<Poco::Net::HTTPSClientSession*>(mSession.get()) != nullptr;
    if (mSession && sessionIsHttps == inHttps && mSession->getHost() == inUri.getHost() && mSession->getPort() == port)
        return;
    mResponseStream = nullptr;
    mSession.reset();
    ConnectionWatch watch = [this](int inFd) { WatchConnection(inFd); };
    if (inHttps)
        mSession = std::make_unique<WatchedHttpsSession>(inUri.getHost(), port, std::move(watch));
    else
        mSession = std::make_unique<WatchedHttpSession>(inUri.getHost(), port, std::move(watch));
    SetTimeouts(*mSession);
}

bool HttpClient::Send(Poco::Net::HTTPRequest& ioRequest, Poco::Net::HTTPResponse& outResponse)
{
    StartWatchdog();
    // A kept connection is watched as it stands; a new one from before its connect (the sessions').
    if (mSession->connected())
        WatchConnection(static_cast<int>(mSession->socket().impl()->sockfd()));
    mResponseStream = nullptr;
    mChunkedBody.reset();
    mSession->sendRequest(ioRequest);
    std::istream& body = mSession->receiveResponse(outResponse);
    mResponseStream = &body;
    if (body.fail() || body.bad())
    {
        EndRequest(kHttpConnectionFailed);
        CLog::Log(kCategory, kLogError, "Connection failed.");
        return false;
    }
    if (outResponse.getChunkedTransferEncoding())
    {
        // Read by its framing: only then does a body cut before its last chunk show.
        mChunkedBody = std::make_unique<ChunkedBody>(dynamic_cast<ConnectionBytes&>(*mSession));
        mResponseStream = mChunkedBody.get();
    }
    mStatus = outResponse.getStatus();

    if (CLog::GetInstance()->IsEnabled(kCategory, kLogDebug))
    {
        std::ostringstream header;
        outResponse.write(header);
        CLog::Log(kCategory, kLogDebug, "Response Header: ", TextForLog(header.str(), kMaxLoggedBody));
    }
    return true;
}

bool HttpClient::JudgeLength(const Poco::Net::HTTPResponse& inResponse, const std::string& inTarget)
{
    // A copy: without the field, get() answers a reference to its temporary default.
    const std::string lengthText = inResponse.get("Content-Length", "");
    // A chunked body ends where its chunks say: a Content-Length beside it is overridden.
    std::int64_t length = -1;
    if (!lengthText.empty() && !inResponse.getChunkedTransferEncoding())
    {
        length = Poco::NumberParser::parse64(lengthText); // raises for a text that is no number
        // No file has a negative size; -1 would pass for an unknown length.
        if (length < 0 || lengthText.find('-') != std::string::npos)
            throw Poco::SyntaxException("Content-Length is no number of bytes", TextForLog(lengthText, 64));
    }
    mContentLength.exchange(length);
    if (length == -1)
        CLog::Log(kCategory, kLogWarning, "ContentLength not found in response of request ", inTarget);
    if (mBodyLimit <= 0 || length <= mBodyLimit)
        return true;
    EndRequest(kHttpError);
    CLog::Log(kCategory, kLogError, "Request ", inTarget, " refused: Content-Length ", length, " is above ", mBodyLimit,
              " bytes");
    return false;
}

void HttpClient::JudgeStatus(const Poco::Net::HTTPResponse& inResponse, const std::string& inTarget,
                             std::int64_t inStart)
{
    switch (mStatus)
    {
    case 200:
    case 201:
    case 202:
    case 206:
        mConnected = true;
        if (mStatus == 206)
            JudgeContentRange(inResponse.get("Content-Range", ""), inStart);
        if (mConnected && inStart > 0 && mStatus != 206)
        {
            // The whole file came instead of the asked range: its body starts at byte 0.
            mStartPosition.exchange(0);
            CLog::Log(kCategory, kLogInfo, "Request ", inTarget, " answered ", mStatus,
                      " to a range request: the whole file is read");
        }
        break;
    case 416:
        JudgeUnsatisfiableRange(inResponse, inStart);
        break;
    default:
        // A redirect as well: it is not followed, and its page is not the file.
        mConnected = false;
        break;
    }
}

void HttpClient::JudgeContentRange(const std::string& inRange, std::int64_t inStart)
{
    // "bytes FIRST-LAST/TOTAL": another range than the one asked would be written at the wrong place,
    // and so would a body that does not say which range it is. Without a range asked, a part of
    // the file is no answer: it would pass for the whole.
    if (inRange.empty())
    {
        CLog::Log(kCategory, kLogError, "Bad response header: no Content-Range in a 206 answer (asked from ",
                  inStart > 0 ? inStart : 0, ")");
        mConnected = false;
        return;
    }
    unsigned long long first = 0;
    unsigned long long lastByte = 0;
    char total[32] = {0};
    if (std::sscanf(inRange.c_str(), "bytes %llu-%llu/%31s", &first, &lastByte, total) == 3)
    {
        mRangeStart = static_cast<std::int64_t>(first);
        mRangeLast = static_cast<std::int64_t>(lastByte);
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
    if (inStart <= 0)
    {
        CLog::Log(kCategory, kLogError, "Bad response header: Content-Range: ", TextForLog(inRange, 256),
                  " in the answer to a request without a range");
        mConnected = false;
    }
    else if (mRangeStart != inStart)
    {
        CLog::Log(kCategory, kLogError, "Bad response header: Content-Range: ", TextForLog(inRange, 256),
                  " (asked from ", inStart, ")");
        mConnected = false;
    }
}

void HttpClient::JudgeUnsatisfiableRange(const Poco::Net::HTTPResponse& inResponse, std::int64_t inStart)
{
    mConnected = false;
    const std::int64_t length = mContentLength.load();
    const std::string& range = inResponse.get("Content-Range"); // raises when absent
    const std::string::size_type slash = range.rfind('/');
    if (slash == std::string::npos)
        return;
    try
    {
        const Poco::UInt64 total = Poco::NumberParser::parseUnsigned64(range.substr(slash + 1));
        mContentLength.exchange(static_cast<std::int64_t>(total) - inStart);
        mConnected = mContentLength.load() == 0;
        // The file is complete; a body sent with the 416 must not be left on the line.
        if (mConnected && length != 0)
            mSession->reset();
    }
    catch (...)
    {
        CLog::Log(kCategory, kLogError, "Bad response header: Content-Range: ", TextForLog(range, 256));
        mResult = kHttpError;
    }
}

void HttpClient::DrainRefusedBody(const Poco::Net::HTTPResponse& inResponse, const std::string& inTarget)
{
    std::ostringstream text;
    inResponse.write(text);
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
    CLog::Log(kCategory, kLogError, "Request ", inTarget, " failed,\n  response:\n",
              TextForLog(text.str(), 2 * kMaxLoggedBody));
}

void HttpClient::EndRequest(HttpResult inResult)
{
    CloseConnection();
    mResult = inResult;
}

void HttpClient::FailConnection(const std::string& inUrl, const std::string& inWhat)
{
    StopWatchdog();
    CLog::Log(kCategory, kLogError, "Error connecting to ", StripUserInfo(inUrl), ": ", TextForLog(inWhat, 4096));
    EndRequest(kHttpConnectionFailed);
}

bool HttpClient::HasBytesToRead()
{
    if (!mResponseStream)
    {
        CLog::Log(kBodyCategory, kLogError, "HttpClient::HasBytesToRead no input stream");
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
        CLog::Log(kBodyCategory, kLogWarning, "HttpClient::HasBytesToRead: ",
                  aborted ? "stopped" : (mDeadlinePassed ? "deadline passed" : "too slow"),
                  "\n[LOG] ## mNbBytes = ", mNbBytes, "\n[LOG] ## mResult = ", mResult);
        return false;
    }
    if (mBodyLimit > 0 && mNbBytes > mBodyLimit)
    {
        StopWatchdog();
        CloseSocket();
        mResult = kHttpError;
        CLog::Log(kCategory, kLogError, "Answer refused: its body passed ", mBodyLimit, " bytes");
        return false;
    }
    const bool ended = (length != -1 && mNbBytes >= length) || (length == -1 && mResponseStream->eof());
    if (ended && IsBodyWhole())
    {
        StopWatchdog();
        ReleaseSocket();
        // Only a body that its framing ended leaves the connection at the start of the next answer.
        mConnectionReusable = length != -1 || mChunkedBody;
        CLog::Log(kBodyCategory, kLogInfo, "HttpClient::HasBytesToRead: Complete", "\n[LOG] ## mNbBytes = ", mNbBytes,
                  "\n[LOG] ## mContentLength = ", length, "\n[LOG] ## mPosition = ", mPosition.load(),
                  "\n[LOG] ## mStartPosition = ", mStartPosition.load());
        mResult = kHttpComplete;
        mResponseStream = nullptr;
        return false;
    }
    if (!ended && mResponseStream->good())
        return true;

    StopWatchdog();
    CloseSocket();
    mResult = BrokenBodyResult(length);
    CLog::Log(kBodyCategory, kLogWarning, "HttpClient::HasBytesToRead: Error", "\n[LOG] ## mNbBytes = ", mNbBytes,
              "\n[LOG] ## mContentLength = ", length, "\n[LOG] ## mPosition = ", mPosition.load(),
              "\n[LOG] ## mStartPosition = ", mStartPosition.load(), "\n[LOG] ## mResult = ", mResult);
    return false;
}

bool HttpClient::IsBodyWhole() const
{
    if (mChunkedBody && mChunkedBody->GetEnd() != ChunkedBody::End::kWhole)
        return false;
    return !RangeEndsBeforeTotal();
}

bool HttpClient::RangeEndsBeforeTotal() const
{
    return mConnected && mStatus == 206 && mRangeLast != -1 && mRangeTotal != -1 && mRangeLast + 1 < mRangeTotal;
}

HttpResult HttpClient::BrokenBodyResult(std::int64_t inLength) const
{
    // A break is resumed; a body that is not even framed is an error.
    if (mChunkedBody)
        return mChunkedBody->GetEnd() == ChunkedBody::End::kMalformed ? kHttpError : kHttpInterrupted;
    if (inLength != -1 && mPosition.load() < mStartPosition.load() + inLength)
        return kHttpInterrupted;
    if (RangeEndsBeforeTotal())
    {
        CLog::Log(kBodyCategory, kLogWarning, "HttpClient::HasBytesToRead: the range ends at byte ", mRangeLast, " of ",
                  mRangeTotal);
        return kHttpInterrupted;
    }
    return kHttpError;
}

std::int64_t HttpClient::ReadChunk(std::ostream& ioOut)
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
    ioOut.write(mBuffer, n);
    if (ioOut.fail() || ioOut.bad())
    {
        mPosition.exchange(-1);
        mPositionStream = nullptr;
    }
    else if (mPositionStream != &ioOut)
    {
        // Asking a file stream for its position costs a system call: ask once per request.
        mPosition.exchange(static_cast<std::int64_t>(ioOut.tellp()));
        mPositionStream = &ioOut;
    }
    else
    {
        mPosition.fetch_add(n);
    }
    const std::int64_t length = mContentLength.load();
    if (length != -1)
        mProgressFraction.exchange(ProgressFraction(mPosition.load(), mStartPosition.load() + length));
    mNbBytes += n;
    mReceived.fetch_add(n);
    return n;
}

} // namespace UpdateManager
} // namespace Velmora
