"""Real multi-chunk containers for the dataset tests and benchmark: a grid of chunks along
(time, y, x), each a chunk binary with its own weights and, on request, a no-data mask,
residual outliers, a quality record and a training segment. Plain functions, no fixtures."""

import dataclasses
import datetime as dt
import glob
import json
import os
import sys
from pathlib import Path
from typing import Dict, List, Tuple

import numpy as np

_READER_TESTS = str(Path(__file__).resolve().parents[1] / "reader")
if _READER_TESTS not in sys.path:
    sys.path.insert(0, _READER_TESTS)

import chunk_fixtures as cf  # noqa: E402
import payload_writers as pw  # noqa: E402

AXES = ("time", "y", "x")
EPOCH = dt.datetime(2021, 1, 1, tzinfo=dt.timezone.utc)

# How a chunk's residual section is described when it holds per-frame outlier records.
RESIDUAL_INFO = {"outlier_layout": "chunked_v1", "dtype": "int16", "outlier_vals_codec": "lzma",
                 "value_mode": "perframe_int16"}
RESIDUAL_SCALE = 0.5


def day_text(i):
    return (EPOCH + dt.timedelta(days=i)).strftime("%Y-%m-%dT%H:%M:%SZ")


def quality_record(n_valid, bands, source="sampled"):
    """A chunk's "quality_metrics" record; `bands` holds (rmse, mae, max) per band."""
    rec = {"n_valid": n_valid, "unit": "physical",
           "bands": [{"rmse": r, "mae": a, "max": m} for r, a, m in bands]}
    if source is not None:
        rec["source"] = source
    return rec


@dataclasses.dataclass
class Grid:
    """What a builder wrote, for the tests to check reads against."""

    path: Path
    shape: Tuple[int, int, int, int]          # (T, H, W, C) of the whole cube
    config: dict                              # every chunk's field configuration
    entries: List[object]                     # manifest entries, in manifest order
    stored: Dict[tuple, Dict[str, Tuple[int, int]]]  # chunk key -> stored extent per axis
    weights: Dict[tuple, np.ndarray]          # chunk key -> the float32 weights it stands for
    masks: Dict[tuple, np.ndarray]            # chunk key -> (t, h, w) no-data over its extent
    residuals: Dict[tuple, np.ndarray]        # chunk key -> dense corrections over its extent

    def entry(self, key):
        return next(e for e in self.entries if tuple(e.id) == tuple(key))


def _extent(index, size, n, halo, total):
    lo, hi = index * size, min((index + 1) * size, total)
    return (lo, hi), (max(0, lo - halo), min(total, hi + halo))


def _weights_payload(config, weights, bits):
    """(compressed payload, quantisation record, float32 weights it decodes to)."""
    from zemakit.encoder.compression import fast_compress

    if bits is None:
        half = weights.astype(np.float16)
        return fast_compress(half.tobytes()), {"mode": "float16"}, half.astype(np.float32)
    arrays, names = cf.components(config, weights)
    raw, info = cf.quantise(arrays, names, bits)
    return fast_compress(raw), info, cf.decoded(raw, info)


def write_grid(path, *, grid=(1, 1, 2), chunk=(3, 4, 5), n_bands=2, overlap=0, t_overlap=0,
               train_steps=0, bits=16, mask=False, residuals=False, quality=None,
               train_ranges=None, segments=None, damaged=(), skip=(), sidecars=None,
               transform=(10.0, 0.0, 100.0, 0.0, -10.0, 900.0), crs=None, times=True,
               global_span="frames", sensors=None, sensor_ids=None, bands=None,
               missing_fill=None, field=None, seed=0):
    """Writes a container of grid[0] x grid[1] x grid[2] chunks of `chunk` = (t, h, w) core
    each and returns its Grid.

    train_steps: 0 gives random weights, more fits each chunk for that many steps.
    bits: 16 or 8 for per-tensor integers, None for float16.
    mask / residuals: per-chunk no-data frames (about a fifth of the pixels) / outliers.
    quality, train_ranges, segments: callables of the chunk key giving its "quality_metrics"
        record, its train_data_range and its training segment (start, end) texts, or None;
        temporal chunks get the span of their stored frames as segment by default.
    damaged: chunk keys stored as bytes that are no chunk binary; skip: keys left out.
    times: True for observation times one day apart from 2021-01-01, a list of T texts, or
        False for no time record.
    global_span: "frames" (first and last time), None (unset) or a (start, end) pair.
    sensors: SensorInfo list; sensor_ids: one id per frame.
    bands: BandInfo list (default b0, b1, ...).
    field: field configuration keys that replace the small default ones.
    """
    from zemakit import _native
    from zemakit.format.affine import Affine
    from zemakit.format.chunk_io import (ChunkMeta, QuantizationInfo, ResidualInfo,
                                         TrainTimeRange, encode_chunk_filename,
                                         write_chunk_bytes)
    from zemakit.format.container import write_container
    from zemakit.format.manifest import AxisChunking, ChunkEntry, Manifest
    from zemakit.format.meta import BandInfo, Meta, TimeInfo

    rng = np.random.default_rng(seed)
    sizes = [g * c for g, c in zip(grid, chunk)]
    T, H, W = sizes
    C = n_bands
    config = dict(cf.field_config(C), **(field or {}))
    n_weights = _native.EngineDecoder(json.dumps(dict(config, norm_mode=3))).weight_count
    if times is True:
        texts = [day_text(i) for i in range(T)]
    else:
        texts = list(times or [])
    halos = (t_overlap, overlap, overlap)

    out = Grid(Path(path), (T, H, W, C), config, [], {}, {}, {}, {})
    files = []
    for it in range(grid[0]):
        for iy in range(grid[1]):
            for ix in range(grid[2]):
                key = (it, iy, ix)
                if key in skip:
                    continue
                cores, stored = {}, {}
                for axis, i, size, n, halo, total in zip(AXES, key, chunk, grid, halos, sizes):
                    cores[axis], stored[axis] = _extent(i, size, n, halo, total)
                t_n, h_n, w_n = (stored[a][1] - stored[a][0] for a in AXES)

                if train_steps:
                    weights = cf.train_field(config, t_n, h_n, w_n, steps=train_steps,
                                             seed=seed + len(files))
                else:
                    weights = rng.uniform(-0.5, 0.5, n_weights).astype(np.float32)
                payload, qinfo, decoded = _weights_payload(config, weights, bits)

                mask_bytes = b""
                if mask:
                    frames = rng.random((t_n, h_n, w_n)) < 0.2
                    mask_bytes = pw.mask_v05(frames)
                    out.masks[key] = frames
                resid_bytes, resid_info = b"", None
                if residuals:
                    records, dense = pw.outliers_of(np.zeros((t_n, h_n, w_n, C), np.float32),
                                                    rng, fraction=0.1, scale=RESIDUAL_SCALE)
                    frames_out = [pw.frame_record(p, v, scale=RESIDUAL_SCALE) for p, v in records]
                    resid_bytes = pw.residual_payload(
                        tail=pw.chunked_v1_tail((t_n, h_n, w_n, C), frames_out))
                    count = sum(len(p) for p, _ in records)
                    resid_info = ResidualInfo(**RESIDUAL_INFO, outlier_count=count)
                    out.residuals[key] = dense

                extras = {"norm_mode": 3}
                record = quality(key) if quality else None
                if record is not None:
                    extras["quality_metrics"] = record
                seg = segments(key) if segments else None
                if seg is None and grid[0] > 1 and texts:
                    seg = (texts[stored["time"][0]], texts[stored["time"][1] - 1])
                meta = ChunkMeta(
                    model_config=dict(config), quantization_info=QuantizationInfo(**qinfo),
                    train_data_range=train_ranges(key) if train_ranges else None,
                    train_time_range=(TrainTimeRange(start=seg[0], end=seg[1], n_frames=t_n)
                                      if seg else None),
                    has_residuals=bool(residuals), residual_info=resid_info, extras=extras)
                blob = write_chunk_bytes(meta, payload, mask_bytes, resid_bytes)
                if key in damaged:
                    blob = b"damaged chunk " + bytes(16)
                name = encode_chunk_filename(list(key), list(AXES))
                out.entries.append(ChunkEntry(id=list(key), bounds=dict(cores), file=name,
                                              size_bytes=len(blob)))
                out.stored[key] = stored
                out.weights[key] = decoded
                files.append((name, blob))

    time_info = None
    if times:
        span = (texts[0], texts[-1]) if global_span == "frames" else global_span
        time_info = TimeInfo(values=texts, global_start=span[0] if span else None,
                             global_end=span[1] if span else None, sensor_id=sensor_ids)
    outer = Meta([T, H, W, C], ["time", "y", "x", "band"], "float32",
                 bands=bands if bands is not None else [BandInfo(name=f"b{k}") for k in range(C)],
                 crs=crs, transform=Affine(*transform) if transform else None,
                 missing_fill=missing_fill, time=time_info, sensors=sensors)
    chunk_grid = {axis: AxisChunking(n=n, size=size) for axis, n, size in zip(AXES, grid, chunk)}
    manifest = Manifest(chunk_grid=chunk_grid, chunks=out.entries, overlap=overlap,
                        t_overlap=t_overlap)
    write_container(path, outer, manifest, files,
                    sidecars={k: bytes(v) for k, v in (sidecars or {}).items()})
    return out


def reader_of(grid, key, mode="native_cpu"):
    """A ZEMAReader loaded with one chunk of `grid` the way a dataset builds it."""
    from zemakit.format.chunk_io import read_chunk_bytes
    from zemakit.format.container import Container
    from zemakit.reader.reader import ZEMAReader, _build_legacy_dataset_meta

    with Container.open(str(grid.path)) as box:
        blob = box.read_chunk(grid.entry(key).file)
        sections = read_chunk_bytes(blob)
        meta = _build_legacy_dataset_meta(
            outer_meta=box.meta, chunk_meta=sections.chunk_meta, chunk_entry=grid.entry(key),
            overlap=int(box.manifest.overlap or 0), t_overlap=int(box.manifest.t_overlap or 0))
    reader = ZEMAReader(mode=mode)
    reader.load_chunk_bytes(blob, meta, _prefetched_sections=sections)
    return reader


def expected_frame(grid, key, t_local):
    """What a chunk's reader must answer for one of its stored frames: the field at the
    frame's normalised time, residuals added, NaN where the mask is set."""
    ext = grid.stored[key]
    t_n, h_n, w_n = (ext[a][1] - ext[a][0] for a in AXES)
    want = cf.reference_frame(grid.config, grid.weights[key], h_n, w_n,
                              cf.frame_times(t_n)[t_local])
    if key in grid.residuals:
        want = want + grid.residuals[key][t_local]
    if key in grid.masks:
        want = np.where(grid.masks[key][t_local][..., None], np.nan, want)
    return want


def payload_threads():
    """Names of this process's threads that are payload workers."""
    names = []
    for comm in glob.glob("/proc/self/task/*/comm"):
        try:
            with open(comm) as f:
                names.append(f.read().strip())
        except (FileNotFoundError, ProcessLookupError):  # the thread ended while we looked
            pass
    return [n for n in names if n.startswith("zema-payload")]


def wait_until_no_payload_threads():
    """Returns once no payload worker is left. A joined thread stays listed for a moment
    while the kernel finishes its exit, so this waits for the condition instead of looking
    once; a worker that is never joined hangs here until the test's timeout."""
    while payload_threads():
        os.sched_yield()
    return True

