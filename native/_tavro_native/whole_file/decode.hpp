// The whole-stream decode loop over an opened opusfile handle (the contract
// module's path).
#ifndef TAVRO_DECODE_HPP
#define TAVRO_DECODE_HPP

#include <opusfile.h>

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <limits>
#include <new>
#include <stdexcept>

#include "tavro/limits.hpp"
#include "whole_file/record.hpp"

namespace tavro {

// Floats offered to each read: the longest packet of one channel.
constexpr int buffSize = kMaxPacketFrames;

namespace detail {

// Gives back a reservation far beyond what was delivered (a stream that
// announced more samples than it holds) before the samples are handed on.
// Shrinking copies every float, so it is done only when the excess is worth a
// copy: more than an eighth of what was delivered, and more than 64 Ki floats,
// so that the spare room of the last read (buffSize floats) and a slightly
// optimistic announcement never cost one.
inline void releaseSlack(SampleVector& samples) {
    const std::size_t size = samples.size();
    if (samples.capacity() - size > size / 8 + 65536) {
        samples.shrink_to_fit();
    }
}

}  // namespace detail

// Decodes the whole stream of an opened handle into info.
//
// of:   an opened source at its start; borrowed, the caller frees it.
// info: a record in its default state; filled with the header fields, the
//       vendor, duration, sizeInBytes and every sample to the end of stream.
//
// Returns 0 on success, or a negative opusfile code:
//   OP_EINVAL  the length of the whole stream is unknown (an unseekable or
//              partly opened source); nothing is read and info is untouched.
//   OP_EIMPL   a read came from a link whose channel count differs from the
//              one decoding started with (the samples could not be
//              interleaved as one array).
//   any other negative code a read returned, except OP_HOLE: a hole costs
//              one line on standard error and decoding goes on.
// After a negative result the contents of info are of no use.
//
// The buffer is reserved once from the announced length (no more than the
// compressed size could hold) and not touched beforehand. When that length
// cannot be had (allocation failure, or a float count too large to compute)
// or the stream delivers more than it announced, the buffer grows as samples
// arrive instead, so none is lost.
// Throws std::bad_alloc (or std::length_error) only when the real samples do
// not fit in memory.
inline int32_t decodeStream(OggOpusFile* of, OpusAudio& info) {
    const int64_t n_samples = op_pcm_total(of, -1);
    if (n_samples == OP_EINVAL) {
        return OP_EINVAL;
    }

    if (const OpusHead* oh = op_head(of, -1)) {
        info.inputSampleRate = oh->input_sample_rate;
        info.preSkip = oh->pre_skip;
        info.channelCount = oh->channel_count;
        info.streamCount = oh->stream_count;
        info.outputGain = oh->output_gain;
        info.mappingFamily = oh->mapping_family;
    }
    if (const OpusTags* tags = op_tags(of, -1)) {
        if (tags->vendor != nullptr) {
            info.vendor = tags->vendor;
        }
    }
    info.duration = static_cast<float>(n_samples / 48000);
    const int64_t raw_total = op_raw_total(of, -1);
    // The record's size is 32 bits wide, as callers have always received it:
    // a stream of 4 GiB or more reports its size modulo 2^32.
    info.sizeInBytes = static_cast<uint32_t>(raw_total);

    // A length announced beyond what the bytes could hold
    // (kMaxFramesPerByte) is not there, and is not reserved.
    int64_t reserved_samples = n_samples;
    if (raw_total >= 0 && raw_total <= std::numeric_limits<int64_t>::max() / kMaxFramesPerByte &&
        reserved_samples > raw_total * kMaxFramesPerByte) {
        reserved_samples = raw_total * kMaxFramesPerByte;
    }

    SampleVector& samples = info.samples;
    const int64_t channels = info.channelCount;
    const std::size_t max_floats = samples.max_size() - buffSize;
    if (reserved_samples > 0 && channels > 0 &&
        static_cast<uint64_t>(reserved_samples) <= max_floats / static_cast<uint64_t>(channels)) {
        // The extra buffSize lets the read that finds the end of the stream
        // be offered room without growing the buffer.
        try {
            samples.reserve(static_cast<std::size_t>(reserved_samples) * static_cast<std::size_t>(channels) +
                            buffSize);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }

    std::size_t offset = 0;
    for (;;) {
        // Every read is offered buffSize floats: a read offered no room
        // would return 0 and look like the end of the stream.
        samples.resize(offset + buffSize);
        int li = -1;
        const int ret = op_read_float(of, samples.data() + offset, buffSize, &li);
        if (ret == OP_HOLE) {
            std::cerr << "Hole detected. Corrupt file segment?" << std::endl;
            continue;
        }
        if (ret < 0) {
            samples.resize(offset);
            return ret;
        }
        if (ret == 0) {
            break;
        }
        if (op_channel_count(of, li) != info.channelCount) {
            samples.resize(offset);
            return OP_EIMPL;
        }
        offset += static_cast<std::size_t>(ret) * static_cast<std::size_t>(channels);
    }
    samples.resize(offset);
    detail::releaseSlack(samples);
    return 0;
}

}  // namespace tavro

#endif  // TAVRO_DECODE_HPP
