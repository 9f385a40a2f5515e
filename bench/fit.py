"""Native fit benchmark: the whole ZEMACompressor.fit loop against the engine's raw step.

A synthetic cube (24 frames of 512 x 512 pixels, 4 bands by default) is trained on
"native_cpu" with the planner's default field (zemakit.utils.numerics.suggest_zmc_config,
decoder 64 x 2) at the default batch of 524288 for about 50 steps: fit's early stop is set
so that the run ends at its second epoch end (epochs of 25 steps). The same number of steps
is then run on a fresh trainer with the same weights through `train_step_streaming` alone, on
batches gathered beforehand by the same stride walk, with the same loss read-backs. Printed:
samples/s of both (the best of --repeat alternating runs) and fit's overhead (goal: under
10 %). With --zarr the same comparison runs
out of core, from an xarray-written Zarr store of the cube's first band (goal: under 25 %).
Not run by the tests:

    PYTHONPATH=build/python /usr/bin/python3 bench/fit.py [--quick] [--zarr] [--threads N]
"""

import argparse
import contextlib
import io
import math
import os
import sys
import tempfile
import time
from pathlib import Path


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--frames", type=int, default=24)
    p.add_argument("--size", type=int, default=512, help="rows and columns of a frame")
    p.add_argument("--bands", type=int, default=4)
    p.add_argument("--batch", type=int, default=524288)
    p.add_argument("--steps", type=int, default=50, help="about this many steps (even)")
    p.add_argument("--threads", type=int, default=0, help="cores to use (default: all)")
    p.add_argument("--repeat", type=int, default=2, help="runs of each side; the best counts")
    p.add_argument("--zarr", action="store_true", help="also out of core from a Zarr store")
    p.add_argument("--quick", action="store_true",
                   help="4 frames of 128 x 128, batch 16384: a check that it runs")
    a = p.parse_args()
    if a.quick:
        a.frames, a.size, a.batch = 4, 128, 16384
    return a


ARGS = parse_args()
if ARGS.threads:
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: ARGS.threads])

import numpy as np  # noqa: E402

from zemakit.encoder import compressor as cm  # noqa: E402
from zemakit.encoder.compressor import ZEMACompressor  # noqa: E402
from zemakit.encoder.engine_trainer import EngineTrainer  # noqa: E402
from zemakit.utils.numerics import suggest_zmc_config  # noqa: E402


@contextlib.contextmanager
def quiet():
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        yield


def field_args(size, frames):
    with quiet():
        s = suggest_zmc_config(size, size, frames)
    grid = dict(base_resolution=s["base_resolution"], n_levels=s["n_levels"],
                per_level_scale=s["per_level_scale"], features_per_level=2)
    out = {f"xy_{k}": v for k, v in grid.items()}
    out.update({f"t_{k}": v for k, v in grid.items()})
    out.update(xy_hash_size=s["xy_hash_size"], t_hash_size=s["t_hash_size"], spatial_scale=1.0,
               decoder_hidden=64, n_hidden_layers=2)
    return out


def synthetic_cube(frames, size, bands):
    """Smooth seasonal bands in [0, 1], one row per frame and pixel."""
    t = np.linspace(0.0, 1.0, frames, dtype=np.float32)[:, None, None]
    y, x = np.meshgrid(np.linspace(0, 1, size, dtype=np.float32),
                       np.linspace(0, 1, size, dtype=np.float32), indexing="ij")
    cols = [0.5 + 0.25 * np.sin(6 * x + b) * np.cos(5 * y - b) * np.cos(2 * math.pi * t + b)
            for b in range(bands)]
    return np.stack([c.reshape(-1) for c in cols], axis=1).astype(np.float32)


# Early stop after the second epoch end: the first always improves on +inf, the second cannot
# halve an average that gives the newest epoch weight 0.3. Epochs of steps / 2 steps.
def stop_args(steps):
    half = max(1, steps // 2)
    return dict(epochs=2005 // half, early_stop=True, early_stop_patience=1,
                early_stop_warmup_epochs=0, early_stop_min_delta_rel=0.5, early_stop_ema_alpha=0.3)


def timed_fit(c, batch, steps):
    """Steps and seconds of one fit call, from the trainer's initial weights."""
    c.model.initialize_weights(seed=42)
    before = c.model.step
    start = time.perf_counter()
    with quiet():
        c.fit(batch_size=batch, **stop_args(steps))
    return c.model.step - before, time.perf_counter() - start


def best_of(run_fit, run_raw):
    """Alternating runs of both sides (the machine's load hits both alike); the best of each."""
    fits, raws = [], []
    for _ in range(max(1, ARGS.repeat)):
        fits.append(run_fit())
        raws.append(run_raw(fits[-1][0]))
    steps = fits[0][0]
    return steps, min(t for _, t in fits), min(raws)


def walk_batches(values, xy, times, batch, count, keep=3):
    """The first `keep` batches of a coprime-stride walk, gathered as fit's producer does."""
    rng = np.random.default_rng(42)
    spatial = len(xy)
    positions = np.arange(len(values), dtype=np.uint64)
    stride = int(rng.integers(max(count // 4, 1), count)) if count > 2 else 1
    while math.gcd(stride, count) != 1:
        stride += 1
    offset = int(rng.integers(0, count))
    out = []
    for step in range(keep):
        k = (offset + (step * batch + np.arange(batch, dtype=np.uint64)) * stride) % count
        coords = np.empty((batch, 3), np.float32)
        targets = np.empty((batch, values.shape[1]), np.float32)
        cm._fill_native_stream_batch(positions[k], values, xy, times, spatial, coords, targets)
        out.append((coords, targets))
    return out


def raw_steps(config, values, xy, times, batch, steps):
    """`steps` engine steps on pre-gathered batches, with fit's read-back rule."""
    t = EngineTrainer(config, "cpu")
    t.initialize_weights(seed=42)
    t.set_loss_weights(np.ones(t.output_dim, np.float32))
    batches = walk_batches(values, xy, times, batch, len(values))
    epoch = max(1, steps // 2)
    start = time.perf_counter()
    for s in range(1, steps + 1):
        coords, targets = batches[s % len(batches)]
        lr = 1e-4 + (0.01 - 1e-4) * (1 + math.cos(math.pi * (s - 1) / 2005)) / 2
        t.train_step_streaming(coords, targets, lr, read_loss=(s % 100 == 0 or s % epoch == 0))
    return time.perf_counter() - start


def report(label, batch, fit_steps, fit_time, raw_time, goal):
    fit_rate, raw_rate = fit_steps * batch / fit_time, fit_steps * batch / raw_time
    overhead = 100.0 * (raw_rate / fit_rate - 1.0)
    print(f"{label}: {fit_steps} steps of {batch}")
    print(f"  fit loop        {fit_rate:14,.0f} samples/s  ({fit_time:.2f} s)")
    print(f"  raw train_step  {raw_rate:14,.0f} samples/s  ({raw_time:.2f} s)")
    print(f"  ratio raw/fit {raw_rate / fit_rate:.3f}: "
          f"overhead {overhead:+.1f} % (goal < {goal} %)")


def in_memory():
    frames, size, bands = ARGS.frames, ARGS.size, ARGS.bands
    values = synthetic_cube(frames, size, bands)
    with quiet():
        c = ZEMACompressor(train_mode="native_cpu", train_dtype="float32")
    ys, xs = np.meshgrid((np.arange(size) + 0.5) / size, (np.arange(size) + 0.5) / size,
                         indexing="ij")
    c.cpu_values, c.cpu_mask = values, np.ones(len(values), dtype=bool)
    c.xyz_cache = np.stack([xs.ravel(), ys.ravel()], axis=1).astype(np.float32)
    c.time_lut = np.linspace(0, 1, frames, dtype=np.float32)
    c.channel_ranges = [[0.0, 1.0]] * bands
    c.meta_info = {"height": size, "width": size, "n_bands": bands, "norm_mode": 3,
                   "data_range": c.channel_ranges, "use_log": False}
    with quiet():
        c.build_zema_model(**field_args(size, frames))
    steps, fit_time, raw_time = best_of(
        lambda: timed_fit(c, ARGS.batch, ARGS.steps),
        lambda n: raw_steps(c.config, values, c.xyz_cache, c.time_lut, ARGS.batch, n))
    report(f"in memory, {frames} x {size} x {size} x {bands}", ARGS.batch, steps, fit_time,
           raw_time, 10)
    return values


def out_of_core(values):
    import pandas as pd
    import xarray as xr

    frames, size = ARGS.frames, ARGS.size
    band = values[:, 0].reshape(frames, size, size)
    with tempfile.TemporaryDirectory() as tmp:
        path = str(Path(tmp) / "cube.zarr")
        times = pd.date_range("2020-01-01", periods=frames, freq="D")
        lat = np.linspace(50, 49, size)
        lon = np.linspace(10, 11, size)
        xr.Dataset({"v": (("time", "latitude", "longitude"), band)},
                   coords={"time": times, "latitude": lat, "longitude": lon}).to_zarr(
                       path, consolidated=True)
        with quiet():
            c = ZEMACompressor(train_mode="native_cpu", train_dtype="float32",
                               global_start_date="2020-01-01",
                               global_end_date=str((times[-1] + pd.Timedelta(days=1)).date()))
            c.load_dataset_zarr_streaming(path, valid_range=(0.0, 1.0))
            c.prepare_training_data_optimized()
            c.build_zema_model(**field_args(size, frames))
        one_band = values[:, :1].copy()
        steps, fit_time, raw_time = best_of(
            lambda: timed_fit(c, ARGS.batch, ARGS.steps),
            lambda n: raw_steps(c.config, one_band, c.xyz_cache, c.time_lut, ARGS.batch, n))
    report(f"out of core, {frames} x {size} x {size} x 1 from Zarr", ARGS.batch, steps,
           fit_time, raw_time, 25)


def main():
    print(f"native_cpu on {len(os.sched_getaffinity(0))} cores")
    values = in_memory()
    if ARGS.zarr:
        out_of_core(values)


if __name__ == "__main__":
    sys.exit(main())
