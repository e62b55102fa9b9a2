"""The Dask example: a blocked product with velkar blocks keeps the bits at every chunking."""

from __future__ import annotations

import pathlib
import sys

import numpy
import pytest

import velkar
from conftest import assert_same_bits, special_array

da = pytest.importorskip("dask.array")
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
import dask_product  # noqa: E402


@pytest.mark.filterwarnings("ignore::dask.array.core.PerformanceWarning")
def test_the_blocked_product_keeps_the_bits_at_every_chunking(rng):
    a = special_array(rng, 90, 70, share=0.02)
    b = special_array(rng, 70, 60, share=0.02)
    want = velkar.Matrix(a) @ velkar.Matrix(b)
    for chunks_a, chunks_b in [((90, 70), (70, 60)), ((30, 7), (7, 25)), ((9, 70), (70, 1)),
                               ((41, 33), (13, 59))]:
        got = dask_product.matmul(da.from_array(a, chunks=chunks_a), da.from_array(b, chunks=chunks_b))
        assert_same_bits(got.compute(scheduler="threads"), want)


def test_dasks_own_product_changes_with_the_inner_chunks():
    rng = numpy.random.default_rng(3)
    a = rng.standard_normal((60, 200))
    b = rng.standard_normal((200, 40))
    whole = (da.from_array(a, chunks=(60, 200)) @ da.from_array(b, chunks=(200, 40))).compute()
    cut = (da.from_array(a, chunks=(60, 7)) @ da.from_array(b, chunks=(7, 40))).compute()
    assert not numpy.array_equal(whole, cut)
