"""Every operation lets other Python threads run while it computes.

The switch interval is raised far beyond the test's length, so a thread holding the GIL keeps it
until it blocks: the main thread then counts ticks during an operation only if the operation
released the GIL. A count, not a time: a call that holds the GIL counts 0 every time, so trying again (the main
thread may find no core free during one short call on a loaded machine) weakens nothing.
"""

from __future__ import annotations

import gc
import pickle
import sys
import threading
import time

import numpy
import pytest

import velkar


def released_the_gil(call, seconds: float = 5.0) -> bool:
    """Whether another thread ran during one of the calls, tried for up to seconds."""
    end = time.monotonic() + seconds
    while True:
        if ticks_during(call) > 0:
            return True
        if time.monotonic() > end:
            return False


def ticks_during(call) -> int:
    ticks = [0]
    during: list[int] = []
    done = threading.Event()

    def worker():
        try:
            before = ticks[0]
            call()
            during.append(ticks[0] - before)
        finally:
            done.set()

    # A collection inside the call could run a finalizer that blocks, and so pass the GIL.
    gc.collect()
    gc.disable()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(60.0)
    try:
        thread = threading.Thread(target=worker)
        thread.start()
        while not done.wait(0.0002):
            ticks[0] += 1
        thread.join()
    finally:
        sys.setswitchinterval(interval)
        gc.enable()
    assert during, "the operation raised"
    return during[0]


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    rng = numpy.random.default_rng(1)
    big = rng.standard_normal((1500, 1500))
    square = rng.standard_normal((400, 400))
    path = tmp_path_factory.mktemp("gil") / "m.txt"
    velkar.Matrix(square).write_text(path)
    return {
        "array": big,
        "big": velkar.Matrix(big),
        "square": velkar.Matrix(square),
        "small": velkar.Matrix(rng.standard_normal((18, 18))),
        "path": path,
        "text": path.read_text(),
        "out": path.with_name("out.txt"),
    }


OPERATIONS = {
    "from an array": lambda d: velkar.Matrix(d["array"]),
    "from a Fortran array": lambda d: velkar.Matrix(d["array"].T),
    "to numpy": lambda d: d["big"].to_numpy(),
    "pickle": lambda d: pickle.dumps(d["big"]),
    "unpickle": lambda d: pickle.loads(d["pickled"]),
    "@": lambda d: d["square"] @ d["square"],
    "+": lambda d: d["big"] + d["big"],
    "-": lambda d: d["big"] - d["big"],
    "* scalar": lambda d: d["big"] * 3.0,
    "/ scalar": lambda d: d["big"] / 3.0,
    "unary -": lambda d: -d["big"],
    "T": lambda d: d["big"].T,
    "square": lambda d: d["big"].square(),
    "solve": lambda d: d["square"].solve(d["square"]),
    "inv": lambda d: d["square"].inv(),
    "det": lambda d: d["square"].det(),
    "exact det": lambda d: d["small"].det(method="exact"),
    "rcond": lambda d: d["square"].rcond(),
    "sum": lambda d: d["big"].sum(axis=0),
    "std": lambda d: d["big"].std(axis=1),
    "to_text": lambda d: d["square"].to_text(),
    "write_text": lambda d: d["square"].write_text(d["out"]),
    "read_text": lambda d: velkar.read_text(d["path"]),
    "from_text": lambda d: velkar.from_text(d["text"]),
    "load": lambda d: velkar.load(d["path"]),
}


@pytest.mark.parametrize("name", OPERATIONS)
def test_the_operation_releases_the_gil(data, name, threads):
    velkar.set_thread_count(1)
    data.setdefault("pickled", pickle.dumps(data["big"]))
    assert released_the_gil(lambda: OPERATIONS[name](data))
