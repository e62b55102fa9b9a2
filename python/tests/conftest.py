"""Shared helpers of the module's tests: special values, bit comparison, the C++ oracle."""

from __future__ import annotations

import os
import struct
import subprocess
import tempfile
import zlib
from typing import Any, Sequence

import numpy
import pytest

import velkar

INF = float("inf")


def from_bits(bits: int) -> float:
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


# Values every bit test mixes in: signed zeros, infinities, NaNs of both signs with payloads (a
# signalling one too), subnormals and values at the overflow limit.
SPECIALS = numpy.array(
    [
        0.0,
        -0.0,
        INF,
        -INF,
        from_bits(0x7FF8000000000000),
        from_bits(0xFFF8000000000000),
        from_bits(0x7FF8000000ABCDEF),
        from_bits(0xFFF0000000000001),
        5e-324,
        -5e-324,
        2.2250738585072009e-308,
        1.7976931348623157e308,
        -1.7976931348623157e308,
        1.0,
        -1.0,
    ]
)


def special_array(rng: numpy.random.Generator, rows: int, columns: int, share: float = 0.2):
    """A rows x columns float64 array of ordinary values with about share of them special."""
    a = rng.standard_normal((rows, columns)) * 10.0 ** rng.integers(-3, 4, (rows, columns))
    mask = rng.random((rows, columns)) < share
    a[mask] = rng.choice(SPECIALS, size=int(mask.sum()))
    return a


def bits(x: Any) -> numpy.ndarray:
    """The bit patterns of x's elements (a Matrix, an array or a float)."""
    return numpy.ascontiguousarray(numpy.asarray(x, dtype=numpy.float64)).view(numpy.uint64)


def assert_same_bits(actual: Any, expected: Any) -> None:
    a, e = bits(actual), bits(expected)
    assert a.shape == e.shape
    if not numpy.array_equal(a, e):
        where = numpy.argwhere(a != e)[:5]
        raise AssertionError(
            f"bits differ at {len(numpy.argwhere(a != e))} places, first {where.tolist()}: "
            f"{[hex(int(a[tuple(i)])) for i in where]} != {[hex(int(e[tuple(i)])) for i in where]}"
        )


class Oracle:
    """The library's own results through a small C++ program linked with it."""

    def __init__(self, program: str) -> None:
        self.program = program

    def run(self, requests: Sequence[tuple[str, Sequence[numpy.ndarray], float]]) -> list[Any]:
        """Each (operation, matrices, scalar) gives None (no result), a 2-D array, a float or
        a str."""
        blob = bytearray()
        for name, matrices, scalar in requests:
            blob += struct.pack("<B", len(name)) + name.encode()
            blob += struct.pack("<B", len(matrices))
            for m in matrices:
                m = numpy.ascontiguousarray(m, dtype="<f8")
                blob += struct.pack("<ii", *m.shape) + m.tobytes()
            blob += struct.pack("<d", scalar)
        with tempfile.NamedTemporaryFile(suffix=".bin") as f:
            f.write(blob)
            f.flush()
            out = subprocess.run([self.program, f.name], check=True, capture_output=True).stdout
        results: list[Any] = []
        at = 0
        while at < len(out):
            kind = out[at]
            at += 1
            if kind == 0:
                results.append(None)
            elif kind == 1:
                rows, columns = struct.unpack_from("<ii", out, at)
                at += 8
                n = rows * columns
                a = numpy.frombuffer(out, dtype="<f8", count=n, offset=at).reshape(rows, columns)
                results.append(a.copy())
                at += 8 * n
            elif kind == 2:
                results.append(struct.unpack_from("<d", out, at)[0])
                at += 8
            else:
                (length,) = struct.unpack_from("<I", out, at)
                at += 4
                results.append(out[at : at + length].decode())
                at += length
        assert len(results) == len(requests)
        return results


@pytest.fixture(scope="session")
def oracle() -> Oracle:
    program = os.environ.get("VELKAR_ORACLE")
    if not program:
        pytest.fail("VELKAR_ORACLE names the oracle program (ctest sets it)")
    return Oracle(program)


@pytest.fixture
def rng(request: pytest.FixtureRequest) -> numpy.random.Generator:
    return numpy.random.default_rng(zlib.crc32(request.node.name.encode()))


@pytest.fixture
def threads():
    """Restores the thread count a test changes."""
    before = velkar.thread_count()
    yield
    velkar.set_thread_count(before)
