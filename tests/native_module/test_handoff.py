"""The hand-off of the decoded floats to NumPy: one writable float32 array over
the buffer of the call, no copy, alive as long as any view of it."""

import ctypes
import gc

import numpy as np
import pytest

import _tavro_native
from _tavro_native import open_file


def is_sample_buffer(obj):
    # The type is not in the module namespace; it is known by its name.
    cls = type(obj)
    return (cls.__module__, cls.__name__) == ("_tavro_native", "SampleBuffer") and "SampleBuffer" not in vars(
        _tavro_native)


@pytest.mark.parametrize("name", ["mono_48000.opus", "stereo_96000.opus"])
def test_array_layout(streams, name):
    f = streams.facts(name)
    n = f["read"]["samples"] * f["channels"]
    a = open_file(streams.path(name)).samples
    assert type(a) is np.ndarray
    assert a.dtype == np.float32
    assert a.shape == (n,)
    assert a.strides == (4,)
    assert a.flags.c_contiguous and a.flags.f_contiguous
    assert a.flags.writeable
    assert not a.flags.owndata
    base = a.base
    assert type(base) is memoryview
    owner = base.obj
    assert is_sample_buffer(owner)

    view = memoryview(owner)
    assert view.format == "f"
    assert view.itemsize == 4
    assert view.ndim == 1
    assert view.shape == (n,)
    assert view.strides == (4,)
    assert view.suboffsets == ()
    assert not view.readonly
    assert view.nbytes == 4 * n
    assert view.c_contiguous
    assert view.obj is owner

    again = np.asarray(owner)
    assert np.shares_memory(again, a)
    assert again.__array_interface__["data"][0] == a.__array_interface__["data"][0]
    assert np.array_equal(again, a)


def test_buffer_requests(streams):
    a = open_file(streams.path("mono_48000.opus")).samples
    owner = a.base.obj
    # Plain byte view (no format, no shape asked for) and a writable cast.
    raw = memoryview(owner).cast("B")
    assert raw.nbytes == a.nbytes and raw.format == "B"
    floats = memoryview(owner)
    floats[0] = 0.25
    assert a[0] == np.float32(0.25)
    assert bytes(raw[:4]) == np.float32(0.25).tobytes()
    b = np.frombuffer(owner, dtype=np.float32)
    assert b.flags.writeable and np.shares_memory(a, b)
    # ctypes asks for a writable buffer explicitly.
    c = (ctypes.c_float * a.size).from_buffer(owner)
    c[1] = -0.125
    assert a[1] == np.float32(-0.125)


def test_samples_outlive_the_result(streams):
    path = streams.path("stereo_96000.opus")
    reference = open_file(path).samples.copy()
    o = open_file(path)
    samples = o.samples
    del o
    gc.collect()
    assert np.array_equal(samples, reference)
    tail = samples[-1000:]
    middle = samples[5000:5010]
    del samples
    gc.collect()
    assert np.array_equal(tail, reference[-1000:])
    assert middle.tolist() == reference[5000:5010].tolist()
    del tail
    gc.collect()
    assert middle.tolist() == reference[5000:5010].tolist()


def test_each_call_has_its_own_buffer(streams):
    path = streams.path("mono_48000.opus")
    first = open_file(path).samples
    original = float(first[100])
    assert original != 0.5
    first[100] = 0.5
    second = open_file(path).samples
    assert float(second[100]) == original
    assert not np.shares_memory(first, second)
    assert float(first[100]) == 0.5


def test_one_sample(streams):
    a = open_file(streams.path("one_sample.opus")).samples
    assert a.shape == (1,)
    assert a.dtype == np.float32
    assert is_sample_buffer(a.base.obj)
