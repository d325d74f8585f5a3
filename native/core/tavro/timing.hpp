// How many frames a link gives at a rate: the rule the readers apply and the
// writer inverts, written once.
//
// A link holds N48 samples at 48 kHz (its end granule minus pre-skip, as
// opusfile counts them). At a native rate 48000 / k (k = 6, 4, 3, 2, 1) the
// readers give round(N48 / k) frames (native_rate.hpp: decoding there
// straight from libopus, pre-skip and end trimming mapped to that rate);
// at any other rate r they decode at nativeRateFor(r) and resample, giving
// round(M * r / native) of its M frames (resample.hpp). Both round half up.
// Why rounding and not truncating: pre-skip and end trimming are in 48 kHz
// units and need not fall on the grid of a lower rate, so each reader keeps
// what is nearest to what opusfile keeps at 48 kHz; why through the native
// rate: that is where libopus decodes, nearest to the rate asked.
//
// The writer picks, for F frames at rate r, the N48 that reads back as F
// (samplesFor, the inverse), so a round trip is exact in length.
#ifndef TAVRO_TIMING_HPP
#define TAVRO_TIMING_HPP

#include <cstdint>
#include <stdexcept>
#include <string>

#include "tavro/limits.hpp"

namespace tavro {

// True for the rates libopus encodes and decodes at. Throws nothing.
inline bool isNativeRate(int32_t rate) noexcept {
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

// Throws std::invalid_argument naming sample_rate unless rate is a native
// rate: for what works on packets, where resampling would change them.
inline void checkNativeRate(int64_t rate) {
    if (rate < 8000 || rate > kOpusRate || !isNativeRate(static_cast<int32_t>(rate))) {
        throw std::invalid_argument("sample_rate must be 8000, 12000, 16000, 24000 or 48000 Hz, got " +
                                    std::to_string(rate));
    }
}

// The lowest native rate at or above rate (48000 above 24000). Throws
// nothing.
inline int32_t nativeRateFor(int32_t rate) noexcept {
    for (int32_t r : {8000, 12000, 16000, 24000}) {
        if (rate <= r) {
            return r;
        }
    }
    return kOpusRate;
}

namespace detail {

// floor(a / k) and round(a / k) (half up) for any sign of a, k > 0.
inline int64_t floorDiv(int64_t a, int64_t k) noexcept { return a >= 0 ? a / k : -((-a + k - 1) / k); }
inline int64_t roundDiv(int64_t a, int64_t k) noexcept { return floorDiv(2 * a + k, 2 * k); }

}  // namespace detail

// The frames at the native rate `native` for n48 samples at 48 kHz:
// round(n48 / k), k = 48000 / native. Throws nothing.
inline int64_t framesAtNativeRate(int64_t n48, int32_t native) noexcept {
    return detail::roundDiv(n48, kOpusRate / native);
}

// The frames at rate for frames frames at the native rate `native` it is
// resampled from: round(frames * rate / native). Throws nothing.
inline int64_t resampledFrames(int64_t frames, int32_t native, int32_t rate) noexcept {
    return detail::roundDiv(frames * rate, native);
}

// The frames a reader gives at rate (1 to 384000) for a link of n48 samples
// at 48 kHz: the two steps above composed. Throws nothing.
inline int64_t framesAt(int64_t n48, int32_t rate) noexcept {
    const int32_t native = nativeRateFor(rate);
    const int64_t atNative = framesAtNativeRate(n48, native);
    return native == rate ? atNative : resampledFrames(atNative, native, rate);
}

// The samples at 48 kHz a link must hold to read back as frames frames at
// rate (8000 to 384000): up to 48 kHz, the smallest count on the native
// rate's grid (a multiple of 48000 / nativeRateFor(rate)) that framesAt
// turns into frames, so framesAt(samplesFor(F, r), r) == F for every F >= 0;
// above 48 kHz the nearest, round(frames * 48000 / rate) (the 48 kHz grid
// cannot give every count there: framesAt is then within
// ceil(rate / 96000) of frames). 0 for frames <= 0. Throws nothing.
inline int64_t samplesFor(int64_t frames, int32_t rate) noexcept {
    if (frames <= 0) {
        return 0;
    }
    if (rate > kOpusRate) {
        return detail::roundDiv(frames * kOpusRate, rate);
    }
    const int64_t native = nativeRateFor(rate);
    // The smallest M with M * rate / native >= frames - 1/2; then
    // M * rate / native < frames + 1/2 as well, since rate <= native.
    const int64_t m = ((2 * frames - 1) * native + 2 * rate - 1) / (2 * rate);
    return m * (kOpusRate / native);
}

}  // namespace tavro

#endif  // TAVRO_TIMING_HPP
