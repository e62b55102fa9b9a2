"""A blocked matrix product on Dask whose blocks velkar computes: the same bits at every chunking.

Each block of the result is one velkar product of a band of rows of a by a band of columns of b
over the whole inner dimension, so every element is the library's sum in its defined order,
however the arrays are cut. Dask's own ``a @ b`` sums partial products of the inner chunks, and
numpy's BLAS sums in an order of its own, so its bits change with the chunking.

    import dask.array as da
    a = da.from_array(numpy_a, chunks=(500, 500))
    b = da.from_array(numpy_b, chunks=(500, 250))
    c = matmul(a, b).compute()   # the bits of velkar.Matrix(numpy_a) @ velkar.Matrix(numpy_b)
"""

from __future__ import annotations

import dask.array as da
import numpy

import velkar


def _block(a: numpy.ndarray, b: numpy.ndarray) -> numpy.ndarray:
    return (velkar.Matrix(a) @ velkar.Matrix(b)).to_numpy()


def matmul(a: da.Array, b: da.Array) -> da.Array:
    """a @ b for 2-D Dask arrays of float64, chunked any way along a's rows and b's columns."""
    a = a.rechunk({1: -1})  # the inner dimension in one piece: no sum is ever split
    b = b.rechunk({0: -1})
    return da.blockwise(_block, "ij", a, "ik", b, "kj", dtype=numpy.float64, concatenate=True)
