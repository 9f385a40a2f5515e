"""A simulated GPU trainer of the native engine, for a machine without a GPU.

Each simulated trainer trains through the real CPU engine (``zemakit._native.EngineTrainer``)
and keeps its resident training pools in host memory, drawing batches by the engine's rules:

* an indexed pool generates a sample's query from its flat position ``p``:
  frame ``p // spatial_size``, pixel ``s = p % spatial_size`` at column ``s % grid_width``
  and row ``s // grid_width`` of a frame ``ceil(spatial_size / grid_width)`` rows high,
  queried at ``((column + 0.5) / grid_width, (row + 0.5) / height, time_values[frame])``;
* a range step trains rows ``(start + i * stride) % pool size``;
* a random step draws rows uniformly, or with importance from the pool's CDF: row ``k`` is the
  first whose CDF value exceeds ``u * cdf[-1]`` for ``u`` uniform in [0, 1).

Install a class over ``zemakit._native.NativeWgpuTrainer`` (or ``NativeCudaTrainer``) with
monkeypatch; the adapter looks the class up there whenever it binds a trainer. A
``TrainerScript`` makes operations fail on command, hides optional ones and counts calls.
"""

import collections
import time

import numpy as np

import zemakit._native as _native

# The real CPU trainer, taken at import so a simulated class may stand in for it too.
_CpuTrainer = _native.EngineTrainer

# Operations that can be told to fail ("init" is the constructor).
OPERATIONS = (
    "init", "load_weights", "initialize_weights", "weights", "forward", "mse_loss",
    "loss_and_gradients", "train_step", "train_step_streaming", "train_step_streaming_f16",
    "set_loss_weights", "profile_train_step", "profile_train_step_from_pool",
    "upload_training_pool", "clear_training_pools", "select_training_pool",
    "append_indexed_training_pool", "update_training_pool_cdf", "refresh_training_pool_cdf",
    "set_training_pool_importance_alpha", "train_step_from_pool", "train_step_from_pool_async",
    "train_step_from_pool_range", "train_step_from_pool_range_async",
)

# Attributes a GPU engine trainer may lack; hiding one makes getattr raise AttributeError.
OPTIONAL = (
    "forward", "train_step_streaming", "train_step_streaming_f16", "set_loss_weights",
    "clear_training_pools", "weight_buffer_count", "storage_limit_bytes",
    "training_scratch_bytes_per_query", "cooperative_matrix_enabled", "fused_mlp_enabled",
    "fused_mlp_min_batch", "resident_training_pool_count", "resident_training_pool_total",
)


def indexed_coords(positions, time_values, spatial_size, grid_width):
    """Query rows (x, y, t) of flat sample positions, float32 as the engine computes them."""
    p = np.asarray(positions, dtype=np.int64)
    s = p % spatial_size
    height = -(-spatial_size // grid_width)
    coords = np.empty((p.size, 3), dtype=np.float32)
    coords[:, 0] = ((s % grid_width).astype(np.float32) + np.float32(0.5)) / np.float32(grid_width)
    coords[:, 1] = ((s // grid_width).astype(np.float32) + np.float32(0.5)) / np.float32(height)
    coords[:, 2] = np.asarray(time_values, dtype=np.float32)[p // spatial_size]
    return coords


def strided_rows(start, stride, batch, size):
    """Rows of a range step: (start + i * stride) mod size, i < batch, without overflow."""
    i = np.arange(batch, dtype=object)
    return np.array((start + i * stride) % size, dtype=np.int64)


def cdf_rows(cdf, u):
    """Rows drawn by importance: the first row whose CDF value exceeds u * cdf[-1]."""
    cdf = np.asarray(cdf, dtype=np.float32)
    target = (np.asarray(u, dtype=np.float64) * float(cdf[-1])).astype(np.float32)
    return np.minimum(np.searchsorted(cdf, target, side="right"), cdf.size - 1)


def unpack_target_words(words, half, count, output_dim):
    """Targets (count, output_dim) float32 from the packed words of an indexed pool."""
    words = np.ascontiguousarray(words, dtype=np.uint32).reshape(-1)
    n = count * output_dim
    if half:
        values = words.view(np.float16)[:n].astype(np.float32)
    else:
        values = words.view(np.float32)[:n].copy()
    return values.reshape(count, output_dim)


class TrainerScript:
    """What the simulated trainers of one class do, and what happened to them.

    Attributes
    ----------
    fail : dict
        Operation name (one of ``OPERATIONS``) -> exception raised there, every time.
    hidden : set
        Optional attributes (``OPTIONAL``) the trainers do not have.
    calls : collections.Counter
        Calls per operation, failed ones included.
    args : dict
        Operation name -> the arguments of its last call.
    trainers : list
        Every trainer built successfully, in order.
    """

    def __init__(self, seed=0):
        self.fail = {}
        self.hidden = set()
        self.calls = collections.Counter()
        self.args = {}
        self.trainers = []
        self.seed = seed

    def fail_at(self, operation, error=None):
        """Make `operation` raise `error` (a RuntimeError naming it by default)."""
        if operation not in OPERATIONS:
            raise ValueError(f"unknown operation {operation!r}")
        self.fail[operation] = error or RuntimeError(f"simulated GPU failed at {operation}")

    def recover(self, operation=None):
        """Stop failing at `operation` (every operation when None)."""
        if operation is None:
            self.fail.clear()
        else:
            self.fail.pop(operation, None)

    def hide(self, *names):
        """Remove optional attributes from the trainers."""
        unknown = set(names) - set(OPTIONAL)
        if unknown:
            raise ValueError(f"not optional: {sorted(unknown)}")
        self.hidden.update(names)

    def _enter(self, operation, *args):
        self.calls[operation] += 1
        self.args[operation] = args
        if operation in self.fail:
            raise self.fail[operation]


class _Pool:
    def __init__(self, coords, targets, positions=None):
        self.coords = coords          # (n, 3) float32, generated once for indexed pools
        self.targets = targets        # (n, output_dim) float32
        self.positions = positions    # flat positions of an indexed pool, else None
        self.cdf = None

    def __len__(self):
        return len(self.targets)


def make_gpu_trainer_class(script, device="wgpu", adapter_name=None,
                           storage_limit_bytes=1 << 30):
    """A trainer class with the GPU trainers' interface, driven by `script`."""
    adapter_name = adapter_name or f"Simulated {device.upper()} adapter"

    class SimulatedGpuTrainer:
        def __init__(self, config_json):
            script._enter("init")
            self._cpu = _CpuTrainer(config_json)
            self.config_json = config_json
            self.device = device
            self._pools = []
            self._selected = 0
            self._alpha = 1.0
            self._rng = np.random.default_rng(script.seed)
            self.last_rows = None       # rows of the last pool step
            self.last_loss = None       # loss of the last pool step, asynchronous ones too
            script.trainers.append(self)

        def __getattribute__(self, name):
            if name in OPTIONAL and name in script.hidden:
                raise AttributeError(name)
            return object.__getattribute__(self, name)

        # ---- description ----
        output_dim = property(lambda self: self._cpu.output_dim)
        weight_count = property(lambda self: self._cpu.weight_count)
        step = property(lambda self: self._cpu.step)
        adapter_name = property(lambda self: adapter_name)
        weight_buffer_count = property(lambda self: 2)
        storage_limit_bytes = property(lambda self: storage_limit_bytes)
        training_scratch_bytes_per_query = property(lambda self: 4 * 64)
        cooperative_matrix_enabled = property(lambda self: True)
        fused_mlp_enabled = property(lambda self: True)
        fused_mlp_min_batch = property(lambda self: 4096)
        resident_training_pool_count = property(lambda self: len(self._pools))
        resident_training_pool_total = property(lambda self: sum(len(p) for p in self._pools))

        # ---- weights and steps (the CPU engine underneath) ----
        def load_weights(self, weights):
            script._enter("load_weights", weights)
            return self._cpu.load_weights(weights)

        def initialize_weights(self, seed):
            script._enter("initialize_weights", seed)
            return self._cpu.initialize_weights(seed)

        def weights(self):
            script._enter("weights")
            return self._cpu.weights()

        def forward(self, coords):
            script._enter("forward", coords)
            return self._cpu.forward(coords)

        def mse_loss(self, coords, targets):
            script._enter("mse_loss", coords, targets)
            return self._cpu.mse_loss(coords, targets)

        def loss_and_gradients(self, coords, targets):
            script._enter("loss_and_gradients", coords, targets)
            return self._cpu.loss_and_gradients(coords, targets)

        def train_step(self, coords, targets, learning_rate):
            script._enter("train_step", coords, targets, learning_rate)
            return self._cpu.train_step(coords, targets, learning_rate)

        def train_step_streaming(self, coords, targets, learning_rate, read_loss):
            script._enter("train_step_streaming", coords, targets, learning_rate, read_loss)
            loss = self._cpu.train_step(coords, targets, learning_rate)
            return loss if read_loss else None

        def train_step_streaming_f16(self, coords, target_words, learning_rate, read_loss):
            script._enter("train_step_streaming_f16", coords, target_words, learning_rate,
                          read_loss)
            targets = unpack_target_words(target_words, True, len(coords), self.output_dim)
            loss = self._cpu.train_step(coords, targets, learning_rate)
            return loss if read_loss else None

        def set_loss_weights(self, weights):
            script._enter("set_loss_weights", weights)
            return self._cpu.set_loss_weights(weights)

        def profile_train_step(self, coords, targets, learning_rate):
            script._enter("profile_train_step", coords, targets, learning_rate)
            return tuple(self._cpu.profile_train_step(coords, targets, learning_rate))

        # ---- resident pools ----
        def upload_training_pool(self, coords, targets):
            script._enter("upload_training_pool", coords, targets)
            coords = np.array(coords, dtype=np.float32).reshape(-1, 3)
            targets = np.array(targets, dtype=np.float32).reshape(len(coords), self.output_dim)
            self._pools.append(_Pool(coords, targets))
            self._selected = len(self._pools) - 1
            return len(coords)

        def clear_training_pools(self):
            script._enter("clear_training_pools")
            self._pools.clear()
            self._selected = 0

        def select_training_pool(self, index):
            script._enter("select_training_pool", index)
            if not 0 <= index < len(self._pools):
                raise IndexError(f"training pool index {index} out of range")
            self._selected = index
            return len(self._pools[index])

        def append_indexed_training_pool(self, positions, words, half, time_values,
                                         spatial_size, grid_width):
            script._enter("append_indexed_training_pool", positions, words, half, time_values,
                          spatial_size, grid_width)
            positions = np.asarray(positions)
            if positions.dtype != np.uint32 or words.dtype != np.uint32:
                raise TypeError("positions and target words must be uint32")
            if not 1 <= grid_width <= spatial_size:
                raise ValueError("grid_width must lie in 1 .. spatial_size")
            flat = positions.reshape(-1).astype(np.int64)
            if flat.size and flat.max() >= len(time_values) * spatial_size:
                raise ValueError("sample position beyond the frames")
            count = flat.size
            expected = (count * self.output_dim + 1) // 2 if half else count * self.output_dim
            got = np.asarray(words).size
            if got != expected:
                raise ValueError(f"targets have {got} words, expected {expected}")
            targets = unpack_target_words(words, half, count, self.output_dim)
            coords = indexed_coords(flat, time_values, spatial_size, grid_width)
            self._pools.append(_Pool(coords, targets, positions=flat))
            if len(self._pools) == 1:
                self._selected = 0
            return len(self._pools)

        def _pool(self):
            if not self._pools:
                raise RuntimeError("no resident training pool")
            return self._pools[self._selected]

        def update_training_pool_cdf(self, cdf):
            script._enter("update_training_pool_cdf", cdf)
            pool = self._pool()
            cdf = np.array(cdf, dtype=np.float32).reshape(-1)
            if cdf.size != len(pool):
                raise ValueError(f"importance CDF has {cdf.size} values for {len(pool)} samples")
            pool.cdf = cdf
            return cdf.size

        def set_training_pool_importance_alpha(self, alpha):
            script._enter("set_training_pool_importance_alpha", alpha)
            self._alpha = float(alpha)

        def refresh_training_pool_cdf(self):
            script._enter("refresh_training_pool_cdf")
            pool = self._pool()
            errors = ((self._cpu.forward(pool.coords) - pool.targets) ** 2).mean(axis=1)
            weights = (errors.astype(np.float64) + 1e-12) ** self._alpha
            pool.cdf = np.cumsum(weights).astype(np.float32)
            return pool.cdf.size

        def _random_rows(self, batch, importance):
            pool = self._pool()
            u = self._rng.random(batch)
            if importance and pool.cdf is not None:
                return cdf_rows(pool.cdf, u)
            return np.minimum((u * len(pool)).astype(np.int64), len(pool) - 1)

        def _train_rows(self, rows, learning_rate):
            pool = self._pool()
            self.last_rows = rows
            self.last_loss = self._cpu.train_step(pool.coords[rows], pool.targets[rows],
                                                  learning_rate)
            return self.last_loss

        def train_step_from_pool(self, batch_size, learning_rate, importance):
            script._enter("train_step_from_pool", batch_size, learning_rate, importance)
            return self._train_rows(self._random_rows(batch_size, importance), learning_rate)

        def train_step_from_pool_async(self, batch_size, learning_rate, importance):
            script._enter("train_step_from_pool_async", batch_size, learning_rate, importance)
            self._train_rows(self._random_rows(batch_size, importance), learning_rate)

        def train_step_from_pool_range(self, start, stride, batch_size, learning_rate):
            script._enter("train_step_from_pool_range", start, stride, batch_size,
                          learning_rate)
            rows = strided_rows(start, stride, batch_size, len(self._pool()))
            return self._train_rows(rows, learning_rate)

        def train_step_from_pool_range_async(self, start, stride, batch_size, learning_rate):
            script._enter("train_step_from_pool_range_async", start, stride, batch_size,
                          learning_rate)
            self._train_rows(strided_rows(start, stride, batch_size, len(self._pool())),
                             learning_rate)

        def profile_train_step_from_pool(self, batch_size, learning_rate, importance):
            script._enter("profile_train_step_from_pool", batch_size, learning_rate, importance)
            begin = time.perf_counter()
            rows = self._random_rows(batch_size, importance)
            sample_ms = (time.perf_counter() - begin) * 1e3
            pool = self._pool()
            self.last_rows = rows
            values = list(self._cpu.profile_train_step(pool.coords[rows], pool.targets[rows],
                                                       learning_rate))
            values[1] = sample_ms
            return tuple(values)

    SimulatedGpuTrainer.__name__ = SimulatedGpuTrainer.__qualname__ = (
        "SimulatedCudaTrainer" if device == "cuda" else "SimulatedWgpuTrainer")
    return SimulatedGpuTrainer
