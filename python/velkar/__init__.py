"""Velkar from Python: dense matrices of doubles whose every result is defined to the last bit.

A ``velkar.Matrix`` is immutable. Its operations are the C++ library's, so a product, an inverse
or a mean is the same bits on every machine, BLAS, CPU and thread count. Data moves in from any
2-D float64 buffer (numpy arrays of any order and strides included) and out as new numpy arrays.
"""

from __future__ import annotations

import os
from typing import Any, Sequence

import numpy

from . import _core
from ._core import Matrix, set_thread_count, thread_count

__all__ = [
    "LinAlgError",
    "Matrix",
    "TextError",
    "from_text",
    "load",
    "read_text",
    "set_thread_count",
    "thread_count",
]


class LinAlgError(numpy.linalg.LinAlgError):
    """A matrix that is not square where a square one is needed, or a singular one."""


class TextError(ValueError):
    """Text that cannot be read as a matrix, or a file that cannot be read or written.

    ``kind`` is one of ``cannotOpen``, ``cannotRead``, ``notUtf8``, ``otherEncoding``,
    ``notANumber``, ``badQuote``, ``trailingDelimiter``,
    ``emptyField``, ``rowLength``, ``empty``, ``tooLarge``, ``badFormat`` and ``cannotWrite``.
    ``line`` and ``column`` count from 1 (0 where the fault has no place), ``offset`` in bytes
    from 0; ``text`` is the offending text, ``field`` the value's index in its row from 1,
    ``expected`` and ``found`` the counts of a row of another length.
    """

    def __init__(
        self,
        kind: str,
        message: str,
        path: str,
        line: int = 0,
        column: int = 0,
        offset: int = 0,
        field: int = 0,
        text: str = "",
        expected: int = 0,
        found: int = 0,
    ) -> None:
        super().__init__(kind, message, path, line, column, offset, field, text, expected, found)
        self.kind = kind
        self.message = message
        self.path = path
        self.line = line
        self.column = column
        self.offset = offset
        self.field = field
        self.text = text
        self.expected = expected
        self.found = found

    def __str__(self) -> str:
        where = f"{self.path}:{self.line}:{self.column}" if self.line else self.path
        shown = f"{where}: {self.message}"
        if self.text:
            shown += f" '{self.text}'"
        return shown


def _as_array(data: Any) -> numpy.ndarray:
    return numpy.asarray(data, dtype=numpy.float64)


def _empty(shape: Any) -> numpy.ndarray:
    return numpy.empty(shape, dtype=numpy.float64)


_core._install(_as_array, _empty, LinAlgError, TextError)


def _path(path: Any) -> tuple[bytes, str]:
    path = os.fspath(path)
    return os.fsencode(path), os.fsdecode(path)


def read_text(
    path: Any,
    delimiter: str | None = None,
    skip_rows: int = 0,
    *,
    quote: str | None = None,
    thousands: str | None = None,
    columns: Sequence[int] | None = None,
    missing: float | None = None,
) -> Matrix:
    """A rectangular matrix read strictly from a text file (CSV, numpy's savetxt, Octave).

    ``delimiter`` None (or " ") separates values by runs of blanks; ",", ";" or "\\t" by that
    character. The first ``skip_rows`` lines are skipped, then blank lines and lines beginning
    with ``#``. With a delimiter, ``quote='"'`` reads quoted fields as CSV has them,
    ``thousands`` (",", "_" or "'") a separator of thousands, ``columns`` the fields kept by
    index from 0 (the others may hold text), and ``missing`` the value of empty fields and of
    NA, N/A, NaN and nan. Raises TextError for the first fault, with its line and column.
    """
    encoded, shown = _path(path)
    return _core._read_text(
        encoded, shown, delimiter, skip_rows, quote, thousands, columns, missing
    )


def from_text(
    text: str,
    delimiter: str | None = None,
    skip_rows: int = 0,
    *,
    quote: str | None = None,
    thousands: str | None = None,
    columns: Sequence[int] | None = None,
    missing: float | None = None,
) -> Matrix:
    """The matrix that read_text reads from a file holding ``text``."""
    return _core._from_text(text, delimiter, skip_rows, quote, thousands, columns, missing)


def load(path: Any) -> Matrix:
    """A matrix by the loader's rules: every line a row, every blank-separated token a value
    (its leading number, or 0.0), columns from the first line, shorter rows read as 0.0 past
    their end. Raises TextError only for a file that cannot be read or is not UTF-8."""
    encoded, shown = _path(path)
    return _core._load(encoded, shown)


def _write_text(self: Matrix, path: Any, delimiter: str | None = None) -> None:
    """Writes to_text(delimiter) to path atomically: the file holds its old contents or all of
    the new text. Raises TextError (kind cannotWrite) on failure."""
    encoded, shown = _path(path)
    self._write_text(encoded, shown, delimiter)


def _array(self: Matrix, dtype: Any = None, copy: bool | None = None) -> numpy.ndarray:
    """A new array of the elements; copy=False raises ValueError, as no array can share the
    matrix's rows."""
    if copy is False:
        raise ValueError(
            "a velkar.Matrix cannot be viewed as an array without a copy: its rows are apart"
        )
    out = self.to_numpy()
    if dtype is not None and numpy.dtype(dtype) != out.dtype:
        out = out.astype(dtype)
    return out


# Matrices larger than this many elements show only their corners, as numpy prints arrays.
_SUMMARY_THRESHOLD = 1000
_EDGE_ITEMS = 3


def _shown(count: int, summarised: bool) -> list[int]:
    if summarised and count > 2 * _EDGE_ITEMS:
        return [*range(_EDGE_ITEMS), -1, *range(count - _EDGE_ITEMS, count)]
    return list(range(count))


def _body(self: Matrix, indent: int) -> str:
    rows, columns = self.shape
    summarised = rows * columns > _SUMMARY_THRESHOLD
    shown_rows = _shown(rows, summarised)
    shown_columns = _shown(columns, summarised)
    texts = self._texts([i for i in shown_rows if i >= 0], [j for j in shown_columns if j >= 0])
    width = max((len(t) for row in texts for t in row), default=1)
    lines = []
    source = iter(texts)
    for i in shown_rows:
        if i < 0:
            lines.append("...")
            continue
        row = iter(next(source))
        cells = ["..." if j < 0 else next(row).rjust(width) for j in shown_columns]
        lines.append("[" + ", ".join(cells) + "]")
    return "[" + (",\n" + " " * (indent + 1)).join(lines) + "]"


def _repr(self: Matrix) -> str:
    rows, columns = self.shape
    if rows == 0 or columns == 0:
        return f"velkar.Matrix(numpy.empty(({rows}, {columns})))"
    prefix = "velkar.Matrix("
    return prefix + _body(self, len(prefix)) + ")"


def _str(self: Matrix) -> str:
    rows, columns = self.shape
    if rows == 0 or columns == 0:
        return f"[] ({rows} x {columns})"
    return _body(self, 0)


Matrix.write_text = _write_text
Matrix.__array__ = _array
Matrix.__repr__ = _repr
Matrix.__str__ = _str
