// Identity fast paths: when a late-bound name still holds the object the
// module bound at import (the real `math.sqrt`, the class's own constant or
// its own method), a body may do that object's work in machine types instead
// of calling it.  Each test here only reads dictionaries: it runs no Python
// code and sets no error, so a body that finds a test failing can take its
// general path from the start and nothing observable has happened.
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

#include "ref.hpp"

namespace vx::fast {

// Largest magnitude of an int that converts to a double exactly.
inline constexpr int64_t kExactInDouble = int64_t(1) << 53;

inline bool fits(int64_t v) { return v <= kExactInDouble && v >= -kExactInDouble; }

// An exact int of at most 53 bits, as a machine integer.  One-digit ints,
// nearly all of them, are read without a call.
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
// what makes these tests cheap; like lookup_on_type (with.hpp) it is used
// only with the interpreters it has been checked against
// (VX_PRIVATE_TYPE_LOOKUP, ref.hpp).  Elsewhere every test here fails and the
// bodies take their general paths.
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
