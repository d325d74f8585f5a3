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
