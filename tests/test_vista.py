import subprocess
import sys
from fractions import Fraction

import pytest
from hypothesis import given, settings, strategies as st
from PIL import Image
from PIL.Image import Resampling

from vorpix import vista
from vorpix.vista import VistaImageScale

TABLE = [
    (672, 1568), (688, 1504), (720, 1456), (752, 1392), (800, 1328), (832, 1248),
    (880, 1184), (944, 1104), (1024, 1024), (1104, 944), (1184, 880), (1248, 832),
    (1328, 800), (1392, 752), (1456, 720), (1504, 688), (1568, 672),
]


class FakeImage:
    """An image double: a size, and a resize that records its call."""

    def __init__(self, width, height):
        self.width, self.height = width, height
        self.calls = []
        self.result = object()

    def resize(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


def reference_choice(width, height, table):
    """min() over the triples, as the interpreter evaluates it."""
    aspect_ratio = width / height
    _, w, h = min((abs(aspect_ratio - w / h), w, h) for w, h in table)
    return w, h


def chosen(width, height, table=None):
    img = FakeImage(width, height)
    scaler = VistaImageScale(img)
    if table is not None:
        scaler.PREFERED_KONTEXT_RESOLUTIONS = table
    assert scaler.start() is img.result
    [(args, kwargs)] = img.calls
    assert kwargs == {} and len(args) == 2 and args[1] is Resampling.LANCZOS
    return args[0]


# -- choosing the size -----------------------------------------------------------


@pytest.mark.parametrize(
    "size, expected",
    [
        ((1000, 1000), (1024, 1024)),
        ((1920, 1080), (1392, 752)),
        ((1080, 1920), (752, 1392)),
        ((4000, 3000), (1184, 880)),
        ((3000, 4000), (880, 1184)),
        ((3000, 1000), (1568, 672)),
        ((500, 2000), (672, 1568)),
        ((1200, 1000), (1104, 944)),
    ],
)
def test_real_images_are_scaled_to_the_nearest_entry(size, expected):
    original = Image.new("1", size)
    scaler = VistaImageScale(original)
    first = scaler.start()
    second = scaler.start()
    assert first.size == second.size == expected
    assert first is not original and first.mode == "1"
    assert scaler.image is original and original.size == size


@settings(max_examples=300, deadline=None)
@given(st.integers(1, 20000), st.integers(1, 20000))
def test_choice_matches_min_over_the_table(width, height):
    assert chosen(width, height) == reference_choice(width, height, TABLE)


def test_resize_gets_a_tuple_of_ints_and_its_result_is_returned():
    size = chosen(1920, 1080)
    assert type(size) is tuple and [type(v) for v in size] == [int, int]


# -- ties and replaced tables --------------------------------------------------------


@pytest.mark.parametrize(
    "table, expected",
    [
        ([(3, 3), (1, 1), (2, 2)], (1, 1)),          # equal difference: smaller width
        ([(6, 12), (6, 4)], (6, 4)),                 # and width: smaller height
        ([(4, 2), (2, 4)], (2, 4)),                  # 2.0 and 0.5 lie 1.0 and 0.5 from 1.0
        ([(5, 5)], (5, 5)),
        ([[2, 1], (1, 1)], (1, 1)),                  # any pair unpacks
        ([range(7, 9)], (7, 8)),
    ],
)
def test_ties_and_instance_tables(table, expected):
    assert chosen(100, 100, table) == expected
    assert reference_choice(100, 100, table) == expected


class IntSub(int):
    pass


number = st.one_of(
    st.integers(1, 3000),
    st.integers(2**53 - 2, 2**60),
    st.integers(1, 3000).map(IntSub),
    st.floats(0.25, 3000.0),
    st.fractions(min_value=Fraction(1, 4), max_value=3000),
    st.just(True),
)


@settings(max_examples=300, deadline=None)
@given(
    size=st.tuples(number, number),
    table=st.lists(st.tuples(number, number), min_size=1, max_size=8),
)
def test_mixed_tables_order_as_tuples_do(size, table):
    # Entries of any numeric kind, mixing the machine and the object paths.
    assert chosen(*size, table) == reference_choice(*size, table)


def test_nan_ratio_keeps_the_first_entry():
    assert chosen(float("nan"), 1, TABLE) == (672, 1568)
    assert reference_choice(float("nan"), 1, TABLE) == (672, 1568)


def test_subclass_table_replaces_the_class_list():
    class Square(VistaImageScale):
        PREFERED_KONTEXT_RESOLUTIONS = [(512, 512)]

    assert Square(Image.new("1", (1920, 1080))).start().size == (512, 512)


def test_resampling_is_looked_up_at_call_time(monkeypatch):
    class Filters:
        LANCZOS = "chosen filter"

    monkeypatch.setattr(vista, "Resampling", Filters)
    img = FakeImage(10, 10)
    VistaImageScale(img).start()
    assert img.calls == [(((1024, 1024), "chosen filter"), {})]


# -- errors ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "image, table, error, message",
    [
        (FakeImage(10, 0), None, ZeroDivisionError, None),
        (object(), None, AttributeError, "width"),
        (FakeImage(10, 10), [], ValueError, "min() iterable argument is empty"),
        (FakeImage(10, 10), [(1, 2, 3)], ValueError, "too many values to unpack (expected 2)"),
        (FakeImage(10, 10), [(1,)], ValueError, "need more than 1 value to unpack"),
        (FakeImage(10, 10), [()], ValueError, "need more than 0 values to unpack"),
        (FakeImage(10, 10), [(1, 0)], ZeroDivisionError, None),
        (FakeImage(10, 10), [5], TypeError, "not iterable"),
        (FakeImage(10, 10), None, None, None),
    ],
)
def test_errors_propagate(image, table, error, message):
    scaler = VistaImageScale(image)
    if table is not None:
        scaler.PREFERED_KONTEXT_RESOLUTIONS = table
    if error is None:
        scaler.start()
        return
    with pytest.raises(error) as info:
        scaler.start()
    if message:
        assert message in str(info.value)


def test_resize_errors_and_missing_resize_propagate():
    class NoResize:
        width = height = 4

    with pytest.raises(AttributeError, match="resize"):
        VistaImageScale(NoResize()).start()

    class Broken(FakeImage):
        def resize(self, size, flt):
            raise OSError("cannot resize")

    with pytest.raises(OSError, match="cannot resize"):
        VistaImageScale(Broken(4, 4)).start()


def test_arguments():
    img = FakeImage(1, 1)
    assert VistaImageScale(image=img).image is img
    with pytest.raises(TypeError):
        VistaImageScale()
    with pytest.raises(TypeError):
        VistaImageScale(img, img)
    with pytest.raises(TypeError):
        VistaImageScale(img).start(1)


def test_references_are_released():
    img = Image.new("1", (300, 200))
    scaler = VistaImageScale(img)
    table = scaler.PREFERED_KONTEXT_RESOLUTIONS
    before = sys.getrefcount(img), sys.getrefcount(table), sys.getrefcount(scaler)
    for _ in range(20):
        scaler.start()
    after = sys.getrefcount(img), sys.getrefcount(table), sys.getrefcount(scaler)
    assert after == before


# -- the module and the class -------------------------------------------------------------


def test_resolution_list():
    table = VistaImageScale.PREFERED_KONTEXT_RESOLUTIONS
    assert type(table) is list and table == TABLE
    assert all(type(p) is tuple and [type(v) for v in p] == [int, int] for p in table)
    assert VistaImageScale(None).PREFERED_KONTEXT_RESOLUTIONS is table
    for i, (w, h) in enumerate(table):
        assert table[16 - i] == (h, w)
        assert w % 16 == 0 and h % 16 == 0 and 1034752 <= w * h <= 1062400


def test_namespace_and_docstrings():
    code = "import vorpix.vista as m; print([n for n in vars(m) if not n.startswith('__')])"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "['Image', 'Resampling', 'VistaImageScale']"
    assert vista.Image is Image and vista.Resampling is Resampling
    cls = VistaImageScale
    assert cls.__bases__ == (object,) and cls.__module__ == "vorpix.vista"
    doc = cls.__doc__
    first, rest = doc.split("\n", 2)[1], doc.split("\n", 2)[2]
    assert doc.startswith("\n    将图片缩放到最接近 ") and first.endswith(" 优选分辨率的尺寸。")
    assert rest == "\n    根据原图宽高比，从预定义的分辨率列表中选取最匹配的分辨率，\n    使用 LANCZOS 算法进行高质量缩放。\n    "
    assert cls.__init__.__doc__ == "\n        Args:\n            image: PIL Image 对象\n        "
    assert cls.start.__doc__ == (
        "\n        根据原图宽高比匹配最优分辨率并缩放。\n\n        Returns:\n            缩放后的 PIL Image 对象\n        "
    )
    assert cls.__init__.__annotations__ == {"image": "Image"}
    assert cls.start.__annotations__ == {"return": "Image"}
    assert vars(VistaImageScale(5)) == {"image": 5}
