"""Vegetation module benchmark: the index and gradient kernels beside numpy and SciPy.

`compute_ndvi` and `compute_evi` on 4096 x 4096 float32 bands beside the formulas written in
numpy under `errstate` (goal: at least 4x on 8 cores); `compute_spatial_gradient` on a
4096 x 4096 float32 image beside `scipy.ndimage.correlate` with mode "nearest" and the same
two kernels (goal: at least 2x); `compute_temporal_gradient` on 365 x 1024 x 1024 float32
beside numpy's slicing form (goal: at least 2x). Each result is checked against its
reference before it is timed. Prints the best of R runs of each and the ratio.

    PYTHONPATH=build/python /usr/bin/python3 bench/analysis.py [--quick] [--repeats R]
"""

import argparse
import os
import time

import numpy as np

p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
p.add_argument("--quick", action="store_true", help="small arrays (a smoke run)")
p.add_argument("--repeats", type=int, default=3, help="best of R runs of each")
p.add_argument("--threads", type=int, default=0, help="cores to use (default: all available)")
ARGS = p.parse_args()
if ARGS.threads:
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: ARGS.threads])

from scipy import ndimage  # noqa: E402

from zemakit.analysis import (  # noqa: E402
    compute_evi, compute_ndvi, compute_spatial_gradient, compute_temporal_gradient)

SIDE = 512 if ARGS.quick else 4096
SERIES = (24, 128, 128) if ARGS.quick else (365, 1024, 1024)
SX = np.array([[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]], np.float64)


def best(f):
    times = []
    for _ in range(ARGS.repeats):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def numpy_ndvi(red, nir):
    with np.errstate(divide="ignore", invalid="ignore"):
        q = (nir - red) / ((nir + red) + 1e-8)
        q[~np.isfinite(q)] = np.nan
    return q


def numpy_evi(blue, red, nir):
    with np.errstate(divide="ignore", invalid="ignore"):
        q = 2.5 * (nir - red) / ((((nir + 6 * red) - 7.5 * blue) + 1) + 1e-8)
        q[~np.isfinite(q)] = np.nan
    return q


def scipy_sobel(img):
    return (ndimage.correlate(img, SX, mode="nearest"),
            ndimage.correlate(img, SX.T, mode="nearest"))


def numpy_temporal(data):
    g = np.zeros_like(data)
    g[1:-1] = (data[2:] - data[:-2]) / 2
    g[0] = data[1] - data[0]
    g[-1] = data[-1] - data[-2]
    return g


def row(name, ours, ref, goal):
    a, b = best(ours), best(ref)
    print(f"{name:<34} {a * 1e3:9.1f} ms   reference {b * 1e3:9.1f} ms   "
          f"x{b / a:5.2f}   (goal x{goal})", flush=True)


def main():
    rng = np.random.default_rng(0)
    blue, red, nir = (rng.random((SIDE, SIDE), dtype=np.float32) for _ in range(3))
    print(f"cores: {len(os.sched_getaffinity(0))}; bands {SIDE} x {SIDE} float32; "
          f"series {SERIES} float32")

    np.testing.assert_array_equal(compute_ndvi(red, nir), numpy_ndvi(red, nir))
    np.testing.assert_array_equal(compute_evi(blue, red, nir), numpy_evi(blue, red, nir))
    row("compute_ndvi", lambda: compute_ndvi(red, nir), lambda: numpy_ndvi(red, nir), 4)
    row("compute_evi", lambda: compute_evi(blue, red, nir), lambda: numpy_evi(blue, red, nir), 4)

    # SciPy sums in its own order, so the check allows rounding.
    gx, gy = compute_spatial_gradient(nir)
    sx, sy = scipy_sobel(nir)
    np.testing.assert_allclose(gx, sx, atol=1e-5)
    np.testing.assert_allclose(gy, sy, atol=1e-5)
    row("compute_spatial_gradient", lambda: compute_spatial_gradient(nir),
        lambda: scipy_sobel(nir), 2)
    del blue, red, gx, gy, sx, sy

    data = rng.random(SERIES, dtype=np.float32)
    np.testing.assert_array_equal(compute_temporal_gradient(data[:4]), numpy_temporal(data[:4]))
    row("compute_temporal_gradient", lambda: compute_temporal_gradient(data),
        lambda: numpy_temporal(data), 2)


if __name__ == "__main__":
    main()
