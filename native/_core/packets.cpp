// tavro._core's PacketDecoder and PacketEncoder: the core's packet decoder
// (tavro/decode/packet_decoder.hpp) and encoder
// (tavro/write/packet_encoder.hpp), bound; and StreamDecoder, the core's
// PushReader (tavro/read/push_reader.hpp). The interpreter lock is released
// around every libopus call; each object takes one caller at a time (a
// second thread gets RuntimeError), so there is no shared mutable state.
// The core's DecodeError and FormatError become the package's, its
// std::invalid_argument ValueError (nanobind's translation).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <atomic>
#include <exception>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoder.hpp"
#include "facts.hpp"
#include "package_errors.hpp"
#include "packets.hpp"
#include "tavro/decode/packet_decoder.hpp"
#include "tavro/read/push_reader.hpp"
#include "tavro/write/packet_encoder.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tavro_core {

namespace {

// One caller at a time on an object; the second is refused, naming the class.
class OneCaller {
public:
    // Flips the flag from false to true in one atomic step, so of two threads arriving together
    // exactly one gets in. The loser throws from the constructor, which means its destructor never
    // runs and the flag stays set for the thread that holds it. The guard is needed because the
    // methods let go of the interpreter lock, and another Python thread can then enter the same
    // object.
    OneCaller(std::atomic<bool>& busy, const char* name) : busy_(busy) {
        bool expected = false;
        if (!busy_.compare_exchange_strong(expected, true)) {
            throw std::runtime_error(std::string(name) + " is in use by another thread; use one object per thread");
        }
    }
    // Runs on every way out of the guarded method, exceptions included, so a failed call does not
    // leave the object marked as in use.
    ~OneCaller() { busy_.store(false); }
    OneCaller(const OneCaller&) = delete;
    OneCaller& operator=(const OneCaller&) = delete;

private:
    // Refers to the flag inside the guarded object, so the guard must stay a local of a method of
    // that object and not outlive it.
    std::atomic<bool>& busy_;
};

// The bytes of a bytes-like object, held for the call.
class PacketBytes {
public:
    // None leaves held_ false, so data() gives null and size() gives 0; that is the form in which
    // an absent packet reaches framesFor and decode.
    explicit PacketBytes(nb::handle obj) {
        if (obj.is_none()) {
            return;
        }
        // The failed request leaves a Python error set; it is cleared so that the TypeError naming
        // the argument's type is the one the caller sees.
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) {
            PyErr_Clear();
            throw nb::type_error(("packet must be None or a bytes-like object, not " +
                                  std::string(Py_TYPE(obj.ptr())->tp_name))
                                     .c_str());
        }
        held_ = true;
    }
    ~PacketBytes() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }
    PacketBytes(const PacketBytes&) = delete;
    PacketBytes& operator=(const PacketBytes&) = delete;
    const unsigned char* data() const noexcept {
        return held_ ? static_cast<const unsigned char*>(view_.buf) : nullptr;
    }
    int64_t size() const noexcept { return held_ ? static_cast<int64_t>(view_.len) : 0; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// The array a decode goes into, checked and held for the call: writable,
// C-contiguous, 2-D, of the decoder's dtype, channels rows of at least
// frames frames (the buffer protocol: cheaper per call than an ndarray cast).
class OutBuffer {
public:
    OutBuffer(nb::handle out, bool int16, int channels, int frames) {
        const char* kind = int16 ? "int16" : "float32";
        // The format has to be asked for explicitly, since without PyBUF_FORMAT the view carries
        // no element type and int16 could not be told from other two-byte data.
        if (PyObject_GetBuffer(out.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            refuse(kind);
        }
        held_ = true;
        // By the buffer protocol a null format means unsigned bytes, hence "B", which then fails
        // the dtype check below.
        const char* format = view_.format != nullptr ? view_.format : "B";
        // Skips one byte-order prefix, so "<f" and "f" both pass as float32. A big-endian ">f"
        // keeps its prefix and is refused, because its first character is not the type letter.
        if (format[0] == '=' || format[0] == '<' || format[0] == '@') {
            ++format;
        }
        // The tests short-circuit: an empty format already fails on format[0], so format[1] is
        // read only when there is a first character. The last test refuses compound formats such
        // as "hh".
        if (view_.ndim != 2 || view_.itemsize != (int16 ? 2 : 4) || format[0] != (int16 ? 'h' : 'f') ||
            format[1] != '\0') {
            refuse(kind);
        }
        if (view_.shape[0] != channels) {
            throw nb::value_error(("out has " + std::to_string(view_.shape[0]) + " channels, the decoder gives " +
                                   std::to_string(channels))
                                      .c_str());
        }
        // A longer row is fine: with 960 frames to come and rows of 5760, the frames go to the
        // start of each row and the caller is told 960.
        if (view_.shape[1] < frames) {
            throw nb::value_error(
                ("out holds " + std::to_string(view_.shape[1]) + " frames, the call gives " + std::to_string(frames))
                    .c_str());
        }
    }
    ~OutBuffer() {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }
    OutBuffer(const OutBuffer&) = delete;
    OutBuffer& operator=(const OutBuffer&) = delete;
    void* data() const noexcept { return view_.buf; }
    // The full row length in frames, not the frames decoded. In a C-contiguous array row c starts
    // c * capacity samples in, so store needs this figure to find the second and later rows.
    int64_t capacity() const noexcept { return static_cast<int64_t>(view_.shape[1]); }

private:
    [[noreturn]] static void refuse(const char* kind) {
        throw nb::type_error(
            (std::string("out must be a writable C-contiguous 2-D ") + kind + " array (channels, frames)").c_str());
    }
    Py_buffer view_{};
    bool held_ = false;
};

// Runs f and turns the core's three exception types into the package's, keeping their reason;
// anything else passes through unchanged. The handlers call into Python and so need the
// interpreter lock. When f releases it with a scoped object, unwinding destroys that object and
// takes the lock back before a handler runs.
template <typename F>
auto translated(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const tavro::DecodeError& e) {
        raisePackageError("DecodeError", e.what(), nullptr, e.reason);
    } catch (const tavro::FormatError& e) {
        raisePackageError("FormatError", e.what(), nullptr, e.reason);
    } catch (const tavro::SourceError& e) {
        raisePackageError("SourceError", e.what(), nullptr, e.reason);
    }
}

// Decoding has two steps: decode leaves the samples in dec_, and store then writes them out as the
// type int16_ selects, either into a new array or into the caller's. The sample type is fixed at
// construction.
class PacketDecoder {
public:
    PacketDecoder(int64_t rate, int64_t channels, bool int16)
        : dec_(translated([&] { return std::make_unique<tavro::PacketDecoder>(rate, channels); })), int16_(int16) {}

    PacketDecoder(nb::bytes head, int64_t rate, bool int16)
        : dec_(translated([&] {
              // Parsing sits inside translated together with the construction, so a bad header
              // surfaces as a package exception just as a refused rate does.
              const OpusHead h =
                  tavro::parseOpusHead(reinterpret_cast<const unsigned char*>(head.c_str()), head.size());
              return std::make_unique<tavro::PacketDecoder>(h, rate);
          })),
          int16_(int16) {}

    // Decodes into a new (channels, frames) array of the decoder's dtype.
    nb::object decode(nb::handle packet, bool fec, int64_t frames) {
        // Taken first and so released last: the packet's buffer is given back before the flag
        // clears and another thread may enter.
        OneCaller one(busy_, "Decoder");
        PacketBytes bytes(packet);
        const int n = translated([&] { return dec_->framesFor(bytes.data(), bytes.size(), fec, frames); });
        // The samples stay inside dec_ here; only fresh, called with the lock held again, copies
        // them out. The packet's view remains exported meanwhile, which keeps a bytearray from
        // being resized under the decoder.
        translated([&] {
            nb::gil_scoped_release unlocked;
            dec_->decode(bytes.data(), bytes.size(), fec, frames);
        });
        // Two channels of 960 frames give the shape (2, 960) and a count of 1920 samples.
        const std::size_t shape[2] = {static_cast<std::size_t>(dec_->channels()), static_cast<std::size_t>(n)};
        const std::size_t count = shape[0] * shape[1];
        if (int16_) {
            return fresh<int16_t>(count, shape);
        }
        return fresh<float>(count, shape);
    }

    // Decodes into the start of out, a C-contiguous (channels, capacity)
    // array of the decoder's dtype; returns the frames (the package returns
    // the view of them).
    int decodeInto(nb::handle packet, bool fec, int64_t frames, nb::handle out) {
        OneCaller one(busy_, "Decoder");
        PacketBytes bytes(packet);
        const int n = translated([&] { return dec_->framesFor(bytes.data(), bytes.size(), fec, frames); });
        // Checked against the frame count before decode runs, so an unsuitable array is refused
        // without the packet having been decoded. It also has to come before the lock is released,
        // since it uses the Python API.
        OutBuffer target(out, int16_, dec_->channels(), n);
        // Both steps run unlocked and store writes straight into the caller's memory. The lock is
        // back when the lambda ends, in time for the destructors of target and bytes, which call
        // into Python.
        translated([&] {
            nb::gil_scoped_release unlocked;
            dec_->decode(bytes.data(), bytes.size(), fec, frames);
            dec_->store(frameTarget(target.data(), target.capacity()), 0);
        });
        return n;
    }

    void reset() {
        OneCaller one(busy_, "Decoder");
        dec_->reset();
    }

    // This and rate skip the busy flag, so they answer even while another thread is decoding.
    int channels() const noexcept { return dec_->channels(); }
    int32_t rate() const noexcept { return dec_->rate(); }
    // Takes the busy flag, as mode, bandwidth and finalRange do, so even reading the property
    // raises RuntimeError while another thread is using the decoder.
    int lastDuration() {
        OneCaller one(busy_, "Decoder");
        return dec_->lastDuration();
    }
    nb::object mode() {
        OneCaller one(busy_, "Decoder");
        const char* m = dec_->mode();
        return m == nullptr ? nb::none() : nb::object(nb::str(m));
    }
    nb::object bandwidth() {
        OneCaller one(busy_, "Decoder");
        const char* b = tavro::bandwidthName(dec_->bandwidth());
        return b == nullptr ? nb::none() : nb::object(nb::str(b));
    }
    uint32_t finalRange() {
        OneCaller one(busy_, "Decoder");
        return dec_->finalRange();
    }

private:
    // The sample type comes from int16_ alone, so the memory behind data must hold that type; the
    // callers see to the match.
    tavro::FrameTarget frameTarget(void* data, int64_t capacity) const noexcept {
        return tavro::FrameTarget{data, int16_ ? tavro::SampleType::Int16 : tavro::SampleType::Float32, true,
                                  dec_->channels(), capacity};
    }

    // T must agree with int16_, because the target handed to store is typed by the flag and not by
    // T. decode picks the instantiation accordingly.
    template <typename T>
    nb::object fresh(std::size_t count, const std::size_t* shape) {
        auto* held = new std::vector<T>(count);
        // The capsule owns the vector and the array keeps the capsule alive, so the samples live
        // as long as the array does. Since it exists before store is called, a throw there frees
        // the vector as well.
        nb::capsule owner(held, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
        dec_->store(frameTarget(held->data(), static_cast<int64_t>(shape[1])), 0);
        return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<2>, nb::c_contig>(held->data(), 2, shape, owner));
    }

    std::unique_ptr<tavro::PacketDecoder> dec_;
    bool int16_;
    std::atomic<bool> busy_{false};
};

class PacketEncoder {
public:
    PacketEncoder(const tavro::EncodeOptions& o, const tavro::PacketOptions& p)
        : enc_(std::make_unique<tavro::PacketEncoder>(o, p)) {}

    // data: 2-D, channels x frames, float32, float64 or int16, any strides.
    nb::list encode(nb::ndarray<nb::ndim<2>, nb::device::cpu, nb::ro> data) {
        OneCaller one(busy_, "Encoder");
        // Done while the lock is held, and the data argument keeps its reference to the array
        // until the call returns, so the input outlives the unlocked encode.
        const tavro::InputBlock b = inputBlock(data, true, enc_->channels());
        tavro::PacketList packets;
        {
            nb::gil_scoped_release unlocked;
            enc_->encode(b, packets);
        }
        // Building bytes objects needs the interpreter lock, which the end of the inner scope has
        // just taken back.
        return listOf(packets);
    }

    nb::list flush() {
        OneCaller one(busy_, "Encoder");
        tavro::PacketList packets;
        {
            nb::gil_scoped_release unlocked;
            enc_->flush(packets);
        }
        return listOf(packets);
    }

    int channels() const noexcept { return enc_->channels(); }
    int32_t rate() const noexcept { return enc_->rate(); }
    int64_t preSkip() const noexcept { return enc_->preSkip(); }
    int frameSize() const noexcept { return enc_->frameSize(); }
    nb::bytes head() const {
        const std::vector<unsigned char> h = enc_->head();
        return nb::bytes(reinterpret_cast<const char*>(h.data()), h.size());
    }

private:
    // The packets lie back to back in one byte buffer, and ends holds the offset where each one
    // stops. Ends of 100 and 250 give a packet of bytes 0 to 99 and one of 150 bytes starting at
    // 100. No ends give an empty list.
    static nb::list listOf(const tavro::PacketList& packets) {
        nb::list out;
        std::size_t start = 0;
        for (std::size_t end : packets.ends) {
            out.append(nb::bytes(reinterpret_cast<const char*>(packets.bytes.data()) + start, end - start));
            start = end;
        }
        return out;
    }

    std::unique_ptr<tavro::PacketEncoder> enc_;
    std::atomic<bool> busy_{false};
};

// A stream fed in pieces: each call hands over, as a (channels, frames)
// array, what the reader decoded from the bytes so far, and warns of the
// damage met in it (tavro._damage.report); the reader's failure is raised
// by the call that meets it, and by every later one.
class StreamDecoder {
public:
    StreamDecoder(const std::string& display, const tavro::ReaderOptions& options, bool int16)
        : reader_(std::make_unique<tavro::PushReader>(display, options)), int16_(int16) {}

    // The worker is stopped and joined; it never takes the interpreter lock.
    ~StreamDecoder() {
        // The reader is reset here by hand because the members are destroyed only after this body,
        // when the lock is held again; other Python threads can run while the join waits.
        nb::gil_scoped_release unlocked;
        reader_.reset();
    }

    nb::object feed(nb::bytes chunk) {
        OneCaller one(busy_, "StreamDecoder");
        // The pointer and size are read before the lock is released. They stay valid without it
        // because bytes objects are immutable and chunk holds a reference for the whole call.
        const auto* data = reinterpret_cast<const unsigned char*>(chunk.c_str());
        const std::size_t size = chunk.size();
        return handOver([&] { reader_->feed(data, size); });
    }

    nb::object end() {
        OneCaller one(busy_, "StreamDecoder");
        return handOver([&] { reader_->finish(); });
    }

    // The facts as the headers give them, None before they are in.
    nb::object info() {
        if (!reader_->opened()) {
            return nb::none();
        }
        return streamFacts(reader_->info());
    }

    int32_t rate() const noexcept { return reader_->rate(); }

private:
    // Runs wait (the feed or the end) and takes what was decoded, both
    // without the lock; warns of the damage met and raises the failure with
    // it.
    template <typename F>
    nb::object handOver(F&& wait) {
        tavro::PushedFrames got;
        // Carries a failure out of the unlocked scope, so that it is turned into a Python
        // exception with the lock held. If wait throws, take is skipped and got stays empty.
        std::exception_ptr failed;
        {
            nb::gil_scoped_release unlocked;
            try {
                wait();
                got = reader_->take(int16_ ? tavro::SampleType::Int16 : tavro::SampleType::Float32, true);
            } catch (...) {
                failed = std::current_exception();
            }
        }
        if (failed) {
            // Rethrowing inside translated lets its handlers sort the stored exception by type.
            // This leaves the function, so no damage is reported and no array returned by a call
            // that fails.
            translated([&] { std::rethrow_exception(failed); });
        }
        const std::vector<tavro::Damage> shown = tavro::damageShown(got.damage, 0, INT64_MAX);
        // The import and the lookup of report are done only when there is damage to show, which
        // keeps an undamaged feed free of them.
        if (!shown.empty()) {
            nb::object report = nb::module_::import_("tavro._damage").attr("report");
            for (const tavro::Damage& d : shown) {
                report(nb::str(tavro::damageMessage(reader_->display(), d, reader_->rate()).c_str()));
            }
        }
        // No frames is an ordinary outcome, not an error. The caller still gets a result from
        // wrapFrames, built from an empty buffer with 0 frames and 0 channels instead of the
        // reader's channel count.
        if (!got.frames) {
            tavro::FrameBuffer none(0, tavro::SampleType::Float32, true, 0);
            return wrapFrames(none, 0, 0, int16_, true);
        }
        return wrapFrames(*got.frames, got.count, reader_->channels(), int16_, true);
    }

    std::unique_ptr<tavro::PushReader> reader_;
    bool int16_;
    std::atomic<bool> busy_{false};
};

}  // namespace

void bindPackets(nb::module_& m) {
    // The two constructors are told apart by their first argument: an integer rate selects the
    // first, a bytes header the second. The packet arguments are marked none() so that None gets
    // through to PacketBytes.
    nb::class_<PacketDecoder>(m, "PacketDecoder")
        .def(nb::init<int64_t, int64_t, bool>(), "rate"_a, "channels"_a, "int16"_a)
        .def(nb::init<nb::bytes, int64_t, bool>(), "head"_a, "rate"_a, "int16"_a)
        .def("decode", &PacketDecoder::decode, "packet"_a.none(), "fec"_a, "frames"_a)
        .def("decode_into", &PacketDecoder::decodeInto, "packet"_a.none(), "fec"_a, "frames"_a, "out"_a)
        .def("reset", &PacketDecoder::reset)
        .def_prop_ro("channels", &PacketDecoder::channels)
        .def_prop_ro("rate", &PacketDecoder::rate)
        .def_prop_ro("last_duration", &PacketDecoder::lastDuration)
        .def_prop_ro("mode", &PacketDecoder::mode)
        .def_prop_ro("bandwidth", &PacketDecoder::bandwidth)
        .def_prop_ro("final_range", &PacketDecoder::finalRange);
    nb::class_<tavro::PacketOptions>(m, "PacketOptions")
        .def(nb::init<>())
        .def_rw("fec", &tavro::PacketOptions::fec)
        .def_rw("packet_loss", &tavro::PacketOptions::packetLoss)
        .def_rw("dtx", &tavro::PacketOptions::dtx);
    nb::class_<PacketEncoder>(m, "PacketEncoder")
        .def(nb::init<const tavro::EncodeOptions&, const tavro::PacketOptions&>(), "options"_a, "packet"_a)
        .def("encode", &PacketEncoder::encode, "data"_a)
        .def("flush", &PacketEncoder::flush)
        .def_prop_ro("channels", &PacketEncoder::channels)
        .def_prop_ro("rate", &PacketEncoder::rate)
        .def_prop_ro("pre_skip", &PacketEncoder::preSkip)
        .def_prop_ro("frame_size", &PacketEncoder::frameSize)
        .def_prop_ro("head", &PacketEncoder::head);
    nb::class_<StreamDecoder>(m, "StreamDecoder")
        .def(nb::init<const std::string&, const tavro::ReaderOptions&, bool>(), "display"_a, "options"_a, "int16"_a)
        .def("feed", &StreamDecoder::feed, "chunk"_a)
        .def("end", &StreamDecoder::end)
        .def("info", &StreamDecoder::info)
        .def_prop_ro("rate", &StreamDecoder::rate);
}

}  // namespace tavro_core
