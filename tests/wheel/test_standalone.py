"""The wheel on its own: no system codec library in reach, the same results
as the source build, and no clash with another libopus in the process."""
import ctypes
import errno
import importlib.util
import socket

import numpy as np
import pytest
from tavro_testsupport.child import run_python

import _tavro_native
import tavro
import tavro._core


def test_system_library_is_hidden(masked_library):
    # Without this the rest would pass just as well on a machine where the
    # wheel still leans on a system library.
    with pytest.raises(OSError):
        ctypes.CDLL(masked_library)


@pytest.mark.parametrize("symbol", ["opus_decode_float", "op_open_file", "op_open_url", "ogg_sync_pageout",
                                    "SSL_CTX_new", "soxr_create"])
def test_bundled_symbols_stay_inside(symbol):
    # An exported copy would be bound to a same-named symbol loaded earlier
    # with RTLD_GLOBAL, and a library loaded later could bind to ours.
    extension = ctypes.CDLL(_tavro_native.__file__)
    with pytest.raises(AttributeError):
        getattr(extension, symbol)


@pytest.mark.parametrize("symbol", ["ope_encoder_create_callbacks", "opus_encode_float", "opus_decode_float",
                                    "ogg_page_checksum_set", "soxr_create", "op_open_callbacks",
                                    "curl_easy_init", "curl_multi_poll", "nghttp2_session_client_new",
                                    "SSL_CTX_new"])
def test_bundled_symbols_stay_inside_the_package_extension(symbol):
    extension = ctypes.CDLL(tavro._core.__file__)
    with pytest.raises(AttributeError):
        getattr(extension, symbol)


def test_seams_are_proven_against_the_bundled_libopus():
    # The wheel links the pinned libopus whose decoder layout its build read,
    # and the start-up check agrees: split reads use the masked comparison.
    assert tavro._split.proof_problem() is None


# Up to 24 kHz the writer pages the packets itself (at a native rate of
# libopus); above, libopusenc does: the vendor string names the bundled
# encoders either way, not the system's libopus 1.3.1.
@pytest.mark.parametrize("rate, vendor", [(16000, "libopus 1.5.2"), (44100, "libopus 1.5.2, libopusenc 0.2.1"),
                                          (48000, "libopus 1.5.2, libopusenc 0.2.1")])
def test_writes_and_reads_back_on_its_own(rate, vendor):
    # The bundled libopus is newer than the system's: the bytes differ from
    # the source build's, the lengths and the header facts do not.
    x = np.sin(np.arange(rate + 7) * 0.05).astype(np.float32) * 0.3
    blob = tavro.write(None, np.stack([x, -x]), rate, bitrate=64000, tags={"TITLE": "wheel"})
    y, _ = tavro.read(blob, sample_rate=rate)
    facts = tavro.info(blob)
    assert y.shape == (2, rate + 7)
    assert (facts.input_sample_rate, facts.tags) == (rate, {"TITLE": ["wheel"]})
    assert facts.vendor == vendor


def test_the_package_reads_urls_with_the_bundled_libcurl():
    # Nothing listens: the bundled libcurl's own sentence, and the errno.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        url = f"http://127.0.0.1:{s.getsockname()[1]}/x.opus"
    with pytest.raises(tavro.SourceError) as e:
        tavro.read(url)
    assert str(e.value) == f"Could not open {url}: Couldn't connect to server: Connection refused"
    assert e.value.errno == errno.ECONNREFUSED


def test_samples_and_facts_equal_the_source_build(reference, reference_path):
    entry = reference.entry(reference_path)
    if "error" in entry:
        with pytest.raises(Exception) as e:
            _tavro_native.open_file(reference_path)
        assert [type(e.value).__name__, str(e.value)] == entry["error"]
        return
    audio = _tavro_native.open_file(reference_path)
    assert {k: getattr(audio, k) for k in entry["facts"]} == entry["facts"]
    expected = np.load(reference.dir / entry["samples"])
    assert audio.samples.dtype == expected.dtype and audio.samples.shape == expected.shape
    assert np.array_equal(audio.samples.view(np.uint32), expected.view(np.uint32))


def peer_run(demo, directory, *arguments):
    directory.mkdir()
    proc = run_python("import peer_decode; peer_decode.main()", demo, directory, *arguments)
    assert proc.returncode == 0, proc.stderr
    return {name: np.load(directory / (name + ".npy")) for name in arguments if name != "--global"}


@pytest.mark.parametrize("order", [["av", "tavro"], ["tavro", "av"], ["--global", "av", "tavro"],
                                   ["soundfile", "tavro"], ["tavro", "soundfile"],
                                   ["--global", "soundfile", "av", "tavro"]],
                         ids=lambda order: "-".join(order).lstrip("-"))
def test_peer_in_the_same_process(reference, demo, tmp_path, order):
    # A free-threaded interpreter may have no wheel of a peer yet
    # (tools/dev.py check-wheels says which); every other installs both.
    missing = [name for name in order if name not in ("--global", "tavro") and importlib.util.find_spec(name) is None]
    if missing:
        pytest.skip(f"no {', '.join(missing)} for this interpreter")
    together = peer_run(demo, tmp_path / "together", *order)
    expected = np.load(reference.dir / reference.entry(demo)["samples"])
    assert np.array_equal(together["tavro"].view(np.uint32), expected.view(np.uint32))
    for peer in together.keys() - {"tavro"}:
        alone = peer_run(demo, tmp_path / peer, peer)[peer]
        assert together[peer].size > 0 and np.array_equal(together[peer], alone)
