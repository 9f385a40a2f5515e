"""Shared test set-up: UTC time and the staged package first on sys.path."""

import os
import sys
import time
from pathlib import Path

os.environ["TZ"] = "UTC"
if hasattr(time, "tzset"):
    time.tzset()

_ROOT = Path(__file__).resolve().parents[1]
_STAGED = _ROOT / "build" / "python"
# An explicit PYTHONPATH (another build folder) wins over the default build.
if not os.environ.get("PYTHONPATH") and _STAGED.is_dir() and str(_STAGED) not in sys.path:
    sys.path.insert(0, str(_STAGED))
