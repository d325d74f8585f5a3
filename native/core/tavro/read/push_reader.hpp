// A stream decoded as its bytes arrive: PushReader runs openReader over a
// PushSource (source/push_source.hpp) on a thread of its own, the reader
// blocking there for bytes, and hands over the frames decoded so far each
// time the bytes fed are used up. The frames are those a reader of the same
// options gives over the same bytes read front to back (an unseekable
// source); the bytes may arrive in pieces of any size.
#ifndef TAVRO_READ_PUSH_READER_HPP
#define TAVRO_READ_PUSH_READER_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavro/read/open_reader.hpp"
#include "tavro/reader.hpp"
#include "tavro/source/push_source.hpp"

namespace tavro {

// What a PushReader has decoded since the last take.
struct PushedFrames {
    std::vector<float> frames;  // interleaved, channels each
    int64_t count = 0;          // frames
    std::vector<Damage> damage; // met in them (Reader::takeDamage), at the reader's rate
};

class PushReader {
public:
    // Starts the decoding thread, which opens the reader (openReader with
    // options, whole and facts off: the source is unseekable) once the first
    // bytes are fed. display names the stream in every message. Throws
    // std::system_error when no thread can be started; std::bad_alloc.
    PushReader(std::string display, const ReaderOptions& options)
        : display_(std::move(display)), options_(options), channel_(std::make_shared<PushChannel>()) {
        options_.whole = false;
        options_.facts = false;
        worker_ = std::thread([this] { run(); });
    }
    PushReader(const PushReader&) = delete;
    PushReader& operator=(const PushReader&) = delete;

    // Stops the reader where it is (its reads fail from now on) and joins
    // its thread. Throws nothing.
    ~PushReader() {
        channel_->cancel();
        worker_.join();
    }

    // Appends size bytes (copied), then blocks until the reader has decoded
    // all that they allow: until it waits for more, or has ended (the
    // stream's end, or a failure). Throws std::bad_alloc.
    void feed(const unsigned char* data, std::size_t size) {
        channel_->push(data, size);
        std::unique_lock<std::mutex> lock(channel_->mutex());
        channel_->starved().wait(lock, [this] { return channel_->starving() || done_; });
    }

    // Marks the end of the stream and blocks until the reader has ended.
    // Throws nothing.
    void finish() noexcept {
        channel_->end();
        std::unique_lock<std::mutex> lock(channel_->mutex());
        channel_->starved().wait(lock, [this] { return done_; });
    }

    // The frames decoded since the last take, and the damage met in them.
    // Throws the reader's failure (what openReader and Reader::read throw)
    // once it has ended in one, on this and every later call, the frames
    // before it dropped. Throws std::bad_alloc.
    PushedFrames take() {
        std::lock_guard<std::mutex> lock(channel_->mutex());
        if (failure_) {
            pending_.clear();
            std::rethrow_exception(failure_);
        }
        PushedFrames out;
        out.frames.swap(pending_);
        out.count = channels_ > 0 ? static_cast<int64_t>(out.frames.size()) / channels_ : 0;
        out.damage.swap(damage_);
        return out;
    }

    // Whether the reader is open (the headers are in): info() and
    // channels() answer from then on. Throws nothing.
    bool opened() const {
        std::lock_guard<std::mutex> lock(channel_->mutex());
        return opened_;
    }
    // The reader's facts as it opened (the first link; frames, links, size
    // and bitrate unknown); meaningful once opened(). Throws nothing.
    const StreamInfo& info() const noexcept { return info_; }
    int channels() const noexcept { return channels_; }
    int32_t rate() const noexcept { return options_.rate; }
    const std::string& display() const noexcept { return display_; }

private:
    void run() noexcept {
        try {
            OpenedReader opened = openReader(std::make_unique<PushSource>(channel_), display_, options_);
            Reader& r = *opened.reader;
            {
                std::lock_guard<std::mutex> lock(channel_->mutex());
                info_ = r.info();
                channels_ = r.channels();
                opened_ = true;
            }
            // Pieces of 2.5 ms, the shortest Opus packet: a read blocks for a
            // packet only when what came before it has been handed over,
            // save less than a piece the decoder's trims leave over.
            const int64_t piece = std::max<int64_t>(1, options_.rate / 400);
            std::vector<float> buf(static_cast<std::size_t>(piece) * static_cast<std::size_t>(channels_));
            for (;;) {
                const int64_t got = r.read(buf.data(), piece);
                std::vector<Damage> met = r.takeDamage();
                {
                    std::lock_guard<std::mutex> lock(channel_->mutex());
                    pending_.insert(pending_.end(), buf.begin(), buf.begin() + got * channels_);
                    damage_.insert(damage_.end(), met.begin(), met.end());
                }
                if (got < piece) {
                    break;
                }
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(channel_->mutex());
            failure_ = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(channel_->mutex());
        done_ = true;
        channel_->starved().notify_all();
    }

    std::string display_;
    ReaderOptions options_;
    std::shared_ptr<PushChannel> channel_;
    // Under channel_->mutex(); info_ and channels_ written once, before
    // opened_ is set, and only read after it is seen.
    StreamInfo info_;
    int channels_ = 0;
    bool opened_ = false;
    bool done_ = false;
    std::exception_ptr failure_;
    std::vector<float> pending_;
    std::vector<Damage> damage_;
    std::thread worker_;  // last: started once every member is made
};

}  // namespace tavro

#endif  // TAVRO_READ_PUSH_READER_HPP
