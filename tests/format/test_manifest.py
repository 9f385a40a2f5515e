"""Manifest records, manifest.json and the chunk lookups."""

import gc
import json

import pytest

from zemakit.format.chunk_io import encode_chunk_filename
from zemakit.format.manifest import AxisChunking, ChunkEntry, Manifest

AXES = ["time", "y", "x"]


def entry(t, y, x, size=100):
    return ChunkEntry(
        id=[t, y, x],
        bounds={"time": [6 * t, 6 * t + 6], "y": (50 * y, 50 * y + 50), "x": [50 * x, 50 * x + 50]},
        file=encode_chunk_filename([t, y, x], AXES),
        size_bytes=size,
    )


def grid(nt=2, ny=2, nx=2):
    return {
        "time": AxisChunking(n=nt, regular=True, size=6),
        "y": AxisChunking(n=ny, regular=True, size=50),
        "x": AxisChunking(n=nx, regular=True, size=50),
    }


@pytest.fixture
def tiled():
    """Two time chunks of 6 frames by 2 x 2 chunks of 50 pixels over 100 x 100."""
    chunks = [entry(t, y, x, 100 + 10 * t + y * 2 + x) for t in range(2) for y in range(2) for x in range(2)]
    return Manifest(chunk_grid=grid(), chunks=chunks)


def ids(entries):
    return [tuple(e.id) for e in entries]


def test_built_from_grid_and_chunks_derives_the_other_fields(tiled):
    assert tiled.overlap == 0 and tiled.t_overlap == 0
    assert tiled.total_size_bytes == sum(e.size_bytes for e in tiled.chunks)
    assert tiled.missing == []
    assert list(tiled.chunk_grid) == AXES
    assert tiled.chunks[1].bounds == {"time": [0, 6], "y": [0, 50], "x": [50, 100]}

    gappy = Manifest(chunk_grid=grid(), chunks=[entry(0, 0, 0), entry(1, 1, 1)])
    assert len(gappy.missing) == 6
    assert ids(gappy.missing)[:2] == [(0, 0, 1), (0, 1, 0)]
    assert gappy.total_size_bytes == 200


def test_one_chunk_container_manifest_round_trips_through_json():
    m = Manifest(
        chunk_grid={"time": AxisChunking(n=1, regular=True, size=12),
                    "y": AxisChunking(n=1, regular=True, size=256),
                    "x": AxisChunking(n=1, regular=True, size=256)},
        chunks=[ChunkEntry(id=[0, 0, 0], bounds={"time": [0, 12], "y": [0, 256], "x": [0, 256]},
                           file="chunks/t0000_y0000_x0000.zemac", size_bytes=4096)],
    )
    text = m.to_json(indent=2)
    assert isinstance(text, bytes)
    doc = json.loads(text.decode("utf-8"))
    # Exactly what Python's json writes for the same document.
    assert text.decode("utf-8") == json.dumps(doc, indent=2, ensure_ascii=False)
    assert doc["manifest_version"] == 1
    assert doc["chunks"][0]["bounds"]["time"] == [0, 12]
    back = Manifest.from_json(text)
    assert back == m
    assert back.chunks[0] == m.chunks[0]


def test_every_field_round_trips_including_overlap_and_missing(tiled):
    m = Manifest(
        chunk_grid={**grid(), "time": AxisChunking(n=3, regular=False, size=None)},
        chunks=tiled.chunks,
        overlap=4,
        t_overlap=1,
        total_size_bytes=12345,
        missing=[ChunkEntry(id=[2, 0, 0])],
    )
    m.chunks[0].file = "chunks/café.zemac"  # entries are views: the edit stays
    back = Manifest.from_json(m.to_json())
    assert back == m
    assert (back.overlap, back.t_overlap, back.total_size_bytes) == (4, 1, 12345)
    assert back.chunk_grid["time"] == AxisChunking(n=3, regular=False, size=0)
    assert ids(back.missing) == [(2, 0, 0)]
    assert back.chunks[0].file == "chunks/café.zemac"
    assert Manifest.from_json(m.to_json(indent=None).decode()) == m


def test_entries_keep_their_manifest_alive(tiled):
    first = tiled.chunks[0]
    del tiled
    gc.collect()
    assert first.file == "chunks/t0000_y0000_x0000.zemac"
    assert {tuple(first.id): 1}[(0, 0, 0)] == 1


@pytest.mark.parametrize(
    "text, words",
    [
        (b"[]", "top level must be an object"),
        (b'{"manifest_version": 2}', "newer than the 1"),
        (b'{"chunks": [{"id": [0], "file": "a", "bounds": {"y": [5, 2]}}]}', "chunks[0].bounds['y']"),
        (b'{"chunks": [{"id": [0]}]}', "lacks the required key 'file'"),
        (b'{"chunk_grid": {"y": {"n": "2"}}}', "chunk_grid['y'].n"),
        (b"{broken", ""),
    ],
)
def test_unreadable_manifest_is_a_value_error(text, words):
    with pytest.raises(ValueError) as err:
        Manifest.from_json(text)
    assert words in str(err.value)


@pytest.mark.parametrize(
    "ranges, want",
    [
        ({"time": (7, 8), "y": (0, 100), "x": (0, 100)},
         [(1, 0, 0), (1, 0, 1), (1, 1, 0), (1, 1, 1)]),
        ({"time": (0, 1), "y": (49, 51), "x": (10, 20)}, [(0, 0, 0), (0, 1, 0)]),
        ({"time": (0, 6), "y": (0, 50), "x": (0, 50)}, [(0, 0, 0)]),  # ends on the seams
        ({"time": (5, 7), "y": (99, 100), "x": (99, 100)}, [(0, 1, 1), (1, 1, 1)]),
        ({"time": (3, 3), "y": (0, 100), "x": (0, 100)}, []),
        ({"time": (0, 12), "y": (100, 150), "x": (0, 100)}, []),
    ],
    ids=["one-frame", "window-over-seam", "end-excluded", "corner", "empty", "outside"],
)
def test_chunks_intersecting(tiled, ranges, want):
    assert ids(tiled.chunks_intersecting(ranges)) == want


@pytest.mark.parametrize(
    "overlap, point, want",
    [
        (0, {"y": 50, "x": 0, "time": 0}, [(0, 1, 0)]),  # a row equal to an end bound
        (0, {"y": 10, "x": 70}, [(0, 0, 1), (1, 0, 1)]),  # every time range
        (0, {"y": 10, "x": 70, "time": 11}, [(1, 0, 1)]),
        (4, {"y": 52, "x": 10, "time": 2}, [(0, 0, 0), (0, 1, 0)]),  # seam halo
        (4, {"y": 52, "x": 48, "time": 2}, [(0, 0, 0), (0, 0, 1), (0, 1, 0), (0, 1, 1)]),
        (4, {"y": 54, "x": 10, "time": 2}, [(0, 1, 0)]),
        (4, {"y": -1, "x": 10}, []),
        (4, {"y": 100, "x": 10}, []),
    ],
)
def test_chunks_for_point(tiled, overlap, point, want):
    tiled.overlap = overlap
    assert ids(tiled.chunks_for_point(point)) == want


def test_lookup_arguments_are_checked(tiled):
    with pytest.raises(ValueError, match="pair"):
        tiled.chunks_intersecting({"y": (1, 2, 3)})
    with pytest.raises(TypeError):
        tiled.chunks_intersecting([("y", (0, 1))])
    with pytest.raises(TypeError):
        tiled.chunks_for_point({"y": "10"})
    with pytest.raises(TypeError):
        Manifest(chunks=[{"id": [0]}])
