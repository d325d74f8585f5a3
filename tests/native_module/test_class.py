"""The OpusAudio class: argument binding, the ten attributes, and its repr."""

import inspect
import traceback

import pytest

import _tavro_native
from _tavro_native import OpusAudio

FIELDS = ("samples", "input_sample_rate", "output_gain", "mapping_family", "size_in_bytes", "duration",
          "num_streams", "pre_skip", "channel_count", "vendor")


def values():
    """Ten distinct objects in parameter order, matching the repr example."""
    return [object(), 48000, -3, 0, 51234, 3.0, 1, 312, 2, "abc"]


def keywords():
    return dict(zip(FIELDS, values()))


def expected_repr(o, sample_rate=48000, duration="3.0", streams=1, channels=2, size=51234, vendor="abc"):
    return (f"<OpusAudio({hex(id(o))}): sample_rate: {sample_rate}, duration: {duration}, "
            f"streams: {streams}, channels: {channels}, size_in_bytes: {size}, vendor: {vendor}>")


def _missing_vendor():
    kw = keywords()
    del kw["vendor"]
    return OpusAudio(**kw)


def _samples_twice():
    kw = keywords()
    samples = kw.pop("samples")
    return OpusAudio(samples, samples=samples, **kw)


@pytest.mark.parametrize("call, message", [
    (lambda: OpusAudio(), "__init__() takes exactly 11 positional arguments (1 given)"),
    (lambda: OpusAudio(*values(), None), "__init__() takes exactly 11 positional arguments (12 given)"),
    (lambda: OpusAudio(*values()[:9]), "__init__() takes exactly 11 positional arguments (10 given)"),
    (_missing_vendor, "__init__() takes exactly 11 positional arguments (1 given)"),
    (_samples_twice, "__init__() got multiple values for keyword argument 'samples'"),
    (lambda: OpusAudio(*values(), x=1), "__init__() got an unexpected keyword argument 'x'"),
    (lambda: OpusAudio(**keywords(), x=1), "__init__() got an unexpected keyword argument 'x'"),
    (lambda: OpusAudio(*values(), **{1: 2}), "__init__() keywords must be strings"),
    (lambda: OpusAudio.__init__(OpusAudio.__new__(OpusAudio), *values(), **{1: 2}),
     "__init__() keywords must be strings"),
    (lambda: OpusAudio.__repr__(OpusAudio(*values()), 1), "__repr__() takes exactly one argument (2 given)"),
    (lambda: OpusAudio.__repr__(), "__repr__() takes exactly one argument (0 given)"),
    (lambda: OpusAudio.__repr__(OpusAudio(*values()), x=1), "__repr__() takes no keyword arguments"),
], ids=["none", "twelve", "ten", "missing_keyword", "samples_twice", "unknown_after_positional",
        "unknown_after_keywords", "non_str_keyword", "non_str_keyword_unbound", "repr_extra_arg",
        "repr_no_arg", "repr_keyword"])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_init_failure_has_a_traceback_entry():
    with pytest.raises(TypeError) as e:
        OpusAudio()
    assert "_tavro_native.OpusAudio.__init__" in [f.name for f in traceback.extract_tb(e.value.__traceback__)]


def test_methods_bind_like_python_functions():
    o = OpusAudio(*values())
    init = OpusAudio.__dict__["__init__"]
    assert OpusAudio.__init__ is init
    bound = o.__init__
    assert inspect.ismethod(bound)
    assert bound.__func__ is init and bound.__self__ is o
    assert o.__repr__.__self__ is o
    for func, name in ((init, "__init__"), (OpusAudio.__repr__, "__repr__")):
        assert func.__name__ == name
        assert func.__qualname__ == "OpusAudio." + name
        assert func.__module__ == "_tavro_native"
        assert func.__doc__ is None
        assert func.__globals__ is vars(_tavro_native)
    assert list(inspect.signature(OpusAudio.__init__).parameters) == ["self", *FIELDS]
    assert list(inspect.signature(OpusAudio.__repr__).parameters) == ["self"]
    assert list(inspect.signature(bound).parameters) == list(FIELDS)
    # Called through the bound method the instance is the first argument.
    again = values()
    bound(*again)
    assert [getattr(o, f) for f in FIELDS] == again


def test_attributes_are_the_objects_passed():
    given = values()
    o = OpusAudio(*given)
    for name, value in zip(FIELDS, given):
        assert getattr(o, name) is value


@pytest.mark.parametrize("order", [FIELDS, FIELDS[::-1], FIELDS[1::2] + FIELDS[::2]],
                         ids=["forward", "reversed", "shuffled"])
def test_keywords_in_any_order_equal_positional(order):
    given = dict(zip(FIELDS, values()))
    by_keyword = OpusAudio(**{name: given[name] for name in order})
    by_position = OpusAudio(*(given[name] for name in FIELDS))
    mixed = OpusAudio(*(given[name] for name in FIELDS[:4]), **{n: given[n] for n in order if n not in FIELDS[:4]})
    for o in (by_keyword, by_position, mixed):
        assert [getattr(o, f) for f in FIELDS] == [given[f] for f in FIELDS]
        assert all(getattr(o, f) is given[f] for f in FIELDS)


@pytest.mark.parametrize("changes, shown", [
    ({}, {}),
    ({"duration": "3.0 seconds"}, {"duration": "3.0 seconds"}),
    ({"vendor": None}, {"vendor": "None"}),
    ({"vendor": ""}, {"vendor": ""}),
    ({"duration": 7, "num_streams": "many", "channel_count": 2.5}, {"duration": "7", "streams": "many",
                                                                    "channels": "2.5"}),
], ids=["plain", "duration_str", "vendor_none", "vendor_empty", "other_types"])
def test_repr(changes, shown):
    kw = keywords()
    kw.update(changes)
    o = OpusAudio(**kw)
    assert repr(o) == expected_repr(o, **shown)
    assert str(o) == repr(o)


def test_repr_follows_the_attributes():
    o = OpusAudio(*values())
    o.duration = 12.0
    o.vendor = "other"
    assert repr(o) == expected_repr(o, duration="12.0", vendor="other")
    del o.vendor
    with pytest.raises(AttributeError) as e:
        repr(o)
    assert str(e.value) == "'OpusAudio' object has no attribute 'vendor'"


class PlainSub(OpusAudio):
    pass


class ObservingSub(OpusAudio):
    """Sees every assignment; its vendor is a property."""

    def __init__(self, *args, **kwargs):
        self.seen = []
        super().__init__(*args, **kwargs)

    def __setattr__(self, name, value):
        if name != "seen":
            self.seen.append(name)
        object.__setattr__(self, name, value)

    @property
    def vendor(self):
        return self._vendor.upper()

    @vendor.setter
    def vendor(self, value):
        self._vendor = value


@pytest.mark.parametrize("cls, vendor, assigned", [
    (PlainSub, "abc", None),
    # __init__ assigns through the subclass's __setattr__ and property
    (ObservingSub, "ABC", list(FIELDS) + ["_vendor"]),
], ids=["plain", "setattr_and_property"])
def test_subclass(cls, vendor, assigned):
    o = cls(*values())
    if assigned is not None:
        assert o.seen == assigned
    assert o.vendor == vendor
    assert repr(o) == expected_repr(o, vendor=vendor)


def test_failing_assignment_propagates_with_earlier_attributes_set():
    class Refuses(OpusAudio):
        def __setattr__(self, name, value):
            if name == "duration":
                raise ZeroDivisionError("no duration")
            object.__setattr__(self, name, value)

    o = Refuses.__new__(Refuses)
    given = values()
    with pytest.raises(ZeroDivisionError) as e:
        OpusAudio.__init__(o, *given)
    assert str(e.value) == "no duration"
    assert [getattr(o, f) for f in FIELDS[:5]] == given[:5]
    for name in FIELDS[5:]:
        assert not hasattr(o, name)


def test_init_sets_attributes_on_any_object():
    class Plain:
        pass

    other = Plain()
    given = values()
    assert OpusAudio.__init__(other, *given) is None
    assert [getattr(other, f) for f in FIELDS] == given
    assert OpusAudio.__repr__(other) == expected_repr(other)
