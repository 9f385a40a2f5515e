"""The mosaic's grid decoders on real chunk readers: native grids equal the reader's own
values, and the torch back end (the tiny-cuda-nn stand-in of tests/stubs with a faked CUDA
probe that leaves the network on the CPU) equals native, batches its calls and gets the
coordinates of every normalisation mode."""

import importlib

import numpy as np
import pytest

from mosaic_containers import cf, mosaic_of, write_grid  # noqa: F401

torch = pytest.importorskip("torch")
reader_module = pytest.importorskip("zemakit.reader.reader")
ZEMAReader = reader_module.ZEMAReader


def load_reader(grid, key, mode="native_cpu", **meta_changes):
    """A reader of one chunk of `grid`, its dataset metadata changed by `meta_changes`."""
    from zemakit.format.chunk_io import read_chunk_bytes
    from zemakit.format.container import Container

    with Container.open(str(grid.path)) as box:
        blob = box.read_chunk(grid.entry(key).file)
        meta = reader_module._build_legacy_dataset_meta(
            outer_meta=box.meta, chunk_meta=read_chunk_bytes(blob).chunk_meta,
            chunk_entry=grid.entry(key), overlap=int(box.manifest.overlap or 0),
            t_overlap=int(box.manifest.t_overlap or 0))
    meta.update(meta_changes)
    r = ZEMAReader(mode)
    if mode == "tcnn_cuda":
        r.device = "cpu"  # the faked probe leaves the device on the CPU
    r.load_chunk_bytes(blob, meta)
    return r


@pytest.fixture
def fake_cuda(monkeypatch):
    monkeypatch.syspath_prepend(cf.STUBS)
    network = importlib.import_module("zemakit.models.ZEMANetwork")
    if network.tcnn is None:  # imported before the stand-in was on the path
        importlib.reload(network)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)


@pytest.mark.parametrize("block", [(1, 1), (2, 2)])
def test_native_grid_equals_the_reader(mosaic_of, block, capsys):
    # A 5-row chunk: its last block row is a partial one.
    grid, _, shim = mosaic_of(chunk=(3, 5, 6), field={"block_size": list(block)})
    r = load_reader(grid, (0, 0, 0))
    rows, cols = np.array([4, 0, 2, 2]), np.array([5, 1, 0])
    got = shim._decode_grid_native(r, rows, cols, 0.5, *block)
    whole = r.reconstruct_window(t_norm=0.5, row_off=0, col_off=0, height=5, width=6)
    np.testing.assert_allclose(got, whole[np.ix_(rows, cols)], rtol=1e-6, atol=1e-6)
    assert shim._decode_grid_native(r, [], cols, 0.5, *block).shape == (0, 3, 2)


@pytest.mark.parametrize("block", [(1, 1), (2, 2)])
def test_tcnn_grid_equals_native(mosaic_of, fake_cuda, block, capsys):
    grid, _, shim = mosaic_of(chunk=(3, 5, 6), field={"block_size": list(block)},
                              train_steps=20)
    native = load_reader(grid, (0, 0, 0))
    tc = load_reader(grid, (0, 0, 0), mode="tcnn_cuda")
    rows, cols = np.array([0, 3, 4]), np.array([5, 2, 2, 0])
    np.testing.assert_allclose(shim._decode_grid_tcnn(tc, rows, cols, 0.25, *block),
                               shim._decode_grid_native(native, rows, cols, 0.25, *block),
                               atol=2e-5)


class Recorder:
    """Stands in for the network's forward: records each batch, answers zeros."""

    def __init__(self, width):
        self.width, self.batches = width, []

    def __call__(self, x):
        self.batches.append(x.detach().clone() if len(self.batches) < 1 else x.shape)
        return torch.zeros((x.shape[0], self.width)), None


def test_tcnn_batches_of_two_million(mosaic_of, fake_cuda, capsys):
    grid, _, shim = mosaic_of()
    tc = load_reader(grid, (0, 0, 0), mode="tcnn_cuda")
    tc.model.forward = rec = Recorder(2)
    out = shim._decode_grid_tcnn(tc, np.zeros(1, np.int64), np.zeros(2097153, np.int64), 0.0,
                                 1, 1)
    assert out.shape == (1, 2097153, 2)
    assert rec.batches[0].shape == (2097152, 3) and rec.batches[1] == (1, 3)


@pytest.mark.parametrize("changes, want", [
    # The pixel (0, 0) of the chunk lies at longitude 0, latitude 0.
    (dict(norm_mode=0), [1.0, 0.5, 0.5]),
    (dict(norm_mode=1), [1.0, 0.5, 0.5]),
    (dict(norm_mode=1, local_xyz_params={"x_min": 0.0, "x_span": 2.0, "y_min": -1.0,
                                         "y_span": 4.0, "z_min": -0.5, "z_span": 1.0}),
     [0.5, 0.25, 0.5]),
    (dict(norm_mode=2, local_planar_params={"lon_min": 0.5, "lon_span": 2.0, "lat_min": -1.0,
                                            "lat_span": 4.0}), [0.0, 0.25]),
])
def test_tcnn_coordinates_of_each_mode(mosaic_of, fake_cuda, changes, want, capsys):
    grid, _, shim = mosaic_of(transform=(2.0, 0.0, -1.0, 0.0, -2.0, 1.0))
    tc = load_reader(grid, (0, 0, 0), mode="tcnn_cuda", **changes)
    tc.model.forward = rec = Recorder(2)
    shim._decode_grid_tcnn(tc, [0], [0], 0.75, 1, 1)
    np.testing.assert_allclose(rec.batches[0][0].numpy(), want + [0.75], atol=1e-6)


def test_tcnn_modes_need_their_parameters(mosaic_of, fake_cuda, capsys):
    grid, _, shim = mosaic_of()
    tc = load_reader(grid, (0, 0, 0), mode="tcnn_cuda", norm_mode=2)
    with pytest.raises(RuntimeError, match="^local_planar_params are required for norm_mode=2$"):
        shim._decode_grid_tcnn(tc, [0], [0], 0.0, 1, 1)
    bare = load_reader(grid, (0, 0, 0), mode="tcnn_cuda", norm_mode=0, transform=None)
    with pytest.raises(RuntimeError, match="^GeoTransform is required for tcnn norm_mode 0, 1, "
                                           "or 2$"):
        shim._decode_grid_tcnn(bare, [0], [0], 0.0, 1, 1)
