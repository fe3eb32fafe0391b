// vorpix.pixplan: output sizes that the hosted image model accepts.
//
// Every step goes through the interpreter's number protocol, and every
// constant, helper and `math` function is read through `cls` or the module
// namespace when it is used: a subclass that overrides a constant or a
// helper, or a caller that rebinds `math`, changes the computation, and the
// arithmetic gives what the interpreter gives for whatever values they hold.
#include "vx.hpp"

namespace {

#define PIXPLAN_NAMES(X)                                                                                  \
    X(math) X(ceil) X(floor) X(sqrt) X(ServiceError) X(MIN_PIXELS) X(MAX_PIXELS) X(MAX_EDGE) X(MULTIPLE) \
    X(MAX_RATIO) X(RESOLUTION_PRESET) X(round_to_multiple) X(floor_to_multiple) X(is_valid_image_size)   \
    X(lower) X(split) X(get) X(aspect_ratio)
VX_NAMES(Names, PIXPLAN_NAMES)

struct State : vx::StateBase<Names> {};

using vx::Ref;
using N = Names;
using Ctx = vx::Ctx<State>;

// math.<which>(arg), `math` read from the module namespace.
Ref math_fn(Ctx& c, int which, PyObject* arg) { return vx::call(c.global_attr(N::math, which), arg); }

// -- round_to_multiple / floor_to_multiple ----------------------------------

constexpr vx::Param align_params[] = {{"cls"}, {"value"}, {"multiple", nullptr, vx::None}};

PyObject* align(Ctx::Args<align_params>& c, int rounding) {
    PyObject* cls = c.arg<"cls">();
    PyObject* value = c.arg<"value">();
    Ref multiple = Ref::borrow(c.arg<"multiple">());
    if (multiple.get() == Py_None) {
        multiple = c.attr(cls, N::MULTIPLE);
        if (!multiple) return nullptr;
    }
    Ref q = vx::truediv(value, multiple.get());
    if (!q) return nullptr;
    Ref r = math_fn(c, rounding, q.get());
    if (!r) return nullptr;
    Ref val = vx::mul(r.get(), multiple.get());
    if (!val) return nullptr;
    Ref ival = vx::to_pyint(val.get());
    if (!ival) return nullptr;
    Ref best = vx::max2(multiple.get(), ival.get());
    if (!best) return nullptr;
    // Declared to return int: anything else is handed back through int().
    if (PyLong_CheckExact(best.get())) return best.release();
    return PyNumber_Long(best.get());
}

PyObject* round_to_multiple(Ctx::Args<align_params> c) { return align(c, N::ceil); }
PyObject* floor_to_multiple(Ctx::Args<align_params> c) { return align(c, N::floor); }

// -- is_valid_image_size -----------------------------------------------------

// `value <op> cls.<limit>`, the comparison's own result.
Ref compare_to(Ctx& c, PyObject* value, int op, PyObject* cls, int limit) {
    Ref bound = c.attr(cls, limit);
    if (!bound) return Ref();
    return vx::compare(value, bound.get(), op);
}

// Its truth: 1, 0, or -1 with an exception set.
int against(Ctx& c, PyObject* cls, PyObject* value, int op, int limit) {
    Ref r = compare_to(c, value, op, cls, limit);
    return r ? PyObject_IsTrue(r.get()) : -1;
}

constexpr vx::Param valid_params[] = {{"cls"}, {"width", "int"}, {"height", "int"}};

PyObject* is_valid_image_size(Ctx::Args<valid_params> c) {
    PyObject* cls = c.arg<"cls">();
    Ref width = vx::to_int(c.arg<"width">(), "width");
    if (!width) return nullptr;
    Ref height = vx::to_int(c.arg<"height">(), "height");
    if (!height) return nullptr;
    PyObject* w = width.get();
    PyObject* h = height.get();

    Ref pixels = vx::mul(w, h);
    if (!pixels) return nullptr;
    Ref long_edge = vx::max2(w, h);
    if (!long_edge) return nullptr;
    Ref short_edge = vx::min2(w, h);
    if (!short_edge) return nullptr;
    Ref ratio = vx::truediv(long_edge.get(), short_edge.get());
    if (!ratio) return nullptr;

    // All five conditions are evaluated, in order, before all() looks at them.
    Ref conds[5];
    conds[0] = compare_to(c, long_edge.get(), Py_LE, cls, N::MAX_EDGE);
    if (!conds[0]) return nullptr;
    for (int i = 0; i < 2; i++) {
        Ref multiple = c.attr(cls, N::MULTIPLE);
        if (!multiple) return nullptr;
        Ref rem = vx::mod(i == 0 ? w : h, multiple.get());
        if (!rem) return nullptr;
        Ref zero = vx::integer(0);
        if (!zero) return nullptr;
        conds[1 + i] = vx::compare(rem.get(), zero.get(), Py_EQ);
        if (!conds[1 + i]) return nullptr;
    }
    conds[3] = compare_to(c, ratio.get(), Py_LE, cls, N::MAX_RATIO);
    if (!conds[3]) return nullptr;
    {
        // MIN_PIXELS <= pixels <= MAX_PIXELS, chained: the upper bound is
        // read only when the lower comparison holds.
        Ref min_pixels = c.attr(cls, N::MIN_PIXELS);
        if (!min_pixels) return nullptr;
        Ref low = vx::compare(min_pixels.get(), pixels.get(), Py_LE);
        if (!low) return nullptr;
        int ok = PyObject_IsTrue(low.get());
        if (ok < 0) return nullptr;
        if (!ok) {
            conds[4] = std::move(low);
        } else {
            conds[4] = compare_to(c, pixels.get(), Py_LE, cls, N::MAX_PIXELS);
            if (!conds[4]) return nullptr;
        }
    }
    for (auto& cond : conds) {
        int t = PyObject_IsTrue(cond.get());
        if (t < 0) return nullptr;
        if (!t) Py_RETURN_FALSE;
    }
    Py_RETURN_TRUE;
}

// -- calc_size ---------------------------------------------------------------

// math.sqrt(cls.<limit> / current): the factor on both sides that takes the
// area `current` to the limit.
Ref area_scale(Ctx& c, PyObject* cls, int limit, PyObject* current) {
    Ref bound = c.attr(cls, limit);
    if (!bound) return Ref();
    Ref q = vx::truediv(bound.get(), current);
    if (!q) return Ref();
    return math_fn(c, N::sqrt, q.get());
}

// One `w = w * scale; h = h * scale` step.
bool scale_both(Ref& w, Ref& h, PyObject* scale) {
    w = vx::mul(w.get(), scale);
    if (!w) return false;
    h = vx::mul(h.get(), scale);
    return bool(h);
}

constexpr vx::Param calc_params[] = {
    {"cls"}, {"aspect_ratio", "str", "1:1"}, {"resolution", "str", "2k"}, {"strict", "bool", false}};

PyObject* calc_size(Ctx::Args<calc_params> c) {
    State& s = st(c);
    PyObject* cls = c.arg<"cls">();
    int strict = vx::to_bool(c.arg<"strict">());
    if (strict < 0) return nullptr;
    PyObject* aspect_ratio = c.arg<"aspect_ratio">();
    if (!vx::expect_str(aspect_ratio, "aspect_ratio")) return nullptr;
    if (!vx::expect_str(c.arg<"resolution">(), "resolution")) return nullptr;

    Ref resolution = vx::call_method(c.arg<"resolution">(), s.n(N::lower));
    if (!resolution) return nullptr;

    // Ratio parts: "" and "auto" (any case) mean 1:1.
    Ref rw, rh;
    bool square = PyUnicode_GET_LENGTH(aspect_ratio) == 0;
    if (!square) {
        Ref low = vx::call_method(aspect_ratio, s.n(N::lower));
        if (!low) return nullptr;
        square = PyUnicode_CompareWithASCIIString(low.get(), "auto") == 0;
    }
    if (square) {
        rw = vx::integer(1);
        rh = vx::integer(1);
        if (!rw || !rh) return nullptr;
    } else {
        Ref colon = vx::str(":");
        if (!colon) return nullptr;
        Ref pieces = Ref::steal(PyUnicode_Split(aspect_ratio, colon.get(), -1));
        if (!pieces) return nullptr;
        // int() of each piece as the unpacking into two reaches it: a third
        // piece is converted before the surplus is reported.
        Py_ssize_t n = PyList_GET_SIZE(pieces.get());
        Ref parts[2];
        for (Py_ssize_t i = 0; i < n && i < 3; i++) {
            Ref v = vx::to_pyint(PyList_GET_ITEM(pieces.get(), i));
            if (!v) return nullptr;
            if (i < 2) parts[i] = std::move(v);
        }
        if (n != 2) {
            vx::unpack_count_error(n, 2);
            return nullptr;
        }
        rw = std::move(parts[0]);
        rh = std::move(parts[1]);
    }

    Ref ratio = vx::truediv(rw.get(), rh.get());
    if (!ratio) return nullptr;
    Ref long_r = vx::max2(rw.get(), rh.get());
    if (!long_r) return nullptr;
    Ref short_r = vx::min2(rw.get(), rh.get());
    if (!short_r) return nullptr;

    {
        Ref spread = vx::truediv(long_r.get(), short_r.get());
        if (!spread) return nullptr;
        int over = against(c, cls, spread.get(), Py_GT, N::MAX_RATIO);
        if (over < 0) return nullptr;
        if (over) {
            if (strict) {
                Ref error_cls = c.global(N::ServiceError);
                if (!error_cls) return nullptr;
                Ref msg = vx::str("图像宽高比不合法, 相差太大");
                Ref kwnames = Ref::steal(PyTuple_Pack(1, s.n(N::aspect_ratio)));
                if (!msg || !kwnames) return nullptr;
                PyObject* argv[] = {msg.get(), aspect_ratio};
                vx::raise_object(vx::call_kw(error_cls.get(), argv, 1, kwnames.get()));
                return nullptr;
            }
            int wide = PyObject_RichCompareBool(rw.get(), rh.get(), Py_GE);
            if (wide < 0) return nullptr;
            Ref max_ratio2 = c.attr(cls, N::MAX_RATIO);
            if (!max_ratio2) return nullptr;
            Ref stretched = vx::mul(max_ratio2.get(), short_r.get());
            if (!stretched) return nullptr;
            Ref long_side = vx::to_pyint(stretched.get());
            if (!long_side) return nullptr;
            if (wide) {
                rw = std::move(long_side);
                rh = Ref::borrow(short_r.get());
            } else {
                rw = Ref::borrow(short_r.get());
                rh = std::move(long_side);
            }
            ratio = vx::truediv(rw.get(), rh.get());
            if (!ratio) return nullptr;
        }
    }

    // Target pixels of the tier; the "2k" entry is looked up first, always.
    Ref target;
    {
        Ref preset = c.attr(cls, N::RESOLUTION_PRESET);
        if (!preset) return nullptr;
        Ref getter = vx::getattr(preset.get(), s.n(N::get));
        if (!getter) return nullptr;
        Ref preset2 = c.attr(cls, N::RESOLUTION_PRESET);
        if (!preset2) return nullptr;
        Ref key = vx::str("2k");
        if (!key) return nullptr;
        Ref fallback = Ref::steal(PyObject_GetItem(preset2.get(), key.get()));
        if (!fallback) return nullptr;
        target = vx::call(getter.get(), resolution.get(), fallback.get());
        if (!target) return nullptr;
    }
    {
        Ref min_pixels = c.attr(cls, N::MIN_PIXELS);
        if (!min_pixels) return nullptr;
        Ref max_pixels = c.attr(cls, N::MAX_PIXELS);
        if (!max_pixels) return nullptr;
        Ref inner = vx::min2(target.get(), max_pixels.get());
        if (!inner) return nullptr;
        target = vx::max2(min_pixels.get(), inner.get());
        if (!target) return nullptr;
    }

    Ref area = vx::mul(target.get(), ratio.get());
    if (!area) return nullptr;
    Ref w = math_fn(c, N::sqrt, area.get());
    if (!w) return nullptr;
    Ref h = vx::truediv(w.get(), ratio.get());
    if (!h) return nullptr;

    // A bound, not a budget: every ratio a:b with a and b up to 64 settles
    // within 6 rounds at every tier; the bound ends the loop for constants
    // (in a subclass) that admit no valid size.
    for (int loop = 0; loop < 20; loop++) {
        Ref w_align = vx::call_method(cls, s.n(N::round_to_multiple), w.get());
        if (!w_align) return nullptr;
        Ref h_align = vx::call_method(cls, s.n(N::round_to_multiple), h.get());
        if (!h_align) return nullptr;
        Ref current = vx::mul(w_align.get(), h_align.get());
        if (!current) return nullptr;

        Ref valid = vx::call_method(cls, s.n(N::is_valid_image_size), w_align.get(), h_align.get());
        if (!valid) return nullptr;
        int ok = PyObject_IsTrue(valid.get());
        if (ok < 0) return nullptr;
        if (ok) {
            w = std::move(w_align);
            h = std::move(h_align);
            break;
        }

        int over = against(c, cls, current.get(), Py_GT, N::MAX_PIXELS);
        if (over < 0) return nullptr;
        if (over) {
            Ref root = area_scale(c, cls, N::MAX_PIXELS, current.get());
            if (!root) return nullptr;
            // Scaled to exactly MAX_PIXELS, aligning up lands over the limit
            // again; 0.1% less per side brings it under within a few rounds.
            // Undamped, some ratios (8:19 at 4k) still fail after 20.
            Ref damp = vx::real(0.999);
            if (!damp) return nullptr;
            Ref scale = vx::mul(root.get(), damp.get());
            if (!scale || !scale_both(w, h, scale.get())) return nullptr;
            continue;
        }
        Ref long_e = vx::max2(w.get(), h.get());
        if (!long_e) return nullptr;
        int too_long = against(c, cls, long_e.get(), Py_GT, N::MAX_EDGE);
        if (too_long < 0) return nullptr;
        if (too_long) {
            Ref max_edge = c.attr(cls, N::MAX_EDGE);
            if (!max_edge) return nullptr;
            Ref scale = vx::truediv(max_edge.get(), long_e.get());
            if (!scale || !scale_both(w, h, scale.get())) return nullptr;
            continue;
        }
        int under = against(c, cls, current.get(), Py_LT, N::MIN_PIXELS);
        if (under < 0) return nullptr;
        if (under) {
            Ref scale = area_scale(c, cls, N::MIN_PIXELS, current.get());
            if (!scale || !scale_both(w, h, scale.get())) return nullptr;
            continue;
        }
        w = vx::call_method(cls, s.n(N::floor_to_multiple), w.get());
        if (!w) return nullptr;
        h = vx::call_method(cls, s.n(N::floor_to_multiple), h.get());
        if (!h) return nullptr;
    }

    Ref width = vx::to_pyint(w.get());
    if (!width) return nullptr;
    Ref height = vx::to_pyint(h.get());
    if (!height) return nullptr;
    Ref pixels = vx::mul(width.get(), height.get());
    if (!pixels) return nullptr;
    Ref size = Ref::steal(PyUnicode_FromFormat("%Sx%S", width.get(), height.get()));
    if (!size) return nullptr;
    Ref valid = vx::call_method(cls, s.n(N::is_valid_image_size), width.get(), height.get());
    if (!valid) return nullptr;

    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    const std::pair<const char*, PyObject*> items[] = {
        {"width", width.get()},   {"height", height.get()},           {"size", size.get()},
        {"pixels", pixels.get()}, {"aspect_ratio", aspect_ratio},     {"resolution", resolution.get()},
        {"valid", valid.get()},
    };
    for (auto& [k, v] : items)
        if (PyDict_SetItemString(out.get(), k, v) < 0) return nullptr;
    return out.release();
}

constexpr vx::Param init_params[] = {{"self"}};

PyObject* init(Ctx::Args<init_params>) { Py_RETURN_NONE; }

// -- declarations ------------------------------------------------------------

const vx::FuncDef init_def{.name = "__init__", .body = vx::body<init>};
const vx::FuncDef round_def{
    .name = "round_to_multiple", .body = vx::body<round_to_multiple>,
    .doc = "向上取整对齐到指定倍数，最小不低于倍数本身", .returns = "int", .kind = vx::Kind::Class};
const vx::FuncDef floor_def{
    .name = "floor_to_multiple", .body = vx::body<floor_to_multiple>,
    .doc = "向下对齐倍数，用于像素超限时压缩", .returns = "int", .kind = vx::Kind::Class};
const vx::FuncDef valid_def{
    .name = "is_valid_image_size", .body = vx::body<is_valid_image_size>,
    .doc = "完整校验所有尺寸约束", .returns = "bool", .kind = vx::Kind::Class};
const vx::FuncDef calc_def{
    .name = "calc_size", .body = vx::body<calc_size>,
    .doc = "\n        生成合规图像尺寸，严格限制总像素不超过8294400\n"
           "        Args:\n"
           "            aspect_ratio: 宽高比字符串，如 1:1 / 16:9 / 9:16 / 4:3 / 7:10\n"
           "            resolution: 档位 1k / 2k / 4k\n"
           "            strict: 是否严格校验 HostedImageModel 约束，默认 False（超限比例自动钳位到最近合法比例）；\n"
           "                    设为 True 时，超限比例直接抛出 ServiceError\n"
           "        Returns:\n"
           "            包含宽、高、尺寸字符串、总像素、比例、档位、是否合法的字典\n"
           "        ",
    .kind = vx::Kind::Class};

constexpr const char* class_doc =
    "\n    HostedImageModel 尺寸计算器\n\n"
    "    功能：\n"
    "    - 根据 aspect_ratio + resolution 自动生成合法尺寸\n"
    "    - 自动满足约束：\n"
    "        * 最大边 <= 3840\n"
    "        * 宽高为16倍数\n"
    "        * 宽高比 <= 3:1\n"
    "        * 总像素 655360 ≤ pixels ≤ 8294400\n"
    "    ";

int exec_module(PyObject* m, State& s) {
    if (vx::bind_import(m, "math", "math") < 0) return -1;
    if (vx::bind_from(m, "faultdefs", {"ServiceError"}) < 0) return -1;

    vx::ClassBuilder b(s, "PixplanSizeCalculator", class_doc);
    b.attr("MIN_PIXELS", PyLong_FromLong(655360))
        .attr("MAX_PIXELS", PyLong_FromLong(8294400))
        .attr("MAX_EDGE", PyLong_FromLong(3840))
        .attr("MULTIPLE", PyLong_FromLong(16))
        .attr("MAX_RATIO", PyFloat_FromDouble(3.0))
        .attr("RESOLUTION_PRESET", Py_BuildValue("{sisisi}", "1k", 1572516, "2k", 6553600, "4k", 8294400))
        .method(init_def)
        .method(round_def)
        .method(floor_def)
        .method(valid_def)
        .method(calc_def);
    return vx::add_class(m, b, "PixplanSizeCalculator");
}

}  // namespace

VX_MODULE(pixplan, State, exec_module, nullptr)
