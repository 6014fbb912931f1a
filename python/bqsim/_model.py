"""A model to run: a model file or a dict of the same shape, with the
overrides that ``bqsim run --set`` would give it."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Iterable, Mapping, Optional, Sequence

from . import _core

DICT_NAME = "<dict>"


def plain(value: Any) -> Any:
    """numpy arrays and scalars as the lists and numbers TOML takes."""
    if hasattr(value, "tolist"):
        return value.tolist()
    if isinstance(value, Mapping):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


class Model:
    """A model file, or a dict of the same shape, and its overrides.

    Made by :func:`bqsim.load`; the host builds it anew for every run, as
    ``bqsim run`` does, so a changed file is read again."""

    def __init__(self, file: str, text: Optional[str], folders: Sequence[str], host: Any):
        self._file = file
        self._text = text
        self._folders = [str(f) for f in folders]
        self._overrides: list[str] = []
        self._host = host
        self._columns = self._check(self._overrides)

    @property
    def file(self) -> str:
        """The model file as given, or ``"<dict>"`` for a model from a dict."""
        return self._file

    @property
    def overrides(self) -> list[str]:
        """The overrides so far, each ``BLOCK.KEY=VALUE`` as ``--set`` takes it."""
        return list(self._overrides)

    @property
    def columns(self) -> list[str]:
        """The log's column names: ``time``, then ``block:port[element]``."""
        return list(self._columns)

    def set(self, name: "str | Mapping[str, Any]", value: Any = None) -> "Model":
        """Override a block setting or variable, as ``--set NAME=VALUE`` does:
        ``model.set("plant.den", [2, 3, 1])``. The value is written in TOML
        (a str becomes a TOML string). A dict sets several at once, checked
        together, for settings that must change together (the base period and
        the blocks' sample times). Raises ModelError at once for a name or
        value the model refuses, and keeps the overrides it had. Returns the
        model, so that calls chain."""
        pairs = list(name.items()) if isinstance(name, Mapping) else [(name, value)]
        texts = []
        for key, item in pairs:
            if not isinstance(key, str):
                raise TypeError(f"set: a name is a str as in 'plant.den', not {type(key).__name__}")
            texts.append(f"{key}={_core.value_text(plain(item))}")
        overrides = self._overrides + texts
        self._columns = self._check(overrides)
        self._overrides = overrides
        return self

    def _check(self, overrides: list[str]) -> list[str]:
        return self._host.check(self._file, self._text, overrides, self._folders)

    def _source(self) -> tuple:
        return (self._file, self._text, list(self._overrides), list(self._folders))

    def toml(self) -> str:
        """The model's TOML text (the file's, or the dict's), without the overrides."""
        if self._text is not None:
            return self._text
        return Path(self._file).read_text()

    def __repr__(self) -> str:
        sets = "".join(f", set {o}" for o in self._overrides)
        return f"<bqsim.Model {self._file}{sets}>"


def load(model: "os.PathLike[str] | str | Mapping[str, Any]", folders: Iterable[str] = (),
         *, host: Any) -> Model:
    if isinstance(model, Mapping):
        text = _core.model_text(plain(dict(model)))
        return Model(DICT_NAME, text, list(folders), host)
    if isinstance(model, (str, os.PathLike)):
        return Model(os.fspath(model), None, list(folders), host)
    raise TypeError(f"load: give a model file's path or a dict, not {type(model).__name__}")
