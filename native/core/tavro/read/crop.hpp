// Placing a reader at the first frame of a crop so that what follows matches
// a decode of the whole stream.
//
// Opus decoders carry state from packet to packet, so a decode started
// mid-stream differs from a whole decode at first, then (mostly) converges.
// opusfile's own seek pre-rolls 80 ms, which leaves audible clicks; the loose
// policy here decodes more before the crop and drops it. An exact crop only
// trusts a decoder whose history reaches back to the start of its link
// (Reader::seekExact): two decoders started mid-stream can agree bit for bit
// with each other for seconds and still both differ from the whole decode.
#ifndef TAVRO_READ_CROP_HPP
#define TAVRO_READ_CROP_HPP

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tavro/reader.hpp"

namespace tavro {

struct PrerollPolicy {
    // exact = false: frames decoded and dropped before the crop. When that
    // decode met packets with hidden state, a second decode from
    // looseCheck frames before the crop must agree with it within
    // tolerance over the window before the crop.
    int64_t loose = 48000;
    int64_t looseCheck = 24000;
    float tolerance = 1e-3f;
    // Not used by seekCrop any more (exact crops start from the link's start
    // or a checkpoint); kept while the binding's set_policy takes them.
    int64_t first = 48000;
    int64_t second = 96000;
    // exact = false: the frames just before the crop over which the two
    // decodes of the check must agree.
    int64_t window = 9600;
    // Every crop exact, whatever is asked: a stream openReader took into
    // memory from an unseekable source, whose crops are slices of its whole
    // decode as that source's front-to-back decode would give them.
    bool exactOnly = false;
};

namespace detail {

// Decodes from `from` to target and keeps the last `window` frames in out.
inline void decodeWindow(Reader& r, int64_t from, int64_t target, int64_t window, std::vector<float>& out) {
    r.seek(from);
    readAndDrop(r, target - window);
    out.assign(static_cast<std::size_t>(window) * r.channels(), 0.0f);
    const int64_t got = r.read(out.data(), window);
    out.resize(static_cast<std::size_t>(got) * r.channels());
}

}  // namespace detail

// Puts r at frame target (0 <= target < r.frames() for a seekable reader).
//
// exact = false: decodes from policy.loose frames before target (never before
//   the start of target's link) and drops them. When that decode met packets
//   with hidden state (SILK: some such streams never converge on a whole
//   decode), a decode from policy.looseCheck frames before target must agree
//   with it within policy.tolerance over the policy.window frames before
//   target, or the decode starts from the start of the link. (A decode
//   placed by a seek that meets a hole or a misplaced packet goes on as an
//   exact one by itself: see the readers.)
// exact = true: afterwards r gives exactly the frames of a whole decode:
//   r.seekExact(target), which decodes from the start of target's link or
//   goes on from a checkpoint of a decode that did, and accepts nothing else.
//   Cost: decoding from that start or checkpoint to target.
// An unseekable reader decodes forward to target (exact by construction) and
// cannot go back (SourceError).
//
// Throws what r.seek, r.seekExact and r.read throw; std::bad_alloc.
inline void seekCrop(Reader& r, int64_t target, bool exact, const PrerollPolicy& policy = PrerollPolicy()) {
    if (!r.seekable()) {
        r.seek(target);
        return;
    }
    if (exact) {
        r.seekExact(target);
        return;
    }
    const int64_t link = r.linkStart(target);
    if (target - link <= policy.loose || policy.looseCheck < policy.window ||
        policy.looseCheck >= policy.loose) {
        r.seek(std::max(link, target - policy.loose));
        readAndDrop(r, target);
        return;
    }
    std::vector<float> a;
    std::vector<float> b;
    const uint64_t hidden = r.hiddenStatePackets();
    detail::decodeWindow(r, target - policy.loose, target, policy.window, a);
    if (r.hiddenStatePackets() == hidden) {
        return;
    }
    detail::decodeWindow(r, target - policy.looseCheck, target, policy.window, b);
    if (a.size() == b.size() && r.position() == target) {
        float worst = 0.0f;
        for (std::size_t i = 0; i < a.size(); ++i) {
            worst = std::max(worst, std::fabs(a[i] - b[i]));
        }
        if (worst <= policy.tolerance) {
            return;
        }
    }
    r.seek(link);
    readAndDrop(r, target);
}

}  // namespace tavro

#endif  // TAVRO_READ_CROP_HPP
