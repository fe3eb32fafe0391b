// Argument conversion on entry, by the annotation a parameter carries:
//   str / bytes / list   exactly that built-in type (a subclass is refused)
//   Optional[...]        the same, or None
//   int                  an exact int is kept, any other number goes through int()
//   float                converted to a double
//   bool                 reduced to its truth value
// A refused str, bytes, list or int argument raises the one TypeError all
// modules share ("Argument '...' has incorrect type (...)"); a refused float
// raises the interpreter's own TypeError from its float conversion ("must be
// real number, not ..."), and a truth test's error passes through.
// Each body converts its arguments in the order its documentation gives,
// before any work: which error a call with several bad arguments raises
// depends on that order, and the hostile-input tests pin it.
#pragma once

#include "ref.hpp"

namespace vx {

inline const char* type_name_utf8(PyObject* o, Ref& keep) {
    keep = Ref::steal(PyType_GetName(Py_TYPE(o)));
    if (!keep) return nullptr;
    return PyUnicode_AsUTF8(keep.get());
}

// Sets the argument TypeError and returns false, for `return` chaining.
inline bool arg_type_error(const char* param, const char* expected, PyObject* got) {
    Ref keep;
    const char* got_name = type_name_utf8(got, keep);
    if (!got_name) return false;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 param, expected, got_name);
    return false;
}

inline bool expect_exact(PyObject* o, PyTypeObject* type, const char* param) {
    if (Py_IS_TYPE(o, type)) return true;
    return arg_type_error(param, type->tp_name, o);
}

inline bool expect_exact_or_none(PyObject* o, PyTypeObject* type, const char* param) {
    if (o == Py_None || Py_IS_TYPE(o, type)) return true;
    return arg_type_error(param, type->tp_name, o);
}

inline bool expect_str(PyObject* o, const char* param) { return expect_exact(o, &PyUnicode_Type, param); }
inline bool expect_bytes(PyObject* o, const char* param) { return expect_exact(o, &PyBytes_Type, param); }
inline bool expect_list(PyObject* o, const char* param) { return expect_exact(o, &PyList_Type, param); }

// Whether int() has a direct numeric conversion for the object: the
// interpreter's own test for "is a number" in this sense.
inline bool has_int_conversion(PyObject* o) {
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    return PyLong_Check(o) || PyFloat_Check(o) || (nb && (nb->nb_int || nb->nb_index || nb->nb_float));
}

// `int` parameter: returns a new reference to an exact int, or NULL with the
// argument TypeError (non-number) or int()'s own error (NaN, infinity).
inline Ref to_int(PyObject* o, const char* param) {
    if (PyLong_CheckExact(o)) return Ref::borrow(o);
    if (!has_int_conversion(o)) {
        arg_type_error(param, "int", o);
        return Ref();
    }
    return Ref::steal(PyNumber_Long(o));
}

// `float` parameter: the interpreter's own float conversion and its TypeError.
inline bool to_double(PyObject* o, double* out) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

// `bool` parameter: -1 on error, as PyObject_IsTrue.
inline int to_bool(PyObject* o) { return PyObject_IsTrue(o); }

}  // namespace vx
