// Translation of the native exception being handled into a Python one.
// Include Python.h first.
#ifndef TAVRO_PY_TRANSLATE_HPP
#define TAVRO_PY_TRANSLATE_HPP

#include <Python.h>

#include <cstring>
#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "tavro_py/ref.hpp"

namespace tavro {
namespace py {

namespace detail {

// Native texts are UTF-8; a text that is not (a path from an encode() that
// returned other bytes) keeps its exception type, with the bad bytes escaped.
inline void setError(PyObject* type, const char* text) {
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)),
                                                  "backslashreplace"));
    if (message) {
        PyErr_SetObject(type, message.get());
    }
}

}  // namespace detail

// Sets the Python exception matching the native exception being handled.
// Call only from inside a catch handler. A Python exception already pending
// wins and the native one is dropped.
inline void translate_native_exception() {
    if (PyErr_Occurred()) {
        return;
    }
    try {
        throw;
    } catch (const std::bad_alloc& e) {
        detail::setError(PyExc_MemoryError, e.what());
    } catch (const std::bad_cast& e) {
        detail::setError(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid& e) {
        detail::setError(PyExc_TypeError, e.what());
    } catch (const std::domain_error& e) {
        detail::setError(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        detail::setError(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure& e) {
        detail::setError(PyExc_OSError, e.what());
    } catch (const std::out_of_range& e) {
        detail::setError(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        detail::setError(PyExc_OverflowError, e.what());
    } catch (const std::range_error& e) {
        detail::setError(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error& e) {
        detail::setError(PyExc_ArithmeticError, e.what());
    } catch (const std::exception& e) {
        detail::setError(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

}  // namespace py
}  // namespace tavro

#endif  // TAVRO_PY_TRANSLATE_HPP
