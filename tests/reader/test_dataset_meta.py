"""_build_legacy_dataset_meta: container metadata, chunk metadata and a manifest entry become
the reader's chunk-local dataset metadata."""

import pytest

reader_module = pytest.importorskip("zemakit.reader.reader")
build = reader_module._build_legacy_dataset_meta

from zemakit.format.chunk_io import ChunkMeta, TrainTimeRange  # noqa: E402
from zemakit.format.manifest import ChunkEntry  # noqa: E402
from zemakit.format.affine import Affine  # noqa: E402
from zemakit.format.meta import BandInfo, Meta, TimeInfo  # noqa: E402


def meta(time=None, bands=(), transform=(10.0, 0.0, 100.0, 0.0, -10.0, 900.0)):
    return Meta([6, 100, 80, 3], ["time", "y", "x", "band"], "float32", bands=list(bands),
                transform=Affine(*transform) if transform else None, time=time)


def entry(**bounds):
    return ChunkEntry(id=[0, 0, 0], bounds=bounds, file="chunks/c.zemac", size_bytes=1)


def test_overlap_is_clipped_and_moves_the_transform():
    m = build(outer_meta=meta(), chunk_meta=ChunkMeta(),
              chunk_entry=entry(time=[0, 6], y=[0, 50], x=[40, 80]), overlap=8)
    assert list(m) == ["shape", "height", "width", "n_bands", "timestamps", "global_start_date",
                       "global_end_date", "crs", "transform", "trans_matrix", "scale_factor",
                       "data_range", "use_log", "block_size", "norm_mode", "local_xyz_params",
                       "local_planar_params", "bounds"]
    assert m["shape"] == [6, 58, 48, 3] and (m["height"], m["width"]) == (58, 48)
    assert m["transform"] == [10.0, 0.0, 420.0, 0.0, -10.0, 900.0] == m["trans_matrix"]
    assert m["bounds"] is None


def test_defaults_without_bands_times_or_ranges():
    m = build(outer_meta=meta(transform=None), chunk_meta=ChunkMeta(), chunk_entry=entry())
    assert m["shape"] == [6, 100, 80, 3] and m["timestamps"] == []
    assert m["scale_factor"] == 1.0 and m["data_range"] == [0.0, 1.0]
    assert m["block_size"] == [1, 1] and m["norm_mode"] == 2
    assert m["transform"] is None and m["global_start_date"] is None
    assert m["local_xyz_params"] is None and m["use_log"] is False


def test_times_and_the_training_range_win():
    times = TimeInfo(values=[f"2021-01-0{d}" for d in range(1, 7)], global_start="a",
                     global_end="b")
    cm = ChunkMeta(train_time_range=TrainTimeRange(start="s", end="e", n_frames=6),
                   train_data_range=[[0, 2]], model_config={"block_size": [2, 2]},
                   extras={"norm_mode": 3, "local_xyz_params": {"k": 1}})
    m = build(outer_meta=meta(time=times, bands=[BandInfo(name="b", scale_factor=0.5)]),
              chunk_meta=cm, chunk_entry=entry(time=[2, 4]), t_overlap=1)
    assert m["timestamps"] == ["2021-01-02", "2021-01-03", "2021-01-04", "2021-01-05"]
    assert (m["global_start_date"], m["global_end_date"]) == ("s", "e")
    assert m["scale_factor"] == 0.5 and m["data_range"] == [[0, 2]]
    assert m["block_size"] == [2, 2] and m["norm_mode"] == 3 and m["local_xyz_params"] == {"k": 1}


def test_keywords_only_and_axes_required():
    with pytest.raises(TypeError):
        build(meta(), ChunkMeta(), entry())
    bad = Meta([4, 4], ["time", "x"], "float32")
    with pytest.raises(ValueError):
        build(outer_meta=bad, chunk_meta=ChunkMeta(), chunk_entry=entry(y=[0, 4]))
