// tavro: decode a whole Ogg Opus stream, from a file or a URL, into memory.
//
// Header-only C++17 core over opusfile and libopusurl. It knows nothing of
// Python; the binding in _tavro_native.cpp turns its results and exceptions
// into Python objects.
//
// Failures leave the two entry points (openOpusFile, openOpusFileByUrl) as
//  - std::runtime_error, "Could not open <source>: <ERR2STR(code)>" or
//    "Got error during decoding of <source>: <ERR2STR(code)>",
//  - std::invalid_argument "embedded null byte" for a text argument holding
//    a NUL byte, which opusfile would silently cut short,
//  - std::bad_alloc when the decoded samples do not fit in memory.
// No opusfile handle outlives the call that opened it, whichever way it ends.
#ifndef TAVRO_TAVRO_HPP
#define TAVRO_TAVRO_HPP

#include <opusfile.h>

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavro {

// An allocator that leaves new floats uninitialised: the decoder writes every
// element before it is read, so zero-filling the buffer first would only
// touch (and commit) memory for nothing.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    // Through the nothrow operator new: a sanitizer's throwing operator new
    // ends the process on a refused request instead of throwing, which would
    // defeat the fallback from a failed reservation.
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        void* p = ::operator new(n * sizeof(T), std::nothrow);
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }

    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Interleaved 32-bit float samples at 48 kHz.
using SampleVector = std::vector<float, DefaultInitAllocator<float>>;

// The decoded stream of one source: every sample, with the facts opusfile
// reports about it. A plain value: copies own their own buffer and text, a
// move leaves the source empty.
struct OpusAudio {
    // Channels interleaved, in opusfile's channel order; frames x channelCount.
    SampleVector samples;
    // Compressed size of the whole stream, low 32 bits of op_raw_total().
    uint32_t sizeInBytes = 0;
    // Whole seconds: op_pcm_total() / 48000, truncated, as a float.
    float duration = 0.0f;
    // Fields of the identification header of the link decoding starts at.
    // Reported only: no gain is applied and no pre-skip trimmed here.
    uint32_t inputSampleRate = 0;
    uint32_t preSkip = 0;
    int32_t streamCount = 0;
    int32_t channelCount = 0;
    int32_t outputGain = 0;  // Q7.8 dB
    int32_t mappingFamily = 0;
    // Encoder vendor text of the comment header, not validated.
    std::string vendor;
};

// Floats offered to each read: 120 ms of one channel at 48 kHz.
constexpr int buffSize = 5760;

// The English sentence for an opusfile error code. Codes without a sentence
// of their own give "Unknown error: " and the code in decimal.
// Throws std::bad_alloc only.
inline std::string ERR2STR(int32_t err) {
    switch (err) {
        case OP_FALSE:
            return "A request did not succeed.";
        case OP_HOLE:
            return "There was a hole in the page sequence numbers (e.g., a page was corrupt or "
                   "missing).";
        case OP_EREAD:
        case OP_EFAULT:
            return "An underlying read, seek, or tell operation failed when it should have "
                   "succeeded.";
        case OP_EIMPL:
            return "The stream used a feature that is not implemented, such as an unsupported "
                   "channel family.";
        case OP_EINVAL:
            return "One or more parameters to a function were invalid.";
        case OP_ENOTFORMAT:
            return "A purported Ogg Opus stream did not begin with an Ogg page, a purported "
                   "header packet did not start with one of the required strings, 'OpusHead' or "
                   "'OpusTags', or a link in a chained file was encountered that did not contain "
                   "any logical Opus streams.";
        case OP_EBADHEADER:
            return "A required header packet was not properly formatted, contained illegal "
                   "values, or was missing altogether.";
        case OP_EVERSION:
            return "The ID header contained an unrecognized version number.";
        case OP_EBADPACKET:
            return "An audio packet failed to decode properly. This is usually caused by a "
                   "multistream Ogg packet where the durations of the individual Opus packets "
                   "contained in it are not all the same.";
        case OP_EBADLINK:
            return "We failed to find data we had seen before, or the bitstream structure was "
                   "sufficiently malformed that seeking to the target destination was "
                   "impossible";
        case OP_ENOSEEK:
            return "An operation that requires seeking was requested on an unseekable stream.";
        case OP_EBADTIMESTAMP:
            return "The first or last granule position of a link failed basic validity checks.";
        default:
            return "Unknown error: " + std::to_string(err);
    }
}

namespace detail {

// Give back a reservation far beyond what was delivered (a stream that
// announced more samples than it holds) before the samples are handed on.
inline void releaseSlack(SampleVector& samples) {
    const std::size_t size = samples.size();
    if (samples.capacity() - size > size / 8 + 65536) {
        samples.shrink_to_fit();
    }
}

}  // namespace detail

// Decodes the whole stream of an opened handle into info.
//
// of:   an opened source at its start; borrowed, the caller frees it.
// info: a record in its default state; filled with the header fields, the
//       vendor, duration, sizeInBytes and every sample to the end of stream.
//
// Returns 0 on success, or a negative opusfile code:
//   OP_EINVAL  the length of the whole stream is unknown (an unseekable or
//              partly opened source); nothing is read and info is untouched.
//   OP_EIMPL   a read came from a link whose channel count differs from the
//              one decoding started with (the samples could not be
//              interleaved as one array).
//   any other negative code a read returned, except OP_HOLE: a hole costs
//              one line on standard error and decoding goes on.
// After a negative result the contents of info are of no use.
//
// The buffer is reserved once from the announced length (no more than the
// compressed size could hold) and not touched beforehand. When that length
// cannot be had (allocation failure, or a float count too large to compute)
// or the stream delivers more than it announced, the buffer grows as samples
// arrive instead, so none is lost.
// Throws std::bad_alloc (or std::length_error) only when the real samples do
// not fit in memory.
inline int32_t __decode(OggOpusFile* of, OpusAudio& info) {
    const int64_t n_samples = op_pcm_total(of, -1);
    if (n_samples == OP_EINVAL) {
        return OP_EINVAL;
    }

    if (const OpusHead* oh = op_head(of, -1)) {
        info.inputSampleRate = oh->input_sample_rate;
        info.preSkip = oh->pre_skip;
        info.channelCount = oh->channel_count;
        info.streamCount = oh->stream_count;
        info.outputGain = oh->output_gain;
        info.mappingFamily = oh->mapping_family;
    }
    if (const OpusTags* tags = op_tags(of, -1)) {
        if (tags->vendor != nullptr) {
            info.vendor = tags->vendor;
        }
    }
    info.duration = static_cast<float>(n_samples / 48000);
    const int64_t raw_total = op_raw_total(of, -1);
    info.sizeInBytes = static_cast<uint32_t>(raw_total);

    // A packet gives at most 120 ms (5760 samples a channel) and takes at
    // least two bytes of the stream (its TOC byte and a lacing value): a
    // length announced beyond that is not there, and is not reserved.
    constexpr int64_t max_samples_per_byte = 2880;
    int64_t reserved_samples = n_samples;
    if (raw_total >= 0 && raw_total <= std::numeric_limits<int64_t>::max() / max_samples_per_byte &&
        reserved_samples > raw_total * max_samples_per_byte) {
        reserved_samples = raw_total * max_samples_per_byte;
    }

    SampleVector& samples = info.samples;
    const int64_t channels = info.channelCount;
    const std::size_t max_floats = samples.max_size() - buffSize;
    if (reserved_samples > 0 && channels > 0 &&
        static_cast<uint64_t>(reserved_samples) <= max_floats / static_cast<uint64_t>(channels)) {
        // The extra buffSize lets the read that finds the end of the stream
        // be offered room without growing the buffer.
        try {
            samples.reserve(static_cast<std::size_t>(reserved_samples) * static_cast<std::size_t>(channels) +
                            buffSize);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }

    std::size_t offset = 0;
    for (;;) {
        // Every read is offered buffSize floats: a read offered no room
        // would return 0 and look like the end of the stream.
        samples.resize(offset + buffSize);
        int li = -1;
        const int ret = op_read_float(of, samples.data() + offset, buffSize, &li);
        if (ret == OP_HOLE) {
            std::cerr << "Hole detected. Corrupt file segment?" << std::endl;
            continue;
        }
        if (ret < 0) {
            samples.resize(offset);
            return ret;
        }
        if (ret == 0) {
            break;
        }
        if (op_channel_count(of, li) != info.channelCount) {
            samples.resize(offset);
            return OP_EIMPL;
        }
        offset += static_cast<std::size_t>(ret) * static_cast<std::size_t>(channels);
    }
    samples.resize(offset);
    detail::releaseSlack(samples);
    return 0;
}

namespace detail {

struct OpusFileCloser {
    void operator()(OggOpusFile* of) const noexcept { op_free(of); }
};
using OpusFileHandle = std::unique_ptr<OggOpusFile, OpusFileCloser>;

inline void rejectEmbeddedNul(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        throw std::invalid_argument("embedded null byte");
    }
}

// The source as it may appear in a message: a URL's password is replaced by
// "***", every other byte stays as given.
inline std::string displaySource(const std::string& source) {
    const std::size_t scheme_end = source.find("://");
    if (scheme_end == std::string::npos) {
        return source;
    }
    const std::size_t authority = scheme_end + 3;
    std::size_t authority_end = source.find_first_of("/?#", authority);
    if (authority_end == std::string::npos) {
        authority_end = source.size();
    }
    const std::size_t at = source.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at == std::string::npos || at < authority) {
        return source;
    }
    const std::size_t colon = source.find(':', authority);
    if (colon == std::string::npos || colon >= at || colon + 1 == at) {
        return source;
    }
    return source.substr(0, colon + 1) + "***" + source.substr(at);
}

// Decodes an opened handle and frees it on every way out. err is the open
// call's code; source names the stream in the messages, as it is to be shown.
inline OpusAudio decodeOpened(OpusFileHandle of, int err, const std::string& source) {
    if (err != 0) {
        of.reset();
        throw std::runtime_error("Could not open " + source + ": " + ERR2STR(err));
    }
    if (!of) {
        // opusfile reports success only with a handle; never dereference null.
        throw std::runtime_error("Could not open " + source + ": " +
                                 ERR2STR(OP_EFAULT));
    }
    OpusAudio info;
    err = __decode(of.get(), info);
    of.reset();
    if (err < 0) {
        throw std::runtime_error("Got error during decoding of " + source + ": " +
                                 ERR2STR(err));
    }
    return info;
}

}  // namespace detail

// Opens url through libopusurl and decodes the whole stream.
//
// url:                 the URL, handed to opusfile unchanged.
// proxy_host:          HTTP proxy host, empty for none.
// proxy_port:          proxy port, sent even without a proxy host; opusfile
//                      judges its range.
// skip_ssl_cert_check: true turns off the TLS certificate check.
//
// Returns the filled record. Throws std::invalid_argument "embedded null
// byte" when url or proxy_host holds a NUL byte (opusfile is not called),
// std::runtime_error with the open-failure or decoding-failure text (a
// password in the URL shown as ***), std::bad_alloc when the samples do not
// fit in memory.
inline OpusAudio openOpusFileByUrl(const std::string& url, const std::string& proxy_host,
                                   int32_t proxy_port, bool skip_ssl_cert_check) {
    detail::rejectEmbeddedNul(url);
    detail::rejectEmbeddedNul(proxy_host);
    const char* proxy_host_ = proxy_host.empty() ? nullptr : proxy_host.c_str();
    int err = 0;
    detail::OpusFileHandle of(op_open_url(url.c_str(), &err, OP_HTTP_PROXY_HOST(proxy_host_),
                                          OP_HTTP_PROXY_PORT(proxy_port),
                                          OP_SSL_SKIP_CERTIFICATE_CHECK(skip_ssl_cert_check ? 1 : 0),
                                          static_cast<const char*>(nullptr)));
    return detail::decodeOpened(std::move(of), err, detail::displaySource(url));
}

// Opens the file at filepath and decodes the whole stream.
//
// Returns the filled record. Throws std::invalid_argument "embedded null
// byte" when filepath holds a NUL byte (opusfile is not called),
// std::runtime_error with the open-failure or decoding-failure text,
// std::bad_alloc when the samples do not fit in memory.
inline OpusAudio openOpusFile(const std::string& filepath) {
    detail::rejectEmbeddedNul(filepath);
    int err = 0;
    detail::OpusFileHandle of(op_open_file(filepath.c_str(), &err));
    // Shown as given, unlike a URL: "user:pw@" after "://" is just part of a path.
    return detail::decodeOpened(std::move(of), err, filepath);
}

}  // namespace tavro

#endif  // TAVRO_TAVRO_HPP
