"""Text in and out: read_text, from_text, load, to_text and write_text, and TextError."""

from __future__ import annotations

import os
import pathlib
import pickle

import numpy
import pytest

import velkar
from conftest import assert_same_bits, special_array


def test_read_text_reads_csv_with_headers_and_comments(tmp_path):
    path = tmp_path / "scores.csv"
    path.write_text("name,a,b\n# a comment\n1, 2.5,-inf\n\n\u22123,4e2,nan\n")
    m = velkar.read_text(path, delimiter=",", skip_rows=1)
    assert m.shape == (2, 3)
    assert m.to_numpy()[0].tolist() == [1.0, 2.5, float("-inf")]
    assert m[1, 0] == -3.0 and m[1, 1] == 400.0
    assert velkar.read_text(str(path).encode(), ",", 1).shape == (2, 3)


@pytest.mark.parametrize(
    "text, delimiter, kind, line, column, shown",
    [
        ("1,2\n3,12abc\n", ",", "notANumber", 2, 3, "<string>:2:3: not a number '12abc'"),
        ("1,,2\n", ",", "emptyField", 1, 3, "<string>:1:3: empty field"),
        ("1 2\n3\n", None, "rowLength", 2, 2, None),
        ("", None, "empty", 0, 0, "<string>: no data rows"),
        ("# only a comment\n", ";", "empty", 0, 0, None),
    ],
)
def test_text_errors_carry_the_place_and_read_as_file_line_column(
    text, delimiter, kind, line, column, shown
):
    with pytest.raises(velkar.TextError) as caught:
        velkar.from_text(text, delimiter)
    error = caught.value
    assert isinstance(error, ValueError)
    assert (error.kind, error.line, error.column) == (kind, line, column)
    if shown is not None:
        assert str(error) == shown


def test_a_row_of_another_length_says_both_counts():
    with pytest.raises(velkar.TextError) as caught:
        velkar.from_text("1 2 3\n4 5\n")
    assert (caught.value.expected, caught.value.found, caught.value.offset) == (3, 2, 9)


def test_a_file_error_names_the_file(tmp_path):
    missing = tmp_path / "missing.csv"
    with pytest.raises(velkar.TextError) as caught:
        velkar.read_text(missing)
    assert caught.value.kind == "cannotOpen"
    assert str(caught.value).startswith(f"{missing}: ")
    bad = tmp_path / "bad.txt"
    bad.write_bytes(b"1 2\n3 \xff\n")
    with pytest.raises(velkar.TextError) as caught:
        velkar.read_text(bad)
    assert (caught.value.kind, caught.value.line, caught.value.text) == ("notUtf8", 2, "\\xFF")


def test_text_errors_survive_pickling():
    with pytest.raises(velkar.TextError) as caught:
        velkar.from_text("x\n")
    twin = pickle.loads(pickle.dumps(caught.value))
    assert (str(twin), twin.kind, twin.column) == (str(caught.value), "notANumber", 1)


def test_load_keeps_the_loaders_rules(tmp_path):
    path = tmp_path / "ragged.txt"
    path.write_text("1 2 3\n12abc\n4  5")
    m = velkar.load(path)
    assert m.shape == (3, 3)
    assert m.to_numpy().tolist() == [[1, 2, 3], [12, 0, 0], [4, 0, 5]]
    with pytest.raises(velkar.TextError, match="cannot|No such"):
        velkar.load(tmp_path / "missing.txt")


@pytest.mark.parametrize("delimiter", [None, " ", ",", ";", "\t"])
def test_written_text_reads_back_as_the_same_bits(tmp_path, rng, delimiter):
    a = special_array(rng, 13, 6, share=0.4)
    a[numpy.isnan(a)] = numpy.nan  # every NaN is written as nan
    path = tmp_path / "m.txt"
    velkar.Matrix(a).write_text(path, delimiter)
    back = velkar.read_text(os.fspath(path), delimiter=delimiter)
    assert_same_bits(back, a)
    assert path.read_text() == velkar.Matrix(a).to_text(delimiter)


def test_every_nan_is_written_as_nan_and_minus_nan_is_read():
    m = velkar.Matrix(numpy.array([[float("nan"), -float("nan")]]))
    assert m.to_text() == "nan nan\n"
    back = velkar.from_text("nan -nan\n").to_numpy()
    assert numpy.isnan(back).all() and numpy.signbit(back).tolist() == [[False, True]]


@pytest.mark.parametrize("delimiter", ["|", ",,", ""])
def test_unknown_delimiters_are_value_errors(delimiter):
    with pytest.raises(ValueError, match="delimiter"):
        velkar.from_text("1\n", delimiter)
    with pytest.raises(ValueError, match="delimiter"):
        velkar.Matrix([[1.0]]).to_text(delimiter)


def test_skip_rows_must_be_a_count():
    with pytest.raises(ValueError, match="skip_rows"):
        velkar.from_text("1\n", skip_rows=-1)


def test_a_failed_write_raises_and_leaves_the_file(tmp_path):
    target = tmp_path / "kept.txt"
    target.write_text("old\n")
    os.chmod(tmp_path, 0o500)
    try:
        if os.access(tmp_path, os.W_OK):
            pytest.skip("the directory stays writable (running as root)")
        with pytest.raises(velkar.TextError) as caught:
            velkar.Matrix([[1.0]]).write_text(target)
        assert caught.value.kind == "cannotWrite"
    finally:
        os.chmod(tmp_path, 0o700)
    assert target.read_text() == "old\n"


def test_a_write_into_a_missing_directory_raises(tmp_path):
    with pytest.raises(velkar.TextError) as caught:
        velkar.Matrix([[1.0]]).write_text(pathlib.Path(tmp_path, "no", "such.txt"))
    assert caught.value.kind == "cannotWrite"
    assert str(caught.value).startswith(str(tmp_path))


def test_csv_options_reach_the_reader():
    text = 'id,name,amount\n1,"Smith, J","1,234.5"\n2,Doe,NA\n'
    m = velkar.from_text(text, ",", 1, quote='"', thousands=",", columns=[0, 2], missing=-1.0)
    assert m.to_numpy().tolist() == [[1.0, 1234.5], [2.0, -1.0]]
    with pytest.raises(velkar.TextError) as caught:
        velkar.from_text('1,"2\n', ",", quote='"')
    assert caught.value.kind == "badQuote"
    with pytest.raises(velkar.TextError) as caught:
        velkar.from_text("1\n", ",", quote="'")
    assert caught.value.kind == "badFormat"
    with pytest.raises(ValueError, match="one character"):
        velkar.from_text("1\n", ",", quote='""')
    with pytest.raises(ValueError, match="column index"):
        velkar.from_text("1\n", ",", columns=[-1])
