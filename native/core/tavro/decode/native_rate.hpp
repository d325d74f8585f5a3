// Decoding at 8, 12, 16, 24 or 48 kHz straight from libopus: the demuxer of
// container/ogg.hpp times the packets as opusfile does, a LinkDecoder decodes
// them at the asked rate, and the parts opusfile would keep at 48 kHz are
// kept at that rate.
//
// Positions at a rate r = 48000 / k (k = 6, 4, 3, 2, 1). A packet lasts a
// whole number of 2.5 ms frames, so its span in 48 kHz units divides by k
// exactly; pre-skip and end trimming need not. The demuxer places every
// packet on the link's timeline (container/ogg.hpp, "The timeline"); the sample
// at x (48 kHz, from the link's start) stands at link frame
//   S + round((x - pre_skip) / k),   S = round(pre_skip / k),
// rounding half up (frameAt). The pre-skip ends at frame S, a link of N48
// samples (as opusfile counts them) ends at S + round(N48 / k) (its frames,
// framesAtNativeRate in timing.hpp: the rule the writer inverts), and the
// frames of consecutive packets follow one another exactly, wherever the
// positions fall between two frames, so no frame is lost or given twice at
// any rate.
// A hole keeps its place: its frames are the decoder's packet-loss
// concealment (libopus decoding with no packet, which fades to silence;
// silence past kPlcSeconds), decoded before the packet after it.
#ifndef TAVRO_DECODE_NATIVE_RATE_HPP
#define TAVRO_DECODE_NATIVE_RATE_HPP

#include <opusfile.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "tavro/decode/checkpoint.hpp"
#include "tavro/limits.hpp"
#include "tavro/container/ogg.hpp"
#include "tavro/container/track.hpp"
#include "tavro/decode/plain_decoder.hpp"
#include "tavro/reader.hpp"
#include "tavro/timing.hpp"

namespace tavro {

namespace detail {

// opusfile's stereo downmix matrices (op_read_float_stereo), for 3 to 8
// channels.
constexpr float kStereoDownmix[6][8][2] = {
    {{0.5858F, 0.0F}, {0.4142F, 0.4142F}, {0.0F, 0.5858F}},
    {{0.4226F, 0.0F}, {0.0F, 0.4226F}, {0.366F, 0.2114F}, {0.2114F, 0.336F}},
    {{0.651F, 0.0F}, {0.46F, 0.46F}, {0.0F, 0.651F}, {0.5636F, 0.3254F}, {0.3254F, 0.5636F}},
    {{0.529F, 0.0F}, {0.3741F, 0.3741F}, {0.0F, 0.529F}, {0.4582F, 0.2645F}, {0.2645F, 0.4582F}, {0.3741F, 0.3741F}},
    {{0.4553F, 0.0F},
     {0.322F, 0.322F},
     {0.0F, 0.4553F},
     {0.3943F, 0.2277F},
     {0.2277F, 0.3943F},
     {0.2788F, 0.2788F},
     {0.322F, 0.322F}},
    {{0.3886F, 0.0F},
     {0.2748F, 0.2748F},
     {0.0F, 0.3886F},
     {0.3366F, 0.1943F},
     {0.1943F, 0.3366F},
     {0.3366F, 0.1943F},
     {0.1943F, 0.3366F},
     {0.2748F, 0.2748F}}};

// Frames of n channels into dst with the output channel mode: as stored
// (copied), the mean of the channels (meanOfChannels), opusfile's stereo
// downmix (mono duplicated). dst may not overlap src.
inline void mixFrames(const float* src, int n, int frames, ChannelMode mode, float* dst) noexcept {
    if (mode == ChannelMode::AsStored || (mode == ChannelMode::Stereo && n == 2)) {
        std::memcpy(dst, src, sizeof(float) * static_cast<std::size_t>(frames) * static_cast<std::size_t>(n));
    } else if (mode == ChannelMode::Mono) {
        meanOfChannels(src, n, frames, dst);
    } else if (n == 1) {
        for (int i = 0; i < frames; ++i) {
            dst[2 * i] = dst[2 * i + 1] = src[i];
        }
    } else {
        const auto& m = kStereoDownmix[n - 3];
        for (int i = 0; i < frames; ++i) {
            float l = 0.0f;
            float r = 0.0f;
            for (int c = 0; c < n; ++c) {
                l += m[c][0] * src[static_cast<std::size_t>(i) * n + c];
                r += m[c][1] * src[static_cast<std::size_t>(i) * n + c];
            }
            dst[2 * i] = l;
            dst[2 * i + 1] = r;
        }
    }
}

}  // namespace detail

// What is known of one link of a seekable stream.
struct RateLink {
    int64_t offset = 0;     // byte offset of its first page
    int64_t pcmTotal = 0;   // samples at 48 kHz, as op_pcm_total gives
    int64_t frames = 0;     // frames at the decoder's rate, round(pcmTotal / k)
    int64_t firstFrame = 0; // frames of the links before it
    int channels = 0;
};

// The one decoder after the seam (container/track.hpp), at one native rate,
// over any container's track of timed packets. Not copyable; one thread at a
// time.
//
// Ownership: the decoder owns its demuxer; the callbacks and stream the
// demuxer reads are borrowed (never closed) and must outlive the decoder.
class NativeRateDecoder {
public:
    // Over a demuxer opened by its container's open (ContainerRow::open).
    // rate: a native rate (isNativeRate); the gain and the channels as a
    // Reader gives them. demux must not be null.
    NativeRateDecoder(std::unique_ptr<TrackDemuxer> demux, int32_t rate, GainMode gain, ChannelMode channels)
        : demux_(std::move(demux)), rate_(rate), k_(isNativeRate(rate) ? kOpusRate / rate : 1), gain_(gain),
          mode_(channels) {}

    // Over an Ogg Opus stream read from the source's current position
    // (byte 0): open() opens its demuxer (OggOpusDemuxer::openTrack).
    NativeRateDecoder(const OpusFileCallbacks* cb, void* stream, int32_t rate, GainMode gain, ChannelMode channels)
        : NativeRateDecoder(std::make_unique<OggOpusDemuxer>(cb, stream), rate, gain, channels) {
        ogg_ = static_cast<OggOpusDemuxer*>(demux_.get());
    }

    // The Ogg demuxer it made itself (the constructor above), null otherwise.
    OggOpusDemuxer* oggDemuxer() noexcept { return ogg_; }

    NativeRateDecoder(const NativeRateDecoder&) = delete;
    NativeRateDecoder& operator=(const NativeRateDecoder&) = delete;

    // Readies the decoder: opens an Ogg demuxer it made itself (whose
    // open codes it returns), reads the layout of a seekable stream
    // (TrackDemuxer::layout) and starts the first link.
    // Returns 0, or OP_EINVAL for a rate that is not native; the demuxer's
    // open and layout codes (for Ogg opusfile's: OP_ENOTFORMAT,
    // OP_EBADHEADER, OP_EVERSION, OP_EIMPL, OP_EBADLINK, OP_EBADTIMESTAMP,
    // OP_EREAD, OP_EFAULT); OP_EIMPL too when channels are kept as stored
    // and the links of a seekable chain differ in channel count (links()
    // tells which). Throws std::bad_alloc.
    int open() {
        if (!isNativeRate(rate_)) {
            return OP_EINVAL;
        }
        if (ogg_ != nullptr) {
            const int ret = ogg_->openTrack(nullptr);
            if (ret < 0) {
                return ret;
            }
        }
        seekable_ = demux_->seekable();
        if (seekable_) {
            const int ret = readLayout();
            if (ret < 0) {
                return ret;
            }
        }
        firstChannels_ = demux_->head().channel_count;
        channels_ = outputChannels(mode_, firstChannels_);
        if (mode_ == ChannelMode::AsStored) {
            for (const RateLink& l : links_) {
                if (l.channels != firstChannels_) {
                    return OP_EIMPL;
                }
            }
        }
        const int ret = startLink();
        if (ret < 0) {
            return ret;
        }
        history_ = true;
        return 0;
    }

    int channels() const noexcept { return channels_; }
    int32_t rate() const noexcept { return rate_; }
    // Frames at rate() of the whole stream by the rule above; -1 unseekable.
    int64_t frames() const noexcept { return frames_; }
    bool seekable() const noexcept { return seekable_; }
    int64_t position() const noexcept { return position_; }
    const std::vector<RateLink>& links() const noexcept { return links_; }
    // The headers of each link of a seekable stream (frames at 48 kHz), as
    // opusfile read them for the layout; empty for an unseekable one.
    const std::vector<LinkInfo>& linkFacts() const noexcept { return linkFacts_; }
    // The link the last packet came from (0 before any).
    int link() const noexcept { return linkIndex_; }
    // Bytes and average bits per second of a seekable stream, as opusfile's
    // op_raw_total and op_bitrate give them; -1 unseekable.
    int64_t size() const noexcept { return size_; }
    int64_t bitrate() const noexcept { return bitrate_; }
    // Packets decoded so far whose decoder state the output does not show
    // (SILK and hybrid by their TOC byte, every multistream packet): see
    // Reader::hiddenStatePackets.
    uint64_t hiddenStatePackets() const noexcept { return hiddenState_; }
    const TrackDemuxer& demuxer() const noexcept { return *demux_; }
    // Whether the stream's last bytes are not its container's end (a
    // seekable stream's layout: TrackLayout::cutEnd).
    bool cutEnd() const noexcept { return cutEnd_; }

    // Whether checkpoints are taken while decoding (off at first; see
    // checkpoint.hpp), and the ones kept. Turning them off frees them.
    void keepCheckpoints(bool on) {
        keep_ = on;
        if (!on) {
            checkpoints_.clear();
        }
    }
    CheckpointStore& checkpoints() noexcept { return checkpoints_; }
    const CheckpointStore& checkpoints() const noexcept { return checkpoints_; }
    std::size_t checkpointCount() const noexcept { return checkpoints_.size(); }

    // What seek and seekExact do first: OP_ENOSEEK for an unseekable source,
    // OP_EINVAL for a negative frame; otherwise the decoder forgets what it
    // held, and *link is frame's link, or the reader is placed at the end (1)
    // for a frame at or past frames(). Returns 0 to go on.
    int beginPlacement(int64_t frame, std::size_t* link) noexcept {
        if (!seekable_) {
            return OP_ENOSEEK;
        }
        if (frame < 0) {
            return OP_EINVAL;
        }
        pendPos_ = pendEnd_ = 0;
        pendingCode_ = 0;
        skip_ = 0;
        held_ = false;
        concealLeft_ = 0;
        tail_ = Tail::None;
        history_ = false;  // until a placement says its decode is whole
        if (frame >= frames_) {
            position_ = frame;
            ended_ = true;
            return 1;
        }
        std::size_t li = 0;
        while (li + 1 < links_.size() && links_[li + 1].firstFrame <= frame) {
            ++li;
        }
        ended_ = false;
        *link = li;
        return 0;
    }

    // Places the decoder at frame (at rate()) so that what follows is exactly
    // what a decode from the start of frame's link gives from there on: the
    // decode goes on from the last checkpoint before frame in its link, or
    // starts at the link's start, and the frames before frame are decoded and
    // dropped without being copied or mixed. Frames at or past frames() read
    // nothing. Returns 0 or the codes of seek(); after a failure the position
    // is unknown until a seek succeeds.
    int seekExact(int64_t frame) {
        std::size_t li = 0;
        if (const int begun = beginPlacement(frame, &li); begun != 0) {
            return begun < 0 ? begun : 0;
        }
        const int64_t origin = links_[li].firstFrame;
        int64_t from = origin;
        int ret = 0;
        const Checkpoint* c = checkpoints_.before(static_cast<int>(li), frame - origin);
        if (c != nullptr && c->mark.linkOffset == links_[li].offset) {
            ret = demux_->resumeAt(c->mark);
            if (ret == 0) {
                ret = startLink();
            }
            if (ret == 0 && dec_.loadState(c->state.data(), c->state.size())) {
                from = origin + c->frames;
            } else {
                c = nullptr;
            }
        } else {
            c = nullptr;
        }
        if (c == nullptr) {
            ret = demux_->restartLinkAt(links_[li].offset);
            if (ret == 0) {
                ret = startLink();
            }
        }
        if (ret < 0) {
            ended_ = true;
            position_ = -1;
            return ret;
        }
        linkIndex_ = static_cast<int>(li);
        linkOrigin_ = origin;
        position_ = frame;
        skip_ = frame - from;
        history_ = true;
        return 0;
    }

    // Reports the state (see StateWatch) after every packet from now on
    // where no decoded frame waits in the decoder: the decoder's bytes
    // (LinkDecoder::state) after the output frame, the link, the link's
    // timing and the demuxer's place. Everything the frames from there on
    // depend on is in them, but for the bytes of the source (the same for
    // both) and the options (the same by the rule). null: no more.
    void watchState(StateWatch* watch) noexcept { watch_ = watch; }

    // Fills out with up to maxFrames frames (channels() interleaved); like
    // op_read_float it may decode a packet straight into out and write past
    // the frames it returns, never past maxFrames.
    // Returns the frames given (fewer than maxFrames only before the end or
    // a failure, which the next call reports), 0 at the end, or:
    //   OP_HOLE       a gap in the page sequence; reading goes on after it
    //   OP_EBADPACKET a packet libopus refused; reading goes on after it
    //   OP_EIMPL      channels kept as stored and a link with another channel count
    //   OP_EREAD, OP_EFAULT, OP_EBADHEADER, OP_ENOTFORMAT, OP_EBADTIMESTAMP
    //                 (a later link), as op_read_float returns them.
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
                reportState();
                continue;
            }
            if (pendingCode_ != 0) {
                if (done > 0) {
                    break;
                }
                const int code = pendingCode_;
                pendingCode_ = 0;
                return code;
            }
            if (ended_) {
                break;
            }
            int direct = 0;
            const uint64_t triggers = dec_.triggers();
            const int64_t at = position_;
            const int ret = decodePacket(out + static_cast<std::size_t>(done) * channels_, maxFrames - done, &direct);
            if (watch_ != nullptr && dec_.triggers() != triggers) {
                watch_->trigger(at);
            }
            if (ret == 0) {
                ended_ = true;
            } else if (ret < 0) {
                pendingCode_ = ret;
            }
            done += direct;
            position_ += direct;
            reportState();
        }
        return done;
    }

    // Places the decoder at frame (at rate()) with 80 ms of pre-roll, as
    // opusfile's op_pcm_seek does. Frames at or past frames() read nothing.
    // Returns 0, OP_ENOSEEK for an unseekable source, OP_EINVAL for a
    // negative frame, or a failure code of the source or the link (OP_EREAD,
    // OP_EBADLINK, OP_EFAULT, the open codes); after a failure the position
    // is unknown until a seek succeeds.
    int seek(int64_t frame) {
        std::size_t li = 0;
        if (const int begun = beginPlacement(frame, &li); begun != 0) {
            return begun < 0 ? begun : 0;
        }
        int ret = demux_->restartLinkAt(links_[li].offset);
        if (ret == 0) {
            ret = startLink();
        }
        if (ret == 0) {
            const int64_t target = s_ + (frame - links_[li].firstFrame);
            // Decoding resumes with the first packet ending less than 80 ms
            // before the target, unless that lies in the pre-skip.
            const int64_t ahead = target * k_ - demux_->seekPreroll();
            if (ahead > static_cast<int64_t>(demux_->head().pre_skip)) {
                int64_t gp = demux_->linkStart();
                for (int64_t left = ahead; left > 0 && ret == 0;) {
                    const int32_t step = static_cast<int32_t>(std::min<int64_t>(left, 1 << 30));
                    ret = detail::granposAdd(&gp, gp, step) < 0 ? OP_EBADLINK : 0;
                    left -= step;
                }
                if (ret == 0) {
                    ret = demux_->skipBefore(gp, li + 1 < links_.size() ? links_[li + 1].offset : size_);
                }
                // The demuxer may have started the same link afresh: not a
                // new link for the decoder (that would drop dropUntil_).
                seenLinkChanges_ = demux_->linkChanges();
                dec_.reset();
            }
            dropUntil_ = target;
        }
        if (ret < 0) {
            ended_ = true;
            position_ = -1;
            return ret;
        }
        linkIndex_ = static_cast<int>(li);
        linkOrigin_ = links_[li].firstFrame;
        position_ = frame;
        return 0;
    }

    // The damage met since the last call (Reader::takeDamage), in stream
    // frames at rate(). Throws nothing.
    std::vector<Damage> takeDamage() noexcept { return damage_.take(); }

private:
    void reportState() {
        if (watch_ == nullptr || pendPos_ != pendEnd_ || pendingCode_ != 0 || ended_ || held_ || concealLeft_ > 0 ||
            !dec_.ready() ||
            seenLinkChanges_ != demux_->linkChanges() || !watch_->wants(position_)) {
            return;
        }
        const TrackPlace at = demux_->place();
        // The frames a seek still drops, in link coordinates; none once the
        // output has passed them (later packets begin after it). A link the
        // layout did not list (the stream changed under the open) reports
        // nothing.
        int64_t drop = dropUntil_;
        if (!links_.empty()) {
            if (linkIndex_ < 0 || static_cast<std::size_t>(linkIndex_) >= links_.size()) {
                return;
            }
            if (dropUntil_ <= s_ + (position_ - links_[static_cast<std::size_t>(linkIndex_)].firstFrame)) {
                drop = 0;
            }
        }
        const int64_t key[] = {position_, linkIndex_, base_, s_, drop, trimEnd_, cursor_, linkEndNoted_ ? 1 : 0,
                               timelineEnd_, granuleEnd_};
        const auto* k = reinterpret_cast<const unsigned char*>(key);
        mark_.assign(k, k + sizeof key);
        const auto* d = reinterpret_cast<const unsigned char*>(at.data());
        mark_.insert(mark_.end(), d, d + sizeof(int64_t) * at.size());
        // The decoder's block starts after the key and the demuxer's place.
        const std::size_t base = mark_.size();
        mark_.insert(mark_.end(), dec_.state(), dec_.state() + dec_.stateSize());
        watch_->take(position_, mark_.data(), mark_.size(), dec_.mask().get(), base);
    }

    // The links of a seekable source, from its demuxer's layout.
    int readLayout() {
        TrackLayout layout;
        const int ret = demux_->layout(&layout);
        if (ret < 0) {
            return ret;
        }
        int64_t first = 0;
        links_.clear();
        linkFacts_.clear();
        for (const TrackLink& t : layout.links) {
            RateLink l;
            l.offset = t.offset;
            l.pcmTotal = t.pcmTotal;
            l.frames = framesAtNativeRate(l.pcmTotal, rate_);
            l.firstFrame = first;
            l.channels = t.channels;
            first += l.frames;
            links_.push_back(l);
            linkFacts_.push_back(t.facts);
        }
        size_ = layout.size;
        bitrate_ = layout.bitrate;
        cutEnd_ = layout.cutEnd;
        frames_ = first;
        return 0;
    }

    // Decoder and positions for the link the demuxer just entered.
    int startLink() {
        const OpusHead& h = demux_->head();
        if (mode_ == ChannelMode::AsStored && h.channel_count != firstChannels_) {
            return OP_EIMPL;
        }
        const int ret = dec_.prepare(h, rate_, linkGainQ8(h, demux_->tags(), gain_));
        if (ret < 0) {
            return ret;
        }
        seenLinkChanges_ = demux_->linkChanges();
        linkOffset_ = demux_->linkOffset();
        linkChannels_ = h.channel_count;
        base_ = demux_->linkStart();
        s_ = detail::roundDiv(static_cast<int64_t>(h.pre_skip), k_);
        dropUntil_ = 0;
        cursor_ = 0;
        trimEnd_ = -1;
        linkEndNoted_ = false;
        held_ = false;
        concealLeft_ = 0;
        tail_ = Tail::None;
        endConcealed_ = false;
        timelineEnd_ = 0;
        granuleEnd_ = -1;
        pcm_.resize(static_cast<std::size_t>(maxPacketFramesAt(rate_)) * static_cast<std::size_t>(h.channel_count));
        pend_.resize(static_cast<std::size_t>(maxPacketFramesAt(rate_)) *
                     static_cast<std::size_t>(std::max(channels_, h.channel_count)));
        return 0;
    }

    // The frame of the link (at rate(), counting the pre-skip) where the
    // sample at rel (48 kHz, from the link's start) stands: the pre-skip's
    // end is frame s_ and each frame lasts k_ samples from there, so a
    // link's frames run [s_, s_ + round(N48 / k)) as timing.hpp counts them
    // and a packet's frames follow on from wherever it starts.
    int64_t frameAt(int64_t rel) const noexcept {
        return s_ + detail::roundDiv(rel - static_cast<int64_t>(demux_->head().pre_skip), k_);
    }

    // The link's end at rate() in link frames: the layout's, or the
    // end-trimmed packet's; -1 while unknown.
    int64_t linkEnd() const noexcept {
        if (linkIndex_ >= 0 && static_cast<std::size_t>(linkIndex_) < links_.size() &&
            links_[static_cast<std::size_t>(linkIndex_)].offset == linkOffset_) {
            return s_ + links_[static_cast<std::size_t>(linkIndex_)].frames;
        }
        return trimEnd_;
    }

    // The frames out of a piece [j0, j0 + n) of the link's timeline, the
    // decoder's output in pcm, that a read gives: from the pre-skip's end,
    // what a seek drops and the cursor on, up to the link's end; then what
    // seekExact still drops. Copied or mixed to dst when they fit in room
    // (*direct says how many), to pend_ otherwise. Returns 1.
    int give(const float* pcm, int64_t j0, int n, int64_t from, float* dst, int room, int* direct, bool inPlace) {
        const int ch = linkChannels_;
        int64_t lo = std::max({j0, s_, dropUntil_, from});
        int64_t hi = j0 + n;
        const int64_t end = linkEnd();
        if (end >= 0) {
            hi = std::min(hi, end);
        }
        timelineEnd_ = std::max(timelineEnd_, hi);
        if (hi <= lo) {
            return 1;
        }
        // Frames seekExact drops: decoded, neither copied nor mixed.
        const int64_t dropped = std::min(skip_, hi - lo);
        skip_ -= dropped;
        lo += dropped;
        if (hi <= lo) {
            return 1;
        }
        const int count = static_cast<int>(hi - lo);
        const float* const kept = pcm + static_cast<std::size_t>(lo - j0) * ch;
        if (inPlace) {
            if (kept != dst) {
                std::memmove(dst, kept, sizeof(float) * static_cast<std::size_t>(count) * ch);
            }
            *direct = count;
            return 1;
        }
        if (count <= room) {
            detail::mixFrames(kept, ch, count, mode_, dst);
            *direct = count;
            return 1;
        }
        detail::mixFrames(kept, ch, count, mode_, pend_.data());
        pendPos_ = 0;
        pendEnd_ = count;
        return 1;
    }

    // The frame of the stream where link frame j stands.
    int64_t streamFrame(int64_t j) const noexcept { return linkOrigin_ + (j - s_); }

    // Notes a hole of the link frames [from, to) concealed, where a read
    // gives them, and when it lasts at least a 2.5 ms frame (shorter ones
    // are timing jitter).
    void noteHole(int64_t from, int64_t to) {
        from = std::max(from, s_);
        const int64_t end = linkEnd();
        if (end >= 0) {
            to = std::min(to, end);
        }
        if ((to - from) * k_ >= detail::kTimingJitter) {
            damage_.note(Damage{streamFrame(from), to - from, false});
        }
    }

    // The end of the current link met (the stream's end or the next link):
    // a link that ends without its end-of-stream page was cut short.
    void noteLinkEnd(bool eos) {
        if (!eos && !linkEndNoted_) {
            damage_.note(Damage{position_ - skip_, 0, true, demux_->cutEndWords()});
        }
        linkEndNoted_ = true;
    }

    // Where a link's packets end short of its length (the layout's, or an
    // end-trimmed packet's: its last granule position lies past them, as
    // where a position jumped ahead with no page missing), the rest is
    // concealed as a hole is, so that the link has its length, when
    // OggOpusDemuxer::concealsShortEnd says so. Once for each placement in a
    // link.
    // Returns true when the concealment of the link's end is set up (the
    // caller notes it as a hole).
    bool concealLinkEnd() {
        if (endConcealed_) {
            return false;
        }
        endConcealed_ = true;
        // Unseekable, a link's length is known only from the last position
        // met, as a seekable reader knows it from the same last page.
        const int64_t end = linkEnd() >= 0 ? linkEnd() : granuleEnd_;
        const int64_t from = std::max(s_, timelineEnd_);
        if (end < 0 || !concealsShortEnd((end - from) * k_)) {
            return false;
        }
        concealAt_ = from;
        concealLeft_ = end - from;
        concealDone_ = 0;
        return true;
    }

    // A decode placed by seek() (its history starts in mid-link: history_
    // false) that meets concealment or a misplaced packet goes on as
    // seekExact places it instead, from the link's start or a checkpoint, so
    // that what it gives from there is a whole decode's: concealment depends
    // on all the audio before it, and a whole decode places a misplaced
    // packet after the packets before it where a seek places it by its
    // position. Returns 1 (read on) or seekExact's code.
    bool placedLoosely() const noexcept { return seekable_ && !history_; }
    int replaceExactly() {
        const int ret = seekExact(position_);
        return ret < 0 ? ret : 1;
    }

    // A piece of a concealment under way (concealLeft_ frames from link
    // frame concealAt_): the decoder's packet-loss concealment for the first
    // kPlcSeconds of the hole, by which libopus has faded to silence, then
    // silence. Returns 1.
    int concealPiece(float* dst, int room, int* direct) {
        const int f25 = maxPacketFramesAt(rate_) / 48;  // 2.5 ms
        const int n = static_cast<int>(std::min<int64_t>(concealLeft_, maxPacketFramesAt(rate_)));
        const int ch = linkChannels_;
        const int64_t plcFrames = kPlcSeconds * rate_;
        if (concealDone_ < plcFrames) {
            const int asked = (n + f25 - 1) / f25 * f25;
            if (dec_.decode(nullptr, 0, pcm_.data(), asked) != asked) {
                std::fill(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(n) * ch, 0.0f);
            }
        } else {
            std::fill(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(n) * ch, 0.0f);
        }
        const int64_t j0 = concealAt_;
        concealAt_ += n;
        concealLeft_ -= n;
        concealDone_ += n;
        return give(pcm_.data(), j0, n, j0, dst, room, direct, false);
    }

    // Decodes the next packet, or the next piece of a hole's concealment,
    // placing the frames where the timeline puts them (see "The timeline" in
    // container/ogg.hpp). Its frames go to dst when they fit in room frames
    // (*direct says how many), to pend_ otherwise; a packet that needs no
    // mixing is decoded in place when the whole of it fits.
    // Returns 1, 0 at the end, or a code.
    int decodePacket(float* dst, int room, int* direct) {
        if (concealLeft_ > 0) {
            return concealPiece(dst, room, direct);
        }
        if (tail_ == Tail::StreamEnd) {
            return 0;
        }
        if (!held_ || tail_ == Tail::NextLink) {
            if (tail_ == Tail::None) {
                if (keep_ && history_ && demux_->canMark()) {
                    takeCheckpoint();
                }
                const uint64_t mistimed = demux_->mistimedPackets();
                const int got = demux_->next(&packet_);
                if (got == 0 && concealLinkEnd()) {
                    if (placedLoosely()) {
                        return replaceExactly();
                    }
                    noteHole(concealAt_, concealAt_ + concealLeft_);
                    tail_ = Tail::StreamEnd;
                    return concealPiece(dst, room, direct);
                }
                if (got <= 0) {
                    if (got == 0 && !seekable_) {
                        // (A seekable reader looks at the stream's last page at
                        // open instead: ReaderBase::checkStreamEnd.)
                        noteLinkEnd(demux_->sawEndOfStream());
                    }
                    return got;
                }
                if (demux_->mistimedPackets() != mistimed && placedLoosely() &&
                    demux_->linkChanges() == seenLinkChanges_) {
                    return replaceExactly();
                }
                if (demux_->linkChanges() != seenLinkChanges_ && concealLinkEnd()) {
                    if (placedLoosely()) {
                        return replaceExactly();
                    }
                    noteHole(concealAt_, concealAt_ + concealLeft_);
                    // The new link's first packet waits for the old link's end.
                    tail_ = Tail::NextLink;
                    held_ = true;
                    return concealPiece(dst, room, direct);
                }
            }
            tail_ = Tail::None;
            held_ = false;
            if (demux_->linkChanges() != seenLinkChanges_) {
                noteLinkEnd(demux_->previousLinkEnded());
                ++linkIndex_;
                const int ret = startLink();
                if (ret < 0) {
                    return ret;
                }
                // A new link starts a fresh decoder: a true history again.
                history_ = true;
                linkOrigin_ = position_ - skip_;
            }
        }
        const DemuxedPacket& p = packet_;
        const OpusHead& h = demux_->head();
        int64_t rel = 0;
        const bool timed = detail::granposDiff(&rel, p.start, base_) == 0;
        if (!timed) {
            rel = cursor_;
        }
        if (int64_t g = 0; p.granule != -1 && detail::granposDiff(&g, p.granule, base_) == 0) {
            granuleEnd_ = frameAt(g);
        }
        if (!held_ && p.conceal > 0 && timed && placedLoosely()) {
            return replaceExactly();
        }
        if (!held_ && p.conceal > 0 && timed) {
            // The hole before the packet first: it is decoded after them.
            concealAt_ = frameAt(rel - p.conceal);
            concealLeft_ = frameAt(rel) - concealAt_;
            concealDone_ = 0;
            noteHole(concealAt_, concealAt_ + concealLeft_);
            if (concealLeft_ > 0) {
                held_ = true;
                return concealPiece(dst, room, direct);
            }
        }
        held_ = false;
        if (p.kept - p.overlap <= 0 || (linkEnd() >= 0 && frameAt(rel + p.overlap) >= linkEnd())) {
            // Wholly where the link already gave audio (after a hole), or
            // past the link's end: nothing of it is given, and it is not
            // decoded.
            cursor_ = std::max(cursor_, rel + p.kept);
            return 1;
        }
        const int n = h.channel_count;
        if (h.stream_count != 1 || p.bytes < 1 || packetMode(p.data[0]) != PacketMode::Celt) {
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
        cursor_ = std::max(cursor_, rel + p.kept);
        // The packet's frames on the link's timeline: [j0, j0 + frames), of
        // which those from its overlap on and up to its kept end are given.
        const int64_t j0 = frameAt(rel);
        int64_t last = j0 + frames;
        if (p.kept < p.duration) {
            // An end-trimmed packet: the link ends at its granule position.
            int64_t end = rel + p.kept;
            if (detail::granposDiff(&end, p.granule, base_) < 0) {
                end = rel + p.kept;
            }
            trimEnd_ = frameAt(end);
            last = std::min(last, std::max(frameAt(rel + p.overlap), trimEnd_));
        }
        return give(pcm, j0, static_cast<int>(last - j0), frameAt(rel + p.overlap), dst, room, direct, inPlace);
    }

    // A checkpoint of the decode so far, between two pages (pend_ is empty
    // whenever decodePacket runs).
    void takeCheckpoint() {
        const int64_t frames = position_ - skip_ - linkOrigin_;
        const bool known = static_cast<std::size_t>(linkIndex_) < links_.size() &&
                           links_[static_cast<std::size_t>(linkIndex_)].offset == demux_->linkOffset();
        if (known && checkpoints_.due(linkIndex_, frames)) {
            checkpoints_.add(linkIndex_, frames, demux_->mark(), dec_.state(), dec_.stateSize());
        }
    }

    std::unique_ptr<TrackDemuxer> demux_;
    OggOpusDemuxer* ogg_ = nullptr;  // demux_, when open() opens it (the Ogg constructor)
    bool cutEnd_ = false;
    std::vector<LinkInfo> linkFacts_;
    LinkDecoder dec_;
    int32_t rate_;
    int k_;
    GainMode gain_;
    ChannelMode mode_;
    bool seekable_ = false;
    bool ended_ = false;
    int channels_ = 0;
    int firstChannels_ = 0;
    int64_t frames_ = -1;
    int64_t size_ = -1;
    int64_t bitrate_ = -1;
    uint64_t hiddenState_ = 0;
    int64_t position_ = 0;
    std::vector<RateLink> links_;
    int linkIndex_ = 0;
    int seenLinkChanges_ = 0;
    int64_t base_ = 0;
    int64_t s_ = 0;
    int64_t dropUntil_ = 0;
    std::vector<float> pcm_;
    std::vector<float> pend_;
    int pendPos_ = 0;
    int pendEnd_ = 0;
    int pendingCode_ = 0;
    StateWatch* watch_ = nullptr;
    std::vector<unsigned char> mark_;
    // The timeline of the link (see decodePacket): the packet held back
    // while the hole before it is concealed, the concealment under way (from
    // link frame concealAt_, concealLeft_ frames still to give, concealDone_
    // given), the end of what the link gave (48 kHz from its start), the end
    // an end-trimmed packet set (-1: none), and the damage met.
    DemuxedPacket packet_;
    bool held_ = false;
    int64_t concealAt_ = 0;
    int64_t concealLeft_ = 0;
    int64_t concealDone_ = 0;
    int64_t cursor_ = 0;
    int64_t trimEnd_ = -1;
    bool linkEndNoted_ = false;
    // The concealment of a link's end (concealLinkEnd): set up once for each
    // placement; what follows it, the stream's end or the next link's first
    // packet (held_), waits in tail_.
    enum class Tail { None, StreamEnd, NextLink };
    Tail tail_ = Tail::None;
    bool endConcealed_ = false;
    int64_t timelineEnd_ = 0;  // link frames: the end of the packets and concealment placed so far
    int64_t granuleEnd_ = -1;  // link frames: where the last granule position met puts its page's end
    // The link startLink entered: its first page's offset and its channels,
    // which stand until the next startLink (the demuxer's head() moves on to
    // the next link first, while the end of this one may still be given).
    int64_t linkOffset_ = -1;
    int linkChannels_ = 0;
    DamageLog damage_;
    // Checkpoints (seekExact): taken only while history_ says the decoder has
    // decoded every packet of its link from the link's start (or from a
    // checkpoint of such a decode). linkOrigin_ is the frame the link's
    // first frame counts as; skip_ the frames seekExact still drops.
    bool keep_ = false;
    bool history_ = false;
    int64_t linkOrigin_ = 0;
    int64_t skip_ = 0;
    CheckpointStore checkpoints_{kCheckpointSeconds * rate_, kCheckpointBudget};

public:
    // Checkpoints about every this many seconds of a link, in at most
    // kCheckpointBudget bytes of decoder state per decoder.
    static constexpr int64_t kCheckpointSeconds = 2;
    // The concealment of a hole is libopus's for this long, silence after.
    static constexpr int64_t kPlcSeconds = 2;
    static constexpr std::size_t kCheckpointBudget = std::size_t{32} << 20;
};

}  // namespace tavro

#endif  // TAVRO_DECODE_NATIVE_RATE_HPP
