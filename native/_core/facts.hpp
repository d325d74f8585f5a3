// What the readers give, as Python objects, for every binding that gives
// them (made in module.cpp): a stream's facts (tavro::StreamInfo) as the dict
// tavro.Info._from_core takes, and decoded frames as a NumPy array.
#ifndef TAVRO_CORE_FACTS_HPP
#define TAVRO_CORE_FACTS_HPP

#include <nanobind/nanobind.h>

#include "tavro/read/output.hpp"
#include "tavro/reader.hpp"

namespace tavro_core {

// The facts of i; -1 counts are None. GIL held. Throws std::bad_alloc.
nanobind::dict streamFacts(const tavro::StreamInfo& i);

// A NumPy array taking over buf's n frames of channels (int16 or float32,
// planar: (channels, n), else (n, channels)). GIL held. Throws
// std::bad_alloc.
nanobind::object wrapFrames(tavro::FrameBuffer& buf, int64_t n, int channels, bool int16, bool planar);

}  // namespace tavro_core

#endif  // TAVRO_CORE_FACTS_HPP
