"""Dataset times written to the hour only ("2021-03-04T00") still give a chunk its frame times."""

import numpy as np
import pytest

import chunk_fixtures as cf

ZEMAReader = pytest.importorskip("zemakit.reader.reader").ZEMAReader

T, H, W, C = 3, 4, 4, 1


def test_a_chunk_with_hour_only_dates_loads_with_its_frame_times(capsys):
    config = cf.field_config(C)
    weights = cf.train_field(config, T, H, W, steps=5)
    blob, _, _ = cf.chunk_blob(config, weights)
    meta = dict(cf.dataset_meta(T, H, W, C, t_norms=False),
                global_start_date="2021-03-04T00", global_end_date="2021-03-06T00",
                timestamps=["2021-03-04T00", "2021-03-05T12", "2021-03-06 00"])
    r = ZEMAReader("native_cpu")
    r.load_chunk_bytes(blob, meta)
    assert capsys.readouterr().out == ""
    assert r.dataset_meta["t_norms"] == pytest.approx([0.0, 0.75, 1.0])
    assert np.isfinite(r.reconstruct_single_frame(2)).all()
