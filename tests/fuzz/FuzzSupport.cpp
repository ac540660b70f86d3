#include "FuzzSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;

namespace fuzzsupport {

void Fail(const char* inCondition, const char* inFile, int inLine)
{
    std::fprintf(stderr, "%s:%d: invariant failed: %s\n", inFile, inLine, inCondition);
    std::fflush(stderr);
    // abort skips static destructors, so a failed check leaves the sandbox folder behind.
    std::abort();
}

std::string AsText(const std::uint8_t* inData, std::size_t inSize)
{
    return std::string(reinterpret_cast<const char*>(inData), inSize);
}

namespace {

struct Sandbox
{
    Sandbox()
    {
        const char* base = std::getenv("TMPDIR");
        // mkdtemp replaces the six X's in place; an unset or empty TMPDIR falls back to /tmp.
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/updater-fuzz-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr)
            throw std::runtime_error("no sandbox folder: " + pattern);
        mFolder = pattern;
    }
    ~Sandbox()
    {
        boost::system::error_code error;
        fs::remove_all(mFolder, error);
    }
    std::string mFolder;
    unsigned long mCounter = 0;
    std::string mLast;
};

Sandbox& TheSandbox()
{
    static Sandbox sandbox;
    return sandbox;
}

} // namespace

const std::string& SandboxFolder()
{
    return TheSandbox().mFolder;
}

std::string FreshFolder()
{
    Sandbox& sandbox = TheSandbox();
    boost::system::error_code error;
    // Only the previous run folder is removed, so at most one run folder exists at a time; the
    // counter keeps the names distinct (run1, run2, ...).
    if (!sandbox.mLast.empty())
        fs::remove_all(sandbox.mLast, error);
    sandbox.mLast = sandbox.mFolder + "/run" + std::to_string(++sandbox.mCounter);
    // Without an error code this throws when the folder cannot be made.
    fs::create_directories(sandbox.mLast);
    return sandbox.mLast;
}

void WriteFile(const std::string& inPath, const std::string& inBytes)
{
    std::ofstream out(inPath, std::ios::binary | std::ios::trunc);
    out.write(inBytes.data(), static_cast<std::streamsize>(inBytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + inPath);
}

void EmptyFolder(const std::string& inFolder)
{
    boost::system::error_code error;
    // A failure either to list the folder or to remove an entry sets the shared error code, which
    // ends the loop.
    for (fs::directory_iterator it(inFolder, error), end; !error && it != end; it.increment(error))
        fs::remove_all(it->path(), error);
}

std::vector<std::string> Split(const std::string& inText, char inSeparator)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t end = inText.find(inSeparator, start);
        // Empty pieces are kept: "a//b" gives "a", "", "b", and "a/" gives "a", "".
        pieces.push_back(inText.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return pieces;
        start = end + 1;
    }
}

void AnswerAndClose(int inSocket, const std::string& inBytes)
{
    std::size_t sent = 0;
    while (sent < inBytes.size())
    {
        // MSG_NOSIGNAL turns a closed peer into an error rather than a SIGPIPE; any error or zero
        // result stops sending.
        const ssize_t done = ::send(inSocket, inBytes.data() + sent, inBytes.size() - sent, MSG_NOSIGNAL);
        if (done <= 0)
            break;
        sent += static_cast<std::size_t>(done);
    }
    ::shutdown(inSocket, SHUT_WR);
    char buffer[4096];
    // Draining until the peer closes (or the receive timeout set in Serve expires) lets the client
    // read the whole answer first.
    while (::recv(inSocket, buffer, sizeof(buffer), 0) > 0)
    {}
    ::close(inSocket);
}

LoopbackServer::LoopbackServer()
{
    mListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(mListener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back.
    address.sin_port = 0;
    if (::bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(mListener, 16) != 0)
        throw std::runtime_error("loopback server: cannot listen");
    socklen_t length = sizeof(address);
    ::getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length);
    mPort = ntohs(address.sin_port);
    mThread = std::thread([this] { Serve(); });
}

LoopbackServer::~LoopbackServer()
{
    ::shutdown(mListener, SHUT_RDWR);
    ::close(mListener);
    if (mThread.joinable())
        mThread.join();
}

void LoopbackServer::SetAnswer(const std::string& inAnswer)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAnswer = inAnswer;
}

std::string LoopbackServer::GetLastRequest()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastRequest;
}

void LoopbackServer::Serve()
{
    for (;;)
    {
        const int client = ::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        // Bounds every wait: a client that neither sends nor closes cannot hold the server.
        timeval timeout{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        std::string head;
        char buffer[4096];
        // Reading stops at the blank line, at end of input, or once 65536 bytes are held; head may
        // also hold bytes past the blank line.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536)
        {
            const ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
            if (got <= 0)
                break;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        std::string answer;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mLastRequest = head;
            // The answer is copied under the lock so that a concurrent SetAnswer cannot change it
            // while it is sent.
            answer = mAnswer;
        }
        AnswerAndClose(client, answer);
    }
}

} // namespace fuzzsupport
