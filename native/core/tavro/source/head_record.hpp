// HeadRecorder: a source's callbacks with the first bytes it gives kept, for
// what a reader says about its stream after opening it (the logical streams,
// the start granule, and why bytes that are not Ogg Opus are not).
#ifndef TAVRO_SOURCE_HEAD_RECORD_HPP
#define TAVRO_SOURCE_HEAD_RECORD_HPP

#include <opusfile.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace tavro {

class HeadRecorder {
public:
    // Bytes kept: the BOS pages and headers of every stream met in practice,
    // and the first audio page of most.
    static constexpr std::size_t kHeadBytes = 64 * 1024;

    // Stands before inner/stream (borrowed, never closed): callbacks() and
    // stream() give the same bytes, and keep the first kHeadBytes read in
    // order from byte 0 (the source's position when this is made). Throws
    // nothing.
    HeadRecorder(const OpusFileCallbacks& inner, void* stream) noexcept : inner_(inner), stream_(stream) {
        cb_.read = &HeadRecorder::readCb;
        cb_.seek = inner.seek != nullptr ? &HeadRecorder::seekCb : nullptr;
        cb_.tell = inner.tell != nullptr ? &HeadRecorder::tellCb : nullptr;
        cb_.close = nullptr;
    }
    HeadRecorder(const HeadRecorder&) = delete;
    HeadRecorder& operator=(const HeadRecorder&) = delete;

    // Takes the size bytes at data as the first bytes of the source, read
    // from it before this was made (the source stands after them), ended:
    // the source ended within them. Before any read. Throws std::bad_alloc.
    void seed(const unsigned char* data, std::size_t size, bool ended) {
        const std::size_t take = size < kHeadBytes ? size : kHeadBytes;
        head_.assign(data, data + take);
        pos_ = static_cast<int64_t>(size);
        ended_ = ended;
    }

    const OpusFileCallbacks* callbacks() const noexcept { return &cb_; }
    void* stream() noexcept { return this; }

    // The bytes kept, and whether the source ended right after them (the
    // head is then the whole stream).
    const std::vector<unsigned char>& head() const noexcept { return head_; }
    bool whole() const noexcept { return ended_; }

private:
    static int readCb(void* s, unsigned char* ptr, int nbytes) {
        auto* self = static_cast<HeadRecorder*>(s);
        const int got = (*self->inner_.read)(self->stream_, ptr, nbytes);
        if (got >= 0 && self->pos_ >= 0) {
            self->keep(ptr, got, nbytes);
            self->pos_ += got;
        }
        return got;
    }
    static int seekCb(void* s, opus_int64 offset, int whence) {
        auto* self = static_cast<HeadRecorder*>(s);
        const int ret = (*self->inner_.seek)(self->stream_, offset, whence);
        if (ret != 0) {
            self->pos_ = -1;
        } else if (whence == SEEK_SET) {
            self->pos_ = offset;
        } else if (whence == SEEK_CUR && self->pos_ >= 0) {
            self->pos_ += offset;
        } else {
            self->pos_ = -1;
        }
        return ret;
    }
    static opus_int64 tellCb(void* s) {
        auto* self = static_cast<HeadRecorder*>(s);
        return (*self->inner_.tell)(self->stream_);
    }

    // Keeps what a read at pos_ gave when it goes on from the bytes kept.
    // The vector is sized once, so keeping allocates at most once; when it
    // cannot, nothing more is kept.
    void keep(const unsigned char* ptr, int got, int asked) noexcept {
        if (pos_ != static_cast<int64_t>(head_.size()) || head_.size() >= kHeadBytes) {
            return;
        }
        if (got == 0 && asked > 0) {
            ended_ = true;
            return;
        }
        try {
            head_.reserve(kHeadBytes);
        } catch (...) {
            pos_ = -1;
            return;
        }
        const std::size_t room = kHeadBytes - head_.size();
        const std::size_t take = static_cast<std::size_t>(got) < room ? static_cast<std::size_t>(got) : room;
        head_.insert(head_.end(), ptr, ptr + take);
    }

    OpusFileCallbacks inner_;
    void* stream_;
    OpusFileCallbacks cb_{};
    int64_t pos_ = 0;  // the source's offset, -1 when unknown
    std::vector<unsigned char> head_;
    bool ended_ = false;
};

}  // namespace tavro

#endif  // TAVRO_SOURCE_HEAD_RECORD_HPP
