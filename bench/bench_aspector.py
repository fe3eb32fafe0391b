"""vorpix.aspector against the same work written in the interpreter."""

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


data = png(1366, 768)
rows = []
for limit in (10, 200):
    a = ImageAspector(limit)
    assert a.get_approx_simple_ratio(data) == python_approx(data, limit)
    rows.append((f"approx ratio, range {limit} (vs interpreter loop)",
                 best_of(lambda: a.get_approx_simple_ratio(data)),
                 best_of(lambda: python_approx(data, limit))))

a = ImageAspector()
rows.append(("raw ratio (vs Image.open(BytesIO(b)).size)",
             best_of(lambda: a.get_raw_simple_ratio(data), repeat=9),
             best_of(lambda: Image.open(BytesIO(data)).size, repeat=9)))
report(rows)
