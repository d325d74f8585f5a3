// Random access to a source's bytes for the demuxers whose index and data lie
// anywhere in the file (CAF's packet table, MP4's sample tables and
// fragments), and a bounded cursor over bytes held in memory.
//
// RandomInput reads at any offset through the opusfile-style callbacks. A
// seekable source is read through a 64 KiB window; an unseekable one front
// to back, keeping the bytes from keepFrom() on in memory, so the demuxer can
// come back to them (an MP4 whose movie box follows its media data, a CAF
// whose packet table follows its audio). Kept bytes are taken as they
// arrive: no size a file claims decides an allocation, and at most kMaxKept
// bytes are kept.
//
// ByteCursor reads big-endian fields from bytes in memory; a read past its
// end gives 0 and marks the cursor failed, so a parser checks ok() once after
// a run of reads.
#ifndef TAVRO_CONTAINER_BYTE_INPUT_HPP
#define TAVRO_CONTAINER_BYTE_INPUT_HPP

#include <opusfile.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tavro/container/track.hpp"

namespace tavro {

// Borrowed callbacks and stream; the source stands after sniffed, its first
// bytes (see SniffedBytes). Offsets are from the stream's start. Not
// copyable; one thread.
class RandomInput {
public:
    // The most bytes an unseekable source keeps in memory at a time.
    static constexpr std::size_t kMaxKept = std::size_t{1} << 30;

    RandomInput(const OpusFileCallbacks* cb, void* stream, const SniffedBytes& sniffed) : cb_(cb), stream_(stream) {
        seekable_ = cb_->seek != nullptr && cb_->tell != nullptr && (*cb_->seek)(stream_, 0, SEEK_CUR) == 0;
        if (seekable_) {
            base_ = (*cb_->tell)(stream_) - static_cast<int64_t>(sniffed.size);
            seekable_ = base_ >= 0;
        }
        if (sniffed.size > 0) {
            kept_.assign(sniffed.data, sniffed.data + sniffed.size);
        }
        streamPos_ = static_cast<int64_t>(sniffed.size);
        eof_ = sniffed.whole;
        if (eof_) {
            length_ = streamPos_;
        }
        if (seekable_) {
            windowAt_ = 0;  // the sniffed bytes are the first window
        }
    }
    RandomInput(const RandomInput&) = delete;
    RandomInput& operator=(const RandomInput&) = delete;

    bool seekable() const noexcept { return seekable_; }

    // Reads up to n bytes at offset into dst; *got says how many (fewer only
    // at the end of the stream). Returns 0, OP_EREAD when the source failed,
    // OP_ENOSEEK when an unseekable source has passed offset already (it was
    // not kept), OP_EFAULT when more than kMaxKept bytes would be kept.
    int read(int64_t offset, unsigned char* dst, std::size_t n, std::size_t* got) {
        *got = 0;
        if (offset < 0) {
            return OP_EREAD;
        }
        return seekable_ ? readSeekable(offset, dst, n, got) : readKept(offset, dst, n, got);
    }

    // Appends up to n bytes at offset to out, growing it only by what
    // arrives. Returns what read() returns; out->size() grows by fewer than
    // n only at the end of the stream.
    int append(int64_t offset, uint64_t n, std::vector<unsigned char>* out) {
        unsigned char chunk[1 << 14];
        while (n > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(n, sizeof chunk));
            std::size_t got = 0;
            if (const int r = read(offset, chunk, want, &got); r < 0) {
                return r;
            }
            out->insert(out->end(), chunk, chunk + got);
            if (got < want) {
                return 0;
            }
            offset += static_cast<int64_t>(got);
            n -= got;
        }
        return 0;
    }

    // The stream's length in bytes: a seekable source's from its end, an
    // unseekable one's once its end was read; -1 when unknown. Returns
    // OP_EREAD through *code when the source failed (else leaves it).
    int64_t length(int* code = nullptr) {
        if (length_ >= 0 || !seekable_) {
            return length_;
        }
        if ((*cb_->seek)(stream_, 0, SEEK_END) != 0) {
            if (code != nullptr) {
                *code = OP_EREAD;
            }
            return -1;
        }
        const int64_t end = (*cb_->tell)(stream_);
        length_ = end >= base_ ? end - base_ : -1;
        positioned_ = false;
        return length_;
    }

    // An unseekable source may drop the bytes before offset (those it holds
    // and those still to come). Throws nothing.
    void keepFrom(int64_t offset) noexcept { keepFrom_ = std::max(keepFrom_, offset); }

private:
    static constexpr std::size_t kWindow = std::size_t{1} << 16;

    // Reads into dst from the source's current place until n bytes or its
    // end. Returns the count, or -1 when it failed.
    int64_t pull(unsigned char* dst, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            const std::size_t want = std::min<std::size_t>(n - done, 1 << 30);
            const int r = (*cb_->read)(stream_, dst + done, static_cast<int>(want));
            if (r < 0) {
                return -1;
            }
            if (r == 0) {
                break;
            }
            done += static_cast<std::size_t>(r);
        }
        return static_cast<int64_t>(done);
    }

    int readSeekable(int64_t offset, unsigned char* dst, std::size_t n, std::size_t* got) {
        const int64_t winEnd = windowAt_ + static_cast<int64_t>(kept_.size());
        if (windowAt_ >= 0 && offset >= windowAt_ && offset + static_cast<int64_t>(n) <= winEnd) {
            std::memcpy(dst, kept_.data() + (offset - windowAt_), n);
            *got = n;
            return 0;
        }
        if (length_ >= 0 && offset >= length_) {
            return 0;
        }
        if (!positioned_ || filePos_ != offset) {
            if ((*cb_->seek)(stream_, base_ + offset, SEEK_SET) != 0) {
                return OP_EREAD;
            }
            positioned_ = true;
            filePos_ = offset;
        }
        if (n > kWindow) {
            const int64_t r = pull(dst, n);
            if (r < 0) {
                positioned_ = false;
                return OP_EREAD;
            }
            filePos_ += r;
            *got = static_cast<std::size_t>(r);
            return 0;
        }
        kept_.resize(kWindow);
        const int64_t r = pull(kept_.data(), kWindow);
        if (r < 0) {
            kept_.clear();
            windowAt_ = -1;
            positioned_ = false;
            return OP_EREAD;
        }
        kept_.resize(static_cast<std::size_t>(r));
        windowAt_ = offset;
        filePos_ += r;
        if (static_cast<std::size_t>(r) < kWindow && length_ < 0) {
            length_ = offset + r;
        }
        *got = std::min<std::size_t>(n, static_cast<std::size_t>(r));
        std::memcpy(dst, kept_.data(), *got);
        return 0;
    }

    int readKept(int64_t offset, unsigned char* dst, std::size_t n, std::size_t* got) {
        const int64_t keptAt = streamPos_ - static_cast<int64_t>(kept_.size());
        if (offset < keptAt) {
            return OP_ENOSEEK;
        }
        const int64_t want = offset + static_cast<int64_t>(n);
        while (streamPos_ < want && !eof_) {
            // Drop what is no longer wanted before reading more.
            const int64_t from = std::min(keepFrom_, offset);
            const int64_t at = streamPos_ - static_cast<int64_t>(kept_.size());
            if (from > at) {
                const std::size_t drop = static_cast<std::size_t>(std::min<int64_t>(from - at, kept_.size()));
                kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
                // Bytes before from that have not arrived yet are passed over.
                if (from > streamPos_) {
                    unsigned char sink[1 << 14];
                    int64_t left = from - streamPos_;
                    while (left > 0) {
                        const int64_t r = pull(sink, static_cast<std::size_t>(std::min<int64_t>(left, sizeof sink)));
                        if (r < 0) {
                            return OP_EREAD;
                        }
                        if (r == 0) {
                            eof_ = true;
                            length_ = streamPos_;
                            break;
                        }
                        streamPos_ += r;
                        left -= r;
                    }
                    if (eof_) {
                        break;
                    }
                }
            }
            const std::size_t step = static_cast<std::size_t>(std::min<int64_t>(want - streamPos_, kWindow));
            const std::size_t step2 = std::max<std::size_t>(step, std::min<std::size_t>(kWindow, 4096));
            if (kept_.size() + step2 > kMaxKept) {
                return OP_EFAULT;
            }
            const std::size_t old = kept_.size();
            kept_.resize(old + step2);
            const int64_t r = pull(kept_.data() + old, step2);
            if (r < 0) {
                kept_.resize(old);
                return OP_EREAD;
            }
            kept_.resize(old + static_cast<std::size_t>(r));
            streamPos_ += r;
            if (static_cast<std::size_t>(r) < step2) {
                eof_ = true;
                length_ = streamPos_;
            }
        }
        const int64_t keptAt2 = streamPos_ - static_cast<int64_t>(kept_.size());
        if (offset < keptAt2) {
            return OP_ENOSEEK;
        }
        if (offset >= streamPos_) {
            return 0;
        }
        *got = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), streamPos_ - offset));
        std::memcpy(dst, kept_.data() + (offset - keptAt2), *got);
        return 0;
    }

    const OpusFileCallbacks* cb_;
    void* stream_;
    bool seekable_ = false;
    int64_t base_ = 0;
    int64_t length_ = -1;
    // Seekable: the window's bytes at windowAt_, and where the source stands.
    // Unseekable: the kept bytes, ending at streamPos_.
    std::vector<unsigned char> kept_;
    int64_t windowAt_ = -1;
    int64_t filePos_ = 0;
    bool positioned_ = false;
    int64_t streamPos_ = 0;
    int64_t keepFrom_ = 0;
    bool eof_ = false;
};

// Big-endian reads over bytes in memory (borrowed). Throws nothing.
class ByteCursor {
public:
    ByteCursor() = default;
    ByteCursor(const unsigned char* data, std::size_t size) noexcept : p_(data), n_(size) {}

    bool ok() const noexcept { return ok_; }
    std::size_t left() const noexcept { return n_ - at_; }
    std::size_t offset() const noexcept { return at_; }
    const unsigned char* here() const noexcept { return p_ + at_; }

    uint64_t uint(int bytes) noexcept {
        if (!take(static_cast<std::size_t>(bytes))) {
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            v = (v << 8) | p_[at_ - static_cast<std::size_t>(bytes) + static_cast<std::size_t>(i)];
        }
        return v;
    }
    uint8_t u8() noexcept { return static_cast<uint8_t>(uint(1)); }
    uint16_t u16() noexcept { return static_cast<uint16_t>(uint(2)); }
    uint32_t u32() noexcept { return static_cast<uint32_t>(uint(4)); }
    uint64_t u64() noexcept { return uint(8); }
    void skip(std::size_t n) noexcept { take(n); }

    // The next n bytes as a cursor of their own (a failed, empty one when
    // fewer are left).
    ByteCursor sub(std::size_t n) noexcept {
        if (!take(n)) {
            return failed();
        }
        return ByteCursor(p_ + at_ - n, n);
    }

    static ByteCursor failed() noexcept {
        ByteCursor c;
        c.ok_ = false;
        return c;
    }

private:
    bool take(std::size_t n) noexcept {
        if (!ok_ || n > n_ - at_) {
            ok_ = false;
            at_ = n_;
            return false;
        }
        at_ += n;
        return true;
    }

    const unsigned char* p_ = nullptr;
    std::size_t n_ = 0;
    std::size_t at_ = 0;
    bool ok_ = true;
};

}  // namespace tavro

#endif  // TAVRO_CONTAINER_BYTE_INPUT_HPP
