// TrackReader: the one Reader over the seam for every container (Ogg at
// rates other than opusfile's 48 kHz and unseekable Ogg, WebM, Matroska and
// every container of the registry at every rate): a container's demuxer
// (container/registry.hpp) under the one decoder (native_rate.hpp,
// resample.hpp).
#ifndef TAVRO_READ_TRACK_READER_HPP
#define TAVRO_READ_TRACK_READER_HPP

#include <opusfile.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "tavro/container/registry.hpp"
#include "tavro/container/track.hpp"
#include "tavro/reader.hpp"
#include "tavro/read/reader_base.hpp"
#include "tavro/decode/resample.hpp"
#include "tavro/source/sources.hpp"

namespace tavro {

class TrackReader final : public ReaderBase {
public:
    // Opens source (taking it over), standing after sniffed (its first
    // bytes, as openReader read them), as the container of row with
    // request's stream= and track=, for output at rate frames per second (1
    // to 384000, unchecked here: see openReader in open_reader.hpp): 8000,
    // 12000, 16000, 24000 or 48000 straight from libopus, any other rate
    // through libsoxr. display as for ReaderBase (request.display is the
    // same).
    //
    // Throws what row.open throws (FormatError with the container's words);
    // FormatError "Could not open <display> as Ogg Opus: <sentence>" (or what
    // whyNotOggOpus says) for the open codes the row gives back and the
    // decoder's (ReaderBase::openFailed); SourceError "Could not read
    // <display>: <sentence>" when the source failed; std::bad_alloc.
    TrackReader(std::unique_ptr<Source> source, std::string display, const ContainerRow& row,
                const SniffedBytes& sniffed, const TrackRequest& request, int32_t rate, GainMode gain,
                ChannelMode channels)
        : ReaderBase(std::move(source), std::move(display), sniffed), row_(&row), request_(request), gain_(gain) {
        int err = 0;
        std::unique_ptr<TrackDemuxer> demux = row.open(callbacks(), stream(), sniffed, request, &err);
        if (!demux) {
            openFailed(err != 0 ? err : OP_EFAULT);
        }
        dec_ = std::make_unique<RateDecoder>(std::move(demux), rate, gain, channels);
        err = dec_->open();
        bool mixed = false;
        if (err == OP_EIMPL && channels == ChannelMode::AsStored) {
            // Links of other channel counts fail every read and seek, as
            // OpusReader does, and the facts stay available.
            const auto& links = dec_->native().links();
            for (std::size_t li = 1; li < links.size() && !mixed; ++li) {
                if (links[li].channels != links[0].channels) {
                    setMixedLink(static_cast<int>(li), links[li].channels);
                    mixed = true;
                }
            }
        }
        if (err < 0 && !mixed) {
            openFailed(err);
        }
        mode_ = channels;
        fillInfo();
        noteCutEnd(dec_->native().cutEnd(), dec_->native().demuxer().cutEndWords());
    }

    ~TrackReader() override { dec_.reset(); }  // before the source it reads

    int channels() const noexcept override { return dec_->channels(); }
    int32_t rate() const noexcept override { return dec_->rate(); }
    int64_t frames() const noexcept override { return dec_->frames(); }
    bool seekable() const noexcept override { return dec_->seekable(); }
    int64_t position() const noexcept override { return lastSeekFailed() ? -1 : dec_->position(); }
    uint64_t hiddenStatePackets() const noexcept override { return dec_->native().hiddenStatePackets(); }

    // Throws as the constructor does; std::logic_error when !canReopen().
    std::unique_ptr<Reader> reopen() const override {
        std::unique_ptr<Source> again = reopenSource();
        if (!again) {
            return Reader::reopen();
        }
        // The new source stands at its start: nothing sniffed.
        return std::make_unique<TrackReader>(std::move(again), display(), *row_, SniffedBytes{}, request_,
                                             dec_->rate(), gain_, mode_);
    }

    // At the native rates only (RateDecoder::watchState).
    void watchState(StateWatch* watch) override { dec_->watchState(watch); }

    // Resampled output has no link starts: the resampler's state runs on
    // across links, so only the stream's start matches a whole decode.
    int64_t linkStart(int64_t frame) const override {
        if (dec_->resampling()) {
            return 0;
        }
        const auto& links = dec_->native().links();
        int64_t start = 0;
        for (const RateLink& l : links) {
            const int64_t at = outFrame(l.firstFrame);
            if (at > frame) {
                break;
            }
            start = at;
        }
        return start;
    }

private:
    // Throws as OpusReader's seek does.
    void seekStream(int64_t frame) override {
        const int ret = dec_->seek(frame);
        if (ret < 0) {
            seekFailed(ret, frame);
        }
    }

    // Exact placement from the link's start or a checkpoint at a native rate,
    // from the stream's start when resampling (RateDecoder::seekExact).
    // Throws as seekStream does.
    void seekExactStream(int64_t frame) override {
        const int ret = dec_->seekExact(frame);
        if (ret < 0) {
            seekFailed(ret, frame);
        }
    }

    void keepCheckpoints(bool on) noexcept override { dec_->keepCheckpoints(on); }
    std::vector<Damage> takeStreamDamage() noexcept override { return dec_->takeDamage(); }
    std::size_t checkpointCount() const noexcept override { return dec_->checkpointCount(); }

    // Throws as OpusReader's read does; a packet libopus refuses is a
    // DecodeError there too (opusfile's op_read_float stops at it).
    int64_t readStream(float* out, int64_t maxFrames) override {
        int64_t done = 0;
        while (done < maxFrames) {
            const int want = static_cast<int>(std::min<int64_t>(maxFrames - done, 1 << 20));
            const int got = dec_->read(out + done * channels(), want);
            if (got == OP_HOLE) {
                continue;
            }
            if (got == OP_EIMPL && mode_ == ChannelMode::AsStored) {
                throw mixedLinks(dec_->native().link(), dec_->native().demuxer().head().channel_count);
            }
            if (got < 0) {
                // Where decoding stopped, not what the resampler let out so far.
                fail(got, outFrame(dec_->native().position()));
            }
            if (got == 0) {
                break;
            }
            done += got;
        }
        return done;
    }

    // A frame at the decoding rate as a frame at the output rate.
    int64_t outFrame(int64_t decoded) const noexcept {
        return resampledFrames(decoded, dec_->decodeRate(), dec_->rate());
    }

    void fillInfo() {
        const NativeRateDecoder& n = dec_->native();
        const TrackDemuxer& d = n.demuxer();
        StreamInfo& i = info_;
        i.frames = frames();
        i.setHead(d.head());
        if (seekable()) {
            i.links = static_cast<int32_t>(n.links().size());
            i.bitrate = n.bitrate();
            i.size = n.size();
        }
        i.setTags(d.tags());
        TrackFacts track = d.facts();
        i.container = track.container;
        i.setTrack(track.trackName, track.trackLanguage);
        // Every link's headers at the output rate's frames, from the layout.
        const std::vector<LinkInfo>& facts = n.linkFacts();
        const auto& links = n.links();
        for (std::size_t li = 0; li < facts.size() && li < links.size(); ++li) {
            LinkInfo l = facts[li];
            l.firstFrame = outFrame(links[li].firstFrame);
            const int64_t end = li + 1 < links.size() ? outFrame(links[li + 1].firstFrame) : frames();
            l.frames = end - l.firstFrame;
            i.linkInfo.push_back(std::move(l));
        }
        if (i.linkInfo.empty()) {
            LinkInfo first;
            static_cast<HeaderInfo&>(first) = i;
            i.linkInfo.push_back(std::move(first));
        }
        // Logical streams are Ogg's: its demuxer leaves them to the record
        // of the first bytes.
        i.streams = track.container == "ogg" && track.streams.empty() ? firstLinkStreams() : track.streams;
        i.startGranule = track.startPosition;
    }

    std::unique_ptr<RateDecoder> dec_;  // freed before the source it reads
    const ContainerRow* row_;           // of the registry: static
    TrackRequest request_;
    GainMode gain_;
    ChannelMode mode_ = ChannelMode::AsStored;
};

}  // namespace tavro

#endif  // TAVRO_READ_TRACK_READER_HPP
