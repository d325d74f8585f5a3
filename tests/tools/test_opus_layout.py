"""The layout header written from the probe's assembly (tools/devtool/opus.py)."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))

from devtool import opus  # noqa: E402
from devtool.util import ToolError  # noqa: E402


def assembly(fields, immediate):
    """The probe's fields as GCC writes them: .ascii lines among other code."""
    lines = ["\t.text", "tavro_probe:"]
    lines += [f'\t.ascii "->TAVRO {name} {immediate}{value}"' for name, value in fields]
    return "\n".join(lines + ["\tret"]) + "\n"


@pytest.mark.parametrize("immediate", ["$", "#", ""], ids=["x86-64", "aarch64", "bare"])
def test_header_from_each_target_assembly(immediate):
    parts = [[(f"F{p}_{i}", i * 8 - 1) for i in range(20)] for p in range(3)]
    header = opus.layout_header("1.5.2", [assembly(fields, immediate) for fields in parts])
    lines = header.splitlines()
    assert lines[2:5] == ["#ifndef TAVRO_OPUS_LAYOUT_H", "#define TAVRO_OPUS_LAYOUT_H",
                          '#define TAVRO_OPUS_LAYOUT_VERSION "libopus 1.5.2"']
    assert lines[5:-1] == [f"#define TAVRO_OPUS_{name} {value}" for fields in parts for name, value in fields]
    assert lines[-1] == "#endif"


def test_too_few_fields_is_refused():
    with pytest.raises(ToolError) as e:
        opus.layout_header("1.5.2", [assembly([(f"F{i}", i) for i in range(49)], "$")])
    assert str(e.value) == "pinned: the layout probe gave too few fields"
