import math as math

from faultdefs import ServiceError as ServiceError

class PixplanSizeCalculator:
    MIN_PIXELS: int
    MAX_PIXELS: int
    MAX_EDGE: int
    MULTIPLE: int
    MAX_RATIO: float
    RESOLUTION_PRESET: dict[str, int]
    def __init__(self) -> None: ...
    @classmethod
    def round_to_multiple(cls, value, multiple=None) -> int: ...
    @classmethod
    def floor_to_multiple(cls, value, multiple=None) -> int: ...
    @classmethod
    def is_valid_image_size(cls, width: int, height: int) -> bool: ...
    @classmethod
    def calc_size(cls, aspect_ratio: str = "1:1", resolution: str = "2k", strict: bool = False): ...
