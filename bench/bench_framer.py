"""vorpix.framer against the bare Pillow pipeline doing the same work."""

import io

from PIL import Image

from timing import best_of, peak_memory, report
from vorpix.framer import Framer


def photo_like(w, h):
    """Smooth gradients with some noise: compresses like a photograph, not like noise."""
    grad = Image.linear_gradient("L").resize((w, h))
    radial = Image.radial_gradient("L").resize((w, h))
    noise = Image.effect_noise((w, h), 24)
    return Image.merge("RGB", (grad, radial, noise))


def encode(img, fmt, **opts):
    buf = io.BytesIO()
    img.save(buf, format=fmt, **opts)
    return buf.getvalue()


def bare(data, mode, percent=10.0, fill=(255, 255, 255, 0)):
    """The same work written directly against Pillow."""
    scale = 1.0 + percent / 100.0
    img = Image.open(io.BytesIO(data)).convert("RGBA")
    w, h = img.size
    nw, nh = w, h
    if w < h:
        nw = int(w * scale)
    elif h < w:
        nh = int(h * scale)
    else:
        nw, nh = int(w * scale), int(h * scale)
    if mode == "resize":
        out_img = img.resize((nw, nh), Image.Resampling.LANCZOS)
    else:
        out_img = Image.new("RGBA", (nw, nh), fill)
        out_img.paste(img, ((nw - w) // 2, (nh - h) // 2), mask=img)
    out = io.BytesIO()
    out_img.save(out, format="PNG", quality=95)
    return out.getvalue()


def decode_only(data):
    return Image.open(io.BytesIO(data)).convert("RGBA")


inputs = {
    "1024x1536 PNG": encode(photo_like(1024, 1536), "PNG"),
    "2048x1365 JPEG": encode(photo_like(2048, 1365), "JPEG", quality=90),
    # small enough that the call overhead itself would show
    "64x96 PNG": encode(photo_like(64, 96), "PNG"),
}



def side_by_side(ours, ref, rounds=5):
    """Best times of the two, measured in alternation so that load on the
    machine during the run falls on both alike."""
    t_ours = t_ref = float("inf")
    for _ in range(rounds):
        t_ours = min(t_ours, best_of(ours, repeat=1))
        t_ref = min(t_ref, best_of(ref, repeat=1))
    return t_ours, t_ref


time_rows, mem_rows = [], []
for label, data in inputs.items():
    for mode in ("fill", "resize"):
        f = Framer(need_adjust=mode)
        ours = f.adjust_size(data)
        assert ours == bare(data, mode), "the two pipelines must produce the same bytes"
        t_ours, t_ref = side_by_side(lambda: f.adjust_size(data), lambda: bare(data, mode))
        time_rows.append((f"{label} {mode}", t_ours, t_ref))
        mem_rows.append((f"{label} {mode}", peak_memory(lambda: f.adjust_size(data)), peak_memory(lambda: bare(data, mode))))
    f = Framer("21:9")
    assert f.adjust_size(data) == data
    t_ours, t_ref = side_by_side(lambda: f.adjust_size(data), lambda: decode_only(data))
    time_rows.append((f"{label} pass-through", t_ours, t_ref))
    mem_rows.append((f"{label} pass-through", peak_memory(lambda: f.adjust_size(data)), peak_memory(lambda: decode_only(data))))

print("adjust_size vs bare Pillow (pass-through vs Image.open(...).convert('RGBA') alone):")
report(time_rows)
print("peak traced memory (Python heap, tracemalloc; Pillow's pixel buffers are not traced):")
width = max(len(r[0]) for r in mem_rows)
for label, ours, ref in mem_rows:
    print(f"  {label:<{width}}  {ours / 1024:9.1f} KiB  vs {ref / 1024:9.1f} KiB")
