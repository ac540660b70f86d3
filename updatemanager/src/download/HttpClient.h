#pragma once

// StripUserInfo, which the callers of the client use for their own lines.
#include "updatemanager/src/download/AddressRules.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace Poco {
class URI;
namespace Net {
class HTTPClientSession;
class HTTPRequest;
class HTTPResponse;
} // namespace Net
} // namespace Poco

namespace Velmora {
namespace UpdateManager {

class ChunkedBody;

// Outcome of an HttpClient request: 0 no outcome yet, 1 complete, 3 error, 4 interrupted,
// 5 connection failed (2 is not used).
enum HttpResult : int
{
    kHttpNoResult = 0,
    kHttpComplete = 1,
    kHttpError = 3,
    kHttpInterrupted = 4,
    kHttpConnectionFailed = 5,
};

// One HTTP or HTTPS GET at a time over a session kept open between requests to the same scheme,
// host and port. Calling order: SetStartPosition (optional, it stays), SendRequest, then while
// IsConnected: HasBytesToRead / ReadChunk alternately until HasBytesToRead answers false, then
// GetResult. Used by one thread at a time.
class HttpClient
{
public:
    static constexpr std::size_t kChunkSize = 8192;
    // At most this much of a refused answer's body is read for the log.
    static constexpr std::size_t kMaxLoggedBody = 64 * 1024;

    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the GET and judges the answer's header. An address that POCO's URI parser rejects
    // raises its exception; every other failure ends in kHttpConnectionFailed or kHttpError.
    void SendRequest(const std::string& inUrl, const std::map<std::string, std::string>& inHeaders);
    bool HasBytesToRead();
    // Reads at most 8192 body bytes into the stream; once a byte has come it gathers for 100 ms at
    // most, so a slow server holds the caller for one arrival, not for a whole chunk. Answers the
    // number read (0 or less: none).
    std::int64_t ReadChunk(std::ostream& ioOut);

    // Any thread: ends the request in progress at once (its socket is shut down) and every later
    // one until ResetAbort.
    void Abort();
    void ResetAbort();
    // Drops the answer being read and its connection (the next request opens a new one).
    void CloseConnection();

    // A body longer than this (0: no limit) is refused, at the header when its Content-Length
    // says so, else as soon as it passes the limit; the result is then kHttpError.
    void SetBodyLimit(std::int64_t inLimit) { mBodyLimit = inLimit; }
    // Time from the send to the end of the body (zero: none); past it the request fails with kHttpConnectionFailed.
    void SetDeadline(std::chrono::milliseconds inDeadline) { mDeadline = inDeadline; }
    // Less than inFloorBytes of body in any such window (zero window: no floor) ends the request as
    // interrupted, even while a read is still waiting: a server can trickle a header or the inside
    // of a TLS record, and no read would return to see it.
    void SetProgressFloor(std::chrono::milliseconds inWindow, std::int64_t inFloorBytes)
    {
        mFloorWindow = inWindow;
        mFloorBytes = inFloorBytes;
    }

    void SetStartPosition(std::int64_t inPosition) { mStartPosition.exchange(inPosition); }
    bool IsConnected() const { return mConnected; }
    double GetProgress() const { return mProgressFraction.load(); }
    // Start position + Content-Length (one less than the start when the length is unknown).
    std::int64_t GetTotalLength() const { return mStartPosition.load() + mContentLength.load(); }
    std::int64_t GetPosition() const { return mPosition.load(); }
    HttpResult GetResult() const { return mResult; }
    std::string GetExtension() const { return mFileExtension; }

    // The answer's Content-Length; -1 when unknown.
    std::int64_t GetContentLength() const { return mContentLength.load(); }
    // The first byte the body starts at: the requested start, or 0 when the server answered a
    // range request with the whole file (a status other than 206).
    std::int64_t GetStartPosition() const { return mStartPosition.load(); }
    // First byte of a 206 answer's Content-Range; -1 when there is none or it cannot be read.
    std::int64_t GetRangeStart() const { return mRangeStart; }
    // Complete size given by a 206 answer's Content-Range; -1 when unknown.
    std::int64_t GetRangeTotal() const { return mRangeTotal; }
    // HTTP status of the last answer; 0 when none was received.
    int GetStatus() const { return mStatus; }
    // For tests: the session object in use (changes when a new session is opened).
    const Poco::Net::HTTPClientSession* GetSession() const { return mSession.get(); }

private:
    // The steps of SendRequest, in their order.
    bool ResetForRequest(const std::string& inUrl);
    void OpenSession(const Poco::URI& inUri, bool inHttps);
    bool Send(Poco::Net::HTTPRequest& ioRequest, Poco::Net::HTTPResponse& outResponse);
    bool JudgeLength(const Poco::Net::HTTPResponse& inResponse, const std::string& inTarget);
    void JudgeStatus(const Poco::Net::HTTPResponse& inResponse, const std::string& inTarget, std::int64_t inStart);
    void JudgeContentRange(const std::string& inRange, std::int64_t inStart);
    void JudgeUnsatisfiableRange(const Poco::Net::HTTPResponse& inResponse, std::int64_t inStart);
    // Reads what little of a refused answer's body fits in the log, then drops the connection.
    void DrainRefusedBody(const Poco::Net::HTTPResponse& inResponse, const std::string& inTarget);
    // A body that ended by its framing, or as the connection ended, is whole unless its last
    // chunk is missing or it is a range that ends before the file does.
    bool IsBodyWhole() const;
    bool RangeEndsBeforeTotal() const;
    // The result of a body that is not whole: a break (resumed) or an error.
    HttpResult BrokenBodyResult(std::int64_t inLength) const;
    void EndRequest(HttpResult inResult);
    void FailConnection(const std::string& inUrl, const std::string& inWhat);

    void CloseSocket();
    // The socket of the request being sent (a kept one, or a new one before it connects) becomes
    // the one Abort and the watchdog shut down. Raises when the request has already been ended.
    void WatchConnection(int inFd);
    void ReleaseSocket();
    void StartWatchdog();
    void StopWatchdog();
    void ShutDownWatchedSocket();

    std::unique_ptr<Poco::Net::HTTPClientSession> mSession;
    std::istream* mResponseStream = nullptr;
    // The body of a chunked answer, read off the session by its framing; null for other answers.
    std::unique_ptr<ChunkedBody> mChunkedBody;
    // The last body ended by its own framing: the connection stands at the next answer.
    bool mConnectionReusable = true;
    char mBuffer[kChunkSize];
    std::int64_t mNbBytes = 0;
    std::atomic<double> mProgressFraction{0.0};
    std::atomic<std::int64_t> mPosition{0};
    HttpResult mResult = kHttpNoResult;
    bool mConnected = false;
    std::atomic<std::int64_t> mContentLength{0};
    std::atomic<std::int64_t> mStartPosition{0};
    std::string mFileExtension;
    int mStatus = 0;
    // The stream the last chunk went to; its put position is asked once, then counted.
    std::ostream* mPositionStream = nullptr;
    std::int64_t mRangeStart = -1;
    std::int64_t mRangeLast = -1;
    std::int64_t mRangeTotal = -1;
    std::int64_t mBodyLimit = 0;
    std::chrono::milliseconds mDeadline{0};
    std::chrono::milliseconds mFloorWindow{0};
    std::int64_t mFloorBytes = 0;
    // Body bytes of the request in progress, for the watchdog.
    std::atomic<std::int64_t> mReceived{0};

    // Abort may come from another thread: it shuts down a duplicate of the socket's descriptor,
    // which stays valid whatever the session does with its own.
    std::mutex mAbortMutex;
    bool mAborted = false;
    bool mShutDown = false;
    int mWatchedFd = -1;

    std::mutex mWatchdogMutex;
    std::condition_variable mWatchdogWake;
    bool mWatchdogCancel = false;
    std::atomic<bool> mDeadlinePassed{false};
    std::atomic<bool> mTooSlow{false};
    std::thread mWatchdog;
};

} // namespace UpdateManager
} // namespace Velmora
