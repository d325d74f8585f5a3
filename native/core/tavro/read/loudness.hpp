// The integrated loudness (EBU R128) of a stream as its reader gives it.
#ifndef TAVRO_READ_LOUDNESS_HPP
#define TAVRO_READ_LOUDNESS_HPP

#include <cstdint>
#include <limits>
#include <vector>

#include "tavro/limits.hpp"
#include "tavro/reader.hpp"
#include "tavro/write/loudness.hpp"

namespace tavro {

// LUFS of what r gives from its position to the end (at its rate, with the
// gain it applies), -infinity for silence or under 400 ms. Throws what
// r.read throws, std::invalid_argument for a rate or channel count
// libebur128 refuses, std::bad_alloc.
inline double measureLoudness(Reader& r) {
    LoudnessMeter meter(r.rate(), r.channels());
    std::vector<float> block(static_cast<std::size_t>(kMaxPacketFrames) * static_cast<std::size_t>(r.channels()));
    for (;;) {
        const int64_t got = r.read(block.data(), kMaxPacketFrames);
        meter.add(block.data(), static_cast<std::size_t>(got));
        if (got < kMaxPacketFrames) {
            break;
        }
    }
    const std::optional<double> lufs = meter.integrated();
    return lufs ? *lufs : -std::numeric_limits<double>::infinity();
}

}  // namespace tavro

#endif  // TAVRO_READ_LOUDNESS_HPP
