// Owned references.  Every new reference the modules hold lives in a Ref, so
// an early return on an error path releases it exactly once.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The interpreters whose private type look-up (through the type attribute
// cache) the core has been checked against: with.hpp and fast.hpp use it
// only there, and not at all with VORPIX_NO_PRIVATE_API.
#if PY_VERSION_HEX >= 0x030E0000 && PY_VERSION_HEX < 0x03100000 && !defined(VORPIX_NO_PRIVATE_API)
#define VX_PRIVATE_TYPE_LOOKUP 1
#else
#define VX_PRIVATE_TYPE_LOOKUP 0
#endif

#include <utility>

namespace vx {

class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (possibly NULL, on an error path).
    static Ref steal(PyObject* p) noexcept { Ref r; r.p_ = p; return r; }
    // Takes a new reference to a borrowed one.
    static Ref borrow(PyObject* p) noexcept { Ref r; r.p_ = Py_XNewRef(p); return r; }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    // Hands the reference to the caller (for a return value or a stealing API).
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset(PyObject* p = nullptr) noexcept {
        PyObject* old = std::exchange(p_, p);
        Py_XDECREF(old);
    }

private:
    PyObject* p_ = nullptr;
};

// Shorthands for the calls that the module code makes most often.
inline Ref getattr(PyObject* o, PyObject* name) { return Ref::steal(PyObject_GetAttr(o, name)); }
inline Ref getattr(PyObject* o, const char* name) { return Ref::steal(PyObject_GetAttrString(o, name)); }
inline Ref str(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }
// A message: the UTF-8 text `prefix` followed by the str `text` (the
// interpreter's format functions take ASCII formats only, and the messages
// are Chinese).
inline Ref prefixed(const char* prefix, PyObject* text) {
    Ref head = str(prefix);
    if (!head) return Ref();
    return Ref::steal(PyUnicode_Concat(head.get(), text));
}
inline Ref integer(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }
inline Ref real(double v) { return Ref::steal(PyFloat_FromDouble(v)); }

template <class... A>
inline Ref call(PyObject* f, A... args) {
    PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
    return Ref::steal(PyObject_Vectorcall(f, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
inline Ref call(PyObject* f) { return Ref::steal(PyObject_CallNoArgs(f)); }
// The same on a callable just looked up: a failed look-up's error passes on.
template <class... A>
inline Ref call(const Ref& f, A... args) {
    if (!f) return Ref();
    return call(f.get(), args...);
}

// obj.name(args...) without building a bound method.
template <class... A>
inline Ref call_method(PyObject* obj, PyObject* name, A... args) {
    PyObject* argv[] = {obj, static_cast<PyObject*>(args)...};
    return Ref::steal(PyObject_VectorcallMethod(name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// f(positional..., **kw) where kwnames is a tuple of the keyword names and
// the keyword values follow the positional ones in args.
inline Ref call_kw(PyObject* f, PyObject* const* args, size_t npos, PyObject* kwnames) {
    return Ref::steal(PyObject_Vectorcall(f, args, npos, kwnames));
}

// `raise exc` for an exception object that a call returned (NULL: the
// call's own error stays set).
inline void raise_object(Ref exc) {
    if (!exc) return;
    if (!PyExceptionInstance_Check(exc.get())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
}

}  // namespace vx
