import io
import math
import random
import re
import sys
import typing
from decimal import Decimal
from fractions import Fraction

import pytest
from PIL import Image, UnidentifiedImageError

from vorpix import framer
from vorpix.framer import Framer

TRANSPARENT_WHITE = (255, 255, 255, 0)


# -- helpers -----------------------------------------------------------------

def noise(w, h, mode="RGB", seed=0):
    """An image whose every pixel is random, so any shift or scaling shows."""
    bands = len(mode)
    return Image.frombytes(mode, (w, h), random.Random(seed).randbytes(w * h * bands))


def encode(img, fmt="PNG", **opts):
    buf = io.BytesIO()
    img.save(buf, format=fmt, **opts)
    return buf.getvalue()


def decode(data):
    img = Image.open(io.BytesIO(data))
    img.load()
    return img


def solid(size, color):
    return Image.new("RGBA", size, color).tobytes()


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


# -- module and class --------------------------------------------------------

def test_namespace_in_import_order_and_bound_to_the_real_modules():
    names = [n for n in vars(framer) if not n.startswith("__")]
    assert names == ["BytesIO", "Optional", "Tuple", "Image", "re", "math", "Framer"]
    assert framer.BytesIO is io.BytesIO
    assert framer.Optional is typing.Optional and framer.Tuple is typing.Tuple
    assert framer.Image is Image
    assert framer.re is re and framer.math is math


def test_class_shape_and_ratio_list():
    assert Framer.__bases__ == (object,)
    assert Framer.__module__ == "vorpix.framer"
    assert Framer.__doc__ is None
    assert Framer.STANDARD_RATIO_LIST == ["1:1", "2:3", "3:2", "3:4", "4:3", "4:5", "5:4", "9:16", "16:9", "21:9"]
    assert type(Framer.STANDARD_RATIO_LIST) is list
    assert Framer().STANDARD_RATIO_LIST is Framer.STANDARD_RATIO_LIST
    assert isinstance(vars(Framer)["_parse_ratio"], staticmethod)


def test_docstrings_defaults_and_annotations():
    assert Framer.__init__.__doc__ == (
        '\n        :param proportion: 目标比例 "3:4"/"1:1"/""/空字符串/None\n'
        "        :param need_adjust: resize / fill\n"
        "        :param fill_color: 填充背景色 RGBA，默认透明\n        "
    )
    assert Framer.__init__.__defaults__ == (None, "fill", (255, 255, 255, 0))
    assert Framer.__init__.__annotations__ == {"proportion": "Optional[str]", "need_adjust": "str"}
    assert Framer._parse_ratio.__doc__ == "解析 3:4 -> (3,4)"
    assert Framer._parse_ratio.__annotations__ == {"ratio_str": "str", "return": "Tuple[int, int]"}
    assert Framer._get_closest_standard_ratio.__doc__ == (
        "\n        计算原图宽高，匹配 STANDARD_RATIO_LIST 中最接近的标准比例字符串\n        "
    )
    assert Framer._get_closest_standard_ratio.__annotations__ == {"width": "int", "height": "int", "return": "str"}
    assert Framer.adjust_size.__defaults__ == (False, 10.0)
    assert Framer.adjust_size.__annotations__ == {
        "image_bytes": "bytes",
        "return_origin_ratio": "bool",
        "expand_percent": "float",
    }
    lines = Framer.adjust_size.__doc__.split("\n")
    assert lines[0] == "" and lines[-1] == " " * 8
    assert lines[1:-1] == [
        "        调整图片尺寸",
        "        1. proportion存在有效值：",
        "           - 若与原图最接近标准比例不一致 → 直接返回原图不处理",
        "           - 若一致 → 反转比例后执行resize/fill，生成对应比例画布填充",
        '        2. proportion="" / None 且 need_adjust="fill"：',
        "           - 仅最小边按百分比放大，不使用任何比例画布，输出尺寸=放大后图片尺寸",
        '        3. proportion="" / None 且 need_adjust="resize"：沿用原有逻辑',
        "        :param expand_percent: 放大百分比，传数字 10 代表放大10%，传0不缩放，负数缩小",
    ]


# -- constructor -------------------------------------------------------------

def test_default_instance():
    f = Framer()
    assert vars(f) == {
        "proportion": None,
        "need_adjust": "fill",
        "fill_color": (255, 255, 255, 0),
        "kwargs": {},
        "_std_ratio_map": {
            "1:1": 1.0,
            "2:3": 0.6666666666666666,
            "3:2": 1.5,
            "3:4": 0.75,
            "4:3": 1.3333333333333333,
            "4:5": 0.8,
            "5:4": 1.25,
            "9:16": 0.5625,
            "16:9": 1.7777777777777777,
            "21:9": 2.3333333333333335,
        },
    }
    assert list(vars(f)) == ["proportion", "need_adjust", "fill_color", "kwargs", "_std_ratio_map"]
    assert list(f._std_ratio_map) == Framer.STANDARD_RATIO_LIST
    assert Framer().kwargs is not f.kwargs


@pytest.mark.parametrize(
    "given, stored",
    [("", None), ("   ", None), ("\t\u3000\n", None), (None, None), (" 3:4 ", " 3:4 "), ("abc", "abc")],
)
def test_proportion_is_stored_unparsed(given, stored):
    assert Framer(given).proportion == stored


def test_positional_keyword_and_extra_arguments():
    color = [1, 2, 3]
    f = Framer("3:4", "resize", color, quality=80)
    assert (f.proportion, f.need_adjust, f.fill_color, f.kwargs) == ("3:4", "resize", color, {"quality": 80})
    assert f.fill_color is color
    g = Framer(fill_color="red", need_adjust="x", proportion="1:1", extra=None)
    assert (g.proportion, g.need_adjust, g.fill_color, g.kwargs) == ("1:1", "x", "red", {"extra": None})


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((34,), {}, "Argument 'proportion' has incorrect type (expected str, got int)"),
        ((StrSub("1:1"),), {}, "Argument 'proportion' has incorrect type (expected str, got StrSub)"),
        ((None, None), {}, "Argument 'need_adjust' has incorrect type (expected str, got NoneType)"),
        ((None, StrSub("fill")), {}, "Argument 'need_adjust' has incorrect type (expected str, got StrSub)"),
        # proportion is checked first
        ((b"1:1", 5), {}, "Argument 'proportion' has incorrect type (expected str, got bytes)"),
        ((None, "fill", None, None), {}, "Framer.__init__() takes from 1 to 4 positional arguments but 5 were given"),
        ((None,), {"proportion": "1:1"}, "Framer.__init__() got multiple values for argument 'proportion'"),
    ],
)
def test_constructor_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as e:
        Framer(*args, **kwargs)
    assert str(e.value) == message


def test_ratio_map_goes_through_the_instance():
    class Custom(Framer):
        STANDARD_RATIO_LIST = ["2:1", "1:2", "2:1"]
        calls = []

        def _parse_ratio(self, r):
            self.calls.append(r)
            w, h = Framer._parse_ratio(r)
            return w, h + len(self.calls) - 1  # makes the repeated entry's value differ

    f = Custom()
    assert Custom.calls == ["2:1", "1:2", "2:1"]
    # a repeated string keeps its first position and its last value
    assert f._std_ratio_map == {"2:1": 2 / 3, "1:2": 1 / 3}
    assert list(f._std_ratio_map) == ["2:1", "1:2"]


@pytest.mark.parametrize(
    "ratios, error, message",
    [
        (["1:1", "wide"], ValueError, "比例格式错误 wide，示例：3:4"),
        (["1:0"], ZeroDivisionError, "division by zero"),
    ],
)
def test_bad_ratio_list_fails_construction(ratios, error, message):
    f = Framer.__new__(Framer)
    f.STANDARD_RATIO_LIST = ratios
    with pytest.raises(error) as e:
        f.__init__()
    assert str(e.value) == message


def test_parse_result_must_unpack_into_two():
    class Three(Framer):
        @staticmethod
        def _parse_ratio(r):
            return (1, 2, 3)

    with pytest.raises(ValueError, match="too many values to unpack"):
        Three()


def test_class_list_changes_reach_later_instances_only(monkeypatch):
    monkeypatch.setattr(Framer, "STANDARD_RATIO_LIST", ["4:3", "1:1"])
    early = Framer()
    assert list(early._std_ratio_map) == ["4:3", "1:1"]
    Framer.STANDARD_RATIO_LIST.insert(0, "9:16")
    assert list(early._std_ratio_map) == ["4:3", "1:1"]
    assert list(Framer()._std_ratio_map) == ["9:16", "4:3", "1:1"]
    # ...but the search still starts from the current position 0
    early._std_ratio_map = {}
    assert early._get_closest_standard_ratio(1, 1) == "9:16"


# -- _parse_ratio ------------------------------------------------------------

@pytest.mark.parametrize(
    "text, terms",
    [
        ("16:9", (16, 9)),
        (" 16:9 ", (16, 9)),
        ("\u3000\t3:4\n", (3, 4)),
        ("3:4abc", (3, 4)),
        ("3:4:5", (3, 4)),
        ("03:04", (3, 4)),
        ("0:5", (0, 5)),
        ("123456789012345678901234567890:7", (123456789012345678901234567890, 7)),
        ("١٦:٩", (16, 9)),  # Arabic-Indic digits
        ("３:４", (3, 4)),  # full-width digits
    ],
)
def test_parse_ratio(text, terms):
    got = Framer._parse_ratio(text)
    assert got == terms and type(got) is tuple and all(type(t) is int for t in got)
    assert Framer()._parse_ratio(ratio_str=text) == terms


@pytest.mark.parametrize("text", ["16/9", "", " x ", "a3:4", ":4", "3:", "3 : 4", "-3:4"])
def test_parse_ratio_errors_quote_the_string_as_passed(text):
    with pytest.raises(ValueError) as e:
        Framer._parse_ratio(text)
    assert e.value.args == (f"比例格式错误 {text}，示例：3:4",)


@pytest.mark.parametrize("value, got", [(None, "NoneType"), (StrSub("3:4"), "StrSub"), (b"3:4", "bytes")])
def test_parse_ratio_argument_type(value, got):
    with pytest.raises(TypeError) as e:
        Framer._parse_ratio(value)
    assert str(e.value) == f"Argument 'ratio_str' has incorrect type (expected str, got {got})"


def test_parse_ratio_uses_module_re_with_the_pattern(monkeypatch):
    seen = []

    class FakeRe:
        @staticmethod
        def match(pattern, s):
            seen.append((pattern, s))
            return re.match("(\\d+)x(\\d+)", s)

    monkeypatch.setattr(framer, "re", FakeRe)
    assert Framer._parse_ratio(" 7x5 ") == (7, 5)
    assert seen == [("(\\d+):(\\d+)", "7x5")]


TRICKY_RATIOS = [
    "3:4", " 16:9 ", "\t\n3:4\x0b\x0c\r", "\u00a03:4\u3000", "\u2028 21:9\u2029", "3:4abc", "3:4:5", "03:04",
    "0:5", "٣:٤", "３:１２", "१६:९", "3٤:5", "1" * 40 + ":" + "2" * 25, ":4", "3:", "3 :4", "3: 4",
    "+3:4", "3:-4", "3_0:4", "x3:4", "", " ", "\u00b2:3", "3\uff1a4", "ⅳ:2", "\U0001d7d1:\U0001d7d2",
]


@pytest.mark.parametrize("text", TRICKY_RATIOS)
def test_parse_ratio_agrees_with_the_pattern(text):
    m = re.match(r"(\d+):(\d+)", text.strip())
    if m:
        expected = (int(m.group(1)), int(m.group(2)))
        assert Framer._parse_ratio(text) == expected
        f = Framer()
        f.STANDARD_RATIO_LIST = [text]
        assert Framer.__init__(f) is None and f._std_ratio_map == {text: expected[0] / expected[1]}
    else:
        with pytest.raises(ValueError) as e:
            Framer._parse_ratio(text)
        assert str(e.value) == f"比例格式错误 {text}，示例：3:4"


def test_replaced_re_match_and_parser_are_called(monkeypatch):
    seen = []
    real_match = re.match
    monkeypatch.setattr(re, "match", lambda p, s: seen.append(s) or real_match(p, s))
    assert Framer._parse_ratio(" 4:3 ") == (4, 3)
    assert seen == ["4:3"]
    monkeypatch.undo()

    parsed = []

    class Spy(Framer):
        @staticmethod
        def _parse_ratio(text):
            parsed.append(text)
            return (2, 1)

    assert list(Spy()._std_ratio_map.values()) == [2.0] * 10 and parsed == Framer.STANDARD_RATIO_LIST


# -- _get_closest_standard_ratio -----------------------------------------------

@pytest.mark.parametrize(
    "w, h, ratio",
    [
        (1920, 1080, "16:9"),
        (1000, 1500, "2:3"),
        (1080, 1080, "1:1"),
        (1200, 1000, "5:4"),
        (2560, 1080, "21:9"),
        (1, 1000, "9:16"),
        (1000, 1, "21:9"),
        # exact ties go to the earlier entry
        (1125, 1000, "1:1"),
        (900, 1000, "1:1"),
        (775, 1000, "3:4"),
        (59, 36, "3:2"),
        # numbers beyond a double still divide exactly
        (3 * 10**400, 2 * 10**400, "3:2"),
        # other numbers go through int()
        (1920.9, 1080, "16:9"),
        (True, 1, "1:1"),
        (Decimal("1000.7"), Fraction(3000, 2), "2:3"),
    ],
)
def test_closest_standard_ratio(w, h, ratio):
    assert Framer()._get_closest_standard_ratio(w, h) == ratio
    assert Framer()._get_closest_standard_ratio(height=h, width=w) == ratio


def test_tie_between_distances_that_are_equal_only_in_doubles():
    f = Framer()
    img = 59 / 36
    assert abs(img - f._std_ratio_map["3:2"]) == abs(img - f._std_ratio_map["16:9"])
    f.STANDARD_RATIO_LIST = ["1:1"]
    f._std_ratio_map = {"16:9": 16 / 9, "3:2": 1.5}
    assert f._get_closest_standard_ratio(59, 36) == "16:9"


@pytest.mark.parametrize(
    "w, h, error, message",
    [
        ("1920", 1080, TypeError, "Argument 'width' has incorrect type (expected int, got str)"),
        (1920, None, TypeError, "Argument 'height' has incorrect type (expected int, got NoneType)"),
        ("a", "b", TypeError, "Argument 'width' has incorrect type (expected int, got str)"),
        (float("nan"), 1, ValueError, "cannot convert float NaN to integer"),
        (1, float("inf"), OverflowError, "cannot convert float infinity to integer"),
        (1920, 0, ZeroDivisionError, "division by zero"),
        (10**400, 1, OverflowError, "integer division result too large for a float"),
    ],
)
def test_closest_standard_ratio_errors(w, h, error, message):
    with pytest.raises(error) as e:
        Framer()._get_closest_standard_ratio(w, h)
    assert str(e.value) == message


def test_search_reads_math_inf_and_list_head_at_call_time(monkeypatch):
    f = Framer()

    class Math:
        inf = 0.01

    monkeypatch.setattr(framer, "math", Math)
    # nothing is nearer than 0.01 to 1.1, so position 0 stands
    assert f._get_closest_standard_ratio(1100, 1000) == "1:1"
    f.STANDARD_RATIO_LIST = {0: "none of these"}  # indexed, as `[0]` would
    assert f._get_closest_standard_ratio(1100, 1000) == "none of these"
    assert f._get_closest_standard_ratio(1250, 1000) == "5:4"
    Math.inf = 10**400  # an int beyond any double still compares exactly
    assert f._get_closest_standard_ratio(1100, 1000) == "1:1"


def test_search_handles_map_values_that_are_not_floats():
    f = Framer()
    f._std_ratio_map = {"a": Fraction(1, 2), "b": 2, "c": 0.9}
    assert f._get_closest_standard_ratio(5, 10) == "a"
    assert f._get_closest_standard_ratio(19, 10) == "b"
    assert f._get_closest_standard_ratio(9, 10) == "c"
    f._std_ratio_map["d"] = Decimal("0.9")
    with pytest.raises(TypeError):
        f._get_closest_standard_ratio(9, 10)  # float - Decimal is refused, as in Python


# -- adjust_size: processing -------------------------------------------------

@pytest.mark.parametrize(
    "size, percent, canvas, offset",
    [
        ((1000, 1500), 10.0, (1100, 1500), (50, 0)),
        ((1500, 1000), 10.0, (1500, 1100), (0, 50)),
        ((1000, 1000), 10.0, (1100, 1100), (50, 50)),
        ((999, 1500), 10.0, (1098, 1500), (49, 0)),
        ((101, 150), 15, (116, 150), (7, 0)),
        ((100, 200), 15, (114, 200), (7, 0)),  # 100 * 1.15 is just below 115
        ((300, 200), 0, (300, 200), (0, 0)),
    ],
)
def test_fill_centres_the_image_on_the_fill_colour(size, percent, canvas, offset):
    src = noise(*size)
    out = Framer().adjust_size(encode(src), expand_percent=percent)
    assert type(out) is bytes
    img = decode(out)
    assert (img.format, img.mode, img.size) == ("PNG", "RGBA", canvas)
    x, y = offset
    w, h = size
    assert img.crop((x, y, x + w, y + h)).tobytes() == src.convert("RGBA").tobytes()
    # the bands on both sides of the shorter dimension hold the fill colour
    for box in [(0, 0, x, canvas[1]), (x + w, 0, canvas[0], canvas[1]), (0, 0, canvas[0], y), (0, y + h, canvas[0], canvas[1])]:
        region = img.crop(box)
        assert region.tobytes() == solid(region.size, TRANSPARENT_WHITE)


def test_fill_with_negative_percent_crops_to_the_centre():
    src = noise(1010, 1500)
    img = decode(Framer().adjust_size(encode(src), expand_percent=-10))
    assert img.size == (909, 1500)
    # offset -51: floor division, the odd column is lost on the left
    assert img.tobytes() == src.convert("RGBA").crop((51, 0, 51 + 909, 1500)).tobytes()


def test_fill_blends_through_the_image_alpha():
    src = Image.new("RGBA", (40, 60), (0, 0, 255, 255))
    src.paste((0, 0, 0, 0), (0, 0, 20, 60))  # left half fully transparent
    img = decode(Framer(fill_color=(255, 0, 0, 255)).adjust_size(encode(src), expand_percent=50))
    assert img.size == (60, 60)
    assert img.getpixel((5, 30)) == (255, 0, 0, 255)  # band
    assert img.getpixel((15, 30)) == (255, 0, 0, 255)  # transparent source pixel shows the fill
    assert img.getpixel((35, 30)) == (0, 0, 255, 255)  # opaque source pixel is copied
    assert img.getpixel((55, 30)) == (255, 0, 0, 255)  # band


def test_fill_colour_is_read_from_the_instance_at_call_time():
    f = Framer()
    f.fill_color = "green"
    img = decode(f.adjust_size(encode(noise(20, 30))))
    assert img.getpixel((0, 0)) == (0, 128, 0, 255)


def test_palette_image_with_transparency():
    src = Image.new("P", (30, 20), 1)
    src.putpalette([0, 0, 0, 200, 10, 30] + [0] * 762)
    src.paste(0, (0, 0, 10, 20))
    src.info["transparency"] = 0
    data = encode(src, transparency=0)
    assert decode(data).mode == "P"
    img = decode(Framer(fill_color=(9, 9, 9, 255)).adjust_size(data))
    assert img.size == (30, 22)
    assert img.getpixel((5, 0)) == (9, 9, 9, 255)  # band
    assert img.getpixel((5, 10)) == (9, 9, 9, 255)  # transparent palette entry
    assert img.getpixel((20, 10)) == (200, 10, 30, 255)


@pytest.mark.parametrize(
    "size, percent, out_size",
    [
        ((1000, 1500), 10.0, (1100, 1500)),
        ((1500, 1000), 10.0, (1500, 1100)),
        ((1000, 1000), 10.0, (1100, 1100)),
        ((100, 200), 15, (114, 200)),
        ((120, 200), -50, (60, 200)),
        ((120, 200), 0, (120, 200)),
    ],
)
def test_resize_stretches_the_shorter_side(size, percent, out_size):
    w, h = size
    src = Image.new("RGB", size, (0, 0, 0))
    src.paste((255, 255, 255), (w // 2, 0, w, h))  # left half black, right half white
    img = decode(Framer(need_adjust="resize").adjust_size(encode(src), expand_percent=percent))
    assert (img.format, img.mode, img.size) == ("PNG", "RGBA", out_size)
    ow, oh = out_size
    # no band: the picture covers the whole output, its edge moved with the
    # scale (Lanczos rings a little next to the edge)
    for x, colour in [(0, 0), (ow // 2 - 4, 0), (ow // 2 + 4, 255), (ow - 1, 255)]:
        for y in (0, oh // 2, oh - 1):
            r, g, b, a = img.getpixel((x, y))
            assert a == 255 and r == g == b and abs(r - colour) <= 6


def test_processing_reencodes_even_without_a_change():
    data = encode(noise(64, 48), optimize=True)
    out = Framer().adjust_size(data, expand_percent=0)
    assert out != data
    assert decode(out).tobytes() == decode(data).convert("RGBA").tobytes()


def test_jpeg_in_png_out_and_jpeg_passed_through_unchanged():
    data = encode(noise(200, 300), "JPEG", quality=90)
    out, ratio = Framer().adjust_size(data, True)
    assert ratio == "2:3"
    assert out.startswith(b"\x89PNG\r\n\x1a\n") and decode(out).size == (220, 300)
    same, ratio = Framer("16:9").adjust_size(data, True)
    assert same == data and type(same) is bytes and ratio == "16:9"
    assert decode(same).format == "JPEG"


# -- adjust_size: pass-through and mode ----------------------------------------

@pytest.fixture(scope="module")
def portrait():
    return encode(noise(100, 150))  # closest ratio "2:3"


@pytest.mark.parametrize("proportion", ["16:9", " 2:3 ", "02:03", "abc", "7:5", "2:3\n"])
def test_other_proportions_pass_the_bytes_through(portrait, proportion):
    f = Framer(proportion, need_adjust="no such mode")
    assert f.adjust_size(portrait) == portrait
    assert f.adjust_size(portrait, True) == (portrait, proportion)


def test_matching_proportion_processes_as_without_one(portrait):
    out, ratio = Framer("2:3").adjust_size(portrait, return_origin_ratio=True)
    assert ratio == "2:3"
    assert out == Framer().adjust_size(portrait) and decode(out).size == (110, 150)
    out, ratio = Framer(None).adjust_size(portrait, True)
    assert ratio == "2:3" and decode(out).size == (110, 150)


def test_pass_through_returns_the_proportion_as_read_then(portrait):
    f = Framer("16:9")
    f.proportion = "4:3"
    assert f.adjust_size(portrait, True) == (portrait, "4:3")
    f.proportion = "2:3"
    assert decode(f.adjust_size(portrait)).size == (110, 150)


def test_decision_follows_an_overridden_search(portrait):
    class Wide(Framer):
        def _get_closest_standard_ratio(self, width, height):
            return "16:9"

    assert decode(Wide("16:9").adjust_size(portrait)).size == (110, 150)
    assert Wide("16:9").adjust_size(portrait, True)[1] == "16:9"
    assert Wide("2:3").adjust_size(portrait) == portrait


@pytest.mark.parametrize("mode", ["crop", "Resize", " fill", "", "FILL"])
def test_unknown_mode_fails_only_when_processing(portrait, mode):
    f = Framer(need_adjust=mode)
    with pytest.raises(ValueError) as e:
        f.adjust_size(portrait)
    assert e.value.args == ("need_adjust 仅支持 resize / fill",)
    f.proportion = "1:1"
    assert f.adjust_size(portrait) == portrait


@pytest.mark.parametrize("proportion", [None, "16:9", "2:3"])
@pytest.mark.parametrize("data", [b"", b"not an image", b"\x89PNG\r\n\x1a\n" + b"\0" * 40])
def test_undecodable_bytes_fail_on_every_path(proportion, data):
    with pytest.raises(UnidentifiedImageError):
        Framer(proportion).adjust_size(data)


def test_truncated_image_fails_on_the_pass_through_path_too():
    data = encode(noise(100, 150))[:200]
    with pytest.raises(OSError):
        Framer("16:9").adjust_size(data)


# -- adjust_size: arguments ----------------------------------------------------

@pytest.mark.parametrize(
    "flag, percent, expected",
    [
        (1, 10.0, True),
        ("yes", 10, True),
        ([], 10.0, False),
        (0, Decimal("10"), False),
        (None, Fraction(10, 1), False),
        (True, True, True),  # expand_percent True is 1%: 100 * 1.01 -> 101
    ],
)
def test_argument_conversions(portrait, flag, percent, expected):
    out = Framer().adjust_size(portrait, flag, percent)
    assert isinstance(out, tuple) is expected
    data = out[0] if expected else out
    assert decode(data).size == ((101, 150) if percent is True else (110, 150))


class BadBool:
    def __bool__(self):
        raise RuntimeError("no truth")


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((bytearray(b"x"),), TypeError, "Argument 'image_bytes' has incorrect type (expected bytes, got bytearray)"),
        ((memoryview(b"x"),), TypeError, "Argument 'image_bytes' has incorrect type (expected bytes, got memoryview)"),
        ((BytesSub(b"x"),), TypeError, "Argument 'image_bytes' has incorrect type (expected bytes, got BytesSub)"),
        ((None,), TypeError, "Argument 'image_bytes' has incorrect type (expected bytes, got NoneType)"),
        ((b"x", False, "10"), TypeError, "must be real number, not str"),
        ((b"x", False, None), TypeError, "must be real number, not NoneType"),
        # order: return_origin_ratio, then expand_percent, then image_bytes
        ((None, BadBool(), "10"), RuntimeError, "no truth"),
        ((None, True, "10"), TypeError, "must be real number, not str"),
        ((), TypeError, "Framer.adjust_size() missing 1 required positional argument: 'image_bytes'"),
        ((b"", 1, 2, 3), TypeError, "Framer.adjust_size() takes from 2 to 4 positional arguments but 5 were given"),
    ],
)
def test_argument_errors_in_order(args, error, message):
    with pytest.raises(error) as e:
        Framer().adjust_size(*args)
    assert str(e.value) == message


def test_unknown_keyword_is_refused(portrait):
    with pytest.raises(TypeError, match="unexpected keyword argument 'quality'"):
        Framer().adjust_size(portrait, quality=95)


# -- adjust_size: what the imaging library refuses -----------------------------

@pytest.mark.parametrize("mode", ["fill", "resize"])
@pytest.mark.parametrize(
    "percent, error",
    [
        (-100, ValueError),  # a side of 0
        (-150, ValueError),  # a negative side
        (-1e300, (ValueError, OverflowError)),
        (float("nan"), ValueError),
        (float("inf"), OverflowError),
        (float("-inf"), OverflowError),
    ],
)
def test_sides_out_of_range_raise(portrait, mode, percent, error):
    with pytest.raises(error):
        Framer(need_adjust=mode).adjust_size(portrait, expand_percent=percent)


@pytest.mark.parametrize("color", ["no such colour", (1, 2), (1, 2, 3, 4, 5), object(), 3.5])
def test_bad_fill_colour_raises_in_fill_mode_only(portrait, color):
    with pytest.raises((ValueError, TypeError)):
        Framer(fill_color=color).adjust_size(portrait)
    assert decode(Framer(need_adjust="resize", fill_color=color).adjust_size(portrait)).size == (110, 150)


# -- the calls the imaging library sees ----------------------------------------

class Recorder:
    def __init__(self):
        self.calls = []

    def log(self, *entry):
        self.calls.append(entry)


def fake_pillow(rec, size=(1000, 1500), fmt=None, mode="RGBA"):
    class FakeImage:
        def __init__(self, size, mode="RGBA", format=None):
            self.size = size
            self.width, self.height = size
            self.mode = mode
            self.format = format

        def convert(self, *args, **kwargs):
            rec.log("convert", args, kwargs)
            return FakeImage(size, mode, fmt)

        def resize(self, *args, **kwargs):
            rec.log("resize", args, kwargs)
            return FakeImage(args[0])

        def paste(self, *args, **kwargs):
            rec.log("paste", args, kwargs)

        def save(self, *args, **kwargs):
            rec.log("save", args, kwargs)
            args[0].write(b"encoded")

    class Resampling:
        LANCZOS = "lanczos-marker"

    class FakeModule:
        @staticmethod
        def open(*args, **kwargs):
            rec.log("open", args, kwargs)
            return FakeImage(size)

        @staticmethod
        def new(*args, **kwargs):
            rec.log("new", args, kwargs)
            return FakeImage(args[1])

    FakeModule.Resampling = Resampling
    return FakeModule


class FakeBytesIO(io.BytesIO):
    made = []

    def __init__(self, *args):
        super().__init__(*args)
        self.made.append((self, args))


@pytest.fixture
def fakes(monkeypatch):
    rec = Recorder()
    FakeBytesIO.made = []
    monkeypatch.setattr(framer, "BytesIO", FakeBytesIO)

    def install(**kw):
        monkeypatch.setattr(framer, "Image", fake_pillow(rec, **kw))
        return rec

    return install


def test_fill_calls(fakes):
    rec = fakes()
    color = object()
    assert Framer(fill_color=color).adjust_size(b"data", True) == (b"encoded", "2:3")
    (img_io, in_args), (out_io, out_args) = FakeBytesIO.made
    assert in_args == (b"data",) and out_args == ()
    names = [c[0] for c in rec.calls]
    assert names == ["open", "convert", "new", "paste", "save"]
    assert rec.calls[0][1:] == ((img_io,), {})
    assert rec.calls[1][1:] == (("RGBA",), {})
    assert rec.calls[2][1:] == (("RGBA", (1100, 1500), color), {})
    img = rec.calls[3][1][0]
    assert rec.calls[3][1:] == ((img, (50, 0)), {"mask": img})
    assert rec.calls[4][1:] == ((out_io,), {"format": "PNG", "quality": 95})


def test_resize_calls_and_format_of_the_converted_image(fakes):
    rec = fakes(size=(1500, 1000), fmt="JPEG")
    assert Framer(need_adjust="resize").adjust_size(b"data") == b"encoded"
    assert [c[0] for c in rec.calls] == ["open", "convert", "resize", "save"]
    assert rec.calls[2][1:] == (((1500, 1100), "lanczos-marker"), {})
    assert rec.calls[3][1:] == ((FakeBytesIO.made[1][0],), {"format": "JPEG", "quality": 95})


def test_mask_is_none_for_an_image_without_alpha(fakes):
    rec = fakes(mode="RGB")
    Framer().adjust_size(b"data", expand_percent=-10)
    paste = rec.calls[3]
    assert paste[1][1] == (-50, 0) and paste[2] == {"mask": None}


def test_pass_through_still_decodes(fakes):
    rec = fakes()
    assert Framer("1:1").adjust_size(b"data") == b"data"
    assert [c[0] for c in rec.calls] == ["open", "convert"]
    assert len(FakeBytesIO.made) == 1


# -- references ----------------------------------------------------------------

def test_calls_keep_reference_counts(portrait):
    color = (1, 2, 3, 4)
    for mode, proportion in [("fill", None), ("resize", None), ("fill", "16:9"), ("crop", None)]:
        f = Framer(proportion, mode, color)
        before = [sys.getrefcount(o) for o in (portrait, color, f, mode)]
        for _ in range(20):
            try:
                f.adjust_size(portrait, True)
            except ValueError:
                pass
            f._get_closest_standard_ratio(3, 2)
            f._parse_ratio("3:2")
        assert [sys.getrefcount(o) for o in (portrait, color, f, mode)] == before
