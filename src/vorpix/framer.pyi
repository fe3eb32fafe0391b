from io import BytesIO as BytesIO
from typing import Optional as Optional, Tuple as Tuple

from PIL import Image as Image
import re as re
import math as math

class Framer:
    STANDARD_RATIO_LIST: list[str]
    proportion: Optional[str]
    need_adjust: str
    fill_color: object
    kwargs: dict[str, object]
    _std_ratio_map: dict[str, float]
    def __init__(
        self, proportion: Optional[str] = None, need_adjust: str = "fill", fill_color=(255, 255, 255, 0), **kwargs
    ): ...
    @staticmethod
    def _parse_ratio(ratio_str: str) -> Tuple[int, int]: ...
    def _get_closest_standard_ratio(self, width: int, height: int) -> str: ...
    def adjust_size(self, image_bytes: bytes, return_origin_ratio: bool = False, expand_percent: float = 10.0): ...
