"""The result of a run: the log's columns as numpy arrays and the summary."""

from __future__ import annotations

from typing import Any, Optional

import numpy as np


class Result:
    """A run's log and summary.

    ``time`` and every array of ``signals`` view the host's own buffer of the
    run (no copy per sample); ``summary`` is the dict that ``bqsim run
    --summary`` writes, or None for a log read from CSV."""

    def __init__(self, columns: list[str], arrays: list[np.ndarray], summary: Optional[dict]):
        self.columns = list(columns)
        self.time = arrays[0] if arrays else np.empty(0)
        self.signals = dict(zip(self.columns[1:], arrays[1:]))
        self.summary = summary

    def __getitem__(self, name: str) -> np.ndarray:
        """The column of that name: ``"time"`` or ``"block:port[element]"``."""
        if name == "time":
            return self.time
        return self.signals[name]

    def __len__(self) -> int:
        return len(self.time)

    def to_pandas(self) -> Any:
        """The log as a pandas DataFrame, one column per log column with the
        CSV's names, time first: equal to the CSV that ``--output`` writes."""
        import pandas as pd

        data = {"time": self.time}
        data.update(self.signals)
        return pd.DataFrame(data, columns=self.columns)

    def __repr__(self) -> str:
        return f"<bqsim.Result {len(self)} rows, columns {self.columns}>"


def from_log(log: Any, summary: Optional[dict]) -> Result:
    arrays = [log.column(c) for c in range(len(log.header))] if log.rows else []
    return Result(log.header, arrays, summary)
