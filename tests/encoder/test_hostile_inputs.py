"""Hostile inputs to the loaders and the configuration: small files whose headers claim
gigabytes or terabytes, Zarr metadata GDAL refuses, a FIFO inside a store, frames that disagree
with the first, YAML that is huge or expands to billions of items, and batch sizes no memory
holds.

Cases that would allocate or block run in a fresh interpreter under a 512 MB address-space
limit (with a generous timeout as the hang guard), so a fault shows as a MemoryError, an
OSError from a failed mapping or a timeout instead of passing quietly on a large machine.
"""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from compressor_fixtures import (day, glass_name, quiet_compressor, write_lai_fpar_folder,
                                 write_tif, write_zarr_store)
from zemakit.encoder.loaders import ZEMADatasetLoader
from zemakit.encoder.streamsrc import ZarrStreamingSource

LIMIT = 512 << 20
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def run_limited(code, **paths):
    """Runs `code` in a fresh interpreter under the memory limit, with each keyword bound to
    its path as text; returns (exception name or "ok", message)."""
    prog = textwrap.dedent(f"""
        import json, resource, sys
        from pathlib import Path
        if not {SANITIZED}:
            resource.setrlimit(resource.RLIMIT_AS, ({LIMIT}, {LIMIT}))
        import numpy as np
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        paths = json.loads(sys.argv[1])
        globals().update(paths)
        try:
            exec(sys.argv[2])
            kind, text = "ok", ""
        except BaseException as e:
            kind, text = type(e).__name__, str(e)
        print(json.dumps([kind, text]))
    """)
    env = dict(os.environ)
    if SANITIZED:
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                               f":allocator_may_return_null=1:max_allocation_size_mb={LIMIT >> 20}")
    run = subprocess.run([sys.executable, "-c", prog, json.dumps({k: str(v) for k, v in paths.items()}),
                          textwrap.dedent(code)],
                         capture_output=True, text=True, timeout=120, env=env)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


def sparse_tif(path, size, dtype, block):
    """A tiled GeoTIFF of size x size pixels with no tile written: a few hundred bytes."""
    import rasterio
    from rasterio.transform import Affine

    path.parent.mkdir(parents=True, exist_ok=True)
    with rasterio.open(path, "w", driver="GTiff", width=size, height=size, count=1, dtype=dtype,
                       crs="EPSG:4326", transform=Affine(0.001, 0, 10, 0, -0.001, 50),
                       tiled=True, blockxsize=block, blockysize=block, sparse_ok=True,
                       bigtiff="YES"):
        pass
    return path


def huge_zarr(path):
    """256 frames of 65536 x 16384 float32 (1 TiB) with no chunk written."""
    import zarr

    g = zarr.open_group(str(path), mode="w")
    t = g.create_dataset("time", data=np.arange(256, dtype="int64"))
    t.attrs.update({"_ARRAY_DIMENSIONS": ["time"], "units": "days since 2020-01-01",
                    "calendar": "proleptic_gregorian"})
    g.create_dataset("latitude", data=50 - 0.001 * np.arange(65536)).attrs[
        "_ARRAY_DIMENSIONS"] = ["latitude"]
    g.create_dataset("longitude", data=10 + 0.001 * np.arange(16384)).attrs[
        "_ARRAY_DIMENSIONS"] = ["longitude"]
    v = g.create_dataset("ndvi", shape=(256, 65536, 16384), chunks=(1, 8192, 8192), dtype="f4",
                         fill_value=np.nan)
    v.attrs["_ARRAY_DIMENSIONS"] = ["time", "latitude", "longitude"]
    zarr.consolidate_metadata(str(path))
    return path


@pytest.fixture(scope="module")
def hostile(tmp_path_factory):
    root = tmp_path_factory.mktemp("hostile")
    return {
        # 2^18 x 2^18 float32: 256 GiB of values. The claims exceed any machine's memory, so
        # they are refused under the sanitizers too, where no address-space limit is set.
        "folder": sparse_tif(root / "folder" / "frame_20200101.tif", 1 << 18, "float32",
                             65536).parent,
        "zarr": huge_zarr(root / "huge.zarr"),
        # 2^20 x 2^20 float64: an 8 TiB frame.
        "series": sparse_tif(root / "series" / "frame_20200101.tif", 1 << 20, "float64",
                             65536).parent,
    }


def test_the_fixtures_are_small(hostile):
    sizes = {name: sum(f.stat().st_size for f in Path(p).rglob("*") if f.is_file())
             for name, p in hostile.items()}
    assert max(sizes.values()) < 200_000, sizes


MEMORY_CASES = {
    "folder": ("ZEMADatasetLoader().load_folder(folder)",
               "from zemakit.encoder.loaders import ZEMADatasetLoader",
               "loading 1 frame(s) of 262144 x 262144 x 1 as float32 from ",
               "load_dataset_zarr_streaming"),
    "compressor_folder": ("c.load_dataset_folder(folder)", "",
                          "loading 1 frame(s) of 262144 x 262144 x 1 as float16 from ",
                          "load_dataset_zarr_streaming"),
    "zarr": ("c.load_dataset_zarr(zarr, 'ndvi', None, (0, 1))", "",
             "loading the Zarr volume (256, 65536, 16384, 1) of ", "load_dataset_zarr_streaming"),
    "read_timesteps": ("ZarrStreamingSource(zarr, 'ndvi', None, None, valid_range=(0, 1),"
                       " dtype_np=np.float32).read_timesteps(np.arange(256))",
                       "from zemakit.encoder.streamsrc import ZarrStreamingSource",
                       "reading 256 frame(s) of 65536 x 16384 of variable 'ndvi' of Zarr store ",
                       "read fewer frames per call"),
}


@pytest.mark.parametrize("case", MEMORY_CASES)
def test_a_cube_beyond_the_memory_limit_is_refused_before_allocating(hostile, case):
    call, imports, what, remedy = MEMORY_CASES[case]
    code = f"""
        {imports}
        from compressor_fixtures import quiet_compressor
        c = quiet_compressor("float16", train_mode="native_cpu")
        {call}
    """
    kind, text = run_limited(code, folder=hostile["folder"], zarr=hostile["zarr"])
    assert kind == "ValueError", text
    assert what in text and " of memory, but " in text and remedy in text, text
    # The size and the limit, in numbers.
    assert "GiB (" in text and ("RLIMIT_AS" in text or "physical memory" in text), text


def test_the_streaming_load_is_the_remedy(hostile, capsys):
    c = quiet_compressor("float16", train_mode="native_cpu")
    c.load_dataset_zarr_streaming(str(hostile["zarr"]), "ndvi", None, (0, 1))
    assert c.volume is None and c.streaming_source.n_timesteps == 256
    assert (c.meta_info["height"], c.meta_info["width"]) == (65536, 16384)


def test_a_series_beyond_the_free_space_is_refused_before_writing(hostile, tmp_path):
    out = tmp_path / "npy"
    kind, text = run_limited(
        "from zemakit.encoder.framestack import convert_tif_folder_to_npy\n"
        "convert_tif_folder_to_npy(series, out)", series=hostile["series"], out=out)
    assert kind == "OSError", text
    assert "1 frame(s) of 1048576 x 1048576 x 1 float64" in text, text
    assert f"needs 8192.0 GiB (8796093022336 bytes) on the file system of {out}" in text, text
    assert " free; free space there or choose another output_folder" in text, text
    assert list(out.iterdir()) == []  # no frame, no temporary, no metadata.json


@pytest.mark.skipif(SANITIZED, reason="no address-space limit under the sanitizers")
def test_a_frame_whose_mapping_the_limit_refuses_is_named_and_leaves_nothing(tmp_path):
    # 32768 x 32768 uint8: 1 GiB, which the disk holds but the 512 MB limit cannot map.
    series = sparse_tif(tmp_path / "series" / "frame_20200101.tif", 1 << 15, "uint8",
                        4096).parent
    out = tmp_path / "npy"
    kind, text = run_limited(
        "from zemakit.encoder.framestack import convert_tif_folder_to_npy\n"
        "convert_tif_folder_to_npy(series, out)", series=series, out=out)
    assert kind == "OSError" and text.startswith("[Errno 12] "), text
    assert f"the NPY frame of '{series / 'frame_20200101.tif'}' is mapped whole" in text, text
    assert "needs 1.0 GiB (1073741952 bytes) of address space" in text, text
    assert "limit (RLIMIT_AS) of 0.5 GiB (536870912 bytes) leaves " in text, text
    assert list(out.iterdir()) == []  # no frame, no temporary, no metadata.json


def store_with(tmp_path, edit):
    """A small store whose ndvi metadata (in .zarray and in .zmetadata) `edit` changes."""
    path = Path(write_zarr_store(tmp_path / "s.zarr", np.ones((4, 3, 5), np.float32)))
    zarray = path / "ndvi" / ".zarray"
    zmeta = json.loads((path / ".zmetadata").read_text())
    meta = edit(json.loads(zarray.read_text()))
    zarray.write_text(meta if isinstance(meta, str) else json.dumps(meta))
    zmeta["metadata"]["ndvi/.zarray"] = meta
    (path / ".zmetadata").write_text(json.dumps(zmeta))
    return str(path)


def edited(key, value):
    def edit(meta):
        meta[key] = value
        return meta
    return edit


REFUSED_METADATA = {
    "unknown codec": (edited("compressor", {"id": "nosuch"}), "Decompressor nosuch not handled"),
    "zero chunk": (edited("chunks", [0, 3, 5]), "Invalid content for chunks"),
    "bad fill value": (edited("fill_value", "banana"), "Invalid fill_value"),
    "too many tiles": (edited("shape", [1 << 40, 1 << 20, 1 << 20]), "more than 2^64 tiles"),
    "invalid JSON": (lambda meta: "{not json", "Invalid value for zarr_format"),
}


@pytest.mark.parametrize("variable", ["ndvi", None])
@pytest.mark.parametrize("case", REFUSED_METADATA)
def test_metadata_gdal_refuses_is_reported_with_its_reason(tmp_path, case, variable):
    edit, reason = REFUSED_METADATA[case]
    path = store_with(tmp_path, edit)
    with pytest.raises(ValueError) as err:
        ZarrStreamingSource(path, variable, None, None)
    text = str(err.value)
    assert text.startswith(f"Variable 'ndvi' of Zarr store {path} cannot be opened: "), text
    assert reason in text, text


@pytest.mark.parametrize("shape, words", [
    ([-4, 3, 5], "has shape (-4, 3, 5); every extent must lie in 0..1048576; GDAL: Size of"),
    ([4, 3, 1 << 21], "has shape (4, 3, 2097152); every extent must lie in 0..1048576"),
    ([6, 3, 5], "must have three dimensions (time, rows, columns); GDAL: Size of "
                "_ARRAY_DIMENSIONS[0] different from the one of shape"),
])
def test_extents_beyond_the_bounds_or_the_time_axis_are_refused(tmp_path, shape, words):
    path = store_with(tmp_path, edited("shape", shape))
    with pytest.raises(ValueError, match="Variable 'ndvi' ") as err:
        ZarrStreamingSource(path, "ndvi", None, None)
    assert words in str(err.value)


def test_a_variable_that_is_absent_stays_a_key_error(tmp_path):
    path = store_with(tmp_path, edited("compressor", {"id": "nosuch"}))
    with pytest.raises(KeyError, match=r"Variable 'rain' not in Zarr store; available: \[\]"):
        ZarrStreamingSource(path, "rain", None, None)


@pytest.mark.parametrize("call", [
    "ZarrStreamingSource(store, 'ndvi', None, None)",
    "quiet_compressor(train_mode='native_cpu').load_dataset_zarr(store, 'ndvi', None, (0, 1))",
    "quiet_compressor(train_mode='native_cpu').load_dataset_zarr_streaming(store, 'ndvi')",
])
def test_a_fifo_in_a_store_is_refused_not_waited_on(tmp_path, call):
    path = Path(write_zarr_store(tmp_path / "s.zarr", np.ones((4, 3, 5), np.float32),
                                 encoding={"chunks": (1, 3, 5)}))
    chunk = path / "ndvi" / "2.0.0"
    chunk.unlink()
    os.mkfifo(chunk)
    kind, text = run_limited(
        "from zemakit.encoder.streamsrc import ZarrStreamingSource\n"
        "from compressor_fixtures import quiet_compressor\n" + call, store=path)
    assert kind == "OSError", text
    assert text == f"{chunk} in a Zarr store is a FIFO, not a regular file; a store holds only " \
                   "files and folders"


def frame_folder(root, second):
    """Two one-band frames; the second written with the keywords `second`."""
    data = np.arange(12, dtype=np.uint16).reshape(3, 4)
    write_tif(root / "frame_20200101.tif", data)
    write_tif(root / "frame_20200102.tif", data.astype(second.pop("dtype", np.uint16)), **second)
    return root


@pytest.mark.parametrize("second, keys", [
    ({"crs": "EPSG:32631"}, "crs"),
    ({"dtype": np.float32}, "dtype"),
    ({"transform": (0.5, 0.0, 10.0, 0.0, -0.5, 50.0)}, "transform"),
    ({"dtype": np.int16, "crs": "EPSG:3857"}, "dtype, crs"),
    ({"descriptions": ["nir"]}, "band_names"),
])
def test_a_frame_that_disagrees_with_the_first_is_refused(tmp_path, second, keys):
    folder = frame_folder(tmp_path, second)
    with pytest.raises(ValueError) as err:
        ZEMADatasetLoader().load_folder(folder)
    assert str(err.value) == (f"{folder / 'frame_20200102.tif'}: metadata differs from the first "
                              f"TIFF: {keys}")


def test_frames_may_declare_their_own_nodata(tmp_path):
    folder = frame_folder(tmp_path, {"nodata": 5})
    _, mask, _ = ZEMADatasetLoader().load_folder(folder)
    assert mask[1].sum() == 1 and not mask[0].any()


def test_pair_frames_are_compared_product_by_product(tmp_path):
    """LAI and FPAR may differ from each other; each must agree with its own first file."""
    dates = [day(0), day(8)]
    folder, _ = write_lai_fpar_folder(tmp_path, dates, tiles=("h20v04",))
    for when in dates:  # FPAR in another sample type than LAI, in every frame
        write_tif(folder / "FPAR" / glass_name("FPAR", "h20v04", when),
                  np.ones((3, 4), np.uint16), nodata=255)
    values, _, _ = ZEMADatasetLoader().load_folder_HiGLASS_LAI_FPAR(folder, "h20v04")
    assert values.shape == (2, 3, 4, 2)
    late = folder / "LAI" / glass_name("LAI", "h20v04", dates[1])
    write_tif(late, np.ones((3, 4), np.uint8), nodata=255, crs="EPSG:32631")
    with pytest.raises(ValueError) as err:
        ZEMADatasetLoader().load_folder_HiGLASS_LAI_FPAR(folder, "h20v04")
    assert str(err.value) == f"{late}: metadata differs from the first TIFF: crs"


def test_frames_whose_pixel_size_is_not_a_number_say_so(tmp_path):
    nan = float("nan")
    folder = frame_folder(tmp_path, {"transform": (nan, 0.0, 10.0, 0.0, nan, 50.0)})
    with pytest.raises(ValueError) as err:
        ZEMADatasetLoader().load_folder(folder)
    assert str(err.value) == (f"{folder / 'frame_20200102.tif'}: the pixel size is not a number "
                              "(geotransform (nan, 0.0, 10.0, 0.0, nan, 50.0)); the frame's "
                              "georeference is damaged")
    (folder / "frame_20200102.tif").replace(folder / "frame_20191231.tif")  # now the first
    with pytest.raises(ValueError, match="the first TIFF's pixel size is not a number"):
        ZEMADatasetLoader().load_folder(folder)


# Nine levels of nine aliases: 9^9 (387 million) items in about 750 bytes of YAML.
ALIAS_BOMB = "".join(
    f"{a}: &{a} [{', '.join([f'*{p}'] * 9) if p else ', '.join(['lol'] * 9)}]\n"
    for p, a in zip([None, "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8"],
                    ["l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9"]))


@pytest.mark.parametrize("key", ["lr", "block_size"])
def test_an_alias_bomb_in_a_typed_key_is_quoted_short(tmp_path, key):
    path = tmp_path / "bomb.yaml"
    path.write_text(ALIAS_BOMB + f"paths: {{input_path: in, output_model: out.zema}}\n"
                    f"train:\n  {key}: [*l9, *l9]\n")
    assert path.stat().st_size < 1000
    kind, text = run_limited(
        "from zemakit.encoder.config import ZEMAConfig\nZEMAConfig.from_yaml(bomb)", bomb=path)
    assert kind == "TypeError", text
    assert text.startswith(f"ZEMAConfig.{key} must be ") and text.endswith("\u2026"), text
    got = text.split(", got ", 1)[1]
    assert len(got) == 201 and got.startswith("[[[[[[[[[['lol', 'lol', "), got


@pytest.mark.parametrize("value, shown", [
    ("x", "'x'"),
    ("é" * 300, "'" + "é" * 199 + "\u2026"),
    ([1, [2.5, None]], "[1, [2.5, None]]"),
    ({"k": (1,)}, "{'k': (1,)}"),
])
def test_values_in_type_errors_are_cut_to_200_characters(value, shown):
    from zemakit.encoder.config import ZEMAConfig
    with pytest.raises(TypeError) as err:
        ZEMAConfig(lr=value)
    assert str(err.value) == f"ZEMAConfig.lr must be a number, got {shown}"


def test_a_configuration_past_the_cap_is_refused_unread(tmp_path):
    from zemakit.encoder.config import ZEMAConfig
    path = tmp_path / "big.yaml"
    with open(path, "wb") as f:
        f.truncate(8 << 30)  # sparse: 8 GiB that take no disk
    kind, text = run_limited(
        "from zemakit.encoder.config import ZEMAConfig\nZEMAConfig.from_yaml(big)", big=path)
    assert (kind, text) == ("ValueError", f"{path} holds 8589934592 bytes, more than the 67108864 "
                                          "bytes a configuration file may hold; it is not a YAML "
                                          "configuration")
    small = tmp_path / "small.yaml"
    small.write_text("paths: {input_path: in, output_model: out.zema}\ntrain: {lr: 0.5}\n")
    assert ZEMAConfig.from_yaml(small).lr == 0.5


def test_a_batch_no_memory_holds_is_refused_with_its_size():
    code = """
        import contextlib, io
        from conftest import make_config
        from test_compressor_fit import cube
        from compressor_fixtures import quiet_compressor
        from zemakit.encoder.engine_trainer import EngineTrainer
        c = quiet_compressor(train_mode="native_cpu", train_dtype="float32")
        c.cpu_values, c.cpu_mask, c.xyz_cache, c.time_lut = cube()
        c.meta_info = {"height": 8, "width": 8, "data_range": [[0, 1], [0, 1]], "use_log": False}
        c.config = make_config(n_bands=2)
        c.model = EngineTrainer(c.config, "cpu")
        c.model.initialize_weights(1)
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            c.fit(epochs=1, batch_size=1 << 40)
    """
    kind, text = run_limited(code)
    assert kind == "ValueError", text
    assert text.startswith("a training batch of 1099511627776 samples (3 buffers of 20 bytes a "
                           "sample) needs 61440.0 GiB (65970697666560 bytes) of memory, but "), text
    assert text.endswith("; lower batch_size (train.batch_size of the configuration)"), text
