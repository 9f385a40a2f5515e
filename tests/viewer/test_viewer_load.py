"""Opening containers in the viewer: the printed lines, the state, the band and stretch
choices, failures, the reset between two files."""

import gc

import numpy as np
import pytest

import render_containers as rc


def four_chunks(k, bands=4):
    return [0.1 * (1 + 2 * k[1] + k[2]) + 0.01 * b for b in range(bands)]


@pytest.fixture
def grid_path(tmp_path):
    path = tmp_path / "four.zema"
    rc.constant_grid(path, four_chunks)
    return str(path)


def load(viewer, path, capsys):
    viewer.mode_var.set("native_cpu")
    viewer.load_model(path)
    return capsys.readouterr().out.splitlines()


def test_first_load_lines_title_and_state(viewer, grid_path, capsys, choosers):
    lines = load(viewer, grid_path, capsys)
    assert lines == [
        "[viewer] opened native container: 4 chunks, 40x60 px",
        "[viewer] chunk reader LRU cache: max 9 host-cached models",
        "Stretch [Linear 2%]: [0.1000, 0.4200]",
    ]
    assert choosers.calls == []
    assert viewer.root.title() == "Zemacube Viewer - four.zema"
    assert viewer.is_loaded and viewer.loaded_path == grid_path
    assert type(viewer.reader).__name__ == "MultiChunkReaderShim"
    assert viewer.decoder_pool is None and viewer.device == "cpu"
    assert viewer.mode_var.get() == "native_cpu"
    assert (viewer.H, viewer.W, viewer.C) == (40, 60, 4)
    assert viewer.meta is viewer.reader.dataset_meta
    assert viewer.has_mask is False and viewer._overview is None
    assert [d.day for d in viewer.obs_datetimes] == [1, 2, 3]
    assert viewer.valid_dates_set == {"2021-01-01", "2021-01-02", "2021-01-03"}
    start = viewer.obs_datetimes[0].timestamp()
    assert float(viewer.time_slider.cget("from")) == start
    assert float(viewer.time_slider.cget("to")) == viewer.obs_datetimes[-1].timestamp()
    assert viewer.time_slider.get() == start and viewer.last_rendered_ts == start
    assert viewer.cached_pil_img.size == (60, 40)


def test_second_load_unloads_first_and_rebuilds(viewer, grid_path, capsys):
    load(viewer, grid_path, capsys)
    first_reader = viewer.reader
    viewer.cropped_region = (0, 0, 10, 10)
    viewer.external_mask_bool = np.ones((40, 60), bool)
    lines = load(viewer, grid_path, capsys)
    assert lines[0] == "Unloading previous model..."
    assert viewer.reader is not first_reader and viewer.is_loaded
    assert viewer.cropped_region is None and viewer.external_mask_bool is None
    assert lines[-1] == "Stretch [Linear 2%]: [0.1000, 0.4200]"  # bounds made afresh


@pytest.mark.parametrize("bands, want", [(1, [0]), (2, [0]), (3, [0, 1, 2]), (4, [0, 1, 2]),
                                         (5, [0, 3, 2])])
def test_band_choice(viewer, tmp_path, capsys, bands, want):
    path = tmp_path / "b.zema"
    rc.constant_grid(path, lambda k: four_chunks(k, bands), grid=(1, 1, 1))
    load(viewer, str(path), capsys)
    assert viewer.C == bands and viewer.bands_idx == want


@pytest.mark.parametrize("dtype, stretch", [("UINT8", "None"), ("byte", "None"),
                                            ("int8", "None"), ("", "Linear 2%"),
                                            ("float32", "Linear 2%")])
def test_default_stretch_follows_stored_dtype(viewer, tmp_path, capsys, dtype, stretch):
    path = tmp_path / "d.zema"
    rc.constant_grid(path, four_chunks, grid=(1, 1, 1), dtype=dtype)
    viewer.stretch_mode.set("Optimized Linear")
    load(viewer, str(path), capsys)
    assert viewer.stretch_mode.get() == stretch


def test_cancelled_dialog_changes_nothing(viewer, choosers, capsys):
    before = dict(vars(viewer))
    choosers.answers["askopenfilename"] = ""
    viewer.load_model()
    assert [name for name, _ in choosers.calls] == ["askopenfilename"]
    assert choosers.calls[0][1] == {"defaultextension": ".zema",
                                    "filetypes": [("ZEMA Container", "*.zema"),
                                                  ("All Files", "*.*")]}
    assert capsys.readouterr().out == ""
    assert vars(viewer) == before


def test_dialog_path_is_opened(viewer, choosers, grid_path, capsys):
    viewer.mode_var.set("native_cpu")
    choosers.answers["askopenfilename"] = grid_path
    viewer.load_model()
    assert viewer.is_loaded and viewer.loaded_path == grid_path


def test_failed_load_without_times_leaves_mosaic_reader(viewer, tmp_path, grid_path, capsys,
                                                        choosers):
    path = tmp_path / "notimes.zema"
    rc.constant_grid(path, four_chunks, times=False)
    load(viewer, str(path), capsys)
    assert [name for name, _ in choosers.calls] == ["showerror"]
    assert choosers.calls[0][1]["title"] == "Error"
    assert not viewer.is_loaded
    assert type(viewer.reader).__name__ == "MultiChunkReaderShim"
    assert viewer.root.title() == "Zemacube Viewer - notimes.zema"
    lines = load(viewer, grid_path, capsys)
    assert lines[0] == "Unloading previous model..." and viewer.is_loaded


def test_missing_file_shows_its_error(viewer, tmp_path, capsys, choosers):
    missing = str(tmp_path / "none.zema")
    viewer.mode_var.set("native_cpu")
    viewer.load_model(missing)
    (name, call), = choosers.calls
    assert name == "showerror" and call["title"] == "Error" and missing in call["message"]
    assert not viewer.is_loaded and viewer.loaded_path is None
    assert "Traceback" in capsys.readouterr().err


@pytest.mark.parametrize("mode", ["native_cpu", "native_cuda", "tcnn_cuda"])
def test_modes_other_than_wgpu_make_no_pool(viewer, iv, grid_path, capsys, monkeypatch, mode):
    made = []
    monkeypatch.setattr(iv, "NativeWgpuDecoderPool", lambda **kw: made.append(kw))
    viewer.mode_var.set(mode)
    viewer.load_model(grid_path)
    out = capsys.readouterr().out
    assert made == [] and viewer.decoder_pool is None
    assert "[viewer] shared WGPU decoder pool" not in out


def test_wgpu_mode_makes_one_pool_and_reset_clears_it(viewer, iv, grid_path, capsys,
                                                      monkeypatch):
    events = []

    class Pool:
        def __init__(self, max_slots):
            events.append(("made", max_slots))

        def clear(self):
            events.append(("clear",))

    real_dataset = iv.ZEMADataset
    # The pool stands for GPU slots; the dataset decodes on the CPU here.
    monkeypatch.setattr(iv, "NativeWgpuDecoderPool", Pool)
    monkeypatch.setattr(iv, "ZEMADataset", lambda path, mode, max_cached_readers, decoder_pool:
                        real_dataset(path, mode="native_cpu",
                                     max_cached_readers=max_cached_readers, decoder_pool=None))
    viewer.max_wgpu_decoder_slots = 3
    viewer.mode_var.set("native_wgpu")
    viewer.load_model(grid_path)
    assert "[viewer] shared WGPU decoder pool: max 3 resident model slots" in \
        capsys.readouterr().out
    assert isinstance(viewer.decoder_pool, Pool) and events == [("made", 3)]
    viewer._reset_app_state()
    assert events == [("made", 3), ("clear",)] and viewer.decoder_pool is None


def test_reset_values(viewer, grid_path, capsys, monkeypatch):
    load(viewer, grid_path, capsys)
    viewer.crop_mode = True
    viewer.crop_rect_id = viewer.main_canvas.create_rectangle(1, 1, 5, 5)
    viewer.external_mask_bool = np.ones((40, 60), bool)
    bands, scale, reader = viewer.bands_idx, viewer.img_scale, viewer.reader
    collected = []
    monkeypatch.setattr(gc, "collect", lambda *a: collected.append(a) or 0)
    viewer._reset_app_state()
    assert collected
    assert not viewer.is_loaded and viewer.meta == {}
    assert (viewer.H, viewer.W, viewer.C) == (0, 0, 0)
    for name in ("external_mask_bool", "cached_pil_img", "cropped_region", "global_vmin",
                 "global_vmax", "tk_image_ref", "canvas_image_id", "crop_rect", "crop_rect_id"):
        assert getattr(viewer, name) is None, name
    assert viewer.has_mask is False and viewer.crop_mode is False
    assert viewer.obs_datetimes == [] and viewer.valid_dates_set == set()
    assert viewer.last_rendered_ts == -1.0
    assert viewer.main_canvas.find_all() == ()
    assert viewer.crop_btn.cget("text") == "✂ Select Region"
    assert viewer.bands_idx == bands and viewer.img_scale == scale  # left as they were
    assert viewer.reader is reader  # closed, left in place


def test_mask_lines_follow_the_switch(viewer, tmp_path, capsys):
    path = tmp_path / "m.zema"
    rc.constant_grid(path, four_chunks, mask=True)
    viewer.apply_mask.set(False)
    lines = load(viewer, str(path), capsys)
    assert "Mask available (Type: Dynamic)" in lines  # each frame masks other pixels
    assert "Apply Mask is OFF — using all pixels" in lines
    assert viewer.has_mask
    viewer.apply_mask.set(True)
    assert "Apply Mask is ON — filtering pixels" in load(viewer, str(path), capsys)


def test_prepare_spatial_coords_errors(viewer):
    class NoMeta:
        dataset_meta = None

    class BadShape:
        dataset_meta = {"shape": [1, 2, 3]}

    with pytest.raises(RuntimeError, match="No dataset metadata available."):
        viewer._prepare_spatial_coords(NoMeta())
    with pytest.raises(ValueError):
        viewer._prepare_spatial_coords(BadShape())
