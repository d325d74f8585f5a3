"""The entry functions open_file and open_url: argument conversion, the errors
they report, and the record they return."""

import builtins
import pathlib
import traceback

import numpy as np
import pytest

import _tavro_native
from _tavro_native import open_file, open_url
from tavro_testsupport.sentences import EBADPACKET, EFAULT, EMPTY_STREAM, ENOTFORMAT
from tavro_testsupport.values import REFUSED_URL as URL
from tavro_testsupport.values import Truthless

URL_FAILURE = f"Could not open {URL}: {EFAULT}"


def frame_names(excinfo):
    return [f.name for f in traceback.extract_tb(excinfo.value.__traceback__)]


def raises_exactly(exc_type, message, call):
    with pytest.raises(exc_type) as e:
        call()
    assert type(e.value) is exc_type
    assert str(e.value) == message
    return e


# --- open_file arguments ------------------------------------------------------

class Encodes:
    def __init__(self, result):
        self.result = result

    def encode(self):
        return self.result


def test_open_file_str_path(streams):
    assert open_file(streams.path("mono_48000.opus")).channel_count == 1


@pytest.mark.parametrize("path", [b"/tmp/x.opus", pathlib.Path("/tmp/x.opus"), None, 7],
                         ids=["bytes", "pathlib", "none", "int"])
def test_open_file_needs_an_encode_method(path):
    raises_exactly(AttributeError, f"'{type(path).__name__}' object has no attribute 'encode'",
                   lambda: open_file(path))


@pytest.mark.parametrize("call, message", [
    (lambda: open_file(), "_tavro_native.open_file() takes exactly one argument (0 given)"),
    (lambda: open_file("a", "b"), "_tavro_native.open_file() takes exactly one argument (2 given)"),
    (lambda: open_file(filepath="a"), "_tavro_native.open_file() takes no keyword arguments"),
], ids=["none", "two", "keyword"])
def test_open_file_argument_count_is_checked_by_the_interpreter(call, message):
    raises_exactly(TypeError, message, call)


def test_open_file_uses_what_encode_returns(streams):
    real = streams.path("mono_48000.opus")
    assert open_file(Encodes(bytearray(real.encode()))).channel_count == 1
    assert open_file(Encodes(real.encode())).channel_count == 1

    class Redirected(str):
        def encode(self, *args, **kwargs):
            return real.encode()

    assert open_file(Redirected("/no/such/file.opus")).channel_count == 1


@pytest.mark.parametrize("call, exc_type, message", [
    (lambda: open_file(Encodes("/tmp/x.opus")), TypeError, "expected bytes, str found"),
    (lambda: open_file("\udc80.opus"), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\udc80' in position 0: surrogates not allowed"),
    (lambda: open_file("a\0b.opus"), ValueError, "embedded null byte"),
    (lambda: open_file(Encodes(b"a\0b.opus")), ValueError, "embedded null byte"),
    (lambda: open_url("http://127.0.0.1:1/\0.opus"), ValueError, "embedded null byte"),
    (lambda: open_url(URL, "proxy\0host"), ValueError, "embedded null byte"),
    (lambda: open_url("http://127.0.0.1:1/\udc80"), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\udc80' in position 19: surrogates not allowed"),
], ids=["encode_gives_str", "surrogate", "nul", "nul_from_encode", "nul_in_url", "nul_in_proxy_host",
        "surrogate_in_url"])
def test_text_conversion_errors(call, exc_type, message):
    raises_exactly(exc_type, message, call)


# --- open_url arguments -------------------------------------------------------

class StrSub(str):
    pass


class IntReturnsStr:
    def __int__(self):
        return "8080"


@pytest.mark.parametrize("call, exc_type, message", [
    (lambda: open_url(), TypeError, "open_url() takes at least 1 positional argument (0 given)"),
    (lambda: open_url(URL, "", 8080, False, 5), TypeError,
     "open_url() takes at most 4 positional arguments (5 given)"),
    (lambda: open_url(proxy_host=""), TypeError, "open_url() takes at least 1 positional argument (0 given)"),
    (lambda: open_url(URL, url=URL), TypeError, "open_url() got multiple values for keyword argument 'url'"),
    (lambda: open_url(URL, "", proxy_host=""), TypeError,
     "open_url() got multiple values for keyword argument 'proxy_host'"),
    (lambda: open_url(URL, timeout=1), TypeError, "open_url() got an unexpected keyword argument 'timeout'"),
    (lambda: open_url(URL, **{1: 2}), TypeError, "open_url() keywords must be strings"),
    (lambda: open_url(URL.encode()), TypeError, "Argument 'url' has incorrect type (expected str, got bytes)"),
    (lambda: open_url(StrSub(URL)), TypeError, "Argument 'url' has incorrect type (expected str, got StrSub)"),
    (lambda: open_url(URL, b""), TypeError,
     "Argument 'proxy_host' has incorrect type (expected str, got bytes)"),
    (lambda: open_url(URL, proxy_host=StrSub("")), TypeError,
     "Argument 'proxy_host' has incorrect type (expected str, got StrSub)"),
    (lambda: open_url(None), AttributeError, "'NoneType' object has no attribute 'encode'"),
    (lambda: open_url(URL, None), AttributeError, "'NoneType' object has no attribute 'encode'"),
    (lambda: open_url(URL, "", "8080"), TypeError, "an integer is required"),
    (lambda: open_url(URL, "", None), TypeError, "an integer is required"),
    (lambda: open_url(URL, "", 2147483648), OverflowError, "value too large to convert to int"),
    (lambda: open_url(URL, "", -2147483649), OverflowError, "value too large to convert to int"),
    (lambda: open_url(URL, "", 2 ** 70), OverflowError, "int too big to convert"),
    (lambda: open_url(URL, "", IntReturnsStr()), TypeError, "__int__ returned non-int (type str)"),
    (lambda: open_url(URL, "", 8080, Truthless()), ZeroDivisionError, "no truth value"),
], ids=["no_args", "five_args", "only_keyword", "url_twice", "proxy_host_twice", "unknown_keyword",
        "non_str_keyword", "bytes_url", "str_subclass_url", "bytes_proxy_host", "str_subclass_proxy_host",
        "none_url", "none_proxy_host", "port_str", "port_none", "port_2_31", "port_below_int", "port_2_70",
        "int_returns_str", "truth_raises"])
def test_open_url_argument_errors(call, exc_type, message):
    raises_exactly(exc_type, message, call)


@pytest.mark.parametrize("kwargs", [
    {},
    {"proxy_host": "", "proxy_port": 8080, "skip_ssl_cert_check": False},
    {"proxy_port": -2147483648},
    {"proxy_port": 2147483647},
    {"proxy_port": 8080.9},
    {"proxy_port": True},
    {"skip_ssl_cert_check": True},
    {"skip_ssl_cert_check": None},
    {"skip_ssl_cert_check": "yes"},
    {"skip_ssl_cert_check": []},
], ids=["defaults", "all_given", "port_min", "port_max", "port_float", "port_bool", "skip_true",
        "skip_none", "skip_str", "skip_empty_list"])
def test_open_url_accepted_arguments_reach_the_core(kwargs):
    raises_exactly(RuntimeError, URL_FAILURE, lambda: open_url(URL, **kwargs))


def test_open_url_positional_arguments_reach_the_core():
    raises_exactly(RuntimeError, URL_FAILURE, lambda: open_url(URL, "", 8080, False))


# --- tracebacks ---------------------------------------------------------------

def test_traceback_entries(streams):
    e = raises_exactly(RuntimeError, f"Could not open /no/such/file.opus: {EFAULT}",
                       lambda: open_file("/no/such/file.opus"))
    assert "_tavro_native.open_file" in frame_names(e)
    e = raises_exactly(AttributeError, "'NoneType' object has no attribute 'encode'", lambda: open_file(None))
    assert "_tavro_native.open_file" in frame_names(e)
    e = raises_exactly(RuntimeError, URL_FAILURE, lambda: open_url(URL))
    assert "_tavro_native.open_url" in frame_names(e)
    e = raises_exactly(TypeError, "open_url() takes at least 1 positional argument (0 given)", lambda: open_url())
    assert "_tavro_native.open_url" in frame_names(e)
    # The type test of a text argument reports like an argument check of the interpreter: no entry.
    e = raises_exactly(TypeError, "Argument 'url' has incorrect type (expected str, got bytes)",
                       lambda: open_url(b"x"))
    assert not [n for n in frame_names(e) if n.startswith("_tavro_native")]


# --- the record ---------------------------------------------------------------

@pytest.mark.parametrize("name", ["mono_96000.opus", "stereo_96000.opus", "six_channel.opus", "mono_16k.opus",
                                  "patched_head.opus", "chained_same.opus"])
def test_result_values(streams, name):
    f = streams.facts(name)
    o = open_file(streams.path(name))
    assert type(o) is _tavro_native.OpusAudio
    expected = {
        "input_sample_rate": f["input_sample_rate"],
        "output_gain": f["output_gain"],
        "mapping_family": f["mapping_family"],
        "size_in_bytes": f["raw_total"] & 0xFFFFFFFF,
        "num_streams": f["stream_count"],
        "pre_skip": f["pre_skip"],
        "channel_count": f["channels"],
    }
    for attr, value in expected.items():
        got = getattr(o, attr)
        assert type(got) is int, attr
        assert got == value, attr
    assert type(o.duration) is float
    assert o.duration == float(f["pcm_total"] // 48000)
    assert type(o.vendor) is str
    assert o.vendor == f["vendor"]
    assert type(o.samples) is np.ndarray and o.samples.dtype == np.float32
    channels = f["channels"]
    assert o.samples.shape == (f["read"]["samples"] * channels,)
    # Per-channel peaks as opusfile read them: the interleaving is opusfile's own.
    peaks = np.abs(o.samples.reshape(-1, channels)).max(axis=0)
    want = np.max([link["peak"] for link in f["read"]["per_link"]], axis=0)
    assert peaks.tolist() == want.tolist()


def test_header_fields_come_from_the_link_decoding_starts_at(streams, tmp_path):
    # A chain whose second link has other header fields: the result reports the first link's.
    first, second = streams.facts("mono_48000.opus"), streams.facts("patched_head.opus")
    assert first["serial"] != second["serial"]
    assert (first["input_sample_rate"], first["pre_skip"], first["output_gain"]) != (
        second["input_sample_rate"], second["pre_skip"], second["output_gain"])
    chain = tmp_path / "chain.opus"
    chain.write_bytes(pathlib.Path(streams.path("mono_48000.opus")).read_bytes()
                      + pathlib.Path(streams.path("patched_head.opus")).read_bytes())
    o = open_file(str(chain))
    assert (o.input_sample_rate, o.pre_skip, o.output_gain) == (
        first["input_sample_rate"], first["pre_skip"], first["output_gain"])
    assert o.samples.shape == (first["read"]["samples"] + second["read"]["samples"],)


def test_vendor_texts(streams):
    assert open_file(streams.path("vendor_empty.opus")).vendor == ""
    raises_exactly(UnicodeDecodeError, "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte",
                   lambda: open_file(streams.path("vendor_not_utf8.opus")))


@pytest.mark.parametrize("name, exc_type, message", [
    ("empty.opus", ValueError, EMPTY_STREAM),
    ("not_opus.opus", RuntimeError, "Could not open {path}: " + ENOTFORMAT),
    ("bad_packet.opus", RuntimeError, "Got error during decoding of {path}: " + EBADPACKET),
    ("does_not_exist.opus", RuntimeError, "Could not open {path}: " + EFAULT),
], ids=["empty", "not_opus", "bad_packet", "missing"])
def test_stream_failures(streams, name, exc_type, message):
    path = streams.path(name)
    e = raises_exactly(exc_type, message.format(path=path), lambda: open_file(path))
    assert "_tavro_native.open_file" in frame_names(e)


# --- module globals looked up at every call -----------------------------------

def test_result_class_is_looked_up_at_call_time(streams, monkeypatch):
    path = streams.path("mono_48000.opus")
    monkeypatch.delattr(_tavro_native, "OpusAudio")
    raises_exactly(NameError, "name 'OpusAudio' is not defined", lambda: open_file(path))

    received = []
    marker = object()

    def make(*args, **kwargs):
        received.append((args, kwargs))
        return marker

    monkeypatch.setattr(builtins, "OpusAudio", make, raising=False)
    assert open_file(path) is marker
    monkeypatch.delattr(builtins, "OpusAudio")

    monkeypatch.setattr(_tavro_native, "OpusAudio", make, raising=False)
    assert open_file(path) is marker
    assert len(received) == 2
    args, kwargs = received[-1]
    f = streams.facts("mono_48000.opus")
    assert kwargs == {}
    assert len(args) == 10
    assert args[0].shape == (f["read"]["samples"],)
    assert args[1:] == (f["input_sample_rate"], f["output_gain"], f["mapping_family"], f["raw_total"],
                        float(f["pcm_total"] // 48000), f["stream_count"], f["pre_skip"], f["channels"],
                        f["vendor"])


def test_np_is_looked_up_at_call_time(streams, monkeypatch):
    path = streams.path("mono_48000.opus")

    class NoAsarray:
        pass

    monkeypatch.setattr(_tavro_native, "np", NoAsarray())
    raises_exactly(AttributeError, "'NoAsarray' object has no attribute 'asarray'", lambda: open_file(path))

    class Recorder:
        def asarray(self, buffer):
            return ("converted", buffer)

    monkeypatch.setattr(_tavro_native, "np", Recorder())
    tag, buffer = open_file(path).samples
    assert tag == "converted"
    assert (type(buffer).__module__, type(buffer).__name__) == ("_tavro_native", "SampleBuffer")
    assert memoryview(buffer).nbytes == 4 * streams.facts("mono_48000.opus")["read"]["samples"]
