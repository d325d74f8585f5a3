// tavro: decode Ogg Opus streams into memory.
//
// Header-only C++17 core over opusfile and libopusurl. It knows nothing of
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

#endif  // TAVRO_TAVRO_HPP
