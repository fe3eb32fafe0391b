"""The installed .pyi stubs say what the runtime has: every public module name,
every class member, and for each function its parameters, defaults and
annotations as the runtime exposes them."""

import ast
import importlib
import inspect
import os
import pathlib

import pytest

from listed import MODULES


def load(name):
    try:
        mod = importlib.import_module(name)
    except ModuleNotFoundError as e:
        if e.name == name:
            pytest.skip(f"{name} is not built in this environment")
        raise
    stub = pathlib.Path(mod.__file__).parent / (name.rsplit(".", 1)[1] + ".pyi")
    assert stub.exists(), f"no stub installed for {name}"
    return mod, ast.parse(stub.read_text(encoding="utf-8"))


def stub_functions(body):
    for node in body:
        if isinstance(node, ast.FunctionDef):
            yield node


def check_function(runtime, node, where):
    sig = inspect.signature(runtime)
    args = node.args
    stub_params = args.posonlyargs + args.args
    decorators = {d.id for d in node.decorator_list if isinstance(d, ast.Name)}
    names = [a.arg for a in stub_params]
    if "classmethod" in decorators:
        names = names[1:]
        stub_params = stub_params[1:]
    runtime_params = [p for p in sig.parameters.values() if p.kind not in (p.VAR_KEYWORD, p.KEYWORD_ONLY)]
    expected = [p.name for p in runtime_params]
    assert names == expected, f"{where}: parameters {names} != runtime {expected}"
    has_kwargs = any(p.kind is p.VAR_KEYWORD for p in sig.parameters.values())
    assert (args.kwarg is not None) == has_kwargs, f"{where}: **kwargs differs"

    defaults = [None] * (len(stub_params) - len(args.defaults)) + list(args.defaults)
    for param, node_default, arg in zip(runtime_params, defaults, stub_params):
        if param.default is inspect.Parameter.empty:
            assert node_default is None, f"{where}: {param.name} has no default at runtime"
        else:
            assert node_default is not None, f"{where}: {param.name} lacks its default"
            # repr as well: 10 == 10.0 and 0 == False, but callers see the type.
            stub_default = ast.literal_eval(node_default)
            assert stub_default == param.default, f"{where}: default of {param.name}"
            assert repr(stub_default) == repr(param.default), f"{where}: type of the default of {param.name}"
        if param.annotation is not inspect.Parameter.empty:
            assert arg.annotation is not None, f"{where}: {param.name} lacks its annotation"
            assert ast.unparse(arg.annotation) == param.annotation, f"{where}: annotation of {param.name}"
    runtime_kwonly = [p for p in sig.parameters.values() if p.kind is p.KEYWORD_ONLY]
    names = [a.arg for a in args.kwonlyargs]
    assert names == [p.name for p in runtime_kwonly], f"{where}: keyword-only parameters differ"
    for param, node_default, arg in zip(runtime_kwonly, args.kw_defaults, args.kwonlyargs):
        if param.default is inspect.Parameter.empty:
            assert node_default is None, f"{where}: {param.name} has no default at runtime"
        else:
            assert node_default is not None, f"{where}: {param.name} lacks its default"
            assert repr(ast.literal_eval(node_default)) == repr(param.default), f"{where}: default of {param.name}"
        if param.annotation is not inspect.Parameter.empty:
            assert arg.annotation is not None and ast.unparse(arg.annotation) == param.annotation, \
                f"{where}: annotation of {param.name}"
    if sig.return_annotation is not inspect.Signature.empty:
        assert node.returns is not None, f"{where}: no return annotation"
        assert ast.unparse(node.returns) == sig.return_annotation, f"{where}: return annotation"


@pytest.mark.parametrize("name", MODULES)
def test_stub_matches_runtime(name):
    mod, tree = load(name)
    public = {n for n in vars(mod) if not n.startswith("__")}
    declared = set()
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            declared.update(a.asname or a.name for a in node.names)
        elif isinstance(node, ast.AnnAssign):
            declared.add(node.target.id)
        elif isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            declared.add(node.name)
        elif isinstance(node, ast.Assign):
            declared.update(t.id for t in node.targets)
    # Optional imports may be absent at runtime; everything present must be declared.
    assert public <= declared, f"{name}: stub lacks {sorted(public - declared)}"

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            check_function(getattr(mod, node.name), node, f"{name}.{node.name}")
        if isinstance(node, ast.ClassDef):
            cls = getattr(mod, node.name)
            if issubclass(cls, tuple):
                # A named tuple: the stub names its fields, in order; its
                # methods are the interpreter's own.
                fields = tuple(m.target.id for m in node.body if isinstance(m, ast.AnnAssign))
                assert fields == cls._fields, f"{name}.{node.name}: fields {fields} != {cls._fields}"
                continue
            members = {m.name for m in stub_functions(node.body)}
            attrs = {m.target.id for m in node.body if isinstance(m, ast.AnnAssign)}
            own = {k for k in vars(cls) if not k.startswith("__") or k == "__init__"}
            assert own <= members | attrs, f"{name}.{node.name}: stub lacks {sorted(own - members - attrs)}"
            for m in stub_functions(node.body):
                check_function(getattr(cls, m.name), m, f"{name}.{node.name}.{m.name}")


def test_installed_extensions_are_the_listed_modules():
    # A module.cmake that declares a target the list lacks would ship a
    # module that no stub, hostile-input or sanitizer check ever looks at.
    import importlib.machinery
    import vorpix

    root = pathlib.Path(vorpix.__file__).parent
    found = set()
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        for path in root.rglob("*" + suffix):
            rel = path.relative_to(root).with_name(path.name.split(".", 1)[0])
            found.add(".".join(("vorpix",) + rel.parts))
    assert found, "no extension module installed"
    assert found <= set(MODULES)
    if not os.environ.get("VORPIX_MODULES"):
        assert found == set(MODULES)
