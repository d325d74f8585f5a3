// libFuzzer target: the WebM/Matroska demuxer and decoder over a stream held
// in memory. The first byte picks the rate, gain, channel mode, track and
// whether the source can seek; the rest is the stream. A whole decode, then
// (seekable) a loose and an exact seek with short reads. Built by
// tools/fuzz.sh (clang, -fsanitize=fuzzer,address,undefined).
#include <opusfile.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tavro/read/webm_reader.hpp"

namespace {

struct MemoryStream {
    OpusFileCallbacks cb{};
    void* stream = nullptr;
    MemoryStream(const uint8_t* data, std::size_t size) : stream(op_mem_stream_create(&cb, data, size)) {}
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    ~MemoryStream() {
        if (stream != nullptr) (*cb.close)(stream);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    static const int32_t kRates[] = {48000, 16000, 8000, 44100};
    const uint8_t o = data[0];
    MemoryStream mem(data + 1, size - 1);
    if (mem.stream == nullptr) {
        return 0;
    }
    OpusFileCallbacks cb = mem.cb;
    cb.close = nullptr;
    if (o & 0x40) {
        cb.seek = nullptr;  // a pipe
        cb.tell = nullptr;
    }
    const int track = (o & 0x80) ? 1 : -1;
    tavro::BasicRateDecoder<tavro::WebmDecoder> dec(&cb, mem.stream, kRates[o & 3],
                                                    static_cast<tavro::GainMode>((o >> 2) & 3),
                                                    static_cast<tavro::ChannelMode>(((o >> 4) & 3) % 3), track);
    if (dec.open() != 0) {
        return 0;
    }
    std::vector<float> buf(static_cast<std::size_t>(4096) * dec.channels());
    int64_t total = 0;
    for (int calls = 0; calls < 100000; ++calls) {
        const int got = dec.read(buf.data(), 4096);
        if (got <= 0) {
            break;
        }
        total += got;
    }
    if (dec.seekable()) {
        const int64_t frames = dec.frames();
        // A decode to the end gives the length the file announces, or less
        // when a block is bad or cut off.
        if (frames >= 0 && total > frames) {
            __builtin_trap();
        }
        const int64_t at = frames > 0 ? static_cast<int64_t>(size * 2654435761u % static_cast<uint64_t>(frames + 1))
                                      : 0;
        if (dec.seek(at) == 0) {
            for (int i = 0; i < 4; ++i) {
                if (dec.read(buf.data(), 1024) <= 0) break;
            }
        }
        if (dec.seekExact(at / 2) == 0) {
            dec.read(buf.data(), 1024);
        }
    }
    return 0;
}
