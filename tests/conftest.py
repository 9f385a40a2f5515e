"""Shared test set-up: UTC time and the staged package first on sys.path."""

import os
import sys
import time
from pathlib import Path

os.environ["TZ"] = "UTC"
if hasattr(time, "tzset"):
    time.tzset()

_ROOT = Path(__file__).resolve().parents[1]
_STAGED = Path(os.environ.get("ZEMAKIT_BUILD_PYTHON", _ROOT / "build" / "python"))
if _STAGED.is_dir() and str(_STAGED) not in sys.path:
    sys.path.insert(0, str(_STAGED))
