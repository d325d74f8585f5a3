/*
 * Stands between the tests and opusfile: the __wrap_ functions take the open, read and free calls,
 * pass them on to the library and keep a record of them in shared globals. A listener clears that
 * record as each test starts; a test may then name a record to watch or arm a throw, run the core
 * and look at the counts. The reference decoder and the handles call the __real_ functions where
 * those exist, so their own opens, reads and frees leave the counts alone. The rest reads fixtures
 * and their tab-separated tables, throwing on whatever is missing or malformed.
 */
#include "support.hpp"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tavro_test {
namespace {

// These globals have no lock. The read and free wrappers keep other threads away from them.
Calls g_calls;
// Borrowed, not owned: the watched record must stay alive for as long as reads go through the
// wrapper.
const tavro::OpusAudio* g_watched = nullptr;
const float* g_last_buffer = nullptr;
// Floats written since watch(), which is also the offset where the next read into the watched
// buffer must start.
std::size_t g_floats_delivered = 0;
// The absolute number of the read that throws, 0 for none.
int g_throw_on_read = 0;
bool g_failed = false;
bool g_ended = false;

}  // namespace

void reset() {
    g_calls = Calls{};
    g_watched = nullptr;
    g_last_buffer = nullptr;
    g_floats_delivered = 0;
    g_throw_on_read = 0;
    g_failed = false;
    g_ended = false;
}

const Calls& calls() { return g_calls; }

// Restarts only the buffer and offset tracking; counts and faults gathered earlier in the test
// stay.
void watch(const tavro::OpusAudio& info) {
    g_watched = &info;
    g_last_buffer = nullptr;
    g_floats_delivered = 0;
}

// Counts from the present: after 3 reads, throwOnRead(1) stores 4, so the very next read throws.
void throwOnRead(int n) { g_throw_on_read = g_calls.reads + n; }

std::string fixtureDir() {
    const char* dir = std::getenv("TAVRO_FIXTURES");
    if (dir == nullptr || *dir == '\0') {
        throw std::runtime_error("TAVRO_FIXTURES is not set: run through ctest, or point it at the "
                                 "output of tests/fixtures/make_fixtures.py");
    }
    return dir;
}

std::string fixture(const std::string& name) {
    const std::string path = fixtureDir() + "/" + name;
    if (access(path.c_str(), R_OK) != 0) {
        throw std::runtime_error("missing test stream " + path);
    }
    return path;
}

const std::string& ManifestRow::text(const std::string& column) const {
    for (const auto& c : columns) {
        if (c.first == column) return c.second;
    }
    throw std::runtime_error("manifest.tsv has no column " + column);
}

int64_t ManifestRow::number(const std::string& column) const {
    const std::string& t = text(column);
    std::size_t used = 0;
    const long long v = std::stoll(t, &used);
    // stoll stops quietly at the first character it cannot use, so "12x" would pass as 12 without
    // this comparison.
    if (used != t.size()) {
        throw std::runtime_error("manifest.tsv: " + name + " " + column + " is not a number: " + t);
    }
    return v;
}

// Two hex digits make one byte: "4f67" gives "Og", and an empty cell gives an empty string.
std::string ManifestRow::hexDecoded(const std::string& column) const {
    const std::string& t = text(column);
    std::string out;
    for (std::size_t i = 0; i + 1 < t.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(t.substr(i, 2), nullptr, 16)));
    }
    return out;
}

namespace {
std::vector<std::string> splitTabs(const std::string& line) {
    // Starts with one empty cell, so empty cells keep their place: "a\t\tb" gives three, the
    // middle one empty.
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == '\t') {
            out.emplace_back();
        } else {
            out.back().push_back(c);
        }
    }
    return out;
}
}  // namespace

// Reads the table anew on each call and takes the first line whose first cell is the name. Cells
// are paired with the header by position, hence the check that both have the same width.
ManifestRow manifest(const std::string& name) {
    std::istringstream in(readFile(fixtureDir() + "/manifest.tsv"));
    std::string line;
    std::getline(in, line);
    const std::vector<std::string> header = splitTabs(line);
    while (std::getline(in, line)) {
        const std::vector<std::string> cells = splitTabs(line);
        if (cells.empty() || cells[0] != name) continue;
        if (cells.size() != header.size()) {
            throw std::runtime_error("manifest.tsv: bad line for " + name);
        }
        ManifestRow row{name, {}};
        for (std::size_t i = 0; i < cells.size(); ++i) row.columns.emplace_back(header[i], cells[i]);
        return row;
    }
    throw std::runtime_error("manifest.tsv has no line for " + name);
}

std::vector<std::string> manifestNames() {
    std::istringstream in(readFile(fixtureDir() + "/manifest.tsv"));
    std::string line;
    std::getline(in, line);
    std::vector<std::string> names;
    while (std::getline(in, line)) {
        const std::vector<std::string> cells = splitTabs(line);
        if (!cells.empty()) names.push_back(cells[0]);
    }
    return names;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream out;
    // An empty file inserts nothing and sets the fail bit of out, but str() still returns the
    // empty string.
    out << in.rdbuf();
    return out.str();
}

std::vector<std::pair<int, std::string>> sentences() {
    std::istringstream in(readFile(fixtureDir() + "/opusfile_sentences.tsv"));
    std::vector<std::pair<int, std::string>> out;
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first tab only, so a sentence may itself hold tabs.
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            throw std::runtime_error("opusfile_sentences.tsv: bad line " + line);
        }
        out.emplace_back(std::stoi(line.substr(0, tab)), line.substr(tab + 1));
    }
    return out;
}

std::string sentence(int code) {
    for (const auto& s : sentences()) {
        if (s.first == code) return s.second;
    }
    throw std::runtime_error("opusfile_sentences.tsv has no sentence for " + std::to_string(code));
}

// If the open fails, only open_error is filled in. The header fields and the vendor come from the
// first link, while samples and totals cover the whole chain.
Reference referenceDecode(const std::string& path) {
    Reference ref;
    OggOpusFile* of = __real_op_open_file(path.c_str(), &ref.open_error);
    if (of == nullptr) {
        return ref;
    }
    ref.pcm_total = op_pcm_total(of, -1);
    ref.raw_total = op_raw_total(of, -1);
    ref.links = op_link_count(of);
    const OpusHead* head = op_head(of, 0);
    ref.input_sample_rate = head->input_sample_rate;
    ref.pre_skip = head->pre_skip;
    ref.stream_count = head->stream_count;
    ref.channel_count = head->channel_count;
    ref.output_gain = head->output_gain;
    ref.mapping_family = head->mapping_family;
    ref.vendor = op_tags(of, 0)->vendor;
    // A bigger buffer than the core's, so a fault in how the core lays the
    // reads out cannot hide in the reference too.
    std::vector<float> buf(120 * 48 * 8);
    for (;;) {
        int li = -1;
        const int ret = __real_op_read_float(of, buf.data(), static_cast<int>(buf.size()), &li);
        if (ret == 0) {
            break;
        }
        if (ret < 0) {
            ref.errors.push_back(ret);
            // A hole is a gap the decoder can read past, so it is noted and decoding goes on;
            // another error is noted and ends the loop.
            if (ret == OP_HOLE) {
                continue;
            }
            break;
        }
        // ret counts samples per channel, so 960 from a stereo link append 1920 floats. The
        // channel count is asked per read because links of a chain may differ.
        ref.samples.insert(ref.samples.end(), buf.begin(),
                           buf.begin() + static_cast<std::ptrdiff_t>(ret) * op_channel_count(of, li));
    }
    __real_op_free(of);
    return ref;
}

Handle::Handle(const std::string& path) : of(__real_op_open_file(path.c_str(), &error)) {}
Handle::~Handle() {
    if (of != nullptr) __real_op_free(of);
}

UnseekableHandle::UnseekableHandle(const std::string& path) {
    OpusFileCallbacks cb{};
    void* stream = op_fopen(&cb, path.c_str(), "rb");
    if (stream == nullptr) {
        // op_fopen reports failure only by a null stream, so the error code is set by hand.
        error = OP_EFAULT;
        return;
    }
    // Without seek and tell callbacks opusfile treats the stream as unseekable.
    cb.seek = nullptr;
    cb.tell = nullptr;
    of = op_open_callbacks(stream, &cb, nullptr, 0, &error);
    if (of == nullptr) {
        // A failed open leaves the stream with the caller; after a successful one op_free closes
        // it.
        cb.close(stream);
    }
}
UnseekableHandle::~UnseekableHandle() {
    if (of != nullptr) __real_op_free(of);
}

}  // namespace tavro_test

using tavro_test::g_calls;

extern "C" {

OggOpusFile* __wrap_op_open_file(const char* path, int* error) {
    // Each attempt counts as an open, but only a success counts as a handle.
    ++g_calls.file_opens;
    OggOpusFile* of = __real_op_open_file(path, error);
    if (of != nullptr) ++g_calls.handles;
    return of;
}

// op_open_url takes its options as varargs, which cannot be forwarded to
// __real_op_open_url; op_vopen_url is the same call with a va_list.
OggOpusFile* __wrap_op_open_url(const char* url, int* error, ...) {
    ++g_calls.url_opens;
    va_list ap;
    va_start(ap, error);
    OggOpusFile* of = op_vopen_url(url, error, ap);
    va_end(ap);
    if (of != nullptr) ++g_calls.handles;
    return of;
}

// The thread the tests run on; frees and reads on other threads (split
// reads) are not counted, the counters being one thread's.
static const std::thread::id g_test_thread = std::this_thread::get_id();

void __wrap_op_free(OggOpusFile* of) {
    if (of != nullptr && std::this_thread::get_id() == g_test_thread) ++g_calls.frees;
    __real_op_free(of);
}

int __wrap_op_read_float(OggOpusFile* of, float* pcm, int buf_size, int* li) {
    using namespace tavro_test;
    // Must come before any global is touched, since split reads decode on several threads at once.
    if (std::this_thread::get_id() != g_test_thread) {
        return __real_op_read_float(of, pcm, buf_size, li);
    }
    Calls& c = g_calls;
    // Counted first, so reads are numbered from 1 in the fault texts and in the throw test below.
    ++c.reads;
    // Both flags are set after the library call, so here they speak of earlier reads.
    if (g_failed) ++c.reads_after_failure;
    if (g_ended) ++c.reads_after_end;
    if (c.reads == 1 || buf_size < c.min_buf_size) c.min_buf_size = buf_size;
    if (c.reads == 1 || buf_size > c.max_buf_size) c.max_buf_size = buf_size;
    if (g_watched != nullptr) {
        const float* begin = g_watched->samples.data();
        const std::size_t size = g_watched->samples.size();
        // A changed start address means the samples moved to another allocation.
        if (begin != g_last_buffer) {
            ++c.buffers_seen;
            g_last_buffer = begin;
        }
        // The pcm < begin test comes first so that a negative distance is never cast to unsigned.
        // In a buffer of 100 floats, offset 60 with 40 offered fits; 41 is a fault.
        if (buf_size <= 0 || pcm < begin ||
            static_cast<std::size_t>(pcm - begin) + static_cast<std::size_t>(buf_size) > size) {
            c.faults.push_back("read " + std::to_string(c.reads) + " offered " + std::to_string(buf_size) +
                               " floats at offset " + std::to_string(pcm - begin) + " of a buffer of " +
                               std::to_string(size));
        } else if (static_cast<std::size_t>(pcm - begin) != g_floats_delivered) {
            // Catches gaps and overlaps: after two reads of 960 stereo frames the next must start
            // at offset 3840.
            c.faults.push_back("read " + std::to_string(c.reads) + " writes at offset " +
                               std::to_string(pcm - begin) + " after " +
                               std::to_string(g_floats_delivered) + " floats were delivered");
        }
    }
    // Throws before the library is called, so the read is counted but has no result and the stream
    // does not advance.
    if (g_throw_on_read != 0 && c.reads == g_throw_on_read) {
        throw std::bad_alloc();
    }
    const int ret = __real_op_read_float(of, pcm, buf_size, li);
    c.results.push_back(ret);
    if (ret < 0 && ret != OP_HOLE) g_failed = true;
    if (ret == 0) g_ended = true;
    if (ret > 0) {
        // With no link index asked for, -1 means the current link.
        g_floats_delivered += static_cast<std::size_t>(ret) *
                              static_cast<std::size_t>(op_channel_count(of, li != nullptr ? *li : -1));
    }
    return ret;
}

}  // extern "C"

namespace tavro_test {
namespace {
// Every test starts from fresh counters and watches nothing: a record a
// previous test watched is gone with that test's stack.
struct ResetBeforeEachTest : testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { reset(); }
};
// Runs during static initialisation, so the listener is in place before the tests start. Append
// hands its ownership to googletest.
const bool kResetRegistered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new ResetBeforeEachTest);
    return true;
}();
}  // namespace
}  // namespace tavro_test
