"""The "tcnn_cuda" back end, run here: the tiny-cuda-nn stand-in of tests/stubs and a faked
CUDA probe that leaves the network on the CPU. It must agree with the native back end on
the same chunk."""

import importlib

import numpy as np
import pytest

import chunk_fixtures as cf

torch = pytest.importorskip("torch")
reader_module = pytest.importorskip("zemakit.reader.reader")
ZEMAReader = reader_module.ZEMAReader

T, H, W, C = 4, 5, 6, 2


@pytest.fixture
def fake_cuda(monkeypatch):
    monkeypatch.syspath_prepend(cf.STUBS)
    network = importlib.import_module("zemakit.models.ZEMANetwork")
    if network.tcnn is None:  # imported before the stand-in was on the path
        importlib.reload(network)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)


def tcnn_reader(blob, meta):
    r = ZEMAReader("tcnn_cuda")
    assert (r.backend, r.device, r._gpu_quantized_upload) == ("tcnn", "cuda", False)
    r.device = "cpu"  # the faked probe leaves the device on the CPU
    r.load_chunk_bytes(blob, meta)
    return r


@pytest.mark.parametrize("block", [(1, 1), (2, 2)])
def test_tcnn_agrees_with_native(fake_cuda, block, capsys):
    config = cf.field_config(C, block)
    weights = cf.train_field(config, T, H, W)
    blob, _, _ = cf.chunk_blob(config, weights)
    meta = cf.dataset_meta(T, H, W, C)
    tc = tcnn_reader(blob, meta)
    assert capsys.readouterr().out.startswith("Weights loaded successfully. Total params: ")
    assert tc.w_f32 is None and not hasattr(tc, "w_tensor")
    native = ZEMAReader("native_cpu")
    native.load_chunk_bytes(blob, cf.dataset_meta(T, H, W, C))

    frame = tc.reconstruct_single_frame(2, chunk_size=7)  # several batches
    np.testing.assert_allclose(frame, native.reconstruct_single_frame(2), atol=2e-5)
    np.testing.assert_array_equal(frame, tc.reconstruct_single_frame(2))
    np.testing.assert_allclose(tc.reconstruct_window(t_norm=0.4, row_off=3, col_off=3, height=2,
                                                     width=2),
                               native.reconstruct_window(t_norm=0.4, row_off=3, col_off=3,
                                                         height=2, width=2), atol=2e-5)
    np.testing.assert_allclose(tc.reconstruct_pixel_series(4, 3, chunk_size=1),
                               native.reconstruct_pixel_series(4, 3), atol=2e-5)
    rows, cols = np.array([0, 4, 3]), np.array([5, 0, 2])
    np.testing.assert_allclose(tc.reconstruct_point_series(rows, cols, chunk_size=5),
                               native.reconstruct_point_series(rows, cols), atol=2e-5)
    assert tc.device == "cpu"


def test_tcnn_refuses_other_norm_modes_for_windows_only(fake_cuda):
    config = cf.field_config(C)
    blob, _, _ = cf.chunk_blob(config, cf.train_field(config, T, H, W, steps=1))
    r = tcnn_reader(blob, dict(cf.dataset_meta(T, H, W, C), norm_mode=2))
    with pytest.raises(NotImplementedError, match="mode='tcnn_cuda' currently supports norm_mode=3 only"):
        r.reconstruct_single_frame(0)
    assert r.reconstruct_points([1], [1], t_idx=0).shape == (1, C)


@pytest.mark.parametrize("answer, error, text", [
    (lambda n: np.zeros((n, C + 1), np.float32), ValueError, "values where"),
    (lambda n: "not numbers", TypeError, "is not an array of numbers"),
])
def test_a_model_answer_of_another_size_is_refused(fake_cuda, monkeypatch, answer, error, text):
    import zemakit.reader._tcnn as tcnn

    class Wrong:
        def __init__(self, net, device):
            pass

        def forward(self, coords):
            return answer(len(coords))

    monkeypatch.setattr(tcnn, "NetworkForward", Wrong)
    config = cf.field_config(C)
    blob, _, _ = cf.chunk_blob(config, cf.train_field(config, T, H, W, steps=1))
    r = tcnn_reader(blob, cf.dataset_meta(T, H, W, C))
    with pytest.raises(error, match=text):
        r.reconstruct_points([1], [1], t_idx=0)
