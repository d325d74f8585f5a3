// The CAF and MP4 demuxers at the packet level: every file made from an Ogg
// stream (by ffmpeg, GStreamer and our own writers, with the packets copied)
// hands out the Ogg file's packets, each at the Ogg file's place on the 48 kHz
// timeline, from memory, a file and an unseekable stream alike; the damaged
// ones lose only the packets their damage took, conceal exactly their
// samples, and say when the file is cut; seeks and marks land where a decode
// from the start does; the layout's length is what the packets give.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"
#include "tavro/container/ogg.hpp"
#include "tavro/container/registry.hpp"
#include "tavro/source/sources.hpp"

namespace {

using tavro_test::fixture;
using tavro_test::readFile;

struct Packet {
    std::string bytes;
    int64_t start = 0;
    int duration = 0;
    int kept = 0;
    int64_t conceal = 0;
    bool operator==(const Packet& o) const {
        return bytes == o.bytes && start == o.start && duration == o.duration && kept == o.kept && conceal == o.conceal;
    }
};

void PrintTo(const Packet& p, std::ostream* os) {
    *os << "{" << p.bytes.size() << " bytes, start " << p.start << ", duration " << p.duration << ", kept " << p.kept
        << ", conceal " << p.conceal << "}";
}

struct Track {
    int open = 0;
    unsigned preSkip = 0;
    std::vector<Packet> packets;
    bool eos = false;
    uint64_t mistimed = 0;
    int last = 0;  // what the last next() returned
    int64_t frames() const {
        int64_t n = 0;
        for (const Packet& p : packets) {
            n += p.kept + p.conceal;
        }
        return n - static_cast<int64_t>(preSkip);
    }
};

struct Row {
    std::string name, source, muxer;
    bool trimmed = false, preSkip = false;
};

std::string containerDir() { return tavro_test::fixtureDir() + "/containers"; }

std::vector<Row> rows() {
    std::ifstream in(containerDir() + "/containers.tsv");
    std::vector<Row> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        Row r;
        std::string t, p;
        std::getline(f, r.name, '\t');
        std::getline(f, r.source, '\t');
        std::getline(f, r.muxer, '\t');
        std::getline(f, t, '\t');
        std::getline(f, p, '\t');
        r.trimmed = t == "1";
        r.preSkip = p == "1";
        out.push_back(r);
    }
    return out;
}

// An unseekable stream over bytes: read only.
struct Pipe {
    std::string data;
    std::size_t at = 0;
    static int read(void* s, unsigned char* ptr, int n) {
        auto* p = static_cast<Pipe*>(s);
        const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), p->data.size() - p->at);
        std::memcpy(ptr, p->data.data() + p->at, k);
        p->at += k;
        return static_cast<int>(k);
    }
};

enum class Kind { Memory, File, Pipe };

// Opens the demuxer as openReader will: the first bytes read, then handed over.
std::unique_ptr<tavro::TrackDemuxer> openOn(tavro::Source& src, const std::string& display, int track, int* code) {
    unsigned char first[64];
    const int got = (*src.callbacks()->read)(src.stream(), first, sizeof first);
    tavro::SniffedBytes s{first, static_cast<std::size_t>(got < 0 ? 0 : got), got < static_cast<int>(sizeof first)};
    tavro::TrackRequest request;
    request.display = display;
    request.track = track;
    if (tavro::caf::recognise(s)) {
        return tavro::openCaf(src.callbacks(), src.stream(), s, request, code);
    }
    EXPECT_TRUE(tavro::mp4::recognise(s)) << display;
    return tavro::openMp4(src.callbacks(), src.stream(), s, request, code);
}

Track drain(tavro::TrackDemuxer& d) {
    Track t;
    t.preSkip = d.head().pre_skip;
    tavro::TrackPacket p;
    while ((t.last = d.next(&p)) == 1) {
        t.packets.push_back({std::string(reinterpret_cast<const char*>(p.data), static_cast<std::size_t>(p.bytes)),
                             p.start, p.duration, p.kept, p.conceal});
        EXPECT_LE(p.overlap, p.kept);
        EXPECT_LE(p.kept, p.duration);
    }
    t.eos = d.sawEndOfStream();
    t.mistimed = d.mistimedPackets();
    return t;
}

std::unique_ptr<tavro::Source> sourceOf(Kind kind, const std::string& path, const std::string& bytes, Pipe* pipe) {
    if (kind == Kind::Memory) {
        return std::make_unique<tavro::MemorySource>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }
    if (kind == Kind::File) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        auto s = std::make_unique<tavro::FdSource>(fd);
        ::close(fd);
        return s;
    }
    pipe->data = bytes;
    pipe->at = 0;
    return std::make_unique<tavro::CallbackSource>(&Pipe::read, nullptr, nullptr, pipe);
}

Track demux(const std::string& name, Kind kind, tavro::TrackLayout* layout = nullptr) {
    const std::string path = containerDir() + "/" + name;
    const std::string bytes = readFile(path);
    Pipe pipe;
    auto src = sourceOf(kind, path, bytes, &pipe);
    Track t;
    auto d = openOn(*src, name, -1, &t.open);
    if (!d) {
        return t;
    }
    if (layout != nullptr) {
        EXPECT_EQ(d->layout(layout), 0) << name;
    }
    Track got = drain(*d);
    got.open = 0;
    return got;
}

// The Ogg file's own packets, as the Ogg demuxer places them.
Track oggPackets(const std::string& source) {
    const std::string bytes = readFile(fixture(source));
    tavro::MemorySource src(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    tavro::OggOpusDemuxer d(src.callbacks(), src.stream());
    EXPECT_EQ(d.open(), 0) << source;
    return drain(d);
}

// The packets of a container file are the Ogg file's: the same bytes at the
// same places, and where the file records the trimming, the same pre-skip and
// end; every source kind hands out the same; the layout's length is the
// packets'.
TEST(Containers, HandOutTheOggPacketsAtTheirPlaces) {
    const std::vector<Row> all = rows();
    ASSERT_GT(all.size(), 30u);
    int checked = 0;
    for (const Row& r : all) {
        if (r.muxer == "damaged") {
            continue;
        }
        SCOPED_TRACE(r.name);
        const Track ogg = oggPackets(r.source);
        tavro::TrackLayout layout;
        const Track t = demux(r.name, Kind::Memory, &layout);
        ASSERT_EQ(t.open, 0);
        ASSERT_EQ(t.last, 0);
        EXPECT_TRUE(t.eos);
        ASSERT_EQ(t.packets.size(), ogg.packets.size());
        for (std::size_t i = 0; i < t.packets.size(); ++i) {
            ASSERT_EQ(t.packets[i].bytes, ogg.packets[i].bytes) << i;
            ASSERT_EQ(t.packets[i].start, ogg.packets[i].start - ogg.packets[0].start) << i;
            ASSERT_EQ(t.packets[i].duration, ogg.packets[i].duration) << i;
            ASSERT_EQ(t.packets[i].conceal, 0) << i;
            if (i + 1 < t.packets.size()) {
                ASSERT_EQ(t.packets[i].kept, t.packets[i].duration) << i;
            }
        }
        EXPECT_EQ(t.mistimed, 0u);
        if (r.preSkip) {
            EXPECT_EQ(t.preSkip, ogg.preSkip);
        } else {
            EXPECT_EQ(t.preSkip, 0u);  // ffmpeg's CAF: priming 0, the encoder's pre-roll decoded
        }
        if (r.trimmed) {
            EXPECT_EQ(t.frames(), ogg.frames());
        } else if (!r.preSkip) {
            EXPECT_EQ(t.packets.back().kept, t.packets.back().duration);  // no remainder either
        }
        ASSERT_EQ(layout.links.size(), 1u);
        EXPECT_EQ(layout.links[0].pcmTotal, t.frames());
        EXPECT_FALSE(layout.cutEnd);
        EXPECT_EQ(demux(r.name, Kind::File).packets, t.packets);
        EXPECT_EQ(demux(r.name, Kind::Pipe).packets, t.packets);
        ++checked;
    }
    EXPECT_GT(checked, 30);
}

struct Damage {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> lost;  // Ogg packets [first, last) not handed out
    bool cut;        // the file ends inside its packets
    uint64_t mistimed;
};

// Each damaged file hands out the Ogg packets its damage left, each at its
// Ogg place, the lost ones' samples concealed exactly before the next one
// (none after a cut: the track ends there, and says it was cut); every source
// kind gives the same, and the layout's length is the decode's.
TEST(Containers, DamageLosesOnlyWhatItTook) {
    const std::vector<Damage> cases = {
        {"stereo_71999.badentry.caf", {}, false, 0},
        {"stereo_71999.twobad.caf", {{10, 76}}, true, 0},
        {"celt_music_30s.cut.caf", {{657, 1501}}, true, 0},
        {"stereo_71999.bigchunk.caf", {}, false, 0},
        {"stereo_71999.bigsample.mp4", {{10, 11}}, false, 0},
        {"stereo_71999.faroffset.mp4", {{10, 11}}, false, 0},
        {"stereo_71999.bigmdat.mp4", {}, false, 0},
        {"celt_music_30s.cut.mp4", {{635, 1501}}, true, 0},
        {"celt_music_30s.fragcut.mp4", {{650, 1501}}, true, 0},
        {"celt_music_30s.nofrag.mp4", {{75, 100}}, false, 0},
        {"celt_music_30s.bigmoof.mp4", {{75, 100}}, false, 0},
        {"celt_music_30s.jump.mp4", {}, false, 1},
    };
    std::map<std::string, Row> byName;
    for (const Row& r : rows()) {
        byName[r.name] = r;
    }
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(byName.count(c.name), 1u);
        const Track ogg = oggPackets(byName[c.name].source);
        tavro::TrackLayout layout;
        const Track t = demux(c.name, Kind::Memory, &layout);
        ASSERT_EQ(t.open, 0);
        std::vector<Packet> expected;
        int64_t conceal = 0;
        for (std::size_t i = 0; i < ogg.packets.size(); ++i) {
            bool lost = false;
            for (const auto& [a, b] : c.lost) {
                lost = lost || (i >= a && i < b);
            }
            Packet p = ogg.packets[i];
            if (lost) {
                conceal += p.duration;
                continue;
            }
            p.conceal = conceal;
            conceal = 0;
            expected.push_back(p);
        }
        if (c.cut) {
            expected.back().kept = expected.back().duration;  // no end trimming was read
        }
        ASSERT_EQ(t.packets.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(t.packets[i], expected[i]) << i;
        }
        EXPECT_EQ(t.eos, !c.cut);
        EXPECT_EQ(t.mistimed, c.mistimed);
        EXPECT_EQ(layout.cutEnd, c.cut);
        EXPECT_EQ(layout.links[0].pcmTotal, c.cut ? t.frames() : ogg.frames());
        EXPECT_EQ(demux(c.name, Kind::Pipe).packets, t.packets);
        EXPECT_EQ(demux(c.name, Kind::File).packets, t.packets);
    }
}

// skipBefore puts the next packet where a decode from the start has the
// first packet ending after the target; a mark taken there lets a second
// demuxer go on with the same packets.
// The walk over the page headers finds the links a demuxer reading front to
// back enters, at their first pages, with their Opus streams' last granule
// positions, and tells of one started under the serial number before it
// (which opusfile's layout does not see); it stops there when the links are
// not wanted.
TEST(Containers, ThePageWalkFindsLinksStartedUnderTheSerialBefore) {
    struct Case {
        const char* name;
        int restarts;
        std::vector<std::string> parts;
    };
    const std::vector<Case> cases = {
        {"restart_6ch_2ch.opus", 1, {"six_channel.opus", "stereo_48000.opus"}},
        {"restart_third_link.opus", 1, {"mono_48000.opus", "mono_24000.opus", "mono_96000.opus"}},
        {"damaged_same_serial.opus", 1, {"mono_240000.opus", "mono_240000.opus"}},
        {"chained_mixed.opus", 0, {"mono_48000.opus", "stereo_48000.opus"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = readFile(fixture(c.name));
        tavro::MemorySource src(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        std::vector<tavro::WalkedLink> links;
        ASSERT_EQ(tavro::walkLinks(src.callbacks(), src.stream(), &links), c.restarts);
        EXPECT_EQ(tavro::walkLinks(src.callbacks(), src.stream(), nullptr), c.restarts);
        ASSERT_EQ(links.size(), c.parts.size());
        int64_t offset = 0;
        for (std::size_t i = 0; i < links.size(); ++i) {
            const std::string part = readFile(fixture(c.parts[i]));
            const std::size_t last = part.rfind("OggS");
            int64_t granule = 0;
            std::memcpy(&granule, part.data() + last + 6, sizeof granule);  // little-endian, as the machine
            EXPECT_EQ(links[i].offset, offset);
            EXPECT_EQ(links[i].lastGranule, granule);
            offset += static_cast<int64_t>(part.size());
        }
    }
}

TEST(Containers, SeeksAndMarksLandWhereADecodeDoes) {
    for (const char* name : {"celt_music_30s.ffmpeg.mp4", "celt_music_30s.ffmpeg-frag.mp4", "celt_music_30s.gst.mp4",
                             "celt_music_30s.unknown.caf", "celt_music_30s.ffmpeg.caf", "mono_48000.memo.caf"}) {
        SCOPED_TRACE(name);
        const Track whole = demux(name, Kind::Memory);
        const std::string bytes = readFile(containerDir() + "/" + name);
        tavro::MemorySource a(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        tavro::MemorySource b(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        int code = 0;
        auto d = openOn(a, name, -1, &code);
        auto e = openOn(b, name, -1, &code);
        ASSERT_TRUE(d && e);
        tavro::TrackLayout layout;
        ASSERT_EQ(d->layout(&layout), 0);
        ASSERT_EQ(e->layout(&layout), 0);
        for (int64_t target : {int64_t{0}, int64_t{959}, int64_t{960}, int64_t{30000}, int64_t{1439999}, int64_t{47000}}) {
            SCOPED_TRACE(target);
            ASSERT_EQ(d->restartLinkAt(0), 0);
            ASSERT_EQ(d->skipBefore(target, layout.size), 0);
            std::size_t want = 0;
            while (want + 1 < whole.packets.size() &&
                   whole.packets[want].start + whole.packets[want].duration <= target) {
                ++want;
            }
            ASSERT_TRUE(d->canMark());
            const tavro::TrackMark m = d->mark();
            ASSERT_EQ(e->resumeAt(m), 0);
            EXPECT_EQ(d->place(), e->place());
            tavro::TrackPacket p, q;
            ASSERT_EQ(d->next(&p), 1);
            ASSERT_EQ(e->next(&q), 1);
            EXPECT_EQ(p.start, whole.packets[want].start);
            EXPECT_EQ(q.start, p.start);
            EXPECT_EQ(p.bytes, q.bytes);
        }
    }
}

TEST(Containers, TrackLanguageIsBcp47) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"celt_music_30s.chunks.mp4", "de"}, {"six_channel.mp4", "en"}, {"stereo_71999.ffmpeg.mp4", ""}};
    for (const auto& [name, language] : cases) {
        const std::string bytes = readFile(containerDir() + "/" + name);
        tavro::MemorySource src(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        int code = 0;
        auto d = openOn(src, name, -1, &code);
        ASSERT_TRUE(d) << name;
        EXPECT_EQ(d->facts().trackLanguage, language) << name;
        EXPECT_EQ(d->facts().container, "mp4");
    }
}

// What a file cannot be read as says why, whole.
TEST(Containers, RefusalsSayWhy) {
    struct Case {
        std::string name;
        std::string from, to;  // bytes replaced (once)
        int track;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"stereo_71999.vbr.caf", "opus", "aac ", -1, "Could not open x as CAF: it holds 'aac ' audio, not Opus"},
        {"stereo_71999.vbr.caf", "", "", 1, "Could not open x as CAF: it has no audio track 1 (1 audio track)"},
        {"stereo_71999.vbr.caf", "data", "dada", -1, "Could not open x as CAF: it has no data chunk"},
        {"stereo_71999.plain.mp4", "", "", 1, "Could not open x as MP4: it has no audio track 1 (1 audio track)"},
        {"stereo_71999.plain.mp4", "Opus", "mp4a", -1,
         "Could not open x as MP4: it holds no Opus audio (tracks: audio mp4a)"},
        {"stereo_71999.plain.mp4", "Opus", "mp4a", 0, "Could not open x as MP4: its audio track 0 is mp4a, not Opus"},
        {"stereo_71999.plain.mp4", "moov", "moow", -1, "Could not open x as MP4: it has no movie box (moov)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::string bytes = readFile(containerDir() + "/" + c.name);
        if (!c.from.empty()) {
            const std::size_t at = bytes.find(c.from);
            ASSERT_NE(at, std::string::npos);
            bytes.replace(at, c.to.size(), c.to);
        }
        tavro::MemorySource src(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        int code = 0;
        try {
            openOn(src, "x", c.track, &code);
            FAIL() << "no exception, code " << code;
        } catch (const tavro::FormatError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace

// The messages' list of what tavro reads names every container of the
// registry, so that a row added without it is caught here.
TEST(Containers, ReadableContainersNameEveryRow) {
    std::string shown = tavro::readableContainers();
    for (char& c : shown) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const tavro::ContainerRow& row : tavro::containerRows()) {
        EXPECT_NE(shown.find(row.name), std::string::npos) << row.name << " is missing from " << shown;
    }
}
