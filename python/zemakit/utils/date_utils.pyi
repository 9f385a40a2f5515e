"""Normalised times and the dates that file names hold."""

import datetime
from typing import Optional, Union

import numpy as np

DateTimeLike = Union[datetime.datetime, np.datetime64, str]
"""A datetime.datetime (naive ones are UTC) or pandas.Timestamp, a numpy.datetime64, or
ISO-8601 text ("YYYY-MM-DD[THH:MM[:SS[.ffffff]]][Z|+HH:MM]")."""

def normalize_time(dt: DateTimeLike, start: DateTimeLike, end: DateTimeLike) -> float:
    """Elapsed seconds from `start` to `dt` over those from `start` to `end`.

    0.0 at the start, 1.0 at the end, linear and unclamped outside; 0.0 when `start`
    equals `end`.

    Raises
    ------
    TypeError
        An argument is none of the accepted kinds.
    ValueError
        Text that is no ISO-8601 date-time, or NaT.
    """

def parse_naive_iso(s: str) -> datetime.datetime:
    """The wall-clock time that a stored timestamp writes, as a naive datetime: its zone
    ("Z", "+HH:MM", "-HH:MM") is dropped, not applied.

    The first blank stands for "T" when the text has none. What remains of the zone's cut
    must be "YYYY-MM-DD", optionally followed by any one character and "HH", "HH:MM",
    "HH:MM:SS", "HH:MM:SS.fff" or "HH:MM:SS.ffffff".

    Raises
    ------
    TypeError
        `s` is not a str.
    ValueError
        Text of any other form, or no real date-time.
    """

def extract_date_from_filename(filename: str) -> Optional[datetime.datetime]:
    """The date-time (naive) that a file name holds, or None.

    Patterns, tried at each run of digits from the left, the first valid date winning:

    - ``YYYY-MM-DD`` and ``YYYY_MM_DD`` (the same separator twice), e.g. "lai_2021-03-07.tif";
    - ``YYYYMMDD``, a run of exactly 8 digits, e.g. "S2_20200115_B04.tif";
    - ``YYYYDOY``, a run of exactly 7 digits (year and day of year 001-366), e.g.
      "MOD13.A2020123.h10v05.tif" or "HLS.S30.T10SEG.2020123T183921.v2.0.B04.tif" (dated by
      the day).

    A calendar date may be followed at once by a time of day, ``T`` and ``HHMM``, ``HHMMSS``,
    ``HH:MM`` or ``HH:MM:SS``, e.g. "pr_20180913T1900.tif" or "pr_2018-09-13T19:00.tif";
    otherwise the name is dated at midnight. Digit runs are bounded by non-digits or the ends
    of the name; years run from 1900 to 2199.
    """
