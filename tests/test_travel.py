"""Instances travel: every class pickles at every protocol, copies and
deep-copies, and the result answers as the original does.  A checker that
travelled keeps its native matcher: its pattern is a new object, and the
matcher cache serves it all the same."""

import copy
import copyreg
import io
import pickle

import pytest

import scaleout_work as work
import vorpix.wordgate as wg
from vorpix.wordgate import PromptBanChecker

pytest.importorskip("vorpix.framer")
pytest.importorskip("vorpix.aspector")
pytest.importorskip("vorpix.vista")
pytest.importorskip("vorpix.comfyui.warden")

WAYS = [*(f"pickle-{p}" for p in range(pickle.HIGHEST_PROTOCOL + 1)), "copy", "deepcopy"]


def travel(obj, way):
    if way == "copy":
        return copy.copy(obj)
    if way == "deepcopy":
        return copy.deepcopy(obj)
    return pickle.loads(pickle.dumps(obj, int(way.split("-")[1])))


class Sub(PromptBanChecker):
    """A caller's subclass with an attribute of its own."""


WORDS = work.make_words(120)
CORPUS = work.make_corpus(WORDS, 300)


@pytest.fixture(scope="module")
def checkers():
    sub = Sub(builtin_words=WORDS[:30], use_default=False, exclude_words=["a.b"])
    sub.note = "kept"
    return {
        "pattern": work.make_checker(WORDS, automaton=False),
        "automaton": work.make_checker(WORDS, automaton=True),
        "subclass": sub,
        "case-sensitive": PromptBanChecker(builtin_words=WORDS[:40], ignore_case=False, use_default=False),
        "empty": PromptBanChecker(use_default=False),
    }


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("name", ["pattern", "automaton", "subclass", "case-sensitive", "empty"])
def test_checker_travels(checkers, name, way):
    c = checkers[name]
    expected = work.screen(c, CORPUS)
    d = travel(c, way)
    assert type(d) is type(c)
    assert list(vars(d)) == list(vars(c)), "attributes lost or out of order"
    for k in vars(c):
        if k not in ("_ban_regex", "_automaton"):
            assert getattr(d, k) == getattr(c, k), k
    assert work.screen(d, CORPUS) == expected
    if way == "copy":
        # A shallow copy shares every value, the engine included.
        assert all(getattr(d, k) is getattr(c, k) for k in vars(c))
    elif c._automaton is not None:
        assert d._automaton is not c._automaton
    if c._ban_regex is not None:
        assert d._ban_regex.pattern == c._ban_regex.pattern and d._ban_regex.flags == c._ban_regex.flags
        assert work.served(d._ban_regex) is True, "the travelled pattern lost its native matcher"


def test_travelled_checker_reloads(checkers):
    # The copy is a whole checker: it rebuilds its engine from its own words.
    d = pickle.loads(pickle.dumps(checkers["pattern"]))
    d.builtin_words.append("zzqzz")
    d.load_banned_words()
    assert d._has_banned_word("a ZZQZZ b") is True
    assert checkers["pattern"]._has_banned_word("a ZZQZZ b") is False


def test_pickles_without_automaton_bytes_still_load(checkers):
    # A checker pickled with its plain attribute dictionary, the automaton
    # among them, as earlier builds wrote it.
    c = checkers["automaton"]

    class Plain(pickle.Pickler):
        def reducer_override(self, obj):
            if type(obj) is PromptBanChecker:
                return copyreg.__newobj__, (PromptBanChecker,), dict(vars(obj))
            return NotImplemented

    buf = io.BytesIO()
    Plain(buf).dump(c)
    assert b"Automaton" in buf.getvalue()
    d = pickle.loads(buf.getvalue())
    assert list(vars(d)) == list(vars(c)) and work.screen(d, CORPUS) == work.screen(c, CORPUS)


@pytest.mark.parametrize("state", [None, 3, ("x", b"")])
def test_bad_state_is_refused(state):
    c = PromptBanChecker.__new__(PromptBanChecker)
    with pytest.raises(TypeError, match="state is not a dictionary"):
        c.__setstate__(state)


def test_automaton_travels_as_its_own_pickle(checkers, monkeypatch):
    # The automaton goes through the module's `pickle`, as the word files do.
    c = checkers["automaton"]
    calls = []
    real = pickle

    class Spy:
        def dumps(self, obj):
            calls.append(("dumps", type(obj).__name__))
            return real.dumps(obj)

        def loads(self, data):
            calls.append(("loads", type(data).__name__))
            return real.loads(data)

    monkeypatch.setattr(wg, "pickle", Spy())
    d = pickle.loads(pickle.dumps(c))
    assert calls == [("dumps", "Automaton"), ("loads", "bytes")]
    assert work.screen(d, CORPUS[:50]) == work.screen(c, CORPUS[:50])


# -- the other classes -------------------------------------------------------------


@pytest.fixture(scope="module")
def instances():
    return work.make_instances()


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("name", ["framer", "framer-auto", "aspector", "vista", "warden", "wordguard"])
def test_instance_travels(instances, name, way):
    obj = instances[name]
    expected = work.answers_of(obj)
    clone = travel(obj, way)
    assert type(clone) is type(obj)
    assert list(vars(clone)) == list(vars(obj)), "attributes lost or out of order"
    assert work.answers_of(clone) == expected
    if way == "copy":
        assert all(getattr(clone, k) is getattr(obj, k) for k in vars(obj))
