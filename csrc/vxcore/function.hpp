// A function object that looks and binds like a Python function.
//
// Builtin functions cannot carry __defaults__, string annotations or a real
// signature, and do not bind to instances; callers of this package see
// functions, so each module gets a heap type whose instances do all that:
// vectorcall with the interpreter's own argument binding and messages, a
// descriptor that makes bound methods, the dunder attributes of a function,
// and pickling by reference.  The binding fills one slot per declared
// parameter; the body reads them by name (decl.hpp).
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>
#include <span>

#include "decl.hpp"
#include "ref.hpp"

namespace vx {

struct FuncObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;  // entry point of every call
    const FuncDef* def;         // static description; never freed
    PyObject* name;             // __name__
    PyObject* qualname;         // __qualname__, used in the binding messages
    PyObject* module;           // __module__ (a str)
    PyObject* doc;              // __doc__
    PyObject* defaults;         // __defaults__: tuple or None, read at each call
    PyObject* kwdefaults;       // __kwdefaults__: dict or None, read at each call
    PyObject* annotations;      // __annotations__: dict of strings
    PyObject* names;            // tuple of the parameter names, interned
};

namespace detail {

inline constexpr Py_ssize_t kMaxParams = 16;

// The interpreter's "Did you mean" for a misspelt keyword: the same
// Levenshtein measure, costs and limits as its own suggestion code.
inline size_t sub_cost(char a, char b) {
    if ((a & 31) != (b & 31)) return 2;
    if (a == b) return 0;
    if ('A' <= a && a <= 'Z') a += 'a' - 'A';
    if ('A' <= b && b <= 'Z') b += 'a' - 'A';
    return a == b ? 1 : 2;
}

inline size_t levenshtein(const char* a, size_t an, const char* b, size_t bn, size_t max_cost) {
    if (a == b) return 0;
    while (an && bn && a[0] == b[0]) { a++; b++; an--; bn--; }
    while (an && bn && a[an - 1] == b[bn - 1]) { an--; bn--; }
    if (an == 0 || bn == 0) return (an + bn) * 2;
    if (an > 40 || bn > 40) return max_cost + 1;
    if (bn < an) { std::swap(a, b); std::swap(an, bn); }
    if ((bn - an) * 2 > max_cost) return max_cost + 1;
    size_t buffer[40];
    size_t tmp = 2;
    for (size_t i = 0; i < an; i++) { buffer[i] = tmp; tmp += 2; }
    size_t result = 0;
    for (size_t bi = 0; bi < bn; bi++) {
        char code = b[bi];
        size_t distance = result = bi * 2;
        size_t minimum = SIZE_MAX;
        for (size_t i = 0; i < an; i++) {
            size_t substitute = distance + sub_cost(code, a[i]);
            distance = buffer[i];
            size_t insert_delete = std::min(result, distance) + 2;
            result = std::min(insert_delete, substitute);
            buffer[i] = result;
            if (result < minimum) minimum = result;
        }
        if (minimum > max_cost) return max_cost + 1;
    }
    return result;
}

inline PyObject* suggest(PyObject* names, PyObject* name) {
    Py_ssize_t nlen;
    const char* nstr = PyUnicode_AsUTF8AndSize(name, &nlen);
    if (!nstr) { PyErr_Clear(); return nullptr; }
    PyObject* best = nullptr;
    Py_ssize_t best_dist = PY_SSIZE_T_MAX;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); i++) {
        PyObject* item = PyTuple_GET_ITEM(names, i);
        if (PyUnicode_Compare(name, item) == 0) continue;
        Py_ssize_t ilen;
        const char* istr = PyUnicode_AsUTF8AndSize(item, &ilen);
        if (!istr) { PyErr_Clear(); return nullptr; }
        Py_ssize_t max_distance = (nlen + ilen + 3) * 2 / 6;
        max_distance = std::min(max_distance, best_dist - 1);
        Py_ssize_t d = (Py_ssize_t)levenshtein(nstr, (size_t)nlen, istr, (size_t)ilen, (size_t)max_distance);
        if (d > max_distance) continue;
        if (!best || d < best_dist) { best = item; best_dist = d; }
    }
    return best;
}

inline void too_many_positional(FuncObject* f, Py_ssize_t nparams, Py_ssize_t ndefaults, Py_ssize_t given) {
    if (ndefaults) {
        PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given",
                     f->qualname, nparams - ndefaults, nparams, given, given == 1 ? "was" : "were");
    } else {
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", f->qualname, nparams,
                     nparams != 1 ? "s" : "", given, given == 1 ? "was" : "were");
    }
}

// The same when keyword-only arguments were given too: the interpreter
// then counts them in its message.
inline void too_many_positional_kwonly(FuncObject* f, Py_ssize_t npos, Py_ssize_t defcount, Py_ssize_t given,
                                       Py_ssize_t kwonly_given) {
    if (!kwonly_given) return too_many_positional(f, npos, defcount, given);
    Ref sig = Ref::steal(defcount ? PyUnicode_FromFormat("from %zd to %zd", npos - defcount, npos)
                                  : PyUnicode_FromFormat("%zd", npos));
    if (!sig) return;
    bool plural = defcount ? true : npos != 1;
    PyErr_Format(PyExc_TypeError,
                 "%U() takes %U positional argument%s but %zd positional argument%s (and %zd keyword-only "
                 "argument%s) were given",
                 f->qualname, sig.get(), plural ? "s" : "", given, given != 1 ? "s" : "", kwonly_given,
                 kwonly_given != 1 ? "s" : "");
}

inline void missing(FuncObject* f, PyObject* const* slots, Py_ssize_t nrequired, Py_ssize_t from = 0,
                    const char* kind = "positional") {
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return;
    for (Py_ssize_t i = from; i < nrequired; i++) {
        if (slots[i]) continue;
        Ref r = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(f->names, i)));
        if (!r || PyList_Append(names.get(), r.get()) < 0) return;
    }
    Py_ssize_t n = PyList_GET_SIZE(names.get());
    Ref text;
    if (n == 1) {
        text = Ref::borrow(PyList_GET_ITEM(names.get(), 0));
    } else {
        PyObject* last = PyList_GET_ITEM(names.get(), n - 1);
        Ref head = Ref::steal(PyList_GetSlice(names.get(), 0, n - 1));
        Ref sep = str(", ");
        if (!head || !sep) return;
        Ref joined = Ref::steal(PyUnicode_Join(sep.get(), head.get()));
        if (!joined) return;
        text = Ref::steal(PyUnicode_FromFormat(n == 2 ? "%U and %U" : "%U, and %U", joined.get(), last));
    }
    if (!text) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", f->qualname, n, kind,
                 n == 1 ? "" : "s", text.get());
}

inline Py_ssize_t find_param(PyObject* names, Py_ssize_t n, PyObject* key) {
    for (Py_ssize_t i = 0; i < n; i++)
        if (PyTuple_GET_ITEM(names, i) == key) return i;
    for (Py_ssize_t i = 0; i < n; i++) {
        int eq = PyUnicode_Compare(PyTuple_GET_ITEM(names, i), key);
        if (eq == 0) return i;
    }
    return -1;
}

// A C++ exception that reached the interpreter's C frames would end the
// process.  Called inside a catch block, this turns the exception being
// handled into a Python error instead: running out of memory in a container
// becomes the MemoryError a failed allocation gives anywhere else, anything
// else a SystemError carrying the exception's text.
inline void raise_cpp_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_SystemError, "%s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// Every body runs through here, so no C++ exception leaves a call.
inline PyObject* run_body(Impl impl, Call& c) noexcept {
    try {
        return impl(c);
    } catch (...) {
        raise_cpp_exception();
        return nullptr;
    }
}

// Binds the arguments of one call the way the interpreter binds a function
// with positional-or-keyword parameters (and **kwargs where declared).
inline PyObject* vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    const FuncDef* def = f->def;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nparams = (Py_ssize_t)def->body.params.size();
    // The first npos parameters take positional arguments; the rest are
    // keyword-only.
    Py_ssize_t npos = nparams - (Py_ssize_t)def->keyword_only;
    Call c{f, args, nullptr};

    if (!kwnames && nargs == nparams && !def->var_kwargs && npos == nparams) return run_body(def->body.impl, c);

    PyObject* defaults = f->defaults;
    Ref hold_defaults = Ref::borrow(defaults);  // the body may reassign __defaults__
    Ref hold_kwdefaults = Ref::borrow(f->kwdefaults);  // and __kwdefaults__
    Py_ssize_t ndefaults = PyTuple_Check(defaults) ? std::min(PyTuple_GET_SIZE(defaults), npos) : 0;
    // Keyword problems are reported before a surplus of positional
    // arguments, as the interpreter does.
    PyObject* slots[kMaxParams] = {};
    for (Py_ssize_t i = 0; i < std::min(nargs, npos); i++) slots[i] = args[i];
    Ref kwargs;
    if (def->var_kwargs) {
        kwargs = Ref::steal(PyDict_New());
        if (!kwargs) return nullptr;
    }
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; k++) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            Py_ssize_t idx = find_param(f->names, nparams, key);
            if (idx < 0) {
                if (kwargs) {
                    if (PyDict_SetItem(kwargs.get(), key, value) < 0) return nullptr;
                    continue;
                }
                PyObject* hint = suggest(f->names, key);
                if (hint)
                    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                                 f->qualname, key, hint);
                else
                    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
                return nullptr;
            }
            if (slots[idx]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
                return nullptr;
            }
            slots[idx] = value;
        }
    }
    if (nargs > npos) {
        Py_ssize_t kwonly_given = 0;
        for (Py_ssize_t i = npos; i < nparams; i++) kwonly_given += slots[i] != nullptr;
        too_many_positional_kwonly(f, npos, PyTuple_Check(defaults) ? PyTuple_GET_SIZE(defaults) : 0, nargs,
                                   kwonly_given);
        return nullptr;
    }
    Py_ssize_t first_default = npos - ndefaults;
    for (Py_ssize_t i = nargs; i < first_default; i++) {
        if (!slots[i]) {
            missing(f, slots, first_default);
            return nullptr;
        }
    }
    for (Py_ssize_t i = first_default; i < npos; i++)
        if (!slots[i]) slots[i] = PyTuple_GET_ITEM(defaults, i - first_default);
    // Keyword-only parameters not given take their value from __kwdefaults__
    // as it is now (borrowed: hold_kwdefaults keeps the dict, and the dict
    // its values, for the call).
    PyObject* kwdefaults = PyDict_Check(f->kwdefaults) ? f->kwdefaults : nullptr;
    bool lacking = false;
    for (Py_ssize_t i = npos; i < nparams; i++) {
        if (slots[i]) continue;
        PyObject* v = kwdefaults ? PyDict_GetItemWithError(kwdefaults, PyTuple_GET_ITEM(f->names, i)) : nullptr;
        if (!v && PyErr_Occurred()) return nullptr;
        slots[i] = v;
        lacking = lacking || !v;
    }
    if (lacking) {
        missing(f, slots, nparams, npos, "keyword-only");
        return nullptr;
    }
    c.slots = slots;
    c.kwargs = kwargs.get();
    return run_body(def->body.impl, c);
}

inline PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline int traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    Py_VISIT(Py_TYPE(self));
    PyObject_VisitManagedDict(self, visit, arg);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->names);
    return 0;
}

// Like the interpreter's own functions, a cleared function stays usable:
// the getters, repr and a call may still meet it (from a finalizer run
// during a collection), so every field keeps a valid value that holds no
// reference cycle; the parameter names are exact interned strings made
// here, never settable, and stay.
inline int clear(PyObject* self) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    PyObject_ClearManagedDict(self);
    Py_SETREF(f->name, Py_GetConstant(Py_CONSTANT_EMPTY_STR));
    Py_SETREF(f->qualname, Py_GetConstant(Py_CONSTANT_EMPTY_STR));
    Py_SETREF(f->module, Py_NewRef(Py_None));
    Py_SETREF(f->doc, Py_NewRef(Py_None));
    Py_SETREF(f->defaults, Py_NewRef(Py_None));
    Py_SETREF(f->kwdefaults, Py_NewRef(Py_None));
    Py_SETREF(f->annotations, Py_NewRef(Py_None));
    return 0;
}

inline void dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    auto* f = reinterpret_cast<FuncObject*>(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearManagedDict(self);
    for (PyObject** p : {&f->name, &f->qualname, &f->module, &f->doc, &f->defaults, &f->kwdefaults, &f->annotations,
                         &f->names})
        Py_CLEAR(*p);
    tp->tp_free(self);
    Py_DECREF(tp);
}

inline PyObject* repr(PyObject* self) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Settable string attributes, as on a Python function.
template <size_t Off>
PyObject* get_field(PyObject* self, void*) {
    PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Off);
    return Py_NewRef(v);
}

inline int set_checked(PyObject** slot, PyObject* value, const char* attr, bool (*ok)(PyObject*),
                       const char* message) {
    if (value == nullptr) {
        PyErr_Format(PyExc_TypeError, "cannot delete %s attribute", attr);
        return -1;
    }
    if (!ok(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

inline int set_name(PyObject* self, PyObject* v, void*) {
    return set_checked(&reinterpret_cast<FuncObject*>(self)->name, v, "__name__",
                       [](PyObject* o) { return (bool)PyUnicode_Check(o); },
                       "__name__ must be set to a string object");
}
inline int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_checked(&reinterpret_cast<FuncObject*>(self)->qualname, v, "__qualname__",
                       [](PyObject* o) { return (bool)PyUnicode_Check(o); },
                       "__qualname__ must be set to a string object");
}
inline int set_defaults(PyObject* self, PyObject* v, void*) {
    if (v == nullptr) v = Py_None;
    return set_checked(&reinterpret_cast<FuncObject*>(self)->defaults, v, "__defaults__",
                       [](PyObject* o) { return o == Py_None || PyTuple_Check(o); },
                       "__defaults__ must be set to a tuple object");
}
inline int set_kwdefaults(PyObject* self, PyObject* v, void*) {
    if (v == nullptr) v = Py_None;
    return set_checked(&reinterpret_cast<FuncObject*>(self)->kwdefaults, v, "__kwdefaults__",
                       [](PyObject* o) { return o == Py_None || PyDict_Check(o); },
                       "__kwdefaults__ must be set to a dict object");
}
inline int set_annotations(PyObject* self, PyObject* v, void*) {
    if (v == nullptr) v = Py_None;
    return set_checked(&reinterpret_cast<FuncObject*>(self)->annotations, v, "__annotations__",
                       [](PyObject* o) { return o == Py_None || PyDict_Check(o); },
                       "__annotations__ must be set to a dict object");
}
inline int set_any(PyObject** slot, PyObject* v) {
    Py_SETREF(*slot, Py_NewRef(v ? v : Py_None));
    return 0;
}
inline int set_module(PyObject* self, PyObject* v, void*) { return set_any(&reinterpret_cast<FuncObject*>(self)->module, v); }
inline int set_doc(PyObject* self, PyObject* v, void*) { return set_any(&reinterpret_cast<FuncObject*>(self)->doc, v); }

inline PyObject* get_globals(PyObject* self, void*) {
    PyObject* m = PyType_GetModule(Py_TYPE(self));
    if (!m) return nullptr;
    return Py_NewRef(PyModule_GetDict(m));
}

// inspect.signature() reads this: the real parameters, defaults and
// annotations, built on demand from the current attributes.
inline PyObject* get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref param_cls = getattr(inspect.get(), "Parameter");
    Ref sig_cls = getattr(inspect.get(), "Signature");
    if (!param_cls || !sig_cls) return nullptr;
    Ref pos_kw = getattr(param_cls.get(), "POSITIONAL_OR_KEYWORD");
    Ref var_kw = getattr(param_cls.get(), "VAR_KEYWORD");
    Ref kw_only = getattr(param_cls.get(), "KEYWORD_ONLY");
    Ref empty = getattr(param_cls.get(), "empty");
    if (!pos_kw || !var_kw || !kw_only || !empty) return nullptr;
    const FuncDef* def = f->def;
    // Building the parameters runs Python code, which may reassign the
    // attributes: the signature is made from the values read here.
    Ref defaults = Ref::borrow(f->defaults);
    Ref annotations = Ref::borrow(f->annotations);
    Ref kwdefaults = Ref::borrow(f->kwdefaults);
    Ref names = Ref::borrow(f->names);
    Py_ssize_t nparams = (Py_ssize_t)def->body.params.size();
    Py_ssize_t npos = nparams - (Py_ssize_t)def->keyword_only;
    Py_ssize_t ndefaults = PyTuple_Check(defaults.get()) ? std::min(PyTuple_GET_SIZE(defaults.get()), npos) : 0;
    Ref params = Ref::steal(PyList_New(0));
    if (!params) return nullptr;
    PyObject* ann = PyDict_Check(annotations.get()) ? annotations.get() : nullptr;
    // The annotation of `key`, or `empty`; false on error.
    auto annotation = [&](PyObject* key, Ref& out) -> bool {
        PyObject* a = nullptr;
        if (ann && PyDict_GetItemRef(ann, key, &a) < 0) return false;
        out = a ? Ref::steal(a) : Ref::borrow(empty.get());
        return true;
    };
    auto add = [&](PyObject* name, PyObject* kind, PyObject* deflt) -> bool {
        Ref a;
        if (!annotation(name, a)) return false;
        Ref kw = Ref::steal(Py_BuildValue("{sOsO}", "default", deflt, "annotation", a.get()));
        Ref pargs = Ref::steal(PyTuple_Pack(2, name, kind));
        if (!kw || !pargs) return false;
        Ref p = Ref::steal(PyObject_Call(param_cls.get(), pargs.get(), kw.get()));
        return p && PyList_Append(params.get(), p.get()) == 0;
    };
    for (Py_ssize_t i = 0; i < npos; i++) {
        PyObject* d = i >= npos - ndefaults ? PyTuple_GET_ITEM(defaults.get(), i - (npos - ndefaults)) : empty.get();
        if (!add(PyTuple_GET_ITEM(names.get(), i), pos_kw.get(), d)) return nullptr;
    }
    for (Py_ssize_t i = npos; i < nparams; i++) {
        PyObject* name = PyTuple_GET_ITEM(names.get(), i);
        PyObject* d = nullptr;
        if (PyDict_Check(kwdefaults.get()) && PyDict_GetItemRef(kwdefaults.get(), name, &d) < 0) return nullptr;
        Ref hold = Ref::steal(d);
        if (!add(name, kw_only.get(), d ? d : empty.get())) return nullptr;
    }
    if (def->var_kwargs) {
        Ref n = str(def->var_kwargs);
        if (!n || !add(n.get(), var_kw.get(), empty.get())) return nullptr;
    }
    Ref ret_key = str("return");
    Ref ret;
    if (!ret_key || !annotation(ret_key.get(), ret)) return nullptr;
    Ref kw = Ref::steal(Py_BuildValue("{sO}", "return_annotation", ret.get()));
    Ref sargs = Ref::steal(PyTuple_Pack(1, params.get()));
    if (!kw || !sargs) return nullptr;
    return PyObject_Call(sig_cls.get(), sargs.get(), kw.get());
}

// Pickled by reference, like a Python function: by qualified name.
inline PyObject* reduce(PyObject* self, PyObject*) {
    return Py_NewRef(reinterpret_cast<FuncObject*>(self)->qualname);
}

inline PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

inline PyGetSetDef getset[] = {
    {"__name__", get_field<offsetof(FuncObject, name)>, set_name, nullptr, nullptr},
    {"__qualname__", get_field<offsetof(FuncObject, qualname)>, set_qualname, nullptr, nullptr},
    {"__module__", get_field<offsetof(FuncObject, module)>, set_module, nullptr, nullptr},
    {"__doc__", get_field<offsetof(FuncObject, doc)>, set_doc, nullptr, nullptr},
    {"__defaults__", get_field<offsetof(FuncObject, defaults)>, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_field<offsetof(FuncObject, kwdefaults)>, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_field<offsetof(FuncObject, annotations)>, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyMemberDef members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FuncObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline PyType_Slot slots[] = {
    {Py_tp_dealloc, (void*)dealloc},
    {Py_tp_traverse, (void*)traverse},
    {Py_tp_clear, (void*)clear},
    {Py_tp_repr, (void*)repr},
    {Py_tp_call, (void*)PyVectorcall_Call},
    {Py_tp_descr_get, (void*)descr_get},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_members, members},
    {0, nullptr},
};

inline PyType_Spec spec = {
    "vorpix.function",
    sizeof(FuncObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

}  // namespace detail

// Creates one function object of the module's function type.
inline Ref make_function(PyTypeObject* type, const FuncDef& def, PyObject* module_name, const char* owner) {
    std::span<const Param> params = def.body.params;
    if ((Py_ssize_t)params.size() > detail::kMaxParams) {
        PyErr_SetString(PyExc_SystemError, "too many parameters");
        return Ref();
    }
    Ref self = Ref::steal(PyType_GenericAlloc(type, 0));
    if (!self) return self;
    auto* f = reinterpret_cast<FuncObject*>(self.get());
    f->vectorcall = detail::vectorcall;
    f->def = &def;
    f->name = PyUnicode_InternFromString(def.name);
    f->qualname = owner ? PyUnicode_FromFormat("%s.%s", owner, def.name) : PyUnicode_FromString(def.name);
    f->module = Py_NewRef(module_name);
    f->doc = def.doc ? PyUnicode_FromString(def.doc) : Py_NewRef(Py_None);
    if (def.keyword_only > params.size()) {
        PyErr_SetString(PyExc_SystemError, "more keyword-only parameters than parameters");
        return Ref();
    }
    std::size_t npos = params.size() - def.keyword_only;
    f->defaults = make_defaults(params.first(npos)).release();
    f->kwdefaults = make_kwdefaults(params.subspan(npos)).release();
    f->annotations = PyDict_New();
    f->names = PyTuple_New((Py_ssize_t)params.size());
    if (!f->name || !f->qualname || !f->doc || !f->defaults || !f->kwdefaults || !f->annotations || !f->names)
        return Ref();
    for (size_t i = 0; i < params.size(); i++) {
        PyObject* n = PyUnicode_InternFromString(params[i].name);
        if (!n) return Ref();
        PyTuple_SET_ITEM(f->names, (Py_ssize_t)i, n);
        if (params[i].annotation) {
            Ref a = str(params[i].annotation);
            if (!a || PyDict_SetItem(f->annotations, n, a.get()) < 0) return Ref();
        }
    }
    if (def.returns) {
        Ref a = str(def.returns);
        if (!a || PyDict_SetItemString(f->annotations, "return", a.get()) < 0) return Ref();
    }
    return self;
}

}  // namespace vx
