"""The collection file: the written text against Python's json as the oracle, hrefs relative
to the file's folder, the round trip, moved folders, the checks made on loading, member files
that are no regular files, and files too large to read or to list."""

import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import containers as ct

pytest.importorskip("zemakit._native")

import zemakit  # noqa: E402
from zemakit.dataset.collection import ZEMACollection  # noqa: E402
from zemakit.format.meta import BandInfo  # noqa: E402


def member(path, x0=100.0, **kw):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    kw.setdefault("crs", "EPSG:32633")
    ct.write_grid(path, grid=(1, 1, 1), chunk=(2, 4, 5),
                  transform=(10.0, 0.0, x0, 0.0, -10.0, 900.0), **kw)
    return path


@pytest.fixture
def tree(tmp_path):
    """A collection over members beside its file, in a subfolder and in a sibling folder."""
    top = tmp_path / "set"
    bands = [BandInfo(name="b0", description="Höhe über Grund", unit="m"), BandInfo(name="b1")]
    paths = [member(top / "beside.zema", 100.0, bands=bands),
             member(top / "tiles" / "sub.zema", 150.0, bands=bands),
             member(tmp_path / "sibling" / "away.zema", 200.0, bands=bands)]
    c = ZEMACollection(mode="native_cpu")
    c.add(paths)
    return c, top, paths


def test_save_writes_json_in_pythons_form_and_loads_back(tree):
    c, top, paths = tree
    with pytest.raises(ValueError, match="provide a path the first time a collection is saved"):
        c.save()
    target = c.save(top / "deeper" / ".." / "new" / "set.json")
    assert target == top / "new" / "set.json" and c._path == target
    text = target.read_text(encoding="utf-8")
    doc = json.loads(text)
    assert text == json.dumps(doc, indent=2, ensure_ascii=False)
    assert "Höhe über Grund" in text
    assert list(doc) == ["format", "version", "crs", "resolution", "bands", "timestamps",
                         "bounds", "members"]
    assert doc["resolution"] == [10.0, 10.0] and doc["bounds"] == [100.0, 860.0, 250.0, 900.0]
    assert list(doc["bands"][0]) == ["name", "scale_factor", "add_offset", "description", "unit"]
    hrefs = {m["id"]: m["href"] for m in doc["members"]}
    # The file lies in set/new: nothing is inside its folder, so every href is absolute.
    assert hrefs == {"beside": str(paths[0]), "sub": str(paths[1]), "away": str(paths[2])}
    assert not target.with_name("set.json.part").exists()

    # Saved at the top of the tree: inside it relative, outside absolute.
    target = c.save(str(top / "set.json"))
    doc = json.loads(target.read_text(encoding="utf-8"))
    hrefs = {m["id"]: m["href"] for m in doc["members"]}
    assert hrefs == {"beside": "beside.zema", "sub": os.path.join("tiles", "sub.zema"),
                     "away": str(paths[2])}
    assert [m["id"] for m in doc["members"]] == ["away", "beside", "sub"]
    loaded = ZEMACollection.load(target, mode="native_cpu", max_open=3)
    assert (loaded.mode, loaded.max_open) == ("native_cpu", 3)
    assert loaded._path == target
    assert loaded.members == c.members
    assert (loaded.crs, loaded.resolution, loaded._bands, loaded.timestamps, loaded.bounds) == \
        (c.crs, c.resolution, c._bands, c.timestamps, c.bounds)
    # Saving again without a path writes the same file.
    target.write_text("{}")
    assert loaded.save() == target and json.loads(target.read_text())["format"] == "zema_collection"


def test_a_failed_save_leaves_no_temporary_and_a_stale_one_is_removed(tree):
    c, top, paths = tree
    blocked = top / "blocked.json"
    (blocked / "inside").mkdir(parents=True)  # a folder: the rename over it fails
    before = sorted(p.name for p in top.iterdir())
    with pytest.raises(OSError):
        c.save(blocked)
    assert sorted(p.name for p in top.iterdir()) == before and c._path is None
    # What an older release's save left behind, or a killed one.
    for name in ["set.json.part", "set.json.Ab12Cd.part"]:
        (top / name).write_text("{")
    target = c.save(top / "set.json")
    assert sorted(p.name for p in top.iterdir()) == sorted(before + ["set.json"])
    assert len(ZEMACollection(target).members) == 3


SAVER = """
import sys
from zemakit.dataset.collection import ZEMACollection
c = ZEMACollection(sys.argv[1])
for _ in range(int(sys.argv[3])):
    c.save(sys.argv[2])
"""


def test_savers_of_one_collection_at_once_all_succeed_and_one_file_wins(tree, tmp_path):
    c, top, paths = tree
    # Two documents, each saved by two savers; all files lie in one folder, so one
    # collection's text is the same wherever it is saved there.
    sources = [c.save(tmp_path / "all1.json"), c.save(tmp_path / "all2.json")]
    c.remove("away")
    sources += [c.save(tmp_path / "two1.json"), c.save(tmp_path / "two2.json")]
    texts = {src.read_text(encoding="utf-8") for src in sources}
    assert len(texts) == 2
    target = tmp_path / "shared.json"
    env = dict(os.environ, PYTHONPATH=str(Path(zemakit.__file__).resolve().parents[1]))
    children = [subprocess.Popen([sys.executable, "-c", SAVER, str(src), str(target), "40"],
                                 env=env, stderr=subprocess.PIPE, text=True) for src in sources]
    for child in children:
        _, err = child.communicate(timeout=300)
        assert child.returncode == 0, err
    saved = ZEMACollection(target)
    assert len(saved.members) in (2, 3)
    assert target.read_text(encoding="utf-8") in texts
    assert sorted(p.name for p in tmp_path.iterdir() if "shared" in p.name) == ["shared.json"]


def test_a_moved_folder_still_loads(tree, tmp_path):
    c, top, paths = tree
    c.remove("away")
    c.save(top / "set.json")
    moved = tmp_path / "elsewhere"
    shutil.move(str(top), str(moved))
    loaded = ZEMACollection(moved / "set.json", mode="native_cpu")
    assert [m["href"] for m in loaded.members] == [str(moved / "beside.zema"),
                                                   str(moved / "tiles" / "sub.zema")]
    ds = loaded._open_dataset(loaded._members[1])
    assert ds.query(points=[[155.0, 895.0]], time=0).shape == (1, 2)
    loaded.close()


def write_doc(path, **changes):
    doc = {"format": "zema_collection", "version": "1.0", "crs": "EPSG:32633",
           "resolution": [10.0, 10.0], "bands": [{"name": "b0"}, {"label": "x"}],
           "timestamps": ["2021-01-01T00:00:00Z"], "bounds": [0, 0, 1, 1],
           "members": [{"id": "m", "href": "gone/m.zema", "bbox": [1, 2, 3, 4],
                        "shape": [1, 4, 5, 2], "extra": True}]}
    for key, value in changes.items():
        if value is KeyError:
            del doc[key]
        else:
            doc[key] = value
    path.write_text(json.dumps(doc), encoding="utf-8")
    return path


@pytest.mark.parametrize("changes, message", [
    ({"version": "1.7"}, None),
    ({"version": 1.0}, None),
    ({"version": "2.0"}, "unsupported ZEMA collection version: '2.0'"),
    ({"version": KeyError}, "unsupported ZEMA collection version: ''"),
    ({"format": "other"}, "not a ZEMA collection: "),
    ({"format": KeyError}, "not a ZEMA collection: "),
])
def test_format_and_version_checks(tmp_path, changes, message):
    path = write_doc(tmp_path / "c.json", **changes)
    if message is None:
        assert len(ZEMACollection(path).members) == 1
        return
    with pytest.raises(ValueError) as info:
        ZEMACollection(path)
    assert str(info.value) == message + (str(path) if message.endswith(": ") else "")


def test_loading_takes_the_file_as_it_is(tmp_path):
    path = write_doc(tmp_path / "c.json")
    c = ZEMACollection(str(path))
    m = c._members[0]
    # Missing containers load; absent sizes are 0; extra keys and the stored bounds are ignored.
    assert (m.id, m.href, m.bbox, m.shape, m.size_bytes, m.modified_ns) == \
        ("m", str(tmp_path / "gone" / "m.zema"), [1.0, 2.0, 3.0, 4.0], [1, 4, 5, 2], 0, 0)
    assert c.bounds == (1.0, 2.0, 3.0, 4.0)
    assert c.band_names == ["b0", "B2"]
    assert c.crs == "EPSG:32633" and c.timestamps == ["2021-01-01T00:00:00Z"]
    for resolution in (None, []):
        assert ZEMACollection(write_doc(path, resolution=resolution)).resolution is None
    empty = ZEMACollection(write_doc(path, members=KeyError, bands=KeyError, crs=KeyError))
    assert (empty.members, empty.band_names, empty.crs, empty.bounds) == ([], [], None, None)
    with pytest.raises(KeyError, match="href"):
        ZEMACollection(write_doc(path, members=[{"id": "m", "bbox": [0, 0, 1, 1], "shape": []}]))
    with pytest.raises(ValueError):
        ZEMACollection(write_doc(path, members=[{"id": "m", "href": "/a.zema",
                                                 "bbox": ["x", 0, 1, 1], "shape": []}]))
    with pytest.raises(FileNotFoundError):
        ZEMACollection(tmp_path / "none.json")


def test_relative_hrefs_resolve_links(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "a.zema").write_bytes(b"")
    (tmp_path / "tiles").mkdir()
    os.symlink(tmp_path / "real" / "a.zema", tmp_path / "tiles" / "link.zema")
    os.symlink(tmp_path / "real", tmp_path / "folder")
    members = [{"id": i, "href": h, "bbox": [0, 0, 1, 1], "shape": [1]}
               for i, h in (("l", "tiles/link.zema"), ("f", "folder/b.zema"),
                            ("u", "tiles/../real/./c.zema"))]
    c = ZEMACollection(write_doc(tmp_path / "c.json", members=members))
    assert {m.id: m.href for m in c._members} == {
        "l": str(tmp_path / "real" / "a.zema"), "f": str(tmp_path / "real" / "b.zema"),
        "u": str(tmp_path / "real" / "c.zema")}


def test_an_empty_collection_round_trips(tmp_path):
    target = ZEMACollection().save(tmp_path / "empty.json")
    doc = json.loads(target.read_text())
    assert doc == {"format": "zema_collection", "version": "1.0", "crs": None,
                   "resolution": None, "bands": [], "timestamps": [], "bounds": None,
                   "members": []}
    assert ZEMACollection(target).info().splitlines()[1:3] == ["  members:       0",
                                                               "  bounds:        None"]


@pytest.mark.parametrize("kind", ["fifo", "folder"])
def test_members_that_are_no_regular_files_are_refused_unread(tmp_path, kind):
    odd = tmp_path / "odd.zema"
    if kind == "fifo":
        os.mkfifo(odd)  # opening it for reading would wait for a writer for ever
    else:
        odd.mkdir()
    doc = {"format": "zema_collection", "version": "1.0", "members": [
        {"id": "odd", "href": str(odd), "bbox": [0, 0, 1, 1], "shape": [1, 1, 1, 1]}]}
    path = tmp_path / "c.json"
    path.write_text(json.dumps(doc))
    c = ZEMACollection(path, mode="native_cpu")
    with pytest.raises(FileNotFoundError, match="is not a regular file"):
        c._open_dataset(c._members[0])
    assert c._datasets == {}


def loaded_as_python_reads(text, folder):
    """What loading `text` must give, from Python's json and the loading rules."""
    doc = json.loads(text)
    members = []
    for m in doc.get("members", []):
        href = m["href"]
        if not os.path.isabs(href):
            href = os.path.realpath(os.path.join(folder, href))
        members.append({"id": str(m["id"]), "href": href,
                        "bbox": [float(v) for v in m["bbox"]],
                        "shape": [int(v) for v in m["shape"]],
                        "size_bytes": int(m.get("size_bytes", 0)),
                        "modified_ns": int(m.get("modified_ns", 0))})
    res = doc.get("resolution")
    return (doc.get("crs"), tuple(float(v) for v in res) if res else None,
            doc.get("bands", []), [str(t) for t in doc.get("timestamps", [])],
            sorted(members, key=lambda d: d["id"]))


WKT = 'PROJCS["WGS 84 / UTM zone 33N",GEOGCS["WGS 84"],UNIT["metre",1]]'
MEMBER = {"id": "m", "href": "tiles/m.zema", "bbox": [1.0, 2.0, 3.0, 4.0],
          "shape": [2, 4, 5, 2], "size_bytes": 10, "modified_ns": 1600000000000000000}


def collection_text(members, dumps=lambda d: json.dumps(d, indent=2, ensure_ascii=False),
                    **top):
    doc = {"format": "zema_collection", "version": "1.0", "crs": "EPSG:32633",
           "resolution": [10.0, 10.0], "bands": [{"name": "b0"}], "timestamps": [],
           "bounds": None, "members": members}
    doc.update(top)
    return dumps(doc)


@pytest.mark.parametrize("text", [
    # The writer's own form, with the numbers JSON can spell.
    collection_text([dict(MEMBER, id="b", bbox=[1, -0.0, 1E+2, 12.5e-1]),
                     dict(MEMBER, id="a", bbox=[-1e-400, 18446744073709551615, 0, 1e300],
                          shape=[], href="a b/ü.zema")]),
    # One line, other key orders, CRLF and tab spacing.
    collection_text([{"shape": [1], "bbox": [0, 0, 1, 1], "href": "x.zema", "id": "x"}],
                    dumps=lambda d: json.dumps(d, separators=(",", ":"))),
    collection_text([MEMBER], dumps=lambda d: json.dumps(d, indent="\t").replace("\n", "\r\n")),
    # Escaped texts, a WKT CRS, nested unknown keys and escaped bands.
    collection_text([dict(MEMBER, id="t\u00e9st\n", href="q\"uote/\\x.zema",
                          extra={"deep": [[{"k": "v,}]"}]], "n": None})],
                    dumps=lambda d: json.dumps(d, indent=2), crs=WKT,
                    bands=[{"name": "b\"0", "description": "a\tb"}],
                    timestamps=["2021-01-01T00:00:00Z", 5], other=[1, {"x": [2]}]),
    # Numbers where texts stand and texts where numbers stand: str(), float() and int().
    collection_text([dict(MEMBER, id=7, bbox=["1.5", True, 2, 3], shape=[2.9, "3"],
                          size_bytes=True, modified_ns=3.7)]),
    collection_text([dict(MEMBER, bbox=[float("nan"), float("inf"), -float("inf"), 0])]),
    # A repeated key keeps its last value, in a member and at the top.
    '{"format": "zema_collection", "version": "1.0", "members": [{"id": "a", "id": "b", '
    '"href": "x.zema", "bbox": [0, 0, 1, 1], "shape": [1], "shape": [2]}], "members": []}',
    '{"format": "zema_collection", "version": "1.9", "members": [{"id": "a", "id": "b", '
    '"href": "x.zema", "bbox": [0, 0, 1, 1], "shape": [1], "shape": [2]}]}',
    # Absolute hrefs, a falsy resolution, absent optional keys.
    collection_text([{"id": "z", "href": "/data/z.zema", "bbox": [0, 0, 1, 1], "shape": [1]}],
                    resolution=[]),
], ids=["numbers", "one line", "crlf and tabs", "escapes", "converted values", "non-finite",
        "repeated keys", "repeated keys 1.9", "absolute href"])
def test_loading_agrees_with_pythons_json(tmp_path, text):
    path = tmp_path / "c.json"
    path.write_text(text, encoding="utf-8")
    c = ZEMACollection(path)
    crs, resolution, bands, timestamps, members = loaded_as_python_reads(text, tmp_path)
    got = (c._crs, c._resolution, c._bands, c._timestamps, c.members)
    assert repr(got) == repr((crs, resolution, bands, timestamps, members))


@pytest.mark.parametrize("text", [
    collection_text([MEMBER], dumps=json.dumps).replace("5, 2]", "5, 2, ]"),
    collection_text([MEMBER]) + " x",
    collection_text([dict(MEMBER, extra=[[[[]]]])]).replace("[]", "[1 2]"),
    collection_text([MEMBER]).replace('"tiles/m.zema"', '"tiles/m.zema'),
    collection_text([MEMBER]).replace('"id"', '"id\t"'),
    "\ufeff" + collection_text([MEMBER]),
], ids=["trailing comma", "extra data", "missing comma", "unterminated", "control character",
        "byte order mark"])
def test_bad_json_is_refused_as_pythons_json_refuses_it(tmp_path, text):
    path = tmp_path / "c.json"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(ValueError) as ours:
        ZEMACollection(path)
    with pytest.raises(ValueError) as python:
        json.loads(text)
    assert str(ours.value) == str(python.value)


@pytest.mark.parametrize("member, error, message", [
    (dict(MEMBER, extra=123456789012345678901234567890), ValueError,
     "integer 123456789012345678901234567890 is too large to store"),
    (dict(MEMBER, shape=[18446744073709551615]), ValueError, "out of the 64-bit range"),
    (dict(MEMBER, bbox=[1, 2, 3]), ValueError, "has a bbox of 3 numbers"),
    (dict(MEMBER, href=5), TypeError, "href in"),
    (dict(MEMBER, href="m.zema\u0000evil"), ValueError,
     "has an href with an embedded null byte: 'm.zema\\x00evil'"),
    (dict(MEMBER, bbox=[None, 2, 3, 4]), TypeError, "float() argument"),
    ({k: v for k, v in MEMBER.items() if k != "shape"}, KeyError, "shape"),
])
def test_bad_members_are_refused(tmp_path, member, error, message):
    path = tmp_path / "c.json"
    path.write_text(collection_text([MEMBER, member]), encoding="utf-8")
    with pytest.raises(error, match=re.escape(message)):
        ZEMACollection(path)
    path.write_bytes(collection_text([MEMBER]).replace("tiles", "ti\udcffles").encode(
        "utf-8", "surrogateescape"))
    with pytest.raises(ValueError, match="'utf-8' codec can't decode byte 0xff"):
        ZEMACollection(path)


def test_a_collection_file_past_the_cap_is_refused_unread(tmp_path):
    path = tmp_path / "c.json"
    with open(path, "wb") as f:
        f.truncate(8 << 30)  # sparse: 8 GiB that take no disk
    with pytest.raises(ValueError) as info:
        ZEMACollection(path)
    assert str(info.value) == (
        f"{path} holds 8589934592 bytes, more than the 67108864 bytes a collection file may "
        "hold; it is not a collection file, or was not written by save")


@pytest.fixture(scope="module")
def million(tmp_path_factory):
    """A collection file of 10^6 members, in about 60 MB."""
    path = tmp_path_factory.mktemp("million") / "c.json"
    members = ",".join('{"id":"%d","href":"/%d","bbox":[0,0,1,1],"shape":[1]}' % (i, i)
                       for i in range(10**6))
    path.write_text('{"format": "zema_collection", "version": "1.0", "members": [%s]}' % members)
    return path


# Loaded, then asked for its members with this much address space left (MiB): too little
# for 10^6 dicts, so the list fails part way, at a different point each time.
@pytest.mark.parametrize("room", [30, 60, 120, 240])
def test_members_beyond_the_memory_left_fail_with_a_memory_error(million, room):
    code = textwrap.dedent(f"""
        import resource, sys
        from zemakit.dataset.collection import ZEMACollection
        c = ZEMACollection(sys.argv[1], mode="native_cpu")
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * resource.getpagesize()
        limit = mapped + {room} * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            print(len(c.members))
        except MemoryError:
            print("MemoryError")
    """)
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizers reserve more address space than any limit leaves")
    run = subprocess.run([sys.executable, "-c", code, str(million)], capture_output=True,
                         text=True, timeout=300)
    # An allocation failure that escaped the unwinding would end the process ("terminate
    # called after throwing ..."): the answer must come back either way.
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() in ("MemoryError", "1000000"), run.stdout
