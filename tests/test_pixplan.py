import gc
import inspect
import math
import pickle
import sys
import types

import pytest

import faultdefs
from vorpix import pixplan
from vorpix.pixplan import PixplanSizeCalculator as Calc


# -- sizes -------------------------------------------------------------------

@pytest.mark.parametrize(
    "ratio, tier, size",
    [
        ("1:1", "2k", (2560, 2560)),
        ("1:1", "1k", (1264, 1264)),
        ("1:1", "4k", (2880, 2880)),
        ("16:9", "2k", (3424, 1936)),
        ("9:16", "2k", (1920, 3424)),
        ("16:9", "4k", (3840, 2160)),
        ("4:3", "4k", (3312, 2496)),
        ("21:9", "2k", (3840, 1648)),
        ("3:1", "2k", (3840, 1280)),
        ("4:1", "2k", (3840, 1280)),
        ("10:1", "2k", (3840, 1280)),
        ("32:9", "2k", (3840, 1280)),
        ("1:4", "1k", (736, 2176)),
        ("auto", "2k", (2560, 2560)),
        ("AuTo", "2k", (2560, 2560)),
        ("", "2k", (2560, 2560)),
        (" 16 : 9 ", "2k", (3424, 1936)),
        ("1:1", "1K", (1264, 1264)),
        ("1:1", "8k", (2560, 2560)),
        ("1:1", "", (2560, 2560)),
    ],
)
def test_calc_size(ratio, tier, size):
    r = Calc.calc_size(ratio, tier)
    w, h = size
    assert r == {
        "width": w,
        "height": h,
        "size": f"{w}x{h}",
        "pixels": w * h,
        "aspect_ratio": ratio,
        "resolution": tier.lower(),
        "valid": True,
    }
    assert list(r) == ["width", "height", "size", "pixels", "aspect_ratio", "resolution", "valid"]
    assert type(r["width"]) is int and type(r["valid"]) is bool


def test_defaults_and_keywords():
    assert Calc.calc_size() == Calc.calc_size("1:1", "2k", False)
    assert Calc().calc_size(resolution="1k")["size"] == "1264x1264"


@pytest.mark.parametrize("ratio", ["4:1", "1:10", "32:9"])
def test_strict_refuses_extreme_ratios(ratio):
    with pytest.raises(faultdefs.ServiceError) as info:
        Calc.calc_size(ratio, "2k", strict=True)
    assert info.value.args == ("图像宽高比不合法, 相差太大",)
    assert info.value.aspect_ratio == ratio


def test_strict_accepts_exactly_three_to_one():
    assert Calc.calc_size("3:1", "2k", strict=True)["size"] == "3840x1280"


def test_unreachable_size_is_reported_not_raised():
    class Tight(Calc):
        MIN_PIXELS = 700000
        MAX_PIXELS = 690000

    r = Tight.calc_size("1:1", "2k")
    assert r["valid"] is False
    assert r["valid"] == Tight.is_valid_image_size(r["width"], r["height"])


# -- errors ------------------------------------------------------------------

@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((None,), TypeError, "Argument 'aspect_ratio' has incorrect type (expected str, got NoneType)"),
        (("1:1", 2), TypeError, "Argument 'resolution' has incorrect type (expected str, got int)"),
        ((type("S", (str,), {})("1:1"),), TypeError, "Argument 'aspect_ratio' has incorrect type (expected str, got S)"),
        (("16",), ValueError, "need more than 1 value to unpack"),
        (("1:2:3",), ValueError, "too many values to unpack (expected 2)"),
        (("1:2:x",), ValueError, "invalid literal for int() with base 10: 'x'"),
        (("a:2",), ValueError, "invalid literal for int() with base 10: 'a'"),
        (("0:9",), ZeroDivisionError, None),
        (("9:0",), ZeroDivisionError, None),
    ],
)
def test_calc_size_errors(args, exc, message):
    with pytest.raises(exc) as info:
        Calc.calc_size(*args)
    if message:
        assert str(info.value) == message


def test_strict_is_checked_before_the_strings():
    class Bad:
        def __bool__(self):
            raise RuntimeError("truth")

    with pytest.raises(RuntimeError, match="truth"):
        Calc.calc_size(None, None, Bad())


# -- helpers -----------------------------------------------------------------

@pytest.mark.parametrize(
    "fn, args, result",
    [
        ("round_to_multiple", (0,), 16),
        ("round_to_multiple", (-50,), 16),
        ("round_to_multiple", (16.0,), 16),
        ("round_to_multiple", (16.01,), 32),
        ("round_to_multiple", (100, 8.0), 104),
        ("round_to_multiple", (1, 8.0), 8),
        ("floor_to_multiple", (15,), 16),
        ("floor_to_multiple", (3839.5,), 3824),
        ("floor_to_multiple", (1, 8.0), 8),
    ],
)
def test_alignment(fn, args, result):
    got = getattr(Calc, fn)(*args)
    assert got == result and type(got) is int


def test_alignment_by_zero():
    with pytest.raises(ZeroDivisionError):
        Calc.round_to_multiple(5, 0)


@pytest.mark.parametrize(
    "size, valid",
    [
        ((3840, 1280), True),
        ((3856, 1280), False),
        ((3840, 1264), False),
        ((800, 800), False),
        ((816, 816), True),
        ((3840, 2176), False),
        ((1024.9, 1024), True),
        ((True, 1024), False),
    ],
)
def test_is_valid_image_size(size, valid):
    assert Calc.is_valid_image_size(*size) is valid


def test_is_valid_image_size_arguments():
    with pytest.raises(TypeError, match=r"^Argument 'height' has incorrect type \(expected int, got str\)$"):
        Calc.is_valid_image_size(1024, "1024")
    with pytest.raises(TypeError, match="'width'"):
        Calc.is_valid_image_size("a", "b")
    with pytest.raises(ValueError):
        Calc.is_valid_image_size(math.nan, 16)
    with pytest.raises(ZeroDivisionError):
        Calc.is_valid_image_size(0, 16)


# -- late binding ------------------------------------------------------------

def test_subclass_constants_and_methods_take_effect():
    class Coarse(Calc):
        MULTIPLE = 64

    assert Coarse.calc_size("16:9", "2k")["width"] % 64 == 0

    calls = []

    class Spy(Calc):
        @classmethod
        def round_to_multiple(cls, value, multiple=None):
            calls.append(value)
            return super().round_to_multiple(value, multiple)

    assert Spy.calc_size("1:1", "2k")["size"] == "2560x2560"
    assert calls == [2560.0, 2560.0]


def test_module_math_is_looked_up_at_call_time(monkeypatch):
    seen = []
    fake = types.SimpleNamespace(
        ceil=lambda x: seen.append("ceil") or math.ceil(x),
        floor=math.floor,
        sqrt=lambda x: seen.append("sqrt") or math.sqrt(x),
    )
    monkeypatch.setattr(pixplan, "math", fake)
    Calc.calc_size("1:1", "2k")
    assert seen == ["sqrt", "ceil", "ceil"]


def test_service_error_is_looked_up_at_call_time(monkeypatch):
    class Other(Exception):
        def __init__(self, message, aspect_ratio):
            super().__init__(message, aspect_ratio)

    monkeypatch.setattr(pixplan, "ServiceError", Other)
    with pytest.raises(Other) as info:
        Calc.calc_size("5:1", strict=True)
    assert info.value.args == ("图像宽高比不合法, 相差太大", "5:1")


# -- the machine-type path against the number protocol -------------------------

@pytest.fixture
def general(monkeypatch):
    """Runs a call with `math` replaced by a stand-in holding the very same
    functions: the results must not change, but the native shortcuts, which
    apply only to the real module, no longer do."""
    stand_in = types.SimpleNamespace(ceil=math.ceil, floor=math.floor, sqrt=math.sqrt)

    def run(fn, *args, **kw):
        with monkeypatch.context() as m:
            m.setattr(pixplan, "math", stand_in)
            return fn(*args, **kw)
    return run


RATIOS = [f"{a}:{b}" for a in (1, 2, 3, 5, 7, 9, 16, 19, 21, 32, 64) for b in (1, 3, 4, 8, 9, 10, 16, 27)] + [
    "", "AUTO", "Auto", "0007:3", "123456789012345:7", "1:123456789012345", "99999999999999999999:1"]


@pytest.mark.parametrize("tier", ["1k", "2K", "4k", "8k", ""])
def test_native_and_general_paths_agree(general, tier):
    for ratio in RATIOS:
        for strict in (False, True):
            try:
                fast = Calc.calc_size(ratio, tier, strict)
            except faultdefs.ServiceError:
                with pytest.raises(faultdefs.ServiceError):
                    general(Calc.calc_size, ratio, tier, strict)
                continue
            slow = general(Calc.calc_size, ratio, tier, strict)
            assert fast == slow, (ratio, tier, strict)
            assert [type(v) for v in fast.values()] == [type(v) for v in slow.values()]


# Ints past one machine digit (2**30) and around the 53-bit bound of the
# shortcuts are in the table too.
@pytest.mark.parametrize("value", [0, -50, 15, 16, 17, 16.01, -16.5, 3839.5, 2.0**60, 2**60 + 1, 1e-300,
                                   2**31 + 5, -(2**40) - 3, 2**53, 2**53 + 1])
@pytest.mark.parametrize("multiple", [None, 16, 7, -8, 8.0, 2**31 + 1])
def test_alignment_paths_agree(general, value, multiple):
    for fn in (Calc.round_to_multiple, Calc.floor_to_multiple):
        fast, slow = fn(value, multiple), general(fn, value, multiple)
        assert fast == slow and type(fast) is type(slow)
        if type(multiple) is int and fast == multiple:
            assert fast is multiple


def test_replaced_math_function_is_called(monkeypatch):
    """The real module with one of its functions replaced is no longer real."""
    seen = []
    real_ceil = math.ceil
    monkeypatch.setattr(math, "ceil", lambda x: seen.append(x) or real_ceil(x))
    assert Calc.round_to_multiple(17.5) == 32
    assert Calc.calc_size("1:1", "2k")["size"] == "2560x2560"
    assert seen == [17.5 / 16, 160.0, 160.0]


def test_replaced_helper_defaults_take_effect():
    fn = vars(Calc)["round_to_multiple"].__func__
    saved = fn.__defaults__
    try:
        fn.__defaults__ = (64,)
        assert Calc.calc_size("16:9", "2k")["width"] % 64 == 0
    finally:
        fn.__defaults__ = saved
    assert Calc.calc_size("16:9", "2k")["size"] == "3424x1936"


def test_helper_reinitialised_in_place_takes_effect():
    """The classmethod object stays in the class dict; the function it holds
    is another, and calc_size calls that one."""
    member = vars(Calc)["round_to_multiple"]
    saved = member.__func__
    try:
        member.__init__(lambda cls, value, multiple=None: 3840 if value > 1500 else 2160)
        assert Calc.calc_size("16:9", "2k")["size"] == "3840x2160"
    finally:
        member.__init__(saved)
    assert Calc.round_to_multiple(17.5) == 32
    assert Calc.calc_size("16:9", "2k")["size"] == "3424x1936"


# -- the surface seen from Python ----------------------------------------------

def test_module_namespace():
    names = [n for n in vars(pixplan) if not n.startswith("__")]
    assert names == ["math", "ServiceError", "PixplanSizeCalculator"]
    assert pixplan.ServiceError is faultdefs.ServiceError


def test_class_surface():
    assert Calc.__bases__ == (object,)
    assert Calc.__module__ == "vorpix.pixplan" and Calc.__qualname__ == "PixplanSizeCalculator"
    assert Calc.__doc__.startswith("\n    HostedImageModel 尺寸计算器\n\n    功能：\n")
    assert Calc.__doc__.endswith("* 总像素 655360 ≤ pixels ≤ 8294400\n    ")
    consts = {k: v for k, v in vars(Calc).items() if k.isupper()}
    assert list(consts) == ["MIN_PIXELS", "MAX_PIXELS", "MAX_EDGE", "MULTIPLE", "MAX_RATIO", "RESOLUTION_PRESET"]
    assert consts["MAX_RATIO"] == 3.0 and type(consts["MAX_RATIO"]) is float
    assert list(Calc.RESOLUTION_PRESET.items()) == [("1k", 1572516), ("2k", 6553600), ("4k", 8294400)]
    for name in ["round_to_multiple", "floor_to_multiple", "is_valid_image_size", "calc_size"]:
        assert isinstance(vars(Calc)[name], classmethod)
    assert Calc.__init__.__doc__ is None
    assert Calc.calc_size.__doc__.splitlines()[1] == "        生成合规图像尺寸，严格限制总像素不超过8294400"
    assert Calc.round_to_multiple.__doc__ == "向上取整对齐到指定倍数，最小不低于倍数本身"


def test_signatures_defaults_annotations():
    fn = vars(Calc)["calc_size"].__func__
    assert fn.__name__ == "calc_size" and fn.__qualname__ == "PixplanSizeCalculator.calc_size"
    assert fn.__module__ == "vorpix.pixplan"
    assert fn.__defaults__ == ("1:1", "2k", False)
    assert fn.__kwdefaults__ is None
    assert fn.__annotations__ == {"aspect_ratio": "str", "resolution": "str", "strict": "bool"}
    assert str(inspect.signature(Calc.calc_size)) == "(aspect_ratio: 'str' = '1:1', resolution: 'str' = '2k', strict: 'bool' = False)"
    assert str(inspect.signature(Calc.is_valid_image_size)) == "(width: 'int', height: 'int') -> 'bool'"
    assert str(inspect.signature(Calc.round_to_multiple)) == "(value, multiple=None) -> 'int'"
    assert str(inspect.signature(Calc.__init__)) == "(self)"
    assert fn.__globals__ is vars(pixplan)


def test_defaults_are_read_at_call_time():
    fn = vars(Calc)["calc_size"].__func__
    saved = fn.__defaults__
    try:
        fn.__defaults__ = ("16:9", "2k", False)
        assert Calc.calc_size()["size"] == "3424x1936"
        with pytest.raises(TypeError, match="__defaults__ must be set to a tuple"):
            fn.__defaults__ = ["1:1"]
    finally:
        fn.__defaults__ = saved
    assert Calc.calc_size()["size"] == "2560x2560"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Calc.calc_size("1:1", "2k", False, 4),
         "PixplanSizeCalculator.calc_size() takes from 1 to 4 positional arguments but 5 were given"),
        (lambda: Calc.is_valid_image_size(1),
         "PixplanSizeCalculator.is_valid_image_size() missing 1 required positional argument: 'height'"),
        (lambda: Calc.is_valid_image_size(),
         "PixplanSizeCalculator.is_valid_image_size() missing 2 required positional arguments: 'width' and 'height'"),
        (lambda: Calc.calc_size(ratio="1:1"),
         "PixplanSizeCalculator.calc_size() got an unexpected keyword argument 'ratio'"),
        (lambda: Calc.calc_size(resolutoin="1k"),
         "PixplanSizeCalculator.calc_size() got an unexpected keyword argument 'resolutoin'. Did you mean 'resolution'?"),
        (lambda: Calc.calc_size("1:1", aspect_ratio="1:1"),
         "PixplanSizeCalculator.calc_size() got multiple values for argument 'aspect_ratio'"),
        (lambda: Calc.calc_size("1:1", "2k", False, 4, bogus=1),
         "PixplanSizeCalculator.calc_size() got an unexpected keyword argument 'bogus'"),
        (lambda: Calc(1), "PixplanSizeCalculator.__init__() takes 1 positional argument but 2 were given"),
    ],
)
def test_binding_messages_match_the_interpreter(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_binding_mirrors_python_functions():
    """The same calls on an equivalent Python class give the same messages."""

    class PixplanSizeCalculator:
        @classmethod
        def calc_size(cls, aspect_ratio="1:1", resolution="2k", strict=False):
            return None

    calls = [((), {"aspect_ratio": 1, "x": 2}), ((1, 2, 3, 4, 5), {}), ((1,), {"aspect_ratio": 2}),
             ((), {"stric": True})]
    for args, kwargs in calls:
        try:
            PixplanSizeCalculator.calc_size(*args, **kwargs)
        except TypeError as e:
            expected = str(e).replace("test_binding_mirrors_python_functions.<locals>.", "")
        with pytest.raises(TypeError) as info:
            Calc.calc_size(*args, **kwargs)
        assert str(info.value) == expected


def test_methods_bind_like_python_methods():
    obj = Calc()
    init = obj.__init__
    assert isinstance(init, types.MethodType) and init.__self__ is obj
    assert Calc.calc_size.__self__ is Calc
    assert "PixplanSizeCalculator.calc_size" in repr(vars(Calc)["calc_size"].__func__)


def test_pickling_by_reference():
    for obj in [Calc, Calc.__init__, Calc.calc_size]:
        assert pickle.loads(pickle.dumps(obj)) == obj
    bound = pickle.loads(pickle.dumps(Calc().__init__))
    assert bound.__func__ is Calc.__init__ and type(bound.__self__) is Calc
    assert type(pickle.loads(pickle.dumps(Calc()))) is Calc


def test_no_reference_leak():
    def rounds():
        for _ in range(2000):
            Calc.calc_size("16:9", "4k")
            try:
                Calc.calc_size("1:9", strict=True)
            except faultdefs.ServiceError:
                pass
            try:
                Calc.calc_size(resolutoin="1k")
            except TypeError:
                pass

    rounds()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(3):
        rounds()
    gc.collect()
    assert sys.getallocatedblocks() - before < 200


def test_works_in_a_subinterpreter():
    interpreters = pytest.importorskip("concurrent.interpreters")
    interp = interpreters.create()
    try:
        interp.exec(
            "from vorpix.pixplan import PixplanSizeCalculator as C\n"
            "r = C.calc_size('16:9', '2k')\n"
            "assert r['size'] == '3424x1936', r\n"
        )
        assert interp.call(_calc_in_subinterpreter) == "3840x1648"
    finally:
        interp.close()


def _calc_in_subinterpreter():
    from vorpix.pixplan import PixplanSizeCalculator

    return PixplanSizeCalculator.calc_size("21:9", "2k")["size"]
