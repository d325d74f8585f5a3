// The writer: the length rule against the reader's, the ID header patch,
// streams written and read back at their rate, a sink that fails part-way.
#include <gtest/gtest.h>

#include <ogg/ogg.h>
#include <opusfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "tavro/write/encode.hpp"
#include "tavro/decode/resample.hpp"

namespace {

// The parameter is an input rate. 11025, 22050, 44100 and 47999 do not divide 48000, so there the
// conversion has to round.
class LengthRule : public ::testing::TestWithParam<int32_t> {};

TEST_P(LengthRule, ReadsBackAsWritten) {
    const int32_t rate = GetParam();
    for (int64_t frames = 0; frames < 20000; ++frames) {
        // At 44100 Hz one frame is about 1.088 samples at 48 kHz. The rounding here and in
        // framesAt must cancel for each count, zero included, or a stream would read back a frame
        // longer or shorter than it was written.
        const int64_t n48 = tavro::samplesFor(frames, rate);
        ASSERT_EQ(tavro::framesAt(n48, rate), frames) << "frames " << frames;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, LengthRule,
                         ::testing::Values(8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 47999, 48000));

// The frames a stream in memory reads back at rate.
int64_t readBack(const std::vector<unsigned char>& bytes, int32_t rate) {
    OpusFileCallbacks cb{};
    // Fills cb with the callbacks of a stream that reads bytes in place, so the vector must
    // outlive the reads below.
    void* stream = op_mem_stream_create(&cb, bytes.data(), bytes.size());
    EXPECT_NE(stream, nullptr);
    int64_t total = 0;
    {
        // The inner block destroys the decoder before the stream it reads from is closed by hand.
        tavro::RateDecoder dec(&cb, stream, rate, tavro::GainMode::Header, tavro::ChannelMode::AsStored);
        EXPECT_EQ(dec.open(), 0);
        std::vector<float> buf(static_cast<std::size_t>(4096) * dec.channels());
        // Counts are per channel, hence the buffer of 4096 times the channels. The loop ends on
        // zero or a negative result, so a decode error shows as a short total in the caller's
        // comparison.
        for (int got; (got = dec.read(buf.data(), 4096)) > 0;) {
            total += got;
        }
    }
    (*cb.close)(stream);
    return total;
}

// Interleaved sine of peak 0.3. The phase advances per sample, not per frame, so the channels of
// one frame differ slightly. Zero frames give an empty vector.
std::vector<float> tone(int64_t frames, int channels) {
    std::vector<float> x(static_cast<std::size_t>(frames * channels));
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = 0.3f * std::sin(0.01f * static_cast<float>(i));
    }
    return x;
}

struct Case {
    int32_t rate;
    int channels;
    int64_t frames;
};

// By value: printed as bytes, the padding after `channels` is uninitialised.
void PrintTo(const Case& c, std::ostream* os) { *os << c.rate << "Hz/" << c.channels << "ch/" << c.frames; }

class WrittenStream : public ::testing::TestWithParam<Case> {};

TEST_P(WrittenStream, ExactLengthAndInputRate) {
    const Case c = GetParam();
    tavro::EncodeOptions o;
    o.rate = c.rate;
    o.channels = c.channels;
    o.serial = 7;
    o.tags = {{"TITLE", "x"}};
    tavro::MemorySink sink;
    const std::vector<float> x = tone(c.frames, c.channels);
    {
        tavro::OggOpusWriter w(o, sink);
        tavro::InputBlock b;
        b.data = x.data();
        b.frames = c.frames;
        // The stride is counted in samples: interleaved input steps by the channel count from one
        // frame to the next.
        b.frameStride = c.channels;
        w.write(b);
        w.close();
        EXPECT_EQ(w.framesIn(), c.frames);
        // The encoded length is counted at 48 kHz whatever the input rate, and is final only after
        // close.
        EXPECT_EQ(w.framesEncoded(), tavro::samplesFor(c.frames, c.rate));
    }
    EXPECT_EQ(readBack(sink.bytes(), c.rate), c.frames);
    // Input rate, little-endian, at byte 12 of OpusHead after the page header.
    const std::vector<unsigned char>& s = sink.bytes();
    // An Ogg page header is 27 bytes and a segment table, whose length is in byte 26. With one
    // segment the packet starts at byte 28.
    const std::size_t head = 27 + s[26];
    EXPECT_EQ(s[head + 12] | s[head + 13] << 8 | s[head + 14] << 16 | s[head + 15] << 24, c.rate);
}

// Edge lengths: an empty stream, a single frame, one frame past a full second, and 799 frames at
// 8000 Hz, one short of 100 ms.
INSTANTIATE_TEST_SUITE_P(Shapes, WrittenStream,
                         ::testing::Values(Case{48000, 2, 48001}, Case{44100, 1, 44101}, Case{16000, 6, 1601},
                                           Case{22050, 2, 1}, Case{8000, 1, 0}, Case{8000, 2, 799},
                                           Case{12000, 1, 1}, Case{16000, 1, 16001}, Case{24000, 2, 24001}));

TEST(Writer, EncodesMonoAndStereoUpTo24kAtANativeRate) {
    struct Row {
        int32_t rate;
        int channels;
        int32_t encodeRate;
    };
    // Up to two channels, the rate goes up to the next one libopus takes: 8001 gives 12000 and
    // 24001 gives 48000. With three or more channels it is 48000 even for 16000 Hz input. The
    // choice is already made at construction.
    for (const Row r : {Row{8000, 1, 8000}, Row{12000, 2, 12000}, Row{16000, 1, 16000}, Row{24000, 2, 24000},
                        Row{11025, 1, 12000}, Row{22050, 2, 24000}, Row{8001, 1, 12000}, Row{24001, 2, 48000},
                        Row{16000, 3, 48000}, Row{22050, 6, 48000}, Row{48000, 2, 48000}}) {
        tavro::EncodeOptions o;
        o.rate = r.rate;
        o.channels = r.channels;
        tavro::MemorySink sink;
        tavro::OggOpusWriter w(o, sink);
        EXPECT_EQ(w.encodeRate(), r.encodeRate) << r.rate << " Hz, " << r.channels << " channel(s)";
    }
}

// The native path for families 0 and 1 (opusfile decodes no more), with the
// end padding across packets of short and long durations.
class NativeEncoder : public ::testing::TestWithParam<std::tuple<int32_t, int, double>> {};

TEST_P(NativeEncoder, ReadsBackExactWithTheHeaderRate) {
    const auto [rate, channels, duration] = GetParam();
    tavro::EncodeOptions o;
    o.rate = rate;
    o.channels = channels;
    o.frameDuration = duration;
    o.application = duration == 2.5 ? tavro::Application::LowDelay : tavro::Application::Audio;
    tavro::MemorySink sink;
    // Chosen to end inside a packet: 8000 Hz gives 2673 frames, which is 16 packets of 20 ms (160
    // frames) and 113 left over, so the end must be padded and then trimmed on reading.
    const int64_t frames = rate / 3 + 7;
    const std::vector<float> x = tone(frames, channels);
    {
        // The header rate, 11025, differs from the encoding rate so that the check below can tell
        // which of the two was stored.
        tavro::NativeRateEncoder e(o, rate, 11025, 3, sink);
        // Pre-skip is in 48 kHz samples at either encoding rate: 120 is 2.5 ms, and 312 is 6.5 ms.
        EXPECT_EQ(e.preSkip(), duration == 2.5 ? 120 : 312);
        e.write(x.data(), static_cast<int>(frames / 2));
        // The offset is in samples, hence the channel factor. At 8000 Hz the split falls after
        // 1336 frames, inside a 20 ms packet, so the encoder must carry a partial packet between
        // calls.
        e.write(x.data() + frames / 2 * channels, static_cast<int>(frames - frames / 2));
        e.finish();
    }
    EXPECT_EQ(readBack(sink.bytes(), rate), frames);
    const std::vector<unsigned char>& s = sink.bytes();
    const std::size_t head = 27 + s[26];
    EXPECT_EQ(s[head + 12] | s[head + 13] << 8 | s[head + 14] << 16 | s[head + 15] << 24, 11025);
    // Byte 18 of OpusHead is the channel mapping family. The instances stop at 8 channels, so 255
    // is not reached here.
    EXPECT_EQ(s[head + 18], channels <= 2 ? 0 : channels <= 8 ? 1 : 255);
}

INSTANTIATE_TEST_SUITE_P(Families, NativeEncoder,
                         ::testing::Combine(::testing::Values(8000, 24000), ::testing::Values(1, 2, 6, 8),
                                            ::testing::Values(2.5, 20.0, 60.0)));

TEST(PatchInputRate, SetsTheRateAndAValidCrc) {
    tavro::EncodeOptions o;
    tavro::MemorySink sink;
    {
        tavro::OggOpusWriter w(o, sink);
        w.close();
    }
    // The first page alone: 27 fixed bytes, one segment entry and a 19-byte OpusHead without a
    // mapping table. Closing without a write still produces it.
    std::vector<unsigned char> page(sink.bytes().begin(), sink.bytes().begin() + 27 + 1 + 19);
    ASSERT_TRUE(tavro::patchInputRate(page, 44100));
    std::vector<unsigned char> again = page;
    again[22] = again[23] = again[24] = again[25] = 0;
    // The page points into `again`, so libogg writes its checksum there, and equality with `page`
    // proves the patched CRC.
    ogg_page og{again.data(), 28, again.data() + 28, 19};
    ogg_page_checksum_set(&og);
    EXPECT_EQ(again, page);
    page[5] = 0;  // not the first page of a stream
    // Copied after the flag is cleared, to show that a refusal leaves the page untouched.
    const std::vector<unsigned char> before = page;
    EXPECT_FALSE(tavro::patchInputRate(page, 16000));
    EXPECT_EQ(page, before);
}

// Takes `good` writes, then fails.
class FailingSink final : public tavro::PageSink {
public:
    explicit FailingSink(int good) : good_(good) {}
    // With good at 3, the fourth call returns false, and so do later ones as the count goes below
    // zero. The method is noexcept, so the exception has to come from raiseFailure.
    bool write(const unsigned char*, std::size_t) noexcept override { return good_-- > 0; }
    [[noreturn]] void raiseFailure() override { throw std::length_error("sink full"); }

private:
    int good_;
};

TEST(Writer, SinkFailureIsRaisedAndEndsTheWriter) {
    tavro::EncodeOptions o;
    o.rate = 44100;
    FailingSink sink(3);
    tavro::OggOpusWriter w(o, sink);
    const std::vector<float> x = tone(44100 * 5, 1);
    tavro::InputBlock b;
    b.data = x.data();
    b.frames = 44100 * 5;
    // Five seconds need more than three sink writes. The sink's own exception comes out once;
    // after that the writer answers both write and close with EncodeError.
    EXPECT_THROW(w.write(b), std::length_error);
    EXPECT_THROW(w.write(b), tavro::EncodeError);
    EXPECT_THROW(w.close(), tavro::EncodeError);
}

TEST(Writer, RefusesNonFiniteBlocksAndGoesOn) {
    tavro::EncodeOptions o;
    tavro::MemorySink sink;
    tavro::OggOpusWriter w(o, sink);
    std::vector<double> x(960, 0.1);
    x[5] = INFINITY;
    tavro::InputBlock b;
    b.data = x.data();
    b.type = tavro::InputType::Float64;
    b.frames = 960;
    EXPECT_THROW(w.write(b), tavro::EncodeArgumentError);
    // The block is checked before anything reaches the sink.
    EXPECT_TRUE(sink.bytes().empty());
    x[5] = 0.1;
    // The block still points at x, so mending the sample is enough. Reading back 960 frames, not
    // 1920, shows that the refused block was not counted.
    w.write(b);
    w.close();
    EXPECT_EQ(readBack(sink.bytes(), 48000), 960);
}

TEST(Options, OutOfRangeNamed) {
    tavro::EncodeOptions o;
    o.frameDuration = 7.5;
    try {
        tavro::checkEncodeOptions(o);
        FAIL();
    } catch (const tavro::EncodeArgumentError& e) {
        EXPECT_STREQ(e.what(), "frame_duration must be 2.5, 5, 10, 20, 40 or 60 ms, got 7.5");
    }
}

// loudness: the header's output gain, rewritten at close, is the target less
// the loudness measured; Ogg's page keeps a valid CRC (opusfile opens it);
// the libopusenc path (48 kHz), the native one (16 kHz) and WebM.
class LoudnessGain : public ::testing::TestWithParam<std::tuple<int, tavro::Container>> {};

TEST_P(LoudnessGain, SetAtCloseInTheHeader) {
    const auto [rate, container] = GetParam();
    tavro::EncodeOptions o;
    o.rate = rate;
    o.channels = 2;
    o.container = container;
    o.loudness = -16.0;
    tavro::MemorySink sink;
    const std::vector<float> x = tone(rate * 2, 2);
    tavro::OggOpusWriter w(o, sink);
    tavro::InputBlock b;
    b.data = x.data();
    b.frames = rate * 2;
    b.frameStride = 2;
    w.write(b);
    w.close();
    ASSERT_TRUE(w.measuredLoudness().has_value());
    EXPECT_TRUE(w.warning().empty());
    // The header holds gain in steps of 1/256 dB: a measured -20 against the target of -16 gives
    // +4 dB, stored as 1024.
    EXPECT_EQ(w.outputGain(), tavro::q78(-16.0 - *w.measuredLoudness()));
    // Keeps the test from passing on a gain that was never set.
    EXPECT_NE(w.outputGain(), 0);
    const std::vector<unsigned char>& s = sink.bytes();
    if (container == tavro::Container::Ogg) {
        int error = 0;
        OggOpusFile* of = op_open_memory(s.data(), s.size(), &error);
        ASSERT_NE(of, nullptr) << error;
        EXPECT_EQ(op_head(of, -1)->output_gain, w.outputGain());
        op_free(of);
    } else {
        const unsigned char magic[] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
        const auto at = std::search(s.begin(), s.end(), magic, magic + 8) - s.begin();
        // If the magic is not found, `at` equals the size and this stops the test before the bytes
        // are indexed.
        ASSERT_LT(static_cast<std::size_t>(at) + 18, s.size());
        // The gain is at bytes 16 and 17, low byte first. The cast restores the sign: 0xFF00
        // becomes -256, or -1 dB.
        EXPECT_EQ(static_cast<int16_t>(s[at + 16] | s[at + 17] << 8), w.outputGain());
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, LoudnessGain,
                         ::testing::Combine(::testing::Values(48000, 16000),
                                            ::testing::Values(tavro::Container::Ogg, tavro::Container::WebM)));

TEST(LoudnessGain, SilenceLeavesZeroWithAWarning) {
    tavro::EncodeOptions o;
    o.loudness = -23.0;
    tavro::MemorySink sink;
    const std::vector<float> x(48000, 0.0f);
    tavro::OggOpusWriter w(o, sink);
    tavro::InputBlock b;
    b.data = x.data();
    b.frames = 48000;
    w.write(b);
    w.close();
    // Silence yields no measurement, so there is nothing to subtract from the target and the gain
    // stays at zero.
    EXPECT_FALSE(w.measuredLoudness().has_value());
    EXPECT_EQ(w.outputGain(), 0);
    EXPECT_EQ(w.warning(), tavro::kUnmeasuredLoudness);
}

}  // namespace
