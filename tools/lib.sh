# Shared by the tools/ scripts; source it from the repository root.

# The interpreter the scripts build and test with: .venv's (tools/setup.sh)
# if there is one, else python3 from PATH. Printed as an absolute path, for
# CMake and for commands run from other directories, but not resolved through
# the venv's symlink, which would lose the venv.
tavro_python() {
    local python=.venv/bin/python
    [ -x "$python" ] || python=$(command -v python3)
    echo "$(cd "$(dirname "$python")" && pwd)/$(basename "$python")"
}

# The interpreters the wheels are built and checked for (tools/wheel.sh
# --matrix, tools/wheel_check.sh), found or built by tools/interpreters.sh;
# [tool.cibuildwheel] in pyproject.toml names the same. A trailing t is a
# free-threaded build. 3.14 and 3.14t are not here: neither this machine's
# pyenv nor the Debian archives it reaches can give their source.
tavro_wheel_matrix=(3.10 3.11 3.12 3.13 3.13t)

# The wheel tag of an interpreter's extensions: cp311, cp313t, ...
tavro_wheel_tag() {
    "$1" -c 'import sys; print("cp%d%d%s" % (sys.version_info[0], sys.version_info[1], sys.abiflags))'
}
