"""The whole road as a user script walks it (examples/pipeline.py): dated GeoTIFF frames
through the folder loader, preparation, native CPU training, a save with residuals, and
ZEMAReader decoding both containers."""

import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))

import cubes  # noqa: E402
import pipeline  # noqa: E402

SMALL_FIELD = dict(xy_hash_size=10, xy_n_levels=4, t_hash_size=10, t_n_levels=4,
                   decoder_hidden=16)


def _residual_info(path):
    from zemakit.format.chunk_io import read_chunk_bytes
    from zemakit.format.container import Container

    with Container.open(str(path)) as ct:
        (entry,) = ct.manifest.chunks
        return read_chunk_bytes(ct.read_chunk(entry.file)).chunk_meta.residual_info.to_dict()


def test_folder_to_container_and_back(tmp_path):
    pytest.importorskip("zemakit._native")
    cube = cubes.seasonal(frames=6, h=24, w=20)
    r = 10.0  # physical units: under the noise of the cube (sigma 15), so some miss it
    path = pipeline.compress(cube, tmp_path, SMALL_FIELD, steps=150, batch_size=4096,
                             residual_threshold=r, quiet=True)
    rectified = path.with_name("cube-rectified.zema")
    assert path.exists() and rectified.exists()

    valid = np.isfinite(cube.values)
    assert not valid.all()  # the cloud gaps are part of the round trip
    plain, fixed = pipeline.decode(path), pipeline.decode(rectified)
    assert plain.shape == fixed.shape == cube.values.shape
    assert np.isnan(plain[~valid]).all() and np.isnan(fixed[~valid]).all()
    assert np.isfinite(fixed[valid]).all()

    info = _residual_info(rectified)
    assert info["outlier_count"] > 0
    err = np.abs(fixed - cube.values)[valid]
    assert err.max() <= r + info["outlier_value_scale"]
    # the corrections are what brings the error under the threshold
    assert np.abs(plain - cube.values)[valid].max() > err.max()
