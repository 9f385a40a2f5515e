"""Mask and residual decoding against what a user would write with numpy.

- Mask frame unpack, 8192 x 8192: ZEMAReader._get_mask_v04 (flat layout: one unpack per call,
  no decompression) against numpy.unpackbits plus reshape on the same bytes, and a plain copy
  of the unpacked bytes (the floor).
- Residual frame scatter, 8192 x 8192 with 1 % outliers: the backend's get_frame with the
  sparse outliers cached and no dense cache (zero fill + scatter per call) against a numpy
  zero fill and fancy-index assignment.
- Pixel series over a 365-frame chunk: the first get_pixel_series (decodes every frame and
  builds the pixel index by merging the frames' sorted keys) and the later ones.
"""

import argparse
import struct
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "reader"))
import payload_writers as pw  # noqa: E402

from zemakit.reader.reader import ZEMAReader, _ChunkedResidualBackend  # noqa: E402


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def line(name, ours, ref, ref_name):
    print(f"{name:<34} {ours * 1e3:9.2f} ms   {ref_name} {ref * 1e3:9.2f} ms   "
          f"ratio {ref / ours:6.2f}x")


def bench_unpack(size, repeat):
    rng = np.random.default_rng(0)
    frame = rng.random((size, size)) < 0.3
    packed = np.packbits(frame.ravel())
    r = ZEMAReader("native_cpu")
    r._decode_mask(pw.zstd(pw.mask_header(0, 1, size, size) + packed.tobytes()))
    assert np.array_equal(r._get_mask_v04(0), frame)
    ours = best(lambda: r._get_mask_v04(0), repeat)
    ref = best(lambda: np.unpackbits(packed, count=size * size).reshape(size, size).view(bool),
               repeat)
    src = frame.view(np.uint8)
    dst = np.empty_like(src)
    copy = best(lambda: np.copyto(dst, src), repeat)
    line(f"mask unpack {size}x{size}", ours, ref, "numpy")
    print(f"{'':<34} memcpy {copy * 1e3:.2f} ms: unpack takes {ours / copy:.2f}x a copy")


def bench_scatter(size, repeat):
    rng = np.random.default_rng(1)
    n = size * size
    pos = np.sort(rng.choice(n, size=n // 100, replace=False))
    vals = rng.integers(-3000, 3000, size=pos.size).astype(np.int16)
    rec = pw.frame_record(pos, vals, scale=0.5, codec="zstd")
    offsets = np.asarray([0, len(rec)], dtype=np.uint64)
    b = _ChunkedResidualBackend(rec, offsets, 1, size, size, 1, vals_codec="zstd", cache_size=0)
    b.sparse_cache_limit = 1 << 31
    b._decode_frame_outliers(0)  # the sparse pair stays cached; each get_frame scatters
    fvals = vals.astype(np.float32) * np.float32(0.5)

    def numpy_scatter():
        f = np.zeros(n, np.float32)
        f[pos] = fvals
        return f

    assert np.array_equal(b.get_frame(0).reshape(-1), numpy_scatter())
    ours = best(lambda: b.get_frame(0), repeat)
    ref = best(numpy_scatter, repeat)
    line(f"residual scatter {size}x{size} 1%", ours, ref, "numpy")


def bench_series(frames, size, bands, repeat):
    rng = np.random.default_rng(2)
    shape = (frames, size, size, bands)
    n = size * size * bands
    records = []
    for _ in range(frames):
        pos = np.sort(rng.choice(n, size=n // 100, replace=False))
        records.append(pw.frame_record(pos, rng.integers(-99, 99, pos.size).astype(np.int16)))
    tail = pw.chunked_v1_tail(shape, records)
    k = frames + 1
    offsets = np.frombuffer(tail[21:21 + 8 * k], dtype="<u8")
    b = _ChunkedResidualBackend(tail[21 + 8 * k:], offsets, *shape)
    t0 = time.perf_counter()
    b.get_pixel_series(0, 0)
    first = time.perf_counter() - t0
    pts = rng.integers(0, size, size=(1000, 2))
    t0 = time.perf_counter()
    for r_, c_ in pts:
        b.get_pixel_series(r_, c_)
    later = (time.perf_counter() - t0) / len(pts)
    print(f"pixel series {frames} x {size}x{size}x{bands} 1% ({b._pix_spat.size} outliers): "
          f"first {first * 1e3:.1f} ms (builds the index), later {later * 1e6:.1f} us each")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=8192, help="frame side for unpack and scatter")
    ap.add_argument("--frames", type=int, default=365)
    ap.add_argument("--series-size", type=int, default=512)
    ap.add_argument("--bands", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=5)
    a = ap.parse_args()
    bench_unpack(a.size, a.repeat)
    bench_scatter(a.size, a.repeat)
    bench_series(a.frames, a.series_size, a.bands, a.repeat)


if __name__ == "__main__":
    main()
