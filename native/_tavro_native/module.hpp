// Declarations shared by the files of the _tavro_native module.
//
// The module's state is process-wide (plain statics, not per-module state):
// the module refuses to load into a second interpreter, so there is one
// instance per process, and the state lives as long as the process.
#ifndef TAVRO_NATIVE_MODULE_HPP
#define TAVRO_NATIVE_MODULE_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>

#include "whole_file/record.hpp"
#include "tavro_py/ref.hpp"

namespace tavro_native {

using tavro::py::Ref;

extern const char kModuleName[];

// Start-up state (module.cpp), never released.
extern PyObject* module_instance;
extern PyObject* builtins_module;
// The defaults of open_url's proxy_host ("") and proxy_port (8080), made at
// start-up so that a failure to make them fails the import, not a call.
extern PyObject* default_proxy_host;
extern PyObject* default_proxy_port;

inline PyObject* module_dict() { return PyModule_GetDict(module_instance); }

// Adds the traceback entry funcname to the pending exception.
void fail_in(const char* funcname, int lineno);

// A module global, looked up at every call: the module namespace first, then
// the builtins. Returns a new reference, or null with NameError set.
Ref lookup_global(const char* name);

#if PY_VERSION_HEX < 0x030A0000
inline PyObject* Py_NewRef(PyObject* obj) {
    Py_INCREF(obj);
    return obj;
}
#endif

// arguments.cpp: argument binding with the messages the module reports.
// Binds positional args and keywords to the parameters names[0..n).
// values[i] are borrowed, pre-filled with defaults (or null for required).
// Returns false with TypeError set. required: how many leading parameters
// must be given.
bool bind_arguments(const char* func, const char* const* names, Py_ssize_t n, Py_ssize_t required,
                    PyObject* args, PyObject* kwargs, PyObject** values);
// The byte string of filepath.encode(). False with an exception set.
bool encoded_path(PyObject* filepath, std::string& out);
// The UTF-8 bytes of a str (None: the AttributeError of None.encode).
bool utf8_text(PyObject* obj, std::string& out);
// An int, or an object with __int__, as a signed 32-bit value.
bool to_int32(PyObject* obj, int32_t& out);
// True for None or an exact str; TypeError naming the argument otherwise.
bool check_text_type(PyObject* obj, const char* name);

// opus_audio.cpp: the OpusAudio class and the function type of its methods.
extern PyTypeObject MethodType;
Ref make_opus_audio_class();

// handoff.cpp: the decoded floats to NumPy.
extern PyTypeObject SampleBufferType;
// The record's floats in a new SampleBuffer (taken over, not copied);
// ValueError when there are none.
Ref wrap_samples(tavro::OpusAudio& res);
// np.asarray(buffer), np looked up at call time. Consumes the reference.
Ref samples_to_array(Ref buffer);

// entry.cpp: open_file and open_url.
extern PyMethodDef open_file_def;
extern PyMethodDef open_url_def;

}  // namespace tavro_native

#endif  // TAVRO_NATIVE_MODULE_HPP
