"""The operations whose work is vorpix's own, restated as plain Python.

bench_ops.py runs this module twice: as it stands, and compiled by Cython
(untyped: every number boxed, as any Python source compiles), so that each
native operation is compared with the interpreter and with compiled Python
in one run.  Keep it plain Python: no Cython annotations."""

import logging
import math
import re
import time  # noqa: F401  (the manager's module imports it; so does this one)
from io import BytesIO
from typing import Optional, Tuple

from PIL import Image
from PIL.Image import Resampling

from faultdefs import ServiceError


class PixplanSizeCalculator:
    MIN_PIXELS = 655360
    MAX_PIXELS = 8294400
    MAX_EDGE = 3840
    MULTIPLE = 16
    MAX_RATIO = 3.0
    RESOLUTION_PRESET = {"1k": 1572516, "2k": 6553600, "4k": 8294400}

    @classmethod
    def round_to_multiple(cls, value, multiple=None) -> int:
        if multiple is None:
            multiple = cls.MULTIPLE
        val = math.ceil(value / multiple) * multiple
        return int(max(multiple, int(val)))

    @classmethod
    def floor_to_multiple(cls, value, multiple=None) -> int:
        if multiple is None:
            multiple = cls.MULTIPLE
        val = math.floor(value / multiple) * multiple
        return int(max(multiple, int(val)))

    @classmethod
    def is_valid_image_size(cls, width: int, height: int) -> bool:
        pixels = width * height
        long_edge = max(width, height)
        short_edge = min(width, height)
        ratio = long_edge / short_edge
        return all([
            long_edge <= cls.MAX_EDGE,
            width % cls.MULTIPLE == 0,
            height % cls.MULTIPLE == 0,
            ratio <= cls.MAX_RATIO,
            cls.MIN_PIXELS <= pixels <= cls.MAX_PIXELS,
        ])

    @classmethod
    def calc_size(cls, aspect_ratio: str = "1:1", resolution: str = "2k", strict: bool = False):
        resolution = resolution.lower()
        if aspect_ratio == "" or aspect_ratio.lower() == "auto":
            rw, rh = 1, 1
        else:
            rw, rh = map(int, aspect_ratio.split(":"))
        ratio = rw / rh
        long_r = max(rw, rh)
        short_r = min(rw, rh)
        if long_r / short_r > cls.MAX_RATIO:
            if strict:
                raise ServiceError("图像宽高比不合法, 相差太大", aspect_ratio=aspect_ratio)
            if rw >= rh:
                rw, rh = int(cls.MAX_RATIO * short_r), short_r
            else:
                rw, rh = short_r, int(cls.MAX_RATIO * short_r)
            ratio = rw / rh
        target_pixels = cls.RESOLUTION_PRESET.get(resolution, cls.RESOLUTION_PRESET["2k"])
        target_pixels = max(cls.MIN_PIXELS, min(target_pixels, cls.MAX_PIXELS))
        w = math.sqrt(target_pixels * ratio)
        h = w / ratio
        max_loop = 20
        for _ in range(max_loop):
            w_align = cls.round_to_multiple(w)
            h_align = cls.round_to_multiple(h)
            current_pixels = w_align * h_align
            if cls.is_valid_image_size(w_align, h_align):
                w, h = w_align, h_align
                break
            if current_pixels > cls.MAX_PIXELS:
                scale = math.sqrt(cls.MAX_PIXELS / current_pixels) * 0.999
                w *= scale
                h *= scale
            else:
                long_e = max(w, h)
                if long_e > cls.MAX_EDGE:
                    scale = cls.MAX_EDGE / long_e
                    w *= scale
                    h *= scale
                elif current_pixels < cls.MIN_PIXELS:
                    scale = math.sqrt(cls.MIN_PIXELS / current_pixels)
                    w *= scale
                    h *= scale
                else:
                    w = cls.floor_to_multiple(w)
                    h = cls.floor_to_multiple(h)
        width = int(w)
        height = int(h)
        final_pixels = width * height
        return {
            "width": width,
            "height": height,
            "size": f"{width}x{height}",
            "pixels": final_pixels,
            "aspect_ratio": aspect_ratio,
            "resolution": resolution,
            "valid": cls.is_valid_image_size(width, height),
        }


class Framer:
    STANDARD_RATIO_LIST = ["1:1", "2:3", "3:2", "3:4", "4:3", "4:5", "5:4", "9:16", "16:9", "21:9"]

    def __init__(self, proportion: Optional[str] = None, need_adjust: str = "fill",
                 fill_color=(255, 255, 255, 0), **kwargs):
        if isinstance(proportion, str) and proportion.strip() == "":
            self.proportion = None
        else:
            self.proportion = proportion
        self.need_adjust = need_adjust
        self.fill_color = fill_color
        self.kwargs = kwargs
        self._std_ratio_map = {}
        for r in self.STANDARD_RATIO_LIST:
            w, h = self._parse_ratio(r)
            self._std_ratio_map[r] = w / h

    @staticmethod
    def _parse_ratio(ratio_str: str) -> Tuple[int, int]:
        s = ratio_str.strip()
        m = re.match(r"(\d+):(\d+)", s)
        if not m:
            raise ValueError(f"比例格式错误 {ratio_str}，示例：3:4")
        return int(m.group(1)), int(m.group(2))

    def _get_closest_standard_ratio(self, width: int, height: int) -> str:
        img_ratio = width / height
        min_diff = math.inf
        best_ratio = self.STANDARD_RATIO_LIST[0]
        for r, std_val in self._std_ratio_map.items():
            diff = abs(img_ratio - std_val)
            if diff < min_diff:
                min_diff = diff
                best_ratio = r
        return best_ratio


class ImageAspector:
    def __init__(self, approx_search_range: int = 10):
        self.approx_search_range = approx_search_range

    @staticmethod
    def _gcd(a: int, b: int) -> int:
        while b:
            a, b = b, a % b
        return a

    def get_approx_simple_ratio(self, image_bytes: bytes) -> str:
        with BytesIO(image_bytes) as buf:
            with Image.open(buf) as img:
                width, height = img.size
        target = width / height
        min_error = math.inf
        best_w, best_h = width, height
        limit = self.approx_search_range
        for i in range(1, limit + 1):
            for j in range(1, limit + 1):
                current = i / j
                error = abs(current - target)
                if error < min_error:
                    min_error = error
                    best_w, best_h = i, j
        return f"{best_w}:{best_h}"


class VistaImageScale(object):
    PREFERED_KONTEXT_RESOLUTIONS = [
        (672, 1568), (688, 1504), (720, 1456), (752, 1392), (800, 1328), (832, 1248),
        (880, 1184), (944, 1104), (1024, 1024), (1104, 944), (1184, 880), (1248, 832),
        (1328, 800), (1392, 752), (1456, 720), (1504, 688), (1568, 672),
    ]

    def __init__(self, image):
        self.image = image

    def start(self):
        aspect_ratio = self.image.width / self.image.height
        _, output_width, output_height = min(
            (abs(aspect_ratio - w / h), w, h) for w, h in self.PREFERED_KONTEXT_RESOLUTIONS
        )
        return self.image.resize((output_width, output_height), Resampling.LANCZOS)


class ComfyUIManager:
    def __init__(self, base_url: str = "http://127.0.0.1:8188", timeout: int = 5,
                 max_wait_seconds: int = 60, poll_interval: float = 2.0,
                 logger: Optional[logging.Logger] = None):
        self.base_url = base_url.rstrip("/")
        self.reboot_api = f"{self.base_url}/api/manager/reboot"
        self.stats_api = f"{self.base_url}/api/system_stats"
        self.timeout = timeout
        self.max_wait = max_wait_seconds
        self.poll_interval = float(poll_interval)
        self.flag = f"comfyui服务重启 [{base_url}]"
        self.logger = logger or logging.getLogger("vorpix.comfyui.warden")
