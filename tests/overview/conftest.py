"""Containers for the overview tests, built by the dataset tests' writer."""

import sys
from pathlib import Path

import pytest

_DATASET_TESTS = str(Path(__file__).resolve().parents[1] / "dataset")
if _DATASET_TESTS not in sys.path:
    sys.path.insert(0, _DATASET_TESTS)

import containers as ct  # noqa: E402

# 2 x 2 chunks of 6 x 7 pixels: a 12 x 14 image of 2 bands over 3 frames.
SHAPE = dict(grid=(1, 2, 2), chunk=(3, 6, 7), n_bands=2)


@pytest.fixture
def grid(tmp_path):
    """A fresh four-chunk container with a no-data mask and a CRS, changed by the test."""
    pytest.importorskip("zemakit._native")
    return ct.write_grid(tmp_path / "c.zema", mask=True, crs="EPSG:32633", seed=3, **SHAPE)


@pytest.fixture
def write(tmp_path):
    """write(name, **options): another container of the same shape in the test's folder."""
    pytest.importorskip("zemakit._native")

    def make(name="c.zema", **options):
        return ct.write_grid(tmp_path / name, **dict(SHAPE, **options))

    return make
