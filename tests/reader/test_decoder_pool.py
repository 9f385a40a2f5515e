"""NativeWgpuDecoderPool against the stand-in WGPU decoders, directly and through
EngineDecoder in pool mode."""

import json
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from engine_helpers import reference_forward, weights_for

COUNTERS = ("hits", "uploads", "quantized_uploads", "quantized_fallbacks", "uploaded_bytes",
            "evictions", "decoder_rebuilds")


def counters(pool):
    info = pool.cache_info()
    return {k: info[k] for k in COUNTERS}


def moved(before, after):
    return {k: after[k] - before[k] for k in COUNTERS if after[k] != before[k]}


class Source:
    """A weight source that counts its calls."""

    def __init__(self, values):
        self.values, self.calls = values, 0

    def __call__(self):
        self.calls += 1
        return self.values


@pytest.fixture
def setup(ed, native, gpu, model_config, other_config, weights):
    class Setup:
        config = json.dumps(model_config)
        other = json.dumps(other_config)
        w = weights
        w_other = weights_for(native, other_config, seed=1)
    Setup.gpu = gpu
    return Setup


# ---- construction and bookkeeping ----

@pytest.mark.parametrize("max_slots, error, message", [
    (0, ValueError, "^max_slots must be positive$"),
    (-3, ValueError, "^max_slots must be positive$"),
    ("2", TypeError, r"^Argument 'max_slots' has incorrect type \(expected int, got str\)$"),
])
def test_constructor_errors_come_before_the_engine_check(ed, monkeypatch, max_slots, error,
                                                         message):
    monkeypatch.setattr(ed, "HAS_NATIVE", False)
    with pytest.raises(error, match=message):
        ed.NativeWgpuDecoderPool(max_slots)
    with pytest.raises(RuntimeError,
                       match="^shared WGPU decoder pools require the zemakit._native extension$"):
        ed.NativeWgpuDecoderPool(max_slots=2)


def test_new_pool(ed):
    pool = ed.NativeWgpuDecoderPool(2.9)
    assert pool.max_slots == 2 and ed.NativeWgpuDecoderPool().max_slots == 2
    info = pool.cache_info()
    assert list(info) == ["slots", "max_slots", *COUNTERS, "resident_weight_bytes"]
    assert info == dict.fromkeys(info, 0) | {"max_slots": 2}
    assert [pool.new_owner(), pool.new_owner()] == [1, 2]
    assert pool.clear() == 0
    assert pool.new_owner() == 3
    assert pool.owner_info((1, 1)) == {"resident": False}


def test_slot_record(ed):
    slot = ed._WgpuDecoderSlot("{}", decoder=None)
    assert (slot.config_json, slot.owner_key, slot.last_used, slot.weight_count,
            slot.weight_bytes) == ("{}", None, 0, 0, 0)
    with pytest.raises(TypeError, match="Argument 'config_json'.*got NoneType"):
        ed._WgpuDecoderSlot(None, None)


def test_hits_and_clear(ed, setup, coords, native, model_config):
    pool = ed.NativeWgpuDecoderPool(2)
    src = Source(setup.w)
    answer = pool.prepare((1, 1), setup.config, src)
    assert list(answer) == ["loaded", "adapter_name", "weight_buffer_count"]
    assert answer == {"loaded": setup.w.size, "adapter_name": "Stand-in WGPU adapter",
                      "weight_buffer_count": 1}
    before = counters(pool)
    out = pool.forward((1, 1), setup.config, src, coords)
    np.testing.assert_array_equal(out, reference_forward(native, model_config, setup.w, coords))
    assert src.calls == 1 and moved(before, counters(pool)) == {"hits": 1}
    info = pool.owner_info((1, 1))
    assert list(info) == ["resident", "adapter_name", "weight_buffer_count",
                          "cache_allocation_count", "cooperative_decode_enabled",
                          "fused_decode_enabled", "fused_decode_min_batch"]
    assert info["resident"] is True and info["fused_decode_min_batch"] == 0
    assert pool.cache_info()["resident_weight_bytes"] == setup.w.nbytes
    before = counters(pool)
    assert pool.clear() == 1 and pool.clear() == 0
    assert counters(pool) == before
    assert pool.cache_info()["slots"] == 0 and pool.cache_info()["resident_weight_bytes"] == 0
    assert pool.owner_info((1, 1)) == {"resident": False}


@pytest.mark.parametrize("same_config", [True, False])
def test_one_slot_alternating_owners(ed, setup, coords, same_config):
    pool = ed.NativeWgpuDecoderPool(1)
    cfg_b = setup.config if same_config else setup.other
    w_b = setup.w if same_config else setup.w_other
    for i in range(4):
        before = counters(pool)
        if i % 2 == 0:
            pool.forward(("A", 1), setup.config, setup.w, coords)
        else:
            pool.forward(("B", 1), cfg_b, w_b, coords)
        delta = moved(before, counters(pool))
        expected = {"uploads": 1, "uploaded_bytes": setup.w.nbytes if i % 2 == 0 else w_b.nbytes}
        if i > 0:
            expected["evictions"] = 1
        if i == 0 or not same_config:
            expected["decoder_rebuilds"] = 1
        assert delta == expected
    assert pool.cache_info()["slots"] == 1
    assert len(setup.gpu.decoders) == (1 if same_config else 4)


def test_least_recently_used_slot_is_taken_over(ed, setup, coords):
    pool = ed.NativeWgpuDecoderPool(2)
    for owner in ("A", "B", "A"):
        pool.forward(owner, setup.config, setup.w, coords)
    assert pool.cache_info()["hits"] == 1
    slot_b = pool._slots[1]
    assert slot_b.owner_key == "B"
    pool.forward("C", setup.config, setup.w, coords)
    assert [s.owner_key for s in pool._slots] == ["A", "C"]
    assert pool._slots[1] is slot_b and pool.cache_info()["evictions"] == 1
    assert pool.owner_info("B") == {"resident": False}


def test_same_owner_other_configuration_is_a_miss(ed, setup, coords):
    pool = ed.NativeWgpuDecoderPool(3)
    pool.forward("A", setup.config, setup.w, coords)
    pool.forward("A", setup.other, setup.w_other, coords)
    info = pool.cache_info()
    assert (info["slots"], info["uploads"], info["hits"]) == (2, 2, 0)
    assert [s.owner_key for s in pool._slots] == ["A", "A"]
    # owner_info reports the first slot in list order, whatever the configuration.
    assert pool.owner_info("A")["resident"] is True
    assert pool._slots[0].config_json == setup.config


@pytest.mark.parametrize("packed_path", [True, False])
def test_upload_accounting(ed, setup, make_packed, packed_path):
    setup.gpu.packed = packed_path
    pool = ed.NativeWgpuDecoderPool(2)
    packed = make_packed(setup.w)
    pool.prepare("P", setup.config, packed)
    pool.prepare("F", setup.config, setup.w.astype(np.float64))
    info = pool.cache_info()
    n = setup.w.size
    assert info["uploads"] == 2
    assert info["quantized_uploads"] == (1 if packed_path else 0)
    assert info["quantized_fallbacks"] == (0 if packed_path else 1)
    assert info["uploaded_bytes"] == (len(packed.raw) if packed_path else 4 * n) + 4 * n
    assert [s.weight_bytes for s in pool._slots] == [4 * n, 4 * n]
    assert [s.weight_count for s in pool._slots] == [n, n]
    assert info["resident_weight_bytes"] == 8 * n


def test_failing_weight_source_leaves_a_free_slot(ed, setup, coords):
    pool = ed.NativeWgpuDecoderPool(2)
    pool.forward("A", setup.config, setup.w, coords)
    pool.forward("B", setup.config, setup.w, coords)
    pool.forward("A", setup.config, setup.w, coords)  # B is now the oldest

    def broken():
        raise OSError("chunk file vanished")

    before = counters(pool)
    with pytest.raises(OSError, match="chunk file vanished"):
        pool.forward("C", setup.config, broken, coords)
    assert moved(before, counters(pool)) == {"evictions": 1}
    info = pool.cache_info()
    assert info["slots"] == 2 and info["resident_weight_bytes"] == 2 * setup.w.nbytes
    assert pool._slots[1].owner_key is None
    assert pool.owner_info("B") == {"resident": False}
    # Free, and used longer ago than A: the next miss takes it, without an eviction.
    pool.forward("D", setup.config, setup.w, coords)
    assert [s.owner_key for s in pool._slots] == ["A", "D"]
    assert counters(pool)["evictions"] == 1
    # The lock was released on the failure: another thread gets through.
    assert _from_another_thread(pool.cache_info)["slots"] == 2


def _from_another_thread(call, timeout=30):
    """call() on a second thread; fails when the pool's lock is still held."""
    answers = []
    worker = threading.Thread(target=lambda: answers.append(call()), daemon=True)
    worker.start()
    worker.join(timeout)
    assert answers, "the pool's lock was not released"
    return answers[0]


def test_failing_decoder_build(ed, setup, coords):
    pool = ed.NativeWgpuDecoderPool(1)
    setup.gpu.fail_at("init", RuntimeError("device lost"))
    with pytest.raises(RuntimeError, match="device lost"):
        pool.forward("A", setup.config, setup.w, coords)
    assert pool.cache_info() == ed.NativeWgpuDecoderPool(1).cache_info()
    setup.gpu.recover()
    pool.forward("A", setup.config, setup.w, coords)
    setup.gpu.fail_at("init", RuntimeError("device lost"))
    with pytest.raises(RuntimeError):
        pool.forward("B", setup.other, setup.w_other, coords)
    # The victim keeps its decoder, configuration and weights; the eviction is counted.
    assert pool._slots[0].owner_key == "A" and pool._slots[0].config_json == setup.config
    assert counters(pool)["evictions"] == 1 and counters(pool)["decoder_rebuilds"] == 1
    before = counters(pool)
    pool.forward("A", setup.config, setup.w, coords)
    assert moved(before, counters(pool)) == {"hits": 1}


def test_dispatch_failure_keeps_the_slot_owned(ed, setup, coords):
    pool = ed.NativeWgpuDecoderPool(1)
    setup.gpu.fail_at("forward_window", RuntimeError("dispatch failed"))
    with pytest.raises(RuntimeError, match="dispatch failed"):
        pool.forward_window("A", setup.config, setup.w, 0, 0, 8.0, 8.0, 4, 8, 0.5)
    assert pool.owner_info("A")["resident"] is True
    with pytest.raises(TypeError, match="Argument 'config_json'"):
        pool.prepare("A", b"{}", setup.w)
    with pytest.raises(TypeError, match="Argument 'divW'"):
        pool.forward_window("A", setup.config, setup.w, 0, 0, "8", 8.0, 4, 8, 0.5)


class _Text(str):
    pass


@pytest.mark.parametrize("value, got", [(b"{}", "bytes"), (None, "NoneType"),
                                        (_Text("{}"), "_Text")])
def test_configuration_text_must_be_exactly_str(ed, setup, coords, value, got):
    pool = ed.NativeWgpuDecoderPool(1)
    calls = [
        lambda: pool.prepare("A", value, setup.w),
        lambda: pool.forward("A", value, setup.w, coords),
        lambda: pool.forward_window("A", value, setup.w, 0, 0, 8.0, 8.0, 4, 8, 0.5),
        lambda: pool._acquire_slot("A", value, setup.w),
        lambda: ed._WgpuDecoderSlot(value, None),
    ]
    for call in calls:
        with pytest.raises(TypeError, match=rf"^Argument 'config_json' has incorrect type "
                                            rf"\(expected str, got {got}\)$"):
            call()
    assert pool.cache_info() == ed.NativeWgpuDecoderPool(1).cache_info()


def test_python_code_reentering_the_pool_mid_scan(ed, model_config):
    """Owner keys compare and decoders finalise in Python, which may use the pool again
    (the lock is re-entrant); the slot list must survive that. Run apart: a fault here
    corrupts the heap rather than raising."""
    code = textwrap.dedent("""
        import gc, json
        import numpy as np
        import zemakit._native as native
        import zemakit.reader.engine_decoder as ed
        from native_gpu import GpuScript, make_gpu_decoder_class

        script = GpuScript()
        Base = native.NativeWgpuDecoder = make_gpu_decoder_class(script)
        cfg = CONFIG_JSON
        w = np.full(native.EngineDecoder(cfg).weight_count, 0.01, np.float32)
        coords = np.zeros((2, 3), np.float32)

        class Key:
            def __init__(self, pool, n):
                self.pool, self.n = pool, n
            def __eq__(self, other):
                self.pool.clear()
                gc.collect()
                junk = [bytearray(256) for _ in range(500)]
                return isinstance(other, Key) and other.n == self.n
            __hash__ = object.__hash__

        for i in range(40):
            pool = ed.NativeWgpuDecoderPool(2)
            pool.forward(Key(pool, 1), cfg, w, coords)
            pool.forward(Key(pool, 2), cfg, w, coords)
            script.decoders.clear()  # the pool holds the only references
            pool.owner_info(Key(pool, 1))
            pool.forward(Key(pool, 3), cfg, w, coords)

        reentered = []
        class Finalising(Base):
            def __del__(self):
                if not reentered:
                    reentered.append(pool.forward("late", cfg, w, coords).shape)
        native.NativeWgpuDecoder = Finalising
        pool = ed.NativeWgpuDecoderPool(2)
        pool.forward("A", cfg, w, coords)
        pool.forward("B", cfg, w, coords)
        script.decoders.clear()
        print(pool.clear(), reentered, pool.cache_info()["slots"])
    """).replace("CONFIG_JSON", repr(json.dumps(model_config)))
    stubs = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "stubs")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([stubs, *sys.path]))
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split("\n")[-2] == "2 [(2, 3)] 1"


def test_lock_is_reentrant_for_weight_sources(ed, setup, coords):
    pool = ed.NativeWgpuDecoderPool(1)
    seen = {}

    def consulting_source():
        seen["info"] = pool.cache_info()  # takes the lock again on this thread
        return setup.w

    pool.forward("A", setup.config, consulting_source, coords)
    assert seen["info"]["uploads"] == 0 and pool.cache_info()["uploads"] == 1


def test_threads_share_one_pool(ed, native, setup, model_config, coords):
    """Readers on several threads, one slot: serialised, each gets its own model's answer."""
    pool = ed.NativeWgpuDecoderPool(1)
    sets = [weights_for(native, model_config, seed=s) for s in range(4)]
    expected = [reference_forward(native, model_config, w, coords) for w in sets]
    decoders = [ed.EngineDecoder(model_config, "wgpu", pool) for _ in sets]
    for dec, w in zip(decoders, sets):
        dec.load_weights(w)
    errors = []

    def run(i):
        try:
            for _ in range(5):
                np.testing.assert_array_equal(decoders[i].forward(coords), expected[i])
        except Exception as err:  # noqa: BLE001 - reported below
            errors.append(err)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(sets))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors and all(d.device == "wgpu" for d in decoders)
    assert pool.cache_info()["slots"] == 1


# ---- EngineDecoder in pool mode ----

def test_pool_mode_construction_and_generations(ed, setup, model_config, native):
    pool = ed.NativeWgpuDecoderPool(2)
    dec = ed.EngineDecoder(model_config, "wgpu", decoder_pool=pool)
    engine = native.EngineDecoder(setup.config)
    assert dec._decoder is None and dec.uses_shared_wgpu_pool is True
    assert (dec.device, dec.last_device, dec.adapter_name) == ("wgpu", "wgpu",
                                                               "Shared WGPU decoder pool")
    assert (dec.out_dim, dec.decoder_in_dim) == (engine.output_dim, engine.decoder_in_dim)
    assert dec._pool_generation == 0 and dec._pool_owner == 1
    assert setup.gpu.calls["init"] == 0  # nothing on the device before a load
    assert dec.weight_buffer_count == 0 and dec.cooperative_decode_enabled is False
    assert dec._pool_info() == {"resident": False}
    assert dec.load_weights(setup.w, copy_fallback=False) == setup.w.size
    first = dec._pool_owner_key()
    assert dec.adapter_name == "Stand-in WGPU adapter" and dec._weights is setup.w
    assert dec.weight_buffer_count == 1
    dec.load_weights(setup.w)
    assert dec._pool_generation == 2 and dec._pool_owner_key() != first
    assert dec._pool_owner_key() == (1, 2)
    assert pool.owner_info(first)["resident"] is True  # stays until evicted


def test_pool_mode_queries(ed, setup, model_config, native, coords):
    pool = ed.NativeWgpuDecoderPool(1)
    a = ed.EngineDecoder(model_config, "wgpu", pool)
    b = ed.EngineDecoder(model_config, "wgpu", pool)
    w_b = setup.w * 0.5
    a.load_weights(setup.w)
    b.load_weights(w_b)
    np.testing.assert_array_equal(a.forward(coords),
                                  reference_forward(native, model_config, setup.w, coords))
    np.testing.assert_array_equal(b.forward_window(0, 0, 8.0, 8.0, 4, 8, 0.5),
                                  _window(native, setup.config, w_b))
    assert a.last_device == "wgpu" and b.last_device == "wgpu"
    info = pool.cache_info()
    assert (info["uploads"], info["evictions"]) == (4, 3)


def _window(native, config_json, flat):
    ref = native.EngineDecoder(config_json)
    ref.load_weights(flat)
    return ref.forward_window(0, 0, 8.0, 8.0, 4, 8, 0.5)


def test_reload_callback_is_the_only_weight_source(ed, setup, model_config, native, coords):
    pool = ed.NativeWgpuDecoderPool(1)
    src = Source(setup.w)
    dec = ed.EngineDecoder(model_config, "wgpu", pool)
    other = ed.EngineDecoder(model_config, "wgpu", pool)
    dec.load_weights(setup.w, reload_callback=src)
    assert dec._weights is None and dec._weight_loader is src and src.calls == 0
    dec.forward(coords)
    assert src.calls == 0  # resident: a hit
    other.load_weights(setup.w * 2)  # evicts dec's model
    dec.forward(coords)
    assert src.calls == 1
    setup.gpu.fail_at("forward", RuntimeError("adapter removed"))
    expected = reference_forward(native, model_config, setup.w, coords)
    np.testing.assert_array_equal(dec.forward(coords), expected)
    assert src.calls == 2  # materialised once more for the CPU upload
    assert (dec.device, dec.last_device, dec.fallback_reason) == ("cpu", "cpu",
                                                                  "adapter removed")
    assert dec._weights is None and dec._weight_loader is None
    assert dec.uses_shared_wgpu_pool is False and dec._pool_info() == {}


def test_failing_prepare_switches_to_cpu(ed, setup, model_config, native, coords):
    pool = ed.NativeWgpuDecoderPool(1)
    setup.gpu.fail_at("init", RuntimeError("no adapter"))
    dec = ed.EngineDecoder(model_config, "wgpu", pool)
    src = Source(setup.w)
    assert dec.load_weights(setup.w, reload_callback=src) == setup.w.size
    assert (dec.device, dec.last_device, dec.fallback_reason) == ("cpu", "cpu", "no adapter")
    assert dec._weights is None and dec._weight_loader is None and src.calls == 0
    np.testing.assert_array_equal(dec.forward(coords),
                                  reference_forward(native, model_config, setup.w, coords))
    assert dec._pool_generation == 1


def test_pool_weights_unavailable(ed, setup, model_config, coords):
    pool = ed.NativeWgpuDecoderPool(1)
    dec = ed.EngineDecoder(model_config, "wgpu", pool)
    with pytest.raises(RuntimeError, match="^shared WGPU decoder weights are unavailable$"):
        dec._pool_weights()
    with pytest.raises(RuntimeError, match="^shared WGPU decoder weights are unavailable$"):
        dec.forward(coords)
    assert dec.device == "wgpu" and dec.fallback_reason is None


def test_pool_mode_area_queries(ed, setup, model_config, coords):
    pool = ed.NativeWgpuDecoderPool(1)
    dec = ed.EngineDecoder(model_config, "wgpu", pool)
    other = ed.EngineDecoder(model_config, "wgpu", pool)
    dec.load_weights(setup.w)
    other.load_weights(setup.w)  # dec is no longer resident
    uploads = pool.cache_info()["uploads"]
    assert dec.area_query_limit == setup.gpu.area_query_limit
    assert pool.cache_info()["uploads"] == uploads + 1
    assert dec._pool_info()["resident"] is True
    out = dec.forward_area(coords, [0, 37], [1.0], np.zeros((1, 1)))
    assert isinstance(out, np.ndarray) and pool.cache_info()["hits"] >= 1
    assert dec.last_device == "wgpu"


def test_pool_info_must_be_a_dict(ed, setup, model_config):
    class OddPool:
        def new_owner(self):
            return 1

        def owner_info(self, key):
            return [("resident", True)]

    dec = ed.EngineDecoder(model_config, "wgpu", OddPool())
    with pytest.raises(TypeError):
        dec._pool_info()
