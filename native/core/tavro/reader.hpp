// The reader interface the bindings decode through, whatever the decoding
// path behind it (opusfile at 48 kHz, or another rate).
#ifndef TAVRO_READER_HPP
#define TAVRO_READER_HPP

#include <opusfile.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavro {

// How loud the output is, fixed when a reader is opened.
enum class GainMode {
    Header,  // the identification header's output gain (opusfile's default)
    Track,   // the header gain plus R128_TRACK_GAIN (0 when absent), RFC 7845
    Album,   // the header gain plus R128_ALBUM_GAIN (0 when absent)
    None,    // no gain at all, not even the header's
};

// What the identification and comment headers of the first link say, and
// what is known of the whole stream. Gains are Q7.8 dB as stored.
struct StreamInfo {
    int32_t channels = 0;  // stored channel count of the first link
    int64_t frames = -1;   // whole stream at 48 kHz; -1 when unknown (unseekable)
    uint32_t inputSampleRate = 0;
    uint32_t preSkip = 0;
    int32_t outputGain = 0;
    int32_t mappingFamily = 0;
    int32_t streamCount = 0;
    int32_t links = -1;    // -1 when unknown
    int64_t bitrate = -1;  // bits per second over the whole stream; -1 when unknown
    int64_t size = -1;     // bytes; -1 when unknown
    std::string vendor;
    std::vector<std::string> comments;  // "KEY=value" as stored, in order
    bool hasTrackGain = false;
    int32_t trackGain = 0;
    bool hasAlbumGain = false;
    int32_t albumGain = 0;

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
            vendor = t.vendor;
        }
        for (int c = 0; c < t.comments; ++c) {
            comments.emplace_back(t.user_comments[c], static_cast<std::size_t>(t.comment_lengths[c]));
        }
        hasTrackGain = opus_tags_get_track_gain(&t, &trackGain) == 0;
        hasAlbumGain = opus_tags_get_album_gain(&t, &albumGain) == 0;
    }
};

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
    virtual void take(int64_t position, const unsigned char* data, std::size_t size) = 0;

protected:
    ~StateWatch() = default;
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
};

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

}  // namespace tavro

#endif  // TAVRO_READER_HPP
