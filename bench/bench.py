"""Side-by-side benchmarks: each bench/bench_*.py compares vorpix with the
plain-Python or bare-library way of doing the same work, in one run;
bench_ops.py adds a Cython-compiled build of the plain Python as a column.

    bash tools/run.sh bench            all of them
    bash tools/run.sh bench framer     only bench_framer.py
"""

import pathlib
import runpy
import sys

HERE = pathlib.Path(__file__).parent
sys.path.insert(0, str(HERE))

wanted = sys.argv[1:]
for part in sorted(HERE.glob("bench_*.py")):
    name = part.stem[6:]
    if wanted and name not in wanted:
        continue
    print(f"== {name} ==")
    # Each script runs as if started alone: the names picked here are not
    # its arguments.
    sys.argv = [str(part)]
    runpy.run_path(str(part), run_name="__main__")
    print()
