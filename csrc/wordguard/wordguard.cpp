// vorpix.wordguard: screens text for banned words written so that a plain
// substring match misses them (full-width, styled or look-alike letters,
// case, leetspeak, the other Chinese script, noise characters between the
// letters, doubled letters), and only as whole words where words are
// separated by spaces.
//
// The matching is engine.hpp's, which calls no Python code; this file turns
// arguments into its options and words, keeps the engine in a capsule on the
// instance, and turns its hits into Hit tuples.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine.hpp"
#include "vx.hpp"
#include "words.hpp"

namespace {

#define WORDGUARD_NAMES(X)                                                                                  \
    X(strip) X(words) X(ignore_case) X(fold_width) X(skip_chars) X(max_skip) X(collapse_repeats) X(edges)   \
    X(allow) X(fold_chinese) X(fold_lookalike) X(fold_styled) X(fold_leet) X(fold_tags) X(_guard) X(Hit)    \
    X(PromptBanError) X(error_msg) X(data) X(banned_words) X(word) X(none)
VX_NAMES(Names, WORDGUARD_NAMES)

struct State : vx::StateBase<Names> {
    PyObject* hit_type = nullptr;  // the Hit class made at import
    PyObject** fields[1] = {&hit_type};
};

using vx::Ref;
using N = Names;
using Ctx = vx::Ctx<State>;

constexpr const char* kCapsule = "vorpix.wordguard.Guard";

// What a guard is built from, by name: the constructor's arguments, or the
// attributes a pickled guard brings back.
struct Settings {
    PyObject* words;
    PyObject* ignore_case;
    PyObject* fold_width;
    PyObject* skip_chars;
    PyObject* max_skip;
    PyObject* collapse_repeats;
    PyObject* edges;
    PyObject* allow;
    PyObject* fold_chinese;
    PyObject* fold_lookalike;
    PyObject* fold_styled;
    PyObject* fold_leet;
    PyObject* fold_tags;
};

// The attributes a guard keeps its settings in, in the order they are
// checked (the words, then the allow-list, come last).
constexpr int kSettingNames[] = {N::ignore_case,    N::fold_width,  N::skip_chars, N::max_skip,  N::collapse_repeats,
                                 N::edges,          N::fold_chinese, N::fold_lookalike, N::fold_styled, N::fold_leet,
                                 N::fold_tags,      N::words,       N::allow};
constexpr PyObject* Settings::*kSettingFields[] = {
    &Settings::ignore_case,  &Settings::fold_width,     &Settings::skip_chars,  &Settings::max_skip,
    &Settings::collapse_repeats, &Settings::edges,      &Settings::fold_chinese, &Settings::fold_lookalike,
    &Settings::fold_styled,  &Settings::fold_leet,      &Settings::fold_tags,   &Settings::words,
    &Settings::allow};
static_assert(std::size(kSettingNames) == std::size(kSettingFields));
static_assert(sizeof(Settings) == sizeof(kSettingFields) / sizeof(kSettingFields[0]) * sizeof(PyObject*),
              "every setting is named once");

// The settings as converted, kept as the instance's attributes.
struct Converted {
    Ref max_skip;    // the int max_skip became
    Ref skip_chars;  // None or an exact str
    Ref edges;       // "word" or "none"
    Ref words;       // the kept words as written (list of str)
    Ref allow;       // the kept allowed entries as written (list of str)
};

// str(obj) as UTF-32.
std::u32string to_u32(PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    std::u32string out((size_t)n, 0);
    for (Py_ssize_t i = 0; i < n; i++) out[(size_t)i] = (char32_t)PyUnicode_READ_CHAR(s, i);
    return out;
}

// Step 1: the options, in the documented order.
bool read_options(Ctx& c, const Settings& in, wg::Options& o, Converted& out) {
    int t;
    if ((t = vx::to_bool(in.ignore_case)) < 0) return false;
    o.ignore_case = t;
    if ((t = vx::to_bool(in.fold_width)) < 0) return false;
    o.fold_width = t;
    if (!vx::expect_exact_or_none(in.skip_chars, &PyUnicode_Type, "skip_chars")) return false;
    out.max_skip = vx::to_int(in.max_skip, "max_skip");
    if (!out.max_skip) return false;
    if ((t = vx::to_bool(in.collapse_repeats)) < 0) return false;
    o.collapse = t;
    int overflow = 0;
    long skip_n = PyLong_AsLongAndOverflow(out.max_skip.get(), &overflow);
    if (skip_n == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || (overflow == 0 && skip_n < 0)) {
        PyErr_SetString(PyExc_ValueError, "max_skip must not be negative");
        return false;
    }
    o.max_skip = (overflow > 0 || skip_n > INT_MAX) ? INT_MAX : (int)skip_n;
    out.skip_chars = Ref::borrow(in.skip_chars);
    if (in.skip_chars != Py_None) {
        o.custom_skip = true;
        std::u32string chars = to_u32(in.skip_chars);
        o.skip.assign(chars.begin(), chars.end());
        std::sort(o.skip.begin(), o.skip.end());
        out.skip_chars = Ref::steal(PyUnicode_FromObject(in.skip_chars));
        if (!out.skip_chars) return false;
    }
    if (!vx::expect_str(in.edges, "edges")) return false;
    bool* folds[] = {&o.fold_chinese, &o.fold_lookalike, &o.fold_styled, &o.fold_leet, &o.fold_tags};
    PyObject* given[] = {in.fold_chinese, in.fold_lookalike, in.fold_styled, in.fold_leet, in.fold_tags};
    for (size_t k = 0; k < std::size(folds); k++) {
        if ((t = vx::to_bool(given[k])) < 0) return false;
        *folds[k] = t;
    }
    // The value of edges is checked once every argument has its type.
    if (PyUnicode_Compare(in.edges, c.n(N::word)) == 0) {
        o.edges = wg::Edges::Word;
        out.edges = Ref::borrow(c.n(N::word));
    } else if (PyUnicode_Compare(in.edges, c.n(N::none)) == 0) {
        o.edges = wg::Edges::None;
        out.edges = Ref::borrow(c.n(N::none));
    } else {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "edges must be 'word' or 'none', not %R", in.edges);
        return false;
    }
    return true;
}

// Step 2: the words or allowed entries of an iterable of str, each stripped
// and handed to `add`; those it keeps are listed as written.
template <class Add>
bool read_words(Ctx& c, PyObject* items, const char* what, Ref& kept, Add&& add) {
    if (PyUnicode_Check(items) || PyBytes_Check(items) || PyByteArray_Check(items)) {
        PyErr_Format(PyExc_TypeError, "%s must be an iterable of str, not %T", what, items);
        return false;
    }
    Ref it = Ref::steal(PyObject_GetIter(items));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be an iterable of str, not %T", what, items);
        }
        return false;
    }
    kept = Ref::steal(PyList_New(0));
    if (!kept) return false;
    Py_ssize_t index = 0;
    while (Ref w = Ref::steal(PyIter_Next(it.get()))) {
        if (!PyUnicode_Check(w.get())) {
            PyErr_Format(PyExc_TypeError, "%s must hold str only; item %zd is %T", what, index, w.get());
            return false;
        }
        index++;
        Ref stripped = vx::call_method(w.get(), c.n(N::strip));
        if (!stripped) return false;
        if (!PyUnicode_Check(stripped.get())) {
            PyErr_SetString(PyExc_TypeError, "str.strip() returned a non-str");
            return false;
        }
        if (!add(to_u32(stripped.get()))) continue;
        Ref plain = Ref::steal(PyUnicode_FromObject(stripped.get()));
        if (!plain || PyList_Append(kept.get(), plain.get()) < 0) return false;
    }
    return !PyErr_Occurred();
}

// A built guard: the engine and its words as the caller wrote them (a hit
// names the word by its index).
struct Guard {
    wg::Engine engine;
    std::vector<std::u32string> names;
};

void free_guard(PyObject* capsule) {
    delete static_cast<std::shared_ptr<Guard>*>(PyCapsule_GetPointer(capsule, kCapsule));
}

// Builds the engine from the settings (options, then words and allowed
// entries, then the trie and tables) and sets the instance's attributes.
bool setup(Ctx& c, PyObject* self, const Settings& in) {
    wg::Options o;
    Converted conv;
    if (!read_options(c, in, o, conv)) return false;
    auto g = std::make_shared<Guard>(Guard{wg::Engine(std::move(o)), {}});
    if (!read_words(c, in.words, "words", conv.words, [&](const std::u32string& w) {
            if (!g->engine.add_word(w)) return false;
            g->names.push_back(w);
            return true;
        }))
        return false;
    if (in.allow == Py_None) {
        conv.allow = Ref::steal(PyList_New(0));
        if (!conv.allow) return false;
    } else if (!read_words(c, in.allow, "allow", conv.allow, [&](const std::u32string& w) {
                   // An entry kept even when merged, so that it travels as given.
                   g->engine.add_allowed(w);
                   return !w.empty();
               })) {
        return false;
    }
    g->engine.finish();

    auto* holder = new std::shared_ptr<Guard>(std::move(g));
    Ref capsule = Ref::steal(PyCapsule_New(holder, kCapsule, free_guard));
    if (!capsule) {
        delete holder;
        return false;
    }
    // The context is what guard_of() reads: the name needs no comparing.
    if (PyCapsule_SetContext(capsule.get(), holder) < 0) return false;
    const wg::Options& opt = (*holder)->engine.options();
    auto flag = [](bool v) { return v ? Py_True : Py_False; };
    return c.set_attr(self, N::words, conv.words.get()) && c.set_attr(self, N::ignore_case, flag(opt.ignore_case)) &&
           c.set_attr(self, N::fold_width, flag(opt.fold_width)) &&
           c.set_attr(self, N::skip_chars, conv.skip_chars.get()) &&
           c.set_attr(self, N::max_skip, conv.max_skip.get()) &&
           c.set_attr(self, N::collapse_repeats, flag(opt.collapse)) && c.set_attr(self, N::edges, conv.edges.get()) &&
           c.set_attr(self, N::allow, conv.allow.get()) &&
           c.set_attr(self, N::fold_chinese, flag(opt.fold_chinese)) &&
           c.set_attr(self, N::fold_lookalike, flag(opt.fold_lookalike)) &&
           c.set_attr(self, N::fold_styled, flag(opt.fold_styled)) && c.set_attr(self, N::fold_leet, flag(opt.fold_leet)) &&
           c.set_attr(self, N::fold_tags, flag(opt.fold_tags)) && c.set_attr(self, N::_guard, capsule.get());
}

// The engine of an instance, held through its capsule: a re-initialisation
// of the instance while a call runs (Python code that a collection runs as
// the result is built) replaces the capsule, which this keeps alive.
struct Held {
    Ref capsule;
    Guard* g = nullptr;
    Guard* operator->() const { return g; }
    Guard& operator*() const { return *g; }
    explicit operator bool() const { return g != nullptr; }
};

// Read with the generic look-up, which leaves the instance's attributes
// where they are: asking for the instance dict would build one, and the
// interpreter's clean-up of a built dict, when an allocation fails while the
// instance dies, drops whatever exception is on its way out.  Only a capsule
// this module made (its name is our very string) is taken.
Held guard_of(Ctx& c, PyObject* self) {
    Ref found = Ref::steal(PyObject_GenericGetAttr(self, c.n(N::_guard)));
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
        PyErr_Clear();
    }
    void* holder = nullptr;
    if (found && PyCapsule_CheckExact(found.get()) && PyCapsule_GetName(found.get()) == kCapsule)
        holder = PyCapsule_GetContext(found.get());
    if (!holder) {
        PyErr_SetString(PyExc_TypeError, "WordGuard instance is not initialised (call __init__ first)");
        return {};
    }
    return {std::move(found), static_cast<std::shared_ptr<Guard>*>(holder)->get()};
}

// -- methods ------------------------------------------------------------------

constexpr vx::Param init_params[] = {{"self"},
                                     {"words", "Iterable[str]"},
                                     {"ignore_case", "bool", true},
                                     {"fold_width", "bool", true},
                                     {"skip_chars", "Optional[str]", vx::None},
                                     {"max_skip", "int", 2},
                                     {"collapse_repeats", "bool", true},
                                     {"edges", "str", "word"},
                                     {"allow", "Optional[Iterable[str]]", vx::None},
                                     {"fold_chinese", "bool", false},
                                     {"fold_lookalike", "bool", true},
                                     {"fold_styled", "bool", true},
                                     {"fold_leet", "bool", true},
                                     {"fold_tags", "bool", true}};

PyObject* init(Ctx::Args<init_params> c) {
    const Settings in{c.arg<"words">(),       c.arg<"ignore_case">(),  c.arg<"fold_width">(),
                      c.arg<"skip_chars">(),  c.arg<"max_skip">(),     c.arg<"collapse_repeats">(),
                      c.arg<"edges">(),       c.arg<"allow">(),        c.arg<"fold_chinese">(),
                      c.arg<"fold_lookalike">(), c.arg<"fold_styled">(), c.arg<"fold_leet">(),
                      c.arg<"fold_tags">()};
    if (!setup(c, c.arg<"self">(), in)) return nullptr;
    Py_RETURN_NONE;
}

constexpr vx::Param from_checker_params[] = {{"cls"}, {"checker", "object"}};

PyObject* from_checker(Ctx::Args<from_checker_params> c) {
    Ref words = c.attr(c.arg<"checker">(), N::banned_words);
    if (!words) return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(1, words.get()));
    if (!args) return nullptr;
    return PyObject_Call(c.arg<"cls">(), args.get(), c.kwargs);
}

// The hits of `text` by the instance's guard; nullptr with an error set.
template <bool Filter = true>
Held hits_of(Ctx& c, PyObject* self, PyObject* text, std::vector<wg::Hit>& hits) {
    Held g = guard_of(c, self);
    if (!g) return {};
    std::vector<uint32_t> idx;
    const size_t n = (size_t)PyUnicode_GET_LENGTH(text);
    // index() then find(), with nothing in between that could run Python
    // code: the scan holds references into the engine's entries.
    auto scan = [&](const auto* s) {
        if (!PyUnicode_IS_ASCII(text)) g->engine.index(s, n, idx);
        if constexpr (Filter) g->engine.find(s, n, idx, hits);
        else g->engine.find_unfiltered(s, n, idx, hits);
    };
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: scan(PyUnicode_1BYTE_DATA(text)); break;
    case PyUnicode_2BYTE_KIND: scan(PyUnicode_2BYTE_DATA(text)); break;
    default: scan(PyUnicode_4BYTE_DATA(text)); break;
    }
    return g;
}

Ref word_at(const Guard& g, int32_t w) {
    const std::u32string& t = g.names[(size_t)w];
    return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data(), (Py_ssize_t)t.size()));
}

constexpr vx::Param text_params[] = {{"self"}, {"text", "str"}};

template <bool Filter>
PyObject* find_hits(Ctx::Args<text_params> c) {
    PyObject* text = c.arg<"text">();
    if (!vx::expect_str(text, "text")) return nullptr;
    std::vector<wg::Hit> hits;
    Held g = hits_of<Filter>(c, c.arg<"self">(), text, hits);
    if (!g) return nullptr;
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    if (hits.empty()) return out.release();
    Ref hit_cls = c.global(N::Hit);
    if (!hit_cls) return nullptr;
    // The class made at import is a named tuple, whose __new__ (Python code)
    // makes it through tuple's: called here directly, a hit costs half.
    // Whatever else the module's Hit has become is called as it is.
    const bool own = hit_cls.get() == vx::st(c).hit_type;
    for (const wg::Hit& h : hits) {
        Ref w = word_at(*g, h.word);
        Ref s = vx::integer((long long)h.start), e = vx::integer((long long)h.end);
        if (!w || !s || !e) return nullptr;
        Ref hit;
        if (own) {
            Ref fields = Ref::steal(PyTuple_Pack(3, w.get(), s.get(), e.get()));
            Ref args = fields ? Ref::steal(PyTuple_Pack(1, fields.get())) : Ref();
            if (!args) return nullptr;
            hit = Ref::steal(PyTuple_Type.tp_new(reinterpret_cast<PyTypeObject*>(hit_cls.get()), args.get(), nullptr));
        } else {
            hit = vx::call(hit_cls.get(), w.get(), s.get(), e.get());
        }
        if (!hit || PyList_Append(out.get(), hit.get()) < 0) return nullptr;
    }
    return out.release();
}

PyObject* find(Ctx::Args<text_params> c) { return find_hits<true>(c); }
PyObject* find_unfiltered(Ctx::Args<text_params> c) { return find_hits<false>(c); }

PyObject* check(Ctx::Args<text_params> c) {
    PyObject* text = c.arg<"text">();
    if (!vx::expect_str(text, "text")) return nullptr;
    std::vector<wg::Hit> hits;
    Held g = hits_of(c, c.arg<"self">(), text, hits);
    if (!g) return nullptr;
    if (hits.empty()) return Py_NewRef(text);
    Ref found = Ref::steal(PyList_New(0));
    if (!found) return nullptr;
    std::vector<int32_t> named;
    for (const wg::Hit& h : hits) {
        if (std::find(named.begin(), named.end(), h.word) != named.end()) continue;
        named.push_back(h.word);
        Ref w = word_at(*g, h.word);
        if (!w || PyList_Append(found.get(), w.get()) < 0) return nullptr;
    }
    return vx::words::raise_banned(c, found.get());
}

// A guard travels as its attributes (its words and options, and whatever a
// caller added) and is built again on arrival; its native part stays behind.
constexpr vx::Param self_params[] = {{"self"}};

PyObject* get_state(Ctx::Args<self_params> c) {
    return vx::words::state_without(c.arg<"self">(), c.n(N::_guard)).release();
}

constexpr vx::Param state_params[] = {{"self"}, {"state"}};

PyObject* set_state(Ctx::Args<state_params> c) {
    PyObject* self = c.arg<"self">();
    PyObject* state = c.arg<"state">();
    if (!PyDict_Check(state)) {
        PyErr_SetString(PyExc_TypeError, "state is not a dictionary");
        return nullptr;
    }
    // A guard pickled before an option existed comes back as it worked then:
    // substring matches and none of the later folds.
    Settings in{};
    Ref hold[std::size(kSettingNames)];
    for (size_t k = 0; k < std::size(kSettingNames); k++) {
        const int name = kSettingNames[k];
        PyObject* got = nullptr;
        if (PyDict_GetItemRef(state, c.n(name), &got) < 0) return nullptr;
        if (got) {
            hold[k] = Ref::steal(got);
        } else if (name == N::edges) {
            hold[k] = Ref::borrow(c.n(N::none));
        } else if (name == N::allow) {
            hold[k] = Ref::borrow(Py_None);
        } else if (name == N::fold_chinese || name == N::fold_lookalike || name == N::fold_styled ||
                   name == N::fold_leet || name == N::fold_tags) {
            hold[k] = Ref::borrow(Py_False);
        } else {
            PyErr_Format(PyExc_KeyError, "state lacks %R", c.n(name));
            return nullptr;
        }
        in.*kSettingFields[k] = hold[k].get();
    }
    Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict) return nullptr;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(state, &pos, &key, &value)) {
        // A native guard never travels; the one built below takes its place.
        bool guard_key = PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "_guard") == 0;
        if (PyDict_SetItem(dict.get(), key, guard_key ? Py_None : value) < 0) return nullptr;
    }
    if (!setup(c, self, in)) return nullptr;
    Py_RETURN_NONE;
}

// -- declarations -----------------------------------------------------------------

const vx::FuncDef init_def{
    .name = "__init__", .body = vx::body<init>,
    .doc = "\n        建立筛查器。\n\n"
           "        :param words: 违禁词，任意 str 的可迭代对象；去掉首尾空白，丢弃空词，\n"
           "            规范形式相同的词只保留第一个\n"
           "        :param ignore_case: 是否忽略大小写（规范形式再做 casefold），默认 True\n"
           "        :param fold_width: 是否做 NFKC 兼容归一（全角、带圈、花体字母与数字、连字），默认 True\n"
           "        :param skip_chars: 可跳过的字符；None 为默认集合（按 Unicode 类别：\n"
           "            Cf、Mn、Me 为不可见字符，Z*、Cc、P*、S* 为可见分隔符），\n"
           "            给出 str 时只跳过其中的字符，类别规则同样适用\n"
           "        :param max_skip: 词内两个字符之间最多跳过的连续可见分隔符个数，默认 2；\n"
           "            不可见字符不计数，总是跳过\n"
           "        :param collapse_repeats: 是否跳过与前一个字符相同的重复字符，默认 True\n"
           "        :param edges: \"word\"（默认）：含非宽字母或数字的词只按整词命中，命中段前后\n"
           "            （越过不可见字符）不能紧挨非宽字母或数字；\"none\"：任何位置都命中\n"
           "        :param allow: 放行词，任意 str 的可迭代对象，与违禁词同样规范化；文本中放行词\n"
           "            所占的一段不报告命中，默认 None\n"
           "        :param fold_chinese: 繁体与异体汉字按简体比较，默认 False（一个简体字常对应几个\n"
           "            繁体字，如 干 与 幹、乾，单字词会误报；开启时可用 allow 放行）\n"
           "        :param fold_lookalike: 形似拉丁字母的其他文字字母（西里尔、希腊等）按拉丁字母读，\n"
           "            只在含拉丁字母、或字母全都形似拉丁字母的一段（空白之间）中，默认 True\n"
           "        :param fold_styled: 小型大写字母、负圈与负方框字母、区域指示符号、装饰数字\n"
           "            按所代表的字母或数字读，默认 True\n"
           "        :param fold_leet: 代替字母的数字与符号（4 @ 作 a、3 作 e、1 ! 作 i、0 作 o、\n"
           "            5 $ 作 s、7 作 t 等）也按字母读，只在含字母的一段中，默认 True\n"
           "        :param fold_tags: 标签字符（U+E0020–U+E007E）按其代表的 ASCII 字符读，默认 True\n\n"
           "        参数按 ignore_case、fold_width、skip_chars、max_skip、collapse_repeats、edges、\n"
           "        fold_chinese、fold_lookalike、fold_styled、fold_leet、fold_tags、words、allow 的顺序检查。\n"
           "        ",
    .keyword_only = 12};
const vx::FuncDef from_checker_def{
    .name = "from_checker", .body = vx::body<from_checker>,
    .doc = "\n        以 PromptBanChecker 的 banned_words 建立筛查器，其余参数同构造函数。\n        ",
    .returns = "WordGuard", .kind = vx::Kind::Class, .var_kwargs = "options"};
const vx::FuncDef find_def{
    .name = "find", .body = vx::body<find>,
    .doc = "\n        查找文本中的违禁词。\n\n"
           "        :param text: 待检测文本\n"
           "        :return: Hit(word, start, end) 列表，按文本顺序、互不重叠、最左最长；\n"
           "            text[start:end] 是原文中写出该词的一段（含其中被跳过的字符）\n"
           "        ",
    .returns = "List[Hit]"};
const vx::FuncDef find_unfiltered_def{
    .name = "_find_unfiltered", .body = vx::body<find_unfiltered>,
    .doc = "\n        find() 不预先排除不可能命中的起点：结果相同，较慢（供测试比对）。\n        ",
    .returns = "List[Hit]"};
const vx::FuncDef check_def{
    .name = "check", .body = vx::body<check>,
    .doc = "\n        校验文本，存在违禁词则抛出 PromptBanError\n\n"
           "        :param text: 待检测文本\n"
           "        :return: 校验通过时返回原文本\n"
           "        :raises PromptBanError: error_msg 为 \"违禁词: \" 加逗号连接的命中词，data 为命中词列表\n"
           "        ",
    .returns = "str"};
const vx::FuncDef getstate_def{
    .name = "__getstate__", .body = vx::body<get_state>,
    .doc = "供 pickle 与 copy 使用的状态：违禁词与各选项；匹配结构在恢复时重建。"};
const vx::FuncDef copy_def{
    .name = "__copy__", .body = vx::body<vx::words::copy_instance>,
    .doc = "浅拷贝：新实例与原实例共用各属性值（包括匹配结构）。"};
const vx::FuncDef setstate_def{
    .name = "__setstate__", .body = vx::body<set_state>,
    .doc = "由 __getstate__ 的结果重建筛查器。", .returns = "None"};

constexpr const char* class_doc =
    "\n    识别常见变形写法的违禁词筛查器\n\n"
    "    文本与违禁词逐字符比较规范形式：字符的 NFKC 形式（fold_width），再 casefold（ignore_case）。\n"
    "    匹配规则：\n"
    "    - 不可见字符（格式字符 Cf、组合符号 Mn/Me）在词内总是跳过，不计入 max_skip；\n"
    "    - 可见分隔符（空白 Z*/Cc、标点 P*、符号 S*）在词内最多连续跳过 max_skip 个，且只在两侧\n"
    "      都是 CJK 宽字符（如 \"血 腥\"），或两侧都是单独书写的字母或数字时（如 \"n u d e\"、\n"
    "      \"f.u.c.k\"）才跳过，因此 \"an album\" 不会命中 anal；单独书写指前后（越过不可见字符\n"
    "      与相同字符）都不是窄字母或数字；\n"
    "    - collapse_repeats 时，与前一个读入字符规范形式相同的字符可以跳过，词本身需要的\n"
    "      重复仍须出现（ass 命中 ass 与 aasss，不命中 as）；跳过的重复只在一处命中里有两个以上\n"
    "      字符重复、或同一字符至少重复三次时才算数（nnuuddee、nuuude 命中 nude，nuude 与\n"
    "      vacuum 中的 cum 不算）；\n"
    "    - 匹配不以被跳过的字符开始或结束；多个词在同一位置命中时取最长，等长取先列出的词。\n"
    "    ";

constexpr const char* hit_doc = "一处命中：违禁词 word，原文位置 text[start:end]。";

int exec_module(PyObject* m, State& s) {
    if (vx::bind_from(m, "typing", {"Iterable", "List", "NamedTuple", "Optional"}) < 0) return -1;
    if (vx::bind_from(m, "faultdefs", {"PromptBanError"}) < 0) return -1;
    {
        Ref collections = Ref::steal(PyImport_ImportModule("collections"));
        if (!collections) return -1;
        Ref nt = vx::getattr(collections.get(), "namedtuple");
        Ref name = vx::str("Hit");
        Ref fields = Ref::steal(Py_BuildValue("(sss)", "word", "start", "end"));
        if (!nt || !name || !fields) return -1;
        Ref kw = Ref::steal(Py_BuildValue("{sO}", "module", s.module_name));
        Ref args = Ref::steal(PyTuple_Pack(2, name.get(), fields.get()));
        if (!kw || !args) return -1;
        Ref hit = Ref::steal(PyObject_Call(nt.get(), args.get(), kw.get()));
        if (!hit) return -1;
        Ref doc = vx::str(hit_doc);
        if (!doc || PyObject_SetAttrString(hit.get(), "__doc__", doc.get()) < 0) return -1;
        if (PyModule_AddObjectRef(m, "Hit", hit.get()) < 0) return -1;
        s.hit_type = hit.release();
    }
    vx::ClassBuilder b(s, "WordGuard", class_doc);
    b.method(init_def)
        .method(from_checker_def)
        .method(find_def)
        .method(find_unfiltered_def)
        .method(check_def)
        .method(getstate_def)
        .method(setstate_def)
        .method(copy_def);
    return vx::add_class(m, b, "WordGuard");
}

}  // namespace

VX_MODULE(wordguard, State, exec_module, "识别变形写法的违禁词筛查。")
