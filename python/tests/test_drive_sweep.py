"""bqsim.drive against bqsim drive, bqsim.sweep against bqsim sweep, and
bqsim.read of the CSV they write."""

import numpy as np
import pandas as pd

import bqsim
from conftest import bits, cli


def test_drive_equals_the_command_line(tmp_path):
    out = tmp_path / "theta.csv"
    cli("drive", "bq_estim", "--param", "1", "--input", "data/uy.csv", "--output", out)
    want = bqsim.read(out)
    uy = bqsim.read("data/uy.csv")
    bqsim.clear()
    got = bqsim.drive("bq_estim", parameters=[1.0], inputs=np.column_stack([uy["u"], uy["y"]]))
    assert got.shape == (len(want), 6)
    for i, name in enumerate(want.columns[1:]):
        assert np.array_equal(bits(got[:, i]), bits(want[name])), name


def test_drive_takes_a_column_and_keeps_the_library_loaded():
    bqsim.clear()
    # bq_crit has no state: the same input, the same output, in any run.
    theta = np.tile([0.0177909, 0.0457884, 0.00757197, -1.68202, 0.906913, -0.153738], (3, 1))
    first = bqsim.drive("bq_crit", [1.0], theta)
    assert np.array_equal(first, bqsim.drive("bq_crit", [1.0], theta))
    # The estimator's state carries over from one drive to the next.
    k = np.arange(40.0)
    u = np.column_stack([np.sign(np.sin(0.3 * k)), np.sin(0.2 * k)])
    a = bqsim.drive("bq_estim", [1.0], u)
    b = bqsim.drive("bq_estim", [1.0], u)
    assert not np.array_equal(a, b)
    bqsim.clear()
    assert np.array_equal(bqsim.drive("bq_estim", [1.0], u), a)


SWEEP = """model = "{model}"
stop = 400.0
[[axis]]
set = "dither.amplitude"
values = [0.2, 0.4]
"""


def test_sweep_equals_the_command_lines_table(tmp_path):
    from conftest import EXAMPLES

    file = tmp_path / "s.toml"
    file.write_text(SWEEP.format(model=EXAMPLES / "selftune.toml"))
    cli("sweep", file, "--output", tmp_path / "cli.csv", "--jobs", "2")
    want = pd.read_csv(tmp_path / "cli.csv", float_precision="round_trip")
    got = bqsim.sweep(file, jobs=2)
    pd.testing.assert_frame_equal(got, want)
    # A dict of the same shape, its model relative to the current folder.
    from_dict = bqsim.sweep({"model": "examples/selftune.toml", "stop": 400.0,
                             "axis": [{"set": "dither.amplitude", "values": [0.2, 0.4]}]}, jobs=2)
    pd.testing.assert_frame_equal(from_dict.drop(columns=["model"], errors="ignore"),
                                  want.drop(columns=["model"], errors="ignore"))


def test_isolated_run_equals_the_in_process_first_run():
    model = bqsim.load("examples/selftune.toml").set("dither.seed", 3)
    bqsim.clear()
    here = bqsim.run(model, stop=600)
    there = bqsim.run(model, stop=600, isolated=True)
    assert there.columns == here.columns
    for name in here.columns:
        assert np.array_equal(bits(there[name]), bits(here[name])), name
    assert there.summary == here.summary
