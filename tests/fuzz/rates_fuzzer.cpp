// libFuzzer target: the native-rate demuxer and decoder over a stream held in
// memory, at a rate and with a crop picked from the input's size (so the
// generated streams serve as the corpus unchanged): a whole decode, then a
// seek and a short read. Built by tools/dev.py fuzz (clang,
// -fsanitize=fuzzer,address,undefined).
#include <opusfile.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tavro/decode/resample.hpp"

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
    static const int32_t kRates[] = {8000, 12000, 16000, 24000, 48000, 22050, 44100};
    MemoryStream mem(data, size);
    if (mem.stream == nullptr) {
        return 0;
    }
    const int32_t rate = kRates[size % 7];
    tavro::RateDecoder dec(&mem.cb, mem.stream, rate, static_cast<tavro::GainMode>((size / 7) % 4),
                           static_cast<tavro::ChannelMode>((size / 28) % 3));
    if (dec.open() != 0) {
        return 0;
    }
    std::vector<float> buf(static_cast<std::size_t>(4096) * dec.channels());
    int64_t total = 0;
    for (int calls = 0; calls < 100000; ++calls) {
        const int got = dec.read(buf.data(), 4096);
        if (got == 0 || (got < 0 && got != OP_HOLE && got != OP_EBADPACKET)) {
            break;
        }
        if (got > 0) total += got;
    }
    if (dec.seekable()) {
        const int64_t frames = dec.frames();
        const int64_t at = frames > 0 ? static_cast<int64_t>(size * 2654435761u) % (frames + 1) : 0;
        if (dec.seek(at) == 0) {
            for (int i = 0; i < 4; ++i) {
                if (dec.read(buf.data(), 1024) <= 0) break;
            }
        }
    }
    (void)total;
    return 0;
}
