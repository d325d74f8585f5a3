// tavro._core: the Decoder the public package drives, over the C++ core.
//
// Argument checking, source classification and the public names live in
// Python (src/tavro); every decision on decoding lives in the core
// (tavro/read/open_reader.hpp). This layer only binds: it makes the core's source
// for a Python object, releases the interpreter lock around every open, seek
// and decode, hands arrays to NumPy without copying and turns the core's
// failures into the package's exceptions.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "encoder.hpp"
#include "facts.hpp"
#include "filelike.hpp"
#include "http_options.hpp"
#include "package_errors.hpp"
#include "packets.hpp"
#include "tavro/read/crop.hpp"
#include "tavro/read/loudness.hpp"
#include "tavro/failures.hpp"
#include "tavro/read/open_reader.hpp"
#include "tavro/read/output.hpp"
#include "tavro/reader.hpp"
#include "tavro/source/source.hpp"
#include "tavro/source/sources.hpp"
#include "tavro/source/http_curl.hpp"
#include "tavro/read/split.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tavro_core {

enum SourceKind { kFd = 0, kMemory = 1, kFileLike = 2, kUrl = 3 };

// For the tests of split reads: a reader standing for another, whose first
// reopen() gives a reader that fails at one step ("open": the reopen itself,
// "seek", "read": its fourth read), as a source failing there would.
class FaultyReader final : public tavro::Reader {
public:
    FaultyReader(tavro::Reader& inner, std::string step)
        : inner_(inner), owned_(nullptr), step_(std::move(step)), armed_(true) {}
    FaultyReader(std::unique_ptr<tavro::Reader> inner, std::string step)
        : inner_(*inner), owned_(std::move(inner)), step_(std::move(step)), armed_(false), failing_(true) {}

    int channels() const noexcept override { return inner_.channels(); }
    int32_t rate() const noexcept override { return inner_.rate(); }
    int64_t frames() const noexcept override { return inner_.frames(); }
    bool seekable() const noexcept override { return inner_.seekable(); }
    int64_t position() const noexcept override { return inner_.position(); }
    int64_t linkStart(int64_t frame) const override { return inner_.linkStart(frame); }
    const tavro::StreamInfo& info() const noexcept override { return inner_.info(); }
    uint64_t hiddenStatePackets() const noexcept override { return inner_.hiddenStatePackets(); }
    bool canReopen() const noexcept override { return inner_.canReopen(); }
    void watchState(tavro::StateWatch* watch) override { inner_.watchState(watch); }

    std::unique_ptr<tavro::Reader> reopen() const override {
        if (armed_.exchange(false)) {
            if (step_ == "open") {
                throw tavro::SourceError("open refused");
            }
            return std::make_unique<FaultyReader>(inner_.reopen(), step_);
        }
        return inner_.reopen();
    }
    void seek(int64_t frame) override {
        if (failing_ && step_ == "seek") {
            throw tavro::SourceError("seek refused");
        }
        inner_.seek(frame);
    }
    int64_t read(float* out, int64_t maxFrames) override {
        if (failing_ && step_ == "read" && ++reads_ == 4) {
            throw tavro::DecodeError("read refused", OP_EFAULT, inner_.position());
        }
        return inner_.read(out, maxFrames);
    }

private:
    tavro::Reader& inner_;
    std::unique_ptr<tavro::Reader> owned_;
    std::string step_;
    mutable std::atomic<bool> armed_;
    bool failing_ = false;
    int reads_ = 0;
};

namespace {

// The header fields of a link, its comments without its pictures and
// the pictures apart (tavro::splitPictures), and its channel layout.
nb::dict headerFacts(const tavro::HeaderInfo& i) {
    nb::dict d;
    d["channels"] = i.channels;
    d["input_sample_rate"] = i.inputSampleRate;
    d["pre_skip"] = i.preSkip;
    d["output_gain_q8"] = i.outputGain;
    d["mapping_family"] = i.mappingFamily;
    d["num_streams"] = i.streamCount;
    d["vendor"] = nb::str(i.vendor.data(), i.vendor.size());
    std::vector<std::string> rest;
    std::vector<tavro::Picture> pictures;
    tavro::splitPictures(i.comments, &rest, &pictures);
    nb::list comments;
    for (const std::string& c : rest) {
        comments.append(nb::str(c.data(), c.size()));
    }
    d["comments"] = comments;
    nb::list pics;
    for (const tavro::Picture& p : pictures) {
        pics.append(nb::make_tuple(p.type, nb::str(p.mime.data(), p.mime.size()),
                                   nb::str(p.description.data(), p.description.size()), p.width, p.height,
                                   nb::bytes(p.data.data(), p.data.size())));
    }
    d["pictures"] = pics;
    const char* layout = tavro::channelLayoutName(i.mappingFamily, i.channels);
    d["channel_layout"] = layout != nullptr ? nb::object(nb::str(layout)) : nb::object(nb::none());
    d["container"] = i.container;
    d["track_name"] = i.trackName;
    d["track_language"] = i.trackLanguage;
    d["track_gain_q8"] = i.hasTrackGain ? nb::object(nb::int_(i.trackGain)) : nb::none();
    d["album_gain_q8"] = i.hasAlbumGain ? nb::object(nb::int_(i.albumGain)) : nb::none();
    return d;
}

}  // namespace

nb::dict streamFacts(const tavro::StreamInfo& i) {
    nb::dict d = headerFacts(i);
    auto opt = [](int64_t v) -> nb::object { return v < 0 ? nb::object(nb::none()) : nb::object(nb::int_(v)); };
    d["frames"] = opt(i.frames);
    d["num_links"] = opt(i.links);
    d["bitrate"] = opt(i.bitrate);
    d["size"] = opt(i.size);
    nb::list links;
    for (const tavro::LinkInfo& l : i.linkInfo) {
        nb::dict ld = headerFacts(l);
        ld["frames"] = opt(l.frames);
        ld["first_frame"] = l.firstFrame;
        links.append(ld);
    }
    d["links"] = links;
    nb::list streams;
    for (const tavro::LogicalStream& s : i.streams) {
        streams.append(nb::make_tuple(s.serial, nb::str(s.codec.c_str(), s.codec.size())));
    }
    d["streams"] = streams;
    d["start_granule"] = opt(i.startGranule);
    return d;
}

// A NumPy array taking over buf's n frames.
nb::object wrapFrames(tavro::FrameBuffer& buf, int64_t n, int channels, bool int16, bool planar) {
    const std::size_t ch = static_cast<std::size_t>(channels);
    const std::size_t frames = static_cast<std::size_t>(n);
    void* data = buf.release();
    nb::capsule owner(data, [](void* p) noexcept { std::free(p); });
    const std::size_t shape[2] = {planar ? ch : frames, planar ? frames : ch};
    if (int16) {
        return nb::cast(nb::ndarray<nb::numpy, int16_t, nb::ndim<2>, nb::c_contig>(
            static_cast<int16_t*>(data), 2, shape, owner));
    }
    return nb::cast(
        nb::ndarray<nb::numpy, float, nb::ndim<2>, nb::c_contig>(static_cast<float*>(data), 2, shape, owner));
}

class Decoder {
public:
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() { reader_.reset(); }  // before the buffer or object it reads

    // The source of kind made from target (GIL held), then the core's
    // openReader over it (GIL released; a URL is connected there too).
    static std::unique_ptr<Decoder> open(int kind, nb::handle target, const std::string& display,
                                         const tavro::ReaderOptions& options, const tavro::HttpOptions& http,
                                         bool seekable) {
        auto d = std::make_unique<Decoder>();
        d->display_ = display;
        std::unique_ptr<tavro::Source> source;
        std::string address;
        switch (kind) {
            case kFd:
                source = std::make_unique<tavro::FdSource>(nb::cast<int>(target));
                break;
            case kMemory:
                d->buffer_.acquire(target);
                source = std::make_unique<tavro::MemorySource>(d->buffer_.data(), d->buffer_.size());
                break;
            case kFileLike:
                d->fileLike_ = std::make_unique<FileLike>(target, seekable);
                source = d->fileLike_->source();
                break;
            case kUrl:
                address = nb::cast<std::string>(target);
                break;
            default:
                throw nb::value_error("unknown source kind");
        }
        d->guarded([&] {
            nb::gil_scoped_release unlocked;
            if (kind == kUrl) {
                std::unique_ptr<tavro::HttpSource> s = tavro::openHttpSource(address, http);
                s->reportTo(&d->httpFailure_);
                source = std::move(s);
            }
            tavro::OpenedReader opened = tavro::openReader(std::move(source), display, options);
            d->reader_ = std::move(opened.reader);
            d->policy_ = opened.preroll;
        });
        return d;
    }

    // The properties take state_ only, not Busy: they answer while another
    // thread reads, as they always have, but never see close() or a split
    // read's hand-over free the reader under them.
    int channels() {
        nb::ft_lock_guard lock(state_);
        return reader().channels();
    }
    int rate() {
        nb::ft_lock_guard lock(state_);
        return reader().rate();
    }
    int64_t frames() {
        nb::ft_lock_guard lock(state_);
        return reader().frames();
    }
    bool seekable() {
        nb::ft_lock_guard lock(state_);
        return reader().seekable();
    }
    bool closed() {
        nb::ft_lock_guard lock(state_);
        return !reader_;
    }

    int64_t position() {
        Busy busy(*this);
        return reader().position();
    }

    void seek(int64_t frame, int mode) {
        Busy busy(*this);
        tavro::Reader& r = reader();
        const tavro::SeekMode how = tavro::seekModeFromInt(mode);
        guarded([&] {
            nb::gil_scoped_release unlocked;
            tavro::seekTo(r, frame, how, policy_);
        });
    }

    // count < 0: to the end.
    nb::object read(int64_t count, bool int16, bool planar) {
        Busy busy(*this);
        return readArray(count, int16, planar);
    }

    // Frames [start, stop) of the stream (stop < 0: the end), the reader
    // placed by the seek mode given; progress (None: none) is called as
    // tavro::ReadProgress is told, with (done, total or None).
    nb::object readRange(int64_t start, int64_t stop, int mode, bool int16, bool planar, nb::object progress) {
        Busy busy(*this);
        tavro::Reader& r = reader();
        const tavro::SeekMode how = tavro::seekModeFromInt(mode);
        int64_t count = 0;
        guarded([&] {
            nb::gil_scoped_release unlocked;
            count = tavro::seekRange(r, start, stop, how, policy_);
        });
        return readArray(count, int16, planar, progress);
    }

    // Fills frames [offset, offset + count) of out, an array laid out as the
    // reader gives (planar: channels x capacity); returns the frames written.
    int64_t readInto(nb::ndarray<nb::c_contig, nb::ndim<2>, nb::device::cpu> out, int64_t offset, int64_t count,
                     bool planar) {
        Busy busy(*this);
        tavro::Reader& r = reader();
        const tavro::FrameTarget t = frameTarget(out, offset, count, planar);
        int64_t got = 0;
        const int64_t from = r.position();
        guarded([&] {
            nb::gil_scoped_release unlocked;
            got = tavro::readInto(r, t, offset, count, scratch_);
        });
        reportDamage(from, from + got);
        return got;
    }

    // The integrated loudness of the rest of the stream (tavro::measureLoudness).
    double loudness() {
        Busy busy(*this);
        tavro::Reader& r = reader();
        const int64_t from = r.position();
        double lufs = 0;
        guarded([&] {
            nb::gil_scoped_release unlocked;
            lufs = tavro::measureLoudness(r);
        });
        reportDamage(from, r.position());
        return lufs;
    }

    nb::dict info() {
        Busy busy(*this);
        return streamFacts(reader().info());
    }

    // ---- split reads (tavro/read/split.hpp) --------------------------------
    //
    // stop: called with no argument, with the interpreter lock, between
    // blocks (at most every 10 ms) on the calling thread; a true result stops
    // the read with RuntimeError, an exception it raises (or a signal's, such
    // as KeyboardInterrupt) stops it and is raised. The lock is released for
    // the rest of the read. Both return None, having touched nothing, where
    // one thread is as good; seams() then tells the seams of the last split.

    // count frames (-1: to the end) as read() gives them.
    nb::object readSplit(int threads, int64_t count, bool int16, bool planar, nb::object stop, const nb::dict& options) {
        Busy busy(*this);
        tavro::Reader& r = reader();
        const tavro::SplitOptions o = splitOptions(options);
        const tavro::SampleType type = int16 ? tavro::SampleType::Int16 : tavro::SampleType::Float32;
        std::unique_ptr<tavro::SplitFrames> res;
        std::unique_ptr<tavro::Reader> faulty;
        tavro::Reader& from = splitStart(r, options, faulty);
        const int64_t firstFrame = r.position();
        runSplit(stop, [&](const tavro::SplitControl& control) {
            res = tavro::readSplit(from, count, type, planar, threads, control, o);
        });
        if (!res) {
            return nb::none();
        }
        const int channels = r.channels();
        keepDamage(res->damage);
        adoptSplit(res->last, res->seams);  // r may be gone from here on
        nb::object frames = wrapFrames(res->buffer, res->frames, channels, int16, planar);
        reportDamage(firstFrame, firstFrame + res->frames);
        return frames;
    }

    // Into frames [0, count) of out, as read_into(out, 0, count) fills them;
    // returns the frames written.
    nb::object readSplitInto(int threads, nb::ndarray<nb::c_contig, nb::ndim<2>, nb::device::cpu> out, int64_t count,
                             bool planar, nb::object stop, const nb::dict& options) {
        Busy busy(*this);
        tavro::Reader& r = reader();
        const tavro::FrameTarget t = frameTarget(out, 0, count, planar);
        const tavro::SplitOptions o = splitOptions(options);
        tavro::SplitResult res;
        bool split = false;
        std::unique_ptr<tavro::Reader> faulty;
        tavro::Reader& from = splitStart(r, options, faulty);
        const int64_t firstFrame = r.position();
        runSplit(stop, [&](const tavro::SplitControl& control) {
            split = tavro::readSplitInto(from, t, count, threads, control, &res, o);
        });
        if (!split) {
            return nb::none();
        }
        keepDamage(res.damage);
        adoptSplit(res.last, res.seams);  // r may be gone from here on
        reportDamage(firstFrame, firstFrame + res.frames);
        return nb::int_(res.frames);
    }

    // [(first frame of the chunk, how, frames the true reader wrote past it,
    // proven by state equality, which proof: "exact", "masked" or None)] of
    // the last split read.
    nb::list seams() {
        static const char* const kHow[] = {"checked", "caught up", "redecoded"};
        static const char* const kProof[] = {nullptr, "exact", "masked"};
        nb::ft_lock_guard lock(state_);
        nb::list out;
        for (const tavro::Seam& s : seams_) {
            const char* proof = kProof[static_cast<int>(s.proof)];
            out.append(nb::make_tuple(s.frame, kHow[static_cast<int>(s.how)], s.repaired, s.proven,
                                      proof != nullptr ? nb::object(nb::str(proof)) : nb::none()));
        }
        return out;
    }

    // Idempotent. RuntimeError while another thread is in a call.
    void close() {
        if (closed()) {
            return;
        }
        Busy busy(*this);
        nb::ft_lock_guard lock(state_);
        reader_.reset();
        buffer_.release();
        fileLike_.reset();
    }

    // Checkpoints of the decode for later exact seeks (Reader::keepCheckpoints).
    void keepCheckpoints(bool on) {
        Busy busy(*this);
        reader().keepCheckpoints(on);
    }

    // For measurements (bench/preroll.py): the pre-roll rule in frames.
    void setPolicy(int64_t loose, int64_t looseCheck, float tolerance, int64_t first, int64_t second,
                   int64_t window) {
        Busy busy(*this);
        policy_ = tavro::PrerollPolicy{loose, looseCheck, tolerance, first, second, window};
    }

private:
    // Marks the decoder in use for the life of the object; a second thread
    // entering meanwhile gets RuntimeError instead of sharing the decoder.
    class Busy {
    public:
        explicit Busy(Decoder& d) : d_(d) {
            bool expected = false;
            if (!d_.busy_.compare_exchange_strong(expected, true)) {
                throw std::runtime_error("OpusFile is in use by another thread; use one object per thread");
            }
        }
        ~Busy() { d_.busy_.store(false); }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        Decoder& d_;
    };

    tavro::Reader& reader() {
        if (!reader_) {
            throw nb::value_error("I/O operation on closed file.");
        }
        return *reader_;
    }

    // Runs f (which may give up the GIL) and turns the core's failures into
    // the package's exceptions. A Python exception kept by the file-like
    // callbacks wins over whatever opusfile made of it, and is raised even
    // when opusfile carried on.
    template <typename F>
    void guarded(F&& f) {
        httpFailure_ = tavro::HttpFailure();
        try {
            f();
        } catch (const tavro::HttpError& e) {
            raiseHttpError(e.what(), e.failure, e.reason);
        } catch (const tavro::FormatError& e) {
            raiseKeptOr("FormatError", e.what(), e.reason);
        } catch (const tavro::DecodeError& e) {
            raiseKeptOr("DecodeError", e.what(), e.reason);
        } catch (const tavro::SourceError& e) {
            if (httpFailure_.failed()) {
                raiseHttpError(e.what(), httpFailure_, e.reason);
            }
            raiseKeptOr("SourceError", e.what(), e.reason);
        } catch (const std::system_error& e) {
            raiseKept();
            errno = e.code().value();
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        } catch (...) {
            raiseKept();
            throw;
        }
        raiseKept();
    }

    void raiseKept() {
        PyObject* kept = fileLike_ ? fileLike_->takeError() : nullptr;
        if (kept == nullptr) {
            return;
        }
        if (!PyObject_IsInstance(kept, PyExc_Exception)) {
            // KeyboardInterrupt, SystemExit: not a failure of the source.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(kept)), kept);
            Py_DECREF(kept);
            throw nb::python_error();
        }
        std::string what = Py_TYPE(kept)->tp_name;
        if (PyObject* text = PyObject_Str(kept)) {
            const char* s = PyUnicode_AsUTF8(text);
            if (s != nullptr && *s != '\0') {
                what += ": ";
                what += s;
            }
            Py_DECREF(text);
        }
        PyErr_Clear();
        raisePackageError("SourceError", "Could not read " + display_ + ": " + what, kept, "could not read: " + what);
    }

    void raiseKeptOr(const char* name, const char* message, const std::string& reason) {
        raiseKept();
        raisePackageError(name, message, nullptr, reason);
    }

    // The split options: the core's defaults, each key of options
    // ("preroll", "window", "min_chunk", "check", "require_proof", "masked")
    // over it.
    static tavro::SplitOptions splitOptions(const nb::dict& options) {
        tavro::SplitOptions o;
        for (auto [key, value] : options) {
            const std::string k = nb::cast<std::string>(key);
            if (k == "preroll") {
                o.prerollSeconds = nb::cast<double>(value);
            } else if (k == "window") {
                o.windowSeconds = nb::cast<double>(value);
            } else if (k == "min_chunk") {
                o.minChunkSeconds = nb::cast<double>(value);
            } else if (k == "check") {
                o.check = nb::cast<bool>(value);
            } else if (k == "require_proof") {
                o.requireProof = nb::cast<bool>(value);
            } else if (k == "masked") {
                o.masked = nb::cast<bool>(value);
            } else if (k == "fault") {
                continue;  // splitFault()
            } else {
                throw nb::value_error(("unknown split option " + k).c_str());
            }
        }
        return o;
    }

    // Runs body(control) without the interpreter lock, control.stop calling
    // stop with it; turns a stop into the exception it stands for.
    template <typename F>
    void runSplit(nb::object stop, F&& body) {
        PyObject* kept[3] = {nullptr, nullptr, nullptr};
        tavro::SplitControl control;
        control.stop = [&]() -> bool {
            nb::gil_scoped_acquire locked;
            if (PyErr_CheckSignals() == 0) {
                PyObject* said = PyObject_CallNoArgs(stop.ptr());
                if (said != nullptr) {
                    const int yes = PyObject_IsTrue(said);
                    Py_DECREF(said);
                    if (yes == 0) {
                        return false;
                    }
                    if (yes > 0) {
                        return true;
                    }
                }
            }
            if (kept[0] == nullptr) {
                PyErr_Fetch(&kept[0], &kept[1], &kept[2]);
            }
            PyErr_Clear();
            return true;
        };
        bool stopped = false;
        guarded([&] {
            nb::gil_scoped_release unlocked;
            try {
                body(control);
            } catch (const tavro::SplitStopped&) {
                stopped = true;
            }
        });
        if (kept[0] != nullptr) {
            PyErr_Restore(kept[0], kept[1], kept[2]);
            throw nb::python_error();
        }
        if (stopped) {
            throw std::runtime_error("decoding was stopped: the interpreter is exiting");
        }
    }

    // The reader a split starts from: r, or r behind a FaultyReader when
    // options hold "fault" (tests).
    static tavro::Reader& splitStart(tavro::Reader& r, const nb::dict& options,
                                     std::unique_ptr<tavro::Reader>& holder) {
        if (!options.contains("fault")) {
            return r;
        }
        holder = std::make_unique<FaultyReader>(r, nb::cast<std::string>(options["fault"]));
        return *holder;
    }

    void adoptSplit(std::unique_ptr<tavro::Reader>& last, std::vector<tavro::Seam>& seams) {
        nb::ft_lock_guard lock(state_);
        if (last) {
            keepDamage(reader_->takeDamage());
            reader_ = std::move(last);
        }
        seams_ = std::move(seams);
    }

    // ---- end of split reads ---------------------------------------------

    // out checked against the reader: float32 or int16, its channels on the
    // channel axis, frames [offset, offset + count) inside it.
    tavro::FrameTarget frameTarget(const nb::ndarray<nb::c_contig, nb::ndim<2>, nb::device::cpu>& out, int64_t offset,
                                   int64_t count, bool planar) {
        tavro::Reader& r = reader();
        const bool isFloat = out.dtype() == nb::dtype<float>();
        if (!isFloat && out.dtype() != nb::dtype<int16_t>()) {
            throw nb::type_error("out must be float32 or int16");
        }
        const std::size_t chAxis = planar ? 0 : 1;
        const int64_t capacity = static_cast<int64_t>(out.shape(1 - chAxis));
        if (static_cast<int64_t>(out.shape(chAxis)) != r.channels()) {
            throw nb::value_error("out has the wrong number of channels");
        }
        if (offset < 0 || count < 0 || offset > capacity || count > capacity - offset) {
            throw nb::value_error("frames out of the array's range");
        }
        return tavro::FrameTarget{out.data(), isFloat ? tavro::SampleType::Float32 : tavro::SampleType::Int16, planar,
                                  r.channels(), capacity};
    }

    // A Python callable told how far a read has come, called with the lock
    // taken; what it raises stops the read and is raised.
    struct CallProgress final : tavro::ReadProgress {
        explicit CallProgress(nb::handle f) : call(f) {}
        void reached(int64_t done, int64_t total) override {
            nb::gil_scoped_acquire locked;
            call(done, total < 0 ? nb::object(nb::none()) : nb::object(nb::int_(total)));
        }
        nb::handle call;
    };

    nb::object readArray(int64_t count, bool int16, bool planar, nb::object progress = nb::none()) {
        tavro::Reader& r = reader();
        const tavro::SampleType type = int16 ? tavro::SampleType::Int16 : tavro::SampleType::Float32;
        std::unique_ptr<tavro::FrameBuffer> buf;
        int64_t n = 0;
        const int64_t from = r.position();
        CallProgress told(progress);
        guarded([&] {
            nb::gil_scoped_release unlocked;
            buf = std::make_unique<tavro::FrameBuffer>(
                tavro::readAll(r, count, type, planar, n, progress.is_none() ? nullptr : &told));
        });
        nb::object frames = wrapFrames(*buf, n, r.channels(), int16, planar);
        reportDamage(from, from + n);
        return frames;
    }

    // ---- damage (Reader::takeDamage) ------------------------------------

    void keepDamage(const std::vector<tavro::Damage>& d) { damage_.insert(damage_.end(), d.begin(), d.end()); }

    // Hands what the frames [lo, hi) just read show of the damage met
    // (tavro::damageShown) to tavro._damage.report, and forgets what was met
    // before: in a seek's pre-roll, say. GIL held; raises what report raises
    // (a warning filter may make the warning an error).
    void reportDamage(int64_t lo, int64_t hi) {
        if (reader_) {
            keepDamage(reader_->takeDamage());
        }
        if (damage_.empty()) {
            return;
        }
        std::vector<tavro::Damage> met;
        met.swap(damage_);
        const std::vector<tavro::Damage> shown = tavro::damageShown(met, lo, hi);
        if (shown.empty()) {
            return;
        }
        const int32_t rate = reader_ ? reader_->rate() : 48000;
        nb::object report = nb::module_::import_("tavro._damage").attr("report");
        for (const tavro::Damage& d : shown) {
            report(nb::str(tavro::damageMessage(display_, d, rate).c_str()));
        }
    }

    std::unique_ptr<FileLike> fileLike_;
    BufferHold buffer_;
    std::unique_ptr<tavro::Reader> reader_;
    tavro::HttpFailure httpFailure_;  // the last of a URL source, for the exception's errno and status
    std::string display_;
    std::atomic<bool> busy_{false};
    // Guards reader_ and seams_ against being replaced while another thread
    // looks at them: without the interpreter lock (a free-threaded build)
    // nothing else does; a no-op with it, where the lock already does.
    nb::ft_mutex state_;
    tavro::PrerollPolicy policy_;
    std::vector<float> scratch_;
    std::vector<tavro::Seam> seams_;  // of the last split read
    std::vector<tavro::Damage> damage_;  // met and not yet reported (reportDamage)
};

// The rate as a 64-bit number for the core's check: a Python int beyond 64
// bits is out of range either way.
inline int64_t rateValue(nb::int_ rate) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(rate.ptr(), &overflow);
    if (overflow != 0) {
        return overflow > 0 ? INT64_MAX : INT64_MIN;
    }
    if (v == -1 && PyErr_Occurred()) {
        throw nb::python_error();
    }
    return v;
}

}  // namespace tavro_core

NB_MODULE(_core, m) {
    using tavro_core::Decoder;
    m.doc() = "The decoding core of tavro; use the functions of the tavro package instead.";
    // An interpreter that exits while a pool thread is still inside a call
    // (a file-like object whose read never returns) leaves that call's
    // arguments alive, and nanobind would print them as leaks at exit.
    nb::set_leak_warnings(false);
    m.attr("SOURCE_FD") = int(tavro_core::kFd);
    m.attr("SOURCE_MEMORY") = int(tavro_core::kMemory);
    m.attr("SOURCE_FILELIKE") = int(tavro_core::kFileLike);
    m.attr("SOURCE_URL") = int(tavro_core::kUrl);
    m.attr("SEEK_RAW") = int(tavro::SeekMode::Raw);
    m.attr("SEEK_LOOSE") = int(tavro::SeekMode::Loose);
    m.attr("SEEK_EXACT") = int(tavro::SeekMode::Exact);
    m.attr("GAIN_HEADER") = int(tavro::GainMode::Header);
    m.attr("GAIN_TRACK") = int(tavro::GainMode::Track);
    m.attr("GAIN_ALBUM") = int(tavro::GainMode::Album);
    m.attr("GAIN_NONE") = int(tavro::GainMode::None);
    m.attr("CHANNELS_STORED") = int(tavro::ChannelMode::AsStored);
    m.attr("CHANNELS_MONO") = int(tavro::ChannelMode::Mono);
    m.attr("CHANNELS_STEREO") = int(tavro::ChannelMode::Stereo);
    m.attr("MIN_RATE") = tavro::kMinRate;
    m.attr("MAX_RATE") = tavro::kMaxRate;
    m.attr("READABLE_CONTAINERS") = tavro::readableContainers();
    m.def("display_url", &tavro::displayUrl, "url"_a);
    // Why split reads prove seams by byte equality alone (the masked
    // comparison unavailable), or None.
    m.def("seam_proof_problem", []() -> nb::object {
        const std::string& p = tavro::opusLayoutProblem();
        return p.empty() ? nb::none() : nb::object(nb::str(p.c_str()));
    });
    m.def("max_frames_in_bytes", &tavro::maxFramesInBytes, "size"_a, "rate"_a);
    m.def(
        "check_sample_rate",
        [](nb::int_ rate, const std::string& shown) { tavro::checkRate(tavro_core::rateValue(rate), shown); },
        "rate"_a, "shown"_a);

    nb::class_<tavro::ReaderOptions>(m, "ReaderOptions")
        .def(
            "__init__",
            [](tavro::ReaderOptions* o, int32_t rate, int gain, int channels, int32_t stream, int32_t track,
               bool whole, bool facts) {
                new (o) tavro::ReaderOptions{rate,   tavro::gainModeFromInt(gain), tavro::channelModeFromInt(channels),
                                             stream, track, whole, facts};
            },
            "rate"_a = tavro::kOpusRate, "gain"_a = int(tavro::GainMode::Header),
            "channels"_a = int(tavro::ChannelMode::AsStored), "stream"_a = 0, "track"_a = -1, "whole"_a = false,
            "facts"_a = false)
        .def_rw("whole", &tavro::ReaderOptions::whole)
        .def_rw("facts", &tavro::ReaderOptions::facts)
        .def_rw("stream", &tavro::ReaderOptions::stream)
        .def_rw("rate", &tavro::ReaderOptions::rate)
        .def_rw("track", &tavro::ReaderOptions::track)
        .def_prop_rw(
            "gain", [](const tavro::ReaderOptions& o) { return int(o.gain); },
            [](tavro::ReaderOptions& o, int v) { o.gain = tavro::gainModeFromInt(v); })
        .def_prop_rw(
            "channels", [](const tavro::ReaderOptions& o) { return int(o.channels); },
            [](tavro::ReaderOptions& o, int v) { o.channels = tavro::channelModeFromInt(v); });

    tavro_core::bindHttp(m);
    tavro_core::bindEncoder(m);
    tavro_core::bindPackets(m);

    nb::class_<Decoder>(m, "Decoder")
        .def_static("open", &Decoder::open, "kind"_a, "target"_a, "display"_a, "options"_a,
                    "http"_a = tavro::HttpOptions(), "seekable"_a = false)
        .def_prop_ro("channels", &Decoder::channels)
        .def_prop_ro("rate", &Decoder::rate)
        .def_prop_ro("frames", &Decoder::frames)
        .def_prop_ro("seekable", &Decoder::seekable)
        .def_prop_ro("closed", &Decoder::closed)
        .def("position", &Decoder::position)
        .def("seek", &Decoder::seek, "frame"_a, "mode"_a)
        .def("read", &Decoder::read, "count"_a, "int16"_a, "planar"_a)
        .def("read_range", &Decoder::readRange, "start"_a, "stop"_a, "mode"_a, "int16"_a, "planar"_a,
             "progress"_a = nb::none())
        .def("read_into", &Decoder::readInto, "out"_a, "offset"_a, "count"_a, "planar"_a)
        .def("info", &Decoder::info)
        .def("loudness", &Decoder::loudness)
        .def("close", &Decoder::close)
        .def("keep_checkpoints", &Decoder::keepCheckpoints, "on"_a)
        .def("read_split", &Decoder::readSplit, "threads"_a, "count"_a, "int16"_a, "planar"_a, "stop"_a,
             "options"_a)
        .def("read_split_into", &Decoder::readSplitInto, "threads"_a, "out"_a, "count"_a, "planar"_a, "stop"_a,
             "options"_a)
        .def("seams", &Decoder::seams)
        .def("set_policy", &Decoder::setPolicy, "loose"_a, "loose_check"_a, "tolerance"_a, "first"_a, "second"_a,
             "window"_a);
}
