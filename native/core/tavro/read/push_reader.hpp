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
#include "tavro/read/output.hpp"
#include "tavro/reader.hpp"
#include "tavro/source/push_source.hpp"

namespace tavro {

// What a PushReader has decoded since the last take.
struct PushedFrames {
    std::unique_ptr<FrameBuffer> frames;  // count frames in the layout asked for; null before the open
    int64_t count = 0;
    std::vector<Damage> damage;  // met in them (Reader::takeDamage), at the reader's rate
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

    // The frames decoded since the last take, of type in its layout
    // (planar or interleaved), and the damage met in them; call it between
    // feed (or finish) calls only, while the reader waits. Throws the
    // reader's failure (what openReader and Reader::read throw) once it has
    // ended in one, on this and every later call, the frames before it
    // dropped. Throws std::bad_alloc (nothing is taken then).
    PushedFrames take(SampleType type, bool planar) {
        std::lock_guard<std::mutex> lock(channel_->mutex());
        if (failure_) {
            handed_ = committed_;
            std::rethrow_exception(failure_);
        }
        PushedFrames out;
        if (opened_) {
            out.count = committed_ - handed_;
            out.frames = std::make_unique<FrameBuffer>(channels_, type, planar, out.count);
            const float* from = static_cast<const float*>(decoded_->target().data) + handed_ * channels_;
            storeFrames(from, out.count, out.frames->target(), 0);
            handed_ = committed_;
        }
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
                decoded_ = std::make_unique<FrameBuffer>(channels_, SampleType::Float32, false,
                                                         std::max<int64_t>(1, options_.rate / 10));
                opened_ = true;
            }
            // Pieces of 2.5 ms, the shortest Opus packet: a read blocks for a
            // packet only when what came before it is in decoded_, save less
            // than a piece the decoder's trims leave over. The reader writes
            // past committed_ without the lock: take() reads before it only.
            const int64_t piece = std::max<int64_t>(1, options_.rate / 400);
            for (;;) {
                float* at = nullptr;
                {
                    std::lock_guard<std::mutex> lock(channel_->mutex());
                    if (handed_ == committed_) {
                        handed_ = committed_ = 0;  // all taken: start again
                    }
                    if (committed_ + piece > decoded_->capacity()) {
                        decoded_->resize(std::max(2 * decoded_->capacity(), committed_ + piece), committed_);
                    }
                    at = static_cast<float*>(decoded_->target().data) + committed_ * channels_;
                }
                const int64_t got = r.read(at, piece);
                std::vector<Damage> met = r.takeDamage();
                {
                    std::lock_guard<std::mutex> lock(channel_->mutex());
                    committed_ += got;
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
    // Decoded interleaved floats: [handed_, committed_) not yet taken.
    std::unique_ptr<FrameBuffer> decoded_;
    int64_t handed_ = 0;
    int64_t committed_ = 0;
    std::vector<Damage> damage_;
    std::thread worker_;  // last: started once every member is made
};

}  // namespace tavro

#endif  // TAVRO_READ_PUSH_READER_HPP
