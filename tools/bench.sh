#!/usr/bin/env bash
# Sets up .venv with the peers the benchmark races against (tools/dev.py
# setup bench) and runs it; arguments go to bench/run.py, bench/package.py and
# bench/parallel.py (--quick for a short run).
set -euo pipefail
cd "$(dirname "$0")/.."
python3 tools/dev.py setup bench
# The package first: it makes the corpus when it is missing (bench/make_corpus.py).
.venv/bin/python bench/package.py "$@"
# These take the full corpus only.
[ ! -d bench/corpus ] || .venv/bin/python bench/read48.py --corpus bench/corpus
[ ! -d bench/corpus ] || .venv/bin/python bench/rates.py bench/corpus
[ ! -d bench/corpus ] || .venv/bin/python bench/rates_crops.py bench/corpus
[ ! -d bench/corpus ] || .venv/bin/python bench/packets.py --corpus bench/corpus
.venv/bin/python bench/rates_quality.py 60
.venv/bin/python bench/parallel.py "$@"
exec .venv/bin/python bench/run.py "$@"
