"""Containers the dataset tests share: written once per test process, never changed."""

import pytest

import containers as ct


@pytest.fixture(scope="session")
def quad(tmp_path_factory):
    """Four chunks (2 x 2 in space) of 3 x 4 x 5 pixels and 2 bands, each with a mask and
    residual outliers."""
    pytest.importorskip("zemakit._native")
    return ct.write_grid(tmp_path_factory.mktemp("quad") / "quad.zema", grid=(1, 2, 2),
                         mask=True, residuals=True, seed=5)


@pytest.fixture(scope="session")
def damaged(tmp_path_factory):
    """Three chunks along x, the middle one stored as bytes that are no chunk binary."""
    pytest.importorskip("zemakit._native")
    return ct.write_grid(tmp_path_factory.mktemp("damaged") / "damaged.zema", grid=(1, 1, 3),
                         damaged={(0, 0, 1)}, seed=6)
