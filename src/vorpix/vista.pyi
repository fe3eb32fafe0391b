from PIL import Image as Image
from PIL.Image import Resampling as Resampling

class VistaImageScale:
    PREFERED_KONTEXT_RESOLUTIONS: list[tuple[int, int]]
    image: Image
    def __init__(self, image: Image) -> None: ...
    def start(self) -> Image: ...
