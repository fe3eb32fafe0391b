// Declarations: a function's parameters with their annotations and defaults,
// written once, and the arguments its body reaches by name.
//
//   constexpr vx::Param align_params[] = {{"cls"}, {"value"}, {"multiple", nullptr, vx::None}};
//   PyObject* round_to_multiple(Ctx::Args<align_params> c) { ... c.arg<"multiple">() ... }
//   const vx::FuncDef round_def{.name = "round_to_multiple", .body = vx::body<round_to_multiple>, ...};
//
// The parameter list is part of the body's type, so the table the function
// binds by and the names the body reads cannot drift apart: a misspelt name
// does not compile, and arg<"..."> is a constant index into the bound slots.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>

#include "ref.hpp"

namespace vx {

// A new tuple of n items, item(k) giving each as a Ref (empty: error).
template <class F>
Ref build_tuple(std::size_t n, F&& item) {
    Ref t = Ref::steal(PyTuple_New((Py_ssize_t)n));
    if (!t) return t;
    for (std::size_t k = 0; k < n; k++) {
        Ref v = item(k);
        if (!v) return Ref();
        PyTuple_SET_ITEM(t.get(), (Py_ssize_t)k, v.release());
    }
    return t;
}

// A default value as a constant: None, True/False, an int, a float, a str,
// or a tuple of these (vx::tuple over a constexpr array of Values).
struct Value {
    enum class Type : unsigned char { Absent, None, Bool, Int, Float, Str, Tuple };
    Type type = Type::Absent;
    long long i = 0;              // Bool, Int
    double f = 0;                 // Float
    const char* s = nullptr;      // Str (UTF-8)
    const Value* items = nullptr; // Tuple
    std::size_t count = 0;        // Tuple

    constexpr Value() = default;
    constexpr Value(bool b) : type(Type::Bool), i(b) {}
    constexpr Value(int v) : type(Type::Int), i(v) {}
    constexpr Value(long long v) : type(Type::Int), i(v) {}
    constexpr Value(double v) : type(Type::Float), f(v) {}
    constexpr Value(const char* v) : type(Type::Str), s(v) {}

    constexpr bool given() const { return type != Type::Absent; }

    // A new reference to the object this stands for, or NULL with an error.
    Ref make() const {
        switch (type) {
        case Type::None: return Ref::borrow(Py_None);
        case Type::Bool: return Ref::borrow(i ? Py_True : Py_False);
        case Type::Int: return integer(i);
        case Type::Float: return real(f);
        case Type::Str: return str(s);
        case Type::Tuple: return build_tuple(count, [&](std::size_t k) { return items[k].make(); });
        case Type::Absent: break;
        }
        PyErr_SetString(PyExc_SystemError, "no default value");
        return Ref();
    }

    // Whether `o` is an object make() could have given: None or the bool
    // itself, an exact int, float or str of this value, an exact tuple of
    // such items.  Reads only; no error is set.
    bool made(PyObject* o) const {
        switch (type) {
        case Type::None: return o == Py_None;
        case Type::Bool: return o == (i ? Py_True : Py_False);
        case Type::Int: {
            if (!PyLong_CheckExact(o)) return false;
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(o, &overflow);  // cannot fail on an exact int
            return !overflow && v == i;
        }
        case Type::Float:
            return PyFloat_CheckExact(o) && std::bit_cast<uint64_t>(PyFloat_AS_DOUBLE(o)) == std::bit_cast<uint64_t>(f);
        case Type::Str: return PyUnicode_CheckExact(o) && PyUnicode_EqualToUTF8(o, s);
        case Type::Tuple:
            if (!PyTuple_CheckExact(o) || PyTuple_GET_SIZE(o) != Py_ssize_t(count)) return false;
            for (std::size_t k = 0; k < count; k++)
                if (!items[k].made(PyTuple_GET_ITEM(o, Py_ssize_t(k)))) return false;
            return true;
        case Type::Absent: break;
        }
        return false;
    }
};

inline constexpr Value None = [] {
    Value v;
    v.type = Value::Type::None;
    return v;
}();

template <std::size_t N>
constexpr Value tuple(const Value (&items)[N]) {
    Value v;
    v.type = Value::Type::Tuple;
    v.items = items;
    v.count = N;
    return v;
}

// One parameter: its name, its annotation as the string callers read back
// from __annotations__ (nullptr: not annotated), and its default (none
// given: required).  Parameters with defaults come last, as in a def.
struct Param {
    const char* name;
    const char* annotation = nullptr;
    Value deflt = {};
};

inline constexpr std::array<Param, 0> no_params{};

// __kwdefaults__ as a function is created: the defaults of the keyword-only
// parameters `params` as a new dict, or None when none has one.
inline Ref make_kwdefaults(std::span<const Param> params) {
    Ref d;
    for (const Param& p : params) {
        if (!p.deflt.given()) continue;
        if (!d && !(d = Ref::steal(PyDict_New()))) return Ref();
        Ref v = p.deflt.make();
        if (!v || PyDict_SetItemString(d.get(), p.name, v.get()) < 0) return Ref();
    }
    return d ? std::move(d) : Ref::borrow(Py_None);
}

// Where the trailing run of parameters with defaults starts.
constexpr std::size_t first_default(std::span<const Param> params) {
    std::size_t first = params.size();
    while (first > 0 && params[first - 1].deflt.given()) first--;
    return first;
}

// Whether only the trailing parameters have defaults, as in a def.
constexpr bool defaults_trail(std::span<const Param> params) {
    for (std::size_t k = 0; k < first_default(params); k++)
        if (params[k].deflt.given()) return false;
    return true;
}

// __defaults__ as a function is created: the defaults of the trailing
// parameters as a new tuple, or None when no parameter has one.
inline Ref make_defaults(std::span<const Param> params) {
    std::size_t first = first_default(params);
    if (first == params.size()) return Ref::borrow(Py_None);
    return build_tuple(params.size() - first, [&](std::size_t k) { return params[first + k].deflt.make(); });
}

enum class Kind { Function, Method, Static, Class };

struct FuncObject;
struct Call;
using Impl = PyObject* (*)(Call&);

// What a body gets: the bound arguments and the function object, through
// which it reaches its module.
struct Call {
    FuncObject* fn;
    PyObject* const* slots;  // one per parameter, all set (borrowed)
    PyObject* kwargs;        // the **kwargs dict (owned by the caller of the body) or nullptr
    PyObject* module() const { return PyType_GetModule(Py_TYPE(reinterpret_cast<PyObject*>(fn))); }
};

// A parameter name as a template argument.
template <std::size_t N>
struct Name {
    char text[N];
    consteval Name(const char (&s)[N]) {
        for (std::size_t k = 0; k < N; k++) text[k] = s[k];
    }
};

// The arguments of a body declared with the parameter table P, on top of
// whatever Base offers (the module's Ctx, for its state and names).
template <const auto& P, class Base = Call>
struct Args : Base {
    static constexpr std::span<const Param> params{P};
    static_assert(defaults_trail(params), "a parameter without a default follows one with a default");

    explicit Args(const Call& c) : Base(c) {}

    template <Name N>
    PyObject* arg() const {
        constexpr std::size_t at = index_of(N.text);
        static_assert(at < std::size(P), "no parameter of that name");
        return this->slots[at];
    }

private:
    static constexpr std::size_t index_of(std::string_view name) {
        for (std::size_t k = 0; k < std::size(P); k++)
            if (name == P[k].name) return k;
        return std::size(P);
    }
};

// The parameters and the entry point of a body, taken from its type.
struct Body {
    std::span<const Param> params;
    Impl impl;
};

namespace detail {
template <auto F>
struct BodyOf;
template <class A, PyObject* (*F)(A)>
struct BodyOf<F> {
    using Arguments = std::remove_cvref_t<A>;
    static PyObject* impl(Call& c) {
        Arguments a(c);
        return F(a);
    }
};
}  // namespace detail

template <auto F>
inline constexpr Body body{detail::BodyOf<F>::Arguments::params, &detail::BodyOf<F>::impl};

struct FuncDef {
    const char* name;                 // __name__
    Body body;                        // parameters (self/cls included for methods) and body
    const char* doc = nullptr;        // __doc__ (nullptr: None)
    const char* returns = nullptr;    // return annotation (nullptr: none)
    Kind kind = Kind::Method;         // how the class stores it
    const char* var_kwargs = nullptr; // name of a **kwargs parameter, if any
    std::size_t keyword_only = 0;     // how many of the last parameters are keyword-only
};

}  // namespace vx
