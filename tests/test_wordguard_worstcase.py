"""WordGuard's worst case: no text may cost much more per character than
ordinary text of the same length, whatever the words and the options.

Each hostile text is timed against an ordinary text of the same length and
the same kind of str, in the same run, and only their ratio is judged: the
machine may be shared and slow, but both texts meet the same load.  A
hostile text that keeps many partial matches alive at once (repeats, gaps,
noise, words that are prefixes of each other) must stay within LIMIT times
the ordinary text's time."""

import functools
import gc
import os
import random
import time
import unicodedata

import pytest

wordguard = pytest.importorskip("vorpix.wordguard")
import vorpix.wordgate as wg  # noqa: E402
from vorpix.wordguard import WordGuard  # noqa: E402

SIZE = 20_000
PROBE = 2_000  # a first look at a smaller text, so that a hopeless case fails at once
# Ordinary text costs under a nanosecond a character: the start filter's
# tables give up nearly every place where a word could start, sixteen
# characters at a time in one-byte text.  A hostile text takes the memo of
# moves at every character, 8-12 ns.  The bound was 10x while ordinary text
# cost 1.3-1.8x what it did at 15x, and 15x until the tables of pairs and
# thirds were read inline, which made ordinary text 1.25x cheaper again
# (20,000 characters: 0.020 ms, then 0.016), and 20x until the look ahead
# gave up more starts and a block of ASCII was gated on its own bytes
# (0.011 ms).  The hostile texts' own cost has not moved since (skip-space:
# 0.24 ms), and a scan that lost its memo costs 40-210x against today's
# ordinary text (skip-space 95x, a-run 214x).
LIMIT = 30.0
# Under AddressSanitizer every memory access is checked, which slows the
# memo's table walks far more than the start filter's sixteen-byte loads: a
# ratio there says nothing of the build users run.  The sanitizer run still
# scans every hostile text in full and holds it to the small text's bound.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
ATTEMPTS = 5

# A real list under each case's own words.
BASE = wg._load_default_words()

AB = ["a" * k + "b" for k in range(1, 40)]
# Characters that begin CJK words of the list, each written on its own: every
# one starts a match that the next one does not go on with.
CJK_STARTS = "".join(sorted({w[0] for w in BASE if unicodedata.east_asian_width(w[0]) == "W"}))


def cycle(unit, n):
    return (unit * (n // len(unit) + 1))[:n]


# (id, the case's words, hostile text of n characters, script of the ordinary text)
CASES = [
    # The table of the report on the slow scan.
    ("x30y", ["x" * 30 + "y"], lambda n: cycle("x" * 29 + " ", n), "latin"),
    ("a-run", ["aaaaaaaaab", "ab", "aab"], lambda n: "a" * n, "latin"),
    ("letters-spaced", [], lambda n: cycle(" ".join("abcdefghijklmnopqrstuvwxyz") + " ", n), "latin"),
    ("cjk-spaced", [], lambda n: cycle(" ".join(CJK_STARTS) + " ", n), "cjk"),
    ("a38-space", AB, lambda n: cycle("a" * 38 + " ", n), "latin"),
    # Repeats: every letter doubled, words that are prefixes of each other.
    ("repeats-doubled", ["ab" * k + "c" for k in range(1, 16)], lambda n: cycle("aabb", n), "latin"),
    ("repeats-cycle", ["abcde" * k + "z" for k in range(1, 8)], lambda n: cycle("aabbccddee", n), "latin"),
    # Skips: letters written one at a time, with one or two noise characters.
    ("skip-space", AB, lambda n: cycle("a ", n), "latin"),
    ("skip-two-symbols", AB, lambda n: cycle("a.-", n), "latin"),
    ("skip-doubled-spaced", AB, lambda n: cycle("aa ", n), "latin"),
    ("skip-cjk", ["血" * k + "腥" for k in range(1, 40)], lambda n: cycle("血 ", n), "cjk"),
    ("cjk-run", ["血" * k + "腥" for k in range(1, 40)], lambda n: "血" * n, "cjk"),
    # Noise that is always passed over: zero-width characters, combining marks.
    ("noise-zero-width", AB, lambda n: cycle("a\u200b", n), "latin"),
    ("noise-combining", AB, lambda n: cycle("a\u0301\u0302", n), "latin"),
    # The start filter reads ahead along a run of one letter from every
    # place where a match could start (edges="none").
    ("lookahead-run", ["xy"], lambda n: "x" * n, "latin"),
    # A letter read as two (ß as ss) in runs of the letter.
    ("fold-run", ["s" * k + "t" for k in range(1, 20)], lambda n: cycle("sssß ", n), "latin"),
    # One hit from the first character to the last: the scan must go on to
    # its end with the matches from the first start.
    ("one-long-hit", ["xxx", "x" * 30 + "y"], lambda n: cycle("x" * 29 + " ", n), "latin"),
]

# Options under which a case's text is full of hits: a timing of the making
# of its hits, not of the scan.
FULL_OF_HITS = {"one-long-hit": [{"skip_chars": ""}, {"max_skip": 0}]}  # each run of x a hit of its own

# The defaults, then each option the other way.
OPTIONS = [
    {},
    {"ignore_case": False},
    {"fold_width": False},
    {"skip_chars": ""},
    {"skip_chars": " .-\u200b"},
    {"max_skip": 0},
    {"max_skip": 4},
    {"collapse_repeats": False},
    {"edges": "none"},
    {"fold_chinese": False},
    {"fold_lookalike": False},
    {"fold_styled": False},
    {"fold_leet": False},
    {"fold_tags": False},
]

VOCABULARY = ("the of and to in is was that for it with as his on be at by had not are but from or have an they "
              "which one you were her all she there would their we him been has when who will more no if out so "
              "said what up its about into than them can only other new some could time these two may then do "
              "first any my now such like our over man me even most made after also did many before must "
              "through back years where much your way well down should because each just those people how "
              "too little state good very make world still own see men work long get here between both life "
              "being under never day same another know while last might us great old year off come since "
              "against go came right used take three").split()
# Everyday characters of Chinese prose (some begin banned words of BASE, as
# in real text).
HANZI = "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处理世车"


@functools.lru_cache(maxsize=None)
def ordinary(script, n, wide):
    """Running text of n characters: English-like words with punctuation,
    or Chinese characters with Chinese punctuation.  `wide`: the hostile
    text is a str of 2 or 4 bytes a character, so the ordinary one is too
    (it writes its apostrophes as U+2019)."""
    rng = random.Random(n)
    parts, size = [], 0
    while size < n:
        if script == "cjk":
            p = "".join(rng.choice(HANZI) for _ in range(rng.randint(4, 9))) + rng.choice("，，，。；")
        else:
            p = rng.choice(VOCABULARY)
            if rng.random() < 0.03:
                p += "\u2019s" if wide else "'s"
            p += rng.choice(["", "", "", "", "", "", ",", "."]) + " "
        parts.append(p)
        size += len(p)
    return "".join(parts)[:n]


def best_time(g, text, rounds):
    """Best time of one find() over `rounds` rounds, each repeating the call
    for at least a few milliseconds."""
    t0 = time.perf_counter()
    g.find(text)
    once = time.perf_counter() - t0
    number = max(1, int(0.002 / max(once, 1e-7)))
    best = once
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(number):
            g.find(text)
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def ratio(g, hostile, plain, rounds):
    gc_was = gc.isenabled()
    gc.disable()
    try:
        o1 = best_time(g, plain, rounds)
        h = best_time(g, hostile, rounds)
        o2 = best_time(g, plain, rounds)
    finally:
        if gc_was:
            gc.enable()
    return h / min(o1, o2), h, min(o1, o2)


@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: ",".join(f"{k}={v!r}" for k, v in o.items()) or "defaults")
@pytest.mark.parametrize("name, words, make, script", CASES, ids=[c[0] for c in CASES])
def test_hostile_text_costs_at_most_limit_times_ordinary_text(name, words, make, script, options):
    if options in FULL_OF_HITS.get(name, []):
        pytest.skip("the text is full of hits with this option")
    g = WordGuard(BASE + words, **options)
    hostile = make(SIZE)
    # The cost looked at is the scan's: a text full of hits would time the
    # making of its hits.
    assert len(hostile) == SIZE and len(g.find(hostile[:PROBE])) < PROBE // 100
    wide = max(map(ord, hostile)) > 0xFF
    plain = ordinary(script, SIZE, wide)
    assert len(plain) == SIZE and (max(map(ord, plain)) > 0xFF) == wide
    # Both texts' characters are known to the guard before any timing.
    g.find(hostile[:PROBE] + plain[:PROBE])

    # A hostile text far over the limit on a small text fails without the
    # long wait of the full one.
    r, h, o = ratio(g, make(PROBE), ordinary(script, PROBE, wide), 1)
    assert r <= 10 * LIMIT, f"{name}: {PROBE:,} characters cost {r:.0f}x ordinary text ({h * 1e3:.2f} ms vs {o * 1e3:.3f} ms)"

    if SANITIZED:
        g.find(hostile)
        return

    # Noise on a shared machine only ever slows a run: the best of a few
    # measurements stands.
    seen = []
    for _ in range(ATTEMPTS):
        r, h, o = ratio(g, hostile, plain, 2)
        seen.append(r)
        if r <= LIMIT:
            return
    pytest.fail(f"{name}: {SIZE:,} characters cost {min(seen):.1f}x ordinary text at best "
                f"({h * 1e3:.2f} ms vs {o * 1e3:.3f} ms; ratios {', '.join(f'{x:.1f}' for x in seen)})")
