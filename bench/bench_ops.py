"""vorpix's own operations against the same logic as plain Python and as
Cython-compiled Python (pyref.py), and against the bare library call where
the work is the library's, all in one run.

Cython is a benchmark-only tool (bench/requirements-bench.txt); it is
installed into the environment on first use when missing.  The machine may
be shared, so the columns of one row are timed in alternation over several
rounds and the best of each is kept: compare within a run, not across runs.
"""

import hashlib
import importlib.util
import io
import math
import os
import pathlib
import shutil
import subprocess
import sys

from PIL import Image
from timing import best_of

HERE = pathlib.Path(__file__).parent
ROUNDS = int(os.environ.get("VORPIX_BENCH_ROUNDS", "15"))


def load_plain():
    spec = importlib.util.spec_from_file_location("pyref_plain", HERE / "pyref.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def load_compiled():
    """pyref.py compiled by Cython, built once per version of its text."""
    try:
        import Cython  # noqa: F401
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "-r",
                        str(HERE / "requirements-bench.txt")], check=True)
    source = (HERE / "pyref.py").read_bytes()
    tag = hashlib.sha256(source + sys.version.encode()).hexdigest()[:12]
    build = HERE / "_cython" / tag
    name = "pyref_cy"
    built = list(build.glob(f"{name}*.so"))
    if not built:
        shutil.rmtree(build, ignore_errors=True)
        build.mkdir(parents=True)
        (build / f"{name}.py").write_bytes(source)
        subprocess.run([sys.executable, "-m", "Cython.Build.Cythonize", "-i", "-3", "-q", f"{name}.py"],
                       cwd=build, check=True, stdout=subprocess.DEVNULL)
        built = list(build.glob(f"{name}*.so"))
    spec = importlib.util.spec_from_file_location(name, built[0])
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    assert not hasattr(mod, "__file__") or mod.__file__.endswith(".so"), "the compiled module must be the one used"
    return mod


plain = load_plain()
cy = load_compiled()

from vorpix.aspector import ImageAspector  # noqa: E402
from vorpix.comfyui.warden import ComfyUIManager  # noqa: E402
from vorpix.framer import Framer  # noqa: E402
from vorpix.pixplan import PixplanSizeCalculator  # noqa: E402
from vorpix.vista import VistaImageScale  # noqa: E402


class SizeOnly:
    """An image as VistaImageScale.start sees it, whose resize costs nothing:
    what is left is the choice of the size."""

    def __init__(self, width, height):
        self.width, self.height = width, height

    def resize(self, size, resample):
        return size


def size_in_blocks(data):
    """The library work both image methods must do: the size, read with the
    buffer and the image closed again."""
    with io.BytesIO(data) as buf:
        with Image.open(buf) as img:
            return img.size


def png(width, height):
    buf = io.BytesIO()
    Image.new("1", (width, height)).save(buf, "PNG")
    return buf.getvalue()


# (label, {"vorpix": fn, "plain": fn, "cython": fn, "floor": fn}); every
# column must give the same result, checked before timing.
def ops():
    f_ours, f_plain, f_cy = Framer(), plain.Framer(), cy.Framer()
    data = png(1366, 768)
    a_ours, a_plain, a_cy = ImageAspector(), plain.ImageAspector(), cy.ImageAspector()
    img = SizeOnly(1920, 1080)
    calc = {"vorpix": PixplanSizeCalculator, "plain": plain.PixplanSizeCalculator,
            "cython": cy.PixplanSizeCalculator}
    for args in (("16:9", "2k"), ("4:3", "4k"), ("21:9", "2k")):
        yield (f"calc_size{args}", {k: (lambda c=c: c.calc_size(*args)) for k, c in calc.items()})
    yield ("round_to_multiple(1000.5)", {k: (lambda c=c: c.round_to_multiple(1000.5)) for k, c in calc.items()})
    yield ("floor_to_multiple(3839.5)", {k: (lambda c=c: c.floor_to_multiple(3839.5)) for k, c in calc.items()})
    yield ("is_valid_image_size(3840, 1280)",
           {k: (lambda c=c: c.is_valid_image_size(3840, 1280)) for k, c in calc.items()})
    yield ("Framer()", {"vorpix": lambda: vars(Framer()), "plain": lambda: vars(plain.Framer()),
                        "cython": lambda: vars(cy.Framer())})
    yield ("Framer._parse_ratio(' 16:9 ')", {k: (lambda o=o: o._parse_ratio(" 16:9 "))
                                             for k, o in (("vorpix", f_ours), ("plain", f_plain), ("cython", f_cy))})
    yield ("_get_closest_standard_ratio(1920, 1080)",
           {k: (lambda o=o: o._get_closest_standard_ratio(1920, 1080))
            for k, o in (("vorpix", f_ours), ("plain", f_plain), ("cython", f_cy))})
    yield ("ComfyUIManager()", {"vorpix": lambda: vars(ComfyUIManager()), "plain": lambda: vars(plain.ComfyUIManager()),
                                "cython": lambda: vars(cy.ComfyUIManager())})
    yield ("ImageAspector._gcd(1920, 1080)", {k: (lambda o=o: o._gcd(1920, 1080))
                                             for k, o in (("vorpix", a_ours), ("plain", a_plain), ("cython", a_cy))})
    yield ("get_approx_simple_ratio, range 10", {
        "vorpix": lambda: a_ours.get_approx_simple_ratio(data),
        "plain": lambda: a_plain.get_approx_simple_ratio(data),
        "cython": lambda: a_cy.get_approx_simple_ratio(data),
        "floor": lambda: size_in_blocks(data)})
    yield ("get_raw_simple_ratio", {
        "vorpix": lambda: a_ours.get_raw_simple_ratio(data),
        "floor": lambda: size_in_blocks(data)})
    yield ("VistaImageScale.start, size choice", {
        "vorpix": lambda: VistaImageScale(img).start(),
        "plain": lambda: plain.VistaImageScale(img).start(),
        "cython": lambda: cy.VistaImageScale(img).start()})


def main():
    cols = ("plain", "cython", "vorpix", "floor")
    rows = []
    for label, fns in ops():
        results = {k: fn() for k, fn in fns.items() if k != "floor"}
        for k, r in results.items():
            assert r == results["vorpix"], (label, k, r, results["vorpix"])
        best = dict.fromkeys(fns, math.inf)
        for _ in range(ROUNDS):
            for k, fn in fns.items():
                best[k] = min(best[k], best_of(fn, repeat=3, budget=0.03))
        rows.append((label, best))
    width = max(len(r[0]) for r in rows)
    head = "".join(f"{c:>11}" for c in cols)
    print(f"  {'operation (us per call)':<{width}}{head}   vorpix/cython  vorpix/floor")
    for label, best in rows:
        cells = "".join(f"{best[c] * 1e6:11.3f}" if c in best else f"{'-':>11}" for c in cols)
        vc = f"{best['vorpix'] / best['cython']:13.2f}" if "cython" in best else f"{'-':>13}"
        vf = f"{best['vorpix'] / best['floor']:13.2f}" if "floor" in best else f"{'-':>13}"
        print(f"  {label:<{width}}{cells}   {vc}  {vf}")


if __name__ == "__main__":
    main()
