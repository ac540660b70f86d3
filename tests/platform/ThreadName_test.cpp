#include "platform/ThreadName.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct TruncateCase
{
    std::string name;
    std::string expected;
};

void PrintTo(const TruncateCase& c, std::ostream* out)
{
    *out << c.name.size() << " bytes";
}

class TruncateThreadNameTest : public ::testing::TestWithParam<TruncateCase>
{};

TEST_P(TruncateThreadNameTest, CutsOnACharacterBoundary)
{
    const std::string cut = Platform::TruncateThreadName(GetParam().name);
    EXPECT_EQ(cut, GetParam().expected);
    EXPECT_LE(cut.size(), Platform::kMaxThreadNameBytes);
}

INSTANTIATE_TEST_SUITE_P(Names, TruncateThreadNameTest,
                         ::testing::Values(TruncateCase{"", ""}, TruncateCase{"short", "short"},
                                           TruncateCase{"exactly15bytes!", "exactly15bytes!"},
                                           TruncateCase{"sixteen bytes ok", "sixteen bytes o"},
                                           // 14 ASCII bytes then a two-byte "é": the 15-byte cut would split it.
                                           TruncateCase{"abcdefghijklmn\xc3\xa9z", "abcdefghijklmn"},
                                           // 13 ASCII bytes then a three-byte "€" that ends at byte 16.
                                           TruncateCase{"abcdefghijklm\xe2\x82\xac", "abcdefghijklm"},
                                           // 12 ASCII bytes then "€" that ends exactly at byte 15.
                                           TruncateCase{"abcdefghijkl\xe2\x82\xacxyz", "abcdefghijkl\xe2\x82\xac"},
                                           // A four-byte character straddling the limit.
                                           TruncateCase{"abcdefghijklmn\xf0\x9f\x98\x80", "abcdefghijklmn"}));

} // namespace
