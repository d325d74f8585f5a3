// Decoding at any rate: the native rates straight from libopus
// (native_rate.hpp), every other rate from the lowest native rate at or above
// it through libsoxr, chunk by chunk as packets are decoded.
//
// The resampler is pinned: libsoxr's "high quality" recipe (SOXR_HQ, 20-bit
// precision, linear phase, passband to 91.3 % of the lower Nyquist rate), one
// thread, 32-bit float in and out. Frame count: round(F * rate / native), F
// the frames decoded at the native rate, rounding half up (resampledFrames,
// timing.hpp); soxr's output is cut or, at the very end, padded with its own
// last frame to that count.
#ifndef TAVRO_DECODE_RESAMPLE_HPP
#define TAVRO_DECODE_RESAMPLE_HPP

#include <soxr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

#include "tavro/decode/native_rate.hpp"

namespace tavro {

// Owns a soxr_t.
struct SoxrCloser {
    void operator()(soxr_t s) const noexcept { soxr_delete(s); }
};

// A decoder at any rate from 1 Hz to 384 kHz over the one decoder at a
// native rate (NativeRateDecoder, for every container): see there for the
// codes. Ownership as there.
class RateDecoder {
public:
    using Inner = NativeRateDecoder;

    // Over a demuxer opened by its container's open (ContainerRow::open).
    // rate: 1 to 384000 (openReader, open_reader.hpp, checks it; this class
    // does not).
    RateDecoder(std::unique_ptr<TrackDemuxer> demux, int32_t rate, GainMode gain, ChannelMode channels)
        : inner_(std::move(demux), nativeRateFor(rate), gain, channels), rate_(rate) {}

    // Over an Ogg Opus stream from the source's current position (byte 0).
    RateDecoder(const OpusFileCallbacks* cb, void* stream, int32_t rate, GainMode gain, ChannelMode channels)
        : inner_(cb, stream, nativeRateFor(rate), gain, channels), rate_(rate) {}

    // Returns 0, the codes of NativeRateDecoder::open, OP_EFAULT when soxr
    // cannot be set up.
    int open() {
        const int ret = inner_.open();
        if (ret < 0 || !resampling()) {
            return ret;
        }
        return makeSoxr() ? 0 : OP_EFAULT;
    }

    bool resampling() const noexcept { return rate_ != inner_.rate(); }
    int channels() const noexcept { return inner_.channels(); }
    int32_t rate() const noexcept { return rate_; }
    int32_t decodeRate() const noexcept { return inner_.rate(); }
    bool seekable() const noexcept { return inner_.seekable(); }
    int64_t position() const noexcept { return resampling() ? position_ : inner_.position(); }
    const Inner& native() const noexcept { return inner_; }

    // The damage the decode met (Reader::takeDamage), in frames at rate().
    // Throws nothing.
    std::vector<Damage> takeDamage() noexcept {
        std::vector<Damage> d = inner_.takeDamage();
        if (resampling()) {
            for (Damage& x : d) {
                const int64_t end = resampledFrames(x.at + x.frames, inner_.rate(), rate_);
                x.at = resampledFrames(x.at, inner_.rate(), rate_);
                x.frames = end - x.at;
            }
        }
        return d;
    }

    // States are reported only at a native rate: libsoxr's state cannot be
    // read, so a resampled rate reports none.
    void watchState(StateWatch* watch) noexcept {
        if (!resampling()) {
            inner_.watchState(watch);
        }
    }

    int64_t frames() const noexcept {
        const int64_t f = inner_.frames();
        if (!resampling() || f < 0) {
            return f;
        }
        return outCount(f);
    }

    int read(float* out, int maxFrames) {
        if (!resampling()) {
            return inner_.read(out, maxFrames);
        }
        const std::size_t ch = static_cast<std::size_t>(channels());
        int done = 0;
        while (done < maxFrames) {
            const std::size_t held = held_.size() / ch;
            if (heldPos_ < held) {
                int64_t take = std::min<int64_t>(maxFrames - done, static_cast<int64_t>(held - heldPos_));
                if (ended_) {
                    take = std::min(take, outCount(inFrames_) - position_);
                }
                if (take <= 0) {
                    held_.clear();
                    heldPos_ = 0;
                    break;
                }
                std::memcpy(out + static_cast<std::size_t>(done) * ch, held_.data() + heldPos_ * ch,
                            sizeof(float) * static_cast<std::size_t>(take) * ch);
                heldPos_ += static_cast<std::size_t>(take);
                done += static_cast<int>(take);
                position_ += take;
                std::memcpy(last_.data(), out + (static_cast<std::size_t>(done) - 1) * ch, sizeof(float) * ch);
                continue;
            }
            held_.clear();
            heldPos_ = 0;
            if (pendingCode_ != 0) {
                if (done > 0) {
                    break;
                }
                const int code = pendingCode_;
                pendingCode_ = 0;
                return code;
            }
            if (!ended_) {
                const int got = inner_.read(in_.data(), kChunk);
                if (got < 0) {
                    pendingCode_ = got;
                } else if (got == 0) {
                    ended_ = true;
                } else {
                    inFrames_ += got;
                    resample(in_.data(), static_cast<std::size_t>(got));
                }
            } else if (!flushed_) {
                resample(nullptr, 0);
                flushed_ = held_.empty();
            } else {
                // soxr gave fewer than the count: its last frame stands in.
                const int64_t missing = outCount(inFrames_) - position_;
                if (missing <= 0) {
                    break;
                }
                for (int64_t i = 0; i < missing; ++i) {
                    held_.insert(held_.end(), last_.begin(), last_.end());
                }
            }
        }
        return done;
    }

    // Seeks the native decoder a little earlier, to a frame on which the two
    // rates' grids meet, and drops the resampler's output up to frame.
    int seek(int64_t frame) {
        if (!resampling()) {
            return inner_.seek(frame);
        }
        if (frame < 0) {
            return OP_EINVAL;
        }
        const int64_t in = inner_.rate();
        const int64_t g = std::gcd(in, static_cast<int64_t>(rate_));
        const int64_t stepIn = in / g;
        const int64_t stepOut = rate_ / g;
        // 50 ms lead, far beyond the filter's reach at HQ.
        const int64_t wantIn = frame * in / rate_ - in / 20;
        const int64_t blocks = wantIn > 0 ? wantIn / stepIn : 0;
        const int ret = inner_.seek(blocks * stepIn);
        if (ret < 0) {
            position_ = -1;
            return ret;
        }
        return restartAt(blocks * stepIn, blocks * stepOut, frame);
    }

    // Places the decoder at frame so that what follows is exactly a whole
    // decode's frames (NativeRateDecoder::seekExact at a native rate). When
    // resampling there are no checkpoints, libsoxr's state being out of
    // reach: decoding and resampling start afresh at the stream's start, as
    // for the whole decode, and what comes before frame is dropped. Codes as
    // for seek.
    int seekExact(int64_t frame) {
        if (!resampling()) {
            return inner_.seekExact(frame);
        }
        if (frame < 0) {
            return OP_EINVAL;
        }
        const int ret = inner_.seekExact(0);
        if (ret < 0) {
            position_ = -1;
            return ret;
        }
        return restartAt(0, 0, frame);
    }

    // Checkpoints at a native rate only (see seekExact).
    void keepCheckpoints(bool on) { inner_.keepCheckpoints(on && !resampling()); }
    std::size_t checkpointCount() const noexcept { return inner_.checkpointCount(); }

private:
    // With the inner decoder just placed at input frame inFrames (output frame
    // outFrames), starts libsoxr afresh and reads on to output frame frame,
    // dropping what comes before it (past holes, as a read goes). Returns 0,
    // or the code of a failed read.
    int restartAt(int64_t inFrames, int64_t outFrames, int64_t frame) {
        soxr_clear(soxr_.get());
        held_.clear();
        heldPos_ = 0;
        ended_ = flushed_ = false;
        pendingCode_ = 0;
        inFrames_ = inFrames;
        position_ = outFrames;
        std::vector<float> scratch(static_cast<std::size_t>(kChunk) * channels());
        while (position_ < frame) {
            const int got = read(scratch.data(), static_cast<int>(std::min<int64_t>(kChunk, frame - position_)));
            if (got == OP_HOLE) {
                continue;  // concealed by the inner decoder: reading goes on, as a read's does
            }
            if (got < 0) {
                return got;
            }
            if (got == 0) {
                break;
            }
        }
        position_ = frame;
        return 0;
    }

    static constexpr int kChunk = 960;

    int64_t outCount(int64_t inFrames) const noexcept {
        return resampledFrames(inFrames, inner_.rate(), rate_);
    }

    bool makeSoxr() {
        soxr_error_t err = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
        soxr_.reset(soxr_create(inner_.rate(), rate_, static_cast<unsigned>(channels()), &err, &io, &q, &rt));
        if (err != nullptr || !soxr_) {
            soxr_.reset();
            return false;
        }
        in_.resize(static_cast<std::size_t>(kChunk) * channels());
        last_.assign(static_cast<std::size_t>(channels()), 0.0f);
        return true;
    }

    // Runs n frames (none: one step of the flush at the end) through soxr
    // into held_.
    void resample(const float* in, std::size_t n) {
        const std::size_t ch = static_cast<std::size_t>(channels());
        const std::size_t cap = n * static_cast<std::size_t>(rate_) / static_cast<std::size_t>(inner_.rate()) + 1024;
        std::size_t used = 0;
        do {
            const std::size_t at = held_.size();
            held_.resize(at + cap * ch);
            std::size_t idone = 0;
            std::size_t odone = 0;
            soxr_process(soxr_.get(), in == nullptr ? nullptr : in + used * ch, n - used, &idone,
                         held_.data() + at, cap, &odone);
            held_.resize(at + odone * ch);
            used += idone;
            if (idone == 0 && odone == 0) {
                break;
            }
        } while (used < n);
    }

    Inner inner_;
    int32_t rate_;
    std::unique_ptr<soxr, SoxrCloser> soxr_;
    std::vector<float> in_;
    std::vector<float> held_;
    std::size_t heldPos_ = 0;
    std::vector<float> last_;
    int64_t inFrames_ = 0;
    int64_t position_ = 0;
    bool ended_ = false;
    bool flushed_ = false;
    int pendingCode_ = 0;
};

}  // namespace tavro

#endif  // TAVRO_DECODE_RESAMPLE_HPP
