// Split reads (tavro/read/split.hpp): every layout, rate kind, channel mode and
// chain bit for bit what one reader gives; seams proven by state equality
// where the decoders' states meet, checked over the window where they do not,
// repaired where neither holds; a chunk whose reader fails; stopping; the
// plans that keep one thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support.hpp"
#include "tavro/read/track_reader.hpp"
#include "tavro/read/open_reader.hpp"
#include "tavro/read/split.hpp"
#include "tavro/read/opus_reader.hpp"

namespace {

using tavro::GainMode;
using tavro::Reader;
using tavro::SampleType;
using tavro::Seam;
using tavro::SeamHow;
using tavro::SplitOptions;

// Short chunks, so that the 20 s fixtures split into several.
SplitOptions shortChunks() {
    SplitOptions o;
    o.prerollSeconds = 1.0;
    o.windowSeconds = 0.25;
    o.minChunkSeconds = 2.0;
    o.blockSeconds = 0.1;
    o.markSeconds = 0.1;
    return o;
}

// What a reader is opened on: a file (by descriptor) or bytes in memory.
struct Stream {
    std::string bytes;  // for memory sources; empty: the file
    std::string path;
};

std::unique_ptr<tavro::Source> sourceOf(const Stream& s) {
    if (!s.bytes.empty()) {
        return std::make_unique<tavro::MemorySource>(reinterpret_cast<const unsigned char*>(s.bytes.data()),
                                                     s.bytes.size());
    }
    const int fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + s.path);
    }
    auto src = std::make_unique<tavro::FdSource>(fd);
    ::close(fd);
    return src;
}

std::unique_ptr<Reader> openReader(const Stream& s, int32_t rate, int channels, GainMode gain = GainMode::Header) {
    tavro::ReaderOptions options;
    options.rate = rate;
    options.gain = gain;
    options.channels = tavro::channelModeFromInt(channels);
    return tavro::openReader(sourceOf(s), "test", options).reader;
}

// Two fixtures one after the other: a chain of a stereo and a mono link.
Stream chain() {
    Stream s;
    s.bytes = tavro_test::readFile(tavro_test::fixture("celt_chord_20s.opus")) +
              tavro_test::readFile(tavro_test::fixture("loud_silk_tone_20s.opus"));
    return s;
}

Stream file(const std::string& name) { return Stream{"", tavro_test::fixture(name)}; }

struct Bytes {
    std::vector<unsigned char> data;
    int64_t frames = 0;
};

Bytes asBytes(tavro::FrameBuffer& buf, int64_t frames, int channels, SampleType type) {
    Bytes b;
    b.frames = frames;
    const std::size_t n = static_cast<std::size_t>(frames) * channels * tavro::sampleSize(type);
    auto* p = static_cast<unsigned char*>(buf.target().data);
    b.data.assign(p, p + n);
    return b;
}

Bytes oneThread(const Stream& s, int32_t rate, int channels, SampleType type, bool planar) {
    auto r = openReader(s, rate, channels);
    int64_t n = 0;
    tavro::FrameBuffer buf = tavro::readFrames(*r, -1, type, planar, -1, -1, n);
    return asBytes(buf, n, r->channels(), type);
}

struct Split {
    Bytes bytes;
    std::vector<Seam> seams;
};

Split split(const Stream& s, int32_t rate, int channels, SampleType type, bool planar, int threads,
            const SplitOptions& o) {
    auto r = openReader(s, rate, channels);
    tavro::SplitControl control;
    std::unique_ptr<tavro::SplitFrames> got = tavro::readSplit(*r, -1, type, planar, threads, control, o);
    if (!got) {
        throw std::runtime_error("not split");
    }
    return Split{asBytes(got->buffer, got->frames, r->channels(), type), got->seams};
}

int count(const std::vector<Seam>& seams, SeamHow how) {
    int n = 0;
    for (const Seam& s : seams) {
        n += s.how == how ? 1 : 0;
    }
    return n;
}

int proven(const std::vector<Seam>& seams) {
    int n = 0;
    for (const Seam& s : seams) {
        n += s.proven ? 1 : 0;
    }
    return n;
}

// ---- bit for bit, every way ------------------------------------------------

struct Case {
    const char* name;
    bool chained;
    const char* stream;
    int32_t rate;
    int channels;
    SampleType type;
    bool planar;
    bool statesReported;  // whether this reader reports decoder states at all
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SplitEqualsOneThread : public ::testing::TestWithParam<Case> {};

TEST_P(SplitEqualsOneThread, BitForBit) {
    const Case& c = GetParam();
    const Stream s = c.chained ? chain() : file(c.stream);
    const Bytes want = oneThread(s, c.rate, c.channels, c.type, c.planar);
    for (const double preroll : {1.0, 0.0}) {
        SplitOptions o = shortChunks();
        o.prerollSeconds = preroll;  // none: far from converged, seams repaired
        const Split got = split(s, c.rate, c.channels, c.type, c.planar, 6, o);
        EXPECT_EQ(got.bytes.frames, want.frames) << "pre-roll " << preroll;
        EXPECT_TRUE(got.bytes.data == want.data) << "pre-roll " << preroll;
        EXPECT_EQ(got.seams.size(), 5u);
        if (!c.statesReported) {
            EXPECT_EQ(proven(got.seams), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SplitEqualsOneThread,
    ::testing::Values(
        Case{"celt48", false, "celt_chord_20s.opus", 48000, 0, SampleType::Float32, false, true},
        Case{"celt48_planar_int16", false, "celt_chord_20s.opus", 48000, 0, SampleType::Int16, true, true},
        Case{"celt48_mono", false, "celt_chord_20s.opus", 48000, 1, SampleType::Float32, true, true},
        Case{"silk48_stereo_int16", false, "silk_tone_20s.opus", 48000, 2, SampleType::Int16, false, true},
        Case{"silk16", false, "silk_tone_20s.opus", 16000, 0, SampleType::Float32, true, true},
        Case{"celt24_int16", false, "celt_chord_20s.opus", 24000, 0, SampleType::Int16, false, true},
        Case{"celt44100", false, "celt_chord_20s.opus", 44100, 0, SampleType::Float32, false, false},
        Case{"silk22050_int16", false, "loud_silk_tone_20s.opus", 22050, 0, SampleType::Int16, true, false},
        Case{"chain48_stereo", true, "", 48000, 2, SampleType::Float32, true, true},
        Case{"chain12_mono_int16", true, "", 12000, 1, SampleType::Int16, false, true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// ---- the seams --------------------------------------------------------------

TEST(SplitSeams, WithoutTheCheckTheJoinsDiffer) {
    // What the check and the proof guard against is there to be caught.
    const Stream s = file("celt_chord_20s.opus");
    const Bytes want = oneThread(s, 48000, 0, SampleType::Float32, false);
    SplitOptions o = shortChunks();
    o.prerollSeconds = 0.0;
    o.check = false;
    const Split got = split(s, 48000, 0, SampleType::Float32, false, 6, o);
    EXPECT_EQ(got.bytes.frames, want.frames);
    EXPECT_FALSE(got.bytes.data == want.data);
    EXPECT_EQ(count(got.seams, SeamHow::Checked), 5);
}

TEST(SplitSeams, AnUnprovenSeamIsTheTrueReadersToDecode) {
    // With no pre-roll the chunks' decoders never meet the true chain's
    // state: equal frames over a window would not prove they stay equal, so
    // the true reader decodes every chunk on, and the result is one
    // thread's, in float and in int16.
    const Stream s = file("celt_chord_20s.opus");
    SplitOptions o = shortChunks();
    o.prerollSeconds = 0.0;
    for (const SampleType type : {SampleType::Float32, SampleType::Int16}) {
        const Split f = split(s, 48000, 0, type, false, 6, o);
        EXPECT_TRUE(f.bytes.data == oneThread(s, 48000, 0, type, false).data);
        for (const Seam& seam : f.seams) {
            EXPECT_TRUE(seam.how == SeamHow::Redecoded || seam.proven);
        }
    }
}

TEST(SplitSeams, StatesThatMeetProveTheSeam) {
    // A long pre-roll: the decoders' whole states have met by the seam on
    // this stream (after some 370 packets), at 48 kHz (the plain decoder
    // under opusfile) and at the native rates.
    for (const char* name : {"celt_chord_20s.opus"}) {
        for (const int32_t rate : {48000, 24000, 16000, 8000}) {
            const Stream s = file(name);
            SplitOptions o = shortChunks();
            o.prerollSeconds = 8.0;
            o.minChunkSeconds = 3.0;
            const Split got = split(s, rate, 0, SampleType::Float32, false, 3, o);
            EXPECT_TRUE(got.bytes.data == oneThread(s, rate, 0, SampleType::Float32, false).data) << name << rate;
            EXPECT_EQ(proven(got.seams), 2) << name << " at " << rate;
        }
    }
}

TEST(SplitSeams, RequiringProofRepairsEverySeamNotProven) {
    const Stream s = file("celt_chord_20s.opus");
    SplitOptions o = shortChunks();
    o.requireProof = true;
    for (const int32_t rate : {48000, 44100}) {
        const Split got = split(s, rate, 0, SampleType::Float32, false, 6, o);
        EXPECT_TRUE(got.bytes.data == oneThread(s, rate, 0, SampleType::Float32, false).data);
        for (const Seam& seam : got.seams) {
            EXPECT_TRUE(seam.proven || seam.how == SeamHow::Redecoded) << "at " << seam.frame << ", " << rate;
        }
        if (rate == 44100) {
            EXPECT_EQ(count(got.seams, SeamHow::Redecoded), 5);  // libsoxr's state cannot be shown
        }
    }
}

// Two readers of one stream, one from the start and one sought into it,
// report byte-equal states after the same packet once their decoders meet,
// and from there give equal frames.
class Recorder final : public tavro::StateWatch {
public:
    std::vector<std::pair<int64_t, std::vector<unsigned char>>> marks;
    const tavro::StateMask* mask = nullptr;
    std::size_t base = 0;
    std::vector<int64_t> triggers;
    bool wants(int64_t) override { return true; }
    void take(int64_t p, const unsigned char* d, std::size_t n, const tavro::StateMask* m, std::size_t b) override {
        marks.emplace_back(p, std::vector<unsigned char>(d, d + n));
        mask = m;
        base = b;
    }
    void trigger(int64_t p) override { triggers.push_back(p); }
};

TEST(SplitSeams, EqualStatesMeanEqualFramesAfter) {
    const Stream s = file("celt_chord_20s.opus");
    auto whole = openReader(s, 48000, 0);
    auto late = openReader(s, 48000, 0);
    late->seek(48000 * 2);
    std::vector<float> skip(48000 * 2 * 2);
    ASSERT_EQ(whole->read(skip.data(), 48000 * 2), 48000 * 2);
    Recorder a;
    Recorder b;
    whole->watchState(&a);
    late->watchState(&b);
    std::vector<float> fa(48000 * 12 * 2);
    std::vector<float> fb(fa.size());
    ASSERT_EQ(whole->read(fa.data(), 48000 * 12), 48000 * 12);
    ASSERT_EQ(late->read(fb.data(), 48000 * 12), 48000 * 12);
    whole->watchState(nullptr);
    late->watchState(nullptr);
    ASSERT_FALSE(a.marks.empty());
    ASSERT_EQ(a.marks.size(), b.marks.size());
    int64_t met = -1;
    for (std::size_t i = 0; i < a.marks.size(); ++i) {
        ASSERT_EQ(a.marks[i].first, b.marks[i].first);
        if (met < 0 && a.marks[i].second == b.marks[i].second) {
            met = a.marks[i].first;
        }
        if (met >= 0) {
            EXPECT_TRUE(a.marks[i].second == b.marks[i].second) << "states parted at " << a.marks[i].first;
        }
    }
    ASSERT_GE(met, 48000 * 2);
    const std::size_t from = static_cast<std::size_t>(met - 48000 * 2) * 2;
    EXPECT_EQ(std::memcmp(fa.data() + from, fb.data() + from, sizeof(float) * (fa.size() - from)), 0);
    // Before the states met the frames differed somewhere: agreement of the
    // output alone came earlier than the proof, or never at all.
    EXPECT_NE(std::memcmp(fa.data(), fb.data(), sizeof(float) * fa.size()), 0);
}

// The layout read at build time matches the libopus linked; without it
// (a build against the system's) there is no mask.
TEST(SplitSeams, TheLayoutMatchesTheLibraryLinked) {
#if defined(TAVRO_OPUS_LAYOUT)
    EXPECT_EQ(tavro::opusLayoutProblem(), "");
    for (int ch = 1; ch <= 2; ++ch) {
        std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> d(opus_decoder_create(48000, ch, nullptr),
                                                             opus_decoder_destroy);
        const auto mask = tavro::plainStateMask(reinterpret_cast<const unsigned char*>(d.get()), ch);
        ASSERT_TRUE(mask);
        for (const tavro::StateRange& r : mask->always) {
            EXPECT_LT(r.begin, r.end);
            EXPECT_LE(r.end, static_cast<uint32_t>(opus_decoder_get_size(ch)));
        }
    }
#else
    EXPECT_EQ(tavro::opusLayoutProblem(), "built against the system's libopus, whose decoder layout is not known");
    EXPECT_FALSE(tavro::plainStateMask(nullptr, 1));
#endif
}

// ---- failures, stopping, one thread -----------------------------------------

// Stands for a reader; the readers it reopens fail at their fourth read.
class FailingReopens final : public Reader {
public:
    FailingReopens(std::unique_ptr<Reader> inner, bool failing) : inner_(std::move(inner)), failing_(failing) {}
    int channels() const noexcept override { return inner_->channels(); }
    int32_t rate() const noexcept override { return inner_->rate(); }
    int64_t frames() const noexcept override { return inner_->frames(); }
    bool seekable() const noexcept override { return inner_->seekable(); }
    int64_t position() const noexcept override { return inner_->position(); }
    int64_t linkStart(int64_t f) const override { return inner_->linkStart(f); }
    const tavro::StreamInfo& info() const noexcept override { return inner_->info(); }
    uint64_t hiddenStatePackets() const noexcept override { return inner_->hiddenStatePackets(); }
    bool canReopen() const noexcept override { return true; }
    void watchState(tavro::StateWatch* w) override { inner_->watchState(w); }
    std::unique_ptr<Reader> reopen() const override {
        return std::make_unique<FailingReopens>(inner_->reopen(), true);
    }
    void seek(int64_t f) override { inner_->seek(f); }
    int64_t read(float* out, int64_t n) override {
        if (failing_ && ++reads_ == 4) {
            throw tavro::DecodeError("refused", OP_EFAULT, inner_->position());
        }
        return inner_->read(out, n);
    }

private:
    std::unique_ptr<Reader> inner_;
    bool failing_;
    int reads_ = 0;
};

TEST(SplitFailures, ChunksWhoseReadersFailAreDecodedByTheTrueOne) {
    const Stream s = file("celt_chord_20s.opus");
    const Bytes want = oneThread(s, 48000, 0, SampleType::Int16, true);
    FailingReopens r(openReader(s, 48000, 0), false);
    tavro::SplitControl control;
    auto got = tavro::readSplit(r, -1, SampleType::Int16, true, 4, control, shortChunks());
    ASSERT_TRUE(got);
    EXPECT_TRUE(asBytes(got->buffer, got->frames, 2, SampleType::Int16).data == want.data);
    EXPECT_EQ(count(got->seams, SeamHow::Redecoded), 3);
}

TEST(SplitFailures, StopIsAskedAndStops) {
    const Stream s = file("celt_chord_20s.opus");
    auto r = openReader(s, 48000, 0);
    std::atomic<int> asked{0};
    tavro::SplitControl control;
    control.stop = [&] { return ++asked >= 2; };
    SplitOptions o = shortChunks();
    o.blockSeconds = 0.001;  // many blocks, so stop is asked well before the end
    EXPECT_THROW(tavro::readSplit(*r, -1, SampleType::Float32, false, 4, control, o), tavro::SplitStopped);
    EXPECT_EQ(asked.load(), 2);
}

TEST(SplitPlans, OneThreadWhereSplittingCannotHelp) {
    const Stream s = file("celt_chord_20s.opus");
    auto r = openReader(s, 48000, 0);
    const SplitOptions o = shortChunks();
    EXPECT_EQ(tavro::planSplit(*r, r->frames(), 8, o).size(), 8u);
    EXPECT_TRUE(tavro::planSplit(*r, r->frames(), 1, o).empty());
    EXPECT_TRUE(tavro::planSplit(*r, 48000 * 3, 8, o).empty());  // under two chunks of 2 s
    // A caller's callbacks cannot be opened twice.
    std::string bytes = tavro_test::readFile(s.path);
    OpusFileCallbacks cb{};
    void* mem = op_mem_stream_create(&cb, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    ASSERT_NE(mem, nullptr);
    {
        tavro::OpusReader cr(std::make_unique<tavro::CallbackSource>(cb.read, cb.seek, cb.tell, mem), "cb",
                             GainMode::Header, tavro::ChannelMode::AsStored);
        EXPECT_FALSE(cr.canReopen());
        EXPECT_TRUE(tavro::planSplit(cr, cr.frames(), 8, o).empty());
    }
    cb.close(mem);
    // Chunks cover the frames in order, without a gap.
    const auto plan = tavro::planSplit(*r, r->frames(), 5, o);
    ASSERT_EQ(plan.size(), 5u);
    EXPECT_EQ(plan.front().lo, 0);
    EXPECT_EQ(plan.back().hi, r->frames());
    for (std::size_t k = 1; k < plan.size(); ++k) {
        EXPECT_EQ(plan[k].lo, plan[k - 1].hi);
        EXPECT_GT(plan[k].hi, plan[k].lo);
    }
}

}  // namespace
