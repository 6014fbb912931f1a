"""bqsim.plot, and the example notebook run headless as nbconvert runs it."""

import matplotlib
import pytest

import bqsim
from conftest import EXAMPLES, SOURCE

matplotlib.use("Agg")


def test_plot_draws_a_panel_per_port_or_as_grouped():
    r = bqsim.run(bqsim.load("examples/selftune.toml"), stop=200)
    figure = bqsim.plot(r)
    ports = {c.split("[")[0] for c in r.columns[1:]}
    assert len(figure.axes) == len(ports)
    estimate = next(a for a in figure.axes if a.get_legend_handles_labels()[1][0] == "estimator:0[0]")
    assert len(estimate.lines) == 6
    grouped = bqsim.plot(r, signals=[["setpoint:0", "plant:0"], "critical:0[1]"])
    assert [len(a.lines) for a in grouped.axes] == [2, 1]
    with pytest.raises(ValueError, match="no logged signals"):
        bqsim.plot(bqsim.run(bqsim.load("examples/selftune.toml"), stop=10, log=False))


def test_the_example_notebook_runs_headless():
    import nbformat
    from nbconvert.preprocessors import ExecutePreprocessor

    notebook = nbformat.read(EXAMPLES / "selftune_python.ipynb", as_version=4)
    ExecutePreprocessor(timeout=600, kernel_name="python3").preprocess(
        notebook, {"metadata": {"path": str(SOURCE)}})
    printed = "".join(o.get("text", "") for c in notebook.cells if c.cell_type == "code"
                      for o in c.outputs)
    assert "critical_gain    estimated" in printed
    assert any("image/png" in o.get("data", {}) for c in notebook.cells
               if c.cell_type == "code" for o in c.outputs)
