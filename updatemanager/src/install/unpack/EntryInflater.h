#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct inflate_state;

namespace Velmora {
namespace UpdateManager {

// Where one archive entry's data lie and what they must give.
struct EntryData
{
    enum class Method
    {
        kStored,
        kDeflated,
        kOther // encrypted, or a method this unpacker does not read
    };

    std::uint64_t mOffset = 0;         // of the first data byte in the archive
    std::uint64_t mCompressedSize = 0; // bytes of data in the archive
    std::uint64_t mDeclaredSize = 0;   // what the entry unpacks to
    std::uint32_t mCrc = 0;
    Method mMethod = Method::kStored;
};

enum class InflateResult
{
    kOk,
    kTooLong,     // the data give more than the declared size
    kShort,       // the data end early, are not a deflate stream, or cannot be read
    kBadCrc,      // the bytes given fail the entry's CRC
    kUnsupported, // Method::kOther
    kSinkFailed   // the sink refused a piece
};

// Reads one entry's data from the archive with pread (so that several inflaters may share one
// descriptor), inflates them and checks their CRC. Each inflater owns its buffers and inflate
// state: one per thread, reused from entry to entry.
class EntryInflater
{
public:
    // Takes the pieces of the entry in order; false stops the entry (kSinkFailed).
    using Sink = std::function<bool(const char* inBytes, std::size_t inCount)>;

    EntryInflater();
    ~EntryInflater();

    EntryInflater(const EntryInflater&) = delete;
    EntryInflater& operator=(const EntryInflater&) = delete;

    // Never hands the sink more than the declared size in all; the CRC is known only at the end,
    // so a sink may have taken every byte when the answer is kBadCrc.
    InflateResult Inflate(int inArchive, const EntryData& inEntry, const Sink& inSink);

private:
    InflateResult CopyStored(int inArchive, const EntryData& inEntry, const Sink& inSink);
    InflateResult InflateDeflated(int inArchive, const EntryData& inEntry, const Sink& inSink);
    // Reads up to the buffer's size of the entry's data from inDone on; bytes read, or -1.
    long ReadChunk(int inArchive, const EntryData& inEntry, std::uint64_t inDone);

    std::unique_ptr<inflate_state> mState;
    std::vector<unsigned char> mIn;
    std::vector<unsigned char> mOut;
};

// CRC-32 of the bytes, continuing from inCrc (0 to start), as archives record it.
std::uint32_t EntryCrc(std::uint32_t inCrc, const void* inBytes, std::size_t inCount);

} // namespace UpdateManager
} // namespace Velmora
