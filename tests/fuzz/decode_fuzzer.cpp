// libFuzzer target: one whole decode of a stream held in memory, through
// the contract module's whole-stream loop. Built by tools/dev.py fuzz (clang,
// -fsanitize=fuzzer,address,undefined).
#include <opusfile.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "tavro/read/handle.hpp"
#include "whole_file/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    int err = 0;
    tavro::OpusFileHandle of(op_open_memory(data, size, &err));
    if (!of) {
        return 0;
    }
    tavro::OpusAudio info;
    try {
        tavro::decodeStream(of.get(), info);
    } catch (const std::bad_alloc&) {
        // The samples do not fit: a documented outcome, not a fault.
    } catch (const std::length_error&) {
    }
    return 0;
}
