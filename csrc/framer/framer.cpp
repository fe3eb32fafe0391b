// vorpix.framer: fits an encoded image to the nearest standard aspect ratio,
// either handing it back untouched or enlarging its shorter side.
//
// Every module-level name (`BytesIO`, `Image`, `re`, `math`) is looked up in
// the module namespace when it is used and every helper is called through
// the instance, so a caller that rebinds the imaging library and a subclass
// that overrides a helper each take part at the step that uses them, in the
// order the steps run.
#include <cmath>

#include "vx.hpp"

namespace {

#define FRAMER_NAMES(X)                                                                                        \
    X(BytesIO) X(Image) X(re) X(math) X(inf) X(match) X(group) X(strip) X(items) X(STANDARD_RATIO_LIST)        \
    X(_parse_ratio) X(_std_ratio_map) X(_get_closest_standard_ratio) X(proportion) X(need_adjust) X(fill_color) \
    X(kwargs) X(open) X(convert) X(size) X(width) X(height) X(mode) X(format) X(resize) X(paste) X(save) \
    X(seek) X(getvalue) X(Resampling) X(LANCZOS) X(mask) X(quality) X(_compile)
VX_NAMES(Names, FRAMER_NAMES)

struct State : vx::StateBase<Names> {
    PyObject* kw_mask = nullptr;  // ("mask",) for paste
    PyObject* kw_save = nullptr;  // ("format", "quality") for save
    PyObject* new_name = nullptr; // "new" (a C++ keyword, so not in the list)
    PyObject* pattern = nullptr;  // the ratio pattern, "(\d+):(\d+)"
    // What the parser's fast path compares against: `re` as imported, its
    // `match` function with the code and defaults it had then, and the
    // parser function the class was made with.
    PyObject* re_mod = nullptr;
    PyObject* re_match = nullptr;
    PyObject* re_match_code = nullptr;
    PyObject* re_match_defaults = nullptr;
    PyObject* re_compile = nullptr;  // the `_compile` that `match` calls
    PyObject* parse_fn = nullptr;

    // Every object above: the core visits and clears them.
    PyObject** fields[10] = {&kw_mask,  &kw_save,       &new_name,          &pattern,    &re_mod,
                             &re_match, &re_match_code, &re_match_defaults, &re_compile, &parse_fn};
};

using vx::Ref;
using N = Names;
using Ctx = vx::Ctx<State>;

// Truth of `a == <literal>`, by rich comparison so that whatever object an
// instance holds takes part in the comparison; -1 on error.
int equals_text(PyObject* a, const char* text) {
    Ref t = vx::str(text);
    if (!t) return -1;
    return PyObject_RichCompareBool(a, t.get(), Py_EQ);
}

// -- the ratio pattern, natively ---------------------------------------------

// Whether the module's `re` is the one imported and its `match` the function
// it had then, unchanged: `re.match(pattern, s)` is then the match below.
bool genuine_re(Ctx& c) {
    const State& s = st(c);
    return s.re_match_code &&
           vx::fast::imported(c.module(), s.n(N::re), s.re_mod,
                              {{s.n(N::match), s.re_match}, {s.n(N::_compile), s.re_compile}}) &&
           vx::fast::same_function(s.re_match, s.re_match_code, s.re_match_defaults);
}

// int() of text[from:to], all of it decimal digits (of any script).
Ref digits_value(PyObject* text, Py_ssize_t from, Py_ssize_t to) {
    if (PyUnicode_IS_ASCII(text) && to - from <= 18) {
        const char* p = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text));
        long long v = 0;
        for (Py_ssize_t i = from; i < to; i++) v = v * 10 + (p[i] - '0');
        return vx::integer(v);
    }
    Ref piece = Ref::steal(PyUnicode_Substring(text, from, to));
    if (!piece) return Ref();
    return Ref::steal(PyLong_FromUnicodeObject(piece.get(), 10));
}

// The bounds [from, to) of text.strip() within text (Unicode whitespace).
void strip_bounds(PyObject* text, Py_ssize_t& from, Py_ssize_t& to) {
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    from = 0;
    to = PyUnicode_GET_LENGTH(text);
    while (from < to && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, from))) from++;
    while (to > from && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, to - 1))) to--;
}

// `_parse_ratio` on an exact str: strip, then "(\d+):(\d+)" anchored at the
// start (greedy runs of Unicode decimal digits around one colon; nothing to
// backtrack into, as a colon is no digit).  1: parsed; 0: no match (nothing
// set); -1: error.
int parse_native(PyObject* text, Ref& a, Ref& b) {
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t i, end;
    strip_bounds(text, i, end);
    Py_ssize_t first = i;
    while (i < end && Py_UNICODE_ISDECIMAL(PyUnicode_READ(kind, data, i))) i++;
    if (i == first || i == end || PyUnicode_READ(kind, data, i) != ':') return 0;
    Py_ssize_t colon = i++;
    while (i < end && Py_UNICODE_ISDECIMAL(PyUnicode_READ(kind, data, i))) i++;
    if (i == colon + 1) return 0;
    a = digits_value(text, first, colon);
    if (!a) return -1;
    b = digits_value(text, colon + 1, i);
    return b ? 1 : -1;
}

// The ValueError of a string that holds no ratio.
void raise_bad_ratio(PyObject* ratio_str) {
    Ref msg = Ref::steal(PyUnicode_FromFormat("%s%U%s", "比例格式错误 ", ratio_str, "，示例：3:4"));
    if (msg) PyErr_SetObject(PyExc_ValueError, msg.get());
}

// w / h of two ints: a double division when both convert exactly.
Ref int_ratio(PyObject* w, PyObject* h) {
    int64_t wi, hi;
    if (vx::fast::small_int(w, wi) && vx::fast::small_int(h, hi) && hi != 0) return vx::real(double(wi) / double(hi));
    return vx::truediv(w, h);
}

// -- __init__ ----------------------------------------------------------------

// The fill colour's default: transparent white.
constexpr vx::Value transparent[] = {255, 255, 255, 0};
constexpr vx::Param init_params[] = {{"self"},
                                     {"proportion", "Optional[str]", vx::None},
                                     {"need_adjust", "str", "fill"},
                                     {"fill_color", nullptr, vx::tuple(transparent)}};

PyObject* init(Ctx::Args<init_params> c) {
    State& s = st(c);
    PyObject* self = c.arg<"self">();
    PyObject* proportion = c.arg<"proportion">();
    PyObject* need_adjust = c.arg<"need_adjust">();
    if (!vx::expect_exact_or_none(proportion, &PyUnicode_Type, "proportion")) return nullptr;
    if (!vx::expect_str(need_adjust, "need_adjust")) return nullptr;

    // An exact str whose strip() is empty: whitespace only, as str.strip sees it.
    PyObject* stored = proportion;
    if (PyUnicode_Check(proportion)) {
        Py_ssize_t from, to;
        strip_bounds(proportion, from, to);
        if (from == to) stored = Py_None;
    }
    if (!c.set_attr(self, N::proportion, stored) || !c.set_attr(self, N::need_adjust, need_adjust) ||
        !c.set_attr(self, N::fill_color, c.arg<"fill_color">()) || !c.set_attr(self, N::kwargs, c.kwargs))
        return nullptr;

    Ref map = Ref::steal(PyDict_New());
    if (!map || !c.set_attr(self, N::_std_ratio_map, map.get())) return nullptr;
    map.reset();

    Ref ratios = c.attr(self, N::STANDARD_RATIO_LIST);
    if (!ratios) return nullptr;
    Ref it = Ref::steal(PyObject_GetIter(ratios.get()));
    if (!it) return nullptr;
    while (Ref r = Ref::steal(PyIter_Next(it.get()))) {
        Ref parse = c.attr(self, N::_parse_ratio);
        if (!parse) return nullptr;
        Ref wh[2];
        if (parse.get() == s.parse_fn && PyUnicode_CheckExact(r.get()) && genuine_re(c)) {
            int found = parse_native(r.get(), wh[0], wh[1]);
            if (found < 0) return nullptr;
            if (!found) {
                raise_bad_ratio(r.get());
                return nullptr;
            }
        } else {
            Ref parsed = vx::call(parse.get(), r.get());
            if (!parsed || !vx::unpack(parsed.get(), wh, 2)) return nullptr;
        }
        Ref value = int_ratio(wh[0].get(), wh[1].get());
        if (!value) return nullptr;
        // `self._std_ratio_map[r] = ...` reads the attribute at each step.
        Ref target = c.attr(self, N::_std_ratio_map);
        if (!target || PyObject_SetItem(target.get(), r.get(), value.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// -- _parse_ratio ------------------------------------------------------------

constexpr vx::Param parse_params[] = {{"ratio_str", "str"}};

PyObject* parse_ratio(Ctx::Args<parse_params> c) {
    State& s = st(c);
    PyObject* ratio_str = c.arg<"ratio_str">();
    if (!vx::expect_str(ratio_str, "ratio_str")) return nullptr;

    if (genuine_re(c)) {
        Ref terms[2];
        int found = parse_native(ratio_str, terms[0], terms[1]);
        if (found < 0) return nullptr;
        if (!found) {
            raise_bad_ratio(ratio_str);
            return nullptr;
        }
        return PyTuple_Pack(2, terms[0].get(), terms[1].get());
    }

    Ref stripped = vx::call_method(ratio_str, s.n(N::strip));
    if (!stripped) return nullptr;
    Ref match = c.global_attr(N::re, N::match);
    if (!match) return nullptr;
    Ref m = vx::call(match.get(), s.pattern, stripped.get());
    if (!m) return nullptr;
    int found = PyObject_IsTrue(m.get());
    if (found < 0) return nullptr;
    if (!found) {
        raise_bad_ratio(ratio_str);
        return nullptr;
    }
    Ref terms[2];
    for (long i = 0; i < 2; i++) {
        Ref index = vx::integer(i + 1);
        if (!index) return nullptr;
        Ref text = vx::call_method(m.get(), s.n(N::group), index.get());
        if (!text) return nullptr;
        terms[i] = vx::to_pyint(text.get());
        if (!terms[i]) return nullptr;
    }
    return PyTuple_Pack(2, terms[0].get(), terms[1].get());
}

// -- _get_closest_standard_ratio ---------------------------------------------

// The search keeps its running minimum as a double while every value it meets
// is a float (the normal case, where double arithmetic is exactly the
// interpreter's float arithmetic) and falls back to the number protocol for
// anything else a subclass may store.
struct Distance {
    double d = 0;
    Ref obj;  // set when the value is not a plain float

    void from(PyObject* v) {
        if (PyFloat_CheckExact(v)) {
            d = PyFloat_AS_DOUBLE(v);
            obj.reset();
        } else {
            obj = Ref::borrow(v);
        }
    }
    Ref boxed() const { return obj ? Ref::borrow(obj.get()) : vx::real(d); }
};

constexpr vx::Param closest_params[] = {{"self"}, {"width", "int"}, {"height", "int"}};

PyObject* closest_standard_ratio(Ctx::Args<closest_params> c) {
    State& s = st(c);
    PyObject* self = c.arg<"self">();
    Ref width = vx::to_int(c.arg<"width">(), "width");
    if (!width) return nullptr;
    Ref height = vx::to_int(c.arg<"height">(), "height");
    if (!height) return nullptr;

    Ref img_ratio = int_ratio(width.get(), height.get());
    if (!img_ratio) return nullptr;
    double ratio = PyFloat_AsDouble(img_ratio.get());
    if (ratio == -1.0 && PyErr_Occurred()) return nullptr;

    Distance min_diff;
    {
        Ref inf = c.global_attr(N::math, N::inf);
        if (!inf) return nullptr;
        min_diff.from(inf.get());
    }
    Ref best;
    {
        Ref ratios = c.attr(self, N::STANDARD_RATIO_LIST);
        if (!ratios) return nullptr;
        if (PyList_CheckExact(ratios.get()) && PyList_GET_SIZE(ratios.get()) > 0) {
            best = Ref::borrow(PyList_GET_ITEM(ratios.get(), 0));
        } else {
            Ref zero = vx::integer(0);
            if (!zero) return nullptr;
            best = Ref::steal(PyObject_GetItem(ratios.get(), zero.get()));
            if (!best) return nullptr;
        }
    }

    Ref map = c.attr(self, N::_std_ratio_map);
    if (!map) return nullptr;
    // A plain dict of floats (as the constructor builds it) is searched in
    // place: comparing doubles runs no code that could change it meanwhile.
    if (PyDict_CheckExact(map.get()) && !min_diff.obj) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        bool plain = true;
        while (plain && PyDict_Next(map.get(), &pos, &key, &value)) plain = PyFloat_CheckExact(value);
        if (plain) {
            pos = 0;
            PyObject* found = best.get();
            while (PyDict_Next(map.get(), &pos, &key, &value)) {
                double diff = std::fabs(ratio - PyFloat_AS_DOUBLE(value));
                if (diff < min_diff.d) {
                    min_diff.d = diff;
                    found = key;
                }
            }
            return Py_NewRef(found);
        }
    }
    Ref items = vx::call_method(map.get(), s.n(N::items));
    if (!items) return nullptr;
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    if (!it) return nullptr;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Ref kv[2];
        if (!vx::unpack(item.get(), kv, 2)) return nullptr;
        PyObject* std_val = kv[1].get();
        if (PyFloat_CheckExact(std_val) && !min_diff.obj) {
            double diff = std::fabs(ratio - PyFloat_AS_DOUBLE(std_val));
            if (diff < min_diff.d) {
                min_diff.d = diff;
                best = std::move(kv[0]);
            }
            continue;
        }
        Ref delta = vx::sub(img_ratio.get(), std_val);
        if (!delta) return nullptr;
        Ref diff = vx::absolute(delta.get());
        if (!diff) return nullptr;
        Ref current = min_diff.boxed();
        if (!current) return nullptr;
        int less = PyObject_RichCompareBool(diff.get(), current.get(), Py_LT);
        if (less < 0) return nullptr;
        if (less) {
            min_diff.from(diff.get());
            best = std::move(kv[0]);
        }
    }
    if (PyErr_Occurred()) return nullptr;
    return best.release();
}

// -- adjust_size -------------------------------------------------------------

// int(side * expand_scale): the product is a double and is truncated.
Ref scale_side(PyObject* side, PyObject* expand_scale) {
    Ref product = vx::mul(side, expand_scale);
    if (!product) return Ref();
    return vx::to_pyint(product.get());
}

// Scales the shorter side (both when square, width first).  The two modes
// phrase the test differently ("h > w" against "w < h"); the rich comparison
// keeps that order of operands for objects that define only one of them.
bool scale_shorter(PyObject* w, PyObject* h, PyObject* expand_scale, bool as_greater, Ref& out_w, Ref& out_h) {
    out_w = Ref::borrow(w);
    out_h = Ref::borrow(h);
    int portrait = as_greater ? PyObject_RichCompareBool(h, w, Py_GT) : PyObject_RichCompareBool(w, h, Py_LT);
    if (portrait < 0) return false;
    if (portrait) {
        out_w = scale_side(w, expand_scale);
        return bool(out_w);
    }
    int landscape = as_greater ? PyObject_RichCompareBool(w, h, Py_GT) : PyObject_RichCompareBool(h, w, Py_LT);
    if (landscape < 0) return false;
    if (landscape) {
        out_h = scale_side(h, expand_scale);
        return bool(out_h);
    }
    out_w = scale_side(w, expand_scale);
    if (!out_w) return false;
    out_h = scale_side(h, expand_scale);
    return bool(out_h);
}

Ref resize_mode(Ctx& c, PyObject* img, PyObject* ori_w, PyObject* ori_h, PyObject* expand_scale) {
    State& s = st(c);
    Ref expand_w, expand_h;
    if (!scale_shorter(ori_w, ori_h, expand_scale, true, expand_w, expand_h)) return Ref();
    Ref size = Ref::steal(PyTuple_Pack(2, expand_w.get(), expand_h.get()));
    if (!size) return Ref();
    Ref lanczos = c.global_attr(N::Image, N::Resampling, N::LANCZOS);
    if (!lanczos) return Ref();
    return vx::call_method(img, s.n(N::resize), size.get(), lanczos.get());
}

Ref fill_mode(Ctx& c, PyObject* self, PyObject* img, PyObject* ori_w, PyObject* ori_h, PyObject* expand_scale) {
    State& s = st(c);
    Ref new_w, new_h;
    if (!scale_shorter(ori_w, ori_h, expand_scale, false, new_w, new_h)) return Ref();
    Ref img_w = c.attr(img, N::width);
    if (!img_w) return Ref();
    Ref img_h = c.attr(img, N::height);
    if (!img_h) return Ref();

    Ref canvas;
    {
        Ref image = c.global(N::Image);
        if (!image) return Ref();
        Ref image_new = vx::getattr(image.get(), s.new_name);
        if (!image_new) return Ref();
        Ref mode = vx::str("RGBA");
        Ref size = Ref::steal(PyTuple_Pack(2, new_w.get(), new_h.get()));
        if (!mode || !size) return Ref();
        Ref color = c.attr(self, N::fill_color);
        if (!color) return Ref();
        canvas = vx::call(image_new.get(), mode.get(), size.get(), color.get());
        if (!canvas) return Ref();
    }

    // Floor division: with a smaller canvas the offsets go negative and the
    // picture is cut evenly, the odd pixel falling on the left / top.
    Ref two = vx::integer(2);
    if (!two) return Ref();
    Ref dx = vx::sub(new_w.get(), img_w.get());
    if (!dx) return Ref();
    Ref paste_x = vx::floordiv(dx.get(), two.get());
    if (!paste_x) return Ref();
    Ref dy = vx::sub(new_h.get(), img_h.get());
    if (!dy) return Ref();
    Ref paste_y = vx::floordiv(dy.get(), two.get());
    if (!paste_y) return Ref();

    Ref mask;
    {
        Ref mode = c.attr(img, N::mode);
        if (!mode) return Ref();
        int rgba = equals_text(mode.get(), "RGBA");
        if (rgba < 0) return Ref();
        mask = Ref::borrow(rgba ? img : Py_None);
    }
    Ref pos = Ref::steal(PyTuple_Pack(2, paste_x.get(), paste_y.get()));
    if (!pos) return Ref();
    PyObject* argv[] = {canvas.get(), img, pos.get(), mask.get()};
    Ref done = Ref::steal(PyObject_VectorcallMethod(s.n(N::paste), argv, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                     s.kw_mask));
    if (!done) return Ref();
    return canvas;
}

constexpr vx::Param adjust_params[] = {{"self"},
                                       {"image_bytes", "bytes"},
                                       {"return_origin_ratio", "bool", false},
                                       {"expand_percent", "float", 10.0}};

// buffer.seek(0); buffer.getvalue()
Ref rewound_bytes(Ctx& c, PyObject* buffer) {
    Ref zero = vx::integer(0);
    if (!zero) return Ref();
    Ref pos = vx::call_method(buffer, c.n(N::seek), zero.get());
    if (!pos) return Ref();
    return vx::call_method(buffer, c.n(N::getvalue));
}

PyObject* adjust_size(Ctx::Args<adjust_params> c) {
    State& s = st(c);
    PyObject* self = c.arg<"self">();
    PyObject* image_bytes = c.arg<"image_bytes">();
    int return_origin_ratio = vx::to_bool(c.arg<"return_origin_ratio">());
    if (return_origin_ratio < 0) return nullptr;
    double expand_percent;
    if (!vx::to_double(c.arg<"expand_percent">(), &expand_percent)) return nullptr;
    if (!vx::expect_bytes(image_bytes, "image_bytes")) return nullptr;

    Ref expand_scale = vx::real(1.0 + expand_percent / 100.0);
    if (!expand_scale) return nullptr;

    Ref img_io;
    {
        img_io = vx::call(c.global(N::BytesIO), image_bytes);
        if (!img_io) return nullptr;
    }
    // Decoding comes before any decision: undecodable data fails on every path.
    Ref img;
    {
        Ref image = c.global(N::Image);
        if (!image) return nullptr;
        Ref opened = vx::call_method(image.get(), s.n(N::open), img_io.get());
        if (!opened) return nullptr;
        Ref rgba = vx::str("RGBA");
        if (!rgba) return nullptr;
        img = vx::call_method(opened.get(), s.n(N::convert), rgba.get());
        if (!img) return nullptr;
    }
    Ref ori[2];
    {
        Ref size = c.attr(img.get(), N::size);
        if (!size || !vx::unpack(size.get(), ori, 2)) return nullptr;
    }
    Ref closest = vx::call_method(self, s.n(N::_get_closest_standard_ratio), ori[0].get(), ori[1].get());
    if (!closest) return nullptr;

    // Pass-through when a requested proportion is not the image's own.
    {
        Ref proportion = c.attr(self, N::proportion);
        if (!proportion) return nullptr;
        if (proportion.get() != Py_None) {
            proportion = c.attr(self, N::proportion);
            if (!proportion) return nullptr;
            int differs = PyObject_RichCompareBool(proportion.get(), closest.get(), Py_NE);
            if (differs < 0) return nullptr;
            if (differs) {
                Ref origin_bytes = rewound_bytes(c, img_io.get());
                if (!origin_bytes) return nullptr;
                if (!return_origin_ratio) return origin_bytes.release();
                Ref requested = c.attr(self, N::proportion);
                if (!requested) return nullptr;
                return PyTuple_Pack(2, origin_bytes.get(), requested.get());
            }
        }
    }

    Ref resized_img;
    {
        Ref mode = c.attr(self, N::need_adjust);
        if (!mode) return nullptr;
        int is_resize = equals_text(mode.get(), "resize");
        if (is_resize < 0) return nullptr;
        if (is_resize) {
            resized_img = resize_mode(c, img.get(), ori[0].get(), ori[1].get(), expand_scale.get());
        } else {
            mode = c.attr(self, N::need_adjust);
            if (!mode) return nullptr;
            int is_fill = equals_text(mode.get(), "fill");
            if (is_fill < 0) return nullptr;
            if (!is_fill) {
                PyErr_SetString(PyExc_ValueError, "need_adjust 仅支持 resize / fill");
                return nullptr;
            }
            resized_img = fill_mode(c, self, img.get(), ori[0].get(), ori[1].get(), expand_scale.get());
        }
        if (!resized_img) return nullptr;
    }

    Ref out_io = vx::call(c.global(N::BytesIO));
    if (!out_io) return nullptr;
    // The converted image carries no format name, so this is PNG in practice.
    Ref img_format = c.attr(img.get(), N::format);
    if (!img_format) return nullptr;
    int named = PyObject_IsTrue(img_format.get());
    if (named < 0) return nullptr;
    if (!named) {
        img_format = vx::str("PNG");
        if (!img_format) return nullptr;
    }
    Ref quality = vx::integer(95);
    if (!quality) return nullptr;
    {
        PyObject* argv[] = {resized_img.get(), out_io.get(), img_format.get(), quality.get()};
        Ref saved = Ref::steal(PyObject_VectorcallMethod(s.n(N::save), argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                          s.kw_save));
        if (!saved) return nullptr;
    }
    Ref result_bytes = rewound_bytes(c, out_io.get());
    if (!result_bytes) return nullptr;
    if (!return_origin_ratio) return result_bytes.release();
    return PyTuple_Pack(2, result_bytes.get(), closest.get());
}

// -- declarations ------------------------------------------------------------

const vx::FuncDef init_def{
    .name = "__init__", .body = vx::body<init>,
    .doc = "\n"
           "        :param proportion: 目标比例 \"3:4\"/\"1:1\"/\"\"/空字符串/None\n"
           "        :param need_adjust: resize / fill\n"
           "        :param fill_color: 填充背景色 RGBA，默认透明\n"
           "        ",
    .var_kwargs = "kwargs"};
const vx::FuncDef parse_def{
    .name = "_parse_ratio", .body = vx::body<parse_ratio>, .doc = "解析 3:4 -> (3,4)",
    .returns = "Tuple[int, int]", .kind = vx::Kind::Static};
const vx::FuncDef closest_def{
    .name = "_get_closest_standard_ratio", .body = vx::body<closest_standard_ratio>,
    .doc = "\n        计算原图宽高，匹配 STANDARD_RATIO_LIST 中最接近的标准比例字符串\n        ", .returns = "str"};
const vx::FuncDef adjust_def{
    .name = "adjust_size", .body = vx::body<adjust_size>,
    .doc = "\n"
           "        调整图片尺寸\n"
           "        1. proportion存在有效值：\n"
           "           - 若与原图最接近标准比例不一致 → 直接返回原图不处理\n"
           "           - 若一致 → 反转比例后执行resize/fill，生成对应比例画布填充\n"
           "        2. proportion=\"\" / None 且 need_adjust=\"fill\"：\n"
           "           - 仅最小边按百分比放大，不使用任何比例画布，输出尺寸=放大后图片尺寸\n"
           "        3. proportion=\"\" / None 且 need_adjust=\"resize\"：沿用原有逻辑\n"
           "        :param expand_percent: 放大百分比，传数字 10 代表放大10%，传0不缩放，负数缩小\n"
           "        "};

int exec_module(PyObject* m, State& s) {
    s.kw_mask = Py_BuildValue("(s)", "mask");
    s.kw_save = Py_BuildValue("(ss)", "format", "quality");
    s.new_name = PyUnicode_InternFromString("new");
    if (!s.kw_mask || !s.kw_save || !s.new_name) return -1;

    if (vx::bind_from(m, "io", {"BytesIO"}) < 0) return -1;
    if (vx::bind_from(m, "typing", {"Optional", "Tuple"}) < 0) return -1;
    if (vx::bind_from(m, "PIL", {"Image"}) < 0) return -1;
    if (vx::bind_import(m, "re", "re") < 0) return -1;
    if (vx::bind_import(m, "math", "math") < 0) return -1;
    s.pattern = PyUnicode_FromString("(\\d+):(\\d+)");
    s.re_mod = Py_XNewRef(PyDict_GetItemString(PyModule_GetDict(m), "re"));
    if (!s.pattern || !s.re_mod) return -1;
    s.re_match = PyObject_GetAttr(s.re_mod, s.n(N::match));
    if (!s.re_match) return -1;
    s.re_compile = PyObject_GetAttr(s.re_mod, s.n(N::_compile));
    if (!s.re_compile) PyErr_Clear();
    // Anything but the function this module knows: no fast path.
    if (s.re_compile && PyFunction_Check(s.re_match)) {
        s.re_match_code = Py_NewRef(PyFunction_GET_CODE(s.re_match));
        s.re_match_defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(s.re_match));
    }

    Ref ratios = Ref::steal(Py_BuildValue("[ssssssssss]", "1:1", "2:3", "3:2", "3:4", "4:3", "4:5", "5:4", "9:16",
                                          "16:9", "21:9"));
    vx::ClassBuilder b(s, "Framer", nullptr);
    b.attr("STANDARD_RATIO_LIST", ratios.release())
        .method(init_def)
        .method(parse_def)
        .method(closest_def)
        .method(adjust_def);
    if (vx::add_class(m, b, "Framer") < 0) return -1;
    Ref cls = vx::getattr(m, "Framer");
    if (!cls) return -1;
    s.parse_fn = PyObject_GetAttr(cls.get(), s.n(N::_parse_ratio));
    return s.parse_fn ? 0 : -1;
}

}  // namespace

VX_MODULE(framer, State, exec_module, nullptr)
