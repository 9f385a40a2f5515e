"""The zstd pair and the date helpers."""

import datetime as dt
import os
import re

import numpy as np
import pandas as pd
import pytest
import zstandard

from zemakit.encoder.compression import fast_compress
from zemakit.utils.compression import fast_decompress
from zemakit.utils.date_utils import extract_date_from_filename, normalize_time

PAYLOADS = [b"", b"x", bytes(3 << 20), os.urandom(200_000), b"abc" * 50_000]


@pytest.mark.parametrize("data", PAYLOADS, ids=["empty", "one", "zeros", "random", "text"])
def test_frame_records_its_size_and_interoperates_with_zstandard(data):
    frame = fast_compress(data)
    assert zstandard.get_frame_parameters(frame).content_size == len(data)
    assert zstandard.ZstdDecompressor().decompress(frame) == data
    assert fast_decompress(frame) == data
    theirs = zstandard.ZstdCompressor(level=9, write_checksum=True).compress(data)
    assert fast_decompress(theirs) == data
    assert fast_decompress(memoryview(theirs)) == data


def test_frames_that_cannot_be_trusted_are_refused():
    data = os.urandom(5000)
    unsized = zstandard.ZstdCompressor(write_content_size=False).compressobj()
    unsized = unsized.compress(data) + unsized.flush()
    with pytest.raises(ValueError, match="does not record its content size"):
        fast_decompress(unsized)
    frame = fast_compress(data)
    with pytest.raises(ValueError, match="after its Zstandard frame"):
        fast_decompress(frame + frame)
    with pytest.raises(ValueError):
        fast_decompress(frame[:-10])
    with pytest.raises(ValueError):
        fast_decompress(b"not a frame")
    # A header that claims more than its blocks hold is refused before allocating.
    lying = bytearray(frame)
    assert lying[4] >> 6 == 1  # two-byte content size field follows the descriptor
    lying[5:7] = b"\xff\xff"
    with pytest.raises(ValueError, match="blocks hold at most 5000"):
        fast_decompress(bytes(lying))
    with pytest.raises(TypeError):
        fast_compress("text")


START = dt.datetime(2020, 1, 1)
END = dt.datetime(2020, 1, 3)
UTC2 = dt.timezone(dt.timedelta(hours=2))


@pytest.mark.parametrize(
    "when, want",
    [
        (START, 0.0),
        (dt.datetime(2020, 1, 2), 0.5),
        (END, 1.0),
        (dt.datetime(2020, 1, 4), 1.5),
        (dt.datetime(2020, 1, 2, 2, tzinfo=UTC2), 0.5),
        (np.datetime64("2020-01-02T00:00:00.000000000"), 0.5),
        (pd.Timestamp("2020-01-02", tz="UTC"), 0.5),
        ("2020-01-02T00:00:00Z", 0.5),
        ("2020-01-01 12:00", 0.25),
    ],
)
def test_normalize_time_is_linear_across_date_kinds(when, want):
    assert normalize_time(when, START, END) == pytest.approx(want, abs=1e-12)
    assert normalize_time(when, "2020-01-01", pd.Timestamp(END)) == pytest.approx(want, abs=1e-12)


EPOCH = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)


def seconds_since_epoch(text):
    """The instant of ISO text by Python's own reader; naive text is UTC."""
    when = dt.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return (when if when.tzinfo else when.replace(tzinfo=dt.timezone.utc)) - EPOCH


@pytest.mark.parametrize("text", [
    "2021-03-04", "2021-03-04T00", "2021-03-04 05", "2021-03-04_05:06", "2021-03-04é05",
    "2021-03-04T05:06:07", "2021-03-04T05:06:07.123", "2021-03-04T05:06:07.123456",
    "2021-03-04T05Z", "2021-03-04T05+01:00", "2021-03-04T05:06:07-05:30",
    "2021-03-04T05:06:07+01:00:30", "2021-03-04T05:06:07+01:00:30.250000",
])
def test_iso_texts_read_as_pythons_fromisoformat_reads_them(text):
    # One second after the epoch is 1.0 on a one-second span: the result is the instant itself.
    span = dt.timedelta(seconds=1)
    assert normalize_time(text, EPOCH, EPOCH + span) == seconds_since_epoch(text) / span


@pytest.mark.parametrize("text", [
    "2021-03-04T0", "2021-03-04T24", "2021-03-04T05:6", "2021-03-04T05:60", "2021-03-04T05:06:60",
    "2021-03-04T", "2021-03-0405", "2021-03-04T05:06:07+1",
    "2021-03-04T05:06:07+24:00", "2021-02-29",
])
def test_iso_texts_outside_the_forms_are_refused_naming_the_text(text):
    with pytest.raises(ValueError):
        dt.datetime.fromisoformat(text)
    with pytest.raises(ValueError, match=re.escape(repr(text))):
        normalize_time(text, START, END)


def test_normalize_time_of_a_zero_length_span_is_zero():
    assert normalize_time(START, START, START) == 0.0
    assert normalize_time(END, START, START) == 0.0


@pytest.mark.parametrize(
    "bad, error",
    [(12, TypeError), (None, TypeError), ("yesterday", ValueError), (np.datetime64("NaT"), ValueError),
     (pd.NaT, ValueError)],
)
def test_normalize_time_refuses_what_is_no_date_time(bad, error):
    with pytest.raises(error):
        normalize_time(bad, START, END)


def test_normalize_time_names_the_first_refused_argument():
    with pytest.raises(TypeError, match="'dt'"):
        normalize_time(dt.date(2020, 1, 2), dt.date(2020, 1, 1), dt.date(2020, 1, 3))
    with pytest.raises(TypeError, match="'start'"):
        normalize_time(START, 1, None)


@pytest.mark.parametrize(
    "name, want",
    [
        ("S2_20200115_B04.tif", dt.datetime(2020, 1, 15)),
        ("lai_2021-03-07.tif", dt.datetime(2021, 3, 7)),
        ("lai_2021_03_07.tif", dt.datetime(2021, 3, 7)),
        ("MOD13Q1.A2020123.h10v05.tif", dt.datetime(2020, 5, 2)),
        ("HLS.S30.T10SEG.2020366T183921.v2.0.B04.tif", dt.datetime(2020, 12, 31)),
        ("tile_7_20190704.tif", dt.datetime(2019, 7, 4)),
        ("frame_20201345.tif", None),
        ("id123456789.tif", None),
        ("no_date.tif", None),
        ("pr_20180913T1900.tif", dt.datetime(2018, 9, 13, 19)),
        ("pr_20180913T190530.tif", dt.datetime(2018, 9, 13, 19, 5, 30)),
        ("pr_2018-09-13T19:05.tif", dt.datetime(2018, 9, 13, 19, 5)),
        ("pr_2018-09-13T19:05:30.tif", dt.datetime(2018, 9, 13, 19, 5, 30)),
        ("pr_20180913T2500.tif", dt.datetime(2018, 9, 13)),
    ],
)
def test_extract_date_from_filename(name, want):
    assert extract_date_from_filename(name) == want
