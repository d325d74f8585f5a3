// Opus in WebM and Matroska behind the Reader interface: the packets of
// container/webm.hpp decoded by a LinkDecoder at a native rate (48 kHz
// included: the same libopus decoder opusfile's path runs, fed the same
// packets, so the floats are the same), and through the resampler of
// resample.hpp at any other rate. The trimming rules are native_rate.hpp's:
// at 48000 / k, start S = round(delay / k) and count round(N48 / k).
#ifndef TAVRO_READ_WEBM_READER_HPP
#define TAVRO_READ_WEBM_READER_HPP

#include <opusfile.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavro/errors.hpp"
#include "tavro/failures.hpp"
#include "tavro/limits.hpp"
#include "tavro/decode/native_rate.hpp"
#include "tavro/decode/plain_decoder.hpp"
#include "tavro/reader.hpp"
#include "tavro/read/reader_base.hpp"
#include "tavro/decode/resample.hpp"
#include "tavro/source/sources.hpp"
#include "tavro/timing.hpp"
#include "tavro/container/webm.hpp"

namespace tavro {

// Owns an OpusTags.
class OwnedTags {
public:
    OwnedTags() noexcept { opus_tags_init(&tags_); }
    ~OwnedTags() { opus_tags_clear(&tags_); }
    OwnedTags(const OwnedTags&) = delete;
    OwnedTags& operator=(const OwnedTags&) = delete;
    OpusTags& get() noexcept { return tags_; }
    const OpusTags& get() const noexcept { return tags_; }

private:
    OpusTags tags_{};
};

// A decoder at one native rate over a WebM or Matroska source, with the
// method set RateDecoder (resample.hpp) drives. Ownership: the callbacks and
// stream are borrowed and must outlive it. One thread at a time.
class WebmDecoder {
public:
    // rate: a native rate; track: the index among audio tracks, -1 for the
    // first Opus one.
    WebmDecoder(const OpusFileCallbacks* cb, void* stream, int32_t rate, GainMode gain, ChannelMode channels,
                int track)
        : demux_(cb, stream), rate_(rate), k_(isNativeRate(rate) ? kOpusRate / rate : 1), gain_(gain),
          mode_(channels), track_(track) {}

    WebmDecoder(const WebmDecoder&) = delete;
    WebmDecoder& operator=(const WebmDecoder&) = delete;

    // Returns 0; OP_ENOTFORMAT (problem() says why) for a stream that is
    // not Opus in WebM or Matroska, OP_EBADHEADER for a CodecPrivate that is
    // not an OpusHead, OP_EFAULT when libopus refused the layout, OP_EREAD
    // when the source failed.
    int open() {
        int ret = demux_.open(track_);
        if (ret < 0) {
            return ret;
        }
        const WebmTrack& t = demux_.track();
        if (t.codecPrivate.empty() || opus_head_parse(&head_, t.codecPrivate.data(), t.codecPrivate.size()) < 0) {
            problem_ = "its Opus track's CodecPrivate is not an OpusHead";
            return OP_EBADHEADER;
        }
        // CodecDelay, when given, is the count dropped at the start.
        delay_ = t.codecDelay >= 0 ? nsToSamples(t.codecDelay) : static_cast<int64_t>(head_.pre_skip);
        delay_ = std::min<int64_t>(delay_, int64_t{1} << 40);
        preroll_ = std::max<int64_t>(3840, t.seekPreRoll >= 0 ? nsToSamples(t.seekPreRoll) : 0);
        preroll_ = std::min<int64_t>(preroll_, 48000 * 10);
        for (const std::string& tag : demux_.tags()) {
            opus_tags_add_comment(&tags_.get(), tag.c_str());
        }
        channels_ = outputChannels(mode_, head_.channel_count);
        s_ = detail::roundDiv(delay_, k_);
        if (dec_.prepare(head_, rate_, linkGainQ8(head_, tags_.get(), gain_)) < 0) {
            return OP_EFAULT;
        }
        pcm_.resize(static_cast<std::size_t>(maxPacketFramesAt(rate_)) * head_.channel_count);
        pend_.resize(static_cast<std::size_t>(maxPacketFramesAt(rate_)) *
                     static_cast<std::size_t>(std::max(channels_, head_.channel_count)));
        if (demux_.seekable()) {
            ret = measure();
            if (ret < 0) {
                return ret;
            }
        }
        return 0;
    }

    const std::string& problem() const noexcept { return problem_.empty() ? demux_.problem() : problem_; }
    const WebmDemuxer& demuxer() const noexcept { return demux_; }
    const OpusHead& head() const noexcept { return head_; }
    const OpusTags& tags() const noexcept { return tags_.get(); }
    // The samples at 48 kHz dropped at the start (CodecDelay or pre-skip).
    int64_t delay() const noexcept { return delay_; }
    int64_t size() const noexcept { return size_; }
    int64_t bitrate() const noexcept { return bitrate_; }
    std::size_t clusterCount() const noexcept { return clusters_.size(); }

    int channels() const noexcept { return channels_; }
    int32_t rate() const noexcept { return rate_; }
    int64_t frames() const noexcept { return frames_; }
    bool seekable() const noexcept { return demux_.seekable(); }
    int64_t position() const noexcept { return position_; }
    uint64_t hiddenStatePackets() const noexcept { return hiddenState_; }
    void watchState(StateWatch* watch) noexcept { (void)watch; }
    void keepCheckpoints(bool on) noexcept { (void)on; }
    std::size_t checkpointCount() const noexcept { return 0; }

    // As NativeRateDecoder::read: the frames given, 0 at the end, or
    // OP_EBADPACKET (a block that is not valid Opus; reading stops there),
    // OP_EREAD.
    int read(float* out, int maxFrames) {
        int done = 0;
        while (done < maxFrames) {
            if (pendPos_ < pendEnd_) {
                const int take = std::min(maxFrames - done, pendEnd_ - pendPos_);
                std::memcpy(out + static_cast<std::size_t>(done) * channels_,
                            pend_.data() + static_cast<std::size_t>(pendPos_) * channels_,
                            sizeof(float) * static_cast<std::size_t>(take) * channels_);
                pendPos_ += take;
                done += take;
                position_ += take;
                continue;
            }
            if (pendingCode_ != 0) {
                if (done > 0) {
                    break;
                }
                const int code = pendingCode_;
                pendingCode_ = 0;
                ended_ = true;
                return code;
            }
            if (ended_) {
                break;
            }
            int direct = 0;
            const int ret = decodePacket(out + static_cast<std::size_t>(done) * channels_, maxFrames - done, &direct);
            if (ret == 0) {
                ended_ = true;
            } else if (ret < 0) {
                pendingCode_ = ret;
            }
            done += direct;
            position_ += direct;
        }
        return done;
    }

    // Places the decoder at frame with the track's pre-roll (SeekPreRoll, at
    // least 80 ms): reading resumes at the last cluster that starts that far
    // before frame (or at the first), and decoding at the first packet that
    // ends less than that before it. Returns 0, OP_ENOSEEK, OP_EINVAL,
    // OP_EREAD.
    int seek(int64_t frame) { return place(frame, false); }

    // Places the decoder at frame exactly as a whole decode gives it: decodes
    // from the first block and drops what comes before frame.
    int seekExact(int64_t frame) { return place(frame, true); }

private:
    int64_t nsToSamples(int64_t ns) const noexcept {
        return static_cast<int64_t>((static_cast<__int128>(ns) * 48000 + 500000000) / 1000000000);
    }

    // The length, the clusters and the size of a seekable stream.
    int measure() {
        int ret = demux_.indexClusters(&clusters_);
        if (ret < 0) {
            return ret;
        }
        int64_t end = 0;
        bool found = false;
        if (demux_.exactTimestamps()) {
            for (std::size_t i = clusters_.size(); i-- > 0 && !found;) {
                ret = demux_.lastPacketFrom(clusters_[i].offset, &end, &found);
                if (ret < 0) {
                    return ret;
                }
            }
        } else {
            // Timestamps too coarse to place a block: count every packet.
            clusters_.clear();
            ret = demux_.lastPacketFrom(demux_.firstCluster(), &end, &found);
            if (ret < 0) {
                return ret;
            }
        }
        const int64_t n48 = found ? std::max<int64_t>(0, end - delay_) : 0;
        frames_ = framesAtNativeRate(n48, rate_);
        size_ = demux_.length();
        if (n48 > 0 && size_ >= 0) {
            bitrate_ = static_cast<int64_t>(static_cast<__int128>(size_) * 8 * 48000 / n48);
        }
        return demux_.restart();
    }

    int place(int64_t frame, bool exact) {
        if (!demux_.seekable()) {
            return OP_ENOSEEK;
        }
        if (frame < 0) {
            return OP_EINVAL;
        }
        pendPos_ = pendEnd_ = 0;
        pendingCode_ = 0;
        ended_ = false;
        if (frames_ >= 0 && frame >= frames_) {
            position_ = frame;
            ended_ = true;
            return 0;
        }
        const int64_t j = s_ + frame;
        const int64_t ahead = j * k_ - preroll_;
        std::size_t at = 0;
        if (!exact && ahead > delay_) {
            for (std::size_t i = clusters_.size(); i-- > 1;) {
                if (demux_.placeOf(clusters_[i].time) <= ahead) {
                    at = i;
                    break;
                }
            }
        }
        const int ret = at == 0 ? demux_.restart() : demux_.resumeAt(clusters_[at].offset);
        if (ret < 0) {
            ended_ = true;
            position_ = -1;
            return ret;
        }
        dec_.reset();
        dropUntil_ = j;
        resumed_ = at != 0;
        // Packets ending a pre-roll or more before the target are passed over
        // undecoded, within the cluster too: the decoder starts afresh at the
        // first one decoded, as at a cluster's start.
        skipBefore_ = !exact && ahead > delay_ ? ahead : INT64_MIN;
        position_ = frame;
        return 0;
    }

    // Decodes the next packet, as NativeRateDecoder::decodePacket does.
    int decodePacket(float* dst, int room, int* direct) {
        WebmPacket p;
        const int got = demux_.next(&p);
        if (got <= 0) {
            return got;
        }
        if (resumed_) {
            resumed_ = false;
            if (detail::floorDiv(p.start, k_) > dropUntil_) {
                // A cluster whose blocks begin after the frame sought (its
                // Timecode lies): decode from the first block instead.
                const int ret = demux_.restart();
                dec_.reset();
                return ret < 0 ? ret : 1;
            }
        }
        if (skipBefore_ != INT64_MIN) {
            if (p.start + p.duration <= skipBefore_) {
                return 1;
            }
            skipBefore_ = INT64_MIN;
        }
        const int n = head_.channel_count;
        if (head_.stream_count != 1 || p.bytes < 1 || (p.data[0] >> 3) < 16) {
            ++hiddenState_;
        }
        const int frames = p.duration / k_;
        const bool inPlace =
            (mode_ == ChannelMode::AsStored || (mode_ == ChannelMode::Stereo && n == 2)) && room >= frames;
        float* const pcm = inPlace ? dst : pcm_.data();
        const int ret = dec_.decode(p.data, p.bytes, pcm, frames);
        if (ret < 0 || ret != frames) {
            return OP_EBADPACKET;
        }
        const int64_t j0 = detail::floorDiv(p.start, k_);
        int64_t lo = std::max({j0, s_, dropUntil_});
        int64_t hi = j0 + frames;
        if (p.padding > 0) {
            const int64_t kept = p.start + p.duration - std::min<int64_t>(p.padding, p.duration);
            hi = std::min(hi, s_ + detail::roundDiv(kept - delay_, k_));
        }
        if (frames_ >= 0) {
            hi = std::min(hi, s_ + frames_);
        }
        if (hi <= lo) {
            return 1;
        }
        const int count = static_cast<int>(hi - lo);
        const float* const kept = pcm + static_cast<std::size_t>(lo - j0) * n;
        if (inPlace) {
            if (kept != dst) {
                std::memmove(dst, kept, sizeof(float) * static_cast<std::size_t>(count) * n);
            }
            *direct = count;
            return 1;
        }
        if (count <= room) {
            detail::mixFrames(kept, n, count, mode_, dst);
            *direct = count;
            return 1;
        }
        detail::mixFrames(kept, n, count, mode_, pend_.data());
        pendPos_ = 0;
        pendEnd_ = count;
        return 1;
    }

    WebmDemuxer demux_;
    LinkDecoder dec_;
    OpusHead head_{};
    OwnedTags tags_;
    std::string problem_;
    int32_t rate_;
    int k_;
    GainMode gain_;
    ChannelMode mode_;
    int track_;
    int channels_ = 0;
    int64_t delay_ = 0;
    int64_t preroll_ = 3840;
    int64_t s_ = 0;
    int64_t frames_ = -1;
    int64_t size_ = -1;
    int64_t bitrate_ = -1;
    std::vector<WebmCluster> clusters_;
    uint64_t hiddenState_ = 0;
    int64_t position_ = 0;
    int64_t dropUntil_ = 0;
    bool resumed_ = false;
    int64_t skipBefore_ = INT64_MIN;
    bool ended_ = false;
    std::vector<float> pcm_;
    std::vector<float> pend_;
    int pendPos_ = 0;
    int pendEnd_ = 0;
    int pendingCode_ = 0;
};

// The Reader over WebmDecoder, at any rate (1 to 384000, checked by
// openReader).
class WebmReader final : public ReaderBase {
public:
    // Opens source (taking it over). Throws FormatError "Could not open
    // <display> as WebM: <why>" (or "as Matroska", by the document type)
    // for a stream that is not Opus in WebM or Matroska, SourceError "Could
    // not read <display>: <sentence>" when the source failed,
    // std::bad_alloc.
    WebmReader(std::unique_ptr<Source> source, std::string display, int32_t rate, GainMode gain, ChannelMode channels,
               int track)
        : ReaderBase(std::move(source), std::move(display)), gain_(gain), mode_(channels), track_(track) {
        dec_ = std::make_unique<BasicRateDecoder<WebmDecoder>>(callbacks(), stream(), rate, gain, channels, track);
        const int err = dec_->open();
        if (err == OP_ENOTFORMAT || err == OP_EBADHEADER) {
            const std::string why = "not readable as " + containerName() + ": " + dec_->native().problem();
            throw FormatError("Could not open " + this->display() + " as " + containerName() + ": " +
                                  dec_->native().problem(),
                              why);
        }
        if (err < 0) {
            openFailed(err);
        }
        fillInfo();
    }

    ~WebmReader() override { dec_.reset(); }  // before the source it reads

    int channels() const noexcept override { return dec_->channels(); }
    int32_t rate() const noexcept override { return dec_->rate(); }
    int64_t frames() const noexcept override { return dec_->frames(); }
    bool seekable() const noexcept override { return dec_->seekable(); }
    int64_t position() const noexcept override { return lastSeekFailed() ? -1 : dec_->position(); }
    uint64_t hiddenStatePackets() const noexcept override { return dec_->native().hiddenStatePackets(); }
    int64_t linkStart(int64_t frame) const override {
        (void)frame;
        return 0;
    }

    // Throws as the constructor does; std::logic_error when !canReopen().
    std::unique_ptr<Reader> reopen() const override {
        std::unique_ptr<Source> again = reopenSource();
        if (!again) {
            return Reader::reopen();
        }
        return std::make_unique<WebmReader>(std::move(again), display(), dec_->rate(), gain_, mode_, track_);
    }

private:
    std::string containerName() const {
        const std::string& d = dec_->native().demuxer().docType();
        return d == "webm" ? "WebM" : d == "matroska" ? "Matroska" : "WebM or Matroska";
    }

    void seekStream(int64_t frame) override {
        const int ret = dec_->seek(frame);
        if (ret < 0) {
            seekFailed(ret, frame);
        }
    }

    void seekExactStream(int64_t frame) override {
        const int ret = dec_->seekExact(frame);
        if (ret < 0) {
            seekFailed(ret, frame);
        }
    }

    // Throws DecodeError "Could not decode <display> at <s> s: <sentence>"
    // for a block that is not valid Opus, SourceError when the source
    // failed.
    int64_t readStream(float* out, int64_t maxFrames) override {
        int64_t done = 0;
        while (done < maxFrames) {
            const int want = static_cast<int>(std::min<int64_t>(maxFrames - done, 1 << 20));
            const int got = dec_->read(out + done * channels(), want);
            if (got < 0) {
                const int64_t at = resampledFrames(dec_->native().position(), dec_->decodeRate(), dec_->rate());
                if (got == OP_EBADPACKET) {
                    char when[64];
                    std::snprintf(when, sizeof when, "%.3f", static_cast<double>(std::max<int64_t>(at, 0)) / rate());
                    const std::string why = std::string(" s: a block of the Opus track is not valid (its "
                                                        "lacing, its size or its Opus packets)");
                    throw DecodeError("Could not decode " + display() + " at " + when + why, got, at,
                                      std::string("could not decode at ") + when + why);
                }
                fail(got, at);
            }
            if (got == 0) {
                break;
            }
            done += got;
        }
        return done;
    }

    void fillInfo() {
        const WebmDecoder& n = dec_->native();
        StreamInfo& i = info_;
        i.frames = frames();
        i.setHead(n.head());
        i.preSkip = static_cast<uint32_t>(std::min<int64_t>(n.delay(), UINT32_MAX));
        i.links = 1;
        if (seekable()) {
            i.bitrate = n.bitrate();
            i.size = n.size();
        }
        i.setTags(n.tags());
        i.container = n.demuxer().docType() == "webm" ? "webm" : "matroska";
        if (i.container == "matroska") {
            i.setTrack(n.demuxer().track().name, n.demuxer().track().language);
        }
        // One link: the track. No granule positions, so no start granule.
        LinkInfo link;
        static_cast<HeaderInfo&>(link) = i;
        link.frames = i.frames;
        link.firstFrame = 0;
        i.linkInfo.push_back(std::move(link));
    }

    std::unique_ptr<BasicRateDecoder<WebmDecoder>> dec_;  // freed before the source it reads
    GainMode gain_;
    ChannelMode mode_;
    int track_;
};

// A source over another that gives back the first bytes read from it before
// reading on: what looking at a stream's first bytes needs, for pipes too.
// Every call but the first reads is the inner source's own, unchanged (a seek
// forgets the bytes held), so a source sees the calls it would have seen.
class PeekedSource final : public Source {
public:
    // Takes inner over with the bytes already read from it.
    PeekedSource(std::unique_ptr<Source> inner, std::vector<unsigned char> head)
        : inner_(std::move(inner)), head_(std::move(head)) {
        const OpusFileCallbacks* in = inner_->callbacks();
        cb_.read = &PeekedSource::readCb;
        cb_.seek = in->seek != nullptr ? &PeekedSource::seekCb : nullptr;
        cb_.tell = in->tell != nullptr ? &PeekedSource::tellCb : nullptr;
        stream_ = this;
    }
    std::string failure() const override { return inner_->failure(); }
    std::unique_ptr<Source> reopen() const override { return inner_->reopen(); }
    bool reopenable() const noexcept override { return inner_->reopenable(); }

private:
    std::size_t held() const noexcept { return head_.size() - at_; }

    static int readCb(void* s, unsigned char* ptr, int n) {
        auto* self = static_cast<PeekedSource*>(s);
        if (self->held() > 0 && n > 0) {
            const std::size_t take = std::min(self->held(), static_cast<std::size_t>(n));
            std::memcpy(ptr, self->head_.data() + self->at_, take);
            self->at_ += take;
            return static_cast<int>(take);
        }
        return (*self->inner_->callbacks()->read)(self->inner_->stream(), ptr, n);
    }

    static int seekCb(void* s, opus_int64 offset, int whence) {
        auto* self = static_cast<PeekedSource*>(s);
        const OpusFileCallbacks* in = self->inner_->callbacks();
        if (whence == SEEK_CUR && self->held() > 0 && offset >= -static_cast<opus_int64>(self->at_) &&
            offset <= static_cast<opus_int64>(self->held())) {
            // Within the bytes held (a "can it seek" probe, offset 0): the
            // inner source is asked the probe only.
            const int ret = (*in->seek)(self->inner_->stream(), 0, SEEK_CUR);
            if (ret == 0) {
                self->at_ = static_cast<std::size_t>(static_cast<opus_int64>(self->at_) + offset);
            }
            return ret;
        }
        if (whence == SEEK_CUR) {
            offset -= static_cast<opus_int64>(self->held());
        }
        self->at_ = self->head_.size();
        return (*in->seek)(self->inner_->stream(), offset, whence);
    }

    static opus_int64 tellCb(void* s) {
        auto* self = static_cast<PeekedSource*>(s);
        const opus_int64 at = (*self->inner_->callbacks()->tell)(self->inner_->stream());
        return at < 0 ? at : at - static_cast<opus_int64>(self->held());
    }

    std::unique_ptr<Source> inner_;
    std::vector<unsigned char> head_;
    std::size_t at_ = 0;
};

// The open path's look at the content: an EBML stream (WebM, Matroska) is
// opened here as a WebmReader; for any other, null is returned and source
// is left to be opened as Ogg. Either way source is wrapped in a
// PeekedSource, so the bytes looked at are read again from memory. Throws
// what WebmReader throws, SourceError when the source failed while its
// first bytes were read.
inline std::unique_ptr<Reader> openIfWebm(std::unique_ptr<Source>& source, const std::string& display, int32_t rate,
                                          GainMode gain, ChannelMode channels, int track) {
    const OpusFileCallbacks* cb = source->callbacks();
    void* s = source->stream();
    // As much as opusfile's first read asks for (OP_READ_SIZE): the source
    // sees the same first request whichever path opens it.
    std::vector<unsigned char> head(2048);
    std::size_t got = 0;
    while (got < 4) {
        const int r = (*cb->read)(s, head.data() + got, static_cast<int>(head.size() - got));
        if (r < 0) {
            throw sourceFailure(display, OP_EREAD, source->failure());
        }
        if (r == 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    head.resize(got);
    const bool ebml = looksLikeEbml(head.data(), head.size());
    source = std::make_unique<PeekedSource>(std::move(source), std::move(head));
    if (!ebml) {
        return nullptr;
    }
    return std::make_unique<WebmReader>(std::move(source), display, rate, gain, channels, track);
}

}  // namespace tavro

#endif  // TAVRO_READ_WEBM_READER_HPP
