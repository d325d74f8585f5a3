// tavro: decode Opus (in Ogg, WebM, Matroska and every container of the
// registry) into memory, and encode it.
//
// Header-only C++17 core over opusfile and libopusurl (48 kHz), and libogg,
// libopus and libsoxr (other output rates). It knows nothing of
// Python: the extensions turn its results and exceptions into Python objects.
// Start at read/open_reader.hpp. The folders follow the spine, and every
// include points down it: source/ gives bytes, container/ turns them into one
// track of timed packets, decode/ turns packets into frames, read/ is the
// Reader the bindings hold; write/ is the way back. One header per concern:
//
// The shared vocabulary, at the root:
//   limits.hpp          what the Opus format bounds (packet length, frames per byte,
//                       the mode of a TOC byte)
//   timing.hpp          the frames a link gives at a rate: the readers' rule,
//                       which the writer (write/encode.hpp) inverts
//   text.hpp            text from a stream as valid UTF-8 (validUtf8)
//   errors.hpp          the sentence for each opusfile error code
//   failures.hpp        the exceptions of the stream readers
//   stream_facts.hpp    logical streams, pictures, channel layouts, the
//                       containers tavro reads, and why rejected bytes are
//                       not Ogg Opus
//   reader.hpp          the Reader interface, gain and channel modes, stream
//                       facts, damage records, the mono mean, int16 conversion
// source/: bytes
//   source.hpp          checks on source names, and their form in messages
//   sources.hpp         byte sources in opusfile's callback form (fd, memory,
//                       callbacks), spooling an unseekable one
//   head_record.hpp     a source's first bytes kept, for what a reader says
//   http_errors.hpp     what went wrong with an HTTP(S) source
//   http_source.hpp     an HTTP(S) URL as a byte source over a transport
//   http_curl.hpp       the libcurl transport (not pulled in: it needs libcurl)
//   push_source.hpp     bytes fed by another thread, the reader's reads waiting
//                       for them (PushChannel, PushSource)
// container/: the demuxers
//   track.hpp           the seam: a track of timed packets (TrackDemuxer), the
//                       trouble a demuxer reports, marks, layout, facts, the
//                       registry's row
//   registry.hpp        the registry of containers: first bytes sniffed once,
//                       each row's recogniser, then its open
//   ogg.hpp             the libogg demuxer, timing packets as opusfile does
//   ogg_select.hpp      one Opus stream of a multiplexed Ogg file, as a source
//   webm.hpp            the EBML demuxer of WebM and Matroska
//   byte_input.hpp      random access over a source's callbacks (pipes kept
//                       in memory as needed), a bounded cursor over bytes
//   sample_table.hpp    a track indexed by a table of packets: handing them
//                       out, length, seeks and marks, for CAF and MP4
//   caf.hpp             the CAF demuxer (description, cookie, packet table)
//   mp4.hpp             the MP4 demuxer (dOps, edit list, sample tables,
//                       fragments)
// decode/: packets into frames
//   plain_decoder.hpp   a plain OpusDecoder under opusfile for one-stream links
//   checkpoint.hpp      checkpoints of a true decode, for exact seeks
//   native_rate.hpp     the one decoder after the seam: 8, 12, 16, 24 and
//                       48 kHz with libopus, for every container
//   exact_seek.hpp      exact seeks at 48 kHz beside opusfile
//   resample.hpp        other rates through libsoxr
//   packet_decoder.hpp  Opus packets without a container, one libopus call each
// read/: the readers
//   open_reader.hpp     openReader, the one entry: options, the path for a
//                       rate, seek modes, ranges, reservations
//   reader_base.hpp     what the readers share: messages, mixed links, seeks
//   handle.hpp          the owner of an opusfile handle
//   opus_reader.hpp     OpusReader, the Reader over opusfile
//   track_reader.hpp    TrackReader, the Reader over the seam for every
//                       container (Ogg at other rates and unseekable)
//   crop.hpp            pre-roll before a crop, and the exact check
//   output.hpp          reading frames into final arrays (layouts, dtypes)
//   split.hpp           one stretch of a stream decoded on several threads
//   push_reader.hpp     a stream decoded as its bytes are fed: openReader over
//                       a PushSource on a thread of its own (PushReader)
// write/: the way back
//   encode.hpp          the Ogg Opus writer over libopusenc, and its libopus
//                       part (FrameEncoder); its packets to a muxer for the
//                       other containers
//   mux.hpp             the container's choice; WebM/Matroska and CAF muxers
//   picture.hpp         pictures as METADATA_BLOCK_PICTURE comments
//   packet_encoder.hpp  frames into Opus packets without a container
// The contract module's whole-stream path (record, decode, open) lives with
// that module, in native/_tavro_native/whole_file.
#ifndef TAVRO_TAVRO_HPP
#define TAVRO_TAVRO_HPP

#include "tavro/container/registry.hpp"
#include "tavro/container/track.hpp"
#include "tavro/read/crop.hpp"
#include "tavro/errors.hpp"
#include "tavro/failures.hpp"
#include "tavro/read/handle.hpp"
#include "tavro/limits.hpp"
#include "tavro/timing.hpp"
#include "tavro/read/open_reader.hpp"
#include "tavro/read/output.hpp"
#include "tavro/read/track_reader.hpp"
#include "tavro/reader.hpp"
#include "tavro/source/source.hpp"
#include "tavro/source/sources.hpp"
#include "tavro/read/opus_reader.hpp"
#include "tavro/source/http_source.hpp"
#include "tavro/read/split.hpp"
#include "tavro/read/push_reader.hpp"

#endif  // TAVRO_TAVRO_HPP
