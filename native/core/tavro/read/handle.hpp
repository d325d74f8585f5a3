// The owner of an opened opusfile handle.
#ifndef TAVRO_READ_HANDLE_HPP
#define TAVRO_READ_HANDLE_HPP

#include <opusfile.h>

#include <memory>

namespace tavro {

// op_free on every way out. Throws nothing.
struct OpusFileCloser {
    void operator()(OggOpusFile* of) const noexcept { op_free(of); }
};
using OpusFileHandle = std::unique_ptr<OggOpusFile, OpusFileCloser>;

}  // namespace tavro

#endif  // TAVRO_READ_HANDLE_HPP
