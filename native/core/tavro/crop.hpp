// Placing a reader at the first frame of a crop so that what follows matches
// a decode of the whole stream.
//
// Opus decoders carry state from packet to packet, so a decode started
// mid-stream differs from a whole decode at first, then converges. opusfile's
// own seek pre-rolls 80 ms, which leaves audible clicks; the policies here
// decode more before the crop and drop it.
#ifndef TAVRO_CROP_HPP
#define TAVRO_CROP_HPP

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tavro/reader.hpp"

namespace tavro {

struct PrerollPolicy {
    // exact = false: frames decoded and dropped before the crop.
    int64_t loose = 48000;
    // exact = true: the two starting points, this far before the crop.
    int64_t first = 48000;
    int64_t second = 96000;
    // exact = true: the frames just before the crop that both decodes must
    // give bit for bit. Agreement over 98 ms has never been seen to end in a
    // later difference; this asks for twice that.
    int64_t window = 9600;
};

namespace detail {

// Reads and drops frames until r is at target or at the end.
inline void dropTo(Reader& r, int64_t target, std::vector<float>& scratch) {
    const int64_t chunk = 5760;
    scratch.resize(static_cast<std::size_t>(chunk) * r.channels());
    while (r.position() < target) {
        if (r.read(scratch.data(), std::min(chunk, target - r.position())) == 0) {
            return;
        }
    }
}

// Decodes from `from` to target and keeps the last `window` frames in out.
inline void decodeWindow(Reader& r, int64_t from, int64_t target, int64_t window, std::vector<float>& out,
                         std::vector<float>& scratch) {
    r.seek(from);
    dropTo(r, target - window, scratch);
    out.assign(static_cast<std::size_t>(window) * r.channels(), 0.0f);
    const int64_t got = r.read(out.data(), window);
    out.resize(static_cast<std::size_t>(got) * r.channels());
}

}  // namespace detail

// Puts r at frame target (0 <= target < r.frames() for a seekable reader).
//
// exact = false: decodes from policy.loose frames before target (never before
//   the start of target's link) and drops them.
// exact = true: afterwards r gives exactly the frames of a whole decode. When
//   target lies within policy.second of its link's start, the decode starts
//   at the link's start. Otherwise two decodes, from policy.first and
//   policy.second before target, must agree bit for bit over the
//   policy.window frames before target; the second is then kept. When they
//   do not agree, the decode starts from the start of the link.
// An unseekable reader decodes forward to target (exact by construction) and
// cannot go back (SourceError).
//
// Throws what r.seek and r.read throw; std::bad_alloc.
inline void seekCrop(Reader& r, int64_t target, bool exact, const PrerollPolicy& policy = PrerollPolicy()) {
    std::vector<float> scratch;
    if (!r.seekable()) {
        r.seek(target);
        return;
    }
    const int64_t link = r.linkStart(target);
    if (!exact) {
        r.seek(std::max(link, target - policy.loose));
        detail::dropTo(r, target, scratch);
        return;
    }
    if (target - link > policy.second && policy.first >= policy.window && policy.second > policy.first) {
        std::vector<float> a;
        std::vector<float> b;
        detail::decodeWindow(r, target - policy.first, target, policy.window, a, scratch);
        detail::decodeWindow(r, target - policy.second, target, policy.window, b, scratch);
        if (a.size() == b.size() && r.position() == target &&
            std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0) {
            return;
        }
    }
    r.seek(link);
    detail::dropTo(r, target, scratch);
}

}  // namespace tavro

#endif  // TAVRO_CROP_HPP
