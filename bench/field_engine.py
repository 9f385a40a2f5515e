"""Field engine benchmark: zemakit._native against the torch stand-in for tiny-cuda-nn.

Both run in this process, on the same weights and the same thread count, on two field sizes.
Prints decode points/s, training samples/s per step, the engine/torch ratios, the MLP's
achieved FLOP rate as a fraction of this machine's peak FMA rate (the decode MLP also timed
alone, over grid features made up front), and the grid gather's rate beside a plain random
gather of the same count over plain and over huge pages.

With --against REV the engine built from commit REV is timed beside this one: REV's sources
are exported (git archive) into build/against/<commit>/ and its extension modules built there
with CMake (kept, so a later run against the same commit only checks the build). The engine
measurements then run in subprocesses, one on each build's PYTHONPATH, in alternating rounds
so a loaded machine slows both alike, and the figures print side by side with their ratios and
whether both builds give the same bytes. Without --threads the script runs itself at 4, 8 and
all cores.

    PYTHONPATH=build/python /usr/bin/python3 bench/field_engine.py [--threads N] [--frame SIDE]
        [--quick] [--against REV [--against-dir DIR] [--jobs N]]
"""

import argparse
import hashlib
import json
import mmap
import os
import re
import shutil
import subprocess
import sys
import tempfile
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
    p.add_argument("--against", metavar="REV",
                   help="also time the engine built from this commit (any git revision)")
    p.add_argument("--against-dir", type=Path,
                   help="folder of REV's sources and build (default build/against/<commit>)")
    p.add_argument("--jobs", type=int, default=int(os.environ.get("JOBS", 0)) or None,
                   help="parallel compile jobs for REV's build (default $JOBS, else all cores)")
    # Internal: the built package to compare against (set once the parent has built it), and
    # the engine-only measurement a subprocess runs on a job file.
    p.add_argument("--against-python", type=Path, help=argparse.SUPPRESS)
    p.add_argument("--against-label", help=argparse.SUPPRESS)
    p.add_argument("--worker", nargs=2, metavar=("JOB", "OUT"), help=argparse.SUPPRESS)
    return p.parse_args()


ARGS = parse_args()


def git(*args, **kw):
    return subprocess.run(["git", "-C", str(_ROOT), *args], check=True, text=True,
                          capture_output=True, **kw).stdout.strip()


def build_against(rev):
    """REV's package built into its own folder; returns (PYTHONPATH entry, label)."""
    try:
        sha = git("rev-parse", "--verify", f"{rev}^{{commit}}")
    except subprocess.CalledProcessError as e:
        sys.exit(f"--against {rev!r} is not a commit of {_ROOT}: {e.stderr.strip()}")
    label = git("rev-parse", "--short", sha)
    root = ARGS.against_dir or _ROOT / "build" / "against" / sha
    src, build = root / "src", root / "build"
    start = time.perf_counter()
    print(f"building {label} in {root}", flush=True)
    if not (src / "CMakeLists.txt").is_file():
        partial = root / "src.partial"
        shutil.rmtree(partial, ignore_errors=True)
        partial.mkdir(parents=True)
        archive = subprocess.Popen(["git", "-C", str(_ROOT), "archive", "--format=tar", sha],
                                   stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", str(partial)], stdin=archive.stdout, check=True)
        archive.stdout.close()
        if archive.wait() != 0:
            sys.exit(f"git archive {sha} failed")
        partial.rename(src)
    if not (build / "build.ninja").is_file():
        subprocess.run(["cmake", "-S", str(src), "-B", str(build), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", f"-DPython3_EXECUTABLE={sys.executable}"],
                       check=True, stdout=subprocess.DEVNULL)
    # The extension modules and the staged Python sources: the package, without the C++ tests.
    listing = subprocess.run(["cmake", "--build", str(build), "--target", "help"], check=True,
                             text=True, capture_output=True).stdout
    targets = re.findall(r"^(py_\w+): ", listing, re.M)
    targets = [*targets, "stage_python"] if targets else ["all"]
    jobs = ARGS.jobs or len(os.sched_getaffinity(0))
    subprocess.run(["cmake", "--build", str(build), "-j", str(jobs), "--target", *targets],
                   check=True, stdout=subprocess.DEVNULL)
    print(f"built {label} in {time.perf_counter() - start:.0f} s", flush=True)
    return build / "python", label


if ARGS.worker is None:
    if ARGS.against and ARGS.against_python is None:
        ARGS.against_python, ARGS.against_label = build_against(ARGS.against)
        passed = ["--against-python", str(ARGS.against_python), "--against-label", ARGS.against_label]
    else:
        passed = []
    if not ARGS.threads:
        _all = len(os.sched_getaffinity(0))
        for _n in sorted({min(4, _all), min(8, _all), _all}):
            subprocess.run([sys.executable, *sys.argv, *passed, "--threads", str(_n)], check=True)
        sys.exit(0)
    # Pin the process before either library starts its pool: TBB and torch then see the same
    # cores (and so do the subprocesses, which inherit the mask).
    _cpus = sorted(os.sched_getaffinity(0))[: ARGS.threads]
    os.sched_setaffinity(0, _cpus)
THREADS = len(os.sched_getaffinity(0))

import numpy as np  # noqa: E402
from zemakit import _native  # noqa: E402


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


def inputs(job):
    """The decode points, window side, MLP features, training coordinates and targets of a job,
    the same arrays in every process that runs it."""
    rng = np.random.default_rng(0)
    points = rng.random((job["decode_points"], 3), np.float32)
    features = rng.uniform(-0.5, 0.5, (job["decode_points"], job["decoder_in_dim"])).astype(np.float32)
    coords = rng.random((job["batch"], 3), np.float32)
    targets = rng.random((job["batch"], job["bands"]), np.float32)
    return points, features, coords, targets


def digest(a):
    return hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest()


def engine_figures(job, flat):
    """The raw engine's times (seconds) and profiled step for a job, and digests of what it
    computed. Calls an earlier build may lack are left out."""
    points, features, coords, targets = inputs(job)
    repeats, side = job["repeats"], job["frame"]
    times, digests = {}, {}
    decoder = _native.EngineDecoder(job["config"])
    decoder.load_weights(flat)
    digests["decode"] = digest(decoder.forward(points))
    times["decode"] = timed(lambda: decoder.forward(points), repeats * 3)
    if hasattr(decoder, "forward_window"):
        def frame():
            return decoder.forward_window(0, 0, side, side, side, side * side, 0.5)
        digests["frame"] = digest(frame())
        times["frame"] = timed(frame, repeats)
    if hasattr(decoder, "_forward_mlp"):
        digests["mlp"] = digest(decoder._forward_mlp(features))
        times["mlp"] = timed(lambda: decoder._forward_mlp(features), repeats * 3)
    del decoder
    trainer = _native.EngineTrainer(job["config"])
    trainer.load_weights(flat)
    for _ in range(2):
        trainer.train_step(coords, targets, 1e-3)
    digests["train"] = digest(np.asarray(trainer.weights()))
    times["train"] = timed(lambda: trainer.train_step(coords, targets, 1e-3), repeats * 2)
    profile = None
    for _ in range(max(repeats, 2)):
        p = list(trainer.profile_train_step(coords, targets, 1e-3))
        profile = p if profile is None or p[11] < profile[11] else profile
    return {"times": times, "digests": digests, "profile": profile}


def worker():
    job_path, out_path = ARGS.worker
    job = json.loads(Path(job_path).read_text())
    flat = np.load(job["weights"])
    Path(out_path).write_text(json.dumps(engine_figures(job, flat)))


if ARGS.worker is not None:
    worker()
    sys.exit(0)

import torch  # noqa: E402

torch.set_num_threads(THREADS)
sys.path.insert(0, str(_ROOT / "tests" / "stubs"))
import tinycudann as tcnn  # noqa: E402
import zemakit  # noqa: E402
from zemakit.encoder.engine_trainer import EngineTrainer  # noqa: E402
from zemakit.reader.engine_decoder import EngineDecoder  # noqa: E402

PHASES = ["loss", "sample", "backward", "forward", "hash_forward", "mlp_forward", "loss_ms",
          "mlp_input_grad", "hash_gradient", "mlp_gradient", "adam", "host_total"]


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


def gather_rates(spec, flat, batch, profile, repeats):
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

    # The engine keeps its tables on huge pages: the bound on each kind of page, the same indices.
    bounds = {"plain pages": bound_over(table)}
    huge = huge_page_copy(table)
    if huge is not None:
        bounds["huge pages"] = bound_over(huge)
        del huge
    print(f"         grid gather: {count / 1e6:.1f} M table rows per step; random-gather bound "
          f"over {table.shape[0] / 1e6:.1f} M rows: "
          + ", ".join(f"{b / 1e9:.3f} G rows/s on {k}" for k, b in bounds.items()))
    if profile[4] > 0:
        rate = count / (profile[4] / 1e3)
        print(f"         grid gather (engine): {rate / 1e9:.3f} G rows/s = "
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


def side_by_side(job, flat, macs, peak):
    """The engine of ARGS.against_python beside this one, each measured by engine_figures in its
    own subprocess, alternating; the best of the rounds for each figure."""
    here = Path(zemakit.__file__).resolve().parents[1]
    sides = {"earlier": ARGS.against_python, "now": here}
    best = {}
    with tempfile.TemporaryDirectory(prefix="field_engine_") as tmp:
        np.save(Path(tmp) / "weights.npy", flat)
        job_path = Path(tmp) / "job.json"
        job_path.write_text(json.dumps({**job, "weights": str(Path(tmp) / "weights.npy")}))
        for _ in range(1 if ARGS.quick else 2):
            for name, path in sides.items():
                out = Path(tmp) / f"{name}.json"
                env = {**os.environ, "PYTHONPATH": str(path)}
                subprocess.run([sys.executable, __file__, "--worker", str(job_path), str(out)],
                               env=env, check=True)
                got = json.loads(out.read_text())
                if name not in best:
                    best[name] = got
                    continue
                for k, v in got["times"].items():
                    best[name]["times"][k] = min(best[name]["times"][k], v)
                if got["profile"][11] < best[name]["profile"][11]:
                    best[name]["profile"] = got["profile"]
    old, now = best["earlier"], best["now"]
    n, side, batch = job["decode_points"], job["frame"], job["batch"]
    rows = [("decode", "M points/s", n), ("frame", "M points/s", side * side),
            ("mlp", "GFLOP/s", 2 * macs * n / 1e3), ("train", "M samples/s", batch)]
    names = {"decode": "decode", "frame": f"frame {side} x {side}", "mlp": "decode MLP alone",
             "train": "train"}
    print(f"         against {ARGS.against_label} (each build in its own process): earlier, now, now/earlier")
    for key, unit, work in rows:
        if key not in old["times"] or key not in now["times"]:
            print(f"           {names[key]:18s} (not in the earlier build)")
            continue
        a, b = work / old["times"][key] / 1e6, work / now["times"][key] / 1e6
        same = "same values" if old["digests"][key] == now["digests"][key] else "VALUES DIFFER"
        extra = f" ({b * 1e9 / peak:.1%} of peak)" if key == "mlp" else ""
        print(f"           {names[key]:18s} {a:9.2f} {b:9.2f} {unit:12s} {b / a:5.2f}x{extra}   ({same})")
    for label, prof in (("earlier", old["profile"]), ("now", now["profile"])):
        print(f"           {label:7s} step (ms): "
              + ", ".join(f"{k} {v:.1f}" for k, v in zip(PHASES[1:], prof[1:]) if v))
    print("           phase ratios earlier/now: "
          + ", ".join(f"{k} {a / b:.2f}x" for k, a, b in zip(PHASES[1:], old["profile"][1:], now["profile"][1:])
                      if a and b))


def bench_config(name, spec, peak, repeats):
    config = model_config(spec)
    text = json.dumps(config)
    field = TorchField(config)
    flat = field.flat().copy()
    print(f"\n== {name}: {flat.size / 1e6:.1f} M parameters, decoder {spec['hidden']} x {spec['layers']}, "
          f"{spec['bands']} bands ==")
    decoder = _native.EngineDecoder(text)
    decoder.load_weights(flat)
    job = {"config": text, "decode_points": ARGS.decode_points, "decoder_in_dim": decoder.decoder_in_dim,
           "batch": ARGS.batch, "bands": spec["bands"], "frame": 256 if ARGS.quick else ARGS.frame,
           "repeats": repeats}
    points, _, coords, targets = inputs(job)
    figures = engine_figures(job, flat)
    t_engine, t_frame, t_mlp = (figures["times"][k] for k in ("decode", "frame", "mlp"))
    engine_out = decoder.forward(points)
    with torch.no_grad():
        torch_out = field(torch.from_numpy(points)).numpy()
    err = float(np.abs(engine_out - torch_out).max() / max(np.abs(torch_out).max(), 1e-30))
    del engine_out, torch_out
    with torch.no_grad():
        t_torch = timed(lambda: field(torch.from_numpy(points)), repeats)
    n, side = points.shape[0], job["frame"]
    print(f"decode   engine {n / t_engine / 1e6:9.2f} M points/s   torch {n / t_torch / 1e6:9.3f} M points/s"
          f"   ratio {t_torch / t_engine:7.1f}x   (max rel. difference {err:.1e})")
    print(f"         frame {side} x {side} (forward_window) {side * side / t_frame / 1e6:9.2f} M points/s")
    adapter = EngineDecoder(config, "cpu")
    adapter.load_weights(flat)
    t_raw, t_adapter = timed_pair(lambda: decoder.forward(points), lambda: adapter.forward(points),
                                  repeats * 5)
    del adapter, decoder
    print(f"         adapter EngineDecoder {n / t_adapter / 1e6:9.2f} M points/s   "
          f"overhead over the raw engine {t_adapter / t_raw - 1:+.1%}")
    macs = mlp_macs(field)
    print(f"         decode MLP FLOPs alone at the whole-pass rate: {2 * macs * n / t_engine / 1e9:.1f} GFLOP/s "
          f"({2 * macs * n / t_engine / peak:.1%} of peak)")
    print(f"         decode MLP alone: {2 * macs * n / t_mlp / 1e9:.1f} GFLOP/s ({2 * macs * n / t_mlp / peak:.1%} of peak)")

    # Training: one step on a batch of ARGS.batch samples.
    batch = ARGS.batch
    t_engine, profile = figures["times"]["train"], figures["profile"]
    trainer = _native.EngineTrainer(text)
    trainer.load_weights(flat)
    adapter_trainer = EngineTrainer(config, "cpu")
    adapter_trainer.load_weights(flat)
    t_raw, t_adapter = timed_pair(lambda: trainer.train_step(coords, targets, 1e-3),
                                  lambda: adapter_trainer.train_step(coords, targets, 1e-3),
                                  repeats * 3)
    del trainer, adapter_trainer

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
    print("         step (ms): " + ", ".join(f"{k} {v:.1f}" for k, v in zip(PHASES[1:], profile[1:]) if v))
    mlp_ms = profile[5] + profile[7] + profile[9]
    if mlp_ms > 0:
        # Forward, input gradient and weight gradient: three passes of the same multiply-adds.
        rate = 3 * 2 * macs * batch / (mlp_ms / 1e3)
        print(f"         training MLP: {rate / 1e9:.1f} GFLOP/s = {rate / peak:.1%} of peak")
    gather_rates(spec, flat, batch, profile, repeats)
    adam_gb = flat.size * 4 * 7 / 1e9  # reads params, grads, m, v; writes params, m, v
    if profile[10] > 0:
        print(f"         Adam over {flat.size / 1e6:.1f} M parameters: {profile[10]:.1f} ms "
              f"(~{adam_gb / (profile[10] / 1e3):.0f} GB/s of memory traffic)")
    # The profiled step runs its phases one after another; a plain step runs Adam beside the hash gradient.
    print(f"         Adam beside the hash gradient: step {t_engine * 1e3:.1f} ms against {profile[11]:.1f} ms "
          f"with the phases one after another")
    if ARGS.against_python is not None:
        side_by_side(job, flat, macs, peak)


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
