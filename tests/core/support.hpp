// Test support for the decoding core: counting wrappers around the opusfile
// calls the core makes (the test binary is linked with --wrap for them), a
// plain decode straight through opusfile to compare against, and the
// generated test streams with their facts (tests/fixtures/make_fixtures.py).
#ifndef TAVRO_TESTS_SUPPORT_HPP
#define TAVRO_TESTS_SUPPORT_HPP

#include <opusfile.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tavro/tavro.hpp"
#include "whole_file/open.hpp"

extern "C" {
// The library functions themselves, bypassing the counting wrappers.
OggOpusFile* __real_op_open_file(const char* path, int* error);
void __real_op_free(OggOpusFile* of);
int __real_op_read_float(OggOpusFile* of, float* pcm, int buf_size, int* li);
}

namespace tavro_test {

// What the core asked of opusfile through the wrapped functions.
struct Calls {
    int file_opens = 0;     // op_open_file calls
    int url_opens = 0;      // op_open_url calls
    int handles = 0;        // of those, the ones that returned a handle
    int frees = 0;          // op_free calls with a handle
    int reads = 0;          // op_read_float calls
    int reads_after_failure = 0;  // reads after one returned an error other than OP_HOLE
    int reads_after_end = 0;      // reads after one returned 0
    int min_buf_size = 0;
    int max_buf_size = 0;
    std::vector<int> results;     // what each read returned
    // Faults seen by the read wrapper when a record is watched (see watch()).
    std::vector<std::string> faults;
    // Distinct buffer addresses seen by reads of the watched record.
    int buffers_seen = 0;
};

// Resets every counter and stops any watch or planned failure.
void reset();
const Calls& calls();

// From now on the read wrapper checks each read against info.samples: the
// offered span must lie inside the vector as it is at the call, and start
// right after the floats delivered so far. Faults go to calls().faults.
void watch(const tavro::OpusAudio& info);

// The n-th read from now (1-based) throws std::bad_alloc instead of reading.
void throwOnRead(int n);

// The directory of the generated streams (env TAVRO_FIXTURES) and a stream in it.
std::string fixtureDir();
std::string fixture(const std::string& name);

// A stream's line of manifest.tsv (written by make_fixtures.py with what
// opusfile reported): column name -> text, "-" where absent.
struct ManifestRow {
    std::string name;
    std::vector<std::pair<std::string, std::string>> columns;
    const std::string& text(const std::string& column) const;
    int64_t number(const std::string& column) const;
    std::string hexDecoded(const std::string& column) const;
};
ManifestRow manifest(const std::string& name);

// The names of every stream in manifest.tsv, in its order.
std::vector<std::string> manifestNames();


std::string readFile(const std::string& path);

// The error sentences the tests expect (opusfile_sentences.tsv, written by
// make_fixtures.py from tests/support): code -> text, in code order.
std::vector<std::pair<int, std::string>> sentences();
// The sentence of one code; throws std::runtime_error for a code without one.
std::string sentence(int code);

// What opusfile itself gives for a file: link 0's header and vendor, the
// totals, and every float of a read loop that skips holes and stops at the
// first other error.
struct Reference {
    int open_error = 0;
    int64_t pcm_total = 0;
    int64_t raw_total = 0;
    int links = 0;
    uint32_t input_sample_rate = 0;
    uint32_t pre_skip = 0;
    int stream_count = 0;
    int channel_count = 0;
    int output_gain = 0;
    int mapping_family = 0;
    std::string vendor;
    std::vector<float> samples;
    std::vector<int> errors;  // every negative read result, in order
};
Reference referenceDecode(const std::string& path);

// Opens the file through the library itself (not counted) for decodeStream tests.
struct Handle {
    OggOpusFile* of = nullptr;
    int error = 0;
    explicit Handle(const std::string& path);
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();
};

// Opens the file as an unseekable source: opusfile cannot know its length.
struct UnseekableHandle {
    OggOpusFile* of = nullptr;
    int error = 0;
    explicit UnseekableHandle(const std::string& path);
    UnseekableHandle(const UnseekableHandle&) = delete;
    UnseekableHandle& operator=(const UnseekableHandle&) = delete;
    ~UnseekableHandle();
};

}  // namespace tavro_test

#endif  // TAVRO_TESTS_SUPPORT_HPP
