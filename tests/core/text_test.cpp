// Text from a stream as valid UTF-8: each maximal bad part replaced by one
// U+FFFD, valid text (the edges of every range included) kept as it is; and
// the failures keep their messages valid.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tavro/failures.hpp"
#include "tavro/text.hpp"

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Case {
    std::string bytes;
    std::string text;
};
void PrintTo(const Case& c, std::ostream* os) { *os << testing::PrintToString(c.bytes); }

class ValidUtf8 : public testing::TestWithParam<Case> {};

TEST_P(ValidUtf8, ReplacesEachBadPartOnce) { EXPECT_EQ(tavro::validUtf8(GetParam().bytes), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidUtf8,
    testing::Values(
        // valid: ASCII with a NUL, the first and last code point of each length
        Case{std::string("a\0b", 3), std::string("a\0b", 3)}, Case{"\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
        Case{"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
        Case{"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        // a stray continuation byte, bytes that never start a sequence
        Case{"a\x80" "b", "a" + R + "b"}, Case{"\xC0\xAF", R + R}, Case{"\xF5\xFF", R + R},
        // overlong forms, a surrogate, above U+10FFFF: the lead alone is bad,
        // then each byte after it
        Case{"\xE0\x80\xAF", R + R + R}, Case{"\xED\xA0\x80", R + R + R}, Case{"\xF4\x90\x80\x80", R + R + R + R},
        Case{"\xF0\x80\x80\x80", R + R + R + R},
        // sequences cut short: mid-text and at the end, one U+FFFD each
        Case{"\xE2\x82z", R + "z"}, Case{"\xF0\x9F\x98", R}, Case{"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"}),
    [](const testing::TestParamInfo<Case>& info) { return std::to_string(info.index); });

TEST(Failures, KeepTheirTextValid) {
    const tavro::FormatError e("Could not open x: type 'web\xFFm'", "type 'web\xFFm'");
    EXPECT_EQ(std::string(e.what()), "Could not open x: type 'web" + R + "m'");
    EXPECT_EQ(e.reason, "type 'web" + R + "m'");
    const tavro::SourceError s("Could not read \xC3", "\xC3");
    EXPECT_EQ(std::string(s.what()), "Could not read " + R);
    const tavro::DecodeError d("at \xFE", 0, 0, "\xFE");
    EXPECT_EQ(d.reason, R);
}

}  // namespace
