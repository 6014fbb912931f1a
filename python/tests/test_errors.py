"""Every exception kind, with the command line's one-line message."""

import signal

import numpy as np
import pytest

import bqsim
from conftest import FIXTURES, cli, python

FAIL = """period = 1.0
stop = 10.0
[blocks.f]
type = "sfunction"
function = "bq_fail"
parameters = 1.0
[log]
signals = ["f:0"]
"""

BOOM = """period = 1.0
stop = 10.0
[blocks.boom]
type = "sfunction"
function = "bq_rogue"
parameters = [[1.0], [1.0, 4.0]]
[log]
signals = ["boom:0"]
"""


def message(*args):
    """The command line's message for these arguments, without its prefix."""
    r = cli(*args, check=False)
    assert r.returncode == 1, r.stderr
    return r.stderr.splitlines()[0].removeprefix("bqsim: error: ")


def test_the_hierarchy():
    for kind in (bqsim.ModelError, bqsim.BlockError, bqsim.BlockCrashed):
        assert issubclass(kind, bqsim.Error) and issubclass(kind, Exception)
        assert kind.__doc__


# Each: the model file, a setting to override or None, a stop time or None.
@pytest.mark.parametrize("file, setting, stop", [
    ("missing.toml", None, None),
    ("examples/selftune.toml", ("plant.dens", [1.0]), None),
    ("examples/selftune.toml", ("plant.den", "six"), None),
    ("examples/selftune.toml", None, -1.0),
])
def test_model_errors_carry_the_command_lines_message(file, setting, stop):
    args = ["run", file, "--quiet"]
    if setting is not None:
        args += ["--set", f"{setting[0]}={bqsim._core.value_text(setting[1])}"]
    if stop is not None:
        args += ["--stop", str(stop)]
    want = message(*args)
    with pytest.raises(bqsim.ModelError) as e:
        model = bqsim.load(file)
        if setting is not None:
            model.set(*setting)
        bqsim.run(model, stop=stop)
    assert str(e.value) == want


def test_a_dict_model_error_names_its_place():
    with pytest.raises(bqsim.ModelError, match=r"^<dict>:\d+:\d+: "):
        bqsim.load({"period": 1.0, "blocks": {"g": {"type": "no_such_type"}}})
    with pytest.raises(TypeError, match="blocks.g.k: a object"):
        bqsim.load({"blocks": {"g": {"type": "gain", "k": object()}}})


def test_block_error_names_block_and_hit(write):
    model = write("fail.toml", FAIL)
    want = message("run", model, "--path", FIXTURES)
    with pytest.raises(bqsim.BlockError) as e:
        bqsim.run(bqsim.load(model, folders=[FIXTURES]))
    assert str(e.value) == want == "f at hit 3 (t = 3): the input left its range"
    # The host goes on after a block error.
    assert bqsim.run(bqsim.load("examples/selftune.toml"), stop=10).summary


def test_drive_errors():
    with pytest.raises(bqsim.ModelError, match="inputs: 3 columns, bq_estim takes 2"):
        bqsim.drive("bq_estim", [1.0], np.zeros((4, 3)))
    with pytest.raises(bqsim.ModelError, match="block library bq_none.mexa64 not found"):
        bqsim.drive("bq_none", [1.0], np.zeros((4, 1)))


def test_a_crash_in_process_prints_the_command_lines_report(write):
    model = write("boom.toml", BOOM)
    want = cli("run", model, "--path", FIXTURES, check=False)
    r = python(f"import bqsim; bqsim.run(bqsim.load({str(model)!r}, folders=[{str(FIXTURES)!r}]))")
    assert r.returncode == want.returncode == -signal.SIGSEGV
    assert r.stderr == want.stderr
    assert want.stderr.endswith("crashed with SIGSEGV in mdlOutputs at hit 4\n")


def test_isolated_raises_block_crashed(write):
    model = write("boom.toml", BOOM)
    with pytest.raises(bqsim.BlockCrashed) as e:
        bqsim.run(bqsim.load(model, folders=[FIXTURES]), isolated=True)
    assert e.value.status == -signal.SIGSEGV
    assert str(e.value).startswith("boom (") and str(e.value).endswith(
        "crashed with SIGSEGV in mdlOutputs at hit 4")
