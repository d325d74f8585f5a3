// The hand-off of decoded floats to NumPy: a small buffer type that owns the
// floats of one call and exports them as a one-dimensional writable buffer of
// format "f", so NumPy wraps them without a copy.
#include "module.hpp"

#include <memory>
#include <new>
#include <utility>

namespace tavro_native {

namespace {

struct SampleBufferObject {
    PyObject_HEAD
    tavro::SampleVector floats;
    Py_ssize_t shape[1];
    Py_ssize_t strides[1];
};

void SampleBuffer_dealloc(PyObject* self) {
    auto* sb = reinterpret_cast<SampleBufferObject*>(self);
    std::destroy_at(&sb->floats);
    Py_TYPE(self)->tp_free(self);
}

int SampleBuffer_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto* sb = reinterpret_cast<SampleBufferObject*>(self);
    view->buf = sb->floats.data();
    view->obj = Py_NewRef(self);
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

PyBufferProcs SampleBuffer_as_buffer = {SampleBuffer_getbuffer, nullptr};

}  // namespace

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
    if (res.samples.empty()) {
        PyErr_SetString(PyExc_ValueError, "Cannot create the sample array from a null pointer");
        return Ref();
    }
    Ref obj = Ref::steal(SampleBufferType.tp_alloc(&SampleBufferType, 0));
    if (!obj) {
        return Ref();
    }
    auto* sb = reinterpret_cast<SampleBufferObject*>(obj.get());
    new (&sb->floats) tavro::SampleVector(std::move(res.samples));
    sb->shape[0] = static_cast<Py_ssize_t>(sb->floats.size());
    sb->strides[0] = sizeof(float);
    return obj;
}

// np.asarray(buffer). Consumes the caller's reference to the buffer.
Ref samples_to_array(Ref buffer) {
    Ref np = lookup_global("np");
    if (!np) {
        return Ref();
    }
    Ref asarray = Ref::steal(PyObject_GetAttrString(np.get(), "asarray"));
    if (!asarray) {
        return Ref();
    }
    return Ref::steal(PyObject_CallFunctionObjArgs(asarray.get(), buffer.get(), nullptr));
}

}  // namespace tavro_native
