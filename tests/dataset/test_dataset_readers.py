"""How a dataset hands out chunk readers: its own bounded cache and the live view of it, a
shared reader pool, and the payload prefetch iterator with its worker and counters."""

import numpy as np
import pytest

import containers as ct

pytest.importorskip("zemakit._native")

from zemakit.dataset import ChunkReaderPool  # noqa: E402
from zemakit.dataset.dataset import ZEMADataset  # noqa: E402
from zemakit.exceptions import ZEMAError  # noqa: E402
from zemakit.format.manifest import ChunkEntry  # noqa: E402

# Waiting for the payload worker to be gone hangs when it is never joined.
pytestmark = pytest.mark.timeout(120)

KEYS = [(0, 0, 0), (0, 0, 1), (0, 1, 0), (0, 1, 1)]


def open_quad(quad, **kw):
    return ZEMADataset(str(quad.path), "native_cpu", **kw)


def is_reset(reader):
    return reader.dataset_meta is None


def decodes(grid, key, reader):
    np.testing.assert_allclose(reader.reconstruct_single_frame(0),
                               ct.expected_frame(grid, key, 0), rtol=1e-4, atol=1e-4)
    return True


# ---- the own cache ----

def test_a_bound_of_one_reloads_alternating_chunks(quad):
    with open_quad(quad, max_cached_readers=1) as ds:
        a, b = ds.manifest.chunks[:2]
        first = ds._chunk_reader(a)
        second = ds._chunk_reader(b)
        assert is_reset(first) and not is_reset(second)
        again = ds._chunk_reader(a)
        assert again is not first and is_reset(second)
        assert list(ds._chunk_readers) == [(0, 0, 0)]
        assert decodes(quad, (0, 0, 0), again)


def test_unbounded_cache_keeps_recency_order_and_hits_ignore_the_payload(quad):
    with open_quad(quad) as ds:
        readers = [ds._chunk_reader(e) for e in ds.manifest.chunks]
        assert ds._chunk_reader(ds.manifest.chunks[0], blob=b"not a chunk") is readers[0]
        assert list(ds._chunk_readers) == KEYS[1:] + KEYS[:1]
        assert not any(is_reset(r) for r in readers)
        info = ds.chunk_reader_cache_info()
        assert list(info) == ["entries", "max_entries", "estimated_resident_bytes"]
        assert info["entries"] == 4 and info["max_entries"] is None
        assert info["estimated_resident_bytes"] == sum(r.estimated_resident_bytes for r in readers)
        assert info["estimated_resident_bytes"] > 0


def test_set_max_cached_readers_trims_the_oldest(quad):
    with open_quad(quad, max_cached_readers=10) as ds:
        readers = [ds._chunk_reader(e) for e in ds.manifest.chunks]
        assert ds.set_max_cached_readers(2) == 2
        assert list(ds._chunk_readers) == KEYS[2:]
        assert [is_reset(r) for r in readers] == [True, True, False, False]
        assert ds.set_max_cached_readers(5) == 0
        assert ds.set_max_cached_readers(1.9) == 1 and ds.max_cached_readers == 1
        for bad in (0, -1, 0.5):
            with pytest.raises(ValueError, match="^max_cached_readers must be positive$"):
                ds.set_max_cached_readers(bad)
        assert ds.max_cached_readers == 1 and list(ds._chunk_readers) == KEYS[3:]
        with pytest.raises(TypeError):
            ds.set_max_cached_readers("3")
        assert ds.chunk_reader_cache_info()["max_entries"] == 1


def test_a_held_reader_is_reset_only_when_released(quad):
    with open_quad(quad, max_cached_readers=1) as ds:
        a, b = ds.manifest.chunks[:2]
        with ds._acquire_chunk_reader(a) as held:
            other = ds._chunk_reader(b)  # evicts a's entry while it is held
            assert list(ds._chunk_readers) == [(0, 0, 1)]
            assert not is_reset(held) and decodes(quad, (0, 0, 0), held)
            assert ds.chunk_reader_cache_info()["entries"] == 1
        assert is_reset(held) and not is_reset(other)


def test_a_failed_load_after_eviction_leaves_the_cache_smaller(damaged):
    with ZEMADataset(str(damaged.path), "native_cpu", max_cached_readers=2) as ds:
        good0, bad, good2 = ds.manifest.chunks
        r0, r2 = ds._chunk_reader(good0), ds._chunk_reader(good2)
        with pytest.raises(ValueError):
            ds._chunk_reader(bad)
        assert list(ds._chunk_readers) == [(0, 0, 2)] and is_reset(r0) and not is_reset(r2)

        absent = ChunkEntry(id=[0, 0, 9], bounds={}, file="chunks/absent.zemac")
        with pytest.raises(KeyError) as caught:
            ds._chunk_reader(absent)
        assert caught.value.args[0] == f"chunk 'chunks/absent.zemac' not present in {ds._path}"
        assert (0, 0, 9) not in ds._chunk_readers


def test_load_chunk_reader_builds_outside_the_cache(quad):
    with open_quad(quad) as ds:
        entry = ds.manifest.chunks[3]
        blob = ds.container.read_chunk(entry.file)
        for payload in (None, blob):
            reader = ds._load_chunk_reader(entry, payload)
            assert decodes(quad, (0, 1, 1), reader)
        assert len(ds._chunk_readers) == 0
        with pytest.raises(ValueError):
            ds._load_chunk_reader(entry, b"not a chunk")


def test_a_prepared_payload_builds_a_reader(quad):
    from zemakit.reader.preparation import PreparedChunk, prepare_chunk

    with open_quad(quad) as ds:
        entry = ds.manifest.chunks[1]
        prepared = prepare_chunk(ds.container.read_chunk(entry.file), 1 << 30)
        assert isinstance(prepared, PreparedChunk)
        assert decodes(quad, (0, 0, 1), ds._load_chunk_reader(entry, prepared))
        assert decodes(quad, (0, 0, 1), ds._chunk_reader(entry, blob=prepared))
        assert list(ds._chunk_readers) == [(0, 0, 1)]


def test_the_reader_cache_is_a_live_mapping_view(quad):
    with open_quad(quad) as ds:
        view = ds._chunk_readers
        assert len(view) == 0 and list(view) == [] and (0, 0, 0) not in view
        readers = {tuple(e.id): ds._chunk_reader(e) for e in ds.manifest.chunks[:3]}
        assert len(view) == 3 and list(view) == KEYS[:3]  # the same object, now filled
        assert [k for k, _ in view.items()] == KEYS[:3]
        assert all(r is readers[k] for k, r in view.items())
        assert (0, 0, 1) in view and [0, 0, 1] not in view

        popped = view.pop((0, 0, 1))
        assert popped is readers[(0, 0, 1)] and not is_reset(popped)  # the caller resets it
        assert view.pop((0, 0, 1), None) is None
        del view[(0, 0, 0)]
        assert list(view) == [(0, 1, 0)] and ds.chunk_reader_cache_info()["entries"] == 1
        with pytest.raises(KeyError):
            del view[(0, 0, 0)]
        with pytest.raises(KeyError):
            view.pop((7, 7, 7))
        assert ds._chunk_reader(ds.manifest.chunks[0]) is not readers[(0, 0, 0)]


def test_cache_info_reports_the_decoder_pool(quad):
    class Slots:
        def cache_info(self):
            return {"slots": 0, "max_slots": 4}

    with ZEMADataset(str(quad.path), decoder_pool=Slots()) as ds:
        assert ds.chunk_reader_cache_info() == {
            "entries": 0, "max_entries": None, "estimated_resident_bytes": 0,
            "decoder_pool": {"slots": 0, "max_slots": 4}}


# ---- a shared reader pool ----

def test_a_shared_pool_serves_datasets_of_the_same_file(quad):
    pool = ChunkReaderPool(1 << 30)
    first = open_quad(quad, reader_pool=pool)
    entry = first.manifest.chunks[0]
    with first._acquire_chunk_reader(entry) as reader:
        assert decodes(quad, (0, 0, 0), reader)
    assert len(first._chunk_readers) == 0 and first.chunk_reader_cache_info()["entries"] == 0
    key = first._shared_reader_key(entry)
    assert pool.contains(key)
    first.close()
    assert pool.contains(key) and not is_reset(reader)

    with open_quad(quad, reader_pool=pool, prefetch_bytes=1 << 30) as second:
        with second._acquire_chunk_reader(second.manifest.chunks[0]) as again:
            assert again is reader
        with second.iter_chunk_readers(second.manifest.chunks[:2]) as pairs:
            got = []
            for e, r in pairs:
                assert pool.info()["held"] == 1  # until the next pair is asked for
                got.append((tuple(e.id), r))
        assert pool.info()["held"] == 0
        assert got[0] == ((0, 0, 0), reader) and len(second._chunk_readers) == 0
        assert pool.contains(second._shared_reader_key(second.manifest.chunks[1]))
        # The pooled reader is not read ahead; the other one is.
        assert second.prefetch_stats["reads"] == 1
    with ZEMADataset(str(quad.path), "native_wgpu", reader_pool=pool) as other_mode:
        assert not pool.contains(other_mode._shared_reader_key(entry))


# ---- the payload prefetch iterator ----

def sizes_of(ds, entries):
    return [ds.container.chunk_size(e.file) for e in entries]


def walk(ds, entries, check=None):
    ct.wait_until_no_payload_threads()  # so that any worker seen below is this walk's
    seen, workers = [], []
    with ds.iter_chunk_readers(entries) as pairs:
        for entry, reader in pairs:
            workers.append(len(ct.payload_threads()))
            seen.append((tuple(entry.id), reader))
            if check:
                check(entry, reader)
    assert ct.wait_until_no_payload_threads()  # the worker is joined on leaving
    return seen, workers


@pytest.mark.parametrize("prepare_bytes", [0, 1 << 30, 1], ids=["payload", "prepared", "fallback"])
def test_prefetched_walk_counts_and_decodes(quad, prepare_bytes):
    with open_quad(quad, prefetch_bytes=1 << 30, prefetch_depth=2,
                   prepare_bytes=prepare_bytes) as ds:
        entries = ds.manifest.chunks
        sizes = sizes_of(ds, entries)
        stats = ds.prefetch_stats  # a live dictionary
        seen, workers = walk(ds, entries,
                             lambda e, r: decodes(quad, tuple(e.id), r))
        assert [k for k, _ in seen] == KEYS and workers == [1] * 4
        assert stats is ds.prefetch_stats
        assert (stats["reads"], stats["bytes"]) == (4, sum(sizes))
        assert stats["waits_seconds"] > 0.0
        if prepare_bytes:  # one payload ahead only
            assert stats["peak_pending_bytes"] == max(sizes)
        else:
            assert stats["peak_pending_bytes"] == max(a + b for a, b in zip(sizes, sizes[1:]))
        prepared = prepare_bytes == 1 << 30
        assert stats["prepared"] == (4 if prepared else 0)
        assert stats["prepare_fallbacks"] == (4 if prepare_bytes == 1 else 0)
        assert (stats["peak_prepared_bytes"] > 0) == prepared
        assert len(ds._chunk_readers) == 4


def test_without_a_budget_nothing_is_read_ahead(quad):
    with open_quad(quad) as ds:
        before = dict(ds.prefetch_stats)
        seen, workers = walk(ds, reversed(ds.manifest.chunks))  # any iterable
        assert [k for k, _ in seen] == KEYS[::-1] and workers == [0] * 4
        assert ds.prefetch_stats == before
        assert walk(ds, []) == ([], [])
        with ds.iter_chunk_readers(ds.manifest.chunks):
            pass
        assert ds.prefetch_stats == before


def test_budget_limits_what_is_read_ahead(quad):
    with open_quad(quad) as ds:
        sizes = sizes_of(ds, ds.manifest.chunks)
    budget = min(sizes)
    with open_quad(quad, prefetch_bytes=budget, prefetch_depth=4) as ds:
        walk(ds, ds.manifest.chunks)
        fits = [s for s in sizes if s <= budget]
        assert ds.prefetch_stats["reads"] == len(fits) and ds.prefetch_stats["bytes"] == sum(fits)
        assert ds.prefetch_stats["peak_pending_bytes"] == budget


def test_cached_chunks_are_skipped_and_duplicates_loaded_once(quad):
    with open_quad(quad, prefetch_bytes=1 << 30) as ds:
        a, b = ds.manifest.chunks[:2]
        cached = ds._chunk_reader(a)
        seen, _ = walk(ds, [a, b])
        assert seen[0][1] is cached and ds.prefetch_stats["reads"] == 1
        assert ds.prefetch_stats["bytes"] == ds.container.chunk_size(b.file)
    with open_quad(quad, prefetch_bytes=1 << 30, max_cached_readers=1) as ds:
        a, b = ds.manifest.chunks[:2]
        cached = ds._chunk_reader(a)
        # a is skipped when the walk starts, then evicted by b: loaded on demand at the end.
        seen, _ = walk(ds, [a, b, a])
        assert seen[0][1] is cached and seen[2][1] is not cached and is_reset(cached)
        assert ds.prefetch_stats["reads"] == 1
    with open_quad(quad, prefetch_bytes=1 << 30) as ds:
        c = ds.manifest.chunks[2]
        seen, _ = walk(ds, [c, c])
        assert seen[0][1] is seen[1][1] and ds.prefetch_stats["reads"] == 2


def test_leaving_early_counts_only_what_was_consumed(quad):
    ct.wait_until_no_payload_threads()
    with open_quad(quad, prefetch_bytes=1 << 30, prefetch_depth=3) as ds:
        with ds.iter_chunk_readers(ds.manifest.chunks) as pairs:
            entry, reader = next(iter(pairs))
            assert ct.payload_threads() != []
        assert ct.wait_until_no_payload_threads()
        assert ds.prefetch_stats["reads"] == 1
        assert ds.prefetch_stats["bytes"] == ds.container.chunk_size(entry.file)
        assert list(pairs) == []  # single use


@pytest.mark.parametrize("prepare_bytes, entries, error, consumed, reads", [
    (1 << 30, "damaged", ValueError, 1, 1),  # preparing it fails on the worker
    (0, "damaged", ValueError, 1, 2),        # building its reader fails here
    (0, "absent", KeyError, 0, 0),           # its stored size is not found on the first fill
])
def test_a_failed_payload_reaches_the_caller_and_stops_the_worker(damaged, prepare_bytes,
                                                                  entries, error, consumed,
                                                                  reads):
    with ZEMADataset(str(damaged.path), "native_cpu", prefetch_bytes=1 << 30,
                     prepare_bytes=prepare_bytes) as ds:
        chunks = ds.manifest.chunks
        if entries == "absent":
            chunks = [chunks[0], ChunkEntry(id=[0, 0, 9], bounds={}, file="chunks/absent.zemac")]
        seen = []
        with pytest.raises(error):
            with ds.iter_chunk_readers(chunks) as pairs:
                for entry, reader in pairs:
                    seen.append(tuple(entry.id))
        assert seen == [(0, 0, 0)][:consumed]
        assert ct.wait_until_no_payload_threads()
        assert ds.prefetch_stats["reads"] == reads


def test_close_during_iteration_stops_the_worker_first(quad):
    ct.wait_until_no_payload_threads()
    ds = open_quad(quad, prefetch_bytes=1 << 30, prefetch_depth=2)
    with ds.iter_chunk_readers(ds.manifest.chunks) as pairs:
        it = iter(pairs)
        _, held = next(it)
        assert ct.payload_threads() != []
        ds.close()
        assert is_reset(held)
        assert ct.wait_until_no_payload_threads() and ds._closed
        with pytest.raises(ZEMAError, match="^Dataset is closed.$"):
            next(it)
    assert ct.wait_until_no_payload_threads()
    with pytest.raises(ZEMAError, match="^Dataset is closed.$"):
        with ds.iter_chunk_readers([]):
            pass
