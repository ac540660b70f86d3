/*
 * Unpacks one archive entry into a sink while checking its declared size and CRC. Inflate picks a
 * path by method: stored data are copied chunk by chunk, and deflated data are run through ISA-L
 * raw inflate. Both paths read through ReadChunk, which uses pread at the entry's offset plus the
 * bytes already read, so the descriptor's file position is never used. The buffers and the inflate
 * state belong to the inflater and are reused, and InflateDeflated re-initialises the state for
 * each entry.
 */
#include "updatemanager/src/install/unpack/EntryInflater.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Velmora {
namespace UpdateManager {

namespace {

// Large enough that a big entry costs few system calls, small enough that eight inflaters stay
// far below a few megabytes.
const std::size_t kInputSize = 256 * 1024;
const std::size_t kOutputSize = 256 * 1024;

} // namespace

std::uint32_t EntryCrc(std::uint32_t inCrc, const void* inBytes, std::size_t inCount)
{
    // ISA-L's reflected CRC-32, the form gzip and ZIP record, continued from inCrc.
    return crc32_gzip_refl(inCrc, static_cast<const unsigned char*>(inBytes), inCount);
}

// The inflate state is allocated once, and each buffer holds 256 KiB.
EntryInflater::EntryInflater() : mState(new inflate_state), mIn(kInputSize), mOut(kOutputSize) {}

EntryInflater::~EntryInflater() = default;

InflateResult EntryInflater::Inflate(int inArchive, const EntryData& inEntry, const Sink& inSink)
{
    switch (inEntry.mMethod)
    {
    case EntryData::Method::kStored:
        return CopyStored(inArchive, inEntry, inSink);
    case EntryData::Method::kDeflated:
        return InflateDeflated(inArchive, inEntry, inSink);
    case EntryData::Method::kOther:
        break;
    }
    // kOther, and any value outside the enum, ends here as kUnsupported.
    return InflateResult::kUnsupported;
}

long EntryInflater::ReadChunk(int inArchive, const EntryData& inEntry, std::uint64_t inDone)
{
    // Bounded by what is left of the entry: with 300 KiB compressed and 256 KiB done, want is 44
    // KiB. Callers stop before done reaches the compressed size, so want is never 0.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(mIn.size(), inEntry.mCompressedSize - inDone));
    for (;;)
    {
        const ssize_t got = ::pread(inArchive, mIn.data(), want, static_cast<off_t>(inEntry.mOffset + inDone));
        if (got < 0 && errno == EINTR)
            continue;
        // End of file (0) and any error other than EINTR both give -1. A short read returns what
        // it got, and the caller asks again from the new offset.
        return got > 0 ? static_cast<long>(got) : -1;
    }
}

InflateResult EntryInflater::CopyStored(int inArchive, const EntryData& inEntry, const Sink& inSink)
{
    // Stored bytes are the output, so too many is refused before the sink sees any byte.
    if (inEntry.mCompressedSize > inEntry.mDeclaredSize)
        return InflateResult::kTooLong;
    std::uint32_t crc = 0;
    std::uint64_t done = 0;
    while (done < inEntry.mCompressedSize)
    {
        const long got = ReadChunk(inArchive, inEntry, done);
        if (got < 0)
            return InflateResult::kShort;
        crc = EntryCrc(crc, mIn.data(), static_cast<std::size_t>(got));
        if (!inSink(reinterpret_cast<const char*>(mIn.data()), static_cast<std::size_t>(got)))
            return InflateResult::kSinkFailed;
        done += static_cast<std::uint64_t>(got);
    }
    // Since compressed is at most the declared size here, a mismatch means there were fewer bytes
    // than declared.
    if (done != inEntry.mDeclaredSize)
        return InflateResult::kShort;
    return crc == inEntry.mCrc ? InflateResult::kOk : InflateResult::kBadCrc;
}

InflateResult EntryInflater::InflateDeflated(int inArchive, const EntryData& inEntry, const Sink& inSink)
{
    inflate_state& state = *mState;
    // Resets whatever the previous entry left in the reused state.
    isal_inflate_init(&state);
    state.crc_flag = ISAL_GZIP_NO_HDR; // raw deflate; the CRC of the output is kept in state.crc
    std::uint64_t readIn = 0;
    std::uint64_t given = 0;
    for (;;)
    {
        // Refills only once the last chunk is fully consumed, because isal_inflate keeps
        // unconsumed input at next_in.
        if (state.avail_in == 0 && readIn < inEntry.mCompressedSize)
        {
            const long got = ReadChunk(inArchive, inEntry, readIn);
            if (got < 0)
                return InflateResult::kShort;
            readIn += static_cast<std::uint64_t>(got);
            state.next_in = mIn.data();
            state.avail_in = static_cast<std::uint32_t>(got);
        }
        // Kept to detect a call that consumed nothing.
        const std::uint32_t inBefore = state.avail_in;
        state.next_out = mOut.data();
        state.avail_out = static_cast<std::uint32_t>(mOut.size());
        if (isal_inflate(&state) != ISAL_DECOMP_OK)
            return InflateResult::kShort;
        const std::size_t produced = mOut.size() - state.avail_out;
        // given never exceeds the declared size, so the subtraction cannot wrap. The check runs
        // before the sink call, so the sink never gets past the declared size.
        if (produced > inEntry.mDeclaredSize - given)
            return InflateResult::kTooLong;
        if (produced > 0 && !inSink(reinterpret_cast<const char*>(mOut.data()), produced))
            return InflateResult::kSinkFailed;
        given += produced;
        // The final block is done, and any compressed bytes after it are never examined.
        if (state.block_state == ISAL_BLOCK_FINISH)
            break;
        // No progress and nothing more to read: the stream ends before its last block.
        if (produced == 0 && state.avail_in == inBefore && (state.avail_in > 0 || readIn == inEntry.mCompressedSize))
            return InflateResult::kShort;
    }
    // The stream may finish its last block before producing the declared size.
    if (given != inEntry.mDeclaredSize)
        return InflateResult::kShort;
    // state.crc holds the CRC of all output because crc_flag was set at init.
    return state.crc == inEntry.mCrc ? InflateResult::kOk : InflateResult::kBadCrc;
}

} // namespace UpdateManager
} // namespace Velmora
