// What the fuzz targets share to run a reader's call and keep its failure:
// a tavro failure is an outcome to compare between paths, not a fault.
#ifndef TAVRO_FUZZ_ATTEMPT_HPP
#define TAVRO_FUZZ_ATTEMPT_HPP

#include <utility>

#include "tavro/failures.hpp"

namespace fuzzing {

// Runs f(o) on a fresh O (with bool failed and std::string what); a
// FormatError, DecodeError or SourceError sets o.failed and keeps its
// message in o.what. Anything else propagates (a fault for the fuzzer).
template <typename O, typename F>
O attemptAs(F&& f) {
    O o;
    try {
        std::forward<F>(f)(o);
    } catch (const tavro::FormatError& e) {
        o.failed = true;
        o.what = e.what();
    } catch (const tavro::DecodeError& e) {
        o.failed = true;
        o.what = e.what();
    } catch (const tavro::SourceError& e) {
        o.failed = true;
        o.what = e.what();
    }
    return o;
}

}  // namespace fuzzing

#endif  // TAVRO_FUZZ_ATTEMPT_HPP
