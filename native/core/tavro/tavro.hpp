// tavro: decode Ogg Opus streams into memory.
//
// Header-only C++17 core over opusfile and libopusurl (48 kHz), and libogg,
// libopus and libsoxr (other output rates). It knows nothing of
// Python: the extensions turn its results and exceptions into Python objects.
// One header per concern, all pulled in here:
//   record.hpp  the decoded audio record and its allocator
//   errors.hpp  the sentence for each opusfile error code
//   source.hpp  checks on source names, and their form in messages
//   decode.hpp  the whole-stream decode loop
//   open.hpp    the openers (file, URL) and the owning handle
//   failures.hpp   the exceptions of the stream readers
//   sources.hpp    byte sources in opusfile's callback form (fd, memory, callbacks)
//   url_source.hpp an HTTP(S) URL as a byte source
//   reader.hpp     the Reader interface, gain modes, stream facts, int16 conversion
//   stream.hpp     OpusReader, the Reader over opusfile
//   crop.hpp       pre-roll before a crop, and the exact check
//   output.hpp     reading frames into final arrays (layouts, dtypes)
//   plain_decoder.hpp  a plain OpusDecoder under opusfile for one-stream links
//   oggdemux.hpp   the libogg demuxer, timing packets as opusfile does
//   native_rate.hpp    decoding at 8, 12, 16, 24 (and 48) kHz with libopus
//   resample.hpp   other rates through libsoxr
//   rate_reader.hpp    the Reader over the native-rate path
//   split.hpp      one stretch of a stream decoded on several threads
#ifndef TAVRO_TAVRO_HPP
#define TAVRO_TAVRO_HPP

#include "tavro/decode.hpp"
#include "tavro/errors.hpp"
#include "tavro/open.hpp"
#include "tavro/record.hpp"
#include "tavro/source.hpp"
#include "tavro/crop.hpp"
#include "tavro/failures.hpp"
#include "tavro/output.hpp"
#include "tavro/reader.hpp"
#include "tavro/sources.hpp"
#include "tavro/stream.hpp"
#include "tavro/url_source.hpp"
#include "tavro/rate_reader.hpp"
#include "tavro/split.hpp"

#endif  // TAVRO_TAVRO_HPP
