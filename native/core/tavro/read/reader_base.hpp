// ReaderBase: what every Reader over a Source shares, whatever decodes
// behind it (opusfile in read/opus_reader.hpp, the native-rate path in
// track_reader.hpp): the source and its display form, the messages of every
// failure, the links whose channel count differs from the first's, the
// forward-only seek of an unseekable source and "the last seek failed".
#ifndef TAVRO_READ_READER_BASE_HPP
#define TAVRO_READ_READER_BASE_HPP

#include <opusfile.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tavro/container/ogg.hpp"
#include "tavro/container/track.hpp"
#include "tavro/decode/checkpoint.hpp"
#include "tavro/errors.hpp"
#include "tavro/failures.hpp"
#include "tavro/source/head_record.hpp"
#include "tavro/limits.hpp"
#include "tavro/reader.hpp"
#include "tavro/source/sources.hpp"

namespace tavro {

// Reads what is left of source (one that cannot seek) to its end into
// memory, for a reader that reads the stream whole: a MemorySource owning
// those bytes, read then as any seekable stream is. source is freed on every
// way out. Throws sourceFailure's SourceError when the source fails,
// std::bad_alloc.
inline std::unique_ptr<Source> spoolSource(std::unique_ptr<Source> source, const std::string& display) {
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    auto bytes = std::make_shared<std::vector<unsigned char>>();
    const OpusFileCallbacks* cb = source->callbacks();
    std::size_t have = 0;
    for (;;) {
        if (bytes->size() - have < kPiece) {
            bytes->resize(std::max(have + kPiece, bytes->size() * 2));
        }
        const int got = (*cb->read)(source->stream(), bytes->data() + have, static_cast<int>(kPiece));
        if (got < 0) {
            throw sourceFailure(display, OP_EREAD, source->failure());
        }
        if (got == 0) {
            break;
        }
        have += static_cast<std::size_t>(got);
    }
    bytes->resize(have);
    bytes->shrink_to_fit();
    const unsigned char* data = bytes->data();
    return std::make_unique<MemorySource>(data, have, std::move(bytes));
}

class ReaderBase : public Reader {
public:
    const StreamInfo& info() const noexcept override { return info_; }
    const std::string& display() const noexcept { return display_; }
    bool canReopen() const noexcept override { return source_->reopenable(); }

    // Throws std::invalid_argument for a negative frame, FormatError naming
    // the first link of another channel count when channels are kept as
    // stored (as read() does), SourceError for a frame behind position() in
    // an unseekable reader, and what seekStream throws (DecodeError,
    // SourceError; position() is then -1 and read() fails until a seek
    // succeeds).
    void seek(int64_t frame) override { place(frame, false); }

    // Places a seekable reader exactly (Reader::seekExact) through
    // seekExactStream, after the checks of seek(); an unseekable one moves
    // forward as seek() does, which is exact by construction. Throws as
    // seek() does.
    void seekExact(int64_t frame) override { place(frame, true); }

    // Throws FormatError as seek() does, DecodeError "Could not decode
    // <display>: the last seek failed" after a failed seek, and what
    // readStream throws.
    int64_t read(float* out, int64_t maxFrames) override {
        rejectMixedLinks();
        if (maxFrames <= 0) {
            return 0;
        }
        if (seekFailed_) {
            throw DecodeError("Could not decode " + display_ + ": the last seek failed", OP_EINVAL, 0);
        }
        const int64_t got = readStream(out, maxFrames);
        if (cutAtEnd_ && !endNoted_ && info_.frames >= 0 && position() >= info_.frames) {
            // Reading reached the end of a stream cut short.
            endNoted_ = true;
            damage_.note(Damage{info_.frames, 0, true, cutEndWords_});
        }
        return got;
    }

    // The damage met (Reader::takeDamage): the decoder's (takeStreamDamage),
    // then the cut end of the stream, once each time reading reaches it.
    std::vector<Damage> takeDamage() noexcept override {
        std::vector<Damage> d = takeStreamDamage();
        std::vector<Damage> own = damage_.take();
        d.insert(d.end(), own.begin(), own.end());
        return d;
    }

protected:
    // Takes the source over; display is the source as messages show it (a
    // URL already redacted). Throws std::bad_alloc only.
    // The source closes its own stream when destroyed: the decoder gets no
    // close callback (HeadRecorder gives none).
    ReaderBase(std::unique_ptr<Source> source, std::string display)
        : source_(std::move(source)), recorder_(*source_->callbacks(), source_->stream()), display_(std::move(display)) {}
    // The same for a source standing after sniffed, its first bytes already
    // read (openReader's look at them): the record of the first bytes starts
    // with them. Throws std::bad_alloc.
    ReaderBase(std::unique_ptr<Source> source, std::string display, const SniffedBytes& sniffed)
        : ReaderBase(std::move(source), std::move(display)) {
        recorder_.seed(sniffed.data, sniffed.size, sniffed.whole);
    }
    // A derived reader frees its decoder before this frees the source.
    ~ReaderBase() override = default;
    ReaderBase(const ReaderBase&) = delete;
    ReaderBase& operator=(const ReaderBase&) = delete;

    // A second source over the same bytes (Source::reopen), null when there
    // is none. Throws what opening it throws.
    std::unique_ptr<Source> reopenSource() const { return source_->reopen(); }

    // The source in opusfile's callback form, without a close callback, its
    // first bytes kept (head()).
    const OpusFileCallbacks* callbacks() const noexcept { return recorder_.callbacks(); }
    void* stream() noexcept { return recorder_.stream(); }
    const HeadRecorder& head() const noexcept { return recorder_; }

    // The logical streams of the first link as stored: the source's own
    // account, or what its first bytes hold. Throws std::bad_alloc only.
    std::vector<LogicalStream> firstLinkStreams() const {
        if (const std::vector<LogicalStream>* stored = source_->storedStreams()) {
            return *stored;
        }
        bool complete = false;
        return listLogicalStreams(recorder_.head().data(), recorder_.head().size(), &complete);
    }

    // A seekable reader's seek to frame >= 0 (the checks of seek() done).
    // On failure it calls seekFailed(code, frame).
    virtual void seekStream(int64_t frame) = 0;
    // A seekable reader's exact placement (the checks of seekExact done):
    // this default seeks to the start of frame's link and reads and drops up
    // to frame. On failure it calls seekFailed(code, frame), or throws what
    // read() throws.
    virtual void seekExactStream(int64_t frame) {
        seekStream(linkStart(frame));
        readAndDrop(*this, frame);
    }
    // read() with maxFrames > 0 and no failed seek behind it.
    virtual int64_t readStream(float* out, int64_t maxFrames) = 0;

    // The damage the decoder met since the last call. Throws nothing.
    virtual std::vector<Damage> takeStreamDamage() noexcept { return {}; }

    // Looks at the last page of a seekable stream of size bytes: when it is
    // not an end-of-stream page, reading up to the end notes the stream cut
    // short there. Throws std::bad_alloc only.
    void checkStreamEnd(int64_t size) {
        if (size > 0 && seekable()) {
            cutAtEnd_ = lastPageEndsStream(callbacks(), stream(), size) == 0;
            cutEndWords_ = OggOpusDemuxer::kCutEndWords;
        }
    }

    // Notes that the stream's last bytes are not its container's end (a
    // seekable stream's layout, TrackLayout::cutEnd): reading up to the end
    // notes the stream cut short there, as checkStreamEnd does, in words
    // (the demuxer's cutEndWords). Throws nothing.
    void noteCutEnd(bool cut, const char* words) noexcept {
        cutAtEnd_ = cut && seekable();
        cutEndWords_ = words;
    }

    // Throws the failure of an open that gave code: SourceError "Could not
    // read <display>: <reason>" for OP_EREAD and OP_EFAULT (the source's own
    // reason, else the code's sentence: sourceFailure); for OP_ENOTFORMAT, when the stream's first bytes
    // tell what it is instead (whyNotOggOpus), FormatError "Could not open
    // <display>: <reason>" ("... not an Ogg stream (starts with "RIFF": a
    // WAV file?); tavro reads Ogg Opus"); FormatError "Could not open
    // <display> as Ogg Opus: <sentence>" for the others. The reason of each
    // is its text after the display.
    [[noreturn]] void openFailed(int code) const {
        if (isSourceFailure(code)) {
            throwSourceFailure(code);
        }
        if (code == OP_ENOTFORMAT) {
            const std::vector<unsigned char>& h = recorder_.head();
            const std::string why = whyNotOggOpus(h.data(), h.size(), recorder_.whole());
            if (!why.empty()) {
                throw FormatError("Could not open " + display_ + ": " + why, why);
            }
        }
        const std::string why = "not Ogg Opus: " + ERR2STR(code);
        throw FormatError("Could not open " + display_ + " as Ogg Opus: " + ERR2STR(code), why);
    }

    // Throws the failure of a read or seek that gave code at output frame
    // at: SourceError as openFailed with " at <s> s" after the display,
    // DecodeError "Could not decode <display>
    // at <s> s: <sentence>" otherwise.
    [[noreturn]] void fail(int code, int64_t at) const {
        char when[64];
        std::snprintf(when, sizeof when, "%.3f", static_cast<double>(std::max<int64_t>(at, 0)) / rate());
        if (isSourceFailure(code)) {
            throw sourceFailure(display_, code, source_->failure(), when);
        }
        throw DecodeError("Could not decode " + display_ + " at " + when + " s: " + ERR2STR(code), code, at,
                          std::string("could not decode at ") + when + " s: " + ERR2STR(code));
    }

    // fail() for a seek: position() is -1 and read() fails until a seek
    // succeeds.
    [[noreturn]] void seekFailed(int code, int64_t frame) {
        seekFailed_ = true;
        fail(code, frame);
    }
    bool lastSeekFailed() const noexcept { return seekFailed_; }

    // Records link li, the first with a channel count (ch) other than link
    // 0's, known at open: every read and seek then fails (channels kept as
    // stored), while the facts stay available.
    void setMixedLink(int li, int ch) noexcept {
        mixedLink_ = li;
        mixedChannels_ = ch;
    }

    // FormatError "Cannot decode <display> with its channels as stored: link
    // <li> has <ch> channels, link 0 has <info().channels>; ...".
    FormatError mixedLinks(int li, int ch) const {
        const std::string why = "link " + std::to_string(li) + " has " + std::to_string(ch) +
                                " channels, link 0 has " + std::to_string(info_.channels) +
                                "; choose 1 or 2 output channels";
        return FormatError("Cannot decode " + display_ + " with its channels as stored: " + why,
                           "cannot decode with its channels as stored: " + why);
    }

    StreamInfo info_;

private:
    static bool isSourceFailure(int code) noexcept { return code == OP_EREAD || code == OP_EFAULT; }

    [[noreturn]] void throwSourceFailure(int code) const { throw sourceFailure(display_, code, source_->failure()); }

    void rejectMixedLinks() const {
        if (mixedLink_ >= 0) {
            throw mixedLinks(mixedLink_, mixedChannels_);
        }
    }

    // seek (exact false) and seekExact: the checks, then seekStream or
    // seekExactStream; an unseekable reader moves forward.
    void place(int64_t frame, bool exact) {
        if (frame < 0) {
            throw std::invalid_argument("negative frame");
        }
        rejectMixedLinks();
        if (!seekable()) {
            seekForward(frame);
            return;
        }
        seekFailed_ = false;
        endNoted_ = false;
        if (exact) {
            seekExactStream(frame);
        } else {
            seekStream(frame);
        }
    }

    // An unseekable reader moves forward by decoding and dropping.
    void seekForward(int64_t frame) {
        if (frame < position()) {
            throw SourceError("Cannot seek back in " + display_ + ": " + ERR2STR(OP_ENOSEEK),
                              "cannot seek back: " + ERR2STR(OP_ENOSEEK));
        }
        std::vector<float> scratch(static_cast<std::size_t>(kMaxPacketFrames) * channels());
        while (position() < frame) {
            if (read(scratch.data(), std::min<int64_t>(kMaxPacketFrames, frame - position())) == 0) {
                break;
            }
        }
    }

    std::unique_ptr<Source> source_;
    HeadRecorder recorder_;  // reads source_
    std::string display_;
    int mixedLink_ = -1;
    int mixedChannels_ = 0;
    bool seekFailed_ = false;
    bool cutAtEnd_ = false;  // checkStreamEnd found the last page not ending the stream
    const char* cutEndWords_ = kCutEndWords;  // what the cut end lacks (noteCutEnd)
    bool endNoted_ = false;  // since the last seek
    DamageLog damage_;
};

}  // namespace tavro

#endif  // TAVRO_READ_READER_BASE_HPP
