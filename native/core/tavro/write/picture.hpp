// Pictures written into an Ogg Opus comment header: a FLAC picture block,
// base64, as the value of METADATA_BLOCK_PICTURE (the form opusfile's
// opus_picture_tag_parse reads, and so Info.pictures). The MIME type, the
// width, the height and the colour depth of a PNG or JPEG are read from its
// bytes where the caller leaves them empty or 0. A width and height stated
// must be the image's: opusfile reports a PNG's or JPEG's own, and refuses
// other data with a size but no colour depth, which the caller cannot give;
// so every picture written reads back as written.
#ifndef TAVRO_WRITE_PICTURE_HPP
#define TAVRO_WRITE_PICTURE_HPP

#include <cstdint>
#include <cstring>
#include <string>

#include "tavro/write/mux.hpp"

namespace tavro {

// A picture to write, as the caller gives it (wide integers, so that a value
// out of range is reported as given).
struct PictureOption {
    int64_t type = 3;  // the FLAC/ID3v2 picture type, 0 to 20: 3 is the front cover
    std::string mime;  // empty: from the data (PNG or JPEG)
    std::string description;  // UTF-8
    int64_t width = 0;   // 0: from the data
    int64_t height = 0;  // 0: from the data
    std::string data;    // the image file's bytes
};

namespace detail {

struct ImageFacts {
    const char* mime = nullptr;  // null: neither PNG nor JPEG
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;  // bits per pixel
};

inline uint32_t beAt(const std::string& d, std::size_t at, int bytes) noexcept {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v = v << 8 | static_cast<unsigned char>(d[at + static_cast<std::size_t>(i)]);
    }
    return v;
}

// What a PNG's IHDR or a JPEG's frame header says; the mime alone when the
// header is cut short. Throws nothing.
inline ImageFacts imageFacts(const std::string& d) noexcept {
    ImageFacts f;
    if (d.size() >= 8 && std::memcmp(d.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
        f.mime = "image/png";
        if (d.size() >= 26 && std::memcmp(d.data() + 12, "IHDR", 4) == 0) {
            static const uint32_t kSamples[] = {1, 0, 3, 1, 2, 0, 4};  // by colour type
            const unsigned colour = static_cast<unsigned char>(d[25]);
            f.width = beAt(d, 16, 4);
            f.height = beAt(d, 20, 4);
            f.depth = colour < 7 ? static_cast<unsigned char>(d[24]) * kSamples[colour] : 0;
        }
        return f;
    }
    if (d.size() >= 3 && static_cast<unsigned char>(d[0]) == 0xFF && static_cast<unsigned char>(d[1]) == 0xD8 &&
        static_cast<unsigned char>(d[2]) == 0xFF) {
        f.mime = "image/jpeg";
        // Segments from the start: FF, marker, 2-byte length (with itself).
        std::size_t at = 2;
        while (at + 4 <= d.size() && static_cast<unsigned char>(d[at]) == 0xFF) {
            const unsigned marker = static_cast<unsigned char>(d[at + 1]);
            if (marker == 0xFF) {
                ++at;  // fill byte
                continue;
            }
            const std::size_t length = beAt(d, at + 2, 2);
            const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
            if (frame) {
                if (at + 10 <= d.size()) {
                    f.height = beAt(d, at + 5, 2);
                    f.width = beAt(d, at + 7, 2);
                    f.depth = static_cast<unsigned char>(d[at + 4]) * static_cast<uint32_t>(static_cast<unsigned char>(d[at + 9]));
                }
                break;
            }
            if (marker == 0xD9 || marker == 0xDA || length < 2) {
                break;  // the image data, or the end, before any frame header
            }
            at += 2 + length;
        }
        return f;
    }
    return f;
}

inline std::string base64(const std::string& in) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = beAt(in, i, 3);
        out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
    }
    if (i + 1 == in.size()) {
        const uint32_t v = beAt(in, i, 1) << 16;
        out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const uint32_t v = beAt(in, i, 2) << 8;
        out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
    }
    return out;
}

inline void putBe(std::string& o, uint32_t v) {
    for (int i = 3; i >= 0; --i) {
        o.push_back(static_cast<char>(static_cast<unsigned char>(v >> (8 * i))));
    }
}

}  // namespace detail

// Throws EncodeArgumentError naming pictures[index] and what is wrong with
// p: a type out of range, a size out of range, no data, a MIME type that is
// not printable ASCII, or data neither PNG nor JPEG without a MIME type.
inline void checkPicture(const PictureOption& p, std::size_t index) {
    const std::string name = "pictures[" + std::to_string(index) + "]";
    if (p.type < 0 || p.type > 20) {
        throw EncodeArgumentError(name + ".type must be from 0 to 20, got " + std::to_string(p.type));
    }
    for (const auto& [field, value] : {std::pair<const char*, int64_t>{"width", p.width}, {"height", p.height}}) {
        if (value < 0 || value > 0xFFFFFFFFLL) {
            throw EncodeArgumentError(name + "." + field + " must be from 0 to 4294967295, got " +
                                      std::to_string(value));
        }
    }
    if (p.data.empty()) {
        throw EncodeArgumentError(name + ".data is empty");
    }
    for (unsigned char c : p.mime) {
        if (c < 0x20 || c > 0x7E) {
            throw EncodeArgumentError(name + ".mime must be printable ASCII");
        }
    }
    const detail::ImageFacts facts = detail::imageFacts(p.data);
    if (p.mime.empty() && facts.mime == nullptr) {
        throw EncodeArgumentError(name + " is neither PNG nor JPEG: give its mime type");
    }
    if (p.width != 0 || p.height != 0) {
        if (facts.width == 0 || facts.height == 0) {
            throw EncodeArgumentError(name + ": width and height are read from a PNG or JPEG; leave them 0 for "
                                             "other data");
        }
        if (p.width != facts.width || p.height != facts.height) {
            throw EncodeArgumentError(name + ": width and height " + std::to_string(p.width) + " x " +
                                      std::to_string(p.height) + " are not the image's " +
                                      std::to_string(facts.width) + " x " + std::to_string(facts.height) +
                                      " (leave them 0)");
        }
    }
    if (p.data.size() > 0xFFFFFFFFu || p.description.size() > 0xFFFFFFFFu) {
        throw EncodeArgumentError(name + " is too large for a picture block");
    }
}

// The value of the METADATA_BLOCK_PICTURE comment for p (checked by
// checkPicture): the FLAC picture block in base64. Throws std::bad_alloc.
inline std::string pictureComment(const PictureOption& p) {
    const detail::ImageFacts facts = detail::imageFacts(p.data);
    const std::string mime = p.mime.empty() ? facts.mime : p.mime;
    std::string block;
    block.reserve(32 + mime.size() + p.description.size() + p.data.size());
    detail::putBe(block, static_cast<uint32_t>(p.type));
    detail::putBe(block, static_cast<uint32_t>(mime.size()));
    block += mime;
    detail::putBe(block, static_cast<uint32_t>(p.description.size()));
    block += p.description;
    detail::putBe(block, facts.width);  // the caller's, when stated (checkPicture)
    detail::putBe(block, facts.height);
    detail::putBe(block, facts.depth);
    detail::putBe(block, 0);  // colours: not an indexed picture's count
    detail::putBe(block, static_cast<uint32_t>(p.data.size()));
    block += p.data;
    return detail::base64(block);
}

}  // namespace tavro

#endif  // TAVRO_WRITE_PICTURE_HPP
