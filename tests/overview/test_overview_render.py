"""render_overview: the sampled frame, its transform and the argument rules."""

import numpy as np
import pytest
from affine import Affine

import zemakit
from zemakit.overview import render_overview


def samples(n, size):
    return np.round(np.linspace(0, size - 1, n)).astype(np.int64)


@pytest.mark.parametrize("t_idx", [0, 2])
def test_pixels_are_the_frame_at_evenly_spaced_samples(grid, t_idx):
    with zemakit.open(str(grid.path)) as ds:
        arr, transform = render_overview(ds, 5, t_idx)
        # Each chunk's reader is released once drawn.
        assert ds.chunk_reader_cache_info()["entries"] == 0
        full = ds.read(t_idx)
        # 14 columns at most 5 wide: stride 3, so 4 x 5 samples, both ends included.
        assert arr.shape == (4, 5, 2) and arr.dtype == np.float32
        expected = full[np.ix_(samples(4, 12), samples(5, 14))]
        assert np.isnan(expected).any()  # the mask reaches the overview as NaN
        np.testing.assert_allclose(arr, expected, rtol=1e-6, equal_nan=True)
        assert transform == Affine(10.0 * 14 / 5, 0.0, 100.0, 0.0, -10.0 * 12 / 4, 900.0)


def test_a_max_dim_as_large_as_the_image_keeps_every_pixel(grid):
    with zemakit.open(str(grid.path)) as ds:
        arr, transform = render_overview(ds, max_dim=2048.9)
        np.testing.assert_allclose(arr, ds.read(0), rtol=1e-6, equal_nan=True)
        assert transform == Affine(10.0, 0.0, 100.0, 0.0, -10.0, 900.0)


@pytest.mark.parametrize("stored, expected", [
    (None, Affine.identity()),
    # Rotation and shear terms are not rescaled.
    ((10.0, 0.5, 100.0, -0.25, -10.0, 900.0), Affine(28.0, 0.5, 100.0, -0.25, -30.0, 900.0)),
])
def test_transform_of_the_overview(write, stored, expected):
    g = write(transform=stored)
    with zemakit.open(str(g.path)) as ds:
        _, transform = render_overview(ds, 5)
        assert transform == expected


@pytest.mark.parametrize("max_dim", [0, -1, 0.5])
def test_max_dim_below_one_is_refused_before_decoding(write, max_dim):
    # A chunk that cannot be decoded would fail any render that got as far as decoding.
    g = write(damaged={(0, 0, 0)})
    with zemakit.open(str(g.path)) as ds:
        with pytest.raises(ValueError, match="^max_dim must be positive$"):
            render_overview(ds, max_dim)


@pytest.mark.parametrize("name, kwargs", [("max_dim", {"max_dim": "64"}),
                                          ("t_idx", {"t_idx": None})])
def test_arguments_that_are_no_numbers_are_named(grid, name, kwargs):
    with zemakit.open(str(grid.path)) as ds:
        with pytest.raises(TypeError, match=f"'{name}'"):
            render_overview(ds, **kwargs)
