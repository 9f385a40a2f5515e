"""Metadata records: dict and JSON forms, validation and the Python surface."""

import gc
import json
import math

import numpy as np
import pytest
import rasterio

from zemakit.format.affine import Affine
from zemakit.format.meta import BandInfo, Meta, SensorInfo, TimeInfo


def minimal(**changes):
    d = {
        "format": "zema",
        "version": "0.9.0",
        "shape": [12, 256, 512, 4],
        "axes": ["time", "y", "x", "band"],
        "dtype": "float32",
    }
    d.update(changes)
    return d


def without(d, key):
    d = dict(d)
    del d[key]
    return d


@pytest.fixture
def rich():
    """A record that exercises the JSON writer: non-ASCII, NaN, nested and odd values."""
    return Meta(
        shape=[3, 2, 2, 4],
        axes=["time", "y", "x", "band"],
        dtype="float32",
        bands=[
            BandInfo("B02", description="Blå — été \"quoted\"\n\ttab", unit="reflectance",
                     scale_factor=0.0001, valid_range=[0, 10000], fill_value=-9999,
                     center_wavelength=0.49, common_name="blue"),
            BandInfo("B03", add_offset=-0.1),
            BandInfo("B04", scale_factor=1e-05),
            BandInfo("B8A", description="\u0001\u001f\u007f\u2028 😀"),
        ],
        crs="EPSG:32633",
        transform=Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4600020.0),
        missing_fill=float("nan"),
        use_log=True,
        time=TimeInfo(values=["2020-01-01T00:00:00", "2020-01-17T00:00:00", "2020-02-02T00:00:00"],
                      global_start="2020-01-01", global_end="2020-12-31", units="days",
                      sensor_id=[1, 2, 1]),
        sensors=[
            SensorInfo(1, "S30", ["B02", "B8A"], platform="Sentinel-2", product="HLS.S30",
                       source_assets={"B02": "B02.tif", "B8A": "B8A.tif"}),
            SensorInfo(2, "L30", ["B02", "B03", "B04"], instrument="OLI"),
        ],
        extras={
            "provenance": {"tool": "zemakit", "steps": [{"n": 1, "ok": True, "none": None}], "empty": {}},
            "floats": [0.1, 1e16, 1.5e-05, -0.0, 123456789.125, float("inf"), float("-inf")],
            "big": 2**63 - 1,
            "list_of_empty": [[], {}],
            "ünïcode key": "ß",
        },
    )


# ---- JSON text ----


@pytest.mark.parametrize("indent", [None, 0, 2, 4])
def test_to_json_matches_python_json(rich, indent):
    expected = json.dumps(rich.to_dict(), ensure_ascii=False, indent=indent).encode("utf-8")
    assert rich.to_json(indent=indent) == expected


def test_to_json_default_indent_and_round_trip(rich):
    text = rich.to_json()
    assert text == rich.to_json(indent=2)
    assert "Blå — été".encode("utf-8") in text
    assert b'"missing_fill": NaN' in text
    assert not text.endswith(b"\n")
    back = Meta.from_json(text)
    assert math.isnan(back.missing_fill)
    back.missing_fill = rich.missing_fill = None  # NaN never equals itself
    assert back == rich
    assert back.to_json() == rich.to_json()


def test_to_json_indent_rules(rich):
    with pytest.raises(TypeError):
        rich.to_json(2)  # keyword only
    with pytest.raises(TypeError, match="'indent'"):
        rich.to_json(indent="2")
    assert rich.to_json(indent=2.9) == rich.to_json(indent=2)


def test_from_json_accepts_bytes_and_text():
    blob = json.dumps(minimal(bands=[{"name": "é"}])).encode()
    assert Meta.from_json(blob) == Meta.from_json(blob.decode()) == Meta.from_json(bytearray(blob))


@pytest.mark.parametrize(
    "blob, error",
    [
        (b"\xef\xbb\xbf" + json.dumps(minimal()).encode(), ValueError),
        ("\ufeff" + json.dumps(minimal()), ValueError),
        (b'{"format": "zema\xff"}', ValueError),
        (b'{"format": ', ValueError),
        (b"[1, 2]", TypeError),
        (17, TypeError),
    ],
    ids=["bom-bytes", "bom-text", "bad-utf8", "truncated", "not-an-object", "not-bytes"],
)
def test_from_json_refuses(blob, error):
    with pytest.raises(error):
        Meta.from_json(blob)


def test_from_json_reads_python_dialect():
    text = '{"format": "zema", "version": "0.9", "shape": [1], "axes": ["x"], "dtype": "u1", ' \
           '"missing_fill": -Infinity, "dtype": "int16"}'
    m = Meta.from_json(text)
    assert m.missing_fill == -math.inf
    assert m.dtype == "int16"  # the last of a repeated key wins


# ---- Meta.from_dict / to_dict ----


def test_smallest_object():
    m = Meta.from_dict(minimal())
    assert (m.bands, m.pixel_anchor, m.use_log, m.extras) == ([], "upper_left", False, {})
    assert (m.crs, m.transform, m.missing_fill, m.time, m.sensors) == (None,) * 5
    assert list(m.to_dict()) == ["format", "version", "shape", "axes", "dtype", "bands",
                                 "pixel_anchor", "use_log"]
    assert m.to_dict()["bands"] == []


@pytest.mark.parametrize("version, stored", [("0.9", "0.9"), ("0.9.3", "0.9.3"), ("0.95", "0.95"),
                                             (0.9, "0.9")])
def test_accepted_versions(version, stored):
    assert Meta.from_dict(minimal(version=version)).version == stored


@pytest.mark.parametrize(
    "d, message",
    [
        (minimal(version="1.0"), "unsupported meta version: '1.0' (this reader handles 0.9.x)"),
        (without(minimal(), "version"), "unsupported meta version: '' (this reader handles 0.9.x)"),
        (without(minimal(version="2.0"), "format"), "not a zema meta (format=None)"),
        (minimal(format=None), "not a zema meta (format=None)"),
        (minimal(format="zarr", shape=None), "not a zema meta (format='zarr')"),
        (minimal(format="zarr", transform=object()), "not a zema meta (format='zarr')"),
    ],
)
def test_foreign_or_newer_files_are_refused_first(d, message):
    with pytest.raises(ValueError) as info:
        Meta.from_dict(d)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "d, error, match",
    [
        (without(minimal(), "shape"), KeyError, "shape"),
        (without(minimal(), "axes"), KeyError, "axes"),
        (without(minimal(), "dtype"), KeyError, "dtype"),
        (minimal(shape=[1, "x"]), ValueError, None),
        (minimal(shape=None), TypeError, None),
        (minimal(bands=None), TypeError, None),
        (minimal(sensors=3), TypeError, None),
        (minimal(time=None), TypeError, "'d'"),
        (minimal(bands=[{"unit": "m"}]), KeyError, "name"),
        (minimal(bands=[{"name": "b", "scale_factor": None}]), TypeError, None),
        (minimal(time={"values": ["a"], "sensor_id": [1, 2]}), ValueError,
         "time.sensor_id length 2 != time.values length 1"),
        (minimal(sensors=[{"id": 1, "name": "s"}]), ValueError, "sensors\\[\\].bands is required"),
        (minimal(transform={"a": 1, "b": 0, "c": 0, "e": 1, "f": 0}), KeyError, "d"),
        (minimal(transform=[1, 2, 3]), TypeError, "cannot coerce list to Affine"),
        (minimal(transform=object()), TypeError, "cannot coerce object to Affine"),
        (minimal(bands=[{}], transform=object()), KeyError, "name"),
        (without(minimal(transform=object()), "shape"), TypeError, "cannot coerce object"),
        (minimal(extras={"x": object()}), TypeError, None),
    ],
)
def test_from_dict_failures(d, error, match):
    with pytest.raises(error, match=match):
        Meta.from_dict(d)


@pytest.mark.parametrize("cls", [Meta, BandInfo, TimeInfo, SensorInfo])
@pytest.mark.parametrize("arg", [None, [("format", "zema")], "{}"])
def test_from_dict_wants_a_dict(cls, arg):
    with pytest.raises(TypeError) as info:
        cls.from_dict(arg)
    assert str(info.value) == (
        f"Argument 'd' has incorrect type (expected dict, got {type(arg).__name__})")


def test_from_dict_leaves_input_unchanged():
    d = minimal(bands=[{"name": "a", "junk": 1}], extra={"k": [1]})
    copy = json.loads(json.dumps(d))
    Meta.from_dict(d)
    assert d == copy


def test_extras_order_and_precedence():
    d = minimal(zeta=1, extras={"k": [1, 2]}, alpha="x")
    m = Meta.from_dict(d)
    assert list(m.extras) == ["zeta", "extras", "alpha"]
    m.extras = dict(m.extras, dtype="int8", crs="EPSG:4326")
    out = m.to_dict()
    assert out["dtype"] == "float32"  # a written field wins
    assert list(out)[-4:] == ["zeta", "extras", "alpha", "crs"]
    back = Meta.from_dict(out)
    assert back.crs == "EPSG:4326" and "crs" not in back.extras


@pytest.mark.parametrize(
    "key, value, attr, expected",
    [
        ("sensors", None, "sensors", None),
        ("sensors", [], "sensors", []),
        ("transform", None, "transform", None),
        ("use_log", 1, "use_log", True),
        ("use_log", "false", "use_log", True),
        ("use_log", "", "use_log", False),
        ("use_log", None, "use_log", False),
        ("crs", 4326, "crs", 4326),
        ("missing_fill", "nodata", "missing_fill", "nodata"),
        ("pixel_anchor", 5, "pixel_anchor", "5"),
    ],
)
def test_optional_keys(key, value, attr, expected):
    assert getattr(Meta.from_dict(minimal(**{key: value})), attr) == expected


@pytest.mark.parametrize(
    "transform",
    [
        {"a": 30, "b": 0, "c": 500, "d": 0, "e": -30, "f": 900},
        (30, 0, 500, 0, -30, 900),
        np.array([30, 0, 500, 0, -30, 900]),
        rasterio.Affine(30, 0, 500, 0, -30, 900),
        Affine(30, 0, 500, 0, -30, 900),
    ],
    ids=["dict", "tuple", "ndarray", "rasterio", "affine"],
)
def test_transform_in_every_coercible_form(transform):
    assert Meta.from_dict(minimal(transform=transform)).transform == Affine(30, 0, 500, 0, -30, 900)


def test_empty_sensor_list_is_written_back():
    assert Meta.from_dict(minimal(sensors=[])).to_dict()["sensors"] == []
    assert "sensors" not in Meta.from_dict(minimal(sensors=None)).to_dict()


# ---- attributes and lookups ----


@pytest.mark.parametrize(
    "axes, shape, expected",
    [
        (["time", "y", "x", "band"], [12, 256, 512, 4], (4, 12, 256, 512)),
        (["y", "x"], [5, 7], (1, 1, 5, 7)),
        (["band", "x", "y", "band"], [3, 7, 5, 9], (3, 1, 5, 7)),
    ],
)
def test_axis_attributes(axes, shape, expected):
    m = Meta(shape, axes, "float32")
    assert (m.n_bands, m.n_frames, m.height, m.width) == expected


def test_axis_attribute_failures():
    with pytest.raises(ValueError):
        Meta([5], ["x"], "u1").height
    with pytest.raises(IndexError):
        Meta([5], ["x", "y"], "u1").height
    with pytest.raises(AttributeError):
        Meta([5], ["x"], "u1").width = 3


@pytest.fixture
def sensed():
    bands = [BandInfo(n) for n in ("B02", "B03", "B04", "B8A")]
    sensors = [SensorInfo(2, "L30", ["B04", "B02"]), SensorInfo(2, "dup", []),
               SensorInfo(1, "S30", ["B8A"])]
    return Meta([1, 1, 1, 4], ["time", "y", "x", "band"], "float32", bands=bands, sensors=sensors)


def test_sensor_lookup(sensed):
    assert sensed.sensor_by_id(2.0).name == "L30"
    assert sensed.sensor_by_id(1).name == "S30"
    assert sensed.sensor_by_id(7) is None
    assert sensed.observed_band_mask(2) == [True, False, True, False]
    assert sensed.observed_band_mask(7) is None
    with pytest.raises(TypeError, match="'sensor_id'"):
        sensed.sensor_by_id("2")
    sensed.sensors = []
    assert sensed.sensor_by_id(2) is None
    sensed.sensors = None
    assert sensed.observed_band_mask(2) is None


# ---- the Python surface ----


def test_records_in_fields_are_live(sensed):
    sensed.bands[0].name = "changed"
    sensed.sensors[0].bands = ["B03"]
    sensed.sensor_by_id(1).name = "renamed"
    sensed.time = TimeInfo(values=["2020-01-01"])
    sensed.time.units = "days"
    d = sensed.to_dict()
    assert [b["name"] for b in d["bands"]] == ["changed", "B03", "B04", "B8A"]
    assert [(s["name"], s["bands"]) for s in d["sensors"]] == [
        ("L30", ["B03"]), ("dup", []), ("renamed", ["B8A"])]
    assert d["time"] == {"calendar": "gregorian", "values": ["2020-01-01"], "units": "days"}
    assert sensed.observed_band_mask(2) == [False, True, False, False]
    assert sensed.bands[1] is sensed.bands[1]
    assert sensed.sensor_by_id(1) is sensed.sensors[2]


def test_assigned_records_are_shared_and_lists_are_new(sensed):
    band, time = BandInfo("x"), TimeInfo()
    sensed.bands = (b for b in [band])
    sensed.time = time
    band.unit = "m"
    time.calendar = "julian"
    assert sensed.bands[0].unit == "m" and sensed.time.calendar == "julian"
    sensed.bands.append(BandInfo("y"))
    sensed.extras["k"] = 1
    assert len(sensed.bands) == 1 and sensed.extras == {}
    with pytest.raises(TypeError, match="'bands'"):
        sensed.bands = [{"name": "x"}]
    with pytest.raises(TypeError, match="'extras'"):
        sensed.extras = None


def test_a_record_taken_out_outlives_its_list():
    m = Meta.from_dict(minimal(bands=[{"name": "B02"}], time={"values": ["2020-01-01"]},
                               sensors=[{"id": 1, "name": "S30", "bands": ["B02"]}]))
    band, time, sensor = m.bands[0], m.time, m.sensor_by_id(1)
    band.unit = "m"
    assert m.to_dict()["bands"][0]["unit"] == "m"
    m.bands, m.time, m.sensors = [BandInfo("new")], None, None
    band.name, time.units, sensor.name = "kept", "days", "S2"
    assert [b["name"] for b in m.to_dict()["bands"]] == ["new"]
    del m
    gc.collect()
    assert band.to_dict() == {"name": "kept", "scale_factor": 1.0, "add_offset": 0.0, "unit": "m"}
    assert time.to_dict()["units"] == "days" and sensor.to_dict()["name"] == "S2"


def test_defaults_are_fresh_per_record():
    a, b = Meta([1], ["x"], "u1"), Meta([1], ["x"], "u1")
    a.bands = [BandInfo("x")]
    a.extras = {"k": 1}
    assert (b.bands, b.extras) == ([], {})
    assert (a.format, a.version) == ("zema", "0.9.0")


@pytest.mark.parametrize("record", [
    Meta([1], ["x"], "u1"), BandInfo("x"), TimeInfo(), SensorInfo(1, "s", []),
])
def test_records_are_unhashable_and_compare_by_field(record):
    with pytest.raises(TypeError):
        hash(record)
    twin = type(record).from_dict(record.to_dict())
    assert twin == record and not twin != record
    assert record != record.to_dict()


def test_equality_looks_at_every_field(rich):
    other = Meta.from_json(rich.to_json())
    other.missing_fill = rich.missing_fill = -1.0
    assert other == rich
    other.extras = dict(other.extras, more=1)
    assert other != rich


def test_repr_is_readable(rich):
    text = repr(rich)
    assert text.startswith("Meta(format='zema', version='0.9.0', shape=[3, 2, 2, 4]")
    assert "bands=['B02', 'B03', 'B04', 'B8A']" in text
    assert "Affine(a=30.0" in text
    assert repr(BandInfo("red")) == (
        "BandInfo(name='red', description=None, unit=None, scale_factor=1.0, add_offset=0.0, "
        "valid_range=None, fill_value=None, center_wavelength=None, common_name=None)")


# ---- band, time and sensor records ----


def test_band_defaults_and_conversions():
    b = BandInfo.from_dict({"name": "red"})
    assert b == BandInfo("red")
    assert list(b.to_dict()) == ["name", "scale_factor", "add_offset"]
    b = BandInfo.from_dict({"name": 7, "scale_factor": 2, "description": 3, "unknown": 1})
    assert (b.name, b.scale_factor, b.description) == ("7", 2.0, 3)
    assert isinstance(b.scale_factor, float)
    assert "unknown" not in b.to_dict()
    full = {"name": "n", "scale_factor": 0.5, "add_offset": 1.0, "description": "d", "unit": "u",
            "valid_range": [0, 1], "fill_value": 0, "center_wavelength": 0.8, "common_name": "nir"}
    assert BandInfo.from_dict(full).to_dict() == full
    assert list(BandInfo.from_dict(full).to_dict()) == list(full)


@pytest.mark.parametrize(
    "d, expected",
    [
        ({}, {"calendar": "gregorian"}),
        ({"values": ["a", "b", "c"], "sensor_id": [1, 1.0, "2"]},
         {"calendar": "gregorian", "values": ["a", "b", "c"], "sensor_id": [1, 1, 2]}),
        ({"sensor_id": [4, 5], "units": "s", "calendar": "noleap"},
         {"calendar": "noleap", "units": "s", "sensor_id": [4, 5]}),
        ({"global_end": "e", "global_start": "s", "values": []},
         {"calendar": "gregorian", "values": [], "global_start": "s", "global_end": "e"}),
    ],
)
def test_time_round_trip(d, expected):
    out = TimeInfo.from_dict(d).to_dict()
    assert out == expected and list(out) == list(expected)


def test_time_frames():
    with pytest.raises(ValueError, match="TimeInfo.values not set; cannot infer frame count"):
        TimeInfo().n_frames()
    assert TimeInfo(values=[]).n_frames() == 0
    assert TimeInfo.from_dict({"values": ["a", "b"]}).n_frames() == 2


@pytest.mark.parametrize(
    "d, error, match",
    [
        ({}, ValueError, "sensors\\[\\].bands is required"),
        ({"id": 1, "name": "s", "bands": None}, TypeError, None),
        ({"id": 1, "name": "s", "bands": 3}, TypeError, None),
        ({"name": "s", "bands": []}, KeyError, "id"),
        ({"id": 1, "bands": []}, KeyError, "name"),
        ({"id": "x", "name": "s", "bands": []}, ValueError, None),
    ],
)
def test_sensor_failures(d, error, match):
    with pytest.raises(error, match=match):
        SensorInfo.from_dict(d)


def test_sensor_conversions_and_copies():
    s = SensorInfo.from_dict({"id": "3", "name": "S30", "bands": ["B04", 8], "platform": "S2",
                              "source_assets": {"B04": "a.tif"}})
    assert (s.id, s.bands) == (3, ["B04", "8"])
    d = s.to_dict()
    assert d == {"id": 3, "name": "S30", "bands": ["B04", "8"], "platform": "S2",
                 "source_assets": {"B04": "a.tif"}}
    d["source_assets"]["B04"] = "changed"
    d["bands"].append("x")
    assert s.source_assets == {"B04": "a.tif"} and s.bands == ["B04", "8"]
    assert SensorInfo.from_dict({"id": 1, "name": "a", "bands": []}).bands == []
    assert s.observes("B04") and not s.observes("b04")
    with pytest.raises(TypeError, match="'band_name'"):
        s.observes(4)
