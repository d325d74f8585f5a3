// Timing driver for bench/open_walk.py: what the walk over every page header
// at open (walkLinks, container/ogg.hpp) costs, in alternating pairs against
// the open without it (OpusReader opened as openReader opens it, less the
// walk), over one source kind.
//
//   open_walk KIND SOURCE PAIRS
//     KIND: memory (the file's bytes), file (a descriptor, warm), cold (a
//     descriptor, its pages dropped from the page cache before every open:
//     posix_fadvise DONTNEED), url (SOURCE is an http:// URL)
//
// Prints one line per measurement: "<what> <median seconds over PAIRS> ..."
// where what is open_before, open_now (the open and its info, as
// tavro.info does), crop_before, crop_now (the open, a loose seek to the
// middle and 4 s read, as a crop does) and walk (walkLinks alone), then the
// medians of the pair ratios now / before.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tavro/read/open_reader.hpp"
#include "tavro/source/http_curl.hpp"

namespace {

struct Bench {
    std::string kind;
    std::string where;
    std::vector<unsigned char> bytes;
    int fd = -1;

    std::unique_ptr<tavro::Source> source() {
        if (kind == "memory") {
            return std::make_unique<tavro::MemorySource>(bytes.data(), bytes.size());
        }
        if (kind == "url") {
            return tavro::openHttpSource(where, tavro::HttpOptions{});
        }
        if (kind == "cold") {
            ::fdatasync(fd);
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        }
        return std::make_unique<tavro::FdSource>(fd);
    }
};

double seconds(const std::chrono::steady_clock::time_point& t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The open of today: openReader's OpusReader without the walk.
std::unique_ptr<tavro::Reader> openBefore(Bench& b) {
    std::unique_ptr<tavro::Source> s = b.source();
    const tavro::Sniffed sniffed = tavro::sniffSource(*s, b.where);
    return std::make_unique<tavro::OpusReader>(std::move(s), b.where, tavro::GainMode::Header,
                                               tavro::ChannelMode::AsStored, sniffed.view());
}

std::unique_ptr<tavro::Reader> openNow(Bench& b) {
    tavro::ReaderOptions o;
    o.facts = true;
    return tavro::openReader(b.source(), b.where, o).reader;
}

double timeOpen(Bench& b, bool now, int64_t* frames) {
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<tavro::Reader> r = now ? openNow(b) : openBefore(b);
    *frames = r->frames() + r->info().links;
    r.reset();
    return seconds(t0);
}

double timeCrop(Bench& b, bool now, int64_t* frames) {
    std::vector<float> out(static_cast<std::size_t>(48000) * 4 * 8);
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<tavro::Reader> r = now ? openNow(b) : openBefore(b);
    const tavro::PrerollPolicy policy = tavro::prerollPolicyAt(48000);
    tavro::seekTo(*r, r->frames() / 2, tavro::SeekMode::Loose, policy);
    *frames = r->read(out.data(), 48000 * 4);
    r.reset();
    return seconds(t0);
}

double timeWalk(Bench& b) {
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<tavro::Source> s = b.source();
    if (tavro::walkLinks(s->callbacks(), s->stream(), nullptr, s->readsInOrder()) < 0) {
        std::fprintf(stderr, "the walk failed\n");
        std::exit(1);
    }
    return seconds(t0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: open_walk memory|file|cold|url SOURCE PAIRS\n");
        return 2;
    }
    Bench b;
    b.kind = argv[1];
    b.where = argv[2];
    const int pairs = std::atoi(argv[3]);
    if (b.kind == "memory") {
        std::ifstream in(b.where, std::ios::binary);
        b.bytes.assign(std::istreambuf_iterator<char>(in), {});
    } else if (b.kind != "url") {
        b.fd = ::open(b.where.c_str(), O_RDONLY);
        if (b.fd < 0) {
            std::perror(b.where.c_str());
            return 1;
        }
    }
    std::vector<double> before, now, ratio, cropBefore, cropNow, cropRatio, walk;
    int64_t f0 = 0;
    int64_t f1 = 0;
    timeOpen(b, false, &f0);  // warm: the page cache (but for cold), the connection's first setup
    timeOpen(b, true, &f1);
    if (f0 != f1) {
        std::fprintf(stderr, "the opens disagree: %lld and %lld\n", static_cast<long long>(f0),
                     static_cast<long long>(f1));
        return 1;
    }
    for (int i = 0; i < pairs; ++i) {
        const bool nowFirst = i % 2 == 1;
        double a = 0;
        double c = 0;
        for (int k = 0; k < 2; ++k) {
            if ((k == 0) == nowFirst) {
                c = timeOpen(b, true, &f1);
            } else {
                a = timeOpen(b, false, &f0);
            }
        }
        before.push_back(a);
        now.push_back(c);
        ratio.push_back(c / a);
        for (int k = 0; k < 2; ++k) {
            if ((k == 0) == nowFirst) {
                c = timeCrop(b, true, &f1);
            } else {
                a = timeCrop(b, false, &f0);
            }
        }
        if (f0 != f1) {
            std::fprintf(stderr, "the crops disagree\n");
            return 1;
        }
        cropBefore.push_back(a);
        cropNow.push_back(c);
        cropRatio.push_back(c / a);
        walk.push_back(timeWalk(b));
    }
    std::printf("open_before %.6f\nopen_now %.6f\ncrop_before %.6f\ncrop_now %.6f\nwalk %.6f\n"
                "open_ratio %.3f\ncrop_ratio %.3f\n",
                median(before), median(now), median(cropBefore), median(cropNow), median(walk), median(ratio),
                median(cropRatio));
    return 0;
}
