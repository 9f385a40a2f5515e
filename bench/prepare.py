"""Training-data preparation against a plain copy and against numpy.

prepare_training_data_optimized on a 24 x 2048 x 2048 x 4 float32 cube (about 1.6 GB) with a
10 % no-data mask, for pixel blocks 1 x 1 and 2 x 2, beside a plain memory copy of the same
bytes (numpy.copyto into a second buffer, the floor) and a numpy version of the same
normalisation (in place where numpy allows, then the block transpose). Every figure is cube
bytes per second. Goal: within 2x of the copy, and no second full copy of the cube for
blocks 1 x 1 (the training table is the loaded storage).
"""

import argparse
import contextlib
import io
import os
import time

import numpy as np

from zemakit.encoder.compressor import ZEMACompressor


def make_cube(frames, size, bands, nodata_fraction, seed=0):
    rng = np.random.default_rng(seed)
    volume = rng.random((frames, size, size, bands), dtype=np.float32) * 1000
    nodata = rng.random((frames, size, size)) < nodata_fraction
    volume[nodata] = -9999.0
    return volume, nodata


def numpy_prepare(volume, nodata, block):
    """The same normalisation in numpy, in place on `volume` where numpy allows it."""
    t, h, w, c = volume.shape
    values = volume.reshape(-1, c)
    invalid = nodata.reshape(-1)
    values[invalid] = 0
    valid = ~invalid
    valid &= np.isfinite(values).all(axis=1)
    kept = values[valid]
    lo, hi = kept.min(axis=0), kept.max(axis=0)
    del kept
    np.subtract(values, lo, out=values)
    np.divide(values, (hi - lo) + np.float32(1e-6), out=values)
    values[~valid] = 0
    bh, bw = block
    if block == (1, 1):
        return values, valid
    hg, wg = h // bh, w // bw
    blocks = values.reshape(t, hg, bh, wg, bw, c).transpose(0, 1, 3, 2, 4, 5)
    mask = valid.reshape(t, hg, bh, wg, bw).any(axis=(2, 4)).reshape(-1)
    return np.ascontiguousarray(blocks).reshape(t * hg * wg, bh * bw * c), mask


def ours(volume, nodata, block):
    with contextlib.redirect_stdout(io.StringIO()):
        comp = ZEMACompressor(train_dtype="float32", train_mode="native_cpu")
        t = volume.shape[0]
        comp.volume, comp.nodata_mask_vol = volume, nodata
        comp.meta_info["t_norms"] = list(np.linspace(0.0, 1.0, t))
        t0 = time.perf_counter()
        comp.prepare_training_data_optimized(block_size=block)
        elapsed = time.perf_counter() - t0
    return elapsed, comp


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--frames", type=int, default=24)
    ap.add_argument("--size", type=int, default=2048, help="frame side (even)")
    ap.add_argument("--bands", type=int, default=4)
    ap.add_argument("--nodata", type=float, default=0.1, help="no-data fraction")
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()

    base, nodata = make_cube(a.frames, a.size, a.bands, a.nodata)
    gb = base.nbytes / 1e9
    threads = os.environ.get("ZEMAKIT_NATIVE_PREP_THREADS", "default (at most 8)")
    print(f"cube {base.shape} float32 {gb:.2f} GB, {a.nodata:.0%} no-data, "
          f"preparation threads {threads}")

    work = np.empty_like(base)
    copy_times = []
    for _ in range(a.repeat):
        t0 = time.perf_counter()
        np.copyto(work, base)
        copy_times.append(time.perf_counter() - t0)
    copy = min(copy_times)
    print(f"{'memory copy':<28} {gb / copy:7.2f} GB/s")

    for block in [(1, 1), (2, 2)]:
        mine, ref = [], []
        for _ in range(a.repeat):
            np.copyto(work, base)
            elapsed, comp = ours(work, nodata, block)
            mine.append(elapsed)
            in_place = np.shares_memory(comp.cpu_values, work)
            # A sample of rows (the table may be `work` itself, which numpy reuses next).
            got, got_mask = comp.cpu_values[::97].copy(), comp.cpu_mask
            del comp
            np.copyto(work, base)
            t0 = time.perf_counter()
            want, want_mask = numpy_prepare(work, nodata, block)
            ref.append(time.perf_counter() - t0)
            same = np.array_equal(got, want[::97]) and np.array_equal(got_mask, want_mask)
            del got, want, got_mask, want_mask
        t_ours, t_ref = min(mine), min(ref)
        name = f"prepare blocks {block[0]}x{block[1]}"
        print(f"{name:<28} {gb / t_ours:7.2f} GB/s   numpy {gb / t_ref:7.2f} GB/s   "
              f"{t_ref / t_ours:5.2f}x numpy, {t_ours / copy:5.2f}x the copy's time"
              f"{'' if same else '   MISMATCH with numpy'}")
        print(f"{'':<28} training table {'is' if in_place else 'is not'} the loaded storage")


if __name__ == "__main__":
    main()
