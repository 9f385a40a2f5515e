"""Field engine benchmark: zemakit._native against the torch stand-in for tiny-cuda-nn.

Both run in this process, on the same weights and the same thread count, on two field sizes.
Prints decode points/s, training samples/s per step, the engine/torch ratios, the MLP's
achieved FLOP rate as a fraction of this machine's peak FMA rate (the decode MLP also timed
alone, over grid features made up front), and the grid gather's rate
beside a plain random gather of the same count. The engine's earlier kernels
(ZEMAKIT_FIELD_KERNELS=previous, read on every call) are timed beside the current ones, calls
alternating, so a loaded machine slows both alike; each side has its own decoder and trainer,
made under its own kernels, so the earlier side keeps its tables on plain pages. The random
gather's bound is printed over plain and over huge pages. Without --threads the script runs itself at
4, 8 and all cores.

    PYTHONPATH=build/python /usr/bin/python3 bench/field_engine.py [--threads N] [--frame SIDE] [--quick]
"""

import argparse
import contextlib
import json
import mmap
import os
import re
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

_ROOT = Path(__file__).resolve().parents[1]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--threads", type=int, default=0, help="cores to use (default: all available)")
    p.add_argument("--decode-points", type=int, default=1 << 18)
    p.add_argument("--frame", type=int, default=4096,
                   help="side of the frame decoded as one window, as the viewer's slider does (default 4096)")
    p.add_argument("--batch", type=int, default=1 << 18, help="training batch (default 2^18)")
    p.add_argument("--quick", action="store_true", help="fewer repeats, small configuration only")
    return p.parse_args()


ARGS = parse_args()
if not ARGS.threads:
    _all = len(os.sched_getaffinity(0))
    for _n in sorted({min(4, _all), min(8, _all), _all}):
        subprocess.run([sys.executable, *sys.argv, "--threads", str(_n)], check=True)
    sys.exit(0)
# Pin the process before either library starts its pool: TBB and torch then see the same cores.
_cpus = sorted(os.sched_getaffinity(0))
if ARGS.threads:
    _cpus = _cpus[: ARGS.threads]
    os.sched_setaffinity(0, _cpus)
THREADS = len(_cpus)

import numpy as np  # noqa: E402
import torch  # noqa: E402

torch.set_num_threads(THREADS)
sys.path.insert(0, str(_ROOT / "tests" / "stubs"))
import tinycudann as tcnn  # noqa: E402
from zemakit import _native  # noqa: E402
from zemakit.encoder.engine_trainer import EngineTrainer  # noqa: E402
from zemakit.reader.engine_decoder import EngineDecoder  # noqa: E402


def grid(levels, features, log2_size, base, scale):
    return dict(levels=levels, features=features, log2_size=log2_size, base=base, scale=scale)


CONFIGS = {
    "small": dict(xy=grid(8, 2, 16, 16, 1.5), t=grid(8, 2, 18, 4, 1.5), hidden=64, layers=2, bands=4,
                  spatial_scale=0.5),
    "planner default": dict(xy=grid(12, 4, 22, 64, 1.42), t=grid(8, 4, 20, 16, 1.4), hidden=64, layers=3,
                            bands=10, spatial_scale=0.1),
}


def model_config(spec):
    config = {"type": "ZEMANetwork", "train_mode": "native_cpu", "n_bands": spec["bands"]}
    for prefix in ("xy", "t"):
        g = spec[prefix]
        config.update({
            f"{prefix}_hash_size": g["log2_size"], f"{prefix}_base_resolution": g["base"],
            f"{prefix}_n_levels": g["levels"], f"{prefix}_per_level_scale": g["scale"],
            f"{prefix}_features_per_level": g["features"],
        })
    config.update(spatial_scale=spec["spatial_scale"], decoder_hidden=spec["hidden"],
                  n_hidden_layers=spec["layers"], spatial_dims=2, enable_deformation=False,
                  ref_t_for_deformation=-1.0, disable_temporal=False, block_size=[1, 1],
                  temporal_mode="hash3d")
    return config


class TorchField(torch.nn.Module):
    """The field over the stand-in, composed as docs/field.md says."""

    def __init__(self, config):
        super().__init__()
        def enc(prefix, dims, seed):
            return tcnn.Encoding(n_input_dims=dims, seed=seed, encoding_config={
                "otype": "HashGrid", "n_levels": config[f"{prefix}_n_levels"],
                "n_features_per_level": config[f"{prefix}_features_per_level"],
                "log2_hashmap_size": config[f"{prefix}_hash_size"],
                "base_resolution": config[f"{prefix}_base_resolution"],
                "per_level_scale": config[f"{prefix}_per_level_scale"]})
        self.scale = float(config["spatial_scale"])
        self.enc_spatial = enc("xy", 2, 1)
        self.enc_phenology = enc("t", 3, 2)
        width = self.enc_spatial.n_output_dims + self.enc_phenology.n_output_dims
        self.decoder = tcnn.Network(n_input_dims=width, n_output_dims=config["n_bands"], seed=3, network_config={
            "otype": "FullyFusedMLP", "activation": "ReLU", "output_activation": "None",
            "n_neurons": config["decoder_hidden"], "n_hidden_layers": config["n_hidden_layers"]})
        with torch.no_grad():  # grids as after some training, so lookups are not all ~0
            for e in (self.enc_spatial, self.enc_phenology):
                e.params.uniform_(-0.5, 0.5, generator=torch.Generator().manual_seed(4))

    def forward(self, coords):
        coarse = coords.clone()
        coarse[:, :2] *= self.scale
        return self.decoder(torch.cat([self.enc_spatial(coords[:, :2].contiguous()), self.enc_phenology(coarse)], 1))

    def flat(self):
        return torch.cat([m.params.detach() for m in (self.enc_spatial, self.enc_phenology, self.decoder)]).numpy()


def timed(fn, repeats):
    """Best wall time of `repeats` calls after one warm-up call (one call when that is slow)."""
    start = time.perf_counter()
    fn()
    if time.perf_counter() - start > 3.0:
        repeats = 1
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def timed_pair(raw, adapter, repeats):
    """Best wall times of two calls run alternately, so drift in the machine hits both alike."""
    raw()
    adapter()
    best_raw = best_adapter = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        raw()
        best_raw = min(best_raw, time.perf_counter() - start)
        start = time.perf_counter()
        adapter()
        best_adapter = min(best_adapter, time.perf_counter() - start)
    return best_raw, best_adapter


@contextlib.contextmanager
def previous_kernels():
    """The engine's earlier kernels for the calls inside (same values, older speed)."""
    os.environ["ZEMAKIT_FIELD_KERNELS"] = "previous"
    try:
        yield
    finally:
        del os.environ["ZEMAKIT_FIELD_KERNELS"]


def old_and_new(fn_old, fn, repeats):
    """Best times of fn_old with the earlier kernels and of fn with the current ones, run
    alternately. Each side has its own engine object, made under its own kernels, so the
    earlier side also keeps the earlier memory (plain pages for its tables)."""
    def old():
        with previous_kernels():
            fn_old()
    return timed_pair(old, fn, repeats)


def made_under_previous(make):
    with previous_kernels():
        return make()


def peak_fma():
    """Peak float32 FLOP/s = cores x clock x FMA units x lanes x 2, and how it was estimated."""
    flags, mhz = set(), None
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags") and not flags:
                flags = set(line.split(":", 1)[1].split())
            elif line.startswith("cpu MHz") and mhz is None:
                mhz = float(line.split(":", 1)[1])
    try:
        mhz = int(Path("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq").read_text()) / 1000
    except (OSError, ValueError):
        pass
    lanes = 16 if "avx512f" in flags else 8 if "avx2" in flags else 4
    units = 2 if "fma" in flags else 1
    peak = THREADS * mhz * 1e6 * units * lanes * 2
    how = (f"{THREADS} cores x {mhz / 1000:.2f} GHz x {units} FMA units x {lanes} float32 lanes x 2 "
           f"FLOP = {peak / 1e9:.0f} GFLOP/s")
    return peak, how


def mlp_macs(field):
    """Multiply-adds of one MLP pass per row (padded shapes, as the engine computes them)."""
    return sum(rows * cols for rows, cols in field.decoder.shapes)


def gather_rates(spec, flat, batch, profile_old, profile, repeats):
    """The grid lookups' rate in table rows (at most one cache line each) per second, beside a
    plain random gather of the same count over the field's own grid table (numpy's take on
    every thread, each on its own indices): the memory's random-access bound."""
    xy, t = spec["xy"], spec["t"]
    per_row = xy["levels"] * 4 + t["levels"] * 8  # corners: 2^2 per spatial, 2^3 per space-time level
    count = batch * per_row
    features = xy["features"]
    table = flat[: flat.size // features * features].reshape(-1, features)
    piece = min(1 << 20, -(-count // THREADS))
    rounds = -(-count // (piece * THREADS))
    indices = [np.random.default_rng(10 + k).integers(0, table.shape[0], piece) for k in range(THREADS)]
    outs = [np.empty((piece, features), np.float32) for _ in range(THREADS)]

    def bound_over(tab):
        with ThreadPoolExecutor(THREADS) as pool:
            def lane(k):
                for _ in range(rounds):
                    np.take(tab, indices[k], axis=0, out=outs[k])

            return rounds * piece * THREADS / timed(lambda: list(pool.map(lane, range(THREADS))), repeats)

    # The engine keeps its tables on huge pages (the previous kernels on plain ones): the bound on
    # each kind of page, the same indices.
    bounds = {"plain pages": bound_over(table)}
    huge = huge_page_copy(table)
    if huge is not None:
        bounds["huge pages"] = bound_over(huge)
        del huge
    print(f"         grid gather: {count / 1e6:.1f} M table rows per step; random-gather bound "
          f"over {table.shape[0] / 1e6:.1f} M rows: "
          + ", ".join(f"{b / 1e9:.3f} G rows/s on {k}" for k, b in bounds.items()))
    for label, prof in (("previous", profile_old), ("now", profile)):
        if prof[4] > 0:
            rate = count / (prof[4] / 1e3)
            print(f"         grid gather ({label}): {rate / 1e9:.3f} G rows/s = "
                  + ", ".join(f"{rate / b:.0%} of the bound on {k}" for k, b in bounds.items()))


def huge_page_copy(a):
    """A copy of `a` in memory advised for huge pages, or None where Python cannot ask."""
    if not hasattr(mmap, "MADV_HUGEPAGE"):
        return None
    mem = mmap.mmap(-1, max(a.nbytes, 1))
    mem.madvise(mmap.MADV_HUGEPAGE)
    out = np.frombuffer(mem, dtype=a.dtype, count=a.size).reshape(a.shape)  # keeps `mem` alive
    out[...] = a
    return out


def bench_config(name, spec, peak, repeats):
    config = model_config(spec)
    text = json.dumps(config)
    field = TorchField(config)
    flat = field.flat().copy()
    print(f"\n== {name}: {flat.size / 1e6:.1f} M parameters, decoder {spec['hidden']} x {spec['layers']}, "
          f"{spec['bands']} bands ==")
    rng = np.random.default_rng(0)

    # Decoding.
    points = rng.random((ARGS.decode_points, 3), np.float32)
    decoder = _native.EngineDecoder(text)
    decoder.load_weights(flat)
    decoder_old = made_under_previous(lambda: _native.EngineDecoder(text))
    made_under_previous(lambda: decoder_old.load_weights(flat))
    engine_out = decoder.forward(points)
    with torch.no_grad():
        torch_out = field(torch.from_numpy(points)).numpy()
    err = float(np.abs(engine_out - torch_out).max() / max(np.abs(torch_out).max(), 1e-30))
    with previous_kernels():
        previous_out = decoder_old.forward(points)
    same = "same values" if np.array_equal(previous_out, engine_out) else "VALUES DIFFER"
    t_old, t_engine = old_and_new(lambda: decoder_old.forward(points), lambda: decoder.forward(points),
                                  repeats * 3)
    side = 256 if ARGS.quick else ARGS.frame
    def frame(dec):
        return dec.forward_window(0, 0, side, side, side, side * side, 0.5)
    with previous_kernels():
        frame_old = frame(decoder_old)
    frame_same = "same values" if np.array_equal(frame_old, frame(decoder)) else "VALUES DIFFER"
    del frame_old
    t_frame_old, t_frame = old_and_new(lambda: frame(decoder_old), lambda: frame(decoder), repeats)
    # The decode MLP alone, over grid features made up front (its cost does not depend on them).
    features = rng.uniform(-0.5, 0.5, (ARGS.decode_points, decoder.decoder_in_dim)).astype(np.float32)
    with previous_kernels():
        mlp_old_out = decoder_old._forward_mlp(features)
    mlp_same = "same values" if np.array_equal(mlp_old_out, decoder._forward_mlp(features)) else "VALUES DIFFER"
    del mlp_old_out
    t_mlp_old, t_mlp = old_and_new(lambda: decoder_old._forward_mlp(features),
                                   lambda: decoder._forward_mlp(features), repeats * 3)
    del decoder_old
    with torch.no_grad():
        t_torch = timed(lambda: field(torch.from_numpy(points)), repeats)
    n = points.shape[0]
    print(f"decode   engine {n / t_engine / 1e6:9.2f} M points/s   torch {n / t_torch / 1e6:9.3f} M points/s"
          f"   ratio {t_torch / t_engine:7.1f}x   (max rel. difference {err:.1e})")
    print(f"         previous kernels {n / t_old / 1e6:9.2f} M points/s   now {t_old / t_engine:5.2f}x as fast"
          f"   ({same})")
    print(f"         frame {side} x {side} (forward_window) {side * side / t_frame / 1e6:9.2f} M points/s   "
          f"previous kernels {side * side / t_frame_old / 1e6:9.2f} M   now {t_frame_old / t_frame:5.2f}x as fast"
          f"   ({frame_same})")
    adapter = EngineDecoder(config, "cpu")
    adapter.load_weights(flat)
    t_raw, t_adapter = timed_pair(lambda: decoder.forward(points), lambda: adapter.forward(points),
                                  repeats * 5)
    print(f"         adapter EngineDecoder {n / t_adapter / 1e6:9.2f} M points/s   "
          f"overhead over the raw engine {t_adapter / t_raw - 1:+.1%}")
    macs = mlp_macs(field)
    print(f"         decode MLP FLOPs alone at the whole-pass rate: {2 * macs * n / t_engine / 1e9:.1f} GFLOP/s "
          f"({2 * macs * n / t_engine / peak:.1%} of peak; previous {2 * macs * n / t_old / peak:.1%})")
    print(f"         decode MLP alone: {2 * macs * n / t_mlp / 1e9:.1f} GFLOP/s ({2 * macs * n / t_mlp / peak:.1%} of peak; "
          f"previous {2 * macs * n / t_mlp_old / peak:.1%}, now {t_mlp_old / t_mlp:.2f}x as fast; {mlp_same})")

    # Training: one step on a batch of ARGS.batch samples.
    batch = ARGS.batch
    coords = rng.random((batch, 3), np.float32)
    targets = rng.random((batch, spec["bands"]), np.float32)
    trainer = _native.EngineTrainer(text)
    trainer.load_weights(flat)
    trainer_old = made_under_previous(lambda: _native.EngineTrainer(text))
    trainer_old.load_weights(flat)
    t_old, t_engine = old_and_new(lambda: trainer_old.train_step(coords, targets, 1e-3),
                                  lambda: trainer.train_step(coords, targets, 1e-3), repeats * 2)
    profiles = []
    for use_previous in (True, False):
        best = None
        for _ in range(max(repeats, 2)):
            with previous_kernels() if use_previous else contextlib.nullcontext():
                p = (trainer_old if use_previous else trainer).profile_train_step(coords, targets, 1e-3)
            best = p if best is None or p[11] < best[11] else best
        profiles.append(best)
    profile_old, profile = profiles
    del trainer_old
    adapter_trainer = EngineTrainer(config, "cpu")
    adapter_trainer.load_weights(flat)
    t_raw, t_adapter = timed_pair(lambda: trainer.train_step(coords, targets, 1e-3),
                                  lambda: adapter_trainer.train_step(coords, targets, 1e-3),
                                  repeats * 3)

    tc, tt = torch.from_numpy(coords), torch.from_numpy(targets)
    optimizer = torch.optim.Adam(field.parameters(), lr=1e-3, betas=(0.9, 0.99), eps=1e-15)

    def torch_step():
        optimizer.zero_grad(set_to_none=True)
        loss = ((field(tc) - tt) ** 2).mean()
        loss.backward()
        optimizer.step()

    t_torch = timed(torch_step, repeats)
    print(f"train    engine {batch / t_engine / 1e6:9.2f} M samples/s  torch {batch / t_torch / 1e6:9.3f} M samples/s"
          f"  ratio {t_torch / t_engine:7.1f}x   (batch {batch}, {t_engine * 1e3:.0f} ms vs {t_torch * 1e3:.0f} ms)")
    print(f"         adapter EngineTrainer {batch / t_adapter / 1e6:9.2f} M samples/s  "
          f"overhead over the raw engine {t_adapter / t_raw - 1:+.1%}")
    names = ["loss", "sample", "backward", "forward", "hash_forward", "mlp_forward", "loss_ms", "mlp_input_grad",
             "hash_gradient", "mlp_gradient", "adam", "host_total"]
    print(f"         previous kernels {batch / t_old / 1e6:9.2f} M samples/s   now {t_old / t_engine:5.2f}x as fast"
          f"   ({t_old * 1e3:.0f} ms vs {t_engine * 1e3:.0f} ms)")
    for label, prof in (("previous", profile_old), ("now", profile)):
        print(f"         {label:8s} step (ms): "
              + ", ".join(f"{k} {v:.1f}" for k, v in zip(names[1:], prof[1:]) if v))
    print("         phase ratios previous/now: "
          + ", ".join(f"{k} {a / b:.2f}x" for k, a, b in zip(names[1:], profile_old[1:], profile[1:]) if a and b))
    for label, prof in (("previous", profile_old), ("now", profile)):
        mlp_ms = prof[5] + prof[7] + prof[9]
        if mlp_ms > 0:
            # Forward, input gradient and weight gradient: three passes of the same multiply-adds.
            rate = 3 * 2 * macs * batch / (mlp_ms / 1e3)
            print(f"         training MLP ({label}): {rate / 1e9:.1f} GFLOP/s = {rate / peak:.1%} of peak")
    gather_rates(spec, flat, batch, profile_old, profile, repeats)
    adam_gb = flat.size * 4 * 7 / 1e9  # reads params, grads, m, v; writes params, m, v
    if profile[10] > 0:
        print(f"         Adam over {flat.size / 1e6:.1f} M parameters: {profile[10]:.1f} ms "
              f"(~{adam_gb / (profile[10] / 1e3):.0f} GB/s of memory traffic)")
    # The profiled step runs its phases one after another; a plain step runs Adam beside the hash gradient.
    print(f"         Adam beside the hash gradient: step {t_engine * 1e3:.1f} ms against {profile[11]:.1f} ms "
          f"with the phases one after another")


def main():
    peak, how = peak_fma()
    print(f"zemakit._native vs the torch stand-in, {THREADS} threads each (torch {torch.__version__})")
    print(f"peak FMA rate: {how}")
    blas = re.search(r"BLAS_INFO=(\w+)", torch.__config__.show())
    if blas:
        # Debian's torch may carry a generic BLAS, which makes its matmuls the slow part.
        print(f"torch BLAS: {blas.group(1)}")
    repeats = 1 if ARGS.quick else 3
    for name, spec in CONFIGS.items():
        if ARGS.quick and name != "small":
            continue
        bench_config(name, spec, peak, repeats)


if __name__ == "__main__":
    main()
