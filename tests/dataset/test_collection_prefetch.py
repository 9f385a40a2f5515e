"""ZEMACollection.prefetch: its checks, the jobs it makes per member, and the chunk counts,
sequential and on "zema-prefetch" threads."""

import numpy as np
import pytest

import containers as ct

pytest.importorskip("zemakit._native")

from zemakit.dataset.collection import ZEMACollection  # noqa: E402


@pytest.fixture(scope="module")
def row(tmp_path_factory):
    """Three members side by side along x, each of 2 x 2 chunks (4 x 5 pixels per chunk)."""
    folder = tmp_path_factory.mktemp("row")
    for i in range(3):
        ct.write_grid(folder / f"r{i}.zema", grid=(1, 2, 2), chunk=(2, 4, 5), crs="EPSG:32633",
                      transform=(10.0, 0.0, 100.0 + 100 * i, 0.0, -10.0, 900.0), seed=30 + i)
    return sorted(folder.glob("*.zema"))


@pytest.mark.parametrize("kwargs, message", [
    ({}, "provide exactly one of points= or bbox="),
    ({"points": [[0, 0]], "bbox": (0, 0, 1, 1)}, "provide exactly one of points= or bbox="),
    ({"points": [[0, 0]], "workers": 0}, "workers must be positive"),
    ({"bbox": (5, 0, 5, 1)}, r"bbox must be \(west, south, east, north\)"),
    ({"bbox": (0, 2, 1, 1)}, r"bbox must be \(west, south, east, north\)"),
])
def test_prefetch_checks(row, kwargs, message):
    c = ZEMACollection(mode="native_cpu", workers=1)
    c.add(row)
    with pytest.raises(ValueError, match=message):
        c.prefetch(**kwargs)
    gpu = ZEMACollection(mode="native_wgpu")
    gpu.add(row)
    with pytest.raises(ValueError, match="parallel model prefetch currently requires "
                                         "mode='native_cpu'"):
        gpu.prefetch(points=[[0.0, 0.0]], workers=2)
    with pytest.raises(TypeError):
        gpu.prefetch([[0.0, 0.0]])


@pytest.mark.parametrize("workers", [1, 4])
def test_prefetch_counts(row, workers):
    c = ZEMACollection(mode="native_cpu", workers=workers)
    c.add(row)
    assert c.prefetch(points=[[0.0, 0.0], [1000.0, 0.0]]) == 0
    # Interleaved points of members 0 and 2: one chunk of r0 and two of r2.
    pts = np.array([[105.0, 895.0], [355.0, 895.0], [106.0, 894.0], [395.0, 835.0]])
    assert c.prefetch(points=pts) == 3
    # All of r0 and the west half of r1 (two chunks); the second bbox touches r2 at its edge.
    assert c.prefetch(bbox=(100.0, 820.0, 240.0, 900.0)) == 6
    assert c.prefetch(bbox=(100.0, 820.0, 300.0, 900.0), time=None) == 8
    assert c.cache_info()["resident_bytes"] > 0 and c._datasets == {}


def test_prefetch_stops_at_a_missing_member(row, tmp_path):
    import shutil
    copies = [shutil.copy(p, tmp_path / p.name) for p in row]
    c = ZEMACollection(mode="native_cpu", workers=1)
    c.add(copies)
    (tmp_path / "r1.zema").unlink()
    with pytest.raises(FileNotFoundError):
        c.prefetch(bbox=(100.0, 820.0, 400.0, 900.0))
    assert c.cache_info()["entries"] == 4  # r0's readers stay
