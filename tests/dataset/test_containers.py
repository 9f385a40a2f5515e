"""The container builders of containers.py write what they describe: every chunk opens,
loads into a reader over its stored extent and decodes to the field, corrections and mask
the builder recorded."""

import json

import numpy as np
import pytest

import containers as ct

pytest.importorskip("zemakit._native")

from zemakit.format.chunk_io import read_chunk_bytes  # noqa: E402
from zemakit.format.container import Container  # noqa: E402


@pytest.mark.parametrize("kw", [
    dict(grid=(1, 1, 2)),
    dict(grid=(2, 2, 2), mask=True, residuals=True, overlap=1, t_overlap=1),
    dict(grid=(1, 2, 1), train_steps=10, bits=None, mask=True),
    dict(grid=(2, 1, 1), bits=8, residuals=True),
], ids=["plain", "halo-mask-residuals", "trained-float16", "int8-temporal"])
def test_every_chunk_decodes_as_recorded(tmp_path, kw):
    grid = ct.write_grid(tmp_path / "g.zema", **kw)
    with Container.open(str(grid.path)) as box:
        assert [tuple(e.id) for e in box.manifest.chunks] == list(grid.stored)
        assert box.manifest.overlap == kw.get("overlap", 0)
        for e in box.manifest.chunks:
            assert box.peek_chunk_flags(e.file)["has_residuals"] == bool(kw.get("residuals"))
    for key, ext in grid.stored.items():
        reader = ct.reader_of(grid, key)
        assert reader.has_residuals == bool(kw.get("residuals"))
        n_frames = ext["time"][1] - ext["time"][0]
        for t in {0, n_frames - 1}:
            np.testing.assert_allclose(reader.reconstruct_single_frame(t),
                                       ct.expected_frame(grid, key, t), rtol=1e-4, atol=1e-4)


def test_records_sidecars_and_georeferencing_are_stored(tmp_path):
    from zemakit.format.meta import SensorInfo

    quality = ct.quality_record(100, [(1.0, 0.5, 3.0)])
    grid = ct.write_grid(
        tmp_path / "g.zema", grid=(2, 1, 2), n_bands=1, crs="EPSG:32633",
        transform=(10.0, 0.0, 100.0, 0.0, -10.0, 900.0), missing_fill=-1.0,
        quality=lambda k: quality if k == (0, 0, 0) else None,
        train_ranges=lambda k: [[0.0, 10.0]], segments=lambda k: ("a", "b") if k[0] else None,
        damaged={(1, 0, 0)}, skip={(0, 0, 1)}, sidecars={"metrics.json": b'{"bands": []}'},
        sensors=[SensorInfo(1, "s1", ["b0"])], sensor_ids=[1] * 6, global_span=None)
    with Container.open(str(grid.path)) as box:
        assert box.meta.crs == "EPSG:32633" and box.meta.missing_fill == -1.0
        assert box.meta.transform.e == -10.0
        assert box.meta.time.sensor_id == [1] * 6 and box.meta.time.global_start is None
        assert json.loads(box.read_sidecar("metrics.json")) == {"bands": []}
        first, second, third = box.manifest.chunks
        assert [tuple(e.id) for e in box.manifest.missing] == [(0, 0, 1)]
        cm = read_chunk_bytes(box.read_chunk(first.file)).chunk_meta
        assert cm.extras["quality_metrics"] == quality
        assert cm.train_data_range == [[0.0, 10.0]]
        assert (cm.train_time_range.start, cm.train_time_range.end) == (
            ct.day_text(0), ct.day_text(2))
        with pytest.raises(ValueError):
            read_chunk_bytes(box.read_chunk(second.file))
        last = read_chunk_bytes(box.read_chunk(third.file)).chunk_meta
        assert (last.train_time_range.start, last.train_time_range.end) == ("a", "b")
        assert "quality_metrics" not in last.extras
