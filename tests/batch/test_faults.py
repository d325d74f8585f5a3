"""The pool under fault: sources that raise or hang, a URL that stalls,
Ctrl-C while decoding, and memory over repeated batches."""

import gc
import io
import json
import signal
import statistics
import threading
import time
import types

import pytest

import tavro
from tavro_testsupport.child import run_python, start_python
from tavro_testsupport.servers import Stalling
from tavro_testsupport.values import SANITIZED

HANG_SECONDS = 4.0


class Raising(io.BytesIO):
    """Fails on the read after `after` bytes have been given."""

    def __init__(self, data, after):
        super().__init__(data)
        self._after = after

    def read(self, *args):
        if self.tell() >= self._after:
            raise ConnectionResetError("peer went away")
        return super().read(*args)


class Hanging(io.BytesIO):
    """Blocks on its first read for HANG_SECONDS, then fails."""

    def __init__(self):
        super().__init__(b"")
        self.entered = threading.Event()

    def read(self, *args):
        self.entered.set()
        time.sleep(HANG_SECONDS)
        raise TimeoutError("no data for too long")


@pytest.mark.parametrize("after", [0, 100, 20000])
def test_a_source_that_raises_fails_alone(streams, after):
    data = open(streams.path("stereo_96000.opus"), "rb").read()
    paths = [streams.path("mono_48000.opus")] * 4
    got = tavro.read_many(paths[:2] + [Raising(data, after)] + paths[2:], workers=2, errors="return")
    error = got[2]
    assert type(error) is tavro.SourceError
    assert str(error) == "Could not read <Raising object>: ConnectionResetError: peer went away"
    assert type(error.__cause__) is ConnectionResetError
    assert all(isinstance(r, tuple) for i, r in enumerate(got) if i != 2)
    with pytest.raises(tavro.SourceError) as raised:
        tavro.read_many(paths[:2] + [Raising(data, after)] + paths[2:], workers=2)
    assert raised.value.__notes__ == ["while decoding sources[2]: <Raising object>"]
    assert type(raised.value.__cause__) is ConnectionResetError


@pytest.mark.timeout(30)
def test_a_hanging_source_holds_one_worker_only(streams):
    hanging = Hanging()
    paths = [streams.path(n) for n in ("stereo_96000.opus", "mono_48000.opus", "six_channel.opus")] * 6
    t0 = time.monotonic()
    seen = {}
    for index, result in tavro.iread_many([hanging] + paths, workers=2, errors="return"):
        seen[index] = (time.monotonic() - t0, result)
    # Every other source came while the first still hung; it then failed
    # with the file-like object's own exception as the cause.
    assert hanging.entered.is_set()
    others = [t for i, (t, _) in seen.items() if i != 0]
    assert len(others) == len(paths) and max(others) < HANG_SECONDS
    when, error = seen[0]
    assert when >= HANG_SECONDS
    assert type(error) is tavro.SourceError and type(error.__cause__) is TimeoutError


@pytest.mark.timeout(60)
def test_a_stalled_url_holds_one_worker_only(streams):
    data = open(streams.path("stereo_96000.opus"), "rb").read()
    paths = [streams.path("stereo_96000.opus")] * 12
    with Stalling(data, head=len(data) // 3) as server:
        it = tavro.iread_many([server.url()] + paths, workers=2, errors="return")
        others = [next(it) for _ in paths]
        assert sorted(i for i, _ in others) == list(range(1, len(paths) + 1))
        # The stalled decode is still waiting on the server; once the server
        # closes, it ends with what the connection gave.
        assert server.requests >= 1
        server.release()
        index, result = next(it)
        assert index == 0
        assert isinstance(result, (tuple, tavro.Error))
        with pytest.raises(StopIteration):
            next(it)


CTRL_C_CHILD = """
import sys, threading, time, io
import tavro
from tavro import _pool, _split

what, path = sys.argv[1], sys.argv[2]

class Hang(io.BytesIO):
    def read(self, *args):
        threading.Event().wait()

def started(index, said=[]):
    if not said:
        said.append(1)
        print("decoding", flush=True)

try:
    if what == "read_many":
        tavro.read_many([Hang()] + [path] * 400, workers=4, progress=started)
    else:
        _split.observe = lambda seams: started(0)
        while True:
            tavro.read(path, threads=4)
except KeyboardInterrupt:
    print("interrupted", flush=True)
# Whatever was decoding ends into buffers of its own, which are dropped:
# every pool thread but the hung one goes idle.
deadline = time.monotonic() + 20
hung = 1 if what == "read_many" else 0
while time.monotonic() < deadline:
    threads, idle = _pool.shared.idle()
    if idle == threads - hung:
        break
    time.sleep(0.01)
print("idle", threads - idle, flush=True)
"""


EXIT_CHILD = """
import sys
import tavro

what, path = sys.argv[1], sys.argv[2]
print("exiting", flush=True)
if what == "iread_many":
    for index, result in tavro.iread_many([path] * 40, workers=4):
        break
else:
    def leave(index):
        raise SystemExit(0)
    tavro.read_many([path] * 40, workers=4, threads=3, progress=leave)
"""


@pytest.mark.timeout(120)
@pytest.mark.parametrize("what", ["iread_many", "read_many of split reads"])
def test_exiting_while_the_pool_decodes_is_clean(long_streams, what):
    # The interpreter exits with decodes running on pool threads, five times
    # over (the hazard is a matter of timing).
    for _ in range(5):
        done = run_python(EXIT_CHILD, what, long_streams.path("music_60.opus"), timeout=60)
        assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", "")


@pytest.mark.timeout(90)
@pytest.mark.parametrize("what", ["read_many", "split read"])
def test_ctrl_c_returns_at_once_and_leaves_no_decode_running(long_streams, what):
    child = start_python(CTRL_C_CHILD, what, long_streams.path("music_60.opus"))
    try:
        assert child.stdout.readline() == "decoding\n"
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        answered = time.monotonic() - sent
        if line != "interrupted\n":
            child.kill()
            out, err = child.communicate()
            pytest.fail(f"the child said {line!r}, then {out!r}, and on stderr {err!r} (status {child.returncode})")
        # Through the same file objects: readline() may already hold the
        # next line in its buffer, which communicate() would not see.
        out, err = child.stdout.read(), child.stderr.read()
        child.wait(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert answered < 2.0
    assert (out, err, child.returncode) == (f"idle {1 if what == 'read_many' else 0}\n", "", 0)


def _reached_from_locals(traceback):
    """Everything the locals of the frames on traceback reach, less what
    frames, functions, modules and types lead to (the rest of the program)."""
    seen, todo = set(), []
    while traceback is not None:
        todo.extend(traceback.tb_frame.f_locals.values())
        traceback = traceback.tb_next
    while todo:
        item = todo.pop()
        if id(item) in seen:
            continue
        seen.add(id(item))
        if not isinstance(item, (types.FrameType, types.FunctionType, types.ModuleType, type)):
            todo.extend(gc.get_referents(item))
    return seen


def _read(paths):
    tavro.read("missing.opus")


def _read_many(paths):
    tavro.read_many(["missing.opus"] + paths, workers=2)


def _read_many_failing_last(paths):
    tavro.read_many(paths + ["missing.opus"], workers=2)


def _iread_many(paths):
    for _ in tavro.iread_many(["missing.opus"] + paths, workers=2):
        pass


@pytest.mark.parametrize("call", [_read, _read_many, _read_many_failing_last, _iread_many])
def test_a_raised_failure_is_in_no_cycle_through_its_frames(streams, call):
    # The traceback reaches every frame it passed through, the caller's too,
    # with their locals (decoded arrays). Were the failure reachable from a
    # local of one of them, all that would be a cycle waiting for the cycle
    # collector, which on the free-threaded build may not run for many
    # batches. Asked of the locals, not of a collection: there, an object
    # made on a pool thread and dropped on another still counts as garbage.
    paths = [streams.path("stereo_96000.opus")] * 3

    def caller():
        try:
            call(paths)
        except FileNotFoundError as e:
            return e  # the frame keeps no name of it once it returns

    error = caller()
    assert type(error) is FileNotFoundError
    assert id(error) not in _reached_from_locals(error.__traceback__)


MEMORY_CHILD = """
import gc, json, os, sys, threading
import tavro

paths = json.loads(sys.argv[1])
page = os.sysconf("SC_PAGE_SIZE")

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page

def batch():
    tavro.read_many(paths, workers=4)
    tavro.read_many(paths + ["missing.opus"], workers=4, errors="return")
    for i, (index, _) in enumerate(tavro.iread_many(paths, workers=3)):
        if i == 5:
            break
    try:
        tavro.read_many(["missing.opus"] + paths, workers=4)
    except FileNotFoundError:
        pass

for _ in range(20):
    batch()
gc.collect()
# With the cycle collector off, whatever a batch leaves for it stays and
# counts as growth on every interpreter alike: how often it would run
# differs by far between them (the free-threaded one may not run it once in
# these batches).
gc.disable()
objects, threads = len(gc.get_objects()), threading.active_count()
resident = []
for _ in range(80):
    batch()
    resident.append(rss())
gc.enable()
gc.collect()
print(json.dumps({"resident": resident, "objects": len(gc.get_objects()) - objects,
                  "threads": [threads, threading.active_count()]}))
"""


@pytest.mark.skipif(SANITIZED, reason="resident memory says nothing under AddressSanitizer")
def test_memory_and_threads_stay_flat_over_repeated_batches(streams):
    names = ["stereo_96000.opus", "mono_48000.opus", "six_channel.opus", "high_bitrate.opus"]
    paths = [streams.path(n) for n in names] * 4
    done = run_python(MEMORY_CHILD, json.dumps(paths), timeout=240)
    assert done.returncode == 0, done.stderr
    facts = json.loads(done.stdout)
    # The pool grows while leftover decodes of a broken-off call still run
    # beside a new one, a few threads at most, not with every batch.
    assert facts["threads"][1] - facts["threads"][0] <= 4
    # Resident memory wanders from batch to batch by up to some 20 MB, as the
    # allocator's per-thread arenas give pages back or keep them (and, on the
    # free-threaded build, as arrays made on a pool thread wait there to be
    # released). So the level of the last 20 batches is set against that of
    # the first 20, each the median of its batches: what a batch leaves
    # behind raises it 60 times over, and one array or one decoder of ~60
    # decodes a batch would be far beyond the slack.
    resident = facts["resident"]
    growth = statistics.median(resident[-20:]) - statistics.median(resident[:20])
    assert growth < 16 * 2**20
    assert facts["objects"] < 100
