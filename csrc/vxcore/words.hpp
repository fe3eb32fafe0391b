// What the two word modules (vorpix.wordgate, vorpix.wordguard) share: the
// PromptBanError a screening raises for the words it found, and the copy and
// state of a screener, a plain instance whose native engine is one of its
// attributes.  Included by those modules alone, not by vx.hpp.
//
// A module using raise_banned holds PromptBanError, error_msg and data in its
// name list (VX_NAMES); the helpers read them from there.
#pragma once

#include "module.hpp"

namespace vx::words {

// raise PromptBanError(error_msg="违禁词: " + ",".join(found), data=found),
// the class read from the module namespace now, after the message is made:
// a list holding something other than str fails at the join, whatever the
// module has bound.  Returns nullptr, for `return raise_banned(c, found);`.
template <class State>
PyObject* raise_banned(const Ctx<State>& c, PyObject* found) {
    using N = typename State::NameList;
    Ref comma = str(",");
    if (!comma) return nullptr;
    Ref joined = Ref::steal(PyUnicode_Join(comma.get(), found));
    if (!joined) return nullptr;
    Ref msg = prefixed("违禁词: ", joined.get());
    if (!msg) return nullptr;
    Ref error_cls = c.global(N::PromptBanError);
    if (!error_cls) return nullptr;
    Ref kwnames = Ref::steal(PyTuple_Pack(2, c.n(N::error_msg), c.n(N::data)));
    if (!kwnames) return nullptr;
    PyObject* argv[] = {msg.get(), found};
    raise_object(call_kw(error_cls.get(), argv, 0, kwnames.get()));
    return nullptr;
}

inline constexpr Param self_only[] = {{"self"}};

// __copy__ of a screener (a body: `.body = vx::body<vx::words::copy_instance>`):
// a new instance of the same class sharing every attribute value, its
// engine included, as copy.copy makes of a plain instance.
inline PyObject* copy_instance(Args<self_only> c) {
    PyObject* self = c.arg<"self">();
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    Ref copy = Ref::steal(PyObject_CallMethod(cls, "__new__", "O", cls));
    if (!copy) return nullptr;
    Ref from = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    Ref to = from ? Ref::steal(PyObject_GenericGetDict(copy.get(), nullptr)) : Ref();
    if (!to || PyDict_Update(to.get(), from.get()) < 0) return nullptr;
    return copy.release();
}

// The start of __getstate__: a copy of the instance's attributes in which
// the attribute `engine` (when present) keeps its place, so that the
// attributes come back in their order, but holds None; the engine does not
// travel as it is.  `held`, when given, receives what the attribute held
// (left empty when it is absent).  Empty with an error set on failure.
inline Ref state_without(PyObject* self, PyObject* engine, Ref* held = nullptr) {
    Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict) return Ref();
    Ref state = Ref::steal(PyDict_Copy(dict.get()));
    if (!state) return Ref();
    PyObject* found = nullptr;
    int has = PyDict_GetItemRef(state.get(), engine, &found);
    if (has < 0) return Ref();
    Ref value = Ref::steal(found);
    if (has && PyDict_SetItem(state.get(), engine, Py_None) < 0) return Ref();
    if (held) *held = std::move(value);
    return state;
}

}  // namespace vx::words
