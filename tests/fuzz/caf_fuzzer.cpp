// libFuzzer target: the CAF demuxer under the one decoder, through openReader
// (read/open_reader.hpp), with the timeline invariants of timeline_checks.hpp:
// memory, callbacks and unseekable sources agree, frames() is what a read
// gives, exact crops are slices, threads equal one thread. Built by
// tools/fuzz.sh (clang, -fsanitize=fuzzer,address,undefined); seeded with
// the layouts of tests/fixtures/caf.py.
//
// Input: 2 option bytes, then the stream.
//   byte 0: bits 0-1 the rate (48, 16, 44.1 or 8 kHz), bits 2-3 the channel
//           mode (3 = as stored)
//   byte 1: two exact crop starts, in 1/16 of the stream (bits 0-3, 4-7)
#include <cstdint>
#include <vector>

#include "timeline_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    static const int32_t kRates[] = {48000, 16000, 44100, 8000};
    const std::vector<unsigned char> stream(data + 2, data + size);
    tavro::ReaderOptions options;
    options.rate = kRates[data[0] & 3];
    options.channels = tavro::channelModeFromInt(((data[0] >> 2) & 3) == 3 ? 0 : (data[0] >> 2) & 3);
    timeline::check(stream, options, data[1] & 15, data[1] >> 4);
    return 0;
}
