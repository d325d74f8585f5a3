// The sentence for each opusfile error code, put at the end of every message
// the core throws.
//
// The sentences follow the descriptions of the codes in opusfile.h, edited
// where this module's messages have long had their own wording (the quotes
// around 'OpusHead' and 'OpusTags', no full stop after OP_EBADLINK's). They
// are part of the texts callers match on: change none of them.
//
// OP_EFAULT has no sentence of its own. opusfile documents it as an
// allocation or internal failure, but it is what op_open_file gives when the
// file cannot be opened and what libopusurl gives for every failure to reach
// a URL (refused connection, HTTP error, failed certificate check); the
// read-failure sentence describes that case, and callers see one text for it.
#ifndef TAVRO_ERRORS_HPP
#define TAVRO_ERRORS_HPP

#include <opusfile.h>

#include <cstdint>
#include <string>

namespace tavro {

// The English sentence for an opusfile error code. Codes without a sentence
// of their own give "Unknown error: " and the code in decimal.
// Throws std::bad_alloc only.
inline std::string ERR2STR(int32_t err) {
    switch (err) {
        case OP_FALSE:
            return "A request did not succeed.";
        case OP_HOLE:
            return "There was a hole in the page sequence numbers (e.g., a page was corrupt or "
                   "missing).";
        case OP_EREAD:
        case OP_EFAULT:
            return "An underlying read, seek, or tell operation failed when it should have "
                   "succeeded.";
        case OP_EIMPL:
            return "The stream used a feature that is not implemented, such as an unsupported "
                   "channel family.";
        case OP_EINVAL:
            return "One or more parameters to a function were invalid.";
        case OP_ENOTFORMAT:
            return "A purported Ogg Opus stream did not begin with an Ogg page, a purported "
                   "header packet did not start with one of the required strings, 'OpusHead' or "
                   "'OpusTags', or a link in a chained file was encountered that did not contain "
                   "any logical Opus streams.";
        case OP_EBADHEADER:
            return "A required header packet was not properly formatted, contained illegal "
                   "values, or was missing altogether.";
        case OP_EVERSION:
            return "The ID header contained an unrecognized version number.";
        case OP_EBADPACKET:
            return "An audio packet failed to decode properly. This is usually caused by a "
                   "multistream Ogg packet where the durations of the individual Opus packets "
                   "contained in it are not all the same.";
        case OP_EBADLINK:
            return "We failed to find data we had seen before, or the bitstream structure was "
                   "sufficiently malformed that seeking to the target destination was "
                   "impossible";
        case OP_ENOSEEK:
            return "An operation that requires seeking was requested on an unseekable stream.";
        case OP_EBADTIMESTAMP:
            return "The first or last granule position of a link failed basic validity checks.";
        default:
            return "Unknown error: " + std::to_string(err);
    }
}

}  // namespace tavro

#endif  // TAVRO_ERRORS_HPP
