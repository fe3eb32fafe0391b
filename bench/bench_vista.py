"""VistaImageScale.start against a bare resize to the same size."""

import math

from PIL import Image
from PIL.Image import Resampling
from timing import best_of, report

from vorpix.vista import VistaImageScale

rows = []
for size in [(320, 240), (1920, 1080)]:
    img = Image.new("RGB", size, (40, 90, 160))
    scaler = VistaImageScale(img)
    target = scaler.start().size
    ours = ref = math.inf
    for _ in range(3):  # alternated, against a shared machine's noise
        ours = min(ours, best_of(scaler.start, repeat=3))
        ref = min(ref, best_of(lambda: img.resize(target, Resampling.LANCZOS), repeat=3))
    rows.append((f"start() {size[0]}x{size[1]} -> {target[0]}x{target[1]} (vs bare resize)", ours, ref))
report(rows)
