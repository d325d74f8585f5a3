// What the package says about a stream beyond its first link's headers, and
// what it says about bytes that are not Ogg Opus: the logical streams of a
// multiplexed link, the pictures of a comment header, the speakers of a
// channel layout, and the one rule that tells what a rejected stream is.
//
// Everything here reads bytes it was given (a stream's first bytes, a comment
// header's values) and trusts no length in them: a page is taken only as
// libogg's checksum-checked parse gives it, and a picture only as opusfile's
// opus_picture_tag_parse gives it, which checks every length against the
// bytes that are there before it allocates.
#ifndef TAVRO_STREAM_FACTS_HPP
#define TAVRO_STREAM_FACTS_HPP

#include <ogg/ogg.h>
#include <opusfile.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tavro/text.hpp"

namespace tavro {

// One logical stream of a link: its serial number and codec, by the magic
// of its first packet ("opus", "vorbis", "flac", "skeleton", "speex",
// "theora", "vp8", "kate", "unknown").
struct LogicalStream {
    uint32_t serial = 0;
    std::string codec;
};

// A METADATA_BLOCK_PICTURE of a comment header. mime and description are
// valid UTF-8 (validUtf8); data is the bytes as stored.
struct Picture {
    int32_t type = 0;  // the FLAC/ID3v2 picture type: 3 is the front cover
    std::string mime;
    std::string description;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;   // bits per pixel, as the tag states it
    uint32_t colors = 0;  // of an indexed picture, else 0
    std::string data;     // the image bytes (or a URL, for mime "-->")
};

namespace detail {

struct CodecMagic {
    const char* magic;
    std::size_t size;
    const char* codec;
};

// The first bytes of a codec's first packet, as the Ogg mappings of the
// codecs define them.
inline const CodecMagic* codecMagics(std::size_t* count) noexcept {
    static const CodecMagic kMagics[] = {
        {"OpusHead", 8, "opus"},       {"\x01vorbis", 7, "vorbis"}, {"\x7f" "FLAC", 5, "flac"},
        {"fishead\0", 8, "skeleton"},  {"Speex   ", 8, "speex"},    {"\x80theora", 7, "theora"},
        {"OVP80", 5, "vp8"},           {"\x80kate\0\0\0", 8, "kate"},
    };
    *count = sizeof kMagics / sizeof kMagics[0];
    return kMagics;
}

// Human names for the codecs of the messages.
inline const char* codecTitle(const std::string& codec) noexcept {
    static const char* const kTitles[][2] = {
        {"opus", "Opus"},     {"vorbis", "Vorbis"}, {"flac", "FLAC"}, {"skeleton", "Skeleton"},
        {"speex", "Speex"},   {"theora", "Theora"}, {"vp8", "VP8"},   {"kate", "Kate"},
    };
    for (const auto& t : kTitles) {
        if (codec == t[0]) {
            return t[1];
        }
    }
    return "an unknown codec";
}

// "a", "a and b", "a, b and c". Throws std::bad_alloc only.
inline std::string listText(const std::vector<std::string>& items) {
    std::string list;
    for (std::size_t i = 0; i < items.size(); ++i) {
        list += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    }
    return list;
}

inline bool startsWith(const unsigned char* data, std::size_t size, const char* magic, std::size_t n) noexcept {
    return size >= n && std::memcmp(data, magic, n) == 0;
}

}  // namespace detail

// The codec of a logical stream whose first packet is data[0, size).
// Throws std::bad_alloc only.
inline std::string codecOfFirstPacket(const unsigned char* data, std::size_t size) {
    std::size_t n = 0;
    const detail::CodecMagic* magics = detail::codecMagics(&n);
    for (std::size_t i = 0; i < n; ++i) {
        if (detail::startsWith(data, size, magics[i].magic, magics[i].size)) {
            return magics[i].codec;
        }
    }
    return "unknown";
}

// The logical streams of the first link of the Ogg bytes data[0, size) (a
// stream's first bytes): the BOS pages before its first other page, in
// their order. Bytes before the first page are passed over as libogg passes
// them over; pages cut short at the end are not read. *complete says whether
// a page after the BOS pages was seen (the list is then the whole first
// link's). Throws std::bad_alloc only.
inline std::vector<LogicalStream> listLogicalStreams(const unsigned char* data, std::size_t size, bool* complete) {
    std::vector<LogicalStream> out;
    *complete = false;
    ogg_sync_state oy;
    ogg_sync_init(&oy);
    char* buffer = size > 0 ? ogg_sync_buffer(&oy, static_cast<long>(size)) : nullptr;
    if (buffer != nullptr) {
        std::memcpy(buffer, data, size);
        ogg_sync_wrote(&oy, static_cast<long>(size));
        ogg_page og;
        for (;;) {
            const int got = ogg_sync_pageout(&oy, &og);
            if (got == 0) {
                break;
            }
            if (got < 0) {
                continue;  // bytes skipped to the next page
            }
            if (!ogg_page_bos(&og)) {
                *complete = true;
                break;
            }
            // A BOS page holds its stream's first packet alone, from the
            // start of its body; the lacing values say how long it is.
            std::size_t first = 0;
            const int segments = og.header[26];
            for (int s = 0; s < segments; ++s) {
                const int lace = og.header[27 + s];
                first += static_cast<std::size_t>(lace);
                if (lace < 255) {
                    break;
                }
            }
            first = std::min<std::size_t>(first, static_cast<std::size_t>(og.body_len));
            try {
                out.push_back(LogicalStream{static_cast<uint32_t>(ogg_page_serialno(&og)),
                                            codecOfFirstPacket(og.body, first)});
            } catch (...) {
                ogg_sync_clear(&oy);
                throw;
            }
        }
    }
    ogg_sync_clear(&oy);
    return out;
}

// The containers tavro reads Opus from, as messages and the command's help
// name them: "Ogg, WebM, Matroska, CAF and MP4". The one list of them; a
// container added to openReader's registry (container/registry.hpp) is named
// here, and tests/core/containers_test.cpp holds the two to each other. Throws std::bad_alloc only.
inline std::string readableContainers() {
    return detail::listText({"Ogg", "WebM", "Matroska", "CAF", "MP4"});
}

// Why data[0, size), a stream's first bytes (whole: the stream ends there),
// that opusfile rejected as not Ogg Opus (OP_ENOTFORMAT), is not: the reason
// as the package's messages give it after the source's name, or "" when
// the bytes say no more than opusfile's sentence (an Ogg stream whose Opus
// header is bad, or bytes cut short in the first page).
//
// This is the one place that sniffs: a second container the package reads
// is recognized before this is asked, so what reaches it is not that
// container. Throws std::bad_alloc only.
inline std::string whyNotOggOpus(const unsigned char* data, std::size_t size, bool whole) {
    using detail::startsWith;
    if (size == 0 && whole) {
        return "the stream is empty (0 bytes)";
    }
    const std::string reads = "; tavro reads Opus in " + readableContainers();
    if (startsWith(data, size, "RIFF", 4) || startsWith(data, size, "RF64", 4)) {
        return std::string("not an Ogg stream (starts with \"") + std::string(data, data + 4) + "\": a WAV file?)" +
               reads;
    }
    if (startsWith(data, size, "fLaC", 4)) {
        return "not an Ogg stream (starts with \"fLaC\": a FLAC file?)" + reads;
    }
    if (startsWith(data, size, "ID3", 3)) {
        return "not an Ogg stream (starts with \"ID3\": an MP3 file?)" + reads;
    }
    if (size >= 2 && data[0] == 0xFF && (data[1] & 0xE0) == 0xE0 && (data[1] & 0x06) != 0) {
        return "not an Ogg stream (starts with an MPEG audio frame: an MP3 file?)" + reads;
    }
    if (startsWith(data, size, "\x1a\x45\xdf\xa3", 4)) {
        return "not an Ogg stream (starts with an EBML header: a Matroska or WebM file?)" + reads;
    }
    bool complete = false;
    const std::vector<LogicalStream> streams = listLogicalStreams(data, size, &complete);
    if (streams.empty()) {
        if (startsWith(data, size, "OggS", 4)) {
            return "";
        }
        return "not an Ogg stream";
    }
    std::vector<std::string> kinds;
    for (const LogicalStream& s : streams) {
        if (s.codec == "opus") {
            return "";
        }
        const std::string title = detail::codecTitle(s.codec);
        bool seen = false;
        for (const std::string& k : kinds) {
            seen = seen || k == title;
        }
        if (!seen) {
            kinds.push_back(title);
        }
    }
    return "an Ogg stream without Opus (it holds " + detail::listText(kinds) + ")" + reads;
}

// The speakers of a channel layout, by the name the package gives it:
// mapping families 0 and 1 (RFC 7845, section 5.1.1.2) in the Vorbis order
// of the channels as they are decoded. Null for other families and counts.
// Throws nothing.
inline const char* channelLayoutName(int family, int channels) noexcept {
    static const char* const kNames[] = {"mono", "stereo", "3.0", "quad", "5.0", "5.1", "6.1", "7.1"};
    if ((family == 0 && channels >= 1 && channels <= 2) || (family == 1 && channels >= 1 && channels <= 8)) {
        return kNames[channels - 1];
    }
    return nullptr;
}

// Whether the comment "KEY=value" is a METADATA_BLOCK_PICTURE. Throws nothing.
inline bool isPictureComment(const std::string& comment) noexcept {
    return opus_tagncompare("METADATA_BLOCK_PICTURE", 22, comment.c_str()) == 0;
}

// The comments of a header split into the pictures opusfile can parse and
// everything else (pictures that do not parse stay comments, as stored).
// Throws std::bad_alloc only.
inline void splitPictures(const std::vector<std::string>& comments, std::vector<std::string>* rest,
                          std::vector<Picture>* pictures) {
    for (const std::string& c : comments) {
        if (isPictureComment(c) && c.find('\0') == std::string::npos) {
            OpusPictureTag tag;
            opus_picture_tag_init(&tag);
            if (opus_picture_tag_parse(&tag, c.c_str()) == 0) {
                Picture p;
                p.type = tag.type;
                p.width = tag.width;
                p.height = tag.height;
                p.depth = tag.depth;
                p.colors = tag.colors;
                try {
                    p.mime = validUtf8(tag.mime_type != nullptr ? tag.mime_type : "");
                    p.description = validUtf8(tag.description != nullptr ? tag.description : "");
                    p.data.assign(reinterpret_cast<const char*>(tag.data), tag.data_length);
                    pictures->push_back(std::move(p));
                } catch (...) {
                    opus_picture_tag_clear(&tag);
                    throw;
                }
                opus_picture_tag_clear(&tag);
                continue;
            }
            opus_picture_tag_clear(&tag);
        }
        rest->push_back(c);
    }
}

}  // namespace tavro

#endif  // TAVRO_STREAM_FACTS_HPP
