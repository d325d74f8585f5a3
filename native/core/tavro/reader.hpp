// The reader interface the bindings decode through, whatever the decoding
// path behind it (opusfile at 48 kHz, or another rate).
#ifndef TAVRO_READER_HPP
#define TAVRO_READER_HPP

#include <opusfile.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tavro/limits.hpp"
#include "tavro/stream_facts.hpp"
#include "tavro/text.hpp"

namespace tavro {

// How loud the output is, fixed when a reader is opened.
enum class GainMode {
    Header,  // the identification header's output gain (opusfile's default)
    Track,   // the header gain plus R128_TRACK_GAIN (0 when absent), RFC 7845
    Album,   // the header gain plus R128_ALBUM_GAIN (0 when absent)
    None,    // no gain at all, not even the header's
};

// opusfile's gain type for a mode, as op_set_gain_offset takes it (with an
// offset of 0). Throws nothing.
inline int opusGainType(GainMode mode) noexcept {
    switch (mode) {
        case GainMode::Track:
            return OP_TRACK_GAIN;
        case GainMode::Album:
            return OP_ALBUM_GAIN;
        case GainMode::None:
            return OP_ABSOLUTE_GAIN;
        case GainMode::Header:
        default:
            return OP_HEADER_GAIN;
    }
}

// The gain in Q7.8 dB that opusfile's op_update_gain gives a link with these
// headers under mode (with an offset of 0), for a decoder of our own to
// apply: the R128 tag of the mode plus the header gain, 0 for a missing tag,
// clamped to 16 bits. Throws nothing.
inline int linkGainQ8(const OpusHead& head, const OpusTags& tags, GainMode mode) noexcept {
    int32_t q8 = 0;
    int tag = 0;
    switch (mode) {
        case GainMode::Album:
            opus_tags_get_album_gain(&tags, &tag);
            q8 = tag + head.output_gain;
            break;
        case GainMode::Track:
            opus_tags_get_track_gain(&tags, &tag);
            q8 = tag + head.output_gain;
            break;
        case GainMode::Header:
            q8 = head.output_gain;
            break;
        case GainMode::None:
        default:
            q8 = 0;
    }
    return static_cast<int>(q8 < -32768 ? -32768 : q8 > 32767 ? 32767 : q8);
}

// Which channels the output has, fixed when a reader is opened.
enum class ChannelMode {
    AsStored,  // the stored channels of the first link, in opusfile's order
    Mono,      // the mean of all channels
    Stereo,    // opusfile's stereo downmix (mono duplicated)
};

// The output channels for a mode, stored the stored channel count of the
// first link. Throws nothing.
inline int outputChannels(ChannelMode mode, int stored) noexcept {
    return mode == ChannelMode::AsStored ? stored : mode == ChannelMode::Mono ? 1 : 2;
}

// The modes by number (0 to 3, and 0 to 2, in the order above), as a binding
// passes them. Throw std::invalid_argument for any other number.
inline GainMode gainModeFromInt(int value) {
    if (value < 0 || value > 3) {
        throw std::invalid_argument("gain mode out of range");
    }
    return static_cast<GainMode>(value);
}

inline ChannelMode channelModeFromInt(int value) {
    if (value < 0 || value > 2) {
        throw std::invalid_argument("channel mode out of range");
    }
    return static_cast<ChannelMode>(value);
}

// What the identification and comment headers of a link say. Gains are
// Q7.8 dB as stored. The text fields are valid UTF-8: the setters take them
// through validUtf8.
struct HeaderInfo {
    int32_t channels = 0;  // stored channel count
    uint32_t inputSampleRate = 0;
    uint32_t preSkip = 0;
    int32_t outputGain = 0;
    int32_t mappingFamily = 0;
    int32_t streamCount = 0;
    std::string vendor;
    std::vector<std::string> comments;  // "KEY=value" as stored, in order
    bool hasTrackGain = false;
    int32_t trackGain = 0;
    bool hasAlbumGain = false;
    int32_t albumGain = 0;
    // The container: "ogg", "webm" or "matroska"; for Matroska the track's
    // Name and Language (empty when absent).
    std::string container = "ogg";
    std::string trackName;
    std::string trackLanguage;

    // Takes the identification header's fields. Throws nothing.
    void setHead(const OpusHead& h) noexcept {
        channels = h.channel_count;
        inputSampleRate = h.input_sample_rate;
        preSkip = h.pre_skip;
        outputGain = h.output_gain;
        mappingFamily = h.mapping_family;
        streamCount = h.stream_count;
    }

    // Takes the vendor, the comments and the R128 gains of the comment
    // header. Throws std::bad_alloc only.
    void setTags(const OpusTags& t) {
        if (t.vendor != nullptr) {
            vendor = validUtf8(t.vendor);
        }
        for (int c = 0; c < t.comments; ++c) {
            comments.push_back(
                validUtf8(std::string(t.user_comments[c], static_cast<std::size_t>(t.comment_lengths[c]))));
        }
        hasTrackGain = opus_tags_get_track_gain(&t, &trackGain) == 0;
        hasAlbumGain = opus_tags_get_album_gain(&t, &albumGain) == 0;
    }

    // Takes a Matroska track's Name and Language as stored (empty when
    // absent). Throws std::bad_alloc only.
    void setTrack(const std::string& name, const std::string& language) {
        trackName = validUtf8(name);
        trackLanguage = validUtf8(language);
    }
};

// One link of a chained stream: its headers and its place on the output
// timeline.
struct LinkInfo : HeaderInfo {
    int64_t frames = -1;     // at the output rate
    int64_t firstFrame = 0;  // frames of the links before it
};

// The links opusfile found in a seekable stream: headers, and frames at 48
// kHz as op_pcm_total counts them. Throws std::bad_alloc only.
inline std::vector<LinkInfo> describeLinks(const OggOpusFile* of) {
    std::vector<LinkInfo> out;
    const int n = op_link_count(of);
    int64_t first = 0;
    for (int li = 0; li < n; ++li) {
        LinkInfo l;
        if (const OpusHead* h = op_head(of, li)) {
            l.setHead(*h);
        }
        if (const OpusTags* t = op_tags(of, li)) {
            l.setTags(*t);
        }
        l.frames = op_pcm_total(of, li);
        l.firstFrame = first;
        first += l.frames < 0 ? 0 : l.frames;
        out.push_back(std::move(l));
    }
    return out;
}

// What the headers of the first link say (the HeaderInfo fields), and what
// is known of the whole stream.
struct StreamInfo : HeaderInfo {
    int64_t frames = -1;   // whole stream at the output rate; -1 when unknown (unseekable)
    int32_t links = -1;    // -1 when unknown
    int64_t bitrate = -1;  // bits per second over the whole stream; -1 when unknown
    int64_t size = -1;     // bytes; -1 when unknown
    // Every link (seekable sources), or the first alone (unseekable ones).
    std::vector<LinkInfo> linkInfo;
    // The logical streams of the first link: serial number and codec.
    std::vector<LogicalStream> streams;
    // The granule position of the first link's first sample (RFC 7845: the
    // first audio page's granule position less its packets' samples), -1
    // when it could not be read without decoding.
    int64_t startGranule = -1;
};

struct StateMask;  // decode/opus_state.hpp

// Receives a reader's decoding state after packets (Reader::watchState), for
// the proof that two readers decode alike from a point on (split.hpp).
class StateWatch {
public:
    // Whether the state at output frame `position` is wanted. Asked only where
    // the reader stands after a whole packet with no decoded frame held back.
    virtual bool wants(int64_t position) = 0;
    // The state there, as bytes (borrowed for the call): two readers of the
    // same source opened the same way that report equal bytes at the same
    // position give equal frames from there on (see each reader for why).
    // mask (null: none) names what of the decoder block, which starts at
    // byte `base` of data, a masked comparison may leave out
    // (decode/opus_state.hpp); such a comparison holds only up to the next
    // trigger.
    virtual void take(int64_t position, const unsigned char* data, std::size_t size, const StateMask* mask,
                      std::size_t base) = 0;
    // A packet that may read masked state (LinkDecoder::triggers) was
    // decoded, its frames starting at or after output frame `position`.
    // Called wherever the reader decodes, wanted or not.
    virtual void trigger(int64_t position) { (void)position; }

protected:
    ~StateWatch() = default;
};

// What a warning says a stream cut short lacks where its container has no
// words of its own (TrackDemuxer::cutEndWords).
constexpr const char* kCutEndWords = "it ends before its container's end";

// Damage a reader met in the frames it gave: a hole (pages missing, the
// frames [at, at + frames) concealed) or a link cut short (frames 0: it
// ended at `at` without its container's own end, which cutEnd says in the
// container's words: text of static storage). Frames at the reader's rate.
struct Damage {
    int64_t at = 0;
    int64_t frames = 0;
    bool cut = false;
    const char* cutEnd = kCutEndWords;
};

// What of the damage met (by one reader, or by the readers of a split read,
// which may each have met the same) a read of the frames [lo, hi) shows: the
// pieces that lie in it (a cut at hi included), each once, in the order of
// the timeline. Throws std::bad_alloc only.
inline std::vector<Damage> damageShown(const std::vector<Damage>& met, int64_t lo, int64_t hi) {
    std::vector<Damage> shown;
    for (const Damage& d : met) {
        const bool inside = d.cut ? (d.at >= lo && d.at <= hi) : (d.at < hi && d.at + d.frames > lo);
        const bool seen = std::any_of(shown.begin(), shown.end(), [&d](const Damage& s) {
            return s.at == d.at && s.frames == d.frames && s.cut == d.cut;
        });
        if (inside && !seen) {
            shown.push_back(d);
        }
    }
    std::stable_sort(shown.begin(), shown.end(), [](const Damage& a, const Damage& b) { return a.at < b.at; });
    return shown;
}

// The warning for d met in display (as messages show the source) read at
// rate frames per second:
//   "<display> is damaged at <s> s: <s> s missing, concealed"
//   "<display> is cut short at <s> s: <d.cutEnd>" (Ogg: "it ends without its
//   end-of-stream page"; WebM and Matroska: "it ends inside an EBML element")
// Throws std::bad_alloc only.
inline std::string damageMessage(const std::string& display, const Damage& d, int32_t rate) {
    char at[48];
    char length[48];
    std::snprintf(at, sizeof at, "%.3f", static_cast<double>(d.at) / rate);
    std::snprintf(length, sizeof length, "%.3f", static_cast<double>(d.frames) / rate);
    if (d.cut) {
        return display + " is cut short at " + at + " s: " + d.cutEnd;
    }
    return display + " is damaged at " + at + " s: " + length + " s missing, concealed";
}

// The damage a reader met, in the order met. Not thread-safe.
class DamageLog {
public:
    void note(const Damage& d) { log_.push_back(d); }
    void note(const std::vector<Damage>& ds) { log_.insert(log_.end(), ds.begin(), ds.end()); }
    // What was noted since the last take, cleared. Throws std::bad_alloc only
    // when noting did.
    std::vector<Damage> take() noexcept {
        std::vector<Damage> out;
        out.swap(log_);
        return out;
    }

private:
    std::vector<Damage> log_;
};

// A decoder positioned in a stream, giving float frames at rate(), channels()
// interleaved. Not thread-safe; one thread at a time.
//
// Failures throw the types of failures.hpp (FormatError, DecodeError,
// SourceError) with complete messages, or std::bad_alloc.
class Reader {
public:
    virtual ~Reader() = default;

    virtual int channels() const noexcept = 0;     // output channels
    virtual int32_t rate() const noexcept = 0;     // output frames per second
    virtual int64_t frames() const noexcept = 0;   // whole stream at rate(); -1 unknown
    virtual bool seekable() const noexcept = 0;
    virtual int64_t position() const noexcept = 0;  // next frame read() gives

    // Places the reader at frame (0 <= frame; at or past frames() reads
    // nothing), sample-exact, with no more pre-roll than the decoder itself
    // needs. An unseekable reader moves forward by decoding and dropping, and
    // throws SourceError for a frame behind position().
    virtual void seek(int64_t frame) = 0;

    // Fills out with up to maxFrames frames (maxFrames * channels() floats)
    // and returns how many: fewer than maxFrames only at the end of the
    // stream.
    virtual int64_t read(float* out, int64_t maxFrames) = 0;

    // The first frame of the link (chained stream part) holding frame: the
    // earliest point a decode can start from and match a whole decode
    // exactly. 0 for an unseekable reader.
    virtual int64_t linkStart(int64_t frame) const = 0;

    virtual const StreamInfo& info() const noexcept = 0;

    // How many packets decoded so far leave decoder state that the output
    // does not show. SILK keeps its state at a precision finer than the
    // 16-bit samples it outputs, so two decoders can give identical output
    // for seconds while both differ from a whole decode: agreement between
    // them proves nothing while such packets are decoded. CELT's float state
    // shows in its float output. Packets the reader cannot classify count.
    virtual uint64_t hiddenStatePackets() const noexcept = 0;

    // Places a seekable reader at frame so that what follows is exactly what
    // a whole decode gives there: decoding starts at the start of frame's
    // link (linkStart), or goes on from a checkpoint of a decode that did,
    // and nothing before frame is given. This default decodes from the link's
    // start through read() and drops what comes before frame.
    // Throws what seek() and read() throw.
    virtual void seekExact(int64_t frame);

    // Lets the reader keep checkpoints of its decode as it reads (in bounded
    // memory), so that a later seekExact into what it has decoded costs about
    // the spacing of two checkpoints instead of all of the link before frame.
    // Off until asked for; turning it off frees them. This default keeps none.
    // Throws nothing.
    virtual void keepCheckpoints(bool on) noexcept { (void)on; }

    // How many checkpoints the reader holds. Throws nothing.
    virtual std::size_t checkpointCount() const noexcept { return 0; }

    // Whether reopen() can give a second reader: the source can be opened
    // again without disturbing this one (a positional descriptor, a memory
    // block, a URL; not a caller's callbacks). Throws nothing.
    virtual bool canReopen() const noexcept { return false; }

    // A new reader at frame 0 of a second source over the same bytes, opened
    // with the same options, owned by the caller. It reads only what was fixed
    // at open, so it may be called from any thread while this reader is used
    // in another. Throws what opening throws; std::logic_error when
    // canReopen() is false.
    virtual std::unique_ptr<Reader> reopen() const { throw std::logic_error("this source cannot be opened again"); }

    // Reports the decoding state to watch (null: no more) after each packet
    // from now on, where the reader can give it whole; a reader that cannot
    // (the default) never reports, and agreement must then be seen in the
    // output. The watch must outlive its use; one thread, as every call.
    virtual void watchState(StateWatch* watch) { (void)watch; }

    // The damage met while decoding since the last call (holes concealed,
    // links cut short), taken: each is noted once for each time the decode
    // passes it. This default meets none. Throws nothing.
    virtual std::vector<Damage> takeDamage() noexcept { return {}; }
};

// Reads and drops frames until r is at target or at the end of the stream.
// Throws what r.read throws; std::bad_alloc.
inline void readAndDrop(Reader& r, int64_t target) {
    std::vector<float> scratch(static_cast<std::size_t>(kMaxPacketFrames) * static_cast<std::size_t>(r.channels()));
    while (r.position() < target) {
        if (r.read(scratch.data(), std::min<int64_t>(kMaxPacketFrames, target - r.position())) == 0) {
            return;
        }
    }
}

inline void Reader::seekExact(int64_t frame) {
    seek(linkStart(frame));
    readAndDrop(*this, frame);
}

// The mean of each frame's n channels (summed in order, times 1/n), the one
// mono downmix of every path. dst may be src itself: frame i's mean lands at
// i, never ahead of the frames still to be read. Throws nothing.
inline void meanOfChannels(const float* src, int n, int64_t frames, float* dst) noexcept {
    const float scale = 1.0f / static_cast<float>(n);
    for (int64_t i = 0; i < frames; ++i) {
        const float* f = src + static_cast<std::size_t>(i) * static_cast<std::size_t>(n);
        float sum = 0.0f;
        for (int c = 0; c < n; ++c) {
            sum += f[c];
        }
        dst[i] = sum * scale;
    }
}

// The one conversion of decoded floats to 16-bit samples, shared by every
// path: round to nearest (ties to even) of x * 32768, clipped to
// [-32768, 32767]. A NaN gives -32768.
inline int16_t toInt16(float x) noexcept {
    const float v = x * 32768.0f;
    if (!(v > -32768.0f)) {
        return -32768;
    }
    if (!(v < 32767.0f)) {
        return 32767;
    }
    // Ties to even without depending on the floating-point environment.
    float r = static_cast<float>(static_cast<int32_t>(v));  // toward zero
    const float frac = v - r;
    if (frac > 0.5f || (frac == 0.5f && (static_cast<int32_t>(r) & 1))) {
        r += 1.0f;
    } else if (frac < -0.5f || (frac == -0.5f && (static_cast<int32_t>(r) & 1))) {
        r -= 1.0f;
    }
    return static_cast<int16_t>(r);
}

enum class SampleType { Float32, Int16 };

inline std::size_t sampleSize(SampleType t) noexcept { return t == SampleType::Float32 ? 4 : 2; }

// Where frames go: data holds `capacity` frames of `channels` samples, planar
// rows `capacity` apart, or interleaved.
struct FrameTarget {
    void* data;
    SampleType type;
    bool planar;
    int channels;
    int64_t capacity;
};

// Stores got interleaved float frames s at frame `at` of t, converted and
// de-interleaved as t asks.
inline void storeFrames(const float* s, int64_t got, const FrameTarget& t, int64_t at) noexcept {
    const int ch = t.channels;
    if (t.type == SampleType::Float32) {
        float* base = static_cast<float*>(t.data);
        if (!t.planar) {
            std::memcpy(base + at * ch, s, sizeof(float) * static_cast<std::size_t>(got * ch));
            return;
        }
        for (int c = 0; c < ch; ++c) {
            float* row = base + static_cast<std::size_t>(c) * t.capacity + at;
            for (int64_t i = 0; i < got; ++i) {
                row[i] = s[i * ch + c];
            }
        }
    } else if (t.planar) {
        int16_t* base = static_cast<int16_t*>(t.data);
        for (int c = 0; c < ch; ++c) {
            int16_t* row = base + static_cast<std::size_t>(c) * t.capacity + at;
            for (int64_t i = 0; i < got; ++i) {
                row[i] = toInt16(s[i * ch + c]);
            }
        }
    } else {
        int16_t* out = static_cast<int16_t*>(t.data) + at * ch;
        for (int64_t i = 0; i < got * ch; ++i) {
            out[i] = toInt16(s[i]);
        }
    }
}

}  // namespace tavro

#endif  // TAVRO_READER_HPP
