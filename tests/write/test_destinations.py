"""Where a path leads: every writer (tavro.write, OpusWriter, `tavro encode`,
`tavro decode`) leaves a destination as open(path, "wb") would, or raises
with nothing changed. A link is written through to its target (by a
temporary file beside the target), a device or a FIFO straight into, a file
or a new name by rename."""

import errno
import os
import stat
import subprocess
import sys
import threading

import numpy as np
import pytest

import tavro
from tavro_testsupport.child import run_python

from conftest import tones

RATE = 16000
X = tones(RATE, 1, RATE // 2)


def produce(how, path, src):
    """Writes X (or, for decode, src decoded) to path by one of the writers."""
    path = str(path)
    if how == "write":
        tavro.write(path, X, RATE, serial=7)
    elif how == "writer":
        with tavro.OpusWriter(path, RATE, 1, serial=7) as w:
            w.write(X[:, :3000])
            w.write(X[:, 3000:])
    else:
        args = (["encode", str(src["wav"]), "--serial", "7"] if how == "encode"
                else ["decode", str(src["opus"]), "--format", "wav"])
        done = subprocess.run([sys.executable, "-m", "tavro", *args, "-o", path, "--overwrite"],
                              capture_output=True, timeout=120)
        if done.returncode != 0:
            raise OSError(done.stderr.decode())


@pytest.fixture
def src(tmp_path):
    import soundfile

    folder = tmp_path / "src"
    folder.mkdir()
    soundfile.write(str(folder / "in.wav"), X[0], RATE, subtype="FLOAT")
    tavro.write(str(folder / "in.opus"), X, RATE, serial=7)
    return {"wav": folder / "in.wav", "opus": folder / "in.opus"}


def expected(how, tmp_path, src):
    out = tmp_path / "reference" / "out"
    out.parent.mkdir()
    produce(how, out, src)
    return out.read_bytes()


def listing(folder):
    return sorted(p.name for p in folder.iterdir())


HOWS = ["write", "writer", "encode", "decode"]


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("kind", ["new", "existing", "link", "dangling"])
def test_files_and_links(tmp_path, src, how, kind):
    want = expected(how, tmp_path, src)
    here, elsewhere = tmp_path / "here", tmp_path / "elsewhere"
    here.mkdir()
    elsewhere.mkdir()
    path, target = here / "out", elsewhere / "target"
    if kind == "existing":
        path.write_bytes(b"old")
        os.chmod(path, 0o640)
    elif kind == "link":
        target.write_bytes(b"old")
        os.chmod(target, 0o604)
        os.symlink(os.path.relpath(target, here), path)
    elif kind == "dangling":
        os.symlink(target, path)
    produce(how, path, src)
    assert path.read_bytes() == want
    assert listing(here) == ["out"]
    if kind in ("link", "dangling"):
        assert path.is_symlink() and os.path.samefile(path, target)
        assert listing(elsewhere) == ["target"]
        assert stat.S_IMODE(target.stat().st_mode) == (0o604 if kind == "link" else 0o666 & ~_umask())
    else:
        assert not path.is_symlink() and listing(elsewhere) == []
        assert stat.S_IMODE(path.stat().st_mode) == (0o640 if kind == "existing" else 0o666 & ~_umask())


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("how", HOWS)
def test_a_character_device_is_written_into_not_replaced(tmp_path, src, how):
    # A null device of our own (1, 3), in the test's folder.
    node = tmp_path / "null"
    os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    link = tmp_path / "to-null"
    os.symlink(node, link)
    produce(how, node, src)
    produce(how, link, src)
    assert stat.S_ISCHR(os.lstat(node).st_mode) and os.lstat(node).st_rdev == os.makedev(1, 3)
    assert link.is_symlink()
    assert listing(tmp_path) == ["null", "src", "to-null"]


@pytest.mark.parametrize("how", HOWS)
def test_a_fifo_gets_the_stream(tmp_path, src, how):
    want = expected(how, tmp_path, src)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()), daemon=True)
    reader.start()
    try:
        produce(how, fifo, src)
    finally:
        reader.join(10)
        if reader.is_alive() and stat.S_ISFIFO(os.lstat(fifo).st_mode):
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))  # ends a reader still waiting
        reader.join(60)
    assert got == [want]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert listing(tmp_path) == ["fifo", "reference", "src"]


def test_a_folder_is_refused(tmp_path):
    with pytest.raises(IsADirectoryError):
        tavro.write(str(tmp_path), X, RATE)
    assert listing(tmp_path) == []


@pytest.mark.parametrize("existing", [False, True])
def test_an_unwritable_folder_raises_and_changes_nothing(tmp_path, existing):
    # Root writes anywhere: the child gives up root before writing.
    folder = tmp_path / "ro"
    folder.mkdir()
    path = folder / "out.opus"
    if existing:
        path.write_bytes(b"old")
        os.chmod(path, 0o666)
    os.chmod(folder, 0o555)
    code = """
import os, sys, numpy as np, tavro
os.setgid(65534); os.setuid(65534)
try:
    tavro.write(sys.argv[1], np.zeros(16000, np.float32), 16000)
except OSError as e:
    print(type(e).__name__, e.errno)
"""
    done = run_python(code, path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["PermissionError", str(errno.EACCES)]
    assert listing(folder) == (["out.opus"] if existing else [])
    if existing:
        assert path.read_bytes() == b"old"


@pytest.fixture
def small_disk(tmp_path):
    folder = tmp_path / "disk"
    folder.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tavro-test", str(folder)],
                          capture_output=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.decode().strip()}")
    yield folder
    subprocess.run(["umount", str(folder)], check=True)


@pytest.mark.parametrize("suffix", [".opus", ".webm", ".caf"])
@pytest.mark.parametrize("existing", [False, True])
@pytest.mark.parametrize("how", ["write", "writer"])
def test_a_full_disk_raises_and_changes_nothing(small_disk, existing, how, suffix):
    path = small_disk / f"out{suffix}"
    if existing:
        path.write_bytes(b"old")
    x = np.random.RandomState(1).uniform(-0.5, 0.5, (2, 48000 * 10)).astype(np.float32)
    with pytest.raises(OSError) as e:
        if how == "write":
            tavro.write(str(path), x, 48000, bitrate=256000)
        else:
            with tavro.OpusWriter(str(path), 48000, 2, bitrate=256000) as w:
                for i in range(0, x.shape[1], 4800):
                    w.write(x[:, i:i + 4800])
    assert e.value.errno == errno.ENOSPC
    assert listing(small_disk) == ([path.name] if existing else [])
    if existing:
        assert path.read_bytes() == b"old"


@pytest.mark.parametrize("command", ["encode", "decode"])
def test_a_device_needs_no_overwrite_a_file_or_link_does(tmp_path, src, command):
    node = tmp_path / "null"
    os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    source = src["wav"] if command == "encode" else src["opus"]
    fmt = [] if command == "encode" else ["--format", "wav"]

    def run(target):
        return subprocess.run([sys.executable, "-m", "tavro", command, str(source), *fmt, "-o", str(target)],
                              capture_output=True, timeout=120)

    assert run(node).returncode == 0
    assert stat.S_ISCHR(os.lstat(node).st_mode)
    (tmp_path / "file").write_bytes(b"old")
    os.symlink(tmp_path / "nowhere", tmp_path / "dangling")
    for name in ("file", "dangling"):
        done = run(tmp_path / name)
        assert done.returncode == 1
        assert done.stderr.decode().splitlines() == [
            f"tavro: {source}: {tmp_path / name} exists (use --overwrite to replace it)"]
    assert (tmp_path / "file").read_bytes() == b"old" and not (tmp_path / "nowhere").exists()
