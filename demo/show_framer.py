import io

from PIL import Image

from vorpix.framer import Framer


def picture(w, h):
    """A blue picture with an opaque yellow frame, so the layout is easy to read."""
    img = Image.new("RGBA", (w, h), (250, 200, 0, 255))
    img.paste((30, 60, 200, 255), (4, 4, w - 4, h - 4))
    buf = io.BytesIO()
    img.save(buf, format="PNG")
    return buf.getvalue()


def describe(data):
    return Image.open(io.BytesIO(data))


src = picture(400, 600)
print(f"input: 400x600 PNG, {len(src)} bytes, closest ratio {Framer()._get_closest_standard_ratio(400, 600)}")

out, ratio = Framer(fill_color=(255, 0, 255, 255)).adjust_size(src, return_origin_ratio=True)
img = describe(out)
print(f"fill   +10%: {img.size[0]}x{img.size[1]} {img.format}, ratio {ratio}")
print(f"             band pixel (5, 300) = {img.getpixel((5, 300))} (fill colour), "
      f"picture pixel (200, 300) = {img.getpixel((200, 300))}")

img = describe(Framer(need_adjust="resize").adjust_size(src))
print(f"resize +10%: {img.size[0]}x{img.size[1]} {img.format}, "
      f"edge pixel (0, 300) = {img.getpixel((0, 300))} (stretched, no band)")

img = describe(Framer().adjust_size(src, expand_percent=-25))
print(f"fill   -25%: {img.size[0]}x{img.size[1]}, cropped to the centre: pixel (0, 300) = {img.getpixel((0, 300))}")

for proportion in ("2:3", "16:9"):
    out = Framer(proportion).adjust_size(src)
    kind = "passed through unchanged" if out == src else f"processed to {describe(out).size}"
    print(f"proportion {proportion!r:7}: {kind}")
