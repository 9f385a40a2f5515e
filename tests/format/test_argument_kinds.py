"""Argument kinds: texts and dictionaries take the built-in kinds only, list arguments any
iterable, truth values anything bool() takes."""

import collections

import pytest

from zemakit.format import BandInfo, Meta, SensorInfo, TimeInfo
from zemakit.format.chunk_io import ChunkMeta, encode_chunk_filename
from zemakit.format.manifest import AxisChunking, ChunkEntry, Manifest

MINIMAL = {"format": "zema", "version": "0.9", "shape": [1], "axes": ["x"], "dtype": "f4"}


class Text(str):
    pass


@pytest.mark.parametrize("call, name, kind", [
    (lambda: Meta.from_dict(collections.OrderedDict(MINIMAL)), "d", "dict"),
    (lambda: BandInfo.from_dict(collections.OrderedDict(name="b")), "d", "dict"),
    (lambda: Meta.from_dict(MINIMAL).sensor_by_id("1"), "sensor_id", "int"),
], ids=["meta dict subclass", "band dict subclass", "text as integer"])
def test_derived_kinds_are_type_errors(call, name, kind):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {kind}, got "):
        call()


def test_container_names_refuse_a_text_subclass(tmp_path):
    from zemakit.format import Container, write_container
    from zemakit.format.manifest import Manifest

    path = write_container(tmp_path / "c.zema", Meta.from_dict(MINIMAL), Manifest(chunk_grid={}, chunks=[]), [])
    with Container(path) as c:
        assert c.has_sidecar("meta.json")
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type \\(expected str, got Text\\)"):
            c.has_sidecar(Text("meta.json"))


# ---- list arguments: any iterable but a text, bytes or dict ----


def assigned(make, field):
    """A setter case: assign `field` of a fresh record and read it back."""
    def call(value):
        record = make()
        setattr(record, field, value)
        return getattr(record, field)
    return call


def meta():
    return Meta([1], ["x"], "u1")


BAND, SENSOR, ENTRY = BandInfo("b"), SensorInfo(1, "s", ["b"]), ChunkEntry(id=[0, 0, 0])

# name: (call taking the list argument and returning what it stored, the items, argument name)
LIST_ARGUMENTS = {
    "Meta(shape)": (lambda v: Meta(v, ["x"], "u1").shape, [2, 3], "shape"),
    "Meta(axes)": (lambda v: Meta([1], v, "u1").axes, ["y", "x"], "axes"),
    "Meta(bands)": (lambda v: Meta([1], ["x"], "u1", bands=v).bands, [BAND], "bands"),
    "Meta(sensors)": (lambda v: Meta([1], ["x"], "u1", sensors=v).sensors, [SENSOR], "sensors"),
    "Meta.shape": (assigned(meta, "shape"), [4, 5], "shape"),
    "Meta.axes": (assigned(meta, "axes"), ["x"], "axes"),
    "Meta.bands": (assigned(meta, "bands"), [BAND, BAND], "bands"),
    "Meta.sensors": (assigned(meta, "sensors"), [SENSOR], "sensors"),
    "BandInfo(valid_range)": (lambda v: BandInfo("b", valid_range=v).valid_range, [0, 1.5],
                              "valid_range"),
    "BandInfo.valid_range": (assigned(lambda: BandInfo("b"), "valid_range"), [0, 1], "valid_range"),
    "TimeInfo(values)": (lambda v: TimeInfo(values=v).values, ["2020-01-01"], "values"),
    "TimeInfo.values": (assigned(TimeInfo, "values"), ["a", "b"], "values"),
    "TimeInfo(sensor_id)": (lambda v: TimeInfo(sensor_id=v).sensor_id, [1, 2], "sensor_id"),
    "TimeInfo.sensor_id": (assigned(TimeInfo, "sensor_id"), [3], "sensor_id"),
    "SensorInfo(bands)": (lambda v: SensorInfo(1, "s", v).bands, ["B02", "B03"], "bands"),
    "SensorInfo.bands": (assigned(lambda: SensorInfo(1, "s", []), "bands"), ["B8A"], "bands"),
    "ChunkEntry(id)": (lambda v: ChunkEntry(id=v).id, [0, 1, 2], "id"),
    "ChunkEntry.id": (assigned(lambda: ChunkEntry(id=[0]), "id"), [3, 4, 5], "id"),
    "Manifest(chunks)": (lambda v: Manifest(chunks=v).chunks, [ENTRY], "chunks"),
    "Manifest(missing)": (lambda v: Manifest(missing=v).missing, [ENTRY], "missing"),
    "ChunkMeta(train_data_range)": (lambda v: ChunkMeta(train_data_range=v).train_data_range,
                                    [0.0, 2.5], "train_data_range"),
    "ChunkMeta.train_data_range": (assigned(ChunkMeta, "train_data_range"), [-1.0, 1.0],
                                   "train_data_range"),
    "encode_chunk_filename(id)": (lambda v: [encode_chunk_filename(v, ["time", "y", "x"])],
                                  [1, 2, 3], "id"),
    "encode_chunk_filename(axes)": (lambda v: encode_chunk_filename([0, 0, 0], v).split("/")[1:2],
                                    ["time", "y", "x"], "axes"),
}

KINDS = {"list": list, "tuple": tuple, "generator": lambda items: (x for x in items)}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("case", LIST_ARGUMENTS)
def test_list_arguments_take_any_iterable(case, kind):
    call, items, _ = LIST_ARGUMENTS[case]
    assert call(KINDS[kind](items)) == call(list(items))
    if not case.startswith("encode_chunk_filename"):
        assert call(KINDS[kind](items)) == items


@pytest.mark.parametrize("value", [5, "ab"], ids=["int", "str"])
@pytest.mark.parametrize("case", LIST_ARGUMENTS)
def test_list_arguments_refuse_other_kinds(case, value):
    call, _, name = LIST_ARGUMENTS[case]
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected list, got "):
        call(value)


def test_a_failing_iteration_passes_unchanged():
    def broken():
        yield 1
        raise LookupError("source went away")

    with pytest.raises(LookupError, match="source went away"):
        ChunkEntry(id=broken())


# ---- truth values: bool() of anything, its errors unchanged ----


class Undecidable:
    def __bool__(self):
        raise ZeroDivisionError("no truth value here")


def assigned_truth(make, field):
    def call(value):
        record = make()
        setattr(record, field, value)
        return record
    return call


# name: (make a record from the truth value, the attribute that holds it)
TRUTH_ARGUMENTS = {
    "AxisChunking(regular)": (lambda v: AxisChunking(n=1, regular=v), "regular"),
    "AxisChunking.regular": (assigned_truth(lambda: AxisChunking(n=1), "regular"), "regular"),
    "ChunkMeta(has_residuals)": (lambda v: ChunkMeta(has_residuals=v), "has_residuals"),
    "ChunkMeta.has_residuals": (assigned_truth(ChunkMeta, "has_residuals"), "has_residuals"),
    "Meta(use_log)": (lambda v: Meta([1], ["x"], "u1", use_log=v), "use_log"),
    "Meta.use_log": (assigned_truth(meta, "use_log"), "use_log"),
}


@pytest.mark.parametrize("case", TRUTH_ARGUMENTS)
def test_truth_arguments(case):
    make, field = TRUTH_ARGUMENTS[case]
    assert getattr(make([0]), field) is True
    assert getattr(make(""), field) is False
    with pytest.raises(ZeroDivisionError, match="no truth value here"):
        make(Undecidable())
