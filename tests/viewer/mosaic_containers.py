"""Fixtures of the mosaic tests: the dataset tests' container builder on the path, and a
dataset opened on the CPU with the mosaic over it. Kept here, not in a conftest."""

import sys
from pathlib import Path

import pytest

_TESTS = Path(__file__).resolve().parents[1]
for sub in ("dataset", "reader"):
    if str(_TESTS / sub) not in sys.path:
        sys.path.insert(0, str(_TESTS / sub))

import chunk_fixtures as cf  # noqa: E402,F401
import containers  # noqa: E402,F401
from containers import write_grid  # noqa: E402,F401


def open_mosaic(path, mode="native_cpu", **kwargs):
    """(dataset, shim) over the container at `path`."""
    from zemakit.dataset import ZEMADataset
    from zemakit.viewer.tilemosaic import MultiChunkReaderShim

    ds = ZEMADataset(str(path), mode=mode, **kwargs)
    return ds, MultiChunkReaderShim(ds)


@pytest.fixture
def mosaic_of(tmp_path):
    """mosaic_of(**write_grid keywords) -> (grid, dataset, shim); datasets closed afterwards."""
    opened = []

    def make(mode="native_cpu", **kwargs):
        grid = write_grid(tmp_path / f"m{len(opened)}.zema", **kwargs)
        ds, shim = open_mosaic(grid.path, mode)
        opened.append(ds)
        return grid, ds, shim

    yield make
    for ds in opened:
        ds.close()
