// Readers of their own on many threads at once: each gives the bytes one
// reader gives alone. Nothing in the core, opusfile, libopus or libsoxr may be
// shared between readers; tools/dev.py sanitize runs this and the split reads
// under ThreadSanitizer to catch what equality would miss.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "tavro/read/open_reader.hpp"
#include "tavro/read/split.hpp"

namespace {

struct Kind {
    const char* name;
    const char* stream;
    int32_t rate;      // 48 kHz: opusfile; others resample or decode at the native rate
    bool fromMemory;   // every other thread reads the bytes in memory instead of the file
};

std::vector<unsigned char> decodeAll(const Kind& k, const std::string& bytes) {
    std::unique_ptr<tavro::Source> source;
    if (k.fromMemory) {
        source = std::make_unique<tavro::MemorySource>(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                       bytes.size());
    } else {
        const int fd = ::open(tavro_test::fixture(k.stream).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error(std::string("cannot open ") + k.stream);
        }
        source = std::make_unique<tavro::FdSource>(fd);
        ::close(fd);
    }
    tavro::ReaderOptions options;
    options.rate = k.rate;
    std::unique_ptr<tavro::Reader> r = tavro::openReader(std::move(source), k.name, options).reader;
    int64_t n = 0;
    tavro::FrameBuffer buf = tavro::readFrames(*r, -1, tavro::SampleType::Float32, false, -1, -1, n);
    auto* p = static_cast<unsigned char*>(buf.target().data);
    return std::vector<unsigned char>(p, p + static_cast<std::size_t>(n) * r->channels() * sizeof(float));
}

// By value: printed as bytes, the struct's padding is uninitialised under valgrind.
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class ConcurrentReaders : public ::testing::TestWithParam<Kind> {};

TEST_P(ConcurrentReaders, EachGivesWhatOneGivesAlone) {
    const Kind& k = GetParam();
    const std::string bytes = tavro_test::readFile(tavro_test::fixture(k.stream));
    const std::vector<unsigned char> want = decodeAll(k, bytes);
    ASSERT_FALSE(want.empty());
    constexpr int kThreads = 8;
    std::vector<std::vector<unsigned char>> got(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            try {
                Kind mine = k;
                mine.fromMemory = k.fromMemory && i % 2 == 0;
                got[i] = decodeAll(mine, bytes);
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(errors[i], "") << "thread " << i;
        EXPECT_TRUE(got[i] == want) << "thread " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConcurrentReaders,
                         ::testing::Values(Kind{"celt48", "celt_music_6s.opus", 48000, true},
                                           Kind{"silk16", "silk_tone_20s.opus", 16000, true},
                                           Kind{"celt44100", "celt_music_6s.opus", 44100, false}),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

}  // namespace
