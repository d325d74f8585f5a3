// The native-rate path: its demuxer run at 48 kHz against opusfile's own read
// loop on every stream, the frame-count rule at the other rates, seeking,
// and the plain decoder under opusfile.
#include <gtest/gtest.h>

#include <opusfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support.hpp"
#include "tavro/decode/native_rate.hpp"
#include "tavro/decode/plain_decoder.hpp"
#include "tavro/decode/resample.hpp"

namespace {

using tavro_test::fixture;

struct FileCloser {
    void operator()(FILE* f) const noexcept {
        if (f != nullptr) std::fclose(f);
    }
};

// A file as opusfile's callback pair, optionally without seek and tell.
struct CallbackFile {
    OpusFileCallbacks cb{};
    std::unique_ptr<FILE, FileCloser> file;
    CallbackFile(const std::string& path, bool seekable) {
        file.reset(static_cast<FILE*>(op_fopen(&cb, path.c_str(), "rb")));
        if (!seekable) {
            cb.seek = nullptr;
            cb.tell = nullptr;
        }
        cb.close = nullptr;
    }
};

// The reader's gain mode for the opusfile gain type of the same meaning.
tavro::GainMode gainModeOf(int gainType) {
    switch (gainType) {
        case OP_TRACK_GAIN: return tavro::GainMode::Track;
        case OP_ALBUM_GAIN: return tavro::GainMode::Album;
        case OP_ABSOLUTE_GAIN: return tavro::GainMode::None;
        default: return tavro::GainMode::Header;
    }
}

struct Decoded {
    int open_error = 0;
    int channels = 0;
    std::vector<float> samples;
    std::vector<int> errors;  // negative read results, in order
};

// opusfile's own loop: op_read_float (mode 0) or op_read_float_stereo
// (mode 2), going on after a hole or a bad packet, stopping at any other
// failure.
Decoded opusfileDecode(const std::string& path, int mode, int gainType, bool seekable) {
    Decoded d;
    CallbackFile f(path, seekable);
    OggOpusFile* of = op_open_callbacks(f.file.get(), &f.cb, nullptr, 0, &d.open_error);
    if (of == nullptr) return d;
    op_set_gain_offset(of, gainType, 0);
    std::vector<float> buf(5760 * 8);
    for (;;) {
        int li = -1;
        const int ret = mode == 2 ? op_read_float_stereo(of, buf.data(), static_cast<int>(buf.size()))
                                  : __real_op_read_float(of, buf.data(), static_cast<int>(buf.size()), &li);
        if (ret == 0) break;
        if (ret < 0) {
            d.errors.push_back(ret);
            if (ret == OP_HOLE || ret == OP_EBADPACKET) continue;
            break;
        }
        const int ch = mode == 2 ? 2 : op_channel_count(of, li);
        d.channels = ch;
        d.samples.insert(d.samples.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(ret) * ch);
    }
    __real_op_free(of);
    return d;
}

// The same loop over the native-rate decoder, reading `chunk` frames at a time.
Decoded nativeDecode(const std::string& path, int32_t rate, int mode, int gainType, bool seekable,
                     int chunk = 1000) {
    Decoded d;
    CallbackFile f(path, seekable);
    tavro::RateDecoder dec(&f.cb, f.file.get(), rate, gainModeOf(gainType), static_cast<tavro::ChannelMode>(mode));
    d.open_error = dec.open();
    if (d.open_error != 0) return d;
    d.channels = dec.channels();
    std::vector<float> buf(static_cast<std::size_t>(chunk) * dec.channels());
    for (;;) {
        const int ret = dec.read(buf.data(), chunk);
        if (ret == 0) break;
        if (ret < 0) {
            d.errors.push_back(ret);
            if (ret == OP_HOLE || ret == OP_EBADPACKET) continue;
            break;
        }
        d.samples.insert(d.samples.end(), buf.begin(),
                         buf.begin() + static_cast<std::ptrdiff_t>(ret) * dec.channels());
    }
    return d;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Every generated stream: among them pre-skips that are not multiples of
// 48000 / rate and gains of both signs on a mono and a stereo stream.
std::vector<std::string> allStreams() {
    std::vector<std::string> paths;
    for (const std::string& name : tavro_test::manifestNames()) paths.push_back(fixture(name));
    return paths;
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The chains whose links differ in channel count.
bool mixedChannels(const std::string& name) {
    return name == "chained_mixed.opus" || name == "chained_rates.opus" || name == "chained_two_opus.opus";
}

// --- at 48 kHz the new path is opusfile, bit for bit --------------------------

struct Way {
    const char* name;
    int mode;
    int gainType;
    bool seekable;
};
// By name: GoogleTest would otherwise print the struct's padding bytes,
// which valgrind reports as uninitialised.
void PrintTo(const Way& w, std::ostream* os) { *os << w.name; }

class SameAsOpusfile : public testing::TestWithParam<Way> {};

TEST_P(SameAsOpusfile, OnEveryStream) {
    const Way& w = GetParam();
    int compared = 0;
    for (const std::string& path : allStreams()) {
        SCOPED_TRACE(baseName(path));
        const Decoded want = opusfileDecode(path, w.mode, w.gainType, w.seekable);
        const Decoded got = nativeDecode(path, 48000, w.mode, w.gainType, w.seekable);
        if (want.open_error != 0) {
            EXPECT_EQ(got.open_error, want.open_error);
            continue;
        }
        const std::string name = baseName(path);
        if (name == "hole.opus" || name.rfind("underannounced_", 0) == 0 || name.rfind("damaged_", 0) == 0 ||
            name.rfind("restart_", 0) == 0) {
            // Where opusfile leaves the timeline (a hole it does not conceal,
            // packets past the last granule position, a page given twice, a
            // link started under the serial number before, which it takes
            // for audio of the link before) the demuxer path keeps to it:
            // the package's tests hold those streams to the timeline.
            continue;
        }
        if (w.mode == 0 && mixedChannels(name)) {
            // opusfile reads both links; kept as stored they cannot form one array.
            EXPECT_EQ(w.seekable ? got.open_error : got.errors.back(), OP_EIMPL);
            continue;
        }
        ASSERT_EQ(got.open_error, 0);
        EXPECT_EQ(got.errors, want.errors);
        EXPECT_EQ(got.samples.size(), want.samples.size());
        EXPECT_TRUE(sameBits(got.samples, want.samples));
        ++compared;
    }
    EXPECT_GT(compared, 25);
}

INSTANTIATE_TEST_SUITE_P(Ways, SameAsOpusfile,
                         testing::Values(Way{"stored", 0, OP_HEADER_GAIN, true},
                                         Way{"stored_unseekable", 0, OP_HEADER_GAIN, false},
                                         Way{"stereo_downmix", 2, OP_HEADER_GAIN, true},
                                         Way{"no_gain", 0, OP_ABSOLUTE_GAIN, true},
                                         Way{"track_gain", 2, OP_TRACK_GAIN, true}),
                         [](const testing::TestParamInfo<Way>& i) { return std::string(i.param.name); });

}  // namespace

// --- the plain decoder under opusfile ---------------------------------------

// Reads of up to 2000 frames after seeks to each of `targets` (and a straight
// read from the start), with or without the hook.
std::vector<float> opusfileWithSeeks(const std::string& path, const std::vector<int64_t>& targets, bool hooked,
                                     int64_t* hookPackets) {
    int err = 0;
    OggOpusFile* of = __real_op_open_file(path.c_str(), &err);
    EXPECT_NE(of, nullptr);
    if (of == nullptr) return {};
    tavro::PlainDecodeHook hook;
    if (hooked) hook.install(of);
    std::vector<float> out;
    std::vector<float> buf(5760 * 8);
    auto readSome = [&](int64_t frames) {
        while (frames > 0) {
            int li = -1;
            const int ret = __real_op_read_float(of, buf.data(), static_cast<int>(buf.size()), &li);
            if (ret == OP_HOLE) continue;
            if (ret <= 0) break;
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(ret) * op_channel_count(of, li));
            frames -= ret;
        }
    };
    readSome(1 << 30);
    for (int64_t t : targets) {
        const int ret = op_pcm_seek(of, t);
        hook.resync();
        if (ret == 0) readSome(2000);
    }
    if (hookPackets != nullptr) *hookPackets = hook.packets();
    __real_op_free(of);
    return out;
}

class PlainHook : public testing::TestWithParam<const char*> {};

TEST_P(PlainHook, SameFloatsAsOpusfileThroughSeeksHolesAndLinks) {
    const std::string path = fixture(GetParam());
    // Far seeks, a small step forward (opusfile decodes on without a reset),
    // the start, a seek back and one into the second link of a chain.
    const std::vector<int64_t> targets = {30000, 30500, 0, 47000, 12345, 12346, 50000, 3000, 3100, 60000};
    int64_t packets = 0;
    const std::vector<float> want = opusfileWithSeeks(path, targets, false, nullptr);
    const std::vector<float> got = opusfileWithSeeks(path, targets, true, &packets);
    EXPECT_FALSE(want.empty());
    EXPECT_TRUE(sameBits(got, want));
    EXPECT_GT(packets, 0) << "the plain decoder was never used";
}

TEST_P(PlainHook, SeeksLandingOnTheNextPacketOfAPage) {
    // Steps forward of about the 80 ms pre-roll plus the 2000 frames read, so
    // that some seek leaves opusfile on the packet right after the last one
    // decoded, in the page it already holds.
    std::vector<int64_t> targets;
    int64_t t = 10000;
    for (int64_t step = 5000; step <= 8400; step += 240) {
        targets.push_back(t += step);
    }
    const std::string path = fixture(GetParam());
    EXPECT_TRUE(sameBits(opusfileWithSeeks(path, targets, true, nullptr),
                         opusfileWithSeeks(path, targets, false, nullptr)));
}

INSTANTIATE_TEST_SUITE_P(Streams, PlainHook,
                         testing::Values("mono_96000.opus", "stereo_71999.opus", "hole.opus", "bad_packet.opus",
                                         "chained_same.opus", "chained_mixed.opus", "patched_head.opus",
                                         "low_bitrate.opus"));

TEST(PlainHook, LeavesMultistreamLinksToOpusfile) {
    int64_t packets = -1;
    const std::string path = fixture("six_channel.opus");
    EXPECT_TRUE(sameBits(opusfileWithSeeks(path, {20000, 0}, true, &packets),
                         opusfileWithSeeks(path, {20000, 0}, false, nullptr)));
    EXPECT_EQ(packets, 0);
}

// --- seeks at 48 kHz ----------------------------------------------------------

// The first `frames` frames after a seek to each target before the end (-1
// where the seek failed): by the native path at 48 kHz, one decoder seeking
// from target to target, or by opusfile opened afresh for each (it decodes on
// without a reset when a seek lands near where it is).
std::vector<float> afterSeeks(const std::string& path, const std::vector<int64_t>& targets, int frames, bool native) {
    std::vector<float> out;
    CallbackFile nf(path, true);
    tavro::NativeRateDecoder dec(&nf.cb, nf.file.get(), 48000, tavro::GainMode::Header, tavro::ChannelMode::AsStored);
    if (native && dec.open() != 0) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    for (int64_t t : targets) {
        CallbackFile f(path, true);
        int err = 0;
        OggOpusFile* of = native ? nullptr : op_open_callbacks(f.file.get(), &f.cb, nullptr, 0, &err);
        if (!native && of == nullptr) {
            ADD_FAILURE() << "cannot open " << path;
            return out;
        }
        const int ch = native ? dec.channels() : op_channel_count(of, -1);
        const int64_t total = native ? dec.frames() : op_pcm_total(of, -1);
        std::vector<float> buf(static_cast<std::size_t>(5760) * ch);
        if (t < total && (native ? dec.seek(t) : op_pcm_seek(of, t)) != 0) {
            out.push_back(-1.0f);
        } else if (t < total) {
            for (int left = frames; left > 0;) {
                const int got = native ? dec.read(buf.data(), std::min(left, 5760))
                                       : __real_op_read_float(of, buf.data(), std::min(left, 5760) * ch, nullptr);
                if (got == OP_HOLE) continue;
                if (got <= 0) break;
                out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got) * ch);
                left -= got;
            }
        }
        if (of != nullptr) __real_op_free(of);
    }
    return out;
}

class SeekAt48k : public testing::TestWithParam<const char*> {};

TEST_P(SeekAt48k, SameFloatsAsOpusfilesSeek) {
    // Deep, shallow, back, inside the pre-skip's reach, the second link.
    const std::vector<int64_t> targets = {400000, 30000, 30500, 0, 3000, 12345, 47000, 50000, 150000};
    const std::string path = fixture(GetParam());
    const std::vector<float> want = afterSeeks(path, targets, 3000, false);
    EXPECT_FALSE(want.empty());
    EXPECT_TRUE(sameBits(afterSeeks(path, targets, 3000, true), want));
}

INSTANTIATE_TEST_SUITE_P(Streams, SeekAt48k,
                         testing::Values("celt_chord_20s.opus", "silk_tone_20s.opus", "stereo_71999.opus",
                                         "preskip313_mono_71999.opus", "chained_same.opus", "hole.opus",
                                         "gain1536_stereo_96000.opus"));

// --- other rates -------------------------------------------------------------

int64_t roundHalfUp(int64_t num, int64_t den) { return (2 * num + den) / (2 * den); }

class AtRate : public testing::TestWithParam<int32_t> {};

// Frame counts: round(N48 * rate / 48000) at a native rate, and
// round(F * rate / native) through soxr; frames() says the same up front.
TEST_P(AtRate, FrameCountsFollowTheRule) {
    const int32_t rate = GetParam();
    int checked = 0;
    for (const std::string& path : allStreams()) {
        const std::string name = baseName(path);
        const Decoded ref = opusfileDecode(path, 0, OP_HEADER_GAIN, true);
        if (ref.open_error != 0 || ref.channels == 0 || mixedChannels(name) || name.rfind("lying", 0) == 0 ||
            name.rfind("underannounced", 0) == 0 || name == "truncated_audio.opus" || name == "hole.opus" ||
            name == "bad_packet.opus" || name.rfind("damaged_", 0) == 0 || name.rfind("restart_", 0) == 0 ||
            name == "chained_same.opus" || name == "chained_two_opus.opus") {
            continue;  // no single granule-true length, or more than one link
        }
        SCOPED_TRACE(name);
        CallbackFile f(path, true);
        tavro::RateDecoder dec(&f.cb, f.file.get(), rate, tavro::GainMode::Header, tavro::ChannelMode::AsStored);
        ASSERT_EQ(dec.open(), 0);
        const int64_t n48 = static_cast<int64_t>(ref.samples.size()) / ref.channels;
        const int32_t native = tavro::nativeRateFor(rate);
        int64_t want = roundHalfUp(n48 * native, 48000);
        if (native != rate) want = roundHalfUp(want * rate, native);
        EXPECT_EQ(dec.frames(), want);
        const Decoded got = nativeDecode(path, rate, 0, OP_HEADER_GAIN, true, 777);
        EXPECT_EQ(static_cast<int64_t>(got.samples.size()) / got.channels, want);
        ++checked;
    }
    EXPECT_GT(checked, 15);
}

INSTANTIATE_TEST_SUITE_P(Rates, AtRate, testing::Values(8000, 12000, 16000, 24000, 11025, 22050, 32000, 44100));
