#!/usr/bin/env bash
# Sets up what running needs (system packages, .venv, the package) and decodes the
# bundled demo, or the path or URL given.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh run
exec .venv/bin/python examples/decode.py "$@"
