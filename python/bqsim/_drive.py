"""One block on recorded inputs, as ``bqsim drive`` runs it on CSV."""

from __future__ import annotations

from typing import Iterable, Sequence

import numpy as np


def drive(block: str, parameters: Sequence[float | Sequence[float]] = (), inputs=None,
          folders: Iterable[str] = ()) -> np.ndarray:
    """Run one block for one simulation run, a sample hit per row of
    ``inputs`` (one column per input element, in port order; a 1-D array is
    one column), and return its outputs: a row per hit, one column per output
    element in port order, the values that ``bqsim drive`` writes after the
    time. Each of ``parameters`` is one dialog parameter, a number or a list
    (``--param``). Row k is at time k times the block's sample period.

    The block's library is the one this process keeps loaded (see
    :func:`bqsim.clear`), searched in ``folders`` and then the built-in
    blocks, as ``--path``."""
    from . import _host

    if inputs is None:
        raise TypeError("drive: give inputs, a 2-D array with a row per hit")
    values = np.asarray(inputs, dtype=np.float64)
    if values.ndim == 1:
        values = values.reshape(-1, 1)
    params = [[float(v) for v in np.atleast_1d(np.asarray(p, dtype=np.float64)).ravel()]
              for p in parameters]
    outputs, columns = _host.drive(str(block), params, [str(f) for f in folders], values)
    return outputs
