"""The shared chunk-reader pool over Python reader objects."""

import os
import threading

import pytest

from zemakit.dataset import ChunkReaderPool


class Reader:
    """A stand-in for a loaded chunk reader."""

    def __init__(self, name, nbytes=100, log=None, reset_error=None):
        self.name = name
        self.estimated_resident_bytes = nbytes
        self.log = log if log is not None else []
        self.reset_error = reset_error

    def reset(self):
        self.log.append(self.name)
        self.estimated_resident_bytes = 0
        if self.reset_error is not None:
            raise self.reset_error


def key(chunk, source="/data/a.zema", mode="native_cpu"):
    return (source, (1_700_000_000_000_000_000, 4096), mode, (chunk, 0, 0))


class Loads:
    """Builds readers per chunk and remembers what it built and reset."""

    def __init__(self, nbytes=100):
        self.nbytes = nbytes
        self.built = []
        self.resets = []

    def __call__(self, name, **kw):
        def load():
            reader = Reader(name, kw.get("nbytes", self.nbytes), self.resets, kw.get("reset_error"))
            self.built.append(name)
            return reader

        return load


def touch(pool, loads, chunk, **kw):
    with pool.acquire(key(chunk), loads(f"c{chunk}", **kw)) as reader:
        return reader


def wait_until(condition):
    while not condition():
        os.sched_yield()


def test_acquire_loads_once_and_hands_out_the_same_object():
    pool = ChunkReaderPool(10_000)
    loads = Loads()
    assert not pool.contains(key(0))
    first = touch(pool, loads, 0)
    assert touch(pool, loads, 0) is first
    assert loads.built == ["c0"]
    assert pool.contains(key(0))
    # Mode and file version belong to the key.
    assert not pool.contains(key(0, mode="native_wgpu"))
    assert pool.info() == {"resident_bytes": 100, "entries": 1, "held": 0, "cache_limit": 10_000}


def test_budget_evicts_the_least_recent_and_resets_it():
    pool = ChunkReaderPool(250)
    loads = Loads()
    touch(pool, loads, 0)
    touch(pool, loads, 1)
    touch(pool, loads, 0)
    touch(pool, loads, 2)
    assert loads.resets == ["c1"]
    assert [pool.contains(key(c)) for c in range(3)] == [True, False, True]
    assert pool.info()["resident_bytes"] == 200


def test_reset_errors_ordinary_swallowed_interrupts_passed():
    pool = ChunkReaderPool(150)
    loads = Loads()
    touch(pool, loads, 0, reset_error=ValueError("reset failed"))
    touch(pool, loads, 1)  # evicts 0, whose failure is swallowed
    assert loads.resets == ["c0"] and not pool.contains(key(0))

    touch(pool, loads, 2, reset_error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        touch(pool, loads, 3)  # evicts 2, whose reset is interrupted
    assert not pool.contains(key(2))


def test_a_held_reader_is_pinned_and_a_reader_without_an_estimate_counts_nothing():
    pool = ChunkReaderPool(50)
    loads = Loads()
    with pool.acquire(key(0), loads("c0")) as reader:
        assert pool.info()["held"] == 1
        touch(pool, loads, 1)
        assert pool.contains(key(0)) and not pool.contains(key(1))
        assert loads.resets == ["c1"]
    assert not pool.contains(key(0))
    assert reader.log == ["c1", "c0"]

    with pool.acquire(key(5), lambda: object()) as plain:
        assert pool.info()["resident_bytes"] == 0
    assert pool.contains(key(5))
    with pool.acquire(key(5), loads("unused")) as again:
        assert again is plain


def test_errors_pass_unchanged_and_a_failed_load_keeps_nothing():
    pool = ChunkReaderPool(1000)
    loads = Loads()

    def broken():
        raise OSError(5, "chunk unreadable")

    with pytest.raises(OSError, match="chunk unreadable"):
        with pool.acquire(key(0), broken):
            pass
    assert not pool.contains(key(0))
    # The block's own error is not suppressed, and the reader stays pooled.
    with pytest.raises(ZeroDivisionError):
        with pool.acquire(key(0), loads("c0")):
            1 / 0
    assert pool.contains(key(0)) and pool.info()["held"] == 0

    scope = pool.acquire(key(0), loads("c0"))
    with scope:
        with pytest.raises(RuntimeError, match="already entered"):
            scope.__enter__()


def test_two_threads_missing_one_key_load_it_once_and_hold_it_in_turn():
    pool = ChunkReaderPool(1000)
    entered, go = threading.Event(), threading.Event()
    built = []

    def slow_load():
        entered.set()
        go.wait()
        built.append("a")
        return Reader("k")

    got = {}
    a_holds, a_leave, b_has = threading.Event(), threading.Event(), threading.Event()

    def a():
        with pool.acquire(key(0), slow_load) as reader:
            got["a"] = reader
            a_holds.set()
            a_leave.wait()

    def b():
        with pool.acquire(key(0), lambda: built.append("b") or Reader("b")) as reader:
            got["b"] = reader
            b_has.set()

    ta = threading.Thread(target=a)
    ta.start()
    entered.wait()
    tb = threading.Thread(target=b)
    tb.start()
    # B waits without the GIL while A's load runs Python code.
    wait_until(lambda: pool._waiting() == 1)
    go.set()
    a_holds.wait()
    assert not b_has.is_set()  # one holder at a time
    a_leave.set()
    ta.join()
    tb.join()
    assert built == ["a"]
    assert got["a"] is got["b"]


def test_invalidate_source_drops_that_file_and_close_drops_all():
    pool = ChunkReaderPool(10_000)
    resets = []
    for chunk, source in [(0, "/data/a.zema"), (1, "/data/b.zema")]:
        with pool.acquire(key(chunk, source), lambda c=chunk: Reader(f"c{c}", log=resets)):
            pass
    with pool.acquire(key(2, "/data/a.zema"), lambda: Reader("c2", log=resets)):
        pool.invalidate_source("/data/a.zema")
        assert resets == ["c0"]
        assert not pool.contains(key(2, "/data/a.zema"))
    assert resets == ["c0", "c2"]
    assert pool.contains(key(1, "/data/b.zema"))

    pool.close()
    pool.close()
    assert resets == ["c0", "c2", "c1"]
    assert pool.info()["entries"] == 0
    assert touch(pool, Loads(), 1).name == "c1"  # still usable


@pytest.mark.parametrize(
    "bad",
    [
        ["/a", (1, 2), "native_cpu", (0, 0, 0)],
        ("/a", (1, 2), "native_cpu"),
        (b"/a", (1, 2), "native_cpu", (0, 0, 0)),
        ("/a", (1,), "native_cpu", (0, 0, 0)),
        ("/a", (1, 2), "native_cpu", (0.0, 0, 0)),
        ("/a", (1, 2), "native_cpu", "000"),
    ],
)
def test_malformed_keys_are_refused(bad):
    pool = ChunkReaderPool(100)
    with pytest.raises(TypeError, match=r"key must be a tuple \(source key, \(mtime_ns, size\)"):
        pool.contains(bad)
    with pytest.raises(TypeError, match="key must be a tuple"):
        pool.acquire(bad, Reader)


def test_constructor_and_source_arguments():
    with pytest.raises(ValueError, match="cache_limit must be a nonnegative number of bytes, got -1"):
        ChunkReaderPool(-1)
    with pytest.raises(TypeError, match="cache_limit"):
        ChunkReaderPool("1GB")
    assert ChunkReaderPool(2.9).info()["cache_limit"] == 2
    with pytest.raises(TypeError, match="source_key"):
        ChunkReaderPool(1).invalidate_source(None)
