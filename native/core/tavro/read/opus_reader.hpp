// OpusReader: the Reader over opusfile at 48 kHz, for any Source.
#ifndef TAVRO_READ_OPUS_READER_HPP
#define TAVRO_READ_OPUS_READER_HPP

#include <opusfile.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavro/decode/exact_seek.hpp"
#include "tavro/read/handle.hpp"
#include "tavro/limits.hpp"
#include "tavro/container/ogg.hpp"
#include "tavro/decode/plain_decoder.hpp"
#include "tavro/reader.hpp"
#include "tavro/read/reader_base.hpp"
#include "tavro/source/sources.hpp"

namespace tavro {

class OpusReader final : public ReaderBase {
public:
    // Opens source (taking it over) with opusfile, which reads the headers
    // and, when the source can seek, the last page of every link. display as
    // for ReaderBase. Prefer openReader (open_reader.hpp), which chooses the
    // reader for an output rate.
    //
    // Throws FormatError "Could not open <display> as Ogg Opus: <sentence>"
    // when opusfile rejects the stream, SourceError "Could not read
    // <display>: <sentence>" when the source failed (OP_EREAD, OP_EFAULT),
    // std::bad_alloc.
    //
    // sniffed: the source's first bytes already read from it (openReader's
    // look at them; the source stands after them), opusfile's initial
    // buffer.
    OpusReader(std::unique_ptr<Source> source, std::string display, GainMode gain, ChannelMode channels,
               const SniffedBytes& sniffed = SniffedBytes{})
        : ReaderBase(std::move(source), std::move(display), sniffed), gain_(gain), mode_(channels) {
        int err = 0;
        of_.reset(op_open_callbacks(stream(), callbacks(), sniffed.data, sniffed.size, &err));
        if (err != 0 || !of_) {
            of_.reset();
            openFailed(err == 0 ? OP_EFAULT : err);
        }
        seekable_ = op_seekable(of_.get()) != 0;
        hook_.attach(of_.get());
        op_set_decode_callback(of_.get(), &OpusReader::watchPacket, this);
        op_set_gain_offset(of_.get(), opusGainType(gain), 0);
        hook_.resync();

        const int first = op_channel_count(of_.get(), 0);
        maxLinkChannels_ = first;
        if (seekable_) {
            const int links = op_link_count(of_.get());
            int64_t start = 0;
            bool mixed = false;
            for (int li = 0; li < links; ++li) {
                const int ch = op_channel_count(of_.get(), li);
                if (mode_ == ChannelMode::AsStored && ch != first && !mixed) {
                    setMixedLink(li, ch);
                    mixed = true;
                }
                maxLinkChannels_ = std::max(maxLinkChannels_, ch);
                linkStarts_.push_back(start);
                start += op_pcm_total(of_.get(), li);
                linkEnds_.push_back(start);
            }
            frames_ = op_pcm_total(of_.get(), -1);
        }
        channels_ = outputChannels(mode_, first);
        fillInfo();
        if (seekable_) {
            exact_ = std::make_unique<ExactSeeker>(callbacks(), stream(), gain, mode_);
            checkStreamEnd(info_.size);
            findCutLinks();
        }
    }

    ~OpusReader() override {  // before the source they read
        of_.reset();
        exact_.reset();
    }

    int channels() const noexcept override { return channels_; }
    int32_t rate() const noexcept override { return kOpusRate; }
    int64_t frames() const noexcept override { return frames_; }
    bool seekable() const noexcept override { return seekable_; }
    int64_t position() const noexcept override { return lastSeekFailed() ? -1 : position_; }
    uint64_t hiddenStatePackets() const noexcept override { return hiddenState_; }

    // Throws as the constructor does; std::logic_error when !canReopen().
    std::unique_ptr<Reader> reopen() const override {
        std::unique_ptr<Source> again = reopenSource();
        if (!again) {
            return Reader::reopen();
        }
        return std::make_unique<OpusReader>(std::move(again), display(), gain_, mode_);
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

    void keepCheckpoints(bool on) noexcept override {
        if (exact_) {
            try {
                exact_->keepCheckpoints(on);
            } catch (const std::bad_alloc&) {
                exact_->keepCheckpoints(false);
            }
        }
    }

    std::size_t checkpointCount() const noexcept override { return exact_ ? exact_->checkpointCount() : 0; }


private:
    // Throws DecodeError (OP_EBADLINK and the other codes of op_pcm_seek,
    // where the demuxer path cannot place the reader either) naming the
    // frame sought, SourceError for a failed source.
    void seekStream(int64_t frame) override {
        if (exact_) {
            exact_->opusfileSeeked();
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
        lastGp_ = -1;
        // Placed by positions, but at a link's start, where a whole decode
        // starts that link too.
        placedLoosely_ = !std::binary_search(linkStarts_.begin(), linkStarts_.end(), frame);
        leaveAfter_ = false;
        position_ = frame;
        if (ret < 0 && exact_ && ret != OP_EREAD && ret != OP_EFAULT) {
            // opusfile's bisection lost its way in a damaged stream (a hole,
            // positions that go back) where a whole decode does not: the
            // demuxer path places the reader on the timeline instead, from
            // the link's start or a checkpoint.
            leaveOpusfile();
            return;
        }
        if (ret < 0) {
            seekFailed(ret, frame);
        }
    }

    // Exact placement. With no checkpoint before frame in its link, opusfile
    // itself decodes from the link's start and drops what precedes frame:
    // the very path of a whole decode, which resets its decoder at every
    // link's start, so the frames are the whole decode's by construction.
    // From a checkpoint (see exact_seek.hpp) the demuxer path at 48 kHz goes
    // on, and reads come from it until the next seek. Throws as seekStream
    // does.
    void seekExactStream(int64_t frame) override {
        const auto next = std::upper_bound(linkStarts_.begin(), linkStarts_.end(), frame);
        const int link = next == linkStarts_.begin() ? 0 : static_cast<int>(next - linkStarts_.begin()) - 1;
        if (!exact_ || !exact_->hasCheckpointBefore(link, frame - linkStart(frame))) {
            ReaderBase::seekExactStream(frame);
            return;
        }
        const int ret = exact_->seekExact(frame);
        atEnd_ = false;
        pendingPos_ = pendingEnd_ = 0;
        position_ = frame;
        if (ret < 0) {
            seekFailed(ret, frame);
        }
    }

    // Throws DecodeError "Could not decode <display> at <s> s: <sentence>",
    // SourceError when the source failed, FormatError naming the link when
    // channels are kept as stored and a link of an unseekable chain has
    // another channel count.
    int64_t readStream(float* out, int64_t maxFrames) override {
        if (atEnd_) {
            return 0;
        }
        const int64_t from = position_;
        const int64_t done = readOn(out, maxFrames);
        noteCutLinks(from);
        return done;
    }

    // readStream's reading, from opusfile or the demuxer path.
    int64_t readOn(float* out, int64_t maxFrames) {
        int64_t done = 0;
        while (done < maxFrames) {
            if (exact_ && exact_->active()) {
                return done + readExact(out + done * channels_, maxFrames - done);
            }
            int64_t got;
            const int64_t at = position_;
            if (mode_ == ChannelMode::Mono) {
                got = readMono(out + done, maxFrames - done);
                if (got == kLeave) {
                    leaveOpusfile();
                    continue;
                }
            } else {
                const int64_t room = std::min<int64_t>(maxFrames - done, (INT_MAX / channels_));
                const int size = static_cast<int>(room * channels_);
                int li = -1;
                const int ret = opusfileRead(out + done * channels_, size, mode_ == ChannelMode::Stereo, &li);
                if (ret == kLeave) {
                    leaveOpusfile();
                    continue;
                }
                if (ret == OP_HOLE) {
                    continue;
                }
                if (ret < 0) {
                    fail(ret, position_);
                }
                if (mode_ == ChannelMode::AsStored && ret > 0 && op_channel_count(of_.get(), li) != channels_) {
                    throw mixedLinks(op_current_link(of_.get()), op_channel_count(of_.get(), li));
                }
                got = ret;
                // Fewer frames than asked: opusfile holds none back.
                drained_ = ret < room;
            }
            if (hook_.decoder().triggers() != seenTriggers_) {
                // (Counted since the last look: a read that gave nothing
                // holds no frame of its own.)
                seenTriggers_ = hook_.decoder().triggers();
                if (watch_ != nullptr) {
                    watch_->trigger(at);
                }
            }
            if (got == 0) {
                break;
            }
            done += got;
            position_ += got;
            if (watch_ != nullptr && drained_ && pendingPos_ == pendingEnd_ && !leaveAfter_) {
                reportState();
            }
            if (leaveAfter_ && pendingPos_ == pendingEnd_) {
                leaveOpusfile();
            }
        }
        return done;
    }

    // opusfileRead's answer when what opusfile would give from here is not
    // the stream's timeline (see "The timeline" in container/ogg.hpp).
    static constexpr int kLeave = INT_MIN;

    // One read from opusfile (op_read_float, or op_read_float_stereo), which
    // gives the frames of one packet at most. Where opusfile and the timeline
    // part, which they do only on damaged streams (at a hole, where opusfile
    // drops 80 ms after it and conceals nothing; past a link's end, where a
    // last granule position is short of the packets; before it, where the
    // packets end short of it; after a seek, at a packet whose position
    // disagrees with the packets before it), a seekable reader
    // returns kLeave and the demuxer path (leaveOpusfile) decodes on from
    // there. Frames up to a link's end are given first, leaveAfter_ then
    // set. Returns what opusfile returns otherwise.
    int opusfileRead(float* buf, int size, bool stereo, int* li) {
        const uint64_t mistimed = mistimed_;
        const int ret = stereo ? op_read_float_stereo(of_.get(), buf, size) : op_read_float(of_.get(), buf, size, li);
        if (!exact_) {
            return ret;
        }
        if (ret == OP_HOLE || (ret > 0 && placedLoosely_ && mistimed_ != mistimed)) {
            // (A packet opusfile placed by its position after a seek, where
            // a whole decode places it after the packets before it.)
            return kLeave;
        }
        if (ret == 0 && frames_ >= 0 && OggOpusDemuxer::concealsShortEnd(frames_ - position_)) {
            return kLeave;  // the last link's packets end short of its length
        }
        if (ret > 0) {
            const int link = op_current_link(of_.get());
            if (link > 0 && static_cast<std::size_t>(link) < linkStarts_.size() &&
                OggOpusDemuxer::concealsShortEnd(linkStarts_[static_cast<std::size_t>(link)] - position_)) {
                return kLeave;  // the link before ended short of its length
            }
            if (link >= 0 && static_cast<std::size_t>(link) < linkEnds_.size() &&
                position_ + ret > linkEnds_[static_cast<std::size_t>(link)]) {
                const int64_t keep = linkEnds_[static_cast<std::size_t>(link)] - position_;
                if (keep <= 0) {
                    return kLeave;
                }
                leaveAfter_ = true;
                return static_cast<int>(keep);
            }
        }
        return ret;
    }

    // The demuxer path takes the decode over at position_, from the start of
    // its link or a checkpoint of a decode from there (ExactSeeker), as an
    // exact seek would: what it gives is the timeline's by construction.
    // Throws as seekStream does.
    void leaveOpusfile() {
        leaveAfter_ = false;
        pendingPos_ = pendingEnd_ = 0;
        const int ret = exact_->seekExact(position_);
        if (ret < 0) {
            seekFailed(ret, position_);
        }
    }

    // Classifies each packet, then has the plain decoder decode it (or
    // opusfile, for a multistream link). A packet's mode is its TOC
    // byte's (packetMode); a multistream packet would need every stream's
    // TOC parsed, so it counts as hidden state.
    static int watchPacket(void* ctx, OpusMSDecoder* od, void* pcm, const ogg_packet* op, int nsamples,
                           int nchannels, int format, int li) {
        auto* self = static_cast<OpusReader*>(ctx);
        const OpusHead* head = op_head(self->of_.get(), li);
        if (head == nullptr || head->stream_count != 1 || op->bytes < 1 || packetMode(op->packet[0]) != PacketMode::Celt) {
            ++self->hiddenState_;
        }
        // A packet whose granule position disagrees with the packet's before
        // it in its link (but an end-trimmed last one): after a seek,
        // opusfileRead leaves opusfile there.
        int64_t step = 0;
        if (self->lastLink_ == li && self->lastGp_ != -1 && op->granulepos != -1 && !op->e_o_s &&
            (detail::granposDiff(&step, op->granulepos, self->lastGp_) != 0 || step != nsamples)) {
            ++self->mistimed_;
        }
        self->lastGp_ = op->granulepos;
        self->lastLink_ = li;
        if (!self->exact_) {
            return self->hook_.decode(od, pcm, op, nsamples, nchannels, format, li);
        }
        try {
            self->exact_->beforePacket(op, li, self->position_, self->hook_.decoder());
        } catch (const std::bad_alloc&) {
            self->exact_->keepCheckpoints(false);
        }
        const int64_t plain = self->hook_.packets();
        const int ret = self->hook_.decode(od, pcm, op, nsamples, nchannels, format, li);
        self->exact_->afterPacket(ret == 0 && self->hook_.packets() != plain, ret < 0);
        return ret;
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
        watch_->take(position_, mark_.data(), mark_.size(), d.mask().get(), sizeof key);
    }

    std::vector<Damage> takeStreamDamage() noexcept override {
        std::vector<Damage> d = exact_ ? exact_->takeDamage() : std::vector<Damage>{};
        std::vector<Damage> cuts = cutLinks_.take();
        d.insert(d.end(), cuts.begin(), cuts.end());
        return d;
    }

    // The links before the last that end without their end-of-stream page
    // (a cut download with another stream after it), by the last page
    // before the next link's first byte, as checkStreamEnd looks at the
    // stream's end: their ends, in frames, into cutEnds_. The demuxer path
    // knows the same from the pages it reads (its noteLinkEnd). Throws
    // std::bad_alloc only.
    void findCutLinks() {
        int64_t offset = 0;
        for (std::size_t li = 1; li < linkStarts_.size(); ++li) {
            offset += op_raw_total(of_.get(), static_cast<int>(li) - 1);
            if (lastPageEndsStream(callbacks(), stream(), offset) == 0) {
                cutEnds_.push_back(linkStarts_[li]);
            }
        }
    }

    // Notes each cut link end that a read from frame `from` to position_
    // went past or reached. Throws nothing (a note that cannot be kept is
    // lost).
    void noteCutLinks(int64_t from) noexcept {
        for (int64_t end : cutEnds_) {
            if (from < end && end <= position_) {
                try {
                    cutLinks_.note(Damage{end, 0, true, OggOpusDemuxer::kCutEndWords});
                } catch (const std::bad_alloc&) {
                    return;
                }
            }
        }
    }

    // Reads from the demuxer path after seekExact, as readStream does from
    // opusfile.
    int64_t readExact(float* out, int64_t maxFrames) {
        int64_t done = 0;
        while (done < maxFrames) {
            const int want = static_cast<int>(std::min<int64_t>(maxFrames - done, 1 << 20));
            const int got = exact_->read(out + done * channels_, want);
            if (got == OP_HOLE) {
                continue;
            }
            if (got < 0) {
                fail(got, position_);
            }
            if (got == 0) {
                break;
            }
            done += got;
            position_ += got;
        }
        return done;
    }

    // The mean of all channels, through a scratch buffer; frames decoded
    // beyond maxFrames wait in it for the next call.
    int64_t readMono(float* out, int64_t maxFrames) {
        if (pendingPos_ == pendingEnd_) {
            const int ch = std::max(op_channel_count(of_.get(), -1), maxLinkChannels_);
            const std::size_t need = static_cast<std::size_t>(kMaxPacketFrames) * std::max(ch, 8);
            if (scratch_.size() < need) {
                scratch_.resize(need);
            }
            int ret;
            int li = -1;
            do {
                ret = opusfileRead(scratch_.data(), static_cast<int>(scratch_.size()), false, &li);
            } while (ret == OP_HOLE);
            if (ret == kLeave) {
                return kLeave;
            }
            if (ret < 0) {
                fail(ret, position_);
            }
            if (ret == 0) {
                return 0;
            }
            const int n = op_channel_count(of_.get(), li);
            drained_ = static_cast<std::size_t>(ret) < scratch_.size() / static_cast<std::size_t>(n);
            meanOfChannels(scratch_.data(), n, ret, scratch_.data());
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
            i.linkInfo = describeLinks(of_.get());
        }
        if (const OpusTags* t = op_tags(of_.get(), 0)) {
            i.setTags(*t);
        }
        if (!seekable_) {
            LinkInfo first;
            static_cast<HeaderInfo&>(first) = i;
            i.linkInfo.push_back(std::move(first));
        }
        const std::vector<unsigned char>& h = head().head();
        i.streams = firstLinkStreams();
        i.startGranule = startGranule(h);
        if (i.startGranule == -1) {
            // Headers longer than the bytes kept (a large picture): read
            // them again from a second source, where there is one. Failing
            // that, the start stays unknown; the stream itself opened.
            try {
                if (std::unique_ptr<Source> again = reopenSource()) {
                    OggOpusDemuxer d(again->callbacks(), again->stream());
                    i.startGranule = d.open() == 0 ? d.linkPcmStart() : -1;
                }
            } catch (const SourceError&) {
                i.startGranule = -1;
            }
        }
    }

    // The first link's start granule from the stream's first bytes, -1 when
    // they do not hold its first audio page: the demuxer's own rule.
    static int64_t startGranule(const std::vector<unsigned char>& h) {
        if (h.empty()) {
            return -1;
        }
        MemorySource bytes(h.data(), h.size());
        OggOpusDemuxer d(bytes.callbacks(), bytes.stream());
        return d.open() == 0 ? d.linkPcmStart() : -1;
    }

    PlainDecodeHook hook_;  // outlives the handle whose reads call it
    OpusFileHandle of_;
    std::unique_ptr<ExactSeeker> exact_;  // seekable sources; freed before the source
    GainMode gain_;
    ChannelMode mode_;
    int channels_ = 0;
    int maxLinkChannels_ = 0;
    bool seekable_ = false;
    bool atEnd_ = false;
    int64_t frames_ = -1;
    int64_t position_ = 0;
    std::vector<int64_t> linkStarts_;
    std::vector<int64_t> linkEnds_;
    std::vector<int64_t> cutEnds_;  // findCutLinks
    DamageLog cutLinks_;            // noteCutLinks
    bool leaveAfter_ = false;  // opusfileRead gave frames up to a link's end: leave after them
    std::vector<float> scratch_;
    int64_t pendingPos_ = 0;
    int64_t pendingEnd_ = 0;
    uint64_t hiddenState_ = 0;
    // The granule position and link of the last packet opusfile decoded
    // (-1: none since the last seek), and the packets it misplaced.
    int64_t lastGp_ = -1;
    int lastLink_ = -1;
    uint64_t mistimed_ = 0;
    bool placedLoosely_ = false;  // opusfile's last seek placed it in mid-link
    StateWatch* watch_ = nullptr;
    uint64_t seenTriggers_ = 0;  // hook_.decoder().triggers() when last looked at
    bool drained_ = false;  // the last opusfile read left no decoded frame in its buffer
    std::vector<unsigned char> mark_;
};

}  // namespace tavro

#endif  // TAVRO_READ_OPUS_READER_HPP
