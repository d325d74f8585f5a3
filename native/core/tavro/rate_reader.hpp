// RateReader: the Reader at any output rate other than opusfile's 48 kHz,
// over the native-rate path (native_rate.hpp, resample.hpp), for any Source.
#ifndef TAVRO_RATE_READER_HPP
#define TAVRO_RATE_READER_HPP

#include <opusfile.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tavro/errors.hpp"
#include "tavro/failures.hpp"
#include "tavro/reader.hpp"
#include "tavro/resample.hpp"
#include "tavro/sources.hpp"

namespace tavro {

class RateReader final : public Reader {
public:
    // Opens source (taking it over) for output at rate frames per second:
    // 8000, 12000, 16000, 24000 or 48000 straight from libopus, any other
    // rate from 1 to 384000 through libsoxr. display, gain and numChannels
    // as for OpusReader.
    //
    // Throws FormatError "Could not open <display> as Ogg Opus: <sentence>"
    // when the stream is rejected (with opusfile's sentences), SourceError
    // "Could not read <display>: <sentence>" when the source failed,
    // std::invalid_argument for a rate or numChannels out of range,
    // std::bad_alloc.
    RateReader(std::unique_ptr<Source> source, std::string display, int32_t rate, GainMode gain, int numChannels)
        : source_(std::move(source)), display_(std::move(display)), gain_(gain), mode_(numChannels) {
        if (numChannels < 0 || numChannels > 2) {
            throw std::invalid_argument("numChannels must be 0, 1 or 2");
        }
        if (rate < 1 || rate > 384000) {
            throw std::invalid_argument("rate must be 1 to 384000");
        }
        callbacks_ = *source_->callbacks();
        callbacks_.close = nullptr;
        static const int kGainTypes[] = {OP_HEADER_GAIN, OP_TRACK_GAIN, OP_ALBUM_GAIN, OP_ABSOLUTE_GAIN};
        dec_ = std::make_unique<RateDecoder>(&callbacks_, source_->stream(), rate,
                                             kGainTypes[static_cast<int>(gain)], numChannels);
        const int err = dec_->open();
        if (err == OP_EIMPL && mode_ == 0) {
            // Links of other channel counts fail every read and seek, as
            // OpusReader does, and the facts stay available.
            const auto& links = dec_->native().links();
            for (std::size_t li = 1; li < links.size(); ++li) {
                if (links[li].channels != links[0].channels) {
                    mixedLink_ = static_cast<int>(li);
                    mixedChannels_ = links[li].channels;
                    break;
                }
            }
        }
        if (err < 0 && mixedLink_ < 0) {
            if (err == OP_EREAD || err == OP_EFAULT) {
                throw SourceError("Could not read " + display_ + ": " + ERR2STR(err) + sourceFailure());
            }
            throw FormatError("Could not open " + display_ + " as Ogg Opus: " + ERR2STR(err));
        }
        fillInfo();
    }

    RateReader(const RateReader&) = delete;
    RateReader& operator=(const RateReader&) = delete;
    ~RateReader() override { dec_.reset(); }  // before the source it reads

    int channels() const noexcept override { return dec_->channels(); }
    int32_t rate() const noexcept override { return dec_->rate(); }
    int64_t frames() const noexcept override { return dec_->frames(); }
    bool seekable() const noexcept override { return dec_->seekable(); }
    int64_t position() const noexcept override { return failedSeek_ ? -1 : dec_->position(); }
    const StreamInfo& info() const noexcept override { return info_; }
    uint64_t hiddenStatePackets() const noexcept override { return dec_->native().hiddenStatePackets(); }

    bool canReopen() const noexcept override { return source_->reopenable(); }

    // Throws as the constructor does; std::logic_error when !canReopen().
    std::unique_ptr<Reader> reopen() const override {
        std::unique_ptr<Source> again = source_->reopen();
        if (!again) {
            return Reader::reopen();
        }
        return std::make_unique<RateReader>(std::move(again), display_, dec_->rate(), gain_, mode_);
    }

    // At the native rates only (RateDecoder::watchState).
    void watchState(StateWatch* watch) override { dec_->watchState(watch); }

    // Resampled output has no link starts: the resampler's state runs on
    // across links, so only the stream's start matches a whole decode.
    int64_t linkStart(int64_t frame) const override {
        if (dec_->resampling()) {
            return 0;
        }
        const auto& links = dec_->native().links();
        int64_t start = 0;
        for (const RateLink& l : links) {
            const int64_t at = outFrame(l.firstFrame);
            if (at > frame) {
                break;
            }
            start = at;
        }
        return start;
    }

    // Throws as OpusReader::seek does.
    void seek(int64_t frame) override {
        if (frame < 0) {
            throw std::invalid_argument("negative frame");
        }
        rejectMixedLinks();
        if (!seekable()) {
            if (frame < dec_->position()) {
                throw SourceError("Cannot seek back in " + display_ + ": " + ERR2STR(OP_ENOSEEK));
            }
            std::vector<float> scratch(static_cast<std::size_t>(kChunk) * channels());
            while (dec_->position() < frame) {
                if (read(scratch.data(), std::min<int64_t>(kChunk, frame - dec_->position())) == 0) {
                    break;
                }
            }
            return;
        }
        const int ret = dec_->seek(frame);
        failedSeek_ = ret < 0;
        if (ret < 0) {
            fail(ret, frame);
        }
    }

    // Throws as OpusReader::read does; a packet libopus refuses is a
    // DecodeError there too (opusfile's op_read_float stops at it).
    int64_t read(float* out, int64_t maxFrames) override {
        rejectMixedLinks();
        if (maxFrames <= 0) {
            return 0;
        }
        if (failedSeek_) {
            throw DecodeError("Could not decode " + display_ + ": the last seek failed", OP_EINVAL, 0);
        }
        int64_t done = 0;
        while (done < maxFrames) {
            const int want = static_cast<int>(std::min<int64_t>(maxFrames - done, 1 << 20));
            const int got = dec_->read(out + done * channels(), want);
            if (got == OP_HOLE) {
                continue;
            }
            if (got == OP_EIMPL && mode_ == 0) {
                throw mixedLinks(dec_->native().link(), dec_->native().demuxer().head().channel_count);
            }
            if (got < 0) {
                // Where decoding stopped, not what the resampler let out so far.
                fail(got, outFrame(dec_->native().position()));
            }
            if (got == 0) {
                break;
            }
            done += got;
        }
        return done;
    }

private:
    static constexpr int kChunk = 5760;

    // A frame at the decoding rate as a frame at the output rate.
    int64_t outFrame(int64_t decoded) const noexcept {
        return detail::roundDiv(decoded * dec_->rate(), dec_->decodeRate());
    }

    void rejectMixedLinks() const {
        if (mixedLink_ >= 0) {
            throw mixedLinks(mixedLink_, mixedChannels_);
        }
    }

    FormatError mixedLinks(int li, int ch) const {
        return FormatError("Cannot decode " + display_ + " with its channels as stored: link " +
                           std::to_string(li) + " has " + std::to_string(ch) + " channels, link 0 has " +
                           std::to_string(info_.channels) + "; choose 1 or 2 output channels");
    }

    std::string sourceFailure() const {
        const std::string why = source_->failure();
        return why.empty() ? why : " (" + why + ")";
    }

    [[noreturn]] void fail(int code, int64_t at) const {
        if (code == OP_EREAD || code == OP_EFAULT) {
            throw SourceError("Could not read " + display_ + ": " + ERR2STR(code) + sourceFailure());
        }
        char when[64];
        std::snprintf(when, sizeof when, "%.3f", static_cast<double>(std::max<int64_t>(at, 0)) / rate());
        throw DecodeError("Could not decode " + display_ + " at " + when + " s: " + ERR2STR(code), code, at);
    }

    void fillInfo() {
        const NativeRateDecoder& n = dec_->native();
        const OggOpusDemuxer& d = n.demuxer();
        StreamInfo& i = info_;
        i.frames = frames();
        i.setHead(d.head());
        if (seekable()) {
            i.links = static_cast<int32_t>(n.links().size());
            i.bitrate = n.bitrate();
            i.size = n.size();
        }
        i.setTags(d.tags());
    }

    // Declared before dec_: the decoder is freed first, its source after.
    std::unique_ptr<Source> source_;
    OpusFileCallbacks callbacks_{};
    std::unique_ptr<RateDecoder> dec_;
    std::string display_;
    GainMode gain_;
    int mode_;
    int mixedLink_ = -1;
    int mixedChannels_ = 0;
    bool failedSeek_ = false;
    StreamInfo info_;
};

}  // namespace tavro

#endif  // TAVRO_RATE_READER_HPP
