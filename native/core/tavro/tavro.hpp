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
#ifndef TAVRO_TAVRO_HPP
#define TAVRO_TAVRO_HPP

#include "tavro/decode.hpp"
#include "tavro/errors.hpp"
#include "tavro/open.hpp"
#include "tavro/record.hpp"
#include "tavro/source.hpp"

#endif  // TAVRO_TAVRO_HPP
