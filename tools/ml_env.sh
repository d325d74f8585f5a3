#!/usr/bin/env bash
# Makes the ML stage's environment once per machine and prints its python:
# a venv under ~/.cache/tavro keyed on tools/ml_requirements.txt's checksum
# and the interpreter's version, so a warm run installs nothing (pip's
# download cache is ~/.cache/pip). Python 3.11: the CPU build of torch that
# the requirements pin is there for it.
#
#   tools/ml_env.sh      prints the environment's python (stdout); progress to stderr
set -euo pipefail
cd "$(dirname "$0")/.."
python=${TAVRO_ML_PYTHON:-python3.11}
command -v "$python" >/dev/null || { echo "ml_env: $python not found (the ML stage needs CPython 3.11)" >&2; exit 1; }
key=$( { "$python" -VV; cat tools/ml_requirements.txt; } | sha256sum | cut -c1-12)
venv=${XDG_CACHE_HOME:-$HOME/.cache}/tavro/ml-venv-$key
mkdir -p "$(dirname "$venv")"
# Two runs on one machine make it once: the second waits for the first.
exec 9>"$venv.lock"
flock 9
if [ ! -f "$venv/.ready" ]; then
    echo "ml_env: making $venv" >&2
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip >&2
    "$venv/bin/python" -m pip install -q -r tools/ml_requirements.txt >&2
    touch "$venv/.ready"
fi
echo "$venv/bin/python"
