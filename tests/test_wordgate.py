import inspect
import os
import pathlib
import pickle
import subprocess
import sys
import types

import faultdefs
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vorpix.wordgate as wg
from vorpix.wordgate import PromptBanChecker

WORDS_FILE = pathlib.Path(__file__).resolve().parent.parent / "csrc" / "_ban_data" / "words.txt"
# Fillers that occur in no test text, to take a list past the automaton threshold.
FILLERS = [f"qz{i:03d}" for i in range(60)]


def make(words, **kw):
    kw.setdefault("use_default", False)
    return PromptBanChecker(builtin_words=list(words), **kw)


@pytest.fixture(params=["pattern", "automaton"])
def engine(request, monkeypatch):
    """Builds checkers on one engine: the automaton one is given >= 50 words."""
    monkeypatch.setattr(wg, "_HAS_AC", request.param == "automaton")

    def build(words, **kw):
        words = list(words)
        if request.param == "automaton":
            words += FILLERS
        c = make(words, **kw)
        assert (c._automaton is not None) == (request.param == "automaton")
        return c

    build.kind = request.param
    return build


def reference_merge(sources, exclude, ignore_case):
    seen, out = set(), []
    for source in sources:
        for word in source:
            w = word.strip()
            if w and w not in seen:
                seen.add(w)
                out.append(w)
    if exclude:
        if ignore_case:
            ex = {e.strip().lower() for e in exclude if e.strip()}
            out = [w for w in out if w.lower() not in ex]
        else:
            ex = {e.strip() for e in exclude if e.strip()}
            out = [w for w in out if w not in ex]
    out.sort(key=len, reverse=True)
    return out


# -- module surface -------------------------------------------------------------


def test_module_names_and_order():
    names = list(vars(wg))
    order = ["os", "pickle", "re", "List", "Optional", "Set", "PromptBanError", "_AC_THRESHOLD",
             "ahocorasick", "_HAS_AC", "_xor", "_load_default_words", "PromptBanChecker"]
    assert [n for n in names if n in order] == order
    assert wg.os is os and wg.pickle is pickle
    assert wg.PromptBanError is faultdefs.PromptBanError
    assert wg._AC_THRESHOLD == 50 and type(wg._AC_THRESHOLD) is int
    assert wg._HAS_AC is True
    assert wg.__doc__ == "提示词违禁词校验工具。"
    assert PromptBanChecker.__bases__ == (object,)
    assert "需安装 pyahocorasick: pip install vorpix[fast]" in PromptBanChecker.__doc__


@pytest.mark.parametrize("member, first_line", [
    ("__init__", "初始化违禁词检测器"),
    ("load_banned_words", "按优先级加载并合并多来源违禁词，清洗、去重、长词优先排序，重建正则。"),
    ("_build_engine", "根据词库规模自动选择最优匹配引擎：AC 自动机 或 正则"),
    ("find_matched_words", "查找文本中所有命中的违禁词（去重返回）"),
    ("_has_banned_word", "快速判断文本中是否包含违禁词（首次命中即返回）。"),
    ("check", "校验提示词，存在违禁词则抛出自定义异常"),
    ("_load_from_file", "根据文件扩展名加载违禁词列表。"),
    ("create_pickle_file", "将违禁词列表序列化为 pickle 文件，供后续加载使用。"),
])
def test_member_docstrings(member, first_line):
    doc = inspect.getdoc(getattr(PromptBanChecker, member))
    assert doc.splitlines()[0] == first_line
    assert inspect.getdoc(wg._load_default_words).splitlines()[0] == "从加密的内置词库加载违禁词。"


def test_signatures_and_kinds():
    init = inspect.signature(PromptBanChecker.__init__)
    assert [(p.name, p.default, p.annotation) for p in list(init.parameters.values())[1:]] == [
        ("ban_word_file", None, "Optional[str]"), ("ignore_case", True, "bool"),
        ("builtin_words", None, "Optional[List[str]]"), ("use_default", True, "bool"),
        ("exclude_words", None, "Optional[List[str]]")]
    assert isinstance(inspect.getattr_static(PromptBanChecker, "_load_from_file"), staticmethod)
    assert isinstance(inspect.getattr_static(PromptBanChecker, "create_pickle_file"), staticmethod)
    assert PromptBanChecker._build_automaton.__annotations__ == {}
    assert inspect.signature(wg._xor).return_annotation == "bytes"


# -- construction and argument checks ---------------------------------------------


def test_attributes_after_construction():
    words = ["w"]
    c = PromptBanChecker(ignore_case=0, builtin_words=words, use_default="", exclude_words=[])
    assert list(vars(c)) == ["ban_word_file", "ignore_case", "builtin_words", "use_default", "exclude_words",
                             "banned_words", "_ban_regex", "_automaton"]
    assert c.ignore_case is False and c.use_default is False
    assert c.builtin_words is words
    assert c.exclude_words == [] and c.ban_word_file is None
    empty = []
    d = make([], exclude_words=empty)
    assert d.builtin_words == [] and d.exclude_words is not empty


def test_caller_list_is_kept_and_reload_rereads_it():
    words = ["alpha"]
    c = PromptBanChecker(builtin_words=words, use_default=False)
    words.append("omega")
    assert c.banned_words == ["alpha"]
    old = c.banned_words
    c.load_banned_words()
    assert c.banned_words == ["alpha", "omega"] and c.banned_words is not old
    assert c._has_banned_word("an omega")


def _type_error(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


class StrList(list):
    pass


@pytest.mark.parametrize("call, message", [
    (lambda: PromptBanChecker(builtin_words=("a",)), _type_error("builtin_words", "list", "tuple")),
    (lambda: PromptBanChecker(exclude_words=StrList()), _type_error("exclude_words", "list", "StrList")),
    (lambda: PromptBanChecker(ban_word_file=pathlib.Path("w.txt")), _type_error("ban_word_file", "str", "PosixPath")),
    (lambda: make(["a"]).check(b"a"), _type_error("prompt", "str", "bytes")),
    (lambda: make(["a"]).find_matched_words(None), _type_error("text", "str", "NoneType")),
    (lambda: make(["a"])._has_banned_word(1), _type_error("text", "str", "int")),
    (lambda: PromptBanChecker._load_from_file(pathlib.Path("w.txt")), _type_error("file_path", "str", "PosixPath")),
    (lambda: PromptBanChecker.create_pickle_file(("a",), "o.pkl"), _type_error("words", "list", "tuple")),
    (lambda: PromptBanChecker.create_pickle_file([], b"o.pkl"), _type_error("output_path", "str", "bytes")),
    (lambda: wg._xor(bytearray(b"x"), b"k"), _type_error("data", "bytes", "bytearray")),
    (lambda: wg._xor(b"x", "k"), _type_error("key", "bytes", "str")),
])
def test_argument_type_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_wrong_argument_count():
    with pytest.raises(TypeError, match="positional"):
        PromptBanChecker(None, True, None, True, None, 1)
    with pytest.raises(TypeError, match="missing"):
        make(["a"]).check()


# -- the merge ---------------------------------------------------------------------


@pytest.mark.parametrize("words, exclude, ignore_case, expected", [
    ([" a ", "a", "A", "", "   "], None, True, ["a", "A"]),
    (["ab", "abcd", "abc"], None, True, ["abcd", "abc", "ab"]),
    (["bb", "a", "aa", "c", "dd"], None, True, ["bb", "aa", "dd", "a", "c"]),
    (["\t\u3000word\n"], None, True, ["word"]),
    (["foo", "Foo", "bar"], ["  FOO "], True, ["bar"]),
    (["foo", "Foo", "bar"], ["  FOO "], False, ["foo", "Foo", "bar"]),
    (["foo", "Foo", "bar"], [" Foo"], False, ["foo", "bar"]),
    (["foo", "bar"], ["", "  "], True, ["foo", "bar"]),
])
def test_merge_cleans_dedups_excludes_and_orders(words, exclude, ignore_case, expected):
    c = make(words, exclude_words=exclude, ignore_case=ignore_case)
    assert c.banned_words == expected


@settings(max_examples=150, deadline=None)
@given(
    words=st.lists(st.text(alphabet="aAbB \t.", max_size=5), max_size=30),
    exclude=st.lists(st.text(alphabet="aAbB ", max_size=4), max_size=4),
    ignore_case=st.booleans(),
)
def test_merge_matches_reference(words, exclude, ignore_case):
    c = make(words, exclude_words=exclude, ignore_case=ignore_case)
    assert c.banned_words == reference_merge([words], exclude, ignore_case)


def test_sources_merge_in_order(monkeypatch, tmp_path):
    monkeypatch.setattr(wg, "_load_default_words", lambda: [" dd", "x"])
    path = tmp_path / "w.txt"
    path.write_text("bb\ncc\nee\n", encoding="utf-8")
    c = PromptBanChecker(ban_word_file=str(path), builtin_words=["x", "bb"])
    assert c.banned_words == ["dd", "bb", "cc", "ee", "x"]

    def boom():
        raise AssertionError("built-in list read although use_default is false")

    monkeypatch.setattr(wg, "_load_default_words", boom)
    c.use_default = False
    c.load_banned_words()
    assert c.banned_words == ["bb", "cc", "ee", "x"]


def test_non_string_source_element_fails():
    with pytest.raises(AttributeError):
        make(["a", 3])
    with pytest.raises(AttributeError):
        make(["a"], exclude_words=[None])


def test_missing_and_empty_file(tmp_path):
    assert make(["a"], ban_word_file="").banned_words == ["a"]
    missing = str(tmp_path / "nope.txt")
    with pytest.raises(FileNotFoundError) as info:
        make(["a"], ban_word_file=missing)
    assert info.value.args == ("违禁词文件不存在: " + missing,)
    with pytest.raises(IsADirectoryError):
        make(["a"], ban_word_file=str(tmp_path))


@pytest.mark.parametrize("bad", ["missing.txt", "broken.pkl"])
def test_failed_reload_keeps_previous_state(tmp_path, bad):
    good = tmp_path / "good.txt"
    good.write_text("\n".join(["gw"] + FILLERS), encoding="utf-8")
    (tmp_path / "broken.pkl").write_bytes(b"\x80\x05not a pickle")
    c = PromptBanChecker(ban_word_file=str(good), use_default=False)
    words, automaton, regex = c.banned_words, c._automaton, c._ban_regex
    c.ban_word_file = str(tmp_path / bad)
    with pytest.raises(Exception):
        c.load_banned_words()
    assert c.banned_words is words and c._automaton is automaton and c._ban_regex is regex
    assert c._has_banned_word("gw")


# -- engine choice -------------------------------------------------------------------


@pytest.mark.parametrize("count, has_ac, kind", [
    (0, True, None), (49, True, "pattern"), (50, True, "automaton"), (50, False, "pattern"), (300, False, "pattern"),
])
def test_engine_choice(monkeypatch, count, has_ac, kind):
    monkeypatch.setattr(wg, "_HAS_AC", has_ac)
    c = make([f"w{i:04d}" for i in range(count)])
    assert len(c.banned_words) == count
    assert (c._ban_regex is not None) == (kind == "pattern")
    assert (c._automaton is not None) == (kind == "automaton")
    if kind == "pattern":
        assert isinstance(c._ban_regex, type(wg.re.compile("")))
        assert c._has_banned_word(f"x w{count - 1:04d} x")
    if kind == "automaton":
        assert type(c._automaton).__module__ == "ahocorasick"
        assert c.find_matched_words("w0001 w0002") != []


def test_threshold_and_flag_are_read_at_each_load(monkeypatch):
    c = make(["a", "b", "c"])
    assert c._ban_regex is not None
    monkeypatch.setattr(wg, "_AC_THRESHOLD", 3)
    c.load_banned_words()
    assert c._automaton is not None and c._ban_regex is None
    monkeypatch.setattr(wg, "_HAS_AC", False)
    c.load_banned_words()
    assert c._automaton is None and c._ban_regex is not None


def test_engine_modules_are_read_at_use(monkeypatch):
    calls = []
    real_ac = wg.ahocorasick

    class Recording:
        def __init__(self):
            self.inner = real_ac.Automaton()

        def add_word(self, key, value):
            calls.append((key, value))
            return self.inner.add_word(key, value)

        def make_automaton(self):
            calls.append("made")
            self.inner.make_automaton()

        def iter(self, text):
            return self.inner.iter(text)

    monkeypatch.setattr(wg, "ahocorasick", types.SimpleNamespace(Automaton=Recording))
    c = make(["Big"] + FILLERS)
    assert isinstance(c._automaton, Recording)
    assert calls[-1] == "made" and ("big", "Big") in calls and len(calls) == 62
    assert c.find_matched_words("a BIG one") == ["Big"]
    seen_flags = []
    real_re = wg.re
    monkeypatch.setattr(wg, "re", types.SimpleNamespace(
        escape=real_re.escape, IGNORECASE=real_re.IGNORECASE,
        compile=lambda p, flags: seen_flags.append(flags) or real_re.compile(p, flags=flags)))
    make(["x"], ignore_case=False)
    make(["x"], ignore_case=True)
    assert seen_flags == [0, real_re.IGNORECASE]


# -- matching ---------------------------------------------------------------------------


@pytest.mark.parametrize("words, text, ignore_case, pattern_hits, automaton_hits", [
    (["ab", "abc"], "xabcx", True, {"abc"}, {"ab", "abc"}),
    (["ab", "bc"], "abc", True, {"ab"}, {"ab", "bc"}),
    (["Abc"], "xABCx", True, {"ABC"}, {"Abc"}),
    (["Foo", "foo"], "FOO", True, {"FOO"}, {"foo"}),
    (["abc"], "ABC", False, set(), set()),
    (["abc"], "abc abc ABC abc", False, {"abc"}, {"abc"}),
    (["a.b"], "axb", True, set(), set()),
    (["a.b"], "an a.b", True, {"a.b"}, {"a.b"}),
    (["ab", "abcd", "abc"], "xxabcdxx", True, {"abcd"}, {"ab", "abc", "abcd"}),
    (["裸体"], "一幅裸体画", True, {"裸体"}, {"裸体"}),
    (["zz"], "clean text", True, set(), set()),
])
def test_engines_find_words(engine, words, text, ignore_case, pattern_hits, automaton_hits):
    c = engine(words, ignore_case=ignore_case)
    expected = pattern_hits if engine.kind == "pattern" else automaton_hits
    found = c.find_matched_words(text)
    assert len(found) == len(set(found)) and set(found) == expected
    assert c._has_banned_word(text) is bool(expected)


def test_check_clean_and_hit(engine):
    c = engine(["ab", "cd"])
    prompt = "".join(["a clean ", "prompt"])
    assert c.check(prompt) is prompt
    with pytest.raises(faultdefs.PromptBanError) as info:
        c.check("xx AB yy cd ab")
    err = info.value
    assert type(err.data) is list
    assert set(err.data) == ({"AB", "cd", "ab"} if engine.kind == "pattern" else {"ab", "cd"})
    assert err.error_msg == "违禁词: " + ",".join(err.data)


def test_no_words_passes_everything():
    c = make([" ", ""])
    assert c.banned_words == [] and c._ban_regex is None and c._automaton is None
    prompt = "anything at all"
    assert c.check(prompt) is prompt
    assert c.find_matched_words(prompt) == [] and c._has_banned_word(prompt) is False


def test_check_raises_through_current_error_class_with_keywords(monkeypatch):
    seen = []

    class Recorder(Exception):
        def __init__(self, *args, **kwargs):
            seen.append((args, kwargs))
            super().__init__()

    monkeypatch.setattr(wg, "PromptBanError", Recorder)
    with pytest.raises(Recorder):
        make(["bad"]).check("so bad")
    assert seen == [((), {"error_msg": "违禁词: bad", "data": ["bad"]})]


def test_check_goes_through_the_instance():
    class Lenient(PromptBanChecker):
        def _has_banned_word(self, text):
            return text.startswith("!")

        def find_matched_words(self, text):
            return ["x", "y"]

    c = Lenient(builtin_words=["bad"], use_default=False)
    assert c.check("bad but not flagged") == "bad but not flagged"
    with pytest.raises(faultdefs.PromptBanError) as info:
        c.check("!")
    assert info.value.error_msg == "违禁词: x,y"


def test_automaton_pairs_must_unpack_to_two():
    c = make(["a"])
    c._automaton = types.SimpleNamespace(iter=lambda text: iter([(1, "a", "extra")]))
    with pytest.raises(ValueError):
        c.find_matched_words("a")
    assert c._has_banned_word("a") is True


# -- word files ---------------------------------------------------------------------------


@pytest.mark.parametrize("name, as_pickle", [
    ("w.pkl", True), ("WORDS.PKL", True), ("a/b.Pickle", True),
    ("words.txt", False), ("words", False), ("words.pk", False), ("archive.pkl.txt", False), (".pkl", False),
])
def test_format_by_extension(tmp_path, name, as_pickle):
    path = tmp_path / name
    path.parent.mkdir(exist_ok=True)
    if as_pickle:
        path.write_bytes(pickle.dumps(["p1", "p2"]))
    else:
        path.write_text("t1\nt2\n", encoding="utf-8")
    # The other reader fails on each content: text is no pickle, a pickle is no UTF-8.
    assert PromptBanChecker._load_from_file(str(path)) == (["p1", "p2"] if as_pickle else ["t1", "t2"])


@pytest.mark.parametrize("content, expected", [
    (" foo \r\n\r\nbar\r\n", ["foo", "", "bar"]),
    ("a\rb\n\n  \nc", ["a", "b", "", "", "c"]),
    ("\ufeffword\n", ["\ufeffword"]),
    ("", []),
])
def test_text_file_lines(tmp_path, content, expected):
    path = tmp_path / "w.txt"
    path.write_bytes(content.encode("utf-8"))
    assert PromptBanChecker._load_from_file(str(path)) == expected


def test_text_file_not_utf8(tmp_path):
    path = tmp_path / "w.txt"
    path.write_bytes(b"\xff\xfe bad")
    with pytest.raises(UnicodeDecodeError):
        PromptBanChecker._load_from_file(str(path))


def test_pickle_values_become_strings(tmp_path):
    path = tmp_path / "w.pkl"
    path.write_bytes(pickle.dumps([1, None, " x ", 2.5, True]))
    assert PromptBanChecker._load_from_file(str(path)) == ["1", "None", " x ", "2.5", "True"]
    c = make([], ban_word_file=str(path))
    assert c.banned_words == ["None", "True", "2.5", "1", "x"]


@pytest.mark.parametrize("obj, name", [({"a": 1}, "dict"), ("text", "str"), (("a",), "tuple")])
def test_pickle_not_a_list(tmp_path, obj, name):
    path = tmp_path / "w.pkl"
    path.write_bytes(pickle.dumps(obj))
    with pytest.raises(ValueError) as info:
        PromptBanChecker._load_from_file(str(path))
    assert str(info.value) == "pickle 文件内容必须是 list，当前类型: " + name


@pytest.mark.parametrize("data", [b"", b"\x80\x05not a pickle", pickle.dumps(["a", "b"])[:-3]])
def test_damaged_pickle(tmp_path, data):
    path = tmp_path / "w.pkl"
    path.write_bytes(data)
    with pytest.raises((pickle.UnpicklingError, EOFError)):
        PromptBanChecker._load_from_file(str(path))


class RunsCommand:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, (f"touch {self.marker}",))


class Harmless:
    pass


@pytest.mark.parametrize("payload", ["command", "list subclass", "builtin global", "plain class"])
def test_pickle_naming_any_global_is_refused(tmp_path, payload):
    marker = tmp_path / "ran"
    obj = {
        "command": lambda: ["ok", RunsCommand(marker)],
        "list subclass": lambda: StrList(["a"]),
        "builtin global": lambda: ["a", str],
        "plain class": lambda: [Harmless()],
    }[payload]()
    path = tmp_path / "w.pickle"
    for protocol in (0, 2, pickle.DEFAULT_PROTOCOL):
        path.write_bytes(pickle.dumps(obj, protocol=protocol))
        with pytest.raises(pickle.UnpicklingError):
            PromptBanChecker._load_from_file(str(path))
        with pytest.raises(pickle.UnpicklingError):
            make(["a"], ban_word_file=str(path))
    assert not marker.exists()


def test_pickle_reader_uses_module_pickle(monkeypatch, tmp_path):
    made = []

    class Counting(pickle.Unpickler):
        def __init__(self, f):
            made.append(type(self))
            super().__init__(f)

    fake = types.SimpleNamespace(Unpickler=Counting, UnpicklingError=pickle.UnpicklingError, dump=pickle.dump)
    monkeypatch.setattr(wg, "pickle", fake)
    path = tmp_path / "w.pkl"
    path.write_bytes(pickle.dumps(["a", "b"], protocol=0))
    assert PromptBanChecker._load_from_file(str(path)) == ["a", "b"]
    assert len(made) == 1 and issubclass(made[0], Counting)
    path.write_bytes(pickle.dumps([Harmless()]))
    with pytest.raises(pickle.UnpicklingError):
        PromptBanChecker._load_from_file(str(path))


def test_create_pickle_file_round_trip(tmp_path):
    path = str(tmp_path / "out.pkl")
    assert PromptBanChecker.create_pickle_file([" a ", "", None, "  ", "b", " a "], path) is None
    with open(path, "rb") as f:
        assert pickle.load(f) == ["a", "b", "a"]
    assert PromptBanChecker._load_from_file(path) == ["a", "b", "a"]
    c = make([])
    c.create_pickle_file(["x y", "z"], path)
    c.ban_word_file = path
    c.load_banned_words()
    assert c.banned_words == ["x y", "z"]


def test_create_pickle_file_errors(tmp_path):
    path = tmp_path / "out.pkl"
    with pytest.raises(AttributeError):
        PromptBanChecker.create_pickle_file(["a", 5], str(path))
    assert not path.exists()
    with pytest.raises(FileNotFoundError):
        PromptBanChecker.create_pickle_file(["a"], str(tmp_path / "no" / "out.pkl"))


# -- the built-in list and _xor ------------------------------------------------------------


def test_builtin_list_round_trip():
    from vorpix import _ban_data

    expected = [w.strip() for w in WORDS_FILE.read_text(encoding="utf-8").splitlines() if w.strip()]
    assert type(_ban_data._ED) is bytes and type(_ban_data._EK) is bytes and _ban_data._EK
    assert pickle.dumps(expected, protocol=4) != _ban_data._ED  # held enciphered
    assert pickle.loads(wg._xor(_ban_data._ED, _ban_data._EK)) == expected
    assert wg._load_default_words() == expected
    assert len(expected) >= 50
    c = PromptBanChecker()
    assert sorted(c.banned_words) == sorted(set(expected))
    assert c._automaton is not None


def _fake_ban_data(monkeypatch, **attrs):
    mod = types.ModuleType("vorpix._ban_data")
    vars(mod).update(attrs)
    monkeypatch.setitem(sys.modules, "vorpix._ban_data", mod)


KEY = b"k3y"


@pytest.mark.parametrize("attrs", [
    {"_ED": pickle.dumps(None), "_EK": KEY},  # unpickles to None
    {"_ED": pickle.dumps({"a": 1}), "_EK": KEY},
    {"_ED": pickle.dumps(StrList(["a"])), "_EK": KEY},
    {"_ED": b"\x00garbage", "_EK": KEY},
    {"_ED": pickle.dumps(["a"]), "_EK": b""},
    {"_ED": bytearray(pickle.dumps(["a"])), "_EK": KEY},
    {"_EK": KEY},
    None,
], ids=["none", "dict", "list-subclass", "garbage", "empty-key", "bytearray", "no-data", "no-module"])
def test_builtin_list_failures_give_empty_list(monkeypatch, attrs):
    if attrs is None:
        monkeypatch.setitem(sys.modules, "vorpix._ban_data", None)
    else:
        if isinstance(attrs.get("_ED"), bytes):
            attrs = dict(attrs, _ED=wg._xor(attrs["_ED"], attrs["_EK"]) if attrs["_EK"] else attrs["_ED"])
        _fake_ban_data(monkeypatch, **attrs)
    assert wg._load_default_words() == []
    c = PromptBanChecker(builtin_words=["only"])
    assert c.banned_words == ["only"]
    prompt = "all clear"
    assert c.check(prompt) is prompt


def test_builtin_list_uses_loaded_module_and_current_xor(monkeypatch):
    _fake_ban_data(monkeypatch, _ED=wg._xor(pickle.dumps(["w1", "w2"]), KEY), _EK=KEY)
    assert wg._load_default_words() == ["w1", "w2"]

    def interrupted(data, key):
        raise KeyboardInterrupt

    monkeypatch.setattr(wg, "_xor", interrupted)
    with pytest.raises(KeyboardInterrupt):
        wg._load_default_words()


def _xor_reference(data, key):
    return bytes(b ^ key[i % len(key)] for i, b in enumerate(data))


@pytest.mark.parametrize("size", [1, 15, 4095, 4096, 4097, 70001])
@pytest.mark.parametrize("key_len", [1, 3, 16, 255, 4096, 5000])
def test_xor_matches_reference(size, key_len):
    data = bytes((i * 131 + 7) % 256 for i in range(size))
    key = bytes((i * 29 + 1) % 256 for i in range(key_len))
    out = wg._xor(data, key)
    assert type(out) is bytes and out == _xor_reference(data, key)


@settings(max_examples=200, deadline=None)
@given(data=st.binary(max_size=300), key=st.binary(min_size=1, max_size=40))
def test_xor_round_trip(data, key):
    assert wg._xor(data, key) == _xor_reference(data, key)
    assert wg._xor(wg._xor(data, key), key) == data


def test_xor_empty_cases():
    assert wg._xor(b"", b"key") == b"" and wg._xor(b"", b"") == b""
    with pytest.raises(ZeroDivisionError):
        wg._xor(b"data", b"")


def test_generator_is_reproducible(tmp_path):
    from vorpix import _ban_data

    gen = WORDS_FILE.parent / "gen_ban_data.py"
    outs = []
    for name in ("a.cpp", "b.cpp"):
        subprocess.run([sys.executable, str(gen), str(WORDS_FILE), str(tmp_path / name)], check=True)
        outs.append((tmp_path / name).read_text(encoding="utf-8"))
    assert outs[0] == outs[1]
    body = outs[0].split("enciphered[] = {", 1)[1].split("};", 1)[0]
    assert bytes(int(tok, 16) for tok in body.replace(",", " ").split()) == _ban_data._ED


# -- without the automaton library -----------------------------------------------------------


def test_import_without_automaton_library():
    code = (
        "import sys; sys.modules['ahocorasick'] = None\n"
        "import vorpix.wordgate as wg\n"
        "c = wg.PromptBanChecker()\n"
        "print(wg._HAS_AC, hasattr(wg, 'ahocorasick'), len(c.banned_words) >= 50,"
        " c._automaton is None, c._ban_regex is not None)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    assert out.split() == ["False", "False", "True", "True", "True"]
