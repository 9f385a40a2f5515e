"""EngineTrainer's resident training pools, and the simulated GPU trainer's sampling rules
checked against the CPU engine's own pools."""

import json

import numpy as np
import pytest

from native_gpu_trainer import cdf_rows, indexed_coords, strided_rows


@pytest.fixture
def gpu_trainer(et, model_config, wgpu):
    t = et.EngineTrainer(model_config, "wgpu")
    t.initialize_weights()
    return t


def _append(t, targets, dtype, positions=None, times=(0.0, 0.5, 1.0)):
    n = len(targets)
    positions = np.arange(n, dtype=np.uint32) if positions is None else positions
    return t.append_indexed_training_pool(positions, targets, list(times), 16, 4, dtype)


class TestTargetWords:
    @pytest.mark.parametrize("samples, outputs, words", [(3, 3, 5), (2, 2, 2), (1, 3, 2)])
    def test_float16_packing(self, et, config_factory, wgpu, samples, outputs, words):
        script = wgpu
        t = et.EngineTrainer(config_factory(n_bands=outputs), "wgpu")
        targets = np.arange(1, samples * outputs + 1, dtype=np.float64).reshape(samples, outputs)
        _append(t, targets / 8, "float16")
        _, sent, half, *_ = script.args["append_indexed_training_pool"]
        assert half is True and sent.dtype == np.uint32 and sent.shape == (words,)
        halves = (targets / 8).astype(np.float16).reshape(-1).view(np.uint16)
        np.testing.assert_array_equal(sent & 0xFFFF, halves[0::2])
        high = np.append(halves[1::2], 0) if halves.size % 2 else halves[1::2]
        np.testing.assert_array_equal(sent >> 16, high)  # odd count: high half of the last is +0

    def test_float32_words_are_the_bits(self, gpu_trainer, wgpu):
        targets = np.random.default_rng(1).normal(size=(4, 3)).astype(np.float32)
        _append(gpu_trainer, targets, "float32")
        _, sent, half, *_ = wgpu.args["append_indexed_training_pool"]
        assert half is False
        np.testing.assert_array_equal(sent, targets.reshape(-1).view(np.uint32))

    def test_beyond_the_half_range_is_infinite(self, gpu_trainer, wgpu):
        _append(gpu_trainer, np.array([[7e4, -1e6, 1.0]], dtype=np.float32), "float16")
        sent = wgpu.args["append_indexed_training_pool"][1]
        assert list(sent) == [0x7C00 | (0xFC00 << 16), 0x3C00]

    def test_target_dtype_is_checked_after_the_other_arrays(self, gpu_trainer, wgpu):
        targets = np.zeros((2, 3), dtype=np.float32)
        with pytest.raises(ValueError) as e:
            _append(gpu_trainer, targets, "FLOAT16")
        assert str(e.value) == "target_dtype must be 'float16' or 'float32'"
        with pytest.raises(ValueError, match="could not convert"):
            gpu_trainer.append_indexed_training_pool([0, 1], targets, ["x"], 16, 4, "FLOAT16")
        with pytest.raises(TypeError, match="'target_dtype'"):
            _append(gpu_trainer, targets, np.float16)
        with pytest.raises(TypeError, match="'target_dtype'"):
            _append(gpu_trainer, targets, type("Text", (str,), {})("float16"))
        with pytest.raises(TypeError, match="'spatial_size'"):
            gpu_trainer.append_indexed_training_pool([0], targets, [0.0], "16", 4, "float32")
        assert wgpu.calls["append_indexed_training_pool"] == 0


class TestPositions:
    def test_uint32_passes_without_a_copy(self, gpu_trainer, wgpu):
        positions = np.array([0, 5, 17], dtype=np.uint32)
        _append(gpu_trainer, np.zeros((3, 3), np.float32), "float32", positions)
        assert wgpu.args["append_indexed_training_pool"][0] is positions

    @pytest.mark.parametrize("positions", [
        np.array([0, 2**32], dtype=np.int64),
        np.array([2**40], dtype=np.uint64),
        np.array([-1], dtype=np.int32),
        [2**32 + 5],
        np.array([4294967296.0]),
        [1, 2**64 + 5],  # beyond 64 bits: an object array
        np.array([3, -2**70], dtype=object),
    ])
    def test_positions_that_would_wrap_are_refused(self, gpu_trainer, wgpu, positions):
        n = len(positions)
        with pytest.raises(ValueError, match=r"global_indices must lie in \[0, 2\^32\)"):
            _append(gpu_trainer, np.zeros((n, 3), np.float32), "float32", positions)
        assert wgpu.calls["append_indexed_training_pool"] == 0

    def test_other_integers_are_narrowed_with_their_shape(self, gpu_trainer, wgpu):
        positions = np.array([[0, 1], [2, 4294967295]], dtype=np.int64)
        gpu_trainer.append_indexed_training_pool(positions, np.zeros((4, 3), np.float32), [0.0],
                                                 2**32, 4, "float32")
        sent = wgpu.args["append_indexed_training_pool"][0]
        assert sent.dtype == np.uint32 and sent.shape == (2, 2)
        assert sent[1, 1] == 4294967295
        objects = np.array([[7, 2.9], ["4", 4294967295]], dtype=object)
        gpu_trainer.append_indexed_training_pool(objects, np.zeros((4, 3), np.float32), [0.0],
                                                 2**32, 4, "float32")
        sent = wgpu.args["append_indexed_training_pool"][0]
        assert sent.dtype == np.uint32 and sent.tolist() == [[7, 2], [4, 4294967295]]


class TestPoolOperations:
    def test_upload_needs_a_gpu_and_clear_is_safe_everywhere(self, et, model_config, data,
                                                             wgpu):
        cpu = et.EngineTrainer(model_config)
        with pytest.raises(RuntimeError) as e:
            cpu.upload_training_pool(["not", "converted"], None)
        assert str(e.value) == "resident training pools require device='wgpu' or device='cuda'"
        assert cpu.clear_training_pools() is None
        g = et.EngineTrainer(model_config, "wgpu")
        assert g.upload_training_pool(*data) == len(data[0])
        assert (g.resident_training_pool_count, g.resident_training_pool_total) == (1, 512)
        g.clear_training_pools()
        assert g.resident_training_pool_count == 0
        wgpu.hide("clear_training_pools")
        assert g.clear_training_pools() is None

    def test_argument_conversions(self, gpu_trainer, wgpu, data):
        gpu_trainer.upload_training_pool(*data)
        gpu_trainer.upload_training_pool(*data)
        assert gpu_trainer.select_training_pool(1.9) == 512
        assert wgpu.args["select_training_pool"] == (1,)
        with pytest.raises(TypeError, match="'index'"):
            gpu_trainer.select_training_pool("1")
        gpu_trainer.train_step_from_pool(32, 1e-3)
        assert wgpu.args["train_step_from_pool"] == (32, 1e-3, False)
        gpu_trainer.train_step_from_pool(32.7, 1, importance=1)
        assert wgpu.args["train_step_from_pool"] == (32, 1.0, True)
        assert gpu_trainer.set_training_pool_importance_alpha(2) is None
        assert wgpu.args["set_training_pool_importance_alpha"] == (2.0,)
        with pytest.raises(TypeError, match="'alpha'"):
            gpu_trainer.set_training_pool_importance_alpha(None)
        cdf = np.linspace(0, 1, 512)
        assert gpu_trainer.update_training_pool_cdf(cdf) == 512
        assert wgpu.args["update_training_pool_cdf"][0].dtype == np.float32
        assert gpu_trainer.refresh_training_pool_cdf() == 512

    @pytest.mark.parametrize("step, args", [
        ("train_step_from_pool", (16, 1e-3)),
        ("train_step_from_pool_async", (16, 1e-3)),
        ("train_step_from_pool_range", (0, 3, 16, 1e-3)),
        ("train_step_from_pool_range_async", (0, 3, 16, 1e-3)),
    ])
    def test_steps_empty_the_decoder_cache_only_on_success(self, gpu_trainer, wgpu, data,
                                                           gpu_decoders, step, args):
        wgpu.hide("forward")
        gpu_trainer.upload_training_pool(*data)
        gpu_trainer.forward(data[0][:4])
        wgpu.fail_at(step)
        with pytest.raises(RuntimeError):
            getattr(gpu_trainer, step)(*args)
        assert gpu_trainer.device == "wgpu"
        gpu_trainer.forward(data[0][:4])
        assert len(gpu_decoders.decoders) == 1  # kept after the failed step
        wgpu.recover()
        result = getattr(gpu_trainer, step)(*args)
        assert (result is None) == step.endswith("_async")
        gpu_trainer.forward(data[0][:4])
        assert len(gpu_decoders.decoders) == 2


class TestSimulatedSampling:
    """The simulated trainer draws what the CPU engine's pools draw."""

    def _pair(self, native, model_config):
        sim_cls = native.NativeWgpuTrainer
        text = json.dumps(model_config)
        cpu, sim = native.EngineTrainer(text), sim_cls(text)
        cpu.initialize_weights(11)
        sim.initialize_weights(11)
        return cpu, sim

    def test_indexed_positions_and_strided_ranges(self, native, model_config, wgpu):
        cpu, sim = self._pair(native, model_config)
        rng = np.random.default_rng(5)
        spatial, width, times = 35, 7, np.float32([0.0, 0.3, 1.0])
        positions = rng.choice(spatial * 3, size=60, replace=False).astype(np.uint32)
        targets = rng.random((60, 3), dtype=np.float32)
        words = targets.reshape(-1).view(np.uint32)
        for engine in (cpu, sim):
            engine.append_indexed_training_pool(positions, words, False, times, spatial, width)
        for start, stride, batch in [(0, 1, 60), (7, 13, 45), (59, 2**40 + 1, 30)]:
            assert sim.train_step_from_pool_range(start, stride, batch, 1e-2) == \
                cpu.train_step_from_pool_range(start, stride, batch, 1e-2)
        np.testing.assert_array_equal(sim.weights(), cpu.weights())
        np.testing.assert_array_equal(
            sim.last_rows, strided_rows(59, 2**40 + 1, 30, 60))

    def test_indexed_coordinates_follow_the_frame_geometry(self):
        coords = indexed_coords([0, 6, 7, 40], [0.25, 0.75], 35, 7)
        expected = [[0.5 / 7, 0.5 / 5, 0.25], [6.5 / 7, 0.5 / 5, 0.25],
                    [0.5 / 7, 1.5 / 5, 0.25], [5.5 / 7, 0.5 / 5, 0.75]]
        np.testing.assert_array_equal(coords, np.float32(expected))

    def test_cdf_draws(self, gpu_trainer, data):
        assert list(cdf_rows([0.0, 0.0, 1.0, 1.0], [0.0, 0.5, 0.999])) == [2, 2, 2]
        assert list(cdf_rows([1.0, 2.0, 3.0], [0.0, 0.34, 0.99])) == [0, 1, 2]
        gpu_trainer.upload_training_pool(*data)
        cdf = np.zeros(512, np.float32)
        cdf[100:] = 1.0
        gpu_trainer.update_training_pool_cdf(cdf)
        gpu_trainer.train_step_from_pool(64, 1e-3, True)
        assert set(gpu_trainer._trainer.last_rows) == {100}
        gpu_trainer.train_step_from_pool(64, 1e-3)
        assert len(set(gpu_trainer._trainer.last_rows)) > 30

    def test_cpu_and_simulated_gpu_pool_training_both_learn(self, et, model_config, data,
                                                            wgpu):
        coords, targets = data
        cpu = et.EngineTrainer(model_config)
        gpu = et.EngineTrainer(model_config, "wgpu")
        for t in (cpu, gpu):
            t.initialize_weights()
        start = cpu.mse_loss(coords, targets)
        assert gpu.mse_loss(coords, targets) == start
        gpu.upload_training_pool(coords, targets)
        for i in range(150):
            cpu.train_step(coords, targets, 1e-2)
            gpu.train_step_from_pool_range(i * 128, 1, 512, 1e-2)
        assert cpu.mse_loss(coords, targets) < 0.2 * start
        assert gpu.mse_loss(coords, targets) < 0.2 * start
        assert gpu.device == "wgpu"
