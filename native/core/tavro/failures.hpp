// The exceptions the stream readers throw, one per kind of failure a caller
// handles differently. Each carries a complete message naming the source in
// its display form (see displaySource), and may carry the reason alone: the
// message without the source's name, for a caller that names the source
// itself (the command line's "tavro: SOURCE: reason"). The bindings only
// change the type. A message may quote bytes of a stream (a document type,
// a codec ID): message and reason are kept as valid UTF-8 (validUtf8).
#ifndef TAVRO_FAILURES_HPP
#define TAVRO_FAILURES_HPP

#include <cstdint>
#include <stdexcept>
#include <string>

#include "tavro/text.hpp"

namespace tavro {

// The bytes are not an Ogg Opus stream, a header is bad, or the stream has a
// shape the chosen options cannot give (links that differ in channel count,
// decoded as stored).
struct FormatError : std::runtime_error {
    explicit FormatError(const std::string& message, std::string reason_ = {})
        : std::runtime_error(validUtf8(message)), reason(validUtf8(reason_)) {}
    std::string reason;  // empty when only the message says it
};

// Decoding failed part-way. code is the opusfile code, position the output
// frame the failure was met at.
struct DecodeError : std::runtime_error {
    DecodeError(const std::string& message, int32_t code_, int64_t position_, std::string reason_ = {})
        : std::runtime_error(validUtf8(message)), code(code_), position(position_), reason(validUtf8(reason_)) {}
    int32_t code;
    int64_t position;
    std::string reason;
};

// The source itself failed: a read, seek or tell of the byte source, or a
// URL that could not be reached.
struct SourceError : std::runtime_error {
    explicit SourceError(const std::string& message, std::string reason_ = {})
        : std::runtime_error(validUtf8(message)), reason(validUtf8(reason_)) {}
    std::string reason;
};

// A reader was entered by a second thread while a call was running.
struct BusyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tavro

#endif  // TAVRO_FAILURES_HPP
