// Opus packets without a container: one packet in, its frames out, as a
// caller that receives packets itself (RTP, a voice chat's own framing)
// needs. A LinkDecoder (plain_decoder.hpp) at a native rate does the work:
// libopus's plain decoder for one stream, its multistream decoder for an
// OpusHead of another layout (the mapping families of RFC 7845).
//
// Each call is exactly one libopus call, so its output is libopus's, bit
// for bit: opus_decode_float (or opus_multistream_decode_float) with the
// packet, with no packet for a loss (packet-loss concealment), or with the
// next packet and decode_fec for a loss that packet's in-band FEC covers.
// A packet libopus refuses leaves the decoder as it was before the call
// (libopus parses the whole packet before it decodes any of it), or, for a
// multistream packet whose later stream is bad, as a decoder that lost that
// packet: usable either way.
#ifndef TAVRO_DECODE_PACKET_DECODER_HPP
#define TAVRO_DECODE_PACKET_DECODER_HPP

#include <opus.h>
#include <opusfile.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavro/decode/plain_decoder.hpp"
#include "tavro/errors.hpp"
#include "tavro/failures.hpp"
#include "tavro/limits.hpp"
#include "tavro/reader.hpp"
#include "tavro/timing.hpp"

namespace tavro {

// The OpusHead of an Ogg Opus stream or a WebM/Matroska CodecPrivate,
// parsed by opusfile. Throws FormatError (reason: opusfile's sentence for
// its code) when the bytes are not an OpusHead it accepts.
inline OpusHead parseOpusHead(const unsigned char* data, std::size_t size) {
    OpusHead head{};
    const int ret = opus_head_parse(&head, data, size);
    if (ret < 0) {
        const std::string reason = ERR2STR(ret);
        throw FormatError("opus_head is not an OpusHead tavro can decode: " + reason, reason);
    }
    return head;
}

// libopus's name of an OPUS_BANDWIDTH_* value, in lower case; nullptr for
// any other value. Throws nothing.
inline const char* bandwidthName(int bandwidth) noexcept {
    switch (bandwidth) {
        case OPUS_BANDWIDTH_NARROWBAND:
            return "narrowband";
        case OPUS_BANDWIDTH_MEDIUMBAND:
            return "mediumband";
        case OPUS_BANDWIDTH_WIDEBAND:
            return "wideband";
        case OPUS_BANDWIDTH_SUPERWIDEBAND:
            return "superwideband";
        case OPUS_BANDWIDTH_FULLBAND:
            return "fullband";
        default:
            return nullptr;
    }
}

// The name of a PacketMode: "silk", "hybrid" or "celt". Throws nothing.
inline const char* packetModeName(PacketMode mode) noexcept {
    return mode == PacketMode::Silk ? "silk" : mode == PacketMode::Hybrid ? "hybrid" : "celt";
}

// One decoder of Opus packets at a native rate. Not copyable; one thread at
// a time (the bindings guard each object).
class PacketDecoder {
public:
    // Packets of one stream (mono or stereo, either decodes) as channels
    // channels: 1 on a stereo stream is libopus's own downmix, made inside
    // the codec (SILK gives its mid channel, CELT averages the two
    // channels' spectra before synthesis), not the mean of the two decoded
    // channels. Throws std::invalid_argument for a rate that is not native
    // or channels other than 1 or 2, std::bad_alloc when libopus cannot make
    // the decoder.
    PacketDecoder(int64_t rate, int64_t channels) {
        checkNativeRate(rate);
        if (channels != 1 && channels != 2) {
            throw std::invalid_argument("num_channels must be 1 or 2, got " + std::to_string(channels));
        }
        make(plainHead(static_cast<int>(channels)), static_cast<int32_t>(rate), 0);
    }

    // Packets of the stream head describes (its channel count, streams and
    // mapping), with its output gain applied as libopus's OPUS_SET_GAIN.
    // Throws std::invalid_argument for a rate that is not native,
    // FormatError when libopus refuses the layout, std::bad_alloc.
    PacketDecoder(const OpusHead& head, int64_t rate) {
        checkNativeRate(rate);
        make(head, static_cast<int32_t>(rate), head.output_gain);
    }

    PacketDecoder(const PacketDecoder&) = delete;
    PacketDecoder& operator=(const PacketDecoder&) = delete;

    int channels() const noexcept { return dec_.channels(); }
    int32_t rate() const noexcept { return rate_; }

    // The frames a call to decode() with these arguments gives, for a
    // caller that sizes its array first. data null or bytes 0: a lost
    // packet of `frames` frames; fec: the lost packet before data, of
    // `frames` frames (-1: data's duration); otherwise data's duration
    // (frames must be -1). Throws std::invalid_argument for arguments out of
    // range (frames not a whole number of 2.5 ms up to 120 ms, fec without a
    // packet, frames with a packet decoded as it is), DecodeError (code
    // OPUS_INVALID_PACKET) when data's TOC byte and frame count give no
    // valid duration (more than 120 ms among them).
    int framesFor(const unsigned char* data, int64_t bytes, bool fec, int64_t frames) const {
        const bool lost = data == nullptr || bytes == 0;
        if (bytes < 0 || bytes > std::numeric_limits<int32_t>::max()) {
            throw std::invalid_argument("packet is longer than 2147483647 bytes");
        }
        if (lost && fec) {
            throw std::invalid_argument("fec=True decodes the lost packet from the packet after it: give that packet");
        }
        if (lost || (fec && frames >= 0)) {
            if (frames < 0) {
                throw std::invalid_argument("frames must be given to conceal a lost packet (packet None or empty)");
            }
            const int step = rate_ / 400;  // 2.5 ms
            const int most = maxPacketFramesAt(rate_);
            if (frames == 0 || frames % step != 0 || frames > most) {
                throw std::invalid_argument("frames must be a multiple of " + std::to_string(step) + " (2.5 ms at " +
                                            std::to_string(rate_) + " Hz) from " + std::to_string(step) + " to " +
                                            std::to_string(most) + ", got " + std::to_string(frames));
            }
            return static_cast<int>(frames);
        }
        if (frames >= 0) {
            throw std::invalid_argument("frames is only for a lost packet (packet None or empty) or fec=True");
        }
        // At most 120 ms, or a negative code (libopus's check).
        const int n = opus_packet_get_nb_samples(data, static_cast<opus_int32>(bytes), rate_);
        if (n < 0) {
            refused(n);
        }
        return n;
    }

    // Decodes as framesFor describes, into samples(); returns the frames
    // given. Throws what framesFor throws, and DecodeError (code: libopus's
    // OPUS_* code, reason: its opus_strerror) when libopus refuses the
    // packet; the decoder stays usable (see the top of this file).
    int decode(const unsigned char* data, int64_t bytes, bool fec, int64_t frames) {
        const int n = framesFor(data, bytes, fec, frames);
        const bool lost = data == nullptr || bytes == 0;
        // A packet decoded as it is gets the room of the longest packet, as
        // a plain libopus loop gives it, so that libopus's own checks (a
        // packet of no frames, say) report as they do there.
        const int room = lost || fec ? n : maxPacketFramesAt(rate_);
        const int ret =
            dec_.decode(lost ? nullptr : data, lost ? 0 : static_cast<int32_t>(bytes), pcm_.data(), room, fec);
        if (ret < 0) {
            got_ = 0;
            refused(ret);
        }
        if (ret != n) {  // not libopus's way; refused rather than given short
            got_ = 0;
            refused(OPUS_INTERNAL_ERROR);
        }
        got_ = ret;
        lastDuration_ = ret;
        if (!lost) {
            mode_ = static_cast<int>(packetMode(data[0]));
            bandwidth_ = opus_packet_get_bandwidth(data);
        }
        return ret;
    }

    // The frames of the last decode, interleaved; borrowed until the next
    // call.
    const float* samples() const noexcept { return pcm_.data(); }
    int samplesFrames() const noexcept { return got_; }

    // Stores the last decode's frames at frame `at` of t (float32 or int16
    // by the readers' conversion, planar or interleaved), which must hold
    // them. Throws nothing.
    void store(const FrameTarget& t, int64_t at) const noexcept { storeFrames(pcm_.data(), got_, t, at); }

    // Forgets every packet (libopus's OPUS_RESET_STATE), as a new decoder.
    void reset() noexcept {
        dec_.reset();
        got_ = 0;
        lastDuration_ = 0;
        mode_ = -1;
        bandwidth_ = -1;
    }

    // The frames the last call gave (0 before any and after reset).
    int lastDuration() const noexcept { return lastDuration_; }
    // The mode and OPUS_BANDWIDTH_* of the last packet decoded (with or
    // without fec; a concealment keeps them), from its TOC byte (the first
    // stream's, for a multistream packet); nullptr / -1 before any.
    const char* mode() const noexcept { return mode_ < 0 ? nullptr : packetModeName(static_cast<PacketMode>(mode_)); }
    int bandwidth() const noexcept { return bandwidth_; }
    uint32_t finalRange() noexcept { return dec_.finalRange(); }

private:
    void make(const OpusHead& head, int32_t rate, int gainQ8) {
        rate_ = rate;
        if (dec_.prepare(head, rate, gainQ8) != 0) {
            throw FormatError("libopus refused the OpusHead's channel layout",
                              "libopus refused the OpusHead's channel layout");
        }
        pcm_.resize(static_cast<std::size_t>(maxPacketFramesAt(rate)) * static_cast<std::size_t>(head.channel_count));
    }

    [[noreturn]] static void refused(int code) {
        if (code == OPUS_ALLOC_FAIL) {
            throw std::bad_alloc();
        }
        const std::string reason = opus_strerror(code);
        throw DecodeError("libopus refused the packet: " + reason, code, -1, reason);
    }

    LinkDecoder dec_;
    int32_t rate_ = kOpusRate;
    std::vector<float> pcm_;  // one packet, interleaved
    int got_ = 0;
    int lastDuration_ = 0;
    int mode_ = -1;  // a PacketMode
    int bandwidth_ = -1;
};

}  // namespace tavro

#endif  // TAVRO_DECODE_PACKET_DECODER_HPP
