"""What the shared core must survive: C++ running out of memory inside a
call, a function object cleared by the collector, attributes reassigned
while a signature is built, and a file's __exit__ that re-raises."""

import builtins
import importlib
import inspect
import os
import pickle
import subprocess
import sys
import textwrap

import pytest


def load(name):
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as e:
        if e.name == name:
            pytest.skip(f"{name} is not built in this environment")
        raise


def run_child(code, timeout=300):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


# -- C++ exceptions at the call boundary ---------------------------------------------

# Builds the native matcher of a large pattern-engine checker under a cap on
# the address space, at many caps in turn, in one process: a cap that is
# met while the matcher's tables grow makes the C++ throw std::bad_alloc.
# The pattern is compiled before the cap (the module's `re` hands out a
# fresh, ready object), so that the cap falls mostly on the C++ work.
# Each outcome is printed before the next cap, so a crash shows where; the
# caps grow until two in a row are enough.
BAD_ALLOC_CHILD = r"""
import gc, re, resource, sys, types
from vorpix import wordgate

wordgate._HAS_AC = False  # the pattern engine, whatever the list's size
words = [f"w{i:05d}x{(i * 7919) % 99991:05d}" for i in range(STEPS_WORDS)]
ready = {}
shim = types.ModuleType("re")
shim.__dict__.update(vars(re))
shim.compile = lambda pattern, flags=0: ready.pop((pattern, flags), None) or re.compile(pattern, flags)
wordgate.re = shim

probe = wordgate.PromptBanChecker(builtin_words=words, use_default=False, ignore_case=IGNORE_CASE)
key = (probe._ban_regex.pattern, probe._ban_regex.flags)
expected = probe.find_matched_words("-- w00007x55433 w00008x63352 --")
# The probe stays alive: what it would free is room that a build under the
# cap could take without growing the address space at all.

def address_space():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
streak = 0
for step in range(STEPS):
    gc.collect()
    re.purge()
    ready[key] = re.compile(*key)  # a new object: no matcher yet
    cap = address_space() + step * STEP_BYTES
    resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
    try:
        checker = wordgate.PromptBanChecker(builtin_words=words, use_default=False, ignore_case=IGNORE_CASE)
        outcome = "ok"
    except MemoryError:
        outcome = "MemoryError"
    except BaseException as e:
        outcome = type(e).__name__
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    if outcome == "ok" and checker.find_matched_words("-- w00007x55433 w00008x63352 --") != expected:
        outcome = "wrong result"
    checker = None
    ready.clear()
    print(step, outcome, flush=True)
    streak = streak + 1 if outcome == "ok" else 0
    if streak == 2:
        break
"""


@pytest.mark.parametrize("ignore_case", [True, False], ids=["ignore case", "exact case"])
def test_out_of_memory_in_cpp_gives_memory_error(ignore_case):
    pytest.importorskip("resource")
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        # AddressSanitizer maps its own bookkeeping beside every allocation;
        # under the cap those mappings fail first and it ends the process.
        pytest.skip("an address-space cap stops AddressSanitizer itself")
    load("vorpix.wordgate")
    code = (BAD_ALLOC_CHILD.replace("STEPS_WORDS", "2000").replace("STEPS", "200")
            .replace("STEP_BYTES", str(16 * 1024)).replace("IGNORE_CASE", str(ignore_case)))
    proc = run_child(code)
    outcomes = [line.split(maxsplit=1)[1] for line in proc.stdout.splitlines()]
    assert proc.returncode == 0, (proc.returncode, outcomes[-3:], proc.stderr[-2000:])
    assert set(outcomes) <= {"ok", "MemoryError"}, outcomes
    # From too little to enough, through every cap in between.
    assert outcomes[0] == "MemoryError" and outcomes[-2:] == ["ok", "ok"], outcomes
    assert outcomes.count("MemoryError") >= 4, outcomes


# -- a cleared function object ------------------------------------------------------------

# tp_clear is what the collector calls on a function in a cycle; a finalizer
# run in the same collection may still reach the function afterwards.
CLEARED_CHILD = r"""
import ctypes, inspect
from vorpix import wordgate

f = wordgate._xor
get_slot = ctypes.pythonapi.PyType_GetSlot
get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
Py_tp_clear = 51
clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(f), Py_tp_clear))
assert clear(f) == 0
print(repr(f).startswith("<function  at 0x"))
print(repr((f.__name__, f.__qualname__, f.__module__, f.__doc__, f.__defaults__, f.__kwdefaults__,
            f.__annotations__)))
print(repr((f(b"ab", b"k"), f(data=b"ab", key=b"k"))))
try:
    f(b"ab")
except TypeError as e:
    print(e)
print(inspect.signature(f))
f.__name__, f.__defaults__ = "again", (b"k",)
print(f.__name__, f(b"ab"))
"""


def test_cleared_function_stays_usable():
    load("vorpix.wordgate")
    proc = run_child(CLEARED_CHILD)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.splitlines() == [
        "True",
        "('', '', None, None, None, None, None)",
        "(b'\\n\\t', b'\\n\\t')",
        "() missing 1 required positional argument: 'key'",
        "(data, key)",
        "again b'\\n\\t'",
    ]


# -- the signature while its attributes change -----------------------------------------------


def test_signature_built_from_the_attributes_it_started_with(monkeypatch):
    wordgate = load("vorpix.wordgate")
    f = wordgate.PromptBanChecker.create_pickle_file
    params = list(inspect.signature(f).parameters)
    defaults = tuple(object() for _ in params)  # only this tuple holds them
    annotations = {name: f"ann-{name}-{id(defaults)}" for name in params} | {"return": "nothing"}
    monkeypatch.setattr(f, "__defaults__", defaults)
    monkeypatch.setattr(f, "__annotations__", dict(annotations))
    expected = [(p, defaults[i], annotations[p]) for i, p in enumerate(params)]
    del defaults

    made = []

    class Reassigning(inspect.Parameter):
        __slots__ = ()

        def __init__(self, *args, **kwargs):
            if not made:
                # The first parameter is being made: the attributes change
                # under the signature, and what they held is freed.
                f.__defaults__ = None
                f.__annotations__ = {"return": 0}
                junk = [(object(), str(i)) for i in range(2000)]  # reuses the freed memory
                del junk
            made.append(args[0])
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(inspect, "Parameter", Reassigning)
    sig = f.__signature__
    assert [(p.name, p.default, p.annotation) for p in sig.parameters.values()] == expected
    assert sig.return_annotation == "nothing"
    assert made == params


# -- a file whose __exit__ re-raises ----------------------------------------------------------


class Reraising:
    """A file whose __exit__ raises the error it is given, as a context
    manager that logs and re-raises does."""

    def __init__(self, real):
        self.real = real

    def __enter__(self):
        return self.real.__enter__()

    def __exit__(self, exc_type, exc, tb):
        self.real.__exit__(exc_type, exc, tb)
        if exc is not None:
            raise exc


def python_reference(path):
    with Reraising(builtins.open(path, "rb")) as f:
        return pickle.load(f)


def test_exit_reraising_the_body_error_keeps_its_context(monkeypatch, tmp_path):
    wordgate = load("vorpix.wordgate")
    path = tmp_path / "damaged.pkl"
    path.write_bytes(pickle.dumps(["a", "b"])[:-3])
    monkeypatch.setattr(wordgate, "open", lambda *a, **k: Reraising(builtins.open(*a, **k)), raising=False)
    with pytest.raises(pickle.UnpicklingError) as got:
        wordgate.PromptBanChecker._load_from_file(str(path))
    with pytest.raises(pickle.UnpicklingError) as want:
        python_reference(path)
    assert got.value.__context__ is not got.value
    assert got.value.__context__ is None and want.value.__context__ is None
