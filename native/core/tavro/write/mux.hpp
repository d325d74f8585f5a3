// The containers besides Ogg that the writer puts Opus packets into: WebM
// and Matroska (the Matroska Opus mapping), and CAF (Apple's Core Audio
// Format, as phones send voice memos). The packets are those the Ogg
// writer makes from the same input, so that every container decodes to the
// same samples; OggOpusWriter (encode.hpp) hands them over.
//
// The choice of container is one table, containerFor: the container asked,
// else the destination's suffix.
#ifndef TAVRO_WRITE_MUX_HPP
#define TAVRO_WRITE_MUX_HPP

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tavro/limits.hpp"

namespace tavro {

enum class Container : int { Ogg = 0, WebM = 1, Matroska = 2, Caf = 3 };

// The name Info.container gives a container.
inline const char* containerName(Container c) noexcept {
    switch (c) {
        case Container::WebM:
            return "webm";
        case Container::Matroska:
            return "matroska";
        case Container::Caf:
            return "caf";
        default:
            return "ogg";
    }
}

// An option or an input block the writer refuses; the message names it as
// the package's keyword arguments do. Nothing has been encoded from it.
struct EncodeArgumentError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

namespace detail {

inline std::string lowerSuffix(const std::string& name) {
    const std::size_t slash = name.find_last_of('/');
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1)) {
        return "";
    }
    std::string s = name.substr(dot);
    for (char& c : s) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return s;
}

// WebM and Matroska are one family: either suffix takes either.
inline int familyOf(Container c) noexcept { return c == Container::Matroska ? int(Container::WebM) : int(c); }

}  // namespace detail

// The container to write for a destination named name (a path; empty for
// a file-like or memory) and the container asked (one of containerName's
// names; none: by the suffix). The suffixes: .opus, .ogg, .oga Ogg; .webm
// WebM; .mka, .mkv Matroska; .caf CAF; .mp4, .m4a refused (read, not
// written); any other Ogg, or the container asked. Throws
// EncodeArgumentError for an unknown name, a suffix not written, and a
// suffix of another family than the container asked.
inline Container containerFor(const std::string& name, const std::optional<std::string>& asked) {
    static const std::pair<const char*, Container> kNames[] = {
        {"ogg", Container::Ogg}, {"webm", Container::WebM}, {"matroska", Container::Matroska}, {"caf", Container::Caf}};
    static const std::pair<const char*, Container> kSuffixes[] = {
        {".opus", Container::Ogg}, {".ogg", Container::Ogg},           {".oga", Container::Ogg},
        {".webm", Container::WebM}, {".mka", Container::Matroska}, {".mkv", Container::Matroska},
        {".caf", Container::Caf}};
    std::optional<Container> wanted;
    if (asked) {
        for (const auto& [n, c] : kNames) {
            if (*asked == n) {
                wanted = c;
            }
        }
        if (!wanted) {
            throw EncodeArgumentError("container must be None or one of 'ogg', 'webm', 'matroska', 'caf', got '" +
                                      *asked + "'");
        }
    }
    const std::string suffix = detail::lowerSuffix(name);
    if (suffix == ".mp4" || suffix == ".m4a") {
        throw EncodeArgumentError("tavro reads but does not write MP4 (" + suffix +
                                  "): name the file .opus, .ogg, .webm, .mka or .caf");
    }
    std::optional<Container> bySuffix;
    for (const auto& [s, c] : kSuffixes) {
        if (suffix == s) {
            bySuffix = c;
        }
    }
    if (wanted && bySuffix && detail::familyOf(*wanted) != detail::familyOf(*bySuffix)) {
        throw EncodeArgumentError(std::string("container '") + containerName(*wanted) + "' does not match the suffix " +
                                  suffix + " (" + containerName(*bySuffix) + ")");
    }
    return wanted ? *wanted : bySuffix ? *bySuffix : Container::Ogg;
}

// Where the bytes go. write is called on the encoding thread; it writes all
// n bytes or returns false, keeping why, and raiseFailure (called after a
// failed write) throws that. A seekable sink can also rewrite bytes it has
// written (writeAt, offsets from the first byte the writer wrote); the
// containers that note sizes and an index at the end need it (WebM's
// seekable form, CAF).
class PageSink {
public:
    virtual ~PageSink() = default;
    virtual bool write(const unsigned char* data, std::size_t n) noexcept = 0;
    [[noreturn]] virtual void raiseFailure() = 0;
    virtual bool seekable() const noexcept { return false; }
    // Overwrites n bytes written before, at offset; false on failure, as
    // write. Called only when seekable().
    virtual bool writeAt(uint64_t, const unsigned char*, std::size_t) noexcept { return false; }
};

// What the muxers are told about the stream, before any packet.
struct OpusTrack {
    std::vector<unsigned char> head;  // the OpusHead packet, as in the Ogg stream
    int preSkip = 0;                  // samples at 48 kHz
    int channels = 1;
    std::vector<std::pair<std::string, std::string>> tags;
};

// Opus packets into a container other than Ogg. begin once, packet for each
// packet in order (samples: its duration at 48 kHz), finish with the end
// granule (pre-skip plus the samples to keep); packets that start at or
// past it are dropped, and the last one kept is trimmed to it. Throws what
// the sink's raiseFailure() throws, std::bad_alloc.
class PacketMuxer {
public:
    virtual ~PacketMuxer() = default;
    virtual void begin(const OpusTrack& track) = 0;
    virtual void packet(const unsigned char* data, std::size_t n, int samples) = 0;
    virtual void finish(int64_t endGranule) = 0;
    // Where the OpusHead stands in what was written (offsets as writeAt's),
    // once begun; none for a container without it.
    virtual std::optional<uint64_t> headAt() const noexcept { return std::nullopt; }
};

namespace detail {

// The muxers' common part: bytes out through the sink, counted; the last
// packet held until the next (or the end) says whether it is needed.
class MuxerBase : public PacketMuxer {
public:
    explicit MuxerBase(PageSink& sink) : sink_(sink) {}

    void packet(const unsigned char* data, std::size_t n, int samples) override {
        if (havePending_) {
            emit(pending_.data(), pending_.size(), pendingStart_, pendingSamples_, 0);
        }
        pending_.assign(data, data + n);
        pendingStart_ = next_;
        pendingSamples_ = samples;
        next_ += samples;
        havePending_ = true;
    }

    void finish(int64_t endGranule) override {
        if (havePending_ && pendingStart_ < endGranule) {
            const int64_t padding = std::max<int64_t>(0, pendingStart_ + pendingSamples_ - endGranule);
            emit(pending_.data(), pending_.size(), pendingStart_, pendingSamples_, padding);
        }
        havePending_ = false;
        close(endGranule);
    }

protected:
    // A packet kept: its start (samples at 48 kHz from the first), its
    // duration, and the samples trimmed from its end (the last one only).
    virtual void emit(const unsigned char* data, std::size_t n, int64_t start, int samples, int64_t padding) = 0;
    virtual void close(int64_t endGranule) = 0;

    void out(const unsigned char* data, std::size_t n) {
        if (!sink_.write(data, n)) {
            sink_.raiseFailure();
        }
        written_ += n;
    }
    void out(const std::vector<unsigned char>& bytes) { out(bytes.data(), bytes.size()); }
    void outAt(uint64_t offset, const std::vector<unsigned char>& bytes) {
        if (!sink_.writeAt(offset, bytes.data(), bytes.size())) {
            sink_.raiseFailure();
        }
    }

    PageSink& sink_;
    uint64_t written_ = 0;

private:
    std::vector<unsigned char> pending_;
    int64_t pendingStart_ = 0;
    int pendingSamples_ = 0;
    int64_t next_ = 0;
    bool havePending_ = false;
};

// Nanoseconds for samples at 48 kHz, to the nearest (exact back to samples).
inline int64_t nanosFor(int64_t samples) noexcept { return (samples * 1000000000 + kOpusRate / 2) / kOpusRate; }

// EBML, written: an element is its ID, its size as a variable-length
// integer, its payload.
namespace ebmlw {

inline void id(std::vector<unsigned char>& o, uint32_t v) {
    int bytes = v > 0xFFFFFF ? 4 : v > 0xFFFF ? 3 : v > 0xFF ? 2 : 1;
    for (int i = bytes - 1; i >= 0; --i) {
        o.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
}
// A size as a variable-length integer of width bytes (1 to 8).
inline void size(std::vector<unsigned char>& o, uint64_t v, int width) {
    v |= uint64_t{1} << (7 * width);
    for (int i = width - 1; i >= 0; --i) {
        o.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
}
inline int widthFor(uint64_t v) noexcept {
    int w = 1;
    while (w < 8 && v >= (uint64_t{1} << (7 * w)) - 1) {
        ++w;
    }
    return w;
}
inline void element(std::vector<unsigned char>& o, uint32_t elementId, const std::vector<unsigned char>& payload) {
    id(o, elementId);
    size(o, payload.size(), widthFor(payload.size()));
    o.insert(o.end(), payload.begin(), payload.end());
}
inline void bytesElement(std::vector<unsigned char>& o, uint32_t elementId, const void* p, std::size_t n) {
    id(o, elementId);
    size(o, n, widthFor(n));
    const auto* b = static_cast<const unsigned char*>(p);
    o.insert(o.end(), b, b + n);
}
inline void text(std::vector<unsigned char>& o, uint32_t elementId, const std::string& s) {
    bytesElement(o, elementId, s.data(), s.size());
}
// An unsigned integer in width bytes (0: the fewest).
inline void uint(std::vector<unsigned char>& o, uint32_t elementId, uint64_t v, int width = 0) {
    if (width == 0) {
        width = 1;
        while (width < 8 && (v >> (8 * width)) != 0) {
            ++width;
        }
    }
    id(o, elementId);
    size(o, static_cast<uint64_t>(width), 1);
    for (int i = width - 1; i >= 0; --i) {
        o.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
}
inline void sint(std::vector<unsigned char>& o, uint32_t elementId, int64_t v) {
    int width = 1;
    while (width < 8 && (v < -(int64_t{1} << (8 * width - 1)) || v >= (int64_t{1} << (8 * width - 1)))) {
        ++width;
    }
    id(o, elementId);
    size(o, static_cast<uint64_t>(width), 1);
    for (int i = width - 1; i >= 0; --i) {
        o.push_back(static_cast<unsigned char>(static_cast<uint64_t>(v) >> (8 * i)));
    }
}
inline void float64(std::vector<unsigned char>& o, uint32_t elementId, double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, 8);
    uint(o, elementId, bits, 8);
}

}  // namespace ebmlw

}  // namespace detail

// Opus in WebM or Matroska (the Matroska Opus mapping): one audio track,
// A_OPUS, CodecPrivate the OpusHead, CodecDelay the pre-skip and
// SeekPreRoll 80 ms (in ns); a block per packet (SimpleBlock; the last a
// BlockGroup whose DiscardPadding trims the end), timestamps in ms,
// clusters of about a second. Tags as SimpleTags of one Tag for the whole
// segment.
//
// Two forms, by the sink. Seekable: the segment's size, Info's Duration,
// a SeekHead and Cues (one point per cluster) are written, the sizes and
// positions patched in at the end through writeAt; each cluster leaves
// whole. Live (a pipe, a file-like without seek): the segment and every
// cluster of unknown size, no Duration, no Cues, each block leaving as it
// is made (the last held until the end is known), as MediaRecorder and
// streaming servers write it.
//
// Ownership: keeps a reference to the sink, which must outlive it.
class WebmMuxer final : public detail::MuxerBase {
public:
    WebmMuxer(PageSink& sink, bool matroska) : MuxerBase(sink), matroska_(matroska), seekable_(sink.seekable()) {}

    void begin(const OpusTrack& track) override {
        using namespace detail::ebmlw;
        preSkip_ = track.preSkip;
        std::vector<unsigned char> o;
        std::vector<unsigned char> header;
        uint(header, 0x4286, 1);  // EBMLVersion
        uint(header, 0x42F7, 1);  // EBMLReadVersion
        uint(header, 0x42F2, 4);  // EBMLMaxIDLength
        uint(header, 0x42F3, 8);  // EBMLMaxSizeLength
        text(header, 0x4282, matroska_ ? "matroska" : "webm");
        uint(header, 0x4287, 4);  // DocTypeVersion
        uint(header, 0x4285, 2);  // DocTypeReadVersion
        element(o, 0x1A45DFA3, header);
        id(o, 0x18538067);  // Segment
        segmentSizeAt_ = o.size();
        size(o, seekable_ ? 0 : kUnknown, 8);
        segmentStart_ = o.size();

        std::vector<unsigned char> info;
        uint(info, 0x2AD7B1, 1000000);  // TimecodeScale: 1 ms
        text(info, 0x4D80, "tavro");     // MuxingApp
        text(info, 0x5741, "tavro");     // WritingApp
        std::size_t durationAt = 0;
        if (seekable_) {
            durationAt = info.size();
            float64(info, 0x4489, 0.0);  // Duration, patched at the end
        }
        std::vector<unsigned char> tracks;
        {
            std::vector<unsigned char> entry;
            uint(entry, 0xD7, 1);                    // TrackNumber
            uint(entry, 0x73C5, 1);                  // TrackUID
            uint(entry, 0x83, 2);                    // TrackType: audio
            uint(entry, 0x9C, 0);                    // FlagLacing
            text(entry, 0x22B59C, "und");            // Language: undetermined
            text(entry, 0x86, "A_OPUS");             // CodecID
            element(entry, 0x63A2, track.head);      // CodecPrivate
            uint(entry, 0x56AA, static_cast<uint64_t>(detail::nanosFor(track.preSkip)));  // CodecDelay
            uint(entry, 0x56BB, 80000000);           // SeekPreRoll: 80 ms
            std::vector<unsigned char> audio;
            float64(audio, 0xB5, kOpusRate);         // SamplingFrequency
            uint(audio, 0x9F, static_cast<uint64_t>(track.channels));
            element(entry, 0xE1, audio);
            element(tracks, 0xAE, entry);
        }
        std::vector<unsigned char> tags;
        if (!track.tags.empty()) {
            std::vector<unsigned char> tag;
            std::vector<unsigned char> targets;
            uint(targets, 0x68CA, 50);  // TargetTypeValue: the whole item
            element(tag, 0x63C0, targets);
            for (const auto& [key, value] : track.tags) {
                std::vector<unsigned char> simple;
                text(simple, 0x45A3, key);
                text(simple, 0x4487, value);
                element(tag, 0x67C8, simple);
            }
            element(tags, 0x7373, tag);
        }
        std::vector<unsigned char> body;
        if (seekable_) {
            // A SeekHead of fixed widths, its Cues position patched at the end.
            // Each Seek: 3 bytes of header, SeekID 7, SeekPosition 11.
            std::vector<unsigned char> seeks;
            std::vector<std::pair<uint32_t, std::size_t>> places;
            std::size_t at = 4 + 1 + 21 * (tags.empty() ? 3 : 4);
            places.push_back({0x1549A966, at});
            at += elementSize(info.size());
            places.push_back({0x1654AE6B, at});
            at += elementSize(tracks.size());
            if (!tags.empty()) {
                places.push_back({0x1254C367, at});
            }
            places.push_back({0x1C53BB6B, 0});
            for (const auto& [elementId, position] : places) {
                std::vector<unsigned char> seek;
                std::vector<unsigned char> idBytes;
                id(idBytes, elementId);
                element(seek, 0x53AB, idBytes);
                if (elementId == 0x1C53BB6B) {
                    cuesPositionAt_ = segmentStart_ + 5 + seeks.size() + 3 + seek.size() + 3;
                }
                uint(seek, 0x53AC, position, 8);
                element(seeks, 0x4DBB, seek);
            }
            id(body, 0x114D9B74);
            size(body, seeks.size(), 1);
            body.insert(body.end(), seeks.begin(), seeks.end());
        }
        const std::size_t infoAt = body.size();
        element(body, 0x1549A966, info);
        if (seekable_) {
            durationAt_ = segmentStart_ + infoAt + elementSize(info.size()) - info.size() + durationAt + 3;
        }
        element(body, 0x1654AE6B, tracks);
        if (!tags.empty()) {
            element(body, 0x1254C367, tags);
        }
        o.insert(o.end(), body.begin(), body.end());
        // CodecPrivate: the first copy of the head, as nothing before it
        // holds the caller's bytes (the tags come after the tracks).
        const auto found = std::search(o.begin(), o.end(), track.head.begin(), track.head.end());
        if (found != o.end()) {
            headAt_ = written_ + static_cast<uint64_t>(found - o.begin());
        }
        out(o);
    }
    std::optional<uint64_t> headAt() const noexcept override { return headAt_; }

private:
    std::optional<uint64_t> headAt_;
    static constexpr uint64_t kUnknown = (uint64_t{1} << 56) - 1;  // all ones in 8 bytes
    static constexpr int64_t kClusterSpan = 1000;                  // ms

    // The bytes of a top-level element (a 4-byte ID) of payload bytes.
    static std::size_t elementSize(std::size_t payload) noexcept {
        return 4 + static_cast<std::size_t>(detail::ebmlw::widthFor(payload)) + payload;
    }

    static int64_t millis(int64_t samples) noexcept { return (samples + 24) / 48; }

    void emit(const unsigned char* data, std::size_t n, int64_t start, int samples, int64_t padding) override {
        using namespace detail::ebmlw;
        (void)samples;
        const int64_t time = millis(start);
        if (!inCluster_ || time - clusterTime_ >= kClusterSpan) {
            startCluster(time);
        }
        block_.clear();
        if (padding == 0) {
            blockInto(block_, 0xA3, time, 0x80, data, n);  // SimpleBlock, a keyframe
        } else {
            std::vector<unsigned char> group;
            blockInto(group, 0xA1, time, 0x00, data, n);  // Block
            sint(group, 0x75A2, detail::nanosFor(padding));  // DiscardPadding
            element(block_, 0xA0, group);                   // BlockGroup
        }
        if (seekable_) {
            cluster_.insert(cluster_.end(), block_.begin(), block_.end());
        } else {
            out(block_);
        }
    }

    // A block element of track 1 at time (ms), in the current cluster.
    void blockInto(std::vector<unsigned char>& o, uint32_t elementId, int64_t time, unsigned char flags,
                   const unsigned char* data, std::size_t n) const {
        using namespace detail::ebmlw;
        id(o, elementId);
        size(o, n + 4, widthFor(n + 4));
        o.push_back(0x81);  // track 1
        const auto relative = static_cast<uint16_t>(static_cast<int16_t>(time - clusterTime_));
        o.push_back(static_cast<unsigned char>(relative >> 8));
        o.push_back(static_cast<unsigned char>(relative & 0xFF));
        o.push_back(flags);
        o.insert(o.end(), data, data + n);
    }

    void startCluster(int64_t time) {
        using namespace detail::ebmlw;
        flushCluster();
        inCluster_ = true;
        clusterTime_ = time;
        std::vector<unsigned char> timecode;
        uint(timecode, 0xE7, static_cast<uint64_t>(time));
        if (seekable_) {
            cluster_ = timecode;
            cues_.push_back({time, written_ - segmentStart_});
        } else {
            std::vector<unsigned char> head;
            id(head, 0x1F43B675);
            size(head, kUnknown, 8);
            head.insert(head.end(), timecode.begin(), timecode.end());
            out(head);
        }
    }

    // The cluster held (seekable form), written whole.
    void flushCluster() {
        using namespace detail::ebmlw;
        if (!seekable_ || !inCluster_) {
            return;
        }
        std::vector<unsigned char> head;
        id(head, 0x1F43B675);
        size(head, cluster_.size(), 8);
        out(head);
        out(cluster_);
        cluster_.clear();
    }

    void close(int64_t endGranule) override {
        using namespace detail::ebmlw;
        if (!seekable_) {
            return;
        }
        flushCluster();
        const uint64_t cuesAt = written_ - segmentStart_;
        std::vector<unsigned char> points;
        for (const auto& [time, position] : cues_) {
            std::vector<unsigned char> point;
            uint(point, 0xB3, static_cast<uint64_t>(time));
            std::vector<unsigned char> where;
            uint(where, 0xF7, 1);
            uint(where, 0xF1, position);
            element(point, 0xB7, where);
            element(points, 0xBB, point);
        }
        std::vector<unsigned char> cues;
        element(cues, 0x1C53BB6B, points);
        out(cues);
        std::vector<unsigned char> field;
        size(field, written_ - segmentStart_, 8);
        outAt(segmentSizeAt_, field);
        field.clear();
        for (int i = 7; i >= 0; --i) {
            field.push_back(static_cast<unsigned char>(cuesAt >> (8 * i)));
        }
        outAt(cuesPositionAt_, field);
        const double duration = static_cast<double>(endGranule - preSkip_) / 48.0;  // ms
        uint64_t bits = 0;
        std::memcpy(&bits, &duration, 8);
        field.clear();
        for (int i = 7; i >= 0; --i) {
            field.push_back(static_cast<unsigned char>(bits >> (8 * i)));
        }
        outAt(durationAt_, field);
    }

    bool matroska_;
    bool seekable_;
    int preSkip_ = 0;
    uint64_t segmentSizeAt_ = 0;
    uint64_t segmentStart_ = 0;
    uint64_t durationAt_ = 0;
    uint64_t cuesPositionAt_ = 0;
    bool inCluster_ = false;
    int64_t clusterTime_ = 0;
    std::vector<unsigned char> cluster_;
    std::vector<unsigned char> block_;
    std::vector<std::pair<int64_t, uint64_t>> cues_;
};

// Opus in CAF (Apple's Core Audio Format): 'desc' (48 kHz, 'opus', the
// packet's frames, the channels), 'info' (the tags), 'data' (the packets
// end to end), 'pakt' (the packet table: packets, valid frames, priming =
// pre-skip, remainder = what the last packet holds beyond the end, each
// packet's size as a variable-length integer, and its frames too when the
// packets are not all of one duration: libopusenc ends a stream with
// shorter ones, and 'desc' then says 0 frames per packet). The data
// chunk's size and the frames per packet are patched in at the end, so the
// sink must be seekable. Mono and stereo, which need no magic cookie: no
// 'kuki' is written, its layout for Opus being Apple's own (ffmpeg skips
// it too).
//
// Ownership: keeps a reference to the sink, which must outlive it.
class CafMuxer final : public detail::MuxerBase {
public:
    explicit CafMuxer(PageSink& sink) : MuxerBase(sink) {}

    void begin(const OpusTrack& track) override {
        preSkip_ = track.preSkip;
        std::vector<unsigned char> o = {'c', 'a', 'f', 'f', 0, 1, 0, 0};
        chunk(o, "desc", 32);
        double rate = kOpusRate;
        uint64_t bits = 0;
        std::memcpy(&bits, &rate, 8);
        be(o, bits, 8);
        o.insert(o.end(), {'o', 'p', 'u', 's'});
        be(o, 0, 4);  // format flags
        be(o, 0, 4);  // bytes per packet: variable
        framesPerPacketAt_ = o.size();
        be(o, 0, 4);  // frames per packet: set by the first packet
        be(o, static_cast<uint64_t>(track.channels), 4);
        be(o, 0, 4);  // bits per channel
        if (!track.tags.empty()) {
            std::vector<unsigned char> info;
            be(info, track.tags.size(), 4);
            for (const auto& [key, value] : track.tags) {
                info.insert(info.end(), key.begin(), key.end());
                info.push_back(0);
                info.insert(info.end(), value.begin(), value.end());
                info.push_back(0);
            }
            chunk(o, "info", info.size());
            o.insert(o.end(), info.begin(), info.end());
        }
        dataSizeAt_ = o.size() + 4;
        chunk(o, "data", 0);
        be(o, 0, 4);  // edit count
        out(o);
        dataStart_ = written_;
    }

private:
    static void be(std::vector<unsigned char>& o, uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) {
            o.push_back(static_cast<unsigned char>(v >> (8 * i)));
        }
    }
    static void chunk(std::vector<unsigned char>& o, const char* type, uint64_t size) {
        o.insert(o.end(), type, type + 4);
        be(o, size, 8);
    }

    void emit(const unsigned char* data, std::size_t n, int64_t, int samples, int64_t padding) override {
        if (packets_ == 0) {
            framesPerPacket_ = samples;
        } else if (samples != framesPerPacket_) {
            framesPerPacket_ = 0;
        }
        ++packets_;
        frames_ += samples;
        (void)padding;
        sizes_.push_back(static_cast<uint32_t>(n));
        durations_.push_back(samples);
        out(data, n);
    }

    // A variable-length integer of the packet table: 7 bits a byte, the
    // most significant first, the high bit on all but the last.
    static void varint(std::vector<unsigned char>& o, uint64_t v) {
        unsigned char bytes[10];
        int len = 0;
        do {
            bytes[len++] = static_cast<unsigned char>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        for (int i = len - 1; i >= 0; --i) {
            o.push_back(static_cast<unsigned char>(bytes[i] | (i > 0 ? 0x80 : 0)));
        }
    }

    void close(int64_t endGranule) override {
        const uint64_t dataBytes = written_ - dataStart_ + 4;
        std::vector<unsigned char> table;
        for (std::size_t i = 0; i < sizes_.size(); ++i) {
            varint(table, sizes_[i]);
            if (framesPerPacket_ == 0) {
                varint(table, static_cast<uint64_t>(durations_[i]));
            }
        }
        std::vector<unsigned char> o;
        chunk(o, "pakt", 24 + table.size());
        be(o, static_cast<uint64_t>(packets_), 8);
        const int64_t valid = std::max<int64_t>(0, endGranule - preSkip_);
        be(o, static_cast<uint64_t>(valid), 8);
        be(o, static_cast<uint64_t>(packets_ == 0 ? 0 : preSkip_), 4);
        be(o, static_cast<uint64_t>(packets_ == 0 ? 0 : frames_ - valid - preSkip_), 4);
        o.insert(o.end(), table.begin(), table.end());
        out(o);
        std::vector<unsigned char> field;
        be(field, dataBytes, 8);
        outAt(dataSizeAt_, field);
        field.clear();
        be(field, static_cast<uint64_t>(framesPerPacket_), 4);
        outAt(framesPerPacketAt_, field);
    }

    int preSkip_ = 0;
    uint64_t dataSizeAt_ = 0;
    uint64_t dataStart_ = 0;
    uint64_t framesPerPacketAt_ = 0;
    int framesPerPacket_ = 0;
    int64_t packets_ = 0;
    int64_t frames_ = 0;
    std::vector<uint32_t> sizes_;
    std::vector<int> durations_;
};

}  // namespace tavro

#endif  // TAVRO_WRITE_MUX_HPP
