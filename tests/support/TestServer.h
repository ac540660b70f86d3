#pragma once

// A real HTTP/HTTPS server on 127.0.0.1 for tests (POCO HTTPServer on a free port).
//
// Quick use:
//   testsupport::TestServer server;                                  // plain HTTP, started
//   server.AddBody("/a.zip", "content");                               // in-memory body
//   server.AddFile("/big.dmg", "/path/on/disk");                       // streamed file
//   server.AddJson("/api/resources/soft/SKU/mac/latest?architecture=intel", R"({"resources":[]})");
//   std::string url = server.Url("/a.zip");                            // "http://127.0.0.1:PORT/a.zip"
//   ... run the client ...
//   auto requests = server.Requests();                                 // what arrived, with headers
//   EXPECT_EQ(requests[0].mUri, "/api/resources/...");                 // raw request target
//   EXPECT_EQ(requests[0].Header("X-Affinity"), "beta");               // case-insensitive look-up
//
// HTTPS: TestServer server(TestCA::Trusted().LocalhostCertificate());  // see TestCA.h for trust
//
// Routes. A request is answered by the first of: the route registered for its decoded path plus
// "?" and its query, the route registered for its decoded path alone, a file of the served folder
// (ServeFolder), else 404. Registered keys are decoded as well, so "/a%3Bb" and "/a;b" are the same
// key. Every answer of a route follows its RouteOptions:
//   - ranges: "Range: bytes=N-" or "bytes=N-M" gets 206 with "Content-Range: bytes N-M/size";
//     N at or past the end gets 416 with "Content-Range: bytes */size" (mSupportRanges false:
//     the Range field is ignored and the whole body is answered with mStatus);
//   - Basic auth (mUser non-empty): a request without those credentials gets 401;
//   - mStatus, mContentType, mContentDisposition and extra header fields (mHeaders, e.g.
//     "Location" for a 302) are sent as given; the body is sent with any status;
//   - faults (applied to the first mFaultTimes answers of the route, -1 for all; a faulted answer
//     always closes the connection afterwards, and says so with "Connection: close" unless
//     mUnannouncedClose):
//       mCloseAfterBytes    close the connection after that many body bytes;
//       mStallAfterBytes/mStallMs  stop sending for mStallMs after that many body bytes;
//       mNoContentLength    no Content-Length (body delimited by the connection's close);
//       mChunked            chunked transfer encoding (no Content-Length);
//       mContentLengthDelta Content-Length = real length + delta (a larger value: the body
//                           ends early with the close; a smaller value: the body is cut to the
//                           advertised length);
//       mBytesPerSecond     throttled sending (paced in small pieces).
//   hostile servers (faults as well):
//       mEndlessTail        after the body, this text again and again until the client leaves
//                           (no Content-Length);
//       mTrickleBytes/mTrickleIntervalMs  the body in pieces of that many bytes, that far apart;
//       mRangeShift         a 206 answers from the asked start plus the shift (Content-Range and
//                           body agree with each other, not with the request);
//       mRangeTotalDelta    the total of a 206's Content-Range is the size plus the delta;
//       mRangeEndShort      a 206 ends that many bytes before the end of the file (its
//                           Content-Range says so, its total is the size);
//       mByteAtATimeMs      the whole answer, status line and header fields included, is written
//                           one byte at a time, that many milliseconds apart.
//   - a gate (HoldBody) keeps an answer's body at a given byte until the test releases it: wait for
//     a state to be seen while the transfer is held, instead of hoping that a throttle is slow enough.
//
// Connection faults (TestServer(ConnectionFault)): listeners that never get as far as an HTTP
// answer, for clients that must give up on their own; BaseUrl() is an https:// address:
//   TestServer server(testsupport::ConnectionFault::kTricklingHandshake);   // one byte a second
//   client.SendRequest(server.Url("/a.zip"), {});                          // handshake never ends
//   server.WaitInsideHandshake(10000);       // e.g. before a stop from another thread
//   kPlainHttpListener: a plain-HTTP listener that an https:// address points at.
//
// Requests are recorded (all of them, answered or not) in arrival order; mClient tells
// connections apart (one client address and port per TCP connection).
//
// Thread safety: routes may be changed and requests read while the server runs.

#include "support/TestCA.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Poco {
class ThreadPool;
namespace Net {
class HTTPServer;
}
} // namespace Poco

namespace testsupport {

struct RouteOptions
{
    int mStatus = 200;
    std::string mContentType = "application/octet-stream";
    std::string mContentDisposition;                           // value of "Content-Disposition" when not empty
    std::vector<std::pair<std::string, std::string>> mHeaders; // extra answer fields
    bool mSupportRanges = true;
    std::string mUser; // Basic auth required when not empty
    std::string mPassword;

    std::int64_t mCloseAfterBytes = -1;
    std::int64_t mStallAfterBytes = -1;
    int mStallMs = 0;
    bool mNoContentLength = false;
    bool mChunked = false;
    std::int64_t mContentLengthDelta = 0;
    std::int64_t mBytesPerSecond = 0;
    int mFaultTimes = -1;

    std::string mEndlessTail;
    std::int64_t mTrickleBytes = 1;
    int mTrickleIntervalMs = 0;
    std::int64_t mRangeShift = 0;
    std::int64_t mRangeTotalDelta = 0;
    std::int64_t mRangeEndShort = 0;
    int mByteAtATimeMs = 0;
    // The close of a faulted answer comes unannounced: the header claims a connection kept alive.
    bool mUnannouncedClose = false;

    bool HasHostileFaults() const
    {
        return !mEndlessTail.empty() || mTrickleIntervalMs > 0 || mRangeShift != 0 || mRangeTotalDelta != 0 ||
               mRangeEndShort > 0 || mByteAtATimeMs > 0;
    }

    bool HasFaults() const
    {
        return mCloseAfterBytes >= 0 || mStallAfterBytes >= 0 || mNoContentLength || mChunked ||
               mContentLengthDelta != 0 || mBytesPerSecond > 0 || HasHostileFaults();
    }
};

// Listeners that never get as far as an HTTP answer.
enum class ConnectionFault
{
    // Every connection gets a TLS record header that announces a 16 KiB handshake record, then one
    // byte of that record every interval: the handshake never ends, yet bytes keep coming, so no
    // receive time-out of the client fires.
    kTricklingHandshake,
    // Plain HTTP as an https:// address finds it: the listener reads the request header up to its
    // blank line, which a TLS hello never holds, so it answers nothing until the client leaves
    // (a header that does end gets 400).
    kPlainHttpListener,
};

// Every connection fault, for tests that run against each, and its name for a trace.
constexpr ConnectionFault kConnectionFaults[] = {ConnectionFault::kTricklingHandshake,
                                                 ConnectionFault::kPlainHttpListener};
const char* ConnectionFaultName(ConnectionFault fault);

struct RecordedRequest
{
    std::string mMethod;
    std::string mUri;   // the request target exactly as received (still percent-encoded)
    std::string mPath;  // its path, decoded
    std::string mQuery; // its query as received, without "?"
    std::vector<std::pair<std::string, std::string>> mHeaders; // in received order
    std::string mClient;                                       // client address:port, one per connection

    // Value of the first field of that name (case-insensitive); empty when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

class TestServer
{
public:
    // Plain HTTP on 127.0.0.1 and a free port; started at once.
    TestServer();
    // HTTPS with that server certificate and key; started at once. A maxProtocolVersion other
    // than 0 (an OpenSSL version constant such as TLS1_1_VERSION) caps the server's TLS version
    // and lowers its own security level so that it can offer that version at all.
    explicit TestServer(const TestCA::Certificate& certificate, int maxProtocolVersion = 0);
    // A connection fault on 127.0.0.1 and a free port, started at once; intervalMs paces a trickle.
    // Routes and requests stay empty: no HTTP request is ever read.
    explicit TestServer(ConnectionFault fault, int intervalMs = 1000);
    ~TestServer(); // Stop()
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t Port() const { return mPort; }
    bool IsTls() const { return mTls; }
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" (no trailing "/").
    std::string BaseUrl() const;
    // With host "localhost" instead of 127.0.0.1.
    std::string LocalhostBaseUrl() const;
    // BaseUrl() + pathAndQuery (which begins with "/").
    std::string Url(const std::string& pathAndQuery) const;

    void AddRoute(const std::string& pathAndQuery, const std::string& body, const RouteOptions& options = {});
    void AddBody(const std::string& pathAndQuery, const std::string& body, const RouteOptions& options = {})
    {
        AddRoute(pathAndQuery, body, options);
    }
    // The file is read when a request comes, so it may change between requests.
    void AddFile(const std::string& pathAndQuery, const std::string& filePath, const RouteOptions& options = {});
    // Content type "application/json".
    void AddJson(const std::string& pathAndQuery, const std::string& json, int status = 200);
    // Replaces the options of a registered route (false when there is none).
    bool SetOptions(const std::string& pathAndQuery, const RouteOptions& options);
    void RemoveRoute(const std::string& pathAndQuery);
    void ClearRoutes();
    // Files below the folder answer the paths that no route takes ("/sub/f.zip" is folder/sub/f.zip).
    void ServeFolder(const std::string& folder, const RouteOptions& options = {});

    std::vector<RecordedRequest> Requests() const;
    std::size_t RequestCount() const;
    // HTTPS: the server name (SNI) each TLS handshake asked for, in order; "" when it sent none.
    std::vector<std::string> ServerNames() const;
    // Requests whose decoded path is that one.
    std::vector<RecordedRequest> RequestsFor(const std::string& path) const;
    // Distinct connections among the recorded requests.
    std::size_t ConnectionCount() const;
    void ClearRequests();
    // Waits until at least count requests arrived; false after timeoutMs.
    bool WaitForRequests(std::size_t count, int timeoutMs) const;
    // Called with every request as it is recorded (e.g. to print a request log); may be empty.
    void SetRequestObserver(std::function<void(const RecordedRequest&)> observer);

    // ---- connection faults ----
    // Connections the fault listener took.
    std::size_t FaultConnections() const;
    // Waits until a client is inside its TLS handshake: the trickle has sent it the record header
    // and a byte of the record, the plain-HTTP listener has received its hello; false after timeoutMs.
    bool WaitInsideHandshake(int timeoutMs) const;

    // Stops accepting, ends open connections and stalled answers, waits for the handler threads.
    void Stop();

    // ---- gate: holds bodies until the test lets them go ----
    // Every answer for the decoded path (the files of ServeFolder included) sends its header and
    // the first afterBytes body bytes, then waits at the gate until ReleaseBody, until the file
    // releaseFile exists (when not empty: a release from a script), or until the server stops.
    // Ranged answers count from the first byte they send. Holding a path again closes its gate.
    // With keepAliveMs, a held answer lets one more byte through every keepAliveMs, so that a
    // client's read time-out does not end the hold while a slow test looks at it.
    void HoldBody(const std::string& path, std::int64_t afterBytes = 0, const std::string& releaseFile = "",
                  int keepAliveMs = 0);
    void ReleaseBody(const std::string& path);
    // Answers of the path waiting at its gate now; WaitUntilHeld waits for at least count of them.
    std::size_t HeldAnswers(const std::string& path) const;
    bool WaitUntilHeld(const std::string& path, std::size_t count, int timeoutMs) const;

    struct Route;
    struct Impl;

private:
    void Start(const TestCA::Certificate* certificate, int maxProtocolVersion);
    void StartFault(ConnectionFault fault, int intervalMs);

    std::unique_ptr<Impl> mImpl;
    std::uint16_t mPort = 0;
    bool mTls = false;
};

// A started server: HTTPS with TestCA::Trusted()'s localhost certificate when tls, else plain HTTP.
std::unique_ptr<TestServer> MakeTestServer(bool tls);

// A loopback port that was free a moment ago and has no listener now (a connection is refused).
std::uint16_t ClosedLoopbackPort();

} // namespace testsupport
