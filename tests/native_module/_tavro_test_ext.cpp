// Test-only extension: throws native exceptions of every kind through the
// binding's real translation code, so that each mapping can be checked
// from Python. Built with the tests, never installed.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "tavro_py/ref.hpp"
#include "tavro_py/translate.hpp"
#include "tavro_py/traceback.hpp"

namespace {

[[noreturn]] void throw_kind(const std::string& kind, const std::string& text) {
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "bad_cast") throw std::bad_cast();
    if (kind == "bad_typeid") throw std::bad_typeid();
    if (kind == "domain_error") throw std::domain_error(text);
    if (kind == "invalid_argument") throw std::invalid_argument(text);
    if (kind == "ios_base::failure") throw std::ios_base::failure(text);
    if (kind == "out_of_range") throw std::out_of_range(text);
    if (kind == "overflow_error") throw std::overflow_error(text);
    if (kind == "range_error") throw std::range_error(text);
    if (kind == "underflow_error") throw std::underflow_error(text);
    if (kind == "length_error") throw std::length_error(text);
    if (kind == "runtime_error") throw std::runtime_error(text);
    if (kind == "logic_error") throw std::logic_error(text);
    if (kind == "int") throw 42;
    throw std::runtime_error("unknown kind " + kind);
}

// raise_native(kind, text, pending=False): throws a native exception of the
// named kind and translates it; with pending, a Python KeyError is set first.
PyObject* raise_native(PyObject*, PyObject* args) {
    const char* kind = nullptr;
    const char* text = nullptr;
    Py_ssize_t text_len = 0;
    int pending = 0;
    if (!PyArg_ParseTuple(args, "sy#|p", &kind, &text, &text_len, &pending)) {
        return nullptr;
    }
    const std::string kind_s(kind);
    const std::string text_s(text, static_cast<std::size_t>(text_len));
    try {
        if (pending) {
            PyErr_SetString(PyExc_KeyError, "already pending");
        }
        throw_kind(kind_s, text_s);
    } catch (...) {
        tavro::py::translate_native_exception();
    }
    return nullptr;
}

// what(kind, text): the what() bytes of the native exception raise_native
// throws for these arguments, or None for a kind that is no std::exception.
PyObject* what(PyObject*, PyObject* args) {
    const char* kind = nullptr;
    const char* text = nullptr;
    Py_ssize_t text_len = 0;
    if (!PyArg_ParseTuple(args, "sy#", &kind, &text, &text_len)) {
        return nullptr;
    }
    try {
        throw_kind(kind, std::string(text, static_cast<std::size_t>(text_len)));
    } catch (const std::exception& e) {
        return PyBytes_FromString(e.what());
    } catch (...) {
    }
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"raise_native", raise_native, METH_VARARGS, nullptr},
    {"what", what, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_tavro_test_ext", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__tavro_test_ext(void) { return PyModule_Create(&module_def); }
