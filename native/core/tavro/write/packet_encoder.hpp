// Opus packets without a container: frames in, libopus's packets out, for a
// caller that sends them itself (RTP, a voice chat's own framing).
//
// The writer's libopus part (FrameEncoder, write/encode.hpp) with its
// options and checks, at a native rate only (resampling would make the
// packets differ from libopus's for the same input), plus the options of a
// lossy channel: in-band FEC, the expected packet loss, DTX. Mono and
// stereo go through libopus's plain OpusEncoder, so the packets are
// opus_encode_float's with the same settings, byte for byte; more channels
// through its multistream surround encoder (opus_multistream_surround_encoder_create,
// mapping family 1 up to 8 channels, 255 beyond), as the writer does.
#ifndef TAVRO_WRITE_PACKET_ENCODER_HPP
#define TAVRO_WRITE_PACKET_ENCODER_HPP

#include <opus.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tavro/timing.hpp"
#include "tavro/write/encode.hpp"

namespace tavro {

// What a lossy channel adds to the writer's options.
struct PacketOptions {
    bool fec = false;        // in-band FEC (SILK and hybrid packets carry the one before at a lower rate)
    int64_t packetLoss = 0;  // the loss expected, in percent, which FEC is sized for
    bool dtx = false;        // discontinuous transmission: 1- or 2-byte packets in silence
};

// Throws std::invalid_argument (EncodeArgumentError for the writer's
// options) naming the first option out of range: the rate first, as only a
// native one is taken.
inline void checkPacketOptions(const EncodeOptions& o, const PacketOptions& p) {
    checkNativeRate(o.rate);
    checkEncodeOptions(o);
    if (p.packetLoss < 0 || p.packetLoss > 100) {
        throw EncodeArgumentError("packet_loss must be from 0 to 100 (percent), got " + std::to_string(p.packetLoss));
    }
}

// Packets one after another in one buffer: packet i is
// bytes[ends[i - 1], ends[i]) (ends[-1] being 0).
struct PacketList {
    std::vector<unsigned char> bytes;
    std::vector<std::size_t> ends;
    void add(const unsigned char* data, int n) {
        bytes.insert(bytes.end(), data, data + n);
        ends.push_back(bytes.size());
    }
};

// Frames in, packets of the frame duration out. Not copyable; one thread at
// a time (the bindings guard each object).
class PacketEncoder {
public:
    // Throws as checkPacketOptions, EncodeError when libopus refuses the
    // settings, std::bad_alloc. The options' serial and tags are not used.
    PacketEncoder(const EncodeOptions& o, const PacketOptions& p)
        : enc_((checkPacketOptions(o, p), o), static_cast<int32_t>(o.rate), true) {
        enc_.ctl(OPUS_SET_INBAND_FEC(p.fec ? 1 : 0), "set in-band FEC");
        enc_.ctl(OPUS_SET_PACKET_LOSS_PERC(static_cast<opus_int32>(p.packetLoss)), "set the expected packet loss");
        enc_.ctl(OPUS_SET_DTX(p.dtx ? 1 : 0), "set DTX");
    }
    PacketEncoder(const PacketEncoder&) = delete;
    PacketEncoder& operator=(const PacketEncoder&) = delete;

    // Encodes a block of channels() channels, appending each packet it
    // completes to out; the frames short of a whole packet are held for the
    // next call. Throws EncodeArgumentError for a sample not finite as
    // float32 before encoding any of the block, EncodeError when libopus
    // fails, std::bad_alloc.
    void encode(const InputBlock& b, PacketList& out) {
        checkFiniteBlock(b, enc_.channels());
        if (wantsLsbDepth16(b, enc_.framesWritten())) {
            enc_.setLsbDepth16();
        }
        if (b.frames > 0) {
            unflushed_ = true;
        }
        forEachChunk(b, enc_.channels(), scratch_, [this, &out](const float* pcm, int n) {
            enc_.write(pcm, n, [&out](const unsigned char* data, int bytes) { out.add(data, bytes); });
        });
    }

    // Encodes the held frames padded with silence, and as much silence
    // after as the lookahead needs, so that the packets so far, decoded
    // with preSkip() frames dropped, give every frame encoded. Nothing when
    // no frame came since the last flush. Later frames follow the silence.
    // Throws as encode().
    void flush(PacketList& out) {
        if (!unflushed_) {
            return;
        }
        enc_.finish([&out](const unsigned char* data, int bytes) { out.add(data, bytes); });
        unflushed_ = false;
    }

    int channels() const noexcept { return enc_.channels(); }
    int32_t rate() const noexcept { return enc_.rate(); }
    int frameSize() const noexcept { return enc_.frameSize(); }
    // The encoder's lookahead in frames at rate(): what a decoder drops
    // from the start.
    int64_t preSkip() const noexcept { return enc_.lookahead(); }

    // The ID header of the packets' stream (RFC 7845; pre-skip at 48 kHz),
    // for a decoder of another layout than mono or stereo (family 0).
    std::vector<unsigned char> head() const {
        return opusHeadBytes(enc_.channels(), static_cast<int>(enc_.lookahead() * (kOpusRate / enc_.rate())),
                             enc_.rate(), enc_.family(), enc_.streams(), enc_.coupled(), enc_.mapping());
    }

private:
    FrameEncoder enc_;
    std::vector<float> scratch_;
    bool unflushed_ = false;  // frames came since the last flush
};

}  // namespace tavro

#endif  // TAVRO_WRITE_PACKET_ENCODER_HPP
