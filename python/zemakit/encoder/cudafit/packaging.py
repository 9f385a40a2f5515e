"""The torch back end's packaging: the payloads, metadata records, containers and chunk blob
of a save.

The save's steps run here, in the order the compressor's own save takes them; every payload,
record, rule, printed line and file write is core's, through ``zemakit.encoder.payloads`` and
``zemakit.encoder._packaging``, so both back ends store the same artifacts. What stays Python
is reading torch tensors and loading the stored weights back into the torch network.

Functions that take the compressor as their first argument; the methods of
``cudafit.ZEMACompressor`` call them.
"""

import contextlib
from pathlib import Path as _Path

import numpy as np
import torch

from zemakit.encoder import _packaging, payloads
from zemakit.encoder.cudafit.residuals import block_of
from zemakit.encoder.cudafit.training import require_completed_fit


def _rectified_plan(save_residuals, art):
    """What the save does with the rectified chunk of ``art``."""
    asked, built = bool(save_residuals), art["chunk_meta_rect"] is not None
    outliers = int(art["residual_outliers"]) if asked and built else 0
    return _packaging.rectified_chunk(asked, built, outliers)


def save_zema(comp, filename, quantization_bit, mask_mode, save_residuals, residual_threshold,
              residual_dtype):
    """Write the standard container and, when corrections were found, the rectified one."""
    require_completed_fit(comp)
    if mask_mode == "dynamic-xor":
        print("Warning: 'dynamic-xor' is removed in v0.5, falling back to 'dynamic'.")
        mask_mode = "dynamic"
    art = comp._build_v09_artifacts(
        quantization_bit=quantization_bit, mask_mode=mask_mode, save_residuals=save_residuals,
        residual_threshold=residual_threshold, residual_dtype=residual_dtype)
    from zemakit.format.chunk_io import write_chunk_bytes

    print(f"=== Saving Standard Version: {filename} ===")
    blob = write_chunk_bytes(art["chunk_meta_std"], art["weights_bytes"], art["mask_bytes"], b"")
    comp._write_v09_container(filename, art["meta"], blob)
    plan = _rectified_plan(save_residuals, art)
    if plan == "store":
        rect = _packaging.rectified_name(str(filename))
        print(f"=== Saving Rectified Version: {rect} ===")
        blob = write_chunk_bytes(art["chunk_meta_rect"], art["weights_bytes"],
                                 art["mask_bytes"], art["residual_bytes"])
        comp._write_v09_container(rect, art["meta"], blob)
    elif plan == "nothing_to_store":
        print("=== 0 outliers: skipping rectified version (residuals correct nothing) ===")
    print("All Versions Saved.")


def save_chunk_blob(comp, filename, quantization_bit, mask_mode, save_residuals,
                    residual_threshold, residual_dtype):
    """Write one chunk binary; (Meta, ChunkMeta, size)."""
    require_completed_fit(comp)
    if mask_mode == "dynamic-xor":
        mask_mode = "dynamic"
    art = comp._build_v09_artifacts(
        quantization_bit=quantization_bit, mask_mode=mask_mode, save_residuals=save_residuals,
        residual_threshold=residual_threshold, residual_dtype=residual_dtype)
    from zemakit.format.chunk_io import write_chunk_bytes

    plan = _rectified_plan(save_residuals, art)
    if plan == "store":
        chunk_meta, residual_bytes = art["chunk_meta_rect"], art["residual_bytes"]
    else:
        chunk_meta, residual_bytes = art["chunk_meta_std"], b""
        if plan == "nothing_to_store":
            print(" -> 0 outliers: saved as no-residual chunk (has_residuals=False)")
    blob = write_chunk_bytes(chunk_meta, art["weights_bytes"], art["mask_bytes"],
                             residual_bytes)
    target = _Path(filename)
    size = _packaging.write_chunk_blob(target, blob)
    print(f" -> chunk blob written: {target}  ({_packaging.mebibytes(size)} MB)")
    return art["meta"], chunk_meta, size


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
    latent = cfg.get("temporal_mode", "hash3d") == "latent"
    members = _packaging.default_weight_members(bool(cfg.get("disable_temporal", False)), latent)
    return [(name, getattr(comp.model, member).params) for member, name in members]


def build_weights_bytes(comp, quantization_bit):
    """(compressed weights payload, quantisation record) of ``model``."""
    components = weight_components(comp)
    arrays = [t.detach().to(torch.float32).cpu().numpy().reshape(-1) for _, t in components]
    return payloads.weights_payload(arrays, [name for name, _ in components], quantization_bit)


def build_mask_bytes(comp, mask_mode, N, H, W):
    """The mask payload of N frames of H x W pixels from ``cpu_mask`` (b"" for "no")."""
    if comp.cpu_mask is None and comp.streaming_source is not None and mask_mode != "no":
        print(" -> Mask: a streaming source keeps no in-memory mask, so this chunk stores "
              "none (every pixel decodes as valid)")
    block = block_of(getattr(comp, "config", None))
    valid = None if comp.cpu_mask is None else comp.cpu_mask.reshape(-1).numpy()
    pixels = getattr(comp, "_pixel_mask", None)
    if valid is not None and block != (1, 1) and pixels is not None:
        valid, block = pixels.reshape(-1).numpy(), (1, 1)
    return payloads.mask_payload(valid, mask_mode, N, H, W, block)


def build_residual_bytes(comp, T_, H_, W_, C_, *, residual_threshold, residual_dtype):
    """Scan for corrections at the caller's threshold and pack them."""
    if comp.streaming_source is not None:
        raise NotImplementedError(
            "save_residuals is not yet supported in zarr_streaming mode (would require "
            "streaming the full archive a second time).")
    payloads.check_outlier_layout(T_, H_, W_, C_)
    print(" -> Computing Residuals for Ultra version (sparse)...")
    positions, values = comp.compute_residuals(threshold=residual_threshold,
                                               quantize=residual_dtype)
    band_scales = _native_band_scales(comp, C_)
    selection = None
    if band_scales is not None:
        # This back end selects at the threshold itself (the native one keeps rounding room).
        selection = _packaging.selection_threshold(residual_threshold, band_scales, "as_given")
    payload, record, _ = _packaging.residual_section(
        positions, values, T_, H_, W_, C_, band_scales=band_scales,
        threshold=residual_threshold, scale=comp.meta_info.get("scale_factor", 1.0),
        metrics=getattr(comp, "_quality_metrics_resid", None), selection=selection)
    return payload, record


def _native_band_scales(comp, C):
    """The per-band integer steps of the "native" value mode, or None for
    "perframe_int16"; prints the mode's line."""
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
    out = _packaging.native_band_scales(scales, C)
    if out is not None:
        print(f" -> Residual value mode: native DN (per-band scale={out})")
    return out


def build_outer_meta(comp, pixel_shape):
    """The dataset's ``Meta`` (meta.json) for a cube of ``pixel_shape`` (T, H, W, C)."""
    from zemakit.format.affine import coerce_affine

    T, H, W, C = pixel_shape
    info = comp.meta_info
    fields = {}
    bands = info.get("bands")
    if isinstance(bands, list):
        fields["band_records"] = bands
    else:
        names = info.get("band_names")
        fields.update(band_names=[str(n) for n in names] if names else None,
                      scale_factor=info.get("scale_factor", 1.0),
                      add_offset=info.get("add_offset", 0.0), data_range=info.get("data_range"))
    tx = info.get("transform")
    if tx is not None and not (isinstance(tx, (list, tuple)) and len(tx) == 0):
        try:
            fields["transform"] = coerce_affine(tx)
        except Exception as error:
            _packaging.warn_unusable_transform(repr(tx), str(error))
    start, end = comp.global_start_date, comp.global_end_date
    return _packaging.dataset_meta(
        [int(T), int(H), int(W), int(C)], timestamps=list(info.get("timestamps", [])),
        calendar=str(info.get("calendar", "gregorian")),
        global_start=str(start) if start else None, global_end=str(end) if end else None,
        dtype=str(info.get("dtype", "uint8")), crs=info.get("crs") or None,
        pixel_anchor=str(info.get("pixel_anchor", "upper_left")),
        missing_fill=info.get("missing_fill"), use_log=bool(info.get("use_log", False)),
        **fields)


def build_chunk_meta(comp, quant_info_dict, *, has_residuals, residual_info_dict):
    """The ``ChunkMeta`` of a saved chunk; its ``extras`` take further keys."""
    info = comp.meta_info
    start, end = comp.global_start_date, comp.global_end_date
    return _packaging.chunk_meta(
        dict(comp.config), quant_info_dict, has_residuals=bool(has_residuals),
        residual_info=residual_info_dict, global_start=str(start) if start else None,
        global_end=str(end) if end else None, n_timestamps=len(info.get("timestamps", [])),
        data_range=info.get("data_range"), n_bands=int(info.get("n_bands", 1)),
        norm_mode=info.get("norm_mode"), local_xyz_params=info.get("local_xyz_params"),
        local_planar_params=info.get("local_planar_params"))


def write_container(comp, filename, meta_obj, chunk_blob):
    """Write ``chunk_blob`` as the one chunk of a new container at ``filename``."""
    _packaging.write_single_chunk_container(filename, meta_obj, chunk_blob)
