// Stand-alone loopback HTTP(S) server for scripts and end-to-end tests (see --help).

#include "support/TestCA.h"
#include "support/TestServer.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include <boost/filesystem.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

using testsupport::RecordedRequest;
using testsupport::RouteOptions;
using testsupport::TestCA;
using testsupport::TestServer;

namespace {

// Printed for --help, and after every error that main catches.
const char* kUsage =
    "Usage: test_server [options]\n"
    "Serves files and canned answers on 127.0.0.1. The first line of standard output is the port;\n"
    "with --tls the second line is \"ca \" and the path of the CA certificate to trust\n"
    "(e.g. SSL_CERT_FILE=<path> for the updater). Runs until SIGINT or SIGTERM.\n"
    "\n"
    "  --folder DIR            serve the files below DIR (\"/a/b.zip\" is DIR/a/b.zip)\n"
    "  --routes FILE           JSON object: request path (optionally with \"?query\") to an answer:\n"
    "                            {\"json\": <any JSON value>}  or  {\"body\": \"text\"}  or  {\"file\": \"path\"}\n"
    "                          with optional members \"status\", \"content_type\", \"content_disposition\",\n"
    "                          \"headers\" (object), \"user\", \"password\", \"no_ranges\" (bool) and the\n"
    "                          fault members \"close_after\", \"stall_after\", \"stall_ms\", \"no_content_length\",\n"
    "                          \"chunked\", \"content_length_delta\", \"rate\", \"fault_times\",\n"
    "                          \"unannounced_close\", \"range_end_short\"\n"
    "  --tls                   HTTPS with a fresh test CA and a certificate for localhost and 127.0.0.1\n"
    "  --tls-name NAME         with --tls: the certificate names NAME alone (a DNS name) instead\n"
    "  --ca-out FILE           with --tls: also copy the CA certificate to FILE\n"
    "  --ca-dir DIR            with --tls: keep the CA in DIR (made there when missing, used again by\n"
    "                          later servers given the same DIR), so several servers share one CA\n"
    "  --cert FILE --key FILE  HTTPS with this certificate and key instead\n"
    "  --request-log FILE      append one JSON line per request: method, uri, path, query, client, headers\n"
    "  --hold PATH --release-file FILE [--hold-after N] [--hold-keep-alive MS]\n"
    "                          every answer for PATH (decoded, without query) sends its header and N body\n"
    "                          bytes (default 0), then waits until FILE exists (e.g. touch FILE); with\n"
    "                          --hold-keep-alive, one more byte every MS milliseconds while it waits\n"
    "  --connection-fault KIND [--fault-interval MS]\n"
    "                          no HTTP at all: KIND \"trickling-handshake\" sends every connection a TLS\n"
    "                          record header and then one byte every MS milliseconds (default 1000), so the\n"
    "                          handshake never ends; \"plain-http\" is a plain-HTTP listener for an https://\n"
    "                          address (it waits for a request header that a TLS hello never ends)\n"
    "Options for the files of --folder:\n"
    "  --user NAME --password TEXT   require these Basic credentials\n"
    "  --content-disposition TEXT    send this Content-Disposition\n"
    "  --status CODE           answer with this status (body sent as well)\n"
    "  --no-ranges             ignore Range (answer 200 with the whole file)\n"
    "Faults for the files of --folder (a faulted answer closes its connection):\n"
    "  --close-after N         close the connection after N body bytes\n"
    "  --stall-after N --stall-ms MS   stop sending for MS milliseconds after N body bytes\n"
    "  --no-content-length     send no Content-Length\n"
    "  --chunked               chunked transfer encoding\n"
    "  --content-length-delta D   advertise a Content-Length of the real length plus D\n"
    "  --rate BYTES            send at most BYTES per second\n"
    "  --range-end-short N     a 206 ends N bytes before the end of the file (and says so)\n"
    "  --unannounced-close     a faulted answer closes without \"Connection: close\"\n"
    "  --fault-times K         fault only the first K answers (default: all)\n"
    "  --help                  this text\n";

// Reads the whole file as bytes. The exception ends the program through main's handler with status
// 2.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A member that is absent gets its default. status and content_type keep the value already in
// options, so the JSON content type set by LoadRoutes survives unless overridden. The others
// reset: -1 for close_after, stall_after and fault_times, and 0 or false otherwise.
void ReadOptions(const Poco::JSON::Object::Ptr& answer, RouteOptions& options)
{
    options.mStatus = answer->optValue<int>("status", options.mStatus);
    options.mContentType = answer->optValue<std::string>("content_type", options.mContentType);
    options.mContentDisposition = answer->optValue<std::string>("content_disposition", "");
    options.mUser = answer->optValue<std::string>("user", "");
    options.mPassword = answer->optValue<std::string>("password", "");
    // The JSON says "no_ranges", so the flag is inverted.
    options.mSupportRanges = !answer->optValue<bool>("no_ranges", false);
    options.mCloseAfterBytes = answer->optValue<Poco::Int64>("close_after", -1);
    options.mStallAfterBytes = answer->optValue<Poco::Int64>("stall_after", -1);
    options.mStallMs = answer->optValue<int>("stall_ms", 0);
    options.mNoContentLength = answer->optValue<bool>("no_content_length", false);
    options.mChunked = answer->optValue<bool>("chunked", false);
    options.mContentLengthDelta = answer->optValue<Poco::Int64>("content_length_delta", 0);
    options.mBytesPerSecond = answer->optValue<Poco::Int64>("rate", 0);
    options.mFaultTimes = answer->optValue<int>("fault_times", -1);
    options.mUnannouncedClose = answer->optValue<bool>("unannounced_close", false);
    options.mRangeEndShort = answer->optValue<Poco::Int64>("range_end_short", 0);
    // Header values are read as strings and appended after any headers already in options.
    if (answer->has("headers"))
    {
        Poco::JSON::Object::Ptr headers = answer->getObject("headers");
        for (const auto& name : headers->getNames())
            options.mHeaders.emplace_back(name, headers->getValue<std::string>(name));
    }
}

// Each top-level key is a request path. The top level must itself be an object, or extract throws.
void LoadRoutes(TestServer& server, const std::string& path)
{
    Poco::JSON::Parser parser;
    Poco::JSON::Object::Ptr routes = parser.parse(ReadFile(path)).extract<Poco::JSON::Object::Ptr>();
    for (const auto& key : routes->getNames())
    {
        Poco::JSON::Object::Ptr answer = routes->getObject(key);
        if (!answer)
            throw std::runtime_error("route " + key + " is not an object");
        RouteOptions options;
        // Only one body kind is used, in the order "json", then "file", then "body". A route with
        // both "json" and "file" serves the JSON.
        if (answer->has("json"))
        {
            // Set before ReadOptions, so a "content_type" member can still replace it.
            options.mContentType = "application/json";
            ReadOptions(answer, options);
            std::ostringstream json;
            // Turns the value back into text, so any JSON value (object, array, number, string)
            // becomes the body.
            Poco::JSON::Stringifier::stringify(answer->get("json"), json);
            server.AddRoute(key, json.str(), options);
        }
        else if (answer->has("file"))
        {
            ReadOptions(answer, options);
            server.AddFile(key, answer->getValue<std::string>("file"), options);
        }
        else
        {
            ReadOptions(answer, options);
            // Neither kind gives a "body" route, empty when absent: {"status": 404} answers 404
            // with an empty body.
            server.AddRoute(key, answer->optValue<std::string>("body", ""), options);
        }
    }
}

std::string RequestLine(const RecordedRequest& request)
{
    // Key order is preserved, so each line reads method, uri, path, query, client, headers.
    // Compact output keeps each request on one line.
    Poco::JSON::Object line(Poco::JSON_PRESERVE_KEY_ORDER);
    line.set("method", request.mMethod);
    line.set("uri", request.mUri);
    line.set("path", request.mPath);
    line.set("query", request.mQuery);
    line.set("client", request.mClient);
    Poco::JSON::Object::Ptr headers = new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
    // A repeated header name keeps only its later value.
    for (const auto& field : request.mHeaders)
        headers->set(field.first, field.second);
    line.set("headers", headers);
    std::ostringstream text;
    line.stringify(text);
    return text.str();
}

// Filled by ParseArguments. mFolderOptions applies only to the files of --folder; each route takes
// its options from the JSON instead.
struct Arguments
{
    std::string mFolder, mRoutes, mCaOut, mCaDir, mCert, mKey, mRequestLog, mHoldPath, mReleaseFile, mTlsName;
    std::string mConnectionFault;
    int mFaultIntervalMs = 1000;
    long long mHoldAfter = 0;
    int mHoldKeepAlive = 0;
    bool mTls = false;
    bool mHelp = false;
    RouteOptions mFolderOptions;
};

// Answers the value after the option being read; throws when there is none.
using NextValue = std::function<std::string()>;

// The options of the files of --folder; false when arg is none of them.
bool ReadFolderOption(const std::string& arg, const NextValue& next, RouteOptions& options)
{
    // A numeric value that stoi or stoll cannot parse throws, and main reports it as a usage
    // error. Options without a value never call next, so they consume no argument.
    if (arg == "--user")
        options.mUser = next();
    else if (arg == "--password")
        options.mPassword = next();
    else if (arg == "--content-disposition")
        options.mContentDisposition = next();
    else if (arg == "--status")
        options.mStatus = std::stoi(next());
    else if (arg == "--no-ranges")
        options.mSupportRanges = false;
    else if (arg == "--close-after")
        options.mCloseAfterBytes = std::stoll(next());
    else if (arg == "--stall-after")
        options.mStallAfterBytes = std::stoll(next());
    else if (arg == "--stall-ms")
        options.mStallMs = std::stoi(next());
    else if (arg == "--no-content-length")
        options.mNoContentLength = true;
    else if (arg == "--chunked")
        options.mChunked = true;
    else if (arg == "--content-length-delta")
        options.mContentLengthDelta = std::stoll(next());
    else if (arg == "--rate")
        options.mBytesPerSecond = std::stoll(next());
    else if (arg == "--fault-times")
        options.mFaultTimes = std::stoi(next());
    else if (arg == "--range-end-short")
        options.mRangeEndShort = std::stoll(next());
    else if (arg == "--unannounced-close")
        options.mUnannouncedClose = true;
    else
        return false;
    return true;
}

// The options of the server itself; false when arg is none of them.
bool ReadServerOption(const std::string& arg, const NextValue& next, Arguments& arguments)
{
    // A repeated option overwrites the earlier value.
    if (arg == "--folder")
        arguments.mFolder = next();
    else if (arg == "--routes")
        arguments.mRoutes = next();
    else if (arg == "--tls")
        arguments.mTls = true;
    else if (arg == "--tls-name")
        arguments.mTlsName = next();
    else if (arg == "--ca-out")
        arguments.mCaOut = next();
    else if (arg == "--ca-dir")
        arguments.mCaDir = next();
    else if (arg == "--cert")
        arguments.mCert = next();
    else if (arg == "--key")
        arguments.mKey = next();
    else if (arg == "--request-log")
        arguments.mRequestLog = next();
    else if (arg == "--hold")
        arguments.mHoldPath = next();
    else if (arg == "--hold-after")
        arguments.mHoldAfter = std::stoll(next());
    else if (arg == "--hold-keep-alive")
        arguments.mHoldKeepAlive = std::stoi(next());
    else if (arg == "--release-file")
        arguments.mReleaseFile = next();
    else if (arg == "--connection-fault")
        arguments.mConnectionFault = next();
    else if (arg == "--fault-interval")
        arguments.mFaultIntervalMs = std::stoi(next());
    else
        return false;
    return true;
}

// Throws std::runtime_error on a usage error.
Arguments ParseArguments(int argc, char** argv)
{
    Arguments arguments;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // Captures i by reference, so taking a value moves the loop past it. With "--folder d
        // --tls", i goes from 1 to 2 when "d" is read, and the loop's increment reaches "--tls" at
        // 3.
        const NextValue next = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::runtime_error("missing value after " + arg);
            return argv[++i];
        };
        // Returns before the pair checks below, so --help works with any other arguments.
        if (arg == "--help" || arg == "-h")
        {
            arguments.mHelp = true;
            return arguments;
        }
        // Server options are tried first, then the options of the folder's files.
        if (!ReadServerOption(arg, next, arguments) && !ReadFolderOption(arg, next, arguments.mFolderOptions))
            throw std::runtime_error("unknown option " + arg);
    }
    // Each pair must be given both or neither: --cert alone is an error.
    if (arguments.mCert.empty() != arguments.mKey.empty())
        throw std::runtime_error("--cert and --key go together");
    if (arguments.mHoldPath.empty() != arguments.mReleaseFile.empty())
        throw std::runtime_error("--hold and --release-file go together");
    // Checked here so that MakeServer can treat any kind other than "plain-http" as the trickling
    // handshake.
    if (!arguments.mConnectionFault.empty() && arguments.mConnectionFault != "trickling-handshake" &&
        arguments.mConnectionFault != "plain-http")
        throw std::runtime_error("unknown connection fault " + arguments.mConnectionFault);
    return arguments;
}

// Signals are taken by sigwait; they must be blocked before any server thread starts.
sigset_t BlockStopSignals()
{
    // Returns the set that main passes to sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// The server the arguments ask for, with its routes; outCa is the CA made for --tls.
std::unique_ptr<TestServer> MakeServer(const Arguments& arguments, std::unique_ptr<TestCA>& outCa)
{
    std::unique_ptr<TestServer> server;
    // A connection fault ends the choice here. TLS, folder, routes and hold options are then
    // ignored, and no CA is made.
    if (!arguments.mConnectionFault.empty())
        return std::make_unique<TestServer>(arguments.mConnectionFault == "plain-http"
                                                ? testsupport::ConnectionFault::kPlainHttpListener
                                                : testsupport::ConnectionFault::kTricklingHandshake,
                                            arguments.mFaultIntervalMs);
    // A given certificate takes precedence over --tls. outCa stays empty, so main prints no "ca"
    // line.
    if (!arguments.mCert.empty())
    {
        server = std::make_unique<TestServer>(TestCA::Certificate{arguments.mCert, arguments.mKey});
    }
    else if (arguments.mTls)
    {
        // With --ca-dir, servers started with the same folder share this CA.
        outCa = arguments.mCaDir.empty() ? std::make_unique<TestCA>("Updater Test CA")
                                         : std::make_unique<TestCA>("Updater Test CA", arguments.mCaDir);
        // Either the localhost certificate or one that names only --tls-name.
        server = std::make_unique<TestServer>(
            arguments.mTlsName.empty() ? outCa->LocalhostCertificate()
                                       : outCa->IssueServerCertificate(arguments.mTlsName, {arguments.mTlsName}, {}));
        // Replaces a file already at the destination.
        if (!arguments.mCaOut.empty())
            boost::filesystem::copy_file(outCa->CertificatePath(), arguments.mCaOut,
                                         boost::filesystem::copy_options::overwrite_existing);
    }
    else
    {
        server = std::make_unique<TestServer>();
    }
    // The folder is applied first, then the routes, then the hold.
    if (!arguments.mFolder.empty())
        server->ServeFolder(arguments.mFolder, arguments.mFolderOptions);
    if (!arguments.mRoutes.empty())
        LoadRoutes(*server, arguments.mRoutes);
    if (!arguments.mHoldPath.empty())
        server->HoldBody(arguments.mHoldPath, arguments.mHoldAfter, arguments.mReleaseFile, arguments.mHoldKeepAlive);
    return server;
}

} // namespace

int main(int argc, char** argv)
{
    try
    {
        const Arguments arguments = ParseArguments(argc, argv);
        if (arguments.mHelp)
        {
            std::cout << kUsage;
            return 0;
        }
        // Blocked before MakeServer builds the server.
        sigset_t signals = BlockStopSignals();
        std::unique_ptr<TestCA> ca;
        std::unique_ptr<TestServer> server = MakeServer(arguments, ca);
        // The lock keeps the lines of different requests from interleaving should the observer run
        // on more than one thread.
        std::mutex logMutex;
        std::ofstream log;
        if (!arguments.mRequestLog.empty())
        {
            // Opened for appending, so several runs can share one log. std::endl flushes each line
            // so scripts can read it while the server runs.
            log.open(arguments.mRequestLog, std::ios::app);
            server->SetRequestObserver([&](const RecordedRequest& request) {
                std::lock_guard<std::mutex> lock(logMutex);
                log << RequestLine(request) << std::endl;
            });
        }

        // std::endl flushes, so a script reading standard output sees the port at once.
        std::cout << server->Port() << std::endl;
        // Names the copy when --ca-out is given, otherwise the CA's own file.
        if (ca)
            std::cout << "ca " << (arguments.mCaOut.empty() ? ca->CertificatePath() : arguments.mCaOut) << std::endl;

        int signal = 0;
        sigwait(&signals, &signal);
        server->Stop();
        // The observer refers to log and logMutex. Those are destroyed before server when main
        // returns, so the observer is cleared while they still exist.
        server->SetRequestObserver(nullptr);
        return 0;
    }
    catch (const std::exception& e)
    {
        // Any std::exception ends up here, whether from a usage error, an unparsable number, an
        // unreadable file or bad JSON, with the usage text and status 2.
        std::cerr << "test_server: " << e.what() << "\n" << kUsage;
        return 2;
    }
}
