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
// Any break aborts. Built by tools/dev.py fuzz (clang, -fsanitize=fuzzer,address,undefined).
//
// Input: 2 option bytes, then the stream.
//   byte 0: bit 0 a native rate (16 kHz) instead of 48 kHz, bits 1-2 channel
//           mode (3 = as stored), bits 3-7 the page to drop, counted from 1
//           (0 = none)
//   byte 1: two exact crop starts, in 1/16 of the stream (bits 0-3, 4-7)
#include <ogg/ogg.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "timeline_checks.hpp"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint8_t opt0 = data[0];
    const std::vector<unsigned char> stream = withCrcs(data + 2, size - 2, opt0 >> 3);
    tavro::ReaderOptions options;
    options.rate = (opt0 & 1) ? 16000 : tavro::kOpusRate;
    options.channels = tavro::channelModeFromInt(((opt0 >> 1) & 3) == 3 ? 0 : (opt0 >> 1) & 3);
    timeline::check(stream, options, data[1]);
    return 0;
}
