"""The dataset's time rules: stored texts parsed, a caller's time turned into a stored frame
or a normalised time, the global span, and a global time re-based onto a chunk's segment."""

import datetime as dt
import re

import numpy as np
import pytest

import containers as ct

pytest.importorskip("zemakit._native")

from zemakit.dataset.dataset import ZEMADataset, _parse_iso  # noqa: E402

UTC = dt.timezone.utc


def zone(hours, minutes=0):
    return dt.timezone(dt.timedelta(hours=hours, minutes=minutes))


@pytest.mark.parametrize("text, want", [
    ("2024-06-15", dt.datetime(2024, 6, 15, tzinfo=UTC)),
    ("2024-06-15 10:20:30", dt.datetime(2024, 6, 15, 10, 20, 30, tzinfo=UTC)),
    ("2024-06-15T10:20:30Z", dt.datetime(2024, 6, 15, 10, 20, 30, tzinfo=UTC)),
    ("2024-06-15T10", dt.datetime(2024, 6, 15, 10, tzinfo=UTC)),
    ("2024-06-15T10:20:30.123+02:00", dt.datetime(2024, 6, 15, 10, 20, 30, 123000, zone(2))),
    ("2024-06-15T10:20:30.123456-05:30",
     dt.datetime(2024, 6, 15, 10, 20, 30, 123456, zone(-5, -30))),
    ("2024-06-15T10:20:30+0200", dt.datetime(2024, 6, 15, 10, 20, 30, tzinfo=zone(2))),
    ("2024-06-15T10:20:30-0200", dt.datetime(2024, 6, 15, 10, 20, 30, tzinfo=zone(-2))),
    ("2024-6-5T1:02:03", dt.datetime(2024, 6, 5, 1, 2, 3, tzinfo=UTC)),
    ("2024-6-5T1:02:03+05:30", dt.datetime(2024, 6, 5, 1, 2, 3, tzinfo=UTC)),
])
def test_parse_iso_keeps_the_written_offset(text, want):
    got = _parse_iso(text)
    assert got == want and got.utcoffset() == want.utcoffset()
    assert got.replace(tzinfo=None) == want.replace(tzinfo=None)


@pytest.mark.parametrize("text", [
    "2024-06-15 10:20:30 +00:00",  # only the first space becomes "T"
    "2024-06-15 10:20T",           # a "T" anywhere stops the space replacement
    "2024-06-15T10:20:30.12",
    "2024-02-30",
    "2024-6-5T1:02:03-0200",
    "June 5",
])
def test_parse_iso_refuses(text):
    with pytest.raises(ValueError):
        _parse_iso(text)


def test_parse_iso_takes_text_only():
    with pytest.raises(TypeError, match="'s'"):
        _parse_iso(20240615)
    with pytest.raises(TypeError):
        _parse_iso(s=b"2024-06-15")


FIVE = ["2024-06-13T10:20:30Z", "2024-06-14T10:20:30Z", "2024-06-15T10:20:30Z",
        "2024-06-16T10:20:30Z", "2024-06-16T10:20:30.600000Z"]


@pytest.fixture(scope="module")
def five(tmp_path_factory):
    """Five frames, the last two 0.6 s apart."""
    grid = ct.write_grid(tmp_path_factory.mktemp("five") / "five.zema", grid=(1, 1, 1),
                         chunk=(5, 2, 2), times=FIVE)
    with ZEMADataset(str(grid.path), "native_cpu") as ds:
        yield ds


@pytest.fixture(scope="module")
def timeless(tmp_path_factory):
    grid = ct.write_grid(tmp_path_factory.mktemp("timeless") / "t.zema", grid=(1, 1, 1),
                         times=False)
    with ZEMADataset(str(grid.path), "native_cpu") as ds:
        yield ds


NO_MATCH = "does not exactly match any stored timestamp. Use interpolate() to synthesize an " \
           "unobserved time."


@pytest.mark.parametrize("time, want", [
    (0, 0), (4, 4), (True, 1),
    ("2024-06-15T10:20:30.500000Z", 2),          # half a second away
    ("2024-06-15 10:20:29.500", 2),
    ("2024-06-15T12:20:30+02:00", 2),           # the same instant, another offset
    ("2024-06-16T10:20:30.500000", 3),          # within 1 s of two frames: the first wins
    (dt.datetime(2024, 6, 13, 10, 20, 30, tzinfo=UTC), 0),
    (dt.datetime(2024, 6, 13, 12, 20, 30, tzinfo=zone(2)), 0),
    (dt.datetime(2024, 6, 14, 10, 20, 30), 1),  # no zone: taken as UTC
    (5, IndexError("time index 5 out of range [0, 5)")),
    (-1, IndexError("time index -1 out of range [0, 5)")),
    ("2024-06-15T10:20:31Z", ValueError(f"time='2024-06-15T10:20:31Z' {NO_MATCH}")),
    (dt.datetime(2020, 1, 1, tzinfo=UTC),
     ValueError(f"time={dt.datetime(2020, 1, 1, tzinfo=UTC)!r} {NO_MATCH}")),
    (2.0, TypeError("unsupported time type: float")),
    (np.int64(2), TypeError("unsupported time type: int64")),
    (None, TypeError("unsupported time type: NoneType")),
])
def test_resolve_observed_time(five, time, want):
    if isinstance(want, Exception):
        with pytest.raises(type(want)) as caught:
            five._resolve_observed_time(time)
        assert str(caught.value) == str(want)
    else:
        got = five._resolve_observed_time(time)
        assert got == want and type(got) is int


def test_resolve_observed_time_without_timestamps(timeless):
    assert timeless._resolve_observed_time(2) == 2
    with pytest.raises(ValueError, match="^dataset has no timestamps; pass an integer index$"):
        timeless._resolve_observed_time("2021-01-01")
    with pytest.raises(IndexError, match=re.escape("time index 3 out of range [0, 3)")):
        timeless._resolve_observed_time(3)


@pytest.fixture(scope="module")
def spanned(tmp_path_factory):
    """Frames on 2 and 3 January inside a recorded span of 1 to 5 January 2020."""
    grid = ct.write_grid(tmp_path_factory.mktemp("spanned") / "s.zema", grid=(1, 1, 1),
                         chunk=(2, 2, 2), times=["2020-01-02", "2020-01-03"],
                         global_span=("2020-01-01", "2020-01-05"))
    with ZEMADataset(str(grid.path), "native_cpu") as ds:
        yield ds


@pytest.mark.parametrize("time, want", [
    (0.3, 0.3), (1.7, 1.7), (-0.2, -0.2), (np.float64(0.5), 0.5),
    (0, 0.25), (-1, 0.5), (True, 0.5),
    ("2020-01-04T00:00:00+00:00", 0.75),
    ("2020-01-04T02:00:00+02:00", 0.75),
    (dt.datetime(2020, 1, 5, tzinfo=UTC), 1.0),
    (dt.datetime(2020, 1, 5), 1.0),            # no zone: taken as UTC
    (2, IndexError), (-3, IndexError),
    (np.float32(0.5), TypeError("unsupported time type: float32")),
    ([0], TypeError("unsupported time type: list")),
])
def test_resolve_time_to_norm(spanned, time, want):
    if isinstance(want, type) or isinstance(want, Exception):
        kind = want if isinstance(want, type) else type(want)
        with pytest.raises(kind) as caught:
            spanned._resolve_time_to_norm(time)
        if isinstance(want, Exception):
            assert str(caught.value) == str(want)
    else:
        got = spanned._resolve_time_to_norm(time=time)
        assert got == pytest.approx(want, abs=1e-12) and type(got) is float


def test_resolve_time_to_norm_without_times(timeless):
    with pytest.raises(ValueError, match="^no timestamps; cannot map int -> norm$"):
        timeless._resolve_time_to_norm(0)
    with pytest.raises(ValueError, match="^no time bounds; cannot normalize$"):
        timeless._resolve_time_to_norm("2020-01-01")
    with pytest.raises(ValueError, match="^no time bounds; cannot normalize$"):
        timeless._ensure_global_time_bounds()
    assert timeless._resolve_time_to_norm(0.4) == 0.4


@pytest.mark.parametrize("times, span, want", [
    (["2020-03-01", "2020-04-01"], ("2020-01-01", "2021-01-01"),
     (dt.datetime(2020, 1, 1, tzinfo=UTC), dt.datetime(2021, 1, 1, tzinfo=UTC))),
    (["2020-03-01", "2020-04-01"], ("2020-01-01", ""),
     (dt.datetime(2020, 3, 1, tzinfo=UTC), dt.datetime(2020, 4, 1, tzinfo=UTC))),
    (["2020-03-01", "2020-04-01"], None,
     (dt.datetime(2020, 3, 1, tzinfo=UTC), dt.datetime(2020, 4, 1, tzinfo=UTC))),
    (["2020-03-01T05:00:00+05:00"], None,
     (dt.datetime(2020, 3, 1, 5, tzinfo=zone(5)), dt.datetime(2020, 3, 1, 5, tzinfo=zone(5)))),
], ids=["recorded", "empty-end", "unset", "single"])
def test_global_span_is_found_once(tmp_path, times, span, want):
    grid = ct.write_grid(tmp_path / "g.zema", grid=(1, 1, 1), chunk=(len(times), 2, 2),
                         times=times, global_span=span)
    with ZEMADataset(str(grid.path), "native_cpu") as ds:
        start, end = ds._ensure_global_time_bounds()
        assert (start, end) == want and start.utcoffset() == want[0].utcoffset()
        assert ds._ensure_global_time_bounds() == want
        if len(times) == 1:
            assert ds._resolve_time_to_norm(0) == 0.0


def test_an_unreadable_stored_time_fails_every_read(tmp_path):
    grid = ct.write_grid(tmp_path / "b.zema", grid=(1, 1, 1),
                         times=["2020-01-01", "bad", "2020-01-03"])
    with ZEMADataset(str(grid.path), "native_cpu") as ds:
        for _ in range(2):  # nothing is kept from a failed parse
            with pytest.raises(ValueError, match="'bad'"):
                ds.timestamps
        assert ds._resolve_observed_time(2) == 2


# ---- chunk-local normalised time ----

SEGMENTS = {
    (0, 0, 0): ("2020-01-01", "2020-01-01"),                 # no length
    (1, 0, 0): ("2020-07-01T00:00:00+00:00", "2021-01-01"),  # 184 days from July
    (2, 0, 0): ("2020-07-01", "first of May"),               # unusable end
}


@pytest.fixture(scope="module")
def segmented(tmp_path_factory):
    """Three temporal chunks over a global span of 2020 (366 days)."""
    times = [f"2020-{m:02d}-01" for m in (2, 3, 8, 9, 10, 11)]
    grid = ct.write_grid(tmp_path_factory.mktemp("seg") / "seg.zema", grid=(3, 1, 1),
                         chunk=(2, 2, 2), times=times, global_span=("2020-01-01", "2021-01-01"),
                         segments=SEGMENTS.get)
    with ZEMADataset(str(grid.path), "native_cpu") as ds:
        yield ds


def reader(ds, key):
    return ds._chunk_reader(next(e for e in ds.manifest.chunks if tuple(e.id) == key))


@pytest.mark.parametrize("key, t_norm, want", [
    ((1, 0, 0), 0.75, 92.5 / 184),
    ((1, 0, 0), 0.25, 0.0),   # before the segment
    ((1, 0, 0), 1.5, 1.0),
    ((1, 0, 0), 1e9, 1e9),    # no such instant: the global time is kept
    ((0, 0, 0), 0.75, 0.0),   # a segment of no length
    ((0, 0, 0), 1e9, 1e9),
])
def test_global_time_rebased_onto_the_segment(segmented, key, t_norm, want):
    got = segmented._global_norm_to_chunk_norm(t_norm, reader(segmented, key))
    assert got == pytest.approx(want, rel=1e-12) and type(got) is float


def test_a_nan_time_is_kept(segmented):
    assert np.isnan(segmented._global_norm_to_chunk_norm(float("nan"),
                                                         reader(segmented, (1, 0, 0))))


@pytest.mark.parametrize("pooled", [False, True], ids=["own-cache", "shared-pool"])
def test_an_unusable_segment_names_its_chunk(segmented, pooled):
    from zemakit.dataset import ChunkReaderPool

    pool = ChunkReaderPool(1 << 30) if pooled else None
    with ZEMADataset(segmented._path, "native_cpu", reader_pool=pool) as ds:
        entry = next(e for e in ds.manifest.chunks if tuple(e.id) == (2, 0, 0))
        with ds._acquire_chunk_reader(entry) as r:
            with pytest.raises(ValueError) as caught:
                ds._global_norm_to_chunk_norm(0.4, r)
    assert str(caught.value).startswith("chunk (2, 0, 0) has an unusable global_end_date: ")


def test_an_unusable_segment_fails_only_among_several_temporal_chunks(segmented, tmp_path):
    with pytest.raises(ValueError, match=re.escape("chunk (2, 0, 0)")):
        segmented._global_norm_to_chunk_norm(0.4, reader(segmented, (2, 0, 0)))

    one = ct.write_grid(tmp_path / "one.zema", grid=(1, 1, 1), times=["2020-02-01"] * 3,
                        global_span=("2020-01-01", "2021-01-01"),
                        segments=lambda k: ("first of May", "2021-01-01"))
    with ZEMADataset(str(one.path), "native_cpu") as ds:
        assert ds._global_norm_to_chunk_norm(0.4, reader(ds, (0, 0, 0))) == 0.4


def test_without_segment_or_global_span_the_time_is_kept(tmp_path):
    bare = ct.write_grid(tmp_path / "bare.zema", grid=(2, 1, 1), times=False)
    spanless = ct.write_grid(tmp_path / "spanless.zema", grid=(2, 1, 1), times=False,
                             segments=lambda k: ("2020-01-01", "2021-01-01"))
    for grid in (bare, spanless):
        with ZEMADataset(str(grid.path), "native_cpu") as ds:
            r = reader(ds, (1, 0, 0))
            assert (r.dataset_meta.get("global_start_date") is None) == (grid is bare)
            assert ds._global_norm_to_chunk_norm(0.6, r) == 0.6
            assert ds._global_norm_to_chunk_norm(t_norm=1, chunk_reader=r) == 1.0
            with pytest.raises(TypeError):
                ds._global_norm_to_chunk_norm("0.6", r)


def test_one_segment_is_the_identity(tmp_path):
    grid = ct.write_grid(tmp_path / "one.zema", grid=(1, 1, 1), times=["2020-02-01"] * 3,
                         global_span=("2020-01-01", "2021-01-01"),
                         segments=lambda k: ("2020-01-01", "2021-01-01"))
    with ZEMADataset(str(grid.path), "native_cpu") as ds:
        assert ds._global_norm_to_chunk_norm(0.3, reader(ds, (0, 0, 0))) == pytest.approx(
            0.3, abs=1e-12)
