"""Decode an Ogg Opus file or URL with tavro and print what came back.

    python examples/decode.py [PATH_OR_URL]

Without an argument it decodes the bundled examples/demo.opus.
"""

import pathlib
import sys

import numpy as np

import _tavro_native

DEMO = pathlib.Path(__file__).resolve().with_name("demo.opus")


def main(argv):
    source = argv[1] if len(argv) > 1 else str(DEMO)
    try:
        if "://" in source:
            audio = _tavro_native.open_url(source)
        else:
            audio = _tavro_native.open_file(source)
    except (RuntimeError, ValueError, OSError) as e:
        print(f"{type(e).__name__}: {e}", file=sys.stderr)
        return 1
    print(audio)
    print(f"samples: {len(audio.samples)} floats "
          f"({len(audio.samples) // audio.channel_count} frames x {audio.channel_count} channels, 48 kHz)")
    frames = audio.samples.reshape(-1, audio.channel_count)
    for channel in range(audio.channel_count):
        x = frames[:, channel].astype(np.float64)
        peak = float(np.max(np.abs(x)))
        rms = float(np.sqrt(np.mean(x * x)))
        print(f"channel {channel}: peak {peak:.4f}, rms {rms:.4f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
