// An Ogg Opus demuxer over libogg that times every audio packet exactly as
// opusfile does: the headers of each link, its starting granule position,
// pre-skip, end trimming from the last granule position, holes, chained
// links, packets with bad TOC bytes, granule positions that jump around.
//
// It hands out packets, not samples, so a decoder at any rate can follow it:
// for each packet it says which part of the packet's 48 kHz span opusfile
// would keep. Decoding the packets at 48 kHz and keeping those parts gives
// op_read_float's output bit for bit (a test holds it to that).
//
// The source is read through opusfile's callback pair (OpusFileCallbacks and
// its stream pointer), so files, memory, file-likes and URLs all serve.
#ifndef TAVRO_OGGDEMUX_HPP
#define TAVRO_OGGDEMUX_HPP

#include <ogg/ogg.h>
#include <opus.h>
#include <opusfile.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

namespace tavro {

namespace detail {

// The granule position arithmetic of opusfile: -1 is "unset", and positions
// past INT64_MAX wrap to negative values that still order above the
// positive ones. Each returns 0, or OP_EINVAL when the result would wrap past
// -1 (or not fit in 64 bits, for diff); the output is then untouched.
inline int granposAdd(int64_t* dst, int64_t src, int32_t delta) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    if (delta > 0) {
        if (src < 0 && src >= -1 - delta) {
            return OP_EINVAL;
        }
        if (src > kMax - delta) {
            delta -= static_cast<int32_t>(kMax - src) + 1;
            src = kMin;
        }
    } else if (delta < 0) {
        if (src >= 0 && src < -static_cast<int64_t>(delta)) {
            return OP_EINVAL;
        }
        if (src < kMin - delta) {
            delta += static_cast<int32_t>(src - kMin) + 1;
            src = kMax;
        }
    }
    *dst = src + delta;
    return 0;
}

inline int granposDiff(int64_t* delta, int64_t a, int64_t b) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    const bool an = a < 0;
    const bool bn = b < 0;
    if (an != bn) {
        if (an) {
            const int64_t da = (kMin - a) - 1;
            const int64_t db = kMax - b;
            if (kMax + da < db) {
                return OP_EINVAL;
            }
            *delta = db - da;
        } else {
            const int64_t da = a + kMin;
            const int64_t db = kMin - b;
            if (da < kMin - db) {
                return OP_EINVAL;
            }
            *delta = da + db;
        }
    } else {
        *delta = a - b;
    }
    return 0;
}

inline int granposCmp(int64_t a, int64_t b) {
    if (a < 0) {
        if (b >= 0) {
            return 1;
        }
    } else if (b < 0) {
        return -1;
    }
    return (a > b) - (b > a);
}

// Samples at 48 kHz in a packet, or OP_EBADPACKET for a bad TOC sequence or
// more than 120 ms.
inline int packetDuration(const unsigned char* data, long bytes) {
    if (bytes <= 0 || bytes > std::numeric_limits<int32_t>::max()) {
        return OP_EBADPACKET;
    }
    const int frames = opus_packet_get_nb_frames(data, static_cast<int32_t>(bytes));
    if (frames < 0) {
        return OP_EBADPACKET;
    }
    const int samples = frames * opus_packet_get_samples_per_frame(data, 48000);
    return samples > 5760 ? OP_EBADPACKET : samples;
}

// OpusTags owned: cleared on every way out.
struct OwnedTags {
    OpusTags tags;
    OwnedTags() noexcept { opus_tags_init(&tags); }
    OwnedTags(const OwnedTags&) = delete;
    OwnedTags& operator=(const OwnedTags&) = delete;
    ~OwnedTags() { opus_tags_clear(&tags); }
    void reset() noexcept {
        opus_tags_clear(&tags);
        opus_tags_init(&tags);
    }
};

}  // namespace detail

// One audio packet as the demuxer hands it out. Positions are granule
// positions (48 kHz). The packet's samples span [start, start + duration);
// opusfile would keep [start + discard, start + kept) of them, discard <= kept.
struct DemuxedPacket {
    const unsigned char* data = nullptr;
    int32_t bytes = 0;
    int64_t start = 0;
    int duration = 0;
    int kept = 0;
    int discard = 0;
};

// Reads one Ogg Opus stream, link after link. Not copyable; one thread.
//
// Ownership: the callbacks and stream are borrowed and must outlive the
// demuxer; nothing is closed. Packet data handed out stays valid until the
// next call of next() or any seek.
class OggOpusDemuxer {
public:
    OggOpusDemuxer(const OpusFileCallbacks* cb, void* stream) : cb_(cb), stream_(stream) {
        ogg_sync_init(&oy_);
        ogg_stream_init(&os_, -1);
    }
    OggOpusDemuxer(const OggOpusDemuxer&) = delete;
    OggOpusDemuxer& operator=(const OggOpusDemuxer&) = delete;
    ~OggOpusDemuxer() {
        ogg_stream_clear(&os_);
        ogg_sync_clear(&oy_);
    }

    // Reads the headers of the first link and its first audio page, from the
    // source's current position (which counts as byte 0).
    // Returns 0, or what opusfile's open would: OP_ENOTFORMAT (no Ogg Opus
    // stream), OP_EBADHEADER, OP_EVERSION, OP_EIMPL (a channel mapping
    // family opusfile does not take), OP_EBADTIMESTAMP, OP_EREAD (the source
    // failed), OP_EFAULT (out of memory).
    int open() {
        ogg_page og;
        if (nextPage(&og) < 0) {
            return OP_ENOTFORMAT;
        }
        return startLink(&og, true);
    }

    // The next audio packet. Returns 1 with *p filled, 0 at the end of the
    // stream, OP_HOLE once for each gap in the page sequence (the packets after
    // it follow on the next call), or a failure code: OP_EREAD, OP_EFAULT,
    // OP_EBADHEADER / OP_ENOTFORMAT / OP_EBADTIMESTAMP for a bad later link.
    // linkChanges() grows by one whenever the packet is the first of a new
    // link; head() and tags() then describe that link.
    int next(DemuxedPacket* p) {
        for (;;) {
            if (opPos_ < opCount_) {
                ogg_packet* pop = &ops_[opPos_++];
                if (skipping_) {
                    if (detail::granposCmp(pop->granulepos, skipThrough_) <= 0) {
                        const int passed = detail::packetDuration(pop->packet, pop->bytes);
                        discard_ -= discard_ < passed ? discard_ : passed;
                        prevPacketGp_ = pop->granulepos;
                        continue;
                    }
                    skipping_ = false;
                }
                const int duration = detail::packetDuration(pop->packet, pop->bytes);
                int trimmed = duration;
                if (pop->e_o_s) {
                    int64_t diff = 0;
                    if (detail::granposCmp(pop->granulepos, prevPacketGp_) <= 0) {
                        trimmed = 0;
                    } else if (detail::granposDiff(&diff, pop->granulepos, prevPacketGp_) == 0) {
                        trimmed = static_cast<int>(diff < trimmed ? diff : trimmed);
                    }
                }
                p->data = pop->packet;
                p->bytes = static_cast<int32_t>(pop->bytes);
                p->start = prevPacketGp_;
                p->duration = duration;
                p->kept = trimmed;
                p->discard = discard_ < trimmed ? discard_ : trimmed;
                discard_ -= p->discard;
                prevPacketGp_ = pop->granulepos;
                return 1;
            }
            const int ret = fetchPage();
            if (ret == kEnd) {
                return 0;
            }
            if (ret < 0) {
                return ret;
            }
        }
    }

    const OpusHead& head() const noexcept { return head_; }
    const OpusTags& tags() const noexcept { return tags_.tags; }
    // Granule position of the first sample of the current link.
    int64_t linkPcmStart() const noexcept { return pcmStart_; }
    uint32_t serial() const noexcept { return static_cast<uint32_t>(os_.serialno); }
    int linkChanges() const noexcept { return linkChanges_; }
    // Byte offset of the current link's first page from where open() began.
    int64_t linkOffset() const noexcept { return linkOffset_; }

    // Where the demuxer stands between packets, as numbers: the offset after
    // the last page read, the granule position of the last packet, the
    // frames still to discard, the next packet of the page and the page's
    // count, and whether packets are being passed over after a seek. Two
    // demuxers of one source with equal places hand out the same packets.
    struct Place {
        int64_t offset;
        int64_t prevPacketGp;
        int64_t linkOffset;
        int32_t discard;
        int32_t opPos;
        int32_t opCount;
        int32_t skipping;
    };
    Place place() const noexcept {
        return Place{offset_, prevPacketGp_, linkOffset_, discard_, opPos_, opCount_, skipping_ ? 1 : 0};
    }

    // Starts the link whose first page is at byte offset (as linkOffset()
    // reported, or as opusfile's op_raw_total adds up) afresh, as a decode
    // from there would. Returns 0 or the codes of open(), OP_EREAD when the
    // source cannot seek.
    int restartLinkAt(int64_t offset) {
        const SmallReads small(this);
        const int ret = seekRaw(offset);
        if (ret < 0) {
            return ret;
        }
        ogg_page og;
        if (nextPage(&og) < 0 || !ogg_page_bos(&og)) {
            return OP_EBADLINK;
        }
        return startLink(&og, false);
    }

    // Positions the current link (started by restartLinkAt) after the last
    // page whose granule position is below target, of the pages after the
    // link's first audio page, or at the link's start when there is none; the
    // packets from there that end at or before target are then passed over
    // undecoded, as opusfile's op_pcm_seek passes them over, so the next
    // packet is the first one ending after target. end is the byte offset
    // where the link ends (the next link's first page, or the size of the
    // source). Granule tracking goes on from the page's position and nothing
    // more is discarded (the caller drops what it does not want). Returns 0,
    // or OP_EREAD, OP_EFAULT.
    //
    // The page is found by bisection over the link's bytes, then a forward
    // scan of the last few kilobytes: a seek reads O(log size) small pieces,
    // as opusfile's does, not the link up to the target. Where granule
    // positions grow page after page (as they must) this is the page a scan
    // from the link's start would find.
    int skipPagesBefore(int64_t target, int64_t end) {
        if (detail::granposCmp(target, pcmStart_) <= 0) {
            return 0;
        }
        int64_t bestOffset = -1;
        int64_t bestGp = -1;
        ogg_page og;
        const SmallReads small(this);
        // Invariants: every page of the link that starts before lo (after the
        // first audio page) ends below target, bestOffset is the last of them
        // holding audio, and no page starting in [hi, end) has a granule
        // position below target.
        int64_t lo = offset_;
        int64_t hi = end;
        bool bisected = false;
        while (hi - lo > kScanSpan) {
            bisected = true;
            const int64_t mid = lo + (hi - lo) / 2;
            int64_t ret = seekRaw(mid);
            if (ret < 0) {
                return static_cast<int>(ret);
            }
            bool below = false;
            for (;;) {
                const int64_t at = nextPage(&og);
                if (at < 0) {
                    if (at != kEnd) {
                        return static_cast<int>(at);
                    }
                    break;
                }
                if (at >= hi) {
                    break;
                }
                const int64_t gp = ogg_page_granulepos(&og);
                if (static_cast<uint32_t>(ogg_page_serialno(&og)) != serial() || gp == -1) {
                    continue;
                }
                if (detail::granposCmp(gp, target) < 0) {
                    below = true;
                    if (detail::granposCmp(pcmStart_, gp) < 0) {
                        bestOffset = at;
                        bestGp = gp;
                    }
                    lo = offset_;
                }
                break;
            }
            if (!below) {
                hi = mid;
            }
        }
        if (bisected) {
            const int64_t ret = seekRaw(lo);
            if (ret < 0) {
                return static_cast<int>(ret);
            }
        }
        // Scan forward, remembering the last fitting page; its offset lets the
        // decode restart right after it.
        for (;;) {
            const int64_t at = nextPage(&og);
            if (at < 0) {
                if (at != kEnd) {
                    return static_cast<int>(at);
                }
                break;
            }
            if (static_cast<uint32_t>(ogg_page_serialno(&og)) != serial()) {
                if (ogg_page_bos(&og)) {
                    break;
                }
                continue;
            }
            const int64_t gp = ogg_page_granulepos(&og);
            if (gp == -1) {
                continue;
            }
            if (detail::granposCmp(gp, target) >= 0) {
                break;
            }
            // Header pages carry granule position 0, which may equal the
            // link's start: only a page ending after the start holds audio.
            if (detail::granposCmp(pcmStart_, gp) < 0) {
                bestOffset = at;
                bestGp = gp;
            }
        }
        if (bestOffset < 0) {
            // Nothing before the target: back to the first audio page.
            const int ret = restartLinkAt(linkOffset_);
            if (ret == 0) {
                skipping_ = true;
                skipThrough_ = target;
            }
            return ret;
        }
        int ret = seekRaw(bestOffset);
        if (ret < 0) {
            return ret;
        }
        if (nextPage(&og) < 0) {
            return OP_EBADLINK;
        }
        // The page's packets come before the target; a packet continued onto
        // the next page is kept for it.
        ogg_stream_reset_serialno(&os_, ogg_page_serialno(&og));
        ogg_stream_pagein(&os_, &og);
        ogg_packet op;
        while (ogg_stream_packetout(&os_, &op) != 0) {
        }
        opPos_ = opCount_ = 0;
        prevPacketGp_ = bestGp;
        discard_ = 0;
        afterSeek_ = true;
        skipping_ = true;
        skipThrough_ = target;
        return 0;
    }

private:
    static constexpr int64_t kEnd = -1000;  // end of the source, below every opusfile code
    // Reads as a decode goes, and the smaller ones while looking for a page
    // to seek to, where a bisection step needs one page.
    static constexpr long kReadSize = 16384;
    static constexpr long kProbeSize = 4096;
    // What the bisection leaves to a forward scan.
    static constexpr int64_t kScanSpan = 16384;

    // Small reads for as long as it lives.
    class SmallReads {
    public:
        explicit SmallReads(OggOpusDemuxer* d) noexcept : d_(d), before_(d->readSize_) { d_->readSize_ = kProbeSize; }
        SmallReads(const SmallReads&) = delete;
        SmallReads& operator=(const SmallReads&) = delete;
        ~SmallReads() { d_->readSize_ = before_; }

    private:
        OggOpusDemuxer* d_;
        long before_;
    };

    int64_t seekRaw(int64_t offset) {
        if (cb_->seek == nullptr || (*cb_->seek)(stream_, offset, SEEK_SET) != 0) {
            return OP_EREAD;
        }
        offset_ = offset;
        ogg_sync_reset(&oy_);
        opPos_ = opCount_ = 0;
        return 0;
    }

    // The next page from the source. Returns its byte offset, kEnd at the end
    // of the source, OP_EREAD when a read failed, OP_EFAULT.
    int64_t nextPage(ogg_page* og) {
        for (;;) {
            const long more = ogg_sync_pageseek(&oy_, og);
            if (more < 0) {
                offset_ -= more;
            } else if (more > 0) {
                const int64_t at = offset_;
                offset_ += more;
                return at;
            } else {
                char* buffer = ogg_sync_buffer(&oy_, readSize_);
                if (buffer == nullptr) {
                    return OP_EFAULT;
                }
                const int got = (*cb_->read)(stream_, reinterpret_cast<unsigned char*>(buffer),
                                             static_cast<int>(readSize_));
                if (got < 0) {
                    return OP_EREAD;
                }
                if (got == 0) {
                    return kEnd;
                }
                ogg_sync_wrote(&oy_, got);
            }
        }
    }

    // A new link from its first (BOS) page: headers, then its first audio
    // page. An empty link followed by another is passed over, as opusfile
    // passes it over when it cannot seek.
    int startLink(ogg_page* og, bool first) {
        for (;;) {
            linkOffset_ = offset_ - (og->header_len + og->body_len);
            int ret = fetchHeaders(og);
            if (ret < 0) {
                return ret;
            }
            ret = findInitialPcmOffset(og);
            if (ret < 0) {
                return ret;
            }
            ++linkChanges_;
            if (ret == 0) {
                break;
            }
        }
        (void)first;
        afterSeek_ = false;
        skipping_ = false;
        return 0;
    }

    int fetchHeaders(ogg_page* og) {
        serials_.clear();
        tags_.reset();
        bool found = false;
        while (ogg_page_bos(og)) {
            const uint32_t s = static_cast<uint32_t>(ogg_page_serialno(og));
            for (uint32_t seen : serials_) {
                if (seen == s) {
                    return OP_EBADHEADER;
                }
            }
            serials_.push_back(s);
            if (!found) {
                ogg_stream_reset_serialno(&os_, ogg_page_serialno(og));
                ogg_stream_pagein(&os_, og);
                ogg_packet op;
                if (ogg_stream_packetout(&os_, &op) > 0) {
                    const int ret = opus_head_parse(&head_, op.packet, static_cast<size_t>(op.bytes));
                    if (ret == 0) {
                        found = true;
                    } else if (ret != OP_ENOTFORMAT) {
                        return ret;
                    }
                }
            }
            const int64_t at = nextPage(og);
            if (at < 0) {
                if (at == OP_EFAULT) {
                    return OP_EFAULT;
                }
                return found ? OP_EBADHEADER : OP_ENOTFORMAT;
            }
            if (found && static_cast<uint32_t>(ogg_page_serialno(og)) == serial()) {
                ogg_stream_pagein(&os_, og);
                break;
            }
        }
        if (!found) {
            return OP_ENOTFORMAT;
        }
        for (;;) {
            ogg_packet op;
            const int got = ogg_stream_packetout(&os_, &op);
            if (got == 0) {
                for (;;) {
                    if (nextPage(og) < 0) {
                        return OP_EBADHEADER;
                    }
                    if (static_cast<uint32_t>(ogg_page_serialno(og)) == serial()) {
                        ogg_stream_pagein(&os_, og);
                        break;
                    }
                    if (ogg_page_bos(og)) {
                        return OP_EBADHEADER;
                    }
                }
                continue;
            }
            if (got < 0) {
                return OP_EBADHEADER;
            }
            const int ret = opus_tags_parse(&tags_.tags, op.packet, static_cast<size_t>(op.bytes));
            if (ret < 0) {
                opus_tags_init(&tags_.tags);
                return ret;
            }
            if (ogg_stream_packetout(&os_, &op) != 0 || og->header[og->header_len - 1] == 255) {
                return OP_EBADHEADER;
            }
            return 0;
        }
    }

    // All packets completed in the stream state, with their durations;
    // packets with a bad TOC sequence are left out. Returns their total
    // duration, or OP_HOLE for a gap before them.
    int32_t collectPackets() {
        int32_t total = 0;
        int count = 0;
        for (;;) {
            const int ret = ogg_stream_packetout(&os_, &ops_[count]);
            if (ret == 0) {
                break;
            }
            if (ret < 0) {
                opPos_ = 0;
                opCount_ = count;
                return OP_HOLE;
            }
            durations_[count] = detail::packetDuration(ops_[count].packet, ops_[count].bytes);
            if (durations_[count] > 0) {
                total += durations_[count++];
            }
            if (count >= 255) {
                break;
            }
        }
        opPos_ = 0;
        opCount_ = count;
        return total;
    }

    // The first page of the link with a completed packet fixes the link's
    // starting granule position. Returns 0, 1 when the link holds no audio and
    // og holds the next link's first page, or OP_EBADTIMESTAMP, OP_EREAD,
    // OP_EFAULT.
    int findInitialPcmOffset(ogg_page* og) {
        const uint32_t s = serial();
        int32_t total = 0;
        do {
            const int64_t at = nextPage(og);
            if (at < 0) {
                if (at != kEnd) {
                    return static_cast<int>(at);
                }
                if (head_.pre_skip > 0) {
                    return OP_EBADTIMESTAMP;
                }
                pcmStart_ = 0;
                opPos_ = opCount_ = 0;
                prevPacketGp_ = 0;
                discard_ = 0;
                return 0;
            }
            if (ogg_page_bos(og)) {
                if (head_.pre_skip > 0) {
                    return OP_EBADTIMESTAMP;
                }
                return 1;
            }
            if (static_cast<uint32_t>(ogg_page_serialno(og)) != s) {
                continue;
            }
            ogg_stream_pagein(&os_, og);
            do {
                total = collectPackets();
            } while (total < 0);
        } while (opCount_ <= 0);
        const int64_t pageGp = ops_[opCount_ - 1].granulepos;
        if (pageGp == -1) {
            return OP_EBADTIMESTAMP;
        }
        const bool eos = ops_[opCount_ - 1].e_o_s != 0;
        int64_t start = 0;
        if (!eos) {
            if (detail::granposAdd(&start, pageGp, -total) < 0) {
                return OP_EBADTIMESTAMP;
            }
        } else if (detail::granposAdd(&start, pageGp, -total) < 0) {
            start = 0;
            if (detail::granposCmp(pageGp, head_.pre_skip) < 0) {
                return OP_EBADTIMESTAMP;
            }
        }
        int64_t prev = start;
        int pi = 0;
        for (; pi < opCount_; ++pi) {
            if (eos) {
                int64_t diff = 0;
                detail::granposDiff(&diff, pageGp, prev);
                diff = durations_[pi] - diff;
                if (diff > 0) {
                    if (diff > durations_[pi]) {
                        break;
                    }
                    ops_[pi].granulepos = prev = pageGp;
                    ops_[pi].e_o_s = 1;
                    continue;
                }
            }
            detail::granposAdd(&ops_[pi].granulepos, prev, durations_[pi]);
            prev = ops_[pi].granulepos;
        }
        opCount_ = pi;
        discard_ = static_cast<int32_t>(head_.pre_skip);
        prevPacketGp_ = pcmStart_ = start;
        return 0;
    }

    // Reads pages until one yields audio packets. Returns 0 with packets
    // ready, kEnd, OP_HOLE (packets, if any, ready too), or a failure code.
    int fetchPage() {
        for (;;) {
            ogg_page og;
            const int64_t at = nextPage(&og);
            if (at < 0) {
                return at == kEnd ? static_cast<int>(kEnd) : static_cast<int>(at);
            }
            if (static_cast<uint32_t>(ogg_page_serialno(&og)) != serial()) {
                if (!ogg_page_bos(&og)) {
                    continue;
                }
                opPos_ = opCount_ = 0;
                const int ret = startLink(&og, false);
                if (ret < 0) {
                    return ret;
                }
                if (opCount_ > 0) {
                    return 0;
                }
                continue;
            }
            ogg_stream_pagein(&os_, &og);
            int32_t total = collectPackets();
            bool reportHole = false;
            if (total < 0) {
                do {
                    total = collectPackets();
                } while (total < 0);
                // The first page after a seek may well follow a gap.
                if (!afterSeek_) {
                    reportHole = true;
                    prevPacketGp_ = -1;
                    skipping_ = false;
                }
            }
            afterSeek_ = false;
            const int count = opCount_;
            if (count > 0) {
                int64_t pageGp = ops_[count - 1].granulepos;
                const bool eos = ops_[count - 1].e_o_s != 0;
                int64_t prev = prevPacketGp_;
                if (prev == -1) {
                    if (eos) {
                        opCount_ = 0;
                        if (reportHole) {
                            return OP_HOLE;
                        }
                        continue;
                    }
                    int32_t discard = 80 * 48;
                    prev = pcmStart_;
                    if (pageGp != -1) {
                        detail::granposAdd(&prev, pageGp, -total);
                    }
                    int64_t diff = 0;
                    if (detail::granposDiff(&diff, prev, pcmStart_) == 0) {
                        const int32_t preSkip = static_cast<int32_t>(head_.pre_skip);
                        if (diff >= 0 && diff <= (preSkip - 80 * 48 > 0 ? preSkip - 80 * 48 : 0)) {
                            discard = preSkip - static_cast<int32_t>(diff);
                        }
                    }
                    discard_ = discard;
                }
                if (pageGp == -1) {
                    if (detail::granposAdd(&pageGp, prev, total) < 0) {
                        pageGp = prev;
                    }
                }
                int64_t diff = 0;
                int pi = 0;
                if (eos && detail::granposDiff(&diff, pageGp, prev) == 0 && diff < total) {
                    int64_t cur = prev;
                    for (; pi < count; ++pi) {
                        if (diff < 0 && std::numeric_limits<int64_t>::max() + diff < durations_[pi]) {
                            diff = durations_[pi] + 1;
                        } else {
                            diff = durations_[pi] - diff;
                        }
                        if (diff > 0) {
                            if (diff > durations_[pi]) {
                                break;
                            }
                            cur = pageGp;
                            ops_[pi].e_o_s = 1;
                        } else {
                            detail::granposAdd(&cur, cur, durations_[pi]);
                        }
                        ops_[pi].granulepos = cur;
                        detail::granposDiff(&diff, pageGp, cur);
                    }
                } else {
                    if (detail::granposAdd(&prev, pageGp, -total) < 0) {
                        prev = 0;
                    }
                    int32_t left = total;
                    for (; pi < count; ++pi) {
                        int64_t cur = 0;
                        if (detail::granposAdd(&cur, pageGp, -left) < 0) {
                            cur = 0;
                        }
                        left -= durations_[pi];
                        detail::granposAdd(&cur, cur, durations_[pi]);
                        ops_[pi].granulepos = cur;
                    }
                }
                prevPacketGp_ = prev;
                opCount_ = pi;
            }
            if (reportHole) {
                return OP_HOLE;
            }
            if (opCount_ > 0) {
                return 0;
            }
        }
    }

    const OpusFileCallbacks* cb_;
    void* stream_;
    ogg_sync_state oy_;
    ogg_stream_state os_;
    int64_t offset_ = 0;
    long readSize_ = kReadSize;
    int64_t linkOffset_ = 0;
    OpusHead head_{};
    detail::OwnedTags tags_;
    std::vector<uint32_t> serials_;
    ogg_packet ops_[255];
    int durations_[255];
    int opPos_ = 0;
    int opCount_ = 0;
    int64_t prevPacketGp_ = -1;
    int64_t pcmStart_ = 0;
    int32_t discard_ = 0;
    int linkChanges_ = 0;
    bool afterSeek_ = false;
    bool skipping_ = false;       // passing over packets ending by skipThrough_
    int64_t skipThrough_ = 0;
};

}  // namespace tavro

#endif  // TAVRO_OGGDEMUX_HPP
