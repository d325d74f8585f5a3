"""Every failure: its exception type, its whole message, its cause."""

import errno
import io
import os

import numpy as np
import pytest

import tavro
from tavro_testsupport.sentences import BY_CODE, EBADPACKET, ENOSEEK
from tavro_testsupport.sources import Failing, Unseekable
from tavro_testsupport.values import REFUSED_URL


def _bytes(streams, name):
    with open(streams.path(name), "rb") as f:
        return f.read()


def test_hierarchy():
    assert issubclass(tavro.FormatError, tavro.Error) and issubclass(tavro.FormatError, ValueError)
    assert issubclass(tavro.DecodeError, tavro.Error) and issubclass(tavro.DecodeError, RuntimeError)
    assert issubclass(tavro.SourceError, tavro.Error) and issubclass(tavro.SourceError, OSError)
    assert tavro.SourceError.__module__ == "tavro"


@pytest.mark.parametrize("call", [tavro.read, tavro.info, tavro.OpusFile], ids=["read", "info", "OpusFile"])
def test_missing_path_is_file_not_found(tmp_path, call):
    path = str(tmp_path / "missing.opus")
    with pytest.raises(FileNotFoundError) as e:
        call(path)
    assert (e.value.errno, e.value.filename) == (errno.ENOENT, path)


def test_directory_is_is_a_directory_error(tmp_path):
    with pytest.raises(IsADirectoryError) as e:
        tavro.read(tmp_path)
    assert (e.value.errno, e.value.filename, e.value.strerror) == (errno.EISDIR, str(tmp_path),
                                                                   os.strerror(errno.EISDIR))


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_unreadable_path_is_permission_error(streams, tmp_path):
    path = tmp_path / "locked.opus"
    path.write_bytes(_bytes(streams, "mono_48000.opus"))
    path.chmod(0)
    with pytest.raises(PermissionError) as e:
        tavro.read(str(path))
    assert (e.value.errno, e.value.filename) == (errno.EACCES, str(path))


@pytest.mark.parametrize("name", ["not_opus.opus", "zero_bytes.opus", "truncated_head.opus", "head_only.opus"])
@pytest.mark.parametrize("as_bytes", [False, True], ids=["path", "bytes"])
def test_not_ogg_opus_is_format_error(streams, name, as_bytes):
    code = streams.facts(name)["failure"]["code"]
    source = _bytes(streams, name) if as_bytes else streams.path(name)
    shown = f"<bytes object, {len(_bytes(streams, name))} bytes>" if as_bytes else streams.path(name)
    for call in (tavro.read, tavro.info, tavro.OpusFile):
        with pytest.raises(tavro.FormatError) as e:
            call(source)
        # what the bytes are, where they tell more than opusfile's sentence
        said = {"not_opus.opus": "not an Ogg stream", "zero_bytes.opus": "the stream is empty (0 bytes)"}
        want = f"Could not open {shown}: {said[name]}" if name in said else \
            f"Could not open {shown} as Ogg Opus: {BY_CODE[code]}"
        assert str(e.value) == want


def test_failure_part_way_is_decode_error_with_position(streams):
    after = streams.facts("bad_packet.opus")["failure"]["after_samples"]
    with pytest.raises(tavro.DecodeError) as e:
        tavro.read(streams.path("bad_packet.opus"))
    assert str(e.value) == f"Could not decode {streams.path('bad_packet.opus')} at {after / 48000:.3f} s: {EBADPACKET}"
    with tavro.OpusFile(streams.path("bad_packet.opus")) as f:
        f.read(after)
        with pytest.raises(tavro.DecodeError):
            f.read(10000)


def test_mixed_chain_as_stored_is_format_error_naming_the_link(streams):
    path = streams.path("chained_mixed.opus")
    message = (f"Cannot decode {path} with its channels as stored: link 1 has 2 channels, link 0 has 1; "
               "choose 1 or 2 output channels")
    for source in (path, _bytes(streams, "chained_mixed.opus")):
        with pytest.raises(tavro.FormatError) as e:
            tavro.read(source)
        assert str(e.value) == message.replace(path, path if source is path else
                                               f"<bytes object, {len(source)} bytes>")
    with tavro.OpusFile(path) as f:
        with pytest.raises(tavro.FormatError):
            f.read(10)
    assert tavro.info(path).num_links == 2


def test_mixed_chain_met_while_reading_an_unseekable_source(streams):
    with pytest.raises(tavro.FormatError) as e:
        tavro.read(Unseekable(_bytes(streams, "chained_mixed.opus")))
    assert str(e.value) == ("Cannot decode <Unseekable object> with its channels as stored: link 1 has 2 channels, "
                            "link 0 has 1; choose 1 or 2 output channels")


@pytest.mark.parametrize("method, after", [("read", 0), ("read", 5000), ("seek", 0)])
def test_filelike_failure_is_source_error_with_its_cause(streams, method, after):
    error = OSError("disk on fire")
    source = Failing(_bytes(streams, "stereo_96000.opus"), error, after=after, method=method)
    with pytest.raises(tavro.SourceError) as e:
        tavro.read(source)
    assert str(e.value) == "Could not read <Failing object>: OSError: disk on fire"
    assert e.value.__cause__ is error


@pytest.mark.parametrize("result, cause, text", [
    ("text", TypeError, "a bytes-like object is required, not 'str'"),
    (None, TypeError, "a bytes-like object is required, not 'NoneType'"),
    # (an unseekable source read whole is taken in 64 KiB at a time)
    (b"x" * 100000, ValueError, "read(65536) returned 100000 bytes"),
])
def test_filelike_read_giving_the_wrong_thing(result, cause, text):
    class Odd:
        def read(self, n):
            return result

    with pytest.raises(tavro.SourceError) as e:
        tavro.read(Odd())
    assert type(e.value.__cause__) is cause and str(e.value.__cause__) == text
    assert str(e.value) == f"Could not read <Odd object>: {cause.__name__}: {text}"


def test_interrupt_in_filelike_is_not_wrapped(streams):
    source = Failing(_bytes(streams, "stereo_96000.opus"), KeyboardInterrupt(), after=3000)
    with pytest.raises(KeyboardInterrupt):
        tavro.read(source)


def test_seekable_call_that_raises_is_source_error():
    class Broken(io.BytesIO):
        def seekable(self):
            raise ValueError("I/O operation on closed file.")

    with pytest.raises(tavro.SourceError) as e:
        tavro.read(Broken(b""))
    assert str(e.value) == "Could not read <Broken object>: ValueError: I/O operation on closed file."
    assert isinstance(e.value.__cause__, ValueError)


def test_going_back_in_an_unseekable_source_is_source_error(streams):
    with tavro.OpusFile(Unseekable(_bytes(streams, "stereo_96000.opus"))) as f:
        f.seek(1000)
        assert f.tell() == 1000
        with pytest.raises(tavro.SourceError) as e:
            f.seek(10)
    assert str(e.value) == f"Cannot seek back in <Unseekable object>: {ENOSEEK}"


def test_unreachable_url_is_source_error():
    with pytest.raises(tavro.SourceError) as e:
        tavro.read(REFUSED_URL)
    assert str(e.value) == f"Could not open {REFUSED_URL}: Couldn't connect to server: Connection refused"


@pytest.mark.parametrize("source", ["a\0b.opus", "http://127.0.0.1:1/a\0b.opus", "HTTPS://x/\0"])
def test_nul_byte_in_path_or_url(source):
    with pytest.raises(ValueError) as e:
        tavro.read(source)
    assert str(e.value) == "embedded null byte"


@pytest.mark.parametrize("kw, error, message", [
    (dict(num_channels=3), ValueError, "num_channels must be None, 1 or 2, got 3"),
    (dict(num_channels=True), TypeError, "num_channels must be None, 1 or 2"),
    (dict(num_channels=1.0), TypeError, "num_channels must be None, 1 or 2, not float"),
    (dict(dtype="float64"), ValueError, "dtype must be float32 or int16, got 'float64'"),
    (dict(dtype=np.int32), ValueError, "dtype must be float32 or int16, got <class 'numpy.int32'>"),
    (dict(dtype="no such type"), TypeError, "dtype must be float32 or int16, got 'no such type'"),
    (dict(gain="loud"), ValueError, "gain must be 'header', 'track', 'album' or 'none', got 'loud'"),
    (dict(gain=None), TypeError, "gain must be a str, not NoneType"),
    (dict(start="1"), TypeError, "start must be a number of seconds, not str"),
    (dict(proxy=8080), TypeError, "proxy must be a str such as 'http://host:port', not int"),
    (dict(proxy="socks5://127.0.0.1:1080"), ValueError, "proxy must be an http:// proxy, got socks5://"),
    (dict(proxy="http://127.0.0.1:99999"), ValueError, "proxy has an invalid port"),
])
def test_bad_options(streams, kw, error, message):
    with pytest.raises(error) as e:
        tavro.read(streams.path("mono_48000.opus"), **kw)
    assert str(e.value) == message


def test_source_of_no_known_kind():
    with pytest.raises(TypeError) as e:
        tavro.read(12)
    assert str(e.value) == ("source must be a path, a URL, a bytes-like object or a binary file-like object, "
                            "not int")
