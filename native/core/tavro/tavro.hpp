// tavro: decode Ogg Opus streams into memory.
//
// Header-only C++17 core over opusfile and libopusurl (48 kHz), and libogg,
// libopus and libsoxr (other output rates). It knows nothing of
// Python: the extensions turn its results and exceptions into Python objects.
// Start at open_reader.hpp. One header per concern, all pulled in here:
//   open_reader.hpp  openReader, the one entry: options, the path for a rate,
//                    seek modes, ranges, reservations
//   limits.hpp     what the Opus format bounds (packet length, frames per byte)
//   timing.hpp     the frames a link gives at a rate: the readers' rule, which
//                  the writer (encode.hpp) inverts
//   errors.hpp     the sentence for each opusfile error code
//   failures.hpp   the exceptions of the stream readers
//   source.hpp     checks on source names, and their form in messages
//   sources.hpp    byte sources in opusfile's callback form (fd, memory, callbacks)
//   http_errors.hpp   what went wrong with an HTTP(S) source
//   http_source.hpp   an HTTP(S) URL as a byte source over a transport
//   (http_curl.hpp, the libcurl transport, is not pulled in: it needs libcurl)
//   handle.hpp     the owner of an opusfile handle
//   reader.hpp     the Reader interface, gain and channel modes, stream facts,
//                  the mono mean, int16 conversion
//   reader_base.hpp  what both readers share: messages, mixed links, seeks
//   stream.hpp     OpusReader, the Reader over opusfile
//   crop.hpp       pre-roll before a crop, and the exact check
//   output.hpp     reading frames into final arrays (layouts, dtypes)
//   plain_decoder.hpp  a plain OpusDecoder under opusfile for one-stream links
//   oggdemux.hpp   the libogg demuxer, timing packets as opusfile does
//   native_rate.hpp    decoding at 8, 12, 16, 24 (and 48) kHz with libopus
//   resample.hpp   other rates through libsoxr
//   rate_reader.hpp    RateReader, the Reader over the native-rate path
// The contract module's whole-stream path (record, decode, open) lives with
// that module, in native/_tavro_native/whole_file.
//   split.hpp      one stretch of a stream decoded on several threads
#ifndef TAVRO_TAVRO_HPP
#define TAVRO_TAVRO_HPP

#include "tavro/crop.hpp"
#include "tavro/errors.hpp"
#include "tavro/failures.hpp"
#include "tavro/handle.hpp"
#include "tavro/limits.hpp"
#include "tavro/timing.hpp"
#include "tavro/open_reader.hpp"
#include "tavro/output.hpp"
#include "tavro/rate_reader.hpp"
#include "tavro/reader.hpp"
#include "tavro/source.hpp"
#include "tavro/sources.hpp"
#include "tavro/stream.hpp"
#include "tavro/http_source.hpp"
#include "tavro/split.hpp"

#endif  // TAVRO_TAVRO_HPP
