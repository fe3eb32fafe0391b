"""mypy's stubtest finds nothing to say about the installed package: every
stub name, signature and class member agrees with what the runtime has."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

CONFIG = pathlib.Path(__file__).with_name("stubtest_mypy.ini")


def stubtest(cwd, extra_env=None):
    env = dict(os.environ, MYPY_CACHE_DIR=str(cwd / ".mypy_cache"))
    env.update(extra_env or {})
    # Run away from the source tree, so that only the installed package (and
    # the installed faultdefs) can be found.
    return subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(CONFIG), "vorpix"],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_stubtest_passes(tmp_path):
    r = stubtest(tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Success" in r.stdout


def test_stubtest_catches_a_wrong_stub(tmp_path):
    # The same check over a copy of the package whose stub names a parameter
    # wrongly must fail, or the pass above would prove nothing.
    import vorpix

    copy = tmp_path / "site" / "vorpix"
    shutil.copytree(pathlib.Path(vorpix.__file__).parent, copy, ignore=shutil.ignore_patterns("__pycache__"))
    stub = copy / "pixplan.pyi"
    text = stub.read_text(encoding="utf-8")
    assert "def is_valid_image_size(cls, width: int, height: int)" in text
    stub.write_text(text.replace("height: int)", "heigth: int)"), encoding="utf-8")
    work = tmp_path / "work"
    work.mkdir()
    r = stubtest(work, {"PYTHONPATH": str(copy.parent), "MYPYPATH": str(copy.parent)})
    assert r.returncode != 0
    assert "vorpix.pixplan.PixplanSizeCalculator.is_valid_image_size" in r.stdout
    assert "heigth" in r.stdout
