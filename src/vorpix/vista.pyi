from PIL import Image as Image
from PIL.Image import Resampling as Resampling

# The runtime annotations name the module `Image` itself, not its image
# class; the stub repeats them as they are, so type checkers are told to
# accept the module there.
class VistaImageScale:
    PREFERED_KONTEXT_RESOLUTIONS: list[tuple[int, int]]
    image: Image  # type: ignore[valid-type]
    def __init__(self, image: Image) -> None: ...  # type: ignore[valid-type]
    def start(self) -> Image: ...  # type: ignore[valid-type]
