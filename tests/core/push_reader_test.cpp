// PushReader: a stream fed in pieces from one thread, decoded on the
// reader's own, gives the frames the same reader gives over the same bytes
// read front to back, and is stopped cleanly part-way. tools/dev.py sanitize runs
// it under ThreadSanitizer: the hand-over between the two threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support.hpp"
#include "tavro/read/open_reader.hpp"
#include "tavro/read/push_reader.hpp"

namespace {

// A fixture that cannot be opened comes back as an empty vector, because the iterators meet the
// end at once.
std::vector<unsigned char> bytesOf(const std::string& name) {
    std::ifstream in(tavro_test::fixture(name), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Borrows the vector, which must outlive every read. Once pos reaches its end, read copies nothing
// and returns 0, the end of the stream to its caller.
struct Front {
    const std::vector<unsigned char>* bytes;
    std::size_t pos = 0;
    static int read(void* s, unsigned char* ptr, int n) {
        auto* f = static_cast<Front*>(s);
        // With 10 bytes left and n at 4096, 10 are copied and the next call gives 0.
        const std::size_t want = std::min(static_cast<std::size_t>(n), f->bytes->size() - f->pos);
        std::memcpy(ptr, f->bytes->data() + f->pos, want);
        f->pos += want;
        return static_cast<int>(want);
    }
};

std::vector<float> frontToBack(const std::vector<unsigned char>& bytes, const tavro::ReaderOptions& options) {
    Front f{&bytes};
    // The null callbacks are seek and tell, so the reader can only go forward, as it must over
    // pushed bytes.
    tavro::OpenedReader r = tavro::openReader(
        std::make_unique<tavro::CallbackSource>(&Front::read, nullptr, nullptr, &f), "pushed", options);
    std::vector<float> out;
    std::vector<float> block(4096 * static_cast<std::size_t>(r.reader->channels()));
    for (;;) {
        const int64_t got = r.reader->read(block.data(), 4096);
        out.insert(out.end(), block.begin(), block.begin() + got * r.reader->channels());
        // Only a short block ends the loop. A stream of exactly 8192 frames takes a third read,
        // which gives 0 and appends nothing.
        if (got < 4096) {
            return out;
        }
    }
}

TEST(PushReader, FedInPiecesGivesTheFramesReadFrontToBack) {
    for (const char* name : {"hole.opus", "chained_same.opus", "two_opus.opus"}) {
        for (int32_t rate : {48000, 16000}) {
            const std::vector<unsigned char> bytes = bytesOf(name);
            tavro::ReaderOptions options;
            options.rate = rate;
            const std::vector<float> want = frontToBack(bytes, options);
            tavro::PushReader push("pushed", options);
            std::vector<float> got;
            uint32_t seed = 7;
            for (std::size_t at = 0; at < bytes.size();) {
                // The seed is fixed and unsigned arithmetic wraps, so the piece sizes are the same
                // on every run. The first seed becomes 1025555898, which makes a first piece of
                // 678 bytes.
                seed = seed * 1664525u + 1013904223u;
                // Pieces are 1 to 700 bytes, so their edges fall without regard to pages or
                // packets; the last is cut to what is left.
                const std::size_t n = std::min<std::size_t>(1 + (seed >> 8) % 700, bytes.size() - at);
                push.feed(bytes.data() + at, n);
                at += n;
                // How much has been decoded by now depends on the other thread, so a piece may
                // hold no buffer. Only the joined frames are compared, not the size of a piece.
                tavro::PushedFrames piece = push.take(tavro::SampleType::Float32, false);
                if (piece.frames) {
                    const auto* f = static_cast<const float*>(piece.frames->target().data);
                    got.insert(got.end(), f, f + piece.count * push.channels());
                }
            }
            // The end has to be announced before the last take, as the reader cannot otherwise
            // tell it from a pause in the feeding.
            push.finish();
            tavro::PushedFrames rest = push.take(tavro::SampleType::Float32, false);
            const auto* f = static_cast<const float*>(rest.frames->target().data);
            got.insert(got.end(), f, f + rest.count * push.channels());
            EXPECT_EQ(got, want) << name << " at " << rate;
        }
    }
}

TEST(PushReader, StopsPartWayAndFailsAsTheReaderDoes) {
    const std::vector<unsigned char> bytes = bytesOf("celt_music_6s.opus");
    // Nothing at all, less than one Ogg page header (27 bytes), and a stream broken off half-way.
    // finish() is not called for these.
    for (std::size_t cut : {std::size_t{0}, std::size_t{10}, bytes.size() / 2}) {
        tavro::PushReader push("pushed", tavro::ReaderOptions());
        push.feed(bytes.data(), cut);
        (void)push.take(tavro::SampleType::Int16, true);
    }  // each destroyed while its reader waits for bytes
    const std::vector<unsigned char> notOpus = bytesOf("random.bin");
    tavro::PushReader push("pushed", tavro::ReaderOptions());
    push.feed(notOpus.data(), notOpus.size());
    push.finish();
    EXPECT_THROW(push.take(tavro::SampleType::Float32, true), tavro::FormatError);
    // The same call again: the error must stay with the reader and not be used up by the first
    // throw.
    EXPECT_THROW(push.take(tavro::SampleType::Float32, true), tavro::FormatError);
}

}  // namespace
