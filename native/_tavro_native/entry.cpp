// The entry functions open_file and open_url.
#include "module.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "whole_file/open.hpp"
#include "tavro_py/gil.hpp"
#include "tavro_py/translate.hpp"

namespace tavro_native {

namespace {

using tavro::py::ReleasedGil;
using tavro::py::translate_native_exception;

// Runs a core call without the interpreter lock. Returns false with the
// translated Python exception set when it throws.
template <typename Call>
bool guarded(Call&& call, tavro::OpusAudio& res) {
    try {
        // The lock is taken back before the handler runs: the guard's
        // destructor runs while the exception unwinds.
        ReleasedGil nogil;
        // Both the call and the move into res run without the lock, so call must touch no Python
        // object. The callers convert their arguments to C++ values first.
        res = call();
        return true;
    } catch (...) {
        translate_native_exception();
        return false;
    }
}

// Steps shared by both entry functions once the core returned the record.
PyObject* build_result(tavro::OpusAudio& res) {
    // This takes only the samples out of res; the other fields are still read below. A record
    // without samples ends here with ValueError.
    Ref buffer = wrap_samples(res);
    if (!buffer) {
        return nullptr;
    }
    Ref cls = lookup_global("OpusAudio");
    if (!cls) {
        return nullptr;
    }
    // The order is that of the __init__ parameters after self, from samples at 0 to vendor at 9,
    // because the class is called with positions only. Each Ref owns its value until the tuple
    // takes it, so an early return releases those already made. The strict decoding means a vendor
    // text that is not valid UTF-8 fails the whole call.
    Ref items[10];
    const auto make = [&items](int i, PyObject* obj) {
        items[i] = Ref::steal(obj);
        return static_cast<bool>(items[i]);
    };
    // Each value is made only once those before it were: the first failure stops.
    if (!make(0, samples_to_array(std::move(buffer)).release()) ||
        !make(1, PyLong_FromUnsignedLong(res.inputSampleRate)) || !make(2, PyLong_FromLong(res.outputGain)) ||
        !make(3, PyLong_FromLong(res.mappingFamily)) || !make(4, PyLong_FromUnsignedLong(res.sizeInBytes)) ||
        !make(5, PyFloat_FromDouble(static_cast<double>(res.duration))) ||
        !make(6, PyLong_FromLong(res.streamCount)) || !make(7, PyLong_FromUnsignedLong(res.preSkip)) ||
        !make(8, PyLong_FromLong(res.channelCount)) ||
        !make(9, PyUnicode_DecodeUTF8(res.vendor.data(), static_cast<Py_ssize_t>(res.vendor.size()), "strict"))) {
        return nullptr;
    }
    Ref args = Ref::steal(PyTuple_New(10));
    if (!args) {
        return nullptr;
    }
    for (int i = 0; i < 10; ++i) {
        // PyTuple_SET_ITEM steals the reference, so the Ref must give it up; otherwise it would be
        // released twice.
        PyTuple_SET_ITEM(args.get(), i, items[i].release());
    }
    return PyObject_Call(cls.get(), args.get(), nullptr);
}

PyObject* open_file(PyObject*, PyObject* filepath) {
    PyObject* result = nullptr;
    // A C++ exception must not unwind into the interpreter's C frames, so it is turned into a
    // Python one here.
    try {
        std::string path;
        tavro::OpusAudio res;
        // The path is encoded while the lock is still held; the file is opened only if that
        // succeeded.
        if (encoded_path(filepath, path) &&
            guarded([&] { return tavro::openOpusFile(path); }, res)) {
            result = build_result(res);
        }
    } catch (...) {
        // Only our own copies and moves can throw here: out of memory.
        translate_native_exception();
    }
    if (result == nullptr) {
        fail_in("_tavro_native.open_file", __LINE__);
    }
    return result;
}

// The order fixes the indexes of values in open_url_impl: 0 is url, 3 is skip_ssl_cert_check.
const char* const kUrlParams[] = {"url", "proxy_host", "proxy_port", "skip_ssl_cert_check"};

// Clears traceback only for a wrong argument type, so that open_url adds no entry of its own for
// it. Other failures leave it true.
PyObject* open_url_impl(PyObject* args, PyObject* kwargs, bool& traceback) {
    // The defaults are borrowed from the start-up state. url starts as null, and binding fails if
    // it is not given.
    PyObject* values[4] = {nullptr, default_proxy_host, default_proxy_port, Py_False};
    if (!bind_arguments("open_url", kUrlParams, 4, 1, args, kwargs, values)) {
        return nullptr;
    }
    if (!check_text_type(values[0], "url") || !check_text_type(values[1], "proxy_host")) {
        traceback = false;
        return nullptr;
    }
    std::string url, proxy_host;
    int32_t proxy_port = 0;
    // The conversions run left to right and stop at the first failure, so a bad url is reported
    // before a bad port.
    if (!utf8_text(values[0], url) || !utf8_text(values[1], proxy_host) || !to_int32(values[2], proxy_port)) {
        return nullptr;
    }
    bool skip = false;
    // True, False and None are settled by identity, None counting as false. Other objects are
    // asked for their truth value, which may run Python code and raise: 1 turns the option on, an
    // empty list leaves it off.
    if (values[3] == Py_True) {
        skip = true;
    } else if (values[3] != Py_False && values[3] != Py_None) {
        const int truth = PyObject_IsTrue(values[3]);
        if (truth < 0) {
            return nullptr;
        }
        skip = truth != 0;
    }
    tavro::OpusAudio res;
    // The lambda captures only C++ strings, an integer and a bool, so it can run with the lock
    // released.
    if (!guarded([&] { return tavro::openOpusFileByUrl(url, proxy_host, proxy_port, skip); }, res)) {
        return nullptr;
    }
    return build_result(res);
}

PyObject* open_url(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* result = nullptr;
    bool traceback = true;
    try {
        result = open_url_impl(args, kwargs, traceback);
    } catch (...) {
        translate_native_exception();
    }
    if (result == nullptr && traceback) {
        fail_in("_tavro_native.open_url", __LINE__);
    }
    return result;
}

}  // namespace

// METH_O makes the interpreter pass exactly one positional argument, so open_file does no binding
// of its own.
PyMethodDef open_file_def = {"open_file", reinterpret_cast<PyCFunction>(open_file), METH_O, nullptr};
// The flags must match the three-parameter signature, since the casts hide it from the compiler.
PyMethodDef open_url_def = {"open_url", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(open_url)),
                            METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace tavro_native
