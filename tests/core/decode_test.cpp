// Decoding whole streams: what the record holds, how the reads are laid out,
// and the faults of real streams the core must get through.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using tavro_test::calls;
using tavro_test::fixture;
using tavro_test::Reference;
using tavro_test::referenceDecode;

bool sameFloats(const tavro::SampleVector& got, const std::vector<float>& want) {
    return got.size() == want.size() &&
           (want.empty() || std::memcmp(got.data(), want.data(), want.size() * sizeof(float)) == 0);
}

// Decodes path with a watched record; returns decodeStream's result.
int32_t decodeWatched(const std::string& path, tavro::OpusAudio& info) {
    tavro_test::Handle h(path);
    if (h.of == nullptr) {
        ADD_FAILURE() << "opusfile could not open " << path << ": " << h.error;
        return h.error;
    }
    tavro_test::reset();
    tavro_test::watch(info);
    return tavro::decodeStream(h.of, info);
}

// --- well-formed streams ----------------------------------------------------

struct Shape {
    const char* name;
    int channels;
    std::size_t frames;  // per channel, as delivered
    float duration;
    uint32_t input_sample_rate;
    int mapping_family;
    int stream_count;
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

class WholeStream : public testing::TestWithParam<Shape> {};

TEST_P(WholeStream, RecordHoldsEverySampleAndTheHeader) {
    const Shape& s = GetParam();
    const std::string path = fixture(s.name);
    const Reference ref = referenceDecode(path);
    ASSERT_EQ(ref.open_error, 0);

    tavro_test::reset();
    const tavro::OpusAudio a = tavro::openOpusFile(path);

    EXPECT_EQ(a.samples.size(), s.frames * static_cast<std::size_t>(s.channels));
    EXPECT_TRUE(sameFloats(a.samples, ref.samples)) << "samples differ from a plain opusfile read loop";
    EXPECT_EQ(a.duration, s.duration);
    EXPECT_EQ(a.sizeInBytes, std::filesystem::file_size(path));
    EXPECT_EQ(a.channelCount, s.channels);
    EXPECT_EQ(a.inputSampleRate, s.input_sample_rate);
    EXPECT_EQ(a.mappingFamily, s.mapping_family);
    EXPECT_EQ(a.streamCount, s.stream_count);
    EXPECT_EQ(a.preSkip, ref.pre_skip);
    EXPECT_EQ(a.preSkip, 312u);  // opusenc's
    EXPECT_EQ(a.outputGain, ref.output_gain);
    EXPECT_EQ(a.outputGain, 0);
    EXPECT_EQ(a.vendor, ref.vendor);
    EXPECT_FALSE(a.vendor.empty());

    // and what make_fixtures.py found opusfile to report
    const tavro_test::ManifestRow m = tavro_test::manifest(s.name);
    EXPECT_EQ(a.samples.size(), static_cast<std::size_t>(m.number("decoded_samples") * m.number("channels")));
    EXPECT_EQ(a.sizeInBytes, m.number("size_in_bytes"));
    EXPECT_EQ(a.channelCount, m.number("channels"));
    EXPECT_EQ(a.inputSampleRate, m.number("input_sample_rate"));
    EXPECT_EQ(a.preSkip, m.number("pre_skip"));
    EXPECT_EQ(a.outputGain, m.number("output_gain"));
    EXPECT_EQ(a.mappingFamily, m.number("mapping_family"));
    EXPECT_EQ(a.streamCount, m.number("stream_count"));
    EXPECT_EQ(a.vendor, m.hexDecoded("vendor_hex"));

    EXPECT_EQ(calls().file_opens, 1);
    EXPECT_EQ(calls().handles, 1);
    EXPECT_EQ(calls().frees, 1);
    EXPECT_EQ(calls().min_buf_size, tavro::buffSize);
    EXPECT_EQ(calls().max_buf_size, tavro::buffSize);
    EXPECT_EQ(calls().reads_after_end, 0);
}

// Each read is offered the buffSize floats right after those already
// delivered, inside the buffer, and a stream that keeps its announcement is
// decoded into the one buffer reserved at the start.
TEST_P(WholeStream, ReadsFillTheReservedBufferInOrder) {
    const Shape& s = GetParam();
    tavro::OpusAudio info;
    ASSERT_EQ(decodeWatched(fixture(s.name), info), 0);
    EXPECT_EQ(calls().faults, std::vector<std::string>{});
    EXPECT_EQ(calls().buffers_seen, 1);
    EXPECT_EQ(calls().min_buf_size, tavro::buffSize);
    EXPECT_EQ(calls().max_buf_size, tavro::buffSize);
    ASSERT_FALSE(calls().results.empty());
    EXPECT_EQ(calls().results.back(), 0);
    EXPECT_EQ(info.samples.size(), s.frames * static_cast<std::size_t>(s.channels));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, WholeStream,
    testing::Values(Shape{"mono_96000.opus", 1, 96000, 2.0f, 48000, 0, 1},
                    Shape{"mono_48000.opus", 1, 48000, 1.0f, 48000, 0, 1},
                    Shape{"mono_47999.opus", 1, 47999, 0.0f, 48000, 0, 1},
                    Shape{"mono_71999.opus", 1, 71999, 1.0f, 48000, 0, 1},
                    Shape{"stereo_96000.opus", 2, 96000, 2.0f, 48000, 0, 1},
                    Shape{"stereo_48000.opus", 2, 48000, 1.0f, 48000, 0, 1},
                    Shape{"stereo_47999.opus", 2, 47999, 0.0f, 48000, 0, 1},
                    Shape{"stereo_71999.opus", 2, 71999, 1.0f, 48000, 0, 1},
                    Shape{"six_channel.opus", 6, 96000, 2.0f, 48000, 1, 4},
                    Shape{"mono_16k.opus", 1, 96000, 2.0f, 16000, 0, 1},
                    Shape{"low_bitrate.opus", 2, 96000, 2.0f, 48000, 0, 1},
                    Shape{"high_bitrate.opus", 2, 96000, 2.0f, 48000, 0, 1},
                    Shape{"one_sample.opus", 1, 1, 0.0f, 48000, 0, 1},
                    Shape{"empty.opus", 1, 0, 0.0f, 48000, 0, 1},
                    // two mono links, 48000 + 24000 samples
                    Shape{"chained_same.opus", 1, 72000, 1.0f, 48000, 0, 1}));

// --- channel layout ---------------------------------------------------------

struct Tone {
    double hz;
    double amplitude;
};

// Peak and frequency (from upward zero crossings) of channel ch.
Tone measure(const tavro::SampleVector& s, int channels, int ch) {
    const std::size_t frames = s.size() / static_cast<std::size_t>(channels);
    double peak = 0;
    int crossings = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        const float v = s[f * channels + ch];
        peak = std::max(peak, static_cast<double>(std::fabs(v)));
        if (f > 0 && s[(f - 1) * channels + ch] < 0 && v >= 0) ++crossings;
    }
    return Tone{crossings * 48000.0 / static_cast<double>(frames), peak};
}

// The fixtures' tones tell the channels apart: stereo has 440 Hz at 0.6 on
// the left and 1000 Hz at 0.3 on the right; 5.1 comes in opusfile's (Vorbis)
// order L C R BL BR LFE.
struct Layout {
    const char* name;
    std::vector<Tone> want;       // per channel, in the order decoded
    std::vector<double> hz_slack; // per channel
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class ChannelLayout : public testing::TestWithParam<Layout> {};

TEST_P(ChannelLayout, InterleavesInOpusfileOrder) {
    const Layout& l = GetParam();
    const int channels = static_cast<int>(l.want.size());
    const tavro::OpusAudio a = tavro::openOpusFile(fixture(l.name));
    ASSERT_EQ(a.channelCount, channels);
    for (int ch = 0; ch < channels; ++ch) {
        const Tone got = measure(a.samples, channels, ch);
        EXPECT_NEAR(got.hz, l.want[ch].hz, l.hz_slack[ch]) << "channel " << ch;
        EXPECT_NEAR(got.amplitude, l.want[ch].amplitude, 0.05) << "channel " << ch;
    }
}

Layout stereo(const char* name) { return Layout{name, {{440, 0.6}, {1000, 0.3}}, {10, 20}}; }

INSTANTIATE_TEST_SUITE_P(
    Streams, ChannelLayout,
    testing::Values(stereo("stereo_96000.opus"), stereo("stereo_48000.opus"), stereo("stereo_47999.opus"),
                    stereo("stereo_71999.opus"),
                    Layout{"six_channel.opus",
                           {{300, 0.6}, {700, 0.4}, {500, 0.5}, {1100, 0.2}, {1300, 0.1}, {60, 0.3}},
                           {9, 21, 15, 33, 39, 1.8}}));

// --- header and comment fields taken as they are ----------------------------

TEST(HeaderFields, ArePatchedValuesAsStored) {
    const std::string path = fixture("patched_head.opus");
    const tavro::OpusAudio a = tavro::openOpusFile(path);
    EXPECT_EQ(a.inputSampleRate, 44100u);
    EXPECT_EQ(a.outputGain, -1234);
    EXPECT_EQ(a.preSkip, 3840u);
    EXPECT_EQ(a.channelCount, 1);
    // opusfile applies the header's gain and trims the longer pre-skip; the
    // core adds nothing of its own.
    EXPECT_TRUE(sameFloats(a.samples, referenceDecode(path).samples));
    EXPECT_EQ(a.samples.size(), 96000u + 312u - 3840u);
}

// Each link comes out as its source stream does alone, one after the other.
TEST(ChainedSame, DecodesBothLinksInOrder) {
    const tavro::OpusAudio a = tavro::openOpusFile(fixture("chained_same.opus"));
    std::vector<float> want = referenceDecode(fixture("mono_48000.opus")).samples;
    const std::vector<float> second = referenceDecode(fixture("mono_24000.opus")).samples;
    want.insert(want.end(), second.begin(), second.end());
    ASSERT_EQ(want.size(), 72000u);
    EXPECT_TRUE(sameFloats(a.samples, want));
}

// Cut inside an audio page: the complete pages decode, and sizeInBytes is
// what opusfile counts of the stream, not the file's length.
TEST(TruncatedAudio, DecodesTheCompletePages) {
    const std::string path = fixture("truncated_audio.opus");
    const Reference ref = referenceDecode(path);
    const tavro::OpusAudio a = tavro::openOpusFile(path);
    EXPECT_TRUE(sameFloats(a.samples, ref.samples));
    EXPECT_EQ(a.samples.size(), static_cast<std::size_t>(tavro_test::manifest("truncated_audio.opus")
                                                               .number("decoded_samples")));
    EXPECT_EQ(a.sizeInBytes, ref.raw_total);
    EXPECT_LT(a.sizeInBytes, std::filesystem::file_size(path));
}

TEST(Vendor, IsCopiedByteForByte) {
    EXPECT_EQ(tavro::openOpusFile(fixture("vendor_empty.opus")).vendor, "");
    EXPECT_EQ(tavro::openOpusFile(fixture("vendor_not_utf8.opus")).vendor, "\xff\xfe" "abc");
}

// --- damaged streams ----------------------------------------------------------

TEST(Hole, CostsOneLineOnStderrAndDecodingGoesOn) {
    const std::string path = fixture("hole.opus");
    const Reference ref = referenceDecode(path);
    ASSERT_EQ(ref.errors, std::vector<int>{OP_HOLE});

    tavro_test::reset();
    testing::internal::CaptureStderr();
    tavro::OpusAudio a;
    try {
        a = tavro::openOpusFile(path);
    } catch (...) {
        testing::internal::GetCapturedStderr();
        throw;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Hole detected. Corrupt file segment?\n");
    EXPECT_TRUE(sameFloats(a.samples, ref.samples));
    EXPECT_LT(a.samples.size(), static_cast<std::size_t>(ref.pcm_total));
    EXPECT_GT(a.samples.size(), static_cast<std::size_t>(ref.pcm_total) / 2);
    EXPECT_EQ(calls().results.back(), 0);
    EXPECT_EQ(calls().handles, calls().frees);
}

TEST(Hole, DoesNotDisturbTheBufferLayout) {
    tavro::OpusAudio info;
    testing::internal::CaptureStderr();
    const int32_t ret = decodeWatched(fixture("hole.opus"), info);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(calls().faults, std::vector<std::string>{});
}

// A stream that fails part-way: opusfile's read fails (bad_packet) or the
// channel count changes at a link (chained_mixed, the core's own check).
struct DecodingFailure {
    const char* name;
    int32_t code;
    bool read_failed;  // the last read returned the code (else it brought the new link)
};

void PrintTo(const DecodingFailure& f, std::ostream* os) { *os << f.name; }

class FailsPartWay : public testing::TestWithParam<DecodingFailure> {};

TEST_P(FailsPartWay, DecodeReturnsTheCodeAndReadsNoMore) {
    const DecodingFailure& f = GetParam();
    tavro::OpusAudio info;
    EXPECT_EQ(decodeWatched(fixture(f.name), info), f.code);
    if (f.read_failed) {
        EXPECT_EQ(tavro_test::manifest(f.name).number("decode_error"), f.code);
        EXPECT_EQ(calls().results.back(), f.code);
    } else {
        EXPECT_GT(calls().results.back(), 0);
    }
    EXPECT_EQ(calls().reads_after_failure, 0);
    EXPECT_GT(calls().reads, 1);
    EXPECT_EQ(calls().faults, std::vector<std::string>{});
}

TEST_P(FailsPartWay, OpenOpusFileThrowsTheDecodingFailure) {
    const DecodingFailure& f = GetParam();
    const std::string path = fixture(f.name);
    tavro_test::reset();
    try {
        tavro::openOpusFile(path);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Got error during decoding of " + path + ": " + tavro_test::sentence(f.code));
    }
    EXPECT_EQ(calls().reads_after_failure, 0);
    EXPECT_EQ(calls().handles, 1);
    EXPECT_EQ(calls().frees, 1);
}

INSTANTIATE_TEST_SUITE_P(Streams, FailsPartWay,
                         testing::Values(DecodingFailure{"bad_packet.opus", OP_EBADPACKET, true},
                                         DecodingFailure{"chained_mixed.opus", OP_EIMPL, false}));

// The length of an unseekable source is unknown: nothing is read or filled in.
TEST(Unseekable, DecodeReturnsInvalidAndLeavesTheRecord) {
    tavro_test::UnseekableHandle h(fixture("mono_48000.opus"));
    ASSERT_NE(h.of, nullptr) << h.error;
    tavro::OpusAudio info;
    tavro_test::reset();
    EXPECT_EQ(tavro::decodeStream(h.of, info), OP_EINVAL);
    EXPECT_EQ(calls().reads, 0);
    EXPECT_EQ(info.samples.capacity(), 0u);
    EXPECT_EQ(info.channelCount, 0);
    EXPECT_EQ(info.inputSampleRate, 0u);
    EXPECT_EQ(info.sizeInBytes, 0u);
    EXPECT_EQ(info.duration, 0.0f);
    EXPECT_EQ(info.vendor, "");
}

// --- streams that deliver other than they announce ----------------------------

// The last granule position set far beyond the stream: op_pcm_total announces
// 2**N samples (less the pre-skip), far more than memory; the real ones come out.
struct Lying {
    const char* name;
    float duration;
};

void PrintTo(const Lying& l, std::ostream* os) { *os << l.name; }

class LyingStream : public testing::TestWithParam<Lying> {};

TEST_P(LyingStream, GivesExactlyTheSamplesThere) {
    const std::string path = fixture(GetParam().name);
    const Reference ref = referenceDecode(path);
    ASSERT_GT(ref.pcm_total, int64_t{1} << 32);
    ASSERT_TRUE(ref.errors.empty());

    tavro_test::reset();
    const tavro::OpusAudio a = tavro::openOpusFile(path);
    EXPECT_TRUE(sameFloats(a.samples, ref.samples));
    EXPECT_EQ(a.samples.size(), ref.samples.size());
    EXPECT_EQ(a.duration, GetParam().duration);
    // Whatever was reserved for the announcement is given back.
    EXPECT_LE(a.samples.capacity(), 2 * a.samples.size());
    EXPECT_EQ(calls().handles, calls().frees);
}

TEST_P(LyingStream, ReadsStayInsideTheBuffer) {
    tavro::OpusAudio info;
    EXPECT_EQ(decodeWatched(fixture(GetParam().name), info), 0);
    EXPECT_EQ(calls().faults, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Streams, LyingStream,
                         testing::Values(Lying{"lying_2_33.opus", 178956.0f},     // (2**33 - 312) / 48000
                                         Lying{"lying_2_40.opus", 22906492.0f}));  // (2**40 - 312) / 48000

// The last granule position moved down: opusfile announces (almost) nothing
// yet delivers all but the last page's samples, far more than was reserved.
class UnderannouncedStream : public testing::TestWithParam<const char*> {};

TEST_P(UnderannouncedStream, LosesNoSample) {
    const std::string path = fixture(GetParam());
    const Reference ref = referenceDecode(path);
    ASSERT_EQ(ref.open_error, 0);
    ASSERT_TRUE(ref.errors.empty());
    const std::size_t announced = static_cast<std::size_t>(ref.pcm_total) * ref.channel_count;
    // Only meaningful if opusfile does deliver well past the announcement.
    ASSERT_GT(ref.samples.size(), announced + 4 * tavro::buffSize);

    tavro_test::reset();
    const tavro::OpusAudio a = tavro::openOpusFile(path);
    EXPECT_TRUE(sameFloats(a.samples, ref.samples));
    EXPECT_EQ(a.samples.size(), ref.samples.size());
    EXPECT_EQ(a.duration, static_cast<float>(ref.pcm_total / 48000));

    tavro::OpusAudio info;
    EXPECT_EQ(decodeWatched(path, info), 0);
    EXPECT_EQ(calls().faults, std::vector<std::string>{});
    EXPECT_GT(calls().buffers_seen, 1);  // it had to grow
    EXPECT_TRUE(sameFloats(info.samples, ref.samples));
}

// The number in each name is what opusfile announces.
INSTANTIATE_TEST_SUITE_P(Streams, UnderannouncedStream,
                         testing::Values("underannounced_1.opus", "underannounced_47688.opus",
                                         "underannounced_66000.opus"));

}  // namespace
