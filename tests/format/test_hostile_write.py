"""Writes killed part-way: the old container stays whole, and whatever the kill left beside it
is removed by the next write to the same target."""

import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from zemakit.format.container import Container, write_container
from zemakit.format.manifest import ChunkEntry, Manifest
from zemakit.format.meta import Meta

FILES = ["chunks/t0000.zemac", "chunks/t0001.zemac"]
SIZE = 24 << 20


def payload(byte):
    return [(f, bytes([byte]) * SIZE) for f in FILES]


def records():
    meta = Meta(shape=[2, 8, 8, 1], axes=["time", "y", "x", "band"], dtype="float32")
    manifest = Manifest(chunks=[ChunkEntry(id=[i, 0, 0], file=f, size_bytes=SIZE)
                                for i, f in enumerate(FILES)])
    return meta, manifest


WRITER = textwrap.dedent("""
    import sys
    from zemakit.format.container import write_container
    from zemakit.format.manifest import ChunkEntry, Manifest
    from zemakit.format.meta import Meta
    files, size = %r, %d
    meta = Meta(shape=[2, 8, 8, 1], axes=["time", "y", "x", "band"], dtype="float32")
    manifest = Manifest(chunks=[ChunkEntry(id=[i, 0, 0], file=f, size_bytes=size)
                                for i, f in enumerate(files)])
    chunks = [(f, b"\\x02" * size) for f in files]
    print("ready", flush=True)
    while True:
        write_container(sys.argv[1], meta, manifest, chunks)
""" % (FILES, SIZE))


def whole(path):
    """The fill byte of a container whose chunks all read back whole."""
    with Container(path) as c:
        data = [c.read_chunk(f) for f in FILES]
    assert all(len(d) == SIZE and d == data[0][:1] * SIZE for d in data)
    return data[0][0]


def test_kills_during_an_overwrite_leave_nothing_the_next_write_keeps(tmp_path):
    target = tmp_path / "cube.zema"
    meta, manifest = records()
    write_container(target, meta, manifest, payload(1))
    rng = random.Random(7)
    for _ in range(6):
        child = subprocess.Popen([sys.executable, "-c", WRITER, str(target)],
                                 stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "ready"
        time.sleep(rng.uniform(0.02, 0.4))
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        assert whole(target) in (1, 2)  # the old container or the new one, never a part
        left = {p.name for p in tmp_path.iterdir()} - {"cube.zema"}  # this kill's, if any
        assert len(left) <= 1 and all(re.fullmatch(r"cube\.zema\.\w{6}\.part", n) for n in left)

    write_container(target, meta, manifest, payload(3))
    assert [p.name for p in tmp_path.iterdir()] == ["cube.zema"]
    assert whole(target) == 3


def test_stale_temporaries_of_older_writes_are_removed(tmp_path):
    target = tmp_path / "cube.zema"
    for name in ["cube.zema.part", "cube.zema.part.Ab12Cd", "cube.zema.part.x9Y8z7"]:
        (tmp_path / name).write_bytes(b"left by a killed write")
    kept = ["cube.zema.part.notes", "other.zema.part.Ab12Cd", "cube.zema.part.Ab12Cd9"]
    for name in kept:
        (tmp_path / name).write_bytes(b"not ours")
    meta, manifest = records()
    write_container(target, meta, manifest, [(f, b"c") for f in FILES])
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["cube.zema"] + kept)


CONCURRENT = textwrap.dedent("""
    import sys
    from zemakit.format.container import write_container
    from zemakit.format.manifest import ChunkEntry, Manifest
    from zemakit.format.meta import Meta
    files, size = %r, 1 << 20
    meta = Meta(shape=[2, 8, 8, 1], axes=["time", "y", "x", "band"], dtype="float32")
    manifest = Manifest(chunks=[ChunkEntry(id=[i, 0, 0], file=f, size_bytes=size)
                                for i, f in enumerate(files)])
    chunks = [(f, bytes([int(sys.argv[2])]) * size) for f in files]
    for _ in range(8):
        write_container(sys.argv[1], meta, manifest, chunks)
""" % (FILES,))


def test_concurrent_overwrites_all_succeed_and_the_last_rename_wins(tmp_path):
    target = tmp_path / "cube.zema"
    children = [subprocess.Popen([sys.executable, "-c", CONCURRENT, str(target), str(fill)],
                                 stderr=subprocess.PIPE, text=True) for fill in range(1, 5)]
    for child in children:
        _, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
    with Container(target) as c:
        data = [c.read_chunk(f) for f in FILES]
    assert len(data[0]) == 1 << 20 and data[0][0] in range(1, 5)
    assert data == [data[0][:1] * (1 << 20)] * len(FILES)  # one write, whole
    assert [p.name for p in tmp_path.iterdir()] == ["cube.zema"]
