"""`tavro plot`: a picture of the requested size whose waveform rows are drawn."""

import subprocess
import sys

import numpy as np
import pytest

from clirun import TIMEOUT

Image = pytest.importorskip("PIL.Image")
WAVE_RGB = (0x1F, 0x5F, 0xBF)


def waveform_bands(path):
    """Bands of pixel rows where the waveform colour covers more than a fifth of the row."""
    pixels = np.asarray(Image.open(path).convert("RGB")).astype(int)
    wave = (np.abs(pixels - WAVE_RGB).sum(axis=2) < 30).mean(axis=1) > 0.2
    edges = np.flatnonzero(np.diff(np.concatenate([[0], wave.astype(int), [0]])))
    return list(zip(edges[::2], edges[1::2]))


@pytest.mark.parametrize("name, size, rows", [
    ("stereo_96000.opus", (1200, 700), 2),
    ("mono_48000.opus", (640, 400), 1),
    ("six_channel.opus", (900, 900), 1),
])
def test_picture_size_and_waveform_rows(cli, streams, tmp_path, name, size, rows):
    out = tmp_path / "x.png"
    result = cli("plot", streams.path(name), "-o", out, "--size", f"{size[0]}x{size[1]}")
    assert result.returncode == 0, result.stderr
    assert Image.open(out).size == size
    bands = waveform_bands(out)
    assert len(bands) == rows
    # each waveform row is a real share of the picture, not a hairline
    assert all(end - start > size[1] * 0.08 for start, end in bands)


def test_crop_and_stdout(cli, streams):
    result = cli("plot", streams.path("stereo_96000.opus"), "-o", "-", "--start", "0.5", "--stop", "1.5",
                 "--size", "300x200")
    assert result.returncode == 0, result.stderr
    assert result.stdout[:8] == b"\x89PNG\r\n\x1a\n"


def test_failure_is_one_line(cli, streams, tmp_path):
    import tavro

    bad = streams.path("not_opus.opus")
    with pytest.raises(tavro.FormatError) as error:
        tavro.info(bad)
    result = cli("plot", bad, "-o", tmp_path / "x.png")
    assert result.returncode == 1
    assert result.stderr.decode().splitlines() == [f"tavro: {bad}: not an Ogg stream"]
    assert list(tmp_path.iterdir()) == []


def test_without_matplotlib_says_how_to_install(streams, tmp_path):
    code = ("import sys; sys.modules['matplotlib'] = None; from tavro._cli import main; "
            f"sys.exit(main(['plot', {streams.path('mono_48000.opus')!r}, '-o', {str(tmp_path / 'x.png')!r}]))")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=TIMEOUT)
    assert result.returncode == 1
    assert result.stderr.decode() == 'tavro: plot needs matplotlib: pip install matplotlib\n'
