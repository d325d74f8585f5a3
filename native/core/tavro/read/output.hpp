// Reading frames from a Reader into the caller's final array: interleaved
// (frames x channels) or planar (channels x frames), float32 or int16.
//
// Interleaved float32 is decoded straight into the array; the other layouts
// go through one packet-sized scratch buffer, converted and de-interleaved
// chunk by chunk, so no second full-size buffer exists.
#ifndef TAVRO_READ_OUTPUT_HPP
#define TAVRO_READ_OUTPUT_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "tavro/limits.hpp"
#include "tavro/reader.hpp"

namespace tavro {

// Reads from r into frames [offset, offset + count) of t (which must hold
// them); returns the frames written, fewer than count only at the end of the
// stream. scratch is reused between calls. Throws what r.read throws.
inline int64_t readInto(Reader& r, const FrameTarget& t, int64_t offset, int64_t count,
                        std::vector<float>& scratch) {
    if (t.type == SampleType::Float32 && !t.planar) {
        return r.read(static_cast<float*>(t.data) + offset * t.channels, count);
    }
    const int64_t chunk = kMaxPacketFrames;
    scratch.resize(static_cast<std::size_t>(chunk) * t.channels);
    int64_t done = 0;
    while (done < count) {
        const int64_t want = std::min(chunk, count - done);
        const int64_t got = r.read(scratch.data(), want);
        storeFrames(scratch.data(), got, t, offset + done);
        done += got;
        if (got < want) {
            break;
        }
    }
    return done;
}

// A malloc'ed array of frames that can grow and shrink while keeping its
// layout, and be handed over (release) to an owner that frees it with
// std::free.
class FrameBuffer {
public:
    // Throws std::bad_alloc when capacity frames do not fit.
    FrameBuffer(int channels, SampleType type, bool planar, int64_t capacity)
        : channels_(channels), type_(type), planar_(planar) {
        reallocate(std::max<int64_t>(capacity, 0));
    }
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;
    FrameBuffer(FrameBuffer&& o) noexcept
        : data_(o.data_), channels_(o.channels_), type_(o.type_), planar_(o.planar_), capacity_(o.capacity_) {
        o.data_ = nullptr;
        o.capacity_ = 0;
    }
    FrameBuffer& operator=(FrameBuffer&&) = delete;
    ~FrameBuffer() { std::free(data_); }

    FrameTarget target() const noexcept { return {data_, type_, planar_, channels_, capacity_}; }
    int64_t capacity() const noexcept { return capacity_; }

    // Changes the capacity, keeping the first `keep` frames of every channel
    // (keep <= both capacities). Throws std::bad_alloc; the buffer is
    // unchanged then.
    void resize(int64_t capacity, int64_t keep) {
        const std::size_t ss = sampleSize(type_);
        if (planar_ && capacity < capacity_) {
            auto* b = static_cast<unsigned char*>(data_);
            for (int c = 1; c < channels_; ++c) {
                std::memmove(b + ss * c * capacity, b + ss * c * capacity_, ss * keep);
            }
        }
        const int64_t old = capacity_;
        reallocate(capacity);
        if (planar_ && capacity > old) {
            auto* b = static_cast<unsigned char*>(data_);
            for (int c = channels_ - 1; c >= 1; --c) {
                std::memmove(b + ss * c * capacity, b + ss * c * old, ss * keep);
            }
        }
    }

    // Gives up the memory to the caller (free with std::free).
    void* release() noexcept {
        void* p = data_;
        data_ = nullptr;
        capacity_ = 0;
        return p;
    }

private:
    void reallocate(int64_t capacity) {
        const std::size_t ss = sampleSize(type_);
        const std::size_t per = ss * static_cast<std::size_t>(std::max(channels_, 1));
        if (capacity < 0 || static_cast<uint64_t>(capacity) > std::numeric_limits<std::size_t>::max() / per) {
            throw std::bad_alloc();
        }
        // Never a zero-byte request: realloc(p, 0) may free p.
        const std::size_t bytes = std::max<std::size_t>(per * static_cast<std::size_t>(capacity), 1);
        void* p = std::realloc(data_, bytes);
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        data_ = p;
        capacity_ = capacity;
    }

    void* data_ = nullptr;
    int channels_;
    SampleType type_;
    bool planar_;
    int64_t capacity_ = 0;
};

// Told how far a long read has come (readFrames), for a caller's progress
// display: reached(done, total) after each piece of kProgressSeconds of
// output, done the frames read so far, total those the read is expected to
// give (-1 when unknown). It may throw to stop the read; readFrames passes
// that on.
class ReadProgress {
public:
    virtual void reached(int64_t done, int64_t total) = 0;

protected:
    ~ReadProgress() = default;
};

constexpr int64_t kProgressSeconds = 10;

// Reads `count` frames (-1: to the end) from r's position into a new buffer
// of exactly the frames read. expected is the caller's best guess of the
// frames coming (-1 none: ten seconds): the first reservation, bounded by
// limit frames (-1 none) so a lying length costs no memory; the buffer grows
// past it when the stream holds more. With progress (may be null) the frames
// are read in pieces, each reported; they are the same frames. Throws what
// r.read and progress throw; std::bad_alloc.
inline FrameBuffer readFrames(Reader& r, int64_t count, SampleType type, bool planar, int64_t expected,
                              int64_t limit, int64_t& framesOut, ReadProgress* progress = nullptr) {
    int64_t want = count >= 0 ? count : expected;
    if (want < 0) {
        want = static_cast<int64_t>(r.rate()) * 10;
    }
    if (limit >= 0) {
        want = std::min(want, limit);
    }
    FrameBuffer buf(r.channels(), type, planar, want);
    std::vector<float> scratch;
    std::vector<float> probe;
    int64_t done = 0;
    const int64_t total = count >= 0 ? count : expected;
    const int64_t piece = kProgressSeconds * r.rate();
    for (;;) {
        const int64_t room = buf.capacity() - done;
        const int64_t ask = progress != nullptr ? std::min(room, piece) : room;
        const int64_t got = readInto(r, buf.target(), done, ask, scratch);
        done += got;
        if (progress != nullptr) {
            progress->reached(done, total);
        }
        if (got < ask || (count >= 0 && done >= count)) {
            break;
        }
        if (ask < room) {
            continue;  // the next piece
        }
        // Full before the end was seen: either the end is right here or the
        // stream is longer than expected. A small read tells which before
        // the buffer grows (growing planar rows moves every sample).
        int64_t more = kMaxPacketFrames;
        if (count >= 0) {
            more = std::min(more, count - done);
        }
        probe.resize(static_cast<std::size_t>(more) * r.channels());
        const int64_t extra = r.read(probe.data(), more);
        if (extra == 0) {
            break;
        }
        int64_t grow = std::max<int64_t>(buf.capacity() / 2, kMaxPacketFrames * 8);
        if (count >= 0) {
            grow = std::min(grow, count - done);
        }
        buf.resize(buf.capacity() + std::max(grow, extra), done);
        storeFrames(probe.data(), extra, buf.target(), done);
        done += extra;
    }
    if (done < buf.capacity()) {
        buf.resize(done, done);
    }
    framesOut = done;
    return buf;
}

}  // namespace tavro

#endif  // TAVRO_READ_OUTPUT_HPP
