"""A short tour of vorpix: each demo/show_*.py shows one module."""

import pathlib
import runpy

HERE = pathlib.Path(__file__).parent

for part in sorted(HERE.glob("show_*.py")):
    print(f"== {part.stem[5:]} ==")
    runpy.run_path(str(part), run_name="__main__")
    print()
