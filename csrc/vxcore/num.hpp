// Arithmetic with the interpreter's semantics, as owned references: where a
// result must be what the interpreter gives for the same operands (unbounded
// ints, a subclass's own operators), bodies go through the number protocol.
#pragma once

#include "ref.hpp"

namespace vx {

inline Ref add(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Add(a, b)); }
inline Ref sub(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Subtract(a, b)); }
inline Ref mul(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Multiply(a, b)); }
inline Ref truediv(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_TrueDivide(a, b)); }
inline Ref floordiv(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_FloorDivide(a, b)); }
inline Ref mod(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Remainder(a, b)); }
inline Ref to_pyint(PyObject* a) { return Ref::steal(PyNumber_Long(a)); }
inline Ref absolute(PyObject* a) { return Ref::steal(PyNumber_Absolute(a)); }
inline Ref compare(PyObject* a, PyObject* b, int op) { return Ref::steal(PyObject_RichCompare(a, b, op)); }

// The builtins max(a, b) and min(a, b): the first argument unless the second
// is strictly greater (smaller).  Returns a new reference or NULL.
inline Ref max2(PyObject* a, PyObject* b) {
    int gt = PyObject_RichCompareBool(b, a, Py_GT);
    if (gt < 0) return Ref();
    return Ref::borrow(gt ? b : a);
}
inline Ref min2(PyObject* a, PyObject* b) {
    int lt = PyObject_RichCompareBool(b, a, Py_LT);
    if (lt < 0) return Ref();
    return Ref::borrow(lt ? b : a);
}

// The ValueError of unpacking `got` values into n targets.
inline void unpack_count_error(Py_ssize_t got, Py_ssize_t n) {
    if (got < n)
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
    else
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
}

// Unpacks an iterable into exactly n values, with the messages the package
// has always raised for too few or too many.  An exact tuple of the right
// size is read directly: iterating it could run no code and fail no way.
inline bool unpack(PyObject* iterable, Ref* out, Py_ssize_t n) {
    if (PyTuple_CheckExact(iterable) && PyTuple_GET_SIZE(iterable) == n) {
        for (Py_ssize_t i = 0; i < n; i++) out[i] = Ref::borrow(PyTuple_GET_ITEM(iterable, i));
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    if (!it) return false;
    for (Py_ssize_t i = 0; i < n; i++) {
        out[i] = Ref::steal(PyIter_Next(it.get()));
        if (!out[i]) {
            if (!PyErr_Occurred()) unpack_count_error(i, n);
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        unpack_count_error(n + 1, n);
        return false;
    }
    return !PyErr_Occurred();
}

// `a, b = iterable`.
inline bool unpack(PyObject* iterable, Ref& a, Ref& b) {
    Ref pair[2];
    if (!unpack(iterable, pair, 2)) return false;
    a = std::move(pair[0]);
    b = std::move(pair[1]);
    return true;
}

}  // namespace vx
