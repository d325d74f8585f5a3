"""More than one machine: results, Info and every error pickle, and the
documented Dask recipes run on a cluster of worker processes."""

import functools
import io
import pickle

import pytest

import tavro
from tavro_testsupport.arrays import assert_identical

NAMES = ["stereo_96000.opus", "mono_16k.opus", "six_channel.opus", "chained_same.opus"]


class Raising(io.BytesIO):
    def read(self, *args):
        raise ConnectionResetError("peer went away")


def _failure(call):
    try:
        call()
    except Exception as e:
        return e
    raise AssertionError("no failure")


def _errors(streams):
    """One real instance of every error tavro raises, by what raises it."""
    return {
        "FormatError": _failure(lambda: tavro.read(streams.path("not_opus.opus"))),
        "DecodeError": _failure(lambda: tavro.read(streams.path("bad_packet.opus"))),
        "SourceError": _failure(lambda: tavro.read(Raising(b"x" * 100))),
        "FileNotFoundError": _failure(lambda: tavro.read(streams.path("missing.opus"))),
        "IsADirectoryError": _failure(lambda: tavro.read(streams.dir)),
        "noted": _failure(lambda: tavro.read_many([streams.path("stereo_96000.opus"), streams.path("empty.opus"),
                                                    b"not an ogg stream"], workers=1)),
    }


def _fields(e):
    fields = {"type": type(e), "args": e.args, "str": str(e), "notes": getattr(e, "__notes__", None)}
    if isinstance(e, OSError):
        fields.update(errno=e.errno, strerror=e.strerror, filename=e.filename)
    return fields


@pytest.mark.parametrize("name", ["FormatError", "DecodeError", "SourceError", "FileNotFoundError",
                                  "IsADirectoryError", "noted"])
def test_every_error_pickles_with_its_fields(streams, name):
    error = _errors(streams)[name]
    back = pickle.loads(pickle.dumps(error))
    assert _fields(back) == _fields(error)
    assert isinstance(back, tavro.Error) == isinstance(error, tavro.Error)


def test_info_and_results_pickle(streams):
    for name in NAMES:
        info = tavro.info(streams.path(name))
        assert pickle.loads(pickle.dumps(info)) == info
        data, rate = pickle.loads(pickle.dumps(tavro.read(streams.path(name), dtype="int16")))
        assert_identical(data, tavro.read(streams.path(name), dtype="int16")[0])


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(processes=True, n_workers=2, threads_per_worker=2, host="127.0.0.1",
                                  dashboard_address=None, worker_dashboard_address=None) as cluster, \
            distributed.Client(cluster) as c:
        yield c


@pytest.mark.timeout(180)
def test_client_map_on_worker_processes_gives_the_local_arrays(streams, client):
    paths = [streams.path(n) for n in NAMES] * 3
    futures = client.map(tavro.read, paths, channels_first=False, pure=False)
    for (data, rate), path in zip(client.gather(futures), paths):
        want, want_rate = tavro.read(path, channels_first=False)
        assert_identical(data, want)
        assert rate == want_rate
    # The work ran in other processes.
    assert set(client.run(lambda: __import__("os").getpid()).values()).isdisjoint({__import__("os").getpid()})


@pytest.mark.timeout(180)
def test_dask_bag_recipe(streams, client):
    import dask.bag

    paths = [streams.path(n) for n in NAMES]
    got = dask.bag.from_sequence(paths, npartitions=2).map(tavro.read).compute()
    for (data, _), path in zip(got, paths):
        assert_identical(data, tavro.read(path)[0])
    infos = dask.bag.from_sequence(paths, npartitions=2).map(tavro.info).compute()
    assert infos == [tavro.info(p) for p in paths]


@pytest.mark.timeout(180)
def test_failures_come_back_from_the_workers_as_raised_locally(streams, client):
    paths = [streams.path("missing.opus"), streams.path("not_opus.opus"), streams.path("bad_packet.opus")]
    for future, path in zip(client.map(tavro.read, paths, pure=False), paths):
        assert _fields(future.exception()) == _fields(_failure(lambda: tavro.read(path)))
    # A whole batch per task, read_many's pool inside a worker process
    # (through partial: submit takes workers= for itself).
    batch = functools.partial(tavro.read_many, workers=2, errors="return")
    many = client.submit(batch, [streams.path(n) for n in NAMES] + paths, pure=False).result()
    assert [type(r).__name__ for r in many[len(NAMES):]] == ["FileNotFoundError", "FormatError", "DecodeError"]
    for (data, _), name in zip(many, NAMES):
        assert_identical(data, tavro.read(streams.path(name))[0])
