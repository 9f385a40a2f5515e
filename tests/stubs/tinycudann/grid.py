"""Multi-resolution hash grid in plain torch, laid out the way tiny-cuda-nn lays out its own.

Per-level sizes are recomputed from the configuration (never stored): a level whose dense
grid fits its table is indexed densely, a finer one through the prime-XOR hash. The flat
``params`` vector holds the levels back to back, each level entry-major with its features
adjacent, so a vector trained here loads unchanged into the C++ engine and back.
"""

import ctypes
import ctypes.util
import math

import numpy as np
import torch

_MASK32 = 0xFFFFFFFF
# The coherent prime hash: dimension 0 is left as is so neighbouring rows stay local.
_PRIMES = (1, 2654435761, 805459861, 3674653429, 2097192037, 1434869437, 2165219737)


def uniform01(seed, n, start=0):
    """u_k = splitmix64(seed + (k + 1) * golden) >> 40, times 2^-24, for k in [start, start + n)."""
    with np.errstate(over="ignore"):
        k = np.arange(start + 1, start + n + 1, dtype=np.uint64)
        z = np.uint64(int(seed) & 0xFFFFFFFFFFFFFFFF) + k * np.uint64(0x9E3779B97F4A7C15)
        z = z + np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    return (z >> np.uint64(40)).astype(np.float64) * 2.0**-24


def _libm_f32(name):
    path = ctypes.util.find_library("m")
    if path is None:
        return None
    fn = getattr(ctypes.CDLL(path), name, None)
    if fn is None:
        return None
    fn.restype = ctypes.c_float
    fn.argtypes = [ctypes.c_float]
    return fn


# The engine computes level scales with the C library's single-precision exp2f/log2f; using
# the same functions keeps the ceil() of a level's resolution bit-identical on both sides.
_exp2f = _libm_f32("exp2f")
_log2f = _libm_f32("log2f")


def _f32(x):
    return float(np.float32(x))


def level_raw(level, per_level_scale, base_resolution):
    """Continuous resolution of one level: exp2f(level * log2f(s)) * base, every step in float32."""
    s = np.float32(per_level_scale)
    if _exp2f is not None and _log2f is not None:
        log2_s = np.float32(_log2f(float(s)))
        power = np.float32(_exp2f(_f32(np.float32(level) * log2_s)))
    else:
        log2_s = np.log2(s)
        power = np.exp2(np.float32(np.float32(level) * log2_s))
    return np.float32(power * np.float32(base_resolution))


class GridLevel:
    """Sizes of one level: scale, resolution, table entries, entry offset, hashed or dense."""

    __slots__ = ("scale", "resolution", "entries", "offset", "hashed")

    def __init__(self, scale, resolution, entries, offset, hashed):
        self.scale = scale
        self.resolution = resolution
        self.entries = entries
        self.offset = offset
        self.hashed = hashed


def grid_levels(n_dims, n_levels, log2_hashmap_size, base_resolution, per_level_scale):
    """The per-level layout, in entries (multiply by the feature count for parameters)."""
    table = 1 << int(log2_hashmap_size)
    levels = []
    offset = 0
    for level in range(int(n_levels)):
        raw = level_raw(level, per_level_scale, base_resolution)
        # base_resolution counts grid vertices, hence the -1 on the lookup scale.
        scale = np.float32(raw - np.float32(1.0))
        resolution = int(math.ceil(float(raw)))
        dense = resolution ** n_dims
        aligned = (dense + 7) // 8 * 8
        entries = min(aligned, table)
        levels.append(GridLevel(scale, resolution, entries, offset, dense > entries))
        offset += entries
    return levels


def _level_index(corner, level):
    """Table row of each corner (int64 holding uint32 values), before the level offset.
    corner: (..., D) grid coordinates."""
    n_dims = corner.shape[-1]
    if level.hashed:
        index = (corner[..., 0] * _PRIMES[0]) & _MASK32
        for dim in range(1, n_dims):
            index ^= (corner[..., dim] * _PRIMES[dim]) & _MASK32
    else:
        # The sum is taken mod 2^32 at the end, as uint32 arithmetic wraps.
        strides = torch.tensor([level.resolution**d for d in range(n_dims)], dtype=torch.int64)
        index = (corner * strides).sum(-1) & _MASK32
    return index % level.entries


class Encoding(torch.nn.Module):
    """tinycudann.Encoding with otype "HashGrid": (B, n_input_dims) in [0, 1] -> (B, L*F)."""

    _DEFAULTS = {
        "n_levels": 16,
        "n_features_per_level": 2,
        "log2_hashmap_size": 19,
        "base_resolution": 16,
        "per_level_scale": 2.0,
    }

    def __init__(self, n_input_dims, encoding_config, seed=1337, dtype=None):
        super().__init__()
        config = dict(encoding_config)
        otype = config.get("otype")
        if otype != "HashGrid":
            raise ValueError(f"Encoding otype {otype!r} is not supported (use 'HashGrid')")
        if dtype not in (None, torch.float32):
            raise ValueError("the torch stand-in computes in float32 only")
        for key, value in self._DEFAULTS.items():
            config.setdefault(key, value)
        n_input_dims = int(n_input_dims)
        if not 1 <= n_input_dims <= len(_PRIMES):
            raise ValueError(f"n_input_dims must be in [1, {len(_PRIMES)}], got {n_input_dims}")
        self.n_input_dims = n_input_dims
        self.encoding_config = encoding_config
        self.seed = seed
        self.dtype = torch.float32
        self.n_levels = int(config["n_levels"])
        self.n_features_per_level = int(config["n_features_per_level"])
        self.n_output_dims = self.n_levels * self.n_features_per_level
        self.levels = grid_levels(
            n_input_dims,
            self.n_levels,
            config["log2_hashmap_size"],
            config["base_resolution"],
            config["per_level_scale"],
        )
        entries = sum(level.entries for level in self.levels)
        initial = (2 * uniform01(seed, entries * self.n_features_per_level) - 1) * 1e-4
        self.params = torch.nn.Parameter(torch.from_numpy(initial.astype(np.float32)), requires_grad=True)

    def forward(self, x):
        x = torch.as_tensor(x).to(torch.float32)
        if x.dim() != 2 or x.shape[1] != self.n_input_dims:
            raise ValueError(f"expected (B, {self.n_input_dims}) positions, got {tuple(x.shape)}")
        n_dims = self.n_input_dims
        features = self.n_features_per_level
        table = self.params.view(-1, features)
        # Keep every lookup in integer range, as the engine does; no effect inside [0, 1].
        x = torch.nan_to_num(x.detach(), nan=0.0, posinf=0.0, neginf=0.0).clamp(-8.0, 8.0)
        x64 = x.to(torch.float64)
        # Corner c takes g_d + 1 where bit d of c is set: (2^D, D).
        bits = torch.tensor([[(c >> d) & 1 for d in range(n_dims)] for c in range(1 << n_dims)])
        upper = bits.to(torch.bool)
        outputs = []
        for level in self.levels:
            # fmaf(p, scale, 0.5): the float64 product is exact, so one rounding remains.
            pos = (x64 * float(level.scale) + 0.5).to(torch.float32)
            floor = torch.floor(pos)
            frac = (pos - floor).unsqueeze(1)  # (B, 1, D)
            corner = (floor.to(torch.int64).unsqueeze(1) + bits) & _MASK32  # (B, 2^D, D)
            weight = torch.where(upper, frac, 1 - frac).prod(dim=2)  # d-linear, (B, 2^D)
            rows = _level_index(corner, level) + level.offset
            outputs.append((weight.unsqueeze(2) * table[rows]).sum(dim=1))
        return torch.cat(outputs, dim=1)

    def extra_repr(self):
        return (
            f"n_input_dims={self.n_input_dims}, n_output_dims={self.n_output_dims}, "
            f"params={self.params.numel()}"
        )
