/*
 * Tests the string helpers: SplitString in its any-of and sequence modes, ReplaceAll in both
 * forms, stlutils::join over several container types, QuotePathForLog and strict UTF-8 decoding
 * with DecodeUtf8. The SplitString cases run as a parameterised suite, with PrintTo naming each
 * case.
 */
#include "basictools/StringTools.h"

#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <list>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Pieces = std::vector<std::string>;
// Largest size_t, meaning no limit on pieces; PrintTo shows it as max0.
constexpr std::size_t kAll = static_cast<std::size_t>(-1);

struct SplitCase
{
    std::string text;
    std::string delimiters;
    bool sequence;
    std::size_t maxPieces;
    Pieces expected;
};

void PrintTo(const SplitCase& c, std::ostream* out)
{
    // Plain characters only: the text becomes part of the test's name.
    std::string text;
    for (char ch : c.text)
        text += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    *out << (c.sequence ? "sequence_" : "anyof_") << text << "_max" << (c.maxPieces == kAll ? 0 : c.maxPieces);
}

class SplitStringTest : public ::testing::TestWithParam<SplitCase>
{};

TEST_P(SplitStringTest, GivesThePieces)
{
    const SplitCase& c = GetParam();
    Pieces pieces;
    // The return value counts only the pieces appended; since pieces starts empty it must equal
    // the expected count.
    const std::size_t appended = SplitString(c.text, pieces, c.delimiters, c.sequence, c.maxPieces);
    EXPECT_EQ(pieces, c.expected) << "text \"" << c.text << "\"";
    EXPECT_EQ(appended, c.expected.size());
}

// In any-of mode each delimiter character separates and empty pieces are dropped, so "a;;b;" gives
// a and b. In sequence mode the whole delimiter string is one separator and inner and trailing
// empty pieces stay, but a leading one is dropped. A single ':' does not split at "::". maxPieces
// keeps only the first pieces, so "1.2.3" with 2 drops "3".
INSTANTIATE_TEST_SUITE_P(Modes, SplitStringTest,
                         ::testing::Values(
                             // any-of mode
                             SplitCase{"a;;b;", ";", false, kAll, {"a", "b"}}, SplitCase{";;;", ";", false, kAll, {}},
                             SplitCase{"abc", ";", false, kAll, {"abc"}}, SplitCase{"", ";", false, kAll, {}},
                             SplitCase{"1.2.3", ".", false, 2, {"1", "2"}}, SplitCase{"1.2.3", ".", false, 0, {}},
                             SplitCase{"a b", "", false, kAll, {"a b"}},
                             SplitCase{" \t OutputFile \t log.txt  ", " \t", false, kAll, {"OutputFile", "log.txt"}},
                             SplitCase{"a;b,c", ";,", false, kAll, {"a", "b", "c"}},
                             // sequence mode
                             SplitCase{"a;;b;", ";", true, kAll, {"a", "", "b", ""}},
                             SplitCase{";a", ";", true, kAll, {"a"}}, SplitCase{"", ";", true, kAll, {""}},
                             SplitCase{"a::b:c", "::", true, kAll, {"a", "b:c"}},
                             SplitCase{"a;b;c", ";", true, 2, {"a", "b"}}, SplitCase{"a;b", ";", true, 0, {}},
                             SplitCase{"abc", "", true, kAll, {"abc"}}));

TEST(SplitString, AppendsToExistingPieces)
{
    Pieces pieces{"keep"};
    // Existing pieces are kept; new pieces go after them.
    SplitString("x.y", pieces, ".");
    EXPECT_EQ(pieces, (Pieces{"keep", "x", "y"}));
}

TEST(ReplaceAll, ContinuesAfterTheInsertedText)
{
    bool replaced = false;
    // The search resumes after each inserted "aa", so it ends after three replacements with six
    // characters.
    EXPECT_EQ(ReplaceAll("aaa", "a", "aa", replaced), "aaaaaa");
    EXPECT_TRUE(replaced);
}

TEST(ReplaceAll, NothingFoundLeavesTextAndClearsFlag)
{
    // The flag is cleared when nothing is found, even though it was true before the call.
    bool replaced = true;
    EXPECT_EQ(ReplaceAll("abc", "x", "y", replaced), "abc");
    EXPECT_FALSE(replaced);
}

TEST(ReplaceAll, SecondFormAndOverlaps)
{
    EXPECT_EQ(ReplaceAll("/a/./b/./c", "/./", "/"), "/a/b/c");
    // The replacement is never searched again: "/././" keeps one "/./".
    EXPECT_EQ(ReplaceAll("/././x", "/./", "/"), "/./x");
    // An empty replacement deletes each match.
    EXPECT_EQ(ReplaceAll("a:b:c", ":", ""), "abc");
}

TEST(Join, Cases)
{
    const std::vector<std::string> none;
    const std::vector<std::string> one{"only"};
    const std::vector<std::string> two{"x", "y"};
    // An empty range gives an empty string, and the separator goes only between elements. list and
    // deque show that join needs no random-access iterators.
    EXPECT_EQ(stlutils::join(none.begin(), none.end(), ";"), "");
    EXPECT_EQ(stlutils::join(one.begin(), one.end(), ";"), "only");
    EXPECT_EQ(stlutils::join(two.begin(), two.end(), ";"), "x;y");
    const std::list<std::string> listed{"1", "2", "3"};
    EXPECT_EQ(stlutils::join(listed.begin(), listed.end(), ", "), "1, 2, 3");
    const std::deque<std::string> skus{"A1", "B2"};
    EXPECT_EQ(stlutils::join(skus.begin(), skus.end(), ";"), "A1;B2");
}

TEST(Join, ReversedRangeThrows)
{
    const std::vector<std::string> two{"x", "y"};
    try
    {
        // A reversed range must throw std::invalid_argument with this message.
        stlutils::join(two.end(), two.begin(), ";");
        FAIL() << "no exception";
    }
    catch (const std::invalid_argument& error)
    {
        EXPECT_STREQ(error.what(), "stlutils::join : end must be reachable from begin");
    }
}

// The path is wrapped in double quotes. Each '&' is doubled and each '"' gets an '&' before it, so
// "R&D/&&" becomes R&&D/&&&& inside the quotes. Apostrophes and non-ASCII bytes pass unchanged.
TEST(QuotePathForLog, QuotesAndMarksQuotesAndAmpersands)
{
    const struct
    {
        std::string path;
        std::string quoted;
    } cases[] = {
        {"", "\"\""},          {"/tmp/Setup 1.2.dmg", "\"/tmp/Setup 1.2.dmg\""},
        {"a\"b", "\"a&\"b\""}, {"R&D/&&", "\"R&&D/&&&&\""},
        {"\"", "\"&\"\""},     {"caf\xc3\xa9'x", "\"caf\xc3\xa9'x\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuotePathForLog(c.path), c.quoted) << c.path;
}

TEST(DecodeUtf8, StrictSequences)
{
    const struct
    {
        std::string text;
        std::uint32_t code; // 0xFFFFFFFF: refused
        std::size_t length;
    } cases[] = {
        {"A", 0x41, 1},
        {"\xc3\xa9", 0xE9, 2},
        {"\xe2\x82\xac", 0x20AC, 3},
        {"\xf0\x9f\x98\x80", 0x1F600, 4},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
        {"\xef\xbf\xbf", 0xFFFF, 3}, // a character, whatever XML thinks of it
        {std::string(1, '\0'), 0, 1},
        {"\xff", 0xFFFFFFFF, 0},
        {"\x80", 0xFFFFFFFF, 0},             // a continuation byte alone
        {"\xc0\xaf", 0xFFFFFFFF, 0},         // overlong
        {"\xe0\x80\xaf", 0xFFFFFFFF, 0},     // overlong
        {"\xed\xa0\x80", 0xFFFFFFFF, 0},     // a surrogate
        {"\xf4\x90\x80\x80", 0xFFFFFFFF, 0}, // past U+10FFFF
        {"\xe2\x82", 0xFFFFFFFF, 0},         // cut by the end
        {"\xe2\x41\xac", 0xFFFFFFFF, 0},     // not continued
    };
    for (const auto& c : cases)
    {
        std::size_t position = 0;
        // code starts at the refusal value, so refused cases expect code and position left as they
        // were, while the null-byte case shows that a success overwrites code with 0.
        std::uint32_t code = 0xFFFFFFFF;
        const bool decoded = DecodeUtf8(c.text, position, code);
        EXPECT_EQ(decoded, c.length > 0) << c.text;
        EXPECT_EQ(code, c.code) << c.text;
        EXPECT_EQ(position, c.length) << c.text;
    }
    // From inside a text, to its end.
    const std::string text = "a\xc3\xa9";
    // Decoding starts at byte 1, a two-byte sequence, so position ends at the text's size of 3.
    std::size_t position = 1;
    std::uint32_t code = 0;
    ASSERT_TRUE(DecodeUtf8(text, position, code));
    EXPECT_EQ(position, text.size());
}

} // namespace
