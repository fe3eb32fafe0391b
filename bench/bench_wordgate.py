"""Prompt screening: check() against the bare engine call it wraps, word-list
loading against the same steps written in plain Python, _xor against a
plain bytes copy of the same size, and a corpus of short texts screened by
the pattern engine (native matcher) against the same pattern's bare search
and findall and against the automaton engine."""

import random
import re

import ahocorasick
from timing import best_of, report

import vorpix.wordgate as wg
from vorpix.wordgate import PromptBanChecker

rng = random.Random(7)
LETTERS = "abcdefghijklmnoprstuvwxyz"  # no 'q': every banned word holds one


def word(n):
    return "".join(rng.choice(LETTERS) for _ in range(n))


def banned(count):
    out = []
    for _ in range(count):
        w = word(rng.randint(5, 10))
        i = rng.randrange(1, len(w))
        out.append(w[:i] + "q" + w[i:])
    return out


PROMPT = " ".join(word(rng.randint(2, 9)) for _ in range(400))[:2000]
assert len(PROMPT) == 2000


def paired(ours, ref, rounds=5, **kw):
    """Best times of two callables measured in alternation, so that drift in
    the machine's load hits both alike."""
    a = b = float("inf")
    for _ in range(rounds):
        a = min(a, best_of(ours, repeat=3, **kw))
        b = min(b, best_of(ref, repeat=3, **kw))
    return a, b


rows = []
for has_ac in (True, False):
    wg._HAS_AC = has_ac
    for count in (60, 20_000):
        c = PromptBanChecker(builtin_words=banned(count), use_default=False)
        assert c.check(PROMPT) is PROMPT
        if c._automaton is not None:
            auto = c._automaton
            # ignore_case is on: the automaton holds lower-cased keys and is
            # handed the lower-cased text.
            rows.append((f"{count:>6} words, automaton: check vs iter(prompt.lower())",
                         *paired(lambda: c.check(PROMPT), lambda: next(auto.iter(PROMPT.lower()), None),
                                 rounds=15)))
        else:
            rx = c._ban_regex
            rows.append((f"{count:>6} words, regex:     check vs _ban_regex.search",
                         *paired(lambda: c.check(PROMPT), lambda: rx.search(PROMPT), rounds=5 if count < 1000 else 2)))
wg._HAS_AC = True
print("check() on a clean 2,000-character prompt against the bare engine call:")
report(rows)

words = banned(20_000)


def python_merge():
    seen, out = set(), []
    for w in words:
        w = w.strip()
        if w and w not in seen:
            seen.add(w)
            out.append(w)
    out.sort(key=lambda x: len(x), reverse=True)
    return out


def python_automaton_load():
    a = ahocorasick.Automaton()
    for w in python_merge():
        a.add_word(w.lower(), w)
    a.make_automaton()


def python_regex_load():
    re.purge()
    re.compile("|".join([re.escape(w) for w in python_merge()]), flags=re.IGNORECASE)


def regex_load():
    re.purge()  # both sides compile afresh instead of hitting re's cache
    c.load_banned_words()


class MergeOnly(PromptBanChecker):
    def _build_engine(self):
        pass


c = PromptBanChecker(builtin_words=words, use_default=False)
m = MergeOnly(builtin_words=words, use_default=False)
print("load_banned_words, 20,000 words, against the same steps in plain Python:")
load_rows = [("merge only: load_banned_words vs Python merge", *paired(m.load_banned_words, python_merge)),
             ("automaton: load_banned_words vs Python merge + Automaton",
              *paired(c.load_banned_words, python_automaton_load, rounds=3))]
wg._HAS_AC = False
load_rows.append(("regex:     load_banned_words vs Python merge + re.compile",
                  *paired(regex_load, python_regex_load, rounds=2, number=1)))
wg._HAS_AC = True
report(load_rows)

data = rng.randbytes(1 << 20)
key = b"vorpix/wordgate\x9d\x3c\xe1\x58\x07"
src = bytearray(data)
print("_xor of 1 MiB against a bytes copy of 1 MiB:")
report([("_xor(1 MiB, 20-byte key) vs bytes(bytearray)", *paired(lambda: wg._xor(data, key), lambda: bytes(src)))])

# -- the pattern engine: native matcher, bare re, automaton ------------------------
# A corpus of short English and Chinese texts against several hundred words,
# screened by check() as a caller would: the pattern engine (with its native
# matcher), the same pattern's own search and findall called bare, and the
# automaton engine.

crng = random.Random(20261212)
HAN = [chr(c) for c in range(0x4E00, 0x4E00 + 3000)]
SYLLABLES = [a + b for a in "bcdfghklmnprstvwz" for b in "aeiou"]


def en_word():
    return "".join(crng.choice(SYLLABLES) for _ in range(crng.randint(1, 4)))


def zh_word(n):
    return "".join(crng.choice(HAN) for _ in range(n))


VOCAB_EN = [en_word() for _ in range(3000)]
VOCAB_ZH = [zh_word(crng.randint(1, 3)) for _ in range(3000)]
BANNED = sorted({w for w in (en_word() + crng.choice(SYLLABLES) for _ in range(300)) if len(w) >= 4}
                | {zh_word(crng.randint(2, 4)) for _ in range(250)})
BANNED_EN = [w for w in BANNED if w.isascii()]
BANNED_ZH = [w for w in BANNED if not w.isascii()]


def text():
    parts = []
    zh = crng.random() < 0.5
    for _ in range(crng.randint(4, 30)):
        r = crng.random()
        if r < 0.012:
            w = crng.choice(BANNED_EN)
            parts.append(crng.choice([w, w.upper(), w.capitalize()]))
        elif r < 0.02:
            parts.append(crng.choice(BANNED_ZH))
        elif zh and r < 0.7:
            parts.append(crng.choice(VOCAB_ZH))
        else:
            w = crng.choice(VOCAB_EN)
            parts.append(w.capitalize() if crng.random() < 0.1 else w)
    return (" " if not zh else "").join(parts) + crng.choice([".", "。", "!", ""])


CORPUS = [text() for _ in range(4000)]


def screen_checker(c):
    out = []
    for t in CORPUS:
        try:
            c.check(t)
            out.append(None)
        except wg.PromptBanError as e:
            out.append(sorted(e.data))
    return out


def screen_bare(rx):
    out = []
    for t in CORPUS:
        out.append(sorted(set(rx.findall(t))) if rx.search(t) else None)
    return out


print(f"screening {len(CORPUS)} texts ({sum(map(len, CORPUS)):,} characters) against {len(BANNED)} words:")
corpus_rows = []
for ignore_case in (True, False):
    wg._HAS_AC = False
    pat = PromptBanChecker(builtin_words=BANNED, use_default=False, ignore_case=ignore_case)
    wg._HAS_AC = True
    aut = PromptBanChecker(builtin_words=BANNED, use_default=False, ignore_case=ignore_case)
    assert pat._ban_regex is not None and aut._automaton is not None
    rx = pat._ban_regex
    ours, bare, auto = screen_checker(pat), screen_bare(rx), screen_checker(aut)
    assert ours == bare, "the native matcher must give the pattern's own answers"
    flagged = sum(r is not None for r in ours)
    assert 0.1 * len(CORPUS) < flagged < 0.9 * len(CORPUS)
    # The automaton reports overlapping words too; which texts it flags is the same.
    assert [r is None for r in auto] == [r is None for r in ours]
    tag = "ignore_case" if ignore_case else "exact case "
    t_ours = best_of(lambda: screen_checker(pat), repeat=3)
    t_bare = best_of(lambda: screen_bare(rx), repeat=1, number=1)
    t_auto = best_of(lambda: screen_checker(aut), repeat=3)
    corpus_rows.append((f"{tag}, {flagged} flagged: pattern engine vs bare re calls", t_ours, t_bare))
    corpus_rows.append((f"{tag}, {flagged} flagged: pattern engine vs automaton engine", t_ours, t_auto))
wg._HAS_AC = True
report(corpus_rows)
