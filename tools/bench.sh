#!/usr/bin/env bash
# Sets up .venv (tools/setup.sh), adds the peers the benchmark races against
# and runs it; arguments go to bench/run.py (--quick for a short run).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
.venv/bin/python -m pip install -q -r bench/requirements.txt
exec .venv/bin/python bench/run.py "$@"
