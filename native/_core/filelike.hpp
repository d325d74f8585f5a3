// A Python binary file-like object as opusfile callbacks.
//
// The callbacks run on whatever thread decodes, without the interpreter
// lock; each takes the lock for its one call into Python and gives it back.
// A Python exception raised there is kept (not printed, not lost) and the
// callback reports failure to opusfile; the binding raises it afterwards as
// the cause of tavro.SourceError.
#ifndef TAVRO_CORE_FILELIKE_HPP
#define TAVRO_CORE_FILELIKE_HPP

#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tavro/source/sources.hpp"

namespace tavro_core {

namespace nb = nanobind;

class FileLike {
public:
    // Looks up the methods (GIL held). A seekable object's stream starts at
    // its current position: opusfile's offsets are taken from there. A tell()
    // that raises or gives no integer is kept as the callbacks' failures are
    // (every callback then fails, and the binding raises it as the cause of
    // tavro.SourceError).
    FileLike(nb::handle obj, bool seekable) : obj_(nb::borrow(obj)), read_(obj.attr("read")) {
        if (seekable) {
            seek_ = obj.attr("seek");
            tell_ = obj.attr("tell");
            PyObject* r = PyObject_CallNoArgs(tell_.ptr());
            const long long pos = r != nullptr ? PyLong_AsLongLong(r) : -1;
            Py_XDECREF(r);
            if (pos == -1 && PyErr_Occurred()) {
                keepError();
            } else {
                base_ = pos;
            }
        }
    }
    FileLike(const FileLike&) = delete;
    FileLike& operator=(const FileLike&) = delete;
    ~FileLike() { Py_XDECREF(error_); }  // GIL held: the binding destroys it from Python

    std::unique_ptr<tavro::Source> source() {
        return std::make_unique<tavro::CallbackSource>(&FileLike::readCb, seek_.is_valid() ? &FileLike::seekCb : nullptr,
                                                       seek_.is_valid() ? &FileLike::tellCb : nullptr, this);
    }

    // The kept exception (a new reference) or null; clears it. GIL held.
    PyObject* takeError() noexcept {
        PyObject* e = error_;
        error_ = nullptr;
        return e;
    }

private:
    // Keeps the pending Python exception; the caller holds the GIL.
    void keepError() noexcept {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb != nullptr && value != nullptr) {
            PyException_SetTraceback(value, tb);
        }
        Py_XDECREF(type);
        Py_XDECREF(tb);
        if (error_ == nullptr) {
            error_ = value;
        } else {
            Py_XDECREF(value);
        }
    }

    static int readCb(void* stream, unsigned char* ptr, int nbytes) {
        auto* self = static_cast<FileLike*>(stream);
        nb::gil_scoped_acquire gil;
        if (self->error_ != nullptr) {
            return -1;
        }
        PyObject* data = PyObject_CallFunction(self->read_.ptr(), "i", nbytes);
        if (data == nullptr) {
            self->keepError();
            return -1;
        }
        Py_buffer view;
        if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) != 0) {
            Py_DECREF(data);
            self->keepError();
            return -1;
        }
        int got = -1;
        if (view.len > nbytes) {
            PyErr_Format(PyExc_ValueError, "read(%d) returned %zd bytes", nbytes, view.len);
            self->keepError();
        } else {
            std::memcpy(ptr, view.buf, static_cast<std::size_t>(view.len));
            got = static_cast<int>(view.len);
        }
        PyBuffer_Release(&view);
        Py_DECREF(data);
        return got;
    }

    static int seekCb(void* stream, opus_int64 offset, int whence) {
        auto* self = static_cast<FileLike*>(stream);
        nb::gil_scoped_acquire gil;
        if (self->error_ != nullptr) {
            return -1;
        }
        const long long target = whence == SEEK_SET ? self->base_ + offset : offset;
        if (whence == SEEK_SET && target < self->base_) {
            return -1;
        }
        PyObject* r = PyObject_CallFunction(self->seek_.ptr(), "Li", target, whence);
        if (r == nullptr) {
            self->keepError();
            return -1;
        }
        Py_DECREF(r);
        return 0;
    }

    static opus_int64 tellCb(void* stream) {
        auto* self = static_cast<FileLike*>(stream);
        nb::gil_scoped_acquire gil;
        if (self->error_ != nullptr) {
            return -1;
        }
        PyObject* r = PyObject_CallNoArgs(self->tell_.ptr());
        if (r == nullptr) {
            self->keepError();
            return -1;
        }
        const long long pos = PyLong_AsLongLong(r);
        Py_DECREF(r);
        if (pos == -1 && PyErr_Occurred()) {
            self->keepError();
            return -1;
        }
        return pos - self->base_;
    }

    nb::object obj_;
    nb::object read_;
    nb::object seek_;
    nb::object tell_;
    int64_t base_ = 0;
    PyObject* error_ = nullptr;
};

// An exported buffer of a Python object (bytes, bytearray, memoryview, ...),
// held until release() or destruction (GIL held for both): while it is
// held a bytearray cannot be resized.
class BufferHold {
public:
    BufferHold() = default;
    BufferHold(const BufferHold&) = delete;
    BufferHold& operator=(const BufferHold&) = delete;
    ~BufferHold() { release(); }

    // Raises (nb::python_error) BufferError for a non-contiguous buffer.
    void acquire(nb::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) {
            throw nb::python_error();
        }
        held_ = true;
    }
    void release() noexcept {
        if (held_) {
            PyBuffer_Release(&view_);
            held_ = false;
        }
    }
    const unsigned char* data() const noexcept { return static_cast<const unsigned char*>(view_.buf); }
    std::size_t size() const noexcept { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace tavro_core

#endif  // TAVRO_CORE_FILELIKE_HPP
