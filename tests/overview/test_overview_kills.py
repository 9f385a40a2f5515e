"""Bakes killed part-way: the container stays whole, a folder scan for containers never takes
what the kill left beside it, and the next bake of the same container removes it."""

import os
import re
import signal
import subprocess
import sys
import textwrap
import time
import zipfile
from pathlib import Path

import pytest

import zemakit
from zemakit.dataset.collection import ZEMACollection
from zemakit.overview import SIDECAR_NAME, bake_overview, strip_overview

PAD = "notes/pad.bin"
PAD_SIZE = 48 << 20  # so that every rewrite takes long enough to be caught part-way
TEMPORARY = re.compile(r"c\.zema\.\w{6}\.part")

BAKER = textwrap.dedent("""
    import sys
    from zemakit.overview import bake_overview
    print("ready", flush=True)
    while True:
        bake_overview(sys.argv[1], max_dim=8, verbose=False)
""")


@pytest.fixture
def padded(grid):
    """The test's container with a large stored entry that every rewrite must copy."""
    with zipfile.ZipFile(grid.path, "a") as z:
        z.writestr(zipfile.ZipInfo(PAD, date_time=(2020, 1, 1, 0, 0, 0)), b"\7" * PAD_SIZE)
    return grid.path


def others(folder):
    return sorted(p.name for p in folder.iterdir() if p.name != "c.zema")


def assert_whole(path):
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        assert z.getinfo(PAD).file_size == PAD_SIZE
    with zemakit.open(str(path), mode="native_cpu") as ds:
        assert ds.shape[0] == 3


def scanned(folder):
    c = ZEMACollection(mode="native_cpu")
    c.add(folder)
    return [Path(m["href"]).name for m in c.members]


def kill_while_writing(path):
    """Starts a baker and kills it once a temporary file of a rewrite has appeared."""
    env = dict(os.environ, PYTHONPATH=str(Path(zemakit.__file__).resolve().parents[1]))
    child = subprocess.Popen([sys.executable, "-c", BAKER, str(path)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        before = set(others(path.parent))
        deadline = time.monotonic() + 120
        while not set(others(path.parent)) - before:
            assert child.poll() is None, child.stderr.read()
            assert time.monotonic() < deadline, "no rewrite began"
        child.send_signal(signal.SIGKILL)
    finally:
        child.kill()
        child.communicate()


def test_kills_during_bakes_leave_nothing_a_scan_or_the_next_bake_keeps(padded):
    folder = padded.parent
    for _ in range(5):
        kill_while_writing(padded)
        assert_whole(padded)
        left = others(folder)
        # This kill's temporary, if the kill came before the rename; the one before it was
        # removed when this bake began.
        assert len(left) <= 1 and all(TEMPORARY.fullmatch(n) for n in left), left
        assert scanned(folder) == ["c.zema"]
    bake_overview(padded, max_dim=8, verbose=False)
    assert others(folder) == []
    assert_whole(padded)
    with zipfile.ZipFile(padded) as z:
        assert z.namelist()[-1] == SIDECAR_NAME


@pytest.mark.parametrize("rewrite", [
    lambda p: bake_overview(p, max_dim=8, verbose=False),
    lambda p: strip_overview(p, verbose=False),
], ids=["bake", "strip"])
def test_what_older_rewrites_left_is_skipped_by_scans_and_removed(grid, rewrite):
    """Older rewrites named their temporaries ".<container>.XXXXXX.zema": a scan passes over
    a partial one and a whole one, and the next rewrite of the container removes both."""
    bake_overview(grid.path, max_dim=8, verbose=False)
    data = grid.path.read_bytes()
    folder = grid.path.parent
    (folder / ".c.zema.Ab12Cd.zema").write_bytes(data[: len(data) // 2])
    (folder / ".c.zema.x9Y8z7.zema").write_bytes(data)
    assert scanned(folder) == ["c.zema"]
    rewrite(grid.path)
    assert others(folder) == []
