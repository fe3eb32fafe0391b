"""The fuzz targets' kept inputs (fuzz/seeds/ and fuzz/regressions/),
replayed through the plain driver built with the C++ compiler on PATH under
ASan and UBSan, without libFuzzer: every one must pass.  A control run whose
model takes the shortest match must be caught, or the replay is not trusted."""

import importlib.util
import os

import pytest

HOME = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_spec = importlib.util.spec_from_file_location("fuzzing", os.path.join(HOME, "fuzz", "fuzz.py"))
fuzzing = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fuzzing)

# The wheel tests run where no compiler can be reached, by design.
pytestmark = pytest.mark.skipif(fuzzing.compiler("replay") is None, reason="no C++ compiler on PATH")


def kept(target):
    return fuzzing.kept_inputs(target, "seeds") + fuzzing.kept_inputs(target, "regressions")


@pytest.mark.parametrize("target", sorted(fuzzing.TARGETS))
def test_kept_inputs_pass(target):
    files = kept(target)
    assert files, f"fuzz/seeds/{target}/ holds no input"
    done = fuzzing.replay(target, files)
    assert done.returncode == 0, done.stderr[-4000:]
    assert f"replay: {len(files)} inputs passed" in done.stderr


def test_control_is_caught():
    done = fuzzing.replay("litmatch", kept("litmatch"), env={"FUZZ_CONTROL": "shortest"})
    assert done.returncode != 0
    assert "litmatch: a match differs" in done.stderr
