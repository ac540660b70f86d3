#pragma once
// Files that are not what a reader expects: FIFOs that would hold it, sparse files that are larger
// than what they cost on disk.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>

namespace testsupport {

// A FIFO made at the path (removed with the object). Held: the test keeps it open for writing, so a
// reader's open returns at once and only its reads would wait.
class Fifo
{
public:
    enum class Writer
    {
        kNone,
        kHeld
    };

    explicit Fifo(const std::string& path, Writer writer = Writer::kNone);
    ~Fifo();
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    const std::string& Path() const { return mPath; }
    // Lets a reader that waits on it go on: the held writer is closed, and a writer that comes and
    // goes ends a wait in open.
    void Release();

private:
    std::string mPath;
    int mWriter = -1;
};

// The result of inCall, run on a thread of its own. A call still waiting after a generous bound
// fails the test and is released through the FIFO, so that the test ends instead of hanging.
template <typename Call>
auto CallWithoutWaitingOn(Fifo& ioFifo, Call inCall) -> decltype(inCall())
{
    auto result = std::async(std::launch::async, inCall);
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    {
        ADD_FAILURE() << "still waiting on the FIFO " << ioFifo.Path() << " after 60 s";
        while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            ioFifo.Release();
    }
    return result.get();
}

// A file of the size that holds no data blocks (reads give zeros); its parent folder must exist.
void MakeSparseFile(const std::string& path, std::uint64_t size);

} // namespace testsupport
