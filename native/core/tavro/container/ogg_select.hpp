// SelectedStreamSource: one Opus stream of a multiplexed Ogg file, given as
// the bytes of a file that holds that stream alone.
//
// A multiplexed link interleaves the pages of several logical streams, and
// opusfile (and the demuxer after it) decode the first Opus stream of each
// link. To decode another, this source hands out the pages of the chosen
// stream only, each page byte for byte as stored and in stored order, and
// nothing else. What every reader decodes from it is therefore, by
// construction, what it decodes from a file made of those pages: the same
// headers, packets, granule positions and page boundaries, at every rate
// and through every path (whole, crops, exact seeks, threads).
//
// The chosen stream of a link is the index-th (from 0) of its BOS pages
// whose first packet is an Opus identification header. A link starts with
// its group of BOS pages, as in RFC 3533: a BOS page after a page that is
// not one starts the next link. A link with fewer Opus streams gives no
// pages (a chain's other links are its business); the first link must have
// the one asked for.
#ifndef TAVRO_CONTAINER_OGG_SELECT_HPP
#define TAVRO_CONTAINER_OGG_SELECT_HPP

#include <ogg/ogg.h>
#include <opusfile.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavro/container/track.hpp"
#include "tavro/failures.hpp"
#include "tavro/source/sources.hpp"
#include "tavro/stream_facts.hpp"

namespace tavro {

namespace detail {

// Which pages belong to the chosen stream, page after page.
class PageSelector {
public:
    explicit PageSelector(int index) noexcept : index_(index) {}

    // Whether og is the chosen stream's. Throws std::bad_alloc only.
    bool keep(const ogg_page& og) {
        const uint32_t serial = static_cast<uint32_t>(ogg_page_serialno(&og));
        if (ogg_page_bos(&og)) {
            if (!inBos_) {
                inBos_ = true;
                ++links_;
                opusSeen_ = 0;
                chosen_ = false;
            }
            const std::string codec = codecOfFirstPacket(og.body, static_cast<std::size_t>(og.body_len));
            if (links_ == 1) {
                first_.push_back(LogicalStream{serial, codec});
            }
            if (codec == "opus" && opusSeen_++ == index_) {
                chosen_ = true;
                serial_ = serial;
            }
        } else {
            inBos_ = false;
        }
        return chosen_ && serial == serial_;
    }

    // Whether the first link's BOS group has been read through.
    bool firstLinkKnown() const noexcept { return links_ > 1 || (links_ == 1 && !inBos_); }
    const std::vector<LogicalStream>& firstLink() const noexcept { return first_; }
    int opusInFirstLink() const noexcept {
        int n = 0;
        for (const LogicalStream& s : first_) {
            n += s.codec == "opus" ? 1 : 0;
        }
        return n;
    }

private:
    int index_;
    int links_ = 0;
    bool inBos_ = false;
    int opusSeen_ = 0;
    bool chosen_ = false;
    uint32_t serial_ = 0;
    std::vector<LogicalStream> first_;
};

// ogg_sync_state owned.
struct SyncState {
    ogg_sync_state oy;
    SyncState() noexcept { ogg_sync_init(&oy); }
    SyncState(const SyncState&) = delete;
    SyncState& operator=(const SyncState&) = delete;
    ~SyncState() { ogg_sync_clear(&oy); }
};

}  // namespace detail

class SelectedStreamSource final : public Source {
public:
    static constexpr long kChunk = 65536;

    // The index-th Opus stream (index >= 1; 0 needs no selection) of inner,
    // taken over. A seekable inner is read through once here, page headers
    // and all, for the map of the chosen pages; an unseekable one is
    // filtered as it is read, after its first link's BOS pages are read here.
    // display names the source in messages.
    //
    // Throws FormatError "Could not open <display>: stream=<index> asks for
    // Opus stream <index> (counting from 0), and the first link has <n>"
    // when it has fewer, or, when it has none, the FormatError of bytes that
    // are not Ogg Opus (whyNotOggOpus, or "... as Ogg Opus: <sentence>");
    // SourceError "Could not read <display>: <why>" when inner fails;
    // std::bad_alloc.
    // sniffed: the bytes already read from inner's start (null: none; inner
    // stands after them), read again from memory.
    SelectedStreamSource(std::unique_ptr<Source> inner, int index, const std::string& display,
                         const SniffedBytes* sniffed = nullptr)
        : inner_(std::move(inner)), selector_(index), index_(index) {
        const OpusFileCallbacks* cb = inner_->callbacks();
        seekable_ = cb->seek != nullptr && (*cb->seek)(inner_->stream(), 0, SEEK_CUR) == 0;
        if (seekable_) {
            map_ = std::make_shared<Map>();
            scan(display);
        } else {
            if (sniffed != nullptr && sniffed->size > 0) {
                char* buffer = ogg_sync_buffer(&sync_.oy, static_cast<long>(sniffed->size));
                if (buffer == nullptr) {
                    throw std::bad_alloc();
                }
                std::memcpy(buffer, sniffed->data, sniffed->size);
                sniff(buffer, static_cast<int>(sniffed->size));
                ogg_sync_wrote(&sync_.oy, static_cast<long>(sniffed->size));
            }
            while (!selector_.firstLinkKnown() && !ended_) {
                if (pull() < 0) {
                    readFailed(display);
                }
            }
        }
        check(display);
        setCallbacks();
    }

    // The logical streams of the first link, as stored (this source shows
    // only the chosen one).
    const std::vector<LogicalStream>* storedStreams() const noexcept override {
        return map_ ? &map_->first : &selector_.firstLink();
    }

    std::string failure() const override { return inner_->failure(); }

    // Another view over a second source of inner's bytes, sharing the map.
    std::unique_ptr<Source> reopen() const override {
        if (!map_) {
            return nullptr;
        }
        std::unique_ptr<Source> again = inner_->reopen();
        if (!again) {
            return nullptr;
        }
        return std::unique_ptr<Source>(new SelectedStreamSource(std::move(again), map_, index_));
    }
    bool reopenable() const noexcept override { return map_ && inner_->reopenable(); }

private:
    // The chosen pages of a seekable source: runs of bytes, each at its
    // offset in this view and in the source.
    struct Run {
        int64_t view;
        int64_t at;
        int64_t size;
    };
    struct Map {
        std::vector<Run> runs;
        int64_t size = 0;
        std::vector<LogicalStream> first;
        int opusInFirst = 0;
        bool firstKnown = false;
    };

    SelectedStreamSource(std::unique_ptr<Source> inner, std::shared_ptr<const Map> map, int index)
        : inner_(std::move(inner)), map_(std::move(map)), selector_(index), index_(index), seekable_(true) {
        setCallbacks();
    }

    void setCallbacks() {
        cb_.read = &SelectedStreamSource::readCb;
        cb_.seek = seekable_ ? &SelectedStreamSource::seekCb : nullptr;
        cb_.tell = seekable_ ? &SelectedStreamSource::tellCb : nullptr;
        cb_.close = nullptr;
        stream_ = this;
    }

    [[noreturn]] void readFailed(const std::string& display) const {
        const std::string why = inner_->failure();
        const std::string text = "the source failed while its pages were read" + (why.empty() ? why : " (" + why + ")");
        throw SourceError("Could not read " + display + ": " + text, "could not read: " + text);
    }

    // Reads the whole seekable source for the map.
    void scan(const std::string& display) {
        const OpusFileCallbacks* cb = inner_->callbacks();
        void* s = inner_->stream();
        if ((*cb->seek)(s, 0, SEEK_SET) != 0) {
            readFailed(display);
        }
        auto map = std::const_pointer_cast<Map>(map_);
        detail::SyncState sync;
        int64_t offset = 0;  // of the next byte ogg_sync_pageseek looks at
        for (;;) {
            ogg_page og;
            const long more = ogg_sync_pageseek(&sync.oy, &og);
            if (more < 0) {
                offset -= more;
                continue;
            }
            if (more > 0) {
                if (selector_.keep(og)) {
                    if (!map->runs.empty() && map->runs.back().at + map->runs.back().size == offset) {
                        map->runs.back().size += more;
                    } else {
                        map->runs.push_back(Run{map->size, offset, more});
                    }
                    map->size += more;
                }
                offset += more;
                continue;
            }
            char* buffer = ogg_sync_buffer(&sync.oy, kChunk);
            if (buffer == nullptr) {
                throw std::bad_alloc();
            }
            const int got = (*cb->read)(s, reinterpret_cast<unsigned char*>(buffer), static_cast<int>(kChunk));
            if (got < 0) {
                readFailed(display);
            }
            sniff(buffer, got);
            if (got == 0) {
                break;
            }
            ogg_sync_wrote(&sync.oy, got);
        }
        map->first = selector_.firstLink();
        map->opusInFirst = selector_.opusInFirstLink();
        map->firstKnown = true;
    }

    // Keeps the source's first bytes, for the message of a first link
    // without Opus (whyNotOggOpus), and whether they are all of it.
    void sniff(const char* buffer, int got) {
        if (got == 0) {
            firstWhole_ = sniffed_ == static_cast<int64_t>(sniff_.size());
            return;
        }
        if (sniff_.size() < static_cast<std::size_t>(kChunk)) {
            const std::size_t room = static_cast<std::size_t>(kChunk) - sniff_.size();
            sniff_.insert(sniff_.end(), buffer, buffer + std::min<std::size_t>(room, static_cast<std::size_t>(got)));
        }
        sniffed_ += got;
    }

    // The first link has the stream asked for, or the open fails.
    void check(const std::string& display) {
        const int have = map_ ? map_->opusInFirst : selector_.opusInFirstLink();
        if (have > index_) {
            return;
        }
        if (have == 0) {
            const std::string why = whyNotOggOpus(sniff_.data(), sniff_.size(), firstWhole_);
            if (!why.empty()) {
                throw FormatError("Could not open " + display + ": " + why, why);
            }
        }
        const std::string why = "stream=" + std::to_string(index_) + " asks for Opus stream " +
                                std::to_string(index_) + " (counting from 0), and the first link has " +
                                std::to_string(have);
        throw FormatError("Could not open " + display + ": " + why, why);
    }

    // Unseekable: reads on until a chosen page is queued, or to the end.
    // Returns 0, or -1 when the source failed.
    int pull() {
        const OpusFileCallbacks* cb = inner_->callbacks();
        for (;;) {
            ogg_page og;
            const int out = ogg_sync_pageout(&sync_.oy, &og);
            if (out > 0) {
                if (selector_.keep(og)) {
                    queue_.insert(queue_.end(), og.header, og.header + og.header_len);
                    queue_.insert(queue_.end(), og.body, og.body + og.body_len);
                    return 0;
                }
                continue;
            }
            if (out < 0) {
                continue;
            }
            char* buffer = ogg_sync_buffer(&sync_.oy, kChunk);
            if (buffer == nullptr) {
                throw std::bad_alloc();
            }
            const int got = (*cb->read)(inner_->stream(), reinterpret_cast<unsigned char*>(buffer),
                                        static_cast<int>(kChunk));
            if (got < 0) {
                failed_ = true;
                return -1;
            }
            sniff(buffer, got);
            if (got == 0) {
                ended_ = true;
                return 0;
            }
            ogg_sync_wrote(&sync_.oy, got);
        }
    }

    static int readCb(void* s, unsigned char* ptr, int nbytes) {
        auto* self = static_cast<SelectedStreamSource*>(s);
        return self->map_ ? self->readMapped(ptr, nbytes) : self->readFiltered(ptr, nbytes);
    }

    int readFiltered(unsigned char* ptr, int nbytes) {
        try {
            while (queuePos_ == queue_.size() && !ended_ && !failed_) {
                queue_.clear();
                queuePos_ = 0;
                if (pull() < 0) {
                    break;
                }
            }
        } catch (const std::bad_alloc&) {
            return -1;
        }
        if (failed_ && queuePos_ == queue_.size()) {
            return -1;
        }
        const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(nbytes), queue_.size() - queuePos_);
        std::memcpy(ptr, queue_.data() + queuePos_, take);
        queuePos_ += take;
        return static_cast<int>(take);
    }

    int readMapped(unsigned char* ptr, int nbytes) {
        const std::vector<Run>& runs = map_->runs;
        if (pos_ >= map_->size || nbytes <= 0) {
            return 0;
        }
        auto it = std::upper_bound(runs.begin(), runs.end(), pos_, [](int64_t p, const Run& r) { return p < r.view; });
        const Run& r = *(it - 1);
        const int64_t into = pos_ - r.view;
        const int want = static_cast<int>(std::min<int64_t>(nbytes, r.size - into));
        const OpusFileCallbacks* cb = inner_->callbacks();
        if (innerAt_ != r.at + into) {
            if ((*cb->seek)(inner_->stream(), r.at + into, SEEK_SET) != 0) {
                innerAt_ = -1;
                return -1;
            }
            innerAt_ = r.at + into;
        }
        const int got = (*cb->read)(inner_->stream(), ptr, want);
        if (got <= 0) {
            innerAt_ = -1;
            return got < 0 ? -1 : 0;  // a source shorter than when it was scanned ends there
        }
        innerAt_ += got;
        pos_ += got;
        return got;
    }

    static int seekCb(void* s, opus_int64 offset, int whence) {
        auto* self = static_cast<SelectedStreamSource*>(s);
        const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? self->pos_ : self->map_->size;
        if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) || offset < -base ||
            offset > INT64_MAX - base) {
            return -1;
        }
        self->pos_ = base + offset;
        return 0;
    }
    static opus_int64 tellCb(void* s) { return static_cast<SelectedStreamSource*>(s)->pos_; }

    std::unique_ptr<Source> inner_;
    std::shared_ptr<const Map> map_;  // seekable: the chosen pages
    detail::PageSelector selector_;
    int index_;
    bool seekable_ = false;
    int64_t pos_ = 0;       // in this view
    int64_t innerAt_ = -1;  // the inner source's offset, -1 unknown
    // Unseekable: the pages queued for reading.
    detail::SyncState sync_;
    std::vector<unsigned char> queue_;
    std::size_t queuePos_ = 0;
    bool ended_ = false;
    bool failed_ = false;
    // The first bytes, for the message of a first link without Opus.
    std::vector<unsigned char> sniff_;
    int64_t sniffed_ = 0;
    bool firstWhole_ = false;
};

}  // namespace tavro

#endif  // TAVRO_CONTAINER_OGG_SELECT_HPP
