// OpusReader: the Reader over opusfile at 48 kHz, for any Source.
#ifndef TAVRO_STREAM_HPP
#define TAVRO_STREAM_HPP

#include <opusfile.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavro/errors.hpp"
#include "tavro/failures.hpp"
#include "tavro/open.hpp"
#include "tavro/plain_decoder.hpp"
#include "tavro/reader.hpp"
#include "tavro/sources.hpp"

namespace tavro {

class OpusReader final : public Reader {
public:
    static constexpr int32_t kRate = 48000;
    // The most frames one opusfile read gives: one packet of 120 ms.
    static constexpr int kPacketFrames = 5760;

    // Opens source (taking it over) with opusfile, which reads the headers
    // and, when the source can seek, the last page of every link.
    //
    // display:     the source as messages show it (a URL already redacted).
    // numChannels: 0 as stored, 1 the mean of all channels, 2 opusfile's
    //              stereo downmix (mono duplicated); others are invalid.
    //
    // Throws FormatError "Could not open <display> as Ogg Opus: <sentence>"
    // when opusfile rejects the stream, SourceError "Could not read <display>: <sentence>" when the
    // source failed (OP_EREAD, OP_EFAULT), std::invalid_argument for a
    // numChannels other than 0, 1, 2, std::bad_alloc.
    OpusReader(std::unique_ptr<Source> source, std::string display, GainMode gain, int numChannels)
        : source_(std::move(source)), display_(std::move(display)), gain_(gain), mode_(numChannels) {
        if (numChannels < 0 || numChannels > 2) {
            throw std::invalid_argument("numChannels must be 0, 1 or 2");
        }
        // The source closes its own stream when destroyed: opusfile gets no
        // close callback.
        callbacks_ = *source_->callbacks();
        callbacks_.close = nullptr;
        int err = 0;
        of_.reset(op_open_callbacks(source_->stream(), &callbacks_, nullptr, 0, &err));
        if (err != 0 || !of_) {
            of_.reset();
            if (err == 0) {
                err = OP_EFAULT;
            }
            if (err == OP_EREAD || err == OP_EFAULT) {
                throw SourceError("Could not read " + display_ + ": " + ERR2STR(err) + sourceFailure());
            }
            throw FormatError("Could not open " + display_ + " as Ogg Opus: " + ERR2STR(err));
        }
        seekable_ = op_seekable(of_.get()) != 0;
        hook_.attach(of_.get());
        op_set_decode_callback(of_.get(), &OpusReader::watchPacket, this);
        static const int kGainTypes[] = {OP_HEADER_GAIN, OP_TRACK_GAIN, OP_ALBUM_GAIN, OP_ABSOLUTE_GAIN};
        op_set_gain_offset(of_.get(), kGainTypes[static_cast<int>(gain)], 0);
        hook_.resync();

        const int first = op_channel_count(of_.get(), 0);
        maxLinkChannels_ = first;
        if (seekable_) {
            const int links = op_link_count(of_.get());
            int64_t start = 0;
            for (int li = 0; li < links; ++li) {
                const int ch = op_channel_count(of_.get(), li);
                if (mode_ == 0 && ch != first && mixedLink_ < 0) {
                    mixedLink_ = li;
                }
                maxLinkChannels_ = std::max(maxLinkChannels_, ch);
                linkStarts_.push_back(start);
                start += op_pcm_total(of_.get(), li);
            }
            frames_ = op_pcm_total(of_.get(), -1);
        }
        channels_ = mode_ == 0 ? first : mode_;
        fillInfo();
    }

    OpusReader(const OpusReader&) = delete;
    OpusReader& operator=(const OpusReader&) = delete;
    ~OpusReader() override { of_.reset(); }  // before the source it reads

    int channels() const noexcept override { return channels_; }
    int32_t rate() const noexcept override { return kRate; }
    int64_t frames() const noexcept override { return frames_; }
    bool seekable() const noexcept override { return seekable_; }
    int64_t position() const noexcept override { return position_; }
    const StreamInfo& info() const noexcept override { return info_; }
    const std::string& display() const noexcept { return display_; }
    uint64_t hiddenStatePackets() const noexcept override { return hiddenState_; }

    bool canReopen() const noexcept override { return source_->reopenable(); }

    // Throws as the constructor does; std::logic_error when !canReopen().
    std::unique_ptr<Reader> reopen() const override {
        std::unique_ptr<Source> again = source_->reopen();
        if (!again) {
            return Reader::reopen();
        }
        return std::make_unique<OpusReader>(std::move(again), display_, gain_, mode_);
    }

    // States are reported after packets of single-stream links (the plain
    // decoder's); multistream links are opusfile's to decode and report none.
    void watchState(StateWatch* watch) override { watch_ = watch; }

    int64_t linkStart(int64_t frame) const override {
        if (linkStarts_.empty()) {
            return 0;
        }
        auto it = std::upper_bound(linkStarts_.begin(), linkStarts_.end(), frame);
        return it == linkStarts_.begin() ? 0 : *(it - 1);
    }

    // Throws FormatError naming the link when channels are kept as stored
    // and the links of the chain differ in channel count (as read() does),
    // DecodeError (OP_EBADLINK and other codes of op_pcm_seek),
    // SourceError for a failed source or a move back in an unseekable one,
    // std::invalid_argument for a negative frame.
    void seek(int64_t frame) override {
        if (frame < 0) {
            throw std::invalid_argument("negative frame");
        }
        rejectMixedLinks();
        if (!seekable_) {
            if (frame < position_) {
                throw SourceError("Cannot seek back in " + display_ + ": " + ERR2STR(OP_ENOSEEK));
            }
            std::vector<float> scratch(static_cast<std::size_t>(kPacketFrames) * channels_);
            while (position_ < frame) {
                const int64_t got = read(scratch.data(), std::min<int64_t>(kPacketFrames, frame - position_));
                if (got == 0) {
                    break;
                }
            }
            return;
        }
        if (frame >= frames_) {
            position_ = frame;
            atEnd_ = true;
            return;
        }
        atEnd_ = false;
        pendingPos_ = pendingEnd_ = 0;
        const int ret = op_pcm_seek(of_.get(), frame);
        hook_.resync();
        position_ = frame;
        if (ret < 0) {
            try {
                fail(ret);  // names the frame sought
            } catch (...) {
                position_ = -1;  // unknown until the next successful seek
                throw;
            }
        }
    }

    // Throws DecodeError "Could not decode <display> at <s> s: <sentence>",
    // SourceError when the source failed, FormatError naming the link when
    // channels are kept as stored and the chain's links differ in channel
    // count (known at open when the source seeks, met here otherwise).
    int64_t read(float* out, int64_t maxFrames) override {
        rejectMixedLinks();
        if (atEnd_ || maxFrames <= 0) {
            return 0;
        }
        if (position_ < 0) {
            throw DecodeError("Could not decode " + display_ + ": the last seek failed", OP_EINVAL, 0);
        }
        int64_t done = 0;
        while (done < maxFrames) {
            int64_t got;
            if (mode_ == 1) {
                got = readMono(out + done, maxFrames - done);
            } else {
                const int64_t room = std::min<int64_t>(maxFrames - done, (INT_MAX / channels_));
                const int size = static_cast<int>(room * channels_);
                int li = -1;
                const int ret = mode_ == 2 ? op_read_float_stereo(of_.get(), out + done * channels_, size)
                                           : op_read_float(of_.get(), out + done * channels_, size, &li);
                if (ret == OP_HOLE) {
                    continue;
                }
                if (ret < 0) {
                    fail(ret);
                }
                if (mode_ == 0 && ret > 0 && op_channel_count(of_.get(), li) != channels_) {
                    throw mixedLinks(op_current_link(of_.get()), op_channel_count(of_.get(), li), channels_);
                }
                got = ret;
                // Fewer frames than asked: opusfile holds none back.
                drained_ = ret < room;
            }
            if (got == 0) {
                break;
            }
            done += got;
            position_ += got;
            if (watch_ != nullptr && drained_ && pendingPos_ == pendingEnd_) {
                reportState();
            }
        }
        return done;
    }

private:
    // Classifies each packet, then has the plain decoder decode it (or
    // opusfile, for a multistream link). The TOC byte's configuration is
    // CELT-only from 16 up; a multistream packet would need every stream's
    // TOC parsed, so it counts as hidden state.
    static int watchPacket(void* ctx, OpusMSDecoder* od, void* pcm, const ogg_packet* op, int nsamples,
                           int nchannels, int format, int li) {
        auto* self = static_cast<OpusReader*>(ctx);
        const OpusHead* head = op_head(self->of_.get(), li);
        if (head == nullptr || head->stream_count != 1 || op->bytes < 1 || (op->packet[0] >> 3) < 16) {
            ++self->hiddenState_;
        }
        return self->hook_.decode(od, pcm, op, nsamples, nchannels, format, li);
    }

    // The state after the last packet, where nothing decoded is held back: the
    // plain decoder's bytes (LinkDecoder::state) after the key that places
    // the packet: the output frame, the link, the end of the page it came
    // from (op_raw_tell: opusfile's offset is the end of the last page it
    // took) and the granule position of the packet plus the frames still to
    // discard (op_pcm_tell, nothing being buffered). Within a page each
    // packet ends at a later granule position, so the key names one packet
    // of the page that ends there; what opusfile hands out after it (the
    // rest of that page, then the pages from that offset on) follows from
    // that page and the bytes after it, the same for two handles of one
    // source. What the key cannot tell apart is a second valid page of the
    // stream ending at the same byte (one hidden in another's tail), which
    // one handle could have synced on after its seek. Gain is in the
    // decoder's state; the channel mixes are stateless.
    void reportState() {
        if (!hook_.decodedLast() || !watch_->wants(position_)) {
            return;
        }
        const LinkDecoder& d = hook_.decoder();
        const int64_t key[4] = {position_, op_current_link(of_.get()), op_raw_tell(of_.get()),
                                op_pcm_tell(of_.get())};
        const auto* k = reinterpret_cast<const unsigned char*>(key);
        mark_.assign(k, k + sizeof key);
        mark_.insert(mark_.end(), d.state(), d.state() + d.stateSize());
        watch_->take(position_, mark_.data(), mark_.size());
    }

    void rejectMixedLinks() const {
        if (mixedLink_ >= 0) {
            throw mixedLinks(mixedLink_, op_channel_count(of_.get(), mixedLink_), channels_);
        }
    }

    FormatError mixedLinks(int li, int ch, int first) const {
        return FormatError("Cannot decode " + display_ + " with its channels as stored: link " +
                           std::to_string(li) + " has " + std::to_string(ch) + " channels, link 0 has " +
                           std::to_string(first) + "; choose 1 or 2 output channels");
    }

    std::string sourceFailure() const {
        const std::string why = source_->failure();
        return why.empty() ? why : " (" + why + ")";
    }

    [[noreturn]] void fail(int code) const {
        if (code == OP_EREAD || code == OP_EFAULT) {
            throw SourceError("Could not read " + display_ + ": " + ERR2STR(code) + sourceFailure());
        }
        char at[64];
        std::snprintf(at, sizeof at, "%.3f", static_cast<double>(std::max<int64_t>(position_, 0)) / kRate);
        throw DecodeError("Could not decode " + display_ + " at " + at + " s: " + ERR2STR(code), code,
                          position_);
    }

    // The mean of all channels, through a scratch buffer; frames decoded
    // beyond maxFrames wait in it for the next call.
    int64_t readMono(float* out, int64_t maxFrames) {
        if (pendingPos_ == pendingEnd_) {
            const int ch = std::max(op_channel_count(of_.get(), -1), maxLinkChannels_);
            const std::size_t need = static_cast<std::size_t>(kPacketFrames) * std::max(ch, 8);
            if (scratch_.size() < need) {
                scratch_.resize(need);
            }
            int ret;
            int li = -1;
            do {
                ret = op_read_float(of_.get(), scratch_.data(), static_cast<int>(scratch_.size()), &li);
            } while (ret == OP_HOLE);
            if (ret < 0) {
                fail(ret);
            }
            if (ret == 0) {
                return 0;
            }
            const int n = op_channel_count(of_.get(), li);
            drained_ = static_cast<std::size_t>(ret) < scratch_.size() / static_cast<std::size_t>(n);
            const float scale = 1.0f / static_cast<float>(n);
            // In place: frame i's mean lands at i, which is never ahead of
            // the frames still to be read.
            for (int i = 0; i < ret; ++i) {
                const float* f = scratch_.data() + static_cast<std::size_t>(i) * n;
                float sum = 0.0f;
                for (int c = 0; c < n; ++c) {
                    sum += f[c];
                }
                scratch_[i] = sum * scale;
            }
            pendingPos_ = 0;
            pendingEnd_ = ret;
        }
        const int64_t take = std::min<int64_t>(maxFrames, pendingEnd_ - pendingPos_);
        std::copy(scratch_.begin() + pendingPos_, scratch_.begin() + pendingPos_ + take, out);
        pendingPos_ += take;
        return take;
    }

    void fillInfo() {
        StreamInfo& i = info_;
        i.frames = frames_;
        if (const OpusHead* h = op_head(of_.get(), 0)) {
            i.setHead(*h);
        }
        if (seekable_) {
            i.links = op_link_count(of_.get());
            i.bitrate = op_bitrate(of_.get(), -1);
            i.size = op_raw_total(of_.get(), -1);
        }
        if (const OpusTags* t = op_tags(of_.get(), 0)) {
            i.setTags(*t);
        }
    }

    // Declared before of_: the handle is freed first, its source after.
    std::unique_ptr<Source> source_;
    OpusFileCallbacks callbacks_{};
    PlainDecodeHook hook_;  // outlives the handle whose reads call it
    OpusFileHandle of_;
    std::string display_;
    GainMode gain_;
    int mode_;
    int channels_ = 0;
    int maxLinkChannels_ = 0;
    int mixedLink_ = -1;  // the first link whose channel count differs from link 0's
    bool seekable_ = false;
    bool atEnd_ = false;
    int64_t frames_ = -1;
    int64_t position_ = 0;
    std::vector<int64_t> linkStarts_;
    std::vector<float> scratch_;
    int64_t pendingPos_ = 0;
    int64_t pendingEnd_ = 0;
    uint64_t hiddenState_ = 0;
    StreamInfo info_;
    StateWatch* watch_ = nullptr;
    bool drained_ = false;  // the last opusfile read left no decoded frame in its buffer
    std::vector<unsigned char> mark_;
};

}  // namespace tavro

#endif  // TAVRO_STREAM_HPP
