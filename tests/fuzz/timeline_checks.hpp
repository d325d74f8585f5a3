// The timeline invariants every reader keeps, whatever the container, for
// the fuzz targets (timeline_fuzzer.cpp for Ogg, webm_fuzzer.cpp for WebM and
// Matroska): over one stream and one set of options,
//   - paths agree: a memory source, seekable callbacks and unseekable
//     callbacks read whole (taken into memory) give the same frames, or fail
//     alike; unseekable callbacks read as they come give those frames first;
//   - info agrees: a seekable reader gives frames() frames (fewer only where
//     the packets end short of the container's length by more than a hole
//     may conceal: a lying position);
//   - exact crops are slices of the whole decode;
//   - threads equal one thread (a split read in tiny chunks).
// Any break aborts.
#ifndef TAVRO_FUZZ_TIMELINE_CHECKS_HPP
#define TAVRO_FUZZ_TIMELINE_CHECKS_HPP

#include <opusfile.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tavro/container/track.hpp"
#include "tavro/failures.hpp"
#include "tavro/read/open_reader.hpp"
#include "tavro/read/output.hpp"
#include "tavro/read/split.hpp"
#include "tavro/source/sources.hpp"

#include "attempt.hpp"

namespace timeline {

// Frames read at most: concealment can make a short input long.
constexpr int64_t kMaxFrames = int64_t{1} << 21;

struct Bytes {
    const unsigned char* data;
    std::size_t size;
    std::size_t pos;

    static int read(void* s, unsigned char* ptr, int n) {
        auto* b = static_cast<Bytes*>(s);
        const std::size_t want = std::min(static_cast<std::size_t>(n), b->size - b->pos);
        if (want > 0) {
            std::memcpy(ptr, b->data + b->pos, want);
        }
        b->pos += want;
        return static_cast<int>(want);
    }
    static int seek(void* s, opus_int64 offset, int whence) {
        auto* b = static_cast<Bytes*>(s);
        const opus_int64 base = whence == SEEK_SET   ? 0
                                : whence == SEEK_CUR ? static_cast<opus_int64>(b->pos)
                                : whence == SEEK_END ? static_cast<opus_int64>(b->size)
                                                     : -1;
        if (base < 0 || offset < -base || offset > static_cast<opus_int64>(b->size) - base) {
            return -1;
        }
        b->pos = static_cast<std::size_t>(base + offset);
        return 0;
    }
    static opus_int64 tell(void* s) { return static_cast<opus_int64>(static_cast<Bytes*>(s)->pos); }
};

struct Outcome {
    bool failed = false;
    std::string what;
    std::vector<float> frames;
};

enum class Kind { Memory, Callbacks, Unseekable };

struct Input {
    const std::vector<unsigned char>* bytes;
    tavro::ReaderOptions options;
};

tavro::OpenedReader open(const Input& in, Kind kind, Bytes* b, bool whole = false) {
    std::unique_ptr<tavro::Source> src;
    if (kind == Kind::Memory) {
        src = std::make_unique<tavro::MemorySource>(in.bytes->data(), in.bytes->size());
    } else {
        const bool seekable = kind == Kind::Callbacks;
        src = std::make_unique<tavro::CallbackSource>(&Bytes::read, seekable ? &Bytes::seek : nullptr,
                                                      seekable ? &Bytes::tell : nullptr, b);
    }
    tavro::ReaderOptions options = in.options;
    options.whole = whole;
    return tavro::openReader(std::move(src), "fuzz", options);
}

// Reads up to kMaxFrames frames from r's position; channels() interleaved.
void readOn(tavro::Reader& r, int64_t count, std::vector<float>* out) {
    std::vector<float> block(static_cast<std::size_t>(4096) * r.channels());
    while (count != 0 && static_cast<int64_t>(out->size()) / r.channels() < kMaxFrames) {
        const int64_t want = count < 0 ? 4096 : std::min<int64_t>(count, 4096);
        const int64_t got = r.read(block.data(), want);
        out->insert(out->end(), block.begin(), block.begin() + got * r.channels());
        if (got < want) {
            return;
        }
        if (count > 0) {
            count -= got;
        }
    }
}

template <typename F>
Outcome attempt(F&& f) {
    return fuzzing::attemptAs<Outcome>(std::forward<F>(f));
}

bool sameBits(const std::vector<float>& a, std::size_t from, const std::vector<float>& b) {
    return a.size() >= from + b.size() &&
           (b.empty() || std::memcmp(a.data() + from, b.data(), b.size() * sizeof(float)) == 0);
}

[[noreturn]] void broken(const char* what, const Outcome& a, const Outcome& b) {
    std::fprintf(stderr, "timeline broken: %s: %d '%s' %zu floats against %d '%s' %zu floats\n", what, a.failed,
                 a.what.c_str(), a.frames.size(), b.failed, b.what.c_str(), b.frames.size());
    std::abort();
}

// Checks the invariants on stream read with options (rate, channels,
// track); cropByte places two exact crops (in 1/16 of the stream, bits 0-3
// and 4-7). Returns normally when they hold or the stream is refused alike
// everywhere; aborts otherwise.
inline void check(const std::vector<unsigned char>& stream, const tavro::ReaderOptions& options, uint8_t cropByte) {
    const uint8_t opt1 = cropByte;
    Input in{&stream, options};
    try {
        int64_t frames = -1;
        int channels = 0;
        const Outcome whole = attempt([&](Outcome& o) {
            tavro::OpenedReader r = open(in, Kind::Memory, nullptr);
            frames = r.reader->frames();
            channels = r.reader->channels();
            readOn(*r.reader, -1, &o.frames);
        });
        const Outcome viaCallbacks = attempt([&](Outcome& o) {
            Bytes b{stream.data(), stream.size(), 0};
            tavro::OpenedReader r = open(in, Kind::Callbacks, &b);
            readOn(*r.reader, -1, &o.frames);
        });
        if (whole.failed != viaCallbacks.failed || whole.what != viaCallbacks.what ||
            whole.frames != viaCallbacks.frames) {
            broken("memory and callbacks", whole, viaCallbacks);
        }
        if (whole.failed || channels == 0) {
            return;
        }
        const int64_t n = static_cast<int64_t>(whole.frames.size()) / channels;
        // frames() is the last granule positions' count: the frames read, but
        // where a link's packets end short of it by more than a hole may
        // conceal (a lying position, lying_2_33.opus); the links' shortfalls
        // then add up to more than that.
        const int64_t k = tavro::kOpusRate / in.options.rate;
        if (n < kMaxFrames && frames >= 0 &&
            (n > frames || (n < frames && tavro::concealsShortEnd((frames - n) * k)))) {
            broken("frames() and the frames read", whole, whole);
        }
        const Outcome spooled = attempt([&](Outcome& o) {
            Bytes b{stream.data(), stream.size(), 0};
            tavro::OpenedReader r = open(in, Kind::Unseekable, &b, true);
            readOn(*r.reader, -1, &o.frames);
        });
        if (spooled.failed != whole.failed || spooled.frames != whole.frames) {
            broken("seekable and unseekable read whole", whole, spooled);
        }
        const Outcome unseekable = attempt([&](Outcome& o) {
            Bytes b{stream.data(), stream.size(), 0};
            tavro::OpenedReader r = open(in, Kind::Unseekable, &b);
            readOn(*r.reader, -1, &o.frames);
        });
        if (!unseekable.failed && !sameBits(unseekable.frames, 0, whole.frames) &&
            !sameBits(whole.frames, 0, unseekable.frames)) {
            broken("seekable and unseekable", whole, unseekable);
        }
        if (n <= 0 || n >= kMaxFrames) {
            return;
        }
        // Exact crops of a second (or to the end).
        for (const int sixteenth : {opt1 & 15, opt1 >> 4}) {
            const int64_t start = n * sixteenth / 16;
            const Outcome crop = attempt([&](Outcome& o) {
                tavro::OpenedReader r = open(in, Kind::Memory, nullptr);
                const int64_t count = tavro::seekRange(*r.reader, start, start + in.options.rate,
                                                       tavro::SeekMode::Exact, r.preroll);
                readOn(*r.reader, count, &o.frames);
            });
            if (crop.failed || !sameBits(whole.frames, static_cast<std::size_t>(start) * channels, crop.frames) ||
                crop.frames.size() != static_cast<std::size_t>(std::min<int64_t>(in.options.rate, n - start)) *
                                          channels) {
                broken("an exact crop and the whole decode", whole, crop);
            }
        }
        // Threads: tiny chunks, so that short inputs split.
        tavro::SplitOptions o;
        o.prerollSeconds = 0.02;
        o.windowSeconds = 0.01;
        o.minChunkSeconds = 0.05;
        o.blockSeconds = 0.01;
        o.repairBlockSeconds = 0.005;
        o.markSeconds = 0.01;
        const Outcome split = attempt([&](Outcome& out) {
            tavro::OpenedReader r = open(in, Kind::Memory, nullptr);
            tavro::SplitControl control;
            auto got = tavro::readSplit(*r.reader, n, tavro::SampleType::Float32, false, 3, control, o);
            if (!got) {
                out.frames = whole.frames;
                return;
            }
            const auto* p = static_cast<const float*>(got->buffer.target().data);
            out.frames.assign(p, p + got->frames * channels);
        });
        if (split.failed || split.frames != whole.frames) {
            broken("threads and one thread", whole, split);
        }
    } catch (const std::bad_alloc&) {
        // More than memory holds: a documented outcome, not a fault.
    }
}

}  // namespace timeline

#endif  // TAVRO_FUZZ_TIMELINE_CHECKS_HPP
