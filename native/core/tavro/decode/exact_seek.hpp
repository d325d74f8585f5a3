// Exact seeks at 48 kHz beside opusfile: OpusReader decodes with opusfile,
// whose decoder state cannot be saved, so its exact crops are decoded by the
// demuxer path at 48 kHz (NativeRateDecoder, which gives op_read_float's
// frames bit for bit: tests/core holds it to that) over a second view of the
// same source, with checkpoints (checkpoint.hpp).
//
// Checkpoints of opusfile's own forward decode: while opusfile decodes the
// stream from its start, a demuxer of ours follows it packet by packet (it
// reads the pages again, but decodes nothing) and must hand out the very
// packets opusfile decodes, byte for byte, or it stops. Between two pages, the
// plain decoder under opusfile (plain_decoder.hpp) holds the state of a decode
// from the start of the link, and the follower holds the demuxer state of
// that same decode: together a checkpoint, as the demuxer path takes of its
// own decodes. Links opusfile decodes with its own multistream decoder get
// none from this pass (their state is out of reach), only from the demuxer
// path's own decodes.
#ifndef TAVRO_DECODE_EXACT_SEEK_HPP
#define TAVRO_DECODE_EXACT_SEEK_HPP

#include <ogg/ogg.h>
#include <opusfile.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "tavro/decode/checkpoint.hpp"
#include "tavro/decode/native_rate.hpp"
#include "tavro/container/ogg.hpp"
#include "tavro/decode/plain_decoder.hpp"

namespace tavro {

// Not copyable; one thread at a time. Ownership: the callbacks and stream are
// borrowed (a seekable source's) and must outlive the object.
class ExactSeeker {
public:
    // gain, channels: as for NativeRateDecoder, the same as the opusfile
    // reader's.
    ExactSeeker(const OpusFileCallbacks* cb, void* stream, GainMode gain, ChannelMode channels) noexcept
        : followView_(cb, stream), view_(cb, stream), gain_(gain), mode_(channels) {}

    ExactSeeker(const ExactSeeker&) = delete;
    ExactSeeker& operator=(const ExactSeeker&) = delete;

    // Keeps checkpoints from now on (or stops and frees them). Following
    // opusfile's decode starts only before opusfile decoded its first packet.
    // Throws std::bad_alloc.
    void keepCheckpoints(bool on) {
        keep_ = on;
        if (!on) {
            follower_.reset();
            store_.clear();
        } else if (!sawPacket_ && !follower_) {
            follower_ = std::make_unique<OggOpusDemuxer>(followView_.callbacks(), followView_.stream());
            seenChanges_ = 0;
            if (follower_->open() != 0) {
                follower_.reset();
            } else {
                seenChanges_ = follower_->linkChanges();
            }
        }
        if (native_) {
            native_->keepCheckpoints(on);
        }
    }

    // Before opusfile decodes a packet of link li: position is the frames
    // the reader has given, every frame of the packets before included;
    // plain the plain decoder as the packet before left it.
    void beforePacket(const ogg_packet* op, int li, int64_t position, const LinkDecoder& plain) {
        sawPacket_ = true;
        if (!follower_) {
            return;
        }
        bool newLink = false;
        if (li != link_) {
            if (li < link_) {
                follower_.reset();
                return;
            }
            newLink = link_ >= 0;
            const int skipped = li - std::max(link_, 0);
            link_ = li;
            origin_ = position;
            lastPlain_ = false;
            expectChanges_ = skipped;
        } else if (lastPlain_ && follower_->atPageEnd() && store_.due(li, position - origin_)) {
            store_.add(li, position - origin_, follower_->mark(), plain.state(), plain.stateSize());
        }
        DemuxedPacket p;
        int ret;
        do {
            ret = follower_->next(&p);
        } while (ret == OP_HOLE);
        const int changes = follower_->linkChanges() - seenChanges_;
        seenChanges_ = follower_->linkChanges();
        if (ret != 1 || p.bytes != op->bytes || std::memcmp(p.data, op->packet, static_cast<std::size_t>(p.bytes)) != 0 ||
            changes != (newLink ? expectChanges_ : 0)) {
            follower_.reset();
        }
    }

    // After it: plainDecoded tells whether the plain decoder decoded it
    // (opusfile's own decoder did otherwise); failed, whether decoding failed.
    void afterPacket(bool plainDecoded, bool failed) noexcept {
        lastPlain_ = plainDecoded;
        if (failed) {
            follower_.reset();
        }
    }

    // opusfile moved: its decode is no longer one from the start.
    void opusfileSeeked() noexcept {
        follower_.reset();
        sawPacket_ = true;
        active_ = false;
    }

    std::size_t checkpointCount() const noexcept { return native_ ? native_->checkpointCount() : store_.size(); }

    // Whether reads come from here (after a successful seekExact) rather
    // than from opusfile.
    bool active() const noexcept { return active_; }
    void leave() noexcept { active_ = false; }

    // Whether a checkpoint is kept at or before frame `into` (frames from the
    // start of link `link`), from which seekExact would go on. Throws nothing.
    bool hasCheckpointBefore(int link, int64_t into) const noexcept {
        const CheckpointStore& s = native_ ? native_->checkpoints() : store_;
        return s.before(link, into) != nullptr;
    }

    // NativeRateDecoder::seekExact at 48 kHz; the decoder is opened at the
    // first call (reading the link layout, as opusfile's open does).
    // Returns 0, its codes, or NativeRateDecoder::open's codes.
    int seekExact(int64_t frame) {
        follower_.reset();
        sawPacket_ = true;
        active_ = false;
        if (!native_) {
            auto d = std::make_unique<NativeRateDecoder>(view_.callbacks(), view_.stream(), kOpusRate, gain_, mode_);
            // Beside opusfile, whose layout openReader's walk found whole.
            d->oggDemuxer()->layoutIsOpusfiles();
            const int ret = d->open();
            if (ret < 0) {
                return ret;
            }
            d->keepCheckpoints(keep_);
            if (keep_) {
                d->checkpoints() = std::move(store_);
            }
            native_ = std::move(d);
        }
        const int ret = native_->seekExact(frame);
        active_ = ret == 0;
        return ret;
    }

    // NativeRateDecoder::read, after a successful seekExact.
    int read(float* out, int maxFrames) { return native_->read(out, maxFrames); }
    // The damage the demuxer path met (Reader::takeDamage). Throws nothing.
    std::vector<Damage> takeDamage() noexcept { return native_ ? native_->takeDamage() : std::vector<Damage>{}; }

private:
    StreamView followView_;
    StreamView view_;
    GainMode gain_;
    ChannelMode mode_;
    bool keep_ = false;
    bool sawPacket_ = false;
    bool active_ = false;
    std::unique_ptr<OggOpusDemuxer> follower_;
    int seenChanges_ = 0;
    int link_ = -1;
    int expectChanges_ = 0;
    int64_t origin_ = 0;
    bool lastPlain_ = false;
    CheckpointStore store_{NativeRateDecoder::kCheckpointSeconds * kOpusRate, NativeRateDecoder::kCheckpointBudget};
    std::unique_ptr<NativeRateDecoder> native_;
};

}  // namespace tavro

#endif  // TAVRO_DECODE_EXACT_SEEK_HPP
