// The seam between a container and the decoder: a demuxer's whole job is one
// track of timed packets (TrackDemuxer), and one decoder (decode/native_rate.hpp)
// does everything after it for every container: pre-skip and end trimming,
// channel mixing, gain, concealment of gaps with damage records, checkpoints,
// exact seeks, the state watched by split reads, native rates and resampling.
// A container is a demuxer file under container/ plus one ContainerRow in the
// registry (container/registry.hpp), which recognises it by its first bytes.
//
// The timeline. Every position here is in samples at 48 kHz, counted as the
// container counts them ("positions": Ogg's granule positions, Matroska's
// block timestamps less the first block's, a packet table's running sum, an
// edit list's media times), with the wrap-around arithmetic of
// detail::granposAdd / granposDiff (container/ogg.hpp): a demuxer that never
// comes near 2^63 may treat them as plain integers. A link (a run of packets
// under one identification header: the whole track for every container but
// a chained Ogg stream) starts at linkStart(), the position of its first
// sample, the first of the head().pre_skip samples the decoder drops. The
// decoder puts the sample at position x at link frame
//   S + round((x - linkStart() - pre_skip) / k),  S = round(pre_skip / k)
// at the rate 48000 / k (native_rate.hpp), so a demuxer only says where each
// packet stands; what happens at a gap is decided once, after the seam.
//
// What a demuxer must tell for each packet (TrackPacket):
//  - start: where the timeline puts its first sample. With nothing lost
//    before it, packets follow one another: start is the previous packet's
//    start + its duration (the cursor), whatever the container's timestamp
//    says; a timestamp that disagrees is counted by mistimedPackets() and
//    otherwise ignored (no audio can be missing where no bytes are).
//  - conceal: after a loss (pages missing, bytes skipped to resync), the
//    samples missing between the cursor and the packet, which the decoder
//    conceals and reports as damage; start then already lies past them. At
//    most what the lost bytes could have held (kMaxFramesPerByte a byte;
//    Ogg: kMaxPageSamples a missing page). detail::placePacket
//    (container/ogg.hpp) is the one rule for it: call it with the cursor,
//    the container's own position for the packet and whether bytes were lost.
//  - overlap: after a loss, the packet's first samples that stand before the
//    cursor (a page given twice, a timestamp gone back): they are decoded
//    but not given again. overlap <= kept.
//  - duration: its samples at 48 kHz from its TOC bytes (detail::packetDuration);
//    a packet whose TOC is invalid is handed out all the same (duration 0 is
//    not allowed: give the duration the container claims, or skip it as lost
//    bytes), and the decoder fails on it as opusfile does.
//  - kept: the samples of it that belong to the link, from its start:
//    duration, or fewer for the last packet when the container trims the end
//    (Ogg's last granule position, Matroska's DiscardPadding, a packet table's
//    remainder frames, an edit list's end). 0 <= kept <= duration: trimming
//    never takes more than its packet.
//  - granule: where the link ends when this packet is end-trimmed (start +
//    kept, or the container's own end position); for any other packet the
//    end of its page or block when the container says it (-1 when not): the
//    decoder of an unseekable stream knows the link's length from the last
//    one met.
//
// Trouble, as the demuxer knows it:
//  - lost bytes: conceal > 0 on the next packet (above); next() may first
//    return OP_HOLE once for the gap (readers read on after it);
//  - a packet whose time disagrees with the ones before: mistimedPackets();
//  - a cut end: sawEndOfStream() false when the stream ended without the
//    container's own end (Ogg's end-of-stream page; a Matroska element whose
//    size runs past the end of the bytes; a packet table longer than the
//    data); at open, layout() says the same for a seekable source (cutEnd);
//  - a new link or header: linkChanges() grows by one as next() hands out the
//    first packet of the new link; head() and tags() then describe it.
//
// Seeks and checkpoints. A seekable demuxer starts a link afresh at the byte
// offset layout() gave for it (restartLinkAt), places itself before a target
// position (skipBefore), and between packets, where canMark(), gives a
// TrackMark from which any demuxer of the same bytes goes on exactly as this
// one would (resumeAt): a checkpoint is such a mark, the decoder's state and
// the frames given (decode/checkpoint.hpp). place() is the whole of the
// demuxer's state between packets, for the proof that two split readers
// decode alike from a point on (read/split.hpp).
//
// Ownership and threads: a demuxer borrows the callbacks and stream it reads
// (never closing them: the Reader owns the source and frees the demuxer
// first); packet bytes handed out stay valid until the next call of next()
// or any placement. Not copyable; one thread at a time. No member throws but
// std::bad_alloc unless it says so.
#ifndef TAVRO_CONTAINER_TRACK_HPP
#define TAVRO_CONTAINER_TRACK_HPP

#include <opusfile.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tavro/limits.hpp"
#include "tavro/reader.hpp"

namespace tavro {

class Source;  // source/sources.hpp

// One audio packet as a demuxer hands it out (see the top for each field).
// Positions at 48 kHz: its samples span [start, start + duration); the
// decoder gives [start + overlap, start + kept) of them, less the link's
// pre-skip.
struct TrackPacket {
    const unsigned char* data = nullptr;  // borrowed until the next next() or placement
    int32_t bytes = 0;
    int64_t start = 0;
    int duration = 0;
    int kept = 0;
    // Ogg only: what opusfile would discard of it (pre-skip and the pre-roll
    // after a gap, counted down packet by packet); 0 elsewhere. The decoder
    // does not read it.
    int discard = 0;
    int64_t conceal = 0;
    int32_t overlap = 0;
    int64_t granule = -1;
};

// The bytes openReader read from the source's start to recognise its
// container, handed to the chosen container's open. The source then stands
// at byte size() (seekable or not): a demuxer takes these bytes first, as
// op_open_callbacks takes its initial buffer, or, on a seekable source, seeks
// back to 0 and reads them again. Borrowed for the open.
struct SniffedBytes {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    // Whether the source ended within them (they are the whole stream).
    bool whole = false;
};

// What the demuxer keeps to go on from a point between packets (canMark()):
// the offset of the link's first byte, the only field the decoder reads
// (a checkpoint belongs to the link starting there), and up to eight numbers
// of the demuxer's own (Ogg: the page offset, the last granule position, the
// discard count, the cursor, the page number, the end-of-stream flag).
struct TrackMark {
    int64_t linkOffset = -1;
    std::array<int64_t, 8> at{};
};

// The whole of a demuxer's state between two packets as numbers: two
// demuxers over the same bytes with equal places hand out the same packets
// from there on. Unused numbers are 0.
using TrackPlace = std::array<int64_t, 16>;

// One link of a seekable stream, as the layout gives it.
struct TrackLink {
    int64_t offset = 0;    // byte offset of its first byte (restartLinkAt's argument)
    int64_t pcmTotal = 0;  // its samples at 48 kHz after pre-skip and end trimming (op_pcm_total's count)
    int channels = 0;      // its head's channel count
    LinkInfo facts;        // its headers (frames and firstFrame at 48 kHz; the reader rescales them)
};

// What a demuxer knows of a seekable stream as a whole, read at open (see
// TrackDemuxer::layout).
struct TrackLayout {
    std::vector<TrackLink> links;  // at least one
    int64_t size = -1;             // bytes of the source
    // Average bits per second of the track's own bytes (its packets and the
    // headers of its links, not other tracks', not video), over its samples
    // after trimming, as op_bitrate counts; -1 when unknown.
    int64_t bitrate = -1;
    // The stream's last bytes are not the container's own end (an Ogg last
    // page that is not end-of-stream; a cluster or block running past the
    // end): a read that reaches the end reports the stream cut short there.
    bool cutEnd = false;
};

// The facts of the track for StreamInfo beyond its headers (the reader takes
// channels, pre-skip, gain, vendor and tags from head() and tags()).
struct TrackFacts {
    // "ogg", "webm", "matroska", "caf" or "mp4".
    std::string container = "ogg";
    // The track's own name and its language as a BCP 47 tag ("en", "de",
    // "pt-BR"; see bcp47FromIso639 for ISO 639-2 codes); empty when absent
    // or undetermined ("und").
    std::string trackName;
    std::string trackLanguage;
    // The position of the first sample given, as a 48 kHz count from the
    // container's time zero (Ogg: the first link's start granule; Matroska:
    // the first block's time less CodecDelay, never below 0; an edit list's
    // start); -1 when unknown.
    int64_t startPosition = -1;
    // The logical streams of the first link (Ogg's serial numbers and codecs;
    // one entry of the track for the others, or none).
    std::vector<LogicalStream> streams;
};

// A demuxer: one track of timed packets. Failure codes are opusfile's
// (errors.hpp words them): OP_EREAD (the source failed), OP_EFAULT (out of
// memory or an internal fault), OP_ENOSEEK, OP_EINVAL, OP_EBADLINK,
// OP_EBADHEADER, OP_ENOTFORMAT, OP_EBADTIMESTAMP, OP_EIMPL, OP_HOLE.
class TrackDemuxer {
public:
    TrackDemuxer() = default;
    TrackDemuxer(const TrackDemuxer&) = delete;
    TrackDemuxer& operator=(const TrackDemuxer&) = delete;
    virtual ~TrackDemuxer() = default;

    // The current link's identification header (valid after open: the
    // registry's open returns only an opened demuxer) and its tags (empty
    // tags where the container has none). OpusTags is opusfile's; the
    // demuxer owns both. head().pre_skip is what the decoder drops at the
    // link's start: a container with a count of its own (Matroska's
    // CodecDelay, an edit list's media time) puts that count there.
    virtual const OpusHead& head() const noexcept = 0;
    virtual const OpusTags& tags() const noexcept = 0;

    // The track's facts beyond its headers. Throws std::bad_alloc only.
    virtual TrackFacts facts() const = 0;

    // Whether the source can seek (the layout, seeks and marks need it).
    virtual bool seekable() const noexcept = 0;

    // For a seekable source, the links, size, bitrate and end of the stream,
    // read once (the decoder calls it at open, before the first next());
    // afterwards the demuxer stands at the first link's first packet again.
    // Returns 0, OP_ENOSEEK when not seekable, or a failure code (its open
    // codes, OP_EREAD, OP_EFAULT). For Ogg it is opusfile's own open, so that
    // every open failure is opusfile's.
    virtual int layout(TrackLayout* out) = 0;

    // The next packet. Returns 1 with *p filled, 0 at the end of the stream,
    // OP_HOLE once for a gap (the packets after it follow on the next call),
    // or a failure code: OP_EREAD, OP_EFAULT; OP_EBADHEADER / OP_ENOTFORMAT /
    // OP_EBADTIMESTAMP for a bad later link. A damaged part of the stream is
    // not a failure: the demuxer resyncs past it and says so by conceal.
    virtual int next(TrackPacket* p) = 0;

    // The position of the current link's first sample (see the top).
    virtual int64_t linkStart() const noexcept = 0;
    // The byte offset of the current link's first byte, as layout() gave it.
    virtual int64_t linkOffset() const noexcept = 0;
    // A count that grows by one each time next() enters a new link (only
    // its changes matter: Ogg counts from 1 after the open, one link may
    // keep any constant).
    virtual int linkChanges() const noexcept = 0;
    // Whether the current link reached its container's end (see "a cut end"
    // at the top), and whether the link before it did, when reading went on
    // into this one.
    virtual bool sawEndOfStream() const noexcept = 0;
    virtual bool previousLinkEnded() const noexcept = 0;
    // What a cut end lacks, in the container's words, for the warning
    // "<display> is cut short at <s> s: <words>" (damageMessage): text of
    // static storage.
    virtual const char* cutEndWords() const noexcept { return kCutEndWords; }
    // Packets so far whose container time disagreed with the packets before
    // them, with nothing lost before them (see the top).
    virtual uint64_t mistimedPackets() const noexcept = 0;

    // The pre-roll a seek decodes before its target, in samples at 48 kHz:
    // at least 80 ms (RFC 7845; Matroska's SeekPreRoll where larger).
    virtual int32_t seekPreroll() const noexcept { return 80 * 48; }

    // Starts the link whose first byte is at offset (a layout link's offset)
    // afresh, as a decode from there: the next packet is its first. Returns
    // 0, OP_EREAD when the source cannot seek, OP_EBADLINK when no link
    // starts there, the codes of the open.
    virtual int restartLinkAt(int64_t offset) = 0;

    // In the current link just started by restartLinkAt, moves on so that the
    // next packet is the first whose end lies after target (a position), by
    // whatever index the container has (Ogg: a bisection of pages; Matroska:
    // Cues or clusters; a packet table), passing the packets before it over
    // undecoded. end is the byte offset where the link ends (the next link's
    // offset, or the size). The packets from there are placed as a decode
    // from the link's start would place them where no loss or mistimed packet
    // lies before the target; where one does, the decoder re-places exactly
    // (it watches conceal and mistimedPackets). Returns 0 or a failure code.
    virtual int skipBefore(int64_t target, int64_t end) = 0;

    // Whether mark() may be taken now (between packets, with no packets being
    // passed over by skipBefore); a demuxer may say so only at its own
    // boundaries (Ogg: a page end).
    virtual bool canMark() const noexcept = 0;
    virtual TrackMark mark() const noexcept = 0;
    // Goes on from a mark taken by a demuxer over the same bytes: the next
    // packet is the one that followed the mark, placed as there. Returns 0,
    // the codes of restartLinkAt, OP_EBADLINK when the bytes there are not
    // what the mark says.
    virtual int resumeAt(const TrackMark& m) = 0;

    // The demuxer's state between packets (see TrackPlace).
    virtual TrackPlace place() const noexcept = 0;
};

// Where a link whose packets end `shortfall` samples short of the length the
// container gives (a last position that jumped ahead with nothing lost) is
// concealed up to that length: when no more than a hole may conceal is
// missing; a longer shortfall is a lying position, and the link ends with
// its packets. In samples at 48 kHz. Throws nothing.
constexpr int64_t kMaxShortEnd = int64_t{16} * 255 * kMaxPacketFrames;
constexpr bool concealsShortEnd(int64_t shortfall) noexcept {
    return shortfall > 0 && shortfall <= kMaxShortEnd;
}

// The most samples `bytes` lost bytes could have held, as a demuxer caps the
// concealment of a gap it resynced over (at least one packet). Throws
// nothing.
constexpr int64_t maxSamplesInLostBytes(int64_t bytes) noexcept {
    return bytes <= 0 ? kMaxPacketFrames
                      : (bytes > (int64_t{1} << 40) ? (int64_t{1} << 40) * kMaxFramesPerByte
                                                    : bytes * kMaxFramesPerByte + kMaxPacketFrames);
}

// What openReader hands a container's open besides the source.
struct TrackRequest {
    // The display form of the source, for messages.
    std::string display;
    // stream=: which Opus stream of a multiplexed Ogg file (0: the first);
    // any other container refuses a value above 0 in its open.
    int32_t stream = 0;
    // track=: the index among the audio tracks (-1: the first Opus one); Ogg
    // refuses a value above 0 in its open.
    int32_t track = -1;
    // The source's Source::readsInOrder (a URL).
    bool readsInOrder = false;
};

// One row of the registry of containers (container/registry.hpp).
struct ContainerRow {
    // Its name, as the docs use it ("ogg", "webm", ...; WebM and Matroska
    // share one row).
    const char* name;
    // Whether the first bytes of a stream (sniffed.size may be below what
    // the container needs: the stream is that short) are this container's,
    // by content alone. Throws nothing.
    bool (*recognise)(const SniffedBytes& sniffed) noexcept;
    // Opens the track over cb/stream (borrowed; they must outlive the
    // demuxer), the source standing after sniffed (see SniffedBytes):
    // reads the headers, chooses the track by request (refusing a stream= or
    // track= it does not have) and returns the demuxer ready for next()
    // (and layout(), on a seekable source).
    // Returns null with *code set to an open code (OP_ENOTFORMAT,
    // OP_EBADHEADER, OP_EVERSION, OP_EIMPL, OP_EBADLINK, OP_EBADTIMESTAMP,
    // OP_EREAD, OP_EFAULT) for the reader to word as opusfile's open
    // failures are worded (ReaderBase::openFailed: SourceError for OP_EREAD
    // and OP_EFAULT, FormatError otherwise). Throws, where the container has
    // words of its own, FormatError "Could not open <display> as
    // <Container>: <why>" with the reason "not readable as <Container>:
    // <why>" (a stream it cannot read, a track it does not have, a stream=
    // above 0 outside Ogg); std::bad_alloc.
    std::unique_ptr<TrackDemuxer> (*open)(const OpusFileCallbacks* cb, void* stream, const SniffedBytes& sniffed,
                                          const TrackRequest& request, int* code);
    // Optional (null for most): a container whose stream= picks among
    // streams by showing the chosen one alone as a source of its own (Ogg's
    // SelectedStreamSource) gives, for a stream= above 0, the source to open
    // instead of source (taken over), which stands after sniffed; the new
    // source is opened from its own start with no sniffed bytes. Throws
    // FormatError, SourceError as open does.
    std::unique_ptr<Source> (*select)(std::unique_ptr<Source> source, const SniffedBytes& sniffed,
                                      const TrackRequest& request) = nullptr;
};

// BCP 47 for an ISO 639-2 code (bibliographic or terminology: "eng" ->
// "en", "ger" and "deu" -> "de"), for the common languages; a code not in
// the table is returned as it is, and "und" (or an empty code) gives "".
// Throws std::bad_alloc only.
inline std::string bcp47FromIso639(const std::string& code) {
    static constexpr const char* kTable[][2] = {
        {"ara", "ar"}, {"bul", "bg"}, {"cat", "ca"}, {"ces", "cs"}, {"chi", "zh"}, {"cze", "cs"}, {"dan", "da"},
        {"deu", "de"}, {"dut", "nl"}, {"ell", "el"}, {"eng", "en"}, {"est", "et"}, {"fas", "fa"}, {"fin", "fi"},
        {"fra", "fr"}, {"fre", "fr"}, {"ger", "de"}, {"gre", "el"}, {"heb", "he"}, {"hin", "hi"}, {"hrv", "hr"},
        {"hun", "hu"}, {"ind", "id"}, {"isl", "is"}, {"ice", "is"}, {"ita", "it"}, {"jpn", "ja"}, {"kor", "ko"},
        {"lav", "lv"}, {"lit", "lt"}, {"msa", "ms"}, {"may", "ms"}, {"nld", "nl"}, {"nor", "no"}, {"per", "fa"},
        {"pol", "pl"}, {"por", "pt"}, {"ron", "ro"}, {"rum", "ro"}, {"rus", "ru"}, {"slk", "sk"}, {"slo", "sk"},
        {"slv", "sl"}, {"spa", "es"}, {"srp", "sr"}, {"swe", "sv"}, {"tha", "th"}, {"tur", "tr"}, {"ukr", "uk"},
        {"vie", "vi"}, {"zho", "zh"}, {"wel", "cy"}, {"cym", "cy"}, {"gle", "ga"}, {"eus", "eu"}, {"baq", "eu"},
        {"glg", "gl"}, {"ben", "bn"}, {"tam", "ta"}, {"urd", "ur"}};
    if (code.empty() || code == "und") {
        return std::string();
    }
    for (const auto& row : kTable) {
        if (code == row[0]) {
            return row[1];
        }
    }
    return code;
}

}  // namespace tavro

#endif  // TAVRO_CONTAINER_TRACK_HPP
