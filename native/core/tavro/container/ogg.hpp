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
#ifndef TAVRO_CONTAINER_OGG_HPP
#define TAVRO_CONTAINER_OGG_HPP

#include <ogg/ogg.h>
#include <opus.h>
#include <opusfile.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tavro/container/track.hpp"
#include "tavro/limits.hpp"
#include "tavro/reader.hpp"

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
    const int samples = frames * opus_packet_get_samples_per_frame(data, kOpusRate);
    return samples > kMaxPacketFrames ? OP_EBADPACKET : samples;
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

// One audio packet as the demuxer hands it out: the seam's packet
// (container/track.hpp). Positions are granule positions (48 kHz); opusfile
// would keep [start + discard, start + kept) of its samples, discard <= kept.
using DemuxedPacket = TrackPacket;

namespace detail {

// The timeline rule for one packet, the one place it is decided (see "The
// timeline" in OggOpusDemuxer). cursor: the end of what the link gave so
// far; nominal: where its granule positions put the packet's first sample;
// afterHole: pages are missing right before its page; cap: the most samples
// that hole may conceal. Sets *start, *conceal (>= 0) and *overlap (>= 0:
// the packet's samples before the cursor). Throws nothing.
constexpr int32_t kTimingJitter = 120;  // one 2.5 ms frame at 48 kHz: shorter holes are not reported
inline void placePacket(int64_t cursor, int64_t nominal, bool afterHole, int64_t cap, int64_t* start,
                        int64_t* conceal, int64_t* overlap) noexcept {
    *start = cursor;
    *conceal = 0;
    *overlap = 0;
    int64_t d = 0;
    if (!afterHole || granposDiff(&d, nominal, cursor) < 0) {
        return;  // too far apart to compare: the packets go on from the cursor
    }
    if (d > 0 && afterHole) {
        int64_t at = cursor;
        int64_t left = d < cap ? d : cap;
        while (left > 0) {
            const int32_t step = static_cast<int32_t>(left < (int64_t{1} << 30) ? left : (int64_t{1} << 30));
            if (granposAdd(&at, at, step) < 0) {
                break;
            }
            left -= step;
            *conceal += step;
        }
        *start = at;
    } else if (d < 0 && afterHole) {
        *start = nominal;
        *overlap = -d;
    }
}

}  // namespace detail

// Where a demuxer stands after handing out every packet of a page: enough
// for a demuxer over the same bytes to go on from there as this one would.
struct DemuxerMark {
    int64_t linkOffset = -1;  // the link's first byte (OggOpusDemuxer::linkOffset)
    int64_t pageOffset = -1;  // the page whose packets were all handed out
    int64_t prevPacketGp = -1;
    int32_t discard = 0;
    int64_t cursor = -1;      // the timeline's end there
    int64_t pageNo = -1;      // the page's sequence number
    bool eos = false;         // the link's end-of-stream page was among those read
};

// A second reader of a seekable stream that another reader (opusfile) uses
// too: it keeps a position of its own, and every call puts the stream's
// position back as it found it, so the other reader never sees a change.
// Ownership: the callbacks and stream are borrowed and must outlive the view.
class StreamView {
public:
    StreamView(const OpusFileCallbacks* cb, void* stream) noexcept : base_(cb), stream_(stream) {
        cb_.read = &StreamView::readCb;
        cb_.seek = &StreamView::seekCb;
        cb_.tell = &StreamView::tellCb;
        cb_.close = nullptr;
    }
    StreamView(const StreamView&) = delete;
    StreamView& operator=(const StreamView&) = delete;

    const OpusFileCallbacks* callbacks() const noexcept { return &cb_; }
    void* stream() noexcept { return this; }

private:
    // Returns what the stream's read returns, or -1 when it could not be
    // placed or put back.
    static int readCb(void* s, unsigned char* ptr, int nbytes) {
        auto* v = static_cast<StreamView*>(s);
        const opus_int64 back = (*v->base_->tell)(v->stream_);
        if (back < 0 || (*v->base_->seek)(v->stream_, v->offset_, SEEK_SET) != 0) {
            return -1;
        }
        const int got = (*v->base_->read)(v->stream_, ptr, nbytes);
        if (got > 0) {
            v->offset_ += got;
        }
        if ((*v->base_->seek)(v->stream_, back, SEEK_SET) != 0) {
            return -1;
        }
        return got;
    }

    // SEEK_END asks the stream for its length and puts it back.
    static int seekCb(void* s, opus_int64 offset, int whence) {
        auto* v = static_cast<StreamView*>(s);
        if (whence == SEEK_SET) {
            if (offset < 0) {
                return -1;
            }
            v->offset_ = offset;
            return 0;
        }
        if (whence == SEEK_CUR) {
            if (v->offset_ + offset < 0) {
                return -1;
            }
            v->offset_ += offset;
            return 0;
        }
        const opus_int64 back = (*v->base_->tell)(v->stream_);
        if (back < 0 || (*v->base_->seek)(v->stream_, offset, whence) != 0) {
            return -1;
        }
        const opus_int64 at = (*v->base_->tell)(v->stream_);
        if ((*v->base_->seek)(v->stream_, back, SEEK_SET) != 0 || at < 0) {
            return -1;
        }
        v->offset_ = at;
        return 0;
    }

    static opus_int64 tellCb(void* s) { return static_cast<StreamView*>(s)->offset_; }

    const OpusFileCallbacks* base_;
    void* stream_;
    OpusFileCallbacks cb_{};
    opus_int64 offset_ = 0;
};

// Whether the last whole page in the first size bytes of a seekable source
// (read through a StreamView, so its user's position is kept) ends the
// stream: 1 when it has the end-of-stream flag, 0 when it has not (the
// stream was cut short: a download that stopped, the last page cut in its
// body), -1 when no whole page was found in the last MiB or the source
// failed. The look starts with the last 16 KiB and widens while no whole
// page lies in it: a page is up to 65307 bytes long, so a cut one can hide
// the whole page before it from a short look. Throws std::bad_alloc only.
inline int lastPageEndsStream(const OpusFileCallbacks* cb, void* stream, int64_t size) {
    constexpr int64_t kFirstTail = 16384;
    constexpr int64_t kMaxTail = int64_t{1} << 20;
    if (size <= 0 || cb->seek == nullptr) {
        return -1;
    }
    StreamView view(cb, stream);
    for (int64_t span = kFirstTail;; span *= 4) {
        const int64_t from = size > span ? size - span : 0;
        if ((*view.callbacks()->seek)(view.stream(), from, SEEK_SET) != 0) {
            return -1;
        }
        std::vector<unsigned char> tail(static_cast<std::size_t>(size - from));
        std::size_t have = 0;
        while (have < tail.size()) {
            const int got = (*view.callbacks()->read)(view.stream(), tail.data() + have,
                                                      static_cast<int>(tail.size() - have));
            if (got <= 0) {
                break;
            }
            have += static_cast<std::size_t>(got);
        }
        ogg_sync_state oy;
        ogg_sync_init(&oy);
        int ends = -1;
        char* buffer = ogg_sync_buffer(&oy, static_cast<long>(have));
        if (buffer != nullptr) {
            std::copy(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(have), buffer);
            ogg_sync_wrote(&oy, static_cast<long>(have));
            ogg_page og;
            for (long more; (more = ogg_sync_pageseek(&oy, &og)) != 0;) {
                if (more > 0) {
                    ends = ogg_page_eos(&og) ? 1 : 0;
                }
            }
        }
        ogg_sync_clear(&oy);
        if (ends != -1 || from == 0 || span >= kMaxTail || have < tail.size()) {
            return ends;
        }
    }
}

// A link as walkLinks finds it.
struct WalkedLink {
    int64_t offset = 0;        // its first page's offset; 0 for the first link (opusfile counts it from byte 0)
    int64_t lastGranule = -1;  // the last granule position of its Opus stream's pages (-1: none)
};

namespace detail {

// The pages of a seekable source from byte 0 on, header by header, through
// a window of the source (read through a StreamView, so its user's
// position is kept). One thread; the callbacks and stream are borrowed.
class PageWalk {
public:
    // readOn: read through the bytes between two pages (up to kReadOnGap)
    // rather than seek past them (Source::readsInOrder).
    // head: the source's first bytes, already read from it (the source
    // stands after them; null: none), the walk's first window.
    PageWalk(const OpusFileCallbacks* cb, void* stream, bool readOn, const SniffedBytes* head)
        : view_(cb, stream), readOn_(readOn) {
        if ((*view_.callbacks()->seek)(view_.stream(), 0, SEEK_END) == 0) {
            size_ = (*view_.callbacks()->tell)(view_.stream());
        }
        if (head != nullptr && head->size > 0) {
            buf_.assign(head->data, head->data + head->size);
            have_ = head->size;
        }
    }

    // Puts the page at or after byte at, as libogg's sync finds it, into
    // *page: its offset, header and whole length; its whole bytes when
    // whole (page.data then points at them until the next call), its header
    // otherwise. A page whose header is readable is taken without its
    // checksum, but for a first (BOS) page, which is checked whole. Returns
    // 1, 0 at the end of the source, -1 when the source failed. Throws
    // std::bad_alloc.
    struct Page {
        int64_t offset = 0;
        int64_t length = 0;
        const unsigned char* data = nullptr;
    };
    int next(int64_t at, Page* page) {
        for (;;) {
            const unsigned char* h = nullptr;
            int ret = bytes(at, 27, &h);
            if (ret <= 0) {
                return ret;
            }
            if (std::memcmp(h, "OggS", 4) == 0) {
                const std::size_t nsegs = h[26];
                ret = bytes(at, 27 + nsegs, &h);
                if (ret <= 0) {
                    return ret;
                }
                int64_t body = 0;
                for (std::size_t i = 0; i < nsegs; ++i) {
                    body += h[27 + i];
                }
                const int64_t length = 27 + static_cast<int64_t>(nsegs) + body;
                window_ = length < kShortPage ? kShortWindow : kWindow;
                if ((h[5] & 2) == 0) {
                    *page = Page{at, length, h};
                    return 1;
                }
                ret = bytes(at, static_cast<std::size_t>(length), &h);
                if (ret < 0) {
                    return ret;
                }
                if (ret > 0 && checked(h, static_cast<std::size_t>(length))) {
                    *page = Page{at, length, h};
                    return 1;
                }
            }
            ret = resync(at, &at);
            if (ret <= 0) {
                return ret;
            }
        }
    }

private:
    // A read at a page holds its header whatever its lacing; after a page
    // shorter than kShortPage it holds kShortWindow, the headers of the
    // short pages after it (a live recorder's page a packet), so that one
    // read serves many; a resync reads on in larger pieces.
    static constexpr std::size_t kWindow = 27 + 255;
    static constexpr int64_t kShortPage = 4096;
    static constexpr std::size_t kShortWindow = 16384;
    static constexpr std::size_t kScan = 4096;
    static constexpr int64_t kReadOnGap = 64 * 1024;

    // Points *p at n bytes from offset at, reading a window from there when
    // they are not held. Returns 1, 0 when the source ends before them, -1
    // when it failed.
    int bytes(int64_t at, std::size_t n, const unsigned char** p) {
        if (at < at_ || at + static_cast<int64_t>(n) > at_ + static_cast<int64_t>(have_)) {
            if (size_ >= 0 && at + static_cast<int64_t>(n) > size_) {
                return 0;  // past the end (a page cut short there)
            }
            const int64_t end = at_ + static_cast<int64_t>(have_);
            const int64_t from = readOn_ && have_ > 0 && at >= end && at - end <= kReadOnGap ? end : at;
            if ((*view_.callbacks()->seek)(view_.stream(), from, SEEK_SET) != 0) {
                return -1;
            }
            const auto gap = static_cast<std::size_t>(at - from);
            n += gap;
            buf_.resize(std::max(n, gap + window_));
            at_ = from;
            have_ = 0;
            while (have_ < buf_.size()) {
                const int got = (*view_.callbacks()->read)(view_.stream(), buf_.data() + have_,
                                                           static_cast<int>(buf_.size() - have_));
                if (got < 0) {
                    return -1;
                }
                if (got == 0) {
                    break;
                }
                have_ += static_cast<std::size_t>(got);
                if (have_ >= n) {
                    break;
                }
            }
            if (have_ < n) {
                return 0;
            }
        }
        *p = buf_.data() + (at - at_);
        return 1;
    }

    // Whether the n bytes at p are one whole page with its checksum right.
    static bool checked(const unsigned char* p, std::size_t n) {
        ogg_sync_state oy;
        ogg_sync_init(&oy);
        bool ok = false;
        if (char* b = ogg_sync_buffer(&oy, static_cast<long>(n))) {
            std::memcpy(b, p, n);
            ogg_sync_wrote(&oy, static_cast<long>(n));
            ogg_page og;
            ok = ogg_sync_pageseek(&oy, &og) == static_cast<long>(n);
        }
        ogg_sync_clear(&oy);
        return ok;
    }

    // No page at `at` (no capture pattern, or a first page whose checksum is
    // wrong): libogg's sync from the byte after it, as a demuxer would go
    // on, to the next whole page with its checksum right (*found). Returns
    // 1, 0 at the end, -1 when the source failed.
    int resync(int64_t at, int64_t* found) {
        ogg_sync_state oy;
        ogg_sync_init(&oy);
        int64_t pos = at + 1;
        int64_t fed = pos;
        int ret = 0;
        for (;;) {
            ogg_page og;
            const long more = ogg_sync_pageseek(&oy, &og);
            if (more < 0) {
                pos -= more;
                continue;
            }
            if (more > 0) {
                *found = pos;
                ret = 1;
                break;
            }
            const unsigned char* p = nullptr;
            std::size_t n = kScan;
            if (size_ >= 0 && size_ - fed < static_cast<int64_t>(kScan)) {
                n = size_ > fed ? static_cast<std::size_t>(size_ - fed) : 0;  // the last bytes
            }
            const int got = n > 0 ? bytes(fed, n, &p) : 0;
            if (got <= 0) {
                ret = got;
                break;
            }
            char* b = ogg_sync_buffer(&oy, static_cast<long>(n));
            if (b == nullptr) {
                throw std::bad_alloc();
            }
            std::memcpy(b, p, n);
            ogg_sync_wrote(&oy, static_cast<long>(n));
            fed += static_cast<int64_t>(n);
        }
        ogg_sync_clear(&oy);
        return ret;
    }

    StreamView view_;
    bool readOn_;
    std::size_t window_ = kWindow;  // the next read's size past what is asked
    int64_t size_ = -1;             // the source's length (-1: unknown)
    std::vector<unsigned char> buf_;
    int64_t at_ = 0;
    std::size_t have_ = 0;
};

}  // namespace detail

// Walks every page of a seekable source (its user's position kept), header
// after header, for the links a demuxer reading it front to back enters: a
// link starts at a first (BOS) page after pages that are not, under any
// serial number. opusfile's layout finds links where a page's serial number
// is not the link's, so it does not see a link that starts under a serial
// number of the link before it (two streams of one serial back to back):
// the walk tells of one. links: the links found, every one, in order (null:
// not wanted; the walk then stops at the first link opusfile cannot see).
// Pages are taken by their headers, without their checksums, but first
// pages, which are checked whole; where no page header stands the walk goes
// on as libogg's sync does.
// Returns 1 when a link starts under a serial number of the link before it,
// 0 when none does, -1 when the source failed. readOn: read through the
// bytes between pages rather than seek past them (Source::readsInOrder).
// head: the source's first bytes, already read from it (it stands after
// them), or null when it stands at byte 0. Throws std::bad_alloc.
inline int walkLinks(const OpusFileCallbacks* cb, void* stream, std::vector<WalkedLink>* links, bool readOn = false,
                     const SniffedBytes* head = nullptr) {
    if (cb->seek == nullptr) {
        return -1;
    }
    detail::PageWalk walk(cb, stream, readOn, head);
    std::vector<uint32_t> serials;  // the current link's first pages' serial numbers
    bool inFirstPages = false;
    bool started = false;
    bool haveOpus = false;
    uint32_t opusSerial = 0;
    int restart = 0;
    detail::PageWalk::Page page;
    for (int64_t at = 0;; at = page.offset + page.length) {
        const int ret = walk.next(at, &page);
        if (ret <= 0) {
            return ret < 0 ? -1 : restart;
        }
        const unsigned char* h = page.data;
        uint32_t serial = 0;
        uint64_t granule = 0;
        for (int i = 3; i >= 0; --i) {
            serial = serial << 8 | h[14 + i];
        }
        for (int i = 7; i >= 0; --i) {
            granule = granule << 8 | h[6 + i];
        }
        if ((h[5] & 2) != 0) {
            if (!inFirstPages) {
                if (started && std::find(serials.begin(), serials.end(), serial) != serials.end()) {
                    restart = 1;
                    if (links == nullptr) {
                        return 1;
                    }
                }
                if (links != nullptr) {
                    links->push_back(WalkedLink{started ? page.offset : 0, -1});
                }
                serials.clear();
                haveOpus = false;
                started = true;
            }
            inFirstPages = true;
            serials.push_back(serial);
            const std::size_t head = 27 + static_cast<std::size_t>(h[26]);
            if (!haveOpus && page.length >= static_cast<int64_t>(head + 8) && std::memcmp(h + head, "OpusHead", 8) == 0) {
                haveOpus = true;
                opusSerial = serial;
            }
            continue;
        }
        inFirstPages = false;
        if (links != nullptr && haveOpus && serial == opusSerial && granule != ~uint64_t{0}) {
            links->back().lastGranule = static_cast<int64_t>(granule);
        }
    }
}

// Reads one Ogg Opus stream, link after link. Not copyable; one thread.
//
// Ownership: the callbacks and stream are borrowed and must outlive the
// demuxer; nothing is closed. Packet data handed out stays valid until the
// next call of next() or any seek.
//
// Timing: the rules opusfile applies (RFC 7845, section 4), all here.
//  - A granule position counts the 48 kHz samples up to the end of the last
//    packet completed on its page (-1: none completes there). Packets are
//    therefore timed backwards from their page's position by their
//    durations (from the TOC bytes): a page's packets are a contiguous run.
//  - A link starts at its first page with a completed packet: the start
//    granule is that page's position minus its packets' durations
//    (findInitialPcmOffset). On an end-of-stream first page the position may
//    lie below that sum (a link shorter than its packets): the start is then
//    0 and the position must not fall short of the pre-skip.
//  - The first pre_skip samples of a link are the encoder's delay and are
//    discarded (discard_, counted down packet by packet).
//  - The end-of-stream page's position may lie below the end of its packets:
//    the link ends there, and the packets past it are trimmed
//    (trimmedDuration, timeEndOfStream). Only the last page may do that.
//  - After a gap in the page sequence the position of what follows is
//    unknown until the next page's granule position; timing restarts from it
//    and the first kSeekPreroll samples after the gap are discarded, as the
//    decoder reconverges (resumeAfterGap). Within the pre-skip the pre-skip
//    rule wins.
//  - Positions wrap past INT64_MAX to negative values that order above the
//    positive ones (detail::granposAdd and friends); each rule says what
//    stands where its computation would wrap past -1.
//
// The timeline: where each packet's samples stand, one rule for every
// reader, rate and path (detail::placePacket decides it; DemuxedPacket
// carries it). Granule positions time every sample (RFC 7845), so a packet
// stands where they put it (its page's position minus the packets after it
// on the page; an end-trimmed packet right after the packet before),
// measured against the cursor, the end of what the link gave so far:
//  - After a gap in the page sequence (a page damaged or lost), the samples
//    between the cursor and the packet are missing: they are concealed (the
//    decoder's packet-loss concealment, no packet), so the hole keeps its
//    length, at most kMaxPageSamples for each page missing by sequence
//    number (no more could have been lost). A packet after a gap standing
//    before the cursor (a page given twice) gives only what lies past the
//    cursor.
//  - With no page missing the packets follow one another, as opusfile
//    decodes them, whatever their positions say: no audio can be missing
//    where no page is, so a position that jumps ahead, falls back or is off
//    by a sample or two is wrong, not the packets (RFC 7845 asks positions
//    to grow by the packets' durations; opusfile, too, decodes on).
//  - A link ends where its last granule position says (opusfile's length of
//    it, its end trimming on the end-of-stream page); a reader that knows
//    the link's length from a seekable source gives nothing past it, where
//    packets stand beyond a last position short of them, and conceals the
//    rest where its packets end short of it (concealsShortEnd). An
//    end-of-stream page right after a hole is timed back from its position.
//  - A first (BOS) page starts a new link, under the current serial number
//    too: two streams of one serial back to back (files of one encoder
//    serial concatenated) are a chain of two links, with their own headers,
//    pre-skip and length, as under two serial numbers. (opusfile's seekable
//    layout finds links by serial numbers only; walkLinks finds these.)
// So the timeline never runs backwards, and every reader of the stream, at
// every rate, whole or from a seek or a checkpoint, puts a packet at the
// same place; how a hole is filled is the decoder's (native_rate.hpp).
class OggOpusDemuxer final : public TrackDemuxer {
public:
    // opusfile decodes at least 80 ms before a seek target and discards 80
    // ms after a gap (RFC 7845 recommends at least 80 ms of pre-roll): the
    // decoder's state converges within that time. In samples at 48 kHz.
    static constexpr int32_t kSeekPreroll = 80 * 48;
    // The most a page can hold: 255 packets of 120 ms.
    static constexpr int64_t kMaxPageSamples = int64_t{255} * kMaxPacketFrames;
    // The pages missing by sequence number a hole conceals at most (a
    // damaged sequence number must not ask for hours of concealment).
    static constexpr int64_t kMaxMissingPages = 16;
    // Whether a link whose packets end `shortfall` samples short of the
    // length its last granule position gives (a position that jumped ahead
    // with no page missing) is concealed up to that length: when no more
    // than a hole may conceal is missing; a longer shortfall is a lying
    // position, and the link ends with its packets.
    static constexpr bool concealsShortEnd(int64_t shortfall) noexcept { return tavro::concealsShortEnd(shortfall); }
    static_assert(kMaxShortEnd == kMaxMissingPages * kMaxPageSamples, "the seam's short-end rule is Ogg's");

    OggOpusDemuxer(const OpusFileCallbacks* cb, void* stream) : cb_(cb), stream_(stream) {
        ogg_sync_init(&oy_);
        ogg_stream_init(&os_, -1);
    }
    OggOpusDemuxer(const OggOpusDemuxer&) = delete;
    OggOpusDemuxer& operator=(const OggOpusDemuxer&) = delete;
    ~OggOpusDemuxer() override {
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
        return startLink(&og, 0);
    }

    // The open of the seam (ContainerRow::open): a seekable source is first
    // opened by opusfile from byte 0 for the layout of its links (so that
    // every open failure is opusfile's own, and layout() gives it; but for
    // a stream in which a link starts under the serial number of the link
    // before it, which opusfile cannot represent: readLayout), then read
    // from byte 0 by this demuxer; an unseekable one is read from sniffed
    // (the bytes already read from it, null: none) on. Returns 0 or the
    // codes of open(), opusfile's open codes (OP_EBADLINK, OP_EREAD, ...).
    int openTrack(const SniffedBytes* sniffed) {
        seekable_ = cb_->seek != nullptr && (*cb_->seek)(stream_, 0, SEEK_CUR) != -1;
        if (seekable_) {
            if ((*cb_->seek)(stream_, 0, SEEK_SET) != 0) {
                return OP_EREAD;
            }
            int ret = readLayout();
            if (ret < 0) {
                return ret;
            }
        } else if (sniffed != nullptr && sniffed->size > 0) {
            char* buffer = ogg_sync_buffer(&oy_, static_cast<long>(sniffed->size));
            if (buffer == nullptr) {
                return OP_EFAULT;
            }
            std::memcpy(buffer, sniffed->data, sniffed->size);
            ogg_sync_wrote(&oy_, static_cast<long>(sniffed->size));
        }
        const int ret = open();
        if (ret == 0) {
            firstStart_ = pcmStart_;
        }
        return ret;
    }

    bool seekable() const noexcept override { return seekable_; }

    // Whether openTrack's walk over the page headers reads on between pages
    // (Source::readsInOrder); off at first. Throws nothing.
    void readInOrder(bool on) noexcept { readsInOrder_ = on; }
    // openTrack takes opusfile's layout without the walk: a walk of the same
    // bytes found no link that opusfile cannot see (the demuxer path beside
    // opusfile's, read/opus_reader.hpp). Throws nothing.
    void layoutIsOpusfiles() noexcept { walked_ = true; }

    // The layout openTrack read (OP_ENOSEEK unseekable). Throws
    // std::bad_alloc.
    int layout(TrackLayout* out) override {
        if (!seekable_) {
            return OP_ENOSEEK;
        }
        *out = layout_;
        return 0;
    }

    // container "ogg" and the first link's start granule; the logical
    // streams come from the reader's record of the first bytes.
    TrackFacts facts() const override {
        TrackFacts f;
        f.container = "ogg";
        f.startPosition = firstStart_;
        return f;
    }

    // The next audio packet. Returns 1 with *p filled, 0 at the end of the
    // stream, OP_HOLE once for each gap in the page sequence (the packets after
    // it follow on the next call), or a failure code: OP_EREAD, OP_EFAULT,
    // OP_EBADHEADER / OP_ENOTFORMAT / OP_EBADTIMESTAMP for a bad later link.
    // linkChanges() grows by one whenever the packet is the first of a new
    // link; head() and tags() then describe that link.
    int next(DemuxedPacket* p) override {
        for (;;) {
            if (opPos_ < opCount_) {
                const ogg_packet* op = &ops_[opPos_++];
                if (skipping_ && passOver(op)) {
                    continue;
                }
                handOut(op, p);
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

    const OpusHead& head() const noexcept override { return head_; }
    const OpusTags& tags() const noexcept override { return tags_.tags; }
    // Granule position of the first sample of the current link.
    int64_t linkPcmStart() const noexcept { return pcmStart_; }
    int64_t linkStart() const noexcept override { return pcmStart_; }
    // Whether the current link's end-of-stream page has been read, and
    // whether the link before it (when reading went on into this one) had
    // one: a link without one was cut short.
    bool sawEndOfStream() const noexcept override { return eos_; }
    // A cut end: the last page is not an end-of-stream page.
    static constexpr const char* kCutEndWords = "it ends without its end-of-stream page";
    const char* cutEndWords() const noexcept override { return kCutEndWords; }
    bool previousLinkEnded() const noexcept override { return prevEos_; }
    uint32_t serial() const noexcept { return static_cast<uint32_t>(os_.serialno); }
    // How many packets so far stood elsewhere than their granule positions
    // say, with no page missing before them (the timeline follows the
    // packets before; a reader placed by positions after a seek would not).
    // Throws nothing.
    uint64_t mistimedPackets() const noexcept override { return mistimed_; }
    int linkChanges() const noexcept override { return linkChanges_; }
    // Byte offset of the current link's first byte from where open() began,
    // as the layout counts it (see startLink): the first link's is 0.
    int64_t linkOffset() const noexcept override { return linkOffset_; }

    // True when every packet of the last page read has been handed out and
    // no packets are being passed over after a seek: mark() may be taken.
    bool atPageEnd() const noexcept { return opPos_ == opCount_ && !skipping_ && lastPage_ >= 0; }
    bool canMark() const noexcept override { return atPageEnd(); }

    // The state at a page end (atPageEnd()). Everything else a demuxer
    // carries from page to page is either the link's headers, read again
    // from linkOffset, or the stream state after the page: libogg's
    // ogg_stream_state after the page's complete packets are taken out holds
    // only the page's last, unfinished packet and its sequence number, which
    // the page itself gives back.
    TrackMark mark() const noexcept override {
        TrackMark m;
        m.linkOffset = linkOffset_;
        m.at = {lastPage_, prevPacketGp_, discard_, cursor_, lastPageNo_, eos_ ? 1 : 0, 0, 0};
        return m;
    }

    // Goes on from a mark taken (by this or another demuxer over the same
    // bytes) at a page end: the link is started afresh from m.linkOffset, the
    // page at m.pageOffset is read into a reset stream state and its complete
    // packets dropped, and the timing state is put back. The next packet is
    // the one that followed the mark. Returns 0, the codes of restartLinkAt,
    // OP_EBADLINK when no page of the link starts at m.pageOffset.
    int resumeAt(const TrackMark& t) override {
        const DemuxerMark m{t.linkOffset, t.at[0], t.at[1], static_cast<int32_t>(t.at[2]), t.at[3], t.at[4],
                            t.at[5] != 0};
        int ret = restartLinkAt(m.linkOffset);
        if (ret < 0) {
            return ret;
        }
        ret = seekRaw(m.pageOffset);
        if (ret < 0) {
            return ret;
        }
        ogg_page og;
        if (nextPage(&og) != m.pageOffset || static_cast<uint32_t>(ogg_page_serialno(&og)) != serial()) {
            return OP_EBADLINK;
        }
        goOnAfter(&og, m.prevPacketGp, m.discard, false);
        cursor_ = m.cursor;
        eos_ = m.eos;
        skipping_ = false;
        return 0;
    }

    // Where the demuxer stands between packets, as numbers: the offset after
    // the last page read, the granule position of the last packet, the
    // link's offset, the timeline's cursor, the hole's cap, the page number,
    // the frames still to discard, the next packet of the page and the
    // page's count, whether packets are being passed over after a seek, and
    // the end-of-stream flag. Two demuxers of one source with equal places
    // hand out the same packets.
    TrackPlace place() const noexcept override {
        return TrackPlace{offset_,  prevPacketGp_, linkOffset_, cursor_,           holeCap_,    lastPageNo_,
                          discard_, opPos_,        opCount_,    skipping_ ? 1 : 0, eos_ ? 1 : 0};
    }

    // Starts the link whose first page is at byte offset (as linkOffset()
    // reported, or as opusfile's op_raw_total adds up) afresh, as a decode
    // from there would. Returns 0 or the codes of open(), OP_EREAD when the
    // source cannot seek, OP_EBADLINK when no link starts there.
    int restartLinkAt(int64_t offset) override {
        const SmallReads small(this);
        const int ret = seekRaw(offset);
        if (ret < 0) {
            return ret;
        }
        ogg_page og;
        if (nextPage(&og) < 0 || !ogg_page_bos(&og)) {
            return OP_EBADLINK;
        }
        return startLink(&og, offset);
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
    // or OP_EREAD, OP_EFAULT, OP_EBADLINK (the page found cannot be read
    // again), the codes of restartLinkAt.
    //
    // The page is found by bisection over the link's bytes, then a forward
    // scan of the last few kilobytes: a seek reads O(log size) small pieces,
    // as opusfile's does, not the link up to the target. Where granule
    // positions grow page after page (as they must) this is the page a scan
    // from the link's start would find.
    int skipBefore(int64_t target, int64_t end) override { return skipPagesBefore(target, end); }
    int skipPagesBefore(int64_t target, int64_t end) {
        if (detail::granposCmp(target, pcmStart_) <= 0) {
            return 0;
        }
        const SmallReads small(this);
        PageFound best;
        int ret = bisectPages(target, end, &best);
        if (ret == 0) {
            ret = scanPages(target, &best);
        }
        if (ret < 0) {
            return ret;
        }
        if (best.offset < 0) {
            // Nothing before the target: back to the first audio page.
            ret = restartLinkAt(linkOffset_);
        } else {
            ret = resumeAfterPage(best);
        }
        if (ret == 0) {
            skipping_ = true;
            skipThrough_ = target;
        }
        return ret;
    }

private:
    static constexpr int64_t kEnd = -1000;  // end of the source, below every opusfile code
    static constexpr int kNoPackets = 1;    // fetchPage's page gave no packet
    // Reads as a decode goes, and the smaller ones while looking for a page
    // to seek to, where a bisection step needs one page.
    static constexpr long kReadSize = 16384;
    static constexpr long kProbeSize = 4096;
    // What the bisection leaves to a forward scan.
    static constexpr int64_t kScanSpan = 16384;

    // The links of a seekable source from opusfile's own open of it at
    // byte 0, into layout_, or where a link starts under the serial number
    // of the link before it (which opusfile does not see) from the walk
    // over the page headers (layoutFromWalk); the source is left at byte 0.
    // Returns 0, opusfile's open codes or layoutFromWalk's, OP_EREAD.
    int readLayout() {
        // A link opusfile cannot see first (walkLinks): then opusfile's view
        // of the stream, and its open's verdict on it, are not the stream's.
        std::vector<WalkedLink> walked;
        const int restarts = walked_ ? 0 : walkLinks(cb_, stream_, &walked, readsInOrder_);
        if (restarts < 0) {
            return OP_EREAD;
        }
        if (restarts > 0) {
            layout_ = TrackLayout();
            if ((*cb_->seek)(stream_, 0, SEEK_END) != 0) {
                return OP_EREAD;
            }
            layout_.size = (*cb_->tell)(stream_);
            if (layout_.size < 0) {
                return OP_EREAD;
            }
            layout_.cutEnd = lastPageEndsStream(cb_, stream_, layout_.size) == 0;
            return layoutFromWalk(walked);
        }
        OpusFileCallbacks cb = *cb_;
        cb.close = nullptr;
        int err = 0;
        OggOpusFile* of = op_open_callbacks(stream_, &cb, nullptr, 0, &err);
        if (of == nullptr) {
            return err != 0 ? err : OP_EFAULT;
        }
        const std::unique_ptr<OggOpusFile, void (*)(OggOpusFile*)> owned(of, &op_free);
        const int n = op_link_count(of);
        std::vector<LinkInfo> facts = describeLinks(of);
        int64_t offset = 0;
        layout_ = TrackLayout();
        for (int li = 0; li < n; ++li) {
            TrackLink l;
            l.offset = offset;
            l.pcmTotal = op_pcm_total(of, li);
            l.channels = op_channel_count(of, li);
            if (static_cast<std::size_t>(li) < facts.size()) {
                l.facts = std::move(facts[static_cast<std::size_t>(li)]);
            }
            offset += op_raw_total(of, li);
            layout_.links.push_back(std::move(l));
        }
        layout_.size = op_raw_total(of, -1);
        layout_.bitrate = op_bitrate(of, -1);
        layout_.cutEnd = lastPageEndsStream(cb_, stream_, layout_.size) == 0;
        if ((*cb_->seek)(stream_, 0, SEEK_SET) != 0) {
            return OP_EREAD;
        }
        return 0;
    }

    // The links of a stream in which one starts under a serial number of
    // the link before it, which opusfile's layout does not see (walkLinks),
    // into layout_ (size and cut end kept): each link's headers read here,
    // its length from its last granule position by opusfile's rule
    // (op_pcm_total: from the link's start, less the pre-skip), the bitrate
    // as op_bitrate counts it. A link that holds no audio is passed over, as
    // a demuxer reading on passes it over. Returns 0, the codes of
    // restartLinkAt, OP_EBADTIMESTAMP for a last position short of the
    // pre-skip (as opusfile's open rejects it), OP_EBADLINK when the links
    // are not where the walk found them.
    int layoutFromWalk(const std::vector<WalkedLink>& walked) {
        std::vector<TrackLink> links;
        int64_t first = 0;
        for (std::size_t wi = 0; wi < walked.size();) {
            const int ret = restartLinkAt(walked[wi].offset);
            if (ret < 0) {
                return ret;
            }
            std::size_t li = wi;
            while (li < walked.size() && walked[li].offset < linkOffset_) {
                ++li;  // empty links passed over: the one started is a later one
            }
            if (li == walked.size() || (walked[li].offset != linkOffset_ && li != wi)) {
                return OP_EBADLINK;
            }
            const int64_t end = walked[li].lastGranule == -1 ? pcmStart_ : walked[li].lastGranule;
            int64_t diff = 0;
            if (detail::granposDiff(&diff, end, pcmStart_) != 0 || diff < static_cast<int64_t>(head_.pre_skip)) {
                return OP_EBADTIMESTAMP;
            }
            TrackLink l;
            l.offset = linkOffset_;
            l.pcmTotal = diff - head_.pre_skip;
            l.channels = head_.channel_count;
            l.facts.setHead(head_);
            l.facts.setTags(tags_.tags);
            l.facts.frames = l.pcmTotal;
            l.facts.firstFrame = first;
            first += l.pcmTotal;
            links.push_back(std::move(l));
            wi = li + 1;
        }
        if (links.empty()) {
            return OP_EBADLINK;
        }
        layout_.links = std::move(links);
        layout_.bitrate = bitrateOver(layout_.size, first);
        // As before the walk: open() reads from byte 0 afresh.
        linkChanges_ = 0;
        prevEos_ = true;
        return seekRaw(0);
    }

    // op_bitrate's count: bytes over samples at 48 kHz, rounded, at most
    // INT32_MAX (also for no samples). Throws nothing.
    static int64_t bitrateOver(int64_t bytes, int64_t samples) noexcept {
        constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
        if (samples <= 0) {
            return kMax;
        }
        if (bytes > (std::numeric_limits<int64_t>::max() - (samples >> 1)) / (48000 * 8)) {
            if (bytes / (kMax / (48000 * 8)) >= samples) {
                return kMax;
            }
            const int64_t den = samples / (48000 * 8);
            return (bytes + (den >> 1)) / den;
        }
        return std::min((bytes * 48000 * 8 + (samples >> 1)) / samples, kMax);
    }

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

    // The last page of the current link found below a seek target that holds
    // audio: its byte offset (-1: none yet) and granule position.
    struct PageFound {
        int64_t offset = -1;
        int64_t gp = -1;
    };

    // --- reading pages ------------------------------------------------------

    // Moves the source to byte offset and forgets what was buffered.
    // Returns 0, or OP_EREAD when the source cannot seek there.
    int seekRaw(int64_t offset) {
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
                lastPage_ = at;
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

    bool ofCurrentLink(const ogg_page* og) const noexcept {
        return static_cast<uint32_t>(ogg_page_serialno(og)) == serial();
    }

    // --- links and their headers -----------------------------------------

    // A new link from its first (BOS) page: headers, then its first audio
    // page. An empty link followed by another is passed over, as opusfile
    // passes it over when it cannot seek. firstByte is the link's first
    // byte as the layout counts it (opusfile's link offsets: the first link
    // from byte 0, whatever precedes its first page; a later one from its
    // first page), -1 for og's own offset. Returns 0, or the codes of open().
    int startLink(ogg_page* og, int64_t firstByte = -1) {
        eos_ = false;
        for (;;) {
            const int64_t page = offset_ - (og->header_len + og->body_len);
            linkOffset_ = firstByte >= 0 ? firstByte : page;
            firstByte = -1;
            int ret = findOpusHead(og);
            if (ret == 0) {
                ret = readTags(og);
            }
            if (ret == 0) {
                ret = findInitialPcmOffset(og);
            }
            if (ret < 0) {
                return ret;
            }
            ++linkChanges_;
            if (ret == 0) {
                break;
            }
        }
        afterSeek_ = false;
        skipping_ = false;
        holeCap_ = -1;
        return 0;
    }

    // Reads the BOS pages of a link, og its first, for the Opus stream's
    // identification header (head_), and puts the Opus stream's next page
    // into the stream state (og then holds it). Returns 0, OP_ENOTFORMAT (no
    // Opus stream among them), OP_EBADHEADER (a serial number twice, or the
    // headers cut short), the codes of opus_head_parse (OP_EVERSION,
    // OP_EIMPL, OP_EBADHEADER), OP_EFAULT.
    int findOpusHead(ogg_page* og) {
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
                const int ret = parseHead(og);
                if (ret < 0) {
                    return ret;
                }
                found = ret == 1;
            }
            const int64_t at = nextPage(og);
            if (at < 0) {
                if (at == OP_EFAULT) {
                    return OP_EFAULT;
                }
                return found ? OP_EBADHEADER : OP_ENOTFORMAT;
            }
            if (found && ofCurrentLink(og)) {
                ogg_stream_pagein(&os_, og);
                break;
            }
        }
        return found ? 0 : OP_ENOTFORMAT;
    }

    // Tries the BOS page og as the Opus stream's. Returns 1 when its first
    // packet is an Opus identification header (head_ filled, the stream state
    // following that stream), 0 when it is another kind of stream, or the
    // failure code of opus_head_parse for a bad Opus header.
    int parseHead(ogg_page* og) {
        ogg_stream_reset_serialno(&os_, ogg_page_serialno(og));
        ogg_stream_pagein(&os_, og);
        ogg_packet op;
        if (ogg_stream_packetout(&os_, &op) <= 0) {
            return 0;
        }
        const int ret = opus_head_parse(&head_, op.packet, static_cast<size_t>(op.bytes));
        if (ret == 0) {
            return 1;
        }
        return ret == OP_ENOTFORMAT ? 0 : ret;
    }

    // Reads the comment header, the packet after the identification header,
    // into tags_ (pages of other streams skipped); it must end its page.
    // Returns 0, OP_EBADHEADER (missing, or not alone at its page's end), the
    // codes of opus_tags_parse (OP_ENOTFORMAT, OP_EBADHEADER, OP_EFAULT).
    int readTags(ogg_page* og) {
        for (;;) {
            ogg_packet op;
            const int got = ogg_stream_packetout(&os_, &op);
            if (got == 0) {
                if (!pageInNextOfLink(og)) {
                    return OP_EBADHEADER;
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

    // Puts the current link's next page into the stream state (og then holds
    // it), passing over other streams' pages. Returns false at the end of the
    // source, on a read failure or at another link's first page.
    bool pageInNextOfLink(ogg_page* og) {
        for (;;) {
            if (nextPage(og) < 0 || ogg_page_bos(og)) {
                return false;
            }
            if (ofCurrentLink(og)) {
                ogg_stream_pagein(&os_, og);
                return true;
            }
        }
    }

    // --- packets of a page -------------------------------------------------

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

    // collectPackets past any gap. Returns the total duration (>= 0), and
    // whether there was a gap in *gap.
    int32_t collectPacketsPastGaps(bool* gap) {
        int32_t total = collectPackets();
        *gap = total < 0;
        while (total < 0) {
            total = collectPackets();
        }
        return total;
    }

    // --- the start of a link ----------------------------------------------

    // The first page of the link with a completed packet fixes the link's
    // starting granule position (see Timing above). Returns 0, 1 when the
    // link holds no audio and og holds the next link's first page, or
    // OP_EBADTIMESTAMP, OP_EREAD, OP_EFAULT.
    int findInitialPcmOffset(ogg_page* og) {
        int32_t total = 0;
        do {
            const int64_t at = nextPage(og);
            if (at < 0) {
                return at == kEnd ? endsWithoutAudio() : static_cast<int>(at);
            }
            if (ogg_page_bos(og)) {
                return head_.pre_skip > 0 ? OP_EBADTIMESTAMP : 1;
            }
            if (!ofCurrentLink(og)) {
                continue;
            }
            ogg_stream_pagein(&os_, og);
            bool gap = false;
            total = collectPacketsPastGaps(&gap);
        } while (opCount_ <= 0);
        lastPageNo_ = ogg_page_pageno(og);
        if (ogg_page_eos(og)) {
            eos_ = true;
        }
        return timeFirstPage(total);
    }

    // The source ended before the link's first audio packet: an empty link
    // at 0, unless a pre-skip says there should be audio. Returns 0 or
    // OP_EBADTIMESTAMP.
    int endsWithoutAudio() {
        if (head_.pre_skip > 0) {
            return OP_EBADTIMESTAMP;
        }
        pcmStart_ = 0;
        opPos_ = opCount_ = 0;
        prevPacketGp_ = 0;
        cursor_ = 0;
        discard_ = 0;
        return 0;
    }

    // Times the packets of the link's first audio page (total: their
    // durations) and sets the link's start and the pre-skip to discard.
    // Returns 0 or OP_EBADTIMESTAMP (no granule position, or an end-of-stream
    // position short of the pre-skip).
    int timeFirstPage(int32_t total) {
        const int64_t pageGp = ops_[opCount_ - 1].granulepos;
        if (pageGp == -1) {
            return OP_EBADTIMESTAMP;
        }
        const bool eos = ops_[opCount_ - 1].e_o_s != 0;
        int64_t start = 0;
        if (detail::granposAdd(&start, pageGp, -total) < 0) {
            if (!eos) {
                return OP_EBADTIMESTAMP;
            }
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
        prevPacketGp_ = pcmStart_ = cursor_ = start;
        return 0;
    }

    // --- pages during decoding ----------------------------------------------

    // Reads pages until one yields audio packets. Returns 0 with packets
    // ready, kEnd, OP_HOLE (packets, if any, ready too), or the codes of
    // nextPage and startLink.
    int fetchPage() {
        for (;;) {
            ogg_page og;
            const int64_t at = nextPage(&og);
            if (at < 0) {
                return static_cast<int>(at);
            }
            // A first page starts a new link, under the current serial
            // number too (two streams of one serial back to back).
            int ret;
            if (ogg_page_bos(&og)) {
                ret = enterNextLink(&og);
            } else if (ofCurrentLink(&og)) {
                ret = takePage(&og);
            } else {
                continue;  // another stream multiplexed with ours
            }
            if (ret != kNoPackets) {
                return ret;
            }
        }
    }

    // The next link begins at og. Returns 0 with its first packets ready,
    // kNoPackets, or the codes of startLink.
    int enterNextLink(ogg_page* og) {
        opPos_ = opCount_ = 0;
        prevEos_ = eos_;
        const int ret = startLink(og);
        if (ret < 0) {
            return ret;
        }
        return opCount_ > 0 ? 0 : kNoPackets;
    }

    // Takes a page of the current link and times its packets. Returns 0 with
    // packets ready, OP_HOLE after a gap before the page (its packets, if
    // any, ready too), or kNoPackets.
    int takePage(ogg_page* og) {
        ogg_stream_pagein(&os_, og);
        bool gap = false;
        const int32_t total = collectPacketsPastGaps(&gap);
        // The first page after a seek may well follow a gap: not reported,
        // but its packets stand on the timeline as after any hole.
        const bool hole = gap && !afterSeek_;
        if (hole) {
            prevPacketGp_ = -1;
            skipping_ = false;
        }
        const int64_t pageNo = ogg_page_pageno(og);
        if (gap) {
            const int64_t missing = pageNo - lastPageNo_ - 1;
            holeCap_ = (missing < 0 ? 0 : missing > kMaxMissingPages ? kMaxMissingPages : missing) * kMaxPageSamples;
        }
        lastPageNo_ = pageNo;
        if (ogg_page_eos(og)) {
            eos_ = true;
        }
        afterSeek_ = false;
        if (opCount_ > 0) {
            timePage(total);
        }
        if (hole) {
            return OP_HOLE;
        }
        return opCount_ > 0 ? 0 : kNoPackets;
    }

    // Gives the packets of a page past the link's first a granule position
    // each (see Timing above); total is their duration. An end-of-stream
    // page met right after a gap gives nothing.
    void timePage(int32_t total) {
        int64_t pageGp = ops_[opCount_ - 1].granulepos;
        const bool eos = ops_[opCount_ - 1].e_o_s != 0;
        int64_t prev = prevPacketGp_;
        if (prev == -1) {
            // After a hole (opusfile drops an end-of-stream page here): timed
            // back from its position, as any page, so the hole before it
            // keeps its length and the link its end.
            prev = resumeAfterGap(pageGp, total);
        }
        if (pageGp == -1 && detail::granposAdd(&pageGp, prev, total) < 0) {
            pageGp = prev;
        }
        int64_t diff = 0;
        if (eos && detail::granposDiff(&diff, pageGp, prev) == 0 && diff < total) {
            opCount_ = timeEndOfStream(prev, pageGp, diff);
        } else {
            prev = timeBackFromPage(pageGp, total);
        }
        prevPacketGp_ = prev;
    }

    // After a gap: where the page's packets start (its position minus their
    // durations, or the link's start when the page has none), and what to
    // discard from there: kSeekPreroll, or the rest of the pre-skip when the
    // packets start that early in it.
    int64_t resumeAfterGap(int64_t pageGp, int32_t total) {
        int32_t discard = kSeekPreroll;
        int64_t prev = pcmStart_;
        if (pageGp != -1) {
            detail::granposAdd(&prev, pageGp, -total);
        }
        int64_t diff = 0;
        if (detail::granposDiff(&diff, prev, pcmStart_) == 0) {
            const int32_t preSkip = static_cast<int32_t>(head_.pre_skip);
            if (diff >= 0 && diff <= (preSkip - kSeekPreroll > 0 ? preSkip - kSeekPreroll : 0)) {
                discard = preSkip - static_cast<int32_t>(diff);
            }
        }
        discard_ = discard;
        return prev;
    }

    // Times an end-of-stream page whose position pageGp lies diff (< the
    // packets' total) after prev: packets forward from prev, the one reaching
    // pageGp ending there, those wholly past it dropped. Returns how many
    // packets stay.
    int timeEndOfStream(int64_t prev, int64_t pageGp, int64_t diff) {
        int64_t cur = prev;
        int pi = 0;
        for (; pi < opCount_; ++pi) {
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
        return pi;
    }

    // Times a page's packets backwards from its position pageGp (total:
    // their durations), clamping at 0. Returns where the first starts.
    int64_t timeBackFromPage(int64_t pageGp, int32_t total) {
        int64_t start = 0;
        if (detail::granposAdd(&start, pageGp, -total) < 0) {
            start = 0;
        }
        int32_t left = total;
        for (int pi = 0; pi < opCount_; ++pi) {
            int64_t cur = 0;
            if (detail::granposAdd(&cur, pageGp, -left) < 0) {
                cur = 0;
            }
            left -= durations_[pi];
            detail::granposAdd(&cur, cur, durations_[pi]);
            ops_[pi].granulepos = cur;
        }
        return start;
    }

    // --- handing packets out -------------------------------------------

    // While a seek passes packets over: true when op ends at or before
    // skipThrough_ (passed over, the pre-skip it covers counted off), false
    // for the first packet ending after it, where passing over stops.
    bool passOver(const ogg_packet* op) {
        if (detail::granposCmp(op->granulepos, skipThrough_) > 0) {
            skipping_ = false;
            return false;
        }
        const int passed = detail::packetDuration(op->packet, op->bytes);
        DemuxedPacket p;
        place(op, passed, keptDuration(op, passed), &p);
        discard_ -= discard_ < passed ? discard_ : passed;
        prevPacketGp_ = op->granulepos;
        return true;
    }

    // Places op (duration and kept samples) on the timeline (see The
    // timeline above), fills p's start, conceal and overlap, and moves the
    // cursor past it.
    void place(const ogg_packet* op, int duration, int kept, DemuxedPacket* p) noexcept {
        int64_t nominal = prevPacketGp_;
        if (!op->e_o_s && detail::granposAdd(&nominal, op->granulepos, -duration) < 0) {
            nominal = prevPacketGp_;
        }
        int64_t overlap = 0;
        if (int64_t d = 0; holeCap_ < 0 && (detail::granposDiff(&d, nominal, cursor_) != 0 || d != 0)) {
            ++mistimed_;
        }
        detail::placePacket(cursor_, nominal, holeCap_ >= 0, holeCap_ < 0 ? 0 : holeCap_, &p->start, &p->conceal,
                            &overlap);
        if (overlap < kept) {
            // The timeline goes on from this packet; until one reaches past
            // the cursor, packets after a hole keep their own places.
            holeCap_ = -1;
        }
        p->overlap = static_cast<int32_t>(overlap < kept ? overlap : kept);
        p->granule = op->granulepos;
        int64_t end = 0;
        if (detail::granposAdd(&end, p->start, kept) == 0 && detail::granposCmp(end, cursor_) > 0) {
            cursor_ = end;
        }
    }

    // Fills *p for op, the next packet, and moves the timing past it.
    void handOut(const ogg_packet* op, DemuxedPacket* p) {
        const int duration = detail::packetDuration(op->packet, op->bytes);
        const int kept = keptDuration(op, duration);
        p->data = op->packet;
        p->bytes = static_cast<int32_t>(op->bytes);
        place(op, duration, kept, p);
        p->duration = duration;
        p->kept = kept;
        p->discard = discard_ < kept ? discard_ : kept;
        discard_ -= p->discard;
        prevPacketGp_ = op->granulepos;
    }

    // How much of op's duration stays: all of it, except for an end-trimmed
    // packet (e_o_s set by the timing), which ends at its granule position.
    int keptDuration(const ogg_packet* op, int duration) const {
        if (!op->e_o_s) {
            return duration;
        }
        int64_t diff = 0;
        if (detail::granposCmp(op->granulepos, prevPacketGp_) <= 0) {
            return 0;
        }
        if (detail::granposDiff(&diff, op->granulepos, prevPacketGp_) == 0) {
            return static_cast<int>(diff < duration ? diff : duration);
        }
        return duration;
    }

    // --- seeking -----------------------------------------------------------

    // The bisection of skipPagesBefore over [first audio page, end): narrows
    // the span until kScanSpan is left and leaves the source at its start,
    // with *best the last page below target met. Returns 0, or the codes of
    // seekRaw and nextPage.
    int bisectPages(int64_t target, int64_t end, PageFound* best) {
        // Invariants: every page of the link that starts before lo (after the
        // first audio page) ends below target, best is the last of them
        // holding audio, and no page starting in [hi, end) has a granule
        // position below target.
        int64_t lo = offset_;
        int64_t hi = end;
        bool bisected = false;
        while (hi - lo > kScanSpan) {
            bisected = true;
            const int64_t mid = lo + (hi - lo) / 2;
            const int ret = seekRaw(mid);
            if (ret < 0) {
                return ret;
            }
            ogg_page og;
            const int64_t found = firstPageOfLinkBefore(hi, &og);
            if (found < 0 && found != kEnd && found != kNoPage) {
                return static_cast<int>(found);
            }
            if (found >= 0 && detail::granposCmp(ogg_page_granulepos(&og), target) < 0) {
                noteBelow(found, ogg_page_granulepos(&og), best);
                lo = offset_;
            } else {
                hi = mid;
            }
        }
        if (bisected) {
            return seekRaw(lo);
        }
        return 0;
    }

    // The first page from the source's position that starts before hi,
    // belongs to the link and has a granule position. Returns its offset,
    // kNoPage when the next such candidate starts at or after hi, kEnd, or
    // the codes of nextPage.
    int64_t firstPageOfLinkBefore(int64_t hi, ogg_page* og) {
        for (;;) {
            const int64_t at = nextPage(og);
            if (at < 0) {
                return at;
            }
            if (at >= hi) {
                return kNoPage;
            }
            if (ofCurrentLink(og) && ogg_page_granulepos(og) != -1) {
                return at;
            }
        }
    }

    // The forward scan of skipPagesBefore from the source's position to the
    // first page of the link at or past target (or the next link, or the
    // end), updating *best. Returns 0, or the codes of nextPage.
    int scanPages(int64_t target, PageFound* best) {
        for (;;) {
            ogg_page og;
            const int64_t at = nextPage(&og);
            if (at < 0) {
                return at == kEnd ? 0 : static_cast<int>(at);
            }
            if (ogg_page_bos(&og)) {
                return 0;  // the next link, under any serial number
            }
            if (!ofCurrentLink(&og)) {
                continue;
            }
            const int64_t gp = ogg_page_granulepos(&og);
            if (gp == -1) {
                continue;
            }
            if (detail::granposCmp(gp, target) >= 0) {
                return 0;
            }
            noteBelow(at, gp, best);
        }
    }

    // A page of the link at offset at, ending at gp below the target, is the
    // best so far if it holds audio. Header pages carry granule position 0,
    // which may equal the link's start: only a page ending after the start
    // holds audio.
    void noteBelow(int64_t at, int64_t gp, PageFound* best) const noexcept {
        if (detail::granposCmp(pcmStart_, gp) < 0) {
            best->offset = at;
            best->gp = gp;
        }
    }

    // Takes og (a page of this link, just read) into a reset stream state and
    // drops its complete packets, so that the next packet is the one
    // continued from it or the first of the next page; timing goes on from gp
    // with discard frames still to drop. afterSeek: as after a seek (the
    // packets up to the target are passed over). Throws nothing.
    void goOnAfter(ogg_page* og, int64_t gp, int32_t discard, bool afterSeek) noexcept {
        ogg_stream_reset_serialno(&os_, ogg_page_serialno(og));
        ogg_stream_pagein(&os_, og);
        ogg_packet op;
        while (ogg_stream_packetout(&os_, &op) != 0) {
        }
        opPos_ = opCount_ = 0;
        prevPacketGp_ = cursor_ = gp;
        discard_ = discard;
        afterSeek_ = afterSeek;
        holeCap_ = -1;
        lastPageNo_ = ogg_page_pageno(og);
    }

    // Resumes decoding right after the page found: its packets come before
    // the target and are dropped (a packet continued onto the next page is
    // kept for it), and timing goes on from its granule position. Returns 0,
    // or OP_EREAD, OP_EFAULT, OP_EBADLINK when the page cannot be read again.
    int resumeAfterPage(const PageFound& page) {
        int ret = seekRaw(page.offset);
        if (ret < 0) {
            return ret;
        }
        ogg_page og;
        if (nextPage(&og) < 0) {
            return OP_EBADLINK;
        }
        goOnAfter(&og, page.gp, 0, true);
        return 0;
    }

    static constexpr int64_t kNoPage = -1001;  // firstPageOfLinkBefore found none before hi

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
    int64_t lastPage_ = -1;  // offset of the last page read
    bool seekable_ = false;
    bool readsInOrder_ = false;  // readInOrder
    bool walked_ = false;        // layoutIsOpusfiles
    TrackLayout layout_;        // openTrack's, of a seekable source
    int64_t firstStart_ = -1;  // the first link's start granule
    // The timeline (see above): its end, the concealment a hole just before
    // the next packet allows (-1: no hole), the last page's sequence number,
    // and whether this link's (and the link before's) end-of-stream page was
    // read.
    int64_t cursor_ = 0;
    int64_t holeCap_ = -1;
    uint64_t mistimed_ = 0;  // see mistimedPackets
    int64_t lastPageNo_ = -1;
    bool eos_ = false;
    bool prevEos_ = true;
};

}  // namespace tavro

#endif  // TAVRO_CONTAINER_OGG_HPP
