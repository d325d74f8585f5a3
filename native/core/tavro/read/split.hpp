// One stretch of a stream decoded on several threads, bit for bit what the
// caller's reader alone gives.
//
// The frames are split into chunks, one per thread. The first is decoded by
// the caller's reader from where it stands; every other one by a reader of its
// own (Reader::reopen: a second descriptor read with pread, the same memory
// block, a second connection to the URL) that seeks PREROLL before the chunk
// and drops what it decodes up to it. Each chunk's reader goes on WINDOW past
// its chunk's end: those frames are the true ones for the start of the next
// chunk, the true chain being the first reader continued seam after seam.
//
// A seam stands only where it is proven: the next chunk's reader and the true
// one reported equal states after the same packet within the window
// (Reader::watchState): their decoders, whose state is all their future
// output depends on, are byte-equal, so every later frame is equal. Equal
// frames prove nothing: a decoder that started late can carry a difference
// its output does not show for seconds (SILK keeps its state finer than its
// output), so agreement over any window may not last.
// Where no proof stands, the true reader goes on through the chunk, replacing
// its frames, until a state of the chunk's reader kept every MARK seconds
// (over the first MARK SPAN of it) is met equal (proven), or to the chunk's
// end (redecoded): what the threads give is the true chain's by construction.
//
// What reports states: the 48 kHz reader on single-stream links, the native
// rates (8 to 48 kHz) on every link. A resampled rate never does (libsoxr's
// state cannot be read), nor a multistream link at 48 kHz (opusfile decodes
// it): their seams stand by the window alone.
#ifndef TAVRO_READ_SPLIT_HPP
#define TAVRO_READ_SPLIT_HPP

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tavro/decode/opus_state.hpp"
#include "tavro/read/output.hpp"
#include "tavro/reader.hpp"

namespace tavro {

struct SplitOptions {
    // A seam stands only where the decoders' states are shown equal, and a
    // decoder started after a seek meets the true chain's state only after
    // some seconds, while a seam not yet met is repaired on the joining
    // thread, one after the other. With the masked comparison
    // (decode/opus_state.hpp) the states met within 2 s on every stream
    // measured (SILK, hybrid and CELT, mono and stereo, from ffmpeg, opusenc
    // and libopus): 3 s. Byte equality alone needs 8 to 16 s on CELT music
    // and seldom comes on SILK: 10 s.
    double prerollSeconds = opusLayoutProblem().empty() ? 3.0 : 10.0;
    double windowSeconds = 1.0;
    // Below this many seconds per chunk the pre-roll costs more than the
    // threads gain.
    double minChunkSeconds = 10.0;
    double blockSeconds = 1.0;        // frames decoded between looks at stop
    double repairBlockSeconds = 0.25;
    double markSeconds = 1.0;         // spacing of the states kept for a repair
    // How far past its window a chunk keeps states: decoders whose states
    // have not met that long after a seek seldom meet later (CELT speech
    // never did), and each state is some 26 KB a channel pair.
    double markSpanSeconds = 30.0;
    // The states one chunk keeps for its repair, at most (bytes).
    std::size_t markBudget = std::size_t(16) << 20;
    bool requireProof = true;   // kept for callers: seams stand only where states are shown equal
    // Whether seams may stand by masked equality (decode/opus_state.hpp);
    // the split uses it only where it reads to the stream's end (readSplit,
    // readSplitInto), since a masked reader is true only up to its next
    // trigger.
    bool masked = true;
    // A masked proof at a state needs no trigger in the reader from this
    // long before it (a packet concealed just before the state leaves state
    // that the next decoded frame reads: two packets of 120 ms at most).
    double triggerGuardSeconds = 0.25;
    bool check = true;          // false: every seam stands unseen (to show what the check guards)
};

enum class SeamHow {
    Checked,    // the chunk stood as decoded
    CaughtUp,   // the true reader replaced its start, then it stood
    Redecoded,  // the true reader decoded all of it
};

enum class SeamProof {
    None,    // no state met (redecoded)
    Exact,   // byte-equal states, and every chunk before it exact
    Masked,  // equal outside the mask, or after a masked chunk
};

struct Seam {
    int64_t frame;     // the chunk's first frame
    SeamHow how;
    int64_t repaired;  // frames past `frame` the true reader wrote
    bool proven;       // stood by state equality, not by the window
    SeamProof proof = SeamProof::None;
};

struct SplitChunk {
    int64_t lo;
    int64_t hi;
};

// Thrown when SplitControl::stop said to stop; the readers are left where
// they stopped.
class SplitStopped : public std::runtime_error {
public:
    SplitStopped() : std::runtime_error("split read stopped") {}
};

struct SplitControl {
    // Asked on the calling thread between blocks, at most every 10 ms; true
    // stops the read (SplitStopped). May be empty.
    std::function<bool()> stop;
};

struct SplitResult {
    int64_t frames = 0;             // written, fewer than planned only at the end of the stream
    std::unique_ptr<Reader> last;   // stands where the caller's reader would; null: the caller's is it
    std::vector<Seam> seams;
    std::vector<Damage> damage;     // what the chunks' own readers met (Reader::takeDamage)
    // last (or the caller's reader) is only masked-equal to the true chain:
    // its frames are true up to its next trigger. exact then stands behind,
    // true, at a frame before last's (null: the caller's reader is it).
    bool lastMasked = false;
    std::unique_ptr<Reader> exact;
};

namespace detail {

// A packet of at least two bytes gives at most 5760 frames: a stream whose
// length is beyond what its bytes could hold is not split.
constexpr int64_t kMaxFramesPerByte = 2880;

inline int64_t framesOf(double seconds, int32_t rate) noexcept {
    return static_cast<int64_t>(std::llround(seconds * rate));
}

struct StateMark {
    int64_t position;
    std::vector<unsigned char> bytes;
    const StateMask* mask = nullptr;  // plainStateMask's or multistreamStateMask's: kept for the process
    std::size_t base = 0;
};

// How the states of two marks of one position compare.
inline StateMatch compareMarks(const StateMark& a, const StateMark& b) {
    if (a.bytes.size() != b.bytes.size()) {
        return StateMatch::Differ;
    }
    const StateMask* mask = a.mask == b.mask && a.base == b.base ? a.mask : nullptr;
    return compareStates(a.bytes.data(), b.bytes.data(), a.bytes.size(), mask, a.base);
}

// Whether no trigger in `triggers` (ascending) lies in [lo, hi).
inline bool noTrigger(const std::vector<int64_t>& triggers, int64_t lo, int64_t hi) {
    auto it = std::lower_bound(triggers.begin(), triggers.end(), lo);
    return it == triggers.end() || *it >= hi;
}

// Keeps the states reported in [denseLo, denseHi] (every one) into near,
// in (denseHi, sparseHi) one per `spacing` into far, and in [extLo, extHi]
// into ext.
class RecordWatch final : public StateWatch {
public:
    int64_t denseLo = 0, denseHi = -1, sparseHi = -1, spacing = 1, extLo = 0, extHi = -1;
    std::size_t budget = 0;
    std::vector<StateMark> near, far, ext;
    std::vector<int64_t> triggers;  // every one reported, ascending

    void trigger(int64_t p) override {
        if (triggers.empty() || triggers.back() < p) {
            triggers.push_back(p);
        }
    }
    bool wants(int64_t p) override {
        return (p >= denseLo && p <= denseHi) || (p >= extLo && p <= extHi) ||
               (p > denseHi && p < sparseHi && p >= nextFar_ && used_ < budget);
    }
    void take(int64_t p, const unsigned char* data, std::size_t size, const StateMask* mask,
              std::size_t base) override {
        if (p >= denseLo && p <= denseHi) {
            keep(near, p, data, size, mask, base);
        }
        if (p >= extLo && p <= extHi) {
            keep(ext, p, data, size, mask, base);
        }
        if (p > denseHi && p < sparseHi && p >= nextFar_ && used_ < budget) {
            keep(far, p, data, size, mask, base);
            used_ += size;
            nextFar_ = p + spacing;
        }
    }

private:
    // A later packet that gave no frame overwrites the state at its position.
    static void keep(std::vector<StateMark>& marks, int64_t p, const unsigned char* data, std::size_t size,
                     const StateMask* mask, std::size_t base) {
        if (marks.empty() || marks.back().position != p) {
            marks.push_back(StateMark{p, {}});
        }
        marks.back().bytes.assign(data, data + size);
        marks.back().mask = mask;
        marks.back().base = base;
    }
    int64_t nextFar_ = 0;
    std::size_t used_ = 0;
};

// Compares the states reported with the marks of another reader; proven
// holds the first position where they were equal (-1: none yet), masked
// whether only outside the mask, which counts only where maskedOk(position)
// says so (empty: never).
class CompareWatch final : public StateWatch {
public:
    CompareWatch(const std::vector<StateMark>& marks, std::function<bool(int64_t)> maskedOk)
        : marks_(marks), maskedOk_(std::move(maskedOk)) {}
    int64_t proven = -1;
    bool masked = false;

    bool wants(int64_t p) override { return proven < 0 && find(p) != nullptr; }
    void take(int64_t p, const unsigned char* data, std::size_t size, const StateMask* mask,
              std::size_t base) override {
        const StateMark* m = find(p);
        if (proven >= 0 || m == nullptr || m->bytes.size() != size) {
            return;
        }
        const StateMask* both = m->mask == mask && m->base == base && maskedOk_ && maskedOk_(p) ? mask : nullptr;
        const StateMatch match = compareStates(m->bytes.data(), data, size, both, base);
        if (match != StateMatch::Differ) {
            proven = p;
            masked = match == StateMatch::Masked;
        }
    }

private:
    const StateMark* find(int64_t p) const {
        auto it = std::lower_bound(marks_.begin(), marks_.end(), p,
                                   [](const StateMark& m, int64_t v) { return m.position < v; });
        return it != marks_.end() && it->position == p ? &*it : nullptr;
    }
    const std::vector<StateMark>& marks_;
    std::function<bool(int64_t)> maskedOk_;
};

// Notes the first trigger reported; wants no state.
class FirstTrigger final : public StateWatch {
public:
    int64_t at = -1;
    bool wants(int64_t) override { return false; }
    void take(int64_t, const unsigned char*, std::size_t, const StateMask*, std::size_t) override {}
    void trigger(int64_t p) override {
        if (at < 0) {
            at = p;
        }
    }
};

// The first position where a and b (each in position order) hold
// byte-equal states, else the first where they are masked-equal and
// maskedOk(position) holds, or -1; *masked says which.
// With exactNeedsOk, byte-equal states count only where maskedOk holds too.
inline int64_t firstEqualState(const std::vector<StateMark>& a, const std::vector<StateMark>& b,
                               const std::function<bool(int64_t)>& maskedOk, bool exactNeedsOk, bool* masked) {
    std::size_t i = 0;
    std::size_t j = 0;
    int64_t firstMasked = -1;
    while (i < a.size() && j < b.size()) {
        if (a[i].position < b[j].position) {
            ++i;
        } else if (b[j].position < a[i].position) {
            ++j;
        } else {
            if (a[i].bytes == b[j].bytes && (!exactNeedsOk || (maskedOk && maskedOk(a[i].position)))) {
                *masked = false;
                return a[i].position;
            }
            if (firstMasked < 0 && maskedOk && maskedOk(a[i].position) &&
                compareMarks(a[i], b[j]) == StateMatch::Masked) {
                firstMasked = a[i].position;
            }
            ++i;
            ++j;
        }
    }
    *masked = firstMasked >= 0;
    return firstMasked;
}

inline bool sameFloat(float a, float b) noexcept {
    uint32_t x;
    uint32_t y;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    return x == y;
}

// Whether frame i of f (interleaved) equals frame `at` of t (float32).
inline bool frameEquals(const FrameTarget& t, int64_t at, const float* f, int64_t i) noexcept {
    const float* base = static_cast<const float*>(t.data);
    for (int c = 0; c < t.channels; ++c) {
        const float v = t.planar ? base[static_cast<std::size_t>(c) * t.capacity + at] : base[at * t.channels + c];
        if (!sameFloat(v, f[i * t.channels + c])) {
            return false;
        }
    }
    return true;
}

// Frames equal at the end of a and b (interleaved, n frames each).
inline int64_t trailingEqual(const float* a, const float* b, int64_t n, int channels) noexcept {
    int64_t run = 0;
    for (int64_t i = n - 1; i >= 0; --i) {
        for (int c = 0; c < channels; ++c) {
            if (!sameFloat(a[i * channels + c], b[i * channels + c])) {
                return run;
            }
        }
        ++run;
    }
    return run;
}

}  // namespace detail

// The chunks [lo, hi) of `count` frames from r's position for up to threads
// threads, or none when one thread is as good: threads < 2, a source that
// cannot be opened again, one that cannot seek or whose length is unknown or
// beyond what its bytes could hold, fewer than two chunks of minChunkSeconds.
// count must not pass r.frames(). Every chunk but the first also decodes the
// pre-roll before it, every one but the last the window after it; the split
// evens out the work. Throws std::bad_alloc only.
inline std::vector<SplitChunk> planSplit(const Reader& r, int64_t count, int threads, const SplitOptions& o = {}) {
    std::vector<SplitChunk> plan;
    const int64_t size = r.info().size;
    if (threads < 2 || !r.canReopen() || !r.seekable() || r.frames() < 0 || size < 0 ||
        size > INT64_MAX / detail::kMaxFramesPerByte || r.frames() > size * detail::kMaxFramesPerByte ||
        r.position() < 0 || count <= 0) {
        return plan;
    }
    const int64_t pre = detail::framesOf(o.prerollSeconds, r.rate());
    const int64_t win = detail::framesOf(o.windowSeconds, r.rate());
    const int64_t minChunk = std::max<int64_t>(1, detail::framesOf(o.minChunkSeconds, r.rate()));
    const int64_t n = std::min<int64_t>(threads, count / minChunk);
    if (n < 2) {
        return plan;
    }
    const int64_t start = r.position();
    const int64_t share = count + (n - 1) * (pre + win);
    int64_t lo = start;
    for (int64_t k = 1; k <= n; ++k) {
        const int64_t hi = k == n ? start + count : start + (k * share) / n - k * win - (k - 1) * pre;
        plan.push_back(SplitChunk{lo, hi});
        lo = hi;
    }
    return plan;
}

// Decodes the frames of plan (from planSplit on first, whose position must be
// plan[0].lo) into t, stream frame plan[0].lo landing at frame `offset` of t
// (which must hold them all), on one thread per chunk: the caller's for the
// first, each other chunk on a thread of its own with a reader of its own.
//
// Ownership: first stays the caller's; the readers opened here are closed
// here, except the one returned as last. t is written only inside the
// plan's frames, and only until the call returns or throws: no thread
// outlives it.
//
// Throws what first alone would throw decoding those frames (the same
// failure at the same frame): a chunk whose own reader fails or ends early
// is decoded by the true reader instead. SplitStopped when control.stop said
// so; std::bad_alloc. run() is called once.
class SplitDecode {
public:
    SplitDecode(Reader& first, const std::vector<SplitChunk>& plan, const FrameTarget& t, int64_t offset,
                const SplitControl& control, const SplitOptions& o)
        : first_(first), t_(t), offset_(offset), control_(control), o_(o), channels_(first.channels()),
          win_(detail::framesOf(o.windowSeconds, first.rate())),
          pre_(detail::framesOf(o.prerollSeconds, first.rate())),
          block_(std::max<int64_t>(1, detail::framesOf(o.blockSeconds, first.rate()))),
          repairBlock_(std::max<int64_t>(1, detail::framesOf(o.repairBlockSeconds, first.rate()))),
          guard_(detail::framesOf(o.triggerGuardSeconds, first.rate())),
          maskedOn_(o.masked && o.check && opusLayoutProblem().empty()), base_(plan.front().lo) {
        for (const SplitChunk& c : plan) {
            chunks_.push_back(std::make_unique<Chunk>(c));
        }
        for (std::size_t k = 0; k < chunks_.size(); ++k) {
            setUpWatch(*chunks_[k], k);
        }
    }
    SplitDecode(const SplitDecode&) = delete;
    SplitDecode& operator=(const SplitDecode&) = delete;
    ~SplitDecode() {
        stopWorkers();
        first_.watchState(nullptr);
    }

    SplitResult run() {
        for (std::size_t k = 1; k < chunks_.size(); ++k) {
            Chunk* c = chunks_[k].get();
            try {
                c->thread = std::thread([this, c] { work(*c); });
            } catch (const std::system_error&) {
                finish(*c);  // no thread: the true reader decodes it
            }
        }
        Chunk& c0 = *chunks_[0];
        first_.watchState(&c0.watch);
        const int64_t got = decodeBody(first_, c0, c0.lo);
        if (got < c0.hi) {
            return end(got);
        }
        if (chunks_.size() > 1) {
            c0.ext.resize(static_cast<std::size_t>(win_) * channels_);
            c0.extGot = first_.read(c0.ext.data(), win_);
        }
        return join();
    }

private:
    struct Chunk {
        explicit Chunk(const SplitChunk& c) : lo(c.lo), hi(c.hi) {}
        int64_t lo;
        int64_t hi;
        std::unique_ptr<Reader> reader;
        detail::RecordWatch watch;
        std::vector<float> head;  // its first window of frames, from its reader
        std::vector<float> ext;   // the window after hi, from its reader
        int64_t extGot = 0;
        std::vector<float> scratch;  // its thread's, for readInto
        bool ok = false;          // decoded all it should, without failing
        std::exception_ptr failure;  // what its reader threw, if it did
        bool finished = false;    // under mutex_
        std::thread thread;
    };

    void setUpWatch(Chunk& c, std::size_t k) const {
        detail::RecordWatch& w = c.watch;
        if (k > 0) {
            w.denseLo = c.lo;
            w.denseHi = c.lo + win_;
            w.sparseHi = std::min(c.hi, c.lo + win_ + detail::framesOf(o_.markSpanSeconds, first_.rate()));
            w.spacing = std::max<int64_t>(1, detail::framesOf(o_.markSeconds, first_.rate()));
            w.budget = o_.markBudget;
        }
        if (k + 1 < chunks_.size()) {
            w.extLo = c.hi;
            w.extHi = c.hi + win_;
        }
    }

    // -- the chunks, one per thread ----------------------------------------

    void work(Chunk& c) {
        try {
            c.reader = first_.reopen();
            Reader& r = *c.reader;
            r.watchState(&c.watch);
            c.ok = decodeChunk(r, c);
        } catch (...) {
            // Not the caller's: the true reader decodes this chunk instead,
            // and raises whatever failure of the stream it meets itself. Kept
            // (failure) for whoever debugs a repair.
            c.failure = std::current_exception();
            c.ok = false;
        }
        finish(c);
    }

    void finish(Chunk& c) {
        std::lock_guard<std::mutex> lock(mutex_);
        c.finished = true;
        finishedCv_.notify_all();
    }

    // A chunk other than the first: seek, drop to lo, head, body, window.
    // False when the stream ended before what the chunk needs.
    bool decodeChunk(Reader& r, Chunk& c) {
        const int64_t seekTo = std::max<int64_t>(0, c.lo - pre_);
        r.seek(seekTo);
        if (r.position() != seekTo) {
            return false;
        }
        std::vector<float> scratch(static_cast<std::size_t>(std::min(block_, std::max<int64_t>(c.lo - seekTo, 1))) *
                                   channels_);
        for (int64_t left = c.lo - seekTo; left > 0;) {
            if (stopped_.load()) {
                return false;
            }
            const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(scratch.size()) / channels_);
            if (r.read(scratch.data(), n) < n) {
                return false;
            }
            left -= n;
        }
        c.head.resize(static_cast<std::size_t>(win_) * channels_);
        if (r.read(c.head.data(), win_) < win_) {
            return false;
        }
        storeFrames(c.head.data(), win_, t_, at(c.lo));
        if (decodeBody(r, c, c.lo + win_) < c.hi) {
            return false;
        }
        if (&c != chunks_.back().get()) {
            c.ext.resize(static_cast<std::size_t>(win_) * channels_);
            c.extGot = r.read(c.ext.data(), win_);
            return c.extGot == win_;
        }
        return true;
    }

    // Decodes [pos, c.hi) straight into t in blocks; returns where it got to
    // (c.hi, or less at the end of the stream or when stopped, on a worker).
    int64_t decodeBody(Reader& r, Chunk& c, int64_t pos) {
        const bool caller = &r == &first_;
        while (pos < c.hi) {
            if (caller) {
                pace();
            } else if (stopped_.load()) {
                return pos;
            }
            const int64_t n = std::min(block_, c.hi - pos);
            const int64_t got = readInto(r, t_, at(pos), n, caller ? callerScratch_ : c.scratch);
            pos += got;
            if (got < n) {
                break;
            }
        }
        return pos;
    }

    int64_t at(int64_t frame) const noexcept { return offset_ + (frame - base_); }

    // -- the seams ----------------------------------------------------------

    // Asks control.stop at most every 10 ms; throws SplitStopped.
    void pace() {
        if (!control_.stop) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastLook_ < std::chrono::milliseconds(10)) {
            return;
        }
        lastLook_ = now;
        if (control_.stop()) {
            stopWorkers();
            throw SplitStopped();
        }
    }

    void waitFinished(Chunk& c) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!c.finished) {
            finishedCv_.wait_for(lock, std::chrono::milliseconds(10));
            lock.unlock();
            pace();
            lock.lock();
        }
        lock.unlock();
        if (c.thread.joinable()) {
            c.thread.join();
        }
    }

    void stopWorkers() noexcept {
        stopped_.store(true);
        for (auto& c : chunks_) {
            if (c->thread.joinable()) {
                c->thread.join();
            }
        }
    }

    // Joins every seam in order; trusted_ is the true reader throughout.
    SplitResult join() {
        trusted_ = &first_;
        const std::vector<float>* ext = &chunks_[0]->ext;
        int64_t extGot = chunks_[0]->extGot;
        const std::vector<detail::StateMark>* extMarks = &chunks_[0]->watch.ext;
        for (std::size_t j = 1; j < chunks_.size(); ++j) {
            Chunk& c = *chunks_[j];
            waitFinished(c);
            if (extGot < win_) {
                // The stream ended inside the window: what the true reader
                // gave is all there is.
                storeFrames(ext->data(), extGot, t_, at(c.lo));
                return end(c.lo + extGot);
            }
            Seam seam{c.lo, SeamHow::Checked, 0, false};
            const int64_t stood = c.ok ? seamStands(c, *ext, *extMarks, seam) : -1;
            release(c.watch.near);
            if (stood >= 0) {
                release(c.watch.far);
                seams_.push_back(seam);
                adopt(c, c.lo, seam.proof == SeamProof::Masked);
                ext = &c.ext;
                extGot = c.extGot;
                extMarks = &c.watch.ext;
                continue;
            }
            // Repair: the true frames over the window, then on, by an exact
            // reader (a masked one is true only up to its next trigger).
            storeFrames(ext->data(), win_, t_, at(c.lo));
            if (const int64_t got = becomeExact(c.lo + win_); got < c.lo + win_) {
                return end(got);
            }
            const int64_t reached = repair(c, *ext, seam);
            release(c.watch.far);
            if (reached < 0) {
                return end(-reached - 1);
            }
            seams_.push_back(seam);
            if (seam.how == SeamHow::CaughtUp) {
                adopt(c, reached, seam.proof == SeamProof::Masked);
                ext = &c.ext;
                extGot = c.extGot;
                extMarks = &c.watch.ext;
                continue;
            }
            // None of its frames are given: neither is what it met.
            c.reader.reset();
            if (j + 1 < chunks_.size()) {
                // The true reader reads the next window itself.
                trustedExt_ = detail::RecordWatch();
                trustedExt_.extLo = c.hi;
                trustedExt_.extHi = c.hi + win_;
                trusted_->watchState(&trustedExt_);
                trustedExtFrames_.resize(static_cast<std::size_t>(win_) * channels_);
                extGot = trusted_->read(trustedExtFrames_.data(), win_);
                ext = &trustedExtFrames_;
                extMarks = &trustedExt_.ext;
            }
        }
        return end(chunks_.back()->hi);
    }

    // Whether chunk c stands as its reader decoded it; fills seam. The
    // frames before a proof point that differ are the true ones' to write.
    int64_t seamStands(Chunk& c, const std::vector<float>& ext, const std::vector<detail::StateMark>& extMarks,
                       Seam& seam) {
        if (!o_.check) {
            return 0;
        }
        bool masked = false;
        const int64_t p = detail::firstEqualState(c.watch.near, extMarks, maskedOk(c), trustedMasked_, &masked);
        if (p >= 0) {
            seam.proven = true;
            seam.proof = masked || trustedMasked_ ? SeamProof::Masked : SeamProof::Exact;
            const int64_t n = p - c.lo;
            if (std::memcmp(c.head.data(), ext.data(), sizeof(float) * static_cast<std::size_t>(n * channels_)) != 0) {
                storeFrames(ext.data(), n, t_, at(c.lo));
                seam.how = SeamHow::CaughtUp;
                seam.repaired = n;
            }
            return p;
        }
        return -1;
    }

    // The true reader goes on from c.lo + window (its window already stored)
    // until c's reader is proven or seen to agree, or to c.hi. Returns c.hi
    // or where it caught up; -(frames) - 1 when the stream ended at frames.
    int64_t repair(Chunk& c, const std::vector<float>& ext, Seam& seam) {
        (void)ext;
        int64_t pos = c.lo + win_;
        detail::CompareWatch proof(c.watch.far, maskedOk(c));
        if (c.ok && o_.check) {
            trusted_->watchState(&proof);
        }
        bool caught = false;
        while (pos < c.hi && !caught) {
            pace();
            const int64_t m = std::min(repairBlock_, c.hi - pos);
            const int64_t g = readInto(*trusted_, t_, at(pos), m, callerScratch_);
            pos += g;
            if (g < m) {
                trusted_->watchState(nullptr);
                return -pos - 1;
            }
            // Equal states after a packet at or before pos: every frame the
            // chunk's reader gave from there is the true one.
            caught = proof.proven >= 0 && proof.proven <= pos;
        }
        trusted_->watchState(nullptr);
        seam.repaired = pos - c.lo;
        if (caught) {
            seam.how = SeamHow::CaughtUp;
            seam.proven = true;
            seam.proof = proof.masked ? SeamProof::Masked : SeamProof::Exact;
            return pos;
        }
        seam.how = SeamHow::Redecoded;
        return c.hi;
    }

    static void release(std::vector<detail::StateMark>& marks) { std::vector<detail::StateMark>().swap(marks); }

    // Keeps what a reader of a chunk met before it goes, where its frames
    // are given: from frame `from` on (what it met before, in its pre-roll
    // or where another reader's frames stand, is that reader's to tell; the
    // same damage met twice, by two readers, is one: the binding tells them
    // apart).
    void keepDamage(Reader* r, int64_t from) {
        if (r != nullptr) {
            for (const Damage& d : r->takeDamage()) {
                if (d.at >= from || d.at + d.frames > from) {
                    damage_.push_back(d);
                }
            }
        }
    }

    // Where a masked proof of chunk c at position p stands: with no trigger
    // in c's reader from the guard before p through the window after its
    // chunk (all of what it gives); empty when masked proofs are off.
    std::function<bool(int64_t)> maskedOk(const Chunk& c) const {
        if (!maskedOn_) {
            return nullptr;
        }
        const std::vector<int64_t>* triggers = &c.watch.triggers;
        const int64_t end = c.hi + win_ + 1;
        const int64_t guard = guard_;
        return [triggers, end, guard](int64_t p) { return detail::noTrigger(*triggers, p - guard, end); };
    }

    // c's reader is true from frame `from` on (masked: masked-equal to the
    // true chain, so true up to its next trigger, and the last exact reader
    // is kept behind it).
    void adopt(Chunk& c, int64_t from, bool masked) {
        trusted_->watchState(nullptr);
        keepDamage(trustedOwned_.get(), trustedFrom_);
        if (masked && !trustedMasked_) {
            exactOwned_ = std::move(trustedOwned_);
            exact_ = trusted_;
        }
        trustedOwned_ = std::move(c.reader);
        trusted_ = trustedOwned_.get();
        trustedFrom_ = from;
        trustedMasked_ = masked;
    }

    // Makes the exact reader kept behind a masked one the true reader
    // again, read on (its frames dropped: the masked readers' stand) to
    // frame `to`. Returns `to`, or where the stream ended before it.
    int64_t becomeExact(int64_t to) {
        if (!trustedMasked_) {
            return to;
        }
        Reader& e = *exact_;
        callerScratch_.resize(static_cast<std::size_t>(repairBlock_) * channels_);
        for (int64_t pos = e.position(); pos < to;) {
            pace();
            const int64_t n = std::min(repairBlock_, to - pos);
            const int64_t g = e.read(callerScratch_.data(), n);
            pos += g;
            if (g < n) {
                return pos;
            }
        }
        trusted_->watchState(nullptr);
        keepDamage(trustedOwned_.get(), trustedFrom_);
        if (exactOwned_) {
            (void)exactOwned_->takeDamage();  // met again: the masked readers told it
        }
        trustedOwned_ = std::move(exactOwned_);
        trusted_ = exact_;
        exact_ = nullptr;
        trustedFrom_ = to;
        trustedMasked_ = false;
        return to;
    }

    SplitResult end(int64_t frame) {
        stopWorkers();
        SplitResult out;
        out.frames = frame - base_;
        if (trusted_ != nullptr) {
            trusted_->watchState(nullptr);
        }
        first_.watchState(nullptr);
        keepDamage(trustedOwned_.get(), trustedFrom_);
        out.last = std::move(trustedOwned_);
        out.seams = std::move(seams_);
        out.damage = std::move(damage_);
        out.lastMasked = trustedMasked_;
        out.exact = std::move(exactOwned_);
        return out;
    }

    Reader& first_;
    FrameTarget t_;
    int64_t offset_;
    const SplitControl& control_;
    SplitOptions o_;
    int channels_;
    int64_t win_;
    int64_t pre_;
    int64_t block_;
    int64_t repairBlock_;
    int64_t guard_;
    bool maskedOn_;
    int64_t base_;
    std::vector<std::unique_ptr<Chunk>> chunks_;
    std::mutex mutex_;
    std::condition_variable finishedCv_;
    std::atomic<bool> stopped_{false};
    std::chrono::steady_clock::time_point lastLook_{};
    std::vector<float> callerScratch_;
    Reader* trusted_ = nullptr;
    std::unique_ptr<Reader> trustedOwned_;
    bool trustedMasked_ = false;  // trusted_ is only masked-equal to the true chain
    Reader* exact_ = nullptr;     // then: the last exact reader (first_ or exactOwned_)
    std::unique_ptr<Reader> exactOwned_;
    int64_t trustedFrom_ = 0;  // the first frame trustedOwned_ gives
    detail::RecordWatch trustedExt_;
    std::vector<float> trustedExtFrames_;
    std::vector<Seam> seams_;
    std::vector<Damage> damage_;
};

namespace detail {

// Copies n frames of src (from its frame 0) to frame `at` of dst, both of
// one sample type and layout.
inline void copyFrames(const FrameTarget& src, int64_t n, const FrameTarget& dst, int64_t at) noexcept {
    const std::size_t ss = sampleSize(src.type);
    const auto* s = static_cast<const unsigned char*>(src.data);
    auto* d = static_cast<unsigned char*>(dst.data);
    if (!src.planar) {
        std::memcpy(d + ss * static_cast<std::size_t>(at * dst.channels), s,
                    ss * static_cast<std::size_t>(n * src.channels));
        return;
    }
    for (int c = 0; c < src.channels; ++c) {
        std::memcpy(d + ss * (static_cast<std::size_t>(c) * dst.capacity + at), s + ss * static_cast<std::size_t>(c) * src.capacity,
                    ss * static_cast<std::size_t>(n));
    }
}

// Asks the kernel for huge pages behind the whole pages of [data, data +
// bytes), as NumPy does for its large arrays: a split read touches hundreds
// of megabytes at once, and with 4 KiB pages the page faults alone cost a
// sizeable share of it. A hint only; nothing fails when it is refused.
inline void adviseHugePages(void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0 || data == nullptr) {
        return;
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + static_cast<std::uintptr_t>(page) - 1) & ~(static_cast<std::uintptr_t>(page) - 1);
    const std::uintptr_t last = (begin + bytes) & ~(static_cast<std::uintptr_t>(page) - 1);
    if (last > first) {
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace detail

// What a split read into a new buffer gives.
struct SplitFrames {
    FrameBuffer buffer;
    int64_t frames;
    std::unique_ptr<Reader> last;  // as SplitResult::last
    std::vector<Seam> seams;
    std::vector<Damage> damage;    // as SplitResult::damage
};

// Reads count frames (-1: to the end) from r's position into a new buffer of
// exactly the frames read, as readFrames does on one thread, on up to threads
// threads. Null, having touched nothing, when planSplit finds one thread as
// good. A stream that holds more than its length announced gives the rest
// too, read on by the true reader, as one thread gives it.
// Ownership and failures as SplitDecode; r stays the caller's and, when last
// is set, is no longer where the frames read leave the stream.
inline std::unique_ptr<SplitFrames> readSplit(Reader& r, int64_t count, SampleType type, bool planar, int threads,
                                              const SplitControl& control, const SplitOptions& o = {}) {
    const int64_t total = r.frames();
    if (total < 0 || r.position() < 0) {
        return nullptr;
    }
    const int64_t left = std::max<int64_t>(0, total - r.position());
    const int64_t planned = count < 0 ? left : std::min(count, left);
    const std::vector<SplitChunk> plan = planSplit(r, planned, threads, o);
    if (plan.empty()) {
        return nullptr;
    }
    FrameBuffer buf(r.channels(), type, planar, planned);
    detail::adviseHugePages(buf.target().data, static_cast<std::size_t>(planned) * static_cast<std::size_t>(r.channels()) *
                                                   sampleSize(type));
    // Masked proofs only where the split reads to the stream's end: the
    // reader left behind is then true for whatever follows (checked below).
    SplitOptions opts = o;
    opts.masked = o.masked && planned == left;
    SplitResult res = SplitDecode(r, plan, buf.target(), 0, control, opts).run();
    int64_t frames = res.frames;
    if (frames == planned && (count < 0 || count > planned)) {
        int64_t more = 0;
        Reader* last = res.last ? res.last.get() : &r;
        detail::FirstTrigger trig;
        if (res.lastMasked) {
            last->watchState(&trig);
        }
        const int64_t from = last->position();
        FrameBuffer read = readFrames(*last, count < 0 ? -1 : count - planned, type, planar, -1, -1, more);
        std::unique_ptr<FrameBuffer> joined;
        last->watchState(nullptr);
        if (res.lastMasked && more > 0 && trig.at >= 0) {
            // The stream holds more than its length said, and the masked
            // reader met a trigger in it: from there the exact reader's.
            Reader& e = res.exact ? *res.exact : r;
            const int64_t t = std::max(trig.at, from);
            std::vector<float> scratch(static_cast<std::size_t>(4096) * r.channels());
            for (int64_t pos = e.position(); pos < t;) {
                const int64_t n = std::min<int64_t>(4096, t - pos);
                const int64_t g = e.read(scratch.data(), n);
                pos += g;
                if (g < n) {
                    break;
                }
            }
            if (e.position() == t) {
                int64_t again = 0;
                FrameBuffer tail = readFrames(e, count < 0 ? -1 : count - (t - from) - planned, type, planar, -1, -1, again);
                joined.reset(new FrameBuffer(r.channels(), type, planar, (t - from) + again));
                detail::copyFrames(read.target(), t - from, joined->target(), 0);
                detail::copyFrames(tail.target(), again, joined->target(), t - from);
                more = (t - from) + again;
                res.last = std::move(res.exact);
            }
        }
        const FrameBuffer& rest = joined ? *joined : read;
        if (more > 0) {
            buf.resize(frames + more, frames);
            detail::copyFrames(rest.target(), more, buf.target(), frames);
            frames += more;
        }
    }
    if (frames < buf.capacity()) {
        buf.resize(frames, frames);
    }
    return std::unique_ptr<SplitFrames>(
        new SplitFrames{std::move(buf), frames, std::move(res.last), std::move(res.seams), std::move(res.damage)});
}

// Reads count frames from r's position into frames [0, count) of t (which
// must hold them) on up to threads threads; the frames beyond r.frames(), if
// the stream holds any, read on by the true reader. False, having touched
// nothing, when planSplit finds one thread as good; else *result is filled.
// Ownership and failures as SplitDecode.
inline bool readSplitInto(Reader& r, const FrameTarget& t, int64_t count, int threads, const SplitControl& control,
                          SplitResult* result, const SplitOptions& o = {}) {
    const int64_t total = r.frames();
    if (total < 0 || r.position() < 0) {
        return false;
    }
    const int64_t planned = std::min(count, std::max<int64_t>(0, total - r.position()));
    const std::vector<SplitChunk> plan = planSplit(r, planned, threads, o);
    if (plan.empty()) {
        return false;
    }
    // The reader left behind goes on as the caller's: byte-equal proofs only.
    SplitOptions opts = o;
    opts.masked = false;
    *result = SplitDecode(r, plan, t, 0, control, opts).run();
    if (result->frames == planned && count > planned) {
        Reader& last = result->last ? *result->last : r;
        std::vector<float> scratch;
        result->frames += readInto(last, t, planned, count - planned, scratch);
    }
    return true;
}

}  // namespace tavro

#endif  // TAVRO_READ_SPLIT_HPP
