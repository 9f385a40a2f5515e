"""Temporal and Sobel gradients against numpy's slice arithmetic and a literal window loop."""

import numpy as np
import pytest

from zemakit.analysis import compute_spatial_gradient, compute_temporal_gradient
from zemakit.analysis.vegetation import _sobel_2d

SX = np.array([[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]])
SY = SX.T


def reference_temporal(data):
    gradient = np.zeros_like(data)
    gradient[1:-1] = (data[2:] - data[:-2]) / 2
    gradient[0] = data[1] - data[0]
    gradient[-1] = data[-1] - data[-2]
    return gradient


def reference_sobel(img):
    padded = np.pad(img, 1, mode="edge")
    gx, gy = np.zeros_like(img), np.zeros_like(img)
    with np.errstate(invalid="ignore", over="ignore"):
        for i in range(img.shape[0]):
            for j in range(img.shape[1]):
                window = padded[i:i + 3, j:j + 3]
                gx[i, j] = np.sum(window * SX)
                gy[i, j] = np.sum(window * SY)
    return gx, gy


def wide_values(shape, dtype, seed):
    """Values over thirty decades (the order of the sums shows), with NaN and infinities."""
    rng = np.random.default_rng(seed)
    v = rng.standard_normal(shape) * 10.0 ** rng.integers(-15, 15, shape)
    flat = v.reshape(-1)
    flat[::53] = np.nan
    flat[7::61] = np.inf
    flat[11::67] = -np.inf
    return v.astype(dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("shape", [(2,), (3, 7), (9, 4, 5), (64, 40, 41)])
def test_temporal_gradient_matches_numpy_bit_for_bit(dtype, shape):
    data = wide_values(shape, dtype, 1)
    with np.errstate(invalid="ignore", over="ignore"):
        expected = reference_temporal(data)
    out = compute_temporal_gradient(data)
    assert out.dtype == dtype and out.shape == shape
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize(
    "series, expected",
    [
        ([1.0, 3.0, 7.0], [2.0, 3.0, 4.0]),
        ([5.0, 5.0], [0.0, 0.0]),
        ([[1.0, 2.0], [3.0, 4.0], [6.0, 8.0]], [[2.0, 2.0], [2.5, 3.0], [3.0, 4.0]]),
    ],
)
def test_temporal_gradient_known_series(series, expected):
    np.testing.assert_array_equal(compute_temporal_gradient(np.array(series)), expected)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("shape", [(1, 1), (1, 6), (7, 1), (8, 11), (5, 6, 3)])
def test_spatial_gradient_matches_the_window_loop_bit_for_bit(dtype, shape):
    image = wide_values(shape, dtype, 2)
    gx, gy = compute_spatial_gradient(image)
    assert gx.dtype == gy.dtype == dtype and gx.shape == gy.shape == shape
    channels = [image] if image.ndim == 2 else [image[..., c] for c in range(shape[2])]
    for c, plane in enumerate(channels):
        ex, ey = reference_sobel(plane)
        got_x, got_y = (gx, gy) if image.ndim == 2 else (gx[..., c], gy[..., c])
        np.testing.assert_array_equal(got_x, ex)
        np.testing.assert_array_equal(got_y, ey)


def test_spatial_gradient_of_a_large_image_matches_the_sobel_routine():
    # Large enough to be split over threads; each channel equals its own 2-D gradient.
    stack = np.random.default_rng(3).random((300, 257, 3), dtype=np.float32)
    gx, gy = compute_spatial_gradient(stack)
    for c in range(3):
        sx, sy = _sobel_2d(stack[..., c])
        np.testing.assert_array_equal(gx[..., c], sx)
        np.testing.assert_array_equal(gy[..., c], sy)
    ex, ey = reference_sobel(stack[:6, :9, 1].astype(np.float64))
    sx, sy = _sobel_2d(stack[:6, :9, 1].astype(np.float64))
    np.testing.assert_array_equal(sx, ex)


def test_spatial_gradient_known_images():
    gx, gy = compute_spatial_gradient(np.full((4, 5), 3.5))
    assert not gx.any() and not gy.any()
    gx, gy = compute_spatial_gradient(np.array([[0.0, 1.0, 2.0]]))
    np.testing.assert_array_equal(gx, [[4.0, 8.0, 4.0]])
    np.testing.assert_array_equal(gy, [[0.0, 0.0, 0.0]])
    # Values growing downward give a positive gy.
    gx, gy = compute_spatial_gradient(np.arange(3.0)[:, None] * np.ones((1, 3)))
    assert (gy > 0).all() and not gx.any()


def test_integer_arrays_give_float64_gradients():
    # Stored in uint16, the negative differences and the interior halves would be lost.
    series = np.array([[3], [1], [0]], np.uint16)
    np.testing.assert_array_equal(compute_temporal_gradient(series), [[-2.0], [-1.5], [-1.0]])
    gx, gy = compute_spatial_gradient(np.array([[2, 1, 0]], np.uint16))
    assert gx.dtype == gy.dtype == np.float64
    np.testing.assert_array_equal(gx, [[-4.0, -8.0, -4.0]])


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda: compute_temporal_gradient(np.array([5.0])), IndexError,
         "index 1 is out of bounds for axis 0 with size 1; a gradient along time needs"),
        (lambda: compute_temporal_gradient(np.float64(5.0)), IndexError,
         "array is 0-dimensional"),
        (lambda: compute_spatial_gradient(np.zeros((0, 4))), ValueError,
         "can't extend empty axis 0"),
        (lambda: compute_spatial_gradient(np.zeros((3, 0))), ValueError,
         "can't extend empty axis 1"),
        (lambda: compute_spatial_gradient(np.zeros(4)), ValueError,
         r"takes an \(H, W\) image or an \(H, W, C\) stack of channels; got an array of 1 "),
        (lambda: _sobel_2d(np.zeros((2, 2, 2))), ValueError, "takes one"),
        (lambda: compute_temporal_gradient(np.array(["a", "b"])), TypeError,
         "time_series_data holds <U1 values; pass an array of real numbers"),
    ],
)
def test_refusals(call, error, match):
    with pytest.raises(error, match=match):
        call()
