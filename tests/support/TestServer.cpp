/*
 * Runs a loopback HTTP or HTTPS server for tests. Routes are keyed by decoded path (with or
 * without query), or a served folder is used, and answers come from memory or from a file. Handle
 * records each request through Admit, which picks a snapshot of the route and decides whether its
 * faults apply. It then checks Basic credentials, picks a range, writes headers and sends the
 * body, paced and cut by the faults and by the gates of HoldBody. A server built with a
 * ConnectionFault runs its own listener and threads instead of the HTTP server. All shared state
 * sits in Impl under mMutex; mStopping ends every waiting loop and Stop joins the threads.
 */
#include "support/TestServer.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/String.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>

#include <boost/filesystem.hpp>

#include <openssl/ssl.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <set>
#include <stdexcept>
#include <thread>

namespace fs = boost::filesystem;
using Poco::Net::HTTPResponse;

namespace testsupport {

// Returns the first field whose name matches case-insensitively. An absent header and an empty one
// both give an empty string; HasHeader tells them apart.
std::string RecordedRequest::Header(const std::string& name) const
{
    for (const auto& field : mHeaders)
    {
        if (Poco::icompare(field.first, name) == 0)
            return field.second;
    }
    return std::string();
}

bool RecordedRequest::HasHeader(const std::string& name) const
{
    for (const auto& field : mHeaders)
    {
        if (Poco::icompare(field.first, name) == 0)
            return true;
    }
    return false;
}

// Handle answers from a copy of the route made in Admit, so later SetOptions or RemoveRoute calls
// leave an answer already under way unchanged.
struct TestServer::Route
{
    std::string mBody;
    std::string mFilePath; // streamed from disk when not empty
    RouteOptions mOptions;
    // Faulted answers still to give: a negative count faults every answer, zero faults none.
    // StoreRoute and SetOptions set it from mFaultTimes.
    int mFaultsLeft = -1;
};

namespace {

// Percent-decodes only the path and keeps the query as sent, so "/a%20b?x=%20" becomes "/a
// b?x=%20". A path that fails to decode is kept raw. Route keys, request paths and gate keys all
// pass through here, so lookups agree however the client encodes the path.
std::string DecodeKey(const std::string& pathAndQuery)
{
    const std::string::size_type q = pathAndQuery.find('?');
    std::string path = pathAndQuery.substr(0, q);
    std::string decoded;
    try
    {
        Poco::URI::decode(path, decoded);
    }
    catch (const Poco::Exception&)
    {
        decoded = path;
    }
    if (q != std::string::npos)
        decoded += pathAndQuery.substr(q);
    return decoded;
}

class BodySink;
struct BodySource;
struct Pacing;

} // namespace

// Shared by POCO's handler threads, the fault threads and the test thread; every field marked
// "under mMutex" must only be touched with the lock held.
struct TestServer::Impl
{
    mutable std::mutex mMutex;
    mutable std::condition_variable mRequestArrived;
    std::map<std::string, std::shared_ptr<Route>> mRoutes;
    std::string mFolder;
    RouteOptions mFolderOptions;
    int mFolderFaultsLeft = -1;
    std::vector<RecordedRequest> mRequests;
    std::vector<std::string> mServerNames; // of the TLS handshakes, "" for none
    std::function<void(const RecordedRequest&)> mObserver;
    // Read without the lock by every sending, sleeping and polling loop; once set, they all return
    // early.
    std::atomic<bool> mStopping{false};
    std::unique_ptr<Poco::ThreadPool> mPool;
    std::unique_ptr<Poco::Net::HTTPServer> mServer;

    void Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    // The route that answers a request (a snapshot of it), and whether its faults apply this time.
    struct Chosen
    {
        std::shared_ptr<Route> mRoute;
        bool mFaulted = false;
    };
    // Records the request, tells the waiters and the observer, and chooses its route.
    Chosen Admit(const RecordedRequest& record);
    // A file of the served folder for the decoded path, under mMutex.
    Chosen FolderRoute(const std::string& path);
    // Sends bodyBytes of the body with the pacing's faults; false when the answer ended early
    // (cut, the client gone, the server stopping while it waited).
    bool SendBody(BodySink& sink, const BodySource& source, std::int64_t bodyBytes, const Pacing& pacing,
                  const std::string& path);
    // Waits out the trickle interval and the rate limit after sent bytes; false when the server stops.
    bool Pace(const Pacing& pacing, std::chrono::steady_clock::time_point started, std::int64_t sent) const;
    // The tail again and again until the client leaves or the server stops.
    void SendEndlessTail(BodySink& sink, const std::string& tail, const Pacing& pacing);

    // Gates of HoldBody by decoded path, under mMutex.
    struct Gate
    {
        // Body bytes an answer may send before the closed gate holds it.
        std::int64_t mAfter = 0;
        // While not empty, the gate opens as soon as this file exists, so another process can
        // release it.
        std::string mReleaseFile;
        // When positive, a held answer sends one byte after this many milliseconds and is then
        // held again, so the client sees a slow body rather than silence.
        int mKeepAliveMs = 0;
        bool mOpen = false;
        // Answers waiting at the gate right now; WaitUntilHeld and HeldAnswers read it.
        std::size_t mHeld = 0;
    };
    std::map<std::string, Gate> mGates;
    mutable std::condition_variable mGateChanged;
    // Cuts the next piece at the gate of the path and waits there while it is closed; false when
    // the server stops meanwhile.
    bool PassGate(const std::string& path, std::int64_t sent, std::int64_t& piece);
    // ---- connection faults: a listener of its own instead of the HTTP server ----
    std::unique_ptr<Poco::Net::ServerSocket> mFaultListener;
    // Runs AcceptFaultConnections until mStopping is set; Stop joins it before the connection
    // threads.
    std::thread mFaultAcceptor;
    std::vector<std::thread> mFaultThreads; // under mMutex
    // Set by StartFault; WaitInsideHandshake uses it to decide how many bytes mean the client is
    // inside the exchange.
    ConnectionFault mFault = ConnectionFault::kTricklingHandshake;
    std::size_t mFaultConnections = 0; // under mMutex
    std::int64_t mFaultBytes = 0;      // under mMutex; mRequestArrived tells the waiters
    void AcceptFaultConnections(ConnectionFault fault, int intervalMs);
    void TrickleHandshake(const Poco::Net::StreamSocket& socket, int intervalMs);
    void ReadRequestHeader(const Poco::Net::StreamSocket& socket);
    void CountFaultBytes(std::int64_t count);

    // Sleeps in 5 ms steps, so Stop never waits long for a pause, however long. Returns false when
    // the server is stopping. A zero or negative time returns at once.
    bool Sleep(int ms) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!mStopping && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return !mStopping;
    }
};

namespace {

// One handler per request. It only forwards to Impl::Handle, so all answers share one set of
// routes and records.
class Handler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit Handler(TestServer::Impl& impl) : mImpl(impl) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        mImpl.Handle(request, response);
    }

private:
    TestServer::Impl& mImpl;
};

// Handed to HTTPServer in Start; it makes a new Handler for each request.
class Factory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit Factory(TestServer::Impl& impl) : mImpl(impl) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new Handler(mImpl);
    }

private:
    TestServer::Impl& mImpl;
};

// Parses "bytes=N-" or "bytes=N-M"; false for anything else (then the whole body is answered).
bool ParseRange(const std::string& value, std::int64_t& first, std::int64_t& last)
{
    // Only one range is accepted. "bytes=100-" gives first 100 and last -1 (to the end), and
    // "bytes=100-199" gives 100 and 199. Suffix ranges ("bytes=-500", dash at 0), lists
    // ("0-1,5-6") and reversed ends ("5-3") are refused.
    const std::string prefix = "bytes=";
    if (value.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string wanted = value.substr(prefix.size());
    const std::string::size_type dash = wanted.find('-');
    if (dash == std::string::npos || dash == 0 || wanted.find(',') != std::string::npos)
        return false;
    try
    {
        first = std::stoll(wanted.substr(0, dash));
        last = dash + 1 < wanted.size() ? std::stoll(wanted.substr(dash + 1)) : -1;
    }
    catch (const std::exception&)
    {
        return false;
    }
    return first >= 0 && (last == -1 || last >= first);
}

// The whole answer written by hand, one byte at a time (mByteAtATimeMs).
void SendByteAtATime(const TestServer::Impl& impl, Poco::Net::HTTPServerRequest& request,
                     Poco::Net::HTTPServerResponse& response, const std::string& body, const RouteOptions& options)
{
    // The hand-written answer says "Connection: close", so POCO must close the connection too once
    // the handler returns.
    response.setKeepAlive(false);
    // The reason phrase is always "OK", whatever mStatus holds. The range, auth headers and custom
    // headers of the route play no part here.
    const std::string answer =
        "HTTP/1.1 " + std::to_string(options.mStatus) + " OK\r\nContent-Type: " + options.mContentType +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // Writes straight to the request's socket; response.send() is never called, so POCO adds no
    // header of its own.
    Poco::Net::StreamSocket& socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
    for (const char c : answer)
    {
        try
        {
            if (socket.sendBytes(&c, 1) != 1)
                return;
        }
        catch (const Poco::Exception&)
        {
            return;
        }
        // Pauses after each byte, the last one included; a stopping server ends the answer at
        // once.
        if (!impl.Sleep(options.mByteAtATimeMs))
            return;
    }
}

} // namespace

namespace {

// Keeps the raw URI, the query without its '?', and the decoded path without the query. For
// "/f%20x?a=1" that gives mPath "/f x" and mQuery "a=1".
RecordedRequest RecordOf(const Poco::Net::HTTPServerRequest& request)
{
    RecordedRequest record;
    record.mMethod = request.getMethod();
    record.mUri = request.getURI();
    const std::string::size_type q = record.mUri.find('?');
    if (q != std::string::npos)
        record.mQuery = record.mUri.substr(q + 1);
    record.mPath = DecodeKey(record.mUri.substr(0, q));
    for (const auto& field : request)
        record.mHeaders.emplace_back(field.first, field.second);
    // Address and port of the client socket; ConnectionCount counts distinct values of it.
    record.mClient = request.clientAddress().toString();
    return record;
}

// A short plain-text answer (not found, unauthorised).
void SendText(Poco::Net::HTTPServerResponse& response, HTTPResponse::HTTPStatus status, const std::string& body)
{
    // Sets an exact length, so the connection can stay open for the next request.
    response.setStatusAndReason(status);
    response.setContentType("text/plain");
    response.setContentLength64(static_cast<Poco::Int64>(body.size()));
    response.send() << body;
}

// A route without mUser is open to all. Otherwise the name and password must match exactly, and a
// missing or malformed Authorization header refuses the request.
bool Authorised(Poco::Net::HTTPServerRequest& request, const RouteOptions& options)
{
    if (options.mUser.empty())
        return true;
    if (!request.hasCredentials())
        return false;
    try
    {
        Poco::Net::HTTPBasicCredentials credentials(request);
        return credentials.getUsername() == options.mUser && credentials.getPassword() == options.mPassword;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// Opens the route's file when it has one and answers the body's size; -1 when the file cannot be read.
std::int64_t OpenBody(const TestServer::Route& route, std::unique_ptr<std::ifstream>& file)
{
    // Takes the size by seeking to the end, then rewinds; Handle seeks again to the first byte of
    // the span.
    if (route.mFilePath.empty())
        return static_cast<std::int64_t>(route.mBody.size());
    file = std::make_unique<std::ifstream>(route.mFilePath, std::ios::binary);
    if (!*file)
        return -1;
    file->seekg(0, std::ios::end);
    const std::int64_t size = static_cast<std::int64_t>(file->tellg());
    file->seekg(0);
    return size;
}

// The part of the body an answer sends, and its status.
struct Span
{
    // Inclusive byte positions; for an empty body mLast is -1 and the length is zero.
    std::int64_t mFirst = 0;
    std::int64_t mLast = -1;
    int mStatus = 200;
};

// The asked range (206 and its Content-Range) or the whole body, then the range faults; false
// when the range starts past the end (416 has been sent then).
bool ChooseSpan(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                const RouteOptions& options, bool faulted, std::int64_t size, Span& span)
{
    // The defaults answer the whole body with the route's own status. A range is only honoured for
    // status 200 with mSupportRanges set.
    span.mFirst = 0;
    span.mLast = size - 1;
    span.mStatus = options.mStatus;
    std::int64_t rangeFirst = 0;
    std::int64_t rangeLast = -1;
    if (options.mSupportRanges && span.mStatus == 200 && request.has("Range") &&
        ParseRange(request.get("Range"), rangeFirst, rangeLast))
    {
        if (rangeFirst >= size)
        {
            response.setStatusAndReason(HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE);
            response.set("Content-Range", "bytes */" + std::to_string(size));
            response.setContentLength64(0);
            response.send();
            return false;
        }
        span.mFirst = rangeFirst;
        // An open end or one past the body is clamped: "bytes=900-5000" on 1000 bytes gives
        // 900-999 and "bytes 900-999/1000".
        span.mLast = rangeLast < 0 || rangeLast >= size ? size - 1 : rangeLast;
        span.mStatus = 206;
        response.set("Content-Range", "bytes " + std::to_string(span.mFirst) + "-" + std::to_string(span.mLast) + "/" +
                                          std::to_string(size));
    }
    if (faulted && span.mStatus == 206 &&
        (options.mRangeShift != 0 || options.mRangeTotalDelta != 0 || options.mRangeEndShort > 0))
    {
        // Another range than the one asked, described truthfully, or a total that is not the size.
        span.mFirst = std::min<std::int64_t>(std::max<std::int64_t>(0, span.mFirst + options.mRangeShift), size - 1);
        // The start is kept within the body and the end never falls before it. With 900-999 of
        // 1000, a shift of -100 and end short 50 give 800-949. A total delta of 5 then makes the
        // header "bytes 800-949/1005".
        span.mLast = std::max<std::int64_t>(span.mFirst, span.mLast - options.mRangeEndShort);
        response.set("Content-Range", "bytes " + std::to_string(span.mFirst) + "-" + std::to_string(span.mLast) + "/" +
                                          std::to_string(size + options.mRangeTotalDelta));
    }
    return true;
}

// Custom headers are set after the standard ones, so they can replace Content-Type or
// Accept-Ranges.
void SetAnswerHeaders(Poco::Net::HTTPServerResponse& response, const RouteOptions& options, bool faulted, int status,
                      std::int64_t length)
{
    response.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
    response.setContentType(options.mContentType);
    response.set("Accept-Ranges", "bytes");
    if (!options.mContentDisposition.empty())
        response.set("Content-Disposition", options.mContentDisposition);
    for (const auto& field : options.mHeaders)
        response.set(field.first, field.second);
    // Faulted answers choose how length is framed: chunked; no length at all (for mNoContentLength
    // or an endless tail); or the real length plus mContentLengthDelta. With 1000 bytes and a
    // delta of +200 the header says 1200, but only 1000 are sent.
    if (faulted && options.mChunked)
        response.setChunkedTransferEncoding(true);
    else if (!(faulted && (options.mNoContentLength || !options.mEndlessTail.empty())))
        response.setContentLength64(static_cast<Poco::Int64>(length + (faulted ? options.mContentLengthDelta : 0)));
    // A faulted answer closes its connection after the body unless mUnannouncedClose is set, in
    // which case the header says nothing about closing.
    if (faulted && !options.mUnannouncedClose)
        response.setKeepAlive(false);
}

// A header that POCO's server would change, written by hand: without a length it adds
// "Connection: close", and a Content-Length that is no number of bytes breaks its own writing.
bool SendHeaderByHand(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    // response.write only formats the status line and fields into the string; nothing reaches the
    // socket until sendBytes.
    std::ostringstream header;
    // Removed before writing, so the header announces neither keep-alive nor close.
    response.erase("Connection");
    response.write(header);
    // The server closes the connection after this answer, as the body's end requires.
    response.setKeepAlive(false);
    const std::string text = header.str();
    try
    {
        Poco::Net::StreamSocket& socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
        // A short write counts as failure; Handle then sends no body.
        return socket.sendBytes(text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// The body bytes an answer sends: a Content-Length below the real length cuts the body there.
std::int64_t BodyBytes(const RouteOptions& options, bool faulted, std::int64_t length)
{
    // Only a negative delta on a length-framed faulted answer shortens the body: 1000 bytes with
    // -200 send 800, and -1500 sends none. A positive delta sends the real length, leaving the
    // client waiting for bytes that never come.
    return faulted && !options.mChunked && !options.mNoContentLength && options.mContentLengthDelta < 0
               ? std::max<std::int64_t>(0, length + options.mContentLengthDelta)
               : length;
}

// Bodies with a length go to the socket in large writes (the response stream sends 4 KiB
// pieces); chunked bodies need the stream's framing.
class BodySink
{
public:
    // In direct mode the body bypasses the response stream. That stream still holds the header,
    // which Handle flushes first.
    BodySink(Poco::Net::HTTPServerRequest& request, std::ostream& out, bool direct)
        : mOut(out), mSocket(static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket()), mDirect(direct)
    {}

    void Flush() { mOut.flush(); }

    // False when the client went away.
    bool Send(const char* data, std::int64_t count)
    {
        // Chunked answers go through POCO's stream, which frames each write as a chunk; the flush
        // makes every piece its own chunk, sent at once.
        if (!mDirect)
        {
            mOut.write(data, count);
            mOut.flush();
            return static_cast<bool>(mOut);
        }
        try
        {
            while (count > 0)
            {
                // sendBytes may write less than asked; the loop goes on until all bytes are out or
                // the socket fails.
                const int n = mSocket.sendBytes(data, static_cast<int>(count));
                if (n <= 0)
                    return false;
                data += n;
                count -= n;
            }
            return true;
        }
        catch (const Poco::Exception&)
        {
            return false;
        }
    }

    // Ends the connection where the body stands.
    void Close()
    {
        // Flushes what is buffered before the shutdown, so the client gets every byte up to the
        // cut and then an end of stream.
        mOut.flush();
        try
        {
            mSocket.shutdown();
        }
        catch (const Poco::Exception&)
        {}
    }

private:
    std::ostream& mOut;
    Poco::Net::StreamSocket& mSocket;
    bool mDirect;
};

// The body's bytes from the route's file (read in turn from the first byte) or from memory.
struct BodySource
{
    // Null for bodies held in memory. The file is read in sequence from where Handle placed it, so
    // only a memory body uses the sent offset.
    std::ifstream* mFile;
    // Refers to the snapshot route held by Handle, which outlives every read.
    const std::string& mBody;
    std::int64_t mFirst;

    bool Read(std::int64_t sent, std::int64_t count, char* out) const
    {
        if (!mFile)
        {
            // Copies from mFirst plus the bytes already sent, so a 206 answer starts at its range.
            std::copy_n(mBody.data() + mFirst + sent, count, out);
            return true;
        }
        mFile->read(out, count);
        // A short read means the file shrank since OpenBody measured it; SendBody then ends the
        // answer.
        return mFile->gcount() == count;
    }
};

// The faults that shape the sending of a body; all off for an answer without faults.
struct Pacing
{
    // Every switch is off (-1 or 0) unless the answer is faulted. mStallMs and mTrickleBytes are
    // copied always, but are used only when their switch is on.
    Pacing(const RouteOptions& options, bool faulted)
        : mCloseAfter(faulted ? options.mCloseAfterBytes : -1), mStallAfter(faulted ? options.mStallAfterBytes : -1),
          mStallMs(options.mStallMs), mRate(faulted ? options.mBytesPerSecond : 0),
          mTrickleMs(faulted ? options.mTrickleIntervalMs : 0), mTrickleBytes(options.mTrickleBytes)
    {}

    // The next piece after sent bytes: at most room, cut at the close and the stall.
    std::int64_t Piece(std::int64_t room, std::int64_t sent, bool stalled) const
    {
        std::int64_t piece = room;
        if (mRate > 0)
            piece = std::min<std::int64_t>(piece, std::max<std::int64_t>(1, mRate / 50));
        if (mTrickleMs > 0)
            piece = std::min<std::int64_t>(piece, std::max<std::int64_t>(1, mTrickleBytes));
        // Cuts the piece so it ends exactly at the close or stall point. Once that point is
        // reached the result is zero or negative, and SendBody checks those points before using
        // the piece.
        if (mCloseAfter >= 0)
            piece = std::min<std::int64_t>(piece, mCloseAfter - sent);
        if (mStallAfter >= 0 && !stalled)
            piece = std::min<std::int64_t>(piece, mStallAfter - sent);
        return piece;
    }

    std::int64_t mCloseAfter;
    std::int64_t mStallAfter;
    int mStallMs;
    std::int64_t mRate;
    int mTrickleMs;
    std::int64_t mTrickleBytes;
};

} // namespace

// Records the request and then looks up its route, first by the whole URI and then by the path
// alone. "/x?v=1" takes a route "/x?v=1" when there is one, otherwise "/x". The served folder is
// tried only when neither matches.
TestServer::Impl::Chosen TestServer::Impl::Admit(const RecordedRequest& record)
{
    Chosen chosen;
    std::function<void(const RecordedRequest&)> observer;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRequests.push_back(record);
        // Copied under the lock, so the observer can be replaced while a request runs.
        observer = mObserver;
        auto found = mRoutes.find(DecodeKey(record.mUri));
        if (found == mRoutes.end())
            found = mRoutes.find(record.mPath);
        if (found != mRoutes.end())
        {
            chosen.mRoute = std::make_shared<Route>(*found->second); // answer from a snapshot
            // Only the stored route's counter is decremented, so each faulted answer uses up one
            // of mFaultTimes.
            if (found->second->mOptions.HasFaults() && found->second->mFaultsLeft != 0)
            {
                chosen.mFaulted = true;
                if (found->second->mFaultsLeft > 0)
                    --found->second->mFaultsLeft;
            }
        }
        else if (!mFolder.empty())
        {
            chosen = FolderRoute(record.mPath);
        }
    }
    // Waiters and the observer are called after the lock is released, so the observer may call
    // server methods that take mMutex.
    mRequestArrived.notify_all();
    if (observer)
        observer(record);
    return chosen;
}

// Called from Admit with mMutex held. Paths with a ".." part are refused. All files of the folder
// draw on one shared fault counter, mFolderFaultsLeft, rather than one counter each.
TestServer::Impl::Chosen TestServer::Impl::FolderRoute(const std::string& path)
{
    Chosen chosen;
    for (const auto& part : fs::path(path))
    {
        if (part == "..")
            return chosen;
    }
    const fs::path file = fs::path(mFolder) / path;
    boost::system::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return chosen;
    chosen.mRoute = std::make_shared<Route>();
    chosen.mRoute->mFilePath = file.string();
    chosen.mRoute->mOptions = mFolderOptions;
    if (mFolderOptions.HasFaults() && mFolderFaultsLeft != 0)
    {
        chosen.mFaulted = true;
        if (mFolderFaultsLeft > 0)
            --mFolderFaultsLeft;
    }
    return chosen;
}

// Runs in order: record and route (404 when none), credentials (401), open the body (404 when the
// file is unreadable), then either byte-at-a-time or range, headers and body. That order means
// even refused requests are recorded and count towards WaitForRequests.
void TestServer::Impl::Handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    const RecordedRequest record = RecordOf(request);
    const Chosen chosen = Admit(record);
    if (!chosen.mRoute)
    {
        SendText(response, HTTPResponse::HTTP_NOT_FOUND, "Not found: " + record.mUri + "\n");
        return;
    }
    // References into the snapshot held by chosen, valid for the whole answer.
    const Route& route = *chosen.mRoute;
    const RouteOptions& options = route.mOptions;
    const bool faulted = chosen.mFaulted;
    if (!Authorised(request, options))
    {
        response.set("WWW-Authenticate", "Basic realm=\"test\"");
        SendText(response, HTTPResponse::HTTP_UNAUTHORIZED, "Unauthorized\n");
        return;
    }

    std::unique_ptr<std::ifstream> file;
    const std::int64_t size = OpenBody(route, file);
    if (size < 0)
    {
        response.setStatusAndReason(HTTPResponse::HTTP_NOT_FOUND);
        response.setContentLength64(0);
        response.send();
        return;
    }
    // Byte-at-a-time sends the whole body and ignores any Range header and every other fault,
    // reading a file body into memory first.
    if (faulted && options.mByteAtATimeMs > 0)
    {
        std::string body = route.mBody;
        if (file)
            body.assign(std::istreambuf_iterator<char>(*file), std::istreambuf_iterator<char>());
        SendByteAtATime(*this, request, response, body, options);
        return;
    }

    Span span;
    if (!ChooseSpan(request, response, options, faulted, size, span))
        return;
    const std::int64_t length = span.mLast - span.mFirst + 1;
    SetAnswerHeaders(response, options, faulted, span.mStatus, length);
    // When the header went out by hand, POCO's send() must not be called, or it would write a
    // second header. The body then goes straight to the socket, and this stream only takes the
    // flushes.
    std::ostringstream unused;
    const bool byHand = faulted && options.mUnannouncedClose && options.mNoContentLength && !options.mChunked;
    if (byHand && !SendHeaderByHand(request, response))
        return;
    std::ostream& out = byHand ? unused : response.send();
    if (file)
        file->seekg(span.mFirst);
    BodySink sink(request, out, !(faulted && options.mChunked));
    // Pushes the header out of the response stream before any direct socket write; otherwise body
    // bytes could reach the client before their header.
    sink.Flush();
    const Pacing pacing(options, faulted);
    const BodySource source{file.get(), route.mBody, span.mFirst};
    // The endless tail follows only a body sent in full; a cut, a gate stopped by Stop or a lost
    // client leave it out.
    if (SendBody(sink, source, BodyBytes(options, faulted, length), pacing, record.mPath) && faulted &&
        !options.mEndlessTail.empty())
        SendEndlessTail(sink, options.mEndlessTail, pacing);
}

bool TestServer::Impl::SendBody(BodySink& sink, const BodySource& source, std::int64_t bodyBytes, const Pacing& pacing,
                                const std::string& path)
{
    // Each round sends at most 64 KiB, cut further by the pacing and the gate. The close check
    // comes before the stall check, so a close at or before the stall point wins.
    std::vector<char> buffer(64 * 1024);
    std::int64_t sent = 0;
    bool stalled = false;
    const auto started = std::chrono::steady_clock::now();
    while (sent < bodyBytes && !mStopping)
    {
        std::int64_t piece = pacing.Piece(
            std::min<std::int64_t>(bodyBytes - sent, static_cast<std::int64_t>(buffer.size())), sent, stalled);
        // With 1000 bytes and mCloseAfter 400, the piece is cut to end at 400. The next round
        // shuts the socket and returns false, so no tail follows.
        if (pacing.mCloseAfter >= 0 && sent >= pacing.mCloseAfter)
        {
            sink.Close();
            return false;
        }
        if (pacing.mStallAfter >= 0 && !stalled && sent >= pacing.mStallAfter)
        {
            // Flushed so the client holds every byte up to the stall point while the server
            // sleeps. The stall happens once; afterwards the stall cut no longer applies.
            sink.Flush();
            stalled = true;
            if (!Sleep(pacing.mStallMs))
                return false;
            continue;
        }
        // The gate may shorten the piece to end at its mAfter, or let one byte pass as a
        // keep-alive.
        if (!PassGate(path, sent, piece))
            return false;
        if (piece <= 0)
            continue;
        if (!source.Read(sent, piece, buffer.data()) || !sink.Send(buffer.data(), piece))
            return false; // a file that shrank, or the client went away
        sent += piece;
        if (!Pace(pacing, started, sent))
            return false;
    }
    // A close point that falls exactly at the end of the body is met after the loop, so such a
    // body is still cut off rather than left open.
    if (pacing.mCloseAfter >= 0 && sent >= pacing.mCloseAfter)
        sink.Close();
    return true;
}

bool TestServer::Impl::Pace(const Pacing& pacing, std::chrono::steady_clock::time_point started,
                            std::int64_t sent) const
{
    // The trickle pause follows every piece.
    if (pacing.mTrickleMs > 0 && !Sleep(pacing.mTrickleMs))
        return false;
    if (pacing.mRate <= 0)
        return true;
    // Paces against the total since the start, not per piece: at 1000 bytes a second, 200 bytes
    // sent are due 200 ms after the start. Early writes sleep the difference and late ones go on
    // at once, so the average rate holds.
    const auto due = started + std::chrono::microseconds(sent * 1000000 / pacing.mRate);
    const auto now = std::chrono::steady_clock::now();
    return due <= now ||
           Sleep(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()));
}

void TestServer::Impl::SendEndlessTail(BodySink& sink, const std::string& tail, const Pacing& pacing)
{
    // Repeats the tail to at least 64 KiB so each write is large. Handle calls this only with a
    // non-empty tail, which the loop needs to end.
    std::string block;
    while (block.size() < 64 * 1024)
        block += tail;
    // Runs until the client stops reading and a send fails, or until Stop; only the trickle
    // interval slows it.
    while (!mStopping && sink.Send(block.data(), static_cast<std::int64_t>(block.size())))
    {
        if (pacing.mTrickleMs > 0 && !Sleep(pacing.mTrickleMs))
            return;
    }
}

TestServer::TestServer()
{
    // A plain HTTP server on a free loopback port.
    Start(nullptr, 0);
}

TestServer::TestServer(const TestCA::Certificate& certificate, int maxProtocolVersion)
{
    Start(&certificate, maxProtocolVersion);
}

// No HTTP server: only the raw listener of the given connection fault.
TestServer::TestServer(ConnectionFault fault, int intervalMs)
{
    StartFault(fault, intervalMs);
}

TestServer::~TestServer()
{
    // Stop can safely run again after an explicit call, because both of its branches reset what
    // they check.
    Stop();
}

namespace {

// Called once for every hello the TLS server takes, with a server name or without one.
int RecordServerName(SSL* ssl, int*, void* arg)
{
    // The argument is the Impl pointer set in Start. It records one entry per hello, "" when the
    // client sent no server name, and accepts every name.
    auto* impl = static_cast<TestServer::Impl*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard<std::mutex> lock(impl->mMutex);
    impl->mServerNames.push_back(name ? name : "");
    return SSL_TLSEXT_ERR_OK;
}

} // namespace

void TestServer::Start(const TestCA::Certificate* certificate, int maxProtocolVersion)
{
    mImpl = std::make_unique<Impl>();
    mTls = certificate != nullptr;
    // Port 0 lets the system choose a free port; mPort is read from the bound socket.
    const Poco::Net::SocketAddress address("127.0.0.1", 0);
    std::unique_ptr<Poco::Net::ServerSocket> socket;
    if (certificate)
    {
        // VERIFY_NONE means the server asks no certificate of the client; the key and certificate
        // come from the TestCA files.
        Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::SERVER_USE, certificate->mKeyPath, certificate->mCertificatePath,
                                   "", Poco::Net::Context::VERIFY_NONE, 9, false, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
        SSL_CTX_set_tlsext_servername_callback(context->sslContext(), &RecordServerName);
        SSL_CTX_set_tlsext_servername_arg(context->sslContext(), mImpl.get());
        if (maxProtocolVersion != 0)
        {
            // An old maximum version needs security level 0 and no lower bound, or OpenSSL's
            // defaults would refuse the handshake with an old client.
            SSL_CTX_set_security_level(context->sslContext(), 0);
            SSL_CTX_set_min_proto_version(context->sslContext(), 0);
            SSL_CTX_set_max_proto_version(context->sslContext(), maxProtocolVersion);
        }
        socket = std::make_unique<Poco::Net::SecureServerSocket>(address, 64, context);
    }
    else
    {
        socket = std::make_unique<Poco::Net::ServerSocket>(address, 64);
    }
    mPort = socket->address().port();

    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(32);
    params->setMaxQueued(128);
    // Keep-alive lets tests check connection reuse through ConnectionCount. The timeouts bound how
    // long a silent client holds a thread.
    params->setKeepAlive(true);
    params->setKeepAliveTimeout(Poco::Timespan(5, 0));
    params->setTimeout(Poco::Timespan(20, 0));
    mImpl->mPool = std::make_unique<Poco::ThreadPool>(2, 40);
    mImpl->mServer = std::make_unique<Poco::Net::HTTPServer>(new Factory(*mImpl), *mImpl->mPool, *socket, params);
    mImpl->mServer->start();
}

void TestServer::StartFault(ConnectionFault fault, int intervalMs)
{
    mImpl = std::make_unique<Impl>();
    // mTls only changes the scheme BaseUrl gives; the listener itself is plain TCP in both fault
    // modes.
    mTls = true; // both are met through an https:// address
    mImpl->mFault = fault;
    mImpl->mFaultListener = std::make_unique<Poco::Net::ServerSocket>(Poco::Net::SocketAddress("127.0.0.1", 0), 64);
    mPort = mImpl->mFaultListener->address().port();
    Impl* impl = mImpl.get();
    // The raw pointer stays valid because Stop joins this thread before Impl is destroyed.
    mImpl->mFaultAcceptor = std::thread([impl, fault, intervalMs] { impl->AcceptFaultConnections(fault, intervalMs); });
}

namespace {

// Waits up to 20 ms for the descriptor to become readable.
bool Readable(int fd)
{
    // The 20 ms wait bounds how long a fault thread takes to notice mStopping.
    struct pollfd entry = {fd, POLLIN, 0};
    return ::poll(&entry, 1, 20) > 0;
}

// False when the client went away (no SIGPIPE for that).
bool SendAll(const Poco::Net::StreamSocket& socket, const char* data, std::size_t count)
{
    const int fd = static_cast<int>(socket.impl()->sockfd());
    while (count > 0)
    {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process. EINTR is retried.
        const ssize_t n = ::send(fd, data, count, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// Polls the listener so the loop can see mStopping, then starts one thread per accepted
// connection. The thread is stored and the connection counted under mMutex.
void TestServer::Impl::AcceptFaultConnections(ConnectionFault fault, int intervalMs)
{
    const int fd = static_cast<int>(mFaultListener->impl()->sockfd());
    while (!mStopping)
    {
        if (!Readable(fd))
            continue;
        // One socket object, handed over whole: its closing then follows the connection thread's
        // last use through the shared pointer's count, which ThreadSanitizer sees (POCO's own
        // reference count it cannot see).
        std::shared_ptr<Poco::Net::StreamSocket> socket;
        try
        {
            socket = std::make_shared<Poco::Net::StreamSocket>(mFaultListener->acceptConnection());
        }
        catch (const Poco::Exception&)
        {
            continue;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        ++mFaultConnections;
        // The thread may block in CountFaultBytes until this lock is released, which causes no
        // harm.
        mFaultThreads.emplace_back([this, socket = std::move(socket), fault, intervalMs] {
            if (fault == ConnectionFault::kTricklingHandshake)
                TrickleHandshake(*socket, intervalMs);
            else
                ReadRequestHeader(*socket);
        });
        // Wakes waiters on mRequestArrived after a new connection.
        mRequestArrived.notify_all();
    }
}

void TestServer::Impl::TrickleHandshake(const Poco::Net::StreamSocket& socket, int intervalMs)
{
    // A TLS 1.2 handshake record of 16384 bytes, whose contents then come one by one.
    const char header[] = {0x16, 0x03, 0x03, 0x40, 0x00};
    // The record header promises 16384 bytes. Each interval then adds one more, so a client
    // reading the record waits inside the handshake until its own timeout or until Stop.
    if (!SendAll(socket, header, sizeof header))
        return;
    // Five header bytes, then one per byte sent; WaitInsideHandshake's 6 is reached once the first
    // byte of the record's contents is out.
    CountFaultBytes(sizeof header);
    char next = 0x02; // a server hello, as far as it ever gets
    while (Sleep(intervalMs))
    {
        if (!SendAll(socket, &next, 1))
            return;
        CountFaultBytes(1);
        // Only the first byte of the contents is 0x02; every later byte is zero.
        next = 0;
    }
}

// Counts every byte the client sends. If those bytes ever contain a blank line ending an HTTP
// header, the thread answers 400 and closes; otherwise it reads until the client leaves or Stop.
void TestServer::Impl::ReadRequestHeader(const Poco::Net::StreamSocket& socket)
{
    const int fd = static_cast<int>(socket.impl()->sockfd());
    std::string header;
    char buffer[4096];
    while (!mStopping)
    {
        if (!Readable(fd))
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the client left
        CountFaultBytes(n);
        header.append(buffer, static_cast<std::size_t>(n));
        if (header.find("\r\n\r\n") != std::string::npos)
        {
            const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            SendAll(socket, answer.data(), answer.size());
            return;
        }
    }
}

// The waiters are notified outside the lock so they can take it at once.
void TestServer::Impl::CountFaultBytes(std::int64_t count)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFaultBytes += count;
    }
    mRequestArrived.notify_all();
}

const char* ConnectionFaultName(ConnectionFault fault)
{
    // Any value other than kTricklingHandshake gets the plain-HTTP label.
    return fault == ConnectionFault::kTricklingHandshake ? "trickling handshake" : "plain-HTTP listener";
}

std::size_t TestServer::FaultConnections() const
{
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    return mImpl->mFaultConnections;
}

bool TestServer::WaitInsideHandshake(int timeoutMs) const
{
    // The 5-byte record header and one byte of the record, or the first bytes of the hello.
    const std::int64_t bytes = mImpl->mFault == ConnectionFault::kTricklingHandshake ? 6 : 1;
    std::unique_lock<std::mutex> lock(mImpl->mMutex);
    // True as soon as enough bytes were exchanged; false when the timeout passes first.
    return mImpl->mRequestArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                           [&] { return mImpl->mFaultBytes >= bytes; });
}

// For the fault mode: set mStopping, join the acceptor first so no new threads appear, then take
// the thread list under the lock and join outside it. The connection threads take mMutex in
// CountFaultBytes, so joining them under the lock could deadlock.
void TestServer::Stop()
{
    if (mImpl && mImpl->mFaultListener)
    {
        // Every thread of the fault looks at mStopping at least every 20 ms.
        mImpl->mStopping = true;
        if (mImpl->mFaultAcceptor.joinable())
            mImpl->mFaultAcceptor.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mImpl->mMutex);
            threads.swap(mImpl->mFaultThreads);
        }
        for (std::thread& thread : threads)
            thread.join();
        // Closed only after every thread has ended.
        mImpl->mFaultListener->close();
        mImpl->mFaultListener.reset();
        return;
    }
    if (!mImpl || !mImpl->mServer)
        return;
    // mStopping comes first, so paced bodies, stalls, gates and endless tails return and the pool
    // threads can finish. stopAll(true) also aborts connections in progress.
    mImpl->mStopping = true;
    mImpl->mServer->stopAll(true);
    mImpl->mPool->joinAll();
    // Resetting the server makes a later Stop, such as the destructor's, return early.
    mImpl->mServer.reset();
}

std::string TestServer::BaseUrl() const
{
    // Addresses by number; LocalhostBaseUrl gives the same port by name, for checks against the
    // certificate's DNS name.
    return std::string(mTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(mPort);
}

std::string TestServer::LocalhostBaseUrl() const
{
    return std::string(mTls ? "https" : "http") + "://localhost:" + std::to_string(mPort);
}

std::string TestServer::Url(const std::string& pathAndQuery) const
{
    return BaseUrl() + pathAndQuery;
}

namespace {

// A route answers its body, or the file when filePath is not empty.
void StoreRoute(TestServer::Impl& impl, const std::string& pathAndQuery, const std::string& body,
                const std::string& filePath, const RouteOptions& options)
{
    // A route with the same decoded key is replaced, and its fault counter starts again from
    // mFaultTimes.
    auto route = std::make_shared<TestServer::Route>();
    route->mBody = body;
    route->mFilePath = filePath;
    route->mOptions = options;
    route->mFaultsLeft = options.mFaultTimes;
    std::lock_guard<std::mutex> lock(impl.mMutex);
    impl.mRoutes[DecodeKey(pathAndQuery)] = route;
}

} // namespace

void TestServer::AddRoute(const std::string& pathAndQuery, const std::string& body, const RouteOptions& options)
{
    StoreRoute(*mImpl, pathAndQuery, body, std::string(), options);
}

void TestServer::AddFile(const std::string& pathAndQuery, const std::string& filePath, const RouteOptions& options)
{
    StoreRoute(*mImpl, pathAndQuery, std::string(), filePath, options);
}

void TestServer::AddJson(const std::string& pathAndQuery, const std::string& json, int status)
{
    // All other options keep their defaults; only status and content type change.
    RouteOptions options;
    options.mStatus = status;
    options.mContentType = "application/json";
    AddRoute(pathAndQuery, json, options);
}

// Swaps in a new route object instead of editing the shared one, and restarts its fault counter.
// Returns false when no route has the key; the served folder is not affected.
bool TestServer::SetOptions(const std::string& pathAndQuery, const RouteOptions& options)
{
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    auto found = mImpl->mRoutes.find(DecodeKey(pathAndQuery));
    if (found == mImpl->mRoutes.end())
        return false;
    auto route = std::make_shared<Route>(*found->second);
    route->mOptions = options;
    route->mFaultsLeft = options.mFaultTimes;
    found->second = route;
    return true;
}

void TestServer::RemoveRoute(const std::string& pathAndQuery)
{
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    // A missing key is ignored.
    mImpl->mRoutes.erase(DecodeKey(pathAndQuery));
}

void TestServer::ClearRoutes()
{
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    // Also stops serving the folder. Gates and recorded requests stay as they are.
    mImpl->mRoutes.clear();
    mImpl->mFolder.clear();
}

// Routes added with AddRoute or AddFile still win over files of the folder with the same path.
void TestServer::ServeFolder(const std::string& folder, const RouteOptions& options)
{
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    mImpl->mFolder = folder;
    mImpl->mFolderOptions = options;
    mImpl->mFolderFaultsLeft = options.mFaultTimes;
}

std::vector<RecordedRequest> TestServer::Requests() const
{
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    // Returns a copy, so the caller may read it while requests keep arriving.
    return mImpl->mRequests;
}

std::vector<std::string> TestServer::ServerNames() const
{
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    return mImpl->mServerNames;
}

std::size_t TestServer::RequestCount() const
{
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    return mImpl->mRequests.size();
}

// Compares decoded paths without queries. A key given with a query matches nothing, since
// DecodeKey keeps the query and mPath never has one.
std::vector<RecordedRequest> TestServer::RequestsFor(const std::string& path) const
{
    std::vector<RecordedRequest> found;
    const std::string key = DecodeKey(path);
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    for (const auto& request : mImpl->mRequests)
    {
        if (request.mPath == key)
            found.push_back(request);
    }
    return found;
}

// Every connection has its own client port, so this counts distinct connections that sent at least
// one request since the last ClearRequests.
std::size_t TestServer::ConnectionCount() const
{
    std::set<std::string> clients;
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    for (const auto& request : mImpl->mRequests)
        clients.insert(request.mClient);
    return clients.size();
}

void TestServer::ClearRequests()
{
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    mImpl->mRequests.clear();
}

// Counts every recorded request since the last ClearRequests, refused ones included; false when
// the timeout passes first.
bool TestServer::WaitForRequests(std::size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mImpl->mMutex);
    return mImpl->mRequestArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                           [&] { return mImpl->mRequests.size() >= count; });
}

// Called on the handler thread after each request is recorded, before it is answered, and outside
// mMutex.
void TestServer::SetRequestObserver(std::function<void(const RecordedRequest&)> observer)
{
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    mImpl->mObserver = std::move(observer);
}

// ---- gate ------------------------------------------------------------------------------------

namespace {

// Drops the query and decodes the path, matching the mPath that Handle passes to PassGate.
std::string GateKey(const std::string& path)
{
    return DecodeKey(path.substr(0, path.find('?')));
}

} // namespace

// Returns true at once when the path has no gate or the gate is open. Before mAfter it only cuts
// the piece to end there. At mAfter it counts the answer as held and waits in 10 ms steps, so it
// also sees the release file and mStopping. It leaves when the gate opens, the keep-alive time
// passes (letting one byte through), or the server stops.
bool TestServer::Impl::PassGate(const std::string& path, std::int64_t sent, std::int64_t& piece)
{
    std::unique_lock<std::mutex> lock(mMutex);
    auto gate = mGates.find(path);
    if (gate == mGates.end() || gate->second.mOpen)
        return !mStopping;
    if (sent < gate->second.mAfter)
    {
        piece = std::min(piece, gate->second.mAfter - sent);
        return true;
    }
    ++gate->second.mHeld;
    mGateChanged.notify_all();
    const auto heldSince = std::chrono::steady_clock::now();
    while (!mStopping && !gate->second.mOpen)
    {
        boost::system::error_code ec;
        if (!gate->second.mReleaseFile.empty() && fs::exists(gate->second.mReleaseFile, ec))
        {
            gate->second.mOpen = true;
            break;
        }
        if (gate->second.mKeepAliveMs > 0 &&
            std::chrono::steady_clock::now() - heldSince >= std::chrono::milliseconds(gate->second.mKeepAliveMs))
        {
            piece = 1;
            break;
        }
        mGateChanged.wait_for(lock, std::chrono::milliseconds(10));
    }
    // Stays balanced on every way out of the loop, so HeldAnswers drops once the answer moves on.
    --gate->second.mHeld;
    mGateChanged.notify_all();
    return !mStopping;
}

void TestServer::HoldBody(const std::string& path, std::int64_t afterBytes, const std::string& releaseFile,
                          int keepAliveMs)
{
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    // Setting a gate again closes it even if it was released. It then holds answers already under
    // way at their next piece, as well as new ones.
    Impl::Gate& gate = mImpl->mGates[GateKey(path)];
    gate.mAfter = afterBytes;
    gate.mReleaseFile = releaseFile;
    gate.mKeepAliveMs = keepAliveMs;
    gate.mOpen = false;
    mImpl->mGateChanged.notify_all();
}

void TestServer::ReleaseBody(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    const auto gate = mImpl->mGates.find(GateKey(path));
    // The gate stays in the map, open, so later answers pass freely until HoldBody closes it
    // again.
    if (gate != mImpl->mGates.end())
        gate->second.mOpen = true;
    mImpl->mGateChanged.notify_all();
}

std::size_t TestServer::HeldAnswers(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    const auto gate = mImpl->mGates.find(GateKey(path));
    return gate == mImpl->mGates.end() ? 0 : gate->second.mHeld;
}

bool TestServer::WaitUntilHeld(const std::string& path, std::size_t count, int timeoutMs) const
{
    const std::string key = GateKey(path);
    std::unique_lock<std::mutex> lock(mImpl->mMutex);
    return mImpl->mGateChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        const auto gate = mImpl->mGates.find(key);
        return gate != mImpl->mGates.end() && gate->second.mHeld >= count;
    });
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<TestServer> MakeTestServer(bool tls)
{
    // The TLS server uses the localhost certificate of the process-wide CA, which TestCA::Trusted
    // already set up for trust.
    if (tls)
        return std::make_unique<TestServer>(TestCA::Trusted().LocalhostCertificate());
    return std::make_unique<TestServer>();
}

std::uint16_t ClosedLoopbackPort()
{
    // Binds a free port and then frees it, so a connection to it is refused as long as nothing
    // else takes the port meanwhile.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::uint16_t port = socket.address().port();
    socket.close();
    return port;
}

} // namespace testsupport
