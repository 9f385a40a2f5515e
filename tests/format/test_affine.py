"""The Affine geotransform: forms, pixel operations and coerce_affine."""

import itertools
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import rasterio

import zemakit
from zemakit.format.affine import Affine, AffineTransform, coerce_affine

GRID = Affine(30.0, 0.0, 500.0, 0.0, -30.0, 900.0)
GDAL = (500.0, 30.0, 0.0, 900.0, 0.0, -30.0)


def coefficients(t):
    return (t.a, t.b, t.c, t.d, t.e, t.f)


def test_gdal_order_only_through_gdal_calls():
    assert coefficients(Affine.from_gdal(GDAL)) == (30.0, 0.0, 500.0, 0.0, -30.0, 900.0)
    assert GRID.to_gdal() == GDAL
    assert coefficients(coerce_affine(GDAL)) == (500.0, 30.0, 0.0, 900.0, 0.0, -30.0)


@pytest.mark.parametrize("t", [GRID, Affine(0.5, -1e-300, 1e300, 0.0, -0.25, float("inf"))])
@pytest.mark.parametrize(
    "write, read",
    [
        ("to_object", Affine.from_object),
        ("to_list", Affine.from_iterable),
        ("to_gdal", Affine.from_gdal),
        ("to_rasterio", Affine.from_rasterio),
    ],
)
def test_every_form_round_trips(t, write, read):
    assert read(getattr(t, write)()) == t


def test_forms_have_their_layout():
    assert GRID.to_object() == {"a": 30.0, "b": 0.0, "c": 500.0, "d": 0.0, "e": -30.0, "f": 900.0}
    assert list(GRID.to_object()) == ["a", "b", "c", "d", "e", "f"]
    assert GRID.to_list() == [30.0, 0.0, 500.0, 0.0, -30.0, 900.0]
    assert isinstance(GRID.to_list(), list) and isinstance(GRID.to_gdal(), tuple)
    r = GRID.to_rasterio()
    assert isinstance(r, rasterio.Affine)
    assert tuple(r)[:6] == (30.0, 0.0, 500.0, 0.0, -30.0, 900.0)


def test_from_object_converts_and_names_the_missing_key():
    t = Affine.from_object({"a": "30", "b": 0, "c": 500, "d": 0, "e": -30, "f": 900, "crs": "x"})
    assert t == GRID and all(isinstance(v, float) for v in coefficients(t))
    with pytest.raises(KeyError, match="'d'"):
        Affine.from_object({"a": 1, "b": 0, "c": 0, "e": 1, "f": 0})
    with pytest.raises(ValueError):
        Affine.from_object({"a": "x", "b": 0, "c": 0, "d": 0, "e": 1, "f": 0})
    with pytest.raises(TypeError):
        Affine.from_object({"a": None, "b": 0, "c": 0, "d": 0, "e": 1, "f": 0})


def generator(n):
    return (float(i) for i in range(n))


@pytest.mark.parametrize("read", [Affine.from_iterable, Affine.from_gdal])
@pytest.mark.parametrize(
    "values, message",
    [
        (lambda: generator(5), "need more than 5 values to unpack"),
        (lambda: [1.0], "need more than 1 value to unpack"),
        (lambda: iter(()), "need more than 0 values to unpack"),
        (lambda: generator(7), r"too many values to unpack \(expected 6\)"),
        (itertools.count, r"too many values to unpack \(expected 6\)"),
    ],
    ids=["five", "one", "none", "seven", "endless"],
)
def test_wrong_counts(read, values, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        read(values())


def test_iterables_of_any_kind():
    assert Affine.from_iterable(generator(6)) == Affine(0, 1, 2, 3, 4, 5)
    assert Affine.from_iterable(np.arange(6, dtype=np.float32)) == Affine(0, 1, 2, 3, 4, 5)
    assert Affine.from_gdal(x for x in ["500", 30, 0, 900, 0, -30]) == GRID
    with pytest.raises(ValueError):
        Affine.from_iterable([1, 2, "three", 4, 5, 6])
    with pytest.raises(TypeError):
        Affine.from_iterable(5)


def test_pixel_operations():
    assert GRID.map_pixel_to_world(0, 0) == (500.0, 900.0)
    assert GRID.map_pixel_to_world(1, 0) == (530.0, 900.0)
    assert GRID.map_pixel_to_world(2, 3) == (560.0, 810.0)
    moved = GRID.translate_pixel(2, 3)
    assert coefficients(moved) == (30.0, 0.0, 560.0, 0.0, -30.0, 810.0)
    same = GRID.translate_pixel(0, 0)
    assert same == GRID and same is not GRID
    rotated = Affine(2.0, 0.5, 10.0, -0.25, -3.0, 20.0)
    assert rotated.translate_pixel(-1.5, 4.25).map_pixel_to_world(0, 0) == \
        rotated.map_pixel_to_world(-1.5, 4.25)
    with pytest.raises(TypeError, match="'col'"):
        GRID.map_pixel_to_world("1", 0)
    with pytest.raises(TypeError, match="'row_off'"):
        GRID.translate_pixel(0, None)


class Duck:
    a, b, c, d, e, f = 1.0, 2.0, 3.0, 4.0, 5.0, 6.0


class AlmostDuck:
    a, b, c, d, e = 1.0, 2.0, 3.0, 4.0, 5.0


@pytest.mark.parametrize(
    "obj, expected",
    [
        (GRID.to_object(), GRID),
        ([30, 0, 500, 0, -30, 900], GRID),
        (np.array(GRID.to_list()), GRID),
        (GRID.to_rasterio(), GRID),
        (Duck(), Affine(1, 2, 3, 4, 5, 6)),
    ],
    ids=["dict", "list", "ndarray", "rasterio", "attributes"],
)
def test_coerce_accepted_forms(obj, expected):
    assert coerce_affine(obj) == expected


def test_coerce_returns_the_same_object():
    assert coerce_affine(GRID) is GRID


@pytest.mark.parametrize(
    "obj, error, message",
    [
        (None, ValueError, "affine is None"),
        (3, TypeError, "cannot coerce int to Affine"),
        (list(range(9)), TypeError, "cannot coerce list to Affine"),
        (AlmostDuck(), TypeError, "cannot coerce AlmostDuck to Affine"),
        ((x for x in range(6)), TypeError, "cannot coerce generator to Affine"),
    ],
)
def test_coerce_refuses(obj, error, message):
    with pytest.raises(error) as info:
        coerce_affine(obj)
    assert str(info.value) == message


def test_immutable_hashable_value():
    with pytest.raises(AttributeError):
        GRID.a = 1.0
    twin = Affine(a=30.0, b=0, c=500, d=0.0, e=-30, f=900)
    assert twin == GRID and not twin != GRID and twin is not GRID
    assert hash(twin) == hash(GRID) == hash((30.0, 0.0, 500.0, 0.0, -30.0, 900.0))
    assert {GRID: "grid"}[twin] == "grid"
    assert GRID != GRID.to_list() and GRID != GRID.to_rasterio()
    assert repr(GRID) == "Affine(a=30.0, b=0.0, c=500.0, d=0.0, e=-30.0, f=900.0)"
    assert repr(Affine(1e-05, 0.1, 1e16, 0, 0, float("nan"))) == \
        "Affine(a=1e-05, b=0.1, c=1e+16, d=0.0, e=0.0, f=nan)"
    with pytest.raises(TypeError, match="'c'"):
        Affine(1, 2, "3", 4, 5, 6)


def test_affine_transform_alias_names_the_accepted_kinds():
    assert Affine in AffineTransform.__args__


def run_python(code):
    env = dict(os.environ, PYTHONPATH=str(Path(zemakit.__file__).parents[1]))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)


def test_rasterio_is_loaded_at_first_use_only():
    done = run_python(
        "import sys\n"
        "from zemakit.format.affine import Affine\n"
        "assert 'rasterio' not in sys.modules, 'loaded at import'\n"
        "Affine(1, 0, 0, 0, 1, 0).to_rasterio()\n"
        "assert 'rasterio' in sys.modules\n")
    assert done.returncode == 0, done.stderr


def test_to_rasterio_without_rasterio_is_an_import_error():
    done = run_python(
        "import sys\n"
        "sys.modules['rasterio'] = None\n"
        "from zemakit.format.affine import Affine\n"
        "t = Affine(1, 0, 0, 0, 1, 0)\n"
        "try:\n"
        "    t.to_rasterio()\n"
        "except ImportError:\n"
        "    sys.exit(0)\n"
        "sys.exit(3)\n")
    assert done.returncode == 0, done.stderr
