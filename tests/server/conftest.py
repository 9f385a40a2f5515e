"""Containers the cube host tests load: written once per test process, never changed."""

import sys
from pathlib import Path

import pytest

_DATASET_TESTS = str(Path(__file__).resolve().parents[1] / "dataset")
if _DATASET_TESTS not in sys.path:
    sys.path.insert(0, _DATASET_TESTS)

import containers as ct  # noqa: E402

NORTH_UP = (2.0, 0.0, 100.0, 0.0, -2.0, 900.0)


@pytest.fixture(scope="session")
def masked(tmp_path_factory):
    """One chunk of 5 frames, 10 x 20 pixels and 3 bands on a north-up grid, with a no-data
    mask (about a fifth of the pixels per frame) and residual outliers."""
    pytest.importorskip("zemakit._native")
    return ct.write_grid(tmp_path_factory.mktemp("masked") / "masked.zema", grid=(1, 1, 1),
                         chunk=(5, 10, 20), n_bands=3, mask=True, residuals=True,
                         transform=NORTH_UP, crs="EPSG:32633", seed=11)


@pytest.fixture(scope="session")
def plain(tmp_path_factory):
    """One chunk of 4 frames, 6 x 7 pixels and 2 bands, without mask and geotransform."""
    pytest.importorskip("zemakit._native")
    return ct.write_grid(tmp_path_factory.mktemp("plain") / "plain.zema", grid=(1, 1, 1),
                         chunk=(4, 6, 7), n_bands=2, transform=None, seed=12)


@pytest.fixture(scope="session")
def untimed(tmp_path_factory):
    """Timestamps the reader cannot read, so it leaves "t_norms" out."""
    pytest.importorskip("zemakit._native")
    return ct.write_grid(tmp_path_factory.mktemp("untimed") / "untimed.zema", grid=(1, 1, 1),
                         chunk=(3, 4, 5), n_bands=2, times=["first", "second", "third"],
                         seed=13)
