// The contract module's whole-stream path: opening a file or a URL with
// opusfile and decoding all of it into an OpusAudio record.
//
// Failures leave the two entry points (openOpusFile, openOpusFileByUrl) as
//  - std::runtime_error, "Could not open <source>: <ERR2STR(code)>" or
//    "Got error during decoding of <source>: <ERR2STR(code)>",
//  - std::invalid_argument "embedded null byte" for a text argument holding
//    a NUL byte, which opusfile would silently cut short,
//  - std::bad_alloc when the decoded samples do not fit in memory.
// No opusfile handle outlives the call that opened it, whichever way it ends.
#ifndef TAVRO_OPEN_HPP
#define TAVRO_OPEN_HPP

#include <opusfile.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "tavro/errors.hpp"
#include "tavro/read/handle.hpp"
#include "tavro/decode/plain_decoder.hpp"
#include "tavro/source/source.hpp"
#include "whole_file/decode.hpp"
#include "whole_file/record.hpp"

namespace tavro {

namespace detail {

// Decodes an opened handle and frees it on every way out. err is the open
// call's code; source names the stream in the messages, as it is to be shown.
inline OpusAudio decodeOpened(OpusFileHandle of, int err, const std::string& source) {
    if (err != 0) {
        of.reset();
        throw std::runtime_error("Could not open " + source + ": " + ERR2STR(err));
    }
    if (!of) {
        // opusfile reports success only with a handle; never dereference null.
        throw std::runtime_error("Could not open " + source + ": " +
                                 ERR2STR(OP_EFAULT));
    }
    OpusAudio info;
    PlainDecodeHook hook;
    hook.install(of.get());
    err = decodeStream(of.get(), info);
    of.reset();
    if (err < 0) {
        throw std::runtime_error("Got error during decoding of " + source + ": " +
                                 ERR2STR(err));
    }
    return info;
}

}  // namespace detail

// Opens url through libopusurl and decodes the whole stream.
//
// url:                 the URL, handed to opusfile unchanged.
// proxy_host:          HTTP proxy host, empty for none.
// proxy_port:          proxy port, sent even without a proxy host; opusfile
//                      judges its range.
// skip_ssl_cert_check: true turns off the TLS certificate check.
//
// Returns the filled record. Throws std::invalid_argument "embedded null
// byte" when url or proxy_host holds a NUL byte (opusfile is not called),
// std::runtime_error with the open-failure or decoding-failure text (a
// password in the URL shown as ***), std::bad_alloc when the samples do not
// fit in memory.
inline OpusAudio openOpusFileByUrl(const std::string& url, const std::string& proxy_host,
                                   int32_t proxy_port, bool skip_ssl_cert_check) {
    rejectEmbeddedNul(url);
    rejectEmbeddedNul(proxy_host);
    const char* proxy_host_ = proxy_host.empty() ? nullptr : proxy_host.c_str();
    int err = 0;
    OpusFileHandle of(op_open_url(url.c_str(), &err, OP_HTTP_PROXY_HOST(proxy_host_),
                                          OP_HTTP_PROXY_PORT(proxy_port),
                                          OP_SSL_SKIP_CERTIFICATE_CHECK(skip_ssl_cert_check ? 1 : 0),
                                          static_cast<const char*>(nullptr)));
    return detail::decodeOpened(std::move(of), err, displaySource(url));
}

// Opens the file at filepath and decodes the whole stream.
//
// Returns the filled record. Throws std::invalid_argument "embedded null
// byte" when filepath holds a NUL byte (opusfile is not called),
// std::runtime_error with the open-failure or decoding-failure text,
// std::bad_alloc when the samples do not fit in memory.
inline OpusAudio openOpusFile(const std::string& filepath) {
    rejectEmbeddedNul(filepath);
    int err = 0;
    OpusFileHandle of(op_open_file(filepath.c_str(), &err));
    // Shown as given, unlike a URL: "user:pw@" after "://" is just part of a path.
    return detail::decodeOpened(std::move(of), err, filepath);
}

}  // namespace tavro

#endif  // TAVRO_OPEN_HPP
