// libFuzzer target: the packet decoder and encoder
// (native/core/tavro/decode/packet_decoder.hpp, write/packet_encoder.hpp).
//
// Input byte 0 picks the side. Decoder (bit 7 clear): a rate, then a plain
// mono/stereo decoder or one from an OpusHead taken from the input, then
// records (an operation byte, a 16-bit length, that many bytes): a packet
// decoded as it is, a loss concealed, a loss recovered with fec, a reset.
// Every call gives exactly the frames framesFor said, at most 120 ms, and
// last_duration is that; a refused packet leaves a decoder that decodes the
// next one. Encoder (bit 7 set): options from the input, then float
// samples in blocks of sizes from the input, a flush; every packet decodes
// (from the encoder's own head) to the frame duration, and the packets
// cover the frames written and the lookahead.
// Built by tools/dev.py fuzz (clang, -fsanitize=fuzzer,address,undefined).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tavro/decode/packet_decoder.hpp"
#include "tavro/write/packet_encoder.hpp"

namespace {

struct Bytes {
    const uint8_t* p;
    std::size_t n;
    uint8_t u8() { return n ? (--n, *p++) : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    const uint8_t* take(std::size_t len) {
        len = std::min(len, n);
        const uint8_t* at = p;
        p += len;
        n -= len;
        last = len;
        return at;
    }
    std::size_t last = 0;
};

constexpr int32_t kRates[] = {8000, 12000, 16000, 24000, 48000};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "packets_fuzzer: %s\n", what);
    std::abort();
}

void decodeSide(Bytes& in, uint8_t first) {
    const int32_t rate = kRates[first % 5];
    std::optional<tavro::PacketDecoder> dec;
    try {
        if ((first >> 3) & 1) {
            const std::size_t len = in.u8();
            const uint8_t* head = in.take(len);
            const OpusHead h = tavro::parseOpusHead(head, in.last);
            dec.emplace(h, rate);
        } else {
            dec.emplace(rate, 1 + ((first >> 4) & 1));
        }
    } catch (const tavro::FormatError&) {
        return;
    }
    const int most = tavro::maxPacketFramesAt(rate);
    std::vector<int16_t> planar(static_cast<std::size_t>(most) * static_cast<std::size_t>(dec->channels()));
    while (in.n > 0) {
        const uint8_t op = in.u8();
        const std::size_t len = in.u16() % 4000;
        const uint8_t* data = in.take(len);
        const int64_t bytes = static_cast<int64_t>(in.last);
        const int64_t frames = (op & 0x80) ? -1 : static_cast<int64_t>(in.u8()) * (rate / 400) / 4;
        const bool fec = (op & 3) == 2;
        const bool lost = (op & 3) == 1;
        if ((op & 3) == 3) {
            dec->reset();
            if (dec->lastDuration() != 0 || dec->mode() != nullptr) {
                fail("reset kept the last packet");
            }
            continue;
        }
        int want = -1;
        try {
            want = dec->framesFor(lost ? nullptr : data, lost ? 0 : bytes, fec, frames);
        } catch (const std::invalid_argument&) {
            continue;
        } catch (const tavro::DecodeError& e) {
            if (e.code >= 0) {
                fail("a refusal with no libopus code");
            }
            continue;
        }
        try {
            const int n = dec->decode(lost ? nullptr : data, lost ? 0 : bytes, fec, frames);
            if (n != want || n < 0 || n > most || dec->lastDuration() != n || dec->samplesFrames() != n) {
                fail("a decode gave other frames than framesFor said");
            }
            dec->store(tavro::FrameTarget{planar.data(), tavro::SampleType::Int16, true, dec->channels(), most}, 0);
        } catch (const tavro::DecodeError& e) {
            if (e.code >= 0 || e.reason.empty()) {
                fail("a refusal with no libopus code or reason");
            }
            // The decoder goes on: a loss concealed after a refusal decodes.
            if (dec->decode(nullptr, 0, false, rate / 50) != rate / 50) {
                fail("a decoder unusable after a refused packet");
            }
        }
    }
}

void encodeSide(Bytes& in, uint8_t first) {
    static const double durations[] = {2.5, 5, 10, 20, 40, 60};
    tavro::EncodeOptions o;
    o.rate = kRates[first % 5];
    o.channels = 1 + in.u8() % 8;
    const uint8_t pick = in.u8();
    if (pick & 1) {
        o.bitrate = 500 + static_cast<int64_t>(in.u16()) * 8 * o.channels;
    }
    o.complexity = (pick >> 1) % 11;
    o.application = static_cast<tavro::Application>((pick >> 5) % 3);
    o.frameDuration = durations[in.u8() % 6];
    o.vbr = static_cast<tavro::Vbr>(in.u8() % 3);
    tavro::PacketOptions po;
    const uint8_t lossy = in.u8();
    po.fec = lossy & 1;
    po.dtx = lossy & 2;
    po.packetLoss = (lossy >> 2) % 101;
    std::optional<tavro::PacketEncoder> enc;
    try {
        enc.emplace(o, po);
    } catch (const std::invalid_argument&) {
        return;  // a bitrate out of range
    }
    const int channels = static_cast<int>(o.channels);
    tavro::PacketList packets;
    int64_t written = 0;
    for (int block = 0; in.n > 0 && block < 64; ++block) {
        const std::size_t frames = in.u16() % 6000;
        std::vector<float> pcm(frames * static_cast<std::size_t>(channels));
        for (float& v : pcm) {
            v = static_cast<float>(static_cast<int8_t>(in.u8())) / 128.0f;
        }
        if (in.u8() == 0xFF && !pcm.empty()) {
            pcm[pcm.size() / 2] = std::nanf("");
        }
        tavro::InputBlock b;
        b.data = pcm.data();
        b.frames = static_cast<int64_t>(frames);
        b.frameStride = channels;
        try {
            enc->encode(b, packets);
            written += b.frames;
        } catch (const std::invalid_argument&) {
            // A NaN: nothing of the block was encoded.
        }
    }
    enc->flush(packets);
    const int64_t size = enc->frameSize();
    const int64_t expected = written == 0 ? 0 : (written + enc->preSkip() + size - 1) / size;
    if (static_cast<int64_t>(packets.ends.size()) != expected) {
        fail("the packets do not cover the frames and the lookahead");
    }
    const std::vector<unsigned char> head = enc->head();
    tavro::PacketDecoder dec(tavro::parseOpusHead(head.data(), head.size()), enc->rate());
    std::size_t start = 0;
    for (std::size_t end : packets.ends) {
        if (dec.decode(packets.bytes.data() + start, static_cast<int64_t>(end - start), false, -1) != size) {
            fail("a packet decoded to another duration");
        }
        start = end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Bytes in{data, size};
    const uint8_t first = in.u8();
    if (first & 0x80) {
        encodeSide(in, first);
    } else {
        decodeSide(in, first);
    }
    return 0;
}
