"""Datasets under several threads, each in a fresh interpreter (the first use of the bindings'
lazily set-up state is what goes wrong): threads that open their own datasets all finish, and
threads that share one dataset get the answers one thread gets and leave its caches whole."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytest.importorskip("zemakit._native")

import zemakit  # noqa: E402

RUNS = 5
TIMEOUT = 120  # seconds; a deadlocked child never ends, a loaded machine ends well within

# numpy is deliberately not imported before zemakit: importing it first hid the fault.
OWN = textwrap.dedent("""
    import sys, threading
    {imports}
    path = sys.argv[1]
    go = threading.Barrier(8)
    sums = [None] * 8

    def work(i):
        go.wait()
        ds = {opener}(path, mode="native_cpu")
        sums[i] = repr(ds.read(i % 3).sum())
        ds.close()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("RESULT " + repr(sums), flush=True)
""")

OPENERS = {
    "zemakit.open": ("import zemakit", "zemakit.open"),
    "ZEMADataset": ("from zemakit.dataset.dataset import ZEMADataset", "ZEMADataset"),
}

# Each round opens one dataset and lets 8 threads read and query it at once; the number of
# readers cached is part of each answer, so duplicates made by racing loads show.
SHARED = textwrap.dedent("""
    import json, sys, threading
    import numpy as np
    import zemakit

    path, rounds = sys.argv[1], int(sys.argv[2])
    points = np.array([(105.0, 895.0), (145.0, 865.0), (155.0, 855.0), (195.0, 825.0)])

    def answer(ds, i):
        return [repr(np.nansum(ds.read(i % 3))),
                repr(np.nansum(ds.query(points=points, time=[i % 3]))),
                repr(np.nansum(ds.series(rowcol=(i % 8, i)))),
                ds.chunk_reader_cache_info()["entries"]]

    with zemakit.open(path, mode="native_cpu") as ds:
        alone = [answer(ds, i) for i in range(8)]
    shared = []
    for _ in range(rounds):
        ds = zemakit.open(path, mode="native_cpu")
        go = threading.Barrier(8)
        got = [None] * 8

        def work(i):
            go.wait()
            got[i] = answer(ds, i)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        shared.append(got)
        ds.close()
    print("RESULT " + json.dumps({"alone": alone, "shared": shared}), flush=True)
""")


@pytest.fixture
def start():
    """start(script, *args): a fresh interpreter running `script`; killed at the end of the
    test if it is still running."""
    children = []
    env = dict(os.environ, PYTHONPATH=str(Path(zemakit.__file__).resolve().parents[1]))

    def run(script, *args):
        children.append(subprocess.Popen([sys.executable, "-c", script, *map(str, args)],
                                         env=env, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True))
        return children[-1]

    yield run
    for child in children:
        if child.poll() is None:
            child.kill()
        child.communicate()


def finish(child):
    """The RESULT line of a child that must end by itself and exit 0."""
    try:
        out, err = child.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child did not finish within {TIMEOUT} s (deadlocked)")
    assert child.returncode == 0, err[-2000:]
    [line] = [ln for ln in out.splitlines() if ln.startswith("RESULT ")]
    return line[len("RESULT "):]


@pytest.mark.parametrize("opener", OPENERS, ids=list(OPENERS))
def test_threads_opening_their_own_datasets_all_finish(quad, start, opener):
    imports, call = OPENERS[opener]
    script = OWN.format(imports=imports, opener=call)
    children = [start(script, quad.path) for _ in range(RUNS)]
    results = [finish(child) for child in children]
    assert len(set(results)) == 1 and "None" not in results[0]


def test_threads_sharing_one_dataset_get_the_answers_of_one_thread(quad, start):
    children = [start(SHARED, quad.path, 6) for _ in range(3)]
    for child in children:
        result = json.loads(finish(child))
        alone = result["alone"]
        assert {a[3] for a in alone} == {len(quad.entries)}
        for got in result["shared"]:
            assert got == alone
