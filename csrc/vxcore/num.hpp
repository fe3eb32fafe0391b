// Arithmetic with the interpreter's semantics, as owned references, for
// bodies that must behave exactly like the Python expressions they mirror.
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

// Unpacks an iterable into exactly n values, with the messages the package
// has always raised for too few or too many.
inline bool unpack(PyObject* iterable, Ref* out, Py_ssize_t n) {
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    if (!it) return false;
    for (Py_ssize_t i = 0; i < n; i++) {
        out[i] = Ref::steal(PyIter_Next(it.get()));
        if (!out[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", i, i == 1 ? "" : "s");
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        return false;
    }
    return !PyErr_Occurred();
}

}  // namespace vx
