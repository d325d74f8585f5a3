// libFuzzer target: the readers of the public package over a stream held in
// memory, through both memory sources: opusfile's own memory stream and
// caller callbacks (seekable or not, with short reads), with every channel
// and gain mode, crops with and without the exact check, and every output
// layout. Built by tools/dev.py fuzz (clang, -fsanitize=fuzzer,address,undefined).
//
// What the package tells besides the audio runs too: the logical streams,
// the start granule and the links of every open, the pictures of every
// comment header as the binding splits them out, and the sniffing of every
// stream rejected as not Ogg Opus.
//
// Input: 4 option bytes, then the stream.
//   byte 0: bits 0-1 channel mode (3 = as stored), 2-3 gain mode, 4 callbacks
//           instead of opusfile's memory stream, 5 callbacks unseekable,
//           6 int16, 7 planar
//   byte 1: bits 0-6 short-read size of the callbacks (0 = whatever is asked);
//           bit 7 (with bit 4 of byte 0 clear) a file descriptor (memfd)
//           instead of opusfile's memory stream
//   byte 2: crop start, in 1/256 of the stream (0 = none); bit 7 of byte 3 exact
//   byte 3: bits 0-6 frames read per call after the crop, in 512 frames (0 = all)
#include <opusfile.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavro/failures.hpp"
#include "tavro/limits.hpp"
#include "tavro/read/open_reader.hpp"
#include "tavro/read/output.hpp"
#include "tavro/source/sources.hpp"
#include "tavro/stream_facts.hpp"

namespace {

struct Bytes {
    const uint8_t* data;
    std::size_t size;
    std::size_t pos;
    std::size_t chunk;

    static int read(void* s, unsigned char* ptr, int n) {
        auto* b = static_cast<Bytes*>(s);
        std::size_t want = static_cast<std::size_t>(n);
        if (b->chunk != 0) {
            want = std::min(want, b->chunk);
        }
        want = std::min(want, b->size - b->pos);
        std::memcpy(ptr, b->data + b->pos, want);
        b->pos += want;
        return static_cast<int>(want);
    }
    static int seek(void* s, opus_int64 offset, int whence) {
        auto* b = static_cast<Bytes*>(s);
        opus_int64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<opus_int64>(b->pos)
                                                                       : static_cast<opus_int64>(b->size);
        if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) {
            return -1;
        }
        if (offset < -base || offset > static_cast<opus_int64>(b->size) - base) {
            return -1;
        }
        b->pos = static_cast<std::size_t>(base + offset);
        return 0;
    }
    static opus_int64 tell(void* s) { return static_cast<opus_int64>(static_cast<Bytes*>(s)->pos); }
};

// The pictures of the first link and of every link, as the binding takes
// them out of the comments.
void splitAllPictures(const tavro::StreamInfo& info) {
    std::vector<std::string> rest;
    std::vector<tavro::Picture> pictures;
    tavro::splitPictures(info.comments, &rest, &pictures);
    for (const tavro::LinkInfo& link : info.linkInfo) {
        tavro::splitPictures(link.comments, &rest, &pictures);
    }
}

void exercise(tavro::Reader& r, const tavro::PrerollPolicy& policy, const uint8_t* opt) {
    splitAllPictures(r.info());
    const bool int16 = (opt[0] >> 6) & 1;
    const bool planar = (opt[0] >> 7) & 1;
    const auto type = int16 ? tavro::SampleType::Int16 : tavro::SampleType::Float32;
    // No target beyond what the bytes could hold, however long the stream
    // says it is.
    const int64_t limit = tavro::maxFramesInBytes(r.info().size, r.rate());
    if (opt[2] != 0 && r.frames() > 0) {
        int64_t target = r.frames() / 256 * opt[2];
        if (limit >= 0) {
            target = std::min(target, limit);
        }
        if (target < r.frames()) {
            if (((opt[3] >> 7) & 1) && (opt[2] & 1)) {
                // A forward pass that keeps checkpoints: the exact seek goes on from one.
                r.keepCheckpoints(true);
                tavro::readAndDrop(r, target);
            }
            tavro::seekTo(r, target, (opt[3] >> 7) & 1 ? tavro::SeekMode::Exact : tavro::SeekMode::Loose, policy);
        }
    }
    const int64_t per = static_cast<int64_t>(opt[3] & 0x7f) * 512;
    int64_t got = 0;
    if (per == 0) {
        tavro::FrameBuffer buf = tavro::readAll(r, -1, type, planar, got);
        return;
    }
    // Reads in parts into a caller's array, as OpusFile.read(out=) does.
    tavro::FrameBuffer out(r.channels(), type, planar, per);
    std::vector<float> scratch;
    for (int i = 0; i < 64; ++i) {
        if (tavro::readInto(r, out.target(), 0, per, scratch) < per) {
            break;
        }
    }
    (void)r.info();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    const uint8_t* opt = data;
    Bytes bytes{data + 4, size - 4, 0, static_cast<std::size_t>(opt[1] & 0x7f)};
    const tavro::ChannelMode modes[] = {tavro::ChannelMode::Mono, tavro::ChannelMode::Stereo,
                                        tavro::ChannelMode::AsStored, tavro::ChannelMode::AsStored};
    tavro::ReaderOptions options;
    options.channels = modes[opt[0] & 3];
    options.gain = static_cast<tavro::GainMode>((opt[0] >> 2) & 3);
    try {
        std::unique_ptr<tavro::Source> source;
        if ((opt[0] >> 4) & 1) {
            const bool seekable = !((opt[0] >> 5) & 1);
            source = std::make_unique<tavro::CallbackSource>(&Bytes::read, seekable ? &Bytes::seek : nullptr,
                                                             seekable ? &Bytes::tell : nullptr, &bytes);
        } else if (opt[1] & 0x80) {
            const int fd = ::memfd_create("package_fuzzer", MFD_CLOEXEC);
            if (fd < 0) {
                return 0;
            }
            const bool written = ::write(fd, bytes.data, bytes.size) == static_cast<ssize_t>(bytes.size);
            try {
                if (written) {
                    source = std::make_unique<tavro::FdSource>(fd);  // a duplicate; ours is closed below
                }
            } catch (...) {
                ::close(fd);
                throw;
            }
            ::close(fd);
            if (!written) {
                return 0;
            }
        } else {
            source = std::make_unique<tavro::MemorySource>(bytes.data, bytes.size);
        }
        const tavro::OpenedReader r = tavro::openReader(std::move(source), "<fuzz>", options);
        exercise(*r.reader, r.preroll, opt);
    } catch (const tavro::FormatError&) {
    } catch (const tavro::DecodeError&) {
    } catch (const tavro::SourceError&) {
    } catch (const std::bad_alloc&) {
        // More than memory holds: a documented outcome, not a fault.
    }
    return 0;
}
