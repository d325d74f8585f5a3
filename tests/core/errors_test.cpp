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

INSTANTIATE_TEST_SUITE_P(
    Codes, Err2Str,
    testing::Values(
        Sentence{-1, "A request did not succeed."},
        Sentence{-3, "There was a hole in the page sequence numbers (e.g., a page was corrupt or missing)."},
        Sentence{-128, "An underlying read, seek, or tell operation failed when it should have succeeded."},
        Sentence{-129, "An underlying read, seek, or tell operation failed when it should have succeeded."},
        Sentence{-130, "The stream used a feature that is not implemented, such as an unsupported channel "
                       "family."},
        Sentence{-131, "One or more parameters to a function were invalid."},
        Sentence{-132, "A purported Ogg Opus stream did not begin with an Ogg page, a purported header packet "
                       "did not start with one of the required strings, 'OpusHead' or 'OpusTags', or a link "
                       "in a chained file was encountered that did not contain any logical Opus streams."},
        Sentence{-133, "A required header packet was not properly formatted, contained illegal values, or was "
                       "missing altogether."},
        Sentence{-134, "The ID header contained an unrecognized version number."},
        Sentence{-136, "An audio packet failed to decode properly. This is usually caused by a multistream "
                       "Ogg packet where the durations of the individual Opus packets contained in it are "
                       "not all the same."},
        Sentence{-137, "We failed to find data we had seen before, or the bitstream structure was "
                       "sufficiently malformed that seeking to the target destination was impossible"},
        Sentence{-138, "An operation that requires seeking was requested on an unseekable stream."},
        Sentence{-139, "The first or last granule position of a link failed basic validity checks."}));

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

// The sentences keep opusfile's documentation word for word, oddities included.
TEST(Err2StrText, KeepsTheDocumentedWording) {
    EXPECT_EQ(tavro::ERR2STR(OP_EFAULT), tavro::ERR2STR(OP_EREAD));
    const std::string badlink = tavro::ERR2STR(OP_EBADLINK);
    EXPECT_EQ(badlink.substr(badlink.size() - 11), " impossible");
    EXPECT_EQ(tavro::ERR2STR(OP_ENOTFORMAT).size(), 250u);
}

}  // namespace
