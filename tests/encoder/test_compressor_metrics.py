"""ZEMACompressor's sampled quality metrics, in memory and streaming, against the sampling and
measuring rules written out in numpy."""

import math

import numpy as np
import pytest

from measure_fixtures import (assert_records_close, errors_of, prepared, smooth_cube, streamed)


class Recording:
    """Wraps a model and records the rows it is asked for."""

    def __init__(self, model):
        self.model, self.queries = model, []

    def forward(self, coords):
        self.queries.append(np.array(coords))
        return self.model.forward(coords)

    def times(self):
        return sorted({float(t) for q in self.queries for t in q[:, 2]})


def sampled_positions(mask, m):
    """The positions of one frame the in-memory pass evaluates."""
    p, valid = mask.size, np.flatnonzero(mask)
    take = min(m, valid.size)
    if valid.size == p and take < p:
        return (np.arange(take, dtype=np.uint64) * np.uint64(p) // np.uint64(take)).astype(int)
    if take < valid.size:
        return valid[(np.arange(take, dtype=np.uint64) * np.uint64(valid.size)
                      // np.uint64(take)).astype(int)]
    return valid


def sampled_oracle(comp, n_frames, m=1048576):
    t = len(comp.meta_info["timestamps"])
    g = comp.meta_info["height"] * comp.meta_info["width"]
    frames = np.unique(np.round(np.linspace(0, t - 1, min(n_frames, t))).astype(int))
    mask = np.asarray(comp.cpu_mask, bool)
    grid = np.concatenate([f * g + sampled_positions(mask[f * g:(f + 1) * g], m)
                           for f in frames])
    r, valid, _ = errors_of(comp, grid, np.asarray(comp.cpu_values)[grid])
    e = r[valid]
    finite = np.isfinite(e)
    f = np.where(finite, e, 0).astype(np.float64)
    counts = finite.sum(0)
    word = "frame" if len(frames) == 1 else "frames"
    return {"unit": "physical",
            "source": f"sampled({len(frames)} {word}, up to {m} spatial queries/frame)",
            "n_valid": int(finite.any(1).sum()),
            "bands": [{"rmse": float(np.sqrt((f[:, b] ** 2).sum() / max(counts[b], 1))),
                       "mae": float(np.abs(f[:, b]).sum() / max(counts[b], 1)),
                       "max": float(np.abs(f[:, b]).max(initial=0.0)), "n_valid": int(counts[b])}
                      for b in range(e.shape[1])]}


def cube_with_gaps(t=10):
    cube = smooth_cube(t=t)
    nodata = np.zeros(cube.shape[:3], bool)
    nodata[1, :3, :] = True
    cube[4, 2, 3, 0] = np.nan
    return cube, nodata


@pytest.mark.parametrize("block", [(1, 1), (2, 2)])
@pytest.mark.parametrize("n_frames", [24, 3, 1])
def test_in_memory_record_follows_the_sampling_rule(block, n_frames):
    comp = prepared(*cube_with_gaps(), block=block)
    got = comp.compute_quality_metrics(n_frames=n_frames)
    assert list(got) == ["unit", "source", "n_valid", "bands"]
    assert_records_close(got, sampled_oracle(comp, n_frames))
    assert type(got["n_valid"]) is int and type(got["bands"][0]["n_valid"]) is int


def test_frames_are_spread_evenly_with_ties_to_even():
    comp = prepared(*cube_with_gaps(t=6))
    comp.model = Recording(comp.model)
    rec = comp.compute_quality_metrics(n_frames=3)
    assert comp.model.times() == pytest.approx([comp.time_lut[i] for i in (0, 2, 5)])
    assert rec["source"] == "sampled(3 frames, up to 1048576 spatial queries/frame)"
    comp.model.queries.clear()
    rec = comp.compute_quality_metrics(n_frames=1)
    assert comp.model.times() == [0.0] and rec["source"].startswith("sampled(1 frame, ")
    assert comp.compute_quality_metrics(n_frames=0) is None
    with pytest.raises(ValueError):
        comp.compute_quality_metrics(n_frames=-1)


def test_sampling_limits_from_the_environment(monkeypatch):
    comp = prepared(*cube_with_gaps())
    default = comp.compute_quality_metrics()
    recording = Recording(comp.model)
    comp.model = recording
    monkeypatch.setenv("ZEMAKIT_NATIVE_QUALITY_BATCH_MAX", "7")
    assert_records_close(comp.compute_quality_metrics(), default)
    assert max(len(q) for q in recording.queries) <= 7
    monkeypatch.setenv("ZEMAKIT_NATIVE_QUALITY_SAMPLES_PER_FRAME", "1")
    recording.queries.clear()
    rec = comp.compute_quality_metrics(n_frames=24)
    assert rec["source"] == "sampled(10 frames, up to 1 spatial queries/frame)"
    # One position per frame, its first valid one: in frame 1, whose first three rows hold no
    # data, the first position of row 3.
    assert [len(q) for q in recording.queries] == [1] * 10
    assert np.allclose(recording.queries[0][0, :2], comp.xyz_cache[0])
    assert np.allclose(recording.queries[1][0, :2], comp.xyz_cache[3 * 6])
    comp.model = recording.model
    assert_records_close(rec, sampled_oracle(comp, 24, m=1))


@pytest.mark.parametrize("name", ["ZEMAKIT_NATIVE_QUALITY_BATCH_MAX",
                                  "ZEMAKIT_NATIVE_QUALITY_SAMPLES_PER_FRAME"])
def test_limits_below_one_are_refused_before_any_evaluation(name, monkeypatch):
    comp = prepared(*cube_with_gaps())
    comp.model = Recording(comp.model)
    monkeypatch.setenv(name, "0")
    with pytest.raises(ValueError, match=f"^{name} must be positive$"):
        comp.compute_quality_metrics()
    assert not comp.model.queries
    monkeypatch.setenv("ZEMAKIT_NATIVE_QUALITY_BATCH_MAX", "-1")
    with pytest.raises(ValueError, match="^ZEMAKIT_NATIVE_QUALITY_BATCH_MAX must be positive$"):
        comp.compute_quality_metrics()


def test_non_finite_errors_are_not_counted():
    cube, nodata = cube_with_gaps()
    cube[..., 2] = np.nan  # a band without any finite value
    comp = prepared(cube, nodata)
    rec = comp.compute_quality_metrics()
    assert rec["bands"][2] == {"rmse": 0.0, "mae": 0.0, "max": 0.0, "n_valid": 0}
    assert all(math.isfinite(v) for b in rec["bands"] for v in b.values())
    # A pixel whose bands are all NaN is not a counted sample.
    cube[..., :] = np.nan
    cube[0, 0, 0] = 1.0
    assert prepared(cube, nodata).compute_quality_metrics()["n_valid"] == 1


def test_no_model_or_nothing_measured_gives_none(monkeypatch):
    comp = prepared(*cube_with_gaps())
    comp.cpu_mask = np.zeros_like(comp.cpu_mask)
    assert comp.compute_quality_metrics() is None
    comp.model = None
    monkeypatch.setenv("ZEMAKIT_NATIVE_QUALITY_BATCH_MAX", "0")  # never read without a model
    assert comp.compute_quality_metrics() is None


@pytest.mark.parametrize("batch", [0, -3])
def test_batch_size_below_one_is_refused(batch, tmp_path):
    comp = prepared(*cube_with_gaps())
    with pytest.raises(ValueError, match="batch_size must be a positive integer"):
        comp.compute_quality_metrics(batch_size=batch)


# ---- streaming ----

@pytest.mark.parametrize("block", [(1, 1), (2, 2)])
def test_streaming_record_measures_every_position_of_the_sampled_frames(tmp_path, block):
    rng = np.random.default_rng(4)
    values = (20 + 5 * rng.random((9, 5, 7))).astype(np.float32)
    values[4, 1:3, 2:5] = np.nan  # no data in a sampled frame
    comp = streamed(tmp_path / "s.zarr", values, block=block)
    comp.model = Recording(comp.model)
    got = comp.compute_quality_metrics(n_frames=3, batch_size=1 << 20)
    assert comp.model.times() == pytest.approx([comp.time_lut[i] for i in (0, 4, 8)])
    assert max(len(q) for q in comp.model.queries) <= 65536

    g = comp.meta_info["height"] * comp.meta_info["width"]
    source = comp.streaming_source
    frames = comp._transform_native_streaming_pool(source.read_timesteps([0, 4, 8]))
    grid = np.concatenate([f * g + np.arange(g) for f in (0, 4, 8)])
    comp.model = comp.model.model
    r, valid, _ = errors_of(comp, grid, frames.reshape(3 * g, -1))
    e = r[valid][:, 0]
    finite = np.isfinite(e)
    f = e[finite].astype(np.float64)
    n = int(finite.sum())
    assert n == valid.sum() - 6  # the six no-data pixels are not counted
    assert_records_close(got, {"unit": "physical", "source": "streaming-sampled(3 frames)",
                               "n_valid": n,
                               "bands": [{"rmse": float(np.sqrt((f ** 2).sum() / n)),
                                          "mae": float(np.abs(f).sum() / n),
                                          "max": float(np.abs(f).max())}]})
    one = comp.compute_quality_metrics(n_frames=1)
    assert one["source"] == "streaming-sampled(1 frame)"
