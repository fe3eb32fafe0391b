"""vorpix.aspector against the same work written in the interpreter.

The machine may be shared, so each pair is timed in alternation over several
rounds and the best of each is kept."""

import math
from io import BytesIO

from PIL import Image
from bench_ops import png, size_in_blocks
from pyref import ImageAspector as PlainAspector
from timing import best_of, report

from vorpix.aspector import ImageAspector


def paired(label, ours, ref, rounds=7):
    best_ours = best_ref = math.inf
    for _ in range(rounds):
        best_ours = min(best_ours, best_of(ours, repeat=3, budget=0.05))
        best_ref = min(best_ref, best_of(ref, repeat=3, budget=0.05))
    return label, best_ours, best_ref


data = png(1366, 768)
rows = []
for limit in (10, 200):
    a, plain = ImageAspector(limit), PlainAspector(limit)
    assert a.get_approx_simple_ratio(data) == plain.get_approx_simple_ratio(data)
    rows.append(paired(f"approx ratio, range {limit} (vs interpreter loop)",
                       lambda: a.get_approx_simple_ratio(data), lambda: plain.get_approx_simple_ratio(data)))

a = ImageAspector()
rows.append(paired("raw ratio (vs Image.open(BytesIO(b)).size)",
                   lambda: a.get_raw_simple_ratio(data), lambda: Image.open(BytesIO(data)).size))
rows.append(paired("  for scale: size read in closed blocks, in Python",
                   lambda: size_in_blocks(data), lambda: Image.open(BytesIO(data)).size))
report(rows)
