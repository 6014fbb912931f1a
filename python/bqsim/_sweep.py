"""What runs in a child ``bqsim`` process (sweeps, and isolated runs), and
reading the CSV files that bqsim writes. The interpreter itself is never
forked: the child is the bqsim program, started afresh."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any, Mapping, Optional

import numpy as np

from . import _core, _paths
from ._errors import BlockCrashed, ModelError
from ._model import DICT_NAME, Model, plain
from ._result import Result


def read(path: "os.PathLike[str] | str") -> Result:
    """A CSV log as ``bqsim run --output`` or ``bqsim drive`` writes it, as a
    Result whose columns hold the file's numbers exactly; no summary."""
    import pandas as pd

    frame = pd.read_csv(path, float_precision="round_trip")
    columns = [str(c) for c in frame.columns]
    arrays = [frame[c].to_numpy(dtype=np.float64) for c in columns]
    return Result(columns, arrays, None)


def _child(args: list[str]) -> subprocess.CompletedProcess:
    """bqsim with these arguments; its warnings are passed on, its failure
    raised with its own message."""
    r = subprocess.run([str(_paths.BQSIM), *args], capture_output=True, text=True)
    lines = r.stderr.splitlines()
    # A crash report ends the child by its signal (or status 125 for a
    # block's exit()); it is the last line the child wrote.
    if r.returncode < 0 or r.returncode == 125:
        report = lines[-1] if lines else f"bqsim ended with status {r.returncode}"
        for line in lines[:-1]:
            print(line, file=sys.stderr)
        raise BlockCrashed(report.removeprefix("bqsim: "), r.returncode)
    errors = [line for line in lines if line.startswith("bqsim: error: ")]
    for line in lines:
        if line not in errors:
            print(line, file=sys.stderr)
    if r.returncode != 0:
        message = errors[-1].removeprefix("bqsim: error: ") if errors else r.stderr.strip()
        raise ModelError(message)
    return r


def run_isolated(model: Model, stop: Optional[float], log: bool) -> Result:
    """``bqsim run`` of the model in a child process, from fresh libraries."""
    with tempfile.TemporaryDirectory(prefix="bqsim-") as folder:
        work = Path(folder)
        file, text, overrides, folders = model._source()
        if text is not None:
            # A dict's model looks for libraries in the current folder.
            (work / "model.toml").write_text(text)
            file, folders = str(work / "model.toml"), folders + [os.getcwd()]
        args = ["run", file, "--quiet", "--summary", str(work / "summary.json")]
        if log:
            args += ["--output", str(work / "log.csv")]
        if stop is not None:
            args += ["--stop", repr(float(stop))]
        for o in overrides:
            args += ["--set", o]
        for f in folders:
            args += ["--path", f]
        _child(args)
        summary = json.loads((work / "summary.json").read_text())
        if text is not None:
            summary["settings"]["model"] = DICT_NAME
        if log:
            logged = read(work / "log.csv")
            return Result(logged.columns, [logged[c] for c in logged.columns], summary)
        return Result(model.columns, [], summary)


def sweep(sweep: "os.PathLike[str] | str | Mapping[str, Any]", jobs: Optional[int] = None,
          output: "os.PathLike[str] | str | None" = None) -> Any:
    """Run a sweep file (docs/sweeps.md), or a dict of the same shape, as
    ``bqsim sweep`` does in a child process, and return its results table as
    a pandas DataFrame equal to the CSV it writes. A dict's ``model`` is
    relative to the current folder. ``jobs`` is ``--jobs`` (the number of
    cores when None); ``output`` keeps the table there and the runs in
    OUTPUT.d/, as ``--output`` does, where otherwise they go when the call
    returns."""
    import pandas as pd

    with tempfile.TemporaryDirectory(prefix="bqsim-sweep-") as folder:
        work = Path(folder)
        if isinstance(sweep, Mapping):
            table = dict(plain(dict(sweep)))
            if isinstance(table.get("model"), str):
                table["model"] = os.path.abspath(table["model"])
            path = work / "sweep.toml"
            path.write_text(_core.model_text(table))
        elif isinstance(sweep, (str, os.PathLike)):
            path = Path(sweep)
        else:
            raise TypeError(f"sweep: give a sweep file's path or a dict, not {type(sweep).__name__}")
        table_file = Path(output) if output is not None else work / "results.csv"
        args = ["sweep", str(path), "--output", str(table_file)]
        if jobs is not None:
            args += ["--jobs", str(int(jobs))]
        _child(args)
        return pd.read_csv(table_file, float_precision="round_trip")
