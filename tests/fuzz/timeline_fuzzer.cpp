// libFuzzer target: one timeline for a stream, whatever reads it. The page
// CRCs of the input are set right before it is read (so that mutations reach
// the packets and granule positions, not only libogg's CRC check), and one
// page may be dropped (a hole, so concealment is reached); then, at 48 kHz
// or at a native rate (16 kHz):
//   - paths agree: a memory source, seekable callbacks and unseekable
//     callbacks read whole (taken into memory) give the same frames, or fail
//     alike; unseekable callbacks read as they come give those frames first;
//   - info agrees: a seekable reader gives frames() frames (fewer only where
//     the packets end short of a last granule position by more than a hole
//     may conceal: a lying position);
//   - exact crops are slices of the whole decode;
//   - threads equal one thread (a split read in tiny chunks).
// Any break aborts. Built by tools/fuzz.sh (clang, -fsanitize=fuzzer,address,undefined).
//
// Input: 2 option bytes, then the stream.
//   byte 0: bit 0 a native rate (16 kHz) instead of 48 kHz, bits 1-2 channel
//           mode (3 = as stored), bits 3-7 the page to drop, counted from 1
//           (0 = none)
//   byte 1: two exact crop starts, in 1/16 of the stream (bits 0-3, 4-7)
#include <ogg/ogg.h>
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
#include <vector>

#include "tavro/failures.hpp"
#include "tavro/read/open_reader.hpp"
#include "tavro/read/output.hpp"
#include "tavro/source/sources.hpp"
#include "tavro/read/split.hpp"

namespace {

// Frames read at most: concealment can make a short input long.
constexpr int64_t kMaxFrames = int64_t{1} << 21;

// The input with every page's CRC set (pages found by their capture pattern
// and header, as libogg would sync on them) and page `drop` (from 1) left out.
std::vector<unsigned char> withCrcs(const uint8_t* data, std::size_t size, int drop) {
    std::vector<unsigned char> out;
    out.reserve(size);
    std::size_t pos = 0;
    int page = 0;
    while (pos < size) {
        const std::size_t left = size - pos;
        if (left >= 27 && std::memcmp(data + pos, "OggS", 4) == 0) {
            const std::size_t segs = data[pos + 26];
            if (left >= 27 + segs) {
                std::size_t body = 0;
                for (std::size_t i = 0; i < segs; ++i) {
                    body += data[pos + 27 + i];
                }
                const std::size_t len = 27 + segs + body;
                if (left >= len) {
                    ++page;
                    if (page != drop) {
                        const std::size_t at = out.size();
                        out.insert(out.end(), data + pos, data + pos + len);
                        ogg_page og;
                        og.header = out.data() + at;
                        og.header_len = static_cast<long>(27 + segs);
                        og.body = out.data() + at + 27 + segs;
                        og.body_len = static_cast<long>(body);
                        ogg_page_checksum_set(&og);
                    }
                    pos += len;
                    continue;
                }
            }
        }
        out.push_back(data[pos++]);
    }
    return out;
}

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
    Outcome o;
    try {
        f(o);
    } catch (const tavro::FormatError& e) {
        o.failed = true;
        o.what = e.what();
    } catch (const tavro::DecodeError& e) {
        o.failed = true;
        o.what = e.what();
    } catch (const tavro::SourceError& e) {
        o.failed = true;
        o.what = e.what();
    }
    return o;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint8_t opt0 = data[0];
    const uint8_t opt1 = data[1];
    const std::vector<unsigned char> stream = withCrcs(data + 2, size - 2, opt0 >> 3);
    Input in{&stream, {}};
    in.options.rate = (opt0 & 1) ? 16000 : tavro::kOpusRate;
    in.options.channels = tavro::channelModeFromInt(((opt0 >> 1) & 3) == 3 ? 0 : (opt0 >> 1) & 3);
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
            return 0;
        }
        const int64_t n = static_cast<int64_t>(whole.frames.size()) / channels;
        // frames() is the last granule positions' count: the frames read, but
        // where a link's packets end short of it by more than a hole may
        // conceal (a lying position, lying_2_33.opus); the links' shortfalls
        // then add up to more than that.
        const int64_t k = tavro::kOpusRate / in.options.rate;
        if (n < kMaxFrames && frames >= 0 &&
            (n > frames || (n < frames && tavro::OggOpusDemuxer::concealsShortEnd((frames - n) * k)))) {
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
            return 0;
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
    return 0;
}
