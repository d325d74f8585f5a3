// tavro._core's Writer: the core's OggOpusWriter over a file descriptor, a
// Python binary file-like object or memory.
//
// The interpreter lock is released around every encode and close; a
// file-like's write method is called with the lock taken back for that call
// only. A Python exception raised there is kept and raised unchanged once
// the encoder has stopped. The core's EncodeArgumentError becomes
// ValueError, EncodeError RuntimeError, a descriptor's failed write OSError.
#ifndef TAVRO_CORE_ENCODER_HPP
#define TAVRO_CORE_ENCODER_HPP

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/vector.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tavro/write/encode.hpp"

namespace tavro_core {

namespace nb = nanobind;

enum DestKind { kDestFd = 0, kDestMemory = 1, kDestFileLike = 2 };

// A binary file-like object's write(), called with the lock taken for each
// call. Short writes are continued; a write that returns None counts as
// complete (as most hand-written file-likes do). Seekable when its
// seekable() says so, tell() answers, and its file descriptor, if it has
// one, is not open to append: writeAt seeks there from where it stood at
// the start, writes, and seeks back.
class FileLikeSink final : public tavro::PageSink {
public:
    explicit FileLikeSink(nb::handle obj) : obj_(nb::borrow(obj)), write_(obj.attr("write")) {  // GIL held
        if (nb::hasattr(obj, "seekable") && nb::hasattr(obj, "seek") && nb::hasattr(obj, "tell")) {
            try {
                if (nb::cast<bool>(obj.attr("seekable")()) && !appends(obj)) {
                    base_ = nb::cast<int64_t>(obj.attr("tell")());
                }
            } catch (nb::python_error& e) {
                // A stream that cannot say (an unsupported operation) is
                // written as one that cannot seek.
                if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) {
                    throw;
                }
            }
        }
    }

    // Whether obj's file descriptor is open to append; false for an object
    // without one (memory: fileno() unsupported).
    static bool appends(nb::handle obj) {
        if (!nb::hasattr(obj, "fileno")) {
            return false;
        }
        try {
            return tavro::fdAppends(nb::cast<int>(obj.attr("fileno")()));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) {
                throw;
            }
            return false;
        }
    }

    bool seekable() const noexcept override { return base_ >= 0; }

    bool writeAt(uint64_t offset, const unsigned char* data, std::size_t n) noexcept override {
        {
            nb::gil_scoped_acquire gil;
            try {
                end_ = nb::cast<int64_t>(obj_.attr("tell")());
                obj_.attr("seek")(base_ + static_cast<int64_t>(offset));
            } catch (nb::python_error& e) {
                error_.emplace(std::move(e));
                return false;
            } catch (const nb::cast_error&) {
                PyErr_SetString(PyExc_TypeError, "tell() must return an int");
                error_.emplace();
                return false;
            }
        }
        if (!write(data, n)) {
            return false;
        }
        nb::gil_scoped_acquire gil;
        try {
            obj_.attr("seek")(end_);
        } catch (nb::python_error& e) {
            error_.emplace(std::move(e));
            return false;
        }
        return true;
    }

    bool write(const unsigned char* data, std::size_t n) noexcept override {
        nb::gil_scoped_acquire gil;
        try {
            while (n > 0) {
                nb::object done = write_(nb::bytes(reinterpret_cast<const char*>(data), n));
                const std::size_t wrote = done.is_none() ? n : nb::cast<std::size_t>(done);
                if (wrote == 0 || wrote > n) {
                    PyErr_Format(PyExc_OSError, "write() of %zu bytes returned %zu", n, wrote);
                    throw nb::python_error();
                }
                data += wrote;
                n -= wrote;
            }
        } catch (nb::python_error& e) {
            error_.emplace(std::move(e));
            return false;
        } catch (const nb::cast_error&) {
            PyErr_SetString(PyExc_TypeError, "write() must return the number of bytes written or None");
            error_.emplace();
            return false;
        }
        return true;
    }

    [[noreturn]] void raiseFailure() override {
        nb::python_error e(std::move(*error_));
        error_.reset();
        throw nb::python_error(std::move(e));
    }

private:
    nb::object obj_;
    nb::object write_;
    int64_t base_ = -1;
    int64_t end_ = 0;
    std::optional<nb::python_error> error_;
};

// The core's view of data, 2-D: channels x frames (channelsFirst) or frames
// x channels, of float32, float64 or int16, any strides. Raises TypeError
// for another dtype, ValueError for another channel count than channels.
inline tavro::InputBlock inputBlock(const nb::ndarray<nb::ndim<2>, nb::device::cpu, nb::ro>& data, bool channelsFirst,
                                    int channels) {
    tavro::InputBlock b;
    b.data = data.data();
    if (data.dtype() == nb::dtype<float>()) {
        b.type = tavro::InputType::Float32;
    } else if (data.dtype() == nb::dtype<double>()) {
        b.type = tavro::InputType::Float64;
    } else if (data.dtype() == nb::dtype<int16_t>()) {
        b.type = tavro::InputType::Int16;
    } else {
        throw nb::type_error("data must be float32, float64 or int16");
    }
    const std::size_t chAxis = channelsFirst ? 0 : 1;
    b.frames = static_cast<int64_t>(data.shape(1 - chAxis));
    b.frameStride = data.stride(1 - chAxis);
    b.channelStride = data.stride(chAxis);
    if (static_cast<int>(data.shape(chAxis)) != channels) {
        throw nb::value_error("data has the wrong number of channels");
    }
    return b;
}

class Writer {
public:
    // Raises ValueError for options out of range (before anything is
    // written), RuntimeError when libopusenc cannot be set up.
    Writer(int kind, nb::handle target, const tavro::EncodeOptions& options) {
        switch (kind) {
            case kDestFd:
                sink_ = std::make_unique<tavro::FdSink>(nb::cast<int>(target));
                break;
            case kDestMemory:
                memory_ = new tavro::MemorySink();
                sink_.reset(memory_);
                break;
            case kDestFileLike:
                sink_ = std::make_unique<FileLikeSink>(target);
                break;
            default:
                throw nb::value_error("unknown destination kind");
        }
        guarded([&] { writer_ = std::make_unique<tavro::OggOpusWriter>(options, *sink_); });
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // data: 2-D, channels x frames (channelsFirst) or frames x channels, of
    // float32, float64 or int16, any strides.
    void write(nb::ndarray<nb::ndim<2>, nb::device::cpu, nb::ro> data, bool channelsFirst) {
        Busy busy(*this);
        const tavro::InputBlock b = inputBlock(data, channelsFirst, live().channels());
        guarded([&] {
            nb::gil_scoped_release unlocked;
            live().write(b);
        });
    }

    // Writes the last pages; returns the stream for a memory destination,
    // None otherwise. The writer is done afterwards, even when this raises.
    nb::object close() {
        Busy busy(*this);
        guarded([&] {
            nb::gil_scoped_release unlocked;
            live().close();
        });
        warning_ = writer_->warning();
        writer_.reset();
        if (memory_ == nullptr) {
            return nb::none();
        }
        const std::vector<unsigned char>& bytes = memory_->bytes();
        nb::bytes out(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        sink_.reset();
        memory_ = nullptr;
        return out;
    }

    // Drops the writer without finishing the stream. Idempotent.
    void abort() {
        Busy busy(*this);
        writer_.reset();
    }

    bool closed() const noexcept { return !writer_; }
    // What close() has to warn of (OggOpusWriter::warning); empty: nothing.
    const std::string& warning() const noexcept { return warning_; }
    int64_t framesIn() { return live().framesIn(); }

private:
    class Busy {
    public:
        explicit Busy(Writer& w) : w_(w) {
            bool expected = false;
            if (!w_.busy_.compare_exchange_strong(expected, true)) {
                throw std::runtime_error("OpusWriter is in use by another thread; use one object per thread");
            }
        }
        ~Busy() { w_.busy_.store(false); }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        Writer& w_;
    };

    tavro::OggOpusWriter& live() {
        if (!writer_) {
            throw std::invalid_argument("I/O operation on closed file.");
        }
        return *writer_;
    }

    template <typename F>
    void guarded(F&& f) {
        try {
            f();
        } catch (const std::invalid_argument& e) {
            // EncodeArgumentError among them: nothing of the call was
            // encoded and the writer goes on.
            throw nb::value_error(e.what());
        } catch (const std::system_error& e) {
            writer_.reset();
            errno = e.code().value();
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        } catch (const tavro::EncodeError&) {
            writer_.reset();
            throw;
        } catch (nb::python_error&) {
            writer_.reset();
            throw;
        }
    }

    std::unique_ptr<tavro::PageSink> sink_;
    tavro::MemorySink* memory_ = nullptr;  // sink_, when it is memory
    std::unique_ptr<tavro::OggOpusWriter> writer_;  // after sink_: destroyed first
    std::atomic<bool> busy_{false};
    std::string warning_;
};

// A whole block resampled from one rate to another (libsoxr HQ, the count
// round(frames * to / from)); interleaved float32 in and out.
inline nb::object resampleBlock(nb::ndarray<float, nb::ndim<2>, nb::c_contig, nb::device::cpu, nb::ro> data,
                                int32_t from, int32_t to) {
    std::vector<float> out;
    const int ch = static_cast<int>(data.shape(1));
    const int64_t frames = static_cast<int64_t>(data.shape(0));
    {
        nb::gil_scoped_release unlocked;
        out = tavro::resampleAll(data.data(), frames, ch, from, to);
    }
    auto* held = new std::vector<float>(std::move(out));
    nb::capsule owner(held, [](void* p) noexcept { delete static_cast<std::vector<float>*>(p); });
    const std::size_t shape[2] = {held->size() / static_cast<std::size_t>(ch), static_cast<std::size_t>(ch)};
    return nb::cast(nb::ndarray<nb::numpy, float, nb::ndim<2>, nb::c_contig>(held->data(), 2, shape, owner));
}

inline void bindEncoder(nb::module_& m) {
    using namespace nb::literals;
    m.attr("DEST_FD") = int(kDestFd);
    m.attr("DEST_MEMORY") = int(kDestMemory);
    m.attr("DEST_FILELIKE") = int(kDestFileLike);
    nb::enum_<tavro::Vbr>(m, "Vbr")
        .value("OFF", tavro::Vbr::Off)
        .value("ON", tavro::Vbr::On)
        .value("CONSTRAINED", tavro::Vbr::Constrained);
    nb::enum_<tavro::Application>(m, "Application")
        .value("AUDIO", tavro::Application::Audio)
        .value("VOIP", tavro::Application::Voip)
        .value("LOWDELAY", tavro::Application::LowDelay);
    nb::enum_<tavro::Container>(m, "Container")
        .value("OGG", tavro::Container::Ogg)
        .value("WEBM", tavro::Container::WebM)
        .value("MATROSKA", tavro::Container::Matroska)
        .value("CAF", tavro::Container::Caf);
    m.def(
        "container_for",
        [](nb::bytes name, std::optional<std::string> asked) {
            try {
                return tavro::containerFor(std::string(name.c_str(), name.size()), asked);
            } catch (const tavro::EncodeArgumentError& e) {
                throw nb::value_error(e.what());
            }
        },
        "name"_a, "container"_a.none());
    m.def("container_name", [](tavro::Container c) { return std::string(tavro::containerName(c)); }, "container"_a);
    nb::class_<tavro::PictureOption>(m, "PictureOption")
        .def(nb::init<>())
        .def_rw("type", &tavro::PictureOption::type)
        .def_rw("mime", &tavro::PictureOption::mime)
        .def_rw("description", &tavro::PictureOption::description)
        .def_rw("width", &tavro::PictureOption::width)
        .def_rw("height", &tavro::PictureOption::height)
        .def_prop_rw(
            "data", [](const tavro::PictureOption& p) { return nb::bytes(p.data.data(), p.data.size()); },
            [](tavro::PictureOption& p, nb::bytes b) { p.data.assign(b.c_str(), b.size()); });
    nb::class_<tavro::EncodeOptions>(m, "EncodeOptions")
        .def(nb::init<>())
        .def_rw("rate", &tavro::EncodeOptions::rate)
        .def_rw("channels", &tavro::EncodeOptions::channels)
        .def_rw("bitrate", &tavro::EncodeOptions::bitrate)
        .def_rw("complexity", &tavro::EncodeOptions::complexity)
        .def_rw("application", &tavro::EncodeOptions::application)
        .def_rw("frame_duration", &tavro::EncodeOptions::frameDuration)
        .def_rw("vbr", &tavro::EncodeOptions::vbr)
        .def_rw("serial", &tavro::EncodeOptions::serial)
        .def_rw("tags", &tavro::EncodeOptions::tags)
        .def_rw("container", &tavro::EncodeOptions::container)
        .def_rw("pictures", &tavro::EncodeOptions::pictures)
        .def_rw("loudness", &tavro::EncodeOptions::loudness);
    m.def(
        "check_encode_options",
        [](const tavro::EncodeOptions& o) {
            try {
                tavro::checkEncodeOptions(o);
            } catch (const tavro::EncodeArgumentError& e) {
                throw nb::value_error(e.what());
            }
        },
        "options"_a);
    m.def("read_back_frames", &tavro::framesAt, "n48"_a, "rate"_a);
    m.def("frames_at_48k", &tavro::samplesFor, "frames"_a, "rate"_a);
    m.def("resample", &resampleBlock, "data"_a, "from_rate"_a, "to_rate"_a);
    nb::class_<Writer>(m, "Writer")
        .def(nb::init<int, nb::handle, const tavro::EncodeOptions&>(), "kind"_a, "target"_a.none(), "options"_a)
        .def("write", &Writer::write, "data"_a, "channels_first"_a)
        .def("close", &Writer::close)
        .def("abort", &Writer::abort)
        .def_prop_ro("closed", &Writer::closed)
        .def_prop_ro("warning", &Writer::warning)
        .def_prop_ro("frames", &Writer::framesIn);
}

}  // namespace tavro_core

#endif  // TAVRO_CORE_ENCODER_HPP
