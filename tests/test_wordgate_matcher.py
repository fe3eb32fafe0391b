"""The pattern engine's native matcher against `re` itself: the same pattern
object's findall and search are the reference for every answer."""

import gc
import pickle
import random
import re
import re._casefix
import string
import types
import weakref

import _sre
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vorpix.wordgate as wg
from vorpix.wordgate import PromptBanChecker

EXTRA = re._casefix._EXTRA_CASES


def _case_groups():
    """Code points by their simple lower-case form, as `re` lowers them."""
    groups = {}
    for c in range(0x110000):
        lo = _sre.unicode_tolower(c)
        if lo != c:
            groups.setdefault(lo, {lo}).add(c)
    return groups


GROUPS = _case_groups()


def equivalents(ch):
    """Characters that may match `ch` without case: a generator of test
    texts, not the rule under test."""
    lo = _sre.unicode_tolower(ord(ch))
    out = {ord(ch), lo} | GROUPS.get(lo, set())
    for x in EXTRA.get(lo, ()):
        out |= {x} | GROUPS.get(x, set())
    return sorted(chr(c) for c in out)


# Characters with several case forms: the extra-cases table and every lower
# case form shared by three or more code points, with all their forms.
MULTI = sorted({chr(c) for lo, g in GROUPS.items() if len(g) >= 3 or lo in EXTRA for c in g}
               | {chr(c) for k, v in EXTRA.items() for c in (k, *v)})
CASED_NON_BMP = [chr(c) for c in range(0x10000, 0x110000) if _sre.unicode_iscased(c)]
assert {"ſ", "K", "ı", "µ", "ς"} <= set(MULTI) and CASED_NON_BMP

CHAR = st.one_of(
    st.sampled_from(MULTI),
    st.sampled_from(string.ascii_letters[:6] + "sSkKiI"),
    st.characters(categories=["Lu", "Ll", "Lt"]),
    st.sampled_from(CASED_NON_BMP),
    st.characters(categories=["Mn"]),
    st.sampled_from(string.punctuation + " \t\n中文禁词"),
    st.characters(categories=["Cs"]),
    st.characters(),
)
WORD = st.text(CHAR, min_size=1, max_size=4)
PROPERTY = settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@pytest.fixture(autouse=True)
def pattern_engine(monkeypatch):
    monkeypatch.setattr(wg, "_HAS_AC", False)


# Where the checker's pattern comes from: compiled by the checker itself, by
# the unpickler (an unpickled checker), or by a caller who assigned it.
ORIGINS = ["built", "unpickled", "assigned"]


def build(words, ignore_case, origin="built"):
    c = PromptBanChecker(builtin_words=list(words), use_default=False, ignore_case=ignore_case)
    assert c._automaton is None
    rx = c._ban_regex
    if rx is None or origin == "built":
        return c
    if origin == "unpickled":
        c = pickle.loads(pickle.dumps(c))
    else:
        # The flags in full make a key of re's cache other than the one the
        # checker compiled with, so this is another pattern object.
        c._ban_regex = re.compile(rx.pattern, rx.flags)
    assert c._ban_regex is not rx
    return c


def entries():
    """The matcher cache's entries, by the weak references the module holds,
    one for each entry."""
    return [r for r in gc.get_referents(wg) if type(r) is weakref.ref]


def entry(rx):
    found = [r for r in entries() if r() is rx]
    assert len(found) <= 1, "two cache entries for one pattern"
    return found[0] if found else None


def served(rx):
    """True when a native matcher answers for `rx`, False when `rx` answers
    for itself, None when the cache has not met it."""
    r = entry(rx)
    return None if r is None else r.__callback__.__name__ == "_forget_matcher"


def assert_same_as_re(c, text, native=True):
    rx = c._ban_regex
    if rx is None:
        assert c.find_matched_words(text) == [] and c._has_banned_word(text) is False
        return
    assert sorted(c.find_matched_words(text)) == sorted(set(rx.findall(text)))
    assert c._has_banned_word(text) is (rx.search(text) is not None)
    assert served(rx) is native, "the native matcher should answer" if native else "the pattern should answer"


@st.composite
def text_for(draw, words):
    """A text of pieces: the words as they stand, the words with each
    character swapped for one of its case forms, and random characters."""
    pieces = []
    for _ in range(draw(st.integers(0, 8))):
        kind = draw(st.integers(0, 3))
        if kind == 0 and words:
            pieces.append(draw(st.sampled_from(words)))
        elif kind == 1 and words:
            w = draw(st.sampled_from(words))
            pieces.append("".join(draw(st.sampled_from(equivalents(ch))) for ch in w))
        else:
            pieces.append(draw(st.text(CHAR, max_size=4)))
    return "".join(pieces)


@pytest.mark.parametrize("origin", ORIGINS)
@PROPERTY
@given(st.data(), st.lists(WORD, min_size=1, max_size=10), st.booleans())
def test_random_words(origin, data, words, ignore_case):
    c = build(words, ignore_case, origin)
    for _ in range(3):
        assert_same_as_re(c, data.draw(text_for(c.banned_words)))


@pytest.mark.parametrize("origin", ORIGINS)
@PROPERTY
@given(st.data(), st.text(CHAR, min_size=2, max_size=8), st.booleans())
def test_words_that_overlap_or_contain_one_another(origin, data, base, ignore_case):
    cuts = st.tuples(st.integers(0, len(base) - 1), st.integers(1, len(base))).filter(lambda t: t[0] < t[1])
    words = [base[i:j] for i, j in data.draw(st.lists(cuts, min_size=1, max_size=8))]
    c = build(words, ignore_case, origin)
    for _ in range(3):
        text = data.draw(text_for(c.banned_words + [base, base + base[::-1]]))
        assert_same_as_re(c, text)


@pytest.mark.parametrize("origin", ORIGINS)
@PROPERTY
@given(st.data(), st.text(CHAR, max_size=2), st.lists(CHAR, min_size=2, max_size=12), st.booleans())
def test_words_sharing_all_but_the_last_character(origin, data, prefix, lasts, ignore_case):
    # `re` turns such an alternation into a prefix and a character set.
    words = [prefix + ch for ch in lasts]
    c = build(words, ignore_case, origin)
    for _ in range(3):
        assert_same_as_re(c, data.draw(text_for(c.banned_words)))


@pytest.mark.parametrize("origin", ORIGINS)
def test_every_code_point_against_several_case_forms(origin):
    # Each word character against the whole of Unicode, in both the shapes
    # the compiler gives literals: a set of single characters, and words of
    # their own (doubled, so that no two words share a prefix).
    text = "".join(map(chr, range(0x110000)))
    chars = MULTI + CASED_NON_BMP[::25] + list("aZ9 中")
    for ignore_case in (True, False):
        assert_same_as_re(build(chars, ignore_case, origin), text)
    candidates = sorted({chr(c) for g in GROUPS.values() for c in g} | set(chars))
    pairs = "".join(ch + ch + "\n" for ch in candidates)
    for ignore_case in (True, False):
        assert_same_as_re(build([ch + ch for ch in chars], ignore_case, origin), pairs)


@pytest.mark.parametrize("ignore_case", [True, False])
@pytest.mark.parametrize("words, text, found", [
    (["abcd", "bc"], "abcx abcd", {"bc", "abcd"}),
    (["ab", "bc"], "abc", {"ab"}),
    (["a", "aaab"], "aaaa", {"a"}),
    (["a.b", "x|y", "(", "\\"], "axb a.b x|y ( \\", {"a.b", "x|y", "(", "\\"}),
])
def test_leftmost_then_longest(words, text, found, ignore_case):
    c = build(words, ignore_case)
    assert set(c.find_matched_words(text)) == found
    assert_same_as_re(c, text)


@pytest.mark.parametrize("words, text, folded, exact", [
    (["straße"], "STRAßE STRASSE", {"STRAßE"}, set()),
    (["kelvin"], "\u212aelvin KELVIN", {"\u212aelvin", "KELVIN"}, set()),
    (["σοφός"], "ΣΟΦΌΣ σοφόσ", {"ΣΟΦΌΣ", "σοφόσ"}, set()),
    # The dotted capital I lower-cases to a plain i.
    (["is"], "IS ıs iſ İS", {"IS", "ıs", "iſ", "İS"}, set()),
    (["µ"], "µ μ Μ", {"µ", "μ", "Μ"}, {"µ"}),
])
def test_several_case_forms(words, text, folded, exact):
    assert set(build(words, True).find_matched_words(text)) == folded
    assert set(build(words, False).find_matched_words(text)) == exact
    assert_same_as_re(build(words, True), text)


@pytest.mark.parametrize("ignore_case", [True, False])
def test_long_lists_of_many_characters(ignore_case):
    # Thousands of states and hundreds of distinct characters: more than a
    # scan finds in its fast tables, so texts that reach deep into the words
    # and then fail cross from those tables to the slower ones and back.
    rng = random.Random(3)
    alphabet = string.ascii_letters * 3 + "".join(MULTI[:200]) + "".join(CASED_NON_BMP[:40]) + "中文禁词违内容 "
    words = ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 7))) for _ in range(3000)]
    c = build(words, ignore_case)
    for _ in range(60):
        pieces = []
        for _ in range(20):
            w = rng.choice(words)
            kind = rng.randrange(4)
            if kind == 1:
                w = "".join(rng.choice(equivalents(ch)) for ch in w)
            elif kind == 2:
                w = w[:-1] + rng.choice(alphabet)
            elif kind == 3:
                w = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 5)))
            pieces.append(w)
        assert_same_as_re(c, "".join(pieces))


@pytest.mark.parametrize("table, text, found", [
    ({}, "s S ſ", {"s", "S"}),
    ({ord("a"): (ord("b"),), ord("b"): (ord("a"),)}, "A b c", {"A", "b"}),
])
def test_case_rules_come_from_the_running_re(monkeypatch, table, text, found):
    # The compiler reads its extra-cases table when it compiles, and so
    # does the matcher: a changed table changes both alike.
    monkeypatch.setattr(re._compiler, "_EXTRA_CASES", table)
    re.purge()
    try:
        c = build([text[0]], True)
        assert set(c.find_matched_words(text)) == found
        assert_same_as_re(c, text)
    finally:
        re.purge()


# -- when the pattern's own methods answer -------------------------------------


class Spy:
    """Stands in for a compiled pattern and records the calls it gets."""

    def __init__(self, rx):
        self.rx, self.calls = rx, []

    def search(self, text):
        self.calls.append("search")
        return self.rx.search(text)

    def findall(self, text):
        self.calls.append("findall")
        return self.rx.findall(text)


def test_replaced_pattern_is_called():
    c = build(["abc"], True)
    spy = c._ban_regex = Spy(re.compile("x.z"))
    with pytest.raises(wg.PromptBanError) as info:
        c.check("a xyz ABC")
    assert info.value.data == ["xyz"] and spy.calls == ["search", "findall"]
    # Another real pattern answers for itself, too.
    c._ban_regex = re.compile("b+")
    assert c.find_matched_words("abbbc") == ["bbb"] and c._has_banned_word("ABC") is False


def test_replaced_re_module_is_called(monkeypatch):
    spies = []

    def compile(pattern, flags=0):
        spies.append(Spy(re.compile(pattern, flags)))
        return spies[-1]

    monkeypatch.setattr(wg, "re", types.SimpleNamespace(escape=re.escape, IGNORECASE=re.IGNORECASE, compile=compile))
    c = build(["abc", "de"], True)
    assert c._ban_regex is spies[0]
    assert sorted(c.find_matched_words("xABCde")) == ["ABC", "de"] and c._has_banned_word("d e") is False
    assert spies[0].calls == ["findall", "search"]


@pytest.mark.parametrize("compile, text, found", [
    # flags dropped: the pattern is case-sensitive, and so are the answers
    (lambda p, flags=0: re.compile(p), "ABC abc \u212a", {"abc"}),
    # ASCII-only case folding: the Kelvin sign no longer matches a k
    (lambda p, flags=0: re.compile(p, flags | re.ASCII), "ABC \u212a K", {"ABC", "K"}),
    # not literal any more
    (lambda p, flags=0: re.compile(p.replace("b", "."), flags), "AxC k", {"AxC", "k"}),
])
def test_answers_follow_the_pattern_given(monkeypatch, compile, text, found):
    # A `re` whose compile makes another real pattern than the checker asks
    # for: the answers are still that pattern's own.
    monkeypatch.setattr(wg, "re", types.SimpleNamespace(escape=re.escape, IGNORECASE=re.IGNORECASE, compile=compile))
    c = build(["abc", "k"], True)
    assert set(c.find_matched_words(text)) == found
    assert_same_as_re(c, text, native=c._ban_regex.flags == re.UNICODE)


def test_instance_attributes_and_lifetime():
    c = build(["one", "two"], True)
    assert list(vars(c)) == ["ban_word_file", "ignore_case", "builtin_words", "use_default", "exclude_words",
                             "banned_words", "_ban_regex", "_automaton"]
    gone = weakref.ref(c._ban_regex)
    c.builtin_words[:] = ["three"]
    c.load_banned_words()
    assert c.find_matched_words("one three") == ["three"]
    re.purge()
    gc.collect()
    # The matcher kept nothing alive: the old pattern went with re's cache.
    assert gone() is None


# -- the matcher cache -----------------------------------------------------------


def test_built_at_load_or_on_first_use_and_kept():
    c = build(["lazyalpha", "lazybeta"], True)
    assert served(c._ban_regex) is True, "the checker's own pattern is served from the load on"
    d = pickle.loads(pickle.dumps(c))
    rx = d._ban_regex
    assert rx is not c._ban_regex and served(rx) is None
    assert d.find_matched_words("x LAZYALPHA y") == ["LAZYALPHA"]
    first = entry(rx)
    assert first.__callback__.__name__ == "_forget_matcher"
    for text in ("lazybeta", "nothing", "LazyBeta lazyalpha"):
        assert_same_as_re(d, text)
    assert entry(rx) is first, "the matcher was built again"


@pytest.mark.parametrize("pattern, flags", [
    ("lit1|lit2", re.I | re.M),        # flags the matcher does not take
    ("lit1|lit2", re.I | re.A),
    ("lit1 | lit2", re.I | re.X),      # the pattern's text is read another way
    ("lit.|lit2", re.I),               # not literal
    ("li|lit2", re.I),                 # not longest first
    ("lit1||lit2", 0),                 # an empty alternative
])
def test_patterns_it_cannot_serve_answer_for_themselves_and_are_remembered(pattern, flags):
    c = build(["abc"], True)
    rx = c._ban_regex = re.compile(pattern, flags)
    assert served(rx) is None
    text = "LIT1 lit2 litx li lit1lit2"
    assert_same_as_re(c, text, native=False)
    first = entry(rx)
    for _ in range(3):
        assert_same_as_re(c, text, native=False)
    assert entry(rx) is first, "the pattern was read again"


def test_bytes_pattern_fails_as_re_does():
    c = build(["abc"], True)
    rx = c._ban_regex = re.compile(b"abc")
    with pytest.raises(TypeError) as ours:
        c.find_matched_words("abc")
    with pytest.raises(TypeError) as theirs:
        rx.findall("abc")
    assert str(ours.value) == str(theirs.value) and served(rx) is False


def test_objects_that_are_not_patterns_make_no_entry():
    c = build(["abc"], True)
    before = len(entries())
    c._ban_regex = Spy(re.compile("abc", re.I))
    assert c.find_matched_words("ABC") == ["ABC"] and len(entries()) == before


def test_entries_die_with_their_patterns():
    # Many checkers, each pickled and used, and a refused pattern for each:
    # once the patterns are gone, so are their entries.
    re.purge()
    gc.collect()
    before = len(entries())
    for i in range(400):
        c = build([f"gone{i}x", f"also{i}"], i % 2 == 0)
        d = pickle.loads(pickle.dumps(c))
        assert d._has_banned_word(f"an ALSO{i}") is (i % 2 == 0)
        c._ban_regex = re.compile(f"refused{i}.")
        assert c.find_matched_words(f"refused{i}x") == [f"refused{i}x"]
        assert served(d._ban_regex) is True and served(c._ban_regex) is False
        if i % 100 == 99:
            re.purge()
            gc.collect()
            # Alive now: the last two patterns and nothing else.
            assert len(entries()) == before + 2
    del c, d
    re.purge()
    gc.collect()
    assert len(entries()) == before
    assert all(r() is not None for r in entries()), "an entry outlived its pattern"
