// openReader: the one check of the output rate, the path chosen for each
// rate and the pre-roll rule at that rate; seekRange's placing of a reader;
// the frame bound of a stream's bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "support.hpp"
#include "tavro/read/open_reader.hpp"

namespace {

using tavro_test::fixture;

// A source that offers no bytes and says when it is freed.
class WatchedSource final : public tavro::Source {
public:
    explicit WatchedSource(bool* freed) : freed_(freed) {}
    ~WatchedSource() override { *freed_ = true; }

private:
    bool* freed_;
};

std::unique_ptr<tavro::Source> fileSource(const std::string& name) {
    const int fd = ::open(fixture(name).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << name;
    auto source = std::make_unique<tavro::FdSource>(fd);  // a duplicate
    ::close(fd);
    return source;
}

tavro::ReaderOptions at(int32_t rate) {
    tavro::ReaderOptions o;
    o.rate = rate;
    return o;
}

struct BadRate {
    int32_t rate;
    const char* message;
};

// By value: GoogleTest would otherwise print the bytes, padding included.
void PrintTo(const BadRate& b, std::ostream* os) { *os << b.rate; }

class RateOutOfRange : public testing::TestWithParam<BadRate> {};

// Rejected before a byte is read (the source has none to give), the source
// freed, the message whole.
TEST_P(RateOutOfRange, IsRejectedAndTheSourceFreed) {
    bool freed = false;
    try {
        tavro::openReader(std::make_unique<WatchedSource>(&freed), "<watched>", at(GetParam().rate));
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
    EXPECT_TRUE(freed);
}

INSTANTIATE_TEST_SUITE_P(Rates, RateOutOfRange,
                         testing::Values(BadRate{0, "sample_rate must be from 1 to 384000 Hz, got 0"},
                                         BadRate{-16000, "sample_rate must be from 1 to 384000 Hz, got -16000"},
                                         BadRate{384001, "sample_rate must be from 1 to 384000 Hz, got 384001"}));

TEST(CheckRate, ShowsTheRateAsTheCallerWroteIt) {
    try {
        tavro::checkRate(std::numeric_limits<int64_t>::max(), "2**70");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "sample_rate must be from 1 to 384000 Hz, got 2**70");
    }
    EXPECT_NO_THROW(tavro::checkRate(1, "1"));
    EXPECT_NO_THROW(tavro::checkRate(384000, "384000"));
}

struct Path {
    int32_t rate;
    bool opusfile;  // OpusReader, else TrackReader
};

void PrintTo(const Path& p, std::ostream* os) { *os << p.rate << (p.opusfile ? " opusfile" : " native"); }

class PathForRate : public testing::TestWithParam<Path> {};

// The reader for each kind of rate, at that rate, with the pre-roll rule's
// spans of time kept: frames at 48 kHz scaled to the rate, rounded.
TEST_P(PathForRate, ReaderAndPreroll) {
    const Path want = GetParam();
    const tavro::OpenedReader opened = tavro::openReader(fileSource("stereo_48000.opus"), "s", at(want.rate));
    ASSERT_NE(opened.reader, nullptr);
    EXPECT_EQ(dynamic_cast<const tavro::OpusReader*>(opened.reader.get()) != nullptr, want.opusfile);
    EXPECT_EQ(dynamic_cast<const tavro::TrackReader*>(opened.reader.get()) != nullptr, !want.opusfile);
    EXPECT_EQ(opened.reader->rate(), want.rate);
    const tavro::PrerollPolicy d;
    const tavro::PrerollPolicy& p = opened.preroll;
    auto scaled = [&](int64_t frames48) { return (frames48 * want.rate + 24000) / 48000; };
    EXPECT_EQ(p.loose, scaled(d.loose));
    EXPECT_EQ(p.looseCheck, scaled(d.looseCheck));
    EXPECT_EQ(p.first, scaled(d.first));
    EXPECT_EQ(p.second, scaled(d.second));
    EXPECT_EQ(p.window, scaled(d.window));
    EXPECT_EQ(p.tolerance, d.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Rates, PathForRate,
                         testing::Values(Path{48000, true}, Path{24000, false}, Path{8000, false}, Path{44100, false},
                                         Path{1, false}, Path{384000, false}));

// Empty ranges leave the reader where it is; a stop past the end, or none,
// is the end; a reader already at the start is not sought.
TEST(SeekRange, ClampsToTheStreamAndSeeksOnlyWhenNeeded) {
    const tavro::OpenedReader opened = tavro::openReader(fileSource("stereo_48000.opus"), "s", at(48000));
    tavro::Reader& r = *opened.reader;
    const int64_t total = r.frames();
    ASSERT_GT(total, 1000);
    const auto raw = tavro::SeekMode::Raw;
    EXPECT_EQ(tavro::seekRange(r, 500, 400, raw, opened.preroll), 0);
    EXPECT_EQ(tavro::seekRange(r, total, -1, raw, opened.preroll), 0);
    EXPECT_EQ(r.position(), 0);
    EXPECT_EQ(tavro::seekRange(r, 0, 100, raw, opened.preroll), 100);
    EXPECT_EQ(r.position(), 0);
    EXPECT_EQ(tavro::seekRange(r, 100, total + 1000, raw, opened.preroll), total - 100);
    EXPECT_EQ(r.position(), 100);
    EXPECT_EQ(tavro::seekRange(r, 200, -1, tavro::SeekMode::Exact, opened.preroll), total - 200);
    EXPECT_EQ(r.position(), 200);
}

struct Bound {
    int64_t bytes;
    int32_t rate;
    int64_t frames;
};

void PrintTo(const Bound& b, std::ostream* os) { *os << b.bytes << " bytes at " << b.rate; }

class FramesInBytes : public testing::TestWithParam<Bound> {};

// 2880 frames a byte at 48 kHz, the same time at other rates, rounded up;
// -1 when unknown or beyond 64 bits.
TEST_P(FramesInBytes, Bound) {
    EXPECT_EQ(tavro::maxFramesInBytes(GetParam().bytes, GetParam().rate), GetParam().frames);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FramesInBytes,
                         testing::Values(Bound{100, 48000, 288000}, Bound{100, 8000, 48000}, Bound{100, 44100, 264600},
                                         Bound{1, 1, 1}, Bound{0, 48000, 0}, Bound{-1, 48000, -1},
                                         Bound{std::numeric_limits<int64_t>::max() / 2, 48000, -1}));

}  // namespace
