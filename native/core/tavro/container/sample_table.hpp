// The track of a container that indexes its packets in a table (CAF's packet
// table, MP4's sample tables and fragment runs): where each packet's bytes
// are and where the container puts it on the 48 kHz timeline. The CAF and MP4
// demuxers fill the table; handing the packets out, trimming the end,
// telling lost bytes, seeks and marks are done here, once, over it.
//
// Positions (see track.hpp) are the container's own, at 48 kHz, with the
// link's first sample at 0. A packet's start follows the one before it
// (packet durations from the TOC bytes); its table position only counts a
// mistimed packet, and places it after lost bytes (an entry whose size is
// impossible, a fragment missing from the sequence) and where a seek resumes.
// The end: the last packet is kept up to its own table duration (MP4: the
// last sample's duration; CAF: less the remainder frames), and no sample past
// the edit's end position is given.
#ifndef TAVRO_CONTAINER_SAMPLE_TABLE_HPP
#define TAVRO_CONTAINER_SAMPLE_TABLE_HPP

#include <opusfile.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tavro/container/byte_input.hpp"
#include "tavro/container/ogg.hpp"
#include "tavro/container/track.hpp"
#include "tavro/failures.hpp"
#include "tavro/limits.hpp"

namespace tavro {

// One packet of the table.
struct TableSample {
    int64_t offset = 0;     // of its first byte
    uint64_t size = 0;      // its bytes as the table says (may lie)
    int64_t position = -1;  // the container's place for its first sample at 48 kHz; -1: none (follows on)
    int64_t duration = -1;  // the container's duration at 48 kHz; -1: none
    bool afterLoss = false; // packets are missing right before it (a fragment left out)
    int64_t lostBefore = 0; // the most samples that loss may conceal
};

// Where a table's packets stand, the one rule for handing them out and for
// counting the track's length: after the cursor, or, after lost bytes, where
// its position says (concealing the gap, or overlapping what was given when
// the position goes back: until a packet reaches past the cursor, packets
// keep their own places); a position that disagrees with the packets before
// it with nothing lost is counted as mistimed and becomes the skew later
// positions are read with. The last packet is kept up to its own duration
// less the tail trim, and nothing past the end position is kept.
struct TableTimeline {
    int64_t cursor = 0;
    int64_t skew = 0;
    bool loss = false;
    int64_t lostBytes = 0;
    uint64_t mistimed = 0;

    struct Placed {
        int64_t start = 0;
        int64_t conceal = 0;
        int64_t overlap = 0;  // at most kept
        int64_t kept = 0;
        bool trimmed = false;  // kept ends the track
    };

    // An entry whose bytes cannot be had: lost, as its size says (capped).
    void lose(uint64_t size, uint64_t cap) noexcept {
        loss = true;
        lostBytes += static_cast<int64_t>(std::min(size, cap));
    }

    Placed place(const TableSample& s, int duration, bool last, int64_t tailTrim, int64_t endPosition) noexcept {
        Placed p;
        const bool lost = loss || s.afterLoss;
        const int64_t nominal = s.position >= 0 ? s.position - skew : cursor;
        int64_t cap = maxSamplesInLostBytes(lostBytes);
        if (s.afterLoss) {
            cap = std::max(cap, s.lostBefore);
        }
        detail::placePacket(cursor, nominal, lost, cap, &p.start, &p.conceal, &p.overlap);
        if (!lost && s.position >= 0 &&
            (nominal - cursor >= detail::kTimingJitter || cursor - nominal >= detail::kTimingJitter)) {
            ++mistimed;
            skew += nominal - cursor;
        } else if (lost && s.position >= 0) {
            skew = s.position - p.start;
        }
        p.kept = duration;
        if (last) {
            int64_t own = duration - std::min<int64_t>(tailTrim, duration);
            if (s.duration >= 0 && s.duration < own) {
                own = s.duration;
            }
            p.trimmed = own < duration;
            p.kept = own;
        }
        if (endPosition >= 0 && p.start + p.kept > endPosition) {
            p.kept = std::max<int64_t>(0, endPosition - p.start);
            p.trimmed = true;
        }
        if (p.overlap < p.kept) {
            loss = false;
            lostBytes = 0;
        }
        p.overlap = std::min(p.overlap, p.kept);
        cursor = std::max(cursor, p.start + (p.trimmed ? p.kept : duration));
        return p;
    }
};

// Ownership: the callbacks and stream are borrowed (see RandomInput). Not
// copyable; one thread.
class SampleTableDemuxer : public TrackDemuxer {
public:
    // The largest packet taken: an Opus packet of 255 streams of 120 ms is
    // far below it; an entry claiming more is lost bytes.
    static constexpr uint64_t kMaxPacketBytes = uint64_t{1} << 20;
    // The most packets a table holds (23 hours of 20 ms packets; 200 MB of
    // entries): a table claiming more is read up to here and counts as cut.
    static constexpr std::size_t kMaxEntries = std::size_t{1} << 22;

    SampleTableDemuxer(const OpusFileCallbacks* cb, void* stream, const SniffedBytes& sniffed)
        : in_(cb, stream, sniffed) {
        opus_tags_init(&tags_);
        head_ = OpusHead{};
    }
    ~SampleTableDemuxer() override { opus_tags_clear(&tags_); }

    const OpusHead& head() const noexcept override { return head_; }
    const OpusTags& tags() const noexcept override { return tags_; }
    TrackFacts facts() const override { return facts_; }
    bool seekable() const noexcept override { return in_.seekable(); }

    int layout(TrackLayout* out) override {
        if (!in_.seekable()) {
            return OP_ENOSEEK;
        }
        int code = 0;
        const int64_t size = in_.length(&code);
        if (code < 0) {
            return code;
        }
        length_ = size;
        if (const int r = completeTable(); r < 0) {
            return r;
        }
        if (const int r = readDurations(); r < 0) {
            return r;
        }
        TrackLink link;
        link.offset = 0;
        link.channels = head_.channel_count;
        const int64_t total = totalSamples();
        link.pcmTotal = total;
        link.facts.setHead(head_);
        link.facts.setTags(tags_);
        link.facts.container = facts_.container;
        link.facts.trackName = facts_.trackName;
        link.facts.trackLanguage = facts_.trackLanguage;
        link.facts.frames = total;
        out->links.assign(1, std::move(link));
        out->size = size;
        uint64_t bytes = 0;
        bool pastEnd = false;  // the last packet's bytes are not all there
        for (const TableSample& s : table_) {
            pastEnd = size >= 0 && (s.offset > size || s.size > static_cast<uint64_t>(size - s.offset));
            if (!pastEnd && s.size <= kMaxPacketBytes) {
                bytes += s.size;  // the bytes that are there
            }
        }
        out->cutEnd = pastEnd || cutTable_;
        out->bitrate = total > 0 ? static_cast<int64_t>(static_cast<long double>(bytes) * 8 * kOpusRate / total) : -1;
        return restart();
    }

    int next(TrackPacket* p) override {
        for (;;) {
            if (index_ >= table_.size() || (!complete_ && index_ + 1 >= table_.size())) {
                if (!complete_) {
                    const int r = more();
                    if (r < 0) {
                        return r;
                    }
                    if (r > 0) {
                        continue;
                    }
                    complete_ = true;
                }
                if (index_ >= table_.size()) {
                    ended_ = !cut_ && !cutTable_;
                    return 0;
                }
            }
            const TableSample& s = table_[index_];
            if (endPosition_ >= 0 && timeline_.cursor >= endPosition_ && !timeline_.loss && !s.afterLoss) {
                ended_ = true;
                return 0;  // the edit ends here
            }
            if (s.size == 0 || s.size > kMaxPacketBytes) {
                loseEntry(s.size);
                continue;
            }
            std::size_t got = 0;
            packet_.resize(static_cast<std::size_t>(s.size));
            const int r = in_.read(s.offset, packet_.data(), packet_.size(), &got);
            if (r == OP_ENOSEEK) {
                loseEntry(s.size);  // an unseekable source passed its bytes already
                continue;
            }
            if (r < 0) {
                return r;
            }
            in_.keepFrom(std::min(s.offset + static_cast<int64_t>(s.size), keepFloor_));
            if (got < packet_.size()) {
                // The bytes end before this packet's end: lost, and the file
                // cut short there unless a later packet can be read.
                cut_ = true;
                loseEntry(s.size);
                continue;
            }
            cut_ = false;
            int duration = detail::packetDuration(packet_.data(), static_cast<long>(packet_.size()));
            if (duration <= 0) {
                duration = s.duration > 0 && s.duration <= kMaxPacketFrames ? static_cast<int>(s.duration) : 0;
                if (duration == 0) {
                    loseEntry(s.size);
                    continue;
                }
            }
            const bool last = complete_ && index_ + 1 == table_.size();
            const TableTimeline::Placed at = timeline_.place(s, duration, last, tailTrim_, endPosition_);
            p->data = packet_.data();
            p->bytes = static_cast<int32_t>(packet_.size());
            p->start = at.start;
            p->duration = duration;
            p->kept = static_cast<int>(at.kept);
            p->discard = 0;
            p->conceal = at.conceal;
            p->overlap = static_cast<int32_t>(at.overlap);
            p->granule = at.trimmed ? at.start + at.kept : -1;
            ++index_;
            if (at.trimmed && endPosition_ >= 0 && timeline_.cursor >= endPosition_) {
                ended_ = true;
            }
            return 1;
        }
    }

    int64_t linkStart() const noexcept override { return 0; }
    int64_t linkOffset() const noexcept override { return 0; }
    int linkChanges() const noexcept override { return 0; }
    bool sawEndOfStream() const noexcept override { return ended_; }
    bool previousLinkEnded() const noexcept override { return true; }
    uint64_t mistimedPackets() const noexcept override { return timeline_.mistimed; }

    int restartLinkAt(int64_t offset) override {
        if (!in_.seekable()) {
            return OP_EREAD;
        }
        if (offset != 0) {
            return OP_EBADLINK;
        }
        return restart();
    }

    int skipBefore(int64_t target, int64_t /*end*/) override {
        if (const int r = completeTable(); r < 0) {
            return r;
        }
        // The last packet with a table position at or before target whose
        // successor's position lies at or before target too is passed over:
        // the next one is the first whose end lies after target.
        std::size_t lo = 0;
        std::size_t hi = table_.size();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            const int64_t pos = table_[mid].position;
            if (pos >= 0 && pos <= target) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        // lo: the first packet starting after target; the one before it holds target.
        std::size_t at = lo > 0 ? lo - 1 : 0;
        while (at > 0 && (table_[at].position < 0 || table_[at].afterLoss)) {
            --at;
        }
        if (at == 0) {
            return restart();
        }
        index_ = at;
        const uint64_t mistimed = timeline_.mistimed;
        timeline_ = TableTimeline{};
        timeline_.cursor = table_[at].position;
        timeline_.mistimed = mistimed;

        ended_ = false;
        return 0;
    }

    bool canMark() const noexcept override { return in_.seekable() && complete_; }
    TrackMark mark() const noexcept override {
        TrackMark m;
        m.linkOffset = 0;
        m.at = {static_cast<int64_t>(index_), timeline_.cursor, timeline_.loss ? 1 : 0, timeline_.lostBytes,
                static_cast<int64_t>(timeline_.mistimed), timeline_.skew, cut_ ? 1 : 0, 0};
        return m;
    }
    int resumeAt(const TrackMark& m) override {
        if (m.linkOffset != 0) {
            return OP_EBADLINK;
        }
        if (const int r = restartLinkAt(0); r < 0) {
            return r;
        }
        if (const int r = completeTable(); r < 0) {
            return r;
        }
        if (m.at[0] < 0 || static_cast<uint64_t>(m.at[0]) > table_.size()) {
            return OP_EBADLINK;
        }
        index_ = static_cast<std::size_t>(m.at[0]);
        timeline_.cursor = m.at[1];
        timeline_.loss = m.at[2] != 0;
        timeline_.lostBytes = m.at[3];
        timeline_.mistimed = static_cast<uint64_t>(m.at[4]);
        timeline_.skew = m.at[5];

        cut_ = m.at[6] != 0;
        return 0;
    }

    TrackPlace place() const noexcept override {
        TrackPlace t{};
        t[0] = static_cast<int64_t>(index_);
        t[1] = timeline_.cursor;
        t[2] = timeline_.loss ? 1 : 0;
        t[3] = timeline_.lostBytes;
        t[4] = ended_ ? 1 : 0;
        t[5] = static_cast<int64_t>(table_.size());
        t[6] = timeline_.skew;
        t[7] = cut_ ? 1 : 0;
        return t;
    }

    // The packets of the table (after layout(): the whole table).
    const std::vector<TableSample>& table() const noexcept { return table_; }

protected:
    // Reads more of the table (fragments further on). Returns 1 when entries
    // were added, 0 at the end of the stream, a failure code.
    virtual int more() { return 0; }

    // Reads the rest of the table (seekable sources). Returns 0 or a code.
    int completeTable() {
        while (!complete_) {
            const int r = more();
            if (r < 0) {
                return r;
            }
            if (r == 0) {
                complete_ = true;
            }
        }
        return 0;
    }

    int restart() {
        index_ = 0;
        timeline_ = TableTimeline{};

        ended_ = false;
        cut_ = false;
        return 0;
    }

    // Each packet's duration from its TOC bytes (two bytes a packet, read
    // through the input's window: one pass over the data), so that the
    // length counts what next() will give whatever the table's durations
    // say. Returns 0 or a code.
    int readDurations() {
        toc_.assign(table_.size(), 0);
        for (std::size_t i = 0; i < table_.size(); ++i) {
            const TableSample& s = table_[i];
            if (s.size == 0 || s.size > kMaxPacketBytes ||
                (length_ >= 0 && (s.offset > length_ || s.size > static_cast<uint64_t>(length_ - s.offset)))) {
                continue;
            }
            unsigned char b[2];
            std::size_t got = 0;
            if (const int r = in_.read(s.offset, b, static_cast<std::size_t>(std::min<uint64_t>(s.size, 2)), &got);
                r < 0) {
                return r;
            }
            // Two bytes are all the TOC code needs; the length is the packet's.
            const long len = got == 2 ? static_cast<long>(s.size) : static_cast<long>(got);
            const int d = got > 0 ? detail::packetDuration(b, len) : -1;
            toc_[i] = d > 0 ? d : 0;
        }
        return 0;
    }

    // The link's samples at 48 kHz after pre-skip and end trimming, as next()
    // gives them where the container's durations are the packets' own: the
    // table's entries placed by the rule next() follows (seekable, complete
    // table; an entry without a duration counts as lost).
    int64_t totalSamples() const noexcept {
        TableTimeline t;
        for (std::size_t i = 0; i < table_.size(); ++i) {
            followTable(i, &t);
        }
        const int64_t total = t.cursor - static_cast<int64_t>(head_.pre_skip);
        return total > 0 ? total : 0;
    }

    // Moves t over entry i as next() will place it (the duration its TOC
    // bytes give, read by layout(); lost where its bytes cannot be had):
    // the cursor after the last entry is the track's end. Returns whether
    // the entry was placed.
    bool followTable(std::size_t i, TableTimeline* t) const noexcept {
        const TableSample& s = table_[i];
        const int duration = i < toc_.size() && toc_[i] > 0 ? toc_[i]
                             : s.duration > 0 && s.duration <= kMaxPacketFrames ? static_cast<int>(s.duration)
                                                                                : 0;
        const bool readable = s.size > 0 && s.size <= kMaxPacketBytes && duration > 0 &&
                              (length_ < 0 || (s.offset <= length_ && s.size <= static_cast<uint64_t>(length_ - s.offset)));
        if (!readable) {
            t->lose(s.size, kMaxPacketBytes);
            return false;
        }
        if (endPosition_ >= 0 && t->cursor >= endPosition_ && !t->loss && !s.afterLoss) {
            return false;
        }
        t->place(s, duration, complete_ && i + 1 == table_.size(), tailTrim_, endPosition_);
        return true;
    }

    // Builds head_ from an OpusHead packet. Returns 0 or OP_EBADHEADER,
    // OP_EVERSION, OP_EIMPL as opus_head_parse does.
    int setHead(const unsigned char* data, std::size_t size) {
        const int r = opus_head_parse(&head_, data, size);
        return r < 0 ? r : 0;
    }

    // Adds a "KEY=value" comment. Throws std::bad_alloc when opusfile cannot.
    void addTag(const std::string& key, const std::string& value) {
        if (opus_tags_add(&tags_, key.c_str(), value.c_str()) != 0) {
            throw std::bad_alloc();
        }
    }

    // Throws FormatError "Could not open <display> as <title>: <why>".
    [[noreturn]] static void refuse(const std::string& display, const char* title, const std::string& why) {
        throw FormatError("Could not open " + display + " as " + title + ": " + why,
                          std::string("not readable as ") + title + ": " + why);
    }

    RandomInput in_;
    OpusHead head_;
    OpusTags tags_;
    TrackFacts facts_;
    std::vector<TableSample> table_;
    bool complete_ = true;     // no more() to come
    bool cutTable_ = false;    // the table says more than the bytes hold (a cut file)
    int64_t endPosition_ = -1; // no sample at or past it is given (an edit's end)
    int64_t tailTrim_ = 0;     // samples dropped from the end of the last packet (CAF remainder)
    int64_t length_ = -1;      // the source's bytes, where known
    // An unseekable source keeps the bytes from here on whatever packets
    // were read (where more() reads on).
    int64_t keepFloor_ = INT64_MAX;

private:
    void loseEntry(uint64_t size) {
        timeline_.lose(size, kMaxPacketBytes);
        ++index_;
    }

    std::vector<unsigned char> packet_;
    std::vector<int> toc_;  // each packet's TOC duration, 0 where unknown (layout())
    std::size_t index_ = 0;
    TableTimeline timeline_;

    bool ended_ = false;
    bool cut_ = false;
};

}  // namespace tavro

#endif  // TAVRO_CONTAINER_SAMPLE_TABLE_HPP
