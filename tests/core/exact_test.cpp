// Exact seeks against the whole decode, bit for bit: from the start of the
// link, and from checkpoints of a forward pass, at 48 kHz (opusfile beside the
// demuxer path), at the rates libopus decodes at, and resampled; and the
// checkpoint store's spacing and budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support.hpp"
#include "tavro/decode/checkpoint.hpp"
#include "tavro/read/crop.hpp"
#include "tavro/read/open_reader.hpp"
#include "tavro/read/track_reader.hpp"
#include "tavro/source/sources.hpp"
#include "tavro/read/opus_reader.hpp"

namespace {

using tavro_test::fixture;

// The bytes of a stream and readers over them.
struct Stream {
    std::string bytes;
    explicit Stream(const std::string& name) : bytes(tavro_test::readFile(fixture(name))) {}

    std::unique_ptr<tavro::Reader> open(int32_t rate, int mode) const {
        auto src = std::make_unique<tavro::MemorySource>(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                         bytes.size());
        tavro::ReaderOptions options;
        options.rate = rate;
        options.channels = tavro::channelModeFromInt(mode);
        return tavro::openReader(std::move(src), "s", options).reader;
    }
};

std::vector<float> readFrames(tavro::Reader& r, int64_t frames) {
    std::vector<float> out(static_cast<std::size_t>(frames) * r.channels());
    int64_t done = 0;
    while (done < frames) {
        const int64_t got = r.read(out.data() + done * r.channels(), frames - done);
        if (got == 0) break;
        done += got;
    }
    out.resize(static_cast<std::size_t>(done) * r.channels());
    return out;
}

// Frames [from, from + n) of a whole decode, cut to the stream's end.
std::vector<float> slice(const std::vector<float>& whole, int ch, int64_t from, int64_t n) {
    const int64_t total = static_cast<int64_t>(whole.size()) / ch;
    const int64_t end = std::min(total, from + n);
    if (from >= end) return {};
    return std::vector<float>(whole.begin() + from * ch, whole.begin() + end * ch);
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

struct ExactCase {
    const char* stream;
    int32_t rate;
    int mode;         // channel mode
    bool checkpoints; // whether the forward pass leaves checkpoints at this rate
};
void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.stream << "@" << c.rate << "/" << c.mode; }

class ExactSeek : public testing::TestWithParam<ExactCase> {
protected:
    void SetUp() override {
        const ExactCase& c = GetParam();
        stream_ = std::make_unique<Stream>(c.stream);
        auto r = stream_->open(c.rate, c.mode);
        ch_ = r->channels();
        total_ = r->frames();
        whole_ = readFrames(*r, total_ + 1);
        ASSERT_EQ(static_cast<int64_t>(whole_.size()) / ch_, total_);
    }

    // Positions spread over the stream (fixed seed), the last frames and the
    // first frames of every link among them.
    std::vector<int64_t> positions(const tavro::Reader& r, int count) const {
        std::mt19937_64 rng(17);
        std::vector<int64_t> at;
        for (int i = 0; i < count; ++i) at.push_back(static_cast<int64_t>(rng() % static_cast<uint64_t>(total_)));
        at.push_back(total_ - 3);
        for (int64_t f = total_ - 1; f > 0; f = r.linkStart(f) - 1) {
            at.push_back(r.linkStart(f));
            at.push_back(r.linkStart(f) + 1);
        }
        return at;
    }

    void expectExactCrops(tavro::Reader& r, const std::vector<int64_t>& at, int64_t n) {
        for (int64_t p : at) {
            tavro::seekCrop(r, p, true);
            ASSERT_EQ(r.position(), p);
            EXPECT_TRUE(sameBits(readFrames(r, n), slice(whole_, ch_, p, n))) << "crop at " << p;
        }
    }

    std::unique_ptr<Stream> stream_;
    int ch_ = 0;
    int64_t total_ = 0;
    std::vector<float> whole_;
};

TEST_P(ExactSeek, FromTheLinkStartWithoutCheckpoints) {
    auto r = stream_->open(GetParam().rate, GetParam().mode);
    expectExactCrops(*r, positions(*r, 4), GetParam().rate / 5);
    EXPECT_EQ(r->checkpointCount(), 0u);
}

TEST_P(ExactSeek, FromCheckpointsOfAForwardPass) {
    const ExactCase& c = GetParam();
    auto r = stream_->open(c.rate, c.mode);
    r->keepCheckpoints(true);
    ASSERT_TRUE(sameBits(readFrames(*r, total_), whole_));
    EXPECT_EQ(r->checkpointCount() > 0, c.checkpoints);
    // Crops of 2 s reach over checkpoints and, in a chain, into the next link.
    expectExactCrops(*r, positions(*r, 12), 2 * c.rate);
}

TEST_P(ExactSeek, MixedWithLooseSeeksAndReads) {
    const ExactCase& c = GetParam();
    auto r = stream_->open(c.rate, c.mode);
    r->keepCheckpoints(true);
    const int64_t mid = total_ / 2;
    // A loose seek first: no checkpoints from opusfile's pass after it, those
    // of the exact decodes only.
    tavro::seekCrop(*r, mid / 2, false);
    readFrames(*r, c.rate);
    expectExactCrops(*r, {mid, mid + c.rate / 3, mid / 3}, c.rate);
    // Back to a raw seek and a read to the end: the reader's own path again,
    // its stream undisturbed by the exact decodes beside it.
    r->seek(0);
    EXPECT_TRUE(sameBits(readFrames(*r, total_), whole_));
    expectExactCrops(*r, {total_ - c.rate, mid - 1}, c.rate);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ExactSeek,
    testing::Values(ExactCase{"celt_music_30s.opus", 48000, 0, true}, ExactCase{"celt_music_30s.opus", 16000, 0, true},
                    ExactCase{"celt_music_30s.opus", 48000, 1, true}, ExactCase{"celt_music_30s.opus", 22050, 0, false},
                    ExactCase{"chained_music.opus", 48000, 0, true}, ExactCase{"chained_music.opus", 24000, 2, true},
                    ExactCase{"chained_same.opus", 48000, 0, true}, ExactCase{"silk_tone_20s.opus", 48000, 0, true},
                    ExactCase{"silk_tone_20s.opus", 8000, 1, true}, ExactCase{"six_channel.opus", 48000, 2, false},
                    ExactCase{"six_channel.opus", 12000, 0, true}));

// The 4 s crop at 14.3163 s of the music stream, where decoders started
// anywhere mid-stream agree with each other and not with the whole decode.
TEST(ExactSeek, MusicCropThatMidStreamDecodersGetWrong) {
    for (int32_t rate : {48000, 16000}) {
        Stream s("celt_music_30s.opus");
        auto r = s.open(rate, 0);
        const std::vector<float> whole = readFrames(*r, r->frames());
        const int64_t at = static_cast<int64_t>(14.3163 * rate + 0.5);
        auto crop = s.open(rate, 0);
        tavro::seekCrop(*crop, at, true);
        EXPECT_TRUE(sameBits(readFrames(*crop, 4 * rate), slice(whole, 2, at, 4 * rate))) << rate;
    }
}

// --- the store ------------------------------------------------------------------

TEST(CheckpointStore, SpacingOrderAndLookup) {
    tavro::CheckpointStore store(100, 1 << 20);
    const unsigned char state[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const tavro::TrackMark mark;
    for (int64_t f : {0, 50, 100, 250, 199, 180}) store.add(0, f, mark, state, sizeof state);
    store.add(1, 10, mark, state, sizeof state);
    EXPECT_EQ(store.size(), 4u);  // 0, 100, 250 in link 0 (50, 199, 180 too close), 10 in link 1
    EXPECT_EQ(store.before(0, 99)->frames, 0);
    EXPECT_EQ(store.before(0, 100)->frames, 100);
    EXPECT_EQ(store.before(0, 1000)->frames, 250);
    EXPECT_EQ(store.before(1, 9), nullptr);
    EXPECT_EQ(store.before(1, 10)->link, 1);
    EXPECT_EQ(store.before(2, 10), nullptr);
    EXPECT_EQ(store.bytes(), 4 * sizeof state);
}

TEST(CheckpointStore, StaysWithinItsBudgetByThinningOut) {
    const std::vector<unsigned char> state(1000, 7);
    tavro::CheckpointStore store(10, 8 * state.size());
    for (int64_t f = 0; f < 1000; f += 10) store.add(0, f, tavro::TrackMark(), state.data(), state.size());
    EXPECT_LE(store.bytes(), store.budget());
    EXPECT_GE(store.size(), 4u);
    EXPECT_GT(store.interval(), 10);
    // Evenly spread: consecutive checkpoints one interval apart or more.
    int64_t prev = -1;
    for (int64_t f = 0; f < 1000; ++f) {
        const tavro::Checkpoint* c = store.before(0, f);
        ASSERT_NE(c, nullptr);
        if (c->frames != prev) {
            EXPECT_TRUE(prev < 0 || c->frames - prev >= store.interval() / 2) << c->frames;
            prev = c->frames;
        }
        EXPECT_LT(f - c->frames, 2 * store.interval());
    }
}

}  // namespace
