// Byte sources in opusfile's callback form (OpusFileCallbacks + stream).
//
// Every source owns whatever its stream needs and frees it in its
// destructor: whoever opens opusfile on it passes no close callback (the
// callbacks may hold one, for the destructor's use), and the source must
// outlive the OggOpusFile (OpusReader keeps that order). Sources are not
// thread-safe: one reader uses one source from one thread at a time.
#ifndef TAVRO_SOURCE_SOURCES_HPP
#define TAVRO_SOURCE_SOURCES_HPP

#include <opusfile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "tavro/errors.hpp"
#include "tavro/failures.hpp"
#include "tavro/stream_facts.hpp"

namespace tavro {

// The failure of a source shown as display, met with code (OP_EREAD or
// OP_EFAULT) at the output time when (seconds as "%.3f"; empty: while
// opening, before any output): SourceError "Could not read <display>[ at
// <when> s]: <why>", where why is the source's own sentence
// (Source::failure), or the code's sentence when the source gives none.
inline SourceError sourceFailure(const std::string& display, int code, const std::string& why,
                                 const std::string& when = {}) {
    const std::string at = when.empty() ? when : " at " + when + " s";
    const std::string text = why.empty() ? ERR2STR(code) : why;
    return SourceError("Could not read " + display + at + ": " + text, "could not read" + at + ": " + text);
}


// Base of all sources: the callbacks and the stream pointer opusfile is given.
class Source {
public:
    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    virtual ~Source() = default;

    const OpusFileCallbacks* callbacks() const noexcept { return &cb_; }
    void* stream() noexcept { return stream_; }

    // The last failure of the source itself, as a sentence (empty when the
    // source has not failed). Readers put it in their SourceError messages.
    virtual std::string failure() const { return {}; }

    // A second source over the same bytes, at byte 0, independent of this
    // one (owned by the caller), or null when there is none: the base and
    // every source that cannot be read twice without disturbing itself. Reads
    // only what is fixed at construction, so any thread may call it while
    // another uses the source. Throws what the constructor of the new source
    // throws.
    virtual std::unique_ptr<Source> reopen() const { return nullptr; }
    // Whether reopen() gives a source. Throws nothing.
    virtual bool reopenable() const noexcept { return false; }

    // The logical streams of the first link as stored, when the source shows
    // other bytes than it stores (a chosen stream of a multiplexed file);
    // null for a source that shows its bytes as they are. Throws nothing.
    virtual const std::vector<LogicalStream>* storedStreams() const noexcept { return nullptr; }

    // The length of the stream in bytes when the source knows it without
    // seeking (an HTTP answer's Content-Length), else -1. Throws nothing.
    virtual int64_t length() const noexcept { return -1; }

    // Whether reads that follow one another serve better than seeks past
    // bytes not needed (a URL, where a seek past the answer under way is a
    // new request): a walk over the page headers (walkLinks) then reads on.
    // Throws nothing.
    virtual bool readsInOrder() const noexcept { return false; }

protected:
    OpusFileCallbacks cb_{nullptr, nullptr, nullptr, nullptr};
    void* stream_ = nullptr;
};

// A file descriptor. The descriptor given is duplicated (the caller keeps and
// closes its own); the duplicate is closed by the destructor.
//
// A descriptor that can seek is read with pread at an offset of the source's
// own, starting at 0, so several sources over one file never disturb each
// other or the caller's offset. One that cannot (a pipe, a socket, a
// terminal) is read front to back with read and offers no seek: opusfile
// then decodes it as an unseekable stream.
class FdSource final : public Source {
public:
    // Throws std::system_error with errno when the descriptor cannot be
    // duplicated (EBADF for one that is not open, EMFILE).
    explicit FdSource(int fd) {
        fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "dup");
        }
        positional_ = ::lseek(fd_, 0, SEEK_CUR) >= 0;
        cb_.read = &FdSource::readCb;
        if (positional_) {
            cb_.seek = &FdSource::seekCb;
            cb_.tell = &FdSource::tellCb;
        }
        stream_ = this;
    }
    ~FdSource() override { ::close(fd_); }

    bool positional() const noexcept { return positional_; }

    // A descriptor read with pread at an offset of its own: another
    // duplicate of the same file. Null for one read front to back.
    std::unique_ptr<Source> reopen() const override {
        return positional_ ? std::make_unique<FdSource>(fd_) : nullptr;
    }
    bool reopenable() const noexcept override { return positional_; }

    std::string failure() const override {
        return errno_ == 0 ? std::string() : std::string(std::strerror(errno_));
    }

private:
    static int readCb(void* stream, unsigned char* ptr, int nbytes) {
        auto* self = static_cast<FdSource*>(stream);
        for (;;) {
            const ssize_t got = self->positional_ ? ::pread(self->fd_, ptr, static_cast<size_t>(nbytes), self->offset_)
                                                  : ::read(self->fd_, ptr, static_cast<size_t>(nbytes));
            if (got >= 0) {
                self->offset_ += got;
                return static_cast<int>(got);
            }
            if (errno != EINTR) {
                self->errno_ = errno;
                return -1;
            }
        }
    }
    static int seekCb(void* stream, opus_int64 offset, int whence) {
        auto* self = static_cast<FdSource*>(stream);
        opus_int64 base = 0;
        if (whence == SEEK_CUR) {
            base = self->offset_;
        } else if (whence == SEEK_END) {
            struct stat st;
            if (::fstat(self->fd_, &st) != 0) {
                self->errno_ = errno;
                return -1;
            }
            base = st.st_size;
        } else if (whence != SEEK_SET) {
            return -1;
        }
        if ((offset > 0 && base > std::numeric_limits<opus_int64>::max() - offset) || base + offset < 0) {
            return -1;
        }
        self->offset_ = base + offset;
        return 0;
    }
    static opus_int64 tellCb(void* stream) { return static_cast<FdSource*>(stream)->offset_; }

    int fd_ = -1;
    bool positional_ = false;
    opus_int64 offset_ = 0;
    int errno_ = 0;
};

// A block of memory holding the whole stream, never written to. Borrowed
// (the caller keeps it alive and unchanged for the life of the source), or
// kept alive by owner, which the source and every source reopen() gives
// share, so that each may outlive the others (spoolSource's bytes).
class MemorySource final : public Source {
public:
    // Throws std::bad_alloc when opusfile cannot make its stream (the only
    // way op_mem_stream_create fails, apart from a size beyond its range).
    MemorySource(const unsigned char* data, std::size_t size, std::shared_ptr<const void> owner = nullptr)
        : data_(data), size_(size), owner_(std::move(owner)) {
        static const unsigned char kNone = 0;
        stream_ = op_mem_stream_create(&cb_, data == nullptr ? &kNone : data, size);
        if (stream_ == nullptr) {
            throw std::bad_alloc();
        }
    }
    ~MemorySource() override {
        if (cb_.close != nullptr) {
            cb_.close(stream_);
        }
    }

    // Another stream over the same block (same lifetime rule, same owner).
    std::unique_ptr<Source> reopen() const override { return std::make_unique<MemorySource>(data_, size_, owner_); }
    bool reopenable() const noexcept override { return true; }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::shared_ptr<const void> owner_;
};

// Whether source can seek: it has a seek callback, and seeking by nothing
// from where it stands succeeds. Throws nothing the callbacks do not.
inline bool canSeek(Source& source) {
    const OpusFileCallbacks* cb = source.callbacks();
    return cb->seek != nullptr && (*cb->seek)(source.stream(), 0, SEEK_CUR) != -1;
}

// The caller's own callbacks over a stream of its own (a Python file-like
// object in the bindings). Borrowed: ctx must outlive the source; close is
// ignored. seek and tell may be null for an unseekable stream.
class CallbackSource final : public Source {
public:
    CallbackSource(op_read_func read, op_seek_func seek, op_tell_func tell, void* ctx) {
        cb_.read = read;
        cb_.seek = seek;
        cb_.tell = tell;
        stream_ = ctx;
    }
};

}  // namespace tavro

#endif  // TAVRO_SOURCE_SOURCES_HPP
