// What of a libopus decoder's state a split read may leave out when it proves
// two decoders alike (read/split.hpp), and when it may not.
//
// Two decoders with byte-equal states decode every later packet alike. On
// SILK and hybrid speech a decoder started in mid-stream never meets the true
// chain's bytes, for state that only concealment reads. With those fields
// masked, equal states still give equal frames for every packet decoded
// normally; concealment (a missing packet, a packet of at most one byte, a
// frame of at most one byte, a switch between CELT-only and SILK or hybrid,
// where libopus runs a nested 5 ms concealment unless the encoder sent
// redundancy) reads them, so a masked proof holds only up to the first such
// packet, a "trigger" (LinkDecoder counts them from the TOC alone).
//
// The masked fields, with libopus 1.5.2's reason for each (its source: the
// Debian package the build pins, tools/build.toml):
//
// - SILK sCNG, each channel (silk/CNG.c): silk_CNG updates it on every frame
//   from the decoded parameters and its own smoothed values, and generates
//   noise from it only when lossCnt is non-zero; on a decoded frame lossCnt
//   is zeroed before silk_CNG runs, so that call only writes sCNG.
// - SILK sPLC's pitchL_Q8, LTPCoef_Q14, prevLPC_Q12, prevLTP_scale_Q14,
//   prevGain_Q16 (silk/PLC.c, silk_PLC_update): copies of the last good
//   frame's parameters, rewritten on every decoded frame, read only by
//   silk_PLC_conceal.
// - SILK sPLC's last_frame_lost, conc_energy, conc_energy_shift, rand_seed,
//   randScale_Q14: set by concealment; silk_PLC_glue_frames reads
//   conc_energy on a decoded frame only when last_frame_lost says the frame
//   before was concealed, which a trigger shortly before the proof rules out
//   (split.hpp's guard).
// - CELT last_pitch_index and lpc (celt/celt_decoder.c, celt_decode_lost):
//   computed and read by concealment only.
// - CELT backgroundLogE: updated on every decoded frame from itself and the
//   band energies, read by concealment only.
// - While the last packet was CELT-only: the SILK decoder and the
//   OpusDecoder's DecControl (what it passes SILK). CELT-only packets
//   neither read nor write them, and the packet that leaves CELT-only is a
//   trigger.
// - While the last packet was SILK-only (OpusDecoder.prev_mode): the CELT
//   half from rng on and OpusDecoder.rangeFinal. libopus resets the CELT
//   decoder from rng on (OPUS_RESET_STATE) before it decodes CELT again at a
//   hybrid or CELT packet after a SILK one, unless the SILK packet ended in
//   redundancy, which is itself decoded after such a reset; a CELT-to-SILK
//   redundancy frame decoded after SILK is not used. rangeFinal is never read
//   by decoding (OPUS_GET_FINAL_RANGE only).
//
// The offsets come from the libopus tree the build linked
// (tavro_opus_layout.h, written by tools/devtool/opus.py from
// tools/opus_layout_probe.c), and opusLayoutProblem checks them against the
// library at run time. Without that header (a build against the system's
// libopus), or when the check fails, there is no mask: seams are proven by
// byte equality alone. A multistream decoder holds one OpusDecoder a
// stream: each is masked at its place, and a packet triggers when any
// stream's does.
#ifndef TAVRO_DECODE_OPUS_STATE_HPP
#define TAVRO_DECODE_OPUS_STATE_HPP

#include <opus.h>
#include <opus_multistream.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#if defined(TAVRO_OPUS_LAYOUT)
#include "tavro_opus_layout.h"
#endif

namespace tavro {

// Byte range [begin, end) of a decoder state.
struct StateRange {
    uint32_t begin;
    uint32_t end;
};

// What a masked comparison of two states of one decoder layout leaves out:
// `always` in any case, a Dormant's ranges when the int at its prevMode (an
// OpusDecoder's prev_mode: one for each stream of a multistream decoder) is
// its mode in both states.
struct StateMask {
    struct Dormant {
        uint32_t prevMode;
        int mode;
        std::vector<StateRange> ranges;
    };
    std::vector<StateRange> always;
    std::vector<Dormant> dormant;
};

enum class StateMatch {
    Differ,
    Masked,  // equal outside the mask
    Exact,   // byte-equal
};

namespace detail {

inline int32_t readInt(const unsigned char* p) noexcept {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline bool rangesEqual(const unsigned char* a, const unsigned char* b, std::size_t n,
                        std::vector<StateRange>& skip) noexcept {
    std::sort(skip.begin(), skip.end(), [](const StateRange& x, const StateRange& y) { return x.begin < y.begin; });
    std::size_t at = 0;
    for (const StateRange& r : skip) {
        const std::size_t lo = std::min<std::size_t>(r.begin, n);
        if (lo > at && std::memcmp(a + at, b + at, lo - at) != 0) {
            return false;
        }
        at = std::max<std::size_t>(at, std::min<std::size_t>(r.end, n));
    }
    return at >= n || std::memcmp(a + at, b + at, n - at) == 0;
}

}  // namespace detail

// Compares two states of n bytes each, whose decoder block starts at byte
// `base` (the bytes before it, a reader's key, are compared whole). mask may
// be null: byte equality alone. Throws std::bad_alloc only.
inline StateMatch compareStates(const unsigned char* a, const unsigned char* b, std::size_t n, const StateMask* mask,
                                std::size_t base) {
    if (std::memcmp(a, b, n) == 0) {
        return StateMatch::Exact;
    }
    if (mask == nullptr) {
        return StateMatch::Differ;
    }
    std::vector<StateRange> skip;
    const auto shift = [base](const StateRange& r) {
        return StateRange{static_cast<uint32_t>(r.begin + base), static_cast<uint32_t>(r.end + base)};
    };
    for (const StateRange& r : mask->always) {
        skip.push_back(shift(r));
    }
    for (const StateMask::Dormant& d : mask->dormant) {
        if (n < base + d.prevMode + 4) {
            return StateMatch::Differ;
        }
        const int32_t prev = detail::readInt(a + base + d.prevMode);
        if (prev == d.mode && prev == detail::readInt(b + base + d.prevMode)) {
            for (const StateRange& r : d.ranges) {
                skip.push_back(shift(r));
            }
        }
    }
    return detail::rangesEqual(a, b, n, skip) ? StateMatch::Masked : StateMatch::Differ;
}

#if defined(TAVRO_OPUS_LAYOUT)
namespace detail {

inline uint32_t alignUp(uint32_t v) noexcept {
    return (v + TAVRO_OPUS_OPUS_ALIGN - 1) / TAVRO_OPUS_OPUS_ALIGN * TAVRO_OPUS_OPUS_ALIGN;
}

// The CELT decoder's parts of an OpusDecoder block of `channels` (read from
// a live decoder): false when they do not add up to the library's sizes.
struct CeltParts {
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t lpc = 0;             // from the CELT decoder's start
    uint32_t backgroundLogE = 0;  // from the CELT decoder's start
    uint32_t bands = 0;           // 2 x nbEBands values
};

inline bool celtParts(const unsigned char* dec, int channels, CeltParts* out) noexcept {
    const int32_t celt = readInt(dec + TAVRO_OPUS_OPUS_CELT_OFFSET);
    const int32_t silk = readInt(dec + TAVRO_OPUS_OPUS_SILK_OFFSET);
    const int total = opus_decoder_get_size(channels);
    if (silk != static_cast<int32_t>(alignUp(TAVRO_OPUS_OPUS_SIZEOF)) ||
        celt != static_cast<int32_t>(alignUp(TAVRO_OPUS_OPUS_SIZEOF) + alignUp(TAVRO_OPUS_SILK_SIZEOF)) ||
        total <= celt + TAVRO_OPUS_CELT_SIZEOF) {
        return false;
    }
    const unsigned char* c = dec + celt;
    const int32_t overlap = readInt(c + TAVRO_OPUS_CELT_OVERLAP);
    if (readInt(c + TAVRO_OPUS_CELT_CHANNELS) != channels || overlap <= 0 || overlap > 1024) {
        return false;
    }
    const unsigned char* mode = nullptr;
    std::memcpy(&mode, c + TAVRO_OPUS_CELT_MODE, sizeof mode);
    if (mode == nullptr) {
        return false;
    }
    const int32_t nb = readInt(mode + TAVRO_OPUS_CELT_MODE_NBEBANDS);
    const uint32_t lpc = TAVRO_OPUS_CELT_DECODE_MEM +
                         static_cast<uint32_t>(channels * (TAVRO_OPUS_CELT_DECODE_BUFFER + overlap)) * TAVRO_OPUS_CELT_SIG_SIZE;
    const uint32_t tail = TAVRO_OPUS_CELT_SIZEOF - TAVRO_OPUS_CELT_DECODE_MEM - TAVRO_OPUS_CELT_SIG_SIZE;
    const uint32_t expect = lpc + static_cast<uint32_t>(channels * TAVRO_OPUS_CELT_LPC_ORDER + 8 * nb) * TAVRO_OPUS_CELT_VAL16_SIZE + tail;
    if (nb <= 0 || nb > 64 || static_cast<uint32_t>(total - celt) != expect) {
        return false;
    }
    out->offset = static_cast<uint32_t>(celt);
    out->size = static_cast<uint32_t>(total - celt);
    out->lpc = lpc;
    out->bands = static_cast<uint32_t>(2 * nb);
    out->backgroundLogE = lpc + static_cast<uint32_t>(channels * TAVRO_OPUS_CELT_LPC_ORDER + 6 * nb) * TAVRO_OPUS_CELT_VAL16_SIZE;
    return true;
}

// The SILK channel state k of an OpusDecoder block.
inline uint32_t silkChannel(int k) noexcept {
    return alignUp(TAVRO_OPUS_OPUS_SIZEOF) + TAVRO_OPUS_SILK_CHANNEL_STATE + static_cast<uint32_t>(k) * TAVRO_OPUS_SILK_STATE_SIZEOF;
}

inline std::string checkLayout() {
    const char* version = opus_get_version_string();
    if (std::strcmp(version, TAVRO_OPUS_LAYOUT_VERSION) != 0) {
        return std::string("the libopus linked (") + version + ") is not the one whose layout was read (" +
               TAVRO_OPUS_LAYOUT_VERSION + ")";
    }
    for (int channels = 1; channels <= 2; ++channels) {
        std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> dec(opus_decoder_create(48000, channels, nullptr),
                                                                 opus_decoder_destroy);
        if (!dec) {
            return "libopus could not make a decoder";
        }
        const auto* d = reinterpret_cast<const unsigned char*>(dec.get());
        CeltParts parts;
        if (readInt(d + TAVRO_OPUS_OPUS_CHANNELS) != channels || !celtParts(d, channels, &parts)) {
            return "the decoder's offsets and sizes do not match the layout read at build time";
        }
        for (int k = 0; k < TAVRO_OPUS_SILK_CHANNELS; ++k) {
            const unsigned char* s = d + silkChannel(k);
            if (readInt(s + TAVRO_OPUS_SILK_CNG + TAVRO_OPUS_SILK_CNG_RAND_SEED) != 3176576 ||
                readInt(s + TAVRO_OPUS_SILK_PLC + TAVRO_OPUS_SILK_PLC_PREVGAIN) != 65536 ||
                readInt(s + TAVRO_OPUS_SILK_PLC + TAVRO_OPUS_SILK_PLC_PREVGAIN + 4) != 65536) {
                return "the SILK state after init does not hold its known values where the layout puts them";
            }
        }
    }
    return std::string();
}

}  // namespace detail
#endif

// Why seams are proven by byte equality alone, or empty when the masked
// comparison is in use: the layout read at build time matches the library
// linked (checked once, on first use). Throws std::bad_alloc only.
inline const std::string& opusLayoutProblem() {
#if defined(TAVRO_OPUS_LAYOUT)
    static const std::string problem = detail::checkLayout();
#else
    static const std::string problem = "built against the system's libopus, whose decoder layout is not known";
#endif
    return problem;
}

namespace detail {
inline std::shared_ptr<const StateMask> buildPlainStateMask(const unsigned char* dec, int channels) {
#if defined(TAVRO_OPUS_LAYOUT)
    detail::CeltParts celt;
    if (!opusLayoutProblem().empty() || dec == nullptr || !detail::celtParts(dec, channels, &celt)) {
        return nullptr;
    }
    auto m = std::make_shared<StateMask>();
    for (int k = 0; k < TAVRO_OPUS_SILK_CHANNELS; ++k) {
        const uint32_t s = detail::silkChannel(k);
        m->always.push_back({s + TAVRO_OPUS_SILK_CNG, s + TAVRO_OPUS_SILK_CNG + TAVRO_OPUS_SILK_CNG_SIZEOF});
        const uint32_t p = s + TAVRO_OPUS_SILK_PLC;
        const uint32_t fields[][2] = {
            {TAVRO_OPUS_SILK_PLC_PITCHL, TAVRO_OPUS_SILK_PLC_PITCHL_SIZE},
            {TAVRO_OPUS_SILK_PLC_LTPCOEF, TAVRO_OPUS_SILK_PLC_LTPCOEF_SIZE},
            {TAVRO_OPUS_SILK_PLC_PREVLPC, TAVRO_OPUS_SILK_PLC_PREVLPC_SIZE},
            {TAVRO_OPUS_SILK_PLC_LAST_LOST, TAVRO_OPUS_SILK_PLC_LAST_LOST_SIZE},
            {TAVRO_OPUS_SILK_PLC_RAND_SEED, TAVRO_OPUS_SILK_PLC_RAND_SEED_SIZE},
            {TAVRO_OPUS_SILK_PLC_RANDSCALE, TAVRO_OPUS_SILK_PLC_RANDSCALE_SIZE},
            {TAVRO_OPUS_SILK_PLC_CONC_ENERGY, TAVRO_OPUS_SILK_PLC_CONC_ENERGY_SIZE},
            {TAVRO_OPUS_SILK_PLC_CONC_SHIFT, TAVRO_OPUS_SILK_PLC_CONC_SHIFT_SIZE},
            {TAVRO_OPUS_SILK_PLC_LTP_SCALE, TAVRO_OPUS_SILK_PLC_LTP_SCALE_SIZE},
            {TAVRO_OPUS_SILK_PLC_PREVGAIN, TAVRO_OPUS_SILK_PLC_PREVGAIN_SIZE},
        };
        for (const auto& f : fields) {
            m->always.push_back({p + f[0], p + f[0] + f[1]});
        }
    }
    const uint32_t c = celt.offset;
    m->always.push_back({c + TAVRO_OPUS_CELT_LAST_PITCH, c + TAVRO_OPUS_CELT_LAST_PITCH + TAVRO_OPUS_CELT_LAST_PITCH_SIZE});
    m->always.push_back({c + celt.lpc, c + celt.lpc + static_cast<uint32_t>(channels * TAVRO_OPUS_CELT_LPC_ORDER) *
                                                         TAVRO_OPUS_CELT_VAL16_SIZE});
    m->always.push_back({c + celt.backgroundLogE, c + celt.backgroundLogE + celt.bands * TAVRO_OPUS_CELT_VAL16_SIZE});
    const uint32_t silk = detail::alignUp(TAVRO_OPUS_OPUS_SIZEOF);
    m->dormant.push_back({TAVRO_OPUS_OPUS_PREV_MODE, TAVRO_OPUS_MODE_SILK_ONLY,
                          {{c + TAVRO_OPUS_CELT_RNG, c + celt.size},
                           {TAVRO_OPUS_OPUS_RANGE_FINAL, TAVRO_OPUS_OPUS_RANGE_FINAL + 4}}});
    m->dormant.push_back({TAVRO_OPUS_OPUS_PREV_MODE, TAVRO_OPUS_MODE_CELT_ONLY,
                          {{silk, silk + TAVRO_OPUS_SILK_SIZEOF},
                           {TAVRO_OPUS_OPUS_DECCONTROL, TAVRO_OPUS_OPUS_DECCONTROL + TAVRO_OPUS_OPUS_DECCONTROL_SIZE}}});
    return m;
#else
    (void)dec;
    (void)channels;
    return nullptr;
#endif
}
}  // namespace detail

// The mask of a plain OpusDecoder of `channels` (1 or 2) whose block is dec
// (every such decoder has the same), or null where there is none (see
// opusLayoutProblem). Throws std::bad_alloc only.
inline std::shared_ptr<const StateMask> plainStateMask(const unsigned char* dec, int channels) {
    if (channels == 1) {
        static const std::shared_ptr<const StateMask> mono = detail::buildPlainStateMask(dec, 1);
        return mono;
    }
    if (channels == 2) {
        static const std::shared_ptr<const StateMask> stereo = detail::buildPlainStateMask(dec, 2);
        return stereo;
    }
    return nullptr;
}

// Whether decoding this packet (data null: concealment) on a plain decoder
// whose block is dec may read masked state: concealment, a packet or frame
// of at most one byte, a packet that cannot be parsed, or one whose
// CELT-only-ness differs from the last packet's (libopus's prev_mode; none
// after a reset). Only where plainStateMask gives a mask.
inline bool readsMaskedState(const unsigned char* dec, const unsigned char* data, int32_t bytes) noexcept {
#if defined(TAVRO_OPUS_LAYOUT)
    if (data == nullptr || bytes <= 1) {
        return true;
    }
    const int32_t prev = detail::readInt(dec + TAVRO_OPUS_OPUS_PREV_MODE);
    const bool celtOnly = (data[0] & 0x80) != 0;
    if (prev != 0 && (prev == TAVRO_OPUS_MODE_CELT_ONLY) != celtOnly) {
        return true;
    }
    if ((data[0] & 3) == 0) {
        return bytes <= 2;
    }
    opus_int16 sizes[48];
    const int n = opus_packet_parse(data, bytes, nullptr, nullptr, sizes, nullptr);
    if (n <= 0) {
        return true;
    }
    for (int i = 0; i < n; ++i) {
        if (sizes[i] <= 1) {
            return true;
        }
    }
    return false;
#else
    (void)dec;
    (void)data;
    (void)bytes;
    return false;
#endif
}

#if defined(TAVRO_OPUS_LAYOUT)
// libopus's own packet parser, which also reads the self-delimited framing
// of a multistream packet's first streams (src/opus_private.h; linked
// statically from the pinned tree, whose version opusLayoutProblem checks).
extern "C" int opus_packet_parse_impl(const unsigned char* data, opus_int32 len, int self_delimited,
                                      unsigned char* out_toc, const unsigned char* frames[48], opus_int16 size[48],
                                      int* payload_offset, opus_int32* packet_offset, const unsigned char** padding,
                                      opus_int32* padding_len);
#endif

namespace detail {

// Where stream i of a multistream decoder block starts (libopus lays the
// coupled streams' OpusDecoders first, each rounded up by align()).
inline uint32_t msStreamOffset(int streams, int coupled, int i) noexcept {
#if defined(TAVRO_OPUS_LAYOUT)
    const uint32_t two = alignUp(static_cast<uint32_t>(opus_decoder_get_size(2)));
    const uint32_t one = alignUp(static_cast<uint32_t>(opus_decoder_get_size(1)));
    const uint32_t head = static_cast<uint32_t>(opus_multistream_decoder_get_size(streams, coupled)) -
                          static_cast<uint32_t>(coupled) * two - static_cast<uint32_t>(streams - coupled) * one;
    return i < coupled ? head + static_cast<uint32_t>(i) * two
                       : head + static_cast<uint32_t>(coupled) * two + static_cast<uint32_t>(i - coupled) * one;
#else
    (void)streams;
    (void)coupled;
    (void)i;
    return 0;
#endif
}

}  // namespace detail

// The mask of a multistream decoder of this many streams whose block is ms:
// each stream's OpusDecoder masked as a plain one, at its place. One for
// each layout, kept for the process. Null where there is none. Throws
// std::bad_alloc only.
inline std::shared_ptr<const StateMask> multistreamStateMask(const unsigned char* ms, int streams, int coupled) {
#if defined(TAVRO_OPUS_LAYOUT)
    if (!opusLayoutProblem().empty() || ms == nullptr || streams < 1 || coupled < 0 || coupled > streams) {
        return nullptr;
    }
    static std::mutex lock;
    static std::vector<std::pair<int, std::shared_ptr<const StateMask>>> made;
    const int key = streams * 256 + coupled;
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& m : made) {
        if (m.first == key) {
            return m.second;
        }
    }
    auto m = std::make_shared<StateMask>();
    for (int i = 0; i < streams; ++i) {
        const uint32_t at = detail::msStreamOffset(streams, coupled, i);
        const int ch = i < coupled ? 2 : 1;
        if (detail::readInt(ms + at + TAVRO_OPUS_OPUS_CHANNELS) != ch) {
            return nullptr;
        }
        const std::shared_ptr<const StateMask> plain = plainStateMask(ms + at, ch);
        if (!plain) {
            return nullptr;
        }
        for (const StateRange& r : plain->always) {
            m->always.push_back({r.begin + at, r.end + at});
        }
        for (const StateMask::Dormant& d : plain->dormant) {
            StateMask::Dormant moved{d.prevMode + at, d.mode, {}};
            for (const StateRange& r : d.ranges) {
                moved.ranges.push_back({r.begin + at, r.end + at});
            }
            m->dormant.push_back(std::move(moved));
        }
    }
    made.emplace_back(key, m);
    return m;
#else
    (void)ms;
    (void)streams;
    (void)coupled;
    return nullptr;
#endif
}

// readsMaskedState for a multistream decoder block ms: true when the packet
// of any stream would (each stream's packet found as libopus finds it, the
// first ones self-delimited), or when the packet does not parse.
inline bool multistreamReadsMaskedState(const unsigned char* ms, int streams, int coupled, const unsigned char* data,
                                        int32_t bytes) noexcept {
#if defined(TAVRO_OPUS_LAYOUT)
    if (data == nullptr || bytes <= 1) {
        return true;
    }
    for (int s = 0; s < streams; ++s) {
        const unsigned char* dec = ms + detail::msStreamOffset(streams, coupled, s);
        unsigned char toc = 0;
        opus_int16 sizes[48];
        opus_int32 used = 0;
        if (bytes <= 0) {
            return true;
        }
        const int n = opus_packet_parse_impl(data, bytes, s != streams - 1, &toc, nullptr, sizes, nullptr, &used,
                                             nullptr, nullptr);
        if (n <= 0 || used <= 0 || used > bytes) {
            return true;
        }
        for (int i = 0; i < n; ++i) {
            if (sizes[i] <= 1) {
                return true;
            }
        }
        const int32_t prev = detail::readInt(dec + TAVRO_OPUS_OPUS_PREV_MODE);
        if (prev != 0 && (prev == TAVRO_OPUS_MODE_CELT_ONLY) != ((toc & 0x80) != 0)) {
            return true;
        }
        data += used;
        bytes -= used;
    }
    return false;
#else
    (void)ms;
    (void)streams;
    (void)coupled;
    (void)data;
    (void)bytes;
    return false;
#endif
}

}  // namespace tavro

#endif  // TAVRO_DECODE_OPUS_STATE_HPP
