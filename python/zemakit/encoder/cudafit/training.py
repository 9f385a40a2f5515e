"""The torch back end's training: model building and the ``fit`` loops.

Functions that take the compressor as their first argument; the methods of
``cudafit.ZEMACompressor`` call them. One ``fit`` call is one ``TrainingRun``: optimiser,
schedule, loss, samplers and early-stop state live on that object and end with the call.
Everything runs on the caller's thread except the streaming producer (``producer.Producer``),
which does host work only; the loop stops and joins it however the loop ends.

This is Python because it drives torch modules and a torch optimiser.
"""

import math
import os

import numpy as np
import torch
from torch import nn
from tqdm import tqdm

from zemakit.encoder import _packaging
from zemakit.encoder.cudafit.losses import (
    LOSS_TYPES,
    BandWeightedMSELoss,
    MaskedL1Loss,
    MaskedMSELoss,
    RelativeMSELoss,
    SAMLoss,
    masked_diff,
    row_squared_error,
)
from zemakit.encoder.cudafit.producer import Producer
from zemakit.models.ZEMANetwork import ZEMANetwork

_GB = 1073741824
_MB = 1048576
_INT32_LIMIT = 2147483648
_COUNT_SLICE = 134217728  # mask entries per slice of the valid-pixel count
_POWER_SLICE = 1000000  # rows per slice of the band-power pass
_LR_FLOOR = 0.0001


def cuda_mem_get_info():
    """(free, total) bytes of the current CUDA device; the router's only memory probe."""
    return torch.cuda.mem_get_info()


def autocast(enabled):
    return torch.autocast(device_type="cuda", enabled=bool(enabled))


def _grad_scaler(enabled):
    amp = getattr(torch, "amp", None)
    if amp is not None and hasattr(amp, "GradScaler"):
        return amp.GradScaler("cuda", enabled=bool(enabled))
    return torch.cuda.amp.GradScaler(enabled=bool(enabled))


# ---- model building --------------------------------------------------------------------


def build_zema_model(
    comp,
    xy_hash_size,
    xy_base_resolution,
    xy_n_levels,
    xy_per_level_scale,
    xy_features_per_level,
    t_hash_size,
    t_base_resolution,
    t_n_levels,
    t_per_level_scale,
    t_features_per_level,
    spatial_scale,
    decoder_hidden,
    n_hidden_layers,
    enable_deformation=False,
    ref_t_for_deformation=-1.0,
    disable_temporal=False,
    block_size=(1, 1),
    temporal_mode="hash3d",
    code_hash_size=None,
    code_base_resolution=None,
    code_n_levels=None,
    code_per_level_scale=None,
    code_features_per_level=None,
    t1d_hash_size=None,
    t1d_base_resolution=None,
    t1d_n_levels=None,
    t1d_per_level_scale=None,
    t1d_features_per_level=None,
):
    """Build the ``ZEMANetwork`` for the prepared data on ``device`` and its ``config``."""
    print(
        f"Building ZEMA Model (Quality: xy={xy_hash_size}, t={t_hash_size}, "
        f"disable_temporal={disable_temporal})..."
    )
    n_bands = comp.meta_info["n_bands"]
    norm_mode = comp.meta_info.get("norm_mode", 3)
    spatial_dims = 2 if (norm_mode == 2 or norm_mode == 3) else 3
    print(f"Detected Spatial Dims: {spatial_dims} (based on norm_mode={norm_mode})")
    block = (int(block_size[0]), int(block_size[1]))
    model = ZEMANetwork(
        n_output_dims=n_bands,
        xy_hash_size=xy_hash_size,
        xy_base_resolution=xy_base_resolution,
        xy_n_levels=xy_n_levels,
        xy_per_level_scale=xy_per_level_scale,
        xy_features_per_level=xy_features_per_level,
        t_hash_size=t_hash_size,
        t_base_resolution=t_base_resolution,
        t_n_levels=t_n_levels,
        t_per_level_scale=t_per_level_scale,
        t_features_per_level=t_features_per_level,
        spatial_scale=spatial_scale,
        decoder_hidden=decoder_hidden,
        n_hidden_layers=n_hidden_layers,
        spatial_dims=spatial_dims,
        enable_deformation=enable_deformation,
        ref_t_for_deformation=ref_t_for_deformation,
        disable_temporal=disable_temporal,
        block_size=block,
        temporal_mode=temporal_mode,
        code_hash_size=code_hash_size,
        code_base_resolution=code_base_resolution,
        code_n_levels=code_n_levels,
        code_per_level_scale=code_per_level_scale,
        code_features_per_level=code_features_per_level,
        t1d_hash_size=t1d_hash_size,
        t1d_base_resolution=t1d_base_resolution,
        t1d_n_levels=t1d_n_levels,
        t1d_per_level_scale=t1d_per_level_scale,
        t1d_features_per_level=t1d_features_per_level,
    ).to(comp.device)
    comp.model = model
    comp.config = {
        "type": "ZEMANetwork",
        "train_mode": comp.train_mode,
        "n_bands": n_bands,
        "xy_hash_size": xy_hash_size,
        "xy_base_resolution": xy_base_resolution,
        "xy_n_levels": xy_n_levels,
        "xy_per_level_scale": xy_per_level_scale,
        "xy_features_per_level": xy_features_per_level,
        "t_hash_size": t_hash_size,
        "t_base_resolution": t_base_resolution,
        "t_n_levels": t_n_levels,
        "t_per_level_scale": t_per_level_scale,
        "t_features_per_level": t_features_per_level,
        "spatial_scale": spatial_scale,
        "decoder_hidden": decoder_hidden,
        "n_hidden_layers": n_hidden_layers,
        "spatial_dims": spatial_dims,
        "disable_temporal": bool(disable_temporal),
        "block_size": list(block),
        "temporal_mode": temporal_mode,
    }


# ---- importance weights and parameter groups -------------------------------------------


def importance_weights(comp, valid_pos_gpu, values, xyz, time_lut, spatial_size, batch, alpha):
    """Per valid pixel, (its mean squared error over its finite bands) ** alpha + 1e-8.

    Evaluates the network over ``valid_pos_gpu`` in slices of ``batch`` without gradients;
    the result has one float32 entry per index, on the indices' device.
    """
    model = comp.model
    model.eval()
    try:
        n = valid_pos_gpu.numel()
        weights = torch.empty(n, dtype=torch.float32, device=valid_pos_gpu.device)
        for i in range(0, n, batch):
            vi = valid_pos_gpu[i : i + batch]
            frame = torch.div(vi, spatial_size, rounding_mode="floor")
            coords = torch.cat([xyz[vi % spatial_size], time_lut[frame].unsqueeze(1)], dim=1)
            with autocast(comp.use_amp):
                pred = model(coords.to(torch.float32))[0]
            weights[i : i + batch] = row_squared_error(
                pred.to(torch.float32), values[vi].to(torch.float32)
            )
    finally:
        model.train()
    weights.clamp_(min=0.0).pow_(alpha).add_(1e-8)
    return weights


def trainable_params(module):
    """The tiny-cuda-nn flat ``params`` of ``module``, or all its parameters."""
    params = getattr(module, "params", None)
    if isinstance(params, nn.Parameter) and params.requires_grad:
        return [params]
    return list(module.parameters())


def split_optimizer_params(comp):
    """(hash-grid parameters, MLP parameters) of ``model``."""
    hash_params, mlp_params = [], []
    for name in ("enc_spatial", "enc_phenology", "enc_code", "enc_time", "enc_deform"):
        module = getattr(comp.model, name, None)
        if module is not None:
            hash_params += trainable_params(module)
    for name in ("decoder", "net_deform"):
        module = getattr(comp.model, name, None)
        if module is not None:
            mlp_params += trainable_params(module)
    return hash_params, mlp_params


def _rand_coprime_stride(nn_count):
    """A random stride in [n div 4 + 1, n - 1] coprime with n, or 1."""
    if nn_count <= 2:
        return 1
    for _ in range(128):
        stride = int(torch.randint(nn_count // 4 + 1, nn_count, (1,)).item())
        if math.gcd(stride, nn_count) == 1:
            return stride
    return 1


def _is_host_memory_error(error):
    return isinstance(error, MemoryError) or (
        isinstance(error, RuntimeError) and "can't allocate memory" in str(error)
    )


# ---- fit -------------------------------------------------------------------------------


def fit(
    comp,
    epochs=100,
    batch_size=524288,
    lr=0.01,
    lr_hash=None,
    loss_type="MSE",
    force_zero_training=False,
    early_stop=False,
    early_stop_patience=8,
    early_stop_min_delta_rel=0.005,
    early_stop_warmup_epochs=20,
    early_stop_ema_alpha=0.3,
    importance_sampling=False,
    imp_warmup_frac=0.5,
    imp_alpha=1.0,
    imp_refresh_epochs=3,
):
    """Train ``model`` on the prepared data, in memory or streamed."""
    options = dict(locals())
    del options["comp"]
    comp._fit_failure = "the last fit() did not finish"
    try:
        run = TrainingRun(comp, **options)
        if not run.set_up():
            comp._fit_failure = "the last fit() found no valid pixels and trained nothing"
            return False
        run.train()
    except Exception as error:
        comp._fit_failure = f"the last fit() failed ({type(error).__name__}: {error})"
        raise
    comp._fit_failure = None
    return run.report()


def require_completed_fit(comp):
    """Raise unless the last ``fit`` (if any) ran to its end; the savers call this first.

    Raises
    ------
    RuntimeError
        The last ``fit`` returned False or raised.
    """
    reason = getattr(comp, "_fit_failure", None)
    if reason is not None:
        raise RuntimeError(
            f"Cannot save: {reason}, so the model holds no trained result. "
            "Run fit() to completion before saving."
        )


class TrainingRun:
    """The state of one ``fit`` call on one compressor (``comp``).

    Used by one thread, except that the streaming producer calls ``sampler_func`` on its
    own thread; the sampler's state (``_std`` or the pool attributes) is that thread's alone
    while the producer runs.
    """

    def __init__(self, comp, **options):
        self.comp = comp
        for name, value in options.items():
            setattr(self, name, value)
        # Counters of the optimiser steps; the streaming mode continues from them after an
        # out-of-memory hand-over, so the budget and the schedule are never restarted.
        self.uniform_done = 0
        self.optimizer_step = 0
        self.importance_budget = 0.0

    # -- set-up --

    def set_up(self):
        comp = self.comp
        if torch.cuda.is_available():
            torch.cuda.empty_cache()
        device = comp.device
        if self.lr_hash is not None and self.lr_hash != self.lr:
            hash_params, mlp_params = comp._split_optimizer_params()
            self.optimizer = torch.optim.Adam(
                [
                    {"params": hash_params, "lr": self.lr_hash, "name": "hash"},
                    {"params": mlp_params, "lr": self.lr, "name": "mlp"},
                ]
            )
            print(
                f"Training Start: epochs={self.epochs}, LR_hash={self.lr_hash} / "
                f"LR_mlp={self.lr} (Device: {device})"
            )
        else:
            self.optimizer = torch.optim.Adam(comp.model.parameters(), lr=self.lr)
            print(f"Training Start: epochs={self.epochs}, LR={self.lr} (Device: {device})")
        self.scaler = _grad_scaler(comp.use_amp)

        meta = comp.meta_info
        n_files = len(meta["timestamps"])
        height, width = meta["height"], meta["width"]
        self.total_pixels = n_files * height * width
        self.spatial_size = height * width

        if self.loss_type == "S2_SR" and self.batch_size % 4 != 0:
            self.batch_size = (self.batch_size // 4) * 4
            print(f"Warning: Batch size adjusted to {self.batch_size} for S2_SR mode.")

        if self.force_zero_training or comp.streaming_source is not None:
            self.num_valid_pixels = self.total_pixels
        else:
            total_len = comp.cpu_mask.numel()
            self.num_valid_pixels = 0
            print(f"Counting valid pixels in chunks (Total: {total_len})...")
            for i in range(0, total_len, _COUNT_SLICE):
                end = min(i + _COUNT_SLICE, total_len)
                self.num_valid_pixels += int(comp.cpu_mask[i:end].sum().item())
        # Also an empty grid from a source: there is nothing to train, not a division by 0.
        if self.num_valid_pixels == 0:
            print("Warning: No valid pixels found! Skipping training.")
            return False
        print(f"Total Pixels: {self.total_pixels}")
        ratio = self.num_valid_pixels / self.total_pixels
        print(f"Valid Pixels: {self.num_valid_pixels} (Ratio: {ratio:.2%})")

        pass_steps = max(1, math.ceil(self.num_valid_pixels / self.batch_size))
        if self.num_valid_pixels < 1000000:
            minimum_steps = max(1, math.ceil(2005 / max(1, self.epochs)))
            self.passes_per_epoch = max(1, math.ceil(minimum_steps / pass_steps))
        else:
            self.passes_per_epoch = 1
        self.es_steps_per_epoch = pass_steps * self.passes_per_epoch
        self.steps = self.es_steps_per_epoch * self.epochs

        self.importance_extra_frac = float(os.environ.get("ZEMAKIT_IMPORTANCE_EXTRA_FRAC", "0.125"))
        if not self.importance_sampling:
            self.importance_extra_frac = 0.0
        if self.importance_extra_frac < 0.0:
            raise ValueError("ZEMAKIT_IMPORTANCE_EXTRA_FRAC must be non-negative")
        self.imp_warmup_steps = int(self.steps * float(self.imp_warmup_frac))
        self.importance_extra_steps = int(
            max(0, self.steps - self.imp_warmup_steps) * self.importance_extra_frac
        )
        self.optimizer_steps = self.steps + self.importance_extra_steps
        print(
            f"Total Steps: {self.steps} uniform + {self.importance_extra_steps} importance "
            f"(Batch Size: {self.batch_size}, {self.passes_per_epoch} complete pass(es)/epoch)"
        )

        self.es_epoch_loss_sum = torch.zeros((), device=device)
        self.es_epoch_loss_count = 0
        self.es = self._early_stop_record()
        self.es_stopped_at = None
        if self.early_stop:
            print(
                f"Early stop ON: patience={self.early_stop_patience} epochs, "
                f"min_delta_rel={self.early_stop_min_delta_rel}, "
                f"ema_alpha={self.early_stop_ema_alpha}, "
                f"warmup={self.early_stop_warmup_epochs} epochs "
                f"(1 epoch = {self.es_steps_per_epoch} steps)."
            )
        self.scheduler = torch.optim.lr_scheduler.CosineAnnealingLR(
            self.optimizer, T_max=max(1, self.optimizer_steps), eta_min=_LR_FLOOR
        )
        return True

    def _set_up_loss(self):
        comp = self.comp
        loss_type = self.loss_type
        self.rrmse_loss_weights = None
        self.rrmse_scale = None
        if loss_type == "MSE_RRMSE":
            self._band_weights()
        self.criterion_mse = MaskedMSELoss()
        self.criterion_sam = SAMLoss() if "SAM" in loss_type else None
        if loss_type not in LOSS_TYPES:
            raise ValueError(
                f"Unknown loss_type {loss_type!r}; expected one of {', '.join(LOSS_TYPES)}"
            )
        if comp.cpu_values is not None:
            channels = int(comp.cpu_values.shape[1])
        else:
            channels = int(getattr(comp.streaming_source, "n_bands", 1))
        if loss_type == "MSE_LAI_FPAR" and channels < 2:
            raise ValueError(
                "loss_type 'MSE_LAI_FPAR' needs two target channels (LAI, FPAR); "
                f"the training data have {channels}"
            )
        mse = self.criterion_mse
        if loss_type == "MSE":
            print("Using MSE Loss.")
            loss = mse
        elif loss_type == "MSE_REL":
            print("Using relative MSE Loss.")
            loss = RelativeMSELoss(0.05)
        elif loss_type == "MSE_REL03":
            print("Using relative MSE Loss (min scale 0.03).")
            loss = RelativeMSELoss(0.03)
        elif loss_type == "MSE_REL_B3_03":
            print("Using relative MSE Loss (B3 min scale 0.03, others 0.05).")
            loss = RelativeMSELoss(0.05, {2: 0.03})
        elif loss_type == "MSE_RRMSE":
            print("Using global band-wise RRMSE Loss.")
            loss = BandWeightedMSELoss(self.rrmse_loss_weights)
        elif loss_type == "L1":
            print("Using L1 Loss.")
            loss = MaskedL1Loss()
        elif loss_type == "MSE_SAM":
            print("Using MSE_SAM Loss.")
            sam = self.criterion_sam

            def loss(preds, targets):
                return mse(preds, targets) + 0.01 * sam(preds, targets)

        else:
            print("Using MSE_LAI_FPAR Loss.")

            def loss(preds, targets):
                return mse(preds[:, 0:1], targets[:, 0:1]) + 5.0 * mse(
                    preds[:, 1:2], targets[:, 1:2]
                )

        def compute_loss(preds, targets, step, coords=None):
            return loss(preds, targets)

        self.compute_loss = compute_loss

    def _band_weights(self):
        """Per-channel weights that make MSE_RRMSE the error relative to each band's power."""
        comp = self.comp
        if comp.cpu_values is None:
            raise ValueError("TCNN MSE_RRMSE requires materialized CPU training values")
        if comp.meta_info.get("use_log", False):
            raise ValueError("MSE_RRMSE is not supported together with use_log")
        values = comp.cpu_values
        output_dim = int(values.shape[1])
        ranges = np.asarray(comp.meta_info["data_range"], dtype=np.float64)
        if ranges.ndim != 2 or ranges.shape[1] != 2:
            ranges = ranges.reshape(-1)[:2].reshape(1, 2)
        if output_dim % ranges.shape[0] != 0:
            raise ValueError("MSE_RRMSE output dimension does not match band data ranges")
        repeats = output_dim // ranges.shape[0]
        output_min = np.tile(ranges[:, 0], repeats)
        output_scale = np.tile(ranges[:, 1] - ranges[:, 0], repeats)
        # Sums and counts per channel over the finite values only, like the losses.
        power_sum = np.zeros(output_dim, dtype=np.float64)
        power_count = np.zeros(output_dim, dtype=np.float64)
        n_rows = int(values.shape[0])
        for start in range(0, n_rows, _POWER_SLICE):
            end = min(start + _POWER_SLICE, n_rows)
            normalized = values[start:end].to(torch.float64)
            if not self.force_zero_training:
                normalized = normalized[comp.cpu_mask[start:end]]
            if normalized.numel() == 0:
                continue
            physical = normalized.numpy() * output_scale + output_min
            finite = np.isfinite(physical)
            power_sum += (np.where(finite, physical, 0.0) ** 2).sum(axis=0)
            power_count += finite.sum(axis=0)
        band_power = np.maximum(power_sum / np.maximum(power_count, 1), 1e-4)
        weights = output_scale**2 / band_power
        self.rrmse_scale = float(weights.mean())
        weights = weights / self.rrmse_scale
        self.rrmse_loss_weights = torch.as_tensor(weights, dtype=torch.float32, device=comp.device)
        print(
            "TCNN loss: global band-wise relative MSE (power="
            + np.array2string(band_power, precision=4)
            + ", weights="
            + np.array2string(weights, precision=3)
            + ")"
        )

    def _early_stop_record(self):
        """Core's early-stop record with this back end's warm-up rule (the best follows every
        new low), or None with early stop off."""
        if not self.early_stop:
            return None
        return _packaging.EarlyStop(
            self.early_stop_patience, self.early_stop_min_delta_rel,
            self.early_stop_warmup_epochs, self.early_stop_ema_alpha, warmup_tracks_low=True)

    # The early-stop members of the run, as core's record holds them.

    @property
    def es_ema(self):
        return None if self.es is None else self.es.average

    @property
    def es_best_loss(self):
        return float("inf") if self.es is None else self.es.best

    @property
    def es_patience_counter(self):
        return 0 if self.es is None else self.es.bad_epochs

    # -- one step --

    def train_step(self, coords, targets, step):
        """One optimiser step on a batch; returns (total loss, main loss), detached."""
        model = self.comp.model
        self.optimizer.zero_grad()
        with autocast(self.comp.use_amp):
            coords_f32 = coords.to(torch.float32)
            preds, offsets = model(coords_f32)
            preds = preds.to(torch.float32)
            targets = targets.to(torch.float32)
            loss_main = self.compute_loss(preds, targets, step, coords=coords_f32)
            loss_anchor = 0.0
            ref_t = model.ref_t_for_deformation
            if ref_t >= 0.0:
                is_ref = (coords_f32[:, -1] - ref_t).abs() < 1e-5
                if bool(is_ref.any()):
                    finite, _, diff = masked_diff(preds[is_ref], targets[is_ref])
                    ref_mse = (diff * diff).sum() / finite.sum().clamp_min(1)
                    loss_anchor = ref_mse * 1.0
            loss_reg = 0.0
            if offsets is not None:
                loss_reg = (offsets.to(torch.float32) ** 2).mean() * 1.0
            loss = loss_main + loss_reg + loss_anchor
        self.scaler.scale(loss).backward()
        self.scaler.step(self.optimizer)
        self.scaler.update()
        self.scheduler.step()
        return loss.detach(), loss_main.detach()

    def progress_postfix(self, loss_total, loss_main, current_lr):
        main_value = float(loss_main.item())
        if self.rrmse_scale is not None:
            rrmse = 100.0 * math.sqrt(max(main_value * self.rrmse_scale, 0.0))
            return {"loss": f"{main_value:.2e}", "rrmse": f"{rrmse:.2f}%"}
        return {
            "loss": f"{float(loss_total.item()):.2e}",
            "mse": f"{main_value:.2e}",
            "lr": f"{current_lr:.2e}",
        }

    def _show_progress(self, pbar, loss_total, loss_main):
        """Every 1000 optimiser steps: the postfix, and the weights checked for divergence."""
        if self.optimizer_step % 1000 != 0:
            return
        current_lr = self.optimizer.param_groups[0]["lr"]
        pbar.set_postfix(self.progress_postfix(loss_total, loss_main, current_lr))
        self._require_finite_weights()

    def _require_finite_weights(self):
        # Non-finite weights stay non-finite (every later gradient is NaN), so checking at
        # the progress read-backs and at the end catches a divergence without a per-step sync.
        for param in self.comp.model.parameters():
            if not bool(torch.isfinite(param).all()):
                raise RuntimeError(
                    "Training stopped: the model weights became non-finite by optimizer step "
                    f"{self.optimizer_step}; lower lr/lr_hash or train in float32."
                )

    def _early_stop_update(self, uniform_count, loss_main, pbar, label):
        """Adds a step's loss; at an epoch boundary updates the EMA. True: stop the run."""
        self.es_epoch_loss_sum = self.es_epoch_loss_sum + loss_main
        self.es_epoch_loss_count += 1
        if uniform_count % self.es_steps_per_epoch != 0:
            return False
        epoch_idx = uniform_count // self.es_steps_per_epoch
        mean_loss = float((self.es_epoch_loss_sum / max(self.es_epoch_loss_count, 1)).item())
        self.es_epoch_loss_sum = torch.zeros((), device=self.comp.device)
        self.es_epoch_loss_count = 0
        if self.es.end_epoch(epoch_idx, mean_loss):
            self.es_stopped_at = epoch_idx
            pbar.set_description(f"{label}  [early stop @ epoch {epoch_idx} ema={self.es_ema:.3e}]")
            return True
        return False

    # -- the run --

    def train(self):
        comp = self.comp
        self.cpu_time_lut = comp.time_lut.detach().cpu()
        self._set_up_loss()
        self._std = {"pos": None, "n": 0, "cur": 0, "offset": 0, "stride": 1, "fallback": False}
        if comp.streaming_source is not None:
            self.sampler_func = self.prepare_super_batch_streaming
        else:
            self.sampler_func = self.prepare_super_batch_standard
        use_streaming = self._route()
        if not use_streaming:
            use_streaming = self._run_in_memory()
        if use_streaming:
            self._run_streaming()

    def report(self):
        if self.early_stop and self.es_stopped_at is not None:
            print(f"Training Done (early stopped at epoch {self.es_stopped_at} of {self.epochs}).")
        else:
            print("Training Done.")
        return True

    def _route(self):
        comp = self.comp
        if comp.cpu_values is not None:
            data_size_bytes = comp.cpu_values.numel() * comp.cpu_values.element_size()
        else:
            data_size_bytes = self.total_pixels * comp.meta_info["n_bands"] * comp.bytes_per_pixel
        override = os.environ.get("ZEMAKIT_STREAM_THRESHOLD_GB")
        if override is not None:
            stream_gb = float(override)
        elif torch.cuda.is_available():
            stream_gb = max(2.0, cuda_mem_get_info()[1] / _GB / 2)
        else:
            stream_gb = 6.0
        use_streaming = data_size_bytes > stream_gb * _GB
        print(
            f"  [router] in-memory cutoff {stream_gb:.1f} GB  "
            f"(this chunk {data_size_bytes / _GB:.2f} GB)"
        )
        if self.loss_type == "S2_SR":
            use_streaming = True
            print("Force Streaming Mode for S2_SR to ensure structured batch sampling.")
        if comp.streaming_source is not None:
            use_streaming = True
            print("Force Streaming Mode: zarr_streaming source detected.")
        if self.importance_sampling and not use_streaming and torch.cuda.is_available():
            est_peak = data_size_bytes + self.total_pixels + int(16 * self.num_valid_pixels) + _GB
            free_b = cuda_mem_get_info()[0]
            if est_peak > 0.9 * free_b:
                use_streaming = True
                print(
                    f"  [importance] Full-GPU footprint ~{est_peak / _GB:.1f} GB > "
                    f"{0.9 * free_b / _GB:.1f} GB free -> routing to streaming "
                    "(per-pool importance, works at any size)"
                )
        return use_streaming

    # -- in-memory mode --

    def _run_in_memory(self):
        """Trains with every value on the device; True when out of device memory."""
        print(f"[Mode: In-Memory] Loading all data to device ({self.comp.device})...")
        try:
            self._in_memory_loop()
        except torch.cuda.OutOfMemoryError:
            out_of_memory = True
        else:
            out_of_memory = False
        # The handler's frames, and the device tensors they held, are gone by now.
        if out_of_memory:
            print("OOM in in-memory mode! Falling back to Streaming...")
            if torch.cuda.is_available():
                torch.cuda.empty_cache()
        return out_of_memory

    def gpu_batch(self, valid_indices):
        frame = torch.div(valid_indices, self.spatial_size, rounding_mode="floor")
        spatial = valid_indices % self.spatial_size
        coords = torch.cat(
            [self.gpu_xyz_cache[spatial], self.gpu_time_lut[frame].unsqueeze(1)], dim=1
        )
        return coords, self.gpu_all_values[valid_indices]

    def _in_memory_loop(self):
        comp = self.comp
        device = comp.device
        self.gpu_all_values = comp.cpu_values.to(device)
        self.gpu_all_mask = comp.cpu_mask.to(device)
        self.gpu_xyz_cache = comp.xyz_cache.to(device)
        self.gpu_time_lut = comp.time_lut
        try:
            self._in_memory_steps()
        finally:
            self.gpu_all_values = self.gpu_all_mask = self.gpu_xyz_cache = None
            self.gpu_time_lut = None

    def _in_memory_steps(self):
        comp = self.comp
        device = comp.device
        use_perm, valid_pos, n_valid_idx = True, None, 0
        try:
            valid_pos = torch.nonzero(comp.cpu_mask.reshape(-1)).reshape(-1)
            if self.total_pixels < _INT32_LIMIT:
                valid_pos = valid_pos.to(torch.int32)
            n_valid_idx = int(valid_pos.numel())
            index_mb = valid_pos.element_size() * n_valid_idx / _MB
            print(
                f"  [sampling] without-replacement over {n_valid_idx} valid pixels "
                f"(CPU index {index_mb:.0f} MB, strided, ~2 MB/step to device)"
            )
        except (MemoryError, RuntimeError) as error:
            if not _is_host_memory_error(error):
                raise
            use_perm, valid_pos = False, None
            print("  [sampling] index array too large for RAM -> with-replacement random")
        if use_perm and n_valid_idx == 0:
            raise ValueError("cpu_mask has no valid pixel to train on")
        perm_cur, pass_offset, pass_stride = n_valid_idx, 0, 1

        imp_on = (
            bool(self.importance_sampling)
            and self.importance_extra_frac > 0.0
            and use_perm
            and valid_pos is not None
        )
        imp_valid_pos_gpu = imp_weights = imp_cdf = None
        if imp_on:
            try:
                imp_valid_pos_gpu = valid_pos.to(device).to(torch.int64)
                imp_weights = torch.ones(n_valid_idx, dtype=torch.float32, device=device)
            except torch.cuda.OutOfMemoryError:
                imp_on = False
                imp_valid_pos_gpu = imp_weights = None
                print("  [importance] index/weights don't fit VRAM -> uniform sampling")
        if imp_on:
            imp_refresh_steps = max(
                int(self.es_steps_per_epoch * float(self.imp_refresh_epochs)), 1
            )
            imp_active = False
            print(
                f"  [importance] ON: uniform warmup {self.imp_warmup_steps} steps "
                f"({self.imp_warmup_frac:.0%}), then +{self.importance_extra_frac:.1%} "
                f"error^{self.imp_alpha} correction steps; refresh every {imp_refresh_steps} "
                "uniform steps"
            )

        batch_size = self.batch_size
        label = "Training (In-Memory)"
        pbar = tqdm(total=self.optimizer_steps, desc=label)
        try:
            for uniform_step in range(self.steps):
                if use_perm:
                    if perm_cur >= n_valid_idx:
                        perm_cur = 0
                        pass_offset = int(torch.randint(0, n_valid_idx, (1,)).item())
                        pass_stride = _rand_coprime_stride(n_valid_idx)
                    take = min(batch_size, n_valid_idx - perm_cur)
                    i_pass = torch.arange(perm_cur, perm_cur + take, dtype=torch.int64)
                    sel = (pass_offset + i_pass * pass_stride) % n_valid_idx
                    valid_indices = valid_pos[sel].to(device, non_blocking=True).to(torch.int64)
                    perm_cur += take
                else:
                    indices = torch.randint(0, self.total_pixels, (batch_size,), device=device)
                    valid_indices = indices[self.gpu_all_mask[indices]]
                    if valid_indices.numel() == 0:
                        self.uniform_done = uniform_step + 1
                        continue
                coords_input, batch_targets = self.gpu_batch(valid_indices)
                loss_total_t, loss_main_t = self.train_step(
                    coords_input, batch_targets, self.optimizer_step
                )
                self.uniform_done = uniform_step + 1
                self.optimizer_step += 1
                pbar.update(1)
                self._show_progress(pbar, loss_total_t, loss_main_t)
                if self.early_stop and self._early_stop_update(
                    uniform_step + 1, loss_main_t, pbar, label
                ):
                    break
                if not imp_on or uniform_step < self.imp_warmup_steps:
                    continue
                since_warmup = uniform_step - self.imp_warmup_steps
                if not imp_active or since_warmup % imp_refresh_steps == 0:
                    imp_weights = comp._importance_weights(
                        imp_valid_pos_gpu,
                        self.gpu_all_values,
                        self.gpu_xyz_cache,
                        self.gpu_time_lut,
                        self.spatial_size,
                        batch_size,
                        float(self.imp_alpha),
                    )
                    imp_cdf = torch.cumsum(imp_weights, dim=0)
                    imp_active = True
                self.importance_budget += self.importance_extra_frac
                if self.importance_budget < 1.0:
                    continue
                take = min(batch_size, n_valid_idx)
                r = torch.rand(take, device=device) * imp_cdf[-1]
                sel = torch.searchsorted(imp_cdf, r).clamp_(max=n_valid_idx - 1)
                correction_coords, correction_targets = self.gpu_batch(imp_valid_pos_gpu[sel])
                self.train_step(correction_coords, correction_targets, self.optimizer_step)
                self.optimizer_step += 1
                self.importance_budget -= 1.0
                pbar.update(1)
            self._require_finite_weights()
        finally:
            pbar.close()

    def prepare_super_batch_standard(self, size):
        """A host super batch of at most ``size`` valid pixels of the in-memory data."""
        comp = self.comp
        st = self._std
        if st["pos"] is None and not st["fallback"]:
            try:
                pos = torch.nonzero(comp.cpu_mask.reshape(-1)).reshape(-1)
                if self.total_pixels < _INT32_LIMIT:
                    pos = pos.to(torch.int32)
                st["pos"], st["n"] = pos, int(pos.numel())
                st["cur"] = st["n"]
            except (MemoryError, RuntimeError):
                st["fallback"] = True
        if st["fallback"]:
            indices = torch.randint(0, self.total_pixels, (int(size),))
            valid_indices = indices[comp.cpu_mask.reshape(-1)[indices]]
            if valid_indices.numel() == 0:
                return None, None
        else:
            n = st["n"]
            if n == 0:
                raise ValueError("cpu_mask has no valid pixel to draw a batch from")
            if st["cur"] >= n:
                st["cur"] = 0
                st["offset"] = int(torch.randint(0, n, (1,)).item())
                st["stride"] = _rand_coprime_stride(n)
            take = min(int(size), n - st["cur"])
            i = torch.arange(st["cur"], st["cur"] + take, dtype=torch.int64)
            sel = (st["offset"] + i * st["stride"]) % n
            valid_indices = st["pos"][sel].to(torch.int64)
            st["cur"] += take
        targets = comp.cpu_values[valid_indices]
        frame = torch.div(valid_indices, self.spatial_size, rounding_mode="floor")
        spatial = valid_indices % self.spatial_size
        coords = torch.cat(
            [comp.xyz_cache[spatial], self.cpu_time_lut[frame].unsqueeze(1)], dim=-1
        )
        return coords, targets

    # -- streaming source --

    def _refresh_streaming_pool(self):
        comp = self.comp
        src = comp.streaming_source
        n_pool_chunks = getattr(comp, "_streaming_chunks_in_pool", 32)
        chunk_size_t = getattr(comp, "_streaming_chunk_size", 24)
        n_t = int(src.n_timesteps)
        # The frames after the last whole chunk form one shorter chunk, so they train too.
        n_chunks = max(1, -(-n_t // chunk_size_t))
        chunk_starts = np.random.choice(n_chunks, size=min(n_pool_chunks, n_chunks), replace=False)
        frames = []
        for start_chunk in chunk_starts:
            t0 = int(start_chunk) * chunk_size_t
            frames.extend(range(t0, min(t0 + chunk_size_t, n_t)))
        time_indices = np.asarray(frames, dtype=np.int64)
        comp._streaming_pool_data = src.read_timesteps(time_indices)
        comp._streaming_pool_time_indices = time_indices
        comp._streaming_pool_uses = 0
        # A later fit with another source must not draw from this pool.
        comp._streaming_pool_source = src

    def prepare_super_batch_streaming(self, size):
        """A host super batch of random pixels of the current pool of source frames."""
        comp = self.comp
        refresh_every = getattr(comp, "_streaming_pool_refresh_every", 16)
        pool = getattr(comp, "_streaming_pool_data", None)
        uses = getattr(comp, "_streaming_pool_uses", 0)
        same_source = getattr(comp, "_streaming_pool_source", None) is comp.streaming_source
        if pool is None or uses >= refresh_every or not same_source:
            self._refresh_streaming_pool()
            pool = comp._streaming_pool_data
        time_indices = comp._streaming_pool_time_indices
        k_steps, h_src, w_src, _ = pool.shape
        pool_size = k_steps * h_src * w_src
        if pool_size == 0:
            raise ValueError(
                f"The streaming pool holds no pixel ({k_steps} frames of {h_src} x {w_src}); "
                "nothing to train on"
            )
        n_draw = min(int(size), pool_size)
        flat_idx = np.random.randint(0, pool_size, size=n_draw)
        plane = h_src * w_src
        k_idx = flat_idx // plane
        rem = flat_idx % plane
        y_idx = rem // w_src
        x_idx = rem % w_src
        targets = torch.from_numpy(pool[k_idx, y_idx, x_idx, :]).contiguous()
        s_coords = comp.xyz_cache[torch.from_numpy(y_idx * w_src + x_idx)]
        t_coords = self.cpu_time_lut[torch.from_numpy(time_indices[k_idx])].unsqueeze(1)
        coords = torch.cat([s_coords, t_coords], dim=-1)
        comp._streaming_pool_uses = getattr(comp, "_streaming_pool_uses", 0) + 1
        return coords, targets

    # -- streaming mode --

    def _run_streaming(self):
        comp = self.comp
        device = comp.device
        batch_size = self.batch_size
        print("[Mode: Threaded Streaming] Double-Buffering Enabled.")
        super_batch_size = max(batch_size * 50, 4194304)
        self.super_batch_size = (super_batch_size // 4) * 4
        print(f" -> Super Batch Size: {self.super_batch_size}")
        imp_stream = bool(self.importance_sampling) and self.importance_extra_frac > 0.0
        imp_alpha_f = float(self.imp_alpha)
        if imp_stream:
            print(
                f"  [importance] ON (streaming, per-pool): uniform warmup {self.imp_warmup_steps} "
                f"steps ({self.imp_warmup_frac:.0%}), then error^{imp_alpha_f} correction within "
                f"each pool (+{self.importance_extra_frac:.1%} steps)"
            )
        producer = Producer(self.sampler_func, self.super_batch_size)
        producer.start()
        label = "Training (Stream)"
        pbar = tqdm(total=self.optimizer_steps, desc=label, initial=self.optimizer_step)
        try:
            producer.wait_ready()
            while self.uniform_done < self.steps:
                cpu_coords, cpu_targets = producer.take()
                gpu_coords = cpu_coords.to(device, non_blocking=True)
                gpu_targets = cpu_targets.to(device, non_blocking=True)
                pool_size = int(gpu_coords.shape[0])
                inner_steps = max(1, math.ceil(pool_size / batch_size))
                pool_cdf = None
                if imp_stream and self.uniform_done >= self.imp_warmup_steps:
                    pool_cdf = self._score_pool(gpu_coords, gpu_targets, imp_alpha_f)
                for inner_step in range(inner_steps):
                    if self.uniform_done >= self.steps:
                        break
                    start = inner_step * batch_size
                    end = min(start + batch_size, pool_size)
                    loss_total_t, loss_main_t = self.train_step(
                        gpu_coords[start:end], gpu_targets[start:end], self.optimizer_step
                    )
                    self.optimizer_step += 1
                    self.uniform_done += 1
                    pbar.update(1)
                    self._show_progress(pbar, loss_total_t, loss_main_t)
                    if self.early_stop and self._early_stop_update(
                        self.uniform_done, loss_main_t, pbar, label
                    ):
                        self.uniform_done = self.steps
                        break
                    if pool_cdf is None:
                        continue
                    self.importance_budget += self.importance_extra_frac
                    if self.importance_budget < 1.0:
                        continue
                    count = min(batch_size, pool_size)
                    rr = torch.rand(count, device=device) * pool_cdf[-1]
                    mini_idx = torch.searchsorted(pool_cdf, rr).clamp_(max=pool_size - 1)
                    self.train_step(
                        gpu_coords[mini_idx], gpu_targets[mini_idx], self.optimizer_step
                    )
                    self.optimizer_step += 1
                    self.importance_budget -= 1.0
                    pbar.update(1)
                del gpu_coords, gpu_targets, pool_cdf
            self._require_finite_weights()
        finally:
            producer.signal_stop()
            pbar.close()
            producer.join()

    def _score_pool(self, coords, targets, alpha):
        """Running sum of (error ** alpha + 1e-8) over the rows of one super batch."""
        model = self.comp.model
        pool_size = int(coords.shape[0])
        with torch.no_grad():
            perr = torch.empty(pool_size, dtype=torch.float32, device=coords.device)
            for i in range(0, pool_size, self.batch_size):
                j = min(i + self.batch_size, pool_size)
                with autocast(self.comp.use_amp):
                    pred = model(coords[i:j].to(torch.float32))[0]
                perr[i:j] = row_squared_error(
                    pred.to(torch.float32), targets[i:j].to(torch.float32)
                )
        perr.clamp_(min=0.0).pow_(alpha).add_(1e-8)
        return torch.cumsum(perr, dim=0)
