"""Collection membership benchmark: `add` of a folder of member containers, and `save` and
`load` of a large collection file.

`add` of a folder of 1,000 small containers (copies of one 2 x 8 x 8 container, 2 bands) is
timed beside 1,000 bare `Container.open` calls plus an `os.stat` on the same files; the goal is
within 20 % of the bare opens. `save` and `load` of a 10,000-member collection (member records
only; no container is opened) are timed beside `json.dump` and `json.load` of the same
document; the goal is no slower than json. Every figure is the best of R runs.

    PYTHONPATH=build/python /usr/bin/python3 bench/collection_members.py [--quick] [--repeats R]
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
p.add_argument("--quick", action="store_true", help="100 members and 1,000 records")
p.add_argument("--repeats", type=int, default=3, help="best of R runs")
ARGS = p.parse_args()

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "dataset"))

import containers  # noqa: E402
from zemakit.dataset.collection import ZEMACollection  # noqa: E402
from zemakit.format.container import Container  # noqa: E402

N_MEMBERS = 100 if ARGS.quick else 1000
N_RECORDS = 1000 if ARGS.quick else 10000


def best(f):
    times = []
    for _ in range(ARGS.repeats):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def bare_opens(paths):
    for path in paths:
        with Container.open(path) as box:
            box.meta
        os.stat(path)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp) / "members"
        folder.mkdir()
        first = folder / "m_0000.zema"
        containers.write_grid(first, grid=(1, 1, 1), chunk=(2, 8, 8), n_bands=2,
                              crs="EPSG:32633")
        for i in range(1, N_MEMBERS):
            shutil.copyfile(first, folder / f"m_{i:04d}.zema")
        paths = sorted(str(p) for p in folder.glob("*.zema"))

        t_add = best(lambda: ZEMACollection().add(folder))
        t_bare = best(lambda: bare_opens(paths))
        print(f"add of {N_MEMBERS} members: {t_add * 1e3:.1f} ms; bare opens and stats: "
              f"{t_bare * 1e3:.1f} ms; ratio {t_add / t_bare:.2f} (goal <= 1.20)")

        c = ZEMACollection()
        c.add(folder)
        c.save(Path(tmp) / "small.json")
        doc = json.loads((Path(tmp) / "small.json").read_text())
        template = doc["members"][0]
        doc["members"] = [dict(template, id=f"m_{i:05d}", href=f"tiles/m_{i:05d}.zema",
                               bbox=[i * 80.0, 0.0, i * 80.0 + 80.0, 80.0])
                          for i in range(N_RECORDS)]
        big = Path(tmp) / "big.json"
        big.write_text(json.dumps(doc, indent=2, ensure_ascii=False), encoding="utf-8")

        t_load = best(lambda: ZEMACollection(big))
        t_json_load = best(lambda: json.loads(big.read_text(encoding="utf-8")))
        loaded = ZEMACollection(big)
        out = Path(tmp) / "out.json"
        t_save = best(lambda: loaded.save(out))
        data = json.loads(out.read_text(encoding="utf-8"))

        def dump():
            with open(Path(tmp) / "json.json", "w", encoding="utf-8") as f:
                json.dump(data, f, indent=2, ensure_ascii=False)

        t_json_dump = best(dump)
        print(f"load of {N_RECORDS} records: {t_load * 1e3:.1f} ms; json.load: "
              f"{t_json_load * 1e3:.1f} ms; ratio {t_load / t_json_load:.2f} (goal <= 1.0)")
        print(f"save of {N_RECORDS} records: {t_save * 1e3:.1f} ms; json.dump: "
              f"{t_json_dump * 1e3:.1f} ms; ratio {t_save / t_json_dump:.2f} (goal <= 1.0)")


if __name__ == "__main__":
    main()
