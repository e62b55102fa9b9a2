"""Uses of the package that mypy --strict must accept with its stubs (run by ctest, not pytest)."""

from __future__ import annotations

import pathlib

import numpy
from numpy.typing import NDArray

import velkar

a = velkar.Matrix(numpy.eye(3))
b = velkar.Matrix([[1, 2, 3], [4, 5, 6], [7, 8, 10]])
c: velkar.Matrix = a @ b + b.T - 2.0 * a * 0.5 / 3 - 1
r = 1.0 - c
shape: tuple[int, int] = c.shape
element: float = c[0, 1]
row: NDArray[numpy.float64] = c[0]
array: NDArray[numpy.float64] = c.to_numpy()
viewed = numpy.asarray(c)
sums: NDArray[numpy.float64] = c.sum(axis=0) + c.mean(axis=1) + c.std(axis=-1)
d: float = c.det() + c.det(method="exact") + c.rcond()
inverse: velkar.Matrix = c.inv(method="elimination")
x = c.solve(numpy.ones(3))
y: velkar.Matrix = c.solve(a)
text: str = c.to_text(",")
c.write_text(pathlib.Path("/dev/null"), delimiter="\t")
m: velkar.Matrix = velkar.read_text("data.csv", delimiter=",", skip_rows=1)
n: velkar.Matrix = velkar.from_text("1 2\n3 4\n") + velkar.load(b"matrix.txt")
csv: velkar.Matrix = velkar.read_text("a.csv", ",", quote="\"", thousands=",", columns=[0, 2], missing=0.0)
velkar.set_thread_count(velkar.thread_count())
ragged = velkar.Matrix.from_rows([[1.0, 2.0], [3]])
count: int = len(ragged) + ragged.size

try:
    velkar.read_text("missing.txt")
except velkar.TextError as error:
    where: tuple[str, int, int, int, str] = (
        error.kind,
        error.line,
        error.column,
        error.offset,
        error.text,
    )
except numpy.linalg.LinAlgError:
    pass
assert issubclass(velkar.LinAlgError, numpy.linalg.LinAlgError)
