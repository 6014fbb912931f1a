"""What the package's tests share: the built tree, the command line to
compare with, and small model files made in a temporary folder."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import bqsim
from bqsim import _paths

SOURCE = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("BQ_TEST_BUILD", SOURCE / "build"))
FIXTURES = BUILD / "fixtures"
EXAMPLES = SOURCE / "examples"


def cli(*args, check=True, cwd=SOURCE):
    """bqsim itself, run with these arguments."""
    r = subprocess.run([str(_paths.BQSIM), *map(str, args)], capture_output=True, text=True,
                       cwd=cwd)
    if check and r.returncode != 0:
        raise AssertionError(f"bqsim {' '.join(map(str, args))}: {r.stderr}")
    return r


def cli_run(model, tmp_path, *args):
    """The command line's log (a Result from its CSV) and summary dict."""
    csv, summary = tmp_path / "cli.csv", tmp_path / "cli.json"
    cli("run", model, "--quiet", "--output", csv, "--summary", summary, *args)
    return bqsim.read(csv), json.loads(summary.read_text())


def bits(array):
    return np.ascontiguousarray(array, dtype=np.float64).view(np.uint64)


def assert_same_log(got, want):
    """The same columns, bit for bit."""
    assert got.columns == want.columns
    for name in want.columns:
        assert np.array_equal(bits(got[name]), bits(want[name])), name


def python(code, **kwargs):
    """A fresh interpreter that imports the package under test."""
    env = dict(os.environ, PYTHONPATH=str(Path(bqsim.__file__).parents[1]))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          cwd=SOURCE, env=env, **kwargs)


@pytest.fixture
def write(tmp_path):
    """write(name, text) -> the path of a file made in the test's folder."""
    def make(name, text):
        path = tmp_path / name
        path.write_text(text)
        return path
    return make
