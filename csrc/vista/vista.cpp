// vorpix.vista: scales an image to the nearest preferred resolution of the
// image-editing model.
//
// The choice is min() over (difference, width, height) triples.  For the
// usual case (a float ratio and int entries that are exact doubles) the
// triples are compared as machine values, which orders them exactly as tuple
// comparison does; any other entry is compared as a real tuple, so whatever
// an instance or subclass puts in the list is ordered by its own comparisons.
#include <cmath>

#include "vx.hpp"

namespace {

#define VISTA_NAMES(X) X(image) X(width) X(height) X(resize) X(Resampling) X(LANCZOS) X(PREFERED_KONTEXT_RESOLUTIONS)
VX_NAMES(Names, VISTA_NAMES)

struct State : vx::StateBase<Names> {};

using vx::Ref;
using N = Names;
using Ctx = vx::Ctx<State>;

// -- __init__ ----------------------------------------------------------------

constexpr vx::Param init_params[] = {{"self"}, {"image", "Image"}};

PyObject* init(Ctx::Args<init_params> c) {
    if (!c.set_attr(c.arg<"self">(), N::image, c.arg<"image">())) return nullptr;
    Py_RETURN_NONE;
}

// -- start -------------------------------------------------------------------

// An int that converts to a double without rounding.
bool exact_small_int(PyObject* o, double& out) {
    int64_t v;
    if (!vx::fast::small_int(o, v)) return false;
    out = static_cast<double>(v);
    return true;
}

// One candidate (difference, width, height).  `fast` holds the difference
// and the sizes as doubles as well; `diff` is the float object otherwise,
// made on demand when a fast candidate meets a general one.
struct Candidate {
    bool fast = false;
    double d = 0, w = 0, h = 0;
    Ref diff, width, height;

    Ref as_tuple() {
        if (!diff) diff = vx::real(d);
        if (!diff) return Ref();
        return Ref::steal(PyTuple_Pack(3, diff.get(), width.get(), height.get()));
    }
};

// candidate < best, as tuples compare.
int less_than(Candidate& cand, Candidate& best) {
    if (cand.fast && best.fast) {
        // Tuple order: the first unequal position decides.  NaN differences
        // are unequal and not less, as for two distinct float objects.
        if (cand.d != best.d) return cand.d < best.d;
        if (cand.w != best.w) return cand.w < best.w;
        return cand.h < best.h;
    }
    Ref a = cand.as_tuple();
    if (!a) return -1;
    Ref b = best.as_tuple();
    if (!b) return -1;
    return PyObject_RichCompareBool(a.get(), b.get(), Py_LT);
}

constexpr vx::Param start_params[] = {{"self"}};

PyObject* start(Ctx::Args<start_params> c) {
    State& s = st(c);
    PyObject* self = c.arg<"self">();

    // aspect_ratio = self.image.width / self.image.height
    Ref aspect;
    {
        Ref img = vx::getattr(self, s.n(N::image));
        if (!img) return nullptr;
        Ref width = vx::getattr(img.get(), s.n(N::width));
        if (!width) return nullptr;
        img = vx::getattr(self, s.n(N::image));
        if (!img) return nullptr;
        Ref height = vx::getattr(img.get(), s.n(N::height));
        if (!height) return nullptr;
        aspect = vx::truediv(width.get(), height.get());
        if (!aspect) return nullptr;
    }
    const bool float_aspect = PyFloat_CheckExact(aspect.get());
    const double a = float_aspect ? PyFloat_AS_DOUBLE(aspect.get()) : 0.0;

    Ref table = vx::getattr(self, s.n(N::PREFERED_KONTEXT_RESOLUTIONS));
    if (!table) return nullptr;
    Ref it = Ref::steal(PyObject_GetIter(table.get()));
    if (!it) return nullptr;

    Candidate best;
    bool have = false;
    while (Ref entry = Ref::steal(PyIter_Next(it.get()))) {
        Candidate cand;
        if (!vx::unpack(entry.get(), cand.width, cand.height)) return nullptr;
        if (float_aspect && exact_small_int(cand.width.get(), cand.w) &&
            exact_small_int(cand.height.get(), cand.h) && cand.h != 0) {
            // Both terms are exact doubles, so w / h is the correctly
            // rounded quotient int / int gives.
            cand.fast = true;
            cand.d = std::fabs(a - cand.w / cand.h);
        } else {
            Ref q = vx::truediv(cand.width.get(), cand.height.get());
            if (!q) return nullptr;
            Ref diff = vx::sub(aspect.get(), q.get());
            if (!diff) return nullptr;
            cand.diff = vx::absolute(diff.get());
            if (!cand.diff) return nullptr;
        }
        if (!have) {
            best = std::move(cand);
            have = true;
            continue;
        }
        int lt = less_than(cand, best);
        if (lt < 0) return nullptr;
        if (lt) best = std::move(cand);
    }
    if (PyErr_Occurred()) return nullptr;
    if (!have) {
        PyErr_SetString(PyExc_ValueError, "min() iterable argument is empty");
        return nullptr;
    }

    // return self.image.resize((output_width, output_height), Resampling.LANCZOS)
    Ref img = vx::getattr(self, s.n(N::image));
    if (!img) return nullptr;
    Ref resize = vx::getattr(img.get(), s.n(N::resize));
    if (!resize) return nullptr;
    Ref size = Ref::steal(PyTuple_Pack(2, best.width.get(), best.height.get()));
    if (!size) return nullptr;
    Ref lanczos = c.global_attr(N::Resampling, N::LANCZOS);
    if (!lanczos) return nullptr;
    return vx::call(resize.get(), size.get(), lanczos.get()).release();
}

// -- declarations ------------------------------------------------------------

const vx::FuncDef init_def{
    .name = "__init__", .body = vx::body<init>,
    .doc = "\n        Args:\n"
           "            image: PIL Image 对象\n"
           "        "};
const vx::FuncDef start_def{
    .name = "start", .body = vx::body<start>,
    .doc = "\n        根据原图宽高比匹配最优分辨率并缩放。\n"
           "\n"
           "        Returns:\n"
           "            缩放后的 PIL Image 对象\n"
           "        ",
    .returns = "Image"};

constexpr const char* class_doc =
    "\n    将图片缩放到最接近 EditModel 优选分辨率的尺寸。\n"
    "\n"
    "    根据原图宽高比，从预定义的分辨率列表中选取最匹配的分辨率，\n"
    "    使用 LANCZOS 算法进行高质量缩放。\n"
    "    ";

// Tallest to widest; entry 16 - i is entry i turned on its side.
constexpr int kResolutions[17][2] = {
    {672, 1568}, {688, 1504}, {720, 1456}, {752, 1392}, {800, 1328}, {832, 1248},
    {880, 1184}, {944, 1104}, {1024, 1024}, {1104, 944}, {1184, 880}, {1248, 832},
    {1328, 800}, {1392, 752}, {1456, 720}, {1504, 688}, {1568, 672},
};

PyObject* resolution_list() {
    Ref list = Ref::steal(PyList_New(17));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < 17; i++) {
        PyObject* pair = Py_BuildValue("(ii)", kResolutions[i][0], kResolutions[i][1]);
        if (!pair) return nullptr;
        PyList_SET_ITEM(list.get(), i, pair);
    }
    return list.release();
}

int exec_module(PyObject* m, State& s) {
    if (vx::bind_from(m, "PIL", {"Image"}) < 0) return -1;
    if (vx::bind_from(m, "PIL.Image", {"Resampling"}) < 0) return -1;
    vx::ClassBuilder b(s, "VistaImageScale", class_doc);
    b.attr("PREFERED_KONTEXT_RESOLUTIONS", resolution_list()).method(init_def).method(start_def);
    return vx::add_class(m, b, "VistaImageScale");
}

}  // namespace

VX_MODULE(vista, State, exec_module, nullptr)
