"""ZarrStreamingSource.read_timesteps against xarray's own isel(time=...).values.

Writes a 200-frame 1024 x 1024 float32 store with xarray (its default Blosc-LZ4 compressor,
chunks of 8 frames), then reads the same frame lists both ways: sequential batches and random
batches, on one thread and on several reader threads. Prints frames/s and the ratio.
"""

import argparse
import shutil
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
import pandas as pd
import xarray as xr

from zemakit.encoder.streamsrc import ZarrStreamingSource


def write_store(path, n_frames, side, chunk):
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:side, 0:side].astype(np.float32) / side
    base = np.sin(6 * x) * np.cos(4 * y)
    data = np.empty((n_frames, side, side), np.float32)
    for t in range(n_frames):
        noise = rng.normal(scale=0.01, size=(side, side)).astype(np.float32)
        data[t] = np.round((base * (1 + 0.01 * t) + noise) * 1000) / 1000
    da = xr.DataArray(data, dims=("time", "latitude", "longitude"),
                      coords={"time": pd.date_range("2020-01-01", periods=n_frames, freq="H"),
                              "latitude": np.linspace(60, 50, side),
                              "longitude": np.linspace(0, 10, side)})
    ds = xr.Dataset({"v": da})
    ds["v"].encoding["chunks"] = (chunk, side, side)
    ds.to_zarr(str(path))


def batches(n_frames, batch, order, seed=1):
    if order == "sequential":
        idx = np.arange(n_frames)
    else:
        idx = np.random.default_rng(seed).permutation(n_frames)
    return [idx[i:i + batch] for i in range(0, n_frames, batch)]


def run(read, lists, threads):
    """Frames per second of read(list) over `lists`, split among `threads` threads."""
    shares = [lists[k::threads] for k in range(threads)]

    def work(share):
        for b in share:
            read(b)

    start = time.perf_counter()
    if threads == 1:
        work(lists)
    else:
        pool = [threading.Thread(target=work, args=(s,)) for s in shares]
        for t in pool:
            t.start()
        for t in pool:
            t.join()
    elapsed = time.perf_counter() - start
    return sum(len(b) for b in lists) / elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--side", type=int, default=1024)
    parser.add_argument("--chunk", type=int, default=8)
    parser.add_argument("--batch", type=int, default=8)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=2, help="best of N runs")
    args = parser.parse_args()

    tmp = Path(tempfile.mkdtemp(prefix="zema-bench-sources-"))
    try:
        store = tmp / "bench.zarr"
        print(f"writing {args.frames} x {args.side} x {args.side} float32, chunks of "
              f"{args.chunk} frames (xarray, Blosc-LZ4) ...", flush=True)
        write_store(store, args.frames, args.side, args.chunk)
        src = ZarrStreamingSource(str(store), "v", None, None, valid_range=(-2.0, 2.0),
                                  dtype_np=np.float32)
        ds = xr.open_zarr(str(store))
        da = ds["v"]
        readers = {
            "read_timesteps": lambda b: src.read_timesteps(b),
            "xarray isel": lambda b: da.isel(time=list(b)).values,
        }
        print(f"batches of {args.batch} frames; frames/s, best of {args.repeat}")
        print(f"{'order':<11} {'threads':>7} {'read_timesteps':>15} {'xarray isel':>12} {'ratio':>6}")
        for order in ("sequential", "random"):
            lists = batches(args.frames, args.batch, order)
            for threads in (1, args.threads):
                rate = {}
                for name, read in readers.items():
                    rate[name] = max(run(read, lists, threads) for _ in range(args.repeat))
                ours, ref = rate["read_timesteps"], rate["xarray isel"]
                print(f"{order:<11} {threads:>7} {ours:>15.1f} {ref:>12.1f} {ours / ref:>6.2f}",
                      flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
