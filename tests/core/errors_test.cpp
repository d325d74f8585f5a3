// ERR2STR: the sentence of every opusfile code, and the fallback for the rest.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "support.hpp"

namespace {

struct Sentence {
    int32_t code;
    const char* text;
};

void PrintTo(const Sentence& s, std::ostream* os) { *os << s.code; }

class Err2Str : public testing::TestWithParam<Sentence> {};

TEST_P(Err2Str, GivesTheWholeSentence) {
    EXPECT_EQ(tavro::ERR2STR(GetParam().code), GetParam().text);
}

// Every code of the tests' table (tests/support) gets its sentence.
TEST(Err2StrTable, GivesEverySentenceTheTestsExpect) {
    const auto table = tavro_test::sentences();
    ASSERT_EQ(table.size(), 13u);
    for (const auto& s : table) {
        EXPECT_EQ(tavro::ERR2STR(s.first), s.second) << "code " << s.first;
    }
}

// OP_EOF and OP_ENOTAUDIO have no sentence of their own, nor has anything
// outside the table.
INSTANTIATE_TEST_SUITE_P(
    Fallback, Err2Str,
    testing::Values(Sentence{-2, "Unknown error: -2"}, Sentence{-135, "Unknown error: -135"},
                    Sentence{0, "Unknown error: 0"}, Sentence{42, "Unknown error: 42"},
                    Sentence{-4, "Unknown error: -4"}, Sentence{-127, "Unknown error: -127"},
                    Sentence{-140, "Unknown error: -140"},
                    Sentence{INT32_MIN, "Unknown error: -2147483648"},
                    Sentence{INT32_MAX, "Unknown error: 2147483647"}));

// The oddities callers have long matched on: OP_EFAULT shares the read
// failure's sentence, OP_EBADLINK's has no full stop, and quotes and all
// OP_ENOTFORMAT's is 250 characters.
TEST(Err2StrText, KeepsItsOddities) {
    EXPECT_EQ(tavro::ERR2STR(OP_EFAULT), tavro::ERR2STR(OP_EREAD));
    const std::string badlink = tavro::ERR2STR(OP_EBADLINK);
    EXPECT_EQ(badlink.substr(badlink.size() - 11), " impossible");
    EXPECT_EQ(tavro::ERR2STR(OP_ENOTFORMAT).size(), 250u);
}

}  // namespace
