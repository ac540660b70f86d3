#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

// A stream of bytes that do not compress (an archive keeps their size); the same seed gives the
// same stream, so a shorter run is a prefix of a longer one.
class RandomByteStream
{
public:
    explicit RandomByteStream(std::uint64_t seed = 0);

    void Fill(char* out, std::size_t size);

private:
    std::uint64_t mState;
    std::uint64_t mWord = 0;
    unsigned mLeft = 0; // bytes of mWord not handed out yet
};

// The first size bytes of the seed's stream.
std::string RandomBytes(std::size_t size, std::uint64_t seed = 0);

// Writes the first size bytes of the seed's stream, a block at a time so that files larger than
// memory can be made. As text: lines of a 64-letter alphabet, which deflate to about three
// quarters. Throws std::runtime_error when the file cannot be written.
void WriteRandomFile(const std::string& path, std::int64_t size, std::uint64_t seed = 0, bool text = false);

} // namespace testsupport
