/*
 * Produces repeatable pseudo-random bytes from a 64-bit xorshift state, handing out each new state
 * word as eight bytes, low byte first. Fill calls on one stream continue a single sequence, and
 * RandomBytes and WriteRandomFile each start a fresh stream from the seed.
 */
#include "support/RandomBytes.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace testsupport {

// The seed is multiplied and XORed into a fixed constant, so seed 0 starts from that constant
// rather than from the zero state.
RandomByteStream::RandomByteStream(std::uint64_t seed) : mState(0x9E3779B97F4A7C15ull ^ (seed * 0xBF58476D1CE4E5B9ull))
{
    if (mState == 0) // the one state xorshift never leaves
        mState = 0x9E3779B97F4A7C15ull;
}

void RandomByteStream::Fill(char* out, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
    {
        // A new word is drawn only after all eight bytes of the last one are used, so Fill(4)
        // twice yields the same bytes as Fill(8) once.
        if (mLeft == 0)
        {
            mState ^= mState << 13;
            mState ^= mState >> 7;
            mState ^= mState << 17;
            mWord = mState;
            mLeft = 8;
        }
        out[i] = static_cast<char>(mWord & 0xFF);
        mWord >>= 8;
        --mLeft;
    }
}

std::string RandomBytes(std::size_t size, std::uint64_t seed)
{
    std::string bytes(size, '\0');
    RandomByteStream(seed).Fill(&bytes[0], size);
    return bytes;
}

void WriteRandomFile(const std::string& path, std::int64_t size, std::uint64_t seed, bool text)
{
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    RandomByteStream stream(seed);
    // One 1 MiB block is reused for the whole file, so memory use stays fixed at any size.
    std::vector<char> block(1 << 20);
    std::size_t column = 0;
    for (std::int64_t written = 0; written < size && out;)
    {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::int64_t>(size - written, block.size()));
        stream.Fill(block.data(), piece);
        if (text)
        {
            // Every 77th character is a line feed, giving 76-letter lines, and the low six bits of
            // each byte pick one of the 64 letters.
            for (std::size_t i = 0; i < piece; ++i, column = (column + 1) % 77)
                block[i] = column == 76 ? '\n' : kLetters[static_cast<unsigned char>(block[i]) & 63];
        }
        out.write(block.data(), static_cast<std::streamsize>(piece));
        written += static_cast<std::int64_t>(piece);
    }
    out.close();
    // Checked after close, which flushes, so an error that appears only when the last block is
    // written still throws.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

} // namespace testsupport
