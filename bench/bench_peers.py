"""The pattern engine's matcher against the other multi-pattern matchers a
Python program can use, every one screening the same texts in one run.

Corpora:
  fortunes   the text files of Debian's `fortunes` and `fortunes-zh`
             packages, found and read by bench/fortunes.py (which says how to
             get them), or from --fortunes DIR.  When missing, only the
             generated corpus is used.
  generated  tests/scaleout_work.py's make_words/make_corpus.
Word list for the fortunes: --words N entries drawn (fixed seed) from
Debian's wamerican list (found by bench/fortunes.py, or --dict FILE), or
with --words-from default the built-in list.

Contenders, best of 5 over the whole corpus each:
  vorpix pattern engine    find_matched_words, leftmost-longest, no overlap
  ahocorasick_rs           LeftmostLongest; texts lower-cased in Python first
                           when ignoring case (its patterns lower-cased too)
  vorpix automaton engine  find_matched_words, overlapping
  pyahocorasick            bare Automaton.iter, overlapping
  flashtext                extract_keywords, whole words only
Answers are compared with the pattern engine's where the semantics agree.
Usage: bench_peers.py [--fortunes DIR] [--words N] [--words-from dict|default]
"""

import argparse
import ctypes
import gc
import os
import random
import re
import sys
import time

import ahocorasick
import ahocorasick_rs
from flashtext import KeywordProcessor

import vorpix.wordgate as wg

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from scaleout_work import make_corpus, make_words  # noqa: E402

import fortunes as corpus  # noqa: E402


def dict_words(path, count):
    with open(path, encoding="utf-8") as f:
        pool = sorted({w.strip().lower() for w in f if len(w.strip()) >= 4 and "'" not in w})
    return random.Random(17).sample(pool, count)


def run_all(texts, fn):
    for t in texts:
        fn(t)


def best_time(texts, fn, repeat):
    gc_was = gc.isenabled()
    gc.disable()
    try:
        best = float("inf")
        for _ in range(repeat):
            t0 = time.perf_counter()
            run_all(texts, fn)
            best = min(best, time.perf_counter() - t0)
        return best
    finally:
        if gc_was:
            gc.enable()


def checker(words, automaton, ignore_case):
    """A checker on the given engine, whatever the module's switches say
    (short lists otherwise always go to the pattern engine)."""
    old = wg._HAS_AC, wg._AC_THRESHOLD
    wg._HAS_AC, wg._AC_THRESHOLD = automaton, 0
    try:
        c = wg.PromptBanChecker(builtin_words=list(words), use_default=False, ignore_case=ignore_case)
    finally:
        wg._HAS_AC, wg._AC_THRESHOLD = old
    assert (c._automaton is not None) == automaton and (c._ban_regex is not None) == (not automaton)
    return c


def contenders(words, ignore_case):
    pattern = checker(words, False, ignore_case)
    automaton = checker(words, True, ignore_case)

    keys = [w.lower() for w in words] if ignore_case else list(words)
    rs = ahocorasick_rs.AhoCorasick(keys, matchkind=ahocorasick_rs.MatchKind.LeftmostLongest)
    pyac = ahocorasick.Automaton()
    for k in keys:
        pyac.add_word(k, k)
    pyac.make_automaton()
    ft = KeywordProcessor(case_sensitive=not ignore_case)
    for w in words:
        ft.add_keyword(w)

    if ignore_case:
        def rs_fn(t):
            return rs.find_matches_as_strings(t.lower())

        def pyac_fn(t):
            return [w for _, w in pyac.iter(t.lower())]
    else:
        rs_fn = rs.find_matches_as_strings

        def pyac_fn(t):
            return [w for _, w in pyac.iter(t)]

    return [
        ("vorpix pattern engine (find_matched_words)", pattern.find_matched_words, "leftmost-longest, no overlap"),
        ("ahocorasick_rs LeftmostLongest", rs_fn, "leftmost-longest, no overlap"),
        ("vorpix automaton engine (find_matched_words)", automaton.find_matched_words, "overlapping"),
        ("pyahocorasick bare iter", pyac_fn, "overlapping"),
        ("flashtext extract_keywords", ft.extract_keywords, "whole words only"),
    ]


def compare(texts, ours, theirs, ignore_case):
    """Texts on which the two leftmost-longest matchers disagree.  Ignoring
    case, the other one sees the lower-cased text, so its answers are
    compared with ours lower-cased; str.lower and re's case rules differ on a
    few characters, so disagreements are counted, not asserted."""
    bad = 0
    for t in texts:
        a = set(ours(t))
        b = set(theirs(t))
        if ignore_case:
            a = {x.lower() for x in a}
        if a != b:
            bad += 1
    return bad


def table(title, texts, words, repeat):
    print(f"\n{title}: {len(texts):,} texts, {sum(map(len, texts)):,} characters, {len(words):,} words")
    print(f"| contender | exact case | ignore_case | semantics |")
    print("|---|---|---|---|")
    results = {}
    notes = []
    for ignore_case in (False, True):
        cs = contenders(words, ignore_case)
        times = {name: float("inf") for name, _, _ in cs}
        # Rounds alternate the contenders, so drift in the machine's load
        # reaches all of them alike.
        for _ in range(repeat):
            for name, fn, _ in cs:
                times[name] = min(times[name], best_time(texts, fn, 1))
        for name, _, sem in cs:
            results.setdefault(name, [sem]).append(times[name])
        mismatch = compare(texts, cs[0][1], cs[1][1], ignore_case)
        notes.append(f"{'ignore_case' if ignore_case else 'exact case'}: pattern engine and ahocorasick_rs "
                     f"disagree on {mismatch} of {len(texts)} texts")
        if not ignore_case:
            assert mismatch == 0, "same semantics, different answers"
    base = results["ahocorasick_rs LeftmostLongest"]
    for name, (sem, exact, fold) in results.items():
        print(f"| {name} | {exact * 1e3:.1f} ms ({exact / base[1]:.2f}x) | "
              f"{fold * 1e3:.1f} ms ({fold / base[2]:.2f}x) | {sem} |")
    for n in notes:
        print("  " + n)
    return results


class Mallinfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def heap_in_use():
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        return None
    libc.mallinfo2.restype = Mallinfo2
    m = libc.mallinfo2()
    return m.uordblks + m.hblkhd


def build_cost(words, ignore_case, repeat=5):
    """Time and native heap of the matcher's build alone: a fresh pattern is
    compiled outside the timed stretch and handed to a checker, whose first
    screening builds the matcher for it."""
    c = checker(words[:10], False, ignore_case)
    text = "|".join(re.escape(w) for w in sorted(words, key=len, reverse=True))
    flags = re.IGNORECASE if ignore_case else 0
    best, mem = float("inf"), None
    for _ in range(repeat):
        re.purge()
        rx = re.compile(text, flags)
        c._ban_regex = rx
        gc.collect()
        before = heap_in_use()
        t0 = time.perf_counter()
        c._has_banned_word("")
        dt = time.perf_counter() - t0
        after = heap_in_use()
        best = min(best, dt)
        if before is not None:
            mem = after - before if mem is None else min(mem, after - before)
        c._ban_regex = None
        del rx
        re.purge()
    return best, mem


def allocation_check(words, clean):
    """Blocks left allocated by a loop of N clean calls, for N = 1,000 and
    100,000: the loop itself holds a few (its counter among them), and equal
    counts mean the calls allocate nothing that outlives them."""
    c = checker(words, False, True)
    assert not c._has_banned_word(clean) and c.check(clean) is clean

    def left_after(n):
        for _ in range(100):  # warm caches of every kind first
            c.check(clean)
            c._has_banned_word(clean)
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(n):
            c.check(clean)
            c._has_banned_word(clean)
        return sys.getallocatedblocks() - before

    return left_after(1000), left_after(100_000)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fortunes", default=corpus.corpus_dir())
    ap.add_argument("--words", type=int, default=800)
    ap.add_argument("--words-from", choices=("dict", "default"), default="dict")
    ap.add_argument("--dict", default=corpus.word_list())
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    if args.words_from == "default":
        words = sorted(set(wg._load_default_words()))
        source = "the built-in list"
    elif args.dict and os.path.exists(args.dict):
        words = dict_words(args.dict, args.words)
        source = f"{args.dict} (wamerican), seed 17"
    else:
        words = None
        source = None

    fortunes = sum(corpus.load_corpus(args.fortunes), []) if args.fortunes and os.path.isdir(args.fortunes) else []
    if fortunes and words:
        table(f"Debian fortunes ({args.fortunes}); words from {source}", fortunes, words, args.repeat)
    else:
        print(f"no fortunes corpus at {args.fortunes} or no word list at {args.dict}: "
              "only the generated corpus is screened")
    gen_words = make_words(800)
    table("generated corpus (tests/scaleout_work.py)", make_corpus(gen_words, 20_000), gen_words, args.repeat)

    big = make_words(20_000, seed=5)
    print("\nbuild of the matcher alone, best of 5, native heap it keeps:")
    for ignore_case in (False, True):
        dt, mem = build_cost(big, ignore_case)
        mem_s = f"{mem / 1024:.0f} KiB" if mem is not None else "n/a"
        print(f"  20,000 words, {'ignore_case' if ignore_case else 'exact case '}: {dt * 1e3:.1f} ms, {mem_s}")

    clean = "plain clean text " * 8
    print()
    for kind, text in (("1-byte", clean), ("2-byte", clean + "中"), ("4-byte", clean + "\U0001f600")):
        empty, full = allocation_check(gen_words, text)
        print(f"blocks left by a loop of check + _has_banned_word on a clean {kind} text: "
              f"{empty} after 1,000 calls, {full} after 100,000")


if __name__ == "__main__":
    main()
