"""The package's Decoder and Encoder against libopus called directly
(through ctypes, the libopus the extension links): the options as the
package maps them, and the arrays as it hands them over. Skipped where the
extension does not link a libopus of the system (a wheel's own build)."""

import ctypes
import ctypes.util
import sys

import numpy as np
import pytest

import tavro
from tavro_testsupport import FIXTURE_TOOL_DIR, pinned_opus

if str(FIXTURE_TOOL_DIR) not in sys.path:
    sys.path.insert(0, str(FIXTURE_TOOL_DIR))

import oggpage  # noqa: E402

APPLICATIONS = {"voip": 2048, "audio": 2049, "lowdelay": 2051}
SET_BITRATE, SET_VBR, SET_COMPLEXITY, SET_INBAND_FEC = 4002, 4006, 4010, 4012
SET_PACKET_LOSS_PERC, SET_DTX, SET_VBR_CONSTRAINT = 4014, 4016, 4020
AUTO = -1000


def _linked_libopus():
    """The libopus the extension links, to call through ctypes: the system's
    when the extension loads it, else the pinned build's own code as a shared
    object (tools/dev.py opus --libopus-so) when its version is the one
    the extension reports; None otherwise (a wheel's own build)."""
    import tavro._core as core

    with open("/proc/self/maps") as maps:
        system = any("libopus.so" in line for line in maps)
    del core
    if system:
        name = ctypes.util.find_library("opus")
        if name is None:
            return None
    else:
        done = pinned_opus("--libopus-so")
        if done.returncode != 0:
            return None
        name = done.stdout.strip()
    lib = ctypes.CDLL(name)
    lib.opus_get_version_string.restype = ctypes.c_char_p
    vendor = tavro.info(tavro.write(None, np.zeros((1, 960), np.float32), 48000)).vendor
    if lib.opus_get_version_string().decode() != vendor.split(",")[0].strip():
        return None
    lib.opus_encoder_create.restype = ctypes.c_void_p
    lib.opus_decoder_create.restype = ctypes.c_void_p
    lib.opus_encode_float.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int32]
    lib.opus_decode_float.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32, ctypes.c_void_p,
                                      ctypes.c_int, ctypes.c_int]
    lib.opus_encoder_destroy.argtypes = [ctypes.c_void_p]
    lib.opus_decoder_destroy.argtypes = [ctypes.c_void_p]
    return lib


LIBOPUS = _linked_libopus()
pytestmark = pytest.mark.skipif(LIBOPUS is None, reason="no libopus of the extension's own release to call (a wheel's own build)")


def libopus_packets(x, rate, application, bitrate, complexity, frame_duration, fec, packet_loss, dtx, vbr):
    """opus_encode_float frame by frame, the input padded with silence as
    flush pads it, every setting given by its ctl (the frame duration by the
    frame size alone)."""
    channels = x.shape[0]
    err = ctypes.c_int()
    enc = ctypes.c_void_p(LIBOPUS.opus_encoder_create(rate, channels, APPLICATIONS[application], ctypes.byref(err)))
    assert err.value == 0
    for request, value in [(SET_BITRATE, AUTO if bitrate is None else bitrate), (SET_VBR, int(vbr != "off")),
                           (SET_VBR_CONSTRAINT, int(vbr == "constrained")), (SET_COMPLEXITY, complexity),
                           (SET_INBAND_FEC, int(fec)), (SET_PACKET_LOSS_PERC, packet_loss), (SET_DTX, int(dtx))]:
        assert LIBOPUS.opus_encoder_ctl(enc, request, ctypes.c_int(value)) == 0
    size = int(rate * frame_duration / 1000)
    lookahead = rate // 400 + rate // 250 if application != "lowdelay" else rate // 400
    count = -(-(x.shape[1] + lookahead) // size)
    pcm = np.zeros((count * size, channels), np.float32)
    pcm[:x.shape[1]] = x.T
    out = ctypes.create_string_buffer(4000)
    packets = []
    for i in range(count):
        n = LIBOPUS.opus_encode_float(enc, pcm[i * size:].ctypes.data, size, out, 4000)
        assert n > 0
        packets.append(out.raw[:n])
    LIBOPUS.opus_encoder_destroy(enc)
    return packets


@pytest.mark.parametrize("rate,channels,settings", [
    (48000, 2, dict()),
    (48000, 1, dict(application="voip", bitrate=20000, fec=True, packet_loss=15, dtx=True)),
    (16000, 1, dict(application="voip", complexity=3, frame_duration=40, vbr="off")),
    (24000, 2, dict(application="lowdelay", bitrate=64000, frame_duration=10, vbr="on")),
    (8000, 1, dict(bitrate=12000, frame_duration=60, fec=True, packet_loss=30)),
])
def test_encoder_packets_are_opus_encode_float(rate, channels, settings):
    t = np.arange(rate * 2) / rate
    x = np.stack([0.3 * np.sin(2 * np.pi * (200 + 150 * c) * t) * (t % 1 < 0.7) for c in range(channels)])
    x = x.astype(np.float32)
    enc = tavro.Encoder(rate, channels, **settings)
    got = enc.encode(x[:, :1001]) + enc.encode(x[:, 1001:]) + enc.flush()
    full = dict(application="audio", bitrate=None, complexity=10, frame_duration=20, fec=False, packet_loss=0,
                dtx=False, vbr="constrained")
    full.update(settings)
    assert got == libopus_packets(x, rate, **full)


@pytest.mark.parametrize("name", ["stereo_48000.opus", "silk_tone_20s.opus"])
@pytest.mark.parametrize("rate,channels", [(48000, 1), (12000, 2)])
def test_decoder_frames_are_opus_decode_float(streams, name, rate, channels):
    """Packets, a loss and an FEC call: each the same libopus call."""
    packets = [p for p, _ in oggpage.parse_packets(oggpage.parse_pages(streams.bytes(name)))][2:]
    err = ctypes.c_int()
    ref = ctypes.c_void_p(LIBOPUS.opus_decoder_create(rate, channels, ctypes.byref(err)))
    dec = tavro.Decoder(rate, channels)
    pcm = np.zeros((5760, channels), np.float32)
    for i, p in enumerate(packets[:60]):
        if i % 9 == 4:  # lost
            calls = [(dec.decode(None, frames=rate // 50), None, rate // 50, 0)]
        elif i % 9 == 7:  # an FEC call on this one, then this one
            calls = [(dec.decode(p, fec=True), p, rate // 50, 1), (dec.decode(p), p, 5760, 0)]
        else:
            calls = [(dec.decode(p), p, 5760, 0)]
        for got, packet, size, fec in calls:
            n = LIBOPUS.opus_decode_float(ref, packet, 0 if packet is None else len(packet), pcm.ctypes.data, size,
                                          fec)
            assert n > 0
            assert got.tobytes() == np.ascontiguousarray(pcm[:n].T).tobytes()
    LIBOPUS.opus_decoder_destroy(ref)
