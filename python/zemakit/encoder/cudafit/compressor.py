"""The class of the torch back end, ``cudafit.ZEMACompressor``.

Its methods are the steps of the encoding road, in the order a caller takes them; each one
hands its work to the module of its stage (``data``, ``training``, ``residuals``,
``packaging``), so that a caller or a test may still replace a step by name on the instance.

This is Python because its state is torch tensors and a torch module.
"""

import numpy as np
import torch

from zemakit.encoder.cudafit import data, packaging, residuals, training

__all__ = ["ZEMACompressor"]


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
        from zemakit.encoder import cudafit

        train_mode = cudafit._resolve_train_mode(train_mode)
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
        self.loader = cudafit.ZEMADatasetLoader(dtype=self.dtype_np)

    # ---- loading and training data (data) -------------------------------------------------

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
        return data.load_folder(self, folder_path, mode, tile_name, expected_bands, scale_factor,
                                valid_range, p99_removal, year_range)

    def load_dataset_zarr(self, zarr_path, variable=None, scale_factor=None, valid_range=None):
        """Read every frame of a Zarr variable into memory as ready training values.

        Values come back clipped to ``valid_range`` and normalised to [0, 1] by it, one row
        per pixel and frame; every row trains.

        Raises
        ------
        ValueError
            ``valid_range`` is None (before the store is opened).
        """
        return data.load_zarr(self, zarr_path, variable, scale_factor, valid_range)

    def load_dataset_zarr_streaming(self, zarr_path, variable=None, scale_factor=None,
                                    valid_range=None):
        """Open a Zarr variable as an out-of-core source; training reads its frames on demand
        and nothing is read here.
        """
        return data.load_zarr_streaming(self, zarr_path, variable, scale_factor, valid_range)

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
        return data.prepare(self, use_log, norm_mode, force_zero_training, block_size)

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
        return data.block_reshape(self, block_size)

    # ---- model and training (training) ----------------------------------------------------

    def build_zema_model(self, xy_hash_size, xy_base_resolution, xy_n_levels, xy_per_level_scale,
                         xy_features_per_level, t_hash_size, t_base_resolution, t_n_levels,
                         t_per_level_scale, t_features_per_level, spatial_scale, decoder_hidden,
                         n_hidden_layers, enable_deformation=False, ref_t_for_deformation=-1.0,
                         disable_temporal=False, block_size=(1, 1), temporal_mode="hash3d",
                         code_hash_size=None, code_base_resolution=None, code_n_levels=None,
                         code_per_level_scale=None, code_features_per_level=None,
                         t1d_hash_size=None, t1d_base_resolution=None, t1d_n_levels=None,
                         t1d_per_level_scale=None, t1d_features_per_level=None):
        """Build the ``ZEMANetwork`` for the prepared data on ``device`` and its ``config``.

        Raises
        ------
        KeyError
            ``meta_info`` has no "n_bands".
        ImportError
            tiny-cuda-nn is missing (from the network).
        """
        sizes = dict(locals())
        del sizes["self"]
        return training.build_zema_model(self, **sizes)

    @torch.no_grad()
    def _importance_weights(self, valid_pos_gpu, values, xyz, time_lut, spatial_size, batch,
                            alpha):
        """Per valid pixel, (its mean squared error over its finite bands) ** alpha + 1e-8."""
        return training.importance_weights(self, valid_pos_gpu, values, xyz, time_lut,
                                           spatial_size, batch, alpha)

    @staticmethod
    def _trainable_params(module):
        """The tiny-cuda-nn flat ``params`` of ``module``, or all its parameters."""
        return training.trainable_params(module)

    def _split_optimizer_params(self):
        """(hash-grid parameters, MLP parameters) of ``model``."""
        return training.split_optimizer_params(self)

    def fit(self, epochs=100, batch_size=524288, lr=0.01, lr_hash=None, loss_type="MSE",
            force_zero_training=False, early_stop=False, early_stop_patience=8,
            early_stop_min_delta_rel=0.005, early_stop_warmup_epochs=20, early_stop_ema_alpha=0.3,
            importance_sampling=False, imp_warmup_frac=0.5, imp_alpha=1.0, imp_refresh_epochs=3):
        """Train ``model`` on the prepared data, in memory or streamed.

        Returns
        -------
        bool
            False when there is no valid pixel (nothing is trained), True after training.

        Raises
        ------
        ValueError
            An unknown ``loss_type``, one the data cannot serve, or a bad setting.
        RuntimeError
            The weights became non-finite, or the streaming producer ended without batches.
        """
        options = dict(locals())
        del options["self"]
        return training.fit(self, **options)

    # ---- residuals and metrics (residuals) ------------------------------------------------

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
        return residuals.compute_residuals(self, threshold, batch_size, quantize)

    def _finalize_metrics(self, m_sse, m_sae, m_max, m_n, n_bands, source):
        """A quality-metrics record from per-band error sums, or None when nothing counted."""
        return residuals.finalize_metrics(m_sse, m_sae, m_max, m_n, n_bands, source)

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
        return residuals.compute_quality_metrics(self, n_frames, batch_size)

    # ---- saving (packaging) ---------------------------------------------------------------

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
        packaging.save_zema(self, filename, quantization_bit, mask_mode, save_residuals,
                            residual_threshold, residual_dtype)

    def save_chunk_blob(self, filename, quantization_bit=16, mask_mode="static",
                        save_residuals=False, residual_threshold=0.005, residual_dtype="int16"):
        """Write the trained chunk as one bare chunk binary (for the tiled encoder).

        The bytes go to a part file beside the target, which then replaces it.

        Returns
        -------
        (Meta, ChunkMeta, int)
            The dataset metadata, the chunk metadata written and the blob's size in bytes.
        """
        return packaging.save_chunk_blob(self, filename, quantization_bit, mask_mode,
                                         save_residuals, residual_threshold, residual_dtype)

    def _build_v09_artifacts(self, *, quantization_bit, mask_mode, save_residuals=False,
                             residual_threshold=0.005, residual_dtype="int16"):
        """Every artifact of one chunk: payloads, dataset and chunk metadata, quality metrics.

        Residuals and metrics are measured on the field with the weights as stored, which
        is what a reader rebuilds.
        """
        return packaging.build_artifacts(
            self, quantization_bit=quantization_bit, mask_mode=mask_mode,
            save_residuals=save_residuals, residual_threshold=residual_threshold,
            residual_dtype=residual_dtype)

    def _build_weights_bytes(self, quantization_bit):
        """(compressed weights payload, quantisation record): grids per-tensor int8/int16
        with a float16 decoder for 8 or 16 bits, everything float16 otherwise.
        """
        return packaging.build_weights_bytes(self, quantization_bit)

    def _build_mask_bytes(self, mask_mode, N, H, W):
        """The mask payload of N frames of H x W pixels from ``cpu_mask`` (b"" for "no")."""
        return packaging.build_mask_bytes(self, mask_mode, N, H, W)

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
        return packaging.build_residual_bytes(self, T_, H_, W_, C_,
                                              residual_threshold=residual_threshold,
                                              residual_dtype=residual_dtype)

    def _build_outer_meta(self, pixel_shape):
        """The dataset's ``Meta`` (meta.json) for a cube of ``pixel_shape`` (T, H, W, C)."""
        return packaging.build_outer_meta(self, pixel_shape)

    def _build_chunk_meta(self, quant_info_dict, *, has_residuals, residual_info_dict):
        """The ``ChunkMeta`` of a saved chunk; its ``extras`` take further keys."""
        return packaging.build_chunk_meta(self, quant_info_dict, has_residuals=has_residuals,
                                          residual_info_dict=residual_info_dict)

    def _write_v09_container(self, filename, meta_obj, chunk_blob):
        """Write ``chunk_blob`` as the one chunk of a new container at ``filename``.

        Raises
        ------
        FileExistsError
            ``filename`` exists.
        """
        packaging.write_container(self, filename, meta_obj, chunk_blob)
