// A Python object that owns decoded floats and exports them through the
// buffer protocol as a one-dimensional writable buffer of format "f", so that
// NumPy wraps them without a copy. Include Python.h first.
#ifndef TAVRO_PY_SAMPLE_BUFFER_HPP
#define TAVRO_PY_SAMPLE_BUFFER_HPP

#include <Python.h>

#include <memory>
#include <new>
#include <utility>

#include "whole_file/record.hpp"
#include "tavro_py/ref.hpp"

namespace tavro {
namespace py {

struct SampleBufferObject {
    PyObject_HEAD
    SampleVector floats;
    Py_ssize_t shape[1];
    Py_ssize_t strides[1];
};

namespace detail {

inline void sampleBufferDealloc(PyObject* self) {
    auto* sb = reinterpret_cast<SampleBufferObject*>(self);
    std::destroy_at(&sb->floats);
    Py_TYPE(self)->tp_free(self);
}

inline int sampleBufferGetbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto* sb = reinterpret_cast<SampleBufferObject*>(self);
    view->buf = sb->floats.data();
    Py_INCREF(self);
    view->obj = self;
    view->len = sb->shape[0] * static_cast<Py_ssize_t>(sizeof(float));
    view->itemsize = sizeof(float);
    view->readonly = 0;
    view->ndim = 1;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("f") : nullptr;
    view->shape = ((flags & PyBUF_ND) == PyBUF_ND) ? sb->shape : nullptr;
    view->strides = ((flags & PyBUF_STRIDES) == PyBUF_STRIDES) ? sb->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

inline PyBufferProcs sampleBufferProcs = {sampleBufferGetbuffer, nullptr};

}  // namespace detail

// A static type object for the buffer, named tp_name (which must outlive
// it); the caller readies it with PyType_Ready before the first use.
inline PyTypeObject makeSampleBufferType(const char* tp_name) {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = tp_name;
    t.tp_basicsize = sizeof(SampleBufferObject);
    t.tp_dealloc = detail::sampleBufferDealloc;
    t.tp_as_buffer = &detail::sampleBufferProcs;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    return t;
}

// A new buffer object of type (made by makeSampleBufferType) that takes the
// floats over: nothing is copied and floats is left empty. Returns null with
// MemoryError set when the object cannot be made (floats then untouched).
inline Ref newSampleBuffer(PyTypeObject* type, SampleVector& floats) {
    Ref obj = Ref::steal(type->tp_alloc(type, 0));
    if (!obj) {
        return Ref();
    }
    auto* sb = reinterpret_cast<SampleBufferObject*>(obj.get());
    new (&sb->floats) SampleVector(std::move(floats));
    sb->shape[0] = static_cast<Py_ssize_t>(sb->floats.size());
    sb->strides[0] = sizeof(float);
    return obj;
}

}  // namespace py
}  // namespace tavro

#endif  // TAVRO_PY_SAMPLE_BUFFER_HPP
