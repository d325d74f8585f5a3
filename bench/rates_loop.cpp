// Timing driver for bench/rates.py: decodes one file whole, one way, and
// prints "seconds frames channels" (the time covers open, decode and close).
//
//   rates_loop native RATE FILE     the native-rate path (RateDecoder) at RATE
//   rates_loop hooked FILE          opusfile at 48 kHz with the plain decoder hook
//   rates_loop soxr RATE FILE       opusfile at 48 kHz, then libsoxr (HQ) to RATE
//   rates_loop --dump PATH ...      also writes the floats to PATH
#include <opusfile.h>
#include <soxr.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tavro/decode/plain_decoder.hpp"
#include "tavro/decode/resample.hpp"

namespace {

// Opens path with opusfile, reads it to the end at 48 kHz and returns the interleaved floats, cut
// to what was decoded; the hooked and soxr ways share it. A file that can't be opened ends the
// process.
std::vector<float> opusfileWhole(const char* path, bool hooked, int* channels) {
    int err = 0;
    OggOpusFile* of = op_open_file(path, &err);
    if (of == nullptr) {
        std::fprintf(stderr, "cannot open %s: %d\n", path, err);
        std::exit(1);
    }
    // Declared outside the if so that it outlives op_free below; installed before the first read,
    // so that every packet goes through it.
    tavro::PlainDecodeHook hook;
    if (hooked) hook.install(of);
    *channels = op_channel_count(of, -1);
    // One read's worth beyond the announced length: 48000 stereo frames give 96000 + 5760 floats,
    // so the last read, which returns 0, is still offered 5760 without a resize.
    std::vector<float> out(static_cast<std::size_t>(op_pcm_total(of, -1)) * *channels + 5760);
    std::size_t at = 0;
    for (;;) {
        const int ret = op_read_float(of, out.data() + at, 5760, nullptr);
        // A hole is a gap in the data, not the end: reading goes on after it.
        if (ret == OP_HOLE) continue;
        if (ret <= 0) break;
        // ret counts frames per channel, at counts floats.
        at += static_cast<std::size_t>(ret) * *channels;
        // Keeps 5760 floats free after at, as the next read may fill them; the extra half keeps
        // reallocations few.
        if (out.size() < at + 5760) out.resize(at + 5760 + out.size() / 2);
    }
    op_free(of);
    out.resize(at);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const char* dump = nullptr;
    int a = 1;
    // Recognised only as the first argument; a then points at the way to decode.
    if (argc > 2 && std::strcmp(argv[1], "--dump") == 0) {
        dump = argv[2];
        a = 3;
    }
    if (argc - a < 2) return 2;
    const std::string how = argv[a];
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<float> out;
    int channels = 0;
    if (how == "hooked") {
        out = opusfileWhole(argv[a + 1], true, &channels);
    } else if (how == "native") {
        const int32_t rate = std::atoi(argv[a + 1]);
        OpusFileCallbacks cb;
        FILE* f = static_cast<FILE*>(op_fopen(&cb, argv[a + 2], "rb"));
        tavro::RateDecoder dec(&cb, f, rate, tavro::GainMode::Header, tavro::ChannelMode::AsStored);
        if (dec.open() != 0) return 1;
        channels = dec.channels();
        out.resize(static_cast<std::size_t>(dec.frames()) * channels + 5760);
        std::size_t at = 0;
        for (;;) {
            // read takes frames, not floats: 5760 floats are 2880 stereo frames.
            const int got = dec.read(out.data() + at, 5760 / channels);
            if (got == OP_HOLE) continue;
            if (got <= 0) break;
            at += static_cast<std::size_t>(got) * channels;
            if (out.size() < at + 5760) out.resize(at + 5760 + out.size() / 2);
        }
        out.resize(at);
        std::fclose(f);
    } else if (how == "soxr") {
        const int32_t rate = std::atoi(argv[a + 1]);
        const std::vector<float> in = opusfileWhole(argv[a + 2], false, &channels);
        const std::size_t frames = in.size() / channels;
        // Multiplies before dividing to keep the precision: 48000 frames to 16000 Hz give 16000,
        // plus 64 spare for rounding and the filter's tail.
        out.resize((frames * rate / 48000 + 64) * channels);
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
        std::size_t odone = 0;
        // Lengths are per channel; odone receives the frames written, to which out is then cut.
        soxr_oneshot(48000, rate, channels, in.data(), frames, nullptr, out.data(), out.size() / channels, &odone,
                     &io, &q, &rt);
        out.resize(odone * channels);
    } else {
        return 2;
    }
    // Taken before printing and dumping, so neither is timed.
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.6f %zu %d\n", s, out.size() / (channels ? channels : 1), channels);
    if (dump != nullptr) {
        FILE* d = std::fopen(dump, "wb");
        std::fwrite(out.data(), sizeof(float), out.size(), d);
        std::fclose(d);
    }
    return 0;
}
