"""The tiled encoder: a large cube encoded as a map of `encode_tile` over its tiles.

This module orchestrates compressors and an executor; everything that touches data (the
tiling, the windowed reads, the whole-input checks, the container) is the native module
``zemakit.encoder.tiled``. `encode_tile` is a pure function of picklable arguments, so any
``concurrent.futures.Executor`` runs it: the process pool by default, a dask.distributed
client's executor unchanged.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import io
import multiprocessing
import multiprocessing.context
import os
import sys
import tempfile
from pathlib import Path
from typing import Any, Dict, Optional, Sequence, Tuple

__all__ = ["encode_tiled", "encode_tile"]

# The model sizes build_zema_model needs; a tiled encode takes them from params_override.
_MODEL_SIZE_KEYS = (
    "xy_hash_size", "xy_base_resolution", "xy_n_levels", "xy_per_level_scale",
    "xy_features_per_level", "t_hash_size", "t_base_resolution", "t_n_levels",
    "t_per_level_scale", "t_features_per_level", "spatial_scale", "decoder_hidden",
    "n_hidden_layers",
)
_MODEL_OPTIONAL_KEYS = (
    "enable_deformation", "disable_temporal", "temporal_mode",
    "code_hash_size", "code_base_resolution", "code_n_levels", "code_per_level_scale",
    "code_features_per_level", "t1d_hash_size", "t1d_base_resolution", "t1d_n_levels",
    "t1d_per_level_scale", "t1d_features_per_level",
)
# fit's keyword for each override key.
_FIT_KEYS = {
    "epochs": "epochs", "batch_size": "batch_size", "lr": "lr", "lr_hash": "lr_hash",
    "train_loss_type": "loss_type", "early_stop": "early_stop",
    "early_stop_patience": "early_stop_patience",
    "early_stop_min_delta_rel": "early_stop_min_delta_rel",
    "early_stop_warmup_epochs": "early_stop_warmup_epochs",
    "early_stop_ema_alpha": "early_stop_ema_alpha",
    "importance_sampling": "importance_sampling", "imp_alpha": "imp_alpha",
    "imp_warmup_frac": "imp_warmup_frac", "imp_refresh_epochs": "imp_refresh_epochs",
    "force_zero_training": "force_zero_training",
}


def _read_args(plan: Dict[str, Any]) -> Dict[str, Any]:
    return dict(input_path=plan["input_path"], dataset_mode=plan["dataset_mode"],
                tile_name=plan["tile_name"], data_scale=plan["data_scale"],
                valid_range=plan["valid_range"])


def encode_tile(spec: Dict[str, Any], plan: Dict[str, Any]) -> Tuple[Dict[str, Any], bytes]:
    """Trains one tile on its stored window and returns (entry record, chunk binary).

    The compressor's printed lines are kept from the caller's output; the fit's progress bar
    goes to the process's own stderr. The batch is at most one pass over the tile's valid
    samples. The entry holds "tile", "meta_json", "size_bytes", "valid_samples" and
    "batch_size" (None when the tile has nothing to train).

    Raises
    ------
    ValueError
        input_valid_range made every valid pixel of the tile no data.
    RuntimeError
        The fit of a tile with valid samples ran no step.
    """
    import numpy as np

    from zemakit.encoder import tiled as native
    from zemakit.encoder.compressor import ZEMACompressor

    native.limit_process_threads(plan["threads"])
    ov = plan["params_override"]
    quiet = io.StringIO()
    batch = None
    with contextlib.redirect_stdout(quiet), contextlib.redirect_stderr(quiet), \
            tempfile.TemporaryDirectory() as tmp:
        comp = ZEMACompressor(train_dtype=ov.get("train_dtype", "auto"),
                              train_mode=ov.get("train_mode", "native_wgpu"))
        volume, mask, meta = native.read_tile(tile=spec, dtype=comp.dtype_np, **_read_args(plan))
        # The tile's own span: save_chunk_blob records it as the chunk's training time range.
        comp.global_start_date = meta["global_start_date"]
        comp.global_end_date = meta["global_end_date"]
        comp.meta_info.update(meta)
        comp.trans_matrix = meta["trans_matrix"]
        comp.volume, comp.nodata_mask_vol = volume, mask
        block = tuple(plan["block_size"])
        comp.prepare_training_data_optimized(
            use_log=bool(ov.get("use_log", False)), norm_mode=plan["cords_norm_mode"],
            force_zero_training=bool(ov.get("force_zero_training", False)), block_size=block)
        model = {k: ov[k] for k in _MODEL_SIZE_KEYS}
        model.update({k: ov[k] for k in _MODEL_OPTIONAL_KEYS if k in ov})
        comp.build_zema_model(block_size=block, **model)
        valid = int(np.count_nonzero(comp.cpu_mask))
        if valid == 0:
            native.check_empty_tile(tile=spec, **_read_args(plan))
        else:
            fit = {name: ov[k] for k, name in _FIT_KEYS.items() if k in ov}
            batch = fit["batch_size"] = native.tile_batch_size(
                batch_size=ov.get("batch_size"), valid_samples=valid, epochs=ov.get("epochs"))
            with contextlib.redirect_stderr(sys.__stderr__ or quiet):
                stepped = comp.fit(**fit)
            if not stepped:
                raise RuntimeError(f"tile {list(spec['id'])} trained no step on its {valid} "
                                   "valid samples")
        target = os.path.join(tmp, "tile.zemac")
        meta_obj, _, _ = comp.save_chunk_blob(
            target, quantization_bit=plan["quantization_bit"], mask_mode=plan["mask_mode"],
            save_residuals=plan["save_residuals"],
            residual_threshold=plan["residual_threshold"])
        blob = Path(target).read_bytes()
    entry = {"tile": spec, "meta_json": bytes(meta_obj.to_json()).decode("utf-8"),
             "size_bytes": len(blob), "valid_samples": valid, "batch_size": batch}
    return entry, blob


def _model_sizes_missing(params_override: Dict[str, Any]) -> list:
    return [k for k in _MODEL_SIZE_KEYS if params_override.get(k) is None]


# The exit code of a worker that left because it was re-running the caller's main script
# into an encode (see _leave_if_rerunning_main).
_MAIN_RERUN_EXIT = 87


def _rerunning_main() -> bool:
    """Whether this is a spawned process importing its parent's main script: multiprocessing
    runs the script as __mp_main__ before the process knows its parent or its work."""
    frame = sys._getframe(1)
    while frame is not None:
        if frame.f_code.co_name == "<module>" and frame.f_globals.get("__name__") == "__mp_main__":
            return True
        frame = frame.f_back
    return False


def _leave_if_rerunning_main() -> None:
    """Ends a worker whose import of an unguarded main script reached an encode, before it
    plans or prints anything; the parent sees the exit code and names the remedy."""
    if _rerunning_main():
        raise SystemExit(_MAIN_RERUN_EXIT)


def _end_with_parent(parent_pid: int) -> None:
    # Pool initializer: a worker of a killed encode ends with it.
    from zemakit.encoder import tiled as native

    native.end_with_parent(parent_pid)


class _SpawnContext(multiprocessing.context.SpawnContext):
    """The spawn context, keeping the processes it starts so that their exit codes tell why
    a pool broke."""

    def __init__(self) -> None:
        super().__init__()
        self.started: list = []

    def Process(self, *args: Any, **kwargs: Any) -> Any:  # noqa: N802 (multiprocessing's name)
        process = super().Process(*args, **kwargs)
        self.started.append(process)
        return process

    def reran_main(self) -> bool:
        return any(p.exitcode == _MAIN_RERUN_EXIT for p in self.started)


def _main_rerun_error() -> RuntimeError:
    script = getattr(sys.modules.get("__main__"), "__file__", None) or "the main script"
    return RuntimeError(
        f"The tiled encoder's worker processes start by importing {script}, which then runs "
        "its encode again in each of them. Put the script's top-level calls under "
        "`if __name__ == \"__main__\":` so that the workers import it without running them.")


def encode_tiled(
    *,
    input_path: Any,
    output_path: Any,
    xy_tile_size: int = -1,
    t_tile_size: int = -1,
    overlap: int = 0,
    t_overlap: int = 0,
    block_size: Sequence[int] = (1, 1),
    params_override: Optional[Dict[str, Any]] = None,
    only_tiles: Optional[Sequence[Sequence[int]]] = None,
    quantization_bit: int = 16,
    mask_mode: str = "static",
    save_residuals: bool = False,
    residual_threshold: Any = 0.005,
    cords_norm_mode: Optional[int] = 3,
    data_scale: Any = None,
    valid_range: Optional[Sequence[float]] = None,
    global_start_date: Any = None,
    global_end_date: Any = None,
    dataset_mode: Optional[str] = "standard",
    layout: Any = None,
    bake_preview: bool = False,
    prefetch_chunks: int = 1,
    workers: Optional[int] = None,
    executor: Optional[concurrent.futures.Executor] = None,
) -> str:
    """Encodes the input tile by tile and writes one container at `output_path`.

    Parameters
    ----------
    xy_tile_size, t_tile_size : int
        Tile side in pixels and segment length in frames; 0 or less leaves the axis whole.
    overlap, t_overlap : int
        Halo in pixels (y and x) and frames by which each tile's training window exceeds
        the cells it owns.
    params_override : dict
        Model and training settings of every tile (the thirteen model sizes are required).
    only_tiles : sequence of (t, y, x), optional
        Tiles to train; the others are listed as missing. None trains every tile.
    bake_preview : bool
        Bake the overview of the first frame into the container (``overview.tif``), the
        picture a viewer paints first; see ``zemakit.overview.bake_overview``.
    workers : int, optional
        Worker processes (else ZEMAKIT_TILED_WORKERS, else CPUs // 4).
    executor : concurrent.futures.Executor, optional
        Runs `encode_tile`; the default is a process pool of `workers` processes, spawned,
        which end when this process dies.

    Returns
    -------
    str
        The written container's path.

    Raises
    ------
    FileExistsError
        The target exists.
    ValueError
        Frames sharing a timestamp, a valid range that excludes every valid pixel of the
        input or of a tile, trained tiles without any valid pixel, a bad tile name or tile
        id, missing model sizes.
    NotImplementedError
        A data-source mode the tiled encoder cannot read.
    RuntimeError
        The default pool's workers, importing the caller's main script, were led into an
        encode again: the script's calls need an ``if __name__ == "__main__":`` guard.
    """
    _leave_if_rerunning_main()
    from tqdm.auto import tqdm

    from zemakit.encoder import tiled as native

    if native.target_exists(output_path):
        raise FileExistsError(str(Path(output_path).resolve()))
    params = dict(params_override or {})
    missing = _model_sizes_missing(params)
    if missing:
        raise ValueError(f"params_override lacks the model sizes {missing}; give them (the "
                         "planner's configuration holds every one)")
    mode = str(dataset_mode or "standard").lower()
    if mode == "hls" or mode == "dual_var_multiband":
        raise NotImplementedError(f"the tiled encoder reads folders of GeoTIFF frames "
                                  f"(standard, higlass, higlass_lai_fpar), not {dataset_mode!r}")
    tile_name, scale = native.layout_settings(dataset_mode=mode, layout=layout,
                                              data_scale=data_scale)
    grid = native.plan_input(input_path=input_path, dataset_mode=mode, tile_name=tile_name,
                             data_scale=scale, valid_range=valid_range,
                             xy_tile_size=int(xy_tile_size), t_tile_size=int(t_tile_size),
                             overlap=int(overlap), t_overlap=int(t_overlap),
                             only_tiles=only_tiles)
    n_workers = native.tiled_workers(workers)
    plan = {
        "input_path": str(input_path), "dataset_mode": mode, "tile_name": tile_name,
        "data_scale": scale, "valid_range": None if valid_range is None else list(valid_range),
        "params_override": params, "block_size": list(block_size),
        "cords_norm_mode": 3 if cords_norm_mode is None else cords_norm_mode,
        "quantization_bit": quantization_bit, "mask_mode": mask_mode,
        "save_residuals": bool(save_residuals), "residual_threshold": residual_threshold,
        "threads": native.threads_per_worker(n_workers),
    }
    tiles = grid["tiles"]
    if not tiles:
        raise ValueError("only_tiles selects no tile; name at least one tile to train")
    own = executor is None
    if own:
        context = _SpawnContext()
        executor = concurrent.futures.ProcessPoolExecutor(
            max_workers=min(n_workers, max(1, len(tiles))), mp_context=context,
            initializer=_end_with_parent, initargs=(os.getpid(),))
    trained, entries = [], []
    try:
        # At most `prefetch_chunks` tiles wait beyond those running.
        ahead = n_workers + max(0, int(prefetch_chunks))
        pending = set()
        with tqdm(total=len(tiles), desc="tiles", unit="tile") as bar:
            def take(done):
                for f in done:
                    entry, blob = f.result()
                    entries.append(entry)
                    trained.append((entry["tile"], blob, entry["meta_json"]))
                    bar.update(1)

            for spec in tiles:
                pending.add(executor.submit(encode_tile, spec, plan))
                if len(pending) >= ahead:
                    done, pending = concurrent.futures.wait(
                        pending, return_when=concurrent.futures.FIRST_COMPLETED)
                    take(done)
            take(concurrent.futures.as_completed(pending))
    except concurrent.futures.process.BrokenProcessPool:
        if own:
            executor.shutdown(wait=True, cancel_futures=True)  # joins: every exit code is known
            if context.reran_main():
                raise _main_rerun_error() from None
        raise
    finally:
        if own:
            executor.shutdown(wait=True, cancel_futures=True)
    if not any(entry["valid_samples"] for entry in entries):
        raise ValueError("the tiles to train hold no valid pixel (every value is no data in "
                         "its file), so the container would store nothing")
    text = lambda v: None if v is None else str(v)  # noqa: E731
    written = native.write_container(
        output_path=output_path, meta_json=entries[0]["meta_json"], extent=grid["extent"],
        xy_tile_size=int(xy_tile_size), t_tile_size=int(t_tile_size), overlap=int(overlap),
        t_overlap=int(t_overlap), trained=trained, not_trained=grid["not_trained"],
        timestamps=grid["timestamps"], transform=grid["transform"],
        global_start_date=text(global_start_date), global_end_date=text(global_end_date))
    if bake_preview:
        _bake_preview(written)
    return written


def _bake_preview(path: str) -> None:
    """Stores the overview sidecar that a viewer paints first; a container that cannot take
    it stays whole and usable, so a failure is reported, not raised."""
    from zemakit.overview import bake_overview

    try:
        # Quiet, like the tiles: opening the container for the render prints the reader's lines.
        with contextlib.redirect_stdout(io.StringIO()):
            bake_overview(path, verbose=False)
    except Exception as e:  # noqa: BLE001
        print(f"bake_preview: no overview was baked into {path} ({type(e).__name__}: {e}); the "
              "container is complete without it; zemakit.overview.bake_overview(path) tries "
              "again")
