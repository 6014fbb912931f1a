"""A run's log drawn with matplotlib, for notebooks."""

from __future__ import annotations

from typing import Any, Optional, Sequence


def plot(result: Any, signals: Optional[Sequence[Sequence[str] | str]] = None,
         figsize: tuple[float, float] | None = None) -> Any:
    """Draw the run's signals as stacked panels over time, one panel per
    logged port (``block:port``, each element a line) unless ``signals``
    groups them: each entry a port, a column name, or a list of them that
    share a panel. Returns the matplotlib Figure."""
    import matplotlib.pyplot as plt

    if not result.signals:
        raise ValueError("plot: the result has no logged signals (run it with log=True)")
    ports: dict[str, list[str]] = {}
    for column in result.columns[1:]:
        ports.setdefault(column.split("[")[0], []).append(column)
    if signals is None:
        panels = list(ports.values())
    else:
        panels = []
        for entry in signals:
            names = [entry] if isinstance(entry, str) else list(entry)
            panels.append([c for n in names for c in ports.get(n, [n])])
    height = max(1.6 * len(panels), 3.0)
    figure, axes = plt.subplots(len(panels), 1, sharex=True, squeeze=False,
                                figsize=figsize or (9.0, height))
    for axis, columns in zip(axes[:, 0], panels):
        for column in columns:
            axis.plot(result.time, result[column], label=column, linewidth=0.9)
        axis.legend(loc="upper right", fontsize="small")
        axis.grid(True, alpha=0.3)
    axes[-1, 0].set_xlabel("time")
    figure.tight_layout()
    return figure
