"""Arrays handed to the native modules that numpy cannot convert to numbers: every module
raises numpy's own conversion error, as numpy.asarray(value, dtype) would."""

import sys
from pathlib import Path

import numpy as np
import pytest

_TESTS = Path(__file__).resolve().parents[1]
for sub in ("dataset", "reader"):
    if str(_TESTS / sub) not in sys.path:
        sys.path.insert(0, str(_TESTS / sub))

import containers as ct  # noqa: E402

pytest.importorskip("zemakit._native")

TO_FLOAT = "could not convert string to float: 'a'"
TO_INT = r"invalid literal for int\(\) with base 10: 'a'"
WORDS = [["a", "b"]]


@pytest.fixture(scope="module")
def masked(tmp_path_factory):
    """One masked chunk of 3 frames x 4 x 5 pixels and 2 bands."""
    return ct.write_grid(tmp_path_factory.mktemp("masked") / "m.zema", grid=(1, 1, 1),
                         mask=True, seed=1)


def collection(grid):
    from zemakit.dataset.collection import ZEMACollection

    return ZEMACollection(mode="native_cpu")


def dataset(grid):
    from zemakit.dataset.dataset import ZEMADataset

    return ZEMADataset(str(grid.path), "native_cpu")


def render(grid):
    from zemakit.viewer import _render

    return _render


def reader(grid):
    return ct.reader_of(grid, (0, 0, 0))


@pytest.mark.parametrize("make, call, message", [
    (collection, lambda c: c.query(points=WORDS), TO_FLOAT),
    (collection, lambda c: c.prefetch(points=WORDS), TO_FLOAT),
    (collection, lambda c: c._normalize_points(WORDS), TO_FLOAT),
    (dataset, lambda d: d.query(points=WORDS), TO_FLOAT),
    (dataset, lambda d: d.prefetch(points=WORDS), TO_FLOAT),
    (render, lambda r: r.stretch_sample(WORDS), TO_FLOAT),
    (render, lambda r: r.stretch_bounds(["a"], "Linear", 0.0), TO_FLOAT),
    (render, lambda r: r.percentile(["a"], 50.0), TO_FLOAT),
    (render, lambda r: r.nonfinite_flags([WORDS]), TO_FLOAT),
    (render, lambda r: r.gather_grid(np.zeros((2, 2)), ["a"], [0]), TO_INT),
    (reader, lambda r: r._forward_point_coords([["a", "b", "c"]], 16), TO_FLOAT),
    (reader, lambda r: r.get_mask_points(0, ["a"], ["a"]), TO_INT),
], ids=["collection-query", "collection-prefetch", "collection-normalize", "dataset-query",
        "dataset-prefetch", "stretch-sample", "stretch-bounds", "percentile", "frame",
        "grid-indices", "reader-coords", "reader-mask-indices"])
def test_words_for_numbers_raise_numpys_error(masked, make, call, message):
    target = make(masked)
    with pytest.raises(ValueError, match=message):
        call(target)
