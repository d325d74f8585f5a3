// libFuzzer target: split reads (tavro/read/split.hpp) over a stream held in
// memory, at 48 kHz (opusfile) and at a native rate, in tiny chunks so that
// short inputs split. Requiring proof, the split read must give what one
// reader gives, frame for frame, or fail with the same message; with the
// window rule too it must stay memory-safe and end. Built by tools/dev.py fuzz
// (clang, -fsanitize=fuzzer,address,undefined). Linked to the pinned libopus
// (tests/fuzz/CMakeLists.txt), the seams stand by masked equality where no
// trigger (DTX packets, concealed holes, mode switches) is near; the seeds
// of tests/fuzz/regressions/split_*.opus hold all three.
//
// Input: 1 option byte, then the stream.
//   bits 0-1 threads - 2 (2 to 5), bit 2 a native rate (16 kHz) instead of
//   48 kHz, bit 3 the window rule allowed, bit 4 int16, bit 5 planar,
//   bits 6-7 channel mode (3 = as stored).
#include <opusfile.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "tavro/failures.hpp"
#include "tavro/read/output.hpp"
#include "tavro/read/open_reader.hpp"
#include "tavro/read/track_reader.hpp"
#include "tavro/source/sources.hpp"
#include "tavro/read/split.hpp"
#include "tavro/read/opus_reader.hpp"

#include "attempt.hpp"

namespace {

std::unique_ptr<tavro::Reader> open(const uint8_t* data, std::size_t size, bool native, int channels) {
    auto src = std::make_unique<tavro::MemorySource>(data, size);
    tavro::ReaderOptions options;
    options.rate = native ? 16000 : tavro::kOpusRate;
    options.channels = tavro::channelModeFromInt(channels);
    return tavro::openReader(std::move(src), "fuzz", options).reader;
}

struct Outcome {
    bool failed = false;
    std::string what;
    int64_t frames = 0;
    std::string bytes;
};

template <typename F>
Outcome attempt(F&& f) {
    return fuzzing::attemptAs<Outcome>(std::forward<F>(f));
}

std::string bytesOf(tavro::FrameBuffer& buf, int64_t frames, int channels, tavro::SampleType type) {
    const auto* p = static_cast<const char*>(buf.target().data);
    return std::string(p, static_cast<std::size_t>(frames) * channels * tavro::sampleSize(type));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t opt = data[0];
    const int threads = 2 + (opt & 3);
    const bool native = (opt >> 2) & 1;
    tavro::SplitOptions o;
    o.requireProof = !((opt >> 3) & 1);
    o.prerollSeconds = 0.02;
    o.windowSeconds = 0.01;
    o.minChunkSeconds = 0.05;
    o.blockSeconds = 0.01;
    o.repairBlockSeconds = 0.005;
    o.markSeconds = 0.01;
    const auto type = (opt >> 4) & 1 ? tavro::SampleType::Int16 : tavro::SampleType::Float32;
    const bool planar = (opt >> 5) & 1;
    const int mode = opt >> 6;
    const int channels = mode == 3 ? 0 : mode;
    const uint8_t* stream = data + 1;
    const std::size_t n = size - 1;
    try {
        std::unique_ptr<tavro::Reader> probe = open(stream, n, native, channels);
        const int64_t frames = probe->frames();
        // A length beyond what the bytes could hold is not split (planSplit);
        // nor is it worth reserving here.
        if (frames < 0 || frames > static_cast<int64_t>(n) * 2880) {
            return 0;
        }
        bool split = true;
        const Outcome one = attempt([&](Outcome& out) {
            auto r = open(stream, n, native, channels);
            tavro::FrameBuffer buf = tavro::readFrames(*r, frames, type, planar, frames, -1, out.frames);
            out.bytes = bytesOf(buf, out.frames, r->channels(), type);
        });
        const Outcome many = attempt([&](Outcome& out) {
            auto r = open(stream, n, native, channels);
            tavro::SplitControl control;
            auto got = tavro::readSplit(*r, frames, type, planar, threads, control, o);
            if (!got) {
                split = false;
                return;
            }
            out.frames = got->frames;
            out.bytes = bytesOf(got->buffer, got->frames, r->channels(), type);
        });
        if (split && o.requireProof &&
            (one.failed != many.failed || one.what != many.what || one.frames != many.frames ||
             one.bytes != many.bytes)) {
            std::fprintf(stderr, "split read differs: one %d '%s' %lld frames, split %d '%s' %lld frames\n",
                         one.failed, one.what.c_str(), static_cast<long long>(one.frames), many.failed,
                         many.what.c_str(), static_cast<long long>(many.frames));
            std::abort();
        }
    } catch (const tavro::FormatError&) {
    } catch (const tavro::SourceError&) {
    } catch (const tavro::DecodeError&) {
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
