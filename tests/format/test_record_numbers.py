"""Numbers stored as text in metadata records read the way Python's int() and float() read them."""

import math

import pytest

from zemakit.format.meta import BandInfo, SensorInfo


def python_outcome(convert, text):
    """What Python's own conversion gives: ("value", v) or ("error", message)."""
    try:
        return "value", convert(text)
    except ValueError as e:
        return "error", str(e)


INT_TEXTS = ["1_000", " 12 ", "+5", "-0", "\u0661\u0662", "_1", "1__0", "1_", "1e3", "0x10",
             "1.5", "", "nan"]
FLOAT_TEXTS = ["nan(1)", "nan", "-inf", "Infinity", "1e999", "1e-999", "4.9e-324", "1_0.5",
               "1.", ".5", " 0.1 ", "\u0661.\u0665", "_1", "1__0", "0x10", "", "inf inity"]


@pytest.mark.parametrize("text", INT_TEXTS)
def test_sensor_id_text_reads_as_python_int(text):
    kind, expected = python_outcome(int, text)
    d = {"id": text, "name": "S2", "bands": []}
    if kind == "value":
        assert SensorInfo.from_dict(d).id == expected
    else:
        with pytest.raises(ValueError) as e:
            SensorInfo.from_dict(d)
        assert str(e.value) == expected


@pytest.mark.parametrize("text", FLOAT_TEXTS)
def test_band_scale_factor_text_reads_as_python_float(text):
    kind, expected = python_outcome(float, text)
    d = {"name": "red", "scale_factor": text}
    if kind == "value":
        got = BandInfo.from_dict(d).scale_factor
        assert (math.isnan(got) and math.isnan(expected)) or got == expected
    else:
        with pytest.raises(ValueError) as e:
            BandInfo.from_dict(d)
        assert str(e.value) == expected


def test_the_two_readers_that_disagreed_now_agree_with_python():
    # The weights codec and Python read "1_000" as 1000; the sensor record refused it.
    assert SensorInfo.from_dict({"id": "1_000", "name": "S2", "bands": ["B04"]}).id == 1000
    # Python's float() refuses "nan(1)"; the band record took it as NaN.
    with pytest.raises(ValueError, match=r"could not convert string to float: 'nan\(1\)'"):
        BandInfo.from_dict({"name": "red", "scale_factor": "nan(1)"})


def test_integers_beyond_64_bits_keep_the_record_message():
    with pytest.raises(ValueError, match="integer 99999999999999999999 is out of the 64-bit range"):
        SensorInfo.from_dict({"id": " 99999999999999999999 ", "name": "S2", "bands": []})
