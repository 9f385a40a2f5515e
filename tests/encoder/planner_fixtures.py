"""Probe records for the planner's tests, built the way a caller builds them."""

import datetime
from pathlib import Path

from zemakit.encoder.inputscan import ProbeResult


def record(H, W, T=1, n_bands=1, *, dtype="uint16", folder="/data/scene", start=None,
           step_days=1, **fields):
    start = start or datetime.datetime(2020, 1, 1)
    files = [Path(folder) / f"f{i:04d}.tif" for i in range(T)]
    dates = [start + datetime.timedelta(days=step_days * i) for i in range(T)]
    return ProbeResult(Path(folder), files, H, W, T, n_bands, dtype, dates, False, **fields)
