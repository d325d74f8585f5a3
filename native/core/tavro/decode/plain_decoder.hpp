// One Opus decoder for one link: libopus's plain OpusDecoder where the link
// is mapping family 0 (one stream, mono or stereo), its multistream decoder
// otherwise; and the hook that puts the plain decoder under opusfile.
//
// Why the plain decoder: Debian's libopus runs `cpuid` several times in every
// opus_multistream_decode call, and on a virtual machine each one traps to the
// hypervisor. For a single stream the plain decoder gives the same floats
// (the multistream decoder runs the very same decoder and copies the
// channels out) without that cost.
#ifndef TAVRO_DECODE_PLAIN_DECODER_HPP
#define TAVRO_DECODE_PLAIN_DECODER_HPP

#include <opus.h>
#include <opus_multistream.h>
#include <opusfile.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tavro/decode/opus_state.hpp"
#include "tavro/limits.hpp"

namespace tavro {

// The header of a one-stream link of channels channels (1 or 2), mapping
// family 0. Throws nothing.
inline OpusHead plainHead(int channels) noexcept {
    OpusHead head{};
    head.version = 1;
    head.mapping_family = 0;
    head.channel_count = channels;
    head.stream_count = 1;
    head.coupled_count = channels - 1;
    head.mapping[0] = 0;
    head.mapping[1] = 1;
    return head;
}

// Owns either decoder; every way out destroys it.
class LinkDecoder {
public:
    LinkDecoder() = default;
    LinkDecoder(const LinkDecoder&) = delete;
    LinkDecoder& operator=(const LinkDecoder&) = delete;
    ~LinkDecoder() { clear(); }

    // Makes the decoder ready for a link with this header at rate (8000,
    // 12000, 16000, 24000 or 48000) and sets its gain (Q7.8 dB). A decoder
    // already made for the same layout and rate is reset instead of made
    // anew, as opusfile does.
    // Returns 0, or OP_EFAULT when libopus refused the layout or ran out of
    // memory (the decoder is then empty).
    int prepare(const OpusHead& head, int32_t rate, int gainQ8) {
        const bool plain = head.mapping_family == 0 && head.stream_count == 1 && head.channel_count <= 2;
        if (ready() && plain == plain_ && rate == rate_ && head.channel_count == channels_ &&
            head.stream_count == streams_ && head.coupled_count == coupled_ &&
            std::memcmp(mapping_, head.mapping, static_cast<std::size_t>(head.channel_count)) == 0) {
            reset();
        } else {
            clear();
            int err = OPUS_OK;
            if (plain) {
                dec_ = opus_decoder_create(rate, head.channel_count, &err);
            } else {
                // Made in cleared memory: opus_multistream_decoder_create
                // leaves the mapping's unused entries as malloc left them,
                // so two decoders of one layout would never be byte-equal.
                const int size = opus_multistream_decoder_get_size(head.stream_count, head.coupled_count);
                ms_ = size > 0 ? static_cast<OpusMSDecoder*>(std::calloc(1, static_cast<std::size_t>(size))) : nullptr;
                if (ms_ != nullptr) {
                    err = opus_multistream_decoder_init(ms_, rate, head.channel_count, head.stream_count,
                                                        head.coupled_count, head.mapping);
                }
            }
            if (!ready() || err != OPUS_OK) {
                clear();
                return OP_EFAULT;
            }
            plain_ = plain;
            mask_ = plain ? plainStateMask(reinterpret_cast<const unsigned char*>(dec_), head.channel_count)
                          : multistreamStateMask(reinterpret_cast<const unsigned char*>(ms_), head.stream_count,
                                                 head.coupled_count);
            rate_ = rate;
            channels_ = head.channel_count;
            streams_ = head.stream_count;
            coupled_ = head.coupled_count;
            std::memcpy(mapping_, head.mapping, static_cast<std::size_t>(head.channel_count));
        }
        setGain(gainQ8);
        return 0;
    }

    bool ready() const noexcept { return dec_ != nullptr || ms_ != nullptr; }
    int channels() const noexcept { return channels_; }

    // The decoder's whole state: libopus keeps either decoder in one flat
    // block (opus_decoder_get_size / opus_multistream_decoder_get_size bytes)
    // that creation clears and that holds no pointer but to libopus's
    // constant tables, so its next outputs are a function of these bytes and
    // the packets it is fed. Equal bytes of two decoders made alike (this
    // class, the same build) therefore decode every later packet alike. Null
    // and 0 when not ready. Borrowed until the next call.
    const unsigned char* state() const noexcept {
        return dec_ != nullptr ? reinterpret_cast<const unsigned char*>(dec_)
                               : reinterpret_cast<const unsigned char*>(ms_);
    }
    std::size_t stateSize() const noexcept {
        if (dec_ != nullptr) {
            return static_cast<std::size_t>(opus_decoder_get_size(channels_));
        }
        if (ms_ != nullptr) {
            return static_cast<std::size_t>(opus_multistream_decoder_get_size(streams_, coupled_));
        }
        return 0;
    }

    // What a masked comparison of two states() may leave out
    // (decode/opus_state.hpp), null where states must be byte-equal (no
    // known layout). Kept for the process.
    const std::shared_ptr<const StateMask>& mask() const noexcept { return mask_; }

    // Packets decoded so far (on any layout) that may have read the masked
    // state: concealment calls, short packets and frames, mode switches
    // (readsMaskedState). Counted only where mask() is set.
    uint64_t triggers() const noexcept { return triggers_; }

    void reset() noexcept {
        if (dec_ != nullptr) {
            opus_decoder_ctl(dec_, OPUS_RESET_STATE);
        } else if (ms_ != nullptr) {
            opus_multistream_decoder_ctl(ms_, OPUS_RESET_STATE);
        }
    }

    // libopus's final range coder state of the last decode (the streams'
    // XORed for a multistream decoder), for checking a decode against an
    // encoder's; 0 when not ready.
    uint32_t finalRange() noexcept {
        opus_uint32 range = 0;
        if (dec_ != nullptr) {
            opus_decoder_ctl(dec_, OPUS_GET_FINAL_RANGE(&range));
        } else if (ms_ != nullptr) {
            opus_multistream_decoder_ctl(ms_, OPUS_GET_FINAL_RANGE(&range));
        }
        return range;
    }

    void setGain(int gainQ8) noexcept {
        gain_ = gainQ8;
        if (dec_ != nullptr) {
            opus_decoder_ctl(dec_, OPUS_SET_GAIN(gainQ8));
        } else if (ms_ != nullptr) {
            opus_multistream_decoder_ctl(ms_, OPUS_SET_GAIN(gainQ8));
        }
    }
    int gain() const noexcept { return gain_; }

    // Puts back a state copied by state() from a decoder of the same layout
    // and rate. Returns false (and changes nothing) when size is not
    // stateSize() or the decoder is empty.
    bool loadState(const void* data, std::size_t size) noexcept {
        const std::size_t own = stateSize();
        if (own == 0 || size != own) {
            return false;
        }
        std::memcpy(dec_ != nullptr ? static_cast<void*>(dec_) : static_cast<void*>(ms_), data, size);
        return true;
    }

    // Decodes one packet into pcm (room for maxFrames frames, channels()
    // interleaved); data null or bytes 0 conceals maxFrames frames, and fec
    // decodes the in-band FEC data of the packet (the maxFrames frames
    // before it), as libopus's decode_fec. Returns the frames decoded or a
    // negative libopus code.
    int decode(const unsigned char* data, int32_t bytes, float* pcm, int maxFrames, bool fec = false) noexcept {
        if (dec_ != nullptr) {
            if (mask_ && (fec || readsMaskedState(reinterpret_cast<const unsigned char*>(dec_), data, bytes))) {
                ++triggers_;
            }
            return opus_decode_float(dec_, data, bytes, pcm, maxFrames, fec ? 1 : 0);
        }
        if (ms_ != nullptr) {
            if (mask_ && (fec || multistreamReadsMaskedState(reinterpret_cast<const unsigned char*>(ms_), streams_,
                                                             coupled_, data, bytes))) {
                ++triggers_;
            }
            return opus_multistream_decode_float(ms_, data, bytes, pcm, maxFrames, fec ? 1 : 0);
        }
        return OPUS_INVALID_STATE;
    }

private:
    void clear() noexcept {
        if (dec_ != nullptr) {
            opus_decoder_destroy(dec_);
            dec_ = nullptr;
        }
        if (ms_ != nullptr) {
            std::free(ms_);  // calloc'd by prepare (a multistream decoder holds nothing else)
            ms_ = nullptr;
        }
        mask_.reset();
    }

    OpusDecoder* dec_ = nullptr;
    std::shared_ptr<const StateMask> mask_;
    uint64_t triggers_ = 0;
    OpusMSDecoder* ms_ = nullptr;
    bool plain_ = false;
    int32_t rate_ = 0;
    int channels_ = 0;
    int streams_ = 0;
    int coupled_ = 0;
    int gain_ = 0;
    unsigned char mapping_[255] = {};
};

// The plain decoder under opusfile, through op_set_decode_callback: family-0
// links are decoded by a LinkDecoder of our own at 48 kHz, every other link
// by opusfile's multistream decoder as before.
//
// The plain decoder must be reset exactly when opusfile resets its own (at
// the start of a link and when a seek lands, but not at a hole, where opusfile
// decodes straight on). opusfile's decoder never decodes here, so the hook
// marks it: one packet-loss concealment call leaves it a last packet duration
// of 2.5 ms, which OPUS_RESET_STATE (or a new decoder) puts back to 0. A 0 seen
// before a packet means opusfile started afresh, and so does the hook. The
// gain opusfile set on its decoder is copied too.
//
// Every opus_multistream_decoder_ctl call sizes the decoder's streams, which
// in Debian's libopus runs cpuid twice, so the mark is looked at only where
// opusfile can have reset: before the first packet of each page it fetched
// (opusfile hands out packets from its own array, one after the other, and
// starts again at its first entry with every page) and after the owner said
// resync(). opusfile also resets when a seek lands, and a seek may leave it
// on the packet after the last one decoded: call resync() after every
// op_pcm_seek or op_raw_seek (failed ones too) and every op_set_gain_offset.
//
// Install with install(of) on an opened handle; the hook must outlive the
// handle's reads (own both in one object, the hook declared first).
class PlainDecodeHook {
public:
    void install(OggOpusFile* of) noexcept {
        attach(of);
        op_set_decode_callback(of, &PlainDecodeHook::call, this);
    }

    // Packets the plain decoder has decoded so far.
    int64_t packets() const noexcept { return packets_; }

    // The next packet looks at opusfile's decoder again (see above).
    void resync() noexcept { lastOp_ = nullptr; }

    // The plain decoder, and whether it decoded the last packet (false after
    // a packet opusfile decoded itself, or before any).
    const LinkDecoder& decoder() const noexcept { return dec_; }
    bool decodedLast() const noexcept { return lastLink_ >= 0 && lastOp_ != nullptr; }

    // The decode callback's work, for an owner that installs a callback of
    // its own and hands the packets on: returns what the callback returns.
    int decode(OpusMSDecoder* od, void* pcm, const ogg_packet* op, int nsamples, int nchannels, int format,
               int li) {
        const ogg_packet* const prev = lastOp_;
        lastOp_ = op;
        const OpusHead* h = op_head(of_, li);
        if (format != OP_DEC_FORMAT_FLOAT || h == nullptr || h->mapping_family != 0 || h->stream_count != 1 ||
            h->channel_count != nchannels || nchannels > 2) {
            lastLink_ = -1;
            return OP_DEC_USE_DEFAULT;
        }
        if (prev == nullptr || op != prev + 1 || li != lastLink_ || !dec_.ready()) {
            return decodeAfterCheck(od, pcm, op, nsamples, nchannels, li);
        }
        ++packets_;
        return finish(dec_.decode(op->packet, static_cast<int32_t>(op->bytes), static_cast<float*>(pcm), nsamples),
                      nsamples);
    }

    // For a caller that installs the hook in its own callback: sets the
    // handle whose link headers decide which links are decoded here.
    void attach(OggOpusFile* of) noexcept {
        of_ = of;
        lastOp_ = nullptr;
    }

private:
    static int call(void* ctx, OpusMSDecoder* od, void* pcm, const ogg_packet* op, int nsamples, int nchannels,
                    int format, int li) {
        return static_cast<PlainDecodeHook*>(ctx)->decode(od, pcm, op, nsamples, nchannels, format, li);
    }

    static int finish(int ret, int nsamples) noexcept {
        if (ret < 0) {
            return ret;
        }
        return ret == nsamples ? 0 : OP_EBADPACKET;
    }

    int decodeAfterCheck(OpusMSDecoder* od, void* pcm, const ogg_packet* op, int nsamples, int nchannels, int li) {
        opus_int32 gain = 0;
        opus_int32 last = 0;
        opus_multistream_decoder_ctl(od, OPUS_GET_GAIN(&gain));
        opus_multistream_decoder_ctl(od, OPUS_GET_LAST_PACKET_DURATION(&last));
        if (last == 0 || li != lastLink_ || !dec_.ready() || dec_.channels() != nchannels) {
            if (dec_.prepare(plainHead(nchannels), kOpusRate, gain) != 0) {
                lastLink_ = -1;
                return OP_DEC_USE_DEFAULT;
            }
            float scratch[120 * 2];
            if (opus_multistream_decode_float(od, nullptr, 0, scratch, 120, 0) != 120) {
                lastLink_ = -1;
                return OP_DEC_USE_DEFAULT;
            }
        } else if (gain != dec_.gain()) {
            dec_.setGain(gain);
        }
        lastLink_ = li;
        ++packets_;
        return finish(dec_.decode(op->packet, static_cast<int32_t>(op->bytes), static_cast<float*>(pcm), nsamples),
                      nsamples);
    }

    OggOpusFile* of_ = nullptr;
    const ogg_packet* lastOp_ = nullptr;
    LinkDecoder dec_;
    int lastLink_ = -1;
    int64_t packets_ = 0;
};

}  // namespace tavro

#endif  // TAVRO_DECODE_PLAIN_DECODER_HPP
