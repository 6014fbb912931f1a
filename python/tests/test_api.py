"""Every public name is documented and has its stub."""

import ast
import inspect
from pathlib import Path

import bqsim


def test_every_public_name_has_a_docstring_and_a_stub():
    stub = ast.parse((Path(bqsim.__file__).parent / "__init__.pyi").read_text())
    stubbed = {node.name for node in stub.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    assert inspect.getdoc(bqsim)
    for name in bqsim.__all__:
        thing = getattr(bqsim, name)
        assert inspect.getdoc(thing), name
        assert name in stubbed, name
        members = vars(thing).items() if inspect.isclass(thing) else ()
        for member, value in members:
            if not member.startswith("_") and (callable(value) or isinstance(value, property)):
                assert inspect.getdoc(value), f"{name}.{member}"
    assert (Path(bqsim.__file__).parent / "py.typed").exists()
