"""What runs through a child bqsim process: sweeps and isolated runs; and
reading the CSV logs that bqsim writes."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any

import numpy as np

from ._result import Result


def read(path: "os.PathLike[str] | str") -> Result:
    """A CSV log as ``bqsim run --output`` or ``bqsim drive`` writes it, as a
    Result whose columns hold the file's numbers exactly; no summary."""
    import pandas as pd

    frame = pd.read_csv(path, float_precision="round_trip")
    columns = [str(c) for c in frame.columns]
    arrays = [frame[c].to_numpy(dtype=np.float64) for c in columns]
    return Result(columns, arrays, None)


def sweep(*args: Any, **kwargs: Any) -> Any:
    raise NotImplementedError


def run_isolated(*args: Any, **kwargs: Any) -> Any:
    raise NotImplementedError
