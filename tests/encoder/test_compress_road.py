"""The one-call road as users first run it: estimate_config, then compress with nothing but the
epochs edited. A float cube keeps every valid value, a tile trains with at most one pass of
its valid samples per step and shows its fit's progress, and a range or an input that leaves
nothing to store fails instead of writing an empty container."""

import concurrent.futures
import multiprocessing

import numpy as np
import pytest

from tiled_fixtures import write_frames

NODATA = -9999.0


def temperature_cube(frames=3, h=16, w=16, bands=2):
    """Monthly temperatures in -0.4 .. 29 degrees C, float32, with a few no-data pixels."""
    yy, xx = np.mgrid[0:h, 0:w]
    cube = np.empty((frames, h, w, bands), np.float32)
    for t in range(frames):
        for b in range(bands):
            cube[t, :, :, b] = (14.3 + 14.7 * np.sin(xx / (4.0 + b) + 0.9 * t)
                                * np.cos(yy / (7.0 + b)))
    cube[1, 3:5, 6:9] = np.nan
    cube[2, 10, 2, 1] = np.nan  # one band of a pixel: the pixel is no data
    return cube


class Recording(concurrent.futures.ProcessPoolExecutor):
    """A process pool that keeps what each tile returned."""

    def __init__(self):
        super().__init__(max_workers=1, mp_context=multiprocessing.get_context("spawn"))
        self.futures = []

    def submit(self, fn, *args, **kwargs):
        future = super().submit(fn, *args, **kwargs)
        self.futures.append(future)
        return future

    def entries(self):
        return [f.result()[0] for f in self.futures]


def _config(folder, out, **estimate):
    from zemakit.encoder.autopilot import estimate_config

    cfg = estimate_config(folder, out, **estimate)
    cfg.epochs = 3
    return cfg


def test_a_float_cube_keeps_every_valid_value_and_trains_one_pass_per_step(
        tmp_path, monkeypatch, capfd):
    import zemakit
    import zemakit.tiled
    from zemakit.encoder.autopilot import compress

    cube = temperature_cube()
    write_frames(tmp_path / "in", np.nan_to_num(cube, nan=NODATA), nodata=NODATA)
    cfg = _config(tmp_path / "in", tmp_path / "t.zema")
    assert cfg.input_valid_range is None
    pool = Recording()
    real = zemakit.tiled.encode_tiled
    monkeypatch.setattr(zemakit.tiled, "encode_tiled",
                        lambda **kw: real(**kw, executor=pool))
    try:
        assert compress(cfg) == str(tmp_path / "t.zema")
    finally:
        pool.shutdown()
    err = capfd.readouterr().err
    assert "Warning: input_valid_range" not in err

    valid = np.isfinite(cube).all(axis=-1)
    (entry,) = pool.entries()
    assert entry["valid_samples"] == valid.sum() == 3 * 16 * 16 - 6 - 1
    assert entry["batch_size"] <= -(-entry["valid_samples"] // 1024) * 1024
    # The tile's fit shows its progress on the worker's stderr, not only the driver's bar.
    assert "Training native_" in err

    ds = zemakit.open(str(tmp_path / "t.zema"))
    got = np.stack([np.asarray(ds.read(t)) for t in range(cube.shape[0])])
    assert got.shape == cube.shape
    np.testing.assert_array_equal(np.isfinite(got).all(axis=-1), valid)
    assert np.abs(got - cube)[valid].max() < 3.0  # coarse: a few seconds of training


def _two_halves(right_band_1, right_nodata=False):
    """3 x 8 x 16 x 2: band 0 in [0, 1]; band 1 at 0.5 on the left, `right_band_1` right."""
    cube = np.full((3, 8, 16, 2), 0.5, np.float32)
    cube[..., 0] = np.linspace(0.0, 1.0, 16, dtype=np.float32)
    cube[:, :, 8:, 1] = right_band_1
    if right_nodata:
        cube[:, :, 8:] = NODATA
    return cube


@pytest.mark.parametrize("cube, valid_range, message", [
    # The samples of band 0 are inside, yet no pixel is.
    (_two_halves(15.0)[:, :, 8:], [0, 1],
     r"^input_valid_range \[0, 1\] excludes every valid pixel \(observed 0.53\d* .. 15\); set "
     r"input_valid_range to the data's physical range, or to null to keep every finite value"),
    # The cube keeps half its pixels, the right tile none of its own.
    (_two_halves(15.0), [0, 1],
     r"^tile \[0, 0, 1\] \(frames 0..2, rows 0..7, columns 8..15\) has no valid pixel left: "
     r"input_valid_range \[0, 1\] makes all 192 of its valid pixels no data"),
    (np.full((2, 8, 8, 1), NODATA, np.float32), None,
     r"^the tiles to train hold no valid pixel \(every value is no data in its file\)"),
], ids=["range_leaves_no_pixel", "range_empties_a_tile", "all_no_data"])
def test_nothing_left_to_store_fails_instead_of_writing_an_empty_container(
        tmp_path, cube, valid_range, message):
    from zemakit.encoder.autopilot import compress

    write_frames(tmp_path / "in", cube, nodata=NODATA)
    cfg = _config(tmp_path / "in", tmp_path / "x.zema", xy_tile_size=8)
    cfg.input_valid_range = valid_range
    with pytest.raises(ValueError, match=message):
        compress(cfg)
    assert not (tmp_path / "x.zema").exists()


def test_a_tile_with_no_data_in_its_files_is_stored_as_no_data(tmp_path):
    import zemakit
    from zemakit.encoder.autopilot import compress

    cube = _two_halves(0.5, right_nodata=True)
    write_frames(tmp_path / "in", cube, nodata=NODATA)
    cfg = _config(tmp_path / "in", tmp_path / "h.zema", xy_tile_size=8)
    cfg.input_valid_range = [0, 1]
    compress(cfg)
    ds = zemakit.open(str(tmp_path / "h.zema"))
    got = np.stack([np.asarray(ds.read(t)) for t in range(3)])
    assert np.isnan(got[:, :, 8:]).all()
    assert np.isfinite(got[:, :, :8]).all()
