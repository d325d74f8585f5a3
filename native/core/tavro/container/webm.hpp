// A demuxer of Opus in WebM and Matroska: a small EBML reader over the same
// callbacks opusfile reads from, giving one track's packets with their place
// on the 48 kHz timeline, behind the seam (container/track.hpp).
//
// Why a reader of our own and not libwebm: its parser (mkvparser) wants the
// length of the whole file up front, allocates each element's payload at the
// size the element claims, and handles clusters of unknown size only in part;
// what browsers record (MediaRecorder) is exactly that: a segment and
// clusters of unknown size, no Cues, no Duration, often cut off. The few
// elements Opus needs are read here from a bounded buffer; no size an element
// claims decides an allocation (a block's bytes are taken as they arrive, up
// to kMaxBlockBytes).
//
// Timing (the Matroska Opus mapping, on the seam's timeline:
// container/track.hpp): samples are counted at 48 kHz from the start of the
// first block of the track. CodecDelay is the count of samples dropped at the
// start and takes precedence over the OpusHead pre-skip when both are given
// (the header's pre-skip when CodecDelay is absent); it is handed on as the
// head's pre_skip. Packets follow one another by their own durations;
// DiscardPadding trims the track's last packet only. A block's timestamp
// (cluster timestamp plus the block's offset, times TimecodeScale, relative
// to the first block's, to the nearest multiple of 120 samples: every Opus
// packet lasts a multiple of 2.5 ms, so where the timestamp's precision is
// finer than 1.25 ms the place is exact whether the muxer rounded or
// truncated) places a block only after bytes were skipped (WebmDemuxer).
#ifndef TAVRO_CONTAINER_WEBM_HPP
#define TAVRO_CONTAINER_WEBM_HPP

#include <opus.h>
#include <opusfile.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tavro/container/ogg.hpp"
#include "tavro/container/track.hpp"

namespace tavro {

namespace ebml {

constexpr uint32_t kEbml = 0x1A45DFA3;
constexpr uint32_t kDocType = 0x4282;
constexpr uint32_t kSegment = 0x18538067;
constexpr uint32_t kSeekHead = 0x114D9B74;
constexpr uint32_t kInfo = 0x1549A966;
constexpr uint32_t kTimecodeScale = 0x2AD7B1;
constexpr uint32_t kTitle = 0x7BA9;
constexpr uint32_t kTracks = 0x1654AE6B;
constexpr uint32_t kTrackEntry = 0xAE;
constexpr uint32_t kTrackNumber = 0xD7;
constexpr uint32_t kTrackUid = 0x73C5;
constexpr uint32_t kTrackType = 0x83;
constexpr uint32_t kCodecId = 0x86;
constexpr uint32_t kCodecPrivate = 0x63A2;
constexpr uint32_t kCodecDelay = 0x56AA;
constexpr uint32_t kSeekPreRoll = 0x56BB;
constexpr uint32_t kName = 0x536E;
constexpr uint32_t kLanguage = 0x22B59C;
constexpr uint32_t kLanguageBcp47 = 0x22B59D;
constexpr uint32_t kContentEncodings = 0x6D80;
constexpr uint32_t kTags = 0x1254C367;
constexpr uint32_t kTag = 0x7373;
constexpr uint32_t kTargets = 0x63C0;
constexpr uint32_t kTagTrackUid = 0x63C5;
constexpr uint32_t kSimpleTag = 0x67C8;
constexpr uint32_t kTagName = 0x45A3;
constexpr uint32_t kTagString = 0x4487;
constexpr uint32_t kCluster = 0x1F43B675;
constexpr uint32_t kTimecode = 0xE7;
constexpr uint32_t kSimpleBlock = 0xA3;
constexpr uint32_t kBlockGroup = 0xA0;
constexpr uint32_t kBlock = 0xA1;
constexpr uint32_t kDiscardPadding = 0x75A2;
constexpr uint32_t kCues = 0x1C53BB6B;
constexpr uint32_t kChapters = 0x1043A770;
constexpr uint32_t kAttachments = 0x1941A469;
constexpr uint64_t kUnknownSize = ~uint64_t{0};

// Whether id is a child of a Segment: what ends a cluster of unknown size.
inline bool isTopLevel(uint32_t id) noexcept {
    return id == kCluster || id == kCues || id == kTags || id == kSeekHead || id == kInfo || id == kTracks ||
           id == kChapters || id == kAttachments || id == kSegment || id == kEbml;
}

}  // namespace ebml

// The first bytes of an EBML stream (its header element's ID). Throws
// nothing.
inline bool looksLikeEbml(const unsigned char* data, std::size_t size) noexcept {
    return size >= 4 && data[0] == 0x1A && data[1] == 0x45 && data[2] == 0xDF && data[3] == 0xA3;
}

// Forward reading through opusfile-style callbacks with a buffer of its own,
// and jumps to any offset when the source can seek. Offsets are from the
// stream's start. Borrowed callbacks and stream.
class EbmlInput {
public:
    EbmlInput(const OpusFileCallbacks* cb, void* stream) : cb_(cb), stream_(stream), buf_(kBuffer) {
        seekable_ = cb_->seek != nullptr && (*cb_->seek)(stream_, 0, SEEK_CUR) != -1;
        if (seekable_ && cb_->tell != nullptr) {
            base_ = (*cb_->tell)(stream_);
            pos_ = base_ < 0 ? 0 : base_;
        }
    }

    // Takes the size bytes at data as the stream's first bytes, already read
    // from it (the source stands after them). Before any other call.
    void prime(const unsigned char* data, std::size_t size) {
        if (size == 0) {
            return;
        }
        if (size > buf_.size()) {
            buf_.resize(size);
        }
        std::memcpy(buf_.data(), data, size);
        begin_ = 0;
        end_ = size;
        pos_ = 0;
    }

    bool seekable() const noexcept { return seekable_; }
    int64_t pos() const noexcept { return pos_; }
    bool failed() const noexcept { return failed_; }

    // Up to n (<= kBuffer) bytes at pos() without consuming them: *avail
    // tells how many there are (fewer only at the end). Returns the bytes or
    // null when the source failed.
    const unsigned char* peek(std::size_t n, std::size_t* avail) {
        if (end_ - begin_ < n && !fill(n)) {
            return nullptr;
        }
        *avail = std::min(n, end_ - begin_);
        return buf_.data() + begin_;
    }

    // Consumes n bytes of those peek() made available (no more).
    void consume(std::size_t n) noexcept {
        begin_ += n;
        pos_ += static_cast<int64_t>(n);
    }

    // Appends up to n bytes to out (growing it only by what arrives).
    // Returns the bytes read (fewer at the end), or -1 when the source failed.
    int64_t readInto(std::vector<unsigned char>& out, uint64_t n) {
        uint64_t done = 0;
        while (done < n) {
            std::size_t avail = 0;
            const unsigned char* p = peek(static_cast<std::size_t>(std::min<uint64_t>(n - done, kBuffer)), &avail);
            if (p == nullptr) {
                return -1;
            }
            if (avail == 0) {
                break;
            }
            out.insert(out.end(), p, p + avail);
            consume(avail);
            done += avail;
        }
        return static_cast<int64_t>(done);
    }

    // Moves n bytes on. Returns 1, 0 when the stream ended first, -1 when the
    // source failed.
    int skip(uint64_t n) {
        const std::size_t held = end_ - begin_;
        if (n <= held) {
            consume(static_cast<std::size_t>(n));
            return 1;
        }
        if (seekable_) {
            const uint64_t limit = static_cast<uint64_t>(INT64_MAX - pos_);
            if (n > limit) {
                return 0;
            }
            const int64_t target = pos_ + static_cast<int64_t>(n);
            const int64_t size = length();
            if (size >= 0 && target > size) {
                seekTo(size);
                return 0;
            }
            return seekTo(target) ? 1 : -1;
        }
        while (n > 0) {
            std::size_t avail = 0;
            const unsigned char* p = peek(static_cast<std::size_t>(std::min<uint64_t>(n, kBuffer)), &avail);
            if (p == nullptr) {
                return -1;
            }
            if (avail == 0) {
                return 0;
            }
            consume(avail);
            n -= avail;
        }
        return 1;
    }

    // Puts n bytes (those right before pos()) back in front of the buffer:
    // they are read again, on every kind of source alike. Throws
    // std::bad_alloc.
    void unread(const unsigned char* data, std::size_t n) {
        std::vector<unsigned char> joined(data, data + n);
        joined.insert(joined.end(), buf_.begin() + static_cast<std::ptrdiff_t>(begin_),
                      buf_.begin() + static_cast<std::ptrdiff_t>(end_));
        const std::size_t held = joined.size();
        joined.resize(std::max(held, kBuffer));
        buf_.swap(joined);
        begin_ = 0;
        end_ = held;
        pos_ -= static_cast<int64_t>(n);
    }

    // Jumps to offset (seekable sources only). Returns false when the source
    // failed.
    bool seekTo(int64_t offset) {
        const int64_t bufStart = pos_ - static_cast<int64_t>(begin_);
        if (offset >= bufStart && offset <= bufStart + static_cast<int64_t>(end_)) {
            begin_ = static_cast<std::size_t>(offset - bufStart);
            pos_ = offset;
            return true;
        }
        if (!seekable_ || (*cb_->seek)(stream_, offset, SEEK_SET) != 0) {
            failed_ = true;
            return false;
        }
        begin_ = end_ = 0;
        pos_ = offset;
        return true;
    }

    // The stream's length in bytes (seekable sources), -1 when unknown.
    int64_t length() {
        if (length_ >= 0 || !seekable_) {
            return length_;
        }
        if ((*cb_->seek)(stream_, 0, SEEK_END) == 0 && cb_->tell != nullptr) {
            length_ = (*cb_->tell)(stream_);
        }
        const int64_t bufStart = pos_ - static_cast<int64_t>(begin_);
        if ((*cb_->seek)(stream_, bufStart + static_cast<int64_t>(end_), SEEK_SET) != 0) {
            failed_ = true;
            length_ = -1;
        }
        return length_;
    }

private:
    static constexpr std::size_t kBuffer = std::size_t{1} << 16;

    bool fill(std::size_t n) {
        if (begin_ > 0) {
            std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        while (end_ < n) {
            const int got = (*cb_->read)(stream_, buf_.data() + end_, static_cast<int>(buf_.size() - end_));
            if (got < 0) {
                failed_ = true;
                return false;
            }
            if (got == 0) {
                break;
            }
            end_ += static_cast<std::size_t>(got);
        }
        return true;
    }

    const OpusFileCallbacks* cb_;
    void* stream_;
    std::vector<unsigned char> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    int64_t pos_ = 0;
    int64_t base_ = 0;
    int64_t length_ = -1;
    bool seekable_ = false;
    bool failed_ = false;
};

// One element's header.
struct EbmlElement {
    uint32_t id = 0;
    uint64_t size = 0;     // ebml::kUnknownSize when not given
    int64_t start = 0;     // offset of the ID
    int64_t data = 0;      // offset of the payload
    bool known() const noexcept { return size != ebml::kUnknownSize; }
};

// One track as the Tracks element describes it.
struct WebmTrack {
    uint64_t number = 0;
    uint64_t uid = 0;
    uint64_t type = 0;  // 1 video, 2 audio, 17 subtitles, ...
    std::string codec;
    std::vector<unsigned char> codecPrivate;
    int64_t codecDelay = -1;   // ns, -1 when absent
    int64_t seekPreRoll = -1;  // ns, -1 when absent
    std::string name;
    std::string language;       // Language: ISO 639-2
    std::string languageBcp47;  // LanguageBCP47
    bool encoded = false;  // ContentEncodings: compressed or encrypted
};

// What a cluster index entry holds.
struct WebmIndexPoint {
    int64_t position = 0;  // where the next packet starts on the timeline (48 kHz)
    TrackMark mark;        // the demuxer's place there
};

// The demuxer of the seam (container/track.hpp) for WebM and Matroska: the
// chosen track's packets on the timeline. Codes as opusfile's (errors.hpp
// gives their sentences; the registry's open words its own where they say
// more).
//
// The timeline (the seam's rule): a packet follows the one before it,
// whatever its block's timestamp says (a timestamp that disagrees is counted
// by mistimedPackets()); only where bytes were skipped does the timestamp
// place it: after a damaged or unparseable element the demuxer resyncs on the
// next Cluster, top-level element or block of a known track, and the
// samples between the cursor and the next block's timestamp are concealed,
// at most what the skipped bytes could have held (maxSamplesInLostBytes). A
// block whose Opus packets are not valid counts as skipped bytes too.
// DiscardPadding trims the track's last packet only, and never more than
// that packet. The stream is cut short where it ends inside an element (a
// block, a cluster or segment of known size) rather than between elements.
class WebmDemuxer final : public TrackDemuxer {
public:
    // Elements the demuxer refuses to hold in memory: a block's bytes and a
    // header element's (CodecPrivate, a tag's string).
    static constexpr uint64_t kMaxBlockBytes = uint64_t{1} << 24;
    static constexpr uint64_t kMaxHeaderBytes = uint64_t{1} << 20;
    static constexpr uint32_t kSeek = 0x4DBB;
    static constexpr uint32_t kSeekId = 0x53AB;
    static constexpr uint32_t kSeekPosition = 0x53AC;
    // Index points of a seekable stream, about this many samples apart.
    static constexpr int64_t kIndexSpacing = 48000;

    WebmDemuxer(const OpusFileCallbacks* cb, void* stream) : in_(cb, stream) { opus_tags_init(&opusTags_); }
    WebmDemuxer(const WebmDemuxer&) = delete;
    WebmDemuxer& operator=(const WebmDemuxer&) = delete;
    ~WebmDemuxer() override { opus_tags_clear(&opusTags_); }

    // Reads the EBML header, the segment's headers up to its first cluster,
    // the chosen track's OpusHead (track: the index among the audio tracks,
    // -1 for the first Opus audio track) and its first block; on a seekable
    // source then every block once, for the layout and the index of seek
    // points. sniffed: the bytes already read from the source's start (null:
    // none; the source stands after them).
    // Returns 0, OP_EREAD when the source failed, OP_ENOTFORMAT (problem()
    // says why) for a stream that is not Opus in WebM or Matroska,
    // OP_EBADHEADER (problem() says why) for a CodecPrivate that is not an
    // OpusHead. Throws std::bad_alloc.
    int open(int track, const SniffedBytes* sniffed) {
        if (sniffed != nullptr) {
            in_.prime(sniffed->data, sniffed->size);
        }
        int ret = openHeaders(track);
        if (ret < 0) {
            return ret;
        }
        const WebmTrack& t = tracks_[chosen_];
        if (t.codecPrivate.empty() || opus_head_parse(&head_, t.codecPrivate.data(), t.codecPrivate.size()) < 0) {
            problem_ = "its Opus track's CodecPrivate is not an OpusHead";
            return OP_EBADHEADER;
        }
        // CodecDelay, when given, is the count dropped at the start.
        int64_t delay = t.codecDelay >= 0 ? nsToSamples(t.codecDelay) : static_cast<int64_t>(head_.pre_skip);
        head_.pre_skip = static_cast<unsigned>(std::min<int64_t>(delay, int64_t{1} << 30));
        preroll_ = static_cast<int32_t>(
            std::min<int64_t>(std::max<int64_t>(3840, t.seekPreRoll >= 0 ? nsToSamples(t.seekPreRoll) : 0), 480000));
        for (const std::string& tag : tags_) {
            if (opus_tags_add_comment(&opusTags_, tag.c_str()) != 0) {
                return OP_EFAULT;
            }
        }
        if (in_.seekable()) {
            ret = scan();
        }
        return ret;
    }

    const std::string& problem() const noexcept { return problem_; }
    const std::string& docType() const noexcept { return docType_; }
    const WebmTrack& track() const noexcept { return tracks_[chosen_]; }
    const std::vector<WebmTrack>& tracks() const noexcept { return tracks_; }
    uint64_t timecodeScale() const noexcept { return scale_; }
    // Whether block timestamps place blocks exactly (see the top).
    bool exactTimestamps() const noexcept { return scale_ < 1250000; }
    // The index of seek points a seekable stream's scan made.
    const std::vector<WebmIndexPoint>& index() const noexcept { return index_; }

    // --- the seam ------------------------------------------------------------

    const OpusHead& head() const noexcept override { return head_; }
    const OpusTags& tags() const noexcept override { return opusTags_; }
    bool seekable() const noexcept override { return in_.seekable(); }
    int32_t seekPreroll() const noexcept override { return preroll_; }
    int64_t linkStart() const noexcept override { return 0; }
    int64_t linkOffset() const noexcept override { return firstCluster_; }
    int linkChanges() const noexcept override { return 1; }
    bool sawEndOfStream() const noexcept override { return !cut_; }
    // A cut end: the stream ends inside an element (see above).
    const char* cutEndWords() const noexcept override { return "it ends inside an EBML element"; }
    bool previousLinkEnded() const noexcept override { return true; }
    uint64_t mistimedPackets() const noexcept override { return mistimed_; }

    // "webm" or "matroska" by the document type; the track's Name; its
    // LanguageBCP47, else its Language as BCP 47; the first block's time less
    // CodecDelay, at least 0. Throws std::bad_alloc.
    TrackFacts facts() const override {
        TrackFacts f;
        f.container = docType_ == "webm" ? "webm" : "matroska";
        const WebmTrack& t = tracks_[chosen_];
        f.trackName = t.name;
        f.trackLanguage = !t.languageBcp47.empty() && t.languageBcp47 != "und" ? t.languageBcp47
                                                                                : bcp47FromIso639(t.language);
        const __int128 ns = static_cast<__int128>(origin_) * static_cast<__int128>(scale_);
        const int64_t at = ns > static_cast<__int128>(INT64_MAX / 48000) ? INT64_MAX / 48000 : static_cast<int64_t>(ns);
        f.startPosition = std::max<int64_t>(0, nsToSamples(at) - static_cast<int64_t>(head_.pre_skip));
        return f;
    }

    // The scan's layout: one link. Returns 0, OP_ENOSEEK unseekable.
    int layout(TrackLayout* out) override {
        if (!in_.seekable()) {
            return OP_ENOSEEK;
        }
        *out = layout_;
        return 0;
    }

    // Returns 1, 0 at the end of the stream, OP_EREAD when the source
    // failed, OP_EFAULT.
    int next(TrackPacket* p) override {
        for (;;) {
            if (pendingCode_ != 0) {
                const int code = pendingCode_;
                pendingCode_ = 0;
                return code;
            }
            if (lace_ < laces_.size()) {
                if (!take(p)) {
                    continue;
                }
                if (skipping_ && p->start + p->duration <= skipThrough_) {
                    continue;
                }
                skipping_ = false;
                skipThrough_ = 0;
                return 1;
            }
            if (ended_) {
                return 0;
            }
            const int r = nextBlock();
            if (r == 0) {
                ended_ = true;
            } else if (r < 0) {
                return r;
            }
        }
    }

    // Starts again at the first cluster. Returns 0, OP_EBADLINK for another
    // offset, OP_EREAD, OP_ENOSEEK (an unseekable source read on).
    int restartLinkAt(int64_t offset) override { return offset == firstCluster_ ? restart() : OP_EBADLINK; }

    // Resumes at the last index point at or before target and passes over
    // the packets that end by target. Returns 0, OP_ENOSEEK, OP_EREAD.
    int skipBefore(int64_t target, int64_t end) override {
        (void)end;
        const WebmIndexPoint* best = nullptr;
        for (const WebmIndexPoint& x : index_) {
            if (x.position > target) {
                break;
            }
            best = &x;
        }
        if (best != nullptr) {
            const int ret = resumeAt(best->mark);
            if (ret < 0) {
                return ret;
            }
        }
        skipping_ = true;
        skipThrough_ = target;
        return 0;
    }

    // Between blocks (no lace of a block waiting, no block group open),
    // with no packets being passed over.
    bool canMark() const noexcept override {
        return lace_ == laces_.size() && groupEnd_ < 0 && !skipping_ && pendingCode_ == 0 && haveCursor_;
    }
    TrackMark mark() const noexcept override {
        TrackMark m;
        m.linkOffset = firstCluster_;
        m.at = {in_.pos(), inCluster_ ? 1 : 0, clusterEnd_, clusterTime_, cursor_, lostBytes_, cut_ ? 1 : 0,
                ended_ ? 1 : 0};
        return m;
    }
    int resumeAt(const TrackMark& m) override {
        if (m.linkOffset != firstCluster_ || !in_.seekTo(m.at[0])) {
            return m.linkOffset != firstCluster_ ? OP_EBADLINK : OP_EREAD;
        }
        resetState();
        inCluster_ = m.at[1] != 0;
        clusterEnd_ = m.at[2];
        clusterTime_ = m.at[3];
        cursor_ = m.at[4];
        lostBytes_ = m.at[5];
        cut_ = m.at[6] != 0;
        ended_ = m.at[7] != 0;
        haveCursor_ = true;
        return 0;
    }
    TrackPlace place() const noexcept override {
        const int64_t flags = (inCluster_ ? 1 : 0) | (cut_ ? 2 : 0) | (ended_ ? 4 : 0) | (groupHasBlock_ ? 8 : 0) |
                              (skipping_ ? 16 : 0) | (haveCursor_ ? 32 : 0);
        return TrackPlace{in_.pos(),   clusterEnd_, clusterTime_, cursor_,       lostBytes_,
                          flags,       static_cast<int64_t>(lace_), static_cast<int64_t>(laces_.size()),
                          groupEnd_,   skipThrough_, blockTime_, pendingCode_, laceOffset_, blockPadding_,
                          groupPadding_, 0};
    }

    bool haveOrigin() const noexcept { return origin_ >= 0; }

    // The place at 48 kHz of a timestamp in TimecodeScale units (see the
    // top), relative to the first block.
    int64_t placeOf(int64_t time) const noexcept {
        const __int128 ns = static_cast<__int128>(time - origin_) * static_cast<__int128>(scale_);
        const __int128 samples2 = ns * 48000 * 2 / 1000000000;  // twice the samples, floored
        // Nearest multiple of 120 of samples2 / 2.
        __int128 q = samples2 >= 0 ? (samples2 + 120) / 240 : -((-samples2 + 120) / 240);
        const __int128 lim = static_cast<__int128>(INT64_MAX / 480);
        q = std::max(-lim, std::min(lim, q));
        return static_cast<int64_t>(q * 120);
    }

private:
    static int64_t nsToSamples(int64_t ns) noexcept {
        return static_cast<int64_t>((static_cast<__int128>(ns) * 48000 + 500000000) / 1000000000);
    }

    // Starts again at the first cluster, sample 0. Returns 0, OP_EREAD,
    // OP_ENOSEEK for an unseekable source already read on.
    int restart() {
        if (in_.seekable() && !in_.seekTo(firstCluster_)) {
            return OP_EREAD;
        }
        if (!in_.seekable() && started_) {
            return OP_ENOSEEK;
        }
        started_ = true;
        resetState();
        cursor_ = 0;
        lostBytes_ = 0;
        cut_ = false;
        ended_ = false;
        haveCursor_ = true;
        return 0;
    }

    // The headers of open(). Returns 0 with the first block's laces ready
    // and origin_ set, or open()'s codes.
    int openHeaders(int track) {
        EbmlElement e;
        if (int r = header(&e); r <= 0 || e.id != ebml::kEbml || !e.known()) {
            return r < 0 ? r : refuse("it has no EBML header");
        }
        if (int r = readDocType(e); r < 0) {
            return r;
        }
        if (docType_ != "webm" && docType_ != "matroska") {
            return refuse("its EBML document type is '" + docType_ + "', not webm or matroska");
        }
        if (int r = header(&e); r <= 0 || e.id != ebml::kSegment) {
            return r < 0 ? r : refuse("it has no Segment");
        }
        segmentData_ = e.data;
        segmentEnd_ = e.known() ? e.data + static_cast<int64_t>(std::min<uint64_t>(e.size, INT64_MAX - e.data)) : -1;
        bool tracksSeen = false;
        for (;;) {
            if (int r = header(&e, false); r <= 0) {
                if (r < 0) {
                    return r;
                }
                break;
            }
            if (e.id == ebml::kCluster) {
                firstCluster_ = e.start;
                break;
            }
            take(e);
            int r = 0;
            if (e.id == ebml::kSeekHead && e.known()) {
                r = parseSeekHead(e);
            } else if (e.id == ebml::kInfo) {
                r = parseInfo(e);
            } else if (e.id == ebml::kTracks) {
                r = parseTracks(e);
                tracksSeen = true;
            } else if (e.id == ebml::kTags) {
                r = parseTags(e);
            } else if (!e.known()) {
                return refuse("an element other than a Segment or Cluster has an unknown size");
            } else {
                r = skipPayload(e);
            }
            if (r < 0) {
                return r;
            }
            if (r == 0) {
                return refuse("it is cut off inside its headers");
            }
        }
        if (!tracksSeen) {
            return refuse("it has no Tracks");
        }
        if (int r = chooseTrack(track); r < 0) {
            return r;
        }
        if (firstCluster_ < 0) {
            return refuse("it holds no audio");
        }
        if (in_.seekable()) {
            // Tags written after the clusters (mkvmerge, ffmpeg) are found
            // through the SeekHead when there is one; none is looked for
            // otherwise: a whole-file scan for them is not worth it.
            if (tagsAt_ >= 0 && !tagsSeen_) {
                if (!in_.seekTo(tagsAt_)) {
                    return OP_EREAD;
                }
                if (int r = header(&e); r < 0) {
                    return r;
                } else if (r > 0 && e.id == ebml::kTags && e.known()) {
                    if (int t = parseTags(e); t < 0) {
                        return t;
                    }
                }
                chooseTags();
            }
        }
        if (int r = restart(); r < 0) {
            return r;
        }
        // The first block of the track places sample 0.
        const int r = nextBlock();
        if (r < 0) {
            return r;
        }
        if (r == 0) {
            ended_ = true;
        }
        origin_ = r > 0 ? blockTime_ : 0;
        if (r > 0 && lostBytes_ > 0 && damageTime_ >= 0 && damageTime_ < blockTime_) {
            // Damage before the first good block: sample 0 is where the
            // damaged cluster starts, and the blocks lost there are concealed.
            origin_ = damageTime_;
        }
        return 0;
    }

    // Every packet of a seekable stream once, from the first: the layout
    // (the track's length by the timeline's rule, its own bytes, a cut end)
    // and the index of seek points; then back at the start. Returns 0 or a
    // code of next().
    int scan() {
        TrackPacket p;
        int64_t bytes = 0;
        int64_t lastIndexed = INT64_MIN;
        index_.clear();
        for (;;) {
            if (canMark() && (lastIndexed == INT64_MIN || cursor_ - lastIndexed >= kIndexSpacing)) {
                index_.push_back(WebmIndexPoint{cursor_, mark()});
                lastIndexed = cursor_;
            }
            const int r = next(&p);
            if (r == 0) {
                break;
            }
            if (r < 0) {
                return r;
            }
            bytes += p.bytes;
        }
        TrackLink link;
        link.offset = firstCluster_;
        link.pcmTotal = std::max<int64_t>(0, cursor_ - static_cast<int64_t>(head_.pre_skip));
        link.channels = head_.channel_count;
        layout_ = TrackLayout();
        layout_.size = in_.length();
        if (link.pcmTotal > 0) {
            layout_.bitrate = static_cast<int64_t>(static_cast<__int128>(bytes) * 8 * 48000 / link.pcmTotal);
        }
        layout_.cutEnd = cut_;
        layout_.links.push_back(std::move(link));
        return restart();
    }

    // Hands out the next lace of the block read, placed on the timeline.
    // Returns false for a lace that is no Opus packet (its TOC bytes, or for
    // one stream its frame sizes, are not valid: its bytes count as
    // skipped).
    bool take(TrackPacket* p) {
        const auto [off, len] = laces_[lace_];
        const unsigned char* d = block_.data() + off;
        const bool last = lace_ + 1 == laces_.size();
        ++lace_;
        int n = detail::packetDuration(d, static_cast<long>(len));
        if (n > 0 && head_.stream_count == 1) {
            // A one-stream packet whose frames do not add up to its bytes is
            // damage too (multistream packets are checked by the decoder).
            const unsigned char* frames[48];
            opus_int16 sizes[48];
            if (opus_packet_parse(d, static_cast<opus_int32>(len), nullptr, frames, sizes, nullptr) < 0) {
                n = 0;
            }
        }
        if (n <= 0) {
            lostBytes_ += static_cast<int64_t>(len) + 1;
            return false;
        }
        const int64_t nominal = placeOf(blockTime_) + laceOffset_;
        laceOffset_ += n;
        int64_t start = cursor_;
        int64_t conceal = 0;
        int64_t overlap = 0;
        if (lostBytes_ > 0) {
            detail::placePacket(cursor_, nominal, true, maxSamplesInLostBytes(lostBytes_), &start, &conceal,
                                &overlap);
            lostBytes_ = 0;
        } else if (exactTimestamps() && nominal != cursor_) {
            ++mistimed_;
        }
        p->data = d;
        p->bytes = static_cast<int32_t>(len);
        p->start = start;
        p->duration = n;
        p->kept = n;
        p->discard = 0;
        p->conceal = conceal;
        p->granule = -1;
        if (last && blockPadding_ > 0) {
            // DiscardPadding trims the track's last packet only: whether
            // another block follows is read now, its laces then wait.
            const int64_t pad = blockPadding_;
            held_.assign(d, d + len);
            p->data = held_.data();
            const int r = nextBlock();
            if (r == 0) {
                ended_ = true;
            } else if (r < 0) {
                pendingCode_ = r;
            }
            if (r <= 0) {
                p->kept = n - static_cast<int>(std::min<int64_t>(pad, n));
                p->granule = start + p->kept;
            }
        }
        p->overlap = static_cast<int32_t>(std::min<int64_t>(overlap, p->kept));
        cursor_ = std::max(cursor_, start + p->kept);
        return true;
    }

    int refuse(std::string why) {
        problem_ = std::move(why);
        return OP_ENOTFORMAT;
    }

    void resetState() {
        clusterEnd_ = -1;
        inCluster_ = false;
        laces_.clear();
        lace_ = 0;
        groupEnd_ = -1;
        groupHasBlock_ = false;
        skipping_ = false;
        pendingCode_ = 0;
    }

    // Reads an element header at pos(). Returns 1, 0 at the end of the
    // stream or of the segment, or where no header can be read (trouble_
    // says which: Trouble::Cut when the stream ends inside a header or
    // inside a cluster or segment of known size, Trouble::Bad for bytes that
    // are no element header), OP_EREAD.
    int header(EbmlElement* e, bool take = true) {
        trouble_ = Trouble::None;
        if (segmentEnd_ >= 0 && in_.pos() >= segmentEnd_) {
            return 0;
        }
        std::size_t avail = 0;
        const unsigned char* p = in_.peek(12, &avail);
        if (p == nullptr) {
            return OP_EREAD;
        }
        if (avail == 0) {
            if (segmentEnd_ >= 0 || (inCluster_ && clusterEnd_ > in_.pos())) {
                trouble_ = Trouble::Cut;
            }
            return 0;
        }
        std::size_t used = 0;
        uint64_t id = 0;
        std::size_t used2 = 0;
        uint64_t size = 0;
        if (!vint(p, avail, &used, &id, true, 4) || !vint(p + used, avail - used, &used2, &size, false, 8)) {
            trouble_ = avail < 12 && !malformed(p, avail) ? Trouble::Cut : Trouble::Bad;
            return 0;
        }
        e->start = in_.pos();
        e->id = static_cast<uint32_t>(id);
        e->size = size;
        e->data = e->start + static_cast<int64_t>(used + used2);
        if (take) {
            in_.consume(used + used2);
        }
        return 1;
    }

    // Whether the avail bytes at p (fewer than a header needs) already show
    // they are no element header, rather than one cut off. Throws nothing.
    static bool malformed(const unsigned char* p, std::size_t avail) noexcept {
        std::size_t used = 0;
        uint64_t v = 0;
        if (p[0] == 0 || (p[0] & 0xF0) == 0) {
            return true;  // an ID of more than 4 bytes
        }
        if (!vint(p, avail, &used, &v, true, 4)) {
            return false;  // cut inside the ID
        }
        return used < avail && p[used] == 0;
    }

    // Consumes the header of e, read by header(e, false).
    void take(const EbmlElement& e) noexcept { in_.consume(static_cast<std::size_t>(e.data - e.start)); }

    // Where a SeekHead says the Tags are.
    int parseSeekHead(const EbmlElement& e) {
        return children(e, [this](const EbmlElement& c) {
            if (c.id != kSeek) {
                return 2;
            }
            std::vector<unsigned char> id;
            uint64_t at = 0;
            const int r = children(c, [this, &id, &at](const EbmlElement& f) {
                if (f.id == kSeekId) {
                    return payload(f, 4, &id);
                }
                return f.id == kSeekPosition ? readUint(f, &at) : 2;
            });
            const unsigned char tags[4] = {0x12, 0x54, 0xC3, 0x67};
            if (r > 0 && id.size() == 4 && std::memcmp(id.data(), tags, 4) == 0 &&
                at < static_cast<uint64_t>(INT64_MAX - segmentData_)) {
                tagsAt_ = segmentData_ + static_cast<int64_t>(at);
            }
            return r;
        });
    }

    // An EBML variable-size integer of at most maxLen bytes: the ID form
    // keeps its marker bit; a size whose value bits are all ones is unknown.
    static bool vint(const unsigned char* p, std::size_t avail, std::size_t* used, uint64_t* value, bool keepMarker,
                     int maxLen) noexcept {
        if (avail == 0 || p[0] == 0) {
            return false;
        }
        int len = 1;
        while (!(p[0] & (0x80 >> (len - 1)))) {
            ++len;
        }
        if (len > maxLen || static_cast<std::size_t>(len) > avail) {
            return false;
        }
        uint64_t v = keepMarker ? p[0] : (p[0] & (0xFFu >> len));
        bool allOnes = (p[0] & (0xFFu >> len)) == (0xFFu >> len);
        for (int i = 1; i < len; ++i) {
            v = (v << 8) | p[i];
            allOnes = allOnes && p[i] == 0xFF;
        }
        *used = static_cast<std::size_t>(len);
        *value = (!keepMarker && allOnes) ? ebml::kUnknownSize : v;
        return true;
    }

    // The payload of a known-size element, up to limit bytes (more is an
    // error). Returns 1, 0 when cut off, OP_EREAD, OP_ENOTFORMAT.
    int payload(const EbmlElement& e, uint64_t limit, std::vector<unsigned char>* out) {
        out->clear();
        if (!e.known() || e.size > limit) {
            return refuse("an element of " + (e.known() ? std::to_string(e.size) + " bytes" : "unknown size") +
                          " where at most " + std::to_string(limit) + " are expected");
        }
        const int64_t got = in_.readInto(*out, e.size);
        if (got < 0) {
            return OP_EREAD;
        }
        return static_cast<uint64_t>(got) == e.size ? 1 : 0;
    }

    int skipPayload(const EbmlElement& e) {
        const int r = in_.skip(e.size);
        return r < 0 ? OP_EREAD : r;
    }

    int readUint(const EbmlElement& e, uint64_t* v) {
        if (int r = payload(e, 8, &scratch_); r <= 0) {
            return r;
        }
        uint64_t x = 0;
        for (unsigned char c : scratch_) {
            x = (x << 8) | c;
        }
        *v = x;
        return 1;
    }

    int readString(const EbmlElement& e, std::string* s) {
        if (int r = payload(e, kMaxHeaderBytes, &scratch_); r <= 0) {
            return r;
        }
        std::size_t n = scratch_.size();
        while (n > 0 && scratch_[n - 1] == 0) {
            --n;
        }
        s->assign(reinterpret_cast<const char*>(scratch_.data()), n);
        return 1;
    }

    // Walks the children of a known-size master element, calling f(child)
    // for each; f returns 1 to go on, 0 or a code to stop (f consumes the
    // child's payload, or leaves it to be skipped by returning 2).
    template <class F>
    int children(const EbmlElement& parent, F&& f) {
        if (!parent.known()) {
            return refuse("an element other than a Segment or Cluster has an unknown size");
        }
        if (parent.size > static_cast<uint64_t>(INT64_MAX - parent.data)) {
            return refuse("an element runs past any possible end");
        }
        const int64_t end = parent.data + static_cast<int64_t>(parent.size);
        while (in_.pos() < end) {
            EbmlElement c;
            int r = header(&c);
            if (r <= 0) {
                return r;
            }
            if (c.known() && c.size > static_cast<uint64_t>(end - c.data)) {
                return refuse("an element runs past the end of the one holding it");
            }
            r = f(c);
            if (r == 2) {
                r = c.known() ? skipPayload(c) : refuse("an element other than a Segment or Cluster has an unknown size");
            }
            if (r <= 0) {
                return r;
            }
        }
        return 1;
    }

    int readDocType(const EbmlElement& e) {
        docType_ = "matroska";  // the default of the EBML header
        const int r = children(e, [this](const EbmlElement& c) {
            if (c.id == ebml::kDocType) {
                return readString(c, &docType_);
            }
            return 2;
        });
        return r == 0 ? refuse("its EBML header is cut off") : r;
    }

    int parseInfo(const EbmlElement& e) {
        return children(e, [this](const EbmlElement& c) {
            if (c.id == ebml::kTimecodeScale) {
                uint64_t v = 0;
                const int r = readUint(c, &v);
                if (r > 0) {
                    if (v == 0 || v > 1000000000000ull) {
                        return refuse("its TimecodeScale is " + std::to_string(v));
                    }
                    scale_ = v;
                }
                return r;
            }
            if (c.id == ebml::kTitle) {
                std::string title;
                const int r = readString(c, &title);
                if (r > 0) {
                    rawTags_.emplace_back(0, "TITLE=" + title);
                }
                return r;
            }
            return 2;
        });
    }

    int parseTracks(const EbmlElement& e) {
        return children(e, [this](const EbmlElement& c) {
            if (c.id != ebml::kTrackEntry) {
                return 2;
            }
            if (tracks_.size() >= 1024) {
                return refuse("it has more than 1024 tracks");
            }
            WebmTrack t;
            const int r = children(c, [this, &t](const EbmlElement& f) {
                uint64_t v = 0;
                int r2 = 2;
                switch (f.id) {
                    case ebml::kTrackNumber:
                        r2 = readUint(f, &t.number);
                        break;
                    case ebml::kTrackUid:
                        r2 = readUint(f, &t.uid);
                        break;
                    case ebml::kTrackType:
                        r2 = readUint(f, &t.type);
                        break;
                    case ebml::kCodecId:
                        r2 = readString(f, &t.codec);
                        break;
                    case ebml::kCodecPrivate:
                        r2 = payload(f, kMaxHeaderBytes, &t.codecPrivate);
                        break;
                    case ebml::kCodecDelay:
                        r2 = readUint(f, &v);
                        t.codecDelay = static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX));
                        break;
                    case ebml::kSeekPreRoll:
                        r2 = readUint(f, &v);
                        t.seekPreRoll = static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX));
                        break;
                    case ebml::kName:
                        r2 = readString(f, &t.name);
                        break;
                    case ebml::kLanguage:
                        r2 = readString(f, &t.language);
                        break;
                    case ebml::kLanguageBcp47:
                        r2 = readString(f, &t.languageBcp47);
                        break;
                    case ebml::kContentEncodings:
                        t.encoded = true;
                        break;
                    default:
                        break;
                }
                return r2;
            });
            if (r > 0) {
                tracks_.push_back(std::move(t));
            }
            return r;
        });
    }

    // SimpleTags of a Tag that targets the whole segment or the chosen
    // track's UID (decided once the track is chosen: all are kept with their
    // target, and chooseTrack picks).
    int parseTags(const EbmlElement& e) {
        tagsSeen_ = true;
        return children(e, [this](const EbmlElement& c) {
            if (c.id != ebml::kTag) {
                return 2;
            }
            uint64_t target = 0;
            std::vector<std::string> found;
            const int r = children(c, [this, &target, &found](const EbmlElement& f) {
                if (f.id == ebml::kTargets) {
                    return children(f, [this, &target](const EbmlElement& g) {
                        return g.id == ebml::kTagTrackUid ? readUint(g, &target) : 2;
                    });
                }
                if (f.id == ebml::kSimpleTag) {
                    return simpleTag(f, &found, 0);
                }
                return 2;
            });
            if (r > 0) {
                for (std::string& s : found) {
                    rawTags_.emplace_back(target, std::move(s));
                }
            }
            return r;
        });
    }

    int simpleTag(const EbmlElement& e, std::vector<std::string>* out, int depth) {
        if (depth > 8 || rawTags_.size() + out->size() >= 4096) {
            return skipPayload(e);
        }
        std::string name;
        std::string value;
        const int r = children(e, [&](const EbmlElement& f) {
            if (f.id == ebml::kTagName) {
                return readString(f, &name);
            }
            if (f.id == ebml::kTagString) {
                return readString(f, &value);
            }
            if (f.id == ebml::kSimpleTag) {
                return simpleTag(f, out, depth + 1);
            }
            return 2;
        });
        if (r > 0 && !name.empty()) {
            out->push_back(vorbisKey(name) + "=" + value);
        }
        return r;
    }

    // The Vorbis comment key for a Matroska tag name where the two agree on
    // a name; any other is kept as it is.
    static std::string vorbisKey(const std::string& name) {
        static const char* const kSame[] = {"TITLE",       "ARTIST",  "ALBUM",     "GENRE",    "COMMENT",
                                            "DESCRIPTION", "COMPOSER", "PERFORMER", "COPYRIGHT", "LICENSE",
                                            "ISRC",        "ENCODER",  "LYRICS",    "PUBLISHER", "CONDUCTOR"};
        for (const char* k : kSame) {
            if (name == k) {
                return name;
            }
        }
        if (name == "DATE_RECORDED" || name == "DATE_RELEASED") {
            return "DATE";
        }
        if (name == "PART_NUMBER") {
            return "TRACKNUMBER";
        }
        if (name == "ENCODED_BY") {
            return "ENCODED-BY";
        }
        return name;
    }

    int chooseTrack(int track) {
        int audio = -1;
        chosen_ = tracks_.size();
        for (std::size_t i = 0; i < tracks_.size(); ++i) {
            if (tracks_[i].type != 2) {
                continue;
            }
            ++audio;
            const bool opus = tracks_[i].codec == "A_OPUS";
            if ((track < 0 && opus) || audio == track) {
                chosen_ = i;
                break;
            }
        }
        if (chosen_ == tracks_.size()) {
            if (track >= 0 && audio >= 0) {
                return refuse("it has no audio track " + std::to_string(track) + " (" + std::to_string(audio + 1) +
                              " audio track" + (audio == 0 ? "" : "s") + ")");
            }
            return refuse("it holds no Opus audio (" + describeTracks() + ")");
        }
        const WebmTrack& t = tracks_[chosen_];
        if (t.codec != "A_OPUS") {
            return refuse("its audio track " + std::to_string(track) + " is " + t.codec + ", not Opus");
        }
        if (t.encoded) {
            return refuse("its Opus track is compressed or encrypted (ContentEncodings)");
        }
        chooseTags();
        return 0;
    }

    // The tags read so far that target the whole segment or the chosen
    // track, kept.
    void chooseTags() {
        const uint64_t uid = tracks_[chosen_].uid;
        for (auto& [target, tag] : rawTags_) {
            if (target == 0 || target == uid) {
                tags_.push_back(std::move(tag));
            }
        }
        rawTags_.clear();
    }

    std::string describeTracks() const {
        if (tracks_.empty()) {
            return "no tracks";
        }
        std::string s = "tracks:";
        for (std::size_t i = 0; i < tracks_.size() && i < 8; ++i) {
            const WebmTrack& t = tracks_[i];
            const char* kind = t.type == 1 ? "video" : t.type == 2 ? "audio" : t.type == 17 ? "subtitles" : "other";
            s += std::string(i == 0 ? " " : ", ") + kind + " " + (t.codec.empty() ? "(no codec)" : t.codec);
        }
        if (tracks_.size() > 8) {
            s += ", ...";
        }
        return s;
    }

    // Reads on to the next block of the track and splits it into laces,
    // passing over damage (resync) and blocks whose lacing is not valid
    // (their bytes count as skipped). Returns 1, 0 at the end (cut_ tells
    // whether the stream ended inside an element), OP_EREAD.
    int nextBlock() {
        for (;;) {
            if (inCluster_ && clusterEnd_ >= 0 && in_.pos() >= clusterEnd_) {
                inCluster_ = false;
            }
            if (groupEnd_ >= 0 && in_.pos() >= groupEnd_) {
                groupEnd_ = -1;
                if (groupHasBlock_) {
                    groupHasBlock_ = false;
                    if (splitBlock()) {
                        return 1;
                    }
                }
                continue;
            }
            EbmlElement e;
            int r = header(&e, false);
            if (r < 0) {
                return r;
            }
            if (r == 0) {
                if (trouble_ == Trouble::Bad) {
                    r = resync();
                    if (r <= 0) {
                        return r;
                    }
                    continue;
                }
                cut_ = cut_ || trouble_ == Trouble::Cut || (groupEnd_ >= 0 && in_.pos() < groupEnd_);
                // A BlockGroup cut off after its Block still gives the block.
                if (groupEnd_ >= 0 && groupHasBlock_) {
                    groupEnd_ = -1;
                    groupHasBlock_ = false;
                    if (splitBlock()) {
                        return 1;
                    }
                }
                return 0;
            }
            if (!inCluster_ || (clusterEnd_ < 0 && groupEnd_ < 0 && ebml::isTopLevel(e.id))) {
                // Between clusters (Cues, Tags and the like), or the end of a
                // cluster of unknown size: a top-level element.
                inCluster_ = false;
                if (e.id == ebml::kCluster) {
                    take(e);
                    inCluster_ = true;
                    clusterEnd_ = e.known() && e.size <= static_cast<uint64_t>(INT64_MAX - e.data)
                                      ? e.data + static_cast<int64_t>(e.size)
                                      : -1;
                    clusterTime_ = 0;
                    continue;
                }
                if (e.id == ebml::kSegment || e.id == ebml::kEbml) {
                    return 0;  // another segment: not read
                }
                if (!e.known() || !ebml::isTopLevel(e.id)) {
                    r = resync();  // no element of a segment's
                    if (r <= 0) {
                        return r;
                    }
                    continue;
                }
                take(e);
                if (const int s = skipPayload(e); s <= 0) {
                    cut_ = cut_ || s == 0;
                    return s;
                }
                continue;
            }
            const int64_t end = groupEnd_ >= 0 ? groupEnd_ : clusterEnd_;
            if (!e.known() || (end >= 0 && e.size > static_cast<uint64_t>(end - e.data)) || !ofCluster(e.id)) {
                r = resync();  // an element that cannot be where it is
                if (r <= 0) {
                    return r;
                }
                continue;
            }
            if (e.id == ebml::kSimpleBlock || e.id == ebml::kBlock) {
                r = readBlock(e);
                if (r <= 0) {
                    return r;
                }
                if (r == 1 && groupEnd_ >= 0) {
                    groupHasBlock_ = true;
                } else if (r == 1) {
                    groupPadding_ = 0;
                    if (splitBlock()) {
                        return 1;
                    }
                }
                continue;
            }
            if (e.id == ebml::kBlockGroup) {
                take(e);
                groupEnd_ = e.data + static_cast<int64_t>(e.size);
                groupPadding_ = 0;
                groupHasBlock_ = false;
                continue;
            }
            if (e.id == ebml::kTimecode || e.id == ebml::kDiscardPadding) {
                take(e);
                uint64_t v = 0;
                int64_t pad = 0;
                r = e.id == ebml::kTimecode ? readUint(e, &v) : readSigned(e, &pad);
                if (r == OP_ENOTFORMAT) {
                    lostBytes_ += static_cast<int64_t>(e.size);  // more than 8 bytes: passed over
                    r = skipPayload(e);
                }
                if (r <= 0) {
                    cut_ = cut_ || r == 0;
                    return r;
                }
                if (e.id == ebml::kTimecode) {
                    clusterTime_ = static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX / 4));
                } else {
                    groupPadding_ = pad;
                }
                continue;
            }
            take(e);
            if (const int s = skipPayload(e); s <= 0) {
                cut_ = cut_ || s == 0;
                return s;
            }
        }
    }

    // Whether id may stand inside a Cluster (or a BlockGroup). Throws
    // nothing.
    static bool ofCluster(uint32_t id) noexcept {
        switch (id) {
            case ebml::kTimecode:
            case ebml::kSimpleBlock:
            case ebml::kBlockGroup:
            case ebml::kBlock:
            case ebml::kDiscardPadding:
            case 0xA7:    // Position
            case 0xAB:    // PrevSize
            case 0x5854:  // SilentTracks
            case 0xAF:    // EncryptedBlock
            case 0x9B:    // BlockDuration
            case 0xFB:    // ReferenceBlock
            case 0xFA:    // ReferencePriority
            case 0x75A1:  // BlockAdditions
            case 0xA4:    // CodecState
            case 0x8E:    // Slices
            case 0xEC:    // Void
            case 0xBF:    // CRC-32
                return true;
            default:
                return false;
        }
    }

    // The track number of the block whose payload starts at p (avail bytes),
    // 0 when it cannot be read. Throws nothing.
    static uint64_t blockTrack(const unsigned char* p, std::size_t avail) noexcept {
        std::size_t used = 0;
        uint64_t number = 0;
        return vint(p, avail, &used, &number, false, 8) && number != ebml::kUnknownSize ? number : 0;
    }

    bool knownTrack(uint64_t number) const noexcept {
        return std::any_of(tracks_.begin(), tracks_.end(), [number](const WebmTrack& t) { return t.number == number; });
    }

    // Whether the bytes at p (avail of them, at pos()) start an element a
    // resync may go on from: a Cluster, another top-level element of known
    // size, or within a cluster a block of a known track that fits it. By
    // the bytes alone, so that every kind of source resyncs alike. Throws
    // nothing.
    bool resumable(const unsigned char* p, std::size_t avail) {
        std::size_t u1 = 0;
        std::size_t u2 = 0;
        uint64_t id = 0;
        uint64_t size = 0;
        if (!vint(p, avail, &u1, &id, true, 4) || !vint(p + u1, avail - u1, &u2, &size, false, 8)) {
            return false;
        }
        const int64_t data = in_.pos() + static_cast<int64_t>(u1 + u2);
        const bool known = size != ebml::kUnknownSize && size <= static_cast<uint64_t>(INT64_MAX - data);
        const int64_t after = known ? data + static_cast<int64_t>(size) : -1;
        if (id == ebml::kCluster) {
            return true;
        }
        if (ebml::isTopLevel(id)) {
            return id != ebml::kSegment && id != ebml::kEbml && known;
        }
        const bool fitsCluster = known && (clusterEnd_ < 0 || after <= clusterEnd_);
        if (!inCluster_ || !fitsCluster || size > kMaxBlockBytes + 4096) {
            return false;
        }
        const unsigned char* body = p + u1 + u2;
        const std::size_t left = avail - u1 - u2;
        if (id == ebml::kSimpleBlock) {
            std::size_t used = 0;
            uint64_t number = 0;
            return size >= 4 && vint(body, left, &used, &number, false, 8) && knownTrack(number) &&
                   used + 3 <= left && (body[used + 2] & 0x70) == 0;
        }
        if (id == ebml::kBlockGroup && left > 2 && body[0] == ebml::kBlock) {
            std::size_t used = 0;
            uint64_t inner = 0;
            return vint(body + 1, left - 1, &used, &inner, false, 8) && inner + 1 + used <= size &&
                   knownTrack(blockTrack(body + 1 + used, left - 1 - used));
        }
        return false;
    }

    // Whether pos() is where an element may start after a block: the end of
    // its group or cluster or of the stream, or a header of an element that
    // may stand there (or one cut off by the stream's end). Throws nothing
    // but what peek() may (it reads).
    bool followsWell() {
        if ((groupEnd_ >= 0 && in_.pos() == groupEnd_) || (clusterEnd_ >= 0 && in_.pos() == clusterEnd_)) {
            return true;
        }
        std::size_t avail = 0;
        const unsigned char* p = in_.peek(12, &avail);
        if (p == nullptr || avail == 0) {
            return true;  // the source's end (or failure, which the next read reports)
        }
        std::size_t u1 = 0;
        std::size_t u2 = 0;
        uint64_t id = 0;
        uint64_t size = 0;
        if (!vint(p, avail, &u1, &id, true, 4) || !vint(p + u1, avail - u1, &u2, &size, false, 8)) {
            return avail < 12 && !malformed(p, avail);
        }
        return ofCluster(static_cast<uint32_t>(id)) || ebml::isTopLevel(static_cast<uint32_t>(id));
    }

    // Passes over damaged bytes from pos() on, a byte at a time, to the next
    // place reading can go on from (resumable); the bytes passed over count
    // as skipped (lostBytes_). Returns 1 there, 0 at the end (the damage
    // runs to it: the stream counts as cut short), OP_EREAD.
    int resync() {
        constexpr std::size_t kProbe = 32;
        const int64_t from = in_.pos();
        if (!haveOrigin() && damageTime_ < 0 && inCluster_) {
            damageTime_ = clusterTime_;
        }
        groupEnd_ = -1;
        groupHasBlock_ = false;
        bool first = true;  // the byte at from is not where reading goes on
        for (;;) {
            if (inCluster_ && clusterEnd_ >= 0 && in_.pos() >= clusterEnd_) {
                inCluster_ = false;
            }
            std::size_t avail = 0;
            const unsigned char* p = in_.peek(kProbe, &avail);
            if (p == nullptr) {
                return OP_EREAD;
            }
            if (avail == 0 || (segmentEnd_ >= 0 && in_.pos() >= segmentEnd_)) {
                lostBytes_ += in_.pos() - from;
                cut_ = true;
                return 0;
            }
            if (!first && resumable(p, avail)) {
                lostBytes_ += in_.pos() - from;
                std::size_t used = 0;
                uint64_t id = 0;
                vint(p, avail, &used, &id, true, 4);
                if (ebml::isTopLevel(static_cast<uint32_t>(id))) {
                    inCluster_ = false;
                }
                return 1;
            }
            first = false;
            in_.consume(1);
        }
    }

    int readSigned(const EbmlElement& e, int64_t* v) {
        if (int r = payload(e, 8, &scratch_); r <= 0) {
            return r;
        }
        if (scratch_.empty()) {
            *v = 0;
            return 1;
        }
        int64_t x = (scratch_[0] & 0x80) ? -1 : 0;
        for (unsigned char c : scratch_) {
            x = static_cast<int64_t>((static_cast<uint64_t>(x) << 8) | c);
        }
        *v = x;
        return 1;
    }

    // Reads a Block or SimpleBlock e (its header not yet consumed): returns
    // 1 when it is of the track (its bytes in block_), 3 when it was passed
    // over (another track's; or damaged, and resynced past), 0 at the end
    // (cut_ set when cut off inside it), OP_EREAD.
    int readBlock(const EbmlElement& e) {
        const std::size_t head = static_cast<std::size_t>(e.data - e.start);
        std::size_t avail = 0;
        const unsigned char* p = in_.peek(head + 9, &avail);
        if (p == nullptr) {
            return OP_EREAD;
        }
        if (avail < head + static_cast<std::size_t>(std::min<uint64_t>(e.size, 9))) {
            cut_ = true;  // the stream ends inside the block's header
            return 0;
        }
        const uint64_t number = blockTrack(p + head, static_cast<std::size_t>(std::min<uint64_t>(avail - head, e.size)));
        if (e.size > kMaxBlockBytes || e.size < 4 || !knownTrack(number)) {
            const int r = resync();
            return r <= 0 ? r : 3;
        }
        unsigned char headBytes[12];
        std::memcpy(headBytes, p, head);
        take(e);
        if (number != tracks_[chosen_].number) {
            const int s = skipPayload(e);
            cut_ = cut_ || s == 0;
            return s <= 0 ? s : 3;
        }
        block_.clear();
        const int64_t got = in_.readInto(block_, e.size);
        if (got < 0) {
            return OP_EREAD;
        }
        if (static_cast<uint64_t>(got) < e.size) {
            cut_ = true;  // the stream ends inside this block
            return 0;
        }
        if (!followsWell()) {
            // What follows is no element: the block's size is wrong, and its
            // bytes cannot be trusted. They are read again from the byte
            // after the block's start, for where reading can go on.
            std::vector<unsigned char> again(headBytes, headBytes + head);
            again.insert(again.end(), block_.begin(), block_.end());
            in_.unread(again.data(), again.size());
            const int r = resync();
            return r <= 0 ? r : 3;
        }
        std::size_t used = 0;
        uint64_t n = 0;
        vint(block_.data(), block_.size(), &used, &n, false, 8);
        blockHeader_ = used;
        return 1;
    }

    // Splits block_ into laces. Returns true, or false for a lacing that is
    // not valid (the block's bytes then count as skipped).
    bool splitBlock() {
        laceOffset_ = 0;
        if (!splitLaces()) {
            laces_.clear();
            lace_ = 0;
            lostBytes_ += static_cast<int64_t>(block_.size());
            return false;
        }
        return true;
    }

    bool splitLaces() {
        laces_.clear();
        lace_ = 0;
        const std::size_t n = block_.size();
        std::size_t at = blockHeader_;
        if (n < at + 3) {
            return false;
        }
        const int16_t rel = static_cast<int16_t>((block_[at] << 8) | block_[at + 1]);
        const unsigned flags = block_[at + 2];
        at += 3;
        blockTime_ = clusterTime_ + rel;
        const int64_t padNs = groupPadding_ > 0 ? groupPadding_ : 0;
        blockPadding_ = static_cast<int64_t>((static_cast<__int128>(padNs) * 48000 + 500000000) / 1000000000);
        const unsigned lacing = (flags >> 1) & 3;
        if (lacing == 0) {
            laces_.emplace_back(at, n - at);
            return true;
        }
        if (at >= n) {
            return false;
        }
        const std::size_t count = static_cast<std::size_t>(block_[at]) + 1;
        ++at;
        std::vector<std::size_t>& sizes = sizes_;
        sizes.clear();
        if (lacing == 1) {  // Xiph
            for (std::size_t i = 0; i + 1 < count; ++i) {
                std::size_t s = 0;
                for (;;) {
                    if (at >= n) {
                        return false;
                    }
                    const unsigned char b = block_[at++];
                    s += b;
                    if (b != 255) {
                        break;
                    }
                }
                sizes.push_back(s);
            }
        } else if (lacing == 3 && count > 1) {  // EBML
            std::size_t used = 0;
            uint64_t first = 0;
            if (!vint(block_.data() + at, n - at, &used, &first, false, 8) || first == ebml::kUnknownSize) {
                return false;
            }
            at += used;
            int64_t prev = static_cast<int64_t>(std::min<uint64_t>(first, n));
            sizes.push_back(static_cast<std::size_t>(prev));
            for (std::size_t i = 1; i + 1 < count; ++i) {
                uint64_t raw = 0;
                if (!vint(block_.data() + at, n - at, &used, &raw, false, 8) || raw == ebml::kUnknownSize) {
                    return false;
                }
                at += used;
                const int64_t bias = (int64_t{1} << (7 * used - 1)) - 1;
                const int64_t s = prev + (static_cast<int64_t>(raw) - bias);
                if (s < 0 || s > static_cast<int64_t>(n)) {
                    return false;
                }
                sizes.push_back(static_cast<std::size_t>(s));
                prev = s;
            }
        } else if (lacing == 2) {  // fixed
            if ((n - at) % count != 0) {
                return false;
            }
            for (std::size_t i = 0; i + 1 < count; ++i) {
                sizes.push_back((n - at) / count);
            }
        }
        std::size_t total = 0;
        for (std::size_t s : sizes) {
            total += s;
            if (total > n - at) {
                return false;
            }
        }
        for (std::size_t s : sizes) {
            laces_.emplace_back(at, s);
            at += s;
        }
        laces_.emplace_back(at, n - at);
        return true;
    }

    EbmlInput in_;
    std::string problem_;
    std::string docType_;
    std::vector<WebmTrack> tracks_;
    std::size_t chosen_ = 0;
    std::vector<std::pair<uint64_t, std::string>> rawTags_;
    std::vector<std::string> tags_;
    bool tagsSeen_ = false;
    int64_t tagsAt_ = -1;
    uint64_t scale_ = 1000000;
    int64_t segmentData_ = 0;
    int64_t segmentEnd_ = -1;
    int64_t firstCluster_ = -1;
    bool started_ = false;
    std::vector<unsigned char> scratch_;

    // Reading state.
    bool inCluster_ = false;
    int64_t clusterEnd_ = -1;
    int64_t clusterTime_ = 0;
    int64_t groupEnd_ = -1;
    bool groupHasBlock_ = false;
    int64_t groupPadding_ = 0;
    std::vector<unsigned char> block_;
    std::size_t blockHeader_ = 0;
    int64_t blockTime_ = 0;
    int64_t blockPadding_ = 0;
    std::vector<std::pair<std::size_t, std::size_t>> laces_;
    std::vector<std::size_t> sizes_;
    std::size_t lace_ = 0;
    int64_t laceOffset_ = 0;  // samples of the block's laces before lace_
    int64_t origin_ = -1;         // the first block's timestamp: sample 0 (-1: before it is read)
    int64_t damageTime_ = -1;     // the timestamp of a cluster damaged before the first block
    // The timeline (see the class comment): where the next packet follows
    // on, the bytes skipped since the last packet, the packets whose
    // timestamp disagreed.
    int64_t cursor_ = 0;
    bool haveCursor_ = false;
    int64_t lostBytes_ = 0;
    uint64_t mistimed_ = 0;
    // The end: met, and met inside an element (cut short); a code found
    // while looking ahead for DiscardPadding, for the next call.
    bool ended_ = false;
    bool cut_ = false;
    int pendingCode_ = 0;
    enum class Trouble { None, Cut, Bad };
    Trouble trouble_ = Trouble::None;  // the last header() that gave 0: why
    // Passing over packets that end by skipThrough_ (skipBefore).
    bool skipping_ = false;
    int64_t skipThrough_ = 0;
    std::vector<unsigned char> held_;  // the packet handed out while looking ahead
    OpusHead head_{};
    OpusTags opusTags_{};
    int32_t preroll_ = 3840;
    TrackLayout layout_;
    std::vector<WebmIndexPoint> index_;
};

}  // namespace tavro

#endif  // TAVRO_CONTAINER_WEBM_HPP
