// vorpix.wordgate: screens prompts against one merged list of banned words.
//
// The checker is a plain class whose members call one another through the
// instance, and every module-level name (os, pickle, re, ahocorasick,
// _HAS_AC, _AC_THRESHOLD, _xor, _load_default_words, PromptBanError, and
// open, which falls back to the builtin) is read from the module namespace
// when it is used, so subclasses, tests and callers that rebind them change
// what happens.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "litmatch.hpp"
#include "vx.hpp"
#include "words.hpp"

namespace {

#define WORDGATE_NAMES(X)                                                                                    \
    X(os) X(pickle) X(re) X(ahocorasick) X(_HAS_AC) X(_AC_THRESHOLD) X(_xor) X(_load_default_words)          \
    X(PromptBanError) X(path) X(exists) X(splitext) X(strip) X(lower) X(escape) X(compile) X(IGNORECASE)    \
    X(flags) X(findall) X(search) X(iter) X(Automaton) X(add_word) X(make_automaton) X(Unpickler)           \
    X(UnpicklingError) X(load) X(loads) X(dump) X(open) X(__enter__) X(__exit__) X(encoding)                \
    X(ban_word_file) X(ignore_case) X(builtin_words) X(use_default) X(exclude_words) X(banned_words)        \
    X(_ban_regex) X(_automaton) X(load_banned_words) X(_build_engine) X(_build_automaton) X(_load_from_file) \
    X(find_matched_words) X(_has_banned_word) X(error_msg) X(data) X(_ED) X(_EK) X(_ban_data) X(pattern)  \
    X(Pattern) X(UNICODE) X(_EXTRA_CASES)
VX_NAMES(Names, WORDGATE_NAMES)

// Native matchers of the pattern engine, by the compiled pattern they
// answer for.  Each entry holds a weak reference to its pattern whose
// callback drops the entry, so an entry lives exactly as long as its
// pattern.  An entry without a matcher remembers a pattern whose own
// methods must answer, so that its text is read only once.
struct Matchers {
    struct Entry {
        PyObject* ref;  // weak reference to the pattern, owned
        std::shared_ptr<const litmatch::Matcher> matcher;  // null: the pattern answers
    };
    std::unordered_map<PyObject*, Entry> by_pattern;
    std::unordered_map<PyObject*, PyObject*> by_ref;  // weak reference -> its key above
};

struct State : vx::StateBase<Names> {
    // The word-file unpickler class, derived from the pickle.Unpickler it was
    // made from; made again when the module's `pickle` offers another one.
    PyObject* unpickler_base = nullptr;
    PyObject* unpickler_cls = nullptr;
    // The interpreter's compiled-pattern type, from the `re` package as the
    // module found it at import.
    PyObject* pattern_type = nullptr;
    // Weak-reference callbacks dropping an entry: one for patterns with a
    // matcher, one for those that answer for themselves.
    PyObject* forget = nullptr;
    PyObject* forget_refused = nullptr;
    PyObject** fields[5] = {&unpickler_base, &unpickler_cls, &pattern_type, &forget, &forget_refused};

    // That package's flag values.
    long flag_ignorecase = 0;
    long flag_unicode = 0;
    std::unique_ptr<Matchers> matchers;

    // The matchers' weak references; the core takes care of fields[].
    int visit(visitproc visit, void* arg) {
        if (matchers)
            for (auto& kv : matchers->by_pattern) Py_VISIT(kv.second.ref);
        return 0;
    }
    void clear() {
        // Detached first: dropping the references may end up running this
        // again, which must find nothing left to release.
        if (std::unique_ptr<Matchers> m = std::move(matchers))
            for (auto& kv : m->by_pattern) Py_XDECREF(kv.second.ref);
    }
};

using vx::Ref;
using N = Names;

using Ctx = vx::Ctx<State>;

// Truth value of obj.<name>: -1 on error.
int attr_true(PyObject* o, Ctx& c, int which) {
    Ref v = c.attr(o, which);
    if (!v) return -1;
    return PyObject_IsTrue(v.get());
}

// `with <file> as f: body(f)`: __exit__ runs on success and on error, and an
// error raised by __exit__ itself keeps the body's error as its context.
template <class Body>
bool with_file(Ctx& c, Ref file, Body&& body) {
    if (!file) return false;
    Ref exit = c.attr(file.get(), N::__exit__);
    if (!exit) return false;
    Ref entered = vx::call_method(file.get(), st(c).n(N::__enter__));
    if (!entered) return false;
    if (body(entered.get())) {
        Ref r = vx::call(exit.get(), Py_None, Py_None, Py_None);
        return bool(r);
    }
    PyObject* exc = PyErr_GetRaisedException();
    Ref hold = Ref::steal(exc);
    Ref tb = Ref::steal(PyException_GetTraceback(exc));
    Ref r = vx::call(exit.get(), reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, tb ? tb.get() : Py_None);
    if (!r) {
        // An __exit__ that re-raises the body's own error leaves it as it is.
        vx::chain_onto(std::move(hold));
        return false;
    }
    // A file's __exit__ never swallows the error; keep it either way.
    PyErr_SetRaisedException(hold.release());
    return false;
}

// open(...) as the builtin of that name, found at call time.
Ref open_file(Ctx& c, PyObject* path, const char* mode, bool utf8) {
    Ref open = vx::global_or_builtin(c.module(), st(c).n(N::open));
    if (!open) return Ref();
    Ref m = vx::str(mode);
    if (!m) return Ref();
    if (!utf8) return vx::call(open.get(), path, m.get());
    Ref enc = vx::str("utf-8");
    Ref kwnames = Ref::steal(PyTuple_Pack(1, st(c).n(N::encoding)));
    if (!enc || !kwnames) return Ref();
    PyObject* argv[] = {path, m.get(), enc.get()};
    return vx::call_kw(open.get(), argv, 2, kwnames.get());
}

// -- the native matcher of the pattern engine ------------------------------------

// Drops the entry that owns the weak reference `ref`, if any.  The caller
// owns nothing of the entry afterwards.
void drop_entry(Matchers& m, PyObject* ref) {
    auto r = m.by_ref.find(ref);
    if (r == m.by_ref.end()) return;
    auto p = m.by_pattern.find(r->second);
    if (p != m.by_pattern.end() && p->second.ref == ref) m.by_pattern.erase(p);
    m.by_ref.erase(r);
    Py_DECREF(ref);
}

// Weak-reference callback: the pattern is gone, so is its entry.
PyObject* forget_pattern(PyObject* module, PyObject* ref) {
    State* s = vx::detail::live_state<State>(module);
    if (s && s->matchers) drop_entry(*s->matchers, ref);
    Py_RETURN_NONE;
}

// Two names for one callback, so that a weak reference tells which kind of
// entry holds it.
PyMethodDef forget_def = {"_forget_matcher", forget_pattern, METH_O, nullptr};
PyMethodDef forget_refused_def = {"_forget_refusal", forget_pattern, METH_O, nullptr};

// The words of a pattern that is nothing but an alternation of literals, as
// `re` reads it: an unescaped character other than the special ones, or a
// backslash before a character that is neither an ASCII letter nor a digit.
// False for anything else.
bool literal_alternatives(PyObject* pattern, std::vector<litmatch::Word>& alts) {
    int kind = PyUnicode_KIND(pattern);
    const void* data = PyUnicode_DATA(pattern);
    Py_ssize_t n = PyUnicode_GET_LENGTH(pattern);
    alts.assign(1, {});
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch == '|') {
            alts.emplace_back();
            continue;
        }
        if (ch == '\\') {
            if (++i >= n) return false;
            ch = PyUnicode_READ(kind, data, i);
            if (ch < 128 && (std::isalnum((int)ch) != 0)) return false;
        } else if (ch < 128 && std::strchr(".^$*+?{[()", (int)ch) != nullptr && ch != 0) {
            return false;
        }
        alts.back().push_back((uint32_t)ch);
    }
    return true;
}

// The extra-cases table as the interpreter's pattern compiler reads it, from
// its own module namespace: the one use of the interpreter's private API in
// the module.  Ignoring case, `re` also pairs the characters this table
// lists (such as the long s with s), and a matcher that must give re's
// answers needs the very same pairs; they are in no public interface.  When
// a later interpreter drops or reshapes the table, `usable` stays false and
// no native matcher is built: the pattern's own methods answer, as they do
// for any pattern the matcher does not take.
bool extra_cases(State& s, litmatch::Fixes& fixes, bool& usable) {
    usable = false;
    Ref mod = Ref::steal(PyImport_ImportModule("re._compiler"));
    Ref table = mod ? vx::getattr(mod.get(), s.n(N::_EXTRA_CASES)) : Ref();
    if (!table) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError) && !PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (!PyDict_CheckExact(table.get())) return true;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(table.get(), &pos, &key, &value)) {
        if (!PyLong_CheckExact(key) || !PyTuple_CheckExact(value)) return true;
        long k = PyLong_AsLong(key);
        if (k < 0 || k > 0x10FFFF) {
            PyErr_Clear();
            return true;
        }
        auto& out = fixes[(uint32_t)k];
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(value); j++) {
            PyObject* item = PyTuple_GET_ITEM(value, j);
            long v = PyLong_CheckExact(item) ? PyLong_AsLong(item) : -1;
            if (v < 0 || v > 0x10FFFF) {
                PyErr_Clear();
                return true;
            }
            out.push_back((uint32_t)v);
        }
    }
    usable = true;
    return true;
}

// Code points that are the lower-case form of another one: the same in
// every interpreter of the process, so worked out once for all of them.
const std::vector<uint32_t>& lower_images() {
    static const std::vector<uint32_t> images = litmatch::lower_images();
    return images;
}

// The matcher for a real compiled pattern of literal words whose answers it
// reproduces, made from the pattern's own text and flags, so that it answers
// for exactly that object whoever compiled it; null for any other pattern.
// False with an error set when the pattern's attributes or the case tables
// could not be read.
bool build_matcher(State& s, PyObject* regex, std::shared_ptr<const litmatch::Matcher>& out) {
    out.reset();
    // The exact type has no __getattr__ of its own: these reads run no code.
    Ref text = vx::getattr(regex, s.n(N::pattern));
    if (!text) return false;
    Ref flags_obj = vx::getattr(regex, s.n(N::flags));
    if (!flags_obj) return false;
    if (!PyUnicode_CheckExact(text.get()) || !PyLong_CheckExact(flags_obj.get())) return true;
    long flags = PyLong_AsLong(flags_obj.get());
    if (flags == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return true;
    }
    bool fold;
    if (flags == s.flag_unicode)
        fold = false;
    else if (flags == (s.flag_unicode | s.flag_ignorecase))
        fold = true;
    else
        return true;
    std::vector<litmatch::Word> alts;
    if (!literal_alternatives(text.get(), alts)) return true;
    litmatch::Fixes fixes;
    if (fold) {
        bool usable = false;
        if (!extra_cases(s, fixes, usable)) return false;
        if (!usable) return true;
    }
    try {
        out = litmatch::Matcher::build(alts, fold, fixes, fold ? lower_images() : std::vector<uint32_t>{});
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// The native matcher answering for `regex`, built on its first use; null
// when the pattern's own methods must answer.  False with an error set when
// it could not be worked out.
bool matcher_for(Ctx& c, PyObject* regex, std::shared_ptr<const litmatch::Matcher>& out) {
    out.reset();
    State& s = st(c);
    if (!s.matchers || !vx::fast::exactly(regex, s.pattern_type)) return true;
    auto it = s.matchers->by_pattern.find(regex);
    if (it != s.matchers->by_pattern.end()) {
        PyObject* target = nullptr;
        int alive = PyWeakref_GetRef(it->second.ref, &target);
        Py_XDECREF(target);  // `regex` itself, held by the caller
        if (alive < 0) PyErr_Clear();
        if (alive == 1 && target == regex) {
            out = it->second.matcher;
            return true;
        }
        // A dead pattern whose callback has not run yet left its address
        // to this one.
        drop_entry(*s.matchers, it->second.ref);
    }
    std::shared_ptr<const litmatch::Matcher> m;
    if (!build_matcher(s, regex, m)) return false;
    // The build may have imported, and so run code: the table is looked up
    // afresh.
    if (!s.matchers || !s.forget || !s.forget_refused) {
        out = std::move(m);
        return true;
    }
    Ref ref = Ref::steal(PyWeakref_NewRef(regex, m ? s.forget : s.forget_refused));
    if (!ref) return false;
    if (!s.matchers) {
        out = std::move(m);
        return true;
    }
    Matchers& table = *s.matchers;
    auto old = table.by_pattern.find(regex);
    if (old != table.by_pattern.end()) drop_entry(table, old->second.ref);
    table.by_ref[ref.get()] = regex;
    table.by_pattern[regex] = Matchers::Entry{ref.release(), m};
    out = std::move(m);
    return true;
}

template <class F>
auto with_chars(PyObject* text, F&& f) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        return f(PyUnicode_1BYTE_DATA(text), (size_t)n);
    case PyUnicode_2BYTE_KIND:
        return f(PyUnicode_2BYTE_DATA(text), (size_t)n);
    default:
        return f(PyUnicode_4BYTE_DATA(text), (size_t)n);
    }
}

bool native_has(const litmatch::Matcher& m, PyObject* text) {
    return with_chars(text, [&](auto* p, size_t n) {
        size_t ms, me;
        return m.find(p, n, 0, &ms, &me, true);
    });
}

// The distinct matched stretches of the text, as findall would give them.
// Most texts hold none, so the set is made only at the first.
Ref native_findall(const litmatch::Matcher& m, PyObject* text) {
    Ref hits;
    bool ok = with_chars(text, [&](auto* p, size_t n) {
        size_t pos = 0, ms, me;
        while (pos < n && m.find(p, n, pos, &ms, &me, false)) {
            if (!hits && !(hits = Ref::steal(PySet_New(nullptr)))) return false;
            Ref piece = Ref::steal(PyUnicode_Substring(text, (Py_ssize_t)ms, (Py_ssize_t)me));
            if (!piece || PySet_Add(hits.get(), piece.get()) < 0) return false;
            pos = me;
        }
        return true;
    });
    if (!ok) return Ref();
    if (!hits) return Ref::steal(PyList_New(0));
    return Ref::steal(PySequence_List(hits.get()));
}

// -- _xor ----------------------------------------------------------------------

// dst[i] = src[i] ^ key[i % k].  The key is laid out in a tile whose length is
// a multiple of k, so every tile-sized block starts at key offset 0 and the
// inner loop is a plain element-wise XOR that the compiler vectorises.
void xor_repeat(unsigned char* __restrict dst, const unsigned char* __restrict src, size_t n,
                const unsigned char* __restrict key, size_t k) {
    constexpr size_t kTile = 4096;
    unsigned char tile_buf[kTile];
    const unsigned char* tile = key;
    size_t len = k;
    if (k < kTile) {
        len = (kTile / k) * k;
        for (size_t j = 0; j < len; j += k) std::memcpy(tile_buf + j, key, k);
        tile = tile_buf;
    }
    size_t i = 0;
    for (; i + len <= n; i += len) {
        unsigned char* __restrict d = dst + i;
        const unsigned char* __restrict s = src + i;
        for (size_t j = 0; j < len; j++) d[j] = s[j] ^ tile[j];
    }
    for (size_t j = 0; i + j < n; j++) dst[i + j] = src[i + j] ^ tile[j];
}

constexpr vx::Param xor_params[] = {{"data", "bytes"}, {"key", "bytes"}};

PyObject* xor_fn(Ctx::Args<xor_params> c) {
    PyObject* data = c.arg<"data">();
    PyObject* key = c.arg<"key">();
    if (!vx::expect_bytes(data, "data")) return nullptr;
    if (!vx::expect_bytes(key, "key")) return nullptr;
    Py_ssize_t n = PyBytes_GET_SIZE(data);
    Py_ssize_t k = PyBytes_GET_SIZE(key);
    if (n > 0 && k == 0) {
        // i % len(key) with an empty key: the interpreter's own error.
        Ref zero = vx::integer(0);
        if (zero) vx::mod(zero.get(), zero.get());
        return nullptr;
    }
    Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, n));
    if (!out || n == 0) return out.release();
    auto* dst = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out.get()));
    const auto* src = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data));
    const auto* kb = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(key));
    if (n >= (1 << 16)) {
        // Both buffers belong to immutable bytes objects; other threads may run.
        Py_BEGIN_ALLOW_THREADS
        xor_repeat(dst, src, (size_t)n, kb, (size_t)k);
        Py_END_ALLOW_THREADS
    } else {
        xor_repeat(dst, src, (size_t)n, kb, (size_t)k);
    }
    return out.release();
}

// -- _load_default_words ---------------------------------------------------------

// The body of the guarded block: the built-in list, or NULL with an error set.
Ref default_words(Ctx& c) {
    State& s = st(c);
    Ref fromlist = Ref::steal(PyList_New(2));
    if (!fromlist) return Ref();
    PyList_SET_ITEM(fromlist.get(), 0, Py_NewRef(s.n(N::_ED)));
    PyList_SET_ITEM(fromlist.get(), 1, Py_NewRef(s.n(N::_EK)));
    PyObject* globals = PyModule_GetDict(c.module());
    Ref mod = Ref::steal(PyImport_ImportModuleLevelObject(s.n(N::_ban_data), globals, nullptr, fromlist.get(), 1));
    if (!mod) return Ref();
    Ref parts[2];
    for (int i = 0; i < 2; i++) {
        parts[i] = c.attr(mod.get(), i == 0 ? N::_ED : N::_EK);
        if (!parts[i]) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name '%U'", s.n(i == 0 ? N::_ED : N::_EK));
            }
            return Ref();
        }
    }
    Ref xor_f = c.global(N::_xor);
    if (!xor_f) return Ref();
    Ref raw = vx::call(xor_f.get(), parts[0].get(), parts[1].get());
    if (!raw) return Ref();
    Ref pickle = c.global(N::pickle);
    if (!pickle) return Ref();
    Ref words = vx::call_method(pickle.get(), s.n(N::loads), raw.get());
    if (!words) return Ref();
    // A list that unpickles to None counts as a failure like any other type:
    // letting None through would only make the merge fail on it later.
    if (!PyList_CheckExact(words.get())) {
        Ref keep;
        const char* name = vx::type_name_utf8(words.get(), keep);
        if (name) PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "list", name);
        return Ref();
    }
    return words;
}

PyObject* load_default_words(Ctx::Args<vx::no_params> c) {
    Ref words = default_words(c);
    if (words) return words.release();
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    return PyList_New(0);
}

// -- the word-file unpickler -------------------------------------------------------

// Word files hold only a list of plain values, which pickle writes without
// naming any global; refusing every global keeps a crafted file from calling
// anything while it is read.
constexpr vx::Param find_class_params[] = {{"self"}, {"module"}, {"name"}};

PyObject* refuse_global(Ctx::Args<find_class_params> c) {
    Ref pickle = c.global(N::pickle);
    if (!pickle) return nullptr;
    Ref error = c.attr(pickle.get(), N::UnpicklingError);
    if (!error) return nullptr;
    Ref where = Ref::steal(PyUnicode_FromFormat("%S.%S", c.arg<"module">(), c.arg<"name">()));
    if (!where) return nullptr;
    Ref msg = vx::prefixed("pickle 词库文件不允许引用全局对象: ", where.get());
    if (!msg) return nullptr;
    vx::raise_object(vx::call(error.get(), msg.get()));
    return nullptr;
}

const vx::FuncDef find_class_def{.name = "find_class", .body = vx::body<refuse_global>,
                                 .doc = "拒绝词库文件中引用的任何全局对象。"};

// A subclass of the module's current pickle.Unpickler whose find_class
// refuses everything; kept until `pickle` offers another base.
Ref word_unpickler(Ctx& c) {
    State& s = st(c);
    Ref pickle = c.global(N::pickle);
    if (!pickle) return Ref();
    Ref base = c.attr(pickle.get(), N::Unpickler);
    if (!base) return Ref();
    if (s.unpickler_cls && s.unpickler_base == base.get()) return Ref::borrow(s.unpickler_cls);
    vx::ClassBuilder b(s, "_WordFileUnpickler", "只读取普通值的 pickle 读取器（词库文件专用）。", base.get());
    Ref ns_cls = b.method(find_class_def).build();
    if (!ns_cls) return Ref();
    Py_XSETREF(s.unpickler_base, Py_NewRef(base.get()));
    Py_XSETREF(s.unpickler_cls, Py_NewRef(ns_cls.get()));
    return ns_cls;
}

// -- PromptBanChecker ----------------------------------------------------------

constexpr vx::Param init_params[] = {{"self"},
                                     {"ban_word_file", "Optional[str]", vx::None},
                                     {"ignore_case", "bool", true},
                                     {"builtin_words", "Optional[List[str]]", vx::None},
                                     {"use_default", "bool", true},
                                     {"exclude_words", "Optional[List[str]]", vx::None}};

PyObject* init(Ctx::Args<init_params> c) {
    PyObject* self = c.arg<"self">();
    PyObject* ban_word_file = c.arg<"ban_word_file">();
    PyObject* builtin_words = c.arg<"builtin_words">();
    PyObject* exclude_words = c.arg<"exclude_words">();
    if (!vx::expect_exact_or_none(ban_word_file, &PyUnicode_Type, "ban_word_file")) return nullptr;
    if (!vx::expect_exact_or_none(builtin_words, &PyList_Type, "builtin_words")) return nullptr;
    if (!vx::expect_exact_or_none(exclude_words, &PyList_Type, "exclude_words")) return nullptr;
    int ignore_case = vx::to_bool(c.arg<"ignore_case">());
    if (ignore_case < 0) return nullptr;
    int use_default = vx::to_bool(c.arg<"use_default">());
    if (use_default < 0) return nullptr;

    if (!c.set_attr(self, N::ban_word_file, ban_word_file)) return nullptr;
    if (!c.set_attr(self, N::ignore_case, ignore_case ? Py_True : Py_False)) return nullptr;
    // A given non-empty list is kept as the same object: the caller may add
    // to it and reload.
    auto list_or_new = [](PyObject* v) -> Ref {
        if (v != Py_None && PyList_GET_SIZE(v) > 0) return Ref::borrow(v);
        return Ref::steal(PyList_New(0));
    };
    Ref bw = list_or_new(builtin_words);
    if (!bw || !c.set_attr(self, N::builtin_words, bw.get())) return nullptr;
    if (!c.set_attr(self, N::use_default, use_default ? Py_True : Py_False)) return nullptr;
    Ref ew = list_or_new(exclude_words);
    if (!ew || !c.set_attr(self, N::exclude_words, ew.get())) return nullptr;
    Ref empty = Ref::steal(PyList_New(0));
    if (!empty || !c.set_attr(self, N::banned_words, empty.get())) return nullptr;
    if (!c.set_attr(self, N::_ban_regex, Py_None)) return nullptr;
    if (!c.set_attr(self, N::_automaton, Py_None)) return nullptr;
    Ref r = vx::call_method(self, st(c).n(N::load_banned_words));
    if (!r) return nullptr;
    Py_RETURN_NONE;
}

// The merge's inner step: each word stripped, kept at its first appearance.
bool add_words(Ctx& c, PyObject* words, PyObject* seen, PyObject* word_list) {
    Ref it = Ref::steal(PyObject_GetIter(words));
    if (!it) return false;
    PyObject* strip = st(c).n(N::strip);
    while (Ref word = Ref::steal(PyIter_Next(it.get()))) {
        Ref w = vx::call_method(word.get(), strip);
        if (!w) return false;
        int t = PyObject_IsTrue(w.get());
        if (t < 0) return false;
        if (!t) continue;
        int in = PySet_Contains(seen, w.get());
        if (in < 0) return false;
        if (in) continue;
        if (PySet_Add(seen, w.get()) < 0 || PyList_Append(word_list, w.get()) < 0) return false;
    }
    return !PyErr_Occurred();
}

// The words of `word_list` that the exclusion list does not name.
Ref exclude(Ctx& c, PyObject* self, Ref word_list) {
    State& s = st(c);
    int on = attr_true(self, c, N::exclude_words);
    if (on <= 0) return on < 0 ? Ref() : std::move(word_list);
    int fold = attr_true(self, c, N::ignore_case);
    if (fold < 0) return Ref();
    Ref excluded = c.attr(self, N::exclude_words);
    if (!excluded) return Ref();
    Ref exclude_set = Ref::steal(PySet_New(nullptr));
    Ref it = Ref::steal(PyObject_GetIter(excluded.get()));
    if (!exclude_set || !it) return Ref();
    while (Ref e = Ref::steal(PyIter_Next(it.get()))) {
        Ref stripped = vx::call_method(e.get(), s.n(N::strip));
        if (!stripped) return Ref();
        int t = PyObject_IsTrue(stripped.get());
        if (t < 0) return Ref();
        if (!t) continue;
        if (fold) {
            stripped = vx::call_method(stripped.get(), s.n(N::lower));
            if (!stripped) return Ref();
        }
        if (PySet_Add(exclude_set.get(), stripped.get()) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    Ref kept = Ref::steal(PyList_New(0));
    if (!kept) return Ref();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(word_list.get()); i++) {
        Ref w = Ref::borrow(PyList_GET_ITEM(word_list.get(), i));
        Ref probe = fold ? vx::call_method(w.get(), s.n(N::lower)) : Ref::borrow(w.get());
        if (!probe) return Ref();
        int in = PySet_Contains(exclude_set.get(), probe.get());
        if (in < 0) return Ref();
        if (!in && PyList_Append(kept.get(), w.get()) < 0) return Ref();
    }
    return kept;
}

// list.sort(key=len, reverse=True): longest first, equal lengths keeping
// their order (a stable sort on the descending length).
bool sort_longest_first(PyObject* list) {
    Py_ssize_t n = PyList_GET_SIZE(list);
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> keyed;  // (length, index)
    keyed.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* w = PyList_GET_ITEM(list, i);
        Py_ssize_t len = PyUnicode_CheckExact(w) ? PyUnicode_GET_LENGTH(w) : PyObject_Size(w);
        if (len < 0) return false;
        keyed.emplace_back(len, i);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<PyObject*> items((size_t)n);
    for (Py_ssize_t i = 0; i < n; i++) items[(size_t)i] = PyList_GET_ITEM(list, keyed[(size_t)i].second);
    for (Py_ssize_t i = 0; i < n; i++) PyList_SET_ITEM(list, i, items[(size_t)i]);
    return true;
}

constexpr vx::Param self_params[] = {{"self"}};

PyObject* load_banned_words(Ctx::Args<self_params> c) {
    State& s = st(c);
    PyObject* self = c.arg<"self">();
    Ref seen = Ref::steal(PySet_New(nullptr));
    Ref word_list = Ref::steal(PyList_New(0));
    if (!seen || !word_list) return nullptr;

    int use_default = attr_true(self, c, N::use_default);
    if (use_default < 0) return nullptr;
    if (use_default) {
        Ref loader = c.global(N::_load_default_words);
        if (!loader) return nullptr;
        Ref words = vx::call(loader.get());
        if (!words || !add_words(c, words.get(), seen.get(), word_list.get())) return nullptr;
    }
    {
        Ref words = c.attr(self, N::builtin_words);
        if (!words || !add_words(c, words.get(), seen.get(), word_list.get())) return nullptr;
    }
    int has_file = attr_true(self, c, N::ban_word_file);
    if (has_file < 0) return nullptr;
    if (has_file) {
        Ref os_path = c.global_attr(N::os, N::path);
        if (!os_path) return nullptr;
        Ref file = c.attr(self, N::ban_word_file);
        if (!file) return nullptr;
        Ref exists = vx::call_method(os_path.get(), s.n(N::exists), file.get());
        if (!exists) return nullptr;
        int ok = PyObject_IsTrue(exists.get());
        if (ok < 0) return nullptr;
        if (!ok) {
            Ref file2 = c.attr(self, N::ban_word_file);
            if (!file2) return nullptr;
            Ref text = Ref::steal(PyObject_Format(file2.get(), nullptr));
            if (!text) return nullptr;
            Ref msg = vx::prefixed("违禁词文件不存在: ", text.get());
            if (!msg) return nullptr;
            vx::raise_object(vx::call(PyExc_FileNotFoundError, msg.get()));
            return nullptr;
        }
        Ref file3 = c.attr(self, N::ban_word_file);
        if (!file3) return nullptr;
        Ref words = vx::call_method(self, s.n(N::_load_from_file), file3.get());
        if (!words || !add_words(c, words.get(), seen.get(), word_list.get())) return nullptr;
    }
    word_list = exclude(c, self, std::move(word_list));
    if (!word_list || !sort_longest_first(word_list.get())) return nullptr;
    if (!c.set_attr(self, N::banned_words, word_list.get())) return nullptr;
    Ref r = vx::call_method(self, s.n(N::_build_engine));
    if (!r) return nullptr;
    Py_RETURN_NONE;
}

PyObject* build_engine(Ctx::Args<self_params> c) {
    State& s = st(c);
    PyObject* self = c.arg<"self">();
    int any = attr_true(self, c, N::banned_words);
    if (any < 0) return nullptr;
    if (!any) {
        if (!c.set_attr(self, N::_ban_regex, Py_None)) return nullptr;
        if (!c.set_attr(self, N::_automaton, Py_None)) return nullptr;
        Py_RETURN_NONE;
    }
    {
        Ref words = c.attr(self, N::banned_words);
        if (!words) return nullptr;
        Py_ssize_t n = PyObject_Size(words.get());
        if (n < 0) return nullptr;
        Ref count = vx::integer(n);
        Ref threshold = c.global(N::_AC_THRESHOLD);
        if (!count || !threshold) return nullptr;
        int big = PyObject_RichCompareBool(count.get(), threshold.get(), Py_GE);
        if (big < 0) return nullptr;
        if (big) {
            Ref has_ac = c.global(N::_HAS_AC);
            if (!has_ac) return nullptr;
            int ac = PyObject_IsTrue(has_ac.get());
            if (ac < 0) return nullptr;
            if (ac) {
                Ref automaton = vx::call_method(self, s.n(N::_build_automaton));
                if (!automaton || !c.set_attr(self, N::_automaton, automaton.get())) return nullptr;
                if (!c.set_attr(self, N::_ban_regex, Py_None)) return nullptr;
                Py_RETURN_NONE;
            }
        }
    }
    if (!c.set_attr(self, N::_automaton, Py_None)) return nullptr;
    Ref escape = c.global_attr(N::re, N::escape);
    Ref words = escape ? c.attr(self, N::banned_words) : Ref();
    if (!escape || !words) return nullptr;
    Ref escaped = Ref::steal(PyList_New(0));
    Ref it = Ref::steal(PyObject_GetIter(words.get()));
    if (!escaped || !it) return nullptr;
    while (Ref w = Ref::steal(PyIter_Next(it.get()))) {
        Ref e = vx::call(escape.get(), w.get());
        if (!e || PyList_Append(escaped.get(), e.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Ref bar = vx::str("|");
    if (!bar) return nullptr;
    Ref pattern = Ref::steal(PyUnicode_Join(bar.get(), escaped.get()));
    if (!pattern) return nullptr;
    int fold = attr_true(self, c, N::ignore_case);
    if (fold < 0) return nullptr;
    Ref flags;
    if (fold) {
        flags = c.global_attr(N::re, N::IGNORECASE);
    } else {
        flags = vx::integer(0);
    }
    if (!flags) return nullptr;
    Ref compile = c.global_attr(N::re, N::compile);
    Ref kwnames = Ref::steal(PyTuple_Pack(1, s.n(N::flags)));
    if (!compile || !kwnames) return nullptr;
    PyObject* argv[] = {pattern.get(), flags.get()};
    Ref regex = vx::call_kw(compile.get(), argv, 1, kwnames.get());
    if (!regex) return nullptr;
    {
        // Built now rather than on the first screening, which then runs at
        // full speed from the start.
        std::shared_ptr<const litmatch::Matcher> m;
        if (!matcher_for(c, regex.get(), m)) return nullptr;
    }
    if (!c.set_attr(self, N::_ban_regex, regex.get())) return nullptr;
    Py_RETURN_NONE;
}

PyObject* build_automaton(Ctx::Args<self_params> c) {
    State& s = st(c);
    PyObject* self = c.arg<"self">();
    Ref ac = c.global(N::ahocorasick);
    if (!ac) return nullptr;
    Ref automaton = vx::call_method(ac.get(), s.n(N::Automaton));
    if (!automaton) return nullptr;
    Ref words = c.attr(self, N::banned_words);
    if (!words) return nullptr;
    Ref add_word = c.attr(automaton.get(), N::add_word);
    Ref it = Ref::steal(PyObject_GetIter(words.get()));
    if (!add_word || !it) return nullptr;
    while (Ref word = Ref::steal(PyIter_Next(it.get()))) {
        int fold = attr_true(self, c, N::ignore_case);
        if (fold < 0) return nullptr;
        Ref key = fold ? vx::call_method(word.get(), s.n(N::lower)) : Ref::borrow(word.get());
        if (!key) return nullptr;
        Ref r = vx::call(add_word.get(), key.get(), word.get());
        if (!r) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Ref r = vx::call_method(automaton.get(), s.n(N::make_automaton));
    if (!r) return nullptr;
    return automaton.release();
}

// The text the automaton scans: lower-cased when matching ignores case, as
// its keys are.
Ref search_text(Ctx& c, PyObject* self, PyObject* text) {
    int fold = attr_true(self, c, N::ignore_case);
    if (fold < 0) return Ref();
    return fold ? vx::call_method(text, st(c).n(N::lower)) : Ref::borrow(text);
}

constexpr vx::Param text_params[] = {{"self"}, {"text", "str"}};

// What a screening asks of the engine: every distinct word found
// (find_matched_words), or whether there is one (_has_banned_word, which
// stops at the first).
enum class Ask { All, Any };

// The automaton engine: iter() over the text as its keys were made, giving
// (end, word) pairs that may overlap.
PyObject* ask_automaton(Ctx& c, PyObject* self, PyObject* text, Ask ask) {
    Ref target = search_text(c, self, text);
    if (!target) return nullptr;
    Ref hits;
    if (ask == Ask::All && !(hits = Ref::steal(PySet_New(nullptr)))) return nullptr;
    // The automaton may have been replaced by the lower() call above.
    Ref current = c.attr(self, N::_automaton);
    if (!current) return nullptr;
    Ref it = vx::call_method(current.get(), c.n(N::iter), target.get());
    if (!it) return nullptr;
    it = Ref::steal(PyObject_GetIter(it.get()));
    if (!it) return nullptr;
    if (ask == Ask::Any) {
        Ref first = Ref::steal(PyIter_Next(it.get()));
        if (first) Py_RETURN_TRUE;
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_FALSE;
    }
    while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
        Ref end, word;
        if (!vx::unpack(pair.get(), end, word) || PySet_Add(hits.get(), word.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return PySequence_List(hits.get());
}

// The pattern engine: the native matcher where it answers for the pattern,
// the pattern's own search or findall otherwise.
PyObject* ask_pattern(Ctx& c, PyObject* regex, PyObject* text, Ask ask) {
    if (regex == Py_None) return ask == Ask::All ? PyList_New(0) : Py_NewRef(Py_False);
    std::shared_ptr<const litmatch::Matcher> m;
    if (!matcher_for(c, regex, m)) return nullptr;
    if (m) return ask == Ask::All ? native_findall(*m, text).release() : PyBool_FromLong(native_has(*m, text));
    if (ask == Ask::Any) {
        Ref found = vx::call_method(regex, c.n(N::search), text);
        if (!found) return nullptr;
        return PyBool_FromLong(found.get() != Py_None);
    }
    Ref found = vx::call_method(regex, c.n(N::findall), text);
    if (!found) return nullptr;
    Ref distinct = Ref::steal(PySet_New(found.get()));
    if (!distinct) return nullptr;
    return PySequence_List(distinct.get());
}

// The engine the checker holds at this call: a true `_automaton`, else
// `_ban_regex`.
PyObject* screen(Ctx::Args<text_params>& c, Ask ask) {
    PyObject* self = c.arg<"self">();
    PyObject* text = c.arg<"text">();
    if (!vx::expect_str(text, "text")) return nullptr;
    Ref automaton = c.attr(self, N::_automaton);
    if (!automaton) return nullptr;
    int has_ac = PyObject_IsTrue(automaton.get());
    if (has_ac < 0) return nullptr;
    if (has_ac) return ask_automaton(c, self, text, ask);
    Ref regex = c.attr(self, N::_ban_regex);
    if (!regex) return nullptr;
    return ask_pattern(c, regex.get(), text, ask);
}

PyObject* find_matched_words(Ctx::Args<text_params> c) { return screen(c, Ask::All); }
PyObject* has_banned_word(Ctx::Args<text_params> c) { return screen(c, Ask::Any); }

constexpr vx::Param prompt_params[] = {{"self"}, {"prompt", "str"}};

PyObject* check(Ctx::Args<prompt_params> c) {
    State& s = st(c);
    PyObject* self = c.arg<"self">();
    PyObject* prompt = c.arg<"prompt">();
    if (!vx::expect_str(prompt, "prompt")) return nullptr;
    Ref hit = vx::call_method(self, s.n(N::_has_banned_word), prompt);
    if (!hit) return nullptr;
    int t = PyObject_IsTrue(hit.get());
    if (t < 0) return nullptr;
    if (!t) return Py_NewRef(prompt);
    Ref hit_words = vx::call_method(self, s.n(N::find_matched_words), prompt);
    if (!hit_words) return nullptr;
    return vx::words::raise_banned(c, hit_words.get());
}

constexpr vx::Param file_params[] = {{"file_path", "str"}};

PyObject* load_from_file(Ctx::Args<file_params> c) {
    State& s = st(c);
    PyObject* file_path = c.arg<"file_path">();
    if (!vx::expect_str(file_path, "file_path")) return nullptr;
    Ref os_path = c.global_attr(N::os, N::path);
    if (!os_path) return nullptr;
    Ref parts = vx::call_method(os_path.get(), s.n(N::splitext), file_path);
    if (!parts) return nullptr;
    Ref ext_raw = Ref::steal(PySequence_GetItem(parts.get(), 1));
    if (!ext_raw) return nullptr;
    Ref ext = vx::call_method(ext_raw.get(), s.n(N::lower));
    if (!ext) return nullptr;
    int is_pickle = 0;
    for (const char* want : {".pkl", ".pickle"}) {
        Ref w = vx::str(want);
        if (!w) return nullptr;
        is_pickle = PyObject_RichCompareBool(ext.get(), w.get(), Py_EQ);
        if (is_pickle != 0) break;
    }
    if (is_pickle < 0) return nullptr;

    if (is_pickle) {
        Ref data;
        bool ok = with_file(c, open_file(c, file_path, "rb", false), [&](PyObject* f) {
            Ref cls = word_unpickler(c);
            if (!cls) return false;
            Ref reader = vx::call(cls.get(), f);
            if (!reader) return false;
            data = vx::call_method(reader.get(), s.n(N::load));
            return bool(data);
        });
        if (!ok) return nullptr;
        if (!PyList_Check(data.get())) {
            Ref name = Ref::steal(PyType_GetName(Py_TYPE(data.get())));
            if (!name) return nullptr;
            Ref msg = vx::prefixed("pickle 文件内容必须是 list，当前类型: ", name.get());
            if (msg) vx::raise_object(vx::call(PyExc_ValueError, msg.get()));
            return nullptr;
        }
        Ref out = Ref::steal(PyList_New(0));
        Ref it = Ref::steal(PyObject_GetIter(data.get()));
        if (!out || !it) return nullptr;
        while (Ref w = Ref::steal(PyIter_Next(it.get()))) {
            Ref text = Ref::steal(PyObject_Str(w.get()));
            if (!text || PyList_Append(out.get(), text.get()) < 0) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
        return out.release();
    }

    Ref words = Ref::steal(PyList_New(0));
    if (!words) return nullptr;
    bool ok = with_file(c, open_file(c, file_path, "r", true), [&](PyObject* f) {
        Ref it = Ref::steal(PyObject_GetIter(f));
        if (!it) return false;
        while (Ref line = Ref::steal(PyIter_Next(it.get()))) {
            Ref w = vx::call_method(line.get(), s.n(N::strip));
            if (!w || PyList_Append(words.get(), w.get()) < 0) return false;
        }
        return !PyErr_Occurred();
    });
    if (!ok) return nullptr;
    return words.release();
}

constexpr vx::Param create_params[] = {{"words", "List[str]"}, {"output_path", "str"}};

PyObject* create_pickle_file(Ctx::Args<create_params> c) {
    State& s = st(c);
    PyObject* words = c.arg<"words">();
    PyObject* output_path = c.arg<"output_path">();
    if (!vx::expect_list(words, "words")) return nullptr;
    if (!vx::expect_str(output_path, "output_path")) return nullptr;
    Ref cleaned = Ref::steal(PyList_New(0));
    Ref it = Ref::steal(PyObject_GetIter(words));
    if (!cleaned || !it) return nullptr;
    while (Ref w = Ref::steal(PyIter_Next(it.get()))) {
        int t = PyObject_IsTrue(w.get());
        if (t < 0) return nullptr;
        if (!t) continue;
        Ref stripped = vx::call_method(w.get(), s.n(N::strip));
        if (!stripped) return nullptr;
        t = PyObject_IsTrue(stripped.get());
        if (t < 0) return nullptr;
        if (t && PyList_Append(cleaned.get(), stripped.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    // The pickle is made in memory before the file is opened: a word that
    // cannot be pickled must not leave an existing file emptied or cut short.
    Ref pickle = c.global(N::pickle);
    if (!pickle) return nullptr;
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    if (!io) return nullptr;
    Ref buffer = Ref::steal(PyObject_CallMethod(io.get(), "BytesIO", nullptr));
    if (!buffer) return nullptr;
    Ref dumped = vx::call_method(pickle.get(), s.n(N::dump), cleaned.get(), buffer.get());
    if (!dumped) return nullptr;
    Ref data = Ref::steal(PyObject_CallMethod(buffer.get(), "getvalue", nullptr));
    if (!data) return nullptr;
    bool ok = with_file(c, open_file(c, output_path, "wb", false), [&](PyObject* f) {
        Ref r = Ref::steal(PyObject_CallMethod(f, "write", "O", data.get()));
        return bool(r);
    });
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

// -- checkers that travel ----------------------------------------------------
//
// A checker pickles and copies as its attributes, except that its automaton
// goes as pickled bytes of its own, read back by __setstate__: where
// pyahocorasick cannot load (an isolated subinterpreter) the error then says
// so, rather than a bare import failure deep inside whatever sent the checker.

PyObject* get_state(Ctx::Args<self_params> c) {
    Ref automaton;
    Ref state = vx::words::state_without(c.arg<"self">(), c.n(N::_automaton), &automaton);
    if (!state) return nullptr;
    if (!automaton || automaton.get() == Py_None) return state.release();
    Ref pickle = c.global(N::pickle);
    if (!pickle) return nullptr;
    Ref blob = Ref::steal(PyObject_CallMethod(pickle.get(), "dumps", "O", automaton.get()));
    if (!blob) return nullptr;
    return PyTuple_Pack(2, state.get(), blob.get());
}

// The automaton from its bytes.  A failure to import pyahocorasick in a
// subinterpreter, where it refuses to load, is said in plain words.
Ref load_automaton(Ctx& c, PyObject* blob) {
    Ref pickle = c.global(N::pickle);
    if (!pickle) return Ref();
    Ref automaton = vx::call_method(pickle.get(), c.n(N::loads), blob);
    if (automaton || PyInterpreterState_Get() == PyInterpreterState_Main()) return automaton;
    if (!PyErr_ExceptionMatches(PyExc_ImportError) || PyErr_ExceptionMatches(PyExc_ModuleNotFoundError))
        return Ref();
    Ref failure = Ref::steal(PyErr_GetRaisedException());
    // Only when the library itself is what cannot load here.
    Ref probe = Ref::steal(PyImport_ImportModule("ahocorasick"));
    bool refused = !probe && PyErr_ExceptionMatches(PyExc_ImportError) &&
                   !PyErr_ExceptionMatches(PyExc_ModuleNotFoundError);
    if (!probe) PyErr_Clear();
    if (!refused) {
        PyErr_SetRaisedException(failure.release());
        return Ref();
    }
    Ref msg = vx::str("pyahocorasick 无法在子解释器中加载，使用 AC 自动机引擎的检测器不能传入子解释器；"
                      "请在创建检测器前设置 _HAS_AC = False 改用正则引擎，或在子解释器中新建检测器");
    if (!msg) return Ref();
    Ref error = vx::call(PyExc_ImportError, msg.get());
    if (!error) return Ref();
    PyException_SetContext(error.get(), Py_NewRef(failure.get()));
    PyException_SetCause(error.get(), failure.release());
    PyErr_SetRaisedException(error.release());
    return Ref();
}

constexpr vx::Param state_params[] = {{"self"}, {"state"}};

PyObject* set_state(Ctx::Args<state_params> c) {
    PyObject* self = c.arg<"self">();
    PyObject* state = c.arg<"state">();
    PyObject* attrs = state;
    Ref automaton;
    if (PyTuple_CheckExact(state) && PyTuple_GET_SIZE(state) == 2 && PyDict_Check(PyTuple_GET_ITEM(state, 0))) {
        attrs = PyTuple_GET_ITEM(state, 0);
        automaton = load_automaton(c, PyTuple_GET_ITEM(state, 1));
        if (!automaton) return nullptr;
    }
    if (!PyDict_Check(attrs)) {
        PyErr_SetString(PyExc_TypeError, "state is not a dictionary");
        return nullptr;
    }
    Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict) return nullptr;
    // As the unpickler restores a plain instance: names interned, no
    // __setattr__ involved.
    Ref items = Ref::steal(PyDict_Items(attrs));
    if (!items) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        PyObject* key = Py_NewRef(PyTuple_GET_ITEM(item, 0));
        if (PyUnicode_CheckExact(key)) PyUnicode_InternInPlace(&key);
        Ref k = Ref::steal(key);
        if (PyDict_SetItem(dict.get(), k.get(), PyTuple_GET_ITEM(item, 1)) < 0) return nullptr;
    }
    if (automaton && PyDict_SetItem(dict.get(), c.n(N::_automaton), automaton.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// -- declarations ----------------------------------------------------------------

const vx::FuncDef xor_def{
    .name = "_xor", .body = vx::body<xor_fn>,
    .doc = "循环密钥异或：data 的第 i 个字节与 key[i % len(key)] 异或。\n\n"
           "    同一个密钥再做一次即可还原数据，加密与解密共用此函数。\n    ",
    .returns = "bytes", .kind = vx::Kind::Function};
const vx::FuncDef default_words_def{
    .name = "_load_default_words", .body = vx::body<load_default_words>,
    .doc = "从加密的内置词库加载违禁词。\n\n"
           "    _ban_data 模块由构建脚本生成，内含 XOR 加密后的 pickle 数据，\n"
           "    与其他模块一样编译进包内。任何失败都返回空列表。\n    ",
    .returns = "List[str]", .kind = vx::Kind::Function};

const vx::FuncDef init_def{
    .name = "__init__", .body = vx::body<init>,
    .doc = "\n        初始化违禁词检测器\n\n"
           "        :param ban_word_file: 用户违禁词文件路径（支持 .txt / .pkl / .pickle）\n"
           "        :param ignore_case: 是否忽略大小写，默认 True\n"
           "        :param builtin_words: 额外传入的违禁词列表\n"
           "        :param use_default: 是否加载包内置默认词库，默认 True\n"
           "        :param exclude_words: 排除词列表，从所有已加载来源中移除\n"
           "        "};
const vx::FuncDef load_def{
    .name = "load_banned_words", .body = vx::body<load_banned_words>,
    .doc = "\n        按优先级加载并合并多来源违禁词，清洗、去重、长词优先排序，重建正则。\n\n"
           "        加载顺序：1. 包内置默认词库 → 2. builtin_words 参数 → 3. ban_word_file 用户文件\n"
           "        ",
    .returns = "None"};
const vx::FuncDef engine_def{
    .name = "_build_engine", .body = vx::body<build_engine>,
    .doc = "根据词库规模自动选择最优匹配引擎：AC 自动机 或 正则", .returns = "None"};
const vx::FuncDef automaton_def{
    .name = "_build_automaton", .body = vx::body<build_automaton>,
    .doc = "构建 Aho-Corasick 自动机（忽略大小写时键为小写，值为原词）"};
const vx::FuncDef find_def{
    .name = "find_matched_words", .body = vx::body<find_matched_words>,
    .doc = "\n        查找文本中所有命中的违禁词（去重返回）\n\n"
           "        :param text: 待检测文本\n"
           "        :return: 命中的违禁词列表\n"
           "        ",
    .returns = "List[str]"};
const vx::FuncDef has_def{
    .name = "_has_banned_word", .body = vx::body<has_banned_word>,
    .doc = "\n        快速判断文本中是否包含违禁词（首次命中即返回）。\n"
           "        用于 check() 方法的快速路径。\n"
           "        ",
    .returns = "bool"};
const vx::FuncDef check_def{
    .name = "check", .body = vx::body<check>,
    .doc = "\n        校验提示词，存在违禁词则抛出自定义异常\n\n"
           "        :param prompt: 待检测文本\n"
           "        :return: 校验通过时返回原文本\n"
           "        :raises PromptBanError: 检测到违禁词时抛出\n"
           "        ",
    .returns = "str"};
const vx::FuncDef from_file_def{
    .name = "_load_from_file", .body = vx::body<load_from_file>,
    .doc = "\n        根据文件扩展名加载违禁词列表。\n\n"
           "        - .pkl / .pickle: 使用 pickle 反序列化（期望内容为 list[str]）\n"
           "        - 其他: 按文本行逐行读取\n"
           "        ",
    .returns = "List[str]", .kind = vx::Kind::Static};
const vx::FuncDef create_def{
    .name = "create_pickle_file", .body = vx::body<create_pickle_file>,
    .doc = "\n        将违禁词列表序列化为 pickle 文件，供后续加载使用。\n\n"
           "        :param words: 违禁词列表\n"
           "        :param output_path: 输出路径（建议以 .pkl 结尾）\n"
           "        ",
    .returns = "None", .kind = vx::Kind::Static};

const vx::FuncDef getstate_def{
    .name = "__getstate__", .body = vx::body<get_state>,
    .doc = "供 pickle 与 copy 使用的实例状态；AC 自动机以其自身的 pickle 字节保存。"};
const vx::FuncDef setstate_def{
    .name = "__setstate__", .body = vx::body<set_state>,
    .doc = "由 __getstate__ 的结果（或实例属性字典）恢复实例。", .returns = "None"};
const vx::FuncDef copy_def{
    .name = "__copy__", .body = vx::body<vx::words::copy_instance>,
    .doc = "浅拷贝：新实例与原实例共用各属性值（包括匹配引擎）。"};

constexpr const char* class_doc =
    "\n    提示词违禁词检测器\n\n"
    "    特性：\n"
    "    - 内置默认违禁词库，开箱即用\n"
    "    - 支持通过 builtin_words 或 ban_word_file 追加违禁词，所有来源自动合并去重\n"
    "    - 小词库使用预编译正则匹配；大词库自动切换 Aho-Corasick 算法\n"
    "      （需安装 pyahocorasick: pip install vorpix[fast]），线性时间扫描\n"
    "    - 支持忽略大小写、长词优先匹配\n"
    "    ";

int exec_module(PyObject* m, State& s) {
    if (vx::bind_import(m, "os", "os") < 0) return -1;
    if (vx::bind_import(m, "pickle", "pickle") < 0) return -1;
    if (vx::bind_import(m, "re", "re") < 0) return -1;
    {
        // Kept apart from the module's `re`, which callers may rebind: these
        // tell a real compiled pattern and read its flags.
        Ref re = Ref::steal(PyImport_ImportModule("re"));
        if (!re) return -1;
        Ref type = vx::getattr(re.get(), s.n(N::Pattern));
        Ref fi = vx::getattr(re.get(), s.n(N::IGNORECASE));
        Ref fu = vx::getattr(re.get(), s.n(N::UNICODE));
        if (!type || !fi || !fu) return -1;
        s.flag_ignorecase = PyLong_AsLong(fi.get());
        s.flag_unicode = PyLong_AsLong(fu.get());
        if (PyErr_Occurred()) return -1;
        s.pattern_type = type.release();
        s.forget = PyCFunction_NewEx(&forget_def, m, nullptr);
        if (!s.forget) return -1;
        s.forget_refused = PyCFunction_NewEx(&forget_refused_def, m, nullptr);
        if (!s.forget_refused) return -1;
        s.matchers = std::make_unique<Matchers>();
    }
    if (vx::bind_from(m, "typing", {"List", "Optional", "Set"}) < 0) return -1;
    if (vx::bind_from(m, "faultdefs", {"PromptBanError"}) < 0) return -1;
    if (PyModule_Add(m, "_AC_THRESHOLD", PyLong_FromLong(50)) < 0) return -1;

    // The automaton library is optional: without it the pattern engine
    // serves every list size.
    bool has_ac = true;
    if (vx::bind_import(m, "ahocorasick", "ahocorasick") < 0) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) return -1;
        PyErr_Clear();
        has_ac = false;
    }
    if (PyModule_AddObjectRef(m, "_HAS_AC", has_ac ? Py_True : Py_False) < 0) return -1;

    if (vx::bind_function(m, s, xor_def) < 0) return -1;
    if (vx::bind_function(m, s, default_words_def) < 0) return -1;

    vx::ClassBuilder b(s, "PromptBanChecker", class_doc);
    b.method(init_def)
        .method(load_def)
        .method(engine_def)
        .method(automaton_def)
        .method(find_def)
        .method(has_def)
        .method(check_def)
        .method(from_file_def)
        .method(create_def)
        .method(getstate_def)
        .method(setstate_def)
        .method(copy_def);
    return vx::add_class(m, b, "PromptBanChecker");
}

}  // namespace

VX_MODULE(wordgate, State, exec_module, "提示词违禁词校验工具。")
