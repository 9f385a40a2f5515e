"""The one-call front end: estimate_config's configuration and lines, the block-size rule,
what compress hands the tiled encoder (captured from a stand-in), the HiGLASS layout, and a
configuration taken through YAML."""

import datetime as dt
import shlex
import subprocess
import sys

import pytest
import yaml

from tiled_fixtures import SMALL_FIELD, script_env, smooth_cube, write_frames

ap = pytest.importorskip("zemakit.encoder.autopilot")
from zemakit.encoder.config import ZEMAConfig  # noqa: E402

KEYWORDS = (
    "input_path", "output_path", "xy_tile_size", "t_tile_size", "overlap", "t_overlap",
    "block_size", "params_override", "only_tiles", "quantization_bit", "mask_mode",
    "save_residuals", "residual_threshold", "cords_norm_mode", "data_scale", "valid_range",
    "global_start_date", "global_end_date", "dataset_mode", "layout", "bake_preview",
    "prefetch_chunks",
)


@pytest.fixture
def folder(tmp_path):
    write_frames(tmp_path / "in", smooth_cube(frames=3, h=8, w=10, bands=2))
    return tmp_path / "in"


@pytest.fixture
def calls(monkeypatch):
    """Every call of the tiled encoder, as (positional, keyword) arguments."""
    import zemakit.tiled

    seen = []

    def stand_in(*args, **kwargs):
        seen.append((args, kwargs))
        return kwargs["output_path"]

    monkeypatch.setattr(zemakit.tiled, "encode_tiled", stand_in)
    return seen


def test_estimate_config_defaults_and_output_paths(folder, capsys):
    from zemakit.encoder.inputscan import probe
    from zemakit.encoder.paramplan import estimate_params

    cfg = ap.estimate_config(folder)
    assert capsys.readouterr().out == estimate_params(probe(folder)).report + "\n"
    assert cfg.input_folder == str(folder.resolve())
    assert cfg.output_model == str(folder.resolve() / "in.zema")
    assert (cfg.dataset_mode, cfg.train_mode, cfg.data_scale) == ("standard", "native_wgpu", 1.0)
    assert cfg.input_valid_range is None  # float samples: every finite value is valid
    assert (cfg.global_start_date, cfg.global_end_date) == ("2020-01-01", "2020-01-18")
    assert (cfg.tiled_enabled, cfg.xy_tile_size, cfg.t_tile_size) == (False, -1, -1)
    assert (cfg.tile_overlap, cfg.t_tile_overlap) == (0, 0)
    assert (cfg.tile_name, cfg.only_tiles, cfg.prefetch_chunks) == (None, None, 1)
    assert cfg.lr_hash == 0.005 and cfg.batch_size is None and cfg.use_log is None

    one = sorted(folder.iterdir())[0]
    assert ap.estimate_config(one).output_model == str(one.with_suffix(".zema"))
    assert ap.estimate_config(one, "elsewhere.zema").output_model == "elsewhere.zema"
    forced = ap.estimate_config(folder, xy_tile_size=4, t_tile_size=2, block_size=2)
    assert (forced.tiled_enabled, forced.xy_tile_size, forced.t_tile_size) == (True, 4, 2)
    assert forced.block_size == [2, 2]


def test_modes_and_layout_are_stored_as_written(folder, tmp_path, capsys):
    # A HiGLASS product folder counts as compound in any case and is described by its source.
    products = tmp_path / "glass"
    write_frames(products, smooth_cube(frames=2, h=6, w=6, bands=1),
                 names=["GLASS01B01.V60.A2020001.h12v04.tif", "GLASS01B01.V60.A2020009.h12v04.tif"])
    cfg = ap.estimate_config(products, dataset_mode="HiGLASS")
    assert cfg.dataset_mode == "HiGLASS"
    assert (cfg.global_start_date, cfg.global_end_date) == ("2020-01-01", "2020-01-10")
    # An empty mode is neither compound nor stored; a layout with a plain input is stored.
    layout = {"variables": []}
    cfg = ap.estimate_config(folder, dataset_mode="", layout=layout)
    assert cfg.dataset_mode == "standard" and cfg.layout == layout
    with pytest.raises(NotImplementedError, match="supported compound modes: hls, higlass"):
        ap.estimate_config(folder, dataset_mode="Dual_Var_Multiband")
    capsys.readouterr()


def test_source_to_probe_describes_a_product_folder(tmp_path):
    from zemakit.encoder.sources import DataSource, open_source, source_to_probe

    products = tmp_path / "glass"
    paths = write_frames(products, smooth_cube(frames=2, h=6, w=7, bands=1),
                         names=["x.A2020009.h1.tif", "x.A2020001.h1.tif"])
    src = open_source(products, dataset_mode="higlass", layout=None)
    assert isinstance(src, DataSource)
    p = source_to_probe(src, products)
    assert (p.H, p.W, p.T, p.n_bands, p.dtype, p.crs) == (6, 7, 2, 1, "float32", "EPSG:32633")
    assert p.input_files == [paths[1], paths[0]]  # in date order
    assert p.dates == [dt.datetime(2020, 1, 1), dt.datetime(2020, 1, 9)]
    assert p.bounds == (500000.0, 4100000.0 - 6 * 30, 500000.0 + 7 * 30, 4100000.0)
    assert p.file_size_total == sum(f.stat().st_size for f in paths)
    assert src.read_window(1, 0, 2, 0, 3).shape == (2, 3, 1)


def test_dry_run_prints_the_plan_and_writes_nothing(folder, capsys):
    assert ap.autopilot(folder, dry_run=True) is None
    lines = capsys.readouterr().out.split("\n")
    assert lines[-3:] == ["", "(dry-run: not training)", ""]
    assert not any(folder.glob("*.zema"))


@pytest.mark.parametrize("given, want", [
    (None, None), (3, (3, 3)), ([3], (3, 3)), ((3, 3), (3, 3)), ((2, 4), (2, 4)),
    (True, (1, 1)), (["5", 6.9], (5, 6)),
])
def test_block_size_forms(given, want):
    assert ap._normalize_block_size(given) == want


@pytest.mark.parametrize("given, error, message", [
    ([1, 2, 3], ValueError, "block_size must be an int or a 1-2 element sequence"),
    ([], ValueError, "block_size must be an int or a 1-2 element sequence"),
    (2.5, TypeError, "not iterable"),
    (["a"], ValueError, "invalid literal for int"),
])
def test_block_size_errors(given, error, message):
    with pytest.raises(error, match=message):
        ap._normalize_block_size(given)


def _cfg(**attrs):
    base = dict(input_folder="/data/in", output_model="/data/out.zema", lr=0.01)
    return ZEMAConfig(**{**base, **attrs})


@pytest.mark.parametrize("attrs, lr_hash, batch", [
    (dict(train_mode="native_wgpu"), 0.01, 524288),
    (dict(train_mode="tcnn_cuda"), 0.005, 524288),
    (dict(train_mode="Native_cpu"), 0.005, 524288),  # the prefix is case-sensitive
    (dict(train_mode="native_cpu", lr_hash=0.02, batch_size=1024), 0.02, 1024),
])
def test_override_dictionary_rules(calls, attrs, lr_hash, batch):
    ap.compress(_cfg(xy_hash_size=14, epochs=7, use_log=None, **attrs))
    (args, kw), = calls
    assert args == () and tuple(kw) == KEYWORDS
    ov = kw["params_override"]
    mode = attrs["train_mode"]
    assert list(ov.items()) == [("xy_hash_size", 14), ("quantization_bit", 16), ("epochs", 7),
                                ("lr", 0.01), ("train_mode", mode), ("lr_hash", lr_hash),
                                ("batch_size", batch)]


def test_the_22_keywords_follow_the_configuration(calls):
    cfg = _cfg(tiled_enabled=False, xy_tile_size=512, t_tile_size=50, tile_overlap=8,
               t_tile_overlap=2, block_size=[2, 3], only_tiles=[[0, 1, 1]], dataset_mode="x",
               global_start_date="2020-01-01", input_valid_range=[0, 2], prefetch_chunks=3)
    assert ap.compress(cfg) == "/data/out.zema"
    kw = calls[-1][1]
    assert (kw["xy_tile_size"], kw["t_tile_size"], kw["overlap"], kw["t_overlap"]) == (-1, -1, 8, 0)
    assert kw["block_size"] == (2, 3) and kw["layout"] is None
    assert kw["input_path"] == "/data/in" and kw["output_path"] == "/data/out.zema"
    assert (kw["only_tiles"], kw["valid_range"], kw["prefetch_chunks"]) == ([[0, 1, 1]], [0, 2], 3)
    cfg.tiled_enabled = True
    ap.compress(cfg)
    kw = calls[-1][1]
    assert (kw["xy_tile_size"], kw["t_tile_size"], kw["overlap"], kw["t_overlap"]) == (512, 50, 8, 2)


def test_tiled_arguments_are_what_compress_passes(calls, tmp_path):
    cfg = _cfg(tiled_enabled=True, xy_tile_size=512, t_tile_size=50, tile_overlap=8,
               t_tile_overlap=2, block_size=[2, 3], xy_hash_size=14, train_mode="native_cpu",
               dataset_mode="higlass", tile_name="h12v04", data_scale=[0.1, 0.004])
    got = ap.tiled_arguments(cfg)
    ap.compress(cfg)
    (args, kw), = calls
    assert list(got.items()) == list(kw.items())
    assert list(got["params_override"].items()) == list(kw["params_override"].items())
    assert got["layout"]["variables"][0]["subdir"] == "LAI/h12v04"
    again = ap.tiled_arguments(cfg)
    assert again == got and again is not got and again["params_override"] is not got[
        "params_override"]  # each call a dict of its own to edit
    path = tmp_path / "c.yaml"
    cfg.to_yaml(path)
    assert ap.tiled_arguments(str(path)) == got


LAYOUT = {"variables": [{"name": "LAI", "subdir": "LAI/h12v04", "scale": 0.1},
                        {"name": "FPAR", "subdir": "FPAR/h12v04", "scale": 0.004}],
          "bands_per_file": 73, "step_days": 5}


@pytest.mark.parametrize("attrs, scales", [
    (dict(dataset_mode="higlass", tile_name="h12v04", data_scale=[0.1, 0.004]), (0.1, 0.004)),
    (dict(dataset_mode="HIGLASS_LAI_FPAR", tile_name="h12v04", data_scale=(0.1, 0.004, 7)),
     (0.1, 0.004)),
    (dict(dataset_mode="higlass", tile_name="h12v04"), (1.0, 1.0)),
    (dict(dataset_mode="higlass", tile_name="h12v04", data_scale=0.01), (0.01, 0.01)),
])
def test_higlass_layout(attrs, scales):
    got = ap._resolve_compound_layout(_cfg(**attrs))
    want = {**LAYOUT, "variables": [dict(v, scale=s) for v, s in zip(LAYOUT["variables"], scales)]}
    assert got == want and list(got) == ["variables", "bands_per_file", "step_days"]


def test_layout_set_or_other_modes():
    own = {"mine": 1}
    assert ap._resolve_compound_layout(_cfg(dataset_mode="higlass", layout=own)) is own
    for mode in ("standard", "hls", None):
        cfg = _cfg(tile_name="h1")
        cfg.dataset_mode = mode
        assert ap._resolve_compound_layout(cfg) is None


@pytest.mark.parametrize("attrs, message", [
    (dict(dataset_mode="HiGLASS"), "dataset_mode='HiGLASS' requires data.tile_name or data.layout"),
    (dict(dataset_mode="higlass", tile_name=""), "requires data.tile_name or data.layout"),
    (dict(dataset_mode="higlass", tile_name="h1", data_scale=[0.1]),
     r"HiGLASS data_scale requires \[LAI scale, FPAR scale\]"),
])
def test_higlass_layout_errors(attrs, message):
    cfg = _cfg()
    for k, v in attrs.items():  # set after construction: the check is the layout's own
        setattr(cfg, k, v)
    with pytest.raises(ValueError, match=message):
        ap._resolve_compound_layout(cfg)


@pytest.mark.parametrize("name", ["../x", "a/b", "..", "."])
def test_tile_name_is_one_plain_component(name):
    with pytest.raises(ValueError, match="must be one plain path component"):
        ZEMAConfig(tile_name=name)
    cfg = _cfg(dataset_mode="higlass")
    cfg.tile_name = name
    with pytest.raises(ValueError, match="must be one plain path component"):
        ap._resolve_compound_layout(cfg)


def test_configuration_through_yaml_with_an_edit(folder, tmp_path, calls, capsys):
    cfg = ap.estimate_config(folder, xy_tile_size=4)
    path = tmp_path / "run.yaml"
    cfg.to_yaml(path)
    # A float input's range is null: left out of the YAML, it reads back as none.
    assert yaml.safe_load(path.read_text())["data"].get("input_valid_range") is None
    back = ZEMAConfig.from_yaml(str(path))
    assert back.to_dict() == cfg.to_dict()
    assert back.to_dict()["project"]["name"] == "auto_in"
    back.epochs = 3
    back.tile_name = "t1"  # kept by the YAML layout too
    back.to_yaml(path)
    assert ap.compress(str(path)) == cfg.output_model
    kw = calls[-1][1]
    assert kw["params_override"]["epochs"] == 3 and kw["xy_tile_size"] == 4
    assert kw["valid_range"] is None
    assert ZEMAConfig.from_yaml(path).tile_name == "t1"
    # The object itself: a change after estimate_config takes effect.
    cfg.lr = 0.5
    ap.compress(cfg)
    assert calls[-1][1]["params_override"]["lr"] == 0.5
    capsys.readouterr()


def test_the_yaml_names_the_call_that_runs_it(folder, tmp_path, capsys):
    yaml = pytest.importorskip("yaml")
    out = tmp_path / "out.zema"
    cfg = ap.estimate_config(folder, str(out))
    capsys.readouterr()
    for key, value in dict(SMALL_FIELD, batch_size=4096).items():
        setattr(cfg, key, value)
    path = tmp_path / "run.yaml"
    cfg.to_yaml(path)
    description = yaml.safe_load(path.read_text())["project"]["description"]
    command = shlex.split(description.split("then run: ", 1)[1].replace("<this file>", str(path)))
    assert command[:2] == ["python3", "-c"]
    run = subprocess.run([sys.executable, *command[1:]], env=script_env(), capture_output=True,
                         text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    assert out.is_file()


@pytest.mark.parametrize("d, error, message", [
    ({"paths": {"input_path": "a"}}, ValueError, "lacks paths.output_model"),
    ({"paths": {"input_path": "a", "output_model": "b"}, "tiled": {"xy_tile_size": "big"}},
     TypeError, "ZEMAConfig.xy_tile_size must be an integer, got 'big'"),
    ({"paths": {"input_path": "a", "output_model": "b"}, "train": {"block_size": 2}},
     TypeError, "block_size must be a sequence of integers"),
])
def test_configuration_kinds(d, error, message):
    with pytest.raises(error, match=message):
        ZEMAConfig.from_dict(d)


def test_yaml_that_is_no_mapping(tmp_path):
    (tmp_path / "c.yaml").write_text("- 1\n- 2\n")
    with pytest.raises(ValueError, match="holds no configuration mapping"):
        ZEMAConfig.from_yaml(tmp_path / "c.yaml")
