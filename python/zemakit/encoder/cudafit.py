"""The tiny-cuda-nn back end of the compressor (train mode "tcnn_cuda").

``ZEMACompressor`` here holds its training state as torch tensors: it loads and prepares a
cube (normalised values, a validity mask, the time table and a coordinate cache, optionally
re-tiled into pixel blocks), trains through the functions of ``cudafit_training``, scans the
trained field for residual corrections and error figures, and packages a chunk. The payload
bytes (quantise-and-pack, bit packing, framing) are written by the C++ codecs through
``zemakit.encoder.payloads``; this module holds the torch code and the glue.

The module loads without tiny-cuda-nn and without a CUDA device; the constructor refuses the
back end when either is missing. One compressor is used by one thread at a time.

This is Python because its state and its work are torch tensors and torch modules.
"""

import os

# Intel's OpenMP aborts when two copies of it load (torch brings one); allow that unless the
# user has decided otherwise.
os.environ.setdefault("KMP_DUPLICATE_LIB_OK", "TRUE")

import atexit  # noqa: E402
import contextlib  # noqa: E402
import gc  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import tempfile  # noqa: E402
from pathlib import Path as _Path  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402
from tqdm import tqdm  # noqa: E402

from zemakit.encoder import cudafit_training as _training  # noqa: E402
from zemakit.encoder.compression import fast_compress  # noqa: E402,F401
from zemakit.encoder.loaders import ZEMADatasetLoader  # noqa: E402
from zemakit.models.ZEMANetwork import ZEMANetwork  # noqa: E402,F401

__all__ = ["ZEMACompressor"]

_GB = 1073741824
_MB = 1048576
_STATS_CHUNK = 33554432  # rows per slice of the band statistics
_COUNT_SLICE = 100000000  # mask entries per slice of the valid-block count
_DOWNCAST_GB = 8.0  # float32 training values above this are halved before a block reshape
_HEADROOM_GB = 4.0
_DATE_ONLY = re.compile(r"\d{4}-\d{2}-\d{2}")


def _has_tinycudann():
    """Whether tiny-cuda-nn's torch bindings import as ``tinycudann``."""
    try:
        import tinycudann  # noqa: F401
    except Exception:
        return False
    return True


def _resolve_train_mode(train_mode="tcnn_cuda"):
    """The train mode of this back end, "tcnn_cuda", after checking the environment.

    Raises
    ------
    ValueError
        Any mode other than "tcnn" or "tcnn_cuda" (in any case).
    ImportError
        ``tinycudann`` cannot be imported.
    RuntimeError
        PyTorch sees no CUDA device.
    """
    mode = (str(train_mode) if train_mode else "tcnn_cuda").lower()
    if mode == "tcnn":
        mode = "tcnn_cuda"
    if mode != "tcnn_cuda":
        raise ValueError("tcnn compressor only supports train_mode='tcnn_cuda'")
    if not _has_tinycudann():
        raise ImportError(
            "train_mode='tcnn_cuda' requires tiny-cuda-nn's torch bindings importable as "
            "'tinycudann'. Build/install tiny-cuda-nn for your CUDA/PyTorch environment first."
        )
    if not torch.cuda.is_available():
        raise RuntimeError("train_mode='" + mode + "' requires torch.cuda.is_available().")
    return mode


def _available_memory_gb():
    """Available host memory in GB; 64.0 when psutil is missing or fails."""
    try:
        import psutil

        return psutil.virtual_memory().available / _GB
    except Exception:
        return 64.0


def _isoize(value):
    """ISO-8601 text of a time, with a zone: "2020-01-05 10:00" -> "2020-01-05T10:00Z"; a date
    alone becomes midnight UTC, which ``datetime.fromisoformat`` reads back."""
    text = str(value)
    if "T" not in text and " " in text:
        text = text.replace(" ", "T", 1)
    if _DATE_ONLY.fullmatch(text):
        return text + "T00:00:00Z"
    if not (text.endswith("Z") or "+" in text[10:] or "-" in text[11:]):
        text += "Z"
    return text


def _pairs(data_range, n):
    """(mins, maxs) per band from one [min, max] pair or a list of pairs, as floats; one pair
    is repeated for ``n`` bands."""
    if data_range and isinstance(data_range[0], (list, tuple)):
        mins = [float(p[0]) for p in data_range]
        maxs = [float(p[1]) for p in data_range]
    else:
        mins, maxs = [float(data_range[0])], [float(data_range[1])]
    if len(mins) == 1 and n > 1:
        mins, maxs = mins * n, maxs * n
    return mins, maxs


def _per_band(value, n):
    """A threshold as one float per band: a sequence or array elementwise (one element is
    repeated), anything else as one number."""
    if isinstance(value, (list, tuple, np.ndarray)):
        out = [float(v) for v in np.asarray(value, dtype=np.float64).reshape(-1)]
        return out * n if len(out) == 1 and n > 1 else out
    return [float(value)] * n


def _block_of(config):
    bs = (config or {}).get("block_size", [1, 1]) if config else [1, 1]
    return int(bs[0]), int(bs[1])


class _BlockSlots:
    """Where the columns of a block grid position land in the unblocked (T0, H0, W0, C) cube:
    column k * C + b is band b of block pixel k = dy * bw + dx."""

    def __init__(self, block, grid_hw, original_shape, n_bands, device, pixel_mask=None):
        self.bh, self.bw = block
        self.factor = self.bh * self.bw
        self.Hb, self.Wb = grid_hw
        self.C = n_bands
        if self.factor == 1:
            return
        _, self.H0, self.W0 = (int(v) for v in original_shape[:3])
        k = torch.arange(self.factor, device=device)
        self.dy = torch.div(k, self.bw, rounding_mode="floor")
        self.dx = k % self.bw
        self.pixel_mask = None if pixel_mask is None else pixel_mask.reshape(-1).to(device)

    def pixels(self, g):
        """(frame, row, column) per block pixel, (rows, factor) each, and whether it lies
        inside the cube (pad pixels do not)."""
        spatial = self.Hb * self.Wb
        t = torch.div(g, spatial, rounding_mode="floor")
        s = g - t * spatial
        i = torch.div(s, self.Wb, rounding_mode="floor")
        y = (i * self.bh).unsqueeze(1) + self.dy
        x = ((s - i * self.Wb) * self.bw).unsqueeze(1) + self.dx
        return t, y, x, (y < self.H0) & (x < self.W0)

    def inside_columns(self, g):
        """(rows, factor * C): the columns that hold a pixel of the cube with data."""
        t, y, x, inside = self.pixels(g)
        if self.pixel_mask is not None:
            index = ((t.unsqueeze(1) * self.H0 + y) * self.W0 + x).clamp_(
                max=self.pixel_mask.numel() - 1)
            inside &= self.pixel_mask[index]
        return inside.repeat_interleave(self.C, dim=1)

    def value_index(self, g, cols):
        """Value indices ((t * H0 + y) * W0 + x) * C + b of columns ``cols`` of rows ``g``."""
        if self.factor == 1:
            return g * self.C + cols
        t, y, x, _ = self.pixels(g)
        k = torch.div(cols, self.C, rounding_mode="floor")
        y = y.gather(1, k.unsqueeze(1)).squeeze(1)
        x = x.gather(1, k.unsqueeze(1)).squeeze(1)
        return ((t * self.H0 + y) * self.W0 + x) * self.C + cols % self.C


class ZEMACompressor:
    """Main compressor for geospatial time-series data.

    The tiny-cuda-nn back end: a ``ZEMANetwork`` trained with PyTorch on a CUDA device. The
    usual road is construction, one loader, ``prepare_training_data_optimized``,
    ``build_zema_model``, ``fit``, then ``save_zema`` or ``save_chunk_blob``. The instance
    owns its arrays, tensors, loader and model; one thread at a time.

    Parameters
    ----------
    train_dtype : str
        "float32", or "auto" / any other text for float16 mixed precision.
    global_start_date, global_end_date
        Bounds of the dataset's time axis, passed on to the sources.
    train_mode : str
        "tcnn_cuda" (or "tcnn", in any case).

    Raises
    ------
    ValueError, ImportError, RuntimeError
        From ``_resolve_train_mode``, before any attribute is set.
    """

    def __init__(self, train_dtype="auto", global_start_date=None, global_end_date=None,
                 train_mode="tcnn_cuda"):
        train_mode = _resolve_train_mode(train_mode)
        self.train_mode = train_mode
        self.train_backend, self.device = train_mode.split("_", 1)
        self.meta_info = {}
        self.model = None
        self.global_start_date = global_start_date
        self.global_end_date = global_end_date
        self.time_lut = None
        self.xyz_cache = None
        if isinstance(train_dtype, str) and train_dtype == "auto":
            train_dtype = "float16"
        self.train_dtype_str = train_dtype
        if isinstance(train_dtype, str) and train_dtype == "float32":
            print("Using Float32 (High Precision) Mode.")
            self.use_amp = False
            self.dtype_np = np.float32
            self.dtype_torch = torch.float32
            self.bytes_per_pixel = 4
        else:
            print("Using Float16 (Mixed Precision) Mode.")
            self.use_amp = True
            self.dtype_np = np.float16
            self.dtype_torch = torch.float16
            self.bytes_per_pixel = 2
        print("Training mode: " + train_mode)
        self.cpu_values = None
        self.cpu_mask = None
        self.streaming_source = None
        self.loader = ZEMADatasetLoader(dtype=self.dtype_np)

    # ---- loading -----------------------------------------------------------------------

    def load_dataset_folder(self, folder_path, mode="standard", tile_name=None, expected_bands=1,
                            scale_factor=0.1, valid_range=None, p99_removal=False,
                            year_range=None):
        """Load a folder of rasters into memory through ``loader``.

        Returns
        -------
        (volume, nodata_mask_vol)
            Values (T, H, W, C) and the (T, H, W) no-data flags.

        Raises
        ------
        ValueError
            Mode "higlass_lai_fpar" without ``tile_name``.
        """
        dates = dict(global_start_date=self.global_start_date,
                     global_end_date=self.global_end_date)
        if mode == "higlass":
            print(">>> Using HiGLASS Loader Mode <<<")
            result = self.loader.load_folder_HiGLASS(
                folder_path=folder_path, scale_factor=scale_factor, valid_range=valid_range,
                p99_removal=p99_removal, **dates)
        elif mode == "higlass_lai_fpar":
            if tile_name is None:
                raise ValueError("Mode 'higlass_lai_fpar' requires 'tile_name' to be specified.")
            print(f">>> Using HiGLASS Pair Loader (LAI + FPAR) for Tile {tile_name} <<<")
            result = self.loader.load_folder_HiGLASS_LAI_FPAR(
                folder_path=folder_path, tile_name=tile_name, scale_factor=scale_factor,
                valid_range=valid_range, p99_removal=p99_removal, **dates,
                year_range=year_range)
        else:
            result = self.loader.load_folder(
                folder_path=folder_path, expected_bands=expected_bands,
                scale_factor=scale_factor, valid_range=valid_range, p99_removal=p99_removal,
                **dates)
        volume, nodata, info = result
        self.volume = volume
        self.nodata_mask_vol = nodata
        self.meta_info.update(info)
        if "trans_matrix" in self.meta_info:
            self.trans_matrix = self.meta_info["trans_matrix"]
        self.meta_info["scale_factor"] = scale_factor
        return self.volume, self.nodata_mask_vol

    def _zarr_source(self, zarr_path, variable, scale_factor, valid_range):
        from zemakit.encoder.streamsrc import ZarrStreamingSource

        return ZarrStreamingSource(
            zarr_path=zarr_path, variable=variable, global_start_date=self.global_start_date,
            global_end_date=self.global_end_date, scale_factor=scale_factor,
            valid_range=valid_range, dtype_np=self.dtype_np)

    def load_dataset_zarr(self, zarr_path, variable=None, scale_factor=None, valid_range=None):
        """Read every frame of a Zarr variable into memory as ready training values.

        Values come back clipped to ``valid_range`` and normalised to [0, 1] by it, one row
        per pixel and frame; every row trains.

        Raises
        ------
        ValueError
            ``valid_range`` is None (before the store is opened).
        """
        print(f">>> Using Zarr In-Memory Loader (variable={variable!r}) <<<")
        if valid_range is None:
            raise ValueError("load_dataset_zarr requires input_valid_range (used as both "
                             "physical-unit clip and normalisation endpoints).")
        src = self._zarr_source(zarr_path, variable, scale_factor, valid_range)
        T, H, W, C = src.n_timesteps, src.height, src.width, src.n_bands
        size = T * H * W * C * np.dtype(self.dtype_np).itemsize / 1e9
        print(f"  Loading full volume into RAM: ({T}, {H}, {W}, {C}) "
              f"{np.dtype(self.dtype_np).name} ~{size:.1f} GB, normalised to [0, 1] by "
              "valid_range")
        frames = src.read_timesteps(np.arange(T, dtype=np.int64))
        self.cpu_values = torch.from_numpy(np.ascontiguousarray(frames.reshape(T * H * W, C)))
        self.cpu_mask = torch.ones(self.cpu_values.shape[0], dtype=torch.bool)
        vmin, vmax = float(valid_range[0]), float(valid_range[1])
        self.channel_ranges = [[vmin, vmax] for _ in range(C)]
        self.meta_info.update(src.build_meta_info())
        if "trans_matrix" in self.meta_info:
            self.trans_matrix = self.meta_info["trans_matrix"]
        self.meta_info["scale_factor"] = src.scale_factor
        self.meta_info["data_range"] = self.channel_ranges
        self.meta_info["use_log"] = False
        self.volume = None
        self.nodata_mask_vol = None

    def load_dataset_zarr_streaming(self, zarr_path, variable=None, scale_factor=None,
                                    valid_range=None):
        """Open a Zarr variable as an out-of-core source; training reads its frames on demand
        and nothing is read here."""
        print(f">>> Using Zarr Streaming Mode (variable={variable!r}) <<<")
        self.streaming_source = self._zarr_source(zarr_path, variable, scale_factor, valid_range)
        src = self.streaming_source
        self.meta_info.update(src.build_meta_info())
        if "trans_matrix" in self.meta_info:
            self.trans_matrix = self.meta_info["trans_matrix"]
        self.meta_info["scale_factor"] = src.scale_factor
        print(f"  Streaming source: {src.n_timesteps} timesteps, {src.height} x {src.width} "
              f"grid, {src.n_bands} channel(s)")
        self.volume = None
        self.nodata_mask_vol = None

    # ---- training data -----------------------------------------------------------------

    def prepare_training_data_optimized(self, use_log=False, norm_mode=3,
                                        force_zero_training=False, block_size=(1, 1)):
        """Turn the loaded dataset into training state: normalised values and mask (CPU
        tensors), per-band ranges, the time table and the coordinate cache of ``norm_mode``
        (3 pixel centres, 2 planar, 1 and 0 unit sphere); blocks other than (1, 1) re-tile
        the values into pixel blocks.

        Raises
        ------
        NotImplementedError
            Blocks or ``use_log`` with a streaming source; ``use_log`` with an in-memory Zarr
            volume.
        ValueError
            A streaming source without a valid range; a ``norm_mode`` other than 0 to 3.
        """
        self.meta_info["norm_mode"] = norm_mode
        if not any(norm_mode == m for m in (3, 2, 0, 1)):
            raise ValueError(f"norm_mode must be 0, 1, 2 or 3, got {norm_mode!r}.")
        block = (int(block_size[0]), int(block_size[1]))
        blocked = block != (1, 1)
        if blocked and self.streaming_source is not None:
            raise NotImplementedError(
                "block prediction (block_size != (1,1)) is not yet supported in streaming mode.")
        if self.streaming_source is not None:
            self._prepare_streaming(use_log)
        elif self.cpu_values is not None and self.volume is None:
            if use_log:
                raise NotImplementedError("use_log is not yet supported in zarr in-memory mode.")
            print("[Optimized] Step 1+2 skipped (pre-normalised zarr volume).")
            for i, (lo, hi) in enumerate(self.channel_ranges):
                print(f"    Band {i}: Range [{lo:.4f}, {hi:.4f}] (from input_valid_range)")
        else:
            self._prepare_volume(use_log, force_zero_training)

        if blocked and self.cpu_values is not None:
            self._apply_block_reshape(block)
        self.meta_info["block_size"] = list(block)
        if "original_shape" not in self.meta_info:
            m = self.meta_info
            self.meta_info["original_shape"] = [len(m.get("timestamps", [])), m.get("height", 0),
                                                m.get("width", 0), m.get("n_bands", 1)]
        self.time_lut = torch.tensor(self.meta_info["t_norms"], dtype=torch.float32,
                                     device=self.device)
        print(f"[Optimized] Step 3: Pre-computing Spatial Coordinates Cache (Mode={norm_mode})...")
        H, W = int(self.meta_info["height"]), int(self.meta_info["width"])
        self.xyz_cache = self._coordinate_cache(norm_mode, H, W)
        gc.collect()
        print(f" -> Spatial Cache Created: Shape {self.xyz_cache.shape}")
        print("Ready for Training.")

    def _prepare_streaming(self, use_log):
        if use_log:
            raise NotImplementedError("use_log is not yet supported in streaming mode.")
        self.cpu_values = None
        self.cpu_mask = None
        self.meta_info["use_log"] = False
        valid_range = self.streaming_source.valid_range
        if valid_range is None:
            raise ValueError(
                "Streaming mode requires input_valid_range to be specified in the config (it "
                "serves as the normalisation range when the full volume is not available).")
        vmin, vmax = valid_range
        self.channel_ranges = [[float(vmin), float(vmax)]
                               for _ in range(self.streaming_source.n_bands)]
        self.meta_info["data_range"] = self.channel_ranges
        for i, (lo, hi) in enumerate(self.channel_ranges):
            print(f"    Band {i}: Range [{lo:.4f}, {hi:.4f}] (from input_valid_range)")

    def _prepare_volume(self, use_log, force_zero_training):
        print(f"[Optimized] Step 1: Converting to Tensor (Force Zero Training: "
              f"{bool(force_zero_training)})...")
        volume = self.volume
        if not volume.flags["C_CONTIGUOUS"]:
            volume = self.volume = np.ascontiguousarray(volume)
        T, H, W, C = volume.shape
        N = T * H * W
        self.cpu_values = torch.from_numpy(volume.reshape(N, C))
        nodata = np.asarray(self.nodata_mask_vol).reshape(N)
        if nodata.dtype != np.bool_:
            nodata = nodata != 0
        nodata = torch.from_numpy(nodata)
        self.cpu_values[nodata] = 0
        if force_zero_training:
            print(" -> [Option] Enabled: NoData pixels are treated as 0.0 and INCLUDED in "
                  "training.")
            self.cpu_mask = torch.ones(N, dtype=torch.bool)
        else:
            print(" -> [Option] Disabled: NoData pixels are MASKED OUT (ignored during "
                  "training).")
            self.cpu_mask = nodata
            self.cpu_mask.logical_not_()
        del self.volume, self.nodata_mask_vol, volume, nodata
        gc.collect()
        print(" -> Numpy volume released.")

        print("[Optimized] Step 2: Normalization (Channel-wise & Chunked)...")
        if use_log:
            # In place through numpy: torch has no float16 log1p on the CPU.
            host = self.cpu_values.numpy()
            np.log1p(host, out=host)
        self.meta_info["use_log"] = bool(use_log)
        N, C = self.cpu_values.shape
        self.channel_ranges = []
        print(f" -> Computing Min/Max per channel (C={C}, ChunkSize={_STATS_CHUNK})...")
        for c in range(C):
            c_min, c_max, found = float("inf"), float("-inf"), False
            for start in range(0, N, _STATS_CHUNK):
                end = min(start + _STATS_CHUNK, N)
                m = self.cpu_mask[start:end]
                if not bool(m.any()):
                    continue
                vals = self.cpu_values[start:end, c][m]
                vals = vals[torch.isfinite(vals)]
                if vals.numel():
                    lo, hi = float(vals.min()), float(vals.max())
                    c_min, c_max = min(c_min, lo), max(c_max, hi)
                    found = True
            if not found:
                c_min, c_max = 0.0, 1.0
            print(f"    Band {c}: Range [{c_min:.4f}, {c_max:.4f}]")
            self.channel_ranges.append([c_min, c_max])
            column = self.cpu_values[:, c]
            column.sub_(c_min).div_((c_max - c_min) + 1e-6)
        self.meta_info["data_range"] = self.channel_ranges
        if not force_zero_training:
            self.cpu_values[~self.cpu_mask] = 0

    def _coordinate_cache(self, norm_mode, H, W):
        if norm_mode == 3:
            print(" -> [Mode] Pixel Coordinates Normalization (0-1)")
            x = ((torch.arange(W, dtype=torch.float32) + 0.5) / W).clamp_(0.0, 1.0)
            y = ((torch.arange(H, dtype=torch.float32) + 0.5) / H).clamp_(0.0, 1.0)
            self.meta_info["pixel_norm_params"] = {"H": H, "W": W}
            return _grid_rows(x, y)
        tm = self.trans_matrix
        x0, dx, y0, dy = float(tm[2]), float(tm[0]), float(tm[5]), float(tm[4])
        if norm_mode == 2:
            print(" -> [Mode] 2D Plane Normalization")
            xa, xb = x0 + 0.5 * dx, x0 + (W - 0.5) * dx
            ya, yb = y0 + 0.5 * dy, y0 + (H - 0.5) * dy
            lon_min, lon_max = min(xa, xb), max(xa, xb)
            lat_min, lat_max = min(ya, yb), max(ya, yb)
            lon_span = lon_max - lon_min + 1e-6
            lat_span = lat_max - lat_min + 1e-6
            self.meta_info["local_planar_params"] = {
                "lon_min": float(lon_min), "lon_span": float(lon_span),
                "lat_min": float(lat_min), "lat_span": float(lat_span)}
            x = torch.linspace((xa - lon_min) / lon_span, (xb - lon_min) / lon_span, W,
                               dtype=torch.float32).clamp_(0.0, 1.0)
            y = torch.linspace((ya - lat_min) / lat_span, (yb - lat_min) / lat_span, H,
                               dtype=torch.float32).clamp_(0.0, 1.0)
            return _grid_rows(x, y)
        print(" -> [Mode] 3D Spherical")
        lon = torch.deg2rad(x0 + (torch.arange(W, dtype=torch.float32) + 0.5) * dx)
        lat = torch.deg2rad(y0 + (torch.arange(H, dtype=torch.float32) + 0.5) * dy)
        cos_lat = torch.cos(lat).unsqueeze(1)
        xyz = torch.stack([
            (cos_lat * torch.cos(lon)).reshape(-1),
            (cos_lat * torch.sin(lon)).reshape(-1),
            torch.sin(lat).unsqueeze(1).expand(H, W).reshape(-1),
        ], dim=1)
        del lon, lat, cos_lat
        if norm_mode == 0:
            self.meta_info["local_xyz_params"] = None
            return xyz.add_(1.0).mul_(0.5)
        lo = xyz.amin(dim=0)
        span = xyz.amax(dim=0) - lo + 1e-6
        self.meta_info["local_xyz_params"] = {
            "x_min": float(lo[0]), "x_span": float(span[0]), "y_min": float(lo[1]),
            "y_span": float(span[1]), "z_min": float(lo[2]), "z_span": float(span[2])}
        return xyz.sub_(lo).div_(span).clamp_(0.0, 1.0)

    def _apply_block_reshape(self, block_size):
        """Re-tile the training state into blocks of bh x bw pixels: one row per block and
        frame, block pixel major and band minor; frames are padded to whole blocks with 0
        and a block trains when any of its pixels does. The output buffer lives in RAM, or
        in a memory-mapped file when the host cannot hold it.

        Raises
        ------
        RuntimeError
            The buffer needs a file and no candidate folder has room for it.
        """
        bh, bw = block_size
        info = self.meta_info
        T = len(info.get("timestamps") or []) or 1
        H, W, C = int(info["height"]), int(info["width"]), int(info["n_bands"])
        H_pad, W_pad = -(-H // bh) * bh, -(-W // bw) * bw
        Hb, Wb, K = H_pad // bh, W_pad // bw, bh * bw * C
        info["original_shape"] = [T, H, W, C]
        info["padded_shape"] = [T, H_pad, W_pad, C]
        info["height"], info["width"] = Hb, Wb
        print(f"[block reshape] block={[bh, bw]}: ({T}, {H}, {W}, {C}) -> ({T}, {Hb}, {Wb}, {K})"
              f"  (pad: +{H_pad - H} rows, +{W_pad - W} cols)")

        if self.cpu_values.dtype == torch.float32:
            size32 = self.cpu_values.numel() * 4 / _GB
            if size32 > _DOWNCAST_GB:
                print(f"[block reshape] downcasting cpu_values float32 -> float16 ({size32:.1f} "
                      f"GB -> {size32 / 2:.1f} GB) to fit RAM")
                self.cpu_values = self.cpu_values.to(torch.float16)
                gc.collect()
        e = 2 if self.cpu_values.dtype == torch.float16 else 4
        out_gb = T * Hb * Wb * K * e / _GB
        avail = _available_memory_gb()
        in_gb = self.cpu_values.numel() * e / _GB
        peak = in_gb + out_gb + _HEADROOM_GB
        memmap = peak > avail
        print(f"[block reshape] input {in_gb:.1f} GB, output {out_gb:.1f} GB, peak {peak:.1f} GB "
              f"vs avail {avail:.1f} GB => {'memmap' if memmap else 'RAM'} output buffer")
        mapped = None
        if memmap:
            mapped = self._block_buffer_file(int(out_gb * _GB * 1.1), (T, Hb * Wb, K), e)
            output = torch.from_numpy(mapped)
        else:
            output = torch.empty((T, Hb * Wb, K), dtype=self.cpu_values.dtype)

        vals = self.cpu_values.view(T, H, W, C)
        pad = (H_pad, W_pad) != (H, W)
        for t in range(T):
            frame = vals[t]
            if pad:
                frame = torch.zeros((H_pad, W_pad, C), dtype=vals.dtype)
                frame[:H, :W] = vals[t]
            output[t] = (frame.view(Hb, bh, Wb, bw, C).permute(0, 2, 1, 3, 4)
                         .reshape(Hb * Wb, K))
        del vals, frame
        gc.collect()
        if mapped is not None:
            mapped.flush()
        self.cpu_values = output.view(T * Hb * Wb, K)

        m = self.cpu_mask.view(T, H, W)
        # The block mask marks a block valid when any pixel is; the pixel mask is kept so
        # that pixels without data stay no-data in the stored mask and get no corrections.
        self._pixel_mask = m
        if pad:
            padded = torch.zeros((T, H_pad, W_pad), dtype=torch.bool)
            padded[:, :H, :W] = m
            m = padded
        m = (m.view(T, Hb, bh, Wb, bw).permute(0, 1, 3, 2, 4).reshape(T, Hb, Wb, bh * bw)
             .any(dim=-1))
        self.cpu_mask = m.reshape(T * Hb * Wb)
        del m
        gc.collect()

        flags = self.cpu_mask.numpy()
        valid = sum(int(np.count_nonzero(flags[i:i + _COUNT_SLICE]))
                    for i in range(0, flags.size, _COUNT_SLICE))
        print(f"[block reshape] cpu_values {tuple(self.cpu_values.shape)}, cpu_mask "
              f"{tuple(self.cpu_mask.shape)}, valid blocks {valid}/{flags.size}")

    def _block_buffer_file(self, need, shape, e):
        candidates = []
        env = os.environ.get("ZEMAKIT_TMPDIR")
        if env:
            candidates.append(env)
        candidates.append(tempfile.gettempdir())
        if os.name == "nt":
            candidates += [f"{d}:\\" for d in "DEFGHIJ" if os.path.isdir(f"{d}:\\")]
        chosen = None
        for folder in candidates:
            try:
                free = shutil.disk_usage(folder).free
            except OSError:
                continue
            ok = free >= need
            print(f"[block reshape]   candidate {folder} free = {free / _GB:.1f} GB"
                  + (" [OK]" if ok else " [too small]"))
            if ok:
                chosen = folder
                break
        if chosen is None:
            raise RuntimeError(f"No tmp dir found with {need / _GB:.1f} GB free. Set "
                               "ZEMAKIT_TMPDIR=<path> to point at a drive with space.")
        path = _claim_block_file(chosen, f"zema_blk_{os.getpid()}_{id(self)}")
        self._block_mmap_path = path
        print(f"[block reshape] memmap path: {path}")
        try:
            mapped = np.memmap(path, dtype=np.float16 if e == 2 else np.float32, mode="w+",
                               shape=shape)
        except BaseException:
            with contextlib.suppress(OSError):
                os.remove(path)
            raise

        def _cleanup(path=path):
            try:
                os.remove(path)
            except OSError:
                pass

        atexit.register(_cleanup)
        return mapped

    # ---- model building and training (cudafit_training) -------------------------------

    build_zema_model = _training.build_zema_model
    _importance_weights = _training._importance_weights
    _trainable_params = staticmethod(_training._trainable_params)
    _split_optimizer_params = _training._split_optimizer_params
    fit = _training.fit

    # ---- residuals and metrics ---------------------------------------------------------

    def _physical_columns(self, n_bands, factor):
        """(dmin, scale) row vectors over the network's output columns, on the device."""
        mins, maxs = _pairs(self.meta_info["data_range"], n_bands)
        mins, maxs = mins * factor, maxs * factor
        dmin = torch.tensor([mins], dtype=torch.float32, device=self.device)
        scale = torch.tensor([maxs], dtype=torch.float32, device=self.device) - dmin
        return dmin, scale

    def _predict(self, xyz_rows, times):
        coords = torch.cat([xyz_rows.to(self.device, non_blocking=True),
                            times.to(self.device, non_blocking=True).reshape(-1, 1)], dim=1)
        with _training._autocast(self.use_amp):
            return self.model(coords)[0].to(torch.float32)

    def _slots(self, n_bands):
        block = _block_of(getattr(self, "config", None))
        info = self.meta_info
        return _BlockSlots(block, (int(info["height"]), int(info["width"])),
                           info.get("original_shape"), n_bands, self.device,
                           getattr(self, "_pixel_mask", None))

    def compute_residuals(self, threshold=0.005, batch_size=1048576, quantize="int8"):
        """Evaluate the trained field at every valid value and return the values it misses by
        at least ``threshold`` (physical units, one number or one per band).

        Also leaves ``_quality_metrics_base`` (the field alone) and
        ``_quality_metrics_resid`` (after exact correction) on the compressor.

        Returns
        -------
        (positions, values)
            int64 value indices ((t * H + y) * W + x) * C + c of the unblocked cube, strictly
            increasing, and float32 corrections (target minus prediction).
        """
        print(f"Computing Physical Residuals (Threshold={threshold}, Quantize={quantize})...")
        if self.model is None:
            raise RuntimeError("Build and train the model before computing residuals.")
        if self.cpu_values is None or self.cpu_mask is None:
            raise NotImplementedError(
                "compute_residuals needs the training data in memory; a streaming source "
                "keeps none (prepare an in-memory dataset first).")
        self.model.eval()
        info = self.meta_info
        n_bands = int(info["n_bands"])
        slots = self._slots(n_bands)
        dmin_t, scale_t = self._physical_columns(n_bands, slots.factor)
        thresholds = _per_band(threshold, n_bands)
        if len(thresholds) != n_bands:
            raise ValueError(f"residual threshold has {len(thresholds)} values for {n_bands} "
                             "bands")
        thr_t = torch.tensor([thresholds * slots.factor], dtype=torch.float32,
                             device=self.device)
        use_log = bool(info.get("use_log", False))
        T, H, W = len(info["timestamps"]), int(info["height"]), int(info["width"])
        spatial = H * W
        total_pixels = T * spatial
        print(f" -> Total Pixels to scan: {total_pixels}")
        flat_mask = self.cpu_mask.reshape(-1)
        pos_parts, val_parts = [], []
        acc = [torch.zeros(n_bands, dtype=torch.float64, device=self.device) for _ in range(7)]
        m_sse, m_sae, m_max, m_n, r_sse, r_sae, r_max = acc
        with torch.no_grad():
            for start in tqdm(range(0, total_pixels, batch_size), desc="Residual Stream"):
                end = min(start + batch_size, total_pixels)
                g = torch.nonzero(flat_mask[start:end]).reshape(-1) + start
                if g.numel() == 0:
                    continue
                frame = torch.div(g, spatial, rounding_mode="floor")
                pred = self._predict(self.xyz_cache[g - frame * spatial],
                                     self.time_lut[frame.to(self.time_lut.device)])
                tgt = self.cpu_values[g].to(self.device, non_blocking=True).to(torch.float32)
                diff, finite = _physical_errors(pred, tgt, scale_t, dmin_t, use_log, slots,
                                                g.to(self.device))
                _accumulate(diff, finite, n_bands, m_sse, m_sae, m_max, m_n)
                deadzone = diff.abs() < thr_t
                kept = torch.where(deadzone, diff, torch.zeros_like(diff))
                _accumulate(kept, None, n_bands, r_sse, r_sae, r_max, None)
                diff[deadzone] = 0
                hits = torch.nonzero(diff)
                if hits.numel():
                    rows, cols = hits[:, 0], hits[:, 1]
                    pos = slots.value_index(g.to(self.device)[rows], cols)
                    pos_parts.append(pos.to(torch.int64).cpu())
                    val_parts.append(diff[rows, cols].to(torch.float32).cpu())
        if pos_parts:
            positions = torch.cat(pos_parts).numpy()
            values = torch.cat(val_parts).numpy()
            if slots.factor > 1:  # block rows do not follow the pixel order
                order = np.argsort(positions, kind="stable")
                positions, values = positions[order], values[order]
            n_pixels = total_pixels if slots.factor == 1 else T * slots.H0 * slots.W0
            share = positions.size * 100.0 / (n_pixels * n_bands)
            print(f" -> Outlier escape track: {positions.size} values ({share:.4f}% of pixels)")
        else:
            positions = np.empty(0, dtype=np.int64)
            values = np.empty(0, dtype=np.float32)
        base = self._finalize_metrics(m_sse, m_sae, m_max, m_n, n_bands, source="model")
        resid = self._finalize_metrics(r_sse, r_sae, r_max, m_n, n_bands, source="residual")
        self._quality_metrics_base = base
        self._quality_metrics_resid = resid
        return positions, values

    def _finalize_metrics(self, m_sse, m_sae, m_max, m_n, n_bands, source):
        """A quality-metrics record from per-band error sums, or None when nothing counted."""
        if torch.is_tensor(m_n):
            counts = _host64(m_n)
        else:
            counts = np.full(n_bands, float(m_n), dtype=np.float64)
        if not (counts > 0).any():
            return None
        sse, sae, mx = (_host64(v) for v in (m_sse, m_sae, m_max))
        bands = []
        for b in range(n_bands):
            n = counts[b]
            bands.append({
                "rmse": float(np.sqrt(sse[b] / n)) if n > 0 else 0.0,
                "mae": float(sae[b] / n) if n > 0 else 0.0,
                "max": float(mx[b]),
                "n_valid": int(n),
            })
        return {"unit": "physical", "source": source, "n_valid": int(counts.sum()),
                "bands": bands}

    def compute_quality_metrics(self, n_frames=24, batch_size=1048576):
        """Per-band errors of the field, in physical units, over every valid value of up to
        ``n_frames`` frames spread evenly over the time axis.

        A streaming compressor reads those frames from its source, where every finite value
        counts as valid.

        Returns
        -------
        dict or None
            The quality-metrics record (source "sampled(<n>f)"); None without a model or
            when no value was counted.
        """
        if self.model is None:
            return None
        info = self.meta_info
        n_bands = int(info["n_bands"])
        slots = self._slots(n_bands)
        dmin_t, scale_t = self._physical_columns(n_bands, slots.factor)
        use_log = bool(info.get("use_log", False))
        n_files = len(info["timestamps"])
        spatial = int(info["height"]) * int(info["width"])
        picks = np.linspace(0, n_files - 1, min(n_frames, n_files))
        frames = sorted({int(v) for v in np.rint(picks)})
        acc = [torch.zeros(n_bands, dtype=torch.float64, device=self.device) for _ in range(4)]
        source = self.streaming_source
        with torch.no_grad():
            for f in frames:
                if source is not None:
                    host = source.read_timesteps(np.array([f], dtype=np.int64))
                    values = torch.from_numpy(np.ascontiguousarray(host).reshape(spatial, -1))
                    mask, offset = torch.isfinite(values).all(dim=1), 0
                else:
                    values, mask, offset = self.cpu_values, self.cpu_mask.reshape(-1), f * spatial
                for start in range(offset, offset + spatial, batch_size):
                    end = min(start + batch_size, offset + spatial)
                    rel = torch.nonzero(mask[start:end]).reshape(-1)
                    if rel.numel() == 0:
                        continue
                    idx = rel + start
                    g = idx + (f * spatial - offset)
                    pred = self._predict(self.xyz_cache[g % spatial],
                                         self.time_lut[torch.div(g, spatial, rounding_mode="floor")
                                                       .to(self.time_lut.device)])
                    tgt = values[idx].to(self.device, non_blocking=True).to(torch.float32)
                    diff, finite = _physical_errors(pred, tgt, scale_t, dmin_t, use_log, slots,
                                                    g.to(self.device))
                    _accumulate(diff, finite, n_bands, *acc)
        return self._finalize_metrics(*acc, n_bands, source=f"sampled({len(frames)}f)")

    # ---- saving ------------------------------------------------------------------------

    def save_zema(self, filename, quantization_bit=16, mask_mode="static", save_residuals=False,
                  residual_threshold=0.005, residual_dtype="int16"):
        """Write the trained chunk as a one-chunk container; with ``save_residuals`` also a
        "-rectified.zema" container whose chunk carries the corrections.

        Raises
        ------
        RuntimeError
            The last ``fit`` did not complete.
        FileExistsError
            A target exists.
        NotImplementedError
            Residuals with a streaming source.
        """
        _training.require_completed_fit(self)
        if mask_mode == "dynamic-xor":
            print("Warning: 'dynamic-xor' is removed in v0.5, falling back to 'dynamic'.")
            mask_mode = "dynamic"
        art = self._build_v09_artifacts(
            quantization_bit=quantization_bit, mask_mode=mask_mode, save_residuals=save_residuals,
            residual_threshold=residual_threshold, residual_dtype=residual_dtype)
        from zemakit.format.chunk_io import write_chunk_bytes

        print(f"=== Saving Standard Version: {filename} ===")
        blob = write_chunk_bytes(art["chunk_meta_std"], art["weights_bytes"], art["mask_bytes"],
                                 b"")
        self._write_v09_container(filename, art["meta"], blob)
        if save_residuals and art["chunk_meta_rect"] is not None:
            if art["residual_outliers"] > 0:
                rect = _rectified_name(str(filename))
                print(f"=== Saving Rectified Version: {rect} ===")
                blob = write_chunk_bytes(art["chunk_meta_rect"], art["weights_bytes"],
                                         art["mask_bytes"], art["residual_bytes"])
                self._write_v09_container(rect, art["meta"], blob)
            else:
                print("=== 0 outliers: skipping rectified version (residuals correct nothing) ===")
        print("All Versions Saved.")

    def save_chunk_blob(self, filename, quantization_bit=16, mask_mode="static",
                        save_residuals=False, residual_threshold=0.005, residual_dtype="int16"):
        """Write the trained chunk as one bare chunk binary (for the tiled encoder).

        The bytes go to a part file beside the target, which then replaces it.

        Returns
        -------
        (Meta, ChunkMeta, int)
            The dataset metadata, the chunk metadata written and the blob's size in bytes.
        """
        _training.require_completed_fit(self)
        if mask_mode == "dynamic-xor":
            mask_mode = "dynamic"
        art = self._build_v09_artifacts(
            quantization_bit=quantization_bit, mask_mode=mask_mode, save_residuals=save_residuals,
            residual_threshold=residual_threshold, residual_dtype=residual_dtype)
        from zemakit.format.chunk_io import write_chunk_bytes

        if save_residuals and art["chunk_meta_rect"] is not None and art["residual_outliers"] > 0:
            chunk_meta, residual_bytes = art["chunk_meta_rect"], art["residual_bytes"]
        else:
            chunk_meta, residual_bytes = art["chunk_meta_std"], b""
            if save_residuals and art["chunk_meta_rect"] is not None:
                print(" -> 0 outliers: saved as no-residual chunk (has_residuals=False)")
        blob = write_chunk_bytes(chunk_meta, art["weights_bytes"], art["mask_bytes"],
                                 residual_bytes)
        target = _Path(filename)
        target.parent.mkdir(parents=True, exist_ok=True)
        _replace_file(target, blob)
        print(f" -> chunk blob written: {target}  ({len(blob) / _MB:.2f} MB)")
        return art["meta"], chunk_meta, len(blob)

    def _build_v09_artifacts(self, *, quantization_bit, mask_mode, save_residuals=False,
                             residual_threshold=0.005, residual_dtype="int16"):
        """Every artifact of one chunk: payloads, dataset and chunk metadata, quality metrics.

        Residuals and metrics are measured on the field with the weights as stored, which
        is what a reader rebuilds.
        """
        if hasattr(self.model, "config_params"):
            self.config.update(self.model.config_params)
        self.config.setdefault("block_size", [1, 1])
        info = self.meta_info
        if "original_shape" in info:
            T_orig, H_orig, W_orig, C_orig = info["original_shape"]
            pixel_shape = [int(T_orig), int(H_orig), int(W_orig), int(C_orig)]
        else:
            pixel_shape = [len(info.get("timestamps", [])), info.get("height", 0),
                           info.get("width", 0), info.get("n_bands", 1)]
        T_, H_, W_, C_ = (int(v) for v in pixel_shape)
        print("Packaging ZEMA assets...")
        weights_bytes, quant_info = self._build_weights_bytes(quantization_bit)
        mask_bytes = self._build_mask_bytes(mask_mode, T_, H_, W_)
        residual_bytes, residual_info = b"", None
        with self._stored_weights(weights_bytes, quant_info):
            if save_residuals:
                residual_bytes, residual_info = self._build_residual_bytes(
                    T_, H_, W_, C_, residual_threshold=residual_threshold,
                    residual_dtype=residual_dtype)
                quality_std = getattr(self, "_quality_metrics_base", None)
                quality_rect = getattr(self, "_quality_metrics_resid", None)
            else:
                quality_std, quality_rect = self.compute_quality_metrics(), None
        meta_obj = self._build_outer_meta(pixel_shape)
        chunk_std = self._build_chunk_meta(quant_info, has_residuals=False,
                                           residual_info_dict=None)
        chunk_rect = None
        if save_residuals:
            chunk_rect = self._build_chunk_meta(quant_info, has_residuals=True,
                                                residual_info_dict=residual_info)
        if quality_std is not None:
            chunk_std.extras["quality_metrics"] = quality_std
        if chunk_rect is not None and quality_rect is not None:
            chunk_rect.extras["quality_metrics"] = quality_rect
            if quality_std is not None:
                chunk_rect.extras["quality_metrics_pre_residual"] = quality_std
        return {
            "meta": meta_obj,
            "chunk_meta_std": chunk_std,
            "chunk_meta_rect": chunk_rect,
            "weights_bytes": weights_bytes,
            "mask_bytes": mask_bytes,
            "residual_bytes": residual_bytes,
            "residual_outliers": int((residual_info or {}).get("outlier_count", 0)),
        }

    @contextlib.contextmanager
    def _stored_weights(self, weights_bytes, quant_info):
        """While the body runs, ``model`` holds the weights as a reader decodes them from
        ``weights_bytes``; the trained weights come back afterwards, however the body ends."""
        from zemakit.reader.reader import ZEMAReader
        from zemakit.utils.compression import fast_decompress

        flat = ZEMAReader._decode_weights_from_raw(fast_decompress(weights_bytes), quant_info)
        params = [p for _, p in self._weight_components()]
        trained = [p.detach().clone() for p in params]
        stored = torch.from_numpy(np.asarray(flat, dtype=np.float32))
        try:
            with torch.no_grad():
                offset = 0
                for p in params:
                    n = p.numel()
                    p.copy_(stored[offset:offset + n].view_as(p))
                    offset += n
            yield
        finally:
            with torch.no_grad():
                for p, w in zip(params, trained):
                    p.copy_(w)

    def _weight_components(self):
        """[(name, tensor)] of the stored weights, the decoder last."""
        export = getattr(self.model, "export_weight_components", None)
        if export is not None:
            tensors, names = export()
            return list(zip(names, tensors))
        cfg = self.config
        if cfg.get("disable_temporal", False):
            members = [("spatial", "enc_spatial")]
        elif cfg.get("temporal_mode", "hash3d") == "latent":
            members = [("spatial", "enc_spatial"), ("code", "enc_code"), ("time", "enc_time")]
        else:
            members = [("spatial", "enc_spatial"), ("phenology", "enc_phenology")]
        members.append(("decoder", "decoder"))
        return [(name, getattr(self.model, attr).params) for name, attr in members]

    def _build_weights_bytes(self, quantization_bit):
        """(compressed weights payload, quantisation record): grids per-tensor int8/int16
        with a float16 decoder for 8 or 16 bits, everything float16 otherwise."""
        from zemakit.encoder.payloads import weights_payload

        components = self._weight_components()
        arrays = [t.detach().to(torch.float32).cpu().numpy().reshape(-1) for _, t in components]
        return weights_payload(arrays, [name for name, _ in components], quantization_bit)

    def _build_mask_bytes(self, mask_mode, N, H, W):
        """The mask payload of N frames of H x W pixels from ``cpu_mask`` (b"" for "no")."""
        from zemakit.encoder.payloads import mask_payload

        if self.cpu_mask is None and self.streaming_source is not None and mask_mode != "no":
            print(" -> Mask: a streaming source keeps no in-memory mask, so this chunk stores "
                  "none (every pixel decodes as valid)")
        block = _block_of(getattr(self, "config", None))
        valid = None if self.cpu_mask is None else self.cpu_mask.reshape(-1).numpy()
        pixels = getattr(self, "_pixel_mask", None)
        if valid is not None and block != (1, 1) and pixels is not None:
            valid, block = pixels.reshape(-1).numpy(), (1, 1)
        return mask_payload(valid, mask_mode, N, H, W, block)

    def _build_residual_bytes(self, T_, H_, W_, C_, *, residual_threshold, residual_dtype):
        """Scan for corrections and pack them in the "chunked_v1" layout.

        Returns
        -------
        (bytes, dict)
            The residual payload and the residual record. The after-correction metrics
            gain the error of the corrections as stored.

        Raises
        ------
        NotImplementedError
            A streaming source.
        ValueError
            A cube whose positions do not fit the layout's 32-bit fields (before the scan).
        """
        from zemakit.encoder.payloads import check_outlier_layout, residual_payload

        if self.streaming_source is not None:
            raise NotImplementedError(
                "save_residuals is not yet supported in zarr_streaming mode (would require "
                "streaming the full archive a second time).")
        check_outlier_layout(T_, H_, W_, C_)
        print(" -> Computing Residuals for Ultra version (sparse)...")
        positions, values = self.compute_residuals(threshold=residual_threshold,
                                                   quantize=residual_dtype)
        band_scales = self._native_band_scales(C_)
        payload, stats = residual_payload(positions, values, T_, H_, W_, C_, band_scales)
        if stats["outlier_count"]:
            thresholds = np.asarray(_per_band(residual_threshold, C_))
            coarse = int(np.count_nonzero(np.abs(stats["errors"]) > thresholds[positions % C_]))
            if coarse:
                print(f" -> Warning: {coarse} of {positions.size} residual corrections are stored "
                      "more coarsely than the threshold; those values stay off by more than it")
            self._fold_stored_error(stats)
        scale = self.meta_info.get("scale_factor", 1.0)
        record = {
            "dtype": stats["dtype"],
            "value_mode": "native" if band_scales is not None else "perframe_int16",
            "band_scales": band_scales,
            "threshold": (_per_band(residual_threshold, 1)
                          if isinstance(residual_threshold, (list, tuple, np.ndarray))
                          else float(residual_threshold)),
            "scale": ([float(s) for s in scale] if isinstance(scale, (list, tuple, np.ndarray))
                      else float(scale)),
            "main_codec": "zstd",
            "outlier_layout": "chunked_v1",
            "outlier_count": int(stats["outlier_count"]),
            "outlier_value_scale": float(stats["outlier_value_scale"]),
            "outlier_vals_codec": "lzma",
        }
        return payload, record

    def _native_band_scales(self, C):
        """The per-band integer steps of the "native" value mode, or None for
        "perframe_int16"."""
        scales = self.meta_info.get("band_scales")
        src_dtype = self.meta_info.get("src_dtype")
        bh, bw = _block_of(getattr(self, "config", None))
        if scales is None or src_dtype is None or bh * bw != 1:
            return None
        try:
            integer = np.issubdtype(np.dtype(src_dtype), np.integer)
        except TypeError:
            integer = False
        if not integer:
            return None
        out = [float(s) for s in np.asarray(scales, dtype=object).reshape(-1)]
        if len(out) == 1 and C > 1:
            out = out * C
        if len(out) != C or not all(s > 0 for s in out):
            return None
        print(f" -> Residual value mode: native DN (per-band scale={out})")
        return out

    def _fold_stored_error(self, stats):
        # The scan counts an outlier's error as 0 after correction; as stored it errs by the
        # quantisation error, which the codec measured per band.
        record = getattr(self, "_quality_metrics_resid", None)
        if record is None:
            return
        for c, band in enumerate(record["bands"]):
            n = band["n_valid"]
            if n <= 0 or c >= len(stats["sq_error"]):
                continue
            band["rmse"] = float(np.sqrt((band["rmse"] ** 2 * n + stats["sq_error"][c]) / n))
            band["mae"] = float((band["mae"] * n + stats["abs_error"][c]) / n)
            band["max"] = float(max(band["max"], stats["max_error"][c]))

    def _build_outer_meta(self, pixel_shape):
        """The dataset's ``Meta`` (meta.json) for a cube of ``pixel_shape`` (T, H, W, C)."""
        from zemakit.format.affine import coerce_affine
        from zemakit.format.meta import BandInfo, Meta, TimeInfo

        T, H, W, C = (int(v) for v in pixel_shape)
        info = self.meta_info
        bands_in = info.get("bands")
        if isinstance(bands_in, list):
            bands = [BandInfo.from_dict(b) for b in bands_in]
        else:
            names = info.get("band_names") or [f"B{i + 1}" for i in range(C)]
            scales = _listed(info.get("scale_factor", 1.0), C)
            offsets = _listed(info.get("add_offset", 0.0), C)
            dr = info.get("data_range")
            if dr is not None and len(dr) == 2 and not isinstance(dr[0], (list, tuple)):
                dr = [dr] * C
            bands = [BandInfo(name=str(names[i]),
                              scale_factor=float(scales[i]) if i < len(scales) else 1.0,
                              add_offset=float(offsets[i]) if i < len(offsets) else 0.0,
                              valid_range=list(dr[i]) if dr is not None else None)
                     for i in range(C)]
        transform = None
        tx = info.get("transform")
        if tx is not None and not (isinstance(tx, (list, tuple)) and len(tx) == 0):
            try:
                transform = coerce_affine(tx)
            except Exception as error:
                print(f"Warning: the dataset's transform {tx!r} is not a geotransform "
                      f"({error}); the container is saved without one.")
        stamps = info.get("timestamps", [])
        time = None
        if len(stamps):
            start, end = self.global_start_date, self.global_end_date
            time = TimeInfo(values=[_isoize(s) for s in stamps],
                            calendar=info.get("calendar", "gregorian"),
                            global_start=_isoize(start) if start else None,
                            global_end=_isoize(end) if end else None)
        return Meta(shape=list(pixel_shape), axes=["time", "y", "x", "band"],
                    dtype=str(info.get("dtype", "uint8")), bands=bands,
                    crs=info.get("crs") or None, transform=transform,
                    pixel_anchor=info.get("pixel_anchor", "upper_left"),
                    missing_fill=info.get("missing_fill"),
                    use_log=bool(info.get("use_log", False)), time=time)

    def _build_chunk_meta(self, quant_info_dict, *, has_residuals, residual_info_dict):
        """The ``ChunkMeta`` of a saved chunk; its ``extras`` take further keys."""
        from zemakit.format.chunk_io import (ChunkMeta, QuantizationInfo, ResidualInfo,
                                             TrainTimeRange)

        info = self.meta_info
        stamps = info.get("timestamps", [])
        time_range = None
        if self.global_start_date and self.global_end_date:
            time_range = TrainTimeRange(start=_isoize(self.global_start_date),
                                        end=_isoize(self.global_end_date), n_frames=len(stamps))
        dr = info.get("data_range")
        n_bands = int(info.get("n_bands", 1))
        if dr is None:
            train_range = [[0.0, 1.0] for _ in range(n_bands)]
        elif len(dr) == 2 and not isinstance(dr[0], (list, tuple)):
            train_range = [list(dr) for _ in range(n_bands)]
        else:
            train_range = [list(p) for p in dr]
        extras = {key: info[key] for key in ("norm_mode", "local_xyz_params",
                                              "local_planar_params")
                  if info.get(key) is not None}
        return ChunkMeta(
            model_config=dict(self.config),
            quantization_info=QuantizationInfo.from_dict(quant_info_dict),
            train_data_range=train_range,
            train_time_range=time_range,
            has_residuals=bool(has_residuals),
            residual_info=(ResidualInfo.from_dict(residual_info_dict)
                           if residual_info_dict is not None else None),
            extras=extras,
        )

    def _write_v09_container(self, filename, meta_obj, chunk_blob):
        """Write ``chunk_blob`` as the one chunk of a new container at ``filename``.

        Raises
        ------
        FileExistsError
            ``filename`` exists.
        """
        from zemakit.format.chunk_io import encode_chunk_filename
        from zemakit.format.container import write_container
        from zemakit.format.manifest import AxisChunking, ChunkEntry, Manifest

        T, H, W = meta_obj.n_frames, meta_obj.height, meta_obj.width
        name = encode_chunk_filename([0, 0, 0], ["time", "y", "x"])
        grid = {"time": AxisChunking(n=1, regular=True, size=T),
                "y": AxisChunking(n=1, regular=True, size=H),
                "x": AxisChunking(n=1, regular=True, size=W)}
        entry = ChunkEntry(id=[0, 0, 0], bounds={"time": [0, T], "y": [0, H], "x": [0, W]},
                           file=name, size_bytes=len(chunk_blob))
        manifest = Manifest(chunk_grid=grid, chunks=[entry])
        write_container(filename, meta_obj, manifest, [(name, chunk_blob)], overwrite=False)


# ---- helpers -------------------------------------------------------------------------------

def _grid_rows(x, y):
    """Rows (x_j, y_i) of the H x W grid, row i * W + j."""
    yy, xx = torch.meshgrid(y, x, indexing="ij")
    return torch.stack([xx.reshape(-1), yy.reshape(-1)], dim=1).contiguous()


def _accumulate(diff, finite, n_bands, sse, sae, mx, count):
    """Adds (rows, factor * n_bands) errors to per-band sums; every block pixel is a sample."""
    d = diff.reshape(-1, n_bands).to(torch.float64)
    sse += (d * d).sum(dim=0)
    ad = d.abs()
    sae += ad.sum(dim=0)
    torch.maximum(mx, ad.amax(dim=0), out=mx)
    if count is not None:
        count += finite.reshape(-1, n_bands).sum(dim=0).to(torch.float64)


def _host64(v):
    if torch.is_tensor(v):
        return v.detach().cpu().to(torch.float64).numpy()
    return np.asarray(v, dtype=np.float64)


def _listed(value, n):
    if isinstance(value, (list, tuple)):
        return list(value)
    return [float(value)] * n


def _physical_errors(pred, tgt, scale_t, dmin_t, use_log, slots, g):
    """(target - prediction) in physical units with non-finite errors and block slots
    outside the raster zeroed, and the mask of the kept ones."""
    pp, tp = pred * scale_t + dmin_t, tgt * scale_t + dmin_t
    if use_log:
        pp, tp = torch.expm1(pp), torch.expm1(tp)
    diff = tp - pp
    finite = torch.isfinite(diff)
    if slots.factor > 1:
        finite &= slots.inside_columns(g)
    return torch.where(finite, diff, torch.zeros_like(diff)), finite


def _rectified_name(target):
    base = target[:-5] if target.lower().endswith(".zema") else target
    return base + "-rectified.zema"


def _claim_block_file(folder, stem):
    # A fresh name per call: an earlier block buffer of the same compressor may still be
    # mapped by its tensors.
    n = 0
    while True:
        path = os.path.join(folder, f"{stem}.dat" if n == 0 else f"{stem}_{n}.dat")
        try:
            os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o600))
            return path
        except FileExistsError:
            n += 1


def _replace_file(target, data):
    fd, part = tempfile.mkstemp(dir=str(target.parent), prefix=target.name + ".",
                                suffix=".part")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(part, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(part)
        raise
