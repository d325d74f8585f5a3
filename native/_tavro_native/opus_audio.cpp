// The OpusAudio class, made at start-up as a Python class, and the small
// function type of its methods.
#include "module.hpp"

#include <structmember.h>

#include <cstddef>
#include <string>

namespace tavro_native {

namespace {

// The methods of OpusAudio are objects of this small function type: they
// bind like functions of a Python class body, and carry the names, globals
// and a code object (for their parameter names) that introspection reads.

using MethodImpl = PyObject* (*)(PyObject* args, PyObject* kwargs);

// make_method fills the fields once, and Method_members exposes all but impl to Python as
// read-only attributes. The object pointers are strong references.
struct MethodObject {
    PyObject_HEAD
    MethodImpl impl;
    // The bare name, such as "__repr__".
    PyObject* name;
    // The name with its class, such as "OpusAudio.__repr__"; Method_repr prints it.
    PyObject* qualname;
    PyObject* module;
    // The module's own dict, not a copy.
    PyObject* globals;
    // Read for introspection only; Method_call runs impl and never this code.
    PyObject* code;
};

// Passes the arguments on unchanged: the instance is args[0], and kwargs may be null when no
// keywords were given.
PyObject* Method_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return reinterpret_cast<MethodObject*>(self)->impl(args, kwargs);
}

// Reached through the class, the function itself comes back; reached through an instance, a bound
// method does, which puts the instance in front of the arguments when called.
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

// One getter for the attributes that are None on a function with no docstring and no default
// values.
PyObject* Method_none(PyObject*, void*) { Py_RETURN_NONE; }

// As for a function without annotations; inspect before 3.10 takes only a
// dict here as the mark of a function-like object.
PyObject* Method_annotations(PyObject*, void*) { return PyDict_New(); }

// The offsets tie these entries to MethodObject, so a field whose type changes must change here
// too.
PyMemberDef Method_members[] = {
    {"__name__", T_OBJECT, offsetof(MethodObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(MethodObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(MethodObject, module), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(MethodObject, globals), READONLY, nullptr},
    {"__code__", T_OBJECT, offsetof(MethodObject, code), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// No entry has a setter, so assignment is refused. With no defaults reported, introspection shows
// every parameter as required.
PyGetSetDef Method_getset[] = {
    {"__doc__", Method_none, nullptr, nullptr, nullptr},
    {"__defaults__", Method_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", Method_none, nullptr, nullptr, nullptr},
    {"__annotations__", Method_annotations, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};


}  // namespace

// The remaining slots, tp_alloc among them, are inherited when PyType_Ready runs.
// module_statements does that before it makes the class, and make_method depends on that order.
// The reference count is set by hand because value initialisation leaves it at zero.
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

namespace {

// Three places must agree with this list: the order of items in build_result, the parameter text
// in make_opus_audio_class, and the attribute names that OpusAudio_repr_impl reads.
const char* const kInitParams[] = {"self",          "samples",  "input_sample_rate", "output_gain",
                                   "mapping_family", "size_in_bytes", "duration", "num_streams",
                                   "pre_skip",       "channel_count", "vendor"};
// Eleven: self and the ten fields.
constexpr Py_ssize_t kInitCount = sizeof(kInitParams) / sizeof(kInitParams[0]);

PyObject* OpusAudio_init(PyObject* args, PyObject* kwargs) {
    // All start as null. As every parameter is required, a successful binding leaves none of them
    // null.
    PyObject* values[kInitCount] = {};
    if (!bind_arguments("__init__", kInitParams, kInitCount, kInitCount, args, kwargs, values)) {
        fail_in("_tavro_native.OpusAudio.__init__", __LINE__);
        return nullptr;
    }
    PyObject* self = values[0];
    // Starts at 1 to pass over self. Each parameter name doubles as the attribute name, and the
    // object is stored as given, without conversion or type check. If one assignment fails, the
    // attributes set before it remain.
    for (Py_ssize_t i = 1; i < kInitCount; ++i) {
        if (PyObject_SetAttrString(self, kInitParams[i], values[i]) < 0) {
            fail_in("_tavro_native.OpusAudio.__init__", __LINE__);
            return nullptr;
        }
    }
    // Python demands None from __init__; any other result would make the construction fail.
    Py_RETURN_NONE;
}

// The text of one attribute, as format(value, "") gives it.
Ref format_attribute(PyObject* self, const char* name) {
    // Read at each call, so a changed attribute shows its new value and a deleted one makes the
    // repr fail.
    Ref value = Ref::steal(PyObject_GetAttrString(self, name));
    if (!value) {
        return Ref();
    }
    if (PyUnicode_CheckExact(value.get())) {
        return value;
    }
    // For these exact types str() gives the same text as an empty format spec. Subclasses may
    // define their own __format__, so they take the general path below; so does bool, a subclass
    // of int.
    if (PyLong_CheckExact(value.get()) || PyFloat_CheckExact(value.get())) {
        return Ref::steal(PyObject_Str(value.get()));
    }
    Ref spec = Ref::steal(PyUnicode_FromStringAndSize("", 0));
    if (!spec) {
        return Ref();
    }
    return Ref::steal(PyObject_Format(value.get(), spec.get()));
}

// Collects the pieces in a list and joins them once at the end. The result has the form
// <OpusAudio(0x7f01): sample_rate: 48000, duration: 1.5, streams: 1, channels: 2, size_in_bytes:
// 9000, vendor: abc>.
PyObject* OpusAudio_repr_impl(PyObject* self) {
    Ref id = Ref::steal(PyLong_FromVoidPtr(self));
    if (!id) {
        return nullptr;
    }
    // Base 16 includes the 0x prefix, so this is the text of hex(id(self)).
    Ref identity = Ref::steal(PyNumber_ToBase(id.get(), 16));
    if (!identity) {
        return nullptr;
    }
    // labels[i] goes before the value of attributes[i], so the two arrays and the loop bound of 6
    // must change together. The first label also closes the bracket opened by "<OpusAudio(".
    static const char* const labels[] = {"): sample_rate: ", ", duration: ", ", streams: ", ", channels: ",
                                         ", size_in_bytes: ", ", vendor: "};
    static const char* const attributes[] = {"input_sample_rate", "duration",      "num_streams",
                                             "channel_count",     "size_in_bytes", "vendor"};
    Ref pieces = Ref::steal(PyList_New(0));
    if (!pieces) {
        return nullptr;
    }
    // The list takes its own reference, so piece can be dropped on return. False means an
    // exception is set.
    auto append_text = [&](const char* text) {
        Ref piece = Ref::steal(PyUnicode_FromString(text));
        return piece && PyList_Append(pieces.get(), piece.get()) == 0;
    };
    if (!append_text("<OpusAudio(") || PyList_Append(pieces.get(), identity.get()) < 0) {
        return nullptr;
    }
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

// Checks its own arguments because Method_call hands them over raw; self must be the single
// positional one. An empty keywords dict counts as none.
PyObject* OpusAudio_repr(PyObject* args, PyObject* kwargs) {
    PyObject* result = nullptr;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", "__repr__");
    } else if (PyTuple_GET_SIZE(args) != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", "__repr__",
                     PyTuple_GET_SIZE(args));
    } else {
        result = OpusAudio_repr_impl(PyTuple_GET_ITEM(args, 0));
    }
    // The argument errors and the failures of the formatting all meet here, so each gets one
    // traceback entry.
    if (result == nullptr) {
        fail_in("_tavro_native.OpusAudio.__repr__", __LINE__);
    }
    return result;
}

// A code object with the given parameters, for introspection only.
Ref parameter_code(const char* funcname, const char* params) {
    // For "__repr__" and "self" this gives "def __repr__(self):" with a body of pass.
    std::string source = std::string("def ") + funcname + "(" + params + "):\n    pass\n";
    Ref code = Ref::steal(Py_CompileString(source.c_str(), "_tavro_native.cpp", Py_file_input));
    if (!code) {
        return Ref();
    }
    // Compiling yields the code of the whole source, not of the function, so the def has to be run
    // to get at it. It runs in a scratch dict to keep the stub out of the module's namespace.
    // builtins_module must be set by then, which module_statements does first.
    Ref scratch = Ref::steal(PyDict_New());
    if (!scratch || PyDict_SetItemString(scratch.get(), "__builtins__", builtins_module) < 0) {
        return Ref();
    }
    Ref done = Ref::steal(PyEval_EvalCode(code.get(), scratch.get(), scratch.get()));
    if (!done) {
        return Ref();
    }
    // Borrowed from scratch, which is released on return; the __code__ reference handed back is a
    // new one and outlives it.
    PyObject* func = PyDict_GetItemString(scratch.get(), funcname);
    if (func == nullptr) {
        PyErr_SetString(PyExc_ImportError, "init _tavro_native");
        return Ref();
    }
    return Ref::steal(PyObject_GetAttrString(func, "__code__"));
}

// The code object and the names are made before the object is allocated, so a failure in between
// leaves no half-filled method behind.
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
    // From here nothing can fail: each Ref gives its reference to the field.
    m->name = uname.release();
    m->qualname = qualname.release();
    m->module = module.release();
    // module_dict() reads module_instance, which module_exec sets before it runs the start-up
    // statements.
    m->globals = Py_NewRef(module_dict());
    m->code = code.release();
    return obj;
}

}  // namespace

// Does what a class statement would: builds the namespace, then calls type(name, bases,
// namespace). It needs MethodType readied and builtins_module set. A null result leaves the
// exception for module_statements to pass on.
Ref make_opus_audio_class() {
    // This text only feeds introspection; the binding itself uses kInitParams. A parameter added
    // to one must be added to the other, or the reported signature no longer matches what is
    // accepted.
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
    // type() would otherwise take __module__ from the globals of whichever Python frame is running
    // the import.
    Ref module = Ref::steal(PyUnicode_FromString(kModuleName));
    Ref qualname = Ref::steal(PyUnicode_FromString("OpusAudio"));
    if (!module || !qualname || PyDict_SetItemString(ns.get(), "__module__", module.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__init__", init.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__repr__", repr.get()) < 0) {
        return Ref();
    }
    // With no bases given, type() uses object.
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) {
        return Ref();
    }
    // The class has no __slots__, so its instances get a __dict__, which OpusAudio_init needs to
    // set its attributes.
    return Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO", "OpusAudio",
                                            bases.get(), ns.get()));
}

}  // namespace tavro_native
