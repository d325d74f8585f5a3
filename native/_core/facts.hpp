// A stream's facts (tavro::StreamInfo) as the dict tavro.Info._from_core
// takes: made in module.cpp, for every binding that gives them.
#ifndef TAVRO_CORE_FACTS_HPP
#define TAVRO_CORE_FACTS_HPP

#include <nanobind/nanobind.h>

#include "tavro/reader.hpp"

namespace tavro_core {

// The facts of i; -1 counts are None. GIL held. Throws std::bad_alloc.
nanobind::dict streamFacts(const tavro::StreamInfo& i);

}  // namespace tavro_core

#endif  // TAVRO_CORE_FACTS_HPP
