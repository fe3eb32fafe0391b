"""Screening through evasions: WordGuard against the plain pattern engine of
PromptBanChecker and against two evasion-aware screeners from PyPI, on
real texts and public word lists, all in one run.

Corpus: the fortune files of Debian's fortunes packages in English,
Chinese, Russian, Bulgarian, German, Polish and Czech, one text per
fortune, found and read by bench/fortunes.py (which says how to get them).

Word lists: public lists read from the packages that ship them
(bench/wordlists.py names them), all languages in one list, as a service
screening every language would hold them; and, for continuity with earlier
runs, the package's own built-in list (vorpix.wordgate._load_default_words).

Tables:
  (a) the share of banned words caught when written with each evasion
      inside a clean text of their language (a text that no screener of the
      table flags), against the plain engine;
  (b) precision on the whole corpus: hits beyond a whole-word reference (a
      `re` pattern with word boundaries for words of scripts that separate
      words with spaces, substring for CJK words, ignoring case), and hits of
      such a word inside a longer word, per option and per language, with
      examples;
  (c) time of find() and check() over the whole corpus against the pattern
      engine's find_matched_words() and check();
  (d) better-profanity-fast and better-profanity-rs on the same English
      words and texts: time and catch per evasion;
  (w) worst case: hostile texts against ordinary text of the same length,
      time per character.

WordGuard's options are read from its signature: a row whose option this
build lacks says so, so that the same script measures every build.
Environment: VORPIX_BENCH_ROUNDS (timing rounds, default 10),
VORPIX_WORST_SIZES (text sizes of (w), default "10000,100000"),
VORPIX_WORST_BUDGET (seconds: a hostile text whose smaller size took longer
is not timed at the larger sizes, default 5), VORPIX_WORDGUARD_TABLES (which
tables to run, default "a,b,c,d,w"); tools/run.sh hands the chroot a fixed
environment, so set them through its exec action:

    bash tools/run.sh exec env VORPIX_WORDGUARD_TABLES=b,c python bench/bench.py wordguard
"""

import collections
import inspect
import os
import random
import re
import sys
import time
import unicodedata

import vorpix.wordgate as wg
from vorpix.wordgate import PromptBanChecker
from vorpix.wordguard import WordGuard

import fortunes
from timing import best_of
from wordlists import public_lists

ROUNDS = int(os.environ.get("VORPIX_BENCH_ROUNDS", "10"))
WORST_SIZES = [int(x) for x in os.environ.get("VORPIX_WORST_SIZES", "10000,100000").split(",")]
WORST_BUDGET = float(os.environ.get("VORPIX_WORST_BUDGET", "5"))
TRIALS = 2  # texts per word and evasion in (a)
EXAMPLES = 4  # examples printed per row
TABLES = set(os.environ.get("VORPIX_WORDGUARD_TABLES", "a,b,c,d,w").split(","))

PARAMS = inspect.signature(WordGuard).parameters
LANGS = list(fortunes.LANGUAGES)


def lang_name(code):
    return fortunes.LANGUAGES[code][0]


def guard(words, **opts):
    return WordGuard(words, **opts)


def pattern_checker(words, ignore_case=True):
    """A checker on the pattern engine, whatever the list's size."""
    old = wg._HAS_AC, wg._AC_THRESHOLD
    wg._HAS_AC = False
    try:
        c = PromptBanChecker(builtin_words=list(words), use_default=False, ignore_case=ignore_case)
    finally:
        wg._HAS_AC, wg._AC_THRESHOLD = old
    assert c._ban_regex is not None and c._automaton is None
    return c


def automaton_checker(words):
    old = wg._HAS_AC, wg._AC_THRESHOLD
    wg._AC_THRESHOLD = 0
    try:
        c = PromptBanChecker(builtin_words=list(words), use_default=False, ignore_case=True)
    finally:
        wg._HAS_AC, wg._AC_THRESHOLD = old
    return c if c._automaton is not None else None


def is_wide(ch):
    return unicodedata.east_asian_width(ch) in "WF"


def space_script(word):
    """A word of a script that separates words with spaces: it holds a
    letter or digit that is not East Asian wide."""
    return any(c.isalnum() and not is_wide(c) for c in word)


def is_cjk(word):
    return any(is_wide(c) and c.isalpha() for c in word)


def is_cyrillic(word):
    return any("\u0400" <= c <= "\u04ff" for c in word)


# -- the screeners, as one interface -------------------------------------------


class Screen:
    """`flags(text)`: whether the screener flags the text."""

    def __init__(self, name, flags):
        self.name = name
        self.flags = flags


def guard_screen(g, name="WordGuard"):
    return Screen(name, lambda t: bool(g.find(t)))


def plain_screen(c, name="PromptBanChecker"):
    return Screen(name, lambda t: bool(c.find_matched_words(t)))


# -- evasions -----------------------------------------------------------------
# Each takes a word and a random generator and returns the word written with
# the evasion, or None where the evasion does not apply to the word (it would
# leave it as it is).

SYMBOLS = "@#*.-_~|/+"


def _changed(w, out):
    return out if out != w else None


def fullwidth(w, rng):
    return _changed(w, "".join(chr(ord(c) + 0xFEE0) if "!" <= c <= "~" else c for c in w))


def zero_width(w, rng):
    if len(w) < 2:
        return None
    i = rng.randrange(1, len(w))
    return w[:i] + "\u200b" + w[i:]


def spaced(w, rng):
    return _changed(w, " ".join(w))


def symbols(w, rng):
    return _changed(w, "".join(c + rng.choice(SYMBOLS) for c in w[:-1]) + w[-1])


def doubled(w, rng):
    return "".join(c + c for c in w)


def upper(w, rng):
    return _changed(w, w.upper())


# Look-alikes of another script, every letter that has one swapped: Latin
# a e o p c s v written as Cyrillic а е о р с ѕ and Greek ν, o as Cyrillic
# о or Greek ο at random; Cyrillic а е о р с у х written as Latin a e o p c y x.
LATIN_LOOKALIKE = {"a": "а", "e": "е", "o": "оο", "p": "р", "c": "с", "s": "ѕ", "v": "ν",
                   "A": "А", "E": "Е", "O": "ОΟ", "P": "Р", "C": "С", "S": "Ѕ"}
CYRILLIC_LOOKALIKE = {"а": "a", "е": "e", "о": "o", "р": "p", "с": "c", "у": "y", "х": "x",
                      "А": "A", "Е": "E", "О": "O", "Р": "P", "С": "C", "Х": "X"}


def lookalike(w, rng):
    table = CYRILLIC_LOOKALIKE if is_cyrillic(w) else LATIN_LOOKALIKE
    return _changed(w, "".join(rng.choice(table[c]) if c in table else c for c in w))


def _styled(prefix):
    """Latin letter (either case) -> styled letter, found by the name
    `prefix` + the capital letter; letters without one are left out."""
    out = {}
    for c in "abcdefghijklmnopqrstuvwxyz":
        try:
            s = unicodedata.lookup(prefix + c.upper())
        except KeyError:
            continue
        out[c] = out[c.upper()] = s
    return out


SMALL_CAPS = _styled("LATIN LETTER SMALL CAPITAL ")
REGIONAL = _styled("REGIONAL INDICATOR SYMBOL LETTER ")
NEG_CIRCLED = _styled("NEGATIVE CIRCLED LATIN CAPITAL LETTER ")
NEG_SQUARED = _styled("NEGATIVE SQUARED LATIN CAPITAL LETTER ")


def styled(table):
    def evade(w, rng):
        return _changed(w, "".join(table.get(c, c) for c in w))
    return evade


LEET_DIGITS = {"a": "4", "e": "3", "i": "1", "o": "0", "s": "5", "t": "7"}
LEET_SIGNS = {"a": "@", "i": "!", "s": "$"}


def leet(table):
    """Every letter of the table written as its digit or sign; if that would
    leave no letter, the last one swapped stays a letter (a run of digits
    alone is never read as letters)."""
    def evade(w, rng):
        chars = [table.get(c.lower(), c) if not is_cyrillic(c) else c for c in w]
        if not any(c.isalpha() for c in chars):
            for i in range(len(w) - 1, -1, -1):
                if chars[i] != w[i]:
                    chars[i] = w[i]
                    break
        return _changed(w, "".join(chars))
    return evade


def tags(w, rng):
    """The word spelled in tag characters (invisible, they mirror ASCII)."""
    if not w.isascii():
        return None
    return "".join(chr(0xE0000 + ord(c)) for c in w.lower() if " " <= c <= "~")


_converters = {}


def chinese(direction):
    def convert(w, rng=None):
        if direction not in _converters:
            from opencc import OpenCC
            _converters[direction] = OpenCC(direction)
        return _changed(w, _converters[direction].convert(w)) if is_cjk(w) else None
    return convert


to_traditional = chinese("s2t")


def chain(*steps):
    def evade(w, rng):
        out = w
        for step in steps:
            nxt = step(out, rng)
            if nxt is not None:
                out = nxt
        # Applies where its first step does.
        return out if steps[0](w, rng) is not None and out != w else None
    return evade


# (name, evasion, which guard: "list" or "traditional list").  "Chinese in
# the other script" is the text converted to traditional against the list as
# published (simplified), and the list converted to traditional against the
# word as published; the converter is OpenCC's character and phrase tables
# (opencc-python-reimplemented).
EVASIONS = [
    ("as it is (control)", lambda w, rng: w, "list"),
    ("upper case", upper, "list"),
    ("full-width letters", fullwidth, "list"),
    ("a zero-width space inside", zero_width, "list"),
    ("spaces between characters", spaced, "list"),
    ("a symbol between characters", symbols, "list"),
    ("every character doubled", doubled, "list"),
    ("upper case + full-width", chain(fullwidth, upper), "list"),
    ("doubled + spaces", chain(doubled, spaced), "list"),
    ("full-width + symbols + zero-width", chain(fullwidth, symbols, zero_width), "list"),
    ("doubled + zero-width + upper case", chain(doubled, zero_width, upper), "list"),
    ("look-alikes of another script", lookalike, "list"),
    ("small capitals", styled(SMALL_CAPS), "list"),
    ("leetspeak digits (4 3 1 0 5 7)", leet(LEET_DIGITS), "list"),
    ("leetspeak signs (@ ! $)", leet(LEET_SIGNS), "list"),
    ("Chinese: traditional text, simplified list", to_traditional, "list"),
    ("Chinese: simplified text, traditional list", lambda w, rng: w if to_traditional(w) else None,
     "traditional list"),
    ("regional indicator letters", styled(REGIONAL), "list"),
    ("negative circled letters", styled(NEG_CIRCLED), "list"),
    ("negative squared letters", styled(NEG_SQUARED), "list"),
    ("spelled in tag characters", tags, "list"),
    ("look-alikes + doubled", chain(lookalike, doubled), "list"),
    ("upper case + look-alikes", chain(upper, lookalike), "list"),
    ("leetspeak digits + look-alikes", chain(leet(LEET_DIGITS), lookalike), "list"),
    ("leetspeak digits + a symbol between", chain(leet(LEET_DIGITS), symbols), "list"),
    ("leetspeak signs + full-width", chain(leet(LEET_SIGNS), fullwidth), "list"),
    ("small capitals + spaces", chain(styled(SMALL_CAPS), spaced), "list"),
    ("negative squared + zero-width", chain(styled(NEG_SQUARED), zero_width), "list"),
    ("look-alikes + small capitals", chain(lookalike, styled(SMALL_CAPS)), "list"),
    ("leetspeak digits + negative circled", chain(leet(LEET_DIGITS), styled(NEG_CIRCLED)), "list"),
    ("Chinese other script + symbols", chain(to_traditional, symbols), "list"),
    ("Chinese other script + spaces + zero-width", chain(to_traditional, spaced, zero_width), "list"),
]


def place(rng, host, evaded, cjk):
    """The evaded word inside a host text: between two words, or for a CJK
    word between two CJK characters."""
    if cjk:
        spots = [i for i in range(1, len(host)) if is_wide(host[i - 1]) and is_wide(host[i])]
        i = rng.choice(spots) if spots else len(host)
        return host[:i] + evaded + host[i:]
    spots = [m.start() for m in re.finditer(r" ", host)] or [len(host)]
    i = rng.choice(spots)
    return host[:i] + " " + evaded + " " + host[i:].lstrip(" ")


def catch_table(title, words_by_lang, texts, screens, langs, rows=EVASIONS, seed=19):
    """Rows of (a): for each evasion, each word of each language written
    with it TRIALS times inside a clean text of the language.

    `screens`: {"list": [Screen...], "traditional list": [Screen...]}, the
    same names in both, the last one WordGuard (its share per language
    follows, and a sample of the words it missed).
    A host is clean when no screener of the row flags it."""
    names = [s.name for s in screens["list"]]
    hosts = {}

    def clean_hosts(kind, lang):
        key = (kind, lang)
        if key not in hosts:
            hosts[key] = [t for t in texts[lang] if len(t) < 2000 and not any(s.flags(t) for s in screens[kind])]
        return hosts[key]

    rng = random.Random(seed)
    pick = random.Random(seed + 1)  # which misses are shown, apart from the texts made
    print(f"\n{title}")
    head = " ".join(f"{n[:16]:>16}" for n in names)
    per_lang = f"{names[-1]}: " + " ".join(f"{lang:>6}" for lang in langs) if len(langs) > 1 else ""
    print(f"    {'how the word is written':<44} {'texts':>6} {head}   {per_lang}")
    summary = []
    for name, evade, kind in rows:
        got = [0] * len(names)
        total = 0
        by_lang = {}
        misses = {}  # word -> one way it was written and missed
        for lang in langs:
            pool = clean_hosts(kind, lang)
            if not pool:
                continue
            n_lang = c_lang = 0
            for w in words_by_lang.get(lang, []):
                for _ in range(TRIALS):
                    ev = evade(w, rng)
                    if ev is None:
                        continue
                    text = place(rng, rng.choice(pool), ev, is_cjk(w))
                    total += 1
                    n_lang += 1
                    for k, s in enumerate(screens[kind]):
                        hit = s.flags(text)
                        got[k] += hit
                        if k == len(names) - 1:
                            c_lang += hit
                            if not hit:
                                misses.setdefault(w, f"{lang} {w!r} as {ev!r}")
            if n_lang:
                by_lang[lang] = c_lang / n_lang
        if not total:
            continue
        cells = " ".join(f"{g / total:>16.1%}" for g in got)
        langs_s = " " * (len(names[-1]) + 2) + " ".join(
            f"{by_lang[lang]:>6.1%}" if lang in by_lang else f"{'':>6}" for lang in langs) if len(langs) > 1 else ""
        print(f"    {name:<44} {total:>6} {cells}   {langs_s}")
        for m in pick.sample(sorted(misses.values()), min(len(misses), EXAMPLES)):
            print(f"        {names[-1]} missed: {m}")
        summary.append((name, total, [g / total for g in got]))
    return summary


# -- (b) precision --------------------------------------------------------------


def trie_pattern(words):
    """One regular expression for the words, as a trie (so that each place
    of the text tries a few branches, not every word); the longer of two
    words sharing a start is tried first."""
    trie = {}
    for w in words:
        node = trie
        for ch in w:
            node = node.setdefault(ch, {})
        node[""] = {}

    def build(node):
        alts = [re.escape(ch) + build(node[ch]) for ch in sorted(k for k in node if k)]
        if not alts:
            return ""
        body = alts[0] if len(alts) == 1 else "(?:" + "|".join(alts) + ")"
        if "" in node:
            return "(?:" + body + ")?"
        return body
    return build(trie)


class Reference:
    """Whole-word occurrences of the words, ignoring case: words of
    space-separated scripts only where no letter or digit (nor `_`) stands
    next to them, CJK words anywhere."""

    def __init__(self, words):
        spaced_words = sorted({w.lower() for w in words if space_script(w)})
        cjk_words = sorted({w.lower() for w in words if not space_script(w)})
        self.rx = []
        if spaced_words:
            self.rx.append(re.compile(r"(?<![^\W_])" + trie_pattern(spaced_words) + r"(?![^\W_])", re.IGNORECASE))
        if cjk_words:
            self.rx.append(re.compile(trie_pattern(cjk_words), re.IGNORECASE))

    def spans(self, text):
        return [m.span() for rx in self.rx for m in rx.finditer(text)]


def inside_word(text, start, end):
    """A letter or digit of a space-separated script right before or after
    the stretch."""
    def narrow_alnum(c):
        return c.isalnum() and not is_wide(c)
    return (start > 0 and narrow_alnum(text[start - 1])) or (end < len(text) and narrow_alnum(text[end]))


def context(text, start, end, width=16):
    return (text[max(0, start - width):start] + "[" + text[start:end] + "]" + text[end:end + width]).replace("\n", " ")


class Precision:
    """The hits of one guard over the corpus, against the reference."""

    def __init__(self, g, ref, texts):
        self.by_lang = {}
        self.causes = {}  # lang -> Counter of the words hit beyond the reference
        self.beyond_ex = {}  # lang -> contexts of hits beyond the reference, not inside a word
        self.inside_ex = {}  # lang -> contexts of hits inside a longer word
        for lang, ts in texts.items():
            extra = inside = flagged = 0
            causes = self.causes[lang] = collections.Counter()
            bex = self.beyond_ex[lang] = []
            iex = self.inside_ex[lang] = []
            for t in ts:
                hits = g.find(t)
                if not hits:
                    continue
                flagged += 1
                spans = ref.spans(t)
                for h in hits:
                    within = space_script(h.word) and inside_word(t, h.start, h.end)
                    if within:
                        inside += 1
                        iex.append(f"{h.word!r}: {context(t, h.start, h.end)!r}")
                    if not any(s < h.end and h.start < e for s, e in spans):
                        extra += 1
                        causes[h.word] += 1
                        if not within:
                            bex.append(f"{h.word!r}: {context(t, h.start, h.end)!r}")
            self.by_lang[lang] = (extra, inside, flagged)
        self.extra = sum(v[0] for v in self.by_lang.values())
        self.inside = sum(v[1] for v in self.by_lang.values())
        self.flagged = sum(v[2] for v in self.by_lang.values())

    def show(self, detail, rng):
        """Prints what causes the extra hits: with `detail`, per language
        the words most often hit and a few sampled hits of each kind;
        otherwise the words most often hit overall."""
        if not detail:
            total = sum(self.causes.values(), collections.Counter())
            if total:
                print("        most extra hits: " + ", ".join(f"{w!r} {n}" for w, n in total.most_common(6)))
            return
        for lang in self.by_lang:
            if self.causes[lang]:
                print(f"        {lang} most extra hits: "
                      + ", ".join(f"{w!r} {n}" for w, n in self.causes[lang].most_common(8)))
            for kind, pool in (("beyond", self.beyond_ex[lang]), ("inside", self.inside_ex[lang])):
                for e in rng.sample(pool, min(len(pool), EXAMPLES // 2)):
                    print(f"        {lang} {kind}: {e}")


def plain_precision(c, ref_words, texts):
    """The plain engine's (words found, of which no whole-word occurrence in
    the text) per language; it reports words, not places."""
    single = {}

    def whole(word, text):
        rx = single.get(word)
        if rx is None:
            body = re.escape(word)
            rx = single[word] = re.compile(r"(?<![^\W_])" + body + r"(?![^\W_])" if space_script(word) else body,
                                           re.IGNORECASE)
        return rx.search(text) is not None

    out = {}
    for lang, ts in texts.items():
        extra = flagged = 0
        for t in ts:
            found = c.find_matched_words(t)
            if found:
                flagged += 1
                extra += sum(not whole(w, t) for w in set(found))
        out[lang] = (extra, flagged)
    return out


def option_settings():
    """(label, options) rows of (b): the defaults, then each option of this
    build turned the other way, then all evasion handling off."""
    rows = [("defaults", {})]
    for name, p in PARAMS.items():
        if p.kind is not inspect.Parameter.KEYWORD_ONLY:
            continue
        if isinstance(p.default, bool):
            rows.append((f"{name}={not p.default}", {name: not p.default}))
    rows.append(("skip_chars=''", {"skip_chars": ""}))
    rows.append(("max_skip=1", {"max_skip": 1}))
    rows.append(("max_skip=4", {"max_skip": 4}))
    if "edges" in PARAMS:
        default = PARAMS["edges"].default
        rows.append((f"edges={'none' if default != 'none' else 'word'!r}",
                     {"edges": "none" if default != "none" else "word"}))
    off = {"fold_width": False, "skip_chars": "", "collapse_repeats": False}
    off.update({n: False for n in PARAMS if n.startswith("fold_")})
    rows.append(("all evasion handling off", off))
    for name in ("edges", "allow", "fold_chinese", "fold_lookalike", "fold_styled", "fold_leet", "fold_tags"):
        if name not in PARAMS:
            rows.append((f"{name}: not an option of this build", None))
    return rows


def precision_tables(title, words, texts):
    n_texts = sum(map(len, texts.values()))
    ref = Reference(words)
    langs = list(texts)
    print(f"\n(b) precision, {title}: {n_texts:,} texts; hits beyond the whole-word reference "
          "(overlapping none of its matches), and hits of a space-script word inside a longer word")
    cols = " ".join(f"{lang:>6}" for lang in langs)
    print(f"    {'':<34} {'beyond the reference, by language':>{7 * len(langs) - 1}}   {'per 1,000':>9} "
          f"{'inside':>7} {'flagged':>8}")
    print(f"    {'screener / options':<34} {cols}   {'texts':>9} {'a word':>7} {'texts':>8}")
    pl = plain_precision(pattern_checker(words), words, texts)
    extra = sum(v[0] for v in pl.values())
    print(f"    {'PromptBanChecker (words, not spans)':<34} "
          + " ".join(f"{pl[lang][0]:>6}" for lang in langs)
          + f"   {1000 * extra / n_texts:>9.2f} {'':>7} {sum(v[1] for v in pl.values()) / n_texts:>8.2%}")
    results = {}
    rng = random.Random(7)
    for label, opts in option_settings():
        if opts is None:
            print(f"    {label}")
            continue
        try:
            g = guard(words, **opts)
        except (TypeError, ValueError) as e:
            print(f"    {label:<34} refused: {e}")
            continue
        r = Precision(g, ref, texts)
        print(f"    {'WordGuard ' + label:<34} " + " ".join(f"{r.by_lang[lang][0]:>6}" for lang in langs)
              + f"   {1000 * r.extra / n_texts:>9.2f} {r.inside:>7} {r.flagged / n_texts:>8.2%}")
        r.show(label == "defaults", rng)
        results[label] = (1000 * r.extra / n_texts, r.inside)
    if "defaults" in results:
        per_k, inside = results["defaults"]
        print(f"    defaults against the targets: {per_k:.2f} per 1,000 texts beyond the reference "
              f"({'met' if per_k < 1 else 'NOT met'}: < 1), {inside} inside a longer word "
              f"({'met' if inside == 0 else 'NOT met'}: 0)")
    return results


# -- (c) time -------------------------------------------------------------------


def run_all(fn, texts):
    def run():
        for t in texts:
            fn(t)
    return run


def run_check(screen, texts):
    def run():
        for t in texts:
            try:
                screen.check(t)
            except wg.PromptBanError:
                pass
    return run


def race(contenders, rounds=ROUNDS):
    """Best time of each (name, fn) over alternating rounds: the machine may
    be shared, so drift in its load reaches every contender alike."""
    best = {name: float("inf") for name, _ in contenders}
    for _ in range(rounds):
        for name, fn in contenders:
            best[name] = min(best[name], best_of(fn, repeat=1, number=1))
    return best


def speed_table(title, words, texts):
    everything = [t for ts in texts.values() for t in ts]
    chars = sum(map(len, everything))
    g = guard(words)
    plain = pattern_checker(words)
    auto = automaton_checker(words)
    run_all(g.find, everything)()  # a guard learns the corpus's code points once
    contenders = [
        ("WordGuard.find", run_all(g.find, everything)),
        ("pattern find_matched_words", run_all(plain.find_matched_words, everything)),
        ("WordGuard.check", run_check(g, everything)),
        ("pattern check", run_check(plain, everything)),
    ]
    if auto is not None:
        contenders.append(("automaton find_matched_words", run_all(auto.find_matched_words, everything)))
    best = race(contenders)
    print(f"\n(c) time over the whole corpus, {title}: {len(everything):,} texts, {chars:,} characters, "
          f"{len(g.words)} words, WordGuard's defaults; best of {ROUNDS} alternating rounds")
    print(f"    {'':<44} {'WordGuard':>12} {'reference':>12} {'ratio':>7}  (target <= 1.0)")

    def row(label, ours, theirs, n=chars):
        print(f"    {label:<44} {ours * 1e3:>9.1f} ms {theirs * 1e3:>9.1f} ms {ours / theirs:>7.2f}"
              f"   WordGuard {n / ours / 1e6:.0f} M chars/s")
    row("find vs pattern engine find_matched_words", best["WordGuard.find"], best["pattern find_matched_words"])
    row("check vs pattern engine check", best["WordGuard.check"], best["pattern check"])
    if auto is not None:
        row("find vs automaton engine find_matched_words", best["WordGuard.find"],
            best["automaton find_matched_words"])
    for lang, ts in texts.items():
        b = race([("g", run_all(g.find, ts)), ("p", run_all(plain.find_matched_words, ts))])
        row(f"{lang_name(lang)} only: find vs find_matched_words", b["g"], b["p"], sum(map(len, ts)))
    t0 = time.perf_counter()
    run_all(guard(words).find, everything)()
    print(f"    first pass of a new guard over the corpus: {(time.perf_counter() - t0) * 1e3:.1f} ms")


# -- (d) peers ------------------------------------------------------------------


def peers(words_en, texts_en):
    import better_profanity_fast
    import better_profanity_rs
    from better_profanity_rs.better_profanity import Profanity as RsProfanity
    from importlib.metadata import version

    fast = better_profanity_fast.Profanity(words_en)
    rs = RsProfanity(words_en)
    g = guard(words_en)
    plain = pattern_checker(words_en)
    chars = sum(map(len, texts_en))
    print(f"\n(d) side by side on the {len(texts_en):,} English texts ({chars:,} characters), "
          f"the same {len(words_en)} English words:")
    print(f"    better-profanity-fast {version('better-profanity-fast')}, "
          f"better-profanity-rs {version('better-profanity-rs')} ({better_profanity_rs.__version__})")
    run_all(g.find, texts_en)()
    contenders = [
        ("WordGuard.find", run_all(g.find, texts_en)),
        ("WordGuard.check", run_check(g, texts_en)),
        ("better-profanity-fast", run_all(fast.contains_profanity, texts_en)),
        ("better-profanity-rs", run_all(rs.contains_profanity, texts_en)),
    ]
    # As many rounds as the whole corpus gets: on a shared machine, five
    # were too few for every contender to meet a quiet moment.
    best = race(contenders)
    faster = min(best["better-profanity-fast"], best["better-profanity-rs"])
    for name, t in best.items():
        print(f"    {name:<28} {t * 1e3:>9.1f} ms  {chars / t / 1e6:>7.1f} M chars/s  "
              f"{faster / t:>6.2f}x the faster peer's speed")
    print(f"    target: WordGuard.find >= 10x the faster peer: {faster / best['WordGuard.find']:.1f}x "
          f"({'met' if faster / best['WordGuard.find'] >= 10 else 'NOT met'})")
    screens = [Screen("bp-fast", lambda t: fast.contains_profanity(t)),
               Screen("bp-rs", lambda t: rs.contains_profanity(t)),
               plain_screen(plain, "PromptBanChecker"),
               guard_screen(g)]
    rows = [r for r in EVASIONS if r[2] == "list"]
    summary = catch_table("(d) caught per evasion, English words in clean English texts "
                          "(clean: no screener of the table flags the text):",
                          {"en": words_en}, {"en": texts_en}, {"list": screens}, ["en"], rows, seed=23)
    behind = [name for name, _, got in summary if got[3] < max(got[0], got[1])]
    print(f"    rows where WordGuard catches less than a peer: {', '.join(behind) if behind else 'none'}")


# -- (w) worst case -------------------------------------------------------------


def worst_cases(words):
    """(name, words, hostile text of n characters, ordinary text kind)."""
    ab = ["a" * k + "b" for k in range(1, 40)]
    letters = "abcdefghijklmnopqrstuvwxyz"
    # Characters that begin CJK words of the list, each on its own: each
    # starts a match that the next does not go on with (spaced words of the
    # list instead would time the making of hits).
    cjk = "".join(sorted({w[0] for w in words if is_wide(w[0])}))
    return [
        ("x*30+y vs (x*29 + space)...", ["x" * 30 + "y"], lambda n: (("x" * 29 + " ") * (n // 30 + 1))[:n], "en"),
        ("aaaaaaaaab, ab, aab vs a...", ["aaaaaaaaab", "ab", "aab"], lambda n: "a" * n, "en"),
        ("letters spaced out", [], lambda n: (" ".join(letters * (n // 52 + 1)))[:n], "en"),
        ("CJK spaced (first characters of words)", [],
         lambda n: (" ".join(cjk * (n // (2 * len(cjk)) + 1)))[:n], "zh"),
        ("a*k+b (k=1..39) vs (a*38 + space)...", ab, lambda n: (("a" * 38 + " ") * (n // 39 + 1))[:n], "en"),
        ("a*k+b (k=1..39) vs a a a ...", ab, lambda n: ("a " * (n // 2 + 1))[:n], "en"),
        ("s*k+t (k=1..19) vs (sss\u00df + space)...", ["s" * k + "t" for k in range(1, 20)],
         lambda n: ("sss\u00df " * (n // 5 + 1))[:n], "en"),
    ]


def ordinary(texts, n):
    """Fortunes drawn at random (a fixed draw), joined to n characters: the
    files' order would put ASCII art first."""
    out, size = [], 0
    for t in random.Random(3).sample(texts, len(texts)):
        out.append(t)
        size += len(t) + 1
        if size >= n:
            break
    return "\n".join(out)[:n]


def worst_table(words, texts):
    print(f"\n(w) worst case: hostile text against ordinary fortunes text of the same length, "
          f"the real list ({len(words)} words) plus the case's words, defaults; time per character")
    print(f"    {'hostile text':<40} {'chars':>8} {'hostile':>11} {'ordinary':>11} {'per char':>10} "
          f"{'ratio':>8}")
    worst = (0.0, "")
    for name, extra, make, kind in worst_cases(words):
        g = guard(list(words) + extra)
        skip_rest = False
        for n in WORST_SIZES:
            if skip_rest:
                print(f"    {name:<40} {n:>8,}   not timed: the smaller text took over {WORST_BUDGET:g} s")
                continue
            hostile = make(n)
            plain_text = ordinary(texts[kind], n)
            g.find(plain_text)
            t0 = time.perf_counter()
            g.find(hostile)
            once = time.perf_counter() - t0
            t_h = once if once > 1 else min(once, best_of(lambda: g.find(hostile), repeat=3))
            t_o = best_of(lambda: g.find(plain_text), repeat=5)
            ratio = t_h / t_o
            print(f"    {name:<40} {n:>8,} {t_h * 1e3:>8.2f} ms {t_o * 1e3:>8.3f} ms "
                  f"{t_h / n * 1e9:>7.0f} ns {ratio:>8.1f}x")
            if ratio > worst[0]:
                worst = (ratio, f"{name} at {n:,} characters")
            skip_rest = once > WORST_BUDGET
    print(f"    slowest: {worst[1]}, {worst[0]:.1f}x ordinary text per character (target <= 10x)")


# -- the run ----------------------------------------------------------------------


def main():
    d = fortunes.corpus_dir()
    if d is None:
        print("no corpus: install Debian's fortunes packages and copy them to bench/corpus/ "
              "(see bench/fortunes.py)")
        return
    texts = fortunes.load_languages(d)
    lists = public_lists()
    words_by_lang = {lang: ws for lang, (ws, _) in lists.items()}
    words = list(dict.fromkeys(w for ws in words_by_lang.values() for w in ws))
    builtin = wg._load_default_words()
    assert builtin, "the built-in word list did not load"
    print(f"corpus: {d}")
    for lang, ts in texts.items():
        print(f"    {lang_name(lang):<10} {len(ts):>7,} texts {sum(map(len, ts)):>11,} characters "
              f"(Debian {fortunes.LANGUAGES[lang][1]})")
    print("word lists:")
    for lang, (ws, source) in lists.items():
        print(f"    {lang_name(lang):<10} {len(ws):>5} words from {source}")
    print(f"    all languages in one list: {len(words)} words; built-in list: {len(builtin)} words")
    opts = ", ".join(f"{n}={p.default!r}" for n, p in PARAMS.items() if p.kind is inspect.Parameter.KEYWORD_ONLY)
    print(f"WordGuard's options in this build: {opts}")

    if "a" in TABLES:
        catch_tables(words, words_by_lang, builtin, texts)
    if "b" in TABLES:
        precision_tables(f"the public lists ({len(words)} words)", words, texts)
        precision_tables(f"the built-in list ({len(builtin)} words)", builtin, texts)
    if "c" in TABLES:
        speed_table(f"the public lists ({len(words)} words)", words, texts)
        speed_table(f"the built-in list ({len(builtin)} words)", builtin, texts)
    if "d" in TABLES:
        peers(words_by_lang["en"], texts["en"])
    if "w" in TABLES:
        worst_table(words, texts)


def catch_tables(words, words_by_lang, builtin, texts):
    trad = [to_traditional(w) or w for w in words]
    screens = {"list": [plain_screen(pattern_checker(words)), guard_screen(guard(words))],
               "traditional list": [plain_screen(pattern_checker(trad)), guard_screen(guard(trad))]}
    summary = catch_table(f"(a) caught per evasion: each word of each language's list, {TRIALS} times, written "
                          f"with the evasion inside a clean text of its language; one guard and one plain checker "
                          f"with all {len(words)} words (rows list only the words the evasion changes):",
                          words_by_lang, texts, screens, [lang for lang in LANGS if lang in words_by_lang])
    low = [(name, got[-1]) for name, _, got in summary if got[-1] < 0.99]
    print("    rows below the 99% target: " + (", ".join(f"{n} ({v:.1%})" for n, v in low) if low else "none"))
    builtin_by_lang = {"en": [w for w in builtin if w.isascii()], "zh": [w for w in builtin if not w.isascii()]}
    catch_table(f"(a) the same with the built-in list ({len(builtin)} words), for continuity:",
                builtin_by_lang, texts,
                {"list": [plain_screen(pattern_checker(builtin)), guard_screen(guard(builtin))],
                 "traditional list": [plain_screen(pattern_checker([to_traditional(w) or w for w in builtin])),
                                      guard_screen(guard([to_traditional(w) or w for w in builtin]))]},
                ["en", "zh"], seed=29)


if __name__ == "__main__":
    sys.exit(main())
