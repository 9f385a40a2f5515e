"""Dataset benchmark: how much chunk reading hides behind the caller's work, and a cache hit.

A container of 64 chunks (an 8 x 8 spatial grid, random weights stored as int16, a no-data
mask and residual outliers in every chunk) is walked chunk by chunk through
`ds.iter_chunk_readers(ds.manifest.chunks)`, reconstructing one frame of each chunk, twice:
with payload prefetch and preparation on (generous budgets) and with both off (a plain
loop). It prints both walk times, the time of reading and preparing every chunk on its own
(`Container.read_chunk` plus `prepare_chunk`), and the share of that work the prefetch hides,
(plain - prefetched) / read_prepare; the goal is at least 80 %. Every walk opens a fresh
dataset, so nothing is cached between walks.

The hit line times `ds._chunk_reader(entry)` on a cached chunk against a Python dictionary
look-up plus `OrderedDict.move_to_end` under the same key; the goal is within 5x.

    PYTHONPATH=build/python /usr/bin/python3 bench/dataset_cache.py [--quick] [--repeats R]
"""

import argparse
import collections
import contextlib
import io
import os
import sys
import tempfile
import time
import timeit
from pathlib import Path

p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
p.add_argument("--quick", action="store_true", help="small chunks and field (a smoke run)")
p.add_argument("--repeats", type=int, default=3, help="best of R walks of each kind")
p.add_argument("--threads", type=int, default=0, help="cores to use (default: all available)")
ARGS = p.parse_args()
if ARGS.threads:
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: ARGS.threads])

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "dataset"))

import containers  # noqa: E402
import zemakit  # noqa: E402
from zemakit.format.container import Container  # noqa: E402
from zemakit.reader.preparation import prepare_chunk  # noqa: E402

GRID = (1, 8, 8)
if ARGS.quick:
    CHUNK, BANDS = (4, 16, 16), 2
    FIELD = dict(xy_hash_size=10, t_hash_size=10, decoder_hidden=16)
else:
    CHUNK, BANDS = (12, 128, 128), 6
    FIELD = dict(xy_hash_size=16, xy_n_levels=8, xy_features_per_level=2, t_hash_size=16,
                 t_n_levels=6, t_features_per_level=2, decoder_hidden=64, n_hidden_layers=2)
# Generous: every chunk fits the payload budget and its preparation fits the other.
PREFETCH_BYTES = 1 << 30
PREPARE_BYTES = 1 << 30


def walk(path, prefetch):
    """Seconds to walk every chunk of a freshly opened dataset, one frame per reader."""
    with contextlib.redirect_stdout(io.StringIO()):  # the readers' load lines
        return _walk(path, prefetch)


def _walk(path, prefetch):
    budgets = dict(prefetch_bytes=PREFETCH_BYTES, prepare_bytes=PREPARE_BYTES) if prefetch \
        else dict(prefetch_bytes=0, prepare_bytes=0)
    # The cache is unbounded: resetting an evicted reader runs a garbage collection, which
    # would swamp the walk.
    with zemakit.open(str(path), mode="native_cpu", **budgets) as ds:
        t0 = time.perf_counter()
        with ds.iter_chunk_readers(ds.manifest.chunks) as pairs:
            for entry, reader in pairs:
                h = entry.bounds["y"][1] - entry.bounds["y"][0]
                w = entry.bounds["x"][1] - entry.bounds["x"][0]
                reader.reconstruct_window(t_idx=0, row_off=0, col_off=0, height=h, width=w)
        return time.perf_counter() - t0, dict(ds.prefetch_stats)


def read_prepare(path):
    """Seconds to read and prepare every chunk, with nothing else going on."""
    with Container.open(str(path)) as box:
        t0 = time.perf_counter()
        for entry in box.manifest.chunks:
            prepare_chunk(box.read_chunk(entry.file), PREPARE_BYTES)
        return time.perf_counter() - t0


def hit_line(path):
    with zemakit.open(str(path), mode="native_cpu") as ds:
        entry = ds.manifest.chunks[0]
        with contextlib.redirect_stdout(io.StringIO()):
            ds._chunk_reader(entry)
        reference = collections.OrderedDict((tuple(e.id), object()) for e in ds.manifest.chunks)

        def python_hit():
            key = tuple(entry.id)
            reference[key]
            reference.move_to_end(key)

        n = 20_000
        hit = min(timeit.repeat(lambda: ds._chunk_reader(entry), number=n, repeat=5)) / n
        ref = min(timeit.repeat(python_hit, number=n, repeat=5)) / n
    print(f"{'cache hit':42s} {'dict us':>10s} {'dataset us':>10s} {'dataset/dict':>14s}")
    print(f"{'_chunk_reader on a cached chunk':42s} {ref * 1e6:10.3f} {hit * 1e6:10.3f} "
          f"{hit / ref:14.2f}")


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "bench.zema"
        containers.write_grid(path, grid=GRID, chunk=CHUNK, n_bands=BANDS, field=FIELD,
                              mask=True, residuals=True, bits=16, seed=1)
        with Container.open(str(path)) as box:
            n = len(box.manifest.chunks)
        print(f"{n} chunks of {CHUNK[0]} x {CHUNK[1]} x {CHUNK[2]} x {BANDS}, "
              f"{path.stat().st_size / 2**20:.1f} MB, {len(os.sched_getaffinity(0))} cores")
        walk(path, False)  # warm the file cache and the engine's pools
        plain = prefetched = rp = float("inf")
        stats = {}
        for _ in range(ARGS.repeats):
            plain = min(plain, walk(path, False)[0])
            seconds, stats = walk(path, True)
            prefetched = min(prefetched, seconds)
            rp = min(rp, read_prepare(path))
        print(f"{'walk':42s} {'seconds':>10s}")
        print(f"{'plain loop (prefetch and preparation off)':42s} {plain:10.3f}")
        print(f"{'prefetched and prepared':42s} {prefetched:10.3f}")
        print(f"{'read and prepare alone':42s} {rp:10.3f}")
        print(f"hidden share (plain - prefetched) / read_prepare: {(plain - prefetched) / rp:.1%}"
              f"  (goal >= 80 %)")
        print("last prefetched walk: " + ", ".join(f"{k}={v}" for k, v in stats.items()))
        hit_line(path)


if __name__ == "__main__":
    main()
