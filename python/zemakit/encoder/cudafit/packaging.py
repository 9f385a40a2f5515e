"""The torch back end's packaging: the steps of a save, in torch.

The save itself is core's (``zemakit.encoder._packaging.save_container``, ``save_chunk_blob``,
``save_artifacts``): the order of its steps, the model swap and its undoing, where the quality
figures go, the printed lines and the writes. The steps here read torch tensors, load the
stored weights back into the torch network and hand core plain values; every payload and
record is core's too, through ``zemakit.encoder.payloads`` and ``_packaging``, so both back
ends store the same artifacts.

Functions that take the compressor as their first argument; the methods of
``cudafit.ZEMACompressor`` call them.
"""

import contextlib

import numpy as np
import torch

from zemakit.encoder import _packaging, payloads
from zemakit.encoder.cudafit.residuals import block_of
from zemakit.encoder.cudafit.training import require_completed_fit


class _SaveSteps:
    """The torch side of core's save (``zemakit.encoder._packaging.save_container`` and its
    siblings): each step reads the compressor's tensors through its own methods; the order,
    the model swap and its undoing, the lines and the writes are core's."""

    def __init__(self, comp, quantization_bit, residual_threshold, residual_dtype):
        self.comp = comp
        self.quantization_bit = quantization_bit  # handed on as the caller gave it
        self.residual_threshold = residual_threshold
        self.residual_dtype = residual_dtype
        self.pixels = None
        self._stored = None

    def pixel_shape(self):
        comp = self.comp
        if hasattr(comp.model, "config_params"):
            comp.config.update(comp.model.config_params)
        comp.config.setdefault("block_size", [1, 1])
        info = comp.meta_info
        if "original_shape" in info:
            T_orig, H_orig, W_orig, C_orig = info["original_shape"]
            self.pixels = [int(T_orig), int(H_orig), int(W_orig), int(C_orig)]
        else:
            self.pixels = [len(info.get("timestamps", [])), info.get("height", 0),
                           info.get("width", 0), info.get("n_bands", 1)]
        return [int(v) for v in self.pixels]

    def weights(self, _bits):
        payload, record = self.comp._build_weights_bytes(self.quantization_bit)
        return payload, record

    def mask(self, mask_mode, T_, H_, W_):
        return self.comp._build_mask_bytes(mask_mode, T_, H_, W_)

    def swap_in_decoder(self, weights_bytes, quant_info):
        scope = stored_weights(self.comp, weights_bytes, quant_info)
        scope.__enter__()  # a failure here has already put the trained weights back
        self._stored = scope

    def restore_model(self):
        scope, self._stored = self._stored, None
        if scope is not None:
            scope.__exit__(None, None, None)

    def residuals(self, T_, H_, W_, C_):
        payload, record = self.comp._build_residual_bytes(
            T_, H_, W_, C_, residual_threshold=self.residual_threshold,
            residual_dtype=self.residual_dtype)
        return payload, record

    def sampled_metrics(self):
        return self.comp.compute_quality_metrics()

    def pass_metrics(self, after_correction):
        name = "_quality_metrics_resid" if after_correction else "_quality_metrics_base"
        return getattr(self.comp, name, None)

    def dataset_meta(self, *_shape):
        return self.comp._build_outer_meta(self.pixels)

    def chunk_meta(self, quant_info, has_residuals, residual_info):
        return self.comp._build_chunk_meta(quant_info, has_residuals=has_residuals,
                                           residual_info_dict=residual_info)


def save_zema(comp, filename, quantization_bit, mask_mode, save_residuals, residual_threshold,
              residual_dtype):
    """Write the standard container and, when corrections were found, the rectified one."""
    require_completed_fit(comp)
    steps = _SaveSteps(comp, quantization_bit, residual_threshold, residual_dtype)
    _packaging.save_container(steps, filename, quantization_bit=quantization_bit,
                              mask_mode=mask_mode, save_residuals=save_residuals)


def save_chunk_blob(comp, filename, quantization_bit, mask_mode, save_residuals,
                    residual_threshold, residual_dtype):
    """Write one chunk binary; (Meta, ChunkMeta, size)."""
    require_completed_fit(comp)
    steps = _SaveSteps(comp, quantization_bit, residual_threshold, residual_dtype)
    return _packaging.save_chunk_blob(steps, filename, quantization_bit=quantization_bit,
                                      mask_mode=mask_mode, save_residuals=save_residuals)


def build_artifacts(comp, *, quantization_bit, mask_mode, save_residuals=False,
                    residual_threshold=0.005, residual_dtype="int16"):
    """Every artifact of one chunk: payloads, dataset and chunk metadata, quality metrics."""
    steps = _SaveSteps(comp, quantization_bit, residual_threshold, residual_dtype)
    return _packaging.save_artifacts(steps, quantization_bit=quantization_bit,
                                     mask_mode=mask_mode, save_residuals=save_residuals)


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
