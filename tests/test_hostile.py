"""Hostile and malformed input, property by property.

Every public callable of the six modules is found by introspection and fed
arguments of every wrong type; encoded images are fed random and damaged
bytes; ratio strings and sizes are random; word lists, prompts and word files
are random and compared with a plain Python restatement of the rules.  Each
property either gives the documented result or the documented exception,
with the interpreter's own message wherever the interpreter would raise."""

import contextlib
import enum
import importlib
import inspect
import io
import math
import os
import pickle
import re
import tempfile

import pytest
from hypothesis import HealthCheck, assume, event, given, settings, strategies as st

from faultdefs import PromptBanError, ServiceError
from listed import CODE_MODULES

PIL = pytest.importorskip("PIL")
from PIL import Image  # noqa: E402

# The "ci" profile keeps Hypothesis' own (no deadline, derandomised, no
# example database) and bounds the examples; "deep" runs many more, at random.
settings.register_profile("ci", parent=settings.get_profile("ci"), deadline=None, max_examples=60,
                          suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])
settings.register_profile("deep", parent=settings.get_profile("ci"), max_examples=1000, derandomize=False)
# Applied to these tests only, so that other files keep their own settings.
_chosen = os.environ.get("HYPOTHESIS_PROFILE", "ci")
PROFILE = settings.get_profile(_chosen if _chosen in ("ci", "deep") else "ci")

MODULES = CODE_MODULES


def load(name):
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as e:
        if e.name == name:
            pytest.skip(f"{name} is not built in this environment")
        raise


def outcome(fn, *args, **kwargs):
    """('ok', result) or (exception type, message) of one call, with object
    addresses blanked, which differ between two calls."""
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as e:
        return (type(e), re.sub(r"0x[0-9a-f]+", "0x?", str(e)))


def failure(fn, *args, **kwargs):
    r = outcome(fn, *args, **kwargs)
    assert r[0] != "ok", f"no error, result {r[1]!r}"
    return r


# -- hostile values ------------------------------------------------------------------


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class ListSub(list):
    pass


class IntSub(int):
    pass


class FloatSub(float):
    pass


class Colour(enum.IntEnum):
    RED = 3


class IntRaises:
    def __int__(self):
        raise RuntimeError("no int for you")


class IndexGivesFloat:
    def __index__(self):
        return 1.5


class FloatRaises:
    def __float__(self):
        raise ArithmeticError("no float for you")


class FloatGivesStr:
    def __float__(self):
        return "1.0"


class OnlyFloat:
    def __float__(self):
        return 2.5


class BoolRaises:
    def __bool__(self):
        raise LookupError("no truth here")


class LenNegative:
    def __len__(self):
        return -1


class StripGivesLambda:
    """A word whose strip() gives something that cannot be pickled."""

    def strip(self):
        return lambda: None

    def __bool__(self):
        return True


def long_named(name):
    return type(name, (), {})()


type_names = st.text(st.characters(exclude_categories=("Cs",), exclude_characters="\x00"), min_size=1, max_size=260)

hostile = st.one_of(
    st.none(), st.booleans(), st.integers(-(2**80), 2**80), st.just(10**400), st.just(-(10**400)),
    st.floats(), st.complex_numbers(max_magnitude=1e6, allow_nan=False),
    st.text(max_size=8), st.text(max_size=8).map(StrSub), st.binary(max_size=8), st.binary(max_size=8).map(bytearray),
    st.binary(max_size=8).map(memoryview), st.binary(max_size=8).map(BytesSub),
    st.lists(st.text(max_size=3), max_size=3), st.lists(st.text(max_size=3), max_size=3).map(ListSub),
    st.tuples(st.text(max_size=3)), st.dictionaries(st.text(max_size=2), st.integers(), max_size=2),
    st.frozensets(st.integers(), max_size=2), st.integers(-5, 5).map(IntSub), st.floats().map(FloatSub),
    st.just(Colour.RED), st.decimals(), st.fractions(),
    st.sampled_from([object(), int, len, os, Ellipsis, NotImplemented, range(3), slice(1), IntRaises(),
                     IndexGivesFloat(), FloatRaises(), FloatGivesStr(), OnlyFloat(), BoolRaises(), LenNegative()]),
    type_names.map(long_named),
)
bool_hostile = st.sampled_from([BoolRaises(), LenNegative()])


# -- the conversion rules, restated ------------------------------------------------------

EXACT = {"str": str, "bytes": bytes, "List[str]": list}
OPTIONAL = {"Optional[str]": str, "Optional[List[str]]": list}


def rule_for(annotation):
    if annotation in EXACT:
        return ("exact", EXACT[annotation])
    if annotation in OPTIONAL:
        return ("optional", OPTIONAL[annotation])
    if annotation in ("int", "float", "bool"):
        return (annotation, None)
    return None  # not checked


def arg_error(param, expected, value):
    # %.200s cuts the UTF-8 bytes of the name, and the interpreter drops a
    # character that the cut leaves incomplete at the end.
    raw = type(value).__name__.encode("utf-8")[:200]
    for cut in range(4):
        try:
            got = raw[: len(raw) - cut].decode("utf-8")
            break
        except UnicodeDecodeError:
            continue
    return (TypeError, f"Argument '{param}' has incorrect type (expected {expected}, got {got})")


def has_int_conversion(v):
    return isinstance(v, (int, float)) or any(hasattr(type(v), m) for m in ("__int__", "__index__", "__float__"))


def convert(rule, param, v):
    """The value a parameter gets, or the exception its conversion raises."""
    kind, typ = rule
    if kind == "exact":
        if type(v) is typ:
            return ("ok", v)
        return arg_error(param, typ.__name__, v)
    if kind == "optional":
        if v is None or type(v) is typ:
            return ("ok", v)
        return arg_error(param, typ.__name__, v)
    if kind == "int":
        if type(v) is int:
            return ("ok", v)
        if not has_int_conversion(v):
            return arg_error(param, "int", v)
        return outcome(int, v)
    if kind == "float":
        # math.copysign takes a double by the interpreter's own conversion.
        r = outcome(math.copysign, v, 1.0)
        return ("ok", float(v)) if r[0] == "ok" else r
    if kind == "bool":
        return outcome(bool, v)
    raise AssertionError(kind)


def int_arg(v, param):
    r = convert(("int", None), param, v)
    if r[0] != "ok":
        raise r[0](r[1])
    return r[1]


# -- the public callables, found by introspection ------------------------------------------


def instance_of(cls):
    name = cls.__name__
    if name == "PromptBanChecker":
        return cls(builtin_words=["abc"], use_default=False)
    if name == "WordGuard":
        return cls(["abc"])
    if name == "VistaImageScale":
        return cls(Image.new("RGB", (4, 4)))
    if name == "ComfyUIManager":
        return cls("http://127.0.0.1:9")
    return cls()


def public_callables():
    """(label, module name, class or None, member name, kind, signature with
    self or cls)."""
    found = []
    for modname in MODULES:
        try:
            mod = importlib.import_module(modname)
        except ModuleNotFoundError:
            continue
        for name, obj in vars(mod).items():
            if name.startswith("__") or getattr(obj, "__module__", None) != modname:
                continue
            if isinstance(obj, type) and issubclass(obj, tuple):
                continue  # a named tuple: its members are the interpreter's own
            if isinstance(obj, type):
                for mname, raw in vars(obj).items():
                    if mname.startswith("__") and mname != "__init__":
                        continue
                    if isinstance(raw, staticmethod):
                        kind, fn = "static", raw.__func__
                    elif isinstance(raw, classmethod):
                        kind, fn = "class", raw.__func__
                    elif callable(raw):
                        kind, fn = "method", raw
                    else:
                        continue
                    found.append((f"{name}.{mname}", modname, name, mname, kind, inspect.signature(fn)))
            elif callable(obj):
                found.append((name, modname, None, name, "function", inspect.signature(obj)))
    return found


CALLABLES = public_callables()


def test_every_module_offers_callables():
    # The introspection above must see the classes' members, or the
    # properties below would run over nothing.
    labels = {c[0] for c in CALLABLES}
    built = {c[1] for c in CALLABLES}
    for modname, must in [("vorpix.pixplan", "PixplanSizeCalculator.calc_size"),
                          ("vorpix.wordgate", "PromptBanChecker.check"), ("vorpix.wordgate", "_xor"),
                          ("vorpix.framer", "Framer.adjust_size"), ("vorpix.aspector", "ImageAspector._gcd"),
                          ("vorpix.vista", "VistaImageScale.start"),
                          ("vorpix.wordguard", "WordGuard.find"),
                          ("vorpix.comfyui.warden", "ComfyUIManager.__init__")]:
        if modname in built:
            assert must in labels


BASELINE = {"exact": {str: "1:1", bytes: b"x", list: []}, "int": 16, "float": 1.0, "bool": False}


def baseline(rule):
    kind, typ = rule
    if kind == "exact":
        return BASELINE["exact"][typ]
    if kind == "optional":
        return None
    return BASELINE[kind]


def resolve(modname, clsname, mname, kind):
    """The callable to call and whether it wants an instance first."""
    mod = importlib.import_module(modname)
    if clsname is None:
        return getattr(mod, mname), False
    cls = getattr(mod, clsname)
    if kind == "method":
        return getattr(cls, mname), True
    return getattr(cls, mname), False


def checked_params(sig, kind):
    params = [p for p in sig.parameters.values() if p.kind is not p.VAR_KEYWORD]
    if kind in ("method", "class"):
        params = params[1:]
    return params


WRONG_TYPE_CASES = [
    pytest.param(c, p.name, id=f"{c[0]}-{p.name}")
    for c in CALLABLES for p in checked_params(c[5], c[4])
    if isinstance(p.annotation, str) and rule_for(p.annotation)
]


@pytest.mark.parametrize("target, param", WRONG_TYPE_CASES)
@PROFILE
@given(data=st.data())
def test_wrong_type_argument(target, param, data):
    label, modname, clsname, mname, kind, sig = target
    fn, wants_self = resolve(modname, clsname, mname, kind)
    params = checked_params(sig, kind)
    rules = {p.name: rule_for(p.annotation) if isinstance(p.annotation, str) else None for p in params}
    rule = rules[param]
    strategy = bool_hostile if rule[0] == "bool" else hostile
    value = data.draw(strategy.filter(lambda v: convert(rule, param, v)[0] != "ok"), label="value")
    args = {p.name: baseline(rules[p.name]) if rules[p.name] else None for p in params}
    args[param] = value
    pre = [instance_of(getattr(importlib.import_module(modname), clsname))] if wants_self else []
    if data.draw(st.booleans(), label="by keyword"):
        got = failure(fn, *pre, **args)
    else:
        positional = [args[p.name] for p in params if p.kind is not p.KEYWORD_ONLY]
        keywords = {p.name: args[p.name] for p in params if p.kind is p.KEYWORD_ONLY}
        got = failure(fn, *pre, *positional, **keywords)
    assert got == convert(rule, param, value)


# The order in which arguments are checked, where it is part of the surface:
# with every checked argument wrong, the first of these is the one reported.
CHECK_ORDER = {
    "Framer.__init__": ["proportion", "need_adjust"],
    "Framer._get_closest_standard_ratio": ["width", "height"],
    "Framer.adjust_size": ["return_origin_ratio", "expand_percent", "image_bytes"],
    "ImageAspector._gcd": ["a", "b"],
    "PixplanSizeCalculator.is_valid_image_size": ["width", "height"],
    "PixplanSizeCalculator.calc_size": ["strict", "aspect_ratio", "resolution"],
    "ComfyUIManager.__init__": ["timeout", "max_wait_seconds", "poll_interval", "base_url"],
    "WordGuard.__init__": ["ignore_case", "fold_width", "skip_chars", "max_skip", "collapse_repeats", "edges",
                           "fold_chinese", "fold_lookalike", "fold_styled", "fold_leet", "fold_tags"],
}


@pytest.mark.parametrize("target", [pytest.param(c, id=c[0]) for c in CALLABLES if c[0] in CHECK_ORDER])
@PROFILE
@given(data=st.data())
def test_first_wrong_argument_is_reported(target, data):
    label, modname, clsname, mname, kind, sig = target
    fn, wants_self = resolve(modname, clsname, mname, kind)
    params = checked_params(sig, kind)
    args = {}
    for p in params:
        rule = rule_for(p.annotation) if isinstance(p.annotation, str) else None
        if rule is None:
            args[p.name] = None
            continue
        strategy = bool_hostile if rule[0] == "bool" else hostile
        args[p.name] = data.draw(strategy.filter(lambda v: convert(rule, p.name, v)[0] != "ok"), label=p.name)
    first = CHECK_ORDER[label][0]
    first_rule = rule_for(next(p for p in params if p.name == first).annotation)
    pre = [instance_of(getattr(importlib.import_module(modname), clsname))] if wants_self else []
    assert failure(fn, *pre, **args) == convert(first_rule, first, args[first])


def python_twin(clsname, mname, kind, sig):
    """A plain Python function with the same parameters and qualified name,
    whose binding errors are the interpreter's own."""
    parts = []
    for p in sig.parameters.values():
        if p.kind is p.KEYWORD_ONLY and "*" not in parts:
            parts.append("*")
        if p.kind is p.VAR_KEYWORD:
            parts.append("**" + p.name)
        elif p.default is not p.empty:
            parts.append(p.name + "=None")
        else:
            parts.append(p.name)
    src = f"def {mname}({', '.join(parts)}):\n    return 'bound'\n"
    if clsname is None:
        ns = {}
        exec(src, ns)
        return ns[mname]
    deco = {"static": "@staticmethod\n", "class": "@classmethod\n"}.get(kind, "")
    body = "".join("    " + line + "\n" for line in (deco + src).splitlines())
    ns = {}
    exec(f"class {clsname}:\n{body}", ns)
    return getattr(ns[clsname], mname)


BOGUS_NAMES = ["x", "self", "cls", "kwargs", "prompx", "txt", "image_byte", "ratio", "widht", "base_uri"]


@pytest.mark.parametrize("target", [pytest.param(c, id=c[0]) for c in CALLABLES])
@PROFILE
@given(data=st.data())
def test_argument_binding_errors_are_the_interpreters(target, data):
    label, modname, clsname, mname, kind, sig = target
    fn, _ = resolve(modname, clsname, mname, kind)
    twin = python_twin(clsname, mname, kind, sig)
    names = [p.name for p in sig.parameters.values()]
    n_pos = data.draw(st.integers(0, len(names) + 2), label="positional")
    kw_names = data.draw(st.lists(st.sampled_from(names + BOGUS_NAMES), unique=True, max_size=4), label="keywords")
    args = [object() for _ in range(n_pos)]
    kwargs = {k: object() for k in kw_names}
    want = outcome(twin, *args, **kwargs)
    # Only calls that fail to bind: the others would run the real work.
    assume(want[0] != "ok")
    assert want[0] is TypeError
    assert outcome(fn, *args, **kwargs) == want


# -- encoded images: random and damaged bytes ---------------------------------------------


def encoded(fmt, size, mode):
    buf = io.BytesIO()
    Image.new(mode, size, (10, 200, 30, 128)[: len(mode)] if mode != "P" else 5).save(buf, format=fmt)
    return buf.getvalue()


SEEDS = [encoded("PNG", (5, 3), "RGBA"), encoded("PNG", (2, 7), "P"), encoded("GIF", (4, 4), "P"),
         encoded("BMP", (6, 2), "RGB"), encoded("JPEG", (8, 8), "RGB"), encoded("TIFF", (3, 5), "RGB"),
         encoded("PPM", (4, 3), "RGB"), encoded("ICO", (16, 16), "RGBA"), encoded("TGA", (3, 3), "RGB")]


@st.composite
def image_bytes(draw):
    how = draw(st.sampled_from(["random", "truncated", "flipped", "spliced", "tail"]))
    if how == "random":
        return draw(st.binary(max_size=64))
    seed = draw(st.sampled_from(SEEDS))
    if how == "truncated":
        return seed[: draw(st.integers(0, len(seed) - 1))]
    if how == "flipped":
        data = bytearray(seed)
        for _ in range(draw(st.integers(1, 4))):
            data[draw(st.integers(0, len(data) - 1))] = draw(st.integers(0, 255))
        return bytes(data)
    if how == "spliced":
        i = draw(st.integers(0, len(seed)))
        return seed[:i] + draw(st.binary(max_size=32)) + seed[i + draw(st.integers(0, 16)):]
    return seed + draw(st.binary(min_size=1, max_size=32))


@contextlib.contextmanager
def small_image_limit():
    # A damaged header may promise a huge picture; a low limit makes the
    # imaging library refuse it (in both runs alike) instead of allocating it.
    saved = Image.MAX_IMAGE_PIXELS
    Image.MAX_IMAGE_PIXELS = 1 << 20
    try:
        yield
    finally:
        Image.MAX_IMAGE_PIXELS = saved


def decoded_rgba(data):
    img = Image.open(io.BytesIO(data)).convert("RGBA")
    return img.size


def opened_size(data):
    with io.BytesIO(data) as buf, Image.open(buf) as img:
        return img.size


@PROFILE
@given(data=image_bytes(), mode=st.sampled_from(["fill", "resize", "pass"]))
def test_framer_given_damaged_image_bytes(data, mode):
    framer = load("vorpix.framer")
    f = framer.Framer(proportion="16:9") if mode == "pass" else framer.Framer(need_adjust=mode)
    with small_image_limit():
        want = outcome(decoded_rgba, data)
        got = outcome(f.adjust_size, data)
    event("decoded" if want[0] == "ok" else "refused")
    if want[0] != "ok":
        assert got == want
        return
    assert got[0] == "ok" and type(got[1]) is bytes
    w, h = want[1]
    if mode == "pass" and f._get_closest_standard_ratio(w, h) != "16:9":
        assert got[1] == data
    else:
        # The shorter side grows by 10 %, both sides of a square.
        nw = int(w * 1.1) if w <= h else w
        nh = int(h * 1.1) if h <= w else h
        assert opened_size(got[1]) == (nw, nh)


@PROFILE
@given(data=image_bytes())
def test_aspector_given_damaged_image_bytes(data):
    aspector = load("vorpix.aspector")
    a = aspector.ImageAspector()
    with small_image_limit():
        want = outcome(opened_size, data)
        raw = outcome(a.get_raw_simple_ratio, data)
        approx = outcome(a.get_approx_simple_ratio, data)
    if want[0] != "ok":
        assert raw == want and approx == want
        return
    w, h = want[1]
    g = math.gcd(w, h)
    assert raw == ("ok", f"{w // g}:{h // g}")
    assert approx[0] == "ok"


@PROFILE
@given(data=st.binary(max_size=256).filter(lambda b: outcome(opened_size, b)[0] != "ok"))
def test_random_bytes_give_the_imaging_librarys_error(data):
    # Nothing of ours stands between the caller and the imaging library's
    # own exception, on every path of every image operation.
    framer = load("vorpix.framer")
    aspector = load("vorpix.aspector")
    want = outcome(opened_size, data)
    calls = [framer.Framer().adjust_size, framer.Framer(proportion="1:1").adjust_size,
             aspector.ImageAspector().get_raw_simple_ratio, aspector.ImageAspector().get_approx_simple_ratio]
    for call in calls:
        assert outcome(call, data) == want


def restated_adjust(f, data, return_origin_ratio, expand_percent):
    expand_scale = 1.0 + expand_percent / 100.0
    img_io = io.BytesIO(data)
    img = Image.open(img_io).convert("RGBA")
    ori_w, ori_h = img.size
    closest = f._get_closest_standard_ratio(ori_w, ori_h)
    if f.proportion is not None and f.proportion != closest:
        img_io.seek(0)
        return (img_io.getvalue(), f.proportion) if return_origin_ratio else img_io.getvalue()
    w, h = ori_w, ori_h
    if w < h:
        w = int(w * expand_scale)
    elif h < w:
        h = int(h * expand_scale)
    else:
        w, h = int(w * expand_scale), int(h * expand_scale)
    if f.need_adjust == "resize":
        out_img = img.resize((w, h), Image.Resampling.LANCZOS)
    elif f.need_adjust == "fill":
        out_img = Image.new("RGBA", (w, h), f.fill_color)
        out_img.paste(img, ((w - img.width) // 2, (h - img.height) // 2), mask=img if img.mode == "RGBA" else None)
    else:
        raise ValueError("need_adjust 仅支持 resize / fill")
    out = io.BytesIO()
    out_img.save(out, format=img.format or "PNG", quality=95)
    return (out.getvalue(), closest) if return_origin_ratio else out.getvalue()


colours = st.one_of(st.tuples(st.integers(0, 255), st.integers(0, 255), st.integers(0, 255), st.integers(0, 255)),
                    st.lists(st.integers(-5, 300), max_size=5).map(tuple), st.integers(-5, 2**32),
                    st.sampled_from(["red", "#00ff0080", "#zz", "", "nonsense", None, 1.5, b"red", [1, 2, 3]]))


@PROFILE
@given(w=st.integers(1, 40), h=st.integers(1, 40), fmt=st.sampled_from(["PNG", "GIF", "JPEG"]),
       proportion=st.sampled_from([None, "1:1", "16:9", "2:3", " 1:1"]),
       need_adjust=st.sampled_from(["fill", "resize", "crop"]), fill_color=colours,
       expand_percent=st.one_of(st.floats(-150, 80), st.floats(), st.integers(-120, 60)),
       return_origin_ratio=st.booleans())
def test_adjust_size_with_any_settings(w, h, fmt, proportion, need_adjust, fill_color, expand_percent,
                                       return_origin_ratio):
    framer = load("vorpix.framer")
    data = encoded(fmt, (w, h), "RGB" if fmt == "JPEG" else "P" if fmt == "GIF" else "RGBA")
    f = framer.Framer(proportion, need_adjust, fill_color)
    got = outcome(f.adjust_size, data, return_origin_ratio, expand_percent)
    want = outcome(restated_adjust, f, data, return_origin_ratio, expand_percent)
    event("result" if want[0] == "ok" else want[0].__name__)
    assert got == want


# -- ratio strings and sizes -------------------------------------------------------------

RATIO_CHARS = "0123456789::   \t\u3000\x1c٣૪𝟗²_+-x/.aA"
ratio_text = st.one_of(st.text(RATIO_CHARS, max_size=12), st.text(max_size=8),
                       st.tuples(st.integers(-(10**30), 10**30), st.integers(-(10**30), 10**30))
                       .map(lambda t: f"{t[0]}:{t[1]}"),
                       st.just("9" * 5000 + ":1"), st.sampled_from(["auto", "AUTO", "", "16:9", "1:1:1"]))


def parse_ratio(s):
    m = re.match(r"(\d+):(\d+)", s.strip())
    if not m:
        raise ValueError("比例格式错误 " + s + "，示例：3:4")
    return (int(m.group(1)), int(m.group(2)))


@PROFILE
@given(s=ratio_text)
def test_parse_ratio_matches_its_rule(s):
    framer = load("vorpix.framer")
    got = outcome(framer.Framer._parse_ratio, s)
    assert got == outcome(parse_ratio, s)
    if got[0] == "ok":
        assert type(got[1]) is tuple and all(type(x) is int for x in got[1])


numbers = st.one_of(st.integers(-(10**6), 10**6), st.integers(), st.just(10**400), st.floats(), st.booleans(),
                    st.fractions(), st.decimals(), st.integers(-50, 50).map(IntSub))


def closest_ratio(framer_obj, width, height):
    width = int_arg(width, "width")
    height = int_arg(height, "height")
    img_ratio = width / height
    best, min_diff = framer_obj.STANDARD_RATIO_LIST[0], math.inf
    for r in framer_obj.STANDARD_RATIO_LIST:
        a, b = parse_ratio(r)
        diff = abs(img_ratio - a / b)
        if diff < min_diff:
            min_diff, best = diff, r
    return best


@PROFILE
@given(w=numbers, h=numbers)
def test_closest_standard_ratio_of_any_size(w, h):
    framer = load("vorpix.framer")
    f = framer.Framer()
    assert outcome(f._get_closest_standard_ratio, w, h) == outcome(closest_ratio, f, w, h)


def restated_round(value, multiple, rounding):
    if multiple is None:
        multiple = 16
    val = rounding(value / multiple) * multiple
    r = max(multiple, int(val))
    return r if type(r) is int else int(r)


def typed(r):
    return (r[0], type(r[1]), r[1]) if r[0] == "ok" else r


@PROFILE
@given(value=numbers, multiple=st.one_of(st.none(), numbers), up=st.booleans())
def test_alignment_of_any_number(value, multiple, up):
    pixplan = load("vorpix.pixplan")
    C = pixplan.PixplanSizeCalculator
    fn, rounding = (C.round_to_multiple, math.ceil) if up else (C.floor_to_multiple, math.floor)
    assert typed(outcome(fn, value, multiple)) == typed(outcome(restated_round, value, multiple, rounding))


def restated_valid(width, height):
    width = int_arg(width, "width")
    height = int_arg(height, "height")
    pixels = width * height
    long_edge, short_edge = max(width, height), min(width, height)
    ratio = long_edge / short_edge
    return all([long_edge <= 3840, width % 16 == 0, height % 16 == 0, ratio <= 3.0,
                655360 <= pixels <= 8294400])


@PROFILE
@given(w=numbers, h=numbers)
def test_size_check_of_any_size(w, h):
    pixplan = load("vorpix.pixplan")
    assert outcome(pixplan.PixplanSizeCalculator.is_valid_image_size, w, h) == outcome(restated_valid, w, h)


PRESET = {"1k": 1572516, "2k": 6553600, "4k": 8294400}


def unpack_two_ints(pieces):
    # Converted one by one while unpacking: a third piece is converted
    # before the surplus is noticed, a fourth never is.
    values = []
    for piece in pieces:
        values.append(int(piece))
        if len(values) == 3:
            raise ValueError("too many values to unpack (expected 2)")
    if len(values) < 2:
        raise ValueError(f"need more than {len(values)} value{'s' if len(values) != 1 else ''} to unpack")
    return values


def restated_calc(aspect_ratio, resolution, strict):
    resolution = resolution.lower()
    if aspect_ratio == "" or aspect_ratio.lower() == "auto":
        rw, rh = 1, 1
    else:
        rw, rh = unpack_two_ints(aspect_ratio.split(":"))
    ratio = rw / rh
    long_r, short_r = max(rw, rh), min(rw, rh)
    if long_r / short_r > 3.0:
        if strict:
            raise ServiceError("图像宽高比不合法, 相差太大", aspect_ratio=aspect_ratio)
        if rw >= rh:
            rw, rh = int(3.0 * short_r), short_r
        else:
            rw, rh = short_r, int(3.0 * short_r)
        ratio = rw / rh
    target = PRESET.get(resolution, PRESET["2k"])
    target = max(655360, min(target, 8294400))
    w = math.sqrt(target * ratio)
    h = w / ratio
    for _ in range(20):
        wa, ha = restated_round(w, None, math.ceil), restated_round(h, None, math.ceil)
        cur = wa * ha
        if restated_valid(wa, ha):
            w, h = wa, ha
            break
        if cur > 8294400:
            s = math.sqrt(8294400 / cur) * 0.999
            w, h = w * s, h * s
        elif max(w, h) > 3840:
            s = 3840 / max(w, h)
            w, h = w * s, h * s
        elif cur < 655360:
            s = math.sqrt(655360 / cur)
            w, h = w * s, h * s
        else:
            w, h = restated_round(w, None, math.floor), restated_round(h, None, math.floor)
    width, height = int(w), int(h)
    return {"width": width, "height": height, "size": f"{width}x{height}", "pixels": width * height,
            "aspect_ratio": aspect_ratio, "resolution": resolution, "valid": restated_valid(width, height)}


size_ratios = st.one_of(
    ratio_text,
    st.tuples(st.integers(-2, 40), st.integers(-2, 40)).map(lambda t: f"{t[0]}:{t[1]}"),
    st.tuples(st.sampled_from([1, 3, 10**30, 10**400]), st.sampled_from([1, 2, 10**30, 10**400]),
              st.booleans()).map(lambda t: f"{t[0]}:{t[1]}" if t[2] else f" {t[1]} : {t[0]} "),
)
tiers = st.one_of(st.sampled_from(["1k", "2K", "4k", "8k", "", "4K "]), st.text(max_size=4))


@PROFILE
@given(aspect=size_ratios, tier=tiers, strict=st.booleans())
def test_calc_size_of_any_ratio(aspect, tier, strict):
    pixplan = load("vorpix.pixplan")
    got = outcome(pixplan.PixplanSizeCalculator.calc_size, aspect, tier, strict)
    want = outcome(restated_calc, aspect, tier, strict)
    event("size" if want[0] == "ok" else want[0].__name__)
    assert got == want
    if got[0] == "ok":
        assert list(got[1]) == ["width", "height", "size", "pixels", "aspect_ratio", "resolution", "valid"]
        assert got[1]["aspect_ratio"] is aspect


def restated_gcd(a, b):
    a, b = int_arg(a, "a"), int_arg(b, "b")
    while b:
        a, b = b, a % b
    return a


@PROFILE
@given(a=numbers, b=numbers)
def test_gcd_of_any_numbers(a, b):
    aspector = load("vorpix.aspector")
    assert typed(outcome(aspector.ImageAspector._gcd, a, b)) == typed(outcome(restated_gcd, a, b))


def header_only_pgm(w, h):
    # The analyser reads only the size, so a header without pixels will do.
    return f"P5\n{w} {h}\n255\n".encode()


def restated_approx(w, h, limit):
    target = w / h
    best, min_error = (w, h), math.inf
    for i in range(1, limit + 1):
        for j in range(1, limit + 1):
            e = abs(i / j - target)
            if e < min_error:
                min_error, best = e, (i, j)
    return f"{best[0]}:{best[1]}"


@PROFILE
@given(w=st.integers(1, 30000), h=st.integers(1, 30000), limit=st.integers(-3, 30))
def test_approx_ratio_of_any_size(w, h, limit):
    aspector = load("vorpix.aspector")
    data = header_only_pgm(w, h)
    a = aspector.ImageAspector(limit)
    with small_image_limit():
        Image.MAX_IMAGE_PIXELS = None
        assert a.get_approx_simple_ratio(data) == restated_approx(w, h, limit)
        g = math.gcd(w, h)
        assert a.get_raw_simple_ratio(data) == f"{w // g}:{h // g}"


class FakeImage:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.calls = []

    def resize(self, *args):
        self.calls.append(args)
        return ("resized", args)


RESOLUTIONS = [(672, 1568), (688, 1504), (720, 1456), (752, 1392), (800, 1328), (832, 1248), (880, 1184),
               (944, 1104), (1024, 1024), (1104, 944), (1184, 880), (1248, 832), (1328, 800), (1392, 752),
               (1456, 720), (1504, 688), (1568, 672)]


def restated_scale(img):
    aspect = img.width / img.height
    _, w, h = min((abs(aspect - w / h), w, h) for w, h in RESOLUTIONS)
    return img.resize((w, h), Image.Resampling.LANCZOS)


@PROFILE
@given(w=numbers, h=numbers)
def test_scale_of_any_size(w, h):
    vista = load("vorpix.vista")
    ours, theirs = FakeImage(w, h), FakeImage(w, h)
    assert outcome(vista.VistaImageScale(ours).start) == outcome(restated_scale, theirs)
    assert ours.calls == theirs.calls


def restated_manager(base_url, timeout, max_wait_seconds, poll_interval):
    timeout = int_arg(timeout, "timeout")
    max_wait = int_arg(max_wait_seconds, "max_wait_seconds")
    r = convert(("float", None), "poll_interval", poll_interval)
    if r[0] != "ok":
        raise r[0](r[1])
    if type(base_url) is not str:
        kind, msg = arg_error("base_url", "str", base_url)
        raise kind(msg)
    stripped = base_url.rstrip("/")
    return (stripped, stripped + "/api/manager/reboot", stripped + "/api/system_stats", timeout, max_wait, r[1],
            "comfyui服务重启 [" + base_url + "]")


@PROFILE
@given(base_url=st.one_of(st.text("htp:/.1278//", max_size=12), hostile), timeout=numbers, max_wait=numbers,
       poll_interval=numbers)
def test_manager_settings_of_any_number(base_url, timeout, max_wait, poll_interval):
    warden = load("vorpix.comfyui.warden")

    def ours():
        m = warden.ComfyUIManager(base_url, timeout, max_wait, poll_interval)
        got = (m.base_url, m.reboot_api, m.stats_api, m.timeout, m.max_wait, m.poll_interval, m.flag)
        assert [type(v) for v in got[3:6]] == [int, int, float]
        return got

    # Compared as text, so that a NaN interval equals itself.
    assert repr(outcome(ours)) == repr(outcome(restated_manager, base_url, timeout, max_wait, poll_interval))


# -- prompt screening: random word lists and prompts ------------------------------------------

WORD_CHARS = "aAbBßİıKkΣσς.*+?()[]|^$\\ \t\u3000"
words_st = st.lists(st.one_of(st.text(WORD_CHARS, max_size=5), st.text(WORD_CHARS, max_size=5).map(StrSub)),
                    max_size=12)


def restated_merge(builtin, exclude, ignore_case):
    seen, word_list = set(), []
    for word in builtin:
        w = word.strip()
        if w and w not in seen:
            seen.add(w)
            word_list.append(w)
    if exclude:
        if ignore_case:
            ex = {e.strip().lower() for e in exclude if e.strip()}
            word_list = [w for w in word_list if w.lower() not in ex]
        else:
            ex = {e.strip() for e in exclude if e.strip()}
            word_list = [w for w in word_list if w not in ex]
    word_list.sort(key=lambda x: len(x), reverse=True)
    return word_list


def restated_pattern(words, ignore_case, text):
    if not words:
        return set(), False
    rx = re.compile("|".join(re.escape(w) for w in words), re.IGNORECASE if ignore_case else 0)
    return set(rx.findall(text)), rx.search(text) is not None


def restated_automaton(words, ignore_case, text):
    table = {}
    for w in words:
        table[w.lower() if ignore_case else w] = w
    target = text.lower() if ignore_case else text
    hits = {v for k, v in table.items() if k in target}
    return hits, bool(hits)


@contextlib.contextmanager
def engine(wg, which):
    saved = wg._HAS_AC, wg._AC_THRESHOLD
    if which == "pattern":
        wg._HAS_AC = False
    else:
        wg._AC_THRESHOLD = 1
    try:
        yield
    finally:
        wg._HAS_AC, wg._AC_THRESHOLD = saved


@st.composite
def prompts(draw, words):
    parts = []
    for _ in range(draw(st.integers(0, 6))):
        if words and draw(st.booleans()):
            w = draw(st.sampled_from(words))
            parts.append(draw(st.sampled_from([w, w.upper(), w.lower(), w.swapcase()])))
        else:
            parts.append(draw(st.text(WORD_CHARS + "xyz", max_size=6)))
    return "".join(parts)


def engines():
    wg = load("vorpix.wordgate")
    return ["pattern", "automaton"] if wg._HAS_AC else ["pattern"]


@pytest.mark.parametrize("which", engines())
@PROFILE
@given(data=st.data(), builtin=words_st, exclude=words_st, ignore_case=st.booleans())
def test_screening_matches_the_engines_rules(which, data, builtin, exclude, ignore_case):
    wg = load("vorpix.wordgate")
    with engine(wg, which):
        c = wg.PromptBanChecker(ignore_case=ignore_case, builtin_words=builtin, use_default=False,
                                exclude_words=exclude)
    restate = restated_automaton if which == "automaton" else restated_pattern
    for reload in range(2):
        if reload:
            # A reload from changed sources rebuilds everything.
            builtin = data.draw(words_st, label="new words")
            ignore_case = not ignore_case
            c.builtin_words, c.ignore_case = builtin, ignore_case
            with engine(wg, which):
                c.load_banned_words()
        screen_and_compare(c, which, restate, builtin, exclude, ignore_case, data)


def screen_and_compare(c, which, restate, builtin, exclude, ignore_case, data):
    words = c.banned_words
    assert words == restated_merge(builtin, exclude, ignore_case)
    # The invariants of every completed load.
    assert all(type(w) is str and w and w == w.strip() for w in words)
    assert len(set(words)) == len(words)
    assert all(len(a) >= len(b) for a, b in zip(words, words[1:]))
    assert (c._ban_regex is None) or (c._automaton is None)
    assert (c._ban_regex is None and c._automaton is None) == (not words)
    if words:
        assert (c._automaton is not None) == (which == "automaton")

    for _ in range(3):
        text = data.draw(prompts(words), label="prompt")
        hits, has = restate(words, ignore_case, text)
        event(f"{which}: {'hit' if hits else 'clean'}")
        found = c.find_matched_words(text)
        assert type(found) is list and len(found) == len(set(found))
        assert set(found) == hits
        assert c._has_banned_word(text) is has
        if not has:
            assert c.check(text) is text
        else:
            with pytest.raises(PromptBanError) as info:
                c.check(text)
            assert set(info.value.data) == hits
            assert info.value.error_msg == "违禁词: " + ",".join(info.value.data)


@PROFILE
@given(builtin=st.lists(st.one_of(st.text(max_size=3), st.none(), st.integers(), st.binary(max_size=2)), max_size=5),
       exclude=st.lists(st.one_of(st.text(max_size=3), st.none(), st.integers()), max_size=3))
def test_word_sources_with_non_strings(builtin, exclude):
    # A non-string word or exclusion fails in strip(), as the merge says.
    wg = load("vorpix.wordgate")
    with engine(wg, "pattern"):
        got = outcome(wg.PromptBanChecker, builtin_words=builtin, exclude_words=exclude, use_default=False)
        want = outcome(lambda: restated_pattern(restated_merge(builtin, exclude, True), True, ""))
    if want[0] == "ok":
        assert got[0] == "ok" and got[1].banned_words == restated_merge(builtin, exclude, True)
    else:
        assert got == want


class OddWord(str):
    """A word whose strip() gives back anything at all."""

    def __new__(cls, stripped):
        self = super().__new__(cls, "odd")
        self.stripped = stripped
        return self

    def strip(self):
        return self.stripped


class LowerGivesInt(str):
    def strip(self):
        return self

    def lower(self):
        return 42


odd_stripped = st.one_of(st.text(WORD_CHARS, max_size=3), st.none(), st.integers(), st.binary(max_size=2),
                         st.tuples(st.text(max_size=1)), st.lists(st.text(max_size=1), max_size=1), st.floats(),
                         st.text(min_size=1, max_size=3).map(StrSub), st.text(min_size=1, max_size=3).map(LowerGivesInt))


def restated_build(words, ignore_case, which):
    if not words:
        return None
    if which == "automaton":
        import ahocorasick

        auto = ahocorasick.Automaton()
        for w in words:
            auto.add_word(w.lower() if ignore_case else w, w)
        auto.make_automaton()
        return auto
    return re.compile("|".join([re.escape(w) for w in words]), re.IGNORECASE if ignore_case else 0)


@pytest.mark.parametrize("which", engines())
@PROFILE
@given(stripped=st.lists(odd_stripped, max_size=4), plain=st.lists(st.text(WORD_CHARS, max_size=3), max_size=3),
       ignore_case=st.booleans())
def test_words_whose_strip_misbehaves(which, stripped, plain, ignore_case):
    # Whatever a word's strip() gives, the checker fails where the merge and
    # the engine's build fail in plain Python, with the same error.
    wg = load("vorpix.wordgate")
    builtin = [OddWord(v) for v in stripped] + plain

    def restated():
        words = restated_merge(builtin, [], ignore_case)
        restated_build(words, ignore_case, which)
        return words

    want = outcome(restated)
    with engine(wg, which):
        got = outcome(wg.PromptBanChecker, ignore_case=ignore_case, builtin_words=builtin, use_default=False)
    event("built" if want[0] == "ok" else want[0].__name__)
    if want[0] != "ok":
        assert got == want
        return
    assert got[0] == "ok"
    c = got[1]
    assert c.banned_words == want[1]
    assert [type(w) for w in c.banned_words] == [type(w) for w in want[1]]
    text = "".join(str(w) for w in want[1][::2]) + "xyz"
    if all(isinstance(w, str) for w in want[1]):
        restate = restated_automaton if which == "automaton" else restated_pattern
        assert outcome(lambda: set(c.find_matched_words(text))) == outcome(lambda: restate(want[1], ignore_case, text)[0])


@PROFILE
@given(data=st.binary(max_size=40), key=st.binary(max_size=6))
def test_xor_of_any_bytes(data, key):
    wg = load("vorpix.wordgate")

    def restated(d, k):
        return bytes(b ^ k[i % len(k)] for i, b in enumerate(d))

    assert outcome(wg._xor, data, key) == outcome(restated, data, key)


# -- word files ---------------------------------------------------------------------------

line_text = st.text(st.characters(exclude_categories=("Cs",)), max_size=8)


@PROFILE
@given(lines=st.lists(line_text, max_size=6), ends=st.sampled_from(["\n", "\r\n", "\r"]), bom=st.booleans(),
       raw=st.one_of(st.none(), st.binary(max_size=20)))
def test_text_word_files(lines, ends, bom, raw):
    wg = load("vorpix.wordgate")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "words.txt")
        body = raw if raw is not None else (("\ufeff" if bom else "") + ends.join(lines)).encode("utf-8", "surrogatepass")
        with open(path, "wb") as f:
            f.write(body)

        def restated():
            with open(path, "r", encoding="utf-8") as f:
                return [line.strip() for line in f]

        assert outcome(wg.PromptBanChecker._load_from_file, path) == outcome(restated)


plain_leaf = st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False), st.text(max_size=5))
plain_values = st.one_of(plain_leaf, st.lists(plain_leaf, max_size=3), st.tuples(plain_leaf, plain_leaf),
                         st.dictionaries(st.text(max_size=2), plain_leaf, max_size=2),
                         st.lists(st.lists(plain_leaf, max_size=2), max_size=2))


@PROFILE
@given(value=st.one_of(st.lists(plain_values, max_size=5), plain_values), protocol=st.integers(0, 5),
       ext=st.sampled_from([".pkl", ".PICKLE", ".Pkl"]))
def test_pickle_word_files_of_plain_values(value, protocol, ext):
    wg = load("vorpix.wordgate")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "words" + ext)
        with open(path, "wb") as f:
            pickle.dump(value, f, protocol=protocol)
        got = outcome(wg.PromptBanChecker._load_from_file, path)
    if isinstance(value, list):
        assert got == ("ok", [str(v) for v in value])
    else:
        assert got == (ValueError, "pickle 文件内容必须是 list，当前类型: " + type(value).__name__)


RAN = []


def side_effect(*args):
    RAN.append(args)
    return "ran"


class Runs:
    def __init__(self, how):
        self.how = how

    def __reduce__(self):
        return {"call": (side_effect, ("pwned",)), "system": (os.system, ("true",)),
                "eval": (eval, ("__import__('tests').x",)), "getattr": (getattr, ("abc", "upper"))}[self.how]


# Opcode streams written by hand: a global by name, an instance by name, an
# extension code, a persistent id.
CRAFTED = [
    b"cposix\nsystem\n(S'true'\ntR.",
    b"(S'x'\nitest_hostile\nside_effect\n.",
    b"(ctest_hostile\nside_effect\nS'y'\no.",
    b"\x80\x04\x8c\x08builtins\x94\x8c\x04exec\x94\x93\x94\x8c\x05x = 1\x94\x85\x94R\x94.",
    b"\x80\x02\x82\x01.",
    b"(lp0\nPoops\na.",
]


@PROFILE
@given(how=st.sampled_from(["call", "system", "eval", "getattr"]), protocol=st.integers(0, 5),
       before=st.lists(st.text(max_size=3), max_size=3), nested=st.booleans())
def test_pickle_word_files_that_run_code_are_refused(how, protocol, before, nested):
    wg = load("vorpix.wordgate")
    payload = [Runs(how)] if nested else Runs(how)
    RAN.clear()
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "evil.pkl")
        with open(path, "wb") as f:
            pickle.dump(before + [payload], f, protocol=protocol)
        got = failure(wg.PromptBanChecker._load_from_file, path)
        assert got[0] is pickle.UnpicklingError
        assert failure(wg.PromptBanChecker, ban_word_file=path, use_default=False) == got
    assert RAN == []


@pytest.mark.parametrize("body", CRAFTED)
def test_crafted_pickle_streams_are_refused(body, tmp_path):
    wg = load("vorpix.wordgate")
    RAN.clear()
    path = tmp_path / "evil.pickle"
    path.write_bytes(body)
    got = failure(wg.PromptBanChecker._load_from_file, str(path))
    # A refused global, or an extension code or persistent id that the
    # reader has no table for: all are refusals before anything runs.
    assert issubclass(got[0], (pickle.UnpicklingError, ValueError))
    assert RAN == []


# -- nothing half-written -------------------------------------------------------------------

OLD = b"previous content, which a failed write must leave in place"


@PROFILE
@given(words=st.lists(st.one_of(st.text(max_size=6), st.none(), st.just(""), st.integers(),
                                st.just(StripGivesLambda()), st.text(max_size=2).map(StrSub)), max_size=8),
       bulk=st.integers(0, 3000), existing=st.booleans())
def test_failed_pickle_export_leaves_no_half_written_file(words, bulk, existing):
    wg = load("vorpix.wordgate")
    # Many words ahead of a bad one: a writer that streamed into the file
    # would have flushed part of them before failing.
    words = [f"word{i:05d}" * 3 for i in range(bulk)] + words
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "out.pkl")
        if existing:
            with open(path, "wb") as f:
                f.write(OLD)
        got = outcome(wg.PromptBanChecker.create_pickle_file, words, path)
        if got[0] == "ok":
            with open(path, "rb") as f:
                assert pickle.load(f) == [w.strip() for w in words if w and w.strip()]
        else:
            assert got[0] in (AttributeError, pickle.PicklingError, TypeError)
            if existing:
                with open(path, "rb") as f:
                    assert f.read() == OLD
            else:
                assert not os.path.exists(path)
        assert sorted(os.listdir(d)) == (["out.pkl"] if existing or got[0] == "ok" else [])


def test_export_into_a_folder_or_missing_folder_writes_nothing(tmp_path):
    wg = load("vorpix.wordgate")
    (tmp_path / "dir.pkl").mkdir()
    for target in (tmp_path / "dir.pkl", tmp_path / "missing" / "out.pkl"):
        got = failure(wg.PromptBanChecker.create_pickle_file, ["a"], str(target))
        assert issubclass(got[0], OSError)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dir.pkl"]
    assert list((tmp_path / "dir.pkl").iterdir()) == []


@pytest.mark.parametrize("name", ["a" + "é" * 150, "é" * 150, "x" * 260, "汉" * 70])
def test_long_type_names_are_cut_as_the_interpreter_cuts(name):
    from vorpix.pixplan import PixplanSizeCalculator

    exc, message = arg_error("aspect_ratio", "str", long_named(name))
    with pytest.raises(exc) as info:
        PixplanSizeCalculator.calc_size(long_named(name))
    assert str(info.value) == message
    assert len(message.encode("utf-8")) <= len("Argument 'aspect_ratio' has incorrect type (expected str, got )") + 200
