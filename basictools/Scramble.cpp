/*
 * Turns stored bytes back into text with a keyed byte stream: a 256-entry state is shuffled under
 * the key, then each stored byte is XORed with the next stream byte.
 */
#include "basictools/Scramble.h"

#include <utility>

std::string UnscrambleText(const char* inKey, const unsigned char* inStored, std::size_t inLength)
{
    unsigned char state[256];
    for (int i = 0; i < 256; ++i)
        state[i] = static_cast<unsigned char>(i);

    unsigned int j = 0;
    for (int i = 0; i < 256; ++i)
    {
        // The key index cycles through i % 19, so inKey must hold at least kScrambleKeyLength
        // characters.
        j = (j + state[i] + static_cast<unsigned char>(inKey[i % kScrambleKeyLength])) % 256;
        std::swap(state[i], state[j]);
    }

    std::string text(inLength, '\0');
    j = 0;
    for (std::size_t n = 0; n < inLength; ++n)
    {
        // The position is n itself, from 0; texts stay below 256 characters, so n never wraps.
        const std::size_t i = n % 256;
        j = (j + state[i]) % 256;
        std::swap(state[i], state[j]);
        text[n] = static_cast<char>(inStored[n] ^ state[(state[i] + state[j]) % 256]);
    }
    return text;
}
