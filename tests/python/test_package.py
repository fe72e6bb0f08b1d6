"""The installed package: its type stub agrees with the module, it is marked
as typed, its version has one source, and its license file is the one
pyproject.toml names."""

import ast
import importlib.resources
import inspect
import pathlib
import re
import tomllib

import vask

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = importlib.resources.files("vask") / "__init__.pyi"


def stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def is_alias(node):
    return isinstance(node, ast.AnnAssign) and isinstance(node.annotation, ast.Name) and \
        node.annotation.id == "TypeAlias"


def stub_top_level():
    """Names the stub declares or re-exports (type aliases aside), its classes
    and its functions."""
    names, classes, functions = set(), {}, {}
    for node in stub_tree().body:
        if isinstance(node, ast.ImportFrom):
            names.update(a.asname for a in node.names if a.asname == a.name)
        elif isinstance(node, ast.ClassDef):
            names.add(node.name)
            classes[node.name] = node
        elif isinstance(node, ast.FunctionDef):
            names.add(node.name)
            functions[node.name] = node
        elif isinstance(node, ast.AnnAssign) and not is_alias(node):
            names.add(node.target.id)
    return names, classes, functions


def runtime_names():
    """The extension's names (the private ones too), what the package loads
    on first use (in __all__), and the package's own two."""
    extension = {n for n in dir(vask._vask) if not n.startswith("__")}
    return extension | set(vask.__all__) | {"__version__", "__all__"}


def test_stub_names_match_the_module():
    names, _, _ = stub_top_level()
    assert names == runtime_names()


def shape_of_stub(fn, drop_first):
    """(name, kind, has default) of each parameter, as inspect reports them."""
    a = fn.args
    P = inspect.Parameter
    out = []
    positional = [(p, P.POSITIONAL_ONLY) for p in a.posonlyargs] + [(p, P.POSITIONAL_OR_KEYWORD) for p in a.args]
    first_default = len(positional) - len(a.defaults)
    for i, (p, kind) in enumerate(positional):
        out.append((p.arg, kind, i >= first_default))
    if a.vararg:
        out.append((a.vararg.arg, P.VAR_POSITIONAL, False))
    for p, d in zip(a.kwonlyargs, a.kw_defaults):
        out.append((p.arg, P.KEYWORD_ONLY, d is not None))
    if a.kwarg:
        out.append((a.kwarg.arg, P.VAR_KEYWORD, False))
    if drop_first:
        return out[1:]
    if out and out[0][0] == "self":  # inspect reports a builtin's self as positional-only
        out[0] = ("self", P.POSITIONAL_ONLY, False)
    return out


def shape_of(sig):
    return [(p.name, p.kind, p.default is not p.empty) for p in sig.parameters.values()]


def test_stub_classes_and_signatures_match_the_module():
    _, classes, functions = stub_top_level()
    for name, node in classes.items():
        cls = getattr(vask, name)
        members = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
        own = {n for n in vars(cls) if not n.startswith("__")}
        assert {n for n in members if not n.startswith("__")} == own, name
        for member, fn in members.items():
            if member == "__new__":
                assert shape_of_stub(fn, True) == shape_of(inspect.signature(cls)), name
            elif not member.startswith("__") and callable(vars(cls)[member]):  # properties aside
                runtime = inspect.signature(getattr(cls, member))
                assert shape_of_stub(fn, False) == shape_of(runtime), f"{name}.{member}"
    for name, fn in functions.items():
        assert shape_of_stub(fn, False) == shape_of(inspect.signature(getattr(vask, name))), name


def test_the_package_is_marked_as_typed():
    files = importlib.resources.files("vask")
    assert (files / "py.typed").is_file()
    assert STUB.is_file()


def pyproject():
    return tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))


def test_version_has_one_source():
    project = pyproject()
    assert "version" not in project["project"] and "version" in project["project"]["dynamic"]
    source = project["tool"]["scikit-build"]["metadata"]["version"]
    assert source["provider"] == "scikit_build_core.metadata.regex"
    # The provider's default pattern, applied to the file it reads.
    text = (ROOT / source["input"]).read_text(encoding="utf-8")
    m = re.search(r"""(?im)^(__version__|VERSION)(?: ?\: ?str)? *= *(['"])v?(?P<value>.+?)\2""", text)
    assert m and m["value"] == vask.__version__
    assert re.fullmatch(r"\d+\.\d+\.\d+", vask.__version__)


def test_license_file_is_the_license_pyproject_names():
    assert pyproject()["project"]["license"] == {"text": "MIT"}
    license_text = (ROOT / "LICENSE").read_text(encoding="utf-8")
    assert license_text.startswith("MIT License\n")
    assert "Permission is hereby granted, free of charge" in license_text
