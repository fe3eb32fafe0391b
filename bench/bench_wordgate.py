"""Prompt screening: check() against the bare engine call it wraps, word-list
loading against the same steps written in plain Python, and _xor against a
plain bytes copy of the same size."""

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
                         *paired(lambda: c.check(PROMPT), lambda: next(auto.iter(PROMPT.lower()), None))))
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
