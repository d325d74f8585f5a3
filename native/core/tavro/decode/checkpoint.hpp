// Checkpoints of a true decode: what lets an exact crop start part-way into a
// link instead of at its start.
//
// An Opus decoder's output depends on every packet it decoded since it was
// made or reset, so a decode started mid-stream may differ from a whole decode
// for as long as it runs, however well it agrees with another decode started
// mid-stream. Only a decoder whose history reaches back to the start of its
// link gives a whole decode's frames. A checkpoint is such a decoder's state
// (libopus keeps it in one flat block: LinkDecoder::state) taken between two
// pages, with the demuxer's place and timing there (TrackMark) and the
// frames the link had given by then. Putting the three back into a decoder and
// demuxer over the same bytes continues that decode exactly: the decoder block
// is its whole state, and the demuxer state is what TrackMark says.
//
// Checkpoints are only ever taken from a decode that started at the start of
// a link, or that itself continued from a checkpoint.
#ifndef TAVRO_DECODE_CHECKPOINT_HPP
#define TAVRO_DECODE_CHECKPOINT_HPP

#include <opusfile.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "tavro/container/track.hpp"

namespace tavro {

struct Checkpoint {
    int link = 0;        // index of the link
    int64_t frames = 0;  // frames of the link given before the next packet, at the output rate
    TrackMark mark;
    std::vector<unsigned char> state;  // the decoder block after the mark's last packet
};

// Checkpoints in order of (link, frames), at least interval() frames apart
// within a link, together holding at most budget bytes of decoder state:
// when a new one would pass the budget, every second one is dropped and the
// spacing doubles, so the stream stays evenly covered. Not thread-safe.
class CheckpointStore {
public:
    // interval: the spacing asked for, in frames at the output rate (> 0).
    // budget: bytes of decoder state kept at most.
    CheckpointStore(int64_t interval, std::size_t budget) noexcept
        : interval_(std::max<int64_t>(interval, 1)), budget_(budget) {}

    int64_t interval() const noexcept { return interval_; }
    std::size_t budget() const noexcept { return budget_; }
    std::size_t bytes() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return points_.size(); }
    void clear() noexcept {
        points_.clear();
        bytes_ = 0;
    }

    // Whether a checkpoint at (link, frames) would be kept: none within
    // interval() of it in the same link. Throws nothing.
    bool due(int link, int64_t frames) const noexcept {
        const auto it = lowerBound(link, frames - interval_ + 1);
        return it == points_.end() || it->link != link || it->frames >= frames + interval_;
    }

    // Keeps a copy of state (stateSize bytes) as the checkpoint at (link,
    // frames) when due() and within the budget. Throws std::bad_alloc.
    void add(int link, int64_t frames, const TrackMark& mark, const void* state, std::size_t stateSize) {
        if (stateSize == 0 || stateSize > budget_ || !due(link, frames)) {
            return;
        }
        while (bytes_ + stateSize > budget_) {
            thin();
            if (!due(link, frames)) {
                return;
            }
        }
        Checkpoint c;
        c.link = link;
        c.frames = frames;
        c.mark = mark;
        const auto* bytes = static_cast<const unsigned char*>(state);
        c.state.assign(bytes, bytes + stateSize);
        points_.insert(lowerBound(link, frames), std::move(c));
        bytes_ += stateSize;
    }

    // The last checkpoint of link at or before frames of it; nullptr when
    // there is none. Valid until the next add() or clear().
    const Checkpoint* before(int link, int64_t frames) const noexcept {
        auto it = lowerBound(link, frames + 1);
        if (it == points_.begin()) {
            return nullptr;
        }
        --it;
        return it->link == link ? &*it : nullptr;
    }

private:
    std::vector<Checkpoint>::const_iterator lowerBound(int link, int64_t frames) const noexcept {
        return std::lower_bound(points_.begin(), points_.end(), std::make_pair(link, frames),
                                [](const Checkpoint& c, const std::pair<int, int64_t>& k) {
                                    return c.link < k.first || (c.link == k.first && c.frames < k.second);
                                });
    }

    // Drops every second checkpoint and doubles the spacing.
    void thin() noexcept {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < points_.size(); ++i) {
            if (i % 2 == 0) {
                points_[kept++] = std::move(points_[i]);
            } else {
                bytes_ -= points_[i].state.size();
            }
        }
        points_.resize(kept);
        interval_ *= 2;
    }

    int64_t interval_;
    std::size_t budget_;
    std::size_t bytes_ = 0;
    std::vector<Checkpoint> points_;
};

}  // namespace tavro

#endif  // TAVRO_DECODE_CHECKPOINT_HPP
