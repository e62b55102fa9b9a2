"""Every bit through the module: conversions, pickling and each operation against the library."""

from __future__ import annotations

import copy
import pickle

import numpy
import pytest

import velkar
from conftest import SPECIALS, assert_same_bits, bits, special_array


def layouts(a: numpy.ndarray) -> dict[str, numpy.ndarray]:
    """a in the layouts numpy hands out: the same elements, read through other strides."""
    padded = numpy.zeros((a.shape[0] * 2, a.shape[1] * 3))
    padded[::2, ::3] = a
    return {
        "C": numpy.ascontiguousarray(a),
        "Fortran": numpy.asfortranarray(a),
        "strided": padded[::2, ::3],
        "transposed": numpy.ascontiguousarray(a.T).T,
        "reversed": numpy.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1],
        "memoryview": memoryview(numpy.ascontiguousarray(a)),
    }


@pytest.mark.parametrize("shape", [(0, 0), (0, 4), (4, 0), (1, 1), (3, 5), (37, 19)])
def test_every_layout_converts_both_ways_keeping_every_bit(rng, shape):
    a = special_array(rng, *shape, share=0.5)
    for name, view in layouts(a).items():
        m = velkar.Matrix(view)
        assert m.shape == shape, name
        assert_same_bits(m.to_numpy(), a)
        assert_same_bits(numpy.asarray(m), a)
        out = m.to_numpy()
        assert out.flags.c_contiguous and out.flags.writeable and out.dtype == numpy.float64


def test_conversions_keep_nan_payloads_and_signs():
    a = SPECIALS.reshape(3, 5)
    m = velkar.Matrix(a)
    assert_same_bits(m.to_numpy(), a)
    assert_same_bits([[m[i, j] for j in range(5)] for i in range(3)], a)
    assert_same_bits(m[2], a[2])


@pytest.mark.parametrize("how", ["pickle", "copy", "deepcopy"])
def test_pickle_and_copies_keep_every_bit(rng, how):
    a = special_array(rng, 23, 7, share=0.5)
    m = velkar.Matrix(a)
    if how == "pickle":
        twin = pickle.loads(pickle.dumps(m, protocol=pickle.HIGHEST_PROTOCOL))
    else:
        twin = getattr(copy, how)(m)
    assert isinstance(twin, velkar.Matrix) and twin.shape == m.shape
    assert_same_bits(twin, a)


def test_unpickling_refuses_data_of_the_wrong_length():
    state = velkar.Matrix(numpy.ones((2, 2))).__getstate__()
    for bad in [(2, 3, state[2]), (-1, 4, b""), (2, 2)]:
        blank = velkar.Matrix.__new__(velkar.Matrix)
        with pytest.raises(ValueError):
            blank.__setstate__(bad)


# Each case: the module's call and the oracle's operation name, over matrices a (and b) and a
# scalar s. A result of None is "no result", which the module raises as LinAlgError.
def _or_none(f):
    try:
        return f()
    except velkar.LinAlgError:
        return None


OPERATIONS = {
    "add": (2, lambda a, b, s: a + b),
    "sub": (2, lambda a, b, s: a - b),
    "matmul": (2, lambda a, b, s: a @ b),
    "add_scalar": (1, lambda a, b, s: a + s),
    "sub_scalar": (1, lambda a, b, s: a - s),
    "scalar_sub": (1, lambda a, b, s: s - a),
    "mul_scalar": (1, lambda a, b, s: a * s),
    "div_scalar": (1, lambda a, b, s: a / s),
    "neg": (1, lambda a, b, s: -a),
    "transpose": (1, lambda a, b, s: a.T),
    "square": (1, lambda a, b, s: a.square()),
    "text": (1, lambda a, b, s: a.to_text()),
    "text_csv": (1, lambda a, b, s: a.to_text(",")),
    "sum0": (1, lambda a, b, s: a.sum(axis=0)[None, :]),
    "sum1": (1, lambda a, b, s: a.sum(axis=1)[None, :]),
    "mean0": (1, lambda a, b, s: a.mean(axis=0)[None, :]),
    "mean1": (1, lambda a, b, s: a.mean(axis=-1)[None, :]),
    "std0": (1, lambda a, b, s: a.std(axis=0)[None, :]),
    "std1": (1, lambda a, b, s: a.std(axis=1)[None, :]),
}
SQUARE_OPERATIONS = {
    "solve": (2, lambda a, b, s: _or_none(lambda: a.solve(b))),
    "inv": (1, lambda a, b, s: _or_none(lambda: a.inv())),
    "inv_exact": (1, lambda a, b, s: _or_none(lambda: a.inv(method="exact"))),
    "det": (1, lambda a, b, s: a.det()),
    "det_exact": (1, lambda a, b, s: a.det(method="exact")),
    "rcond": (1, lambda a, b, s: a.rcond()),
}
SHAPES = [(0, 0), (0, 3), (3, 0), (1, 1), (2, 3), (7, 5), (17, 33), (64, 64)]
SQUARE_SIZES = [0, 1, 2, 3, 5, 9, 12]
SCALARS = [0.0, -0.0, 2.5, -3.0, float("inf"), float("nan"), 5e-324, 49.0]


def _compare(oracle, cases):
    expected = oracle.run([(name, arrays, s) for name, arrays, s, _ in cases])
    for (name, arrays, s, got), want in zip(cases, expected):
        label = f"{name} on {[x.shape for x in arrays]} with {s!r}"
        if want is None or got is None:
            assert got is None and want is None, label
        elif isinstance(want, str):
            assert got == want, label
        else:
            assert_same_bits(got, want)


def test_every_operation_gives_the_library_bits(oracle, rng):
    cases = []
    for shape in SHAPES:
        for name, (arity, call) in OPERATIONS.items():
            for share in (0.0, 0.3):
                a = special_array(rng, *shape, share=share)
                b_shape = (shape[1], 4) if name == "matmul" else shape
                b = special_array(rng, *b_shape, share=share)
                s = float(rng.choice(SCALARS))
                got = call(velkar.Matrix(a), velkar.Matrix(b), s)
                cases.append((name, [a, b][:arity], s, got))
    for n in SQUARE_SIZES:
        for name, (arity, call) in SQUARE_OPERATIONS.items():
            if name == "inv_exact" and n > 9:
                continue
            for share in (0.0, 0.1):
                a = special_array(rng, n, n, share=share)
                b = special_array(rng, n, 2, share=share)
                got = call(velkar.Matrix(a), velkar.Matrix(b), 0.0)
                cases.append((name, [a, b][:arity], 0.0, got))
    _compare(oracle, cases)


def test_singular_matrices_raise_where_the_library_gives_nothing(oracle):
    singular = numpy.array([[1.0, 2.0], [2.0, 4.0]])
    zero = numpy.zeros((3, 3))
    cases = []
    for a in (singular, zero):
        m = velkar.Matrix(a)
        cases.append(("inv", [a], 0.0, _or_none(m.inv)))
        cases.append(("inv_exact", [a], 0.0, _or_none(lambda: m.inv(method="exact"))))
        cases.append(("det", [a], 0.0, m.det()))
        cases.append(("rcond", [a], 0.0, m.rcond()))
    _compare(oracle, cases)
    assert all(c[3] is None for c in cases if c[0].startswith("inv"))


def test_arrays_on_either_side_give_the_bits_of_matrices(rng):
    a = special_array(rng, 6, 4, share=0.3)
    b = special_array(rng, 4, 5, share=0.3)
    c = special_array(rng, 6, 4, share=0.3)
    ma, mb, mc = velkar.Matrix(a), velkar.Matrix(b), velkar.Matrix(c)
    for got, want in [
        (a @ mb, ma @ mb),
        (ma @ b, ma @ mb),
        (numpy.asfortranarray(a) @ mb, ma @ mb),
        (a + mc, ma + mc),
        (ma - c, ma - mc),
        (a - mc, ma - mc),
        (ma @ b[:, 0], (ma @ mb).to_numpy()[:, 0]),
        (a[0] @ mb, (ma @ mb).to_numpy()[0]),
    ]:
        assert_same_bits(got, want)
    assert isinstance(a @ mb, velkar.Matrix)


def test_solve_of_a_vector_is_the_column_solve(rng):
    a = rng.standard_normal((7, 7))
    b = rng.standard_normal(7)
    m = velkar.Matrix(a)
    x = m.solve(b)
    assert isinstance(x, numpy.ndarray) and x.shape == (7,)
    assert_same_bits(x, m.solve(b[:, None]).to_numpy()[:, 0])
    assert_same_bits(m.solve(list(b)), x)


@pytest.mark.parametrize("size", [(3, 5, 4), (300, 280, 260)])
def test_products_are_the_same_bits_at_one_thread_and_at_all(oracle, rng, threads, size):
    n, k, p = size
    a = special_array(rng, n, k, share=0.05)
    b = special_array(rng, k, p, share=0.05)
    velkar.set_thread_count(1)
    one = (velkar.Matrix(a) @ velkar.Matrix(b)).to_numpy()
    velkar.set_thread_count(0)
    assert velkar.thread_count() >= 1
    every = (velkar.Matrix(a) @ velkar.Matrix(b)).to_numpy()
    assert_same_bits(every, one)
    (want,) = oracle.run([("matmul", [a, b], 0.0)])
    assert_same_bits(one, want)
