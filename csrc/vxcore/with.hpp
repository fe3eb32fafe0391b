// The `with` statement: __enter__/__exit__ looked up on the type as the
// interpreter does, __exit__ run on success and on error, an error raised by
// __exit__ chained onto the body's, and a swallowed error reported as such.
#pragma once

#include "ref.hpp"

namespace vx {

// A special method looked up on the type, as the interpreter does for
// __enter__/__exit__.  Like the interpreter, a method descriptor is kept
// unbound and called with the object in front, sparing a bound method per
// call; any other descriptor is bound.  `fn` is empty with no error set when
// the type has no such attribute.
struct Special {
    Ref fn;
    PyObject* self = nullptr;  // borrowed; set when fn is unbound

    template <class... A>
    Ref operator()(A... args) const {
        PyObject* argv[] = {nullptr, self, static_cast<PyObject*>(args)...};
        if (self)
            return Ref::steal(PyObject_Vectorcall(fn.get(), argv + 1, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        return Ref::steal(PyObject_Vectorcall(fn.get(), argv + 2, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
};

// `name` along the type's MRO, skipping the instance, as the interpreter
// finds special methods: a new reference, or NULL (with an error set only
// when the lookup itself failed).
//
// One of the two uses of the interpreter's private API in the package (the
// other is fast.hpp's, under the same guard): its
// _PyType_LookupRef goes through the type attribute cache, and a lookup per
// `with` is on the hot path of the image modules.  It is used only for the
// interpreters it has been checked against (VX_PRIVATE_TYPE_LOOKUP, ref.hpp:
// 3.14 and 3.15, which declare it alike); elsewhere the MRO is walked through
// public calls, which finds the same attribute, uncached.
inline PyObject* lookup_on_type(PyTypeObject* tp, PyObject* name) {
#if VX_PRIVATE_TYPE_LOOKUP
    return _PyType_LookupRef(tp, name);
#else
    // Held: comparing with a key of a str subclass can run code that
    // replaces the MRO.
    Ref mro = Ref::borrow(tp->tp_mro);
    if (!mro || !PyTuple_Check(mro.get())) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); i++) {
        PyObject* base = PyTuple_GET_ITEM(mro.get(), i);
        if (!PyType_Check(base)) continue;
        Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
        if (!dict) continue;
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(dict.get(), name, &found) != 0) return found;
    }
    return nullptr;
#endif
}

inline bool lookup_special(PyObject* obj, PyObject* name, Special& out) {
    PyTypeObject* tp = Py_TYPE(obj);
    PyObject* found = lookup_on_type(tp, name);
    if (!found) return !PyErr_Occurred();
    out.fn = Ref::steal(found);
    if (PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        out.self = obj;
        return true;
    }
    if (descrgetfunc get = Py_TYPE(found)->tp_descr_get) {
        out.fn = Ref::steal(get(found, obj, reinterpret_cast<PyObject*>(tp)));
        return bool(out.fn);
    }
    return true;
}

inline bool no_protocol(PyObject* mgr, const char* missed) {
    PyErr_Format(PyExc_TypeError,
                 "'%.200s' object does not support the context manager protocol (missed %s method)",
                 Py_TYPE(mgr)->tp_name, missed);
    return false;
}

// An exception raised while another is being handled carries it as its
// context, as inside an `except` block.
inline void chain_onto(Ref original) {
    PyObject* now = PyErr_GetRaisedException();
    if (now && now != original.get()) PyException_SetContext(now, original.release());
    PyErr_SetRaisedException(now);
}

enum class Exit { Error, Normal, Suppressed };

// `with mgr as value: body(value)`.  The body returns false with an
// exception set; __exit__ then sees that exception and may swallow it.
//
// wordgate's word-file reader and writer use a with_file of their own, which
// differs in what a swallowed error becomes: there the body's error is raised
// whatever __exit__ returns, because those functions promise that every error
// of reading or writing the file reaches the caller unchanged, and a manager
// from a rebound `open` must not turn a failed read into a word list.  (It
// also reads __enter__/__exit__ from the object rather than its type; for the
// files `open` makes the two are the same methods.)
template <class Body>
Exit with_block(PyObject* enter_name, PyObject* exit_name, PyObject* mgr, Body&& body) {
    // The manager is kept alive by the caller for the whole block, so the
    // unbound methods may borrow it.
    Special exit_fn, enter_fn;
    if (!lookup_special(mgr, exit_name, exit_fn)) return Exit::Error;
    if (!exit_fn.fn) {
        no_protocol(mgr, "__exit__");
        return Exit::Error;
    }
    if (!lookup_special(mgr, enter_name, enter_fn)) return Exit::Error;
    if (!enter_fn.fn) {
        no_protocol(mgr, "__enter__");
        return Exit::Error;
    }
    Ref value = enter_fn();
    if (!value) return Exit::Error;

    if (body(value.get())) {
        Ref r = exit_fn(Py_None, Py_None, Py_None);
        return r ? Exit::Normal : Exit::Error;
    }

    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref tb = Ref::steal(PyException_GetTraceback(exc.get()));
    Ref r = exit_fn(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get(), tb ? tb.get() : Py_None);
    int swallow = r ? PyObject_IsTrue(r.get()) : -1;
    if (swallow < 0) {
        chain_onto(std::move(exc));
        return Exit::Error;
    }
    if (swallow) return Exit::Suppressed;
    PyErr_SetRaisedException(exc.release());
    return Exit::Error;
}

}  // namespace vx
