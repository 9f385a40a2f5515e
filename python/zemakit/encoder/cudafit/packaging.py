"""The torch back end's packaging: the payloads, metadata records, containers and chunk blob
of a save.

Functions that take the compressor as their first argument; the methods of
``cudafit.ZEMACompressor`` call them.
"""

import contextlib
import os
import re
import tempfile
from pathlib import Path as _Path

import numpy as np
import torch

from zemakit.encoder.cudafit.residuals import block_of, per_band
from zemakit.encoder.cudafit.training import require_completed_fit

_MB = 1048576
_DATE_ONLY = re.compile(r"\d{4}-\d{2}-\d{2}")


def save_zema(comp, filename, quantization_bit=16, mask_mode="static", save_residuals=False,
              residual_threshold=0.005, residual_dtype="int16"):
    """Write the trained chunk as a one-chunk container; with ``save_residuals`` also a
    "-rectified.zema" container whose chunk carries the corrections."""
    require_completed_fit(comp)
    if mask_mode == "dynamic-xor":
        print("Warning: 'dynamic-xor' is removed in v0.5, falling back to 'dynamic'.")
        mask_mode = "dynamic"
    art = comp._build_v09_artifacts(
        quantization_bit=quantization_bit, mask_mode=mask_mode, save_residuals=save_residuals,
        residual_threshold=residual_threshold, residual_dtype=residual_dtype)
    from zemakit.format.chunk_io import write_chunk_bytes

    print(f"=== Saving Standard Version: {filename} ===")
    blob = write_chunk_bytes(art["chunk_meta_std"], art["weights_bytes"], art["mask_bytes"],
                             b"")
    comp._write_v09_container(filename, art["meta"], blob)
    if save_residuals and art["chunk_meta_rect"] is not None:
        if art["residual_outliers"] > 0:
            rect = _rectified_name(str(filename))
            print(f"=== Saving Rectified Version: {rect} ===")
            blob = write_chunk_bytes(art["chunk_meta_rect"], art["weights_bytes"],
                                     art["mask_bytes"], art["residual_bytes"])
            comp._write_v09_container(rect, art["meta"], blob)
        else:
            print("=== 0 outliers: skipping rectified version (residuals correct nothing) ===")
    print("All Versions Saved.")


def save_chunk_blob(comp, filename, quantization_bit=16, mask_mode="static",
                    save_residuals=False, residual_threshold=0.005, residual_dtype="int16"):
    """Write the trained chunk as one bare chunk binary (for the tiled encoder)."""
    require_completed_fit(comp)
    if mask_mode == "dynamic-xor":
        mask_mode = "dynamic"
    art = comp._build_v09_artifacts(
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


def build_artifacts(comp, *, quantization_bit, mask_mode, save_residuals=False,
                         residual_threshold=0.005, residual_dtype="int16"):
    """Every artifact of one chunk: payloads, dataset and chunk metadata, quality metrics."""
    if hasattr(comp.model, "config_params"):
        comp.config.update(comp.model.config_params)
    comp.config.setdefault("block_size", [1, 1])
    info = comp.meta_info
    if "original_shape" in info:
        T_orig, H_orig, W_orig, C_orig = info["original_shape"]
        pixel_shape = [int(T_orig), int(H_orig), int(W_orig), int(C_orig)]
    else:
        pixel_shape = [len(info.get("timestamps", [])), info.get("height", 0),
                       info.get("width", 0), info.get("n_bands", 1)]
    T_, H_, W_, C_ = (int(v) for v in pixel_shape)
    print("Packaging ZEMA assets...")
    weights_bytes, quant_info = comp._build_weights_bytes(quantization_bit)
    mask_bytes = comp._build_mask_bytes(mask_mode, T_, H_, W_)
    residual_bytes, residual_info = b"", None
    with stored_weights(comp, weights_bytes, quant_info):
        if save_residuals:
            residual_bytes, residual_info = comp._build_residual_bytes(
                T_, H_, W_, C_, residual_threshold=residual_threshold,
                residual_dtype=residual_dtype)
            quality_std = getattr(comp, "_quality_metrics_base", None)
            quality_rect = getattr(comp, "_quality_metrics_resid", None)
        else:
            quality_std, quality_rect = comp.compute_quality_metrics(), None
    meta_obj = comp._build_outer_meta(pixel_shape)
    chunk_std = comp._build_chunk_meta(quant_info, has_residuals=False,
                                       residual_info_dict=None)
    chunk_rect = None
    if save_residuals:
        chunk_rect = comp._build_chunk_meta(quant_info, has_residuals=True,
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
def stored_weights(comp, weights_bytes, quant_info):
    """While the body runs, ``model`` holds the weights as a reader decodes them from
    ``weights_bytes``; the trained weights come back afterwards, however the body ends."""
    from zemakit.reader.reader import ZEMAReader
    from zemakit.utils.compression import fast_decompress

    flat = ZEMAReader._decode_weights_from_raw(fast_decompress(weights_bytes), quant_info)
    params = [p for _, p in weight_components(comp)]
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


def weight_components(comp):
    """[(name, tensor)] of the stored weights, the decoder last."""
    export = getattr(comp.model, "export_weight_components", None)
    if export is not None:
        tensors, names = export()
        return list(zip(names, tensors))
    cfg = comp.config
    if cfg.get("disable_temporal", False):
        members = [("spatial", "enc_spatial")]
    elif cfg.get("temporal_mode", "hash3d") == "latent":
        members = [("spatial", "enc_spatial"), ("code", "enc_code"), ("time", "enc_time")]
    else:
        members = [("spatial", "enc_spatial"), ("phenology", "enc_phenology")]
    members.append(("decoder", "decoder"))
    return [(name, getattr(comp.model, attr).params) for name, attr in members]


def build_weights_bytes(comp, quantization_bit):
    """(compressed weights payload, quantisation record): grids per-tensor int8/int16
    with a float16 decoder for 8 or 16 bits, everything float16 otherwise."""
    from zemakit.encoder.payloads import weights_payload

    components = weight_components(comp)
    arrays = [t.detach().to(torch.float32).cpu().numpy().reshape(-1) for _, t in components]
    return weights_payload(arrays, [name for name, _ in components], quantization_bit)


def build_mask_bytes(comp, mask_mode, N, H, W):
    """The mask payload of N frames of H x W pixels from ``cpu_mask`` (b"" for "no")."""
    from zemakit.encoder.payloads import mask_payload

    if comp.cpu_mask is None and comp.streaming_source is not None and mask_mode != "no":
        print(" -> Mask: a streaming source keeps no in-memory mask, so this chunk stores "
              "none (every pixel decodes as valid)")
    block = block_of(getattr(comp, "config", None))
    valid = None if comp.cpu_mask is None else comp.cpu_mask.reshape(-1).numpy()
    pixels = getattr(comp, "_pixel_mask", None)
    if valid is not None and block != (1, 1) and pixels is not None:
        valid, block = pixels.reshape(-1).numpy(), (1, 1)
    return mask_payload(valid, mask_mode, N, H, W, block)


def build_residual_bytes(comp, T_, H_, W_, C_, *, residual_threshold, residual_dtype):
    """Scan for corrections and pack them in the "chunked_v1" layout."""
    from zemakit.encoder.payloads import check_outlier_layout, residual_payload

    if comp.streaming_source is not None:
        raise NotImplementedError(
            "save_residuals is not yet supported in zarr_streaming mode (would require "
            "streaming the full archive a second time).")
    check_outlier_layout(T_, H_, W_, C_)
    print(" -> Computing Residuals for Ultra version (sparse)...")
    positions, values = comp.compute_residuals(threshold=residual_threshold,
                                               quantize=residual_dtype)
    band_scales = _native_band_scales(comp, C_)
    payload, stats = residual_payload(positions, values, T_, H_, W_, C_, band_scales)
    if stats["outlier_count"]:
        thresholds = np.asarray(per_band(residual_threshold, C_))
        coarse = int(np.count_nonzero(np.abs(stats["errors"]) > thresholds[positions % C_]))
        if coarse:
            print(f" -> Warning: {coarse} of {positions.size} residual corrections are stored "
                  "more coarsely than the threshold; those values stay off by more than it")
        _fold_stored_error(comp, stats)
    scale = comp.meta_info.get("scale_factor", 1.0)
    record = {
        "dtype": stats["dtype"],
        "value_mode": "native" if band_scales is not None else "perframe_int16",
        "band_scales": band_scales,
        "threshold": (per_band(residual_threshold, 1)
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


def _native_band_scales(comp, C):
    """The per-band integer steps of the "native" value mode, or None for
    "perframe_int16"."""
    scales = comp.meta_info.get("band_scales")
    src_dtype = comp.meta_info.get("src_dtype")
    bh, bw = block_of(getattr(comp, "config", None))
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


def _fold_stored_error(comp, stats):
    # The scan counts an outlier's error as 0 after correction; as stored it errs by the
    # quantisation error, which the codec measured per band.
    record = getattr(comp, "_quality_metrics_resid", None)
    if record is None:
        return
    for c, band in enumerate(record["bands"]):
        n = band["n_valid"]
        if n <= 0 or c >= len(stats["sq_error"]):
            continue
        band["rmse"] = float(np.sqrt((band["rmse"] ** 2 * n + stats["sq_error"][c]) / n))
        band["mae"] = float((band["mae"] * n + stats["abs_error"][c]) / n)
        band["max"] = float(max(band["max"], stats["max_error"][c]))


def build_outer_meta(comp, pixel_shape):
    """The dataset's ``Meta`` (meta.json) for a cube of ``pixel_shape`` (T, H, W, C)."""
    from zemakit.format.affine import coerce_affine
    from zemakit.format.meta import BandInfo, Meta, TimeInfo

    T, H, W, C = (int(v) for v in pixel_shape)
    info = comp.meta_info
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
        start, end = comp.global_start_date, comp.global_end_date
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


def build_chunk_meta(comp, quant_info_dict, *, has_residuals, residual_info_dict):
    """The ``ChunkMeta`` of a saved chunk; its ``extras`` take further keys."""
    from zemakit.format.chunk_io import (ChunkMeta, QuantizationInfo, ResidualInfo,
                                         TrainTimeRange)

    info = comp.meta_info
    stamps = info.get("timestamps", [])
    time_range = None
    if comp.global_start_date and comp.global_end_date:
        time_range = TrainTimeRange(start=_isoize(comp.global_start_date),
                                    end=_isoize(comp.global_end_date), n_frames=len(stamps))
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
        model_config=dict(comp.config),
        quantization_info=QuantizationInfo.from_dict(quant_info_dict),
        train_data_range=train_range,
        train_time_range=time_range,
        has_residuals=bool(has_residuals),
        residual_info=(ResidualInfo.from_dict(residual_info_dict)
                       if residual_info_dict is not None else None),
        extras=extras,
    )


def write_container(comp, filename, meta_obj, chunk_blob):
    """Write ``chunk_blob`` as the one chunk of a new container at ``filename``."""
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


def _listed(value, n):
    if isinstance(value, (list, tuple)):
        return list(value)
    return [float(value)] * n


def _rectified_name(target):
    base = target[:-5] if target.lower().endswith(".zema") else target
    return base + "-rectified.zema"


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
