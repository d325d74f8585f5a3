// The packet decoder and encoder against libopus's own calls on the same
// packets and frames: opus_decode_float / opus_multistream_decode_float
// (with the fixtures' packets, losses, FEC, bad packets) and
// opus_encode_float / opus_multistream_encode_float with the same settings;
// and the encoder's packets against the writer's at 48 kHz.
#include <gtest/gtest.h>

#include <ogg/ogg.h>
#include <opus.h>
#include <opus_multistream.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support.hpp"
#include "tavro/decode/packet_decoder.hpp"
#include "tavro/write/packet_encoder.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// The packets of the first logical stream of an Ogg file (headers included).
std::vector<Bytes> oggPackets(const std::string& bytes) {
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    ogg_stream_state os;
    bool started = false;
    std::vector<Bytes> packets;
    char* buf = ogg_sync_buffer(&oy, static_cast<long>(bytes.size()));
    std::memcpy(buf, bytes.data(), bytes.size());
    ogg_sync_wrote(&oy, static_cast<long>(bytes.size()));
    ogg_page og;
    while (ogg_sync_pageout(&oy, &og) == 1) {
        if (!started) {
            ogg_stream_init(&os, ogg_page_serialno(&og));
            started = true;
        }
        if (ogg_page_serialno(&og) != os.serialno) {
            continue;
        }
        ogg_stream_pagein(&os, &og);
        ogg_packet op;
        while (ogg_stream_packetout(&os, &op) == 1) {
            packets.emplace_back(op.packet, op.packet + op.bytes);
        }
    }
    if (started) {
        ogg_stream_clear(&os);
    }
    ogg_sync_clear(&oy);
    return packets;
}

std::vector<Bytes> fixturePackets(const std::string& name) {
    return oggPackets(tavro_test::readFile(tavro_test::fixture(name)));
}

// libopus's decoder for a head, called directly.
class Reference {
public:
    Reference(const OpusHead& h, int32_t rate) : channels_(h.channel_count) {
        int err = 0;
        ms_ = opus_multistream_decoder_create(rate, h.channel_count, h.stream_count, h.coupled_count, h.mapping, &err);
        EXPECT_EQ(err, OPUS_OK);
        opus_multistream_decoder_ctl(ms_, OPUS_SET_GAIN(h.output_gain));
    }
    Reference(int32_t rate, int channels, int gainQ8 = 0) : channels_(channels) {
        int err = 0;
        plain_ = opus_decoder_create(rate, channels, &err);
        EXPECT_EQ(err, OPUS_OK);
        opus_decoder_ctl(plain_, OPUS_SET_GAIN(gainQ8));
    }
    ~Reference() {
        if (plain_ != nullptr) {
            opus_decoder_destroy(plain_);
        }
        if (ms_ != nullptr) {
            opus_multistream_decoder_destroy(ms_);
        }
    }
    // The frames of one libopus call; empty on a negative return (kept in code).
    std::vector<float> decode(const Bytes* p, int frameSize, bool fec) {
        std::vector<float> pcm(static_cast<std::size_t>(frameSize) * static_cast<std::size_t>(channels_));
        const unsigned char* data = p != nullptr ? p->data() : nullptr;
        const int32_t len = p != nullptr ? static_cast<int32_t>(p->size()) : 0;
        code = plain_ != nullptr ? opus_decode_float(plain_, data, len, pcm.data(), frameSize, fec)
                                 : opus_multistream_decode_float(ms_, data, len, pcm.data(), frameSize, fec);
        pcm.resize(code > 0 ? static_cast<std::size_t>(code) * static_cast<std::size_t>(channels_) : 0);
        return pcm;
    }
    uint32_t finalRange() {
        opus_uint32 r = 0;
        if (plain_ != nullptr) {
            opus_decoder_ctl(plain_, OPUS_GET_FINAL_RANGE(&r));
        } else {
            opus_multistream_decoder_ctl(ms_, OPUS_GET_FINAL_RANGE(&r));
        }
        return r;
    }
    int code = 0;

private:
    int channels_;
    OpusDecoder* plain_ = nullptr;
    OpusMSDecoder* ms_ = nullptr;
};

std::vector<float> frames(const tavro::PacketDecoder& d) {
    return std::vector<float>(d.samples(), d.samples() + static_cast<std::ptrdiff_t>(d.samplesFrames()) * d.channels());
}

// Bit for bit (NaN-safe, -0 apart from 0).
void expectSameBits(const std::vector<float>& got, const std::vector<float>& want, const std::string& where) {
    ASSERT_EQ(got.size(), want.size()) << where;
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << where;
}

constexpr int32_t kRates[] = {8000, 12000, 16000, 24000, 48000};

class PacketDecoding : public ::testing::TestWithParam<const char*> {};

// Every packet of the stream, at every rate, from the head (plain or
// multistream decoder by its family) and, for a one-stream file, as mono
// and as stereo: libopus's output bit for bit, and its final range.
TEST_P(PacketDecoding, MatchesLibopusAtEveryRate) {
    const std::vector<Bytes> packets = fixturePackets(GetParam());
    ASSERT_GT(packets.size(), 3u);
    const OpusHead head = tavro::parseOpusHead(packets[0].data(), packets[0].size());
    for (int32_t rate : kRates) {
        const int most = tavro::maxPacketFramesAt(rate);
        std::vector<std::pair<std::unique_ptr<tavro::PacketDecoder>, std::unique_ptr<Reference>>> pairs;
        pairs.emplace_back(std::make_unique<tavro::PacketDecoder>(head, rate),
                           head.mapping_family == 0 ? std::make_unique<Reference>(rate, head.channel_count, head.output_gain)
                                                    : std::make_unique<Reference>(head, rate));
        if (head.mapping_family == 0) {
            for (int ch : {1, 2}) {
                pairs.emplace_back(std::make_unique<tavro::PacketDecoder>(rate, ch), std::make_unique<Reference>(rate, ch));
            }
        }
        for (auto& [dec, ref] : pairs) {
            for (std::size_t i = 2; i < packets.size(); ++i) {
                const std::string where = std::string(GetParam()) + " at " + std::to_string(rate) + ", " +
                                          std::to_string(dec->channels()) + " channel(s), packet " + std::to_string(i);
                const int n = dec->decode(packets[i].data(), static_cast<int64_t>(packets[i].size()), false, -1);
                const std::vector<float> want = ref->decode(&packets[i], most, false);
                ASSERT_EQ(n, ref->code) << where;
                expectSameBits(frames(*dec), want, where);
                ASSERT_EQ(dec->finalRange(), ref->finalRange()) << where;
                ASSERT_EQ(dec->lastDuration(), n);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PacketDecoding,
                         ::testing::Values("mono_48000.opus", "stereo_48000.opus", "six_channel.opus",
                                           "silk_tone_20s.opus", "mono_16k.opus", "celt_music_6s.opus",
                                           "gain1536_stereo_96000.opus"));

// Speech-like packets with in-band FEC, made by libopus itself (SILK at
// 16 kHz, 28 kbit/s a channel, 20 % loss expected: below about 17 kbit/s
// SILK leaves FEC out).
std::vector<Bytes> fecPackets(int channels) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(16000, channels, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(28000 * channels));
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(20));
    std::vector<Bytes> packets;
    std::vector<float> pcm(320 * static_cast<std::size_t>(channels));
    unsigned char out[1500];
    for (int p = 0; p < 100; ++p) {
        for (int i = 0; i < 320; ++i) {
            const double t = (p * 320 + i) / 16000.0;
            const double v = 0.4 * std::sin(2 * M_PI * 140 * t) * std::sin(2 * M_PI * 900 * t) * (0.6 + 0.4 * std::sin(5 * t));
            for (int c = 0; c < channels; ++c) {
                pcm[static_cast<std::size_t>(i * channels + c)] = static_cast<float>(v * (c + 1) / channels);
            }
        }
        const int n = opus_encode_float(enc, pcm.data(), 320, out, sizeof out);
        packets.emplace_back(out, out + n);
    }
    opus_encoder_destroy(enc);
    return packets;
}

// Losses on every path: a packet concealed, or recovered from the next one's
// FEC (its duration by default, or given), then that packet decoded; every
// call against libopus's same call.
TEST(PacketDecoder, ConcealmentAndFecMatchLibopus) {
    for (int channels : {1, 2}) {
        const std::vector<Bytes> packets = fecPackets(channels);
        for (int32_t rate : kRates) {
            const int n20 = rate / 50;
            tavro::PacketDecoder dec(rate, channels);
            Reference ref(rate, channels);
            for (std::size_t i = 0; i < packets.size(); ++i) {
                const std::string where = std::to_string(rate) + " Hz, packet " + std::to_string(i);
                const Bytes* p = &packets[i];
                std::vector<float> want;
                switch (i % 6) {
                    case 1:  // lost, concealed (None)
                        dec.decode(nullptr, 0, false, n20);
                        want = ref.decode(nullptr, n20, false);
                        break;
                    case 2:  // lost, concealed (an empty packet)
                        dec.decode(p->data(), 0, false, n20);
                        want = ref.decode(nullptr, n20, false);
                        break;
                    case 4: {  // lost, the next packet's FEC; frames given on odd rounds
                        const Bytes& next = packets[i + 1];
                        dec.decode(next.data(), static_cast<int64_t>(next.size()), true, (i / 6) % 2 ? n20 : -1);
                        want = ref.decode(&next, n20, true);
                        break;
                    }
                    default:
                        dec.decode(p->data(), static_cast<int64_t>(p->size()), false, -1);
                        want = ref.decode(p, tavro::maxPacketFramesAt(rate), false);
                }
                ASSERT_GT(ref.code, 0) << where;
                expectSameBits(frames(dec), want, where);
                ASSERT_EQ(dec.finalRange(), ref.finalRange()) << where;
            }
            EXPECT_STREQ(dec.mode(), "silk");
            EXPECT_EQ(dec.bandwidth(), OPUS_BANDWIDTH_WIDEBAND);
        }
    }
}

// FEC output is not what concealment gives (else the test above could not
// tell a decoder that ignores decode_fec).
TEST(PacketDecoder, FecIsNotConcealment) {
    const std::vector<Bytes> packets = fecPackets(1);
    tavro::PacketDecoder a(16000, 1);
    tavro::PacketDecoder b(16000, 1);
    for (std::size_t i = 2; i < 10; ++i) {
        a.decode(packets[i].data(), static_cast<int64_t>(packets[i].size()), false, -1);
        b.decode(packets[i].data(), static_cast<int64_t>(packets[i].size()), false, -1);
    }
    a.decode(packets[11].data(), static_cast<int64_t>(packets[11].size()), true, -1);
    b.decode(nullptr, 0, false, 320);
    EXPECT_NE(frames(a), frames(b));
}

// Packets libopus refuses: a DecodeError with its code and reason; the
// decoder is as before, so the rest decodes as if they were never given.
TEST(PacketDecoder, BadPacketsRaiseAndTheNextDecodes) {
    const std::vector<Bytes> packets = fixturePackets("stereo_48000.opus");
    const unsigned char celt20 = 31 << 3 | 4;  // CELT FB 20 ms, stereo
    const std::vector<Bytes> bad = {
        {0x03, 0x00},                                // code 3, no frames
        {static_cast<unsigned char>(16 << 3 | 3), 49},  // 49 frames of 2.5 ms: over 120 ms
        {static_cast<unsigned char>(celt20 | 1), 1, 2, 3},  // code 1, odd payload
        {static_cast<unsigned char>(celt20 | 2), 200, 1, 2},  // code 2, first length overruns
        {static_cast<unsigned char>(celt20 | 3), 0x82, 250, 1},  // code 3 VBR, first length overruns
    };
    for (int32_t rate : {16000, 48000}) {
        tavro::PacketDecoder dec(rate, 2);
        Reference ref(rate, 2);
        for (std::size_t i = 2; i < packets.size(); ++i) {
            if (i % 3 == 0) {
                const Bytes& b = bad[i % bad.size()];
                try {
                    dec.decode(b.data(), static_cast<int64_t>(b.size()), false, -1);
                    ADD_FAILURE() << "packet " << i << " decoded";
                } catch (const tavro::DecodeError& e) {
                    EXPECT_EQ(e.code, OPUS_INVALID_PACKET);
                    EXPECT_EQ(e.reason, "corrupted stream");
                    EXPECT_STREQ(e.what(), "libopus refused the packet: corrupted stream");
                }
                ref.decode(&b, tavro::maxPacketFramesAt(rate), false);
                EXPECT_EQ(ref.code, OPUS_INVALID_PACKET);
            }
            dec.decode(packets[i].data(), static_cast<int64_t>(packets[i].size()), false, -1);
            expectSameBits(frames(dec), ref.decode(&packets[i], tavro::maxPacketFramesAt(rate), false),
                           "packet " + std::to_string(i));
        }
    }
}

TEST(PacketDecoder, RefusesArgumentsOutOfRange) {
    tavro::PacketDecoder dec(16000, 1);
    const unsigned char packet[] = {0xF8, 0xFF, 0xFE};
    const auto message = [&](const unsigned char* data, int64_t bytes, bool fec, int64_t frames) -> std::string {
        try {
            dec.framesFor(data, bytes, fec, frames);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "accepted";
    };
    EXPECT_EQ(message(nullptr, 0, false, -1), "frames must be given to conceal a lost packet (packet None or empty)");
    for (int64_t frames : {0, 39, 41, 1960}) {
        EXPECT_EQ(message(nullptr, 0, false, frames),
                  "frames must be a multiple of 40 (2.5 ms at 16000 Hz) from 40 to 1920, got " + std::to_string(frames));
    }
    EXPECT_EQ(message(nullptr, 0, false, 1920), "accepted");
    EXPECT_EQ(message(nullptr, 0, true, 320),
              "fec=True decodes the lost packet from the packet after it: give that packet");
    EXPECT_EQ(message(packet, 3, false, 320), "frames is only for a lost packet (packet None or empty) or fec=True");
    EXPECT_EQ(message(packet, 3, true, 320), "accepted");
    EXPECT_THROW(tavro::PacketDecoder(44100, 1), std::invalid_argument);
    EXPECT_THROW(tavro::PacketDecoder(48000, 3), std::invalid_argument);
    const unsigned char notHead[] = "OpusHeaX\x01\x02";
    EXPECT_THROW(tavro::parseOpusHead(notHead, sizeof notHead), tavro::FormatError);
}

// ---- the encoder -----------------------------------------------------------

std::vector<float> signal(int64_t frames, int channels, int32_t rate) {
    std::vector<float> x(static_cast<std::size_t>(frames * channels));
    uint32_t noise = 12345;
    for (int64_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / rate;
        const bool quiet = (f / (rate / 4)) % 4 == 3;  // 250 ms of silence a second, for DTX
        for (int c = 0; c < channels; ++c) {
            noise = noise * 1664525u + 1013904223u;
            const double n = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.05;
            x[static_cast<std::size_t>(f * channels + c)] =
                quiet ? 0.0f : static_cast<float>(0.3 * std::sin(2 * M_PI * (180 + 70 * c) * t) * (0.6 + 0.4 * std::sin(3 * t)) + n);
        }
    }
    return x;
}

struct EncodeCase {
    int32_t rate;
    int channels;
    std::optional<int64_t> bitrate;
    tavro::Application application;
    double frameDuration;
    tavro::Vbr vbr;
    bool fec;
    int loss;
    bool dtx;
    int complexity;
};

std::string describe(const EncodeCase& c) {
    return std::to_string(c.rate) + " Hz " + std::to_string(c.channels) + " ch, bitrate " +
           (c.bitrate ? std::to_string(*c.bitrate) : "auto") + ", frame " + std::to_string(c.frameDuration) + " ms";
}

class PacketEncoding : public ::testing::TestWithParam<EncodeCase> {};

// Blocks of odd sizes through the core's encoder and flush, against libopus
// fed whole frames with the same settings (the plain encoder for mono and
// stereo, the surround encoder above) and the same padding.
TEST_P(PacketEncoding, MatchesLibopus) {
    const EncodeCase c = GetParam();
    tavro::EncodeOptions o;
    o.rate = c.rate;
    o.channels = c.channels;
    o.bitrate = c.bitrate;
    o.application = c.application;
    o.frameDuration = c.frameDuration;
    o.vbr = c.vbr;
    o.complexity = c.complexity;
    tavro::PacketOptions po;
    po.fec = c.fec;
    po.packetLoss = c.loss;
    po.dtx = c.dtx;
    tavro::PacketEncoder enc(o, po);
    const int64_t total = c.rate * 6 / 5 + 77;
    const std::vector<float> x = signal(total, c.channels, c.rate);
    tavro::PacketList got;
    for (int64_t at = 0, step = 1; at < total; at += step, step = step * 7 % 1013 + 1) {
        tavro::InputBlock b;
        b.data = x.data() + at * c.channels;
        b.frames = std::min(step, total - at);
        b.frameStride = c.channels;
        b.channelStride = 1;
        enc.encode(b, got);
    }
    enc.flush(got);
    tavro::PacketList again;
    enc.flush(again);
    EXPECT_TRUE(again.ends.empty());

    static const int apps[] = {OPUS_APPLICATION_AUDIO, OPUS_APPLICATION_VOIP, OPUS_APPLICATION_RESTRICTED_LOWDELAY};
    int err = 0;
    OpusEncoder* plain = nullptr;
    OpusMSEncoder* ms = nullptr;
    if (c.channels <= 2) {
        plain = opus_encoder_create(c.rate, c.channels, apps[static_cast<int>(c.application)], &err);
    } else {
        int streams = 0;
        int coupled = 0;
        unsigned char mapping[255];
        ms = opus_multistream_surround_encoder_create(c.rate, c.channels, c.channels <= 8 ? 1 : 255, &streams,
                                                      &coupled, mapping, apps[static_cast<int>(c.application)], &err);
    }
    ASSERT_EQ(err, OPUS_OK);
    const auto ctl = [&](int request, opus_int32 value) {
        ASSERT_EQ(plain ? opus_encoder_ctl(plain, request, value) : opus_multistream_encoder_ctl(ms, request, value),
                  OPUS_OK);
    };
    const int frameSize = static_cast<int>(c.rate * c.frameDuration / 1000);
    ctl(OPUS_SET_EXPERT_FRAME_DURATION_REQUEST, tavro::detail::expertFrameDuration(c.frameDuration));
    ctl(OPUS_SET_BITRATE_REQUEST, c.bitrate ? static_cast<opus_int32>(*c.bitrate) : OPUS_AUTO);
    ctl(OPUS_SET_VBR_REQUEST, c.vbr == tavro::Vbr::Off ? 0 : 1);
    ctl(OPUS_SET_VBR_CONSTRAINT_REQUEST, c.vbr == tavro::Vbr::Constrained ? 1 : 0);
    ctl(OPUS_SET_COMPLEXITY_REQUEST, c.complexity);
    ctl(OPUS_SET_INBAND_FEC_REQUEST, c.fec ? 1 : 0);
    ctl(OPUS_SET_PACKET_LOSS_PERC_REQUEST, c.loss);
    ctl(OPUS_SET_DTX_REQUEST, c.dtx ? 1 : 0);
    opus_int32 lookahead = 0;
    if (plain) {
        opus_encoder_ctl(plain, OPUS_GET_LOOKAHEAD(&lookahead));
    } else {
        opus_multistream_encoder_ctl(ms, OPUS_GET_LOOKAHEAD(&lookahead));
    }
    EXPECT_EQ(enc.preSkip(), lookahead);
    std::vector<float> padded = x;
    const int64_t packets = (total + lookahead + frameSize - 1) / frameSize;
    padded.resize(static_cast<std::size_t>(packets * frameSize * c.channels), 0.0f);
    ASSERT_EQ(got.ends.size(), static_cast<std::size_t>(packets)) << describe(c);
    std::vector<unsigned char> out(static_cast<std::size_t>(8000 * c.channels));
    std::size_t start = 0;
    for (int64_t p = 0; p < packets; ++p) {
        const float* pcm = padded.data() + p * frameSize * c.channels;
        const int n = plain ? opus_encode_float(plain, pcm, frameSize, out.data(), static_cast<opus_int32>(out.size()))
                            : opus_multistream_encode_float(ms, pcm, frameSize, out.data(),
                                                            static_cast<opus_int32>(out.size()));
        ASSERT_GT(n, 0);
        const std::size_t end = got.ends[static_cast<std::size_t>(p)];
        ASSERT_EQ(Bytes(got.bytes.begin() + static_cast<std::ptrdiff_t>(start), got.bytes.begin() + static_cast<std::ptrdiff_t>(end)),
                  Bytes(out.begin(), out.begin() + n))
            << describe(c) << ", packet " << p;
        start = end;
    }
    if (plain) {
        opus_encoder_destroy(plain);
    } else {
        opus_multistream_encoder_destroy(ms);
    }
}

using tavro::Application;
using tavro::Vbr;
INSTANTIATE_TEST_SUITE_P(
    Settings, PacketEncoding,
    ::testing::Values(EncodeCase{48000, 1, std::nullopt, Application::Audio, 20, Vbr::Constrained, false, 0, false, 10},
                      EncodeCase{48000, 2, 96000, Application::Audio, 10, Vbr::On, false, 0, false, 10},
                      EncodeCase{16000, 1, 16000, Application::Voip, 20, Vbr::Constrained, true, 20, true, 5},
                      EncodeCase{8000, 2, std::nullopt, Application::Voip, 40, Vbr::Off, true, 10, false, 0},
                      EncodeCase{12000, 1, 12000, Application::LowDelay, 5, Vbr::Constrained, false, 0, true, 10},
                      EncodeCase{24000, 2, 32000, Application::Audio, 60, Vbr::On, true, 5, false, 8},
                      EncodeCase{48000, 1, 24000, Application::Voip, 2.5, Vbr::Constrained, false, 0, false, 10},
                      EncodeCase{48000, 6, std::nullopt, Application::Audio, 20, Vbr::Constrained, false, 0, false, 10},
                      EncodeCase{16000, 10, 160000, Application::Voip, 20, Vbr::On, true, 10, false, 10}));

// The writer at 48 kHz (libopusenc) and the packet encoder, same input and
// settings: their packets decode alike, all but the last (libopusenc
// extrapolates the signal past its end, the packet encoder pads silence).
// At complexity 7 and up libopus runs its tonality analysis on the frames
// it is given, and libopusenc gives it up to its decision delay of frames
// beyond the packet's (a look-ahead the packet encoder cannot have without
// that latency): there the packets differ, so the comparison is at 5.
TEST(PacketEncoder, DecodesAsTheWritersPacketsAt48k) {
    for (int channels : {1, 2, 6}) {
        tavro::EncodeOptions o;
        o.channels = channels;
        if (channels <= 2) {
            o.bitrate = 48000 * channels;  // at OPUS_AUTO the writer's multistream encoder picks its own
        }
        o.serial = 1;
        o.complexity = 5;
        const int64_t total = 48000 * 2 + 500;
        const std::vector<float> x = signal(total, channels, 48000);
        tavro::InputBlock b;
        b.data = x.data();
        b.frames = total;
        b.frameStride = channels;
        tavro::MemorySink sink;
        {
            tavro::OggOpusWriter w(o, sink);
            w.write(b);
            w.close();
        }
        std::vector<Bytes> ogg = oggPackets(std::string(sink.bytes().begin(), sink.bytes().end()));
        ogg.erase(ogg.begin(), ogg.begin() + 2);
        tavro::PacketEncoder enc(o, tavro::PacketOptions{});
        tavro::PacketList ours;
        enc.encode(b, ours);
        enc.flush(ours);
        ASSERT_EQ(ours.ends.size(), ogg.size());
        const OpusHead head = tavro::parseOpusHead(enc.head().data(), enc.head().size());
        tavro::PacketDecoder a(head, 48000);
        tavro::PacketDecoder w(head, 48000);
        std::size_t start = 0;
        for (std::size_t i = 0; i + 1 < ogg.size(); ++i) {
            a.decode(ours.bytes.data() + start, static_cast<int64_t>(ours.ends[i] - start), false, -1);
            w.decode(ogg[i].data(), static_cast<int64_t>(ogg[i].size()), false, -1);
            expectSameBits(frames(a), frames(w), std::to_string(channels) + " ch, packet " + std::to_string(i));
            start = ours.ends[i];
        }
    }
}

TEST(PacketEncoder, RefusesOptionsOutOfRange) {
    const auto message = [](int64_t rate, int64_t loss) -> std::string {
        tavro::EncodeOptions o;
        o.rate = rate;
        tavro::PacketOptions p;
        p.packetLoss = loss;
        try {
            tavro::PacketEncoder enc(o, p);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "accepted";
    };
    EXPECT_EQ(message(44100, 0), "sample_rate must be 8000, 12000, 16000, 24000 or 48000 Hz, got 44100");
    EXPECT_EQ(message(96000, 0), "sample_rate must be 8000, 12000, 16000, 24000 or 48000 Hz, got 96000");
    EXPECT_EQ(message(48000, 101), "packet_loss must be from 0 to 100 (percent), got 101");
    EXPECT_EQ(message(48000, -1), "packet_loss must be from 0 to 100 (percent), got -1");
    EXPECT_EQ(message(8000, 100), "accepted");
}

}  // namespace
