// Pieces of the _tavro_native binding that a test-only extension shares:
// the owning reference type, the native exception translation and the
// traceback helper. Include Python.h before this header.
#ifndef TAVRO_BINDING_HPP
#define TAVRO_BINDING_HPP

#include <Python.h>
#include <frameobject.h>

#include <cstring>
#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace tavro {
namespace py {

// A strong reference to a Python object, released when the holder goes.
// Move-only; the pointer is reached only through get() (borrow) and
// release() (hand the reference on).
class Ref {
  public:
    Ref() noexcept = default;
    // Takes over a new reference (which may be null after a failed call).
    static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
    // Adds a reference to a borrowed one.
    static Ref borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }
    Ref(Ref&& other) noexcept : obj_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(obj_); }

    PyObject* get() const noexcept { return obj_; }
    PyObject* release() noexcept {
        PyObject* obj = obj_;
        obj_ = nullptr;
        return obj;
    }
    void reset(PyObject* obj = nullptr) noexcept {
        PyObject* old = obj_;
        obj_ = obj;
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

  private:
    explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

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

// Adds a traceback entry named funcname to the pending exception, as a
// frame of Python code would.
inline void add_traceback(const char* funcname, int lineno, PyObject* globals) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject* code = PyCode_NewEmpty("_tavro_native.cpp", funcname, lineno);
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

#endif  // TAVRO_BINDING_HPP
