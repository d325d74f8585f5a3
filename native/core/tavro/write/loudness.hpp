// Integrated loudness by EBU R128 (ITU-R BS.1770), through libebur128, and
// the Opus header gains it gives (RFC 7845: the ID header's output gain and
// R128_TRACK_GAIN, Q7.8 dB).
#ifndef TAVRO_WRITE_LOUDNESS_HPP
#define TAVRO_WRITE_LOUDNESS_HPP

#include <ebur128.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

namespace tavro {

// RFC 7845's reference for R128_TRACK_GAIN, LUFS.
constexpr double kR128Reference = -23.0;
// The targets a writer takes, LUFS.
constexpr double kMinLoudnessTarget = -70.0;
constexpr double kMaxLoudnessTarget = 0.0;

struct Ebur128Closer {
    void operator()(ebur128_state* s) const noexcept { ebur128_destroy(&s); }
};

// The integrated loudness of interleaved float frames at one rate. Channels
// in the Vorbis order of RFC 7845 (1 to 8 as the mapping families 0 and 1
// lay them out; the LFE left out, as BS.1770 does); a 9th channel on
// counts as a front one. Not thread-safe; one meter per stream.
class LoudnessMeter {
public:
    // Throws std::invalid_argument for a rate or channel count libebur128
    // refuses, std::bad_alloc.
    LoudnessMeter(int64_t rate, int channels) : channels_(channels) {
        if (rate <= 0 || rate > 2822400 || channels < 1) {
            throw std::invalid_argument("libebur128 cannot measure " + std::to_string(channels) + " channels at " +
                                        std::to_string(rate) + " Hz");
        }
        state_.reset(ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate), EBUR128_MODE_I));
        if (!state_) {
            throw std::bad_alloc();
        }
        static const int layouts[8][8] = {
            {EBUR128_CENTER},
            {EBUR128_LEFT, EBUR128_RIGHT},
            {EBUR128_LEFT, EBUR128_CENTER, EBUR128_RIGHT},
            {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND},
            {EBUR128_LEFT, EBUR128_CENTER, EBUR128_RIGHT, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND},
            {EBUR128_LEFT, EBUR128_CENTER, EBUR128_RIGHT, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND,
             EBUR128_UNUSED},
            {EBUR128_LEFT, EBUR128_CENTER, EBUR128_RIGHT, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND,
             EBUR128_CENTER, EBUR128_UNUSED},
            {EBUR128_LEFT, EBUR128_CENTER, EBUR128_RIGHT, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND,
             EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND, EBUR128_UNUSED},
        };
        for (int c = 0; c < channels; ++c) {
            const int kind = channels <= 8 ? layouts[channels - 1][c] : EBUR128_CENTER;
            ebur128_set_channel(state_.get(), static_cast<unsigned>(c), kind);
        }
    }

    // Adds n frames of channels floats. Throws std::bad_alloc.
    void add(const float* frames, std::size_t n) {
        if (n > 0 && ebur128_add_frames_float(state_.get(), frames, n) != EBUR128_SUCCESS) {
            throw std::bad_alloc();
        }
    }

    // LUFS; none for silence or input too short to measure (under 400 ms).
    std::optional<double> integrated() const {
        double lufs = 0;
        if (ebur128_loudness_global(state_.get(), &lufs) != EBUR128_SUCCESS || !std::isfinite(lufs)) {
            return std::nullopt;
        }
        return lufs;
    }

    int channels() const noexcept { return channels_; }

private:
    std::unique_ptr<ebur128_state, Ebur128Closer> state_;
    int channels_;
};

// dB as Q7.8, rounded, held to the 16 bits of the field.
inline int q78(double db) noexcept {
    const double v = std::round(db * 256.0);
    return static_cast<int>(std::fmax(-32768.0, std::fmin(32767.0, v)));
}

// R128_TRACK_GAIN for a stream whose output gain brings it to target: the
// gain from there to RFC 7845's reference, as the tag's decimal value.
inline std::string trackGainTag(double target) { return std::to_string(q78(kR128Reference - target)); }

// What a writer with loudness= says when it could not measure its input.
inline const char* kUnmeasuredLoudness =
    "the input is silent or too short (under 400 ms) to measure its loudness: the output gain is left at 0";

}  // namespace tavro

#endif  // TAVRO_WRITE_LOUDNESS_HPP
