// vorpix.aspector: an encoded image's aspect ratio, exact and approximate.
//
// Sizes are the interpreter's ints, so every step that could meet a large or
// unusual value goes through the number protocol.  The one hot loop, the
// approximate search, runs on machine doubles only when that is provably the
// same computation: an exact int limit small enough that every i and j is an
// exact double (so i / j is the correctly rounded quotient the interpreter
// gives) and a target that is already a float.  It finds the same fraction
// without trying all limit * limit of them (see search_machine).
#include <cmath>
#include <limits>

#include "vx.hpp"

namespace {

#define ASPECTOR_NAMES(X)                                                                   \
    X(BytesIO) X(Image) X(open) X(size) X(_gcd) X(approx_search_range) X(__enter__) X(__exit__)
VX_NAMES(Names, ASPECTOR_NAMES)

struct State : vx::StateBase<Names> {};

using vx::Ref;
using N = Names;
using Ctx = vx::Ctx<State>;

// with BytesIO(image_bytes) as buf:
//     with Image.open(buf) as img:
//         width, height = img.size
// Both blocks are closed when this returns.
bool read_size(Ctx& c, PyObject* image_bytes, Ref& width, Ref& height) {
    State& s = st(c);
    Ref buffer = vx::call(c.global(N::BytesIO), image_bytes);
    if (!buffer) return false;

    vx::Exit outer = vx::with_block(s.n(N::__enter__), s.n(N::__exit__), buffer.get(), [&](PyObject* buf) {
        Ref image_mod = c.global(N::Image);
        if (!image_mod) return false;
        Ref opened = vx::call_method(image_mod.get(), s.n(N::open), buf);
        if (!opened) return false;
        vx::Exit inner = vx::with_block(s.n(N::__enter__), s.n(N::__exit__), opened.get(), [&](PyObject* img) {
            Ref size = c.attr(img, N::size);
            return size && vx::unpack(size.get(), width, height);
        });
        return inner != vx::Exit::Error;
    });
    if (outer == vx::Exit::Error) return false;
    if (!width) {
        // A context manager swallowed the error before the size was read.
        PyErr_SetString(PyExc_UnboundLocalError,
                        "cannot access local variable 'width' where it is not associated with a value");
        return false;
    }
    return true;
}

// "w:h", each term as str() gives it; exact ints in machine range are
// written here, anything else through str().
PyObject* ratio_text(PyObject* w, PyObject* h) {
    int64_t wi, hi;
    if (vx::fast::small_int(w, wi) && vx::fast::small_int(h, hi)) {
        return vx::fast::int_pair_text(wi, ':', hi);
    }
    return PyUnicode_FromFormat("%S:%S", w, h);
}

// -- __init__ ----------------------------------------------------------------

constexpr vx::Param init_params[] = {{"self"}, {"approx_search_range", "int", 10}};

PyObject* init(Ctx::Args<init_params> c) {
    Ref range = vx::to_int(c.arg<"approx_search_range">(), "approx_search_range");
    if (!range) return nullptr;
    if (!c.set_attr(c.arg<"self">(), N::approx_search_range, range.get())) return nullptr;
    Py_RETURN_NONE;
}

// -- _gcd --------------------------------------------------------------------

// Euclid with the floor remainder, whose sign follows the divisor.
long long floor_rem(long long a, long long b) {
    long long r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

constexpr vx::Param gcd_params[] = {{"a", "int"}, {"b", "int"}};

PyObject* gcd(Ctx::Args<gcd_params> c) {
    Ref a = vx::to_int(c.arg<"a">(), "a");
    if (!a) return nullptr;
    Ref b = vx::to_int(c.arg<"b">(), "b");
    if (!b) return nullptr;

    // Machine words are exact here: no remainder is larger in magnitude than
    // the divisor.
    int64_t x, y;
    if (vx::fast::small_int(a.get(), x) && vx::fast::small_int(b.get(), y)) {
        while (y) {
            long long r = floor_rem(x, y);
            x = y;
            y = r;
        }
        return PyLong_FromLongLong(x);
    }

    for (;;) {
        int nonzero = PyObject_IsTrue(b.get());
        if (nonzero < 0) return nullptr;
        if (!nonzero) break;
        Ref r = vx::mod(a.get(), b.get());
        if (!r) return nullptr;
        a = std::move(b);
        b = std::move(r);
    }
    return a.release();
}

// -- get_raw_simple_ratio ----------------------------------------------------

// Floor division of machine integers; the caller keeps to ints of 53 bits
// and a divisor other than zero, so that nothing overflows.
long long floor_div(long long a, long long b) {
    long long q = a / b;
    if (a % b != 0 && ((a < 0) != (b < 0))) q--;
    return q;
}

constexpr vx::Param image_params[] = {{"self"}, {"image_bytes", "bytes"}};

PyObject* get_raw_simple_ratio(Ctx::Args<image_params> c) {
    PyObject* self = c.arg<"self">();
    PyObject* image_bytes = c.arg<"image_bytes">();
    if (!vx::expect_bytes(image_bytes, "image_bytes")) return nullptr;
    Ref width, height;
    if (!read_size(c, image_bytes, width, height)) return nullptr;

    Ref div = vx::call(c.attr(self, N::_gcd), width.get(), height.get());
    if (!div) return nullptr;

    int64_t wv, hv, dv;
    if (vx::fast::small_int(width.get(), wv) && vx::fast::small_int(height.get(), hv) &&
        vx::fast::small_int(div.get(), dv) && dv != 0)
        return vx::fast::int_pair_text(floor_div(wv, dv), ':', floor_div(hv, dv));
    Ref w = vx::floordiv(width.get(), div.get());
    if (!w) return nullptr;
    Ref h = vx::floordiv(height.get(), div.get());
    if (!h) return nullptr;
    return ratio_text(w.get(), h.get());
}

// -- get_approx_simple_ratio -------------------------------------------------

// The search on doubles, giving the fraction the interpreter's loop keeps:
// the first (i, j) in loop order whose error is the smallest of all, since
// an equal error never replaces an earlier one.
//
// Each row needs only a few divisions.  For a fixed i the computed quotient
// fl(i / j) never rises as j grows (correct rounding is monotonic), and so
// neither does fl(fl(i / j) - t); its absolute value therefore falls (or
// stays) while the quotient is at least t and rises (or stays) after.  The
// row's smallest error sits at the last j whose quotient is at least t or at
// the next one, and its first occurrence is found by walking left over equal
// errors.  Every error compared is computed by the same operations as in the
// plain loop, so the outcome is identical.
inline double row_error(double num, long long j, double t) { return std::fabs(num / static_cast<double>(j) - t); }

bool search_machine(long long limit, double t, long long& best_w, long long& best_h) {
    double min_error = std::numeric_limits<double>::infinity();
    best_w = best_h = 0;
    for (long long i = 1; i <= limit; i++) {
        const double num = static_cast<double>(i);
        // last: the last j in [1, limit] with num / j >= t (0 for none),
        // guessed from num / t and then settled on the real quotients.
        long long last = limit;
        if (t > 0) {
            const double guess = num / t;
            last = guess >= static_cast<double>(limit) ? limit : guess < 1 ? 0 : static_cast<long long>(guess);
        }
        while (last < limit && num / static_cast<double>(last + 1) >= t) last++;
        while (last > 0 && !(num / static_cast<double>(last) >= t)) last--;

        long long j;
        double error;
        bool falling_side;
        if (last == 0) {
            j = 1, error = row_error(num, 1, t), falling_side = false;
        } else {
            j = last, error = row_error(num, last, t), falling_side = true;
            if (last < limit) {
                const double next = row_error(num, last + 1, t);
                if (next < error) j = last + 1, error = next, falling_side = false;
            }
        }
        if (error < min_error) {
            if (falling_side)
                while (j > 1 && row_error(num, j - 1, t) == error) j--;
            min_error = error;
            best_w = i;
            best_h = j;
        }
        // The interpreter's loop would answer Ctrl-C; so does this one.
        if ((i & 63) == 0 && PyErr_CheckSignals() < 0) return false;
    }
    return true;
}

// range(1, limit + 1), built as the interpreter would, with its errors.
Ref build_range(PyObject* limit) {
    Ref one = vx::integer(1);
    if (!one) return Ref();
    Ref stop = vx::add(limit, one.get());
    if (!stop) return Ref();
    return vx::call(reinterpret_cast<PyObject*>(&PyRange_Type), one.get(), stop.get());
}

// The search on objects, for a limit or a target of any other kind.
bool search_objects(PyObject* limit, PyObject* target, Ref& best_w, Ref& best_h) {
    Ref min_error = vx::real(std::numeric_limits<double>::infinity());
    if (!min_error) return false;
    Ref outer = build_range(limit);
    if (!outer) return false;
    Ref outer_it = Ref::steal(PyObject_GetIter(outer.get()));
    if (!outer_it) return false;
    while (Ref i = Ref::steal(PyIter_Next(outer_it.get()))) {
        Ref inner = build_range(limit);
        if (!inner) return false;
        Ref inner_it = Ref::steal(PyObject_GetIter(inner.get()));
        if (!inner_it) return false;
        while (Ref j = Ref::steal(PyIter_Next(inner_it.get()))) {
            Ref current = vx::truediv(i.get(), j.get());
            if (!current) return false;
            Ref diff = vx::sub(current.get(), target);
            if (!diff) return false;
            Ref error = vx::absolute(diff.get());
            if (!error) return false;
            int less = PyObject_RichCompareBool(error.get(), min_error.get(), Py_LT);
            if (less < 0) return false;
            if (less) {
                min_error = std::move(error);
                best_w = Ref::borrow(i.get());
                best_h = std::move(j);
            }
        }
        if (PyErr_Occurred()) return false;
        if (PyErr_CheckSignals() < 0) return false;
    }
    return !PyErr_Occurred();
}

PyObject* get_approx_simple_ratio(Ctx::Args<image_params> c) {
    PyObject* self = c.arg<"self">();
    PyObject* image_bytes = c.arg<"image_bytes">();
    if (!vx::expect_bytes(image_bytes, "image_bytes")) return nullptr;
    Ref width, height;
    if (!read_size(c, image_bytes, width, height)) return nullptr;

    Ref target = vx::truediv(width.get(), height.get());
    if (!target) return nullptr;
    Ref limit = c.attr(self, N::approx_search_range);
    if (!limit) return nullptr;

    // Every term up to a limit of 53 bits is an exact double.
    int64_t n;
    if (PyFloat_CheckExact(target.get()) && vx::fast::small_int(limit.get(), n)) {
        long long bw = 0, bh = 0;
        if (n >= 1 && !search_machine(n, PyFloat_AS_DOUBLE(target.get()), bw, bh)) return nullptr;
        if (bw) return vx::fast::int_pair_text(bw, ':', bh);
        return ratio_text(width.get(), height.get());
    }

    Ref best_w = Ref::borrow(width.get());
    Ref best_h = Ref::borrow(height.get());
    if (!search_objects(limit.get(), target.get(), best_w, best_h)) return nullptr;
    return ratio_text(best_w.get(), best_h.get());
}

// -- declarations ------------------------------------------------------------

const vx::FuncDef init_def{
    .name = "__init__", .body = vx::body<init>,
    .doc = "\n        图片比例分析类\n"
           "        :param approx_search_range: 近似比例搜索整数范围，默认1~10\n"
           "        "};
const vx::FuncDef gcd_def{
    .name = "_gcd", .body = vx::body<gcd>, .doc = "计算最大公约数", .returns = "int",
    .kind = vx::Kind::Static};
const vx::FuncDef raw_def{
    .name = "get_raw_simple_ratio", .body = vx::body<get_raw_simple_ratio>,
    .doc = "\n        获取图片真实最简宽高比，不做近似。\n"
           "\n"
           "        Args:\n"
           "            image_bytes: 图片二进制数据\n"
           "\n"
           "        Returns:\n"
           "            最简比例字符串，如 \"16:9\"\n"
           "        ",
    .returns = "str"};
const vx::FuncDef approx_def{
    .name = "get_approx_simple_ratio", .body = vx::body<get_approx_simple_ratio>,
    .doc = "\n        自动拟合近似简单整数比例，无预设标准比例池。\n"
           "\n"
           "        遍历 1~approx_search_range 范围内的整数组合，\n"
           "        找到与图片实际比例最接近的简单整数比。\n"
           "\n"
           "        Args:\n"
           "            image_bytes: 图片二进制数据\n"
           "\n"
           "        Returns:\n"
           "            近似比例字符串，如 \"2:3\"、\"16:9\"\n"
           "        ",
    .returns = "str"};

constexpr const char* class_doc =
    "\n    图片比例分析工具。\n"
    "\n"
    "    提供两种比例获取方式：\n"
    "    - get_raw_simple_ratio: 获取图片真实最简宽高比（精确值）\n"
    "    - get_approx_simple_ratio: 自动拟合近似简单整数比例（如 2:3、16:9）\n"
    "    ";

int exec_module(PyObject* m, State& s) {
    if (vx::bind_from(m, "io", {"BytesIO"}) < 0) return -1;
    if (vx::bind_from(m, "PIL", {"Image"}) < 0) return -1;
    vx::ClassBuilder b(s, "ImageAspector", class_doc);
    b.method(init_def).method(gcd_def).method(raw_def).method(approx_def);
    return vx::add_class(m, b, "ImageAspector");
}

}  // namespace

VX_MODULE(aspector, State, exec_module, nullptr)
