// Modules and classes.
//
// Each extension module has a state struct deriving from StateBase (its
// function type and its interned names) and an exec function that binds the
// module's names in the order callers may observe in its namespace: imports,
// then constants and functions, then classes built by a real type(...) call.
// Ctx gives a module's helpers their state and the late-bound look-ups by
// name; VX_MODULE emits the multi-phase definition and the PyInit_ entry.
#pragma once

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <new>
#include <type_traits>

#include "args.hpp"
#include "function.hpp"

namespace vx {

// Interned names a module uses on its hot paths, declared once as an
// X-macro list:  #define NAMES(X) X(compile) X(escape) ...
#define VX_NAME_ENUM(n) n,
#define VX_NAME_TEXT(n) #n,
#define VX_NAMES(Type, LIST)                                          \
    struct Type {                                                      \
        enum : int { LIST(VX_NAME_ENUM) count_ };                      \
        static constexpr const char* text[] = {LIST(VX_NAME_TEXT)};   \
    };

template <class Names>
struct StateBase {
    using NameList = Names;                // for shared helpers that name entries of it
    PyTypeObject* func_type = nullptr;     // this module's function type
    PyObject* name[Names::count_] = {};    // interned names, by Names::...
    PyObject* module_name = nullptr;       // the module's __name__

    PyObject* n(int i) const { return name[i]; }

    // What a state holds beyond these and its fields[] (see below) it visits
    // and clears in visit/clear of its own.
    int visit(visitproc, void*) { return 0; }
    void clear() {}

    int init_base(PyObject* m) {
        func_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(m, &detail::spec, nullptr));
        if (!func_type) return -1;
        for (int i = 0; i < Names::count_; i++) {
            name[i] = PyUnicode_InternFromString(Names::text[i]);
            if (!name[i]) return -1;
        }
        module_name = PyModule_GetNameObject(m);
        return module_name ? 0 : -1;
    }
    int visit_base(visitproc visit, void* arg) {
        Py_VISIT(func_type);
        Py_VISIT(module_name);
        return 0;
    }
    void clear_base() {
        Py_CLEAR(func_type);
        for (auto& p : name) Py_CLEAR(p);
        Py_CLEAR(module_name);
    }
};

// What the helpers of one module work with (a module says once
// `using Ctx = vx::Ctx<State>;`): the call, plus its module's state and
// interned names (by their Names index), and the late-bound look-ups written
// with those names.  A body takes Ctx::Args<its parameter table>.
template <class State>
struct Ctx;
template <class State>
State& st(const Ctx<State>& c);

template <class State>
struct Ctx : Call {
    template <const auto& P>
    using Args = vx::Args<P, Ctx>;

    // The state is found once per call: every name and look-up below uses it.
    explicit Ctx(const Call& c)
        : Call(c), state_(static_cast<State*>(PyType_GetModuleState(Py_TYPE(reinterpret_cast<PyObject*>(c.fn))))) {}

    PyObject* n(int which) const { return state_->n(which); }

    // The module-level name, read at the moment of use.
    Ref global(int which) const;
    // A module-level name, then attributes of it in turn: `math.sqrt`,
    // `requests.exceptions.ConnectionError`.
    template <class... I>
    Ref global_attr(int which, I... attrs) const {
        Ref r = global(which);
        ((r = r ? getattr(r.get(), n(attrs)) : Ref()), ...);
        return r;
    }
    Ref attr(PyObject* o, int which) const { return getattr(o, n(which)); }
    bool set_attr(PyObject* o, int which, PyObject* v) const { return PyObject_SetAttr(o, n(which), v) == 0; }

private:
    friend State& st<State>(const Ctx& c);
    State* state_;
};

// The state of the module whose function is being called.
template <class State>
State& st(const Ctx<State>& c) {
    return *c.state_;
}

// A module-level name read at the moment of use, as a global lookup in the
// module's namespace (new reference; the interpreter's NameError when absent).
inline Ref global(PyObject* module, PyObject* name) {
    PyObject* dict = PyModule_GetDict(module);
    PyObject* v = nullptr;
    if (PyDict_GetItemRef(dict, name, &v) < 0) return Ref();
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        return Ref();
    }
    return Ref::steal(v);
}

// The same lookup falling back to the builtins, as for `print`.
inline Ref global_or_builtin(PyObject* module, PyObject* name) {
    PyObject* dict = PyModule_GetDict(module);
    PyObject* v = nullptr;
    if (PyDict_GetItemRef(dict, name, &v) < 0) return Ref();
    if (v) return Ref::steal(v);
    PyObject* builtins = PyEval_GetFrameBuiltins();
    if (!builtins) {
        PyErr_Clear();
        Ref mod = Ref::steal(PyImport_ImportModule("builtins"));
        if (!mod) return Ref();
        return getattr(mod.get(), name);
    }
    Ref hold = Ref::steal(builtins);
    if (PyDict_GetItemRef(builtins, name, &v) < 0) return Ref();
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        return Ref();
    }
    return Ref::steal(v);
}

template <class State>
Ref Ctx<State>::global(int which) const {
    return vx::global(module(), n(which));
}

// import name  /  import a.b as name
inline int bind_import(PyObject* m, const char* bind_as, const char* module) {
    Ref mod = Ref::steal(PyImport_ImportModule(module));
    if (!mod) return -1;
    return PyModule_AddObjectRef(m, bind_as, mod.get());
}

// from module import a, b, c
inline int bind_from(PyObject* m, const char* module, std::initializer_list<const char*> names) {
    Ref fromlist = Ref::steal(PyList_New(0));
    if (!fromlist) return -1;
    for (const char* n : names) {
        Ref s = str(n);
        if (!s || PyList_Append(fromlist.get(), s.get()) < 0) return -1;
    }
    Ref modname = str(module);
    if (!modname) return -1;
    Ref mod = Ref::steal(PyImport_ImportModuleLevelObject(modname.get(), nullptr, nullptr, fromlist.get(), 0));
    if (!mod) return -1;
    for (const char* n : names) {
        Ref v = getattr(mod.get(), n);
        if (!v) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", n, module);
            }
            return -1;
        }
        if (PyModule_AddObjectRef(m, n, v.get()) < 0) return -1;
    }
    return 0;
}

template <class State>
inline int bind_function(PyObject* m, State& st, const FuncDef& def) {
    Ref f = make_function(st.func_type, def, st.module_name, nullptr);
    if (!f) return -1;
    return PyModule_AddObjectRef(m, def.name, f.get());
}

// Collects a class body in order and makes the class with
// type(name, (base,), ns); the base is `object` unless one is given (borrowed:
// the caller keeps it alive until build()).
class ClassBuilder {
public:
    template <class State>
    ClassBuilder(State& st, const char* name, const char* doc, PyObject* base = nullptr)
        : type_(st.func_type), module_name_(st.module_name), name_(name),
          base_(base ? base : reinterpret_cast<PyObject*>(&PyBaseObject_Type)) {
        ns_ = Ref::steal(PyDict_New());
        if (!ns_) return;
        Ref d = doc ? str(doc) : Ref::borrow(Py_None);
        Ref q = str(name);
        if (!d || !q || PyDict_SetItemString(ns_.get(), "__module__", module_name_) < 0 ||
            PyDict_SetItemString(ns_.get(), "__qualname__", q.get()) < 0 ||
            PyDict_SetItemString(ns_.get(), "__doc__", d.get()) < 0)
            ns_.reset();
    }

    // A member function, wrapped in staticmethod/classmethod by its kind.
    ClassBuilder& method(const FuncDef& def) {
        if (!ns_) return *this;
        Ref f = make_function(type_, def, module_name_, name_);
        if (f && def.kind == Kind::Static) f = Ref::steal(PyStaticMethod_New(f.get()));
        if (f && def.kind == Kind::Class) f = Ref::steal(PyClassMethod_New(f.get()));
        return put(def.name, std::move(f));
    }

    // A class attribute; takes the new reference `value` (NULL: error).
    ClassBuilder& attr(const char* name, PyObject* value) { return put(name, Ref::steal(value)); }

    Ref build() {
        if (!ns_) return Ref();
        Ref bases = Ref::steal(PyTuple_Pack(1, base_));
        Ref name = str(name_);
        if (!bases || !name) return Ref();
        return call(reinterpret_cast<PyObject*>(&PyType_Type), name.get(), bases.get(), ns_.get());
    }

private:
    ClassBuilder& put(const char* name, Ref value) {
        if (!ns_) return *this;
        if (!value || PyDict_SetItemString(ns_.get(), name, value.get()) < 0) ns_.reset();
        return *this;
    }

    PyTypeObject* type_;
    PyObject* module_name_;
    const char* name_;
    PyObject* base_;
    Ref ns_;
};

inline int add_class(PyObject* m, ClassBuilder& b, const char* name) {
    Ref cls = b.build();
    if (!cls) return -1;
    return PyModule_AddObjectRef(m, name, cls.get());
}

}  // namespace vx

namespace vx::detail {

// The module state as the interpreter allocates it: zeroed memory, in which
// exec constructs the State.  `live` tells a constructed State from one
// whose exec never ran, so that traverse, clear and free leave the latter
// alone; free runs the destructor, so a State may own C++ members.
template <class State>
struct StateSlot {
    alignas(State) unsigned char storage[sizeof(State)];
    bool live;
};

template <class State>
State* live_state(PyObject* m) {
    auto* slot = static_cast<StateSlot<State>*>(PyModule_GetState(m));
    if (!slot || !slot->live) return nullptr;
    return std::launder(reinterpret_cast<State*>(slot->storage));
}

// A state owns objects of its own by listing their addresses in a member
// `PyObject** fields[N]`, which the core visits and clears, so that the
// state writes visit/clear only for what such a list cannot hold:
//
//     struct State : vx::StateBase<Names> {
//         PyObject* pattern = nullptr;   // the ratio pattern
//         PyObject* re_mod = nullptr;    // `re` as imported
//         PyObject** fields[2] = {&pattern, &re_mod};
//         ...                            // members of other types
//     };
//
// The owned objects are the state's first members, and the list follows
// them.  N is checked against the struct when the module is compiled (it
// must be the number of PyObject* members before anything else of the
// state's own), and the entries when it is executed (no entry left empty,
// none named twice).
// Converts to PyObject* and to nothing else.
struct AnObject {
    template <class T>
        requires std::same_as<T, PyObject*>
    operator T() const {
        return nullptr;
    }
};

// How many PyObject* members the state declares before any other member of
// its own: as many as aggregate initialisation takes PyObject* values after
// the base.
template <class State, class... Objects>
consteval std::size_t leading_objects() {
    using Base = StateBase<typename State::NameList>;
    if constexpr (requires { State{Base{}, Objects{}..., AnObject{}}; })
        return leading_objects<State, Objects..., AnObject>();
    else
        return sizeof...(Objects);
}

template <class State>
constexpr bool lists_fields = requires(State& s) { s.fields; };

template <class State>
bool fields_sound(State& st) {
    if constexpr (lists_fields<State>) {
        static_assert(std::extent_v<decltype(State::fields)> == leading_objects<State>(),
                      "fields[] must list every PyObject* member that the state declares before its other members");
        for (std::size_t i = 0; i < std::size(st.fields); i++) {
            if (!st.fields[i]) return false;
            for (std::size_t j = 0; j < i; j++)
                if (st.fields[j] == st.fields[i]) return false;
        }
    }
    return true;
}

template <class State, int (*Exec)(PyObject*, State&)>
int exec_module(PyObject* m) noexcept {
    static_assert(alignof(State) <= alignof(std::max_align_t), "the interpreter's allocator aligns no further");
    auto* slot = static_cast<StateSlot<State>*>(PyModule_GetState(m));
    if (!slot) return -1;
    try {
        State* st = new (slot->storage) State();
        slot->live = true;
        if (!fields_sound(*st)) {
            PyErr_SetString(PyExc_SystemError, "the state's fields[] leaves an entry empty or names one twice");
            return -1;
        }
        if (st->init_base(m) < 0) return -1;
        return Exec(m, *st);
    } catch (...) {
        raise_cpp_exception();
        return -1;
    }
}

template <class State>
int visit_fields(State* st, visitproc visit, void* arg) {
    if constexpr (lists_fields<State>)
        for (PyObject** f : st->fields) Py_VISIT(*f);
    return 0;
}

template <class State>
void clear_fields(State* st) {
    if constexpr (lists_fields<State>)
        for (PyObject** f : st->fields) Py_CLEAR(*f);
}

template <class State>
int traverse_module(PyObject* m, visitproc visit, void* arg) {
    State* st = live_state<State>(m);
    if (!st) return 0;
    if (int r = st->visit_base(visit, arg)) return r;
    if (int r = visit_fields(st, visit, arg)) return r;
    return st->visit(visit, arg);
}

template <class State>
int clear_module(PyObject* m) {
    if (State* st = live_state<State>(m)) {
        st->clear();
        clear_fields(st);
        st->clear_base();
    }
    return 0;
}

template <class State>
void free_module(void* p) {
    auto* m = static_cast<PyObject*>(p);
    State* st = live_state<State>(m);
    if (!st) return;
    st->clear();
    clear_fields(st);
    st->clear_base();
    st->~State();
    static_cast<StateSlot<State>*>(PyModule_GetState(m))->live = false;
}

}  // namespace vx::detail

// The module definition: State is the module's state struct (deriving from
// vx::StateBase, listing its objects in fields[]), exec_fn binds
// its names, doc_text is the module's __doc__ (nullptr: none).  Modules
// support per-interpreter GILs and declare that they use the GIL: nothing
// here has been made safe to run without it.
#define VX_MODULE(modname, State, exec_fn, doc_text)                                                          \
    static PyModuleDef_Slot vx_slots_##modname[] = {                                                          \
        {Py_mod_exec, (void*)vx::detail::exec_module<State, exec_fn>},                                        \
        {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},                                 \
        {Py_mod_gil, Py_MOD_GIL_USED},                                                                        \
        {0, nullptr},                                                                                         \
    };                                                                                                        \
    static PyModuleDef vx_def_##modname = {                                                                   \
        PyModuleDef_HEAD_INIT, #modname, doc_text, sizeof(vx::detail::StateSlot<State>), nullptr,             \
        vx_slots_##modname, vx::detail::traverse_module<State>, vx::detail::clear_module<State>,             \
        vx::detail::free_module<State>,                                                                       \
    };                                                                                                        \
    PyMODINIT_FUNC PyInit_##modname(void) { return PyModuleDef_Init(&vx_def_##modname); }
