"""The decoded samples against another program over the same opusfile: opus-tools' opusdec."""

import shutil
import subprocess

import numpy as np
import pytest

from _tavro_native import open_file

OPUSDEC = shutil.which("opusdec")


@pytest.mark.skipif(OPUSDEC is None, reason="opusdec (opus-tools) not installed")
@pytest.mark.parametrize("name", ["mono_96000.opus", "stereo_96000.opus", "six_channel.opus", "mono_16k.opus",
                                  "low_bitrate.opus", "high_bitrate.opus", "chained_same.opus"])
def test_samples_equal_opusdec(streams, tmp_path, name):
    # opusdec applies the header's output gain; these streams carry none, so
    # its output and ours are the same floats.
    assert all(link["output_gain"] == 0 for link in streams.facts(name)["link_facts"])
    out = tmp_path / "out.f32"
    # --float writes 32-bit floats (dithering only touches 16-bit output),
    # --rate 48000 keeps opusdec from resampling a stream whose input rate is
    # lower, and an extension other than .wav gives raw little-endian samples
    # with every channel, in the order opusfile decodes them.
    subprocess.run([OPUSDEC, "--quiet", "--float", "--rate", "48000", streams.path(name), str(out)],
                   check=True, timeout=120, capture_output=True)
    theirs = np.fromfile(out, dtype="<f4")
    ours = open_file(streams.path(name)).samples
    assert ours.shape == theirs.shape
    # Both go through opusfile's float path: bit-exact, no tolerance needed.
    assert np.array_equal(ours, theirs)
