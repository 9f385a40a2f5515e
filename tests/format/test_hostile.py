"""Hostile containers: small files that ask for gigabytes, disks or minutes are refused at once.

Each fixture is opened in a fresh interpreter under a 512 MB address-space limit, so a fault
shows as a MemoryError or a timeout instead of passing quietly on a large machine. Under the
sanitizers (which reserve terabytes of address space) the limit is ASan's largest allocation.
"""

import collections.abc
import io
import json
import os
import re
import struct
import subprocess
import sys
import textwrap
import zipfile
import zlib
from pathlib import Path

import pytest

from zemakit.format.container import Container, extract_container, is_zema_container
from zemakit.format.manifest import Manifest
from zemakit.format.meta import Meta
from zemakit.utils.compression import fast_decompress

LIMIT = 512 << 20
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
# The refusals take milliseconds; this is the bound past which a fixture counts as hanging.
SECONDS = 20.0 if SANITIZED else 2.0
MIB = 1 << 20


def meta_json():
    return Meta(shape=[2, 8, 8, 1], axes=["time", "y", "x", "band"], dtype="float32").to_json(indent=2)


def deflated_zeros(mib):
    """A raw deflate stream of `mib` MiB of zero bytes, built from one flushed 1 MiB block."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = c.compress(bytes(MIB)) + c.flush(zlib.Z_FULL_FLUSH)
    again = c.compress(bytes(MIB)) + c.flush(zlib.Z_FULL_FLUSH)
    assert again == block  # a full flush resets the state, so the blocks repeat byte for byte
    return block * mib + c.flush()


def zeros_crc(mib):
    crc = 0
    for _ in range(mib):
        crc = zlib.crc32(bytes(MIB), crc)
    return crc


def raw_zip(entries, records=None):
    """A ZIP archive written by hand, so it can lie where a writer would not.

    `entries` are dicts with name, data (as stored), and optionally method (0 stored, 8
    deflated), size (uncompressed), crc and local_name. `records` lists the central directory
    as (entry index, name) pairs; by default one record per entry under its own name.
    """
    out = bytearray()
    offsets = []
    for e in entries:
        data = e["data"]
        size = e.get("size", len(data))
        crc = e.get("crc", zlib.crc32(data) if e.get("method", 0) == 0 else 0)
        local = e.get("local_name", e["name"]).encode()
        offsets.append(len(out))
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, e.get("method", 0), 0, 0x21, crc,
                           len(data), size, len(local), 0)
        out += local + data
        e["_crc"], e["_size"] = crc, size
    cd_at = len(out)
    records = records if records is not None else [(i, e["name"]) for i, e in enumerate(entries)]
    for i, name in records:
        e = entries[i]
        raw = name.encode()
        out += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, e.get("method", 0), 0,
                           0x21, e["_crc"], len(e["data"]), e["_size"], len(raw), 0, 0, 0, 0, 0,
                           offsets[i])
        out += raw
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(records), len(records),
                       len(out) - cd_at, cd_at, 0)
    return bytes(out)


def required(manifest=None, meta=None):
    manifest = manifest if manifest is not None else Manifest().to_json(indent=2)
    return [{"name": "meta.json", "data": meta if meta is not None else meta_json()},
            {"name": "manifest.json", "data": manifest}]


def run_limited(path, code):
    """Runs `code` (with `path` bound) in a fresh interpreter under the memory limit and
    returns (exception name or "ok", message, seconds the code took)."""
    prog = textwrap.dedent(f"""
        import json, resource, sys, time
        from pathlib import Path
        if not {SANITIZED}:
            resource.setrlimit(resource.RLIMIT_AS, ({LIMIT}, {LIMIT}))
        from zemakit.format.container import Container, extract_container, is_zema_container
        from zemakit.utils.compression import fast_decompress
        path = Path(sys.argv[1])
        start = time.perf_counter()
        try:
            exec(sys.argv[2])
            kind, text = "ok", ""
        except BaseException as e:
            kind, text = type(e).__name__, str(e)
        print(json.dumps([kind, text, time.perf_counter() - start]))
    """)
    env = dict(os.environ)
    if SANITIZED:
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                               f":allocator_may_return_null=1:max_allocation_size_mb={LIMIT >> 20}")
    run = subprocess.run([sys.executable, "-c", prog, str(path), textwrap.dedent(code)],
                         capture_output=True, text=True, timeout=60 + 10 * SECONDS, env=env)
    assert run.returncode == 0, run.stderr
    kind, text, seconds = json.loads(run.stdout.strip().splitlines()[-1])
    return kind, text, seconds


def expect_refused(path, code, kind, words):
    got, text, seconds = run_limited(path, code)
    assert (got, words in text) == (kind, True), text
    assert seconds < SECONDS


@pytest.fixture(scope="module")
def hostile(tmp_path_factory):
    """The hostile archives, written once: name -> path."""
    root = tmp_path_factory.mktemp("hostile")
    files = {}

    def put(name, data):
        files[name] = root / name
        files[name].write_bytes(data)

    # A chunk whose head asks for 3.9 GB of chunk meta, inside a deflated entry whose
    # directory record claims that much (deflate's stored block: no compression needed).
    head = struct.pack("<I", 0xE8000000) + b'{"has_residuals": true}'
    stored_block = b"\x01" + struct.pack("<HH", len(head), len(head) ^ 0xFFFF) + head
    manifest = Manifest.from_json(
        b'{"chunks": [{"id": [0, 0, 0], "file": "chunks/a.zemac"}]}').to_json(indent=None)
    put("peek.zema", raw_zip(required(manifest, meta_json()) + [
        {"name": "chunks/a.zemac", "data": stored_block, "method": 8, "size": 0xE8000010}]))

    # A grid of 2^24 time chunks, none of them present.
    put("grid.zema", raw_zip(required(b'{"chunk_grid": {"time": {"n": 16777216}}}')))

    # 300 directory records over one 100 MiB deflated entry.
    bomb = {"name": "chunks/c000.zemac", "data": deflated_zeros(100), "method": 8,
            "size": 100 * MIB, "crc": zeros_crc(100)}
    put("overlap.zema", raw_zip(required() + [bomb],
                                [(0, "meta.json"), (1, "manifest.json")]
                                + [(2, f"chunks/c{i:03d}.zemac") for i in range(300)]))

    # A local header that names another file than its directory record.
    put("renamed.zema", raw_zip(required() + [
        {"name": "chunks/a.zemac", "data": b"x" * 64, "local_name": "../../a.zemac"}]))

    # A 1 GiB meta.json and a 1 GiB manifest.json, each in about 1 MB.
    gib = deflated_zeros(1024)
    gib_crc = zeros_crc(1024)
    put("big_meta.zema", raw_zip(
        [{"name": "meta.json", "data": gib, "method": 8, "size": 1 << 30, "crc": gib_crc},
         {"name": "manifest.json", "data": Manifest().to_json(indent=2)}]))
    put("big_manifest.zema", raw_zip(
        [{"name": "meta.json", "data": meta_json()},
         {"name": "manifest.json", "data": gib, "method": 8, "size": 1 << 30, "crc": gib_crc}]))
    # A chunk the manifest lists, deflated from 1 GiB of zeros into 1 MB.
    chunk_manifest = Manifest.from_json(
        b'{"chunks": [{"id": [0, 0, 0], "file": "chunks/t0000_y0000_x0000.zemac"}]}'
    ).to_json(indent=None)
    put("chunk_bomb.zema", raw_zip(required(chunk_manifest) + [
        {"name": "chunks/t0000_y0000_x0000.zemac", "data": gib, "method": 8, "size": 1 << 30,
         "crc": gib_crc}]))
    # A 1 GiB sidecar, and a 32 MiB one that a raised limit lets through.
    put("big_sidecar.zema", raw_zip(required() + [
        {"name": "cube.raw", "data": gib, "method": 8, "size": 1 << 30, "crc": gib_crc}]))
    put("sidecar32.zema", raw_zip(required() + [
        {"name": "cube.raw", "data": deflated_zeros(32), "method": 8, "size": 32 * MIB,
         "crc": zeros_crc(32)}]))
    # The sidecars a dataset reads whole, each a 1 GiB deflated entry.
    for sidecar in ("overview.tif", "metrics.json"):
        put(f"bomb_{sidecar}.zema", raw_zip(required() + [
            {"name": sidecar, "data": gib, "method": 8, "size": 1 << 30, "crc": gib_crc}]))

    # One chunk listed 100,000 times, each copy under an id outside the one-cell grid and all
    # over the same corner, in a deflated manifest.
    copies = ",".join('{"id": [%d, 0, 0], "bounds": {"time": [0, 2], "y": [0, 4], "x": [0, 4]}, '
                      '"file": "chunks/t0000_y0000_x0000.zemac"}' % i for i in range(1, 100001))
    grid = '{"time": {"n": 1}, "y": {"n": 1}, "x": {"n": 1}}'
    listed = ('{"chunk_grid": %s, "chunks": [%s]}' % (grid, copies)).encode()
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    put("copies.zema", raw_zip([
        {"name": "meta.json", "data": meta_json()},
        {"name": "manifest.json", "data": c.compress(listed) + c.flush(), "method": 8,
         "size": len(listed), "crc": zlib.crc32(listed)},
        {"name": "chunks/t0000_y0000_x0000.zemac", "data": b"x" * 64}]))

    # A 1 MB Zstandard frame declaring 32 GiB: 2^18 compressed blocks, each of which may
    # stand for 128 KiB, so the frame's own bound lets the claim pass.
    header = struct.pack("<IBB", 0xFD2FB528, 0xE0, 0x00)[:5]  # single segment, 8-byte size
    header += struct.pack("<Q", 32 << 30)
    block = struct.pack("<I", (1 << 3) | (2 << 1))[:3] + b"\x00"
    last = struct.pack("<I", (1 << 3) | (2 << 1) | 1)[:3] + b"\x00"
    put("frame.zst", header + block * ((1 << 18) - 1) + last)
    return files


def test_the_fixtures_are_small(hostile):
    for name, path in hostile.items():
        assert path.stat().st_size < 1_500_000, name


def test_chunk_meta_length_beyond_the_cap_is_refused_before_allocating(hostile):
    expect_refused(hostile["peek.zema"], """
        with Container(path) as c:
            c.peek_chunk_flags("chunks/a.zemac")
    """, "ValueError", "more than the 16777216 bytes a chunk meta may hold")


def test_a_huge_sparse_grid_opens_at_the_cost_of_its_chunks(hostile):
    kind, text, seconds = run_limited(hostile["grid.zema"], """
        from zemakit.format.manifest import Manifest
        with Container(path) as c:
            m = c.manifest
        assert m.chunk_grid["time"].n == 16777216
        assert m.chunks == []
        assert "missing=<16777216 entries>" in repr(m)
        cells = m.missing
        assert len(cells) == 16777216 and cells
        assert [cells[0].id, cells[123456].id, cells[-1].id] == [[0], [123456], [16777215]]
        assert [e.id for e in cells[5:8]] == [[5], [6], [7]]
        text = m.to_json()
        assert len(text) < 512, text
        back = Manifest.from_json(text)
        assert back == m and len(back.missing) == 16777216
    """)
    assert kind == "ok", text
    assert seconds < SECONDS


def test_missing_cells_are_derived_when_asked():
    m = Manifest.from_json(b'{"chunk_grid": {"time": {"n": 3}, "x": {"n": 2}}, '
                           b'"chunks": [{"id": [1, 0], "file": "chunks/t1_x0.zemac"}]}')
    assert [e.id for e in m.missing] == [[0, 0], [0, 1], [1, 1], [2, 0], [2, 1]]
    assert m.missing[-1].id == [2, 1] and m.missing[::2] == [m.missing[0], m.missing[2],
                                                            m.missing[4]]
    with pytest.raises(IndexError):
        m.missing[5]
    assert isinstance(m.missing, collections.abc.Sequence)
    # Derived cells are not written: the reader derives the same ones.
    assert "missing" not in json.loads(m.to_json())
    back = Manifest.from_json(m.to_json())
    assert back == m and back.missing == m.missing == list(m.missing)
    # What a container already holds, the cells listed, still reads and compares equal.
    listed = json.loads(m.to_json())
    listed["missing"] = [{"id": e.id} for e in m.missing]
    old = Manifest.from_json(json.dumps(listed).encode())
    assert old == m and old.missing == m.missing
    assert json.loads(old.to_json())["missing"][0] == {"id": [0, 0]}


@pytest.mark.parametrize("code, kind, words", [
    ("Container(path).read_chunk('chunks/c000.zemac')", "BadZipFile", "Overlapped entries"),
    ("extract_container(path, path.parent / 'overlap_out')", "ValueError", "pass max_bytes"),
    ("extract_container(path, path.parent / 'overlap_out', max_bytes=1 << 40)", "BadZipFile",
     "Overlapped entries"),
])
def test_overlapping_entries_are_refused(hostile, code, kind, words):
    expect_refused(hostile["overlap.zema"], code, kind, words)
    extracted = hostile["overlap.zema"].parent / "overlap_out"
    assert not list(extracted.glob("chunks/*")) if extracted.exists() else True


def test_a_local_name_unlike_its_record_is_refused_as_zipfile_does(hostile):
    data = hostile["renamed.zema"].read_bytes()
    with zipfile.ZipFile(io.BytesIO(data)) as z, pytest.raises(zipfile.BadZipFile):
        z.read("chunks/a.zemac")
    with Container(hostile["renamed.zema"]) as c:
        with pytest.raises(zipfile.BadZipFile, match="differ"):
            c.read_chunk("chunks/a.zemac")
        assert c.manifest.chunks == []  # the required entries still read


def test_zipfile_refuses_the_overlap_too(hostile):
    with zipfile.ZipFile(hostile["overlap.zema"]) as z, pytest.raises(zipfile.BadZipFile):
        z.read("chunks/c001.zemac")


@pytest.mark.parametrize("fixture, entry", [("big_meta.zema", "meta.json"),
                                            ("big_manifest.zema", "manifest.json")])
def test_oversized_required_entries_are_refused_unread(hostile, fixture, entry):
    expect_refused(hostile[fixture], "Container(path)", "ValueError",
                   f"{entry} holds 1073741824 bytes, more than the 67108864 bytes")


@pytest.mark.parametrize("code", [
    "Container(path).read_chunk('chunks/t0000_y0000_x0000.zemac')",
    "Container(path).read_chunk('chunks/t0000_y0000_x0000.zemac', max_bytes=1 << 40)",
    "__import__('zemakit.reader.reader').reader.reader.ZEMAReader('native_cpu').load(str(path))",
])
def test_a_chunk_that_expands_a_thousandfold_is_refused_unread(hostile, code):
    expect_refused(hostile["chunk_bomb.zema"], code, "ValueError",
                   "'chunks/t0000_y0000_x0000.zemac' in ")
    _, text, _ = run_limited(hostile["chunk_bomb.zema"], code)
    stored = hostile["chunk_bomb.zema"].stat().st_size
    assert re.search(r"expands from (\d+) stored bytes to 1073741824,", text), text
    assert int(re.search(r"from (\d+) stored", text).group(1)) < stored
    assert "more than 100 times its stored size" in text and "package_folder" in text, text


def test_a_compressed_chunk_reads_up_to_max_bytes(tmp_path):
    data = os.urandom(64 << 10)
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    deflated = c.compress(data) + c.flush()
    path = tmp_path / "deflated.zema"
    manifest = Manifest.from_json(b'{"chunks": [{"id": [0, 0, 0], "file": "chunks/a.zemac"}]}')
    path.write_bytes(raw_zip(required(manifest.to_json()) + [
        {"name": "chunks/a.zemac", "data": deflated, "method": 8, "size": len(data),
         "crc": zlib.crc32(data)}]))
    with Container(path) as box:
        assert box.read_chunk("chunks/a.zemac") == data
        assert box.read_chunk("chunks/a.zemac", max_bytes=len(data)) == data
        with pytest.raises(ValueError, match=f"to {len(data)}, more than the {len(data) - 1} "
                                             "bytes read_chunk reads; pass max_bytes"):
            box.read_chunk("chunks/a.zemac", max_bytes=len(data) - 1)
        with pytest.raises(ValueError, match="max_bytes must be 0 or more"):
            box.read_chunk("chunks/a.zemac", max_bytes=-1)


def test_extraction_stops_at_a_multiple_of_the_archive(hostile, tmp_path):
    out = tmp_path / "out"
    expect_refused(hostile["big_sidecar.zema"], f"extract_container(path, {str(out)!r})",
                   "ValueError", "pass max_bytes to allow more")
    assert list(out.iterdir()) == []  # refused before anything was written

    with pytest.raises(ValueError, match="more than the 1048576 bytes"):
        extract_container(hostile["sidecar32.zema"], tmp_path / "small")  # 33 KB archive
    done = extract_container(hostile["sidecar32.zema"], tmp_path / "raised", max_bytes=64 * MIB)
    assert (done / "cube.raw").stat().st_size == 32 * MIB
    with pytest.raises(ValueError):
        extract_container(hostile["sidecar32.zema"], tmp_path / "neg", max_bytes=-1)


def test_a_frame_declaring_more_than_can_be_allocated_is_a_value_error(hostile):
    expect_refused(hostile["frame.zst"], "fast_decompress(path.read_bytes())", "ValueError",
                   "more than can be allocated")
    with pytest.raises(ValueError, match="more than the 1048576 bytes expected here"):
        fast_decompress(hostile["frame.zst"].read_bytes(), max_size=MIB)
    frame = __import__("zstandard").ZstdCompressor().compress(b"abc" * 100)
    assert fast_decompress(frame, max_size=300) == b"abc" * 100
    with pytest.raises(ValueError, match="expected here"):
        fast_decompress(frame, max_size=299)


BIG = 2**63 - 1


@pytest.mark.parametrize("doc, words", [
    ({"chunks": [{"id": [0], "file": "a", "size_bytes": BIG},
                 {"id": [1], "file": "b", "size_bytes": 1}]}, "add up to more than"),
    ({"overlap": 8, "chunks": [{"id": [0], "file": "a", "bounds": {"x": [0, BIG - 3]}}]},
     "carries past"),
    ({"t_overlap": 2, "chunks": [{"id": [0], "file": "a", "bounds": {"time": [BIG - 5, BIG]}}]},
     "carries past"),
])
def test_sums_past_64_bits_refuse_the_manifest(doc, words):
    with pytest.raises(ValueError, match=words):
        Manifest.from_json(json.dumps(doc).encode())


def test_lookups_near_the_64_bit_limit_saturate():
    m = Manifest.from_json(json.dumps({"chunks": [
        {"id": [0], "file": "a", "bounds": {"x": [BIG - 10, BIG - 5]}}]}).encode())
    m.overlap = 100  # set after parsing, past what the bound can carry
    assert [e.file for e in m.chunks_for_point({"x": BIG - 6})] == ["a"]
    m.overlap = -(2**63)
    assert m.chunks_for_point({"x": BIG - 6}) == []


@pytest.mark.parametrize("sidecar, code", [
    ("overview.tif", "Container(path).read_sidecar(sidecar)"),
    ("metrics.json", "Container(path).read_sidecar(sidecar)"),
    ("overview.tif", "__import__('zemakit.overview').overview.read_overview(Container(path))"),
    ("metrics.json", "__import__('zemakit').open(str(path), mode='native_cpu').metrics()"),
])
def test_a_sidecar_that_expands_a_thousandfold_is_refused_unread(hostile, sidecar, code):
    path = hostile[f"bomb_{sidecar}.zema"]
    code = f"sidecar = {sidecar!r}\n" + code
    expect_refused(path, code, "ValueError", f"sidecar '{sidecar}' in ")
    _, text, _ = run_limited(path, code)
    assert re.search(r"expands from \d+ stored bytes to 1073741824, more than 100 times", text), text


def test_a_stored_sidecar_reads_whole(tmp_path):
    path = tmp_path / "stored.zema"
    data = os.urandom(3 * MIB)
    path.write_bytes(raw_zip(required() + [{"name": "overview.tif", "data": data}]))
    with Container(path) as box:
        assert box.read_sidecar("overview.tif") == data


def test_one_chunk_listed_under_many_ids_is_refused_at_opening(hostile):
    expect_refused(hostile["copies.zema"], "__import__('zemakit').open(str(path), "
                   "mode='native_cpu').read(0, window=(0, 0, 4, 4))", "ValueError",
                   "manifest.json: chunks[0].id [1, 0, 0] lies outside the chunk grid: its time "
                   "index 1 is not below the grid's 1; the manifest is damaged.")


GRID = {"time": {"n": 2}, "y": {"n": 1}, "x": {"n": 2}}


@pytest.mark.parametrize("doc, words", [
    ({"chunk_grid": GRID, "chunks": [{"id": [0, 0, 2], "file": "a"}]},
     "chunks[0].id [0, 0, 2] lies outside the chunk grid: its x index 2 is not below the "
     "grid's 2;"),
    ({"chunk_grid": GRID, "chunks": [{"id": [0, 0], "file": "a"}]},
     "chunks[0].id [0, 0] has 2 indices, where the chunk grid's 3 axes need one each (or time, "
     "y and x);"),
    ({"chunk_grid": GRID, "chunks": [{"id": [1, 0, 1], "file": "a"},
                                     {"id": [0, 0, 0], "file": "b"},
                                     {"id": [1, 0, 1], "file": "c"}]},
     "chunks[0] and chunks[2] both have the id [1, 0, 1]; each chunk is listed once, so"),
    ({"chunks": [{"id": [0], "file": "a"}, {"id": [0], "file": "a"}]},
     "chunks[0] and chunks[1] both have the id [0]; each chunk is listed once, so"),
])
def test_ids_outside_the_grid_or_listed_twice_refuse_the_manifest(doc, words):
    with pytest.raises(ValueError) as info:
        Manifest.from_json(json.dumps(doc).encode())
    assert str(info.value) == f"manifest.json: {words} the manifest is damaged."


def test_ids_in_the_grid_order_or_in_time_y_x_order_are_read():
    grid = {"time": {"n": 2}, "x": {"n": 3}}
    m = Manifest.from_json(json.dumps({"chunk_grid": grid, "chunks": [
        {"id": [1, 2], "file": "a"}, {"id": [0, 5, 2], "file": "b"}]}).encode())
    assert [e.id for e in m.chunks] == [[1, 2], [0, 5, 2]]


FIFO_CALLS = {
    "Container": "Container(path)",
    "Container.open": "Container.open(str(path))",
    "zemakit.open": "__import__('zemakit').open(str(path), mode='native_cpu')",
    "ZEMAReader.load": "__import__('zemakit.reader.reader').reader.reader.ZEMAReader("
                       "'native_cpu').load(str(path))",
    "CubeHost.load": "__import__('zemakit.server.services.cube_host').server.services."
                     "cube_host.CubeHost().load(str(path), mode='native_cpu')",
    "bake_overview": "__import__('zemakit.overview').overview.bake_overview(path, verbose=False)",
    "strip_overview": "__import__('zemakit.overview').overview.strip_overview(path, "
                      "verbose=False)",
}


@pytest.mark.timeout(300)
@pytest.mark.parametrize("code", FIFO_CALLS.values(), ids=FIFO_CALLS.keys())
def test_a_fifo_is_refused_not_waited_on(tmp_path, code):
    # No writer ever opens it: a reader that opened it the usual way would wait for ever (the
    # subprocess's timeout stops it).
    path = tmp_path / "p.zema"
    os.mkfifo(path)
    expect_refused(path, code, "FileNotFoundError",
                   f"{path} is not a regular file; a container is a .zema file")
    assert not is_zema_container(path)
