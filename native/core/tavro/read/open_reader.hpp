// The one entry to the readers: openReader chooses the decoding path for the
// output rate, and the functions below place and read a reader as every
// binding does (seek modes, ranges, how much to reserve for a read).
//
// Every container but Ogg is read by TrackReader (track_reader.hpp) at every
// rate: its demuxer under the one decoder. Ogg's paths, by output rate:
//   48000             opusfile, with the plain decoder under it (read/opus_reader.hpp),
//                     and the demuxer path at 48 kHz where a seekable stream
//                     is damaged; an unseekable source has no second view for
//                     that and is read by the demuxer path alone (the same
//                     frames: both follow one timeline, container/ogg.hpp);
//                     so is a stream in which a link starts under the serial
//                     number of the link before it (walkLinks: a walk over
//                     every page header at open), which opusfile's layout
//                     cannot represent
//   8000, 12000, 16000, 24000
//                     the libogg demuxer and libopus at that rate
//                     (track_reader.hpp, native_rate.hpp)
//   any other rate from 1 to 384000
//                     the demuxer, libopus at the lowest native rate at or
//                     above it, then libsoxr (resample.hpp)
#ifndef TAVRO_READ_OPEN_READER_HPP
#define TAVRO_READ_OPEN_READER_HPP

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "tavro/read/crop.hpp"
#include "tavro/limits.hpp"
#include "tavro/read/output.hpp"
#include "tavro/container/registry.hpp"
#include "tavro/read/track_reader.hpp"
#include "tavro/reader.hpp"
#include "tavro/read/reader_base.hpp"
#include "tavro/source/sources.hpp"
#include "tavro/read/opus_reader.hpp"

namespace tavro {

// The output rates a reader gives, in frames per second.
constexpr int32_t kMinRate = 1;
constexpr int32_t kMaxRate = 384000;

// How a reader decodes, fixed when it is opened.
struct ReaderOptions {
    int32_t rate = kOpusRate;  // output frames per second, kMinRate to kMaxRate
    GainMode gain = GainMode::Header;
    ChannelMode channels = ChannelMode::AsStored;
    // Which Opus stream of a multiplexed Ogg file, counting from 0 among the
    // Opus streams of each link (SelectedStreamSource); 0 is the one
    // opusfile takes by itself.
    int32_t stream = 0;
    int32_t track = -1;  // WebM/Matroska: index among the audio tracks; -1: the first Opus one
    // The caller reads one range of the stream and closes the reader (a
    // whole read): an unseekable source is then taken into memory first
    // (spoolSource) and read as a seekable one, so it has the one timeline a
    // seekable source has, its length known from its last granule position.
    bool whole = false;
    // The caller asks for the stream's facts (its length, size and bitrate):
    // an unseekable source whose length in bytes is known and at most
    // kFactsSpoolLimit (a server that sends Content-Length but ignores Range)
    // is taken into memory as for whole, so that they are known; one of
    // unknown length (a live stream) or a longer one is not.
    bool facts = false;
};

// The longest unseekable source ReaderOptions::facts takes into memory:
// 256 MiB, some nine hours of Opus at 64 kbit/s.
constexpr int64_t kFactsSpoolLimit = int64_t{256} << 20;

// Checks an output rate. shown is the rate as the caller's user wrote it,
// for the message. Throws std::invalid_argument "sample_rate must be from 1
// to 384000 Hz, got <shown>" for a rate out of range, nothing otherwise.
inline void checkRate(int64_t rate, const std::string& shown) {
    if (rate < kMinRate || rate > kMaxRate) {
        throw std::invalid_argument("sample_rate must be from " + std::to_string(kMinRate) + " to " +
                                    std::to_string(kMaxRate) + " Hz, got " + shown);
    }
}

// The pre-roll rule of crops (crop.hpp), given in frames at 48 kHz, in
// frames at rate: the same spans of time at every rate. Throws nothing.
inline PrerollPolicy prerollPolicyAt(int32_t rate, const PrerollPolicy& p = PrerollPolicy()) noexcept {
    auto at = [rate](int64_t frames48) { return (frames48 * rate + kOpusRate / 2) / kOpusRate; };
    return PrerollPolicy{at(p.loose), at(p.looseCheck), p.tolerance, at(p.first), at(p.second), at(p.window)};
}

// A reader as openReader gives it, with the pre-roll rule for its rate.
struct OpenedReader {
    std::unique_ptr<Reader> reader;
    PrerollPolicy preroll;
};

// Opens source (taking it over; it is freed on every way out) for decoding
// with options, as the container its first bytes show (container/registry.hpp:
// read once, handed to each row's recogniser), on the path its rate asks for
// (see the top of this file). display names the source in every message (a
// URL already redacted, see displaySource). The reader owns the source and
// frees it after its decoder.
//
// Throws std::invalid_argument as checkRate does, and "stream must be 0 or
// more" (the source is freed unread); SourceError "Could not read <display>:
// <sentence>" when the source failed (its first bytes, or later); what the
// container's open throws (container/registry.hpp: FormatError for a stream
// it cannot read, a stream= or track= it does not have); FormatError "Could
// not open <display> as Ogg Opus: <sentence>" (or what whyNotOggOpus says)
// when an Ogg stream is rejected; std::bad_alloc.
inline OpenedReader openReader(std::unique_ptr<Source> source, const std::string& display,
                               const ReaderOptions& options) {
    checkRate(options.rate, std::to_string(options.rate));
    if (options.stream < 0) {
        throw std::invalid_argument("stream must be 0 or more, got " + std::to_string(options.stream));
    }
    OpenedReader opened;
    opened.preroll = prerollPolicyAt(options.rate);
    const bool factsFit = source->length() >= 0 && source->length() <= kFactsSpoolLimit;
    if ((options.whole || (options.facts && factsFit)) && !canSeek(*source)) {
        source = spoolSource(std::move(source), display);
        opened.preroll.exactOnly = true;
    }
    const Sniffed sniffed = sniffSource(*source, display);
    SniffedBytes head = sniffed.view();
    const ContainerRow& row = containerFor(head);
    const TrackRequest request{display, options.stream, options.track, source->readsInOrder()};
    if (row.select != nullptr && request.stream > 0) {
        // A source of its own, read from its start.
        source = row.select(std::move(source), head, request);
        head = SniffedBytes{};
    }
    // opusfile's layout finds links by serial numbers: a stream in which a
    // link starts under the serial number of the one before it is read by
    // the demuxer path, which enters links at their first pages.
    bool opusfileLayout = row.open == &openOgg && options.rate == kOpusRate && canSeek(*source);
    if (opusfileLayout) {
        const int restarts = walkLinks(source->callbacks(), source->stream(), nullptr, request.readsInOrder, &head);
        if (restarts < 0) {
            throw sourceFailure(display, OP_EREAD, source->failure());
        }
        opusfileLayout = restarts == 0;
    }
    if (opusfileLayout) {
        checkOggRequest(request);
        opened.reader = std::make_unique<OpusReader>(std::move(source), display, options.gain, options.channels, head);
    } else {
        opened.reader = std::make_unique<TrackReader>(std::move(source), display, row, head, request, options.rate,
                                                      options.gain, options.channels);
    }
    return opened;
}

// How a seek places a reader.
enum class SeekMode {
    Raw,    // Reader::seek: the decoder's own pre-roll only
    Loose,  // seekCrop, exact = false
    Exact,  // seekCrop, exact = true
};

// The mode by number (0 to 2, in the order above), as a binding passes it.
// Throws std::invalid_argument "seek mode out of range" for any other.
inline SeekMode seekModeFromInt(int value) {
    if (value < 0 || value > 2) {
        throw std::invalid_argument("seek mode out of range");
    }
    return static_cast<SeekMode>(value);
}

// Places r at frame (>= 0) by mode. The start of the stream and frames at or
// past its end need no pre-roll and are sought raw. Throws what Reader::seek
// and seekCrop throw.
inline void seekTo(Reader& r, int64_t frame, SeekMode mode, const PrerollPolicy& policy) {
    if (mode == SeekMode::Raw || frame == 0 || (r.frames() >= 0 && frame >= r.frames())) {
        r.seek(frame);
    } else {
        seekCrop(r, frame, mode == SeekMode::Exact || policy.exactOnly, policy);
    }
}

// Places r for reading frames [start, stop) (stop < 0: to the end; a stop
// past the end of a stream of known length is the end) and returns how many
// frames to read: -1 for all up to the end, 0 when the range is empty (r is
// then not moved). A reader already at start is not sought. Throws what
// seekTo throws.
inline int64_t seekRange(Reader& r, int64_t start, int64_t stop, SeekMode mode, const PrerollPolicy& policy) {
    const int64_t total = r.frames();
    if (total >= 0) {
        if (stop < 0 || stop > total) {
            stop = total;
        }
        if (start >= stop) {
            return 0;
        }
    }
    if (start != r.position()) {
        seekTo(r, start, mode, policy);
    }
    return stop < 0 ? -1 : stop - start;
}

// Reads count frames (-1: to the end) from r's position into a new buffer
// of exactly the frames read (framesOut of them). The first reservation is
// what the stream announces from the position on, never more than its bytes
// could hold (maxFramesInBytes), so a lying length costs no memory; the
// buffer grows past it when the stream holds more. progress (may be null)
// is told how far it has come, as readFrames tells it. Throws what
// Reader::read and progress throw; std::bad_alloc.
inline FrameBuffer readAll(Reader& r, int64_t count, SampleType type, bool planar, int64_t& framesOut,
                           ReadProgress* progress = nullptr) {
    int64_t expected = -1;
    if (r.frames() >= 0) {
        expected = r.frames() > r.position() ? r.frames() - r.position() : 0;
    }
    const int64_t limit = maxFramesInBytes(r.info().size, r.rate());
    return readFrames(r, count, type, planar, expected, limit, framesOut, progress);
}

}  // namespace tavro

#endif  // TAVRO_READ_OPEN_READER_HPP
