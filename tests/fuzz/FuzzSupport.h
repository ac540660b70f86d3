#pragma once
// What the fuzz targets share: a check that holds in every build, a folder of the process's own,
// and a loopback HTTP server that answers with given bytes.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fuzzsupport {

// Aborts with the failed condition; unlike assert it stays in optimised builds.
[[noreturn]] void Fail(const char* inCondition, const char* inFile, int inLine);
#define FUZZ_CHECK(condition) ((condition) ? (void)0 : ::fuzzsupport::Fail(#condition, __FILE__, __LINE__))

std::string AsText(const std::uint8_t* inData, std::size_t inSize);

// A folder of this process's own under TMPDIR (or /tmp), made on first use and removed at exit.
const std::string& SandboxFolder();
// An empty folder inside the sandbox (what an earlier call made is removed first).
std::string FreshFolder();
void WriteFile(const std::string& inPath, const std::string& inBytes);
// Removes everything inside the folder, leaving the folder.
void EmptyFolder(const std::string& inFolder);
// The pieces between the separators (an empty text gives one empty piece).
std::vector<std::string> Split(const std::string& inText, char inSeparator);
// Sends all the bytes on the connected socket, ends this side, waits until the peer closes, closes.
void AnswerAndClose(int inSocket, const std::string& inBytes);

// Serves one connection at a time on 127.0.0.1: reads the request head, keeps it, writes the answer
// bytes as they stand, ends its side and waits for the client to close.
class LoopbackServer
{
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int GetPort() const { return mPort; }
    void SetAnswer(const std::string& inAnswer);
    // The head of the last request served (request line and header lines).
    std::string GetLastRequest();

private:
    void Serve();

    int mListener = -1;
    int mPort = 0;
    std::mutex mMutex;
    std::string mAnswer;
    std::string mLastRequest;
    std::thread mThread;
};

} // namespace fuzzsupport
