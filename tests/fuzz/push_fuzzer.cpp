// libFuzzer target: a stream fed in pieces (tavro/read/push_reader.hpp)
// gives what the same reader gives over the same bytes read front to back
// (unseekable callbacks): the same frames bit for bit, or the same failure
// with the same message, whatever the pieces; and what a whole read gives
// begins the same (timeline_checks.hpp's rule for unseekable reads). A
// reader dropped part-way stops. Built by tools/dev.py fuzz (clang,
// -fsanitize=fuzzer,address,undefined).
//
// Input: 2 option bytes, then the stream.
//   byte 0: bits 0-1 the rate (48, 16, 8 or 44.1 kHz), bits 2-3 the channel
//           mode (3 = as stored), bits 4-5 the largest piece (1, 17, 600 or
//           9000 bytes), bit 6 dropped after half the pieces, bit 7
//           stream 1 of a multiplexed Ogg file
//   byte 1: the seed of the piece sizes
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tavro/read/push_reader.hpp"
#include "timeline_checks.hpp"

// Appends what push has decoded since the last take, interleaved floats.
static void keep(tavro::PushReader& push, std::vector<float>* out) {
    tavro::PushedFrames got = push.take(tavro::SampleType::Float32, false);
    if (got.frames) {
        const auto* f = static_cast<const float*>(got.frames->target().data);
        out->insert(out->end(), f, f + got.count * push.channels());
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    static const int32_t kRates[] = {48000, 16000, 8000, 44100};
    static const uint32_t kLargest[] = {1, 17, 600, 9000};
    const uint8_t o = data[0];
    const std::vector<unsigned char> stream(data + 2, data + size);
    tavro::ReaderOptions options;
    options.rate = kRates[o & 3];
    options.channels = tavro::channelModeFromInt(((o >> 2) & 3) == 3 ? 0 : (o >> 2) & 3);
    options.stream = (o & 0x80) ? 1 : 0;
    const uint32_t largest = kLargest[(o >> 4) & 3];
    const bool dropped = (o & 0x40) != 0;
    uint32_t seed = data[1] * 2654435761u + 1;
    auto nextPiece = [&] {
        seed = seed * 1664525u + 1013904223u;
        return 1 + (seed >> 8) % largest;
    };

    const timeline::Input in{&stream, options};
    const timeline::Outcome front = timeline::attempt([&](timeline::Outcome& out) {
        timeline::Bytes b{stream.data(), stream.size(), 0};
        tavro::OpenedReader r = timeline::open(in, timeline::Kind::Unseekable, &b);
        timeline::readOn(*r.reader, -1, &out.frames);
    });
    const bool capped = front.frames.size() >= static_cast<std::size_t>(timeline::kMaxFrames);
    if (capped) {
        return 0;  // concealment made it long: not worth feeding
    }

    timeline::Outcome fed;
    {
        tavro::PushReader push("fuzz", options);
        std::size_t at = 0;
        const std::size_t half = stream.size() / 2;
        fed = timeline::attempt([&](timeline::Outcome& out) {
            while (at < stream.size()) {
                const std::size_t n = std::min<std::size_t>(nextPiece(), stream.size() - at);
                push.feed(stream.data() + at, n);
                at += n;
                keep(push, &out.frames);
                if (dropped && at >= half) {
                    return;  // the reader is destroyed mid-stream
                }
            }
            push.finish();
            keep(push, &out.frames);
        });
    }
    if (dropped && !fed.failed) {
        // A failure further on ends the front-to-back read a read's block
        // early: one of the two begins the other.
        if (!timeline::sameBits(front.frames, 0, fed.frames) && !timeline::sameBits(fed.frames, 0, front.frames)) {
            timeline::broken("fed part-way and read front to back", front, fed);
        }
        return 0;
    }
    if (fed.failed != front.failed || fed.what != front.what || fed.frames != front.frames) {
        // A failure part-way drops the frames before it in both.
        if (!(fed.failed && front.failed && fed.what == front.what)) {
            timeline::broken("fed in pieces and read front to back", front, fed);
        }
    }
    return 0;
}
