/*
 * Tests UnscrambleText with one fixed key. The cases are the key stream produced from zero bytes,
 * a known stored value, self-inverse behaviour that keeps the length, and the effect of each key
 * character on the output. Hex and FromHex convert between raw bytes and lowercase hex text, so
 * expected bytes can be written as readable literals.
 */
#include "basictools/Scramble.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char kKey[] = "Dec 14 202609:26:57";

// Each byte becomes two lowercase digits, high nibble first; byte 0xA5 gives "a5". The loop
// variable is unsigned char, so bytes above 0x7f index the digit table with 10 to 15 and never
// with a negative value.
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes)
    {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string FromHex(const std::string& hex)
{
    std::string bytes;
    // Reads two digits per byte; an odd trailing digit is dropped because i + 1 must stay below
    // the size.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

TEST(UnscrambleText, KnownKeyStream)
{
    // Zero bytes give the key stream itself; its first byte comes from position 0.
    const std::string zeros(16, '\0');
    EXPECT_EQ(Hex(UnscrambleText(kKey, zeros.data(), zeros.size())), "fdd931e6855d98b08e8de44a2a213f43");
}

TEST(UnscrambleText, KnownAnswer)
{
    const std::string stored = FromHex("95ad4596f667b79ffce897255f535c267a788d486601a226deaf5bcfca");
    EXPECT_EQ(UnscrambleText(kKey, stored.data(), stored.size()), "https://resources.velmora.com");
}

TEST(UnscrambleText, IsItsOwnInverseAndKeepsTheLength)
{
    // Lengths run from empty to 255. The inequality check is skipped for length 0 because two
    // empty strings are equal.
    for (std::size_t length : {0u, 1u, 12u, 64u, 255u})
    {
        std::string plain;
        for (std::size_t i = 0; i < length; ++i)
            plain += static_cast<char>('A' + i % 26);
        const std::string stored = UnscrambleText(kKey, plain.data(), plain.size());
        ASSERT_EQ(stored.size(), length);
        if (length > 0)
        {
            EXPECT_NE(stored, plain);
        }
        EXPECT_EQ(UnscrambleText(kKey, stored.data(), stored.size()), plain);
    }
}

TEST(UnscrambleText, DependsOnEveryKeyCharacter)
{
    const std::string zeros(8, '\0');
    const std::string reference = UnscrambleText(kKey, zeros.data(), zeros.size());
    for (std::size_t i = 0; i < kScrambleKeyLength; ++i)
    {
        std::string key = kKey;
        // Flipping the lowest bit of one character at a time must change the key stream, so each
        // of the kScrambleKeyLength positions takes part.
        key[i] = static_cast<char>(key[i] ^ 1);
        EXPECT_NE(UnscrambleText(key.c_str(), zeros.data(), zeros.size()), reference) << "key position " << i;
    }
}

} // namespace
