"""Spectral indices against numpy's own evaluation of the formulas, bit for bit."""

import warnings

import numpy as np
import pytest

import zemakit.analysis as analysis
from zemakit.analysis import compute_evi, compute_ndmi, compute_ndvi, compute_ndwi


def _numpy_index(num, den):
    with np.errstate(divide="ignore", invalid="ignore"):
        q = num / den
    return np.where(np.isfinite(q), q, np.nan)


# Each index with its formula written in numpy, in the order of evaluation the index fixes.
INDICES = [
    (compute_ndvi, 2, lambda red, nir: _numpy_index(nir - red, (nir + red) + 1e-8)),
    (compute_ndwi, 2, lambda green, nir: _numpy_index(green - nir, (green + nir) + 1e-8)),
    (compute_ndmi, 2, lambda nir, swir: _numpy_index(nir - swir, (nir + swir) + 1e-8)),
    (
        compute_evi,
        3,
        lambda blue, red, nir: _numpy_index(
            2.5 * (nir - red), (((nir + 6 * red) - 7.5 * blue) + 1) + 1e-8
        ),
    ),
]
IDS = ["ndvi", "ndwi", "ndmi", "evi"]


def _bands(n_bands, dtype, shape=(6, 5)):
    rng = np.random.default_rng(7)
    bands = [rng.uniform(-0.2, 1.0, size=shape).astype(dtype) for _ in range(n_bands)]
    for b in bands:
        b[0, 0] = 0.0  # all bands zero: the epsilon alone keeps the quotient finite
    bands[0][1, 1] = np.nan
    bands[-1][2, 2] = np.inf
    bands[-1][3, 3] = -np.inf
    return bands


@pytest.mark.parametrize("func, n_bands, reference", INDICES, ids=IDS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("shape", [(6, 5), (300, 301)], ids=["small", "threaded"])
def test_matches_numpy_bit_for_bit(func, n_bands, reference, dtype, shape):
    bands = _bands(n_bands, dtype, shape)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = func(*bands)
    expected = reference(*bands)
    assert out.dtype == dtype and out.shape == shape
    np.testing.assert_array_equal(out, expected)
    assert np.isnan(out[1, 1]) and np.isnan(out[2, 2]) and np.isnan(out[3, 3])
    assert not np.isinf(out).any()


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: compute_ndvi(red=0.1, nir=0.5), 0.6666667),
        (lambda: compute_ndvi(0.0, 0.0), 0.0),
        (lambda: compute_ndwi(0.0, 0.0), 0.0),
        (lambda: compute_ndmi(0.0, 0.0), 0.0),
        (lambda: compute_ndvi(-0.1, 0.2), 3.0),
        (lambda: compute_evi(0.05, 0.1, 0.4), 0.75 / 1.62500001),
        (lambda: compute_evi(blue=0.05, red=0.1, nir=0.4, g=1, c1=0, c2=0, l=0), 0.3 / 0.4),
        # nir + red = -1e-8: the denominator is exactly 0.
        (lambda: compute_ndvi(np.float64(-1e-8), np.float64(0.0)), np.nan),
        (lambda: compute_ndmi(np.nan, 0.3), np.nan),
    ],
)
def test_known_values(call, expected):
    out = call()
    if np.isnan(expected):
        assert np.isnan(out)
    else:
        assert out == pytest.approx(expected, rel=1e-6)


def test_bands_broadcast_like_numpy():
    red = np.array([[0.1], [0.2]], np.float32)
    nir = np.array([[0.3, 0.5, 0.7]], np.float32)
    out = compute_ndvi(red, nir)
    assert out.shape == (2, 3) and out.dtype == np.float32
    np.testing.assert_array_equal(out, (nir - red) / ((nir + red) + np.float32(1e-8)))
    # A Python number stands for a whole band and keeps the band's precision.
    scalar = compute_ndwi(np.array([0.2, 0.4], np.float32), 0.1)
    assert scalar.dtype == np.float32
    with pytest.raises(ValueError, match="broadcast"):
        compute_ndvi(np.zeros(3), np.zeros(4))


@pytest.mark.parametrize("func, n_bands, reference", INDICES, ids=IDS)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_a_scalar_band_matches_numpy_bit_for_bit(func, n_bands, reference, dtype):
    bands = _bands(n_bands, dtype, (37, 41))
    for k in range(n_bands):
        args = list(bands)
        args[k] = 0.3  # a Python number takes the arrays' precision, as in numpy
        out = func(*args)
        assert out.dtype == dtype
        np.testing.assert_array_equal(out, reference(*args))
    # All bands scalars: numpy's scalar arithmetic throughout.
    scalars = [dtype(v) for v in (0.13, 0.1, 0.4)[:n_bands]]
    np.testing.assert_array_equal(func(*scalars), reference(*scalars))


def test_integer_bands_are_computed_in_float64():
    # In numpy's own arithmetic the uint16 difference 100 - 300 would wrap to 65336.
    red, nir = np.array([300, 0], np.uint16), np.array([100, 0], np.uint16)
    out = compute_ndvi(red, nir)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, [-200.0 / (400.0 + 1e-8), 0.0])
    assert compute_evi(np.int8(1), np.int8(2), np.int8(3)).dtype == np.float64


def test_mixed_precision_promotes_like_numpy():
    out = compute_ndvi(np.full(2, 0.1, np.float32), np.full(2, 0.5, np.float64))
    assert out.dtype == np.float64
    red = np.float64(np.float32(0.1))
    assert out[0] == (0.5 - red) / ((0.5 + red) + 1e-8)


def test_refuses_bands_that_are_not_numbers():
    with pytest.raises(TypeError, match="compute_evi: nir holds <U3 values; pass real numbers"):
        compute_evi(0.1, 0.2, np.array(["abc"]))


def test_package_reexports_the_module_list():
    assert analysis.__all__ == analysis.vegetation.__all__ == [
        "compute_ndvi", "compute_evi", "compute_ndwi", "compute_ndmi",
        "compute_temporal_gradient", "compute_spatial_gradient",
    ]
    assert not hasattr(analysis, "_sobel_2d")
    for name in analysis.__all__:
        assert getattr(analysis, name) is getattr(analysis.vegetation, name)
