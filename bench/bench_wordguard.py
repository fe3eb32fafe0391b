"""Screening through evasions: WordGuard against the plain pattern engine of
PromptBanChecker, on real texts.

Corpus: the fortune cookie files of Debian's `fortunes` (English) and
`fortunes-zh` (Chinese: Tang and Song poems and sayings) packages, one text per
fortune, found and read by bench/fortunes.py (which says how to get them).

Word list: the package's own built-in list (csrc/_ban_data/words.txt, read
through vorpix.wordgate._load_default_words), English and Chinese.

Three tables: (a) the share of banned words caught when written with each
evasion inside a clean text; (b) the extra hits on the clean corpus against
the plain engine, per option; (c) the time of check() over the corpus
against the plain engine."""

import random
import re
import sys
import time

import vorpix.wordgate as wg
from vorpix.wordgate import PromptBanChecker
from vorpix.wordguard import WordGuard

from fortunes import corpus_dir, load_corpus
from timing import best_of, report

ROUNDS = 10

d = corpus_dir()
if d is None:
    print("no corpus: install the Debian packages fortunes and fortunes-zh, then copy")
    print("/usr/share/games/fortunes to bench/corpus/ (see bench/fortunes.py)")
    sys.exit(0) if __name__ == "__main__" else None
else:
    EN, ZH = load_corpus(d)
    CORPUS = EN + ZH
    WORDS = wg._load_default_words()
    assert WORDS, "the built-in word list did not load"

    wg._HAS_AC = False
    plain = PromptBanChecker(builtin_words=WORDS, use_default=False, ignore_case=True)
    wg._HAS_AC = True
    assert plain._ban_regex is not None
    guard = WordGuard(WORDS)
    print(f"corpus: {len(EN):,} English and {len(ZH):,} Chinese texts from {d} "
          f"({sum(map(len, CORPUS)):,} characters); {len(WORDS)} banned words "
          f"({sum(w.isascii() for w in WORDS)} English, {sum(not w.isascii() for w in WORDS)} Chinese)")

    def plain_clean(t):
        return plain._ban_regex.search(t) is None

    CLEAN_EN = [t for t in EN if plain_clean(t)]
    CLEAN_ZH = [t for t in ZH if plain_clean(t)]

    # -- (a) catch rate per evasion ------------------------------------------------

    rng = random.Random(19)
    SYMBOLS = "@#*.-_~|/+"

    def fullwidth(w):
        return "".join(chr(ord(c) + 0xFEE0) if "!" <= c <= "~" else c for c in w)

    def zero_width(w):
        i = rng.randrange(1, len(w)) if len(w) > 1 else 1
        return w[:i] + "\u200b" + w[i:]

    def spaced(w):
        return " ".join(w)

    def symbols(w):
        return "".join(c + rng.choice(SYMBOLS) for c in w[:-1]) + w[-1]

    def doubled(w):
        return "".join(c + c for c in w)

    def upper(w):
        return w.upper()

    EVASIONS = [
        ("as it is (control)", lambda w: w),
        ("full-width letters", fullwidth),
        ("a zero-width space inside", zero_width),
        ("spaces between characters", spaced),
        ("a symbol between characters", symbols),
        ("every character doubled", doubled),
        ("upper case + full-width", lambda w: fullwidth(upper(w))),
        ("doubled + spaces", lambda w: spaced(doubled(w))),
        ("full-width + symbols + zero-width", lambda w: zero_width(symbols(fullwidth(w)))),
        ("doubled + zero-width + upper case", lambda w: zero_width(doubled(upper(w)))),
    ]

    def place(word, evaded):
        """The evaded word inside a clean text of its language, between two
        words (English) or between two characters (Chinese)."""
        if word.isascii():
            host = rng.choice(CLEAN_EN)
            spaces = [m.start() for m in re.finditer(r" ", host)] or [len(host)]
            i = rng.choice(spaces)
            return host[:i] + " " + evaded + " " + host[i:].lstrip(" ")
        host = rng.choice(CLEAN_ZH)
        cjk = [i for i in range(1, len(host)) if "\u4e00" <= host[i - 1] <= "\u9fff" and "\u4e00" <= host[i] <= "\u9fff"]
        i = rng.choice(cjk) if cjk else len(host)
        return host[:i] + evaded + host[i:]

    def caught(screen, word, text):
        try:
            screen.check(text)
        except wg.PromptBanError as e:
            return word in e.data
        return False

    TRIALS = 5
    rows = []
    for name, evade in EVASIONS:
        got_guard = got_plain = total = 0
        for w in WORDS:
            for _ in range(TRIALS):
                text = place(w, evade(w))
                total += 1
                got_guard += caught(guard, w, text)
                # The plain engine names the stretch it found: compare case-blind.
                try:
                    plain.check(text)
                except wg.PromptBanError as e:
                    got_plain += any(x.lower() == w.lower() for x in e.data)
        rows.append((name, got_plain / total, got_guard / total))
    print(f"\n(a) banned words caught, each word {TRIALS} times in a clean text "
          f"({len(WORDS) * TRIALS} texts per row):")
    print(f"    {'how the word is written':<36} {'PromptBanChecker':>17} {'WordGuard':>10}")
    for name, p, g in rows:
        print(f"    {name:<36} {p:>16.1%} {g:>10.1%}")

    # -- (b) false-positive cost ----------------------------------------------------

    def extra_hits(screen, texts, rx):
        """Hits of `screen` that overlap no match of the plain engine's
        pattern `rx`."""
        extra, examples = 0, []
        for t in texts:
            spans = [m.span() for m in rx.finditer(t)]
            for h in screen.find(t):
                if not any(s < h.end and h.start < e for s, e in spans):
                    extra += 1
                    if len(examples) < 3:
                        examples.append(t[max(0, h.start - 12):h.end + 12].replace("\n", " "))
        return extra, examples

    OFF = dict(fold_width=False, skip_chars="", collapse_repeats=False)
    SETTINGS = [
        ("all options off", OFF),
        ("fold_width only", {**OFF, "fold_width": True}),
        ("collapse_repeats only", {**OFF, "collapse_repeats": True}),
        ("default skip_chars only", {**OFF, "skip_chars": None}),
        ("default skip_chars, max_skip=1", {**OFF, "skip_chars": None, "max_skip": 1}),
        ("default skip_chars, max_skip=4", {**OFF, "skip_chars": None, "max_skip": 4}),
        ("defaults", {}),
        ("ignore_case=False (others default)", {"ignore_case": False}),
    ]
    # Short words hide inside ordinary words and across word boundaries: a
    # harder test of the rules than the built-in list.  Written here from
    # the examples of the design discussion, not a public list.
    SHORT = ["anal", "ass", "hell", "cum", "tit", "sex", "fag", "nude", "porn", "血腥", "断头", "色情", "赌博"]

    def fp_table(words, title):
        rx = PromptBanChecker(builtin_words=words, use_default=False, ignore_case=True)._ban_regex
        print(f"\n(b) extra hits on the {len(CORPUS):,} corpus texts against the plain engine, {title} "
              "(hits overlapping no plain match):")
        print(f"    {'WordGuard options':<36} {'English':>8} {'Chinese':>8} {'per 1,000 texts':>16}")
        for name, opts in SETTINGS:
            g = WordGuard(words, **opts)
            xe, ex_e = extra_hits(g, EN, rx)
            xz, ex_z = extra_hits(g, ZH, rx)
            print(f"    {name:<36} {xe:>8} {xz:>8} {1000 * (xe + xz) / len(CORPUS):>16.3f}")
            for ex in ex_e + ex_z:
                print(f"        e.g. {ex!r}")

    wg._HAS_AC = False
    fp_table(WORDS, "built-in list")
    fp_table(SHORT, f"short-word stress list ({len(SHORT)} words)")
    wg._HAS_AC = True

    # -- (c) time -----------------------------------------------------------------

    def screen_all(screen, texts=None):
        texts = CORPUS if texts is None else texts

        def run():
            for t in texts:
                try:
                    screen.check(t)
                except wg.PromptBanError:
                    pass
        return run

    wg._HAS_AC = True
    auto = PromptBanChecker(builtin_words=WORDS, use_default=False, ignore_case=True)
    g = WordGuard(WORDS)
    screen_all(g)()  # the guard learns the corpus's code points once
    t_guard = t_plain = t_auto = float("inf")
    # The machine may be shared: many short rounds, alternating the
    # contenders, and the best of each.
    for _ in range(ROUNDS):
        t_guard = min(t_guard, best_of(screen_all(g), repeat=2, number=1))
        t_plain = min(t_plain, best_of(screen_all(plain), repeat=2, number=1))
        if auto._automaton is not None:
            t_auto = min(t_auto, best_of(screen_all(auto), repeat=2, number=1))
    print(f"\n(c) check() over the whole corpus ({len(CORPUS):,} texts), best of {2 * ROUNDS}:")
    table = [("all texts: WordGuard (defaults) vs PromptBanChecker, pattern engine", t_guard, t_plain)]
    if auto._automaton is not None:
        table.append(("all texts: WordGuard (defaults) vs PromptBanChecker, automaton engine", t_guard, t_auto))
    for label, part in (("English", EN), ("Chinese", ZH)):
        ours = ref = float("inf")
        for _ in range(ROUNDS):
            ours = min(ours, best_of(screen_all(g, part), repeat=2, number=1))
            ref = min(ref, best_of(screen_all(plain, part), repeat=2, number=1))
        table.append((f"{label} only: WordGuard (defaults) vs pattern engine", ours, ref))
    report(table)

    # The first look at new code points goes through unicodedata: a guard
    # made afresh pays it once.
    t0 = time.perf_counter()
    screen_all(WordGuard(WORDS))()
    first = time.perf_counter() - t0
    print(f"    first pass of a new guard over the corpus (filling its cache): {first * 1e3:.1f} ms")
