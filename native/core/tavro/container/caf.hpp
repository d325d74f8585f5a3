// A demuxer of Opus in CAF (Core Audio Format), as phones send voice memos
// and ffmpeg writes them (`-c:a copy -f caf`).
//
// The file: "caff", version 1, then chunks of a type and a 64-bit size (-1
// for a data chunk running to the end of the file, as a recording in progress
// leaves it). Read here: desc (sample rate, format "opus", frames a packet,
// channels), kuki (the magic cookie: an OpusHead where present), pakt (the
// packet table: packet count, valid frames, priming and remainder frames, and
// each packet's bytes and, when the description gives no constant count, its
// frames), info (tags) and data. Frame counts are at the description's sample
// rate (phones' memos say 24000, with 480 frames a packet); they are scaled to
// 48 kHz. The priming frames are the pre-skip (the cookie's pre-skip where
// there is no packet table), the remainder frames are dropped from the end of
// the last packet. ffmpeg writes no cookie and priming 0, remainder 0: such a
// file decodes as it says, its first samples the encoder's pre-roll.
//
// Why a reader of our own: the few chunks Opus needs are a page of code over
// the core's callbacks; Apple's AudioToolbox exists on one vendor's OS only,
// and a general demuxer library would have to be built, instrumented and
// bundled for a format this small (docs/caf-mp4.md).
//
// Damage: a packet table entry claiming more bytes than a packet can hold is
// repaired from the data chunk's size when it is the only one (the other
// entries and the chunk's end fix its size); otherwise it and the packets
// its size displaces are lost bytes, concealed where the table places the
// next good one. Chunk sizes past the end of the file end the walk (a cut
// file; a data chunk cut short keeps its whole packets).
#ifndef TAVRO_CONTAINER_CAF_HPP
#define TAVRO_CONTAINER_CAF_HPP

#include <opusfile.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tavro/container/sample_table.hpp"

namespace tavro {

namespace caf {

// Chunks held in memory whole, at most: the packet table (8 bytes a packet
// would be hours of audio) and the others.
constexpr uint64_t kMaxTableBytes = uint64_t{1} << 26;
constexpr uint64_t kMaxChunkBytes = uint64_t{1} << 20;

// Whether the first bytes are a CAF file's. Throws nothing.
inline bool recognise(const SniffedBytes& s) noexcept {
    return s.size >= 8 && std::memcmp(s.data, "caff", 4) == 0 && s.data[4] == 0 && s.data[5] == 1;
}

// The packet table's integers: 7 bits a byte, big-endian, high bit on all
// but the last. Returns false past the bytes or beyond 63 bits.
inline bool readVarint(ByteCursor& c, uint64_t* v) noexcept {
    uint64_t x = 0;
    for (int i = 0; i < 10; ++i) {
        const uint8_t b = c.u8();
        if (!c.ok()) {
            return false;
        }
        if (x >> 56) {
            return false;
        }
        x = (x << 7) | (b & 0x7F);
        if (!(b & 0x80)) {
            *v = x;
            return true;
        }
    }
    return false;
}

}  // namespace caf

class CafDemuxer final : public SampleTableDemuxer {
public:
    CafDemuxer(const OpusFileCallbacks* cb, void* stream, const SniffedBytes& sniffed)
        : SampleTableDemuxer(cb, stream, sniffed) {}

    const char* cutEndWords() const noexcept override { return "it ends before the packets its packet table lists"; }

    // Reads the chunks up to the audio (and the packet table after it).
    // Returns 0, OP_EREAD, OP_EFAULT, OP_EBADHEADER (a cookie that is not a
    // valid OpusHead); throws FormatError "Could not open <display> as CAF:
    // <why>" for a file this cannot read or a track= above 0 (stream= is the
    // registry's to refuse); std::bad_alloc.
    int open(const TrackRequest& request) {
        display_ = request.display;
        if (request.track > 0) {
            refuse(display_, "CAF", "it has no audio track " + std::to_string(request.track) + " (1 audio track)");
        }
        facts_.container = "caf";
        int code = 0;
        const int64_t size = in_.length(&code);
        if (code < 0) {
            return code;
        }
        int64_t at = 8;
        std::vector<unsigned char> buf;
        bool haveDesc = false;
        for (;;) {
            if (!in_.seekable() && dataStart_ < 0) {
                in_.keepFrom(at);  // nothing before the chunk at hand is needed again
            }
            unsigned char h[12];
            std::size_t got = 0;
            if (const int r = in_.read(at, h, sizeof h, &got); r < 0) {
                return r;
            }
            if (got < sizeof h) {
                break;
            }
            ByteCursor hc(h, sizeof h);
            const uint32_t type = hc.u32();
            const int64_t claimed = static_cast<int64_t>(hc.u64());
            const int64_t body = at + 12;
            const bool toEnd = claimed == -1;
            if (claimed < 0 && !(toEnd && type == fourcc("data"))) {
                break;  // a size no chunk can have: nothing after it can be found
            }
            if (type == fourcc("data")) {
                dataStart_ = body + 4;  // after the edit count
                dataEnd_ = toEnd || claimed > INT64_MAX - body ? -1 : body + claimed;
                claimedEnd_ = dataEnd_;
                if (!toEnd && size >= 0 && dataEnd_ > size) {
                    cutTable_ = true;
                    dataEnd_ = size;
                }
                if (haveTable_ || toEnd) {
                    break;
                }
                if (!in_.seekable()) {
                    in_.keepFrom(dataStart_);  // the table follows: the audio is kept until it is read
                }
                if (claimed > INT64_MAX - body) {
                    break;
                }
                at = body + claimed;
                continue;
            }
            const uint64_t limit = type == fourcc("pakt") ? caf::kMaxTableBytes : caf::kMaxChunkBytes;
            if (static_cast<uint64_t>(claimed) > limit && type != fourcc("free")) {
                // No such chunk is that large: its size is damaged. The walk
                // goes on at the next chunk header found after its own.
                const int r = resync(body, &at);
                if (r < 0) {
                    return r;
                }
                if (r == 0) {
                    break;
                }
                continue;
            }
            const bool wanted = type == fourcc("desc") || type == fourcc("kuki") || type == fourcc("pakt") ||
                                type == fourcc("info");
            if (wanted && static_cast<uint64_t>(claimed) <= limit) {
                buf.clear();
                if (const int r = in_.append(body, static_cast<uint64_t>(claimed), &buf); r < 0) {
                    return r;
                }
                if (buf.size() < static_cast<uint64_t>(claimed) && type != fourcc("pakt")) {
                    break;  // cut off inside the chunk
                }
                ByteCursor c(buf.data(), buf.size());
                if (type == fourcc("desc")) {
                    if (const int r = parseDesc(c); r < 0) {
                        return r;
                    }
                    haveDesc = true;
                } else if (type == fourcc("kuki")) {
                    cookie_.assign(buf.begin(), buf.end());
                } else if (type == fourcc("pakt")) {
                    if (!haveDesc) {
                        refuse(display_, "CAF", "its packet table comes before its description");
                    }
                    parseTable(c, buf.size() < static_cast<uint64_t>(claimed));
                    haveTable_ = true;
                } else {
                    parseInfo(c);
                }
            }
            if (claimed > INT64_MAX - body) {
                break;
            }
            at = body + claimed;
            if (size >= 0 && at > size) {
                break;
            }
            if (haveTable_ && dataStart_ >= 0) {
                break;
            }
        }
        if (!haveDesc) {
            refuse(display_, "CAF", "it has no audio description");
        }
        if (dataStart_ < 0) {
            refuse(display_, "CAF", "it has no data chunk");
        }
        if (const int r = buildHead(); r < 0) {
            return r;
        }
        if (dataEnd_ < 0) {
            dataEnd_ = size;  // to the end of the file (unknown on a pipe)
        }
        return placePackets();
    }

private:
    static constexpr uint32_t fourcc(const char* s) noexcept {
        return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) << 24 |
               static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(s[3]));
    }

    // The next chunk header of a type this reads, from offset from on
    // (within kMaxChunkBytes): *at is set to it. Returns 1, 0 when none is
    // found, a code.
    int resync(int64_t from, int64_t* at) {
        std::vector<unsigned char> win;
        if (const int r = in_.append(from, caf::kMaxChunkBytes, &win); r < 0) {
            return r == OP_ENOSEEK ? 0 : r;
        }
        static const char* const kTypes[] = {"data", "pakt", "kuki", "info", "desc", "chan", "free"};
        for (std::size_t i = 0; i + 12 <= win.size(); ++i) {
            for (const char* t : kTypes) {
                if (std::memcmp(win.data() + i, t, 4) != 0) {
                    continue;
                }
                ByteCursor c(win.data() + i + 4, 8);
                const int64_t size = static_cast<int64_t>(c.u64());
                if (size >= 0 || (size == -1 && std::memcmp(t, "data", 4) == 0)) {
                    *at = from + static_cast<int64_t>(i);
                    return 1;
                }
            }
        }
        return 0;
    }

    int parseDesc(ByteCursor& c) {
        const uint64_t bits = c.u64();
        double rate = 0;
        std::memcpy(&rate, &bits, sizeof rate);
        const uint32_t format = c.u32();
        c.u32();  // format flags
        bytesPerPacket_ = c.u32();
        framesPerPacket_ = c.u32();
        channels_ = c.u32();
        if (!c.ok()) {
            refuse(display_, "CAF", "its audio description is cut short");
        }
        if (format != fourcc("opus")) {
            std::string name;
            for (int i = 3; i >= 0; --i) {
                const char ch = static_cast<char>((format >> (8 * i)) & 0xFF);
                name += (ch >= 0x20 && ch < 0x7F) ? ch : '?';
            }
            refuse(display_, "CAF", "it holds '" + name + "' audio, not Opus");
        }
        if (!(rate >= 1 && rate <= 1e7) || !std::isfinite(rate)) {
            refuse(display_, "CAF", "its sample rate is not valid");
        }
        rate_ = rate;
        if (bytesPerPacket_ != 0) {
            refuse(display_, "CAF", "its Opus packets are all " + std::to_string(bytesPerPacket_) +
                                        " bytes long (constant bit rate), which Opus in CAF does not use");
        }
        if (channels_ < 1 || channels_ > 255) {
            refuse(display_, "CAF", "its channel count is " + std::to_string(channels_));
        }
        return 0;
    }

    // At 48 kHz, a count of frames at the description's rate.
    int64_t at48(uint64_t frames) const noexcept {
        const long double v = static_cast<long double>(frames) * kOpusRate / rate_;
        return v >= static_cast<long double>(int64_t{1} << 60) ? (int64_t{1} << 60) : std::llround(v);
    }

    void parseTable(ByteCursor& c, bool cut) {
        const uint64_t packets = c.u64();
        c.u64();  // valid frames: total less priming and remainder
        const int32_t priming = static_cast<int32_t>(c.u32());
        const int32_t remainder = static_cast<int32_t>(c.u32());
        if (!c.ok()) {
            cutTable_ = true;
            return;
        }
        priming_ = priming > 0 ? at48(static_cast<uint64_t>(priming)) : 0;
        havePriming_ = true;
        tailTrim_ = remainder > 0 ? at48(static_cast<uint64_t>(remainder)) : 0;
        sizes_.clear();
        frames_.clear();
        for (uint64_t i = 0; i < packets; ++i) {
            uint64_t bytes = bytesPerPacket_;
            uint64_t frames = framesPerPacket_;
            if (bytesPerPacket_ == 0 && !caf::readVarint(c, &bytes)) {
                break;
            }
            if (framesPerPacket_ == 0 && !caf::readVarint(c, &frames)) {
                break;
            }
            sizes_.push_back(bytes);
            frames_.push_back(frames);
            if (sizes_.size() >= kMaxEntries) {
                break;
            }
        }
        if (sizes_.size() < packets || cut) {
            cutTable_ = true;
            tableShort_ = true;
        }
    }

    void parseInfo(ByteCursor& c) {
        const uint32_t n = c.u32();
        auto text = [&c]() {
            std::string s;
            while (c.ok() && c.left() > 0) {
                const char ch = static_cast<char>(c.u8());
                if (ch == '\0') {
                    return s;
                }
                s += ch;
            }
            return s;
        };
        for (uint32_t i = 0; i < n && c.ok() && c.left() > 0 && i < 4096; ++i) {
            const std::string key = text();
            const std::string value = text();
            addTag(vorbisKey(key), value);
        }
    }

    // The Vorbis comment key of a CAF info key.
    static std::string vorbisKey(const std::string& key) {
        static const char* const kKeys[][2] = {
            {"title", "TITLE"},       {"artist", "ARTIST"},     {"album", "ALBUM"},   {"genre", "GENRE"},
            {"comments", "COMMENT"},  {"year", "DATE"},         {"recorded date", "DATE"},
            {"track number", "TRACKNUMBER"}, {"composer", "COMPOSER"}, {"copyright", "COPYRIGHT"},
            {"encoding application", "ENCODER"}, {"encoder", "ENCODER"}, {"lyricist", "LYRICIST"}};
        for (const auto& k : kKeys) {
            if (key == k[0]) {
                return k[1];
            }
        }
        std::string up;
        for (char ch : key) {
            up += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : (ch == '=' ? '_' : ch);
        }
        return up.empty() ? "COMMENT" : up;
    }

    // The identification header: the cookie where it is an OpusHead, else
    // one made from the description (mono and stereo only: more channels
    // need the cookie's mapping). The pre-skip is the priming frames where
    // the file has a packet table.
    int buildHead() {
        if (cookie_.size() >= 19 && std::memcmp(cookie_.data(), "OpusHead", 8) == 0) {
            if (const int r = setHead(cookie_.data(), cookie_.size()); r < 0) {
                return r;
            }
        } else {
            if (channels_ > 2) {
                refuse(display_, "CAF",
                       "it has " + std::to_string(channels_) + " channels and no OpusHead cookie to map them");
            }
            unsigned char h[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, static_cast<unsigned char>(channels_)};
            const uint32_t input = static_cast<uint32_t>(rate_);
            h[12] = static_cast<unsigned char>(input);
            h[13] = static_cast<unsigned char>(input >> 8);
            h[14] = static_cast<unsigned char>(input >> 16);
            h[15] = static_cast<unsigned char>(input >> 24);
            if (const int r = setHead(h, sizeof h); r < 0) {
                return r;
            }
        }
        if (head_.channel_count != static_cast<int>(channels_)) {
            refuse(display_, "CAF", "its cookie says " + std::to_string(head_.channel_count) +
                                        " channels, its description " + std::to_string(channels_));
        }
        if (havePriming_) {
            head_.pre_skip = static_cast<unsigned>(std::min<int64_t>(priming_, UINT32_MAX));
        }
        facts_.startPosition = 0;
        return 0;
    }

    // Places the packets in the data chunk: their offsets from the sizes,
    // their positions from the frame counts (each packet's, or the TOC
    // bytes' where the description's constant count is not the packets'
    // own, as in ffmpeg's files). Returns 0 or a code.
    int placePackets() {
        if (!haveTable_) {
            refuse(display_, "CAF", "it has no packet table");
        }
        repairOneEntry();
        table_.clear();
        table_.reserve(sizes_.size());
        int64_t offset = dataStart_;
        uint64_t frames = 0;
        bool constantHolds = framesPerPacket_ != 0;
        if (constantHolds && !sizes_.empty()) {
            unsigned char toc[2];
            std::size_t got = 0;
            if (const int r = in_.read(dataStart_, toc, std::min<uint64_t>(sizes_[0], 2), &got); r < 0) {
                return r;
            }
            const int d = got > 0 ? detail::packetDuration(toc, static_cast<long>(got)) : -1;
            constantHolds = d > 0 && d == at48(framesPerPacket_);
        }
        for (std::size_t i = 0; i < sizes_.size(); ++i) {
            TableSample s;
            s.offset = offset;
            s.size = sizes_[i];
            if (framesPerPacket_ == 0 || constantHolds) {
                s.position = at48(frames);
                s.duration = at48(frames + frames_[i]) - s.position;
            }
            frames += frames_[i];
            table_.push_back(s);
            if (s.size > static_cast<uint64_t>(INT64_MAX - offset)) {
                cutTable_ = true;
                break;
            }
            offset += static_cast<int64_t>(s.size);
        }
        if (framesPerPacket_ != 0 && !constantHolds && in_.seekable()) {
            if (const int r = positionsFromToc(); r < 0) {
                return r;
            }
        }
        if (dataEnd_ >= 0 && offset > dataEnd_) {
            cutTable_ = true;
        }
        return 0;
    }

    // One entry whose size is impossible (or that alone makes the table
    // overrun the data chunk) takes the size the others leave of the chunk.
    void repairOneEntry() {
        // The chunk's own size (not what a cut file holds of it): the sizes
        // of the table add up to it.
        if (claimedEnd_ < dataStart_ || bytesPerPacket_ != 0 || tableShort_) {
            return;
        }
        const uint64_t data = static_cast<uint64_t>(claimedEnd_ - dataStart_);
        std::size_t bad = sizes_.size();
        uint64_t others = 0;
        for (std::size_t i = 0; i < sizes_.size(); ++i) {
            if (sizes_[i] == 0 || sizes_[i] > kMaxPacketBytes) {
                if (bad != sizes_.size()) {
                    return;  // more than one: no repair
                }
                bad = i;
            } else {
                others += sizes_[i];
            }
        }
        if (bad == sizes_.size() || others >= data || data - others > kMaxPacketBytes) {
            return;
        }
        sizes_[bad] = data - others;
    }

    // Positions from each packet's TOC bytes (read two bytes a packet,
    // through the input's window). Returns 0 or a code.
    int positionsFromToc() {
        int64_t at = 0;
        for (TableSample& s : table_) {
            unsigned char toc[2];
            std::size_t got = 0;
            if (s.size == 0 || s.size > kMaxPacketBytes) {
                s.position = -1;
                continue;
            }
            if (const int r = in_.read(s.offset, toc, std::min<uint64_t>(s.size, 2), &got); r < 0) {
                return r;
            }
            const int d = got > 0 ? detail::packetDuration(toc, static_cast<long>(s.size)) : -1;
            s.position = at;
            s.duration = d > 0 ? d : 0;
            at += s.duration;
        }
        return 0;
    }

    std::string display_;
    double rate_ = 48000;
    uint32_t bytesPerPacket_ = 0;
    uint32_t framesPerPacket_ = 0;
    uint32_t channels_ = 0;
    std::vector<unsigned char> cookie_;
    std::vector<uint64_t> sizes_;
    std::vector<uint64_t> frames_;
    int64_t priming_ = 0;
    bool havePriming_ = false;
    bool haveTable_ = false;
    int64_t dataStart_ = -1;
    int64_t dataEnd_ = -1;
    int64_t claimedEnd_ = -1;  // where the data chunk says it ends
    bool tableShort_ = false;  // the packet table holds fewer entries than it says
};

}  // namespace tavro

#endif  // TAVRO_CONTAINER_CAF_HPP
