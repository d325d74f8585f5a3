// Encoding Ogg Opus: frames in (float32, float64 or int16, any layout, any
// rate from 8 kHz up), Ogg pages out; or, for another container
// (EncodeOptions::container), the same packets to its muxer (mux.hpp) in
// place of the pages, so that every container decodes to the same samples.
//
// Two paths, by encodeRateFor. Mono and stereo up to 24 kHz are encoded by
// libopus at a native rate below 48 kHz (NativeRateEncoder: libopus and
// libogg directly, the headers and paging as libopusenc writes them):
// 8, 12, 16 and 24 kHz as they are, other rates resampled to the next of
// those first; libopusenc cannot, as it always runs libopus at 48 kHz.
// Everything else goes through libopusenc at 48 kHz: 48 kHz as it is, byte
// for byte what opusenc writes at the same settings, and the rest resampled
// first. Resampling is libsoxr's HQ recipe, the reader's (libopusenc's own
// speex resampler is not used). On both paths the ID header's input rate
// is the caller's (on libopusenc's, set back by patchInputRate; it has no
// setting for it).
//
// FrameEncoder is the libopus part of the native-rate path (libopus's
// encoder with the writer's settings, frames buffered into packets, the
// padding at the end); the packet encoder (packet_encoder.hpp) runs it too.
//
// Lengths. The reader gives framesAt(N48, rate) frames for a link of N48
// samples at 48 kHz (end granule minus pre-skip; timing.hpp). The writer
// chooses N48 = samplesFor(F, rate) for F input frames, the smallest N48
// on the native rate's grid that reads back as F, and feeds libopus exactly
// N48 / k frames at the encoding rate 48000 / k (soxr's output cut, or
// padded with silence at the very end), so the end granule is pre-skip +
// N48. Pre-skip is libopus's lookahead at 48 kHz, 312 (120 for
// "lowdelay"), the same at every native rate (its lookahead there times k)
// and a multiple of 6: the start rounds exactly at every native rate. So
// the count read back is F by construction at every rate up to 48 kHz.
// Above 48 kHz the 48 kHz grid cannot give every count (96 kHz reads back
// an even number of frames): N48 is the nearest, and the count read back is
// within ceil(rate / 96000) frames of F.
#ifndef TAVRO_WRITE_ENCODE_HPP
#define TAVRO_WRITE_ENCODE_HPP

#include <ogg/ogg.h>
#include <opus.h>
#include <opus_multistream.h>
#include <opusenc.h>
#include <opusfile.h>
#include <fcntl.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tavro/limits.hpp"
#include "tavro/decode/resample.hpp"
#include "tavro/timing.hpp"
#include "tavro/write/loudness.hpp"
#include "tavro/write/mux.hpp"
#include "tavro/write/picture.hpp"

namespace tavro {

// libopusenc or libopus failed; code is its OPE_* or OPUS_* code.
struct EncodeError : std::runtime_error {
    EncodeError(const std::string& message, int code_) : std::runtime_error(message), code(code_) {}
    int code;
};

enum class Vbr : int { Off = 0, On = 1, Constrained = 2 };
enum class Application : int { Audio = 0, Voip = 1, LowDelay = 2 };
enum class InputType : int { Float32 = 0, Float64 = 1, Int16 = 2 };

constexpr int32_t kEncodeRate = kOpusRate;  // libopus's rate inside libopusenc
constexpr int32_t kMinInputRate = 8000;
constexpr int32_t kMaxInputRate = 384000;
constexpr int kMaxChannels = 255;
constexpr int32_t kMinBitrate = 500;              // bit/s, libopus's floor
constexpr int32_t kMaxBitratePerChannel = 512000;  // bit/s

// Wide integers, so that a caller's value out of range is reported as given.
struct EncodeOptions {
    int64_t rate = kEncodeRate;  // of the input, Hz
    int64_t channels = 1;
    std::optional<int64_t> bitrate;  // bit/s; none: libopus's default for the channels
    int64_t complexity = 10;
    Application application = Application::Audio;
    double frameDuration = 20;  // ms
    Vbr vbr = Vbr::Constrained;
    std::optional<int64_t> serial;  // none: a random one
    std::vector<std::pair<std::string, std::string>> tags;  // key, value (UTF-8)
    Container container = Container::Ogg;  // containerFor's choice
    std::vector<PictureOption> pictures;   // Ogg only: after the tags, as METADATA_BLOCK_PICTURE
    // A target in LUFS (kMinLoudnessTarget to kMaxLoudnessTarget): the
    // input's integrated loudness is measured and the header's output gain,
    // rewritten at close, brings it there; R128_TRACK_GAIN is written. Ogg,
    // WebM and Matroska, on a seekable destination.
    std::optional<double> loudness;
};

namespace detail {

inline std::string formatNumber(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// RFC 7845 5.2 (the Vorbis comment rule): a field name is one or more
// ASCII characters 0x20 to 0x7D, '=' excluded.
inline bool validTagKey(const std::string& key) noexcept {
    if (key.empty()) {
        return false;
    }
    for (unsigned char c : key) {
        if (c < 0x20 || c > 0x7D || c == '=') {
            return false;
        }
    }
    return true;
}

// The frame size in samples at 48 kHz for a duration in ms, 0 if libopus
// has none of that length.
inline int frameSizeFor(double ms) noexcept {
    for (int size : {120, 240, 480, 960, 1920, 2880}) {
        if (ms == size / 48.0) {
            return size;
        }
    }
    return 0;
}

// libopus's OPUS_FRAMESIZE_* for a duration frameSizeFor accepts.
inline int expertFrameDuration(double ms) noexcept {
    switch (frameSizeFor(ms)) {
        case 120:
            return OPUS_FRAMESIZE_2_5_MS;
        case 240:
            return OPUS_FRAMESIZE_5_MS;
        case 480:
            return OPUS_FRAMESIZE_10_MS;
        case 1920:
            return OPUS_FRAMESIZE_40_MS;
        case 2880:
            return OPUS_FRAMESIZE_60_MS;
        default:
            return OPUS_FRAMESIZE_20_MS;
    }
}

}  // namespace detail

// A resampler with the reader's recipe (resample.hpp): libsoxr HQ, one
// thread, interleaved float32 in and out. Throws EncodeError when soxr
// cannot be set up.
inline std::unique_ptr<soxr, SoxrCloser> makeHqResampler(int32_t from, int32_t to, int channels) {
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    std::unique_ptr<soxr, SoxrCloser> s(soxr_create(from, to, static_cast<unsigned>(channels), &err, &io, &q, &rt));
    if (err != nullptr || !s) {
        throw EncodeError(std::string("libsoxr could not be set up: ") + (err ? err : "no resampler"),
                          OPE_INTERNAL_ERROR);
    }
    return s;
}

// frames interleaved frames of channels channels resampled from rate from
// to rate to, both 1 Hz to 384 kHz (libsoxr HQ, as the reader resamples):
// round(frames * to / from) frames, soxr's output cut or padded with its
// last frame. Throws EncodeArgumentError for a rate out of range,
// EncodeError when soxr fails, std::bad_alloc.
inline std::vector<float> resampleAll(const float* in, int64_t frames, int channels, int32_t from, int32_t to) {
    if (from < 1 || from > kMaxInputRate || to < 1 || to > kMaxInputRate) {
        throw EncodeArgumentError("sample rates must be from 1 to 384000 Hz");
    }
    const std::size_t ch = static_cast<std::size_t>(channels);
    const int64_t want = detail::roundDiv(frames * to, from);
    std::vector<float> out(static_cast<std::size_t>(want) * ch);
    if (from == to) {
        std::copy(in, in + out.size(), out.begin());
        return out;
    }
    std::unique_ptr<soxr, SoxrCloser> s = makeHqResampler(from, to, channels);
    soxr_error_t err = nullptr;
    std::size_t got = 0;
    std::size_t used = 0;
    const std::size_t total = static_cast<std::size_t>(frames);
    while (got < static_cast<std::size_t>(want)) {
        std::size_t idone = 0;
        std::size_t odone = 0;
        const bool flushing = used >= total;
        err = soxr_process(s.get(), flushing ? nullptr : in + used * ch, flushing ? 0 : total - used, &idone,
                           out.data() + got * ch, static_cast<std::size_t>(want) - got, &odone);
        if (err != nullptr) {
            throw EncodeError(std::string("libsoxr failed: ") + err, -1);
        }
        used += idone;
        got += odone;
        if (flushing && odone == 0) {
            break;
        }
    }
    for (std::size_t f = got; f < static_cast<std::size_t>(want); ++f) {
        for (std::size_t c = 0; c < ch; ++c) {
            out[f * ch + c] = got > 0 ? out[(got - 1) * ch + c] : 0.0f;
        }
    }
    return out;
}

// Throws EncodeArgumentError naming the first option out of range.
inline void checkEncodeOptions(const EncodeOptions& o) {
    using detail::formatNumber;
    if (o.rate < kMinInputRate || o.rate > kMaxInputRate) {
        throw EncodeArgumentError("sample_rate must be from 8000 to 384000 Hz, got " + std::to_string(o.rate));
    }
    if (o.channels < 1 || o.channels > kMaxChannels) {
        throw EncodeArgumentError("data must have 1 to 255 channels, got " + std::to_string(o.channels));
    }
    const int64_t maxBitrate = int64_t{kMaxBitratePerChannel} * o.channels;
    if (o.bitrate && (*o.bitrate < kMinBitrate || *o.bitrate > maxBitrate)) {
        throw EncodeArgumentError("bitrate must be None or from 500 to " + std::to_string(maxBitrate) +
                                  " bit/s for " + std::to_string(o.channels) + " channel(s), got " +
                                  std::to_string(*o.bitrate));
    }
    if (o.complexity < 0 || o.complexity > 10) {
        throw EncodeArgumentError("complexity must be from 0 to 10, got " + std::to_string(o.complexity));
    }
    if (detail::frameSizeFor(o.frameDuration) == 0) {
        throw EncodeArgumentError("frame_duration must be 2.5, 5, 10, 20, 40 or 60 ms, got " +
                                  formatNumber(o.frameDuration));
    }
    if (o.serial && (*o.serial < 0 || *o.serial > 0xFFFFFFFFLL)) {
        throw EncodeArgumentError("serial must be None or from 0 to 4294967295, got " + std::to_string(*o.serial));
    }
    for (const auto& [key, value] : o.tags) {
        if (!detail::validTagKey(key)) {
            throw EncodeArgumentError("tag key '" + key +
                                      "' is not valid: a key is one or more ASCII characters from ' ' to '}', "
                                      "without '='");
        }
        if (value.find('\0') != std::string::npos) {
            throw EncodeArgumentError("tag '" + key + "' has a value with a NUL character");
        }
    }
    for (std::size_t i = 0; i < o.pictures.size(); ++i) {
        checkPicture(o.pictures[i], i);
    }
    if (!o.pictures.empty() && o.container != Container::Ogg) {
        throw EncodeArgumentError(std::string("pictures are written into Ogg only, not ") +
                                  containerName(o.container));
    }
    if (o.loudness) {
        if (!(*o.loudness >= kMinLoudnessTarget && *o.loudness <= kMaxLoudnessTarget)) {
            throw EncodeArgumentError("loudness must be None or from -70 to 0 LUFS, got " +
                                      formatNumber(*o.loudness));
        }
        if (o.container == Container::Caf) {
            throw EncodeArgumentError("loudness is written into Ogg, WebM and Matroska, not CAF: "
                                      "CAF has no output gain to set");
        }
    }
    if (o.container == Container::Caf && o.channels > 2) {
        throw EncodeArgumentError("CAF is written for 1 or 2 channels, got " + std::to_string(o.channels));
    }
}

// Whether writes to fd go to the end whatever its position (O_APPEND): a
// rewrite in place (pwrite, seek and write) would be appended there.
inline bool fdAppends(int fd) noexcept {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_APPEND) != 0;
}

// A file descriptor the caller owns (and closes). raiseFailure throws
// std::system_error with the errno of the failed write. Seekable when it is
// a regular file not opened to append (a device or a FIFO is not, whatever
// lseek says), from where it stood when the sink was made.
class FdSink final : public PageSink {
public:
    explicit FdSink(int fd) noexcept : fd_(fd) {
        struct stat st {};
        const off_t at = ::lseek(fd_, 0, SEEK_CUR);
        if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && at >= 0 && !fdAppends(fd_)) {
            base_ = at;
        }
    }
    bool seekable() const noexcept override { return base_ >= 0; }
    bool writeAt(uint64_t offset, const unsigned char* data, std::size_t n) noexcept override {
        off_t at = base_ + static_cast<off_t>(offset);
        while (n > 0) {
            const ssize_t done = ::pwrite(fd_, data, n, at);
            if (done < 0) {
                if (errno == EINTR) {
                    continue;
                }
                errno_ = errno;
                return false;
            }
            data += done;
            at += done;
            n -= static_cast<std::size_t>(done);
        }
        return true;
    }
    bool write(const unsigned char* data, std::size_t n) noexcept override {
        while (n > 0) {
            const ssize_t done = ::write(fd_, data, n);
            if (done < 0) {
                if (errno == EINTR) {
                    continue;
                }
                errno_ = errno;
                return false;
            }
            data += done;
            n -= static_cast<std::size_t>(done);
        }
        return true;
    }
    [[noreturn]] void raiseFailure() override { throw std::system_error(errno_, std::generic_category()); }

private:
    int fd_;
    off_t base_ = -1;
    int errno_ = EIO;
};

// The pages in memory. raiseFailure throws std::bad_alloc.
class MemorySink final : public PageSink {
public:
    bool write(const unsigned char* data, std::size_t n) noexcept override {
        try {
            bytes_.insert(bytes_.end(), data, data + n);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    [[noreturn]] void raiseFailure() override { throw std::bad_alloc(); }
    bool seekable() const noexcept override { return true; }
    bool writeAt(uint64_t offset, const unsigned char* data, std::size_t n) noexcept override {
        if (offset > bytes_.size() || n > bytes_.size() - offset) {
            return false;
        }
        std::copy(data, data + n, bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
        return true;
    }
    std::vector<unsigned char>& bytes() noexcept { return bytes_; }

private:
    std::vector<unsigned char> bytes_;
};

// A block of frames the caller owns: element (frame f, channel c) at
// data[f * frameStride + c * channelStride], strides in elements.
struct InputBlock {
    const void* data = nullptr;
    InputType type = InputType::Float32;
    int64_t frames = 0;
    int64_t frameStride = 1;
    int64_t channelStride = 1;
};

namespace detail {

inline bool finiteAt(const InputBlock& b, int64_t i) noexcept {
    return std::isfinite(b.type == InputType::Float32 ? static_cast<const float*>(b.data)[i]
                                                      : static_cast<float>(static_cast<const double*>(b.data)[i]));
}

// The index of the first element of p[0, n) not finite as float32, -1 if
// none.
template <typename T>
int64_t firstNonFinite(const T* p, int64_t n) noexcept {
    constexpr int64_t kRun = 4096;
    for (int64_t at = 0; at < n; at += kRun) {
        const int64_t end = std::min(n, at + kRun);
        bool bad = false;
        for (int64_t i = at; i < end; ++i) {
            bad |= !(std::fabs(static_cast<float>(p[i])) <= std::numeric_limits<float>::max());
        }
        if (bad) {
            return at;
        }
    }
    return -1;
}

// Frames [at, at + n) of b as interleaved floats times scale, channel by
// channel.
template <typename T>
void convertAs(const T* data, float scale, const InputBlock& b, int channels, int64_t at, int n, float* out) {
    const std::size_t ch = static_cast<std::size_t>(channels);
    for (int c = 0; c < channels; ++c) {
        const T* src = data + at * b.frameStride + c * b.channelStride;
        float* dst = out + c;
        for (int f = 0; f < n; ++f) {
            dst[static_cast<std::size_t>(f) * ch] = scale * static_cast<float>(src[f * b.frameStride]);
        }
    }
}

}  // namespace detail

// Throws EncodeArgumentError for the first sample of b (of channels
// channels) that is not finite as float32 (NaN, infinity, beyond float32's
// range). A block whose elements are one run in memory (either layout) is
// scanned flat, in runs the compiler vectorizes; the position is looked up
// only after a run has failed.
inline void checkFiniteBlock(const InputBlock& b, int channels) {
    if (b.type == InputType::Int16 || b.frames == 0) {
        return;
    }
    const int64_t n = b.frames * channels;
    const bool flat = (b.frameStride == channels && b.channelStride == 1) ||
                      (b.frameStride == 1 && (b.channelStride == b.frames || channels == 1));
    int64_t at = -1;
    if (flat) {
        at = b.type == InputType::Float32 ? detail::firstNonFinite(static_cast<const float*>(b.data), n)
                                          : detail::firstNonFinite(static_cast<const double*>(b.data), n);
    }
    for (int64_t f = 0; f < b.frames && (!flat || at >= 0); ++f) {
        for (int c = 0; c < channels; ++c) {
            if (!detail::finiteAt(b, f * b.frameStride + c * b.channelStride)) {
                throw EncodeArgumentError("data has a sample that is NaN, infinite or beyond float32's range "
                                          "at frame " + std::to_string(f) + ", channel " + std::to_string(c));
            }
        }
    }
}

// As opusenc does for 16-bit input: libopus need not code below the 16th
// bit, set when the stream starts with int16 (b comes after framesSoFar
// frames). Throws nothing.
inline bool wantsLsbDepth16(const InputBlock& b, int64_t framesSoFar) noexcept {
    return b.type == InputType::Int16 && framesSoFar == 0 && b.frames > 0;
}

// Hands b's frames (of channels channels) to feed(const float* pcm, int n)
// as interleaved floats (int16 / 32768, as libopusenc converts its int16
// input), at most kInputChunk frames at a time: interleaved float32
// straight from b, anything else through scratch. Throws what feed throws,
// std::bad_alloc.
constexpr int kInputChunk = 4096;
template <typename Feed>
void forEachChunk(const InputBlock& b, int channels, std::vector<float>& scratch, Feed&& feed) {
    const std::size_t ch = static_cast<std::size_t>(channels);
    if (b.type == InputType::Float32 && b.frameStride == channels && b.channelStride == 1) {
        const float* pcm = static_cast<const float*>(b.data);
        for (int64_t at = 0; at < b.frames; at += kInputChunk) {
            feed(pcm + static_cast<std::size_t>(at) * ch, static_cast<int>(std::min<int64_t>(kInputChunk, b.frames - at)));
        }
        return;
    }
    scratch.resize(kInputChunk * ch);
    for (int64_t at = 0; at < b.frames; at += kInputChunk) {
        const int n = static_cast<int>(std::min<int64_t>(kInputChunk, b.frames - at));
        switch (b.type) {
            case InputType::Float32:
                detail::convertAs(static_cast<const float*>(b.data), 1.0f, b, channels, at, n, scratch.data());
                break;
            case InputType::Float64:
                detail::convertAs(static_cast<const double*>(b.data), 1.0f, b, channels, at, n, scratch.data());
                break;
            case InputType::Int16:
                detail::convertAs(static_cast<const int16_t*>(b.data), 1.0f / 32768, b, channels, at, n,
                                  scratch.data());
                break;
        }
        feed(static_cast<const float*>(scratch.data()), n);
    }
}

// Sets bytes bytes of the ID header in page, the first page of a stream
// (OpusHead alone on it, as RFC 7845 requires), at offset at in the
// packet, to value (little-endian), and the page's CRC. Returns false,
// leaving page as it was, if page is not such a page.
inline bool patchHead(std::vector<unsigned char>& page, std::size_t at, uint32_t value, int bytes) noexcept {
    if (page.size() < 27 || std::memcmp(page.data(), "OggS", 4) != 0 || (page[5] & 0x02) == 0) {
        return false;
    }
    const std::size_t headerLen = 27 + static_cast<std::size_t>(page[26]);
    if (page.size() < headerLen + 19 || std::memcmp(page.data() + headerLen, "OpusHead", 8) != 0) {
        return false;
    }
    unsigned char* field = page.data() + headerLen + at;
    for (int i = 0; i < bytes; ++i) {
        field[i] = static_cast<unsigned char>(value >> (8 * i));
    }
    ogg_page og;
    og.header = page.data();
    og.header_len = static_cast<long>(headerLen);
    og.body = page.data() + headerLen;
    og.body_len = static_cast<long>(page.size() - headerLen);
    ogg_page_checksum_set(&og);
    return true;
}

// The input rate of the ID header (patchHead).
inline bool patchInputRate(std::vector<unsigned char>& page, uint32_t rate) noexcept {
    return patchHead(page, 12, rate, 4);
}

// The first Ogg page of bytes (the start of a stream), whole; empty if
// bytes do not hold one.
inline std::vector<unsigned char> firstPageOf(const std::vector<unsigned char>& bytes) {
    if (bytes.size() < 27 || bytes.size() < 27 + static_cast<std::size_t>(bytes[26])) {
        return {};
    }
    std::size_t n = 27 + static_cast<std::size_t>(bytes[26]);
    for (std::size_t i = 0; i < bytes[26]; ++i) {
        n += bytes[27 + i];
    }
    return n <= bytes.size() ? std::vector<unsigned char>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n))
                             : std::vector<unsigned char>{};
}

// Passes everything to the sink it wraps (which must outlive it), keeping
// the first kKeep bytes written: the ID header page of an Ogg stream, for
// the output gain rewritten at close. Throws std::bad_alloc when made.
class FirstBytesSink final : public PageSink {
public:
    static constexpr std::size_t kKeep = 512;  // the longest ID header page: 255 channels, 305 bytes
    explicit FirstBytesSink(PageSink& sink) : sink_(sink) { kept_.reserve(kKeep); }
    bool write(const unsigned char* data, std::size_t n) noexcept override {
        const std::size_t take = std::min(n, kKeep - kept_.size());
        kept_.insert(kept_.end(), data, data + take);  // within the capacity reserved: no allocation
        return sink_.write(data, n);
    }
    [[noreturn]] void raiseFailure() override { sink_.raiseFailure(); }
    bool seekable() const noexcept override { return sink_.seekable(); }
    bool writeAt(uint64_t offset, const unsigned char* data, std::size_t n) noexcept override {
        return sink_.writeAt(offset, data, n);
    }
    const std::vector<unsigned char>& kept() const noexcept { return kept_; }

private:
    PageSink& sink_;
    std::vector<unsigned char> kept_;
};

struct MsEncoderCloser {
    void operator()(OpusMSEncoder* e) const noexcept { opus_multistream_encoder_destroy(e); }
};

// An ogg_stream_state, cleared when done.
class OggStream {
public:
    // Throws std::bad_alloc when libogg cannot set it up.
    explicit OggStream(uint32_t serial) {
        if (ogg_stream_init(&os_, static_cast<int>(serial)) != 0) {
            throw std::bad_alloc();
        }
    }
    ~OggStream() { ogg_stream_clear(&os_); }
    OggStream(const OggStream&) = delete;
    OggStream& operator=(const OggStream&) = delete;
    ogg_stream_state* get() noexcept { return &os_; }

private:
    ogg_stream_state os_{};
};

// The mapping family RFC 7845 gives channels channels: 0 for 1 or 2, 1 (the
// Vorbis order) up to 8, 255 beyond.
inline int mappingFamilyFor(int channels) noexcept { return channels <= 2 ? 0 : channels <= 8 ? 1 : 255; }

struct EncoderCloser {
    void operator()(OpusEncoder* e) const noexcept { opus_encoder_destroy(e); }
};

// The ID header (RFC 7845) of a stream: version 1, pre-skip in samples at
// 48 kHz, the input rate, output gain 0, and for a family other than 0 the
// streams and mapping. Throws std::bad_alloc.
inline std::vector<unsigned char> opusHeadBytes(int channels, int preSkip, int32_t inputRate, int family,
                                                int streams, int coupled, const std::vector<unsigned char>& mapping) {
    std::vector<unsigned char> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, static_cast<unsigned char>(channels)};
    const auto putLe = [&head](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            head.push_back(static_cast<unsigned char>(v >> (8 * i)));
        }
    };
    putLe(static_cast<uint32_t>(preSkip), 2);
    putLe(static_cast<uint32_t>(inputRate), 4);
    putLe(0, 2);  // output gain
    head.push_back(static_cast<unsigned char>(family));
    if (family != 0) {
        head.push_back(static_cast<unsigned char>(streams));
        head.push_back(static_cast<unsigned char>(coupled));
        head.insert(head.end(), mapping.begin(), mapping.end());
    }
    return head;
}

// libopus's encoder at a native rate with the writer's settings, fed any
// number of interleaved frames and giving whole packets of the frame
// duration to emit(const unsigned char* data, int bytes), called on the
// encoding thread.
//
// The encoder: libopus's multistream surround encoder (the mapping family
// of mappingFamilyFor), as libopusenc makes it, or with plainForTwo, for 1
// or 2 channels, libopus's plain OpusEncoder. The two give the same packets
// at a set bitrate but not at OPUS_AUTO, where the multistream encoder
// shares out a default of its own.
//
// Throws EncodeError (an OPUS_* code) when libopus refuses a setting or
// fails, std::bad_alloc. Not thread-safe.
class FrameEncoder {
public:
    // rate: a native rate; o: checked (checkEncodeOptions).
    FrameEncoder(const EncodeOptions& o, int32_t rate, bool plainForTwo)
        : rate_(rate), channels_(static_cast<int>(o.channels)) {
        static const int applications[] = {OPUS_APPLICATION_AUDIO, OPUS_APPLICATION_VOIP,
                                           OPUS_APPLICATION_RESTRICTED_LOWDELAY};
        const int application = applications[static_cast<int>(o.application)];
        family_ = mappingFamilyFor(channels_);
        mapping_.resize(static_cast<std::size_t>(channels_));
        int error = OPUS_OK;
        if (plainForTwo && channels_ <= 2) {
            plain_.reset(opus_encoder_create(rate_, channels_, application, &error));
            if (!plain_) {
                check(error < 0 ? error : OPUS_INTERNAL_ERROR, "create the encoder");
            }
            for (int c = 0; c < channels_; ++c) {
                mapping_[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c);
            }
            coupled_ = channels_ - 1;
        } else {
            ms_.reset(opus_multistream_surround_encoder_create(rate_, channels_, family_, &streams_, &coupled_,
                                                               mapping_.data(), application, &error));
            if (!ms_) {
                check(error < 0 ? error : OPUS_INTERNAL_ERROR, "create the encoder");
            }
        }
        // The settings, in the order the libopusenc path gives them.
        ctl(OPUS_SET_EXPERT_FRAME_DURATION(detail::expertFrameDuration(o.frameDuration)), "set the frame duration");
        ctl(OPUS_SET_BITRATE(o.bitrate ? static_cast<opus_int32>(*o.bitrate) : OPUS_AUTO), "set the bitrate");
        ctl(OPUS_SET_VBR(o.vbr == Vbr::Off ? 0 : 1), "set the rate control");
        ctl(OPUS_SET_VBR_CONSTRAINT(o.vbr == Vbr::Constrained ? 1 : 0), "set the rate control");
        ctl(OPUS_SET_COMPLEXITY(static_cast<opus_int32>(o.complexity)), "set the complexity");
        frameSize_ = detail::frameSizeFor(o.frameDuration) / (kOpusRate / rate_);
        packet_.resize(static_cast<std::size_t>(1277 * 6 + 2) * static_cast<std::size_t>(streams_));
        pending_.reserve(static_cast<std::size_t>(frameSize_) * static_cast<std::size_t>(channels_));
        opus_int32 lookahead = 0;
        ctl(OPUS_GET_LOOKAHEAD(&lookahead), "report its lookahead");
        lookahead_ = lookahead;
    }
    FrameEncoder(const FrameEncoder&) = delete;
    FrameEncoder& operator=(const FrameEncoder&) = delete;

    // An encoder ctl with an int argument; what names it in the message.
    void ctl(int request, opus_int32 value, const char* what) {
        check(plain_ ? opus_encoder_ctl(plain_.get(), request, value)
                     : opus_multistream_encoder_ctl(ms_.get(), request, value),
              what);
    }

    // Tells libopus the input has 16 significant bits.
    void setLsbDepth16() { ctl(OPUS_SET_LSB_DEPTH(16), "set the lsb depth"); }

    // Encodes n interleaved frames: each whole packet to emit, the rest held.
    template <typename Emit>
    void write(const float* pcm, int n, Emit&& emit) {
        const std::size_t ch = static_cast<std::size_t>(channels_);
        const std::size_t full = static_cast<std::size_t>(frameSize_) * ch;
        frames_ += n;
        for (std::size_t at = 0, total = static_cast<std::size_t>(n) * ch; at < total;) {
            if (pending_.empty() && total - at >= full) {
                packet(pcm + at, emit);  // a whole packet: straight from the caller's frames
                at += full;
                continue;
            }
            const std::size_t take = std::min(full - pending_.size(), total - at);
            pending_.insert(pending_.end(), pcm + at, pcm + at + take);
            at += take;
            if (pending_.size() == full) {
                packet(pending_.data(), emit);
                pending_.clear();
            }
        }
    }

    // Pads with silence until every frame written and the lookahead after
    // it are encoded (at least one packet), so that a decoder dropping the
    // lookahead gets every frame; the silence counts as written.
    template <typename Emit>
    void finish(Emit&& emit) {
        const std::size_t full = static_cast<std::size_t>(frameSize_) * static_cast<std::size_t>(channels_);
        const int64_t needed = frames_ + lookahead_;
        do {
            pending_.resize(full, 0.0f);
            packet(pending_.data(), emit);
            pending_.clear();
        } while (packets_ * frameSize_ < needed);
        frames_ = packets_ * frameSize_;
    }

    int channels() const noexcept { return channels_; }
    int32_t rate() const noexcept { return rate_; }
    int frameSize() const noexcept { return frameSize_; }  // at rate()
    int64_t lookahead() const noexcept { return lookahead_; }  // at rate()
    int64_t framesWritten() const noexcept { return frames_; }
    int64_t packets() const noexcept { return packets_; }  // encoded
    int family() const noexcept { return family_; }
    int streams() const noexcept { return streams_; }
    int coupled() const noexcept { return coupled_; }
    const std::vector<unsigned char>& mapping() const noexcept { return mapping_; }

private:
    void ctl(int request, opus_int32* value, const char* what) {
        check(plain_ ? opus_encoder_ctl(plain_.get(), request, value)
                     : opus_multistream_encoder_ctl(ms_.get(), request, value),
              what);
    }
    static void check(int code, const char* what) {
        if (code < 0) {
            if (code == OPUS_ALLOC_FAIL) {
                throw std::bad_alloc();
            }
            throw EncodeError(std::string("libopus could not ") + what + ": " + opus_strerror(code), code);
        }
    }

    // Encodes one packet of frameSize_ frames from pcm.
    template <typename Emit>
    void packet(const float* pcm, Emit& emit) {
        const opus_int32 room = static_cast<opus_int32>(packet_.size());
        const int bytes = plain_ ? opus_encode_float(plain_.get(), pcm, frameSize_, packet_.data(), room)
                                 : opus_multistream_encode_float(ms_.get(), pcm, frameSize_, packet_.data(), room);
        check(bytes, "encode");
        ++packets_;
        emit(static_cast<const unsigned char*>(packet_.data()), bytes);
    }

    std::unique_ptr<OpusEncoder, EncoderCloser> plain_;
    std::unique_ptr<OpusMSEncoder, MsEncoderCloser> ms_;
    int32_t rate_;
    int channels_;
    int family_ = 0;
    int streams_ = 1;
    int coupled_ = 0;
    std::vector<unsigned char> mapping_;
    int frameSize_ = 0;      // at rate_
    int64_t lookahead_ = 0;  // at rate_
    int64_t frames_ = 0;     // written, and the silence of finish()
    int64_t packets_ = 0;    // encoded
    std::vector<float> pending_;
    std::vector<unsigned char> packet_;
};

// Ogg Opus at a native rate below 48 kHz (8, 12, 16 or 24 kHz): libopus
// encodes at that rate, as libopusenc cannot (it runs libopus at 48 kHz
// only), and libogg pages the packets. What libopusenc writes, built here
// (RFC 7845): OpusHead (version 1, pre-skip the encoder's lookahead in
// 48 kHz samples, the input rate given, output gain 0, the mapping of
// libopus's surround encoder), OpusTags (vendor libopus's version string,
// the tags, 512 bytes of padding as libopusenc leaves), each header alone on
// its page; granule positions in 48 kHz samples; pages of at most 1 s of
// audio (libopusenc's muxing delay) or libogg's 4 kB; the last packet on the
// end-of-stream page, whose granule position trims the end.
//
// The end: libopusenc extrapolates the signal past its end (LPC); this
// encoder pads the last packets with silence. Either way the padding lies
// beyond the end granule and no reader gives it.
//
// With a muxer, the packets go to it (and the headers' facts, with the
// first) in place of the Ogg pages.
//
// Ownership: keeps a reference to sink and muxer, which must outlive it.
// Not thread-safe.
class NativeRateEncoder {
public:
    // rate: 8000, 12000, 16000 or 24000; inputRate: what OpusHead records
    // (the rate of the input before any resampling).
    // o: checked (checkEncodeOptions). Throws EncodeError (an OPUS_* code)
    // when libopus refuses the settings, std::bad_alloc. Writes nothing.
    NativeRateEncoder(const EncodeOptions& o, int32_t rate, int32_t inputRate, uint32_t serial, PageSink& sink,
                      PacketMuxer* muxer = nullptr)
        : sink_(sink), muxer_(muxer), os_(serial), enc_(o, rate, false), k_(kOpusRate / rate) {
        makeHeaders(o, inputRate);
    }
    NativeRateEncoder(const NativeRateEncoder&) = delete;
    NativeRateEncoder& operator=(const NativeRateEncoder&) = delete;

    // Tells libopus the input has 16 significant bits. Throws EncodeError.
    void setLsbDepth16() { enc_.setLsbDepth16(); }

    // Encodes n interleaved frames. Throws EncodeError when libopus fails,
    // what sink.raiseFailure() throws when a page cannot be written,
    // std::bad_alloc.
    void write(const float* pcm, int n) {
        frames_ += n;
        enc_.write(pcm, n, [this](const unsigned char* data, int bytes) { packet(data, bytes, false); });
    }

    // Pads with silence until the frames written and the lookahead are
    // encoded, ends the stream there (end granule: pre-skip + frames * k)
    // and writes the last pages. Throws as write().
    void finish() {
        const int64_t needed = frames_ + enc_.lookahead();
        enc_.finish([this, needed](const unsigned char* data, int bytes) {
            packet(data, bytes, enc_.packets() * enc_.frameSize() >= needed);
        });
    }

    // Pre-skip, in samples at 48 kHz.
    int preSkip() const noexcept { return static_cast<int>(enc_.lookahead() * k_); }

private:
    static constexpr int64_t kMaxPageSpan = kOpusRate;  // 1 s, libopusenc's default muxing delay
    static constexpr int kCommentPadding = 512;         // libopusenc's default

    void makeHeaders(const EncodeOptions& o, int32_t inputRate) {
        std::vector<unsigned char> head = opusHeadBytes(enc_.channels(), preSkip(), inputRate, enc_.family(),
                                                        enc_.streams(), enc_.coupled(), enc_.mapping());
        if (muxer_ != nullptr) {
            track_.head = head;
            track_.preSkip = preSkip();
            track_.channels = enc_.channels();
            track_.tags = o.tags;
            return;
        }
        std::vector<unsigned char> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
        putText(tags, opus_get_version_string());
        putLe(tags, static_cast<uint32_t>(o.tags.size()), 4);
        for (const auto& [key, value] : o.tags) {
            putText(tags, key + "=" + value);
        }
        tags.resize(tags.size() + kCommentPadding, 0);
        headerPacket(head, 0);
        headerPacket(tags, 1);
    }

    static void putLe(std::vector<unsigned char>& out, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out.push_back(static_cast<unsigned char>(v >> (8 * i)));
        }
    }
    static void putText(std::vector<unsigned char>& out, const std::string& text) {
        if (text.size() > 0xFFFFFFFFu - out.size()) {
            throw EncodeArgumentError("tags are too long for one OpusTags header");
        }
        putLe(out, static_cast<uint32_t>(text.size()), 4);
        out.insert(out.end(), text.begin(), text.end());
    }

    // A header packet, flushed onto pages of its own, kept for the first
    // write to the sink.
    void headerPacket(std::vector<unsigned char>& bytes, int64_t number) {
        ogg_packet op{};
        op.packet = bytes.data();
        op.bytes = static_cast<long>(bytes.size());
        op.b_o_s = number == 0;
        op.packetno = number;
        if (ogg_stream_packetin(os_.get(), &op) != 0) {
            throw std::bad_alloc();
        }
        ogg_page og;
        while (ogg_stream_flush(os_.get(), &og) != 0) {
            headers_.insert(headers_.end(), og.header, og.header + og.header_len);
            headers_.insert(headers_.end(), og.body, og.body + og.body_len);
        }
    }

    // Pages one packet the encoder gave (or hands it to the muxer); last: it
    // ends the stream.
    void packet(const unsigned char* data, int bytes, bool last) {
        const int64_t packets = enc_.packets();
        const int64_t frameSize = enc_.frameSize();
        if (muxer_ != nullptr) {
            if (packets == 1) {
                muxer_->begin(track_);
            }
            muxer_->packet(data, static_cast<std::size_t>(bytes), static_cast<int>(frameSize * k_));
            if (last) {
                muxer_->finish(preSkip() + frames_ * k_);
            }
            return;
        }
        ogg_packet op{};
        op.packet = const_cast<unsigned char*>(data);
        op.bytes = bytes;
        op.e_o_s = last;
        op.granulepos = last ? preSkip() + frames_ * k_ : packets * frameSize * k_;
        op.packetno = packets + 1;
        if (ogg_stream_packetin(os_.get(), &op) != 0) {
            throw std::bad_alloc();
        }
        // Flushed when the next packet would take the page beyond 1 s.
        const bool flush = last || op.granulepos + frameSize * k_ - pageGranule_ > kMaxPageSpan;
        ogg_page og;
        while (flush ? ogg_stream_flush(os_.get(), &og) != 0 : ogg_stream_pageout(os_.get(), &og) != 0) {
            writePage(og);
        }
    }

    void writePage(const ogg_page& og) {
        if (!headers_.empty()) {
            if (!sink_.write(headers_.data(), headers_.size())) {
                sink_.raiseFailure();
            }
            headers_.clear();
            headers_.shrink_to_fit();
        }
        page_.assign(og.header, og.header + og.header_len);
        page_.insert(page_.end(), og.body, og.body + og.body_len);
        if (!sink_.write(page_.data(), page_.size())) {
            sink_.raiseFailure();
        }
        pageGranule_ = ogg_page_granulepos(&og);
    }

    PageSink& sink_;
    PacketMuxer* muxer_;
    OpusTrack track_;  // for the muxer
    OggStream os_;
    FrameEncoder enc_;
    int k_;  // 48000 / the encoding rate
    int64_t frames_ = 0;  // written
    int64_t pageGranule_ = 0;  // of the last page written
    std::vector<unsigned char> headers_;  // the header pages, until the first write
    std::vector<unsigned char> page_;
};

struct OpeEncoderCloser {
    void operator()(OggOpusEnc* e) const noexcept { ope_encoder_destroy(e); }
};
struct OpeCommentsCloser {
    void operator()(OggOpusComments* c) const noexcept { ope_comments_destroy(c); }
};

// The rate libopus encodes channels channels at rate at (8000 to 384000):
// mono and stereo up to 24 kHz at the lowest native rate at or above rate
// (NativeRateEncoder; other rates than 8, 12, 16 and 24 kHz resampled to it
// first); everything else at 48 kHz through libopusenc, resampled first
// unless it is 48 kHz. Why resample 11.025 or 22.05 kHz to 12 or 24 and not
// to 48 kHz: measured on tones and noise, mono, 60 s, read back at the
// input rate, it encodes 1.2 to 2.4 times as fast for an SNR as good or
// better at 24, 64 and 256 kbit/s (docs/writing.md). Why not surround:
// there libopus puts the coupled streams in SILK or hybrid mode and the LFE
// in CELT at its default bitrates, and FFmpeg's decoder ends such mixed
// multistream files 24 samples (at 48 kHz) short, its own libopus output
// among them; at 48 kHz that mix comes only at low bitrates.
inline int32_t encodeRateFor(int32_t rate, int channels) noexcept {
    return channels <= 2 ? nativeRateFor(rate) : kEncodeRate;
}

// One Ogg Opus stream written to a sink, block by block; memory stays
// bounded (libopusenc holds at most a few seconds, NativeRateEncoder one
// packet; pages leave as they fill). Not thread-safe: one writer is used from one thread at a time; any
// number of writers run at once.
//
// Ownership: the writer keeps a reference to sink, which must outlive it.
// The stream is complete only after close(); destroying a writer without
// closing writes nothing more (the sink holds what was written so far).
class OggOpusWriter {
public:
    // Throws EncodeArgumentError for options out of range, EncodeError when
    // libopusenc or libopus refuses them or cannot be set up,
    // std::bad_alloc. Writes nothing: the headers leave with the first
    // audio pages, or at close().
    //
    // With options.loudness, EncodeArgumentError for a sink that is not
    // seekable; R128_TRACK_GAIN replaces a tag of that name given.
    OggOpusWriter(const EncodeOptions& options, PageSink& sink) : options_(options), tap_(sink), sink_(tap_) {
        checkEncodeOptions(options_);
        for (const PictureOption& p : options_.pictures) {
            options_.tags.emplace_back("METADATA_BLOCK_PICTURE", pictureComment(p));
        }
        options_.pictures = {};
        rate_ = static_cast<int32_t>(options_.rate);
        channels_ = static_cast<int>(options_.channels);
        if (options_.loudness) {
            if (!sink_.seekable()) {
                throw EncodeArgumentError("loudness needs a seekable destination (a file, a seekable file-like or "
                                          "None): the output gain is written at close");
            }
            auto& tags = options_.tags;
            tags.erase(std::remove_if(tags.begin(), tags.end(), [](const auto& tag) {
                           return opus_tagncompare("R128_TRACK_GAIN", 15, (tag.first + "=").c_str()) == 0;
                       }),
                       tags.end());
            tags.emplace_back("R128_TRACK_GAIN", trackGainTag(*options_.loudness));
            meter_.emplace(rate_, channels_);
        }
        encodeRate_ = encodeRateFor(rate_, channels_);
        if (options_.container == Container::Caf) {
            if (!sink_.seekable()) {
                throw EncodeArgumentError("CAF needs a seekable destination (a file, a seekable file-like or None): "
                                          "its sizes are written at the end");
            }
            muxer_ = std::make_unique<CafMuxer>(sink_);
        } else if (options_.container != Container::Ogg) {
            muxer_ = std::make_unique<WebmMuxer>(sink_, options_.container == Container::Matroska);
        }
        if (encodeRate_ == kEncodeRate) {
            makeEncoder();
        } else {
            native_ = std::make_unique<NativeRateEncoder>(options_, encodeRate_, rate_,
                                                          static_cast<uint32_t>(serial()), sink_, muxer_.get());
        }
        if (rate_ != encodeRate_) {
            soxr_ = makeHqResampler(rate_, encodeRate_, channels());
        }
    }
    OggOpusWriter(const OggOpusWriter&) = delete;
    OggOpusWriter& operator=(const OggOpusWriter&) = delete;

    // Encodes a block of options.channels channels. Throws
    // EncodeArgumentError for a sample that is not finite as float32 (NaN,
    // infinity, beyond float32's range) before encoding any of the block;
    // whatever sink.raiseFailure() throws when a page could not be written;
    // EncodeError for libopusenc's or libopus's failures and for a writer
    // already failed or closed; std::bad_alloc.
    void write(const InputBlock& block) {
        usable();
        checkFiniteBlock(block, channels_);
        if (wantsLsbDepth16(block, framesIn_)) {
            if (native_) {
                writerStep([&] { native_->setLsbDepth16(); });
            } else {
                ctl(OPUS_SET_LSB_DEPTH(16), "lsb depth");
            }
        }
        forEachChunk(block, channels_, scratch_, [this](const float* pcm, int n) { feed(pcm, n); });
    }

    // Encodes what is held and writes the last pages. Throws as write();
    // a second call throws EncodeError.
    void close() {
        usable();
        if (soxr_) {
            resample(nullptr, 0);
            const int64_t missing = encodeTarget() - fed_;
            if (missing > 0) {
                std::vector<float> silence(static_cast<std::size_t>(missing) * channels_, 0.0f);
                encode(silence.data(), static_cast<int>(missing));
            }
        }
        if (native_) {
            closed_ = true;
            writerStep([&] {
                native_->finish();
                applyLoudness();
            });
            return;
        }
        if (fed_ == 0) {
            // libopusenc 0.2.1 sets a stream's end granule only in a write:
            // an empty stream needs one of no frames before the drain.
            const float none = 0.0f;
            encode(&none, 0);
        }
        closed_ = true;
        check(ope_encoder_drain(enc_.get()), "drain");
        if (muxer_) {
            raiseMuxerFailure();
            writerStep([&] {
                beginMuxer();
                muxer_->finish(track_.preSkip + fed_);
            });
        }
        writerStep([&] { applyLoudness(); });
    }

    // With options.loudness, once closed: the input's integrated loudness
    // (none: silent or too short), the output gain set (Q7.8 dB), and
    // what the caller is to be warned of (empty: nothing).
    std::optional<double> measuredLoudness() const { return measured_; }
    int outputGain() const noexcept { return gain_; }
    const std::string& warning() const noexcept { return warning_; }

    int channels() const noexcept { return channels_; }
    int64_t framesIn() const noexcept { return framesIn_; }
    // The frames given to libopus, in samples at 48 kHz.
    int64_t framesEncoded() const noexcept { return fed_ * (kEncodeRate / encodeRate_); }
    // The rate libopus encodes at (encodeRateFor).
    int32_t encodeRate() const noexcept { return encodeRate_; }

private:
    [[noreturn]] void fail(const char* what, int code) {
        failed_ = true;
        if (code == OPE_WRITE_FAIL && sinkFailed_) {
            sink_.raiseFailure();
        }
        throw EncodeError(std::string("libopusenc could not ") + what + ": " + ope_strerror(code), code);
    }
    void check(int code, const char* what) {
        if (code != OPE_OK) {
            fail(what, code);
        }
    }
    void ctl(int request, opus_int32 value, const char* what) {
        check(ope_encoder_ctl(enc_.get(), request, value), what);
    }
    // The muxer's begin, once, with the OpusHead libopusenc wrote.
    void beginMuxer() {
        if (muxerBegun_) {
            return;
        }
        if (track_.head.size() < 19) {
            throw EncodeError("libopusenc wrote no OpusHead", OPE_INTERNAL_ERROR);
        }
        track_.preSkip = track_.head[10] | (track_.head[11] << 8);
        track_.channels = channels_;
        track_.tags = options_.tags;
        muxerBegun_ = true;
        muxer_->begin(track_);
    }
    // A failure in the packet callback (which returns to C), raised once
    // libopusenc has returned.
    void raiseMuxerFailure() {
        if (muxerFailure_) {
            failed_ = true;
            std::exception_ptr e = muxerFailure_;
            muxerFailure_ = nullptr;
            std::rethrow_exception(e);
        }
    }
    // Runs a step of the native encoder or of the muxer; the writer has
    // failed if it throws.
    template <typename F>
    void writerStep(F&& step) {
        try {
            step();
        } catch (...) {
            failed_ = true;
            throw;
        }
    }
    // The output gain for the loudness measured, into the header written:
    // the ID header page (Ogg) or the muxer's copy of the OpusHead. Throws
    // what sink.raiseFailure() throws, EncodeError.
    void applyLoudness() {
        if (!meter_) {
            return;
        }
        measured_ = meter_->integrated();
        if (!measured_) {
            warning_ = kUnmeasuredLoudness;
            return;
        }
        gain_ = q78(*options_.loudness - *measured_);
        if (gain_ == 0) {
            return;
        }
        const uint32_t field = static_cast<uint16_t>(static_cast<int16_t>(gain_));
        std::vector<unsigned char> bytes;
        uint64_t at = 0;
        if (muxer_) {
            const std::optional<uint64_t> head = muxer_->headAt();
            if (!head) {
                throw EncodeError("the muxer wrote no OpusHead", OPE_INTERNAL_ERROR);
            }
            at = *head + 16;
            bytes = {static_cast<unsigned char>(field), static_cast<unsigned char>(field >> 8)};
        } else {
            bytes = firstPageOf(tap_.kept());
            if (!patchHead(bytes, 16, field, 2)) {
                throw EncodeError("the stream does not begin with its ID header page", OPE_INTERNAL_ERROR);
            }
        }
        if (!sink_.writeAt(at, bytes.data(), bytes.size())) {
            sink_.raiseFailure();
        }
    }

    void usable() const {
        if (closed_ || failed_) {
            throw EncodeError(closed_ ? "the writer is closed" : "the writer failed before", OPE_TOO_LATE);
        }
    }

    void makeEncoder() {
        std::unique_ptr<OggOpusComments, OpeCommentsCloser> comments(ope_comments_create());
        if (!comments) {
            throw std::bad_alloc();
        }
        for (const auto& [key, value] : options_.tags) {
            const int r = ope_comments_add(comments.get(), key.c_str(), value.c_str());
            if (r != OPE_OK) {
                throw EncodeError(std::string("libopusenc refused a tag: ") + ope_strerror(r), r);
            }
        }
        const OpusEncCallbacks callbacks{&OggOpusWriter::writeCb, &OggOpusWriter::closeCb};
        int error = OPE_OK;
        const int family = mappingFamilyFor(channels_);
        enc_.reset(ope_encoder_create_callbacks(&callbacks, this, comments.get(), kEncodeRate, channels(), family,
                                                &error));
        if (!enc_) {
            if (error == OPE_ALLOC_FAIL) {
                throw std::bad_alloc();
            }
            throw EncodeError(std::string("libopusenc could not create the encoder: ") + ope_strerror(error), error);
        }
        static const opus_int32 applications[] = {OPUS_APPLICATION_AUDIO, OPUS_APPLICATION_VOIP,
                                                  OPUS_APPLICATION_RESTRICTED_LOWDELAY};
        ctl(OPUS_SET_APPLICATION(applications[static_cast<int>(options_.application)]), "set the application");
        ctl(OPUS_SET_EXPERT_FRAME_DURATION(detail::expertFrameDuration(options_.frameDuration)), "set the frame duration");
        ctl(OPUS_SET_BITRATE(options_.bitrate ? static_cast<opus_int32>(*options_.bitrate) : OPUS_AUTO),
            "set the bitrate");
        ctl(OPUS_SET_VBR(options_.vbr == Vbr::Off ? 0 : 1), "set the rate control");
        ctl(OPUS_SET_VBR_CONSTRAINT(options_.vbr == Vbr::Constrained ? 1 : 0), "set the rate control");
        ctl(OPUS_SET_COMPLEXITY(static_cast<opus_int32>(options_.complexity)), "set the complexity");
        ctl(OPE_SET_SERIALNO(static_cast<opus_int32>(static_cast<uint32_t>(serial()))), "set the serial number");
        if (muxer_) {
            check(ope_encoder_ctl(enc_.get(), OPE_SET_PACKET_CALLBACK(&OggOpusWriter::packetCb, this)),
                  "set the packet callback");
        }
    }

    int64_t serial() const {
        if (options_.serial) {
            return *options_.serial;
        }
        std::random_device device;
        return static_cast<int64_t>(device() & 0xFFFFFFFFu);
    }

    // n input frames, interleaved floats, to libopus (through soxr at other
    // rates than the encoding rate).
    void feed(const float* pcm, int n) {
        framesIn_ += n;
        if (meter_) {
            meter_->add(pcm, static_cast<std::size_t>(n));
        }
        if (soxr_) {
            resample(pcm, static_cast<std::size_t>(n));
        } else {
            encode(pcm, n);
        }
    }

    // Runs n frames (none: the flush at the end) through soxr and encodes
    // its output, never beyond the count the input so far asks for:
    // the rest waits in held_.
    void resample(const float* in, std::size_t n) {
        const std::size_t ch = static_cast<std::size_t>(channels_);
        const std::size_t cap = n * static_cast<std::size_t>(encodeRate_) / static_cast<std::size_t>(rate_) + 1024;
        out_.resize(cap * ch);
        std::size_t used = 0;
        for (;;) {
            std::size_t idone = 0;
            std::size_t odone = 0;
            soxr_error_t err = soxr_process(soxr_.get(), in == nullptr ? nullptr : in + used * ch, n - used, &idone,
                                            out_.data(), cap, &odone);
            if (err != nullptr) {
                failed_ = true;
                throw EncodeError(std::string("libsoxr failed: ") + err, OPE_INTERNAL_ERROR);
            }
            used += idone;
            held_.insert(held_.end(), out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(odone * ch));
            if ((idone == 0 && odone == 0) || (in != nullptr && used >= n && odone < cap)) {
                break;
            }
        }
        const int64_t allowed = encodeTarget() - fed_;
        const int64_t take = std::min<int64_t>(allowed, static_cast<int64_t>(held_.size() / ch));
        if (take > 0) {
            encode(held_.data(), static_cast<int>(take));
            held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(take * static_cast<int64_t>(ch)));
        }
    }

    // The frames at the encoding rate for the input so far: samplesFor's
    // count at 48 kHz, on the encoding rate's grid (it is on the grid of
    // nativeRateFor(rate_), which encodeRate_ divides when lower).
    int64_t encodeTarget() const noexcept { return samplesFor(framesIn_, rate_) / (kEncodeRate / encodeRate_); }

    void encode(const float* pcm, int n) {
        fed_ += n;
        if (native_) {
            writerStep([&] { native_->write(pcm, n); });
        } else {
            check(ope_encoder_write_float(enc_.get(), pcm, n), "encode");
            raiseMuxerFailure();
        }
    }

    // libopusenc's packet callback, for a muxer: every audio packet (the
    // header packets, if it passes them, skipped), in order.
    static void packetCb(void* user, const unsigned char* ptr, opus_int32 len, opus_uint32) {
        auto* self = static_cast<OggOpusWriter*>(user);
        if (self->muxerFailure_) {
            return;
        }
        if (!self->muxerBegun_ && len >= 8 &&
            (std::memcmp(ptr, "OpusHead", 8) == 0 || std::memcmp(ptr, "OpusTags", 8) == 0)) {
            return;
        }
        try {
            // Its own duration: libopusenc ends a stream with shorter packets.
            const int samples = opus_packet_get_nb_samples(ptr, len, kEncodeRate);
            if (samples <= 0) {
                throw EncodeError("libopusenc made a packet libopus cannot read", samples);
            }
            self->beginMuxer();
            self->muxer_->packet(ptr, static_cast<std::size_t>(len), samples);
        } catch (...) {
            self->muxerFailure_ = std::current_exception();
        }
    }

    // libopusenc's write callback: 0 when all was written. The first page
    // of a resampled stream gets the caller's rate in its ID header.
    static int writeCb(void* user, const unsigned char* ptr, opus_int32 len) {
        auto* self = static_cast<OggOpusWriter*>(user);
        const std::size_t n = static_cast<std::size_t>(len);
        bool ok = true;
        if (self->muxer_) {
            // The packets go to the muxer; of the pages, only the OpusHead
            // is kept (the first page, its packet alone on it).
            if (!self->pagesOut_ && n >= 27 && n >= 27 + static_cast<std::size_t>(ptr[26])) {
                try {
                    std::vector<unsigned char> first(ptr, ptr + n);
                    if (!patchInputRate(first, static_cast<uint32_t>(self->rate_))) {
                        return 1;
                    }
                    self->track_.head.assign(first.begin() + 27 + ptr[26], first.end());
                } catch (const std::bad_alloc&) {
                    return 1;
                }
            }
            self->pagesOut_ = true;
            return 0;
        }
        if (!self->pagesOut_ && self->rate_ != kEncodeRate) {
            std::vector<unsigned char> first;
            try {
                first.assign(ptr, ptr + n);
            } catch (const std::bad_alloc&) {
                return 1;
            }
            if (!patchInputRate(first, static_cast<uint32_t>(self->rate_))) {
                return 1;
            }
            ok = self->sink_.write(first.data(), n);
        } else {
            ok = self->sink_.write(ptr, n);
        }
        self->pagesOut_ = true;
        self->sinkFailed_ = !ok;
        return ok ? 0 : 1;
    }
    static int closeCb(void*) { return 0; }

    EncodeOptions options_;
    int32_t rate_ = kEncodeRate;
    int32_t encodeRate_ = kEncodeRate;
    int channels_ = 1;
    FirstBytesSink tap_;  // the sink given, through it
    PageSink& sink_;      // tap_
    std::optional<LoudnessMeter> meter_;
    std::optional<double> measured_;
    int gain_ = 0;
    std::string warning_;
    std::unique_ptr<PacketMuxer> muxer_;                  // for a container other than Ogg; before its users
    std::unique_ptr<OggOpusEnc, OpeEncoderCloser> enc_;  // at 48 kHz
    std::unique_ptr<NativeRateEncoder> native_;           // below
    OpusTrack track_;                                     // the muxer's, on libopusenc's path
    std::exception_ptr muxerFailure_;
    bool muxerBegun_ = false;
    std::unique_ptr<soxr, SoxrCloser> soxr_;
    std::vector<float> scratch_;
    std::vector<float> out_;
    std::vector<float> held_;
    int64_t framesIn_ = 0;
    int64_t fed_ = 0;  // frames at encodeRate_ given to libopus
    bool pagesOut_ = false;
    bool sinkFailed_ = false;
    bool failed_ = false;
    bool closed_ = false;
};

}  // namespace tavro

#endif  // TAVRO_WRITE_ENCODE_HPP
