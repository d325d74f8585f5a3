// A byte source fed by another thread: the bytes arrive in pieces (push),
// the reader reading it (pull) blocks until there are some, or until the
// end is marked. Unseekable; what a reader over it gives is what it gives
// over the same bytes read front to back.
//
// PushChannel is the state both sides share (the feeding side keeps a
// shared_ptr, the source another), guarded by its own mutex: any thread
// may push, end or cancel while one reader reads.
#ifndef TAVRO_SOURCE_PUSH_SOURCE_HPP
#define TAVRO_SOURCE_PUSH_SOURCE_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavro/source/sources.hpp"

namespace tavro {

class PushChannel {
public:
    // Appends size bytes (copied). Throws std::bad_alloc; nothing is
    // appended then. Bytes pushed after end() or cancel() are dropped.
    void push(const unsigned char* data, std::size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_ || cancelled_ || size == 0) {
            return;
        }
        if (start_ > 0 && start_ >= bytes_.size() / 2) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
            start_ = 0;
        }
        bytes_.insert(bytes_.end(), data, data + size);
        starving_ = false;
        pushes_.fetch_add(1, std::memory_order_release);
        readable_.notify_all();
    }

    // No more bytes will come: a read past the last gives the end of the
    // stream. Throws nothing.
    void end() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        pushes_.fetch_add(1, std::memory_order_release);
        readable_.notify_all();
    }

    // The reader is to stop: every read from now on fails (OP_EREAD, as a
    // broken connection would). Throws nothing.
    void cancel() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        pushes_.fetch_add(1, std::memory_order_release);
        readable_.notify_all();
    }

    // The mutex guarding the channel, and the condition told whenever the
    // reader starts waiting for bytes (starving()); for the feeding side to
    // wait on with state of its own under the same mutex.
    std::mutex& mutex() noexcept { return mutex_; }
    std::condition_variable& starved() noexcept { return starved_; }
    // Whether the reader is blocked in a read, every byte pushed consumed
    // (mutex held). Throws nothing.
    bool starving() const noexcept { return starving_; }

    // The read callback's body: up to nbytes bytes into ptr, blocking until
    // there are bytes, the end or a cancel. Returns the bytes given, 0 at the
    // end, -1 when cancelled. Throws nothing.
    int read(unsigned char* ptr, int nbytes) noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        if (start_ == bytes_.size() && !ended_ && !cancelled_) {
            // The feeding side usually pushes again within microseconds of
            // being told: waiting for it a moment without sleeping spares
            // the wake-up of a sleeping thread on every piece.
            starving_ = true;
            starved_.notify_all();
            const uint64_t seen = pushes_.load(std::memory_order_acquire);
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
            while (pushes_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            lock.lock();
        }
        while (start_ == bytes_.size() && !ended_ && !cancelled_) {
            starving_ = true;
            starved_.notify_all();
            readable_.wait(lock);
        }
        starving_ = false;
        if (cancelled_) {
            return -1;
        }
        const std::size_t n = std::min(bytes_.size() - start_, static_cast<std::size_t>(std::max(nbytes, 0)));
        if (n > 0) {
            std::memcpy(ptr, bytes_.data() + start_, n);
        }
        start_ += n;
        return static_cast<int>(n);
    }

private:
    static constexpr int kSpinMicros = 50;

    std::mutex mutex_;
    std::condition_variable readable_;  // told on push, end and cancel
    std::condition_variable starved_;   // told when the reader starts waiting
    std::vector<unsigned char> bytes_;
    std::size_t start_ = 0;  // bytes_[start_, end) not yet read
    bool ended_ = false;
    bool cancelled_ = false;
    bool starving_ = false;
    std::atomic<uint64_t> pushes_{0};  // pushes, ends and cancels so far
};

// The source over a channel: read blocks as PushChannel::read does; no seek,
// no tell, no reopen. Its failure after a cancel is "the stream was closed".
class PushSource final : public Source {
public:
    explicit PushSource(std::shared_ptr<PushChannel> channel) : channel_(std::move(channel)) {
        cb_.read = &PushSource::readCb;
        stream_ = this;
    }

    std::string failure() const override { return failed_ ? "the stream was closed" : std::string(); }

private:
    static int readCb(void* stream, unsigned char* ptr, int nbytes) {
        auto* self = static_cast<PushSource*>(stream);
        const int got = self->channel_->read(ptr, nbytes);
        if (got < 0) {
            self->failed_ = true;
        }
        return got;
    }

    std::shared_ptr<PushChannel> channel_;
    bool failed_ = false;
};

}  // namespace tavro

#endif  // TAVRO_SOURCE_PUSH_SOURCE_HPP
