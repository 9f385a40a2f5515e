"""The two back ends save the same artifacts from the same weights.

One prepared cube and one weight vector go to the torch compressor and to the native one; both
save a standard and a rectified container. The containers hold the same entries, meta.json
and manifest, the same weights and mask payloads and corrections at the same positions; the
chunk records differ only in the keys of each back end's model record and, with integer
source data, in the values each selects for correction."""

import json
import zipfile

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from cudafit_fixtures import (  # noqa: E402,F401
    SIZES, build_model, cuda_on_cpu, load_cube, residual_positions, smooth_cube)

STEP = 0.05  # the digital-number step of the integer source in the "native" case


def twins(env, native_dn):
    """(torch compressor, native compressor) over one prepared cube and one weight vector."""
    native = pytest.importorskip("zemakit.encoder.compressor")
    nodata = np.zeros((3, 5, 4), bool)
    nodata[0, 0, :3] = True
    extra = {"band_scales": [STEP], "src_dtype": "uint16"} if native_dn else {}
    comp = load_cube(env.new(), smooth_cube(t=3, h=5, w=4, c=2), nodata, extra=extra)
    comp.global_start_date, comp.global_end_date = "2020-01-01", "2020-01-03"
    comp.prepare_training_data_optimized()
    build_model(comp)
    flat = torch.cat([p.detach().reshape(-1)
                      for _, p in env.cudafit.packaging.weight_components(comp)]).numpy()

    twin = native.ZEMACompressor(train_mode="native_cpu", global_start_date="2020-01-01",
                                 global_end_date="2020-01-03")
    twin.meta_info = dict(comp.meta_info)
    twin.build_zema_model(**SIZES)
    twin.model.load_weights(flat)
    twin.cpu_values = comp.cpu_values.numpy()
    twin.cpu_mask = comp.cpu_mask.numpy()
    twin.xyz_cache = comp.xyz_cache.numpy()
    twin.time_lut = comp.time_lut.numpy()
    return comp, twin


def stored_errors(env, comp):
    """(positions, |error|) of every valid value under the weights as stored."""
    weights, record = comp._build_weights_bytes(16)
    with env.cudafit.packaging.stored_weights(comp, weights, record):
        positions, values = comp.compute_residuals(threshold=0.0)
    return positions, np.abs(values.astype(np.float64))


def clear_threshold(errors, margin):
    """A threshold with no error near it or near it minus ``margin`` (float rounding moves no
    value across either), and with ``margin`` > 0 some errors between the two."""
    mags = np.unique(errors)
    for k in range(mags.size // 2, mags.size - 1):
        thr = (mags[k] + mags[k + 1]) / 2
        near = (np.abs(mags - thr) < 1e-4) | (np.abs(mags - (thr - margin)) < 1e-4)
        between = ((mags >= thr - margin) & (mags < thr)).any()
        if not near.any() and thr > margin and (between or margin == 0):
            return float(thr)
    raise AssertionError("no clear threshold among these errors")


def saved(comp, folder, thr):
    folder.mkdir()
    comp.save_zema(str(folder / "cube.zema"), 16, "dynamic", True, thr)
    return folder / "cube.zema", folder / "cube-rectified.zema"


def entries(path):
    with zipfile.ZipFile(path) as z:
        return {name: z.read(name) for name in z.namelist()}


def manifest(files):
    """manifest.json without the sizes, which follow the chunk records; each size checked."""
    record = json.loads(files["manifest.json"])
    (entry,) = record["chunks"]
    assert entry["size_bytes"] == record.pop("total_size_bytes") == len(files[entry["file"]])
    del entry["size_bytes"]
    return record


def figures(record):
    return [b[key] for b in record["bands"] for key in ("rmse", "mae", "max")]


def chunk(files):
    from zemakit.format.chunk_io import read_chunk_bytes

    (name,) = [n for n in files if n.startswith("chunks/")]
    return read_chunk_bytes(files[name])


@pytest.mark.parametrize("native_dn", [False, True], ids=["perframe_int16", "native"])
def test_both_back_ends_save_the_same_artifacts(cuda_on_cpu, tmp_path, capsys, native_dn):
    comp, twin = twins(cuda_on_cpu, native_dn)
    positions, errors = stored_errors(cuda_on_cpu, comp)
    thr = clear_threshold(errors, STEP / 2 if native_dn else 0.0)
    mine = saved(comp, tmp_path / "torch", thr)
    theirs = saved(twin, tmp_path / "native", thr)
    capsys.readouterr()

    for a, b in zip(mine, theirs):
        fa, fb = entries(a), entries(b)
        assert sorted(fa) == sorted(fb)
        assert json.loads(fa["meta.json"]) == json.loads(fb["meta.json"])
        assert manifest(fa) == manifest(fb)
        ca, cb = chunk(fa), chunk(fb)
        assert (ca.weights_bytes, ca.mask_bytes) == (cb.weights_bytes, cb.mask_bytes)
        ma, mb = ca.chunk_meta, cb.chunk_meta
        assert ma.has_residuals == mb.has_residuals
        assert ma.quantization_info.to_dict() == mb.quantization_info.to_dict()
        assert ma.train_data_range == mb.train_data_range
        ta, tb = ma.train_time_range, mb.train_time_range
        assert (ta.start, ta.end, ta.n_frames) == (tb.start, tb.end, tb.n_frames)
        assert list(ma.extras) == list(mb.extras)
        # The records count values in their own ways (per band here, once natively); the
        # figures agree wherever both selected the same corrections.
        for key in ma.extras:
            if key.startswith("quality_metrics") and not (native_dn and mb.has_residuals
                                                           and key == "quality_metrics"):
                assert figures(ma.extras[key]) == pytest.approx(figures(mb.extras[key]),
                                                                rel=1e-5), key
        # The torch record stores no deformation settings and takes in the network's own
        # sizes; every shared key but the train mode holds the same value.
        config_mine, config_theirs = ma.model_config, mb.model_config
        assert set(config_theirs) - set(config_mine) == {"enable_deformation",
                                                         "ref_t_for_deformation"}
        assert set(config_mine) - set(config_theirs) == {"n_output_dims", "block_pixels",
                                                         "decoder_output_dim"}
        shared = (set(config_mine) & set(config_theirs)) - {"train_mode"}
        assert {k: config_mine[k] for k in shared} == {k: config_theirs[k] for k in shared}
        assert (config_mine["train_mode"], config_theirs["train_mode"]) == ("tcnn_cuda",
                                                                            "native_cpu")

    rect_mine, rect_theirs = chunk(entries(mine[1])), chunk(entries(theirs[1]))
    info_mine = rect_mine.chunk_meta.residual_info.to_dict()
    info_theirs = rect_theirs.chunk_meta.residual_info.to_dict()
    assert list(info_mine) == list(info_theirs)
    assert info_mine["value_mode"] == info_theirs["value_mode"] == (
        "native" if native_dn else "perframe_int16")
    at_mine = residual_positions(rect_mine.residual_bytes)
    at_theirs = residual_positions(rect_theirs.residual_bytes)
    error_at = dict(zip(positions.tolist(), errors))
    if not native_dn:
        np.testing.assert_array_equal(at_mine, at_theirs)
        assert info_mine == pytest.approx(info_theirs)
        return
    # With whole steps the native back end keeps room for their rounding and selects from
    # thr - step / 2, the torch one at thr itself.
    assert all(error_at[p] >= thr for p in at_mine.tolist())
    assert set(at_mine.tolist()) < set(at_theirs.tolist())
    extra = sorted(set(at_theirs.tolist()) - set(at_mine.tolist()))
    assert all(thr - STEP / 2 <= error_at[p] < thr for p in extra)
    assert {k: v for k, v in info_mine.items() if k != "outlier_count"} == pytest.approx(
        {k: v for k, v in info_theirs.items() if k != "outlier_count"})


def test_both_back_ends_write_record_keys_as_json_does(cuda_on_cpu):
    # numpy values become the Python values they hold; keys take json.dumps' rule.
    record = {"dtype": "int16",
              "extra": {1: np.float32(2.5), False: np.arange(2), None: "c", 0.5: np.int64(7)}}
    stored = {"dtype": "int16", "extra": {"1": 2.5, "false": [0, 1], "null": "c", "0.5": 7}}
    for comp in twins(cuda_on_cpu, native_dn=False):
        meta = comp._build_chunk_meta({"mode": "float16"}, has_residuals=1,
                                      residual_info_dict=record)
        assert meta.residual_info.to_dict() == stored
        with pytest.raises(TypeError, match="^keys must be str, int, float, bool or None, "
                                            "not tuple$"):
            comp._build_chunk_meta({"mode": "float16"}, has_residuals=1,
                                   residual_info_dict={"extra": {(1, 2): 0}})
