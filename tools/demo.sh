#!/usr/bin/env bash
# Sets up what running needs (system packages, .venv, the package) and shows
# tavro on the bundled examples/demo.opus, or on the path or URL given: the
# package (tavro.read, tavro.info), the tavro command (tavro info), and the
# contract module _tavro_native (examples/decode.py).
set -euo pipefail
source=${1:-}
case $source in
    "") source=examples/demo.opus ;;
    http://* | https://* | HTTP://* | HTTPS://* | /*) ;;
    *) source=$PWD/$source ;;   # a relative path names a file from where the script was started
esac
cd "$(dirname "$0")/.."
python3 tools/dev.py setup run

echo "== the package: tavro.read and tavro.info"
.venv/bin/python - "$source" <<'EOF'
import sys

import numpy as np

import tavro

source = sys.argv[1]
try:
    data, rate = tavro.read(source)
    print(f"tavro.read(source): shape {data.shape} (channels, frames), dtype {data.dtype}, {rate} Hz")
    interleaved, _ = tavro.read(source, channels_first=False, dtype="int16")
    print(f"  channels_first=False, dtype='int16': shape {interleaved.shape}, dtype {interleaved.dtype}")
    first = int(np.floor(1.0 * rate + 0.5))
    crop, _ = tavro.read(source, start=1.0, stop=2.5)
    exact, _ = tavro.read(source, start=1.0, stop=2.5, exact=True)
    whole = data[:, first:first + exact.shape[1]]
    loose = float(np.max(np.abs(crop - whole))) if crop.size else 0.0
    print(f"  start=1.0, stop=2.5: shape {crop.shape}, frames {first} to {first + crop.shape[1]} of the whole decode;")
    print(f"    exact=True equals them bit for bit: {np.array_equal(exact, whole)}; "
          f"exact=False differs by at most {loose:.2g}")
    low, low_rate = tavro.read(source, sample_rate=16000, num_channels=1)
    print(f"  sample_rate=16000, num_channels=1: shape {low.shape}, {low_rate} Hz")
    info = tavro.info(source)
    print(f"tavro.info(source): {info.num_channels} channels, {info.frames} frames, {info.duration} s, "
          f"{info.bitrate} bit/s, vendor {info.vendor!r}, tags {info.tags}")
except (tavro.Error, OSError, ValueError) as e:
    print(f"{type(e).__name__}: {e}", file=sys.stderr)
    sys.exit(1)
EOF

echo
echo "== the command: tavro info"
.venv/bin/tavro info "$source"

echo
echo "== the contract module: _tavro_native (examples/decode.py)"
exec .venv/bin/python examples/decode.py "$source"
