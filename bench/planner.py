"""The planner: probe against the least any planner does in Python, and estimation's cost.

Writes folders of 10, 1,000 and 10,000 small dated GeoTIFFs (one written with GDAL, the rest
copies of its bytes), then times `probe(folder)` against a Python baseline that lists the
folder with os.scandir, stats every file and reads one header with rasterio. It also times
`estimate_params` (which builds the report) over 10,000 calls on a 365-frame series.
Goals: probe within 1.2x of the baseline; estimation with its report under 1 ms a call.

    PYTHONPATH=build/python /usr/bin/python3 bench/planner.py [--quick] [--repeat R]
"""

import argparse
import os
import shutil
import tempfile
import time
from pathlib import Path

import rasterio
from osgeo import gdal

from zemakit.encoder.inputscan import probe
from zemakit.encoder.paramplan import estimate_params


def write_folder(folder, n):
    folder.mkdir()
    first = folder / "frame_2020-01-01.tif"
    ds = gdal.GetDriverByName("GTiff").Create(str(first), 64, 64, 3, gdal.GDT_UInt16)
    ds.SetGeoTransform((500000.0, 30.0, 0.0, 4600000.0, 0.0, -30.0))
    ds.FlushCache()
    ds = None
    data = first.read_bytes()
    for i in range(1, n):
        day = 1 + i % 28
        (folder / f"frame_{2020 + i // 336}-{1 + (i // 28) % 12:02d}-{day:02d}_{i}.tif").write_bytes(data)


def baseline(folder):
    """Listing, one stat per file and one header read: what any planner must do."""
    entries = sorted((e for e in os.scandir(folder)
                      if e.is_file() and e.name.lower().endswith((".tif", ".tiff"))),
                     key=lambda e: e.name.lower())
    total = sum(e.stat().st_size for e in entries)
    with rasterio.open(entries[0].path) as src:
        header = (src.height, src.width, src.count, src.dtypes[0], src.crs, src.bounds,
                  src.nodata)
    return total, header


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10 and 100 files, 100 estimates")
    parser.add_argument("--repeat", type=int, default=5, help="best of R runs")
    args = parser.parse_args()
    sizes = [10, 100] if args.quick else [10, 1000, 10000]
    calls = 100 if args.quick else 10000

    tmp = Path(tempfile.mkdtemp(prefix="zema-bench-planner-"))
    try:
        print(f"{'files':>7} {'probe ms':>10} {'baseline ms':>12} {'ratio':>7}")
        for n in sizes:
            folder = tmp / f"f{n}"
            write_folder(folder, n)
            probe(folder), baseline(folder)  # warm the caches
            t_probe = best(lambda: probe(folder), args.repeat)
            t_base = best(lambda: baseline(folder), args.repeat)
            print(f"{n:>7} {t_probe * 1e3:>10.2f} {t_base * 1e3:>12.2f} "
                  f"{t_probe / t_base:>7.2f}  (goal <= 1.20)")

        series = probe(tmp / f"f{sizes[-1]}")
        series.T = 365
        series.input_files = series.input_files[:365]
        series.dates = series.dates[:365]
        series.H = series.W = 10000
        estimate_params(series)
        start = time.perf_counter()
        for _ in range(calls):
            estimate_params(series)
        per_call = (time.perf_counter() - start) / calls
        print(f"estimate_params with report: {per_call * 1e3:.3f} ms a call over {calls} calls "
              f"(goal < 1 ms, ratio to goal {per_call / 1e-3:.2f})")
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
