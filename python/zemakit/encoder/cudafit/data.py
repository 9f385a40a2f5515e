"""The torch back end's data path: loading a cube, preparing it as training tensors (values,
validity mask, time table, coordinate cache) and the re-tiling into pixel blocks.

Functions that take the compressor as their first argument and leave their results on it;
the methods of ``cudafit.ZEMACompressor`` call them.

This is Python because the training state it builds is torch tensors.
"""

import atexit
import contextlib
import gc
import os
import shutil
import tempfile

import numpy as np
import torch

_GB = 1073741824
_STATS_CHUNK = 33554432  # rows per slice of the band statistics
_COUNT_SLICE = 100000000  # mask entries per slice of the valid-block count
_DOWNCAST_GB = 8.0  # float32 training values above this are halved before a block reshape
_HEADROOM_GB = 4.0


def _available_memory_gb():
    """Available host memory in GB; 64.0 when psutil is missing or fails."""
    try:
        import psutil

        return psutil.virtual_memory().available / _GB
    except Exception:
        return 64.0


# ---- loading ---------------------------------------------------------------------------


def load_folder(comp, folder_path, mode, tile_name, expected_bands, scale_factor, valid_range,
                p99_removal, year_range):
    """Load a folder of rasters into memory: the native compressor's folder load, which picks
    the loader call of ``mode``, checks what it returns and merges its metadata."""
    from zemakit.encoder.compressor import _load_dataset_folder

    volume, nodata = _load_dataset_folder(comp, folder_path, mode, tile_name, expected_bands,
                                          scale_factor, valid_range, p99_removal, year_range)
    comp.volume, comp.nodata_mask_vol, comp.streaming_source = volume, nodata, None
    return volume, nodata


def _zarr_source(comp, zarr_path, variable, scale_factor, valid_range):
    from zemakit.encoder.streamsrc import ZarrStreamingSource

    return ZarrStreamingSource(
        zarr_path=zarr_path, variable=variable, global_start_date=comp.global_start_date,
        global_end_date=comp.global_end_date, scale_factor=scale_factor,
        valid_range=valid_range, dtype_np=comp.dtype_np)


def load_zarr(comp, zarr_path, variable, scale_factor, valid_range):
    """Read every frame of a Zarr variable into memory as ready training values."""
    print(f">>> Using Zarr In-Memory Loader (variable={variable!r}) <<<")
    if valid_range is None:
        raise ValueError("load_dataset_zarr requires input_valid_range (used as both "
                         "physical-unit clip and normalisation endpoints).")
    src = _zarr_source(comp, zarr_path, variable, scale_factor, valid_range)
    T, H, W, C = src.n_timesteps, src.height, src.width, src.n_bands
    size = T * H * W * C * np.dtype(comp.dtype_np).itemsize / 1e9
    print(f"  Loading full volume into RAM: ({T}, {H}, {W}, {C}) "
          f"{np.dtype(comp.dtype_np).name} ~{size:.1f} GB, normalised to [0, 1] by "
          "valid_range")
    frames = src.read_timesteps(np.arange(T, dtype=np.int64))
    comp.cpu_values = torch.from_numpy(np.ascontiguousarray(frames.reshape(T * H * W, C)))
    comp.cpu_mask = torch.ones(comp.cpu_values.shape[0], dtype=torch.bool)
    vmin, vmax = float(valid_range[0]), float(valid_range[1])
    comp.channel_ranges = [[vmin, vmax] for _ in range(C)]
    comp.meta_info.update(src.build_meta_info())
    if "trans_matrix" in comp.meta_info:
        comp.trans_matrix = comp.meta_info["trans_matrix"]
    comp.meta_info["scale_factor"] = src.scale_factor
    comp.meta_info["data_range"] = comp.channel_ranges
    comp.meta_info["use_log"] = False
    comp.volume = None
    comp.nodata_mask_vol = None


def load_zarr_streaming(comp, zarr_path, variable, scale_factor, valid_range):
    """Open a Zarr variable as an out-of-core source; training reads its frames on demand
    and nothing is read here."""
    print(f">>> Using Zarr Streaming Mode (variable={variable!r}) <<<")
    comp.streaming_source = _zarr_source(comp, zarr_path, variable, scale_factor, valid_range)
    src = comp.streaming_source
    comp.meta_info.update(src.build_meta_info())
    if "trans_matrix" in comp.meta_info:
        comp.trans_matrix = comp.meta_info["trans_matrix"]
    comp.meta_info["scale_factor"] = src.scale_factor
    print(f"  Streaming source: {src.n_timesteps} timesteps, {src.height} x {src.width} "
          f"grid, {src.n_bands} channel(s)")
    comp.volume = None
    comp.nodata_mask_vol = None


# ---- training data ---------------------------------------------------------------------


def prepare(comp, use_log, norm_mode, force_zero_training, block_size):
    """Turn the loaded dataset into training state: normalised values and mask (CPU
    tensors), per-band ranges, the time table and the coordinate cache of ``norm_mode``
    (3 pixel centres, 2 planar, 1 and 0 unit sphere); blocks other than (1, 1) re-tile
    the values into pixel blocks."""
    comp.meta_info["norm_mode"] = norm_mode
    if not any(norm_mode == m for m in (3, 2, 0, 1)):
        raise ValueError(f"norm_mode must be 0, 1, 2 or 3, got {norm_mode!r}.")
    block = (int(block_size[0]), int(block_size[1]))
    blocked = block != (1, 1)
    if blocked and comp.streaming_source is not None:
        raise NotImplementedError(
            "block prediction (block_size != (1,1)) is not yet supported in streaming mode.")
    if comp.streaming_source is not None:
        _prepare_streaming(comp, use_log)
    elif comp.cpu_values is not None and comp.volume is None:
        if use_log:
            raise NotImplementedError("use_log is not yet supported in zarr in-memory mode.")
        print("[Optimized] Step 1+2 skipped (pre-normalised zarr volume).")
        for i, (lo, hi) in enumerate(comp.channel_ranges):
            print(f"    Band {i}: Range [{lo:.4f}, {hi:.4f}] (from input_valid_range)")
    else:
        _prepare_volume(comp, use_log, force_zero_training)

    if blocked and comp.cpu_values is not None:
        comp._apply_block_reshape(block)
    comp.meta_info["block_size"] = list(block)
    if "original_shape" not in comp.meta_info:
        m = comp.meta_info
        comp.meta_info["original_shape"] = [len(m.get("timestamps", [])), m.get("height", 0),
                                            m.get("width", 0), m.get("n_bands", 1)]
    comp.time_lut = torch.tensor(comp.meta_info["t_norms"], dtype=torch.float32,
                                 device=comp.device)
    print(f"[Optimized] Step 3: Pre-computing Spatial Coordinates Cache (Mode={norm_mode})...")
    H, W = int(comp.meta_info["height"]), int(comp.meta_info["width"])
    comp.xyz_cache = _coordinate_cache(comp, norm_mode, H, W)
    gc.collect()
    print(f" -> Spatial Cache Created: Shape {comp.xyz_cache.shape}")
    print("Ready for Training.")


def _prepare_streaming(comp, use_log):
    if use_log:
        raise NotImplementedError("use_log is not yet supported in streaming mode.")
    comp.cpu_values = None
    comp.cpu_mask = None
    comp.meta_info["use_log"] = False
    valid_range = comp.streaming_source.valid_range
    if valid_range is None:
        raise ValueError(
            "Streaming mode requires input_valid_range to be specified in the config (it "
            "serves as the normalisation range when the full volume is not available).")
    vmin, vmax = valid_range
    comp.channel_ranges = [[float(vmin), float(vmax)]
                           for _ in range(comp.streaming_source.n_bands)]
    comp.meta_info["data_range"] = comp.channel_ranges
    for i, (lo, hi) in enumerate(comp.channel_ranges):
        print(f"    Band {i}: Range [{lo:.4f}, {hi:.4f}] (from input_valid_range)")


def _prepare_volume(comp, use_log, force_zero_training):
    print(f"[Optimized] Step 1: Converting to Tensor (Force Zero Training: "
          f"{bool(force_zero_training)})...")
    volume = comp.volume
    if not volume.flags["C_CONTIGUOUS"]:
        volume = comp.volume = np.ascontiguousarray(volume)
    T, H, W, C = volume.shape
    N = T * H * W
    comp.cpu_values = torch.from_numpy(volume.reshape(N, C))
    nodata = np.asarray(comp.nodata_mask_vol).reshape(N)
    if nodata.dtype != np.bool_:
        nodata = nodata != 0
    nodata = torch.from_numpy(nodata)
    comp.cpu_values[nodata] = 0
    if force_zero_training:
        print(" -> [Option] Enabled: NoData pixels are treated as 0.0 and INCLUDED in "
              "training.")
        comp.cpu_mask = torch.ones(N, dtype=torch.bool)
    else:
        print(" -> [Option] Disabled: NoData pixels are MASKED OUT (ignored during "
              "training).")
        comp.cpu_mask = nodata
        comp.cpu_mask.logical_not_()
    del comp.volume, comp.nodata_mask_vol, volume, nodata
    gc.collect()
    print(" -> Numpy volume released.")

    print("[Optimized] Step 2: Normalization (Channel-wise & Chunked)...")
    if use_log:
        # In place through numpy: torch has no float16 log1p on the CPU.
        host = comp.cpu_values.numpy()
        np.log1p(host, out=host)
    comp.meta_info["use_log"] = bool(use_log)
    N, C = comp.cpu_values.shape
    comp.channel_ranges = []
    print(f" -> Computing Min/Max per channel (C={C}, ChunkSize={_STATS_CHUNK})...")
    for c in range(C):
        c_min, c_max, found = float("inf"), float("-inf"), False
        for start in range(0, N, _STATS_CHUNK):
            end = min(start + _STATS_CHUNK, N)
            m = comp.cpu_mask[start:end]
            if not bool(m.any()):
                continue
            vals = comp.cpu_values[start:end, c][m]
            vals = vals[torch.isfinite(vals)]
            if vals.numel():
                lo, hi = float(vals.min()), float(vals.max())
                c_min, c_max = min(c_min, lo), max(c_max, hi)
                found = True
        if not found:
            c_min, c_max = 0.0, 1.0
        print(f"    Band {c}: Range [{c_min:.4f}, {c_max:.4f}]")
        comp.channel_ranges.append([c_min, c_max])
        column = comp.cpu_values[:, c]
        column.sub_(c_min).div_((c_max - c_min) + 1e-6)
    comp.meta_info["data_range"] = comp.channel_ranges
    if not force_zero_training:
        comp.cpu_values[~comp.cpu_mask] = 0


def _coordinate_cache(comp, norm_mode, H, W):
    if norm_mode == 3:
        print(" -> [Mode] Pixel Coordinates Normalization (0-1)")
        x = ((torch.arange(W, dtype=torch.float32) + 0.5) / W).clamp_(0.0, 1.0)
        y = ((torch.arange(H, dtype=torch.float32) + 0.5) / H).clamp_(0.0, 1.0)
        comp.meta_info["pixel_norm_params"] = {"H": H, "W": W}
        return _grid_rows(x, y)
    tm = comp.trans_matrix
    x0, dx, y0, dy = float(tm[2]), float(tm[0]), float(tm[5]), float(tm[4])
    if norm_mode == 2:
        print(" -> [Mode] 2D Plane Normalization")
        xa, xb = x0 + 0.5 * dx, x0 + (W - 0.5) * dx
        ya, yb = y0 + 0.5 * dy, y0 + (H - 0.5) * dy
        lon_min, lon_max = min(xa, xb), max(xa, xb)
        lat_min, lat_max = min(ya, yb), max(ya, yb)
        lon_span = lon_max - lon_min + 1e-6
        lat_span = lat_max - lat_min + 1e-6
        comp.meta_info["local_planar_params"] = {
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
        comp.meta_info["local_xyz_params"] = None
        return xyz.add_(1.0).mul_(0.5)
    lo = xyz.amin(dim=0)
    span = xyz.amax(dim=0) - lo + 1e-6
    comp.meta_info["local_xyz_params"] = {
        "x_min": float(lo[0]), "x_span": float(span[0]), "y_min": float(lo[1]),
        "y_span": float(span[1]), "z_min": float(lo[2]), "z_span": float(span[2])}
    return xyz.sub_(lo).div_(span).clamp_(0.0, 1.0)


def block_reshape(comp, block_size):
    """Re-tile the training state into blocks of bh x bw pixels: one row per block and
    frame, block pixel major and band minor; frames are padded to whole blocks with 0
    and a block trains when any of its pixels does. The output buffer lives in RAM, or
    in a memory-mapped file when the host cannot hold it."""
    bh, bw = block_size
    info = comp.meta_info
    T = len(info.get("timestamps") or []) or 1
    H, W, C = int(info["height"]), int(info["width"]), int(info["n_bands"])
    H_pad, W_pad = -(-H // bh) * bh, -(-W // bw) * bw
    Hb, Wb, K = H_pad // bh, W_pad // bw, bh * bw * C
    info["original_shape"] = [T, H, W, C]
    info["padded_shape"] = [T, H_pad, W_pad, C]
    info["height"], info["width"] = Hb, Wb
    print(f"[block reshape] block={[bh, bw]}: ({T}, {H}, {W}, {C}) -> ({T}, {Hb}, {Wb}, {K})"
          f"  (pad: +{H_pad - H} rows, +{W_pad - W} cols)")

    if comp.cpu_values.dtype == torch.float32:
        size32 = comp.cpu_values.numel() * 4 / _GB
        if size32 > _DOWNCAST_GB:
            print(f"[block reshape] downcasting cpu_values float32 -> float16 ({size32:.1f} "
                  f"GB -> {size32 / 2:.1f} GB) to fit RAM")
            comp.cpu_values = comp.cpu_values.to(torch.float16)
            gc.collect()
    e = 2 if comp.cpu_values.dtype == torch.float16 else 4
    out_gb = T * Hb * Wb * K * e / _GB
    avail = _available_memory_gb()
    in_gb = comp.cpu_values.numel() * e / _GB
    peak = in_gb + out_gb + _HEADROOM_GB
    memmap = peak > avail
    print(f"[block reshape] input {in_gb:.1f} GB, output {out_gb:.1f} GB, peak {peak:.1f} GB "
          f"vs avail {avail:.1f} GB => {'memmap' if memmap else 'RAM'} output buffer")
    mapped = None
    if memmap:
        mapped = _block_buffer_file(comp, int(out_gb * _GB * 1.1), (T, Hb * Wb, K), e)
        output = torch.from_numpy(mapped)
    else:
        output = torch.empty((T, Hb * Wb, K), dtype=comp.cpu_values.dtype)

    vals = comp.cpu_values.view(T, H, W, C)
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
    comp.cpu_values = output.view(T * Hb * Wb, K)

    m = comp.cpu_mask.view(T, H, W)
    # The block mask marks a block valid when any pixel is; the pixel mask is kept so
    # that pixels without data stay no-data in the stored mask and get no corrections.
    comp._pixel_mask = m
    if pad:
        padded = torch.zeros((T, H_pad, W_pad), dtype=torch.bool)
        padded[:, :H, :W] = m
        m = padded
    m = (m.view(T, Hb, bh, Wb, bw).permute(0, 1, 3, 2, 4).reshape(T, Hb, Wb, bh * bw)
         .any(dim=-1))
    comp.cpu_mask = m.reshape(T * Hb * Wb)
    del m
    gc.collect()

    flags = comp.cpu_mask.numpy()
    valid = sum(int(np.count_nonzero(flags[i:i + _COUNT_SLICE]))
                for i in range(0, flags.size, _COUNT_SLICE))
    print(f"[block reshape] cpu_values {tuple(comp.cpu_values.shape)}, cpu_mask "
          f"{tuple(comp.cpu_mask.shape)}, valid blocks {valid}/{flags.size}")


def _block_buffer_file(comp, need, shape, e):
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
    path = _claim_block_file(chosen, f"zema_blk_{os.getpid()}_{id(comp)}")
    comp._block_mmap_path = path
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


def _grid_rows(x, y):
    """Rows (x_j, y_i) of the H x W grid, row i * W + j."""
    yy, xx = torch.meshgrid(y, x, indexing="ij")
    return torch.stack([xx.reshape(-1), yy.reshape(-1)], dim=1).contiguous()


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
