// seekCrop's decisions over a reader whose mid-stream decodes converge (or
// not) on the whole decode as each case says, and the int16 conversion and
// frame buffers the package's arrays are made with.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <vector>

#include "tavro/read/crop.hpp"
#include "tavro/read/output.hpp"
#include "tavro/reader.hpp"

namespace {

constexpr int64_t kSecond = 48000;

struct Behaviour {
    int64_t converge;  // frames after a seek until the output is the whole decode's; -1 never
    float error;       // how far off it is until then
    bool errorDependsOnStart;
    bool hidden;       // every packet has hidden state (SILK)
};

// One channel; the whole decode gives frame i as i * 1e-6. A decode started
// at the link start (0) is the whole decode.
class FakeReader final : public tavro::Reader {
public:
    explicit FakeReader(Behaviour b) : b_(b) {}
    int channels() const noexcept override { return 1; }
    int32_t rate() const noexcept override { return 48000; }
    int64_t frames() const noexcept override { return 60 * kSecond; }
    bool seekable() const noexcept override { return true; }
    int64_t position() const noexcept override { return pos_; }
    void seek(int64_t frame) override {
        seeks.push_back(frame);
        start_ = pos_ = frame;
    }
    int64_t read(float* out, int64_t maxFrames) override {
        const int64_t n = std::min(maxFrames, frames() - pos_);
        for (int64_t i = 0; i < n; ++i, ++pos_) {
            out[i] = whole(pos_);
            const bool off = start_ != 0 && (b_.converge < 0 || pos_ - start_ < b_.converge);
            if (off) {
                out[i] += b_.errorDependsOnStart ? b_.error * static_cast<float>(1 + start_ % 7) : b_.error;
            }
        }
        if (b_.hidden && n > 0) {
            ++hidden_;
        }
        return n;
    }
    int64_t linkStart(int64_t) const override { return 0; }
    const tavro::StreamInfo& info() const noexcept override { return info_; }
    uint64_t hiddenStatePackets() const noexcept override { return hidden_; }

    static float whole(int64_t i) { return static_cast<float>(i) * 1e-6f; }
    std::vector<int64_t> seeks;

private:
    Behaviour b_;
    int64_t pos_ = 0;
    int64_t start_ = 0;
    uint64_t hidden_ = 0;
    tavro::StreamInfo info_;
};

struct CropCase {
    const char* name;
    Behaviour behaviour;
    bool exact;
    int64_t target;
    std::vector<int64_t> seeks;  // relative to target, except a final 0 (the link start)
    bool wholeAfter;             // the frames after target are the whole decode's
};

// By name: GoogleTest would otherwise print the bytes, padding included.
void PrintTo(const CropCase& c, std::ostream* os) { *os << c.name; }

class CropDecisions : public ::testing::TestWithParam<CropCase> {};

TEST_P(CropDecisions, SeeksAndResult) {
    const CropCase& c = GetParam();
    FakeReader r(c.behaviour);
    tavro::seekCrop(r, c.target, c.exact);
    std::vector<int64_t> expected;
    for (int64_t s : c.seeks) {
        expected.push_back(s == 0 ? 0 : c.target + s);
    }
    EXPECT_EQ(r.seeks, expected);
    ASSERT_EQ(r.position(), c.target);
    std::vector<float> out(1000);
    ASSERT_EQ(r.read(out.data(), 1000), 1000);
    bool whole = true;
    for (int64_t i = 0; i < 1000; ++i) {
        whole = whole && out[i] == FakeReader::whole(c.target + i);
    }
    EXPECT_EQ(whole, c.wholeAfter);
}

const Behaviour kCelt{kSecond / 4, 0.01f, true, false};
const Behaviour kSilkConverging{kSecond / 4, 0.01f, true, true};
const Behaviour kSilkTrap{-1, 0.005f, false, true};  // fresh decoders agree with each other, never with the whole
const Behaviour kDiverging{-1, 0.01f, true, true};
// CELT whose decoders started anywhere mid-stream carry the same small
// difference from the whole decode for longer than any window: they agree bit
// for bit with each other and never with the whole decode.
const Behaviour kCeltTrap{-1, 1e-5f, false, false};

INSTANTIATE_TEST_SUITE_P(
    Table, CropDecisions,
    ::testing::Values(
        CropCase{"loose_celt_one_preroll", kCelt, false, 10 * kSecond, {-kSecond}, true},
        CropCase{"loose_silk_checked", kSilkConverging, false, 10 * kSecond, {-kSecond, -kSecond / 2}, true},
        CropCase{"loose_silk_disagreeing_from_link_start", kDiverging, false, 10 * kSecond,
                 {-kSecond, -kSecond / 2, 0}, true},
        CropCase{"loose_near_link_start", kDiverging, false, kSecond / 2, {0}, true},
        // Exact crops decode from the link's start whatever the stream: no
        // agreement of decoders started mid-stream is taken as proof.
        CropCase{"exact_celt_from_link_start", kCelt, true, 10 * kSecond, {0}, true},
        CropCase{"exact_celt_agreement_is_no_proof", kCeltTrap, true, 10 * kSecond, {0}, true},
        CropCase{"exact_silk_from_link_start", kSilkConverging, true, 10 * kSecond, {0}, true},
        CropCase{"exact_silk_agreement_is_no_proof", kSilkTrap, true, 10 * kSecond, {0}, true},
        CropCase{"exact_disagreeing_from_link_start", kDiverging, true, 10 * kSecond, {0}, true},
        CropCase{"exact_near_link_start", kCelt, true, 2 * kSecond, {0}, true}),
    [](const ::testing::TestParamInfo<CropCase>& i) { return std::string(i.param.name); });

TEST(ToInt16, RoundsToNearestEvenAndClips) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float in;
        int16_t out;
    } rows[] = {{0.0f, 0},          {0.5f / 32768, 0},  {1.5f / 32768, 2},    {-0.5f / 32768, 0},
                {-1.5f / 32768, -2}, {0.6f / 32768, 1},  {-0.6f / 32768, -1},  {1.0f, 32767},
                {-1.0f, -32768},    {2.0f, 32767},      {-2.0f, -32768},      {32766.5f / 32768, 32766},
                {nan, -32768}};
    for (const auto& row : rows) {
        EXPECT_EQ(tavro::toInt16(row.in), row.out) << row.in;
    }
}

TEST(FrameBuffer, PlanarRowsSurviveGrowingAndShrinking) {
    tavro::FrameBuffer buf(3, tavro::SampleType::Float32, true, 4);
    auto* p = static_cast<float*>(buf.target().data);
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 4; ++i) {
            p[c * 4 + i] = static_cast<float>(c * 10 + i);
        }
    }
    buf.resize(9, 4);
    p = static_cast<float*>(buf.target().data);
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(p[c * 9 + i], static_cast<float>(c * 10 + i));
        }
    }
    buf.resize(3, 3);
    p = static_cast<float*>(buf.target().data);
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(p[c * 3 + i], static_cast<float>(c * 10 + i));
        }
    }
}

}  // namespace
