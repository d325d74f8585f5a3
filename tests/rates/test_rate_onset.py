"""A tone onset lands on the same instant at every output rate, within one
output frame of the 48 kHz decode for CELT (also with a pre-skip that is not
a multiple of 48000 / rate), within two for SILK."""

import numpy as np
import pytest

import tavro

RATES = [8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100]
# 5 ms of the tone at amplitude 0.5: the energy reached when the onset counts
# as passed. Energy (sum of x^2 / rate) is the same at every rate for a tone
# below every Nyquist frequency, so the instant it is reached compares across
# rates to well below a frame.
ENERGY = 0.5 ** 2 / 2 * 0.005


def _onset_seconds(x, rate):
    energy = np.cumsum(x.astype(np.float64) ** 2) / rate
    i = int(np.searchsorted(energy, ENERGY))
    below = energy[i - 1]
    return (i - 1 + (ENERGY - below) / (energy[i] - below)) / rate


# At 48 kHz libopus runs SILK's output through its own upsampler, whose
# delay the pre-skip does not take off: the 48 kHz decode is itself about
# 1.3 frames of 16 kHz late (measured 1.33), so SILK gets two frames.
@pytest.mark.parametrize("name, frames", [("onset_celt.opus", 1.0), ("preskip313_onset_celt.opus", 1.0),
                                          ("onset_silk.opus", 2.0)])
def test_onset_instant_is_the_same_at_every_rate(streams, name, frames):
    reference = _onset_seconds(tavro.read(streams.path(name))[0][0], 48000)
    # the source's instant: 14401 frames of silence, then 5 ms of the tone
    assert abs(reference - (14401 / 48000 + 0.005)) < 0.0005
    for rate in RATES:
        onset = _onset_seconds(tavro.read(streams.path(name), sample_rate=rate)[0][0], rate)
        assert abs(onset - reference) * rate <= frames, rate
