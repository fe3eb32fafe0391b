// Identity fast paths: when a late-bound name still holds the object the
// module bound at import (the real `math.sqrt`, the class's own constant or
// its own method), a body may do that object's work in machine types instead
// of calling it.  Each test here only reads dictionaries and fields: it runs
// no Python code and sets no error, so a body that finds a test failing can
// take its general path from the start and nothing observable has happened.
//
// Whether a name is still genuine is asked by one family of tests, and a
// module asks it through them alone:
//   imported      an entry is still the module's own: a module-level name
//                 still holds the module imported then, and the entries of
//                 it that a fast path stands in for still hold their objects
//                 (same_function: a Python function among them still runs
//                 the code, with the defaults, it had then);
//   exactly       an object is of the very type recorded at import;
//   own_helper    a function is still the class's own helper with its own
//                 defaults: `cls.<name>` is the member the class was built
//                 with, and its function binds the defaults it declares;
//   small_int     an exact int of at most 53 bits.
// Only the class tests (class_member, and so class_value and own_helper) and
// plain_instance_attr need the interpreter's private type look-up; without
// it they fail, and the bodies that rely on them take their general paths.
// The other tests use public API and work everywhere.
//
// Machine arithmetic stands in for the interpreter's only where the results
// are the same: ints that fit in 53 bits (so that converting them to a
// double, as int/int and int*float do, is exact) and doubles; anything else
// goes through the number protocol.
#pragma once

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "function.hpp"
#include "ref.hpp"

namespace vx::fast {

// Largest magnitude of an int that converts to a double exactly.
inline constexpr int64_t kExactInDouble = int64_t(1) << 53;

inline bool fits(int64_t v) { return v <= kExactInDouble && v >= -kExactInDouble; }

// An exact int of at most 53 bits, as a machine integer.  One-digit ints,
// nearly all of them, are read without a call.  Public API (the compact
// form's accessors are in its unstable tier).
inline bool small_int(PyObject* o, int64_t& out) {
    if (!PyLong_CheckExact(o)) return false;
    auto* l = reinterpret_cast<PyLongObject*>(o);
    int64_t v;
    if (PyUnstable_Long_IsCompact(l)) {
        v = PyUnstable_Long_CompactValue(l);
    } else {
        int overflow = 0;
        long long wide = PyLong_AsLongLongAndOverflow(o, &overflow);  // cannot fail on an exact int
        if (overflow) return false;
        v = wide;
    }
    if (!fits(v)) return false;
    out = v;
    return true;
}

// An exact float, as a double.
inline bool exact_float(PyObject* o, double& out) {
    if (!PyFloat_CheckExact(o)) return false;
    out = PyFloat_AS_DOUBLE(o);
    return true;
}

// The type attribute cache, through the interpreter's private look-up, is
// what makes the class tests cheap; like lookup_on_type (with.hpp) it is
// used only with the interpreters it has been checked against
// (VX_PRIVATE_TYPE_LOOKUP, ref.hpp).  Elsewhere the class tests fail.
#if VX_PRIVATE_TYPE_LOOKUP
#define VX_FAST_PATHS 1
// `name` along the type's MRO, borrowed (NULL: absent; never an error).
inline PyObject* type_lookup(PyTypeObject* tp, PyObject* name) { return _PyType_Lookup(tp, name); }
#else
#define VX_FAST_PATHS 0
inline PyObject* type_lookup(PyTypeObject*, PyObject*) { return nullptr; }
#endif

// The object that `cls.<name>` starts from, found the way the interpreter
// finds it, when nothing can intervene between the look-up and the value:
// `cls` is a class whose metaclass has the ordinary attribute look-up and no
// attribute of that name.  Borrowed; nullptr when the test fails or nothing
// is found.
inline PyObject* class_member(PyObject* cls, PyObject* name) {
    if (!PyType_Check(cls)) return nullptr;
    PyTypeObject* meta = Py_TYPE(cls);
    if (meta->tp_getattro != PyType_Type.tp_getattro) return nullptr;
    if (!VX_FAST_PATHS || (meta != &PyType_Type && type_lookup(meta, name))) return nullptr;
    return type_lookup(reinterpret_cast<PyTypeObject*>(cls), name);
}

// `cls.<name>` when it is a plain value (no descriptor): the object itself.
inline PyObject* class_value(PyObject* cls, PyObject* name) {
    PyObject* v = class_member(cls, name);
    return v && !Py_TYPE(v)->tp_descr_get ? v : nullptr;
}

// Whether `dict[name]` is exactly `expected` (a failed look-up counts as no).
inline bool entry_is(PyObject* dict, PyObject* name, PyObject* expected) {
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (!v && PyErr_Occurred()) PyErr_Clear();
    return v && v == expected;
}

// `module.<name>` of a plain module object: its dict entry, borrowed (a
// module type's own attributes are no descriptors of such names).  nullptr
// when the object is no plain module or the entry is missing: the caller
// then takes the ordinary look-up, with its errors.
inline PyObject* module_entry(PyObject* module, PyObject* name) {
    if (!PyModule_CheckExact(module)) return nullptr;
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module), name);
    if (!v && PyErr_Occurred()) PyErr_Clear();
    return v;
}

// One entry of an imported module and the object it held at import.
struct Entry {
    PyObject* name;
    PyObject* value;
};

// Whether the global `name` of the module `m` still holds `module`, the
// module it was bound to at import, and each of `entries` of that module
// still holds the object it held then: `math.sqrt` read now is then the
// function recorded.
inline bool imported(PyObject* m, PyObject* name, PyObject* module, std::initializer_list<Entry> entries) {
    if (!entry_is(PyModule_GetDict(m), name, module)) return false;
    PyObject* dict = PyModule_GetDict(module);
    for (const Entry& e : entries)
        if (!entry_is(dict, e.name, e.value)) return false;
    return true;
}

// Whether the Python function `fn` still runs `code` with `defaults`, as
// it did when both were recorded (either may be reassigned on it).
inline bool same_function(PyObject* fn, PyObject* code, PyObject* defaults) {
    return PyFunction_Check(fn) && PyFunction_GET_CODE(fn) == code && PyFunction_GET_DEFAULTS(fn) == defaults;
}

// Whether `o` is of exactly `type`, the type recorded at import (nullptr:
// none was, and nothing is).
inline bool exactly(PyObject* o, PyObject* type) {
    return type && reinterpret_cast<PyObject*>(Py_TYPE(o)) == type;
}

// Whether a function of the core's type still binds the defaults that its
// declaration gives (__defaults__ may be reassigned).  A function with
// keyword-only parameters never does here: no fast path stands in for one.
inline bool declared_defaults(PyObject* fn) {
    const auto* f = reinterpret_cast<const FuncObject*>(fn);
    if (f->def->keyword_only) return false;
    std::span<const Param> params = f->def->body.params;
    std::size_t first = first_default(params);
    if (first == params.size()) return f->defaults == Py_None;
    if (!PyTuple_CheckExact(f->defaults) || PyTuple_GET_SIZE(f->defaults) != Py_ssize_t(params.size() - first))
        return false;
    for (std::size_t k = first; k < params.size(); k++)
        if (!params[k].deflt.made(PyTuple_GET_ITEM(f->defaults, Py_ssize_t(k - first)))) return false;
    return true;
}

// The function a staticmethod or classmethod holds now, borrowed (nullptr:
// none found): its `__func__`, read where the member table its type
// publishes says.  The same object may be given another function by calling
// its __init__ again.
inline PyObject* wrapped_function(PyObject* wrapper) {
    // Compared in line: a call to strcmp costs a fast path more than the
    // rest of this test.
    auto is_func = [](const char* n) {
        constexpr char want[] = "__func__";
        for (std::size_t i = 0; i < sizeof want; i++)
            if (n[i] != want[i]) return false;
        return true;
    };
    for (const PyMemberDef* md = Py_TYPE(wrapper)->tp_members; md && md->name; md++)
        if (is_func(md->name))
            return md->type == _Py_T_OBJECT || md->type == Py_T_OBJECT_EX
                       ? *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(wrapper) + md->offset)
                       : nullptr;
    return nullptr;
}

// Whether `cls.<name>` is still `member`, the class's own helper as the
// class was built with it (the function, or the staticmethod or
// classmethod around it), and `fn`, the core function it wrapped then,
// is still what it wraps and still binds its declared defaults: a call to it
// is then the module's own body with the arguments the caller gives.
inline bool own_helper(PyObject* cls, PyObject* name, PyObject* member, PyObject* fn) {
    return class_member(cls, name) == member && (member == fn || wrapped_function(member) == fn) &&
           declared_defaults(fn);
}

// int(x) of a double, when it fits in 53 bits.
inline bool trunc_int(double x, int64_t& out) {
    if (!(std::fabs(x) <= 9007199254740992.0)) return false;  // NaN fails too
    out = static_cast<int64_t>(x);
    return true;
}

// a * b when both the operands and the product fit in 53 bits.
inline bool mul(int64_t a, int64_t b, int64_t& out) {
    return !__builtin_mul_overflow(a, b, &out) && fits(out);
}

// The concatenation of exact strs, made in one allocation.
inline Ref concat(std::initializer_list<PyObject*> parts) {
    Py_ssize_t length = 0;
    Py_UCS4 maxchar = 127;
    for (PyObject* p : parts) {
        length += PyUnicode_GET_LENGTH(p);
        maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(p));
    }
    Ref out = Ref::steal(PyUnicode_New(length, maxchar));
    if (!out) return out;
    Py_ssize_t at = 0;
    for (PyObject* p : parts) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(p);
        if (PyUnicode_CopyCharacters(out.get(), at, p, 0, n) < 0) return Ref();
        at += n;
    }
    return out;
}

// str(a) + sep + str(b) for machine integers, written straight into an
// ASCII str: the formatted-text routes (PyUnicode_FromFormat, snprintf and a
// UTF-8 decode) cost more than the rest of a ratio or size answer.
inline PyObject* int_pair_text(long long a, char sep, long long b) {
    char text[2 * 21 + 1];
    int n = 0;
    auto put = [&](long long v) {
        // The magnitude as unsigned, so that LLONG_MIN needs no special case.
        unsigned long long m = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        char digits[20];
        int k = 0;
        do digits[k++] = static_cast<char>('0' + m % 10); while (m /= 10);
        if (v < 0) text[n++] = '-';
        while (k) text[n++] = digits[--k];
    };
    put(a);
    text[n++] = sep;
    put(b);
    PyObject* out = PyUnicode_New(n, 127);
    if (out) std::memcpy(PyUnicode_1BYTE_DATA(out), text, static_cast<size_t>(n));
    return out;
}

// Whether `obj.<name>` reads back what `obj.<name> = v` stored: the type's
// ordinary attribute access and no descriptor of that name on the type.
inline bool plain_instance_attr(PyObject* obj, PyObject* name) {
    PyTypeObject* t = Py_TYPE(obj);
    return VX_FAST_PATHS && t->tp_getattro == PyObject_GenericGetAttr && t->tp_setattro == PyObject_GenericSetAttr &&
           !type_lookup(t, name);
}

}  // namespace vx::fast
