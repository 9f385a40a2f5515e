"""Runs every benchmark in bench/ (what `make bench` calls)."""

import subprocess
import sys
from pathlib import Path

BENCHES = [
    "field_engine.py",
    "reader.py",
    "sources.py",
    "masks.py",
    "fit.py",
    "prepare.py",
    "residuals.py",
    "compression.py",
    "dataset_cache.py",
    "dataset_reads.py",
    "dataset_query.py",
    "planner.py",
    "mosaic.py",
    "viewer.py",
    "viewer_render.py",
    "overview.py",
    "analysis.py",
    "cube_host.py",
    "tiled.py",
    "collection_members.py",
    "collection_query.py",
    "viewer_exports.py",
]
]


def main():
    here = Path(__file__).resolve().parent
    status = 0
    for name in BENCHES:
        print(f"### {name}", flush=True)
        status |= subprocess.call([sys.executable, str(here / name), *sys.argv[1:]])
    return status


if __name__ == "__main__":
    sys.exit(main())
