"""vorpix.aspector against the same work written in the interpreter.

The machine may be shared, so each pair is timed in alternation over several
rounds and the best of each is kept."""

import io
import math
from io import BytesIO

from PIL import Image
from timing import best_of, report

from vorpix.aspector import ImageAspector


def png(width, height):
    buf = io.BytesIO()
    Image.new("1", (width, height)).save(buf, "PNG")
    return buf.getvalue()


def python_approx(image_bytes, limit):
    with BytesIO(image_bytes) as buf:
        with Image.open(buf) as img:
            width, height = img.size
    target = width / height
    min_error = math.inf
    best_w, best_h = width, height
    for i in range(1, limit + 1):
        for j in range(1, limit + 1):
            current = i / j
            error = abs(current - target)
            if error < min_error:
                min_error = error
                best_w, best_h = i, j
    return f"{best_w}:{best_h}"


def python_size_in_blocks(image_bytes):
    with BytesIO(image_bytes) as buf:
        with Image.open(buf) as img:
            width, height = img.size
    return width, height


def paired(label, ours, ref, rounds=7):
    best_ours = best_ref = math.inf
    for _ in range(rounds):
        best_ours = min(best_ours, best_of(ours, repeat=3, budget=0.05))
        best_ref = min(best_ref, best_of(ref, repeat=3, budget=0.05))
    return label, best_ours, best_ref


data = png(1366, 768)
rows = []
for limit in (10, 200):
    a = ImageAspector(limit)
    assert a.get_approx_simple_ratio(data) == python_approx(data, limit)
    rows.append(paired(f"approx ratio, range {limit} (vs interpreter loop)",
                       lambda: a.get_approx_simple_ratio(data), lambda: python_approx(data, limit)))

a = ImageAspector()
rows.append(paired("raw ratio (vs Image.open(BytesIO(b)).size)",
                   lambda: a.get_raw_simple_ratio(data), lambda: Image.open(BytesIO(data)).size))
rows.append(paired("  for scale: size read in closed blocks, in Python",
                   lambda: python_size_in_blocks(data), lambda: Image.open(BytesIO(data)).size))
report(rows)
