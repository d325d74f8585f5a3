"""The translation of native exceptions into Python ones, driven through the
binding's own code by the test-only extension."""

import pytest

KINDS = [
    ("bad_alloc", MemoryError),
    ("bad_cast", TypeError),
    ("bad_typeid", TypeError),
    ("domain_error", ValueError),
    ("invalid_argument", ValueError),
    ("ios_base::failure", OSError),
    ("out_of_range", IndexError),
    ("overflow_error", OverflowError),
    ("range_error", ArithmeticError),
    ("underflow_error", ArithmeticError),
    ("length_error", RuntimeError),
    ("runtime_error", RuntimeError),
    ("logic_error", RuntimeError),
    ("int", RuntimeError),
]
IDS = [k for k, _ in KINDS]


@pytest.mark.parametrize("kind, exc_type", KINDS, ids=IDS)
def test_type_and_message(test_ext, kind, exc_type):
    text = b"it went wrong: \xc3\xa9"
    with pytest.raises(Exception) as e:
        test_ext.raise_native(kind, text)
    # Exactly the mapped type (ArithmeticError, not a subclass of it, and so on).
    assert type(e.value) is exc_type
    what = test_ext.what(kind, text)
    assert str(e.value) == ("Unknown exception" if what is None else what.decode("utf-8"))


@pytest.mark.parametrize("kind, message", [
    ("bad_alloc", "std::bad_alloc"),
    ("bad_cast", "std::bad_cast"),
    ("bad_typeid", "std::bad_typeid"),
    ("runtime_error", "plain text"),
    ("int", "Unknown exception"),
])
def test_known_messages(test_ext, kind, message):
    with pytest.raises(Exception) as e:
        test_ext.raise_native(kind, b"plain text")
    assert str(e.value) == message


def test_ios_failure_message_is_what(test_ext):
    # libstdc++ appends the error category to the text; what() is passed on whole.
    what = test_ext.what("ios_base::failure", b"stream broke").decode()
    assert what.startswith("stream broke")
    with pytest.raises(OSError) as e:
        test_ext.raise_native("ios_base::failure", b"stream broke")
    assert str(e.value) == what
    assert e.value.args == (what,)


@pytest.mark.parametrize("kind, exc_type", [k for k in KINDS if k[0] not in ("bad_alloc", "bad_cast",
                                                                             "bad_typeid", "int")])
def test_non_utf8_text_keeps_the_type(test_ext, kind, exc_type):
    text = b"bad \xff\xfe bytes"
    with pytest.raises(Exception) as e:
        test_ext.raise_native(kind, text)
    assert type(e.value) is exc_type
    expected = test_ext.what(kind, text).decode("utf-8", "backslashreplace")
    assert "bad \\xff\\xfe bytes" in expected
    assert str(e.value) == expected


@pytest.mark.parametrize("kind", IDS)
def test_pending_python_exception_wins(test_ext, kind):
    with pytest.raises(Exception) as e:
        test_ext.raise_native(kind, b"native text", True)
    assert type(e.value) is KeyError
    assert e.value.args == ("already pending",)
