// _tavro_native: the Python binding of the tavro decoding core.
//
// Start-up, the OpusAudio class, the entry functions open_file and open_url,
// the hand-off of the decoded floats to NumPy (SampleBuffer) and the
// translation of native exceptions. Hand-written against the CPython C API.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "tavro/_binding.hpp"
#include "tavro/tavro.hpp"

using tavro::py::add_traceback;
using tavro::py::Ref;
using tavro::py::translate_native_exception;

namespace {

// The one spelling of the module's name: it is the definition's name, the key entered in
// sys.modules and the __module__ of the class, its methods and the entry functions.
const char kModuleName[] = "_tavro_native";

// Process-wide start-up state, never released.
bool have_interpreter = false;
// Meaningful once have_interpreter is true. The separate flag is needed because -1 is also what
// PyInterpreterState_GetID returns on failure.
int64_t recorded_interpreter = -1;
// A strong reference, set by module_exec before the module's statements run, because those
// statements already reach the namespace through module_dict(). A failed start-up clears it again.
PyObject* module_instance = nullptr;
// Filled by module_statements before the class is built: parameter_code puts it into the scratch
// namespace it executes in, while lookup_global tolerates null here.
PyObject* builtins_module = nullptr;

// Returns a borrowed reference and needs module_instance to be set, so it may be called from
// module_statements onwards but not from module_create.
PyObject* module_dict() { return PyModule_GetDict(module_instance); }

// Adds a traceback entry under the given function name, with the module namespace as its globals.
// Callers use it on their failure path, once an exception is set.
void fail_in(const char* funcname, int lineno) { add_traceback(funcname, lineno, module_dict()); }

#if PY_VERSION_HEX < 0x030A0000
// CPython supplies this function itself from 3.10 on; the version test keeps the two definitions
// from colliding.
PyObject* Py_NewRef(PyObject* obj) {
    Py_INCREF(obj);
    return obj;
}
#endif

// A module global, looked up at every call: the module namespace first, then
// the builtins. Returns a new reference, or null with NameError set.
Ref lookup_global(const char* name) {
    Ref key = Ref::steal(PyUnicode_FromString(name));
    if (!key) {
        return Ref();
    }
    // The WithError variant returns null both for a missing key and for a failed lookup, and sets
    // an exception for the failure alone. That is why the error state is tested before falling
    // back to builtins and again before raising NameError.
    PyObject* found = PyDict_GetItemWithError(module_dict(), key.get());
    if (found == nullptr && !PyErr_Occurred() && builtins_module != nullptr) {
        found = PyDict_GetItemWithError(PyModule_GetDict(builtins_module), key.get());
    }
    if (found == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
        }
        return Ref();
    }
    // The dictionary lent its reference, so the result takes one of its own: the object then
    // survives even if the global is rebound while the caller uses it.
    return Ref::borrow(found);
}

// ---------------------------------------------------------------------------
// SampleBuffer: owns the decoded floats of one call and exports them as a
// one-dimensional writable buffer of format "f".

struct SampleBufferObject {
    // Created by wrap_samples alone. The shape and strides live inside the object because exported
    // views point straight at them, so they must stay unchanged for as long as a view may exist.
    PyObject_HEAD
    tavro::SampleVector floats;
    // Number of floats, counted across all channels: 3 stereo frames give 6.
    Py_ssize_t shape[1];
    // Distance between neighbouring elements in bytes, not in elements.
    Py_ssize_t strides[1];
};

// The vector was built by placement new in memory from tp_alloc, so its destructor has to be
// called by hand before that memory is freed. An exported view holds a reference to the object,
// which keeps this from running under a live array.
void SampleBuffer_dealloc(PyObject* self) {
    auto* sb = reinterpret_cast<SampleBufferObject*>(self);
    std::destroy_at(&sb->floats);
    Py_TYPE(self)->tp_free(self);
}

// Fills the view from the object's own fields and has no failing path. With 6 floats, len is 24
// bytes, itemsize 4 and shape[0] 6.
int SampleBuffer_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto* sb = reinterpret_cast<SampleBufferObject*>(self);
    view->buf = sb->floats.data();
    // The view owns this reference, and PyBuffer_Release drops it; it is what keeps the floats
    // alive for a NumPy array after the binding has let go of the buffer.
    view->obj = Py_NewRef(self);
    view->len = sb->shape[0] * static_cast<Py_ssize_t>(sizeof(float));
    view->itemsize = sizeof(float);
    view->readonly = 0;
    view->ndim = 1;
    // The consumer gets a format, shape or strides only if it asked for them, and null otherwise,
    // as the buffer protocol requires.
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("f") : nullptr;
    view->shape = ((flags & PyBUF_ND) == PyBUF_ND) ? sb->shape : nullptr;
    // PyBUF_STRIDES contains the PyBUF_ND bit, so the whole mask is compared; a plain non-zero
    // test would also succeed for a request that asked for the shape alone.
    view->strides = ((flags & PyBUF_STRIDES) == PyBUF_STRIDES) ? sb->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

// No release function is needed, since an export acquires nothing beyond the reference in
// view->obj.
PyBufferProcs SampleBuffer_as_buffer = {SampleBuffer_getbuffer, nullptr};

// A static type filled at load time; PyType_Ready in module_statements must complete it before the
// first tp_alloc. tp_new is left unset, and a static type derived directly from object does not
// inherit one, so Python code cannot create an instance whose vector was not constructed.
PyTypeObject SampleBufferType = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = "_tavro_native.SampleBuffer";
    t.tp_basicsize = sizeof(SampleBufferObject);
    t.tp_dealloc = SampleBuffer_dealloc;
    t.tp_as_buffer = &SampleBuffer_as_buffer;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    return t;
}();

// Hands the record's floats to a new SampleBuffer (the growable array is
// taken over, nothing is copied). ValueError when there are none.
Ref wrap_samples(tavro::OpusAudio& res) {
    // A stream that decoded to no samples therefore ends in ValueError, before any OpusAudio
    // object is made.
    if (res.samples.empty()) {
        PyErr_SetString(PyExc_ValueError, "Cannot create the sample array from a null pointer");
        return Ref();
    }
    // tp_alloc returns zeroed memory and runs no C++ constructor. Nothing may fail between here
    // and the placement new, because dropping the object would destroy a vector that does not
    // exist yet.
    Ref obj = Ref::steal(SampleBufferType.tp_alloc(&SampleBufferType, 0));
    if (!obj) {
        return Ref();
    }
    auto* sb = reinterpret_cast<SampleBufferObject*>(obj.get());
    new (&sb->floats) tavro::SampleVector(std::move(res.samples));
    // The size has to come from the new owner: res.samples is empty after the move. The other
    // fields of res are still intact for build_result.
    sb->shape[0] = static_cast<Py_ssize_t>(sb->floats.size());
    sb->strides[0] = sizeof(float);
    return obj;
}

// np.asarray(buffer). Consumes the caller's reference to the buffer.
Ref samples_to_array(Ref buffer) {
    // The lookup goes through the module global, so replacing the module's np attribute takes
    // effect at the next call.
    Ref np = lookup_global("np");
    if (!np) {
        return Ref();
    }
    Ref asarray = Ref::steal(PyObject_GetAttrString(np.get(), "asarray"));
    if (!asarray) {
        return Ref();
    }
    // NumPy reads the object through the buffer protocol and the array shares its memory. Our
    // reference to the buffer goes away on return, and the array's view then keeps it alive.
    return Ref::steal(PyObject_CallFunctionObjArgs(asarray.get(), buffer.get(), nullptr));
}

// ---------------------------------------------------------------------------
// Argument binding with the messages the module reports.

void raise_count(const char* func, const char* exactness, Py_ssize_t expected, Py_ssize_t given) {
    // With expected 1 the plural "s" is dropped: "open_url() takes at least 1 positional argument
    // (0 given)".
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func,
                 exactness, expected, expected == 1 ? "" : "s", given);
}

// Binds positional args and keywords to the parameters names[0..n).
// values[i] are borrowed, pre-filled with defaults (or null for required).
// Returns false with TypeError set. required: how many leading parameters
// must be given; exactness is the word used in the count message.
bool bind_arguments(const char* func, const char* const* names, Py_ssize_t n, Py_ssize_t required,
                    PyObject* args, PyObject* kwargs, PyObject** values) {
    // Works in three steps: positional values go to the leading slots, keywords fill the remaining
    // ones by name, and only if keywords are left over is the dict walked to find the one to
    // blame.
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // With no optional parameters the message says "exactly"; otherwise it says "at most" or "at
    // least", depending on which bound was missed.
    const bool exact = required == n;
    if (nargs > n) {
        raise_count(func, exact ? "exactly" : "at most", n, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        values[i] = PyTuple_GET_ITEM(args, i);
    }
    // Counts the keywords not yet matched to a parameter. Reaching zero proves that there are no
    // unknown or repeated ones, without looking at the keys again.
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
            // The given count covers positional arguments alone: open_url(proxy_port=1) fails at
            // url and reports 0 given, although a keyword was passed.
            raise_count(func, exact ? "exactly" : "at least", exact ? n : required, nargs);
            return false;
        }
    }
    if (kw_left == 0) {
        return true;
    }
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    // Reached when some keyword did not fill a free slot. It may be a non-string key, an unknown
    // name, or a parameter already given by position; the first such key met decides the message.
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
                // For open_url("a", url="b"), nargs is 1, so the fill loop started at index 1 and
                // never took url. Here url is found at index 0, which is below nargs, so it was
                // given twice.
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

// ---------------------------------------------------------------------------
// The methods of OpusAudio are objects of this small function type: they
// bind like functions of a Python class body, and carry the names, globals
// and a code object (for their parameter names) that introspection reads.

using MethodImpl = PyObject* (*)(PyObject* args, PyObject* kwargs);

// Instances come from make_method, which fills every field. Calls use impl alone; the other fields
// exist to be read through Method_members.
struct MethodObject {
    PyObject_HEAD
    MethodImpl impl;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* globals;
    PyObject* code;
};

// args arrives with the instance as its first item, so each impl finds self at index 0 and checks
// the argument count itself.
PyObject* Method_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return reinterpret_cast<MethodObject*>(self)->impl(args, kwargs);
}

// Access through the class passes a null obj and yields the function itself; access through an
// instance yields a bound method that prepends the instance to the arguments. None as obj is
// treated like class access.
PyObject* Method_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

PyObject* Method_repr(PyObject* self) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", m->qualname, self);
}

// One getter serves __doc__, __defaults__ and __kwdefaults__: there is no docstring, and every
// parameter of these methods is required.
PyObject* Method_none(PyObject*, void*) { Py_RETURN_NONE; }

// As for a function without annotations; inspect before 3.10 takes only a
// dict here as the mark of a function-like object.
PyObject* Method_annotations(PyObject*, void*) { return PyDict_New(); }

// Exposed read-only, straight from the struct fields. The offsets must follow any change to
// MethodObject.
PyMemberDef Method_members[] = {
    {"__name__", T_OBJECT, offsetof(MethodObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(MethodObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(MethodObject, module), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(MethodObject, globals), READONLY, nullptr},
    {"__code__", T_OBJECT, offsetof(MethodObject, code), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef Method_getset[] = {
    {"__doc__", Method_none, nullptr, nullptr, nullptr},
    {"__defaults__", Method_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", Method_none, nullptr, nullptr, nullptr},
    {"__annotations__", Method_annotations, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Like SampleBufferType, it needs PyType_Ready before make_method allocates from it. Method_get in
// tp_descr_get is what makes an instance stored in the class dict bind like a Python function.
PyTypeObject MethodType = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = "_tavro_native.function";
    t.tp_basicsize = sizeof(MethodObject);
    t.tp_call = Method_call;
    t.tp_repr = Method_repr;
    t.tp_descr_get = Method_get;
    t.tp_members = Method_members;
    t.tp_getset = Method_getset;
    // A method descriptor is called unbound with the instance prepended and
    // the keywords dict as given, so OpusAudio(...) reaches our own argument
    // checks instead of the interpreter's (a bound method unpacks the dict
    // first and rejects a non-str key with a text of its own).
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_METHOD_DESCRIPTOR;
    return t;
}();

// The order is a contract. Entries 1 to 10 must match items 0 to 9 in build_result, and the
// parameter text in make_opus_audio_class repeats the same list. Each name after self also becomes
// the attribute that the value is stored under.
const char* const kInitParams[] = {"self",          "samples",  "input_sample_rate", "output_gain",
                                   "mapping_family", "size_in_bytes", "duration", "num_streams",
                                   "pre_skip",       "channel_count", "vendor"};
constexpr Py_ssize_t kInitCount = sizeof(kInitParams) / sizeof(kInitParams[0]);

PyObject* OpusAudio_init(PyObject* args, PyObject* kwargs) {
    // All slots start as null because no parameter has a default. After a successful bind all of
    // them hold references borrowed from args or kwargs.
    PyObject* values[kInitCount] = {};
    if (!bind_arguments("__init__", kInitParams, kInitCount, kInitCount, args, kwargs, values)) {
        fail_in("_tavro_native.OpusAudio.__init__", __LINE__);
        return nullptr;
    }
    PyObject* self = values[0];
    // Starts at 1 because slot 0 is the instance itself. Values are stored as given, without type
    // checks, and a failure part-way leaves the earlier attributes set.
    for (Py_ssize_t i = 1; i < kInitCount; ++i) {
        if (PyObject_SetAttrString(self, kInitParams[i], values[i]) < 0) {
            fail_in("_tavro_native.OpusAudio.__init__", __LINE__);
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

// The text of one attribute, as format(value, "") gives it.
Ref format_attribute(PyObject* self, const char* name) {
    Ref value = Ref::steal(PyObject_GetAttrString(self, name));
    if (!value) {
        return Ref();
    }
    // For an exact str the formatted text is the value itself, so it can be returned as it is.
    if (PyUnicode_CheckExact(value.get())) {
        return value;
    }
    // For exact ints and floats an empty format spec gives the same text as str(). Subclasses may
    // override __format__, so they take the general route below.
    if (PyLong_CheckExact(value.get()) || PyFloat_CheckExact(value.get())) {
        return Ref::steal(PyObject_Str(value.get()));
    }
    Ref spec = Ref::steal(PyUnicode_FromStringAndSize("", 0));
    if (!spec) {
        return Ref();
    }
    return Ref::steal(PyObject_Format(value.get(), spec.get()));
}

PyObject* OpusAudio_repr_impl(PyObject* self) {
    // Together with the base 16 conversion this gives the text of hex(id(self)), including the 0x
    // prefix.
    Ref id = Ref::steal(PyLong_FromVoidPtr(self));
    if (!id) {
        return nullptr;
    }
    Ref identity = Ref::steal(PyNumber_ToBase(id.get(), 16));
    if (!identity) {
        return nullptr;
    }
    // labels[i] is written before the value of attributes[i], so the two arrays must stay in step.
    // The first label also closes the parenthesis, giving for example "<OpusAudio(0x7f10):
    // sample_rate: 48000, duration: 12.0, streams: 1, channels: 2, size_in_bytes: 900, vendor:
    // abc>".
    static const char* const labels[] = {"): sample_rate: ", ", duration: ", ", streams: ", ", channels: ",
                                         ", size_in_bytes: ", ", vendor: "};
    static const char* const attributes[] = {"input_sample_rate", "duration",      "num_streams",
                                             "channel_count",     "size_in_bytes", "vendor"};
    Ref pieces = Ref::steal(PyList_New(0));
    if (!pieces) {
        return nullptr;
    }
    // Returns false with the Python exception still set, whether making the string or appending it
    // failed.
    auto append_text = [&](const char* text) {
        Ref piece = Ref::steal(PyUnicode_FromString(text));
        return piece && PyList_Append(pieces.get(), piece.get()) == 0;
    };
    if (!append_text("<OpusAudio(") || PyList_Append(pieces.get(), identity.get()) < 0) {
        return nullptr;
    }
    // The bound is the length of both arrays and has to change with them.
    for (int i = 0; i < 6; ++i) {
        if (!append_text(labels[i])) {
            return nullptr;
        }
        Ref text = format_attribute(self, attributes[i]);
        if (!text || PyList_Append(pieces.get(), text.get()) < 0) {
            return nullptr;
        }
    }
    if (!append_text(">")) {
        return nullptr;
    }
    Ref empty = Ref::steal(PyUnicode_FromStringAndSize("", 0));
    if (!empty) {
        return nullptr;
    }
    return PyUnicode_Join(empty.get(), pieces.get());
}

PyObject* OpusAudio_repr(PyObject* args, PyObject* kwargs) {
    PyObject* result = nullptr;
    // MethodType hands over whatever the caller passed, so the argument check happens here. The
    // accepted tuple holds one item, the instance.
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", "__repr__");
    } else if (PyTuple_GET_SIZE(args) != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", "__repr__",
                     PyTuple_GET_SIZE(args));
    } else {
        result = OpusAudio_repr_impl(PyTuple_GET_ITEM(args, 0));
    }
    if (result == nullptr) {
        fail_in("_tavro_native.OpusAudio.__repr__", __LINE__);
    }
    return result;
}

// A code object with the given parameters, for introspection only.
Ref parameter_code(const char* funcname, const char* params) {
    // For __repr__ this builds "def __repr__(self):" with a pass body. Compiling real source lets
    // the interpreter work out the argument count and variable names of the code object.
    std::string source = std::string("def ") + funcname + "(" + params + "):\n    pass\n";
    Ref code = Ref::steal(Py_CompileString(source.c_str(), "_tavro_native.cpp", Py_file_input));
    if (!code) {
        return Ref();
    }
    Ref scratch = Ref::steal(PyDict_New());
    if (!scratch || PyDict_SetItemString(scratch.get(), "__builtins__", builtins_module) < 0) {
        return Ref();
    }
    // Running the compiled text merely defines the function in scratch. The body is not executed.
    Ref done = Ref::steal(PyEval_EvalCode(code.get(), scratch.get(), scratch.get()));
    if (!done) {
        return Ref();
    }
    PyObject* func = PyDict_GetItemString(scratch.get(), funcname);
    if (func == nullptr) {
        // PyDict_GetItemString returns null without an exception, so one is set here: callers take
        // an empty Ref to mean that an exception is pending.
        PyErr_SetString(PyExc_ImportError, "init _tavro_native");
        return Ref();
    }
    return Ref::steal(PyObject_GetAttrString(func, "__code__"));
}

// Every step that can fail comes before the fields are filled, so the object is not handed out
// half built. Each release() then passes a reference from its Ref to the object.
Ref make_method(MethodImpl impl, const char* name, const char* params) {
    Ref code = parameter_code(name, params);
    if (!code) {
        return Ref();
    }
    Ref qualname = Ref::steal(PyUnicode_FromFormat("OpusAudio.%s", name));
    Ref uname = Ref::steal(PyUnicode_FromString(name));
    Ref module = Ref::steal(PyUnicode_FromString(kModuleName));
    if (!qualname || !uname || !module) {
        return Ref();
    }
    Ref obj = Ref::steal(MethodType.tp_alloc(&MethodType, 0));
    if (!obj) {
        return Ref();
    }
    auto* m = reinterpret_cast<MethodObject*>(obj.get());
    m->impl = impl;
    m->name = uname.release();
    m->qualname = qualname.release();
    m->module = module.release();
    m->globals = Py_NewRef(module_dict());
    m->code = code.release();
    return obj;
}

// Builds the class as a class statement would, by calling type(name, bases, namespace). It needs
// MethodType readied and builtins_module set, both done earlier in module_statements.
Ref make_opus_audio_class() {
    Ref init = make_method(OpusAudio_init, "__init__",
                           "self, samples, input_sample_rate, output_gain, mapping_family, size_in_bytes, "
                           "duration, num_streams, pre_skip, channel_count, vendor");
    if (!init) {
        return Ref();
    }
    Ref repr = make_method(OpusAudio_repr, "__repr__", "self");
    if (!repr) {
        return Ref();
    }
    Ref ns = Ref::steal(PyDict_New());
    if (!ns) {
        return Ref();
    }
    Ref module = Ref::steal(PyUnicode_FromString(kModuleName));
    Ref qualname = Ref::steal(PyUnicode_FromString("OpusAudio"));
    // __module__ is given explicitly because type() would otherwise derive it from the globals of
    // whichever Python frame is running the import.
    if (!module || !qualname || PyDict_SetItemString(ns.get(), "__module__", module.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__init__", init.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__repr__", repr.get()) < 0) {
        return Ref();
    }
    // With an empty tuple of bases, type() derives the class from object.
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) {
        return Ref();
    }
    return Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO", "OpusAudio",
                                            bases.get(), ns.get()));
}

// ---------------------------------------------------------------------------
// Entry functions.

// Gives up the interpreter lock for the life of the object.
class ReleasedGil {
  public:
    // While such an object lives, no Python object may be touched and no Python API that needs the
    // lock may be called on this thread.
    ReleasedGil() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleasedGil() { PyEval_RestoreThread(state_); }
    // A copy would restore the same thread state a second time, so copying is disabled.
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

  private:
    PyThreadState* state_;
};

// Runs a core call without the interpreter lock. Returns false with the
// translated Python exception set when it throws.
template <typename Call>
bool guarded(Call&& call, tavro::OpusAudio& res) {
    try {
        // The lock is taken back before the handler runs: the guard's
        // destructor runs while the exception unwinds.
        ReleasedGil nogil;
        // The call works on C++ values alone: both entry functions copy their Python arguments
        // into std::string and plain numbers beforehand. Other Python threads can run during the
        // whole open and decode.
        res = call();
        return true;
    } catch (...) {
        translate_native_exception();
        return false;
    }
}

// Steps shared by both entry functions once the core returned the record.
PyObject* build_result(tavro::OpusAudio& res) {
    // Comes first because it moves the samples out and rejects an empty record before any other
    // object is made.
    Ref buffer = wrap_samples(res);
    if (!buffer) {
        return nullptr;
    }
    // Looked up as a module global at call time, so a replaced OpusAudio attribute is the class
    // that gets called.
    Ref cls = lookup_global("OpusAudio");
    if (!cls) {
        return nullptr;
    }
    // Holding the values in Refs means that when one conversion fails, those already made are
    // released on return.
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
        // The vendor text reaches this point unvalidated; bytes that are not valid UTF-8 end here
        // with UnicodeDecodeError and no result.
        return nullptr;
    }
    Ref args = Ref::steal(PyTuple_New(10));
    if (!args) {
        return nullptr;
    }
    for (int i = 0; i < 10; ++i) {
        // PyTuple_SET_ITEM takes over the reference, hence release(). The tuple is fresh, so no
        // old item is overwritten.
        PyTuple_SET_ITEM(args.get(), i, items[i].release());
    }
    // Ten positional values plus the new instance make the eleven arguments that OpusAudio_init
    // requires.
    return PyObject_Call(cls.get(), args.get(), nullptr);
}

// The byte string of filepath.encode().
bool encoded_path(PyObject* filepath, std::string& out) {
    // Any object with an encode method is accepted; one without it fails with AttributeError. For
    // a str the default encoding is UTF-8.
    Ref encoded = Ref::steal(PyObject_CallMethod(filepath, "encode", nullptr));
    if (!encoded) {
        return false;
    }
    // The bytes are copied because encoded is dropped on return and the path is later read without
    // the interpreter lock.
    if (PyByteArray_Check(encoded.get())) {
        out.assign(PyByteArray_AS_STRING(encoded.get()), static_cast<std::size_t>(PyByteArray_GET_SIZE(encoded.get())));
        return true;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    // Because the size is requested, bytes with an embedded NUL pass through here; openOpusFile
    // then rejects them with invalid_argument. A result that is not bytes raises TypeError.
    if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) {
        return false;
    }
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

PyObject* open_file(PyObject*, PyObject* filepath) {
    PyObject* result = nullptr;
    try {
        // Declared outside guarded because the lambda refers to path by reference and res must
        // outlive the decode until build_result has used it.
        std::string path;
        tavro::OpusAudio res;
        if (encoded_path(filepath, path) &&
            guarded([&] { return tavro::openOpusFile(path); }, res)) {
            result = build_result(res);
        }
    } catch (...) {
        // Only our own copies and moves can throw here: out of memory.
        translate_native_exception();
    }
    if (result == nullptr) {
        // Encoding, decoding and conversion failures all meet here and get one traceback entry.
        fail_in("_tavro_native.open_file", __LINE__);
    }
    return result;
}

bool utf8_text(PyObject* obj, std::string& out) {
    // check_text_type lets None pass, so None is turned away here, with the error that calling
    // encode on it would give.
    if (obj == Py_None) {
        PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "encode");
        return false;
    }
    Py_ssize_t size = 0;
    // The returned pointer belongs to the str object, so the text is copied out before the core
    // runs without the lock.
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) {
        return false;
    }
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

// Accepts ints, and objects whose type defines __int__, so 8080.9 becomes 8080. A str has no such
// slot and gives "an integer is required".
bool to_int32(PyObject* obj, int32_t& out) {
    Ref number;
    if (PyLong_Check(obj)) {
        number = Ref::borrow(obj);
    } else {
        PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
        if (nb == nullptr || nb->nb_int == nullptr) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return false;
        }
        number = Ref::steal(nb->nb_int(obj));
        if (!number) {
            return false;
        }
        if (!PyLong_Check(number.get())) {
            PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int",
                         Py_TYPE(number.get())->tp_name);
            return false;
        }
    }
    // -1 is both a valid value and the error return, so the exception state tells them apart.
    // Integers beyond 64 bits already fail here with OverflowError.
    const long long value = PyLong_AsLongLong(number.get());
    if (value == -1 && PyErr_Occurred()) {
        return false;
    }
    // Values that fit 64 bits but not 32 are caught here: 2147483647 passes, 2147483648 raises
    // OverflowError.
    if (value < INT32_MIN || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

// The type must be exactly str, so instances of subclasses are refused as well. None passes, and
// utf8_text deals with it.
bool check_text_type(PyObject* obj, const char* name) {
    if (obj == Py_None || Py_TYPE(obj) == &PyUnicode_Type) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 "str", Py_TYPE(obj)->tp_name);
    return false;
}

// The order must match the values array in open_url_impl, which is read by index.
const char* const kUrlParams[] = {"url", "proxy_host", "proxy_port", "skip_ssl_cert_check"};

// traceback is an in-out flag: the caller sets it to true, and it is cleared for a wrong argument
// type, so that error leaves without an entry for open_url.
PyObject* open_url_impl(PyObject* args, PyObject* kwargs, bool& traceback) {
    // Both defaults are made on the first call and kept for the life of the process, so values may
    // borrow them like any argument.
    static PyObject* default_port = PyLong_FromLong(8080);
    static PyObject* default_host = PyUnicode_FromStringAndSize("", 0);
    if (default_port == nullptr || default_host == nullptr) {
        return nullptr;
    }
    // The null marks url as required; the other three hold their defaults until bind_arguments
    // overwrites them.
    PyObject* values[4] = {nullptr, default_host, default_port, Py_False};
    if (!bind_arguments("open_url", kUrlParams, 4, 1, args, kwargs, values)) {
        return nullptr;
    }
    if (!check_text_type(values[0], "url") || !check_text_type(values[1], "proxy_host")) {
        traceback = false;
        return nullptr;
    }
    std::string url, proxy_host;
    int32_t proxy_port = 0;
    // Converted from left to right, stopping at the first failure, so a bad url is reported before
    // a bad port.
    if (!utf8_text(values[0], url) || !utf8_text(values[1], proxy_host) || !to_int32(values[2], proxy_port)) {
        return nullptr;
    }
    bool skip = false;
    // True, False and None are settled by identity, with None counting as false. Anything else
    // goes through its truth test, which can run Python code and raise.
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
    if (!guarded([&] { return tavro::openOpusFileByUrl(url, proxy_host, proxy_port, skip); }, res)) {
        return nullptr;
    }
    return build_result(res);
}

PyObject* open_url(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* result = nullptr;
    bool traceback = true;
    // A C++ exception must not travel into the interpreter's C frames, so whatever is thrown
    // outside guarded is translated here.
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

// METH_O makes the interpreter check for exactly one positional argument and pass it directly, so
// open_file does no binding of its own.
PyMethodDef open_file_def = {"open_file", reinterpret_cast<PyCFunction>(open_file), METH_O, nullptr};
// The flags make the interpreter call this with three arguments, although the table stores a
// two-parameter pointer type; the cast goes through a neutral function type for that reason. The
// flags and the signature must change together.
PyMethodDef open_url_def = {"open_url", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(open_url)),
                            METH_VARARGS | METH_KEYWORDS, nullptr};

// ---------------------------------------------------------------------------
// Start-up.

int copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to, bool allow_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        // A spec without this attribute is not an error: the entry is simply left out. Other
        // exceptions are passed on as -1.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    // Used for __path__: the mere presence of that name marks a module as a package, so None must
    // not be stored.
    if (!allow_none && value.get() == Py_None) {
        return 0;
    }
    return PyDict_SetItemString(dict, to, value.get());
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    // The first import records its interpreter; later ones must come from the same, because the
    // module object, the types and the cached defaults are process-wide.
    if (!have_interpreter) {
        have_interpreter = true;
        recorded_interpreter = id;
    } else if (recorded_interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    // A repeated import gets the existing module back; module_exec then recognises it and skips
    // the set-up.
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

// Takes the value as a Ref so that creation can be written inside the call: an empty Ref means
// creation failed with its exception set, and becomes -1.
int set_attr(PyObject* module, const char* name, Ref value) {
    if (!value) {
        return -1;
    }
    return PyObject_SetAttrString(module, name, value.get());
}

// The order matters: builtins and the two static types must be ready before the OpusAudio class is
// made, since make_method uses both.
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
    // An entry already in sys.modules is left alone; the module is added under its bare name only
    // when that key is free.
    PyObject* existing = PyDict_GetItemString(modules, kModuleName);
    if (existing == nullptr && PyDict_SetItemString(modules, kModuleName, module) < 0) {
        return -1;
    }
    if (PyType_Ready(&SampleBufferType) < 0 || PyType_Ready(&MethodType) < 0) {
        return -1;
    }
    // Level 0 with an empty fromlist is the plain absolute "import numpy", which returns the
    // top-level package.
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
    // The functions get no self object, and the name passed last becomes their __module__.
    if (set_attr(module, "open_file", Ref::steal(PyCFunction_NewEx(&open_file_def, nullptr, module_name.get()))) <
            0 ||
        set_attr(module, "open_url", Ref::steal(PyCFunction_NewEx(&open_url_def, nullptr, module_name.get()))) < 0 ||
        set_attr(module, "__test__", Ref::steal(PyDict_New())) < 0) {
        return -1;
    }
    return 0;
}

// The three cases are a first run, a repeat for the same module, which does nothing, and a
// different module object, which is refused because the static state can serve one alone.
int module_exec(PyObject* module) {
    if (module_instance != nullptr) {
        if (module_instance == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module '_tavro_native' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    // Must precede module_statements, where module_dict() already depends on it.
    module_instance = Py_NewRef(module);
    if (module_statements(module) < 0) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "init _tavro_native");
        }
        add_traceback("init _tavro_native", __LINE__, PyModule_GetDict(module));
        // Leaves module_create and module_exec free to start again on a later import instead of
        // handing out a half-filled module.
        Py_CLEAR(module_instance);
        return -1;
    }
    return 0;
}

// The import machinery runs the create slot first and passes its module to the exec slot.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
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

// Returns the definition rather than a module, which selects multi-phase initialisation; the
// interpreter finds this function by its exported name, so it stays outside the unnamed namespace.
PyMODINIT_FUNC PyInit__tavro_native(void) { return PyModuleDef_Init(&module_def); }
