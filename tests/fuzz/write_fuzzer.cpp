// libFuzzer target: the writer (native/core/tavro/write/encode.hpp) with options,
// shapes, layouts, sample types, sample values (NaN and infinities among
// them) and tags taken from the input, into each container (Ogg, WebM and
// Matroska in their seekable and live forms, CAF; mux.hpp), into memory or
// a sink that fails part-way, with a picture of the input's bytes; every stream it completes of up to 8
// channels is read back at its rate (Ogg by opusfile, WebM by tavro's
// reader) and must give exactly the frames written (up to 48 kHz; above,
// within the 48 kHz grid); a CAF file's chunks and packet table must
// account for every byte and give those frames as valid, the pre-skip as
// priming. Built by tools/dev.py fuzz (clang, -fsanitize=fuzzer,address,undefined).
#include <opusfile.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tavro/write/encode.hpp"
#include "tavro/read/open_reader.hpp"
#include "tavro/source/sources.hpp"

namespace {

// The input, consumed from the front.
struct Bytes {
    const uint8_t* p;
    std::size_t n;
    uint8_t u8() { return n ? (--n, *p++) : 0; }
    uint32_t u32() { return u8() | (u8() << 8) | (u8() << 16) | (static_cast<uint32_t>(u8()) << 24); }
    std::string text(std::size_t most) {
        const std::size_t len = std::min<std::size_t>(u8() % (most + 1), n);
        std::string s(reinterpret_cast<const char*>(p), len);
        p += len;
        n -= len;
        return s;
    }
};

// Takes `good` writes, then fails.
class FailingSink final : public tavro::PageSink {
public:
    explicit FailingSink(int good) : good_(good) {}
    bool write(const unsigned char*, std::size_t) noexcept override { return good_-- > 0; }
    [[noreturn]] void raiseFailure() override { throw std::runtime_error("sink failed"); }

private:
    int good_;
};

// Memory that cannot seek: a pipe, for the live form.
class LiveSink final : public tavro::PageSink {
public:
    bool write(const unsigned char* data, std::size_t n) noexcept override { return memory.write(data, n); }
    [[noreturn]] void raiseFailure() override { memory.raiseFailure(); }
    tavro::MemorySink memory;
};

// The frames the core's reader gives of a stream written, at rate (every
// container through openReader, the header's gain applied). What it throws
// is a fault: the writer wrote what its reader refuses.
int64_t readBack(const std::vector<unsigned char>& bytes, int32_t rate) {
    tavro::ReaderOptions options;
    options.rate = rate;
    tavro::OpenedReader opened =
        tavro::openReader(std::make_unique<tavro::MemorySource>(bytes.data(), bytes.size()), "written", options);
    std::vector<float> buf(static_cast<std::size_t>(4096) * static_cast<std::size_t>(opened.reader->channels()));
    int64_t total = 0;
    for (;;) {
        const int64_t got = opened.reader->read(buf.data(), 4096);
        total += got;
        if (got < 4096) break;
    }
    return total;
}

uint64_t be(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// The valid frames (at 48 kHz) of a CAF file, its layout checked: chunks
// that end with the file, a packet table whose sizes fill the data chunk,
// the priming the pre-skip, a remainder within the last packet.
int64_t cafFrames(const std::vector<unsigned char>& b, int channels) {
    if (b.size() < 8 || std::memcmp(b.data(), "caff\0\1\0\0", 8) != 0) std::abort();
    std::size_t at = 8;
    const unsigned char* desc = nullptr;
    const unsigned char* pakt = nullptr;
    std::size_t paktSize = 0;
    uint64_t dataSize = 0;
    while (at < b.size()) {
        if (b.size() - at < 12) std::abort();
        const uint64_t size = be(&b[at + 4], 8);
        if (size > b.size() - at - 12) std::abort();
        if (std::memcmp(&b[at], "desc", 4) == 0) desc = &b[at + 12];
        if (std::memcmp(&b[at], "data", 4) == 0) dataSize = size;
        if (std::memcmp(&b[at], "pakt", 4) == 0) {
            pakt = &b[at + 12];
            paktSize = size;
        }
        at += 12 + size;
    }
    if (desc == nullptr || pakt == nullptr || paktSize < 24 || dataSize < 4) std::abort();
    if (be(desc + 28 - 4, 4) != static_cast<uint64_t>(channels)) std::abort();
    const uint64_t perPacket = be(desc + 20, 4);
    const uint64_t packets = be(pakt, 8);
    const int64_t valid = static_cast<int64_t>(be(pakt + 8, 8));
    const int64_t priming = static_cast<int64_t>(be(pakt + 16, 4));
    const int64_t remainder = static_cast<int64_t>(be(pakt + 20, 4));
    std::vector<uint64_t> numbers;
    uint64_t v = 0;
    for (std::size_t i = 24; i < paktSize; ++i) {
        v = v << 7 | (pakt[i] & 0x7F);
        if (!(pakt[i] & 0x80)) {
            numbers.push_back(v);
            v = 0;
        }
    }
    if (numbers.size() != packets * (perPacket ? 1 : 2)) std::abort();
    uint64_t bytes = 0;
    int64_t frames = 0;
    uint64_t last = perPacket;
    for (std::size_t i = 0; i < numbers.size(); i += perPacket ? 1 : 2) {
        bytes += numbers[i];
        last = perPacket ? perPacket : numbers[i + 1];
        frames += static_cast<int64_t>(last);
    }
    if (bytes + 4 != dataSize) std::abort();
    if (packets > 0 && (priming != 312 && priming != 120)) std::abort();
    if (frames != valid + priming + remainder || remainder < 0 || (packets > 0 && remainder >= static_cast<int64_t>(last))) {
        std::abort();
    }
    return valid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const int32_t kRates[] = {8000, 12000, 16000, 24000, 48000, 11025, 22050, 44100, 32000, 96000};
    static const double kDurations[] = {2.5, 5, 10, 20, 40, 60, 20, 3};
    Bytes in{data, size};
    tavro::EncodeOptions o;
    const uint8_t pick = in.u8();
    o.rate = (pick & 0x80) ? 7000 + in.u32() % 400000 : kRates[pick % 10];
    o.channels = 1 + in.u8() % 10;
    const uint32_t bitrate = in.u32();
    if (bitrate & 1) o.bitrate = static_cast<int64_t>(bitrate >> 12);
    o.complexity = in.u8() % 12;
    o.frameDuration = kDurations[in.u8() % 8];
    o.vbr = static_cast<tavro::Vbr>(in.u8() % 3);
    o.application = static_cast<tavro::Application>(in.u8() % 3);
    o.serial = in.u32();
    // The serial's top bits pick the container (the serial is Ogg's only).
    static const tavro::Container kContainers[] = {tavro::Container::Ogg,  tavro::Container::Ogg,
                                                   tavro::Container::Ogg,  tavro::Container::Ogg,
                                                   tavro::Container::WebM, tavro::Container::WebM,
                                                   tavro::Container::Matroska, tavro::Container::Caf};
    o.container = kContainers[*o.serial >> 29];
    const uint8_t tagByte = in.u8();
    const int tags = tagByte % 4;
    for (int i = 0; i < tags; ++i) {
        std::string key = in.text(12);
        o.tags.emplace_back(key, in.text(40));
    }
    if (tagByte & 4) {
        // A picture of the input's bytes (a PNG or JPEG header, or not),
        // its size stated or not, its MIME type given or not.
        tavro::PictureOption p;
        p.type = in.u8() % 22;
        p.mime = (tagByte & 8) ? "image/x-test" : "";
        p.width = (tagByte & 16) ? in.u8() : 0;
        p.height = (tagByte & 16) ? in.u8() : 0;
        p.data = in.text(120);
        o.pictures.push_back(std::move(p));
    }
    if (tagByte & 32) {
        // A loudness target, in range or up to 10 LU beyond it.
        o.loudness = -75.0 + in.u8() % 90;
    }
    const auto type = static_cast<tavro::InputType>(in.u8() % 3);
    const bool planar = in.u8() & 1;
    const int failAfter = in.u8();
    const std::size_t width = type == tavro::InputType::Float64 ? 8 : type == tavro::InputType::Float32 ? 4 : 2;
    const std::size_t ch = static_cast<std::size_t>(o.channels);
    // The rest: samples, cut into up to four blocks.
    const int64_t frames = static_cast<int64_t>(in.n / (width * ch));
    std::vector<unsigned char> samples(in.p, in.p + static_cast<std::size_t>(frames) * width * ch);

    tavro::MemorySink seekable;
    LiveSink live;
    FailingSink failing(failAfter % 8);
    tavro::MemorySink& memory = (failAfter & 1) ? live.memory : seekable;
    tavro::PageSink& sink = failAfter >= 224 ? static_cast<tavro::PageSink&>(failing)
                            : (failAfter & 1) ? static_cast<tavro::PageSink&>(live)
                                              : seekable;
    int64_t written = 0;
    int gain = 0;
    try {
        tavro::OggOpusWriter w(o, sink);
        const int64_t step = frames / 4 + 1;
        for (int64_t at = 0; at < frames; at += step) {
            const int64_t n = std::min(step, frames - at);
            tavro::InputBlock b;
            b.type = type;
            b.frames = n;
            b.frameStride = planar ? 1 : static_cast<int64_t>(ch);
            b.channelStride = planar ? frames : 1;
            b.data = samples.data() + static_cast<std::size_t>(planar ? at : at * static_cast<int64_t>(ch)) * width;
            try {
                w.write(b);
                written += n;
            } catch (const tavro::EncodeArgumentError&) {
                // a sample that is not finite: the block is refused, the writer goes on
            }
        }
        w.close();
        // The gain is the one the measurement asks for, or 0 with a warning.
        const std::optional<double> lufs = w.measuredLoudness();
        if (o.loudness ? (lufs ? w.outputGain() != tavro::q78(*o.loudness - *lufs) || !w.warning().empty()
                               : w.outputGain() != 0 || w.warning().empty())
                       : w.outputGain() != 0 || !w.warning().empty()) {
            std::abort();
        }
        gain = w.outputGain();
    } catch (const tavro::EncodeArgumentError&) {
        return 0;
    } catch (const std::runtime_error&) {
        if (&sink == &failing) return 0;
        std::abort();
    }
    if (&sink == &failing || o.channels > 8) {
        return 0;  // more than 8 channels: family 255, which opusfile does not decode
    }
    const int64_t slack = o.rate > 48000 ? (o.rate + 95999) / 96000 : 0;
    if (o.container == tavro::Container::Caf) {
        if (cafFrames(memory.bytes(), static_cast<int>(o.channels)) !=
            tavro::samplesFor(written, static_cast<int32_t>(o.rate))) {
            std::abort();
        }
    }
    if (o.container == tavro::Container::Ogg) {
        // The ID header holds the gain (the page's CRC is checked by the read back).
        const std::vector<unsigned char>& b = memory.bytes();
        const std::size_t head = b.size() > 27 ? 27 + static_cast<std::size_t>(b[26]) : b.size();
        if (head + 18 > b.size() || static_cast<int16_t>(b[head + 16] | (b[head + 17] << 8)) != gain) {
            std::abort();
        }
    }
    const int32_t rate = static_cast<int32_t>(o.rate);
    const int64_t got = readBack(memory.bytes(), rate);
    if (std::llabs(got - written) > slack) {
        std::abort();
    }
    return 0;
}
