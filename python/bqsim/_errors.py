"""The exceptions of bqsim: each carries the one-line message that the
command line prints after ``bqsim: error:``."""

from . import _core

Error = _core.Error
Error.__doc__ = """Base of every bqsim error; str(e) is the command line's one-line message."""

ModelError = _core.ModelError
ModelError.__doc__ = """A bad model, override, input or setting: the message names the file,
line and column (or the option) and the fix, as the command line's does."""

BlockError = _core.BlockError
BlockError.__doc__ = """A block reported an error through its error status: the message names
the block, the method's hit and time, and the block's own text."""


class BlockCrashed(Error):
    """A block crashed or called exit() in a child process (``isolated=True``):
    the message is the child's one-line crash report; ``status`` is the
    child's exit status, negative for the signal that ended it."""

    def __init__(self, message: str, status: int):
        super().__init__(message)
        self.status = status
