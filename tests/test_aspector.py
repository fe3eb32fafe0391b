import functools
import io
import math
import subprocess
import sys
from fractions import Fraction

import PIL
import pytest
from hypothesis import given, settings, strategies as st
from PIL import Image

from vorpix import aspector
from vorpix.aspector import ImageAspector


@functools.cache
def png(width, height):
    """A 1-bit PNG of the given size: only the size matters here."""
    buf = io.BytesIO()
    Image.new("1", (width, height)).save(buf, "PNG")
    return buf.getvalue()


def reference_approx(width, height, limit):
    """The search as the interpreter runs it, to compare against."""
    target = width / height
    min_error = math.inf
    best_w, best_h = width, height
    for i in range(1, limit + 1):
        for j in range(1, limit + 1):
            error = abs(i / j - target)
            if error < min_error:
                min_error, best_w, best_h = error, i, j
    return f"{best_w}:{best_h}"


def reference_gcd(a, b):
    while b:
        a, b = b, a % b
    return a


class FakeImage:
    """Stands in for an opened image; records the calls of its block."""

    def __init__(self, log, size, swallow=False):
        self.log, self._size, self.swallow = log, size, swallow

    @property
    def size(self):
        self.log.append("size")
        if isinstance(self._size, Exception):
            raise self._size
        return self._size

    def __enter__(self):
        self.log.append("image enter")
        return self

    def __exit__(self, *exc):
        self.log.append(("image exit", exc[0]))
        return self.swallow


class FakeImageModule:
    def __init__(self, size, swallow=False):
        self.log, self.size, self.swallow = [], size, swallow

    def open(self, buf):
        self.log.append(("open", type(buf).__name__))
        return FakeImage(self.log, self.size, self.swallow)


@pytest.fixture
def fake_image(monkeypatch):
    """Replaces the module's Image with a fake one of a given size."""

    def install(size, swallow=False):
        fake = FakeImageModule(size, swallow)
        monkeypatch.setattr(aspector, "Image", fake)
        return fake

    return install


# -- results on real images ----------------------------------------------------


@pytest.mark.parametrize(
    "size, limit, raw, approx",
    [
        ((1920, 1080), 10, "16:9", "9:5"),
        ((1920, 1080), 16, "16:9", "16:9"),
        ((1366, 768), 10, "683:384", "9:5"),
        ((1366, 768), 20, "683:384", "16:9"),
        ((2560, 1080), 10, "64:27", "7:3"),
        ((1000, 1500), 10, "2:3", "2:3"),
        ((1080, 1080), 10, "1:1", "1:1"),
        ((1, 1000), 10, "1:1000", "1:10"),
        ((1000, 1), 10, "1000:1", "10:1"),
        ((1125, 1000), 10, "9:8", "9:8"),
        # 3/4 lies as far from 1/1 as from 1/2: the first one tried wins.
        ((3, 4), 2, "3:4", "1:1"),
        # The range below 1 tries nothing: the size itself, unreduced.
        ((1920, 1080), 0, "16:9", "1920:1080"),
        ((1920, 1080), -3, "16:9", "1920:1080"),
        ((1000, 1500), 1, "2:3", "1:1"),
    ],
)
def test_ratios_of_real_images(size, limit, raw, approx):
    a = ImageAspector(limit)
    data = png(*size)
    assert a.get_raw_simple_ratio(data) == raw
    assert a.get_approx_simple_ratio(data) == approx
    assert a.get_approx_simple_ratio(data) == reference_approx(*size, limit)


def test_reduced_fraction_is_never_replaced_by_a_multiple():
    # 2:3, 4:6 and 6:9 are all exact; the search keeps the first, in lowest terms.
    for limit in (3, 6, 9, 30):
        assert ImageAspector(limit).get_approx_simple_ratio(png(200, 300)) == "2:3"


sizes = st.one_of(st.integers(1, 10**5), st.integers(1, 2**80), st.integers(-50, 50))


@settings(max_examples=400, deadline=None)
@given(
    width=sizes,
    height=sizes.filter(bool),
    limit=st.one_of(st.integers(-2, 40), st.integers(100, 300)),
)
def test_search_matches_the_interpreter(width, height, limit):
    fake = FakeImageModule((width, height))
    saved = aspector.Image
    aspector.Image = fake
    try:
        a = ImageAspector(limit)
        assert a.get_approx_simple_ratio(b"x") == reference_approx(width, height, limit)
        g = reference_gcd(width, height)
        assert a.get_raw_simple_ratio(b"x") == f"{width // g}:{height // g}"
    finally:
        aspector.Image = saved


def test_search_matches_the_interpreter_on_every_small_size(fake_image):
    # Small sizes hold the most exact ties between fractions.
    fake = fake_image(None)
    for limit in (7, 12):
        a = ImageAspector(limit)
        for width in range(1, 31):
            for height in range(1, 31):
                fake.size = (width, height)
                assert a.get_approx_simple_ratio(b"x") == reference_approx(width, height, limit)


@pytest.mark.parametrize(
    "size, raw, approx",
    [
        ((-1920, 1080), "-16:9", "1:10"),
        ((0, 5), "0:1", "1:10"),
        ((1, 10**30), "1:1000000000000000000000000000000", "1:10"),
        ((3 * 2**70, 2 * 2**70), "3:2", "3:2"),
        # Every i / j lies so far below the target that all errors round to
        # the same float: the first fraction tried keeps its place.
        ((2**64 + 1, 1), "18446744073709551617:1", "1:1"),
        ((2**64 * 9 + 9, 2**64 * 16 + 16), "9:16", "5:9"),
    ],
)
def test_sizes_beyond_64_bits(fake_image, size, raw, approx):
    fake_image(size)
    a = ImageAspector()
    assert a.get_raw_simple_ratio(b"x") == raw
    assert a.get_approx_simple_ratio(b"x") == approx


# -- _gcd ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, expected",
    [
        (12, 18, 6),
        (0, 0, 0),
        (5, 0, 5),
        (0, 5, 5),
        (-4, 6, 2),
        (4, -6, -2),
        (-4, -6, -2),
        (-(2**63), -1, -1),
        (-(2**63), 6, 2),
        (6, -(2**63), -2),
        (2**63, 2**62, 2**62),
        (3 * 2**100, 9 * 2**90, 3 * 2**90),
        (-(3 * 2**100), 2**90 + 1, reference_gcd(-(3 * 2**100), 2**90 + 1)),
    ],
)
def test_gcd_follows_floor_remainder_signs(a, b, expected):
    assert reference_gcd(a, b) == expected
    assert ImageAspector._gcd(a, b) == expected
    assert ImageAspector()._gcd(b=b, a=a) == expected
    assert type(ImageAspector._gcd(a, b)) is int


@settings(max_examples=300, deadline=None)
@given(st.integers(-(2**70), 2**70), st.integers(-(2**70), 2**70))
def test_gcd_matches_the_interpreter(a, b):
    assert ImageAspector._gcd(a, b) == reference_gcd(a, b)


def test_gcd_converts_numbers_and_refuses_others():
    assert ImageAspector._gcd(12.7, 18.9) == 6
    assert ImageAspector._gcd(True, 4) == 1
    assert ImageAspector._gcd(Fraction(27, 2), 9) == 1
    with pytest.raises(TypeError, match=r"^Argument 'a' has incorrect type \(expected int, got str\)$"):
        ImageAspector._gcd("12", "x")
    with pytest.raises(TypeError, match=r"^Argument 'b' has incorrect type \(expected int, got NoneType\)$"):
        ImageAspector._gcd(12, None)
    with pytest.raises(TypeError):
        ImageAspector._gcd(12)


def test_image_methods_call_gcd_through_the_instance():
    calls = []

    class Traced(ImageAspector):
        @staticmethod
        def _gcd(a, b):
            calls.append((a, b))
            return 2

    assert Traced().get_raw_simple_ratio(png(1920, 1080)) == "960:540"
    assert calls == [(1920, 1080)]


@pytest.mark.parametrize("divisor", [-7, -1, 1, 7, 1920, 2**40, -(2**62), 2**63 - 1])
def test_ratio_text_for_any_divisor(divisor):
    # The quotients are floored and written as str() writes them, signs included.
    class Odd(ImageAspector):
        @staticmethod
        def _gcd(a, b):
            return divisor

    assert Odd().get_raw_simple_ratio(png(1920, 1081)) == f"{1920 // divisor}:{1081 // divisor}"


# -- the constructor -----------------------------------------------------------


class IntSub(int):
    pass


@pytest.mark.parametrize(
    "given_value, stored",
    [(10, 10), (12.7, 12), (-3.9, -3), (True, 1), (IntSub(7), 7), (Fraction(9, 2), 4), (0, 0), (-5, -5)],
)
def test_constructor_conversion(given_value, stored):
    a = ImageAspector(given_value)
    assert a.approx_search_range == stored
    assert type(a.approx_search_range) is int
    assert ImageAspector(approx_search_range=given_value).approx_search_range == stored


def test_constructor_default_and_errors():
    assert ImageAspector().approx_search_range == 10
    assert ImageAspector.__init__.__defaults__ == (10,)
    big = 2**100
    assert ImageAspector(big).approx_search_range is big
    with pytest.raises(TypeError, match=r"^Argument 'approx_search_range' has incorrect type \(expected int, got str\)$"):
        ImageAspector("10")
    with pytest.raises(TypeError, match="unexpected keyword argument 'limit'"):
        ImageAspector(limit=5)
    with pytest.raises(TypeError):
        ImageAspector(1, 2)
    with pytest.raises(ValueError):
        ImageAspector(float("nan"))
    with pytest.raises(OverflowError):
        ImageAspector(float("inf"))


# -- the search range read at each call ---------------------------------------


def test_range_is_read_at_each_call():
    a = ImageAspector()
    data = png(1920, 1080)
    assert a.get_approx_simple_ratio(data) == "9:5"
    a.approx_search_range = 16
    assert a.get_approx_simple_ratio(data) == "16:9"
    a.approx_search_range = True  # bool adds like an int: range(1, 2)
    assert a.get_approx_simple_ratio(data) == "1:1"


@pytest.mark.parametrize("value", [10.0, "10", None, [10]])
def test_non_int_range_fails_as_building_range_does(value):
    try:
        range(1, value + 1)
    except TypeError as e:
        expected = str(e)
    a = ImageAspector()
    a.approx_search_range = value
    with pytest.raises(TypeError) as info:
        a.get_approx_simple_ratio(png(4, 3))
    assert str(info.value) == expected


def test_range_given_by_an_int_subclass_attribute():
    class Odd(int):
        def __add__(self, other):
            return int(self) + other + 2  # range(1, limit + 3)

    a = ImageAspector()
    a.approx_search_range = Odd(3)
    # With the larger range 5:3 itself is reachable.
    assert a.get_approx_simple_ratio(png(500, 300)) == "5:3"
    a.approx_search_range = 3
    assert a.get_approx_simple_ratio(png(500, 300)) == "3:2"


# -- arguments and undecodable data ------------------------------------------


class BytesSub(bytes):
    pass


@pytest.mark.parametrize("method", ["get_raw_simple_ratio", "get_approx_simple_ratio"])
@pytest.mark.parametrize(
    "value, type_name",
    [
        (bytearray(png(4, 3)), "bytearray"),
        (memoryview(png(4, 3)), "memoryview"),
        (BytesSub(png(4, 3)), "BytesSub"),
        (None, "NoneType"),
        ("abc", "str"),
    ],
)
def test_image_bytes_must_be_exact_bytes(method, value, type_name):
    fn = getattr(ImageAspector(), method)
    with pytest.raises(TypeError) as info:
        fn(value)
    assert str(info.value) == f"Argument 'image_bytes' has incorrect type (expected bytes, got {type_name})"
    assert fn(image_bytes=png(4, 3)) == "4:3"
    with pytest.raises(TypeError):
        fn()
    with pytest.raises(TypeError):
        fn(png(4, 3), data=1)


@pytest.mark.parametrize("method", ["get_raw_simple_ratio", "get_approx_simple_ratio"])
@pytest.mark.parametrize(
    "data, error",
    [
        (b"", PIL.UnidentifiedImageError),
        (b"not an image at all", PIL.UnidentifiedImageError),
        (png(4, 3)[:20], OSError),  # a PNG cut inside its header
    ],
)
def test_undecodable_bytes_raise_the_library_error(method, data, error):
    with pytest.raises(error):
        getattr(ImageAspector(), method)(data)


# -- the buffer and image blocks ----------------------------------------------


class TracedBytesIO(io.BytesIO):
    log = []

    def __enter__(self):
        self.log.append("buffer enter")
        return super().__enter__()

    def __exit__(self, *exc):
        self.log.append(("buffer exit", exc[0]))
        return super().__exit__(*exc)


@pytest.fixture
def traced_buffer(monkeypatch):
    TracedBytesIO.log = []
    monkeypatch.setattr(aspector, "BytesIO", TracedBytesIO)
    return TracedBytesIO.log


def test_both_blocks_close_before_any_arithmetic(traced_buffer, fake_image):
    fake = fake_image((1920, 1080))
    seen = []

    class Watch(ImageAspector):
        def _gcd(self, a, b):
            seen.append(list(fake.log))
            return super()._gcd(a, b)

        @property
        def approx_search_range(self):
            seen.append(list(fake.log))
            return 10

        @approx_search_range.setter
        def approx_search_range(self, value):
            pass

    w = Watch()
    assert w.get_raw_simple_ratio(b"data") == "16:9"
    assert w.get_approx_simple_ratio(b"data") == "9:5"
    block = [("open", "TracedBytesIO"), "image enter", "size", ("image exit", None)]
    assert seen == [block, block * 2]
    assert traced_buffer == ["buffer enter", ("buffer exit", None)] * 2


def test_undecodable_bytes_close_the_buffer(traced_buffer):
    with pytest.raises(PIL.UnidentifiedImageError):
        ImageAspector().get_raw_simple_ratio(b"junk")
    assert traced_buffer == ["buffer enter", ("buffer exit", PIL.UnidentifiedImageError)]


@pytest.mark.parametrize(
    "size, error",
    [((1, 2, 3), "too many values to unpack"), ((1,), "need more than 1 value to unpack"), (KeyError("k"), None)],
)
def test_error_inside_the_image_block_closes_both(traced_buffer, fake_image, size, error):
    fake = fake_image(size)
    with pytest.raises((ValueError, KeyError)) as info:
        ImageAspector().get_approx_simple_ratio(b"x")
    if error:
        assert str(info.value).startswith(error)
    kind = type(info.value)
    assert fake.log[-1] == ("image exit", kind)
    assert traced_buffer == ["buffer enter", ("buffer exit", kind)]


def test_swallowed_error_leaves_the_size_unset(fake_image):
    fake_image(KeyError("k"), swallow=True)
    with pytest.raises(UnboundLocalError, match="'width'"):
        ImageAspector().get_raw_simple_ratio(b"x")


def test_failing_exit_chains_the_original_error(monkeypatch):
    class BadExit(io.BytesIO):
        def __exit__(self, *exc):
            raise RuntimeError("exit failed")

    monkeypatch.setattr(aspector, "BytesIO", BadExit)
    with pytest.raises(RuntimeError) as info:
        ImageAspector().get_raw_simple_ratio(b"junk")
    assert isinstance(info.value.__context__, PIL.UnidentifiedImageError)


def test_objects_without_the_block_protocol(monkeypatch):
    monkeypatch.setattr(aspector, "BytesIO", lambda data: 5)
    with pytest.raises(TypeError, match=r"^'int' object does not support the context manager protocol"):
        ImageAspector().get_raw_simple_ratio(b"x")


def test_names_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.delattr(aspector, "Image")
    with pytest.raises(NameError, match="name 'Image' is not defined"):
        ImageAspector().get_raw_simple_ratio(png(4, 3))


def test_references_are_released():
    a = ImageAspector()
    good, bad = png(640, 480), b"junk"
    before = sys.getrefcount(good), sys.getrefcount(bad), sys.getrefcount(a)
    for _ in range(50):
        a.get_raw_simple_ratio(good)
        a.get_approx_simple_ratio(good)
        for name in ("get_raw_simple_ratio", "get_approx_simple_ratio"):
            with pytest.raises(PIL.UnidentifiedImageError):
                getattr(a, name)(bad)
    after = sys.getrefcount(good), sys.getrefcount(bad), sys.getrefcount(a)
    assert after == before


# -- the module and the class ---------------------------------------------------


def test_namespace_in_import_order():
    # In a fresh interpreter: tests here rebind the module's names.
    code = "import vorpix.aspector as m; print([n for n in vars(m) if not n.startswith('__')])"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "['BytesIO', 'Image', 'ImageAspector']"


def test_class_and_docstrings():
    assert aspector.BytesIO is io.BytesIO and aspector.Image is Image
    cls = ImageAspector
    assert cls.__bases__ == (object,) and cls.__module__ == "vorpix.aspector"
    assert isinstance(cls.__dict__["_gcd"], staticmethod)
    assert cls.__doc__ == (
        "\n    图片比例分析工具。\n\n    提供两种比例获取方式：\n"
        "    - get_raw_simple_ratio: 获取图片真实最简宽高比（精确值）\n"
        "    - get_approx_simple_ratio: 自动拟合近似简单整数比例（如 2:3、16:9）\n    "
    )
    assert cls.__init__.__doc__ == (
        "\n        图片比例分析类\n        :param approx_search_range: 近似比例搜索整数范围，默认1~10\n        "
    )
    assert cls._gcd.__doc__ == "计算最大公约数"
    assert cls.get_raw_simple_ratio.__doc__ == (
        "\n        获取图片真实最简宽高比，不做近似。\n\n        Args:\n            image_bytes: 图片二进制数据\n\n"
        '        Returns:\n            最简比例字符串，如 "16:9"\n        '
    )
    assert cls.get_approx_simple_ratio.__doc__ == (
        "\n        自动拟合近似简单整数比例，无预设标准比例池。\n\n"
        "        遍历 1~approx_search_range 范围内的整数组合，\n        找到与图片实际比例最接近的简单整数比。\n\n"
        "        Args:\n            image_bytes: 图片二进制数据\n\n"
        '        Returns:\n            近似比例字符串，如 "2:3"、"16:9"\n        '
    )
    assert cls._gcd.__annotations__ == {"a": "int", "b": "int", "return": "int"}
    assert cls.get_approx_simple_ratio.__annotations__ == {"image_bytes": "bytes", "return": "str"}
    assert vars(ImageAspector(3)) == {"approx_search_range": 3}
