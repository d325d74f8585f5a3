// libFuzzer target: one timeline for a WebM or Matroska stream, whatever
// reads it: the invariants of timeline_checks.hpp (paths agree, frames =
// info, exact crops = slices, threads = one thread) over the WebM demuxer and
// the one decoder, damage and resyncs included. Built by tools/dev.py fuzz
// (clang, -fsanitize=fuzzer,address,undefined). The same source is the CAF
// and MP4 targets (caf_fuzzer, mp4_fuzzer): openReader tells the container
// by the bytes, and their seeds are CAF and MP4 files.
//
// Input: 2 option bytes, then the stream.
//   byte 0: bits 0-1 the rate (48, 16, 8 or 44.1 kHz), bits 2-3 the gain
//           mode, bits 4-5 the channel mode (3 = as stored), bit 6 track 1
//           instead of the first Opus track
//   byte 1: two exact crop starts, in 1/16 of the stream (bits 0-3, 4-7)
#include <cstddef>
#include <cstdint>
#include <vector>

#include "timeline_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    static const int32_t kRates[] = {48000, 16000, 8000, 44100};
    const uint8_t o = data[0];
    const std::vector<unsigned char> stream(data + 2, data + size);
    tavro::ReaderOptions options;
    options.rate = kRates[o & 3];
    options.gain = static_cast<tavro::GainMode>((o >> 2) & 3);
    options.channels = tavro::channelModeFromInt(((o >> 4) & 3) == 3 ? 0 : (o >> 4) & 3);
    options.track = (o & 0x40) ? 1 : -1;
    timeline::check(stream, options, data[1]);
    return 0;
}
