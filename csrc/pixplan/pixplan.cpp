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
    X(lower) X(split) X(get) X(aspect_ratio) X(width) X(height) X(size) X(pixels) X(resolution) X(valid)
VX_NAMES(Names, PIXPLAN_NAMES)

// What the fast paths compare against: the objects bound at import, and
// constants that would otherwise be made anew on each call.
struct State : vx::StateBase<Names> {
    PyObject* math_mod = nullptr;   // the `math` module as imported
    PyObject* sqrt = nullptr;       // its sqrt, ceil and floor
    PyObject* ceil = nullptr;
    PyObject* floor = nullptr;
    PyObject* round_cm = nullptr;   // the classmethods the class was made with
    PyObject* floor_cm = nullptr;
    PyObject* valid_cm = nullptr;
    PyObject* round_fn = nullptr;   // the functions they wrap
    PyObject* floor_fn = nullptr;
    PyObject* valid_fn = nullptr;
    PyObject* key_2k = nullptr;     // "2k"
    PyObject* colon = nullptr;      // ":"
    PyObject* damp = nullptr;       // 0.999
    PyObject* ratio_msg = nullptr;  // the ServiceError message
    PyObject* kw_ratio = nullptr;   // ("aspect_ratio",)

    // Every object above: the core visits and clears them.
    PyObject** fields[15] = {&math_mod, &sqrt,     &ceil,     &floor,  &round_cm, &floor_cm,  &valid_cm, &round_fn,
                             &floor_fn, &valid_fn, &key_2k, &colon, &damp,     &ratio_msg, &kw_ratio};
};

using vx::Ref;
using N = Names;
using Ctx = vx::Ctx<State>;
namespace fast = vx::fast;

// math.<which>(arg), `math` read from the module namespace.
Ref math_fn(Ctx& c, int which, PyObject* arg) { return vx::call(c.global_attr(N::math, which), arg); }

// -- machine forms of the helpers --------------------------------------------

// A number as the size computation holds it: an int or a float.
struct Num {
    bool is_int;
    int64_t i;
    double d;
    static Num of(int64_t v) { return {true, v, 0}; }
    static Num of(double v) { return {false, 0, v}; }
    double as_double() const { return is_int ? double(i) : d; }  // exact: ints stay within 53 bits
};

// The class's constants, when each is a plain value of the type the class
// gives it (ints of at most 53 bits, a float ratio).
struct Limits {
    int64_t min_pixels, max_pixels, max_edge, multiple;
    double max_ratio;

    bool read(const State& s, PyObject* cls) {
        PyObject* v;
        return (v = fast::class_value(cls, s.n(N::MIN_PIXELS))) && fast::small_int(v, min_pixels) &&
               (v = fast::class_value(cls, s.n(N::MAX_PIXELS))) && fast::small_int(v, max_pixels) &&
               (v = fast::class_value(cls, s.n(N::MAX_EDGE))) && fast::small_int(v, max_edge) &&
               (v = fast::class_value(cls, s.n(N::MULTIPLE))) && fast::small_int(v, multiple) &&
               (v = fast::class_value(cls, s.n(N::MAX_RATIO))) && fast::exact_float(v, max_ratio);
    }
};

// int/int true division, correctly rounded: both convert to doubles exactly.
bool int_div(int64_t a, int64_t b, double& out) {
    if (b == 0) return false;
    out = double(a) / double(b);
    return true;
}

// The aligning helpers on a value: max(multiple, int(ceil-or-floor(value /
// multiple) * multiple)).  False where the interpreter would raise or leave
// machine range.
bool align_native(Num value, int64_t multiple, bool up, int64_t& out) {
    if (multiple == 0) return false;
    double q = value.is_int ? double(value.i) / double(multiple) : value.d / double(multiple);
    int64_t k;
    if (!fast::trunc_int(up ? std::ceil(q) : std::floor(q), k)) return false;
    int64_t val;
    if (!fast::mul(k, multiple, val)) return false;
    out = val > multiple ? val : multiple;
    return true;
}

// is_valid_image_size on ints; false where the interpreter would raise
// (a zero edge) or leave machine range.
bool valid_native(const Limits& L, int64_t w, int64_t h, bool& ok) {
    int64_t pixels;
    if (!fast::mul(w, h, pixels) || L.multiple == 0) return false;
    int64_t long_edge = h > w ? h : w;
    int64_t short_edge = h < w ? h : w;
    double ratio;
    if (!int_div(long_edge, short_edge, ratio)) return false;
    ok = long_edge <= L.max_edge && w % L.multiple == 0 && h % L.multiple == 0 && ratio <= L.max_ratio &&
         L.min_pixels <= pixels && pixels <= L.max_pixels;
    return true;
}

// -- round_to_multiple / floor_to_multiple ----------------------------------

constexpr vx::Param align_params[] = {{"cls"}, {"value"}, {"multiple", nullptr, vx::None}};

PyObject* align(Ctx::Args<align_params>& c, int rounding) {
    const State& s = st(c);
    PyObject* cls = c.arg<"cls">();
    PyObject* value = c.arg<"value">();
    Ref multiple = Ref::borrow(c.arg<"multiple">());

    // The common case: a number in machine range, the class's own MULTIPLE
    // (or an int), the real math function.
    {
        PyObject* m = multiple.get() == Py_None ? fast::class_value(cls, s.n(N::MULTIPLE)) : multiple.get();
        int64_t mi, out;
        Num v;
        double vd;
        if (fast::small_int(value, v.i))
            v.is_int = true;
        else if (fast::exact_float(value, vd))
            v = Num::of(vd);
        else
            m = nullptr;
        if (m && fast::small_int(m, mi) &&
            fast::imported(c.module(), s.n(N::math), s.math_mod,
                           {{s.n(rounding), rounding == N::ceil ? s.ceil : s.floor}}) &&
            align_native(v, mi, rounding == N::ceil, out))
            return out == mi ? Py_NewRef(m) : PyLong_FromLongLong(out);
    }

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

    {
        Limits L;
        int64_t wi, hi;
        bool ok;
        if (fast::small_int(w, wi) && fast::small_int(h, hi) && L.read(st(c), cls) && valid_native(L, wi, hi, ok))
            return Py_NewRef(ok ? Py_True : Py_False);
    }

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
//
// The steps: parse the ratio string, clamp the ratio, take the tier's target
// pixels, fit a float size to it, settle it in the bounded loop (round,
// validate, correct), and build the result.  They exist twice: in machine
// types, for the common case, and through the number protocol.

// The result dictionary, in its key order.
PyObject* result_dict(const State& s, PyObject* width, PyObject* height, PyObject* size, PyObject* pixels,
                      PyObject* aspect_ratio, PyObject* resolution, PyObject* valid) {
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    const std::pair<int, PyObject*> items[] = {
        {N::width, width},   {N::height, height},           {N::size, size},        {N::pixels, pixels},
        {N::aspect_ratio, aspect_ratio}, {N::resolution, resolution}, {N::valid, valid},
    };
    for (auto& [k, v] : items)
        if (PyDict_SetItem(out.get(), s.n(k), v) < 0) return nullptr;
    return out.release();
}

// The steps in machine types.  They apply while the class's constants are
// plain values in its dict, its helpers are its own, `math` is the real one
// and every number stays in machine range; a step that meets anything else
// (a value the interpreter would reject included) answers false and the
// general steps run instead, from the start.  No Python code runs here, so
// reading the constants once is reading them at each use.
struct NativePlan {
    const State& s;
    Limits L;
    int64_t rw = 1, rh = 1;
    double ratio = 1;
    int64_t target = 0;
    Num w{}, h{};

    bool applies(Ctx& c, PyObject* cls) {
        return L.read(s, cls) && fast::own_helper(cls, s.n(N::round_to_multiple), s.round_cm, s.round_fn) &&
               fast::own_helper(cls, s.n(N::floor_to_multiple), s.floor_cm, s.floor_fn) &&
               fast::own_helper(cls, s.n(N::is_valid_image_size), s.valid_cm, s.valid_fn) &&
               fast::imported(c.module(), s.n(N::math), s.math_mod,
                              {{s.n(N::sqrt), s.sqrt}, {s.n(N::ceil), s.ceil}, {s.n(N::floor), s.floor}});
    }

    // int() of a piece of plain ASCII digits.
    static bool digits(const char* p, Py_ssize_t n, int64_t& out) {
        if (n == 0 || n > 15) return false;
        int64_t v = 0;
        for (Py_ssize_t i = 0; i < n; i++) {
            if (p[i] < '0' || p[i] > '9') return false;
            v = v * 10 + (p[i] - '0');
        }
        out = v;
        return true;
    }

    bool parse(PyObject* aspect_ratio) {
        if (!PyUnicode_IS_ASCII(aspect_ratio)) return false;
        Py_ssize_t n = PyUnicode_GET_LENGTH(aspect_ratio);
        const char* t = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(aspect_ratio));
        if (n == 0) return true;
        if (n == 4 && PyOS_strnicmp(t, "auto", 4) == 0) return true;
        const char* colon = static_cast<const char*>(memchr(t, ':', size_t(n)));
        if (!colon) return false;
        Py_ssize_t a = colon - t;
        return digits(t, a, rw) && digits(colon + 1, n - a - 1, rh);  // a second ':' is no digit
    }

    bool clamp(bool strict) {
        if (!int_div(rw, rh, ratio)) return false;
        int64_t long_r = rh > rw ? rh : rw;
        int64_t short_r = rh < rw ? rh : rw;
        double spread;
        if (!int_div(long_r, short_r, spread)) return false;
        if (!(spread > L.max_ratio)) return true;
        if (strict) return false;
        int64_t stretched;
        if (!fast::trunc_int(L.max_ratio * double(short_r), stretched)) return false;
        if (rw >= rh) {
            rw = stretched;
            rh = short_r;
        } else {
            rw = short_r;
            rh = stretched;
        }
        return int_div(rw, rh, ratio);
    }

    bool target_pixels(PyObject* cls, PyObject* resolution) {
        PyObject* preset = fast::class_value(cls, s.n(N::RESOLUTION_PRESET));
        if (!preset || !PyDict_CheckExact(preset)) return false;
        PyObject* fallback = PyDict_GetItemWithError(preset, s.key_2k);
        if (!fallback) return false;
        PyObject* v = PyDict_GetItemWithError(preset, resolution);
        if (!v && PyErr_Occurred()) return false;
        if (!fast::small_int(v ? v : fallback, target)) return false;
        if (L.max_pixels < target) target = L.max_pixels;
        if (target < L.min_pixels) target = L.min_pixels;
        return true;
    }

    bool fit() {
        double area = double(target) * ratio;
        if (!(area >= 0) || ratio == 0) return false;
        double root = std::sqrt(area);
        w = Num::of(root);
        h = Num::of(root / ratio);
        return true;
    }

    // x * scale, for both sides.
    bool scale_both(double scale) {
        if ((w.is_int && !fast::fits(w.i)) || (h.is_int && !fast::fits(h.i))) return false;
        w = Num::of(w.as_double() * scale);
        h = Num::of(h.as_double() * scale);
        return true;
    }

    // The same rounds as the general settle() below, which says why at
    // most 20 and why 0.1% under the limit.
    bool settle() {
        for (int loop = 0; loop < 20; loop++) {
            int64_t wa, ha, current;
            bool ok;
            if (!align_native(w, L.multiple, true, wa) || !align_native(h, L.multiple, true, ha) ||
                !fast::mul(wa, ha, current) || !valid_native(L, wa, ha, ok))
                return false;
            if (ok) {
                w = Num::of(wa);
                h = Num::of(ha);
                return true;
            }
            if (current > L.max_pixels) {
                double q;
                if (!int_div(L.max_pixels, current, q) || q < 0) return false;
                if (!scale_both(std::sqrt(q) * 0.999)) return false;
                continue;
            }
            if (w.is_int != h.is_int) return false;
            double long_e = h.as_double() > w.as_double() ? h.as_double() : w.as_double();
            if (long_e > double(L.max_edge)) {
                if (long_e == 0) return false;
                if (!scale_both(double(L.max_edge) / long_e)) return false;
                continue;
            }
            if (current < L.min_pixels) {
                double q;
                if (!int_div(L.min_pixels, current, q) || q < 0) return false;
                if (!scale_both(std::sqrt(q))) return false;
                continue;
            }
            int64_t wf, hf;
            if (!align_native(w, L.multiple, false, wf) || !align_native(h, L.multiple, false, hf)) return false;
            w = Num::of(wf);
            h = Num::of(hf);
        }
        return true;
    }

    // The whole computation; nullptr with no error set: not applicable.  It
    // fails only where an allocation does.
    PyObject* run(Ctx& c, PyObject* cls, PyObject* aspect_ratio, PyObject* resolution_arg, bool strict) {
        if (!PyUnicode_IS_ASCII(resolution_arg) || !applies(c, cls) || !parse(aspect_ratio) || !clamp(strict))
            return nullptr;
        Py_ssize_t rn = PyUnicode_GET_LENGTH(resolution_arg);
        Ref resolution = Ref::steal(PyUnicode_New(rn, 127));  // str.lower() of ASCII text
        if (!resolution) return nullptr;
        const Py_UCS1* from = PyUnicode_1BYTE_DATA(resolution_arg);
        Py_UCS1* to = PyUnicode_1BYTE_DATA(resolution.get());
        for (Py_ssize_t i = 0; i < rn; i++) to[i] = Py_UCS1(Py_TOLOWER(from[i]));
        if (!target_pixels(cls, resolution.get()) || !fit() || !settle()) {
            PyErr_Clear();
            return nullptr;
        }
        int64_t width, height, pixels;
        if (!(w.is_int ? (width = w.i, true) : fast::trunc_int(w.d, width)) ||
            !(h.is_int ? (height = h.i, true) : fast::trunc_int(h.d, height)) || !fast::mul(width, height, pixels))
            return nullptr;
        bool ok;
        if (!valid_native(L, width, height, ok)) return nullptr;
        Ref size = Ref::steal(vx::fast::int_pair_text(width, 'x', height));
        Ref wo = vx::integer(width), ho = vx::integer(height), po = vx::integer(pixels);
        if (!size || !wo || !ho || !po) return nullptr;
        return result_dict(s, wo.get(), ho.get(), size.get(), po.get(), aspect_ratio, resolution.get(),
                           ok ? Py_True : Py_False);
    }
};

// The steps through the number protocol, for everything else.
//
// Every class constant and helper is read through `cls` again at each use,
// exactly where the steps use it: a subclass may serve one through a
// descriptor, and a helper written in Python may change another between two
// uses.  Do not hoist these reads out of the loop or merge repeated ones.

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

// rw, rh from the ratio string: "" and "auto" (any case) mean 1:1.
bool parse_parts(Ctx& c, PyObject* aspect_ratio, Ref& rw, Ref& rh) {
    const State& s = st(c);
    bool square = PyUnicode_GET_LENGTH(aspect_ratio) == 0;
    if (!square) {
        Ref low = vx::call_method(aspect_ratio, s.n(N::lower));
        if (!low) return false;
        square = PyUnicode_CompareWithASCIIString(low.get(), "auto") == 0;
    }
    if (square) {
        rw = vx::integer(1);
        rh = vx::integer(1);
        return rw && rh;
    }
    Ref pieces = Ref::steal(PyUnicode_Split(aspect_ratio, s.colon, -1));
    if (!pieces) return false;
    // int() of each piece as the unpacking into two reaches it: a third
    // piece is converted before the surplus is reported.
    Py_ssize_t n = PyList_GET_SIZE(pieces.get());
    Ref parts[2];
    for (Py_ssize_t i = 0; i < n && i < 3; i++) {
        Ref v = vx::to_pyint(PyList_GET_ITEM(pieces.get(), i));
        if (!v) return false;
        if (i < 2) parts[i] = std::move(v);
    }
    if (n != 2) {
        vx::unpack_count_error(n, 2);
        return false;
    }
    rw = std::move(parts[0]);
    rh = std::move(parts[1]);
    return true;
}

// The ratio, pulled to MAX_RATIO (or its inverse) on the short side's scale
// when the parts lie further apart; strict refuses such a ratio instead.
bool clamp_ratio(Ctx& c, PyObject* cls, PyObject* aspect_ratio, bool strict, Ref& rw, Ref& rh, Ref& ratio) {
    const State& s = st(c);
    ratio = vx::truediv(rw.get(), rh.get());
    if (!ratio) return false;
    Ref long_r = vx::max2(rw.get(), rh.get());
    if (!long_r) return false;
    Ref short_r = vx::min2(rw.get(), rh.get());
    if (!short_r) return false;
    Ref spread = vx::truediv(long_r.get(), short_r.get());
    if (!spread) return false;
    int over = against(c, cls, spread.get(), Py_GT, N::MAX_RATIO);
    if (over <= 0) return over == 0;
    if (strict) {
        Ref error_cls = c.global(N::ServiceError);
        if (!error_cls) return false;
        PyObject* argv[] = {s.ratio_msg, aspect_ratio};
        vx::raise_object(vx::call_kw(error_cls.get(), argv, 1, s.kw_ratio));
        return false;
    }
    int wide = PyObject_RichCompareBool(rw.get(), rh.get(), Py_GE);
    if (wide < 0) return false;
    Ref max_ratio = c.attr(cls, N::MAX_RATIO);
    if (!max_ratio) return false;
    Ref stretched = vx::mul(max_ratio.get(), short_r.get());
    if (!stretched) return false;
    Ref long_side = vx::to_pyint(stretched.get());
    if (!long_side) return false;
    if (wide) {
        rw = std::move(long_side);
        rh = std::move(short_r);
    } else {
        rw = std::move(short_r);
        rh = std::move(long_side);
    }
    ratio = vx::truediv(rw.get(), rh.get());
    return bool(ratio);
}

// The tier's target pixels within MIN_PIXELS..MAX_PIXELS; the "2k" entry is
// looked up first, always.
Ref target_pixels(Ctx& c, PyObject* cls, PyObject* resolution) {
    const State& s = st(c);
    Ref preset = c.attr(cls, N::RESOLUTION_PRESET);
    if (!preset) return Ref();
    Ref getter = vx::getattr(preset.get(), s.n(N::get));
    if (!getter) return Ref();
    Ref preset2 = c.attr(cls, N::RESOLUTION_PRESET);
    if (!preset2) return Ref();
    Ref fallback = Ref::steal(PyObject_GetItem(preset2.get(), s.key_2k));
    if (!fallback) return Ref();
    Ref target = vx::call(getter.get(), resolution, fallback.get());
    if (!target) return Ref();
    Ref min_pixels = c.attr(cls, N::MIN_PIXELS);
    if (!min_pixels) return Ref();
    Ref max_pixels = c.attr(cls, N::MAX_PIXELS);
    if (!max_pixels) return Ref();
    Ref inner = vx::min2(target.get(), max_pixels.get());
    if (!inner) return Ref();
    return vx::max2(min_pixels.get(), inner.get());
}

// Rounds, validates and corrects w and h, at most 20 times.
bool settle(Ctx& c, PyObject* cls, Ref& w, Ref& h) {
    const State& s = st(c);
    // A bound, not a budget: every ratio a:b with a and b up to 64 settles
    // within 6 rounds at every tier; the bound ends the loop for constants
    // (in a subclass) that admit no valid size.
    for (int loop = 0; loop < 20; loop++) {
        Ref w_align = vx::call_method(cls, s.n(N::round_to_multiple), w.get());
        if (!w_align) return false;
        Ref h_align = vx::call_method(cls, s.n(N::round_to_multiple), h.get());
        if (!h_align) return false;
        Ref current = vx::mul(w_align.get(), h_align.get());
        if (!current) return false;

        Ref valid = vx::call_method(cls, s.n(N::is_valid_image_size), w_align.get(), h_align.get());
        if (!valid) return false;
        int ok = PyObject_IsTrue(valid.get());
        if (ok < 0) return false;
        if (ok) {
            w = std::move(w_align);
            h = std::move(h_align);
            return true;
        }

        int over = against(c, cls, current.get(), Py_GT, N::MAX_PIXELS);
        if (over < 0) return false;
        if (over) {
            Ref root = area_scale(c, cls, N::MAX_PIXELS, current.get());
            if (!root) return false;
            // Scaled to exactly MAX_PIXELS, aligning up lands over the limit
            // again; 0.1% less per side brings it under within a few rounds.
            // Undamped, some ratios (8:19 at 4k) still fail after 20.
            Ref scale = vx::mul(root.get(), s.damp);
            if (!scale || !scale_both(w, h, scale.get())) return false;
            continue;
        }
        Ref long_e = vx::max2(w.get(), h.get());
        if (!long_e) return false;
        int too_long = against(c, cls, long_e.get(), Py_GT, N::MAX_EDGE);
        if (too_long < 0) return false;
        if (too_long) {
            Ref max_edge = c.attr(cls, N::MAX_EDGE);
            if (!max_edge) return false;
            Ref scale = vx::truediv(max_edge.get(), long_e.get());
            if (!scale || !scale_both(w, h, scale.get())) return false;
            continue;
        }
        int under = against(c, cls, current.get(), Py_LT, N::MIN_PIXELS);
        if (under < 0) return false;
        if (under) {
            Ref scale = area_scale(c, cls, N::MIN_PIXELS, current.get());
            if (!scale || !scale_both(w, h, scale.get())) return false;
            continue;
        }
        w = vx::call_method(cls, s.n(N::floor_to_multiple), w.get());
        if (!w) return false;
        h = vx::call_method(cls, s.n(N::floor_to_multiple), h.get());
        if (!h) return false;
    }
    return true;
}

constexpr vx::Param calc_params[] = {
    {"cls"}, {"aspect_ratio", "str", "1:1"}, {"resolution", "str", "2k"}, {"strict", "bool", false}};

PyObject* calc_size(Ctx::Args<calc_params> c) {
    const State& s = st(c);
    PyObject* cls = c.arg<"cls">();
    int strict = vx::to_bool(c.arg<"strict">());
    if (strict < 0) return nullptr;
    PyObject* aspect_ratio = c.arg<"aspect_ratio">();
    if (!vx::expect_str(aspect_ratio, "aspect_ratio")) return nullptr;
    if (!vx::expect_str(c.arg<"resolution">(), "resolution")) return nullptr;

    PyObject* out = NativePlan{s}.run(c, cls, aspect_ratio, c.arg<"resolution">(), strict);
    if (out || PyErr_Occurred()) return out;

    Ref resolution = vx::call_method(c.arg<"resolution">(), s.n(N::lower));
    if (!resolution) return nullptr;
    Ref rw, rh, ratio;
    if (!parse_parts(c, aspect_ratio, rw, rh) || !clamp_ratio(c, cls, aspect_ratio, strict, rw, rh, ratio))
        return nullptr;
    Ref target = target_pixels(c, cls, resolution.get());
    if (!target) return nullptr;

    // w * h is the target and w / h the ratio, up to rounding.
    Ref area = vx::mul(target.get(), ratio.get());
    if (!area) return nullptr;
    Ref w = math_fn(c, N::sqrt, area.get());
    if (!w) return nullptr;
    Ref h = vx::truediv(w.get(), ratio.get());
    if (!h || !settle(c, cls, w, h)) return nullptr;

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
    return result_dict(s, width.get(), height.get(), size.get(), pixels.get(), aspect_ratio, resolution.get(),
                       valid.get());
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
    s.math_mod = PyDict_GetItemString(PyModule_GetDict(m), "math");
    if (!s.math_mod) return -1;
    Py_INCREF(s.math_mod);
    for (auto [slot, which] : {std::pair{&s.sqrt, N::sqrt}, {&s.ceil, N::ceil}, {&s.floor, N::floor}})
        if (!(*slot = PyObject_GetAttr(s.math_mod, s.n(which)))) return -1;
    s.key_2k = PyUnicode_InternFromString("2k");
    s.colon = PyUnicode_InternFromString(":");
    s.damp = PyFloat_FromDouble(0.999);
    s.ratio_msg = PyUnicode_FromString("图像宽高比不合法, 相差太大");
    if (!s.key_2k || !s.colon || !s.damp || !s.ratio_msg) return -1;
    s.kw_ratio = PyTuple_Pack(1, s.n(N::aspect_ratio));
    if (!s.kw_ratio) return -1;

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
    if (vx::add_class(m, b, "PixplanSizeCalculator") < 0) return -1;
    Ref cls = vx::getattr(m, "PixplanSizeCalculator");
    if (!cls) return -1;
    Ref ns = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.get())));
    if (!ns) return -1;
    for (auto [slot, which] : {std::pair{&s.round_cm, N::round_to_multiple}, {&s.floor_cm, N::floor_to_multiple},
                               {&s.valid_cm, N::is_valid_image_size}})
        if (PyDict_GetItemRef(ns.get(), s.n(which), slot) <= 0) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "class built without its helpers");
            return -1;
        }
    s.round_fn = PyObject_GetAttrString(s.round_cm, "__func__");
    s.floor_fn = PyObject_GetAttrString(s.floor_cm, "__func__");
    s.valid_fn = PyObject_GetAttrString(s.valid_cm, "__func__");
    return s.round_fn && s.floor_fn && s.valid_fn ? 0 : -1;
}

}  // namespace

VX_MODULE(pixplan, State, exec_module, nullptr)
