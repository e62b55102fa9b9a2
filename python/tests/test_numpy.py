"""What a numpy user meets: inputs of every kind, results as arrays, errors, immutability."""

from __future__ import annotations

import multiprocessing
import os
import re
import subprocess
import sys

import numpy
import pytest

import velkar
from conftest import assert_same_bits, bits, special_array

A23 = numpy.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])


@pytest.mark.parametrize(
    "data",
    [
        [[1, 2, 3], [4, 5, 6]],
        ((1, 2, 3), (4, 5, 6)),
        numpy.arange(1, 7).reshape(2, 3),
        numpy.arange(1, 7, dtype=numpy.int8).reshape(2, 3),
        numpy.array([[1, 2, 3], [4, 5, 6]], dtype=numpy.float32),
        numpy.array([[1, 2, 3], [4, 5, 6]], dtype=">f8"),
        A23.astype(numpy.float64).T.copy().T,
        velkar.Matrix(A23),
        memoryview(A23),
    ],
    ids=["lists", "tuples", "int64", "int8", "float32", "big-endian", "F", "Matrix", "memoryview"],
)
def test_array_likes_of_any_dtype_become_the_same_matrix(data):
    assert_same_bits(velkar.Matrix(data), A23)


@pytest.mark.parametrize(
    "data, message",
    [
        ([1.0, 2.0], "2-D; the array given is 1-D"),
        (numpy.zeros((2, 2, 2)), "3-D"),
        (3.0, "0-D"),
        ([[1.0, 2.0], [3.0]], ""),
        ([["a", "b"]], ""),
    ],
)
def test_what_is_not_a_2d_array_of_numbers_is_a_value_error(data, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        velkar.Matrix(data)


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([[1, 2], [3]], [[1, 2], [3, 0]]),
        ([[1], [2, 3]], [[1], [2]]),
        ([[1.5, float("-inf")]], [[1.5, float("-inf")]]),
        ([], numpy.empty((0, 0))),
        ([[]], numpy.empty((1, 0))),
        ([[], [1, 2]], numpy.empty((2, 0))),
    ],
)
def test_from_rows_keeps_the_ragged_row_rule(rows, expected):
    assert_same_bits(velkar.Matrix.from_rows(rows), numpy.array(expected, dtype=float))


def test_from_rows_refuses_rows_that_are_not_sequences():
    with pytest.raises(TypeError, match="row 1"):
        velkar.Matrix.from_rows([[1.0], 2.0])
    with pytest.raises(TypeError):
        velkar.Matrix.from_rows([["x"]])


def test_array_conversion_copies_and_follows_numpys_protocol():
    m = velkar.Matrix(A23)
    a = numpy.asarray(m)
    a[0, 0] = 99.0
    assert m[0, 0] == 1.0
    assert numpy.array(m, dtype=numpy.int32).dtype == numpy.int32
    assert numpy.array(m, copy=True).tolist() == A23.tolist()
    with pytest.raises(ValueError, match="without a copy"):
        m.__array__(copy=False)
    source = A23.copy()
    m = velkar.Matrix(source)
    source[1, 1] = -1.0
    assert m[1, 1] == 5.0


def test_numpy_never_computes_with_a_matrix_itself():
    m = velkar.Matrix(numpy.eye(3))
    assert isinstance(numpy.ones((3, 3)) @ m, velkar.Matrix)
    assert isinstance(numpy.ones((3, 3)) + m, velkar.Matrix)
    with pytest.raises(TypeError):
        numpy.add(numpy.ones((3, 3)), m)


def test_a_matrix_cannot_be_changed():
    m = velkar.Matrix(A23)
    with pytest.raises(TypeError):
        m[0, 0] = 2.0
    with pytest.raises(AttributeError):
        m.shape = (3, 2)
    with pytest.raises(AttributeError):
        m.anything = 1
    row = m[0]
    row[0] = 7.0
    assert m[0, 0] == 1.0


def test_shape_length_transpose_rows_and_elements():
    m = velkar.Matrix(A23)
    assert (m.shape, len(m), m.ndim, m.size) == ((2, 3), 2, 2, 6)
    assert m.T.shape == (3, 2) and m.T[2, 1] == 6.0
    assert [r.tolist() for r in m] == A23.tolist()
    assert m[-1, -1] == 6.0 and m[-2, 0] == 1.0
    assert isinstance(m[1, 2], float)


@pytest.mark.parametrize(
    "key, error",
    [
        ((2, 0), IndexError),
        ((0, 3), IndexError),
        ((-3, 0), IndexError),
        ((0, -4), IndexError),
        (2, IndexError),
        ((0,), IndexError),
        ((0, 0, 0), IndexError),
        ((2**70, 0), IndexError),
        ((0.0, 0), TypeError),
        (slice(0, 1), TypeError),
    ],
)
def test_indices_outside_raise(key, error):
    with pytest.raises(error):
        velkar.Matrix(A23)[key]


def test_scalar_operators_and_their_order():
    m = velkar.Matrix(numpy.array([[0.0, -0.0, 1.0]]))
    # a + 0.0 turns -0.0 into +0.0; a - 0.0 keeps it; 0.0 - a is (-a) + 0.0.
    assert_same_bits(m + 0.0, [[0.0, 0.0, 1.0]])
    assert_same_bits(m - 0.0, [[0.0, -0.0, 1.0]])
    assert_same_bits(0.0 - m, [[0.0, 0.0, -1.0]])
    assert_same_bits(-m, [[-0.0, 0.0, -1.0]])
    assert_same_bits(numpy.float32(2) * m, [[0.0, -0.0, 2.0]])
    assert_same_bits(m * numpy.array(2.0), [[0.0, -0.0, 2.0]])
    # Division multiplies by the rounded reciprocal.
    assert (velkar.Matrix([[49.0]]) / 49.0)[0, 0] == 1.0 - 2.0**-53
    assert +m is m


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda a, s: a + a.T, ValueError, "shapes (2, 3) and (3, 2) differ"),
        (lambda a, s: a - numpy.ones((1, 3)), ValueError, "shapes (2, 3) and (1, 3) differ"),
        (lambda a, s: a @ a, ValueError, "matmul: shapes (2, 3) and (2, 3) do not fit"),
        (lambda a, s: numpy.ones((4, 4)) @ a, ValueError, "shapes (4, 4) and (2, 3)"),
        (lambda a, s: a @ numpy.ones(2), ValueError, "shapes (2, 3) and (2, 1)"),
        (lambda a, s: a * a, TypeError, "use @"),
        (lambda a, s: a / a, TypeError, ""),
        (lambda a, s: a + "1", TypeError, ""),
        (lambda a, s: a.det(), velkar.LinAlgError, "det: the matrix is 2 x 3, not square"),
        (lambda a, s: a.inv(), velkar.LinAlgError, "not square"),
        (lambda a, s: a.rcond(), velkar.LinAlgError, "not square"),
        (lambda a, s: a.solve(a), velkar.LinAlgError, "not square"),
        (lambda a, s: s.inv(), velkar.LinAlgError, "inverse: the matrix is singular"),
        (lambda a, s: s.inv(method="exact"), velkar.LinAlgError, "exactInverse: the determinant is 0"),
        (lambda a, s: s.solve([1.0, 2.0]), velkar.LinAlgError, "solve: the matrix is singular"),
        (lambda a, s: s.solve(numpy.ones((3, 1))), ValueError, "shapes (2, 2) and (3, 1)"),
        (lambda a, s: s.det(method="lu"), ValueError, "'elimination' or 'exact'"),
        (lambda a, s: a.sum(axis=2), ValueError, "axis"),
        (lambda a, s: a.mean(axis=None), TypeError, ""),
        (lambda a, s: velkar.Matrix(numpy.ones((61, 61))).det(method="exact"), MemoryError, ""),
        (lambda a, s: velkar.set_thread_count(-1), ValueError, "thread count"),
    ],
)
def test_errors_name_what_does_not_fit(call, error, message):
    a = velkar.Matrix(A23)
    singular = velkar.Matrix([[1.0, 2.0], [2.0, 4.0]])
    with pytest.raises(error, match=re.escape(message)):
        call(a, singular)


def test_linalg_errors_are_numpys():
    with pytest.raises(numpy.linalg.LinAlgError):
        velkar.Matrix(A23).inv()
    assert issubclass(velkar.LinAlgError, numpy.linalg.LinAlgError)


def test_determinants_by_either_method():
    m = velkar.Matrix([[2.0, 1.0], [1.0, 3.0]])
    assert m.det() == 5.0 and m.det(method="exact") == 5.0
    assert velkar.Matrix([[1.0, 2.0], [2.0, 4.0]]).det() == 0.0
    assert velkar.Matrix(numpy.empty((0, 0))).det() == 1.0
    assert velkar.Matrix(numpy.eye(4)).rcond() == 1.0


def test_statistics_are_arrays_with_numpys_axes():
    m = velkar.Matrix([[2.0, 4.0, 4.0, 4.0], [5.0, 5.0, 7.0, 9.0]])
    assert m.sum(axis=1).tolist() == [14.0, 26.0]
    assert m.sum(axis=0).tolist() == [7.0, 9.0, 11.0, 13.0]
    assert m.mean(axis=-1).tolist() == [3.5, 6.5]
    assert_same_bits(m.std(axis=1), numpy.array([0.8660254037844386, 1.6583123951777]))
    empty = velkar.Matrix(numpy.empty((0, 3)))
    assert empty.sum(axis=0).tolist() == [0.0, 0.0, 0.0]
    assert numpy.isnan(empty.mean(axis=0)).all() and numpy.isnan(empty.std(axis=0)).all()
    assert empty.sum(axis=1).shape == (0,)


def test_thread_count(threads):
    velkar.set_thread_count(3)
    assert velkar.thread_count() == 3
    velkar.set_thread_count(0)
    assert velkar.thread_count() == len(os.sched_getaffinity(0))
    velkar.set_thread_count(10**6)
    assert velkar.thread_count() == 1024


def test_the_thread_count_starts_from_the_environment():
    env = dict(os.environ, VELKAR_NUM_THREADS="3")
    out = subprocess.run(
        [sys.executable, "-c", "import velkar; print(velkar.thread_count())"],
        env=env, check=True, capture_output=True, text=True,
    ).stdout
    assert out.strip() == "3"


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([[1.0, 0.5], [-0.0, float("inf")]],
         "velkar.Matrix([[  1, 0.5],\n               [ -0, inf]])"),
        ([[0.1, float("nan"), 1e20]], "velkar.Matrix([[  0.1,   nan, 1e+20]])"),
        ([[1.0000000000000002]], "velkar.Matrix([[1.0000000000000002]])"),
    ],
)
def test_repr_gives_exact_shortest_texts(rows, expected):
    assert repr(velkar.Matrix(rows)) == expected


def test_repr_of_large_and_empty_matrices():
    big = repr(velkar.Matrix(numpy.arange(2000.0).reshape(40, 50)))
    assert big.count("\n") == 6 and "1999" in big and "..." in big
    assert "[   0,    1,    2, ...,   47,   48,   49]" in big
    assert repr(velkar.Matrix(numpy.empty((0, 3)))) == "velkar.Matrix(numpy.empty((0, 3)))"
    assert "\n" not in repr(velkar.Matrix(numpy.ones((1, 900))))


def _product(pair):
    a, b = pair
    return a @ b


def test_matrices_cross_a_multiprocessing_pool_bit_for_bit(rng):
    pairs = [
        (velkar.Matrix(special_array(rng, 9, 6)), velkar.Matrix(special_array(rng, 6, 4)))
        for _ in range(4)
    ]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        results = pool.map(_product, pairs)
    for (a, b), c in zip(pairs, results):
        assert isinstance(c, velkar.Matrix)
        assert numpy.array_equal(bits(c), bits(a @ b))
