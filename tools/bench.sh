#!/usr/bin/env bash
# Sets up .venv (tools/setup.sh), adds the peers the benchmark races against
# and runs it; arguments go to bench/run.py (--quick for a short run).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
.venv/bin/python -m pip install -q -r bench/requirements.txt
# The native-rate path, once a corpus exists (bench/make_corpus.py).
[ ! -d build/bench/corpus ] || .venv/bin/python bench/rates.py build/bench/corpus
exec .venv/bin/python bench/run.py "$@"
