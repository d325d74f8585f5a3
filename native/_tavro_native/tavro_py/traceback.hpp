// Traceback entries for failures inside C functions. Include Python.h first.
#ifndef TAVRO_PY_TRACEBACK_HPP
#define TAVRO_PY_TRACEBACK_HPP

#include <Python.h>
#include <frameobject.h>

#include "tavro_py/ref.hpp"

namespace tavro {
namespace py {

// Adds a traceback entry named funcname, at filename:lineno, to the pending
// exception, as a frame of Python code would. globals may be null.
inline void add_traceback(const char* filename, const char* funcname, int lineno, PyObject* globals) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject* code = PyCode_NewEmpty(filename, funcname, lineno);
    PyFrameObject* frame = nullptr;
    if (code != nullptr) {
        Ref scratch;
        if (globals == nullptr) {
            scratch = Ref::steal(PyDict_New());
            globals = scratch.get();
        }
        if (globals != nullptr) {
            frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
        }
    }
    // A failure to make the entry must not replace the exception itself.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
    }
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

}  // namespace py
}  // namespace tavro

#endif  // TAVRO_PY_TRACEBACK_HPP
