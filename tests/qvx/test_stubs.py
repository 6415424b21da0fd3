"""The type stub of quarvex (its __init__.pyi and py.typed, in the built package) against the
package itself: the stub names exactly what the package exports, each class with exactly its
public members, each call and method with the parameters (names and kinds) it takes, each
enumeration with its members' values; every public name shows help text and a signature."""
import ast
import inspect
import os
from enum import IntEnum

import pytest

import quarvex

PKG_DIR = os.path.dirname(quarvex.__file__)
KIND = {"posonly": inspect.Parameter.POSITIONAL_ONLY, "arg": inspect.Parameter.POSITIONAL_OR_KEYWORD,
        "vararg": inspect.Parameter.VAR_POSITIONAL, "kwonly": inspect.Parameter.KEYWORD_ONLY,
        "kwarg": inspect.Parameter.VAR_KEYWORD}


def stub_tree():
    with open(os.path.join(PKG_DIR, "__init__.pyi"), encoding="utf-8") as f:
        return ast.parse(f.read())


STUB = stub_tree()
# The stub's own helpers (a leading underscore, such as the descriptor of the time settings) are
# no names of the package.
TOP = {n.name: n for n in STUB.body if isinstance(n, (ast.ClassDef, ast.FunctionDef)) and not n.name.startswith("_")}
CLASSES = {name: n for name, n in TOP.items() if isinstance(n, ast.ClassDef)}
FUNCTIONS = {name: n for name, n in TOP.items() if isinstance(n, ast.FunctionDef)}


def public(name):
    return not name.startswith("_") or name == "__init__"


def params_of(fn):
    """(name, kind) of a stub function's parameters, in order."""
    a = fn.args
    out = [(p.arg, KIND["posonly"]) for p in a.posonlyargs] + [(p.arg, KIND["arg"]) for p in a.args]
    if a.vararg:
        out.append((a.vararg.arg, KIND["vararg"]))
    out += [(p.arg, KIND["kwonly"]) for p in a.kwonlyargs]
    if a.kwarg:
        out.append((a.kwarg.arg, KIND["kwarg"]))
    return out


def runtime_params(obj):
    return [(p.name, p.kind) for p in inspect.signature(obj).parameters.values()]


def stub_members(cls_node):
    """The public names a stub class declares, with those of its stub bases."""
    names = {}
    for base in cls_node.bases:
        if isinstance(base, ast.Name) and base.id in CLASSES:
            names.update(stub_members(CLASSES[base.id]))
    for n in cls_node.body:
        if isinstance(n, ast.FunctionDef):
            names[n.name] = n
        elif isinstance(n, ast.AnnAssign):
            names[n.target.id] = n
        elif isinstance(n, ast.Assign):
            names[n.targets[0].id] = n
    return {k: v for k, v in names.items() if not k.startswith("_") or k == "__init__"}


def runtime_members(cls):
    """The public names of a class, without those of the host's own bases (int, Exception, object)."""
    host = set()
    for base in cls.__mro__[1:]:
        if not (base.__module__.startswith("quarvex") or base.__module__.startswith("redovurava")):
            host |= set(dir(base))
    if issubclass(cls, IntEnum):
        host |= set(dir(IntEnum))
        return {n for n in cls.__members__} | {n for n in dir(cls) if public(n) and n not in host and
                                               not n.startswith("__")}
    names = {n for n in dir(cls) if public(n) and n not in host and not n.startswith("__")}
    if "__init__" in vars(cls) or any("__init__" in vars(b) for b in cls.__mro__[:-1] if b.__module__ != "builtins"):
        names.add("__init__")
    return names


def test_stub_names_exactly_what_the_package_exports():
    assert set(TOP) == set(quarvex.__all__)
    assert os.path.exists(os.path.join(PKG_DIR, "py.typed"))


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_stub_class_declares_exactly_the_public_members(name):
    cls = getattr(quarvex, name)
    stub = stub_members(CLASSES[name])
    assert set(stub) - {"__init__"} == runtime_members(cls) - {"__init__"}
    for member, node in stub.items():
        if isinstance(node, ast.Assign):  # an enumeration's member, with its value
            assert cls[member] == ast.literal_eval(node.value), member
        elif isinstance(node, ast.FunctionDef) and not any(
                isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list):
            assert params_of(node) == runtime_params(getattr(cls, member)), member


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_stub_call_takes_the_parameters_the_call_takes(name):
    assert params_of(FUNCTIONS[name]) == runtime_params(getattr(quarvex, name))


@pytest.mark.parametrize("name", sorted(quarvex.__all__))
def test_every_public_name_has_help_and_a_signature(name):
    obj = getattr(quarvex, name)
    assert (obj.__doc__ or "").strip(), name
    inspect.signature(obj)
    if inspect.isclass(obj):
        assert (obj.__module__, obj.__qualname__) == ("quarvex", name)  # help names it quarvex.<name>
        for member, value in vars(obj).items():
            if not public(member):
                continue
            doc = value.__doc__ if isinstance(value, property) else getattr(value, "__doc__", None)
            assert (doc or "").strip() and "(self:" not in doc, f"{name}.{member}"
            if callable(value) and not isinstance(value, property):
                inspect.signature(getattr(obj, member))
