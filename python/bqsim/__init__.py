"""bqsim from Python: run, drive and study S-function models with numpy,
pandas and matplotlib, over the same host, model and report libraries as the
``bqsim`` command line.

A Python process is one host process: a block library stays loaded from its
first use until :func:`clear`, so a block's module state carries over from
one run to the next, as it does in a host that keeps its libraries loaded.
Every block call of the process is made on one host thread, one at a time;
a run started from another thread meanwhile waits for the one in progress.
The interpreter lock is released while the host works.
"""

from __future__ import annotations

import json
import os
import signal
import sys
import threading
from typing import Any, Iterable, Mapping, Optional

from . import _paths

try:
    import numpy  # noqa: F401
except ModuleNotFoundError:
    # Another interpreter of the version the module was built for (a pyenv
    # python3 ahead of Debian's on PATH) takes numpy from where the build found
    # it; any other is told which interpreter to use.
    if sys.version_info[:2] != _paths.PYTHON_VERSION or not _paths.NUMPY_SITE:
        raise ImportError(
            f"bqsim: this Python {sys.version_info[0]}.{sys.version_info[1]} has no numpy; the "
            f"package was built for {_paths.PYTHON}: run it with that interpreter") from None
    sys.path.append(_paths.NUMPY_SITE)

from . import _core  # noqa: E402
from ._errors import BlockCrashed, BlockError, Error, ModelError
from ._model import Model
from ._model import load as _load
from ._result import Result, from_log

__all__ = ["BlockCrashed", "BlockError", "Error", "Model", "ModelError", "Result", "clear",
           "drive", "load", "plot", "read", "run", "sweep"]
__version__ = "0.1.0"

# The process's one host: its thread and the libraries it keeps loaded.
_host = _core.Host(str(_paths.BLOCKS))


def _after_fork() -> None:
    # A forked child has no host thread: it gets a host of its own, and the
    # parent's lets go of the thread that is gone.
    global _host
    _host.forsake()
    _host = _core.Host(str(_paths.BLOCKS))


os.register_at_fork(after_in_child=_after_fork)


def load(model: "os.PathLike[str] | str | Mapping[str, Any]", folders: Iterable[str] = ()) -> Model:
    """A model from a file (TOML, docs/models.md) or from a dict of the same
    shape, ``{"model": {...}, "blocks": {...}, "line": [...]}``.

    ``folders`` are searched for block libraries before the model's folder
    (the current folder for a dict) and the built-in blocks, as ``--path``.
    The model is built and its blocks set up at once, so a bad model raises
    ModelError here, with the command line's message."""
    return _load(model, folders, host=_host)


def _catches_interrupt() -> bool:
    # Python takes SIGINT on the main thread only, and only its own handler
    # is ours to stand in for.
    return (threading.current_thread() is threading.main_thread()
            and signal.getsignal(signal.SIGINT) is signal.default_int_handler)


def run(model: Model, stop: Optional[float] = None, log: bool = True,
        isolated: bool = False) -> Result:
    """Run the model as ``bqsim run`` does and return its Result.

    ``stop`` overrides the model's stop time (``--stop``). With ``log`` the
    logged signals are kept as numpy arrays; without, only the summary is
    made. The first run after import or :func:`clear` equals the command
    line's bit for bit; later runs continue from the blocks' module state.

    Ctrl-C stops the run at the next hit, terminates its blocks and raises
    KeyboardInterrupt. ``isolated=True`` runs the model in a child ``bqsim``
    process instead, from fresh libraries, so that a crashing block raises
    BlockCrashed instead of ending this process."""
    if not isinstance(model, Model):
        raise TypeError(f"run: give a Model from bqsim.load, not {type(model).__name__}")
    if isolated:
        from ._sweep import run_isolated

        return run_isolated(model, stop, log)
    if stop is not None:
        stop = float(stop)
    raw = _host.run(*model._source(), stop, bool(log), _catches_interrupt())
    return from_log(raw, json.loads(raw.summary_json))


def clear() -> None:
    """Unload every block library, as ``clear`` does in the host's command
    window: the next run starts from the blocks' initial module state."""
    _host.clear()


from ._drive import drive  # noqa: E402
from ._plot import plot  # noqa: E402
from ._sweep import read, sweep  # noqa: E402
