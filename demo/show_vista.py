from PIL import Image

from vorpix.vista import VistaImageScale

for size in [(1000, 1000), (1920, 1080), (1080, 1920), (4000, 3000), (3000, 1000), (1200, 1000)]:
    original = Image.new("RGB", size, (40, 90, 160))
    scaled = VistaImageScale(original).start()
    w, h = size
    print(f"  {w:>4} x {h:<4} (ratio {w / h:.4f})  ->  {scaled.width} x {scaled.height} "
          f"(ratio {scaled.width / scaled.height:.4f}); original still {original.size}")
