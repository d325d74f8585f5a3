// _tavro_native: start-up and the module's state.
//
// The module decodes whole Ogg Opus streams (files and URLs) into NumPy
// arrays over the tavro core. Its names, texts, traceback entries and
// start-up steps are fixed for its callers (README.md beside this file), which
// is why it is written against the CPython C API by hand. One file per job:
//   module.cpp      start-up and module state (this file)
//   arguments.cpp   argument binding and conversion
//   opus_audio.cpp  the OpusAudio class and its method type
//   handoff.cpp     the decoded floats to NumPy
//   entry.cpp       open_file and open_url
#include "module.hpp"

#include <cstdint>

#include "tavro_py/traceback.hpp"

namespace tavro_native {

const char kModuleName[] = "_tavro_native";

PyObject* module_instance = nullptr;
PyObject* builtins_module = nullptr;
PyObject* default_proxy_host = nullptr;
PyObject* default_proxy_port = nullptr;

namespace {

bool have_interpreter = false;
int64_t recorded_interpreter = -1;

}  // namespace

namespace {

// dict[key] as a new reference; null without an exception when it is absent.
// A strong reference from the start: without the interpreter lock another
// thread may rebind the name (np, OpusAudio) and free a borrowed one.
Ref dict_item(PyObject* dict, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* found = nullptr;
    PyDict_GetItemRef(dict, key, &found);
    return Ref::steal(found);
#else
    PyObject* found = PyDict_GetItemWithError(dict, key);
    return found == nullptr ? Ref() : Ref::borrow(found);
#endif
}

#ifdef Py_GIL_DISABLED
// Without the interpreter lock two threads may run the start-up at once (a
// spec's module made and executed by hand, outside the import lock): the
// process-wide state is set once under this mutex.
PyMutex startup_mutex = {0};
class StartupLock {
public:
    StartupLock() { PyMutex_Lock(&startup_mutex); }
    ~StartupLock() { PyMutex_Unlock(&startup_mutex); }
    StartupLock(const StartupLock&) = delete;
    StartupLock& operator=(const StartupLock&) = delete;
};
#else
// With it, the start-up runs under the interpreter lock as any C call does.
class StartupLock {
public:
    StartupLock() {}
};
#endif

}  // namespace

void fail_in(const char* funcname, int lineno) {
    tavro::py::add_traceback("_tavro_native.cpp", funcname, lineno, module_dict());
}

Ref lookup_global(const char* name) {
    Ref key = Ref::steal(PyUnicode_FromString(name));
    if (!key) {
        return Ref();
    }
    Ref found = dict_item(module_dict(), key.get());
    if (!found && !PyErr_Occurred() && builtins_module != nullptr) {
        found = dict_item(PyModule_GetDict(builtins_module), key.get());
    }
    if (!found && !PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
    }
    return found;
}

namespace {

int copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to, bool allow_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    if (!allow_none && value.get() == Py_None) {
        return 0;
    }
    return PyDict_SetItemString(dict, to, value.get());
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    StartupLock lock;
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (!have_interpreter) {
        have_interpreter = true;
        recorded_interpreter = id;
    } else if (recorded_interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (module_instance != nullptr) {
        return Py_NewRef(module_instance);
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject* dict = PyModule_GetDict(module.get());
    if (dict == nullptr || copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
        return nullptr;
    }
    return module.release();
}

int set_attr(PyObject* module, const char* name, Ref value) {
    if (!value) {
        return -1;
    }
    return PyObject_SetAttrString(module, name, value.get());
}

int module_statements(PyObject* module) {
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins) {
        return -1;
    }
    if (builtins_module == nullptr) {
        builtins_module = Py_NewRef(builtins.get());
    }
    if (PyObject_SetAttrString(module, "__builtins__", builtins.get()) < 0) {
        return -1;
    }
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* existing = PyDict_GetItemString(modules, kModuleName);
    if (existing == nullptr && PyDict_SetItemString(modules, kModuleName, module) < 0) {
        return -1;
    }
    if (PyType_Ready(&SampleBufferType) < 0 || PyType_Ready(&MethodType) < 0) {
        return -1;
    }
    if (default_proxy_host == nullptr) {
        default_proxy_host = PyUnicode_FromStringAndSize("", 0);
    }
    if (default_proxy_port == nullptr) {
        default_proxy_port = PyLong_FromLong(8080);
    }
    if (default_proxy_host == nullptr || default_proxy_port == nullptr) {
        return -1;
    }
    Ref numpy_name = Ref::steal(PyUnicode_FromString("numpy"));
    Ref fromlist = Ref::steal(PyList_New(0));
    if (!numpy_name || !fromlist) {
        return -1;
    }
    if (set_attr(module, "np",
                 Ref::steal(PyImport_ImportModuleLevelObject(numpy_name.get(), module_dict(), nullptr,
                                                             fromlist.get(), 0))) < 0 ||
        set_attr(module, "OpusAudio", make_opus_audio_class()) < 0) {
        return -1;
    }
    Ref module_name = Ref::steal(PyUnicode_FromString(kModuleName));
    if (!module_name) {
        return -1;
    }
    if (set_attr(module, "open_file", Ref::steal(PyCFunction_NewEx(&open_file_def, nullptr, module_name.get()))) <
            0 ||
        set_attr(module, "open_url", Ref::steal(PyCFunction_NewEx(&open_url_def, nullptr, module_name.get()))) < 0 ||
        set_attr(module, "__test__", Ref::steal(PyDict_New())) < 0) {
        return -1;
    }
    return 0;
}

int module_exec(PyObject* module) {
    StartupLock lock;
    if (module_instance != nullptr) {
        if (module_instance == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module '_tavro_native' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    module_instance = Py_NewRef(module);
    if (module_statements(module) < 0) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "init _tavro_native");
        }
        tavro::py::add_traceback("_tavro_native.cpp", "init _tavro_native", __LINE__, PyModule_GetDict(module));
        Py_CLEAR(module_instance);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030D0000
    // Safe without the interpreter lock: the start-up state above is set
    // under StartupLock, the decoding runs with the lock released already,
    // and each call's objects are its own.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    nullptr,  // no documentation
    0,
    nullptr,  // functions are entered by the exec step
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace tavro_native

PyMODINIT_FUNC PyInit__tavro_native(void) { return PyModuleDef_Init(&tavro_native::module_def); }
