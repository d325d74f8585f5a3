// The registry of containers: every container the readers take is one row
// here (its recogniser and its open, container/track.hpp's ContainerRow)
// over its demuxer file. openReader (read/open_reader.hpp) reads a source's
// first bytes once (sniffSource), hands them to each row's recogniser in
// order, by content and never by name, and opens the first row that
// recognises them. Ogg comes last and takes whatever no other row
// recognises, as opusfile looks for a page past leading bytes (and says what
// the bytes are when they are no Ogg: whyNotOggOpus).
//
// Adding a container: its demuxer under container/ (a TrackDemuxer), its
// recogniser and open below, and its row in kContainers before Ogg's.
#ifndef TAVRO_CONTAINER_REGISTRY_HPP
#define TAVRO_CONTAINER_REGISTRY_HPP

#include <opusfile.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavro/container/caf.hpp"
#include "tavro/container/mp4.hpp"
#include "tavro/container/ogg.hpp"
#include "tavro/container/ogg_select.hpp"
#include "tavro/container/track.hpp"
#include "tavro/container/webm.hpp"
#include "tavro/errors.hpp"
#include "tavro/failures.hpp"
#include "tavro/source/sources.hpp"

namespace tavro {

// Throws FormatError "Could not open <display>: stream= picks among the Opus
// streams of an Ogg file; this is <container>, whose tracks track= picks"
// for a stream= above 0 outside Ogg; nothing otherwise.
inline void refuseStreamChoice(const TrackRequest& request, const std::string& container) {
    if (request.stream > 0) {
        const std::string why = "stream= picks among the Opus streams of an Ogg file; this is " + container +
                                ", whose tracks track= picks";
        throw FormatError("Could not open " + request.display + ": " + why, why);
    }
}

// --- WebM and Matroska (container/webm.hpp) -----------------------------------

// An EBML header's ID at byte 0. Throws nothing.
inline bool recogniseEbml(const SniffedBytes& sniffed) noexcept { return looksLikeEbml(sniffed.data, sniffed.size); }

// Throws FormatError "Could not open <display> as WebM: <why>" ("as
// Matroska" by the document type) for a stream that is not Opus in WebM or
// Matroska or has no audio track request.track; FormatError "Could not open
// <display>: stream= picks among the Opus streams of an Ogg file; this is
// webm, whose tracks track= picks" for a stream above 0; returns null with
// *code OP_EREAD (or OP_EFAULT) when the source failed.
inline std::unique_ptr<TrackDemuxer> openEbml(const OpusFileCallbacks* cb, void* stream, const SniffedBytes& sniffed,
                                              const TrackRequest& request, int* code) {
    auto d = std::make_unique<WebmDemuxer>(cb, stream);
    const int ret = d->open(request.track, &sniffed);
    const std::string& doc = d->docType();
    const std::string name = doc == "webm" ? "WebM" : doc == "matroska" ? "Matroska" : "WebM or Matroska";
    if (ret == OP_ENOTFORMAT || ret == OP_EBADHEADER) {
        throw FormatError("Could not open " + request.display + " as " + name + ": " + d->problem(),
                          "not readable as " + name + ": " + d->problem());
    }
    if (ret < 0) {
        *code = ret;
        return nullptr;
    }
    refuseStreamChoice(request, d->facts().container);
    return d;
}

// --- CAF (container/caf.hpp) and MP4 (container/mp4.hpp) ------------------------

// Throws FormatError "Could not open <display> as CAF: <why>" (CafDemuxer::open)
// or as refuseStreamChoice does; returns null with *code OP_EREAD, OP_EFAULT
// (the source failed) or opus_head_parse's code for a bad magic cookie.
inline std::unique_ptr<TrackDemuxer> openCaf(const OpusFileCallbacks* cb, void* stream, const SniffedBytes& sniffed,
                                             const TrackRequest& request, int* code) {
    auto d = std::make_unique<CafDemuxer>(cb, stream, sniffed);
    *code = d->open(request);
    if (*code < 0) {
        return nullptr;
    }
    refuseStreamChoice(request, "caf");
    return d;
}

// Throws FormatError "Could not open <display> as MP4: <why>" (Mp4Demuxer::open)
// or as refuseStreamChoice does; returns null with *code OP_EREAD, OP_EFAULT
// or opus_head_parse's code for a bad dOps.
inline std::unique_ptr<TrackDemuxer> openMp4(const OpusFileCallbacks* cb, void* stream, const SniffedBytes& sniffed,
                                             const TrackRequest& request, int* code) {
    auto d = std::make_unique<Mp4Demuxer>(cb, stream, sniffed);
    *code = d->open(request);
    if (*code < 0) {
        return nullptr;
    }
    refuseStreamChoice(request, "mp4");
    return d;
}

// --- Ogg (container/ogg.hpp) ----------------------------------------------------

// Any bytes: Ogg is the last row. Throws nothing.
inline bool recogniseOgg(const SniffedBytes& sniffed) noexcept {
    (void)sniffed;
    return true;
}

// checkOggRequest: throws FormatError "Could not open <display> as Ogg Opus:
// it has no audio track <n> (1 audio track)" for a track above 0.
// openOgg: throws as checkOggRequest; returns null with *code
// set to OggOpusDemuxer::openTrack's code (opusfile's open codes) when the
// stream is rejected, for ReaderBase::openFailed to word. (stream= was
// applied before: selectOggStream.)
inline void checkOggRequest(const TrackRequest& request) {
    if (request.track > 0) {
        const std::string why = "it has no audio track " + std::to_string(request.track) + " (1 audio track)";
        throw FormatError("Could not open " + request.display + " as Ogg Opus: " + why, "not Ogg Opus: " + why);
    }
}

inline std::unique_ptr<TrackDemuxer> openOgg(const OpusFileCallbacks* cb, void* stream, const SniffedBytes& sniffed,
                                             const TrackRequest& request, int* code) {
    checkOggRequest(request);
    auto d = std::make_unique<OggOpusDemuxer>(cb, stream);
    d->readInOrder(request.readsInOrder);
    const int ret = d->openTrack(&sniffed);
    if (ret < 0) {
        *code = ret;
        return nullptr;
    }
    return d;
}

// stream= of an Ogg source: the source that shows the chosen Opus stream
// alone (SelectedStreamSource), sniffed read again from memory; source as it
// is for stream 0. Throws what SelectedStreamSource throws.
inline std::unique_ptr<Source> selectOggStream(std::unique_ptr<Source> source, const SniffedBytes& sniffed,
                                               const TrackRequest& request) {
    if (request.stream <= 0) {
        return source;
    }
    return std::make_unique<SelectedStreamSource>(std::move(source), request.stream, request.display, &sniffed);
}

// --- the rows ---------------------------------------------------------------------

// The rows, in the order their recognisers are asked; Ogg's last.
inline const std::vector<ContainerRow>& containerRows() {
    static const std::vector<ContainerRow> rows = {
        ContainerRow{"webm", &recogniseEbml, &openEbml, nullptr},
        ContainerRow{"caf", &caf::recognise, &openCaf, nullptr},
        ContainerRow{"mp4", &mp4::recognise, &openMp4, nullptr},
        ContainerRow{"ogg", &recogniseOgg, &openOgg, &selectOggStream},
    };
    return rows;
}

// The first row that recognises sniffed (Ogg's when none other does).
// Throws nothing.
inline const ContainerRow& containerFor(const SniffedBytes& sniffed) noexcept {
    const std::vector<ContainerRow>& rows = containerRows();
    for (const ContainerRow& row : rows) {
        if (row.recognise(sniffed)) {
            return row;
        }
    }
    return rows.back();
}

// A source's first bytes, read once for the recognisers.
struct Sniffed {
    std::vector<unsigned char> bytes;
    bool whole = false;  // the source ended within them
    SniffedBytes view() const noexcept { return SniffedBytes{bytes.data(), bytes.size(), whole}; }
};

// As much as opusfile's first read asks for (OP_READ_SIZE): the source sees
// the same first request whichever row opens it.
constexpr std::size_t kSniffBytes = 2048;
// The bytes a recogniser needs at least (CAF's file header, an MP4 first
// box's size and type): a source that gives fewer in one read is read on.
constexpr std::size_t kRecogniseBytes = 8;

// Reads up to kSniffBytes from source's current position (its start),
// leaving the source standing after them. Throws sourceFailure's SourceError
// (sources.hpp) when the source failed, std::bad_alloc.
inline Sniffed sniffSource(Source& source, const std::string& display) {
    const OpusFileCallbacks* cb = source.callbacks();
    Sniffed s;
    s.bytes.resize(kSniffBytes);
    std::size_t got = 0;
    while (got < kRecogniseBytes) {
        const int r = (*cb->read)(source.stream(), s.bytes.data() + got, static_cast<int>(s.bytes.size() - got));
        if (r < 0) {
            throw sourceFailure(display, OP_EREAD, source.failure());
        }
        if (r == 0) {
            s.whole = true;
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    s.bytes.resize(got);
    return s;
}

}  // namespace tavro

#endif  // TAVRO_CONTAINER_REGISTRY_HPP
