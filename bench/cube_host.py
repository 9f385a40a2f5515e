"""Cube host benchmark: what the pixel-series records cost beside the decode under them.

A one-chunk container of 365 frames, 64 x 64 pixels and 10 bands (random weights) is loaded
into a `CubeHost` ("native_cpu") and into a `ZEMAReader` of its own. 1,000 pixels are asked
two ways, call by call as a server would, the two taking turns: `CubeHost.pixel_series`;
and the reader's `reconstruct_pixel_series` followed by the same records built in Python
from the array's `.tolist()`, the decode and the records timed apart. A decode that follows
records runs slower than decodes back to back (colder caches, the engine's threads asleep),
so the host's records are its total less the Python side's decode, timed in the same turns.
It prints the host's time, its split into decoding and records, the Python side's, and the
ratio of the two records' times (goal: the host's at least 2x faster).

    PYTHONPATH=build/python /usr/bin/python3 bench/cube_host.py [--quick] [--repeats R]
"""

import argparse
import contextlib
import io
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
p.add_argument("--quick", action="store_true", help="fewer frames and calls (a smoke run)")
p.add_argument("--repeats", type=int, default=3, help="best of R runs of each")
p.add_argument("--threads", type=int, default=0, help="cores to use (default: all available)")
ARGS = p.parse_args()
if ARGS.threads:
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: ARGS.threads])

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "dataset"))

import containers  # noqa: E402
from zemakit.reader.reader import ZEMAReader  # noqa: E402
from zemakit.server.services.cube_host import CubeHost  # noqa: E402

FRAMES, SIDE, BANDS, CALLS = (40, 32, 10, 100) if ARGS.quick else (365, 64, 10, 1000)


def best(f):
    times = []
    for _ in range(ARGS.repeats):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def python_records(series, record):
    rows = series.tolist()
    return {"series": [{"t": tr["datetime"], "t_index": tr["index"], "values": rows[i]}
                       for i, tr in enumerate(record["timestamps"])],
            "bands": record["bands"]}


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "cube.zema"
        containers.write_grid(path, grid=(1, 1, 1), chunk=(FRAMES, SIDE, SIDE), n_bands=BANDS,
                              seed=1)
        host = CubeHost()
        with contextlib.redirect_stdout(io.StringIO()):
            file_id = host.load(str(path), "native_cpu")
            reader = ZEMAReader("native_cpu")
            reader.load(str(path))
        record = host.get_metadata(file_id)
        rng = np.random.default_rng(0)
        pixels = [(int(r), int(c)) for r, c in rng.integers(0, SIDE, (CALLS, 2))]

        def decode(r, c):
            return reader.reconstruct_pixel_series(row=r, col=c, apply_mask=True,
                                                   add_residuals=True)

        r0, c0 = pixels[0]
        assert host.pixel_series(file_id, r0, c0, apply_mask=False) == \
            python_records(decode(r0, c0), record)
        clock = time.perf_counter

        # The two sides take turns pixel by pixel, which goes first alternating, so both meet
        # the same load and the same state left by a previous call. Each result is dropped
        # before the next call, as a server sends it on.
        def run():
            hosting = decoding = building = 0.0
            for k, (r, c) in enumerate(pixels):
                for side in ((0, 1) if k % 2 == 0 else (1, 0)):
                    t0 = clock()
                    if side == 0:
                        host.pixel_series(file_id, r, c, apply_mask=False)
                        hosting += clock() - t0
                        continue
                    series = decode(r, c)
                    t1 = clock()
                    python_records(series, record)
                    del series
                    building += clock() - t1
                    decoding += t1 - t0
            return hosting, decoding, building

        def run_decode():
            for r, c in pixels:
                decode(r, c)

        runs = [run() for _ in range(ARGS.repeats)]
        t_host = min(h for h, _, _ in runs)
        t_decode = min(d for _, d, _ in runs)
        t_py_records = max(min(b for _, _, b in runs), 1e-9)
        t_python = t_decode + t_py_records
        t_records = max(t_host - t_decode, 1e-9)
        t_alone = best(run_decode)
        print(f"cores: {len(os.sched_getaffinity(0))}; {CALLS} pixels of {FRAMES} frames x "
              f"{BANDS} bands")
        print(f"host pixel_series     {t_host * 1e3:9.1f} ms = decode {t_decode * 1e3:.1f} ms "
              f"+ records {t_records * 1e3:.1f} ms")
        print(f"python pixel series   {t_python * 1e3:9.1f} ms = decode {t_decode * 1e3:.1f} ms "
              f"+ records {t_py_records * 1e3:.1f} ms")
        print(f"(decodes back to back: {t_alone * 1e3:.1f} ms)")
        print(f"records: host x{t_py_records / t_records:5.2f} faster than python (goal x2)")
        host.unload_all()


if __name__ == "__main__":
    main()
