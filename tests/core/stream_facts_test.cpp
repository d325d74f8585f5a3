// The core's account of a stream beyond its first link's headers: what
// rejected bytes are, the speakers of a layout, pictures whose lengths lie,
// and the view of one Opus stream of a multiplexed file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support.hpp"
#include "tavro/source/sources.hpp"
#include "tavro/stream_facts.hpp"
#include "tavro/container/ogg_select.hpp"

namespace {

struct Why {
    const char* name;
    const char* reason;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Why. A
// failing case is then shown by its file name.
void PrintTo(const Why& w, std::ostream* os) { *os << w.name; }

class RejectedBytes : public testing::TestWithParam<Why> {};

// The reason from the stream's first bytes, as a reader keeps them.
TEST_P(RejectedBytes, SayWhatTheyAre) {
    const std::string bytes = tavro_test::readFile(tavro_test::fixture(GetParam().name));
    const std::size_t kept = std::min<std::size_t>(bytes.size(), 65536);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // The third argument says whether the kept bytes are the whole stream. A file of 100000 bytes
    // is passed as its first 65536 with false, one of exactly 65536 with true.
    EXPECT_EQ(tavro::whyNotOggOpus(data, kept, kept == bytes.size()), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RejectedBytes,
    testing::Values(Why{"tone.wav", "not an Ogg stream (starts with \"RIFF\": a WAV file?); tavro reads Opus in Ogg, WebM, Matroska, CAF and MP4"},
                    Why{"tone.mp3", "not an Ogg stream (starts with \"ID3\": an MP3 file?); tavro reads Opus in Ogg, WebM, Matroska, CAF and MP4"},
                    Why{"flac.oga", "an Ogg stream without Opus (it holds FLAC); tavro reads Opus in Ogg, WebM, Matroska, CAF and MP4"},
                    Why{"random.bin", "not an Ogg stream"}, Why{"zero_bytes.opus", "the stream is empty (0 bytes)"},
                    // an Opus stream whose headers are bad: opusfile's sentence says it
                    Why{"head_only.opus", ""}, Why{"truncated_head.opus", ""}, Why{"two_opus.opus", ""}));

TEST(ChannelLayout, NamesFamiliesZeroAndOne) {
    const char* const family1[] = {"mono", "stereo", "3.0", "quad", "5.0", "5.1", "6.1", "7.1"};
    for (int ch = 1; ch <= 8; ++ch) {
        EXPECT_STREQ(tavro::channelLayoutName(1, ch), family1[ch - 1]);
        // Family 0 shares its names with family 1 but stops at stereo: two channels give "stereo",
        // three give null.
        EXPECT_EQ(tavro::channelLayoutName(0, ch), ch <= 2 ? family1[ch - 1] : nullptr);
        EXPECT_EQ(tavro::channelLayoutName(255, ch), nullptr);
    }
    // One below and one above the range of the table, where null is wanted and not a neighbour's
    // name.
    EXPECT_EQ(tavro::channelLayoutName(1, 0), nullptr);
    EXPECT_EQ(tavro::channelLayoutName(1, 9), nullptr);
}

// A METADATA_BLOCK_PICTURE value: the block's big-endian fields, base64.
std::string pictureTag(uint32_t mimeLength, const std::string& mime, uint32_t dataLength, const std::string& data) {
    // The two lengths are written as given, whatever the strings really hold, which lets a caller
    // build a block that announces more bytes than follow.
    std::string block;
    auto be32 = [&block](uint32_t v) {
        // The highest byte goes first: 9 is written as 00 00 00 09.
        for (int s = 24; s >= 0; s -= 8) {
            block += static_cast<char>((v >> s) & 0xff);
        }
    };
    be32(3);
    be32(mimeLength);
    block += mime;
    // A length of zero, so no description bytes follow and the width comes next.
    be32(0);  // description
    be32(16);
    be32(8);
    be32(24);
    be32(0);
    be32(dataLength);
    block += data;
    static const char* const kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "METADATA_BLOCK_PICTURE=";
    // Three bytes become four digits, and bytes missing from the last group count as zero and are
    // shown as '='. The good picture's block is 45 bytes, which gives 60 digits and no padding.
    for (std::size_t i = 0; i < block.size(); i += 3) {
        // The cast matters where char is signed: 0x89 would otherwise be extended with ones and
        // spoil the higher bits of v.
        uint32_t v = static_cast<unsigned char>(block[i]) << 16;
        v |= i + 1 < block.size() ? static_cast<unsigned char>(block[i + 1]) << 8 : 0;
        v |= i + 2 < block.size() ? static_cast<unsigned char>(block[i + 2]) : 0;
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < block.size() ? kDigits[(v >> 6) & 63] : '=';
        out += i + 2 < block.size() ? kDigits[v & 63] : '=';
    }
    return out;
}

TEST(Pictures, LengthsAreCheckedAgainstTheBytes) {
    const std::string good = pictureTag(9, "image/png", 4, "\x89PNG");
    const std::vector<std::string> comments = {
        "TITLE=x", good,
        pictureTag(0xFFFFFFF0u, "image/png", 4, "\x89PNG"),  // a MIME type longer than the block
        pictureTag(9, "image/png", 0x7FFFFFFFu, "\x89PNG"),  // image bytes beyond the block
        "METADATA_BLOCK_PICTURE=not base64!"};
    std::vector<std::string> rest;
    std::vector<tavro::Picture> pictures;
    // Only the sound picture may leave the comments. A value that fails to parse has to stay in
    // rest, unchanged and in its old place, so that nothing the file holds is lost.
    tavro::splitPictures(comments, &rest, &pictures);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].type, 3);
    EXPECT_EQ(pictures[0].mime, "image/png");
    EXPECT_EQ(pictures[0].width, 16u);
    EXPECT_EQ(pictures[0].height, 8u);
    EXPECT_EQ(pictures[0].data, "\x89PNG");
    const std::vector<std::string> kept = {"TITLE=x", comments[2], comments[3], comments[4]};
    EXPECT_EQ(rest, kept);
}

// All the bytes a source gives, read front to back.
std::string drain(tavro::Source& s) {
    std::string out;
    unsigned char buf[3000];
    for (;;) {
        // Goes through the source's callback table, the way opusfile reads it, and accepts short
        // reads.
        const int got = (*s.callbacks()->read)(s.stream(), buf, sizeof buf);
        if (got <= 0) {
            // Zero is the end and a negative value an error. Both stop the loop, but an error also
            // fails the test, so a broken read cannot pass for a short stream.
            EXPECT_EQ(got, 0);
            return out;
        }
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(got));
    }
}

// Gives bytes through a read callback alone, with its own position. The string is borrowed and
// must outlive it.
struct Unseekable {
    const std::string* bytes;
    std::size_t pos = 0;
    static int read(void* s, unsigned char* ptr, int n) {
        auto* u = static_cast<Unseekable*>(s);
        const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n) % 777 + 1, u->bytes->size() - u->pos);
        std::copy(u->bytes->data() + u->pos, u->bytes->data() + u->pos + take, ptr);
        u->pos += take;
        return static_cast<int>(take);
    }
};

// The view of a chosen stream is the file its pages came from, byte for
// byte, seekable or not, and so is a second view from reopen().
TEST(SelectedStream, IsTheFileOfItsPages) {
    const std::string multiplexed = tavro_test::readFile(tavro_test::fixture("two_opus.opus"));
    const std::string alone = tavro_test::readFile(tavro_test::fixture("mono_96000.opus"));
    const auto* data = reinterpret_cast<const unsigned char*>(multiplexed.data());
    // The 1 picks the stream whose pages make up mono_96000.opus.
    tavro::SelectedStreamSource seekable(std::make_unique<tavro::MemorySource>(data, multiplexed.size()), 1, "m");
    EXPECT_EQ(drain(seekable), alone);
    ASSERT_TRUE(seekable.reopenable());
    std::unique_ptr<tavro::Source> again = seekable.reopen();
    // The first view is already at its end here, so this also shows that a reopened view starts
    // from the beginning with a position of its own.
    EXPECT_EQ(drain(*again), alone);
    // a seek into the middle, then the rest
    ASSERT_EQ((*seekable.callbacks()->seek)(seekable.stream(), 1000, SEEK_SET), 0);
    // Offsets count the bytes of the view, not those of the multiplexed file: 1000 is the
    // thousandth byte past the start of the chosen stream.
    EXPECT_EQ(drain(seekable), alone.substr(1000));
    ASSERT_EQ((*seekable.callbacks()->seek)(seekable.stream(), 0, SEEK_END), 0);
    // Seeking to the end and asking for the position gives the view's size, which must leave out
    // the other stream's pages.
    EXPECT_EQ((*seekable.callbacks()->tell)(seekable.stream()), static_cast<opus_int64>(alone.size()));

    Unseekable u{&multiplexed};
    // Without seek and tell the pages have to be picked out as they pass. u is declared first
    // because the source keeps its address and reads through it.
    tavro::SelectedStreamSource filtered(std::make_unique<tavro::CallbackSource>(&Unseekable::read, nullptr, nullptr, &u),
                                         1, "m");
    EXPECT_EQ(drain(filtered), alone);
    // A caller's callbacks cannot be opened a second time, so the view over them cannot be either.
    EXPECT_FALSE(filtered.reopenable());
    const std::vector<tavro::LogicalStream>* listed = filtered.storedStreams();
    ASSERT_NE(listed, nullptr);
    // Both streams are listed, although the view gives the bytes of only one.
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[1].serial, 0x7A0001u);
    EXPECT_EQ((*listed)[1].codec, "opus");
}

}  // namespace
