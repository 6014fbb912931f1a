"""bqsim.load and bqsim.run against bqsim run: the same log and summary,
module state across runs, and model.set as --set."""

import json
import tomllib

import numpy as np
import pytest

import bqsim
from conftest import EXAMPLES, SOURCE, assert_same_log, bits, cli_run, python

# The demo loop and an open-loop identification run.
MODELS = ["selftune.toml", "identify_prbs.toml"]


@pytest.mark.parametrize("name", MODELS)
def test_first_run_after_clear_equals_the_command_line(name, tmp_path):
    path = f"examples/{name}"
    want_log, want_summary = cli_run(path, tmp_path)
    bqsim.clear()
    got = bqsim.run(bqsim.load(path))
    assert_same_log(got, want_log)
    assert got.summary == want_summary


def test_first_run_after_import_equals_the_command_line(tmp_path):
    _, want = cli_run("examples/selftune.toml", tmp_path)
    r = python("import bqsim, json; r = bqsim.run(bqsim.load('examples/selftune.toml'));"
               "print(json.dumps(r.summary))")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == want


def test_the_readme_command_prints_the_estimate():
    r = python("import bqsim; r = bqsim.run(bqsim.load('examples/selftune.toml'));"
               " print(r.summary['loop']['estimated'])")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("{'Kp': 0.315")


def test_a_dict_model_runs_as_its_file(tmp_path):
    text = (EXAMPLES / "selftune.toml").read_text()
    bqsim.clear()
    got = bqsim.run(bqsim.load(tomllib.loads(text)), stop=300)
    bqsim.clear()
    want = bqsim.run(bqsim.load(EXAMPLES / "selftune.toml"), stop=300)
    assert_same_log(got, want)
    assert got.summary["loop"] == want.summary["loop"]


# Each: what model.set is given, and the --set texts it must equal.
SETTINGS = [
    (("plant.den", np.array([2, 3, 1, 0.5])), ["plant.den=[ 2.0, 3.0, 1.0, 0.5 ]"]),
    # The base period and the blocks' sample times change together.
    (({"period": 2.0, "controller.parameters": 2, "estimator.parameters": 2.0,
       "critical.parameters": 2.0},),
     ["period=2.0", "controller.parameters=2", "estimator.parameters=2.0",
      "critical.parameters=2.0"]),
    (("dither.seed", np.int64(11)), ["dither.seed=11"]),
]


@pytest.mark.parametrize("given, texts", SETTINGS)
def test_set_overrides_as_the_command_line_does(given, texts, tmp_path):
    model = bqsim.load("examples/selftune.toml").set(*given)
    assert model.overrides == texts
    sets = [a for t in texts for a in ("--set", t)]
    want_log, want_summary = cli_run("examples/selftune.toml", tmp_path, *sets, "--stop", "2000")
    bqsim.clear()
    got = bqsim.run(model, stop=2000)
    assert_same_log(got, want_log)
    assert got.summary == want_summary


def test_a_refused_override_is_not_kept():
    model = bqsim.load("examples/selftune.toml").set("plant.num", [2.0])
    with pytest.raises(bqsim.ModelError, match="period"):
        model.set("period", 2.0)  # the blocks' sample times are still 1
    assert model.overrides == ["plant.num=[ 2.0 ]"]


def test_module_state_carries_over_and_clear_resets_it():
    model = bqsim.load("examples/selftune.toml")
    bqsim.clear()
    first = bqsim.run(model, stop=500)
    second = bqsim.run(model, stop=500)
    estimate = [f"estimator:0[{i}]" for i in range(6)]
    # A fresh estimator's first outputs are its start-up vector; the second
    # run continues from the first's estimate instead.
    start = [0.04, 0.06, 0.004, -1.3, 0.4, -0.01]
    assert [first[c][0] for c in estimate] == start
    assert [second[c][0] for c in estimate] != start
    assert not np.array_equal(bits(first["critical:0[0]"]), bits(second["critical:0[0]"]))
    bqsim.clear()
    assert_same_log(bqsim.run(model, stop=500), first)


def test_arrays_view_the_results_memory():
    r = bqsim.run(bqsim.load("examples/selftune.toml"), stop=100)
    column = r["plant:0[0]"]
    assert column.base is not None and not column.flags.owndata
    assert len(r.time) == 101 and r.time[-1] == 100.0
    del r
    assert np.isfinite(column).all()  # the log lives as long as a view of it


def test_a_run_without_log_still_summarizes(tmp_path):
    _, want = cli_run("examples/selftune.toml", tmp_path, "--stop", "1000")
    bqsim.clear()
    r = bqsim.run(bqsim.load("examples/selftune.toml"), stop=1000, log=False)
    assert r.summary == want
    assert len(r) == 0 and r.signals == {}


def test_to_pandas_equals_the_csv(tmp_path):
    import pandas as pd

    csv = tmp_path / "log.csv"
    from conftest import cli

    cli("run", "examples/selftune.toml", "--stop", "300", "--quiet", "--output", csv)
    bqsim.clear()
    frame = bqsim.run(bqsim.load("examples/selftune.toml"), stop=300).to_pandas()
    pd.testing.assert_frame_equal(frame, pd.read_csv(csv, float_precision="round_trip", dtype=float))
