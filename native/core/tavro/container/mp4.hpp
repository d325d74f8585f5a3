// A demuxer of Opus in MP4 (ISO base media files): the `Opus` sample entry
// with its `dOps` box, plain (sample tables: stts, stsc, stsz, stco/co64) or
// fragmented (moof/traf/tfhd/tfdt/trun, as browsers record
// `audio/mp4;codecs=opus`), as ffmpeg, GStreamer's mp4mux and Chromium write
// them.
//
// Timing. A sample's position is its decode time (the sum of the durations
// before it, from tfdt where a fragment gives it) scaled to 48 kHz, relative
// to the first sample. The pre-skip is the larger of the dOps pre-skip and
// the first non-empty edit's media time: an edit may skip more than the
// encoder's pre-roll, never show it (ffmpeg writes the pre-skip as the media
// time, GStreamer media time 0 beside its dOps). The edit's duration (at the
// movie timescale) ends the track; where there is none (fragmented files,
// or a duration of 0), the last sample's own duration does: ffmpeg gives the
// last sample the duration up to the end granule, Chromium the whole packet.
// GStreamer writes the first sample's duration less the pre-skip: a first
// sample shorter than its packet stands that much before the media timeline
// (its "lead"), which then starts at its pre-skip-th sample. An empty first
// edit is the track's delay (Info's start_time).
//
// GStreamer 1.22 writes the dOps fields little-endian: a dOps whose input
// rate read big-endian is no rate at all (above 768 kHz) while read
// little-endian it is one is read little-endian.
//
// Why a reader of our own (docs/caf-mp4.md): the boxes Opus needs are few; a
// library such as Bento4 or GPAC would be a second instrumented build in the
// fuzzer and a static bundle in the wheel, and reads through its own file
// abstraction, where here the core's callbacks (pipes included) are read and
// no size a box claims decides an allocation: boxes held in memory are
// capped (the movie box at 64 MiB, a fragment's at 16 MiB) and read as their
// bytes arrive; every child's size is checked against its parent's, every
// table's count against its bytes.
//
// Damage: a sample whose size is impossible is lost bytes; a fragment whose
// box cannot be parsed is passed over to the next `moof` found in the bytes
// (lost bytes, concealed where the next fragment's tfdt places it); a gap in
// the fragments' sequence numbers is lost audio too, a tfdt that jumps with
// nothing lost a mistimed position. A file cut short keeps its whole samples.
#ifndef TAVRO_CONTAINER_MP4_HPP
#define TAVRO_CONTAINER_MP4_HPP

#include <opusfile.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tavro/container/sample_table.hpp"

namespace tavro {

namespace mp4 {

constexpr uint32_t fourcc(const char* s) noexcept {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[3]));
}

// Boxes held in memory whole, at most.
constexpr uint64_t kMaxMovieBytes = uint64_t{1} << 26;
constexpr uint64_t kMaxFragmentBytes = uint64_t{1} << 24;
// How far past damage a `moof` is looked for.
constexpr int64_t kResyncWindow = int64_t{1} << 24;

// Whether the first bytes are an ISO base media file's: a first box of a
// type such files start with. Throws nothing.
inline bool recognise(const SniffedBytes& s) noexcept {
    if (s.size < 8) {
        return false;
    }
    const uint32_t size = static_cast<uint32_t>(s.data[0]) << 24 | static_cast<uint32_t>(s.data[1]) << 16 |
                          static_cast<uint32_t>(s.data[2]) << 8 | s.data[3];
    uint32_t type = 0;
    for (int i = 4; i < 8; ++i) {
        type = type << 8 | s.data[i];
    }
    const bool first = type == fourcc("ftyp") || type == fourcc("styp") || type == fourcc("moov") ||
                       type == fourcc("moof") || type == fourcc("mdat") || type == fourcc("free") ||
                       type == fourcc("skip") || type == fourcc("wide");
    return first && (size == 1 || size >= 8);
}

// The next child box in c: its type and payload. Returns false at the end
// of c or for a box whose size does not fit in it (c is then failed).
inline bool child(ByteCursor& c, uint32_t* type, ByteCursor* body) noexcept {
    if (c.left() < 8) {
        return false;
    }
    uint64_t size = c.u32();
    *type = c.u32();
    std::size_t header = 8;
    if (size == 1) {
        size = c.u64();
        header = 16;
    } else if (size == 0) {
        size = c.left() + 8;
    }
    if (!c.ok() || size < header || size - header > c.left()) {
        *body = ByteCursor::failed();
        return false;
    }
    *body = c.sub(static_cast<std::size_t>(size - header));
    return body->ok();
}

// The first child of type in c (a copy of c is walked).
inline ByteCursor find(ByteCursor c, uint32_t type) noexcept {
    uint32_t t = 0;
    ByteCursor b;
    while (child(c, &t, &b)) {
        if (t == type) {
            return b;
        }
    }
    return ByteCursor::failed();
}

// A full box's version (its flags through *flags).
inline uint8_t version(ByteCursor& c, uint32_t* flags = nullptr) noexcept {
    const uint32_t v = c.u32();
    if (flags != nullptr) {
        *flags = v & 0xFFFFFF;
    }
    return static_cast<uint8_t>(v >> 24);
}

inline std::string fourccText(uint32_t t) {
    std::string s;
    for (int i = 3; i >= 0; --i) {
        const char ch = static_cast<char>((t >> (8 * i)) & 0xFF);
        s += (ch >= 0x20 && ch < 0x7F) ? ch : '?';
    }
    return s;
}

}  // namespace mp4

class Mp4Demuxer final : public SampleTableDemuxer {
public:
    Mp4Demuxer(const OpusFileCallbacks* cb, void* stream, const SniffedBytes& sniffed)
        : SampleTableDemuxer(cb, stream, sniffed) {}

    const char* cutEndWords() const noexcept override { return "it ends before the samples its tables list"; }

    // Reads the boxes up to the movie box (and, for a fragmented file, its
    // first fragment). Returns 0, OP_EREAD, OP_EFAULT, OP_EBADHEADER /
    // OP_EVERSION / OP_EIMPL for a dOps opusfile would not take; throws
    // FormatError "Could not open <display> as MP4: <why>" for a file this
    // cannot read or a track= it does not have (stream= is the registry's to
    // refuse); std::bad_alloc.
    int open(const TrackRequest& request) {
        display_ = request.display;
        facts_.container = "mp4";
        int code = 0;
        length_ = in_.length(&code);  // the base's, read again by layout()
        if (code < 0) {
            return code;
        }
        int64_t at = 0;
        bool movie = false;
        std::vector<unsigned char> buf;
        for (;;) {
            if (!in_.seekable() && !keepMedia_) {
                in_.keepFrom(at);
            }
            Top b;
            const int r = readTop(at, &b);
            if (r < 0) {
                return r;
            }
            if (r == 0) {
                break;
            }
            if (b.type == mp4::fourcc("moov")) {
                if (b.size > mp4::kMaxMovieBytes) {
                    refuse(display_, "MP4", "its movie box claims " + std::to_string(b.size) + " bytes");
                }
                buf.clear();
                if (const int a = in_.append(b.body, b.size - static_cast<uint64_t>(b.body - b.start), &buf);
                    a < 0) {
                    return a;
                }
                if (buf.size() < b.size - static_cast<uint64_t>(b.body - b.start)) {
                    refuse(display_, "MP4", "it is cut off inside its movie box");
                }
                if (const int p = parseMovie(ByteCursor(buf.data(), buf.size()), request.track); p < 0) {
                    return p;
                }
                movie = true;
                at = b.end;
                break;
            }
            if (b.type == mp4::fourcc("moof")) {
                refuse(display_, "MP4", "a movie fragment comes before its movie box");
            }
            if (b.type == mp4::fourcc("mdat") && !in_.seekable()) {
                keepMedia_ = true;
                in_.keepFrom(b.body);  // the sample tables follow: the media is kept until they are read
            }
            if (b.end < 0) {
                break;  // a box to the end of the file
            }
            at = b.end;
        }
        if (!movie) {
            refuse(display_, "MP4", "it has no movie box (moov)");
        }
        nextTop_ = at;
        keepFloor_ = nextTop_;
        if (fragmented_) {
            complete_ = false;
            // The first fragment, for the timing of the first sample.
            while (table_.empty()) {
                const int m = more();
                if (m < 0) {
                    return m;
                }
                if (m == 0) {
                    complete_ = true;
                    break;
                }
            }
        }
        return finishTiming();
    }

protected:
    int more() override {
        for (;;) {
            if (length_ >= 0 && nextTop_ >= length_) {
                return 0;
            }
            Top b;
            int r = readTop(nextTop_, &b);
            if (r < 0) {
                return r;
            }
            if (r == 0) {
                return 0;
            }
            // A box other than the media data is read whole (no such box is
            // larger than a fragment's): one that claims more, or whose bytes
            // end first, is damage, passed over to the next moof; the same
            // whether the source's length is known or not.
            const bool media = b.type == mp4::fourcc("mdat");
            if (b.size < 8 || (!media && b.size > mp4::kMaxFragmentBytes)) {
                r = resync(nextTop_ + 1);
                if (r <= 0) {
                    return r;
                }
                continue;
            }
            if (b.type == mp4::fourcc("moov")) {
                return 0;  // a second movie: not read
            }
            if (!media) {
                std::vector<unsigned char> buf;
                const uint64_t body = b.size - static_cast<uint64_t>(b.body - b.start);
                if (const int a = in_.append(b.body, body, &buf); a < 0) {
                    return a;
                }
                const std::size_t before = table_.size();
                if (buf.size() < body ||
                    (b.type == mp4::fourcc("moof") && !parseFragment(ByteCursor(buf.data(), buf.size()), b.start))) {
                    table_.resize(before);
                    r = resync(b.start + 1);
                    if (r <= 0) {
                        return r;
                    }
                    continue;
                }
                nextTop_ = b.end;
                keepFloor_ = nextTop_;
                if (table_.size() > before) {
                    return 1;
                }
                continue;
            }
            if (b.end < 0) {
                return 0;
            }
            nextTop_ = b.end;
            keepFloor_ = nextTop_;
        }
    }

private:
    struct Top {
        uint32_t type = 0;
        int64_t start = 0;
        int64_t body = 0;
        int64_t end = -1;  // -1: to the end of the file
        uint64_t size = 0; // the whole box's bytes as claimed
    };

    // Reads a top-level box header at at. Returns 1, 0 at the end of the
    // bytes (or a header cut short), a code.
    int readTop(int64_t at, Top* b) {
        unsigned char h[16];
        std::size_t got = 0;
        if (const int r = in_.read(at, h, sizeof h, &got); r < 0) {
            return r;
        }
        if (got < 8) {
            return 0;
        }
        ByteCursor c(h, got);
        uint64_t size = c.u32();
        b->type = c.u32();
        b->start = at;
        b->body = at + 8;
        if (size == 1) {
            if (got < 16) {
                return 0;
            }
            size = c.u64();
            b->body = at + 16;
        }
        if (size == 0) {
            b->end = -1;  // to the end of the file, however long that is
            b->size = UINT64_MAX;
            return 1;
        }
        b->size = size;
        if (size < static_cast<uint64_t>(b->body - at) || size > static_cast<uint64_t>(INT64_MAX - at)) {
            b->size = 0;  // no box has that size: the caller resyncs or stops
            b->end = at + 8;
            return 1;
        }
        b->end = at + static_cast<int64_t>(size);
        return 1;
    }

    // Looks for the next `moof` from offset from on (its header's size and
    // first child checked). Returns 1 with nextTop_ there, 0 when none is
    // found within kResyncWindow (what follows is not read: the file counts
    // as cut there), a code. The bytes passed over are lost.
    int resync(int64_t from) {
        cutTable_ = true;
        std::vector<unsigned char> win;
        const int64_t stop = from + mp4::kResyncWindow;
        for (int64_t at = from; at < stop;) {
            win.clear();
            if (const int r = in_.append(at, 1 << 16, &win); r < 0) {
                return r == OP_ENOSEEK ? 0 : r;
            }
            if (win.size() < 16) {
                return 0;
            }
            for (std::size_t i = 0; i + 16 <= win.size(); ++i) {
                if (std::memcmp(win.data() + i + 4, "moof", 4) == 0 && std::memcmp(win.data() + i + 12, "mfhd", 4) == 0) {
                    const int64_t found = at + static_cast<int64_t>(i);
                    pendingLoss_ += found - nextTop_;
                    nextTop_ = found;
                    keepFloor_ = nextTop_;
                    cutTable_ = false;
                    return 1;
                }
            }
            at += static_cast<int64_t>(win.size()) - 15;
        }
        return 0;
    }

    // The media timescale's ticks at 48 kHz, rounded.
    int64_t at48(uint64_t ticks, uint32_t scale) const noexcept {
        if (scale == 0) {
            return 0;
        }
        const unsigned __int128 v = (static_cast<unsigned __int128>(ticks) * kOpusRate + scale / 2) / scale;
        return v > static_cast<unsigned __int128>(int64_t{1} << 60) ? (int64_t{1} << 60) : static_cast<int64_t>(v);
    }

    // Adds a sample at media time t (ticks) lasting dur ticks.
    void addSample(int64_t offset, uint64_t size, uint64_t t, uint64_t dur) {
        if (table_.size() >= kMaxEntries) {
            cutTable_ = true;
            return;
        }
        TableSample s;
        s.offset = offset;
        s.size = size;
        if (table_.empty()) {
            origin_ = t;
            int toc = 0;
            unsigned char b[2];
            std::size_t got = 0;
            if (size > 0 && size <= kMaxPacketBytes && in_.read(offset, b, std::min<uint64_t>(size, 2), &got) == 0 &&
                got > 0) {
                toc = detail::packetDuration(b, static_cast<long>(size));
            }
            const int64_t d48 = at48(dur, timescale_);
            lead_ = toc > 0 && d48 < toc ? toc - d48 : 0;
            s.position = 0;
            s.duration = d48 + lead_;
        } else {
            s.position = t >= origin_ ? at48(t - origin_, timescale_) + lead_ : -1;
            s.duration = at48(dur, timescale_);
        }
        if (pendingLoss_ > 0 || pendingGap_ > 0) {
            s.afterLoss = true;
            s.lostBefore = std::max(maxSamplesInLostBytes(pendingLoss_), pendingGap_);
            pendingLoss_ = 0;
            pendingGap_ = 0;
        }
        table_.push_back(s);
    }

    int parseMovie(ByteCursor moov, int wanted) {
        uint32_t t = 0;
        ByteCursor b;
        int audio = -1;
        std::string kinds;
        bool chosen = false;
        ByteCursor mvhd = mp4::find(moov, mp4::fourcc("mvhd"));
        if (mvhd.ok()) {
            const uint8_t v = mp4::version(mvhd);
            mvhd.skip(v == 1 ? 16 : 8);
            movieScale_ = mvhd.u32();
        }
        trexes_ = mp4::find(moov, mp4::fourcc("mvex"));
        fragmented_ = trexes_.ok();
        ByteCursor walk = moov;
        while (mp4::child(walk, &t, &b)) {
            if (t == mp4::fourcc("udta")) {
                readTags(b);
                continue;
            }
            if (t != mp4::fourcc("trak") || chosen) {
                continue;
            }
            ByteCursor mdia = mp4::find(b, mp4::fourcc("mdia"));
            ByteCursor hdlr = mp4::find(mdia, mp4::fourcc("hdlr"));
            mp4::version(hdlr);
            hdlr.u32();
            const uint32_t handler = hdlr.u32();
            ByteCursor stbl = mp4::find(mp4::find(mdia, mp4::fourcc("minf")), mp4::fourcc("stbl"));
            ByteCursor stsd = mp4::find(stbl, mp4::fourcc("stsd"));
            mp4::version(stsd);
            stsd.u32();
            uint32_t entry = 0;
            ByteCursor sample;
            mp4::child(stsd, &entry, &sample);
            if (kinds.size() < 200) {
                kinds += std::string(kinds.empty() ? "" : ", ") +
                         (handler == mp4::fourcc("soun") ? "audio " : handler == mp4::fourcc("vide") ? "video " : "other ") +
                         mp4::fourccText(entry);
            }
            if (handler != mp4::fourcc("soun")) {
                continue;
            }
            ++audio;
            const bool opus = entry == mp4::fourcc("Opus");
            if (!((wanted < 0 && opus) || audio == wanted)) {
                continue;
            }
            if (!opus) {
                refuse(display_, "MP4", "its audio track " + std::to_string(wanted) + " is " + mp4::fourccText(entry) +
                                            ", not Opus");
            }
            chosen = true;
            if (const int r = readTrack(b, mdia, stbl, sample); r < 0) {
                return r;
            }
        }
        if (!chosen) {
            if (wanted >= 0 && audio >= 0) {
                refuse(display_, "MP4", "it has no audio track " + std::to_string(wanted) + " (" +
                                            std::to_string(audio + 1) + " audio track" + (audio == 0 ? "" : "s") + ")");
            }
            refuse(display_, "MP4", "it holds no Opus audio (" + (kinds.empty() ? std::string("no tracks")
                                                                                 : "tracks: " + kinds) + ")");
        }
        return 0;
    }

    int readTrack(ByteCursor trak, ByteCursor mdia, ByteCursor stbl, ByteCursor sample) {
        ByteCursor tkhd = mp4::find(trak, mp4::fourcc("tkhd"));
        const uint8_t tv = mp4::version(tkhd);
        tkhd.skip(tv == 1 ? 16 : 8);
        trackId_ = tkhd.u32();
        ByteCursor mdhd = mp4::find(mdia, mp4::fourcc("mdhd"));
        const uint8_t mv = mp4::version(mdhd);
        mdhd.skip(mv == 1 ? 16 : 8);
        timescale_ = mdhd.u32();
        mdhd.skip(mv == 1 ? 8 : 4);
        const uint16_t lang = mdhd.u16();
        if (!mdhd.ok() || timescale_ == 0) {
            refuse(display_, "MP4", "its audio track has no media timescale");
        }
        if (lang != 0 && lang != 0x7FFF) {
            std::string code;
            for (int shift = 10; shift >= 0; shift -= 5) {
                code += static_cast<char>(((lang >> shift) & 0x1F) + 0x60);
            }
            facts_.trackLanguage = bcp47FromIso639(code);
        }
        // The audio sample entry: 28 bytes before its boxes (QuickTime's
        // sound descriptions of version 1 and 2: 16 and 36 more).
        ByteCursor probe = sample;
        probe.skip(8);
        const uint16_t entryVersion = probe.u16();
        sample.skip(28 + (entryVersion == 1 ? 16 : entryVersion == 2 ? 36 : 0));
        ByteCursor dops = mp4::find(sample, mp4::fourcc("dOps"));
        if (!dops.ok()) {
            refuse(display_, "MP4", "its Opus sample entry has no dOps box");
        }
        if (const int r = headFromDops(dops); r < 0) {
            return r;
        }
        readEdits(mp4::find(mp4::find(trak, mp4::fourcc("edts")), mp4::fourcc("elst")));
        readTrex();
        if (!fragmented_) {
            readTables(stbl);
        }
        return 0;
    }

    // The OpusHead the dOps box stands for.
    int headFromDops(ByteCursor d) {
        const uint8_t version = d.u8();
        const uint8_t channels = d.u8();
        ByteCursor fields = d.sub(8);
        const uint8_t family = d.u8();
        if (!d.ok() || version != 0) {
            return OP_EBADHEADER;
        }
        unsigned char f[8];
        for (unsigned char& x : f) {
            x = fields.u8();
        }
        const uint32_t beRate = static_cast<uint32_t>(f[2]) << 24 | static_cast<uint32_t>(f[3]) << 16 |
                                static_cast<uint32_t>(f[4]) << 8 | f[5];
        const uint32_t leRate = static_cast<uint32_t>(f[5]) << 24 | static_cast<uint32_t>(f[4]) << 16 |
                                static_cast<uint32_t>(f[3]) << 8 | f[2];
        const bool little = beRate > 768000 && leRate <= 768000;
        unsigned char h[19 + 2 + 255] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, channels};
        // OpusHead is little-endian: pre-skip, input rate, gain.
        auto put = [&h, &f, little](int at, int from, int n) {
            for (int i = 0; i < n; ++i) {
                h[at + i] = little ? f[from + i] : f[from + n - 1 - i];
            }
        };
        put(10, 0, 2);
        put(12, 2, 4);
        put(16, 6, 2);
        h[18] = family;
        std::size_t size = 19;
        if (family != 0) {
            const std::size_t extra = 2 + static_cast<std::size_t>(channels);
            ByteCursor map = d.sub(extra);
            if (!map.ok()) {
                return OP_EBADHEADER;
            }
            for (std::size_t i = 0; i < extra; ++i) {
                h[19 + i] = map.u8();
            }
            size += extra;
        }
        dopsPreSkip_ = static_cast<int64_t>(h[10]) | static_cast<int64_t>(h[11]) << 8;
        return setHead(h, size);
    }

    void readEdits(ByteCursor elst) {
        if (!elst.ok()) {
            return;
        }
        const uint8_t v = mp4::version(elst);
        const uint32_t n = elst.u32();
        int64_t empty = 0;
        for (uint32_t i = 0; i < n && elst.ok(); ++i) {
            const uint64_t duration = v == 1 ? elst.u64() : elst.u32();
            const int64_t media = v == 1 ? static_cast<int64_t>(elst.u64()) : static_cast<int32_t>(elst.u32());
            elst.u32();  // rate
            if (!elst.ok()) {
                break;
            }
            if (media == -1) {
                empty += at48(duration, movieScale_ == 0 ? 1000 : movieScale_);
                continue;
            }
            if (media < 0) {
                break;
            }
            editMedia_ = media;
            editDuration_ = duration;
            break;
        }
        delay_ = empty;
    }

    void readTrex() {
        uint32_t t = 0;
        ByteCursor b;
        ByteCursor walk = trexes_;
        while (walk.ok() && mp4::child(walk, &t, &b)) {
            if (t != mp4::fourcc("trex")) {
                continue;
            }
            mp4::version(b);
            if (b.u32() != trackId_) {
                continue;
            }
            b.u32();  // sample description index
            trexDuration_ = b.u32();
            trexSize_ = b.u32();
        }
    }

    // The sample tables of a plain file: every count checked against its
    // table's bytes, and the samples as many as the sizes, chunks and times
    // all give (fewer: the tables disagree, the rest is cut).
    void readTables(ByteCursor stbl) {
        ByteCursor stsz = mp4::find(stbl, mp4::fourcc("stsz"));
        ByteCursor stts = mp4::find(stbl, mp4::fourcc("stts"));
        ByteCursor stsc = mp4::find(stbl, mp4::fourcc("stsc"));
        ByteCursor stco = mp4::find(stbl, mp4::fourcc("stco"));
        const bool wide = !stco.ok();
        if (wide) {
            stco = mp4::find(stbl, mp4::fourcc("co64"));
        }
        mp4::version(stsz);
        const uint32_t fixed = stsz.u32();
        uint64_t count = stsz.u32();
        count = std::min<uint64_t>(fixed == 0 ? std::min<uint64_t>(count, stsz.left() / 4) : count, kMaxEntries);
        mp4::version(stts);
        uint64_t runs = std::min<uint64_t>(stts.u32(), stts.left() / 8);
        mp4::version(stsc);
        const uint64_t chunkRuns = std::min<uint64_t>(stsc.u32(), stsc.left() / 12);
        mp4::version(stco);
        const uint64_t chunks = std::min<uint64_t>(stco.u32(), stco.left() / (wide ? 8 : 4));
        if (!stsz.ok() || !stts.ok() || !stsc.ok() || !stco.ok()) {
            cutTable_ = true;
            return;
        }
        std::vector<std::pair<uint32_t, uint32_t>> chunkMap;  // (first chunk, samples a chunk)
        for (uint64_t i = 0; i < chunkRuns; ++i) {
            const uint32_t first = stsc.u32();
            const uint32_t per = stsc.u32();
            stsc.u32();
            chunkMap.emplace_back(first, per);
        }
        uint64_t runLeft = 0;
        uint64_t delta = 0;
        uint64_t t = 0;
        std::size_t run = 0;
        uint64_t made = 0;
        for (uint64_t c = 0; c < chunks && made < count; ++c) {
            const int64_t chunkOffset = static_cast<int64_t>(wide ? stco.u64() : stco.u32());
            while (run + 1 < chunkMap.size() && chunkMap[run + 1].first <= c + 1) {
                ++run;
            }
            const uint64_t per = chunkMap.empty() ? 0 : chunkMap[run].second;
            int64_t offset = chunkOffset;
            for (uint64_t k = 0; k < per && made < count; ++k) {
                const uint64_t size = fixed != 0 ? fixed : stsz.u32();
                while (runLeft == 0 && runs > 0) {
                    runLeft = stts.u32();
                    delta = stts.u32();
                    --runs;
                }
                if (runLeft == 0) {
                    cutTable_ = true;  // no time for the sample
                    return;
                }
                --runLeft;
                addSample(offset, size, t, delta);
                t += delta;
                offset = size > static_cast<uint64_t>(INT64_MAX / 2 - std::max<int64_t>(offset, 0))
                             ? INT64_MAX / 2
                             : offset + static_cast<int64_t>(size);
                ++made;
            }
        }
        if (made < count) {
            cutTable_ = true;
        }
    }

    // One fragment's runs of the track. Returns false for a fragment that
    // does not parse.
    bool parseFragment(ByteCursor moof, int64_t moofStart) {
        uint32_t t = 0;
        ByteCursor b;
        ByteCursor walk = moof;
        ByteCursor mfhd = mp4::find(moof, mp4::fourcc("mfhd"));
        mp4::version(mfhd);
        const uint32_t seq = mfhd.u32();
        if (!mfhd.ok()) {
            return false;
        }
        if (haveSeq_ && seq > lastSeq_ + 1) {
            const uint64_t missing = seq - lastSeq_ - 1;
            pendingGap_ = static_cast<int64_t>(std::min<uint64_t>(missing * std::max<uint64_t>(longestFragment_, 1),
                                                                  static_cast<uint64_t>(kMaxShortEnd)));
        }
        haveSeq_ = true;
        lastSeq_ = seq;
        while (mp4::child(walk, &t, &b)) {
            if (t != mp4::fourcc("traf")) {
                continue;
            }
            ByteCursor tfhd = mp4::find(b, mp4::fourcc("tfhd"));
            uint32_t flags = 0;
            mp4::version(tfhd, &flags);
            if (tfhd.u32() != trackId_) {
                continue;
            }
            int64_t base = moofStart;
            if (flags & 0x1) {
                base = static_cast<int64_t>(std::min<uint64_t>(tfhd.u64(), INT64_MAX / 2));
            }
            if (flags & 0x2) {
                tfhd.u32();
            }
            uint64_t defDuration = trexDuration_;
            uint64_t defSize = trexSize_;
            if (flags & 0x8) {
                defDuration = tfhd.u32();
            }
            if (flags & 0x10) {
                defSize = tfhd.u32();
            }
            if (!tfhd.ok()) {
                return false;
            }
            ByteCursor tfdt = mp4::find(b, mp4::fourcc("tfdt"));
            uint64_t time = fragmentEnd_;
            if (tfdt.ok()) {
                const uint8_t v = mp4::version(tfdt);
                time = v == 1 ? tfdt.u64() : tfdt.u32();
                if (!tfdt.ok()) {
                    return false;
                }
            }
            const uint64_t fragmentStart = time;
            int64_t data = base;
            ByteCursor runs = b;
            ByteCursor trun;
            while (mp4::child(runs, &t, &trun)) {
                if (t != mp4::fourcc("trun")) {
                    continue;
                }
                uint32_t rf = 0;
                mp4::version(trun, &rf);
                uint64_t n = trun.u32();
                if (rf & 0x1) {
                    data = base + static_cast<int32_t>(trun.u32());
                }
                if (rf & 0x4) {
                    trun.u32();
                }
                const std::size_t per = ((rf & 0x100) ? 4 : 0) + ((rf & 0x200) ? 4 : 0) + ((rf & 0x400) ? 4 : 0) +
                                        ((rf & 0x800) ? 4 : 0);
                n = per > 0 ? std::min<uint64_t>(n, trun.left() / per) : std::min<uint64_t>(n, 1 << 16);
                if (!trun.ok()) {
                    return false;
                }
                for (uint64_t i = 0; i < n; ++i) {
                    const uint64_t dur = (rf & 0x100) ? trun.u32() : defDuration;
                    const uint64_t size = (rf & 0x200) ? trun.u32() : defSize;
                    if (rf & 0x400) {
                        trun.u32();
                    }
                    if (rf & 0x800) {
                        trun.u32();
                    }
                    addSample(data, size, time, dur);
                    time += dur;
                    data = size > static_cast<uint64_t>(INT64_MAX / 2 - std::max<int64_t>(data, 0))
                               ? INT64_MAX / 2
                               : data + static_cast<int64_t>(size);
                }
            }
            fragmentEnd_ = time;
            longestFragment_ = std::max<uint64_t>(longestFragment_, at48(time - std::min(time, fragmentStart), timescale_));
        }
        return moof.ok();
    }

    // The tags of udta/meta/ilst: the iTunes-style items with a text value.
    void readTags(ByteCursor udta) {
        ByteCursor meta = mp4::find(udta, mp4::fourcc("meta"));
        if (!meta.ok()) {
            return;
        }
        ByteCursor probe = meta;
        if (probe.u32() == 0) {
            meta.u32();  // a full box (ISO), not QuickTime's plain one
        }
        ByteCursor ilst = mp4::find(meta, mp4::fourcc("ilst"));
        uint32_t t = 0;
        ByteCursor item;
        static const struct {
            const char* box;
            const char* key;
        } kItems[] = {{"\xA9nam", "TITLE"},   {"\xA9" "ART", "ARTIST"}, {"\xA9" "alb", "ALBUM"},
                      {"\xA9gen", "GENRE"},   {"\xA9" "cmt", "COMMENT"}, {"\xA9" "day", "DATE"},
                      {"\xA9wrt", "COMPOSER"}, {"\xA9too", "ENCODER"},  {"cprt", "COPYRIGHT"}};
        int taken = 0;
        while (ilst.ok() && mp4::child(ilst, &t, &item) && taken < 4096) {
            const char* key = nullptr;
            for (const auto& k : kItems) {
                if (t == mp4::fourcc(k.box)) {
                    key = k.key;
                }
            }
            if (key == nullptr) {
                continue;
            }
            ByteCursor data = mp4::find(item, mp4::fourcc("data"));
            const uint32_t kind = data.u32();
            data.u32();  // locale
            if (!data.ok() || kind != 1) {
                continue;
            }
            std::string value(reinterpret_cast<const char*>(data.here()), data.left());
            if (value.find('\0') != std::string::npos) {
                value.resize(value.find('\0'));
            }
            addTag(key, value);
            ++taken;
        }
    }

    // Pre-skip, end and start from the edit list, the dOps and the first
    // sample (see the top).
    int finishTiming() {
        int64_t pre = dopsPreSkip_;
        int64_t mediaEnd = -1;
        if (complete_ && !table_.empty()) {
            const TableSample& last = table_.back();
            if (last.position >= 0 && last.duration >= 0) {
                mediaEnd = last.position + last.duration;
            }
        }
        if (editMedia_ >= 0) {
            const int64_t media = static_cast<int64_t>(editMedia_ >= static_cast<int64_t>(origin_) ? editMedia_ - origin_ : 0);
            const int64_t m48 = at48(static_cast<uint64_t>(media), timescale_) + lead_;
            if (mediaEnd < 0 || m48 < mediaEnd) {
                pre = std::max(pre, m48);
                if (editDuration_ > 0) {
                    endPosition_ = m48 + at48(editDuration_, movieScale_ == 0 ? timescale_ : movieScale_);
                }
            }
        } else {
            pre = std::max(pre, lead_);
        }
        head_.pre_skip = static_cast<unsigned>(std::min<int64_t>(pre, UINT32_MAX));
        facts_.startPosition = delay_;
        return 0;
    }

    std::string display_;
    bool fragmented_ = false;
    bool keepMedia_ = false;
    int64_t nextTop_ = 0;
    uint32_t movieScale_ = 0;
    uint32_t timescale_ = 0;
    uint32_t trackId_ = 0;
    ByteCursor trexes_ = ByteCursor::failed();
    uint64_t trexDuration_ = 0;
    uint64_t trexSize_ = 0;
    int64_t dopsPreSkip_ = 0;
    int64_t editMedia_ = -1;
    uint64_t editDuration_ = 0;
    int64_t delay_ = 0;
    uint64_t origin_ = 0;
    int64_t lead_ = 0;
    uint64_t fragmentEnd_ = 0;
    uint64_t longestFragment_ = 0;
    bool haveSeq_ = false;
    uint32_t lastSeq_ = 0;
    int64_t pendingLoss_ = 0;
    int64_t pendingGap_ = 0;
};

}  // namespace tavro

#endif  // TAVRO_CONTAINER_MP4_HPP
