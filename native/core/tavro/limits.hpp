// What the Opus format bounds, each fact once. Opus counts time in frames at
// 48 kHz (granule positions, pre-skip, packet durations); a bound at another
// output rate is derived from these by the functions below.
#ifndef TAVRO_LIMITS_HPP
#define TAVRO_LIMITS_HPP

#include <cstdint>
#include <limits>

namespace tavro {

// The rate Opus times everything in, and opusfile's output rate.
constexpr int32_t kOpusRate = 48000;

// The longest packet: 120 ms, in frames at 48 kHz.
constexpr int kMaxPacketFrames = 5760;

// A packet takes at least two bytes of an Ogg stream (its TOC byte and a
// lacing value) and gives at most kMaxPacketFrames: no byte of the stream
// carries more frames than this, at 48 kHz.
constexpr int64_t kMaxFramesPerByte = kMaxPacketFrames / 2;

// What codes a packet, by the configuration in its TOC byte (the top five
// bits): 0 to 11 SILK, 12 to 15 hybrid (SILK below 8 kHz, CELT above), 16 to
// 31 CELT. SILK and hybrid packets keep decoder state the output does not
// show. Throws nothing.
enum class PacketMode { Silk, Hybrid, Celt };
constexpr PacketMode packetMode(unsigned char toc) noexcept {
    return (toc >> 3) < 12 ? PacketMode::Silk : (toc >> 3) < 16 ? PacketMode::Hybrid : PacketMode::Celt;
}

// The longest packet in frames at a native decoding rate (8, 12, 16, 24 or
// 48 kHz, each dividing 48 kHz). Throws nothing.
constexpr int maxPacketFramesAt(int32_t nativeRate) noexcept {
    return kMaxPacketFrames / (kOpusRate / nativeRate);
}

// The most frames at rate (1 to 384000) that `bytes` bytes of a stream can
// give, rounded up (a resampled count, round(F * rate / native) of F frames
// at the native rate, never exceeds it); -1 when bytes is unknown (negative)
// or the bound does not fit in 64 bits. Throws nothing.
constexpr int64_t maxFramesInBytes(int64_t bytes, int32_t rate) noexcept {
    if (bytes < 0 || rate <= 0 ||
        bytes > (std::numeric_limits<int64_t>::max() - kOpusRate) / (kMaxFramesPerByte * rate)) {
        return -1;
    }
    return (bytes * kMaxFramesPerByte * rate + kOpusRate - 1) / kOpusRate;
}

}  // namespace tavro

#endif  // TAVRO_LIMITS_HPP
