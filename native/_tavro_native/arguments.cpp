// Argument binding and conversion, with the messages the module reports.
// CPython's own parsers word some of these differently, and callers see
// these texts, so the module binds its arguments itself.
#include "module.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavro_native {

namespace {

// Sets the TypeError only; the caller still has to return false. The plural "s" is dropped for an
// expected count of 1, so 1 gives "1 positional argument" and 4 gives "4 positional arguments".
// The %.8s limit just fits "at least", the longest wording passed in.
void raise_count(const char* func, const char* exactness, Py_ssize_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func,
                 exactness, expected, expected == 1 ? "" : "s", given);
}

// Binds positional args and keywords to the parameters names[0..n).

}  // namespace

bool bind_arguments(const char* func, const char* const* names, Py_ssize_t n, Py_ssize_t required,
                    PyObject* args, PyObject* kwargs, PyObject** values) {
    // The macro does no type check, so args must be a real tuple. kwargs may be null.
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const bool exact = required == n;
    if (nargs > n) {
        raise_count(func, exact ? "exactly" : "at most", n, nargs);
        return false;
    }
    // Positional values overwrite the pre-filled defaults. They stay borrowed from args, so values
    // must not outlive the call's tuple.
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        values[i] = PyTuple_GET_ITEM(args, i);
    }
    // Counts the keywords not yet matched to a parameter. At zero every keyword has been used and
    // the scan further down is skipped.
    Py_ssize_t kw_left = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    for (Py_ssize_t i = nargs; i < n; ++i) {
        PyObject* value = nullptr;
        if (kw_left > 0) {
            value = PyDict_GetItemString(kwargs, names[i]);
        }
        if (value != nullptr) {
            values[i] = value;
            --kw_left;
        } else if (i < required) {
            // With n = 4 and required = 1, open_url() reports "takes at least 1 positional
            // argument (0 given)". The given count is nargs, so keywords are not included in it.
            raise_count(func, exact ? "exactly" : "at least", exact ? n : required, nargs);
            return false;
        }
    }
    if (kw_left == 0) {
        return true;
    }
    // A keyword is left over because it is no string, names no parameter, or repeats a positional
    // one. For open_url("a", url="b") the loop above starts at index 1, never looks up url, and
    // kw_left stays 1; here url matches index 0, below nargs = 1, and is reported as given twice.
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", func);
            return false;
        }
        bool known = false;
        for (Py_ssize_t i = 0; i < n && !known; ++i) {
            const int eq = PyUnicode_CompareWithASCIIString(key, names[i]);
            if (eq == 0) {
                known = true;
                if (i < nargs) {
                    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", func,
                                 key);
                    return false;
                }
            }
        }
        if (!known) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func, key);
            return false;
        }
    }
    return true;
}

// The byte string of filepath.encode().
bool encoded_path(PyObject* filepath, std::string& out) {
    // Whatever has an encode method is accepted, not only str; an object without one fails with
    // its own AttributeError.
    Ref encoded = Ref::steal(PyObject_CallMethod(filepath, "encode", nullptr));
    if (!encoded) {
        return false;
    }
    // An encode method of the caller's own may return a bytearray. Anything that is neither this
    // nor bytes gets a TypeError from the call below.
    if (PyByteArray_Check(encoded.get())) {
        out.assign(PyByteArray_AS_STRING(encoded.get()), static_cast<std::size_t>(PyByteArray_GET_SIZE(encoded.get())));
        return true;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) {
        return false;
    }
    // The length is passed explicitly, so null bytes inside the path are kept rather than ending
    // it.
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool utf8_text(PyObject* obj, std::string& out) {
    // check_text_type lets None through, so an explicit None for url or proxy_host is refused
    // here.
    if (obj == Py_None) {
        PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "encode");
        return false;
    }
    Py_ssize_t size = 0;
    // The bytes belong to the str object, hence the copy into out. A str with lone surrogates has
    // no UTF-8 form and fails here.
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) {
        return false;
    }
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool to_int32(PyObject* obj, int32_t& out) {
    Ref number;
    if (PyLong_Check(obj)) {
        number = Ref::borrow(obj);
    } else {
        // Calling the slot directly also admits a float, which is truncated: 80.9 becomes 80. A
        // str has no such slot and gets the TypeError.
        PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
        if (nb == nullptr || nb->nb_int == nullptr) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return false;
        }
        number = Ref::steal(nb->nb_int(obj));
        if (!number) {
            return false;
        }
        // A direct slot call skips the interpreter's own check of the result, and
        // PyLong_AsLongLong below needs an int.
        if (!PyLong_Check(number.get())) {
            PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int",
                         Py_TYPE(number.get())->tp_name);
            return false;
        }
    }
    const long long value = PyLong_AsLongLong(number.get());
    // -1 is also a valid value, so only a pending exception marks failure.
    if (value == -1 && PyErr_Occurred()) {
        return false;
    }
    // 2147483648 fits a long long and is refused here; a number beyond 64 bits has already failed
    // above with Python's own OverflowError text.
    if (value < INT32_MIN || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

bool check_text_type(PyObject* obj, const char* name) {
    // The type is compared exactly, so a subclass of str is refused.
    if (obj == Py_None || Py_TYPE(obj) == &PyUnicode_Type) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 "str", Py_TYPE(obj)->tp_name);
    return false;
}

}  // namespace tavro_native
