"""The residual pass against a numpy implementation of the same rule.

A 24 x 1024 x 1024 x 4 cube (float32 training table, 5 % no-data, about 1 % of the values far
from the model) goes through ZEMACompressor.compute_residuals on the 1x1 fast path and through
the rule written in numpy, batch by batch as the pass runs it (select the trained positions,
build the queries, call the model, de-normalise, compare, accumulate in float64, collect the
corrections). Both call the same model, a stand-in whose forward costs next to nothing, so
the figures are those of the pass itself; a plain read of the training table is the floor.
With --engine the pass also runs once with a native CPU field as the model.

Goals: at least 5x numpy, and within 2x of the read.
"""

import argparse
import contextlib
import io
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "encoder"))

STEP = 65536


class FlatModel:
    """Predicts 0.5 in every column: forward returns a view of one preallocated batch."""

    def __init__(self, width):
        self.out = np.full((STEP, width), 0.5, np.float32)

    def forward(self, coords):
        return self.out[:len(coords)]


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def build(frames, size, bands, seed=0):
    from zemakit.encoder.compressor import ZEMACompressor

    rng = np.random.default_rng(seed)
    n = frames * size * size
    values = np.empty((n, bands), np.float32)
    for lo in range(0, n, 1 << 22):  # in slices, to keep the set-up's temporaries small
        hi = min(n, lo + (1 << 22))
        v = 0.5 + rng.normal(0, 0.002, (hi - lo, bands)).astype(np.float32)
        far = rng.random((hi - lo, bands)) < 0.01
        v[far] += np.float32(0.2)
        values[lo:hi] = v
    valid = rng.random(n) >= 0.05
    values[~valid] = 0.0
    with contextlib.redirect_stdout(io.StringIO()):
        comp = ZEMACompressor(train_mode="native_cpu")
    xs = (np.arange(size, dtype=np.float32) + 0.5) / size
    comp.cpu_values = values
    comp.cpu_mask = valid
    comp._native_pixel_mask = valid.copy()
    comp.xyz_cache = np.column_stack([np.tile(xs, size), np.repeat(xs, size)]).astype(np.float32)
    comp.time_lut = np.linspace(0, 1, frames, dtype=np.float32)
    comp.meta_info.update({
        "n_bands": bands, "timestamps": [str(i) for i in range(frames)], "height": size,
        "width": size, "original_shape": [frames, size, size, bands], "use_log": False,
        "data_range": [[0.0, 10.0 * (b + 1)] for b in range(bands)],
    })
    comp.config = {"block_size": [1, 1]}
    comp.model = FlatModel(bands)
    return comp


def numpy_pass(comp, threshold):
    """The fast-path rule of the residual pass, in numpy."""
    meta = comp.meta_info
    c = int(meta["n_bands"])
    ranges = np.asarray(meta["data_range"], np.float32)
    offset, scale = ranges[:, 0], ranges[:, 1] - ranges[:, 0]
    thr = np.full(c, threshold, np.float32)
    values, mask = comp.cpu_values, comp.cpu_mask
    xyz, lut = comp.xyz_cache, comp.time_lut
    g = int(meta["height"]) * int(meta["width"])
    ng = len(meta["timestamps"]) * g
    sums = np.zeros((6, c))
    pos_pieces, val_pieces = [], []
    for start in range(0, ng, STEP):
        pos = start + np.flatnonzero(mask[start:start + STEP])
        if pos.size == 0:
            continue
        q = np.empty((pos.size, 3), np.float32)
        q[:, :2] = xyz[pos % g]
        q[:, 2] = lut[pos // g]
        pred = np.asarray(comp.model.forward(q), np.float32)
        r = (values[pos] * scale + offset) - (pred * scale + offset)
        corrected = np.zeros(r.shape, bool)
        for b in range(c):
            x = r[:, b]
            finite = np.isfinite(x)
            f = np.where(finite, x, 0).astype(np.float64)
            a, sq = np.abs(f), f * f
            corrected[:, b] = finite & ~(np.abs(x) < thr[b])
            kept = finite & ~corrected[:, b]
            sums[0, b] += sq.sum()
            sums[1, b] += a.sum()
            sums[2, b] = max(sums[2, b], a.max(initial=0.0))
            sums[3, b] += sq[kept].sum()
            sums[4, b] += a[kept].sum()
            sums[5, b] = max(sums[5, b], a[kept].max(initial=0.0))
        i, b = np.nonzero(corrected)
        if i.size:
            pos_pieces.append(pos[i] * c + b)
            val_pieces.append(r[i, b])
    positions = np.concatenate(pos_pieces) if pos_pieces else np.empty(0, np.int64)
    values_ = np.concatenate(val_pieces) if val_pieces else np.empty(0, np.float32)
    return positions, values_, sums


def engine_model(bands):
    from measure_fixtures import make_config
    from zemakit.encoder.engine_trainer import EngineTrainer

    t = EngineTrainer(make_config(n_bands=bands), "cpu")
    t.initialize_weights(1)
    return t


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--frames", type=int, default=24)
    ap.add_argument("--size", type=int, default=1024)
    ap.add_argument("--bands", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threshold", type=float, default=0.5)
    ap.add_argument("--engine", action="store_true", help="also time a native CPU field")
    args = ap.parse_args()

    comp = build(args.frames, args.size, args.bands)
    print(f"cube {args.frames} x {args.size} x {args.size} x {args.bands}, "
          f"training table {comp.cpu_values.nbytes / 2 ** 20:.0f} MiB")

    def ours():
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            return comp.compute_residuals(threshold=args.threshold)

    positions, values = ours()
    ref_pos, ref_val, sums = numpy_pass(comp, args.threshold)
    assert np.array_equal(positions, ref_pos) and np.array_equal(values, ref_val)
    base = comp._quality_metrics_base["bands"]
    assert np.allclose([b["mae"] for b in base], sums[1] / comp._quality_metrics_base["n_valid"])
    print(f"{positions.size} corrections ({100.0 * positions.size / comp.cpu_values.size:.2f} %)"
          ", identical to numpy")

    t_ours = best(ours, args.repeat)
    t_numpy = best(lambda: numpy_pass(comp, args.threshold), max(1, args.repeat - 1))
    t_read = best(lambda: comp.cpu_values.sum(dtype=np.float32), args.repeat)
    print(f"{'residual pass':<22} {t_ours * 1e3:9.1f} ms")
    print(f"{'numpy, same rule':<22} {t_numpy * 1e3:9.1f} ms   {t_numpy / t_ours:6.2f}x (goal >= 5x)")
    print(f"{'read of the table':<22} {t_read * 1e3:9.1f} ms   pass takes "
          f"{t_ours / t_read:.2f}x a read (goal <= 2x)")
    if args.engine:
        comp.model = engine_model(args.bands)
        t_engine = best(ours, 1)
        print(f"{'with a native field':<22} {t_engine * 1e3:9.1f} ms   (model evaluation included)")


if __name__ == "__main__":
    main()
