import io

from PIL import Image

from vorpix.aspector import ImageAspector


def png(width, height):
    buf = io.BytesIO()
    Image.new("1", (width, height)).save(buf, "PNG")
    return buf.getvalue()


default, wide = ImageAspector(), ImageAspector(20)
print("  size          exact     nearest (1..10)  nearest (1..20)")
for w, h in [(1920, 1080), (1366, 768), (2560, 1080), (1000, 1500), (1, 1000), (1125, 1000)]:
    data = png(w, h)
    print(
        f"  {w:>4} x {h:<5}  {default.get_raw_simple_ratio(data):>8}  "
        f"{default.get_approx_simple_ratio(data):>15}  {wide.get_approx_simple_ratio(data):>15}"
    )
print("  gcd(4, -6) =", ImageAspector._gcd(4, -6), " (the sign follows the divisor)")
