"""Every kind of source decodes to the same array; unseekable ones front to back."""

import io
import os

import numpy as np
import pytest

import tavro
from tavro_testsupport.sentences import BY_CODE
from tavro_testsupport.sources import NAME_FORMS, SEEKABLE_KINDS, UNSEEKABLE_KINDS, Fifo, Pipe, raw_named_copy

NAME = "stereo_71999.opus"
CHAINED = "chained_same.opus"


def _data(streams, name):
    with open(streams.path(name), "rb") as f:
        return f.read()


@pytest.fixture(scope="module")
def reference(streams):
    return {name: tavro.read(streams.path(name))[0] for name in (NAME, CHAINED)}


@pytest.mark.parametrize("name", [NAME, CHAINED])
@pytest.mark.parametrize("kind", sorted(SEEKABLE_KINDS))
def test_seekable_kinds_decode_alike(streams, reference, kind, name):
    source = SEEKABLE_KINDS[kind](streams.path(name), _data(streams, name))
    data, rate = tavro.read(source)
    assert rate == 48000
    assert np.array_equal(data, reference[name])
    facts = tavro.info(SEEKABLE_KINDS[kind](streams.path(name), _data(streams, name)))
    assert facts.frames == reference[name].shape[1]
    assert facts.num_links == streams.facts(name)["links"]


@pytest.mark.parametrize("name", [NAME, CHAINED])
@pytest.mark.parametrize("kind", sorted(UNSEEKABLE_KINDS))
def test_unseekable_filelike_decodes_front_to_back(streams, reference, kind, name):
    data, _ = tavro.read(UNSEEKABLE_KINDS[kind](_data(streams, name)))
    assert np.array_equal(data, reference[name])
    facts = tavro.info(UNSEEKABLE_KINDS[kind](_data(streams, name)))
    assert (facts.frames, facts.duration, facts.size, facts.bitrate, facts.num_links) == (None,) * 5
    assert facts.num_channels == streams.facts(name)["channels"]


def test_unseekable_crop_is_the_whole_decode_cut(streams, reference):
    data, _ = tavro.read(UNSEEKABLE_KINDS["unseekable_filelike"](_data(streams, NAME)), start=0.5, stop=1.0)
    assert np.array_equal(data, reference[NAME][:, 24000:48000])


def test_pipe_file_object(streams, reference):
    with Pipe(_data(streams, NAME)) as pipe:
        data, _ = tavro.read(pipe.reader, channels_first=False)
    assert np.array_equal(data, reference[NAME].T)


def test_named_pipe_path_is_unseekable_but_decodes(streams, reference, tmp_path):
    with Fifo(tmp_path, _data(streams, NAME)) as fifo:
        with tavro.OpusFile(fifo.path) as f:
            assert f.frames is None and f.info.frames is None
            assert np.array_equal(f.read(), reference[NAME])


def test_unseekable_http_server_without_length(unseekable_server, streams):
    # The server sends stereo_96000.opus close-delimited.
    expected, _ = tavro.read(streams.path("stereo_96000.opus"))
    with tavro.OpusFile(unseekable_server.url()) as f:
        assert f.frames is None
        blocks = list(f.blocks(10000))
    assert np.array_equal(np.concatenate(blocks, axis=1), expected)
    assert tavro.info(unseekable_server.url()).frames is None


def test_bytearray_stays_exported_until_closed(streams):
    data = bytearray(_data(streams, NAME))
    f = tavro.OpusFile(data)
    with pytest.raises(BufferError):
        data.extend(b"more")
    f.read(100)
    f.close()
    data.extend(b"more")  # released


@pytest.mark.parametrize("kind", ["bytes", "bytearray", "numpy_uint8"])
def test_memory_source_is_never_modified(streams, kind):
    original = _data(streams, NAME)
    source = SEEKABLE_KINDS[kind](None, bytearray(original) if kind != "bytes" else original)
    tavro.read(source, start=0.7, exact=True)
    tavro.read(source, dtype="int16", num_channels=1)
    assert bytes(memoryview(source).cast("B")) == original


def test_non_contiguous_buffer_is_taken_as_its_bytes(streams, reference):
    doubled = np.repeat(np.frombuffer(_data(streams, NAME), dtype=np.uint8), 2)[::2]
    assert not doubled.flags.c_contiguous
    data, _ = tavro.read(memoryview(doubled))
    assert np.array_equal(data, reference[NAME])


def test_filelike_position_after_decode_is_irrelevant_to_result(streams, reference):
    f = io.BytesIO(_data(streams, NAME))
    first, _ = tavro.read(f)
    f.seek(0)
    second, _ = tavro.read(f, start=0.25)
    assert np.array_equal(first, reference[NAME])
    assert np.array_equal(second, reference[NAME][:, 12000:])


@pytest.mark.parametrize("text", ["HTTP://", "Http://", "hTtP://"])
def test_url_scheme_is_recognised_in_any_case(nginx, streams, reference, text):
    url = nginx.http(NAME)
    data, _ = tavro.read(text + url.split("://", 1)[1])
    assert np.array_equal(data, reference[NAME])


def test_str_that_is_not_a_url_is_a_path(tmp_path, streams, reference):
    odd = tmp_path / "http:"
    odd.mkdir()
    (odd / "x.opus").write_bytes(_data(streams, NAME))
    old = os.getcwd()
    os.chdir(tmp_path)
    try:
        data, _ = tavro.read("http:/x.opus")
    finally:
        os.chdir(old)
    assert np.array_equal(data, reference[NAME])


@pytest.mark.parametrize("form", sorted(NAME_FORMS))
def test_names_that_are_not_utf8_open(streams, reference, tmp_path, form):
    source = NAME_FORMS[form](raw_named_copy(tmp_path, streams.path(NAME)))
    assert np.array_equal(tavro.read(source)[0], reference[NAME])
    assert tavro.info(source).frames == reference[NAME].shape[1]
    with tavro.OpusFile(source) as f:
        assert np.array_equal(f.read(), reference[NAME])
    with open(os.fspath(source), "rb") as f:
        assert np.array_equal(tavro.read(f)[0], reference[NAME])


@pytest.mark.parametrize("form", sorted(NAME_FORMS))
def test_names_that_are_not_utf8_in_messages(streams, tmp_path, form):
    # shown as repr() shows the name, without its quotes
    bad = NAME_FORMS[form](raw_named_copy(tmp_path, streams.path("not_opus.opus"), b"bad-\xff.opus"))
    missing = NAME_FORMS[form](os.path.join(os.fsencode(tmp_path), b"missing-\xfe.opus"))
    shown = f"{tmp_path}{os.sep}bad-\\udcff.opus"
    sentence = BY_CODE[streams.facts("not_opus.opus")["failure"]["code"]]
    for call in (tavro.read, tavro.info, tavro.OpusFile):
        with pytest.raises(tavro.FormatError) as e:
            call(bad)
        assert str(e.value) == f"Could not open {shown}: not an Ogg stream"
        with pytest.raises(FileNotFoundError) as missed:
            call(missing)
        assert missed.value.filename == os.fsdecode(os.fspath(missing))
        assert str(missed.value) == f"[Errno 2] No such file or directory: '{tmp_path}{os.sep}missing-\\udcfe.opus'"
    with open(os.fspath(bad), "rb") as f, pytest.raises(tavro.FormatError) as e:
        tavro.info(f)
    assert str(e.value) == f"Could not open {shown}: not an Ogg stream"


def test_bytes_are_the_stream_never_a_name(streams, tmp_path):
    path = raw_named_copy(tmp_path, streams.path(NAME))
    with pytest.raises(tavro.FormatError) as e:
        tavro.read(path)
    sentence = BY_CODE[streams.facts("not_opus.opus")["failure"]["code"]]
    assert str(e.value) == f"Could not open <bytes object, {len(path)} bytes>: not an Ogg stream"
