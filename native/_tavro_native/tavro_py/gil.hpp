// The interpreter-lock guard. Include Python.h first.
#ifndef TAVRO_PY_GIL_HPP
#define TAVRO_PY_GIL_HPP

#include <Python.h>

namespace tavro {
namespace py {

// Gives up the interpreter lock for the life of the object. The destructor
// takes it back, also while an exception unwinds, so a handler that follows
// always runs with the lock held.
class ReleasedGil {
  public:
    ReleasedGil() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleasedGil() { PyEval_RestoreThread(state_); }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

  private:
    PyThreadState* state_;
};

}  // namespace py
}  // namespace tavro

#endif  // TAVRO_PY_GIL_HPP
