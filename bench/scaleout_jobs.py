"""What bench_scaleout sends to Dask workers and subinterpreters: plain
functions of a checker and texts, importable there."""

import os
import sys
import time

# The corpus maker lives beside the tests; workers import this module alone.
TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
if TESTS not in sys.path:
    sys.path.insert(0, TESTS)


def screen_all(checker, texts):
    find = checker.find_matched_words
    hits = 0
    for t in texts:
        if find(t):
            hits += 1
    return hits


def timed(checker, texts, rounds=5):
    """(first call's seconds, best per-text seconds of later rounds, hits):
    the first call pays the matcher's build where the checker arrived."""
    t0 = time.perf_counter()
    checker.find_matched_words(texts[0])
    first = time.perf_counter() - t0
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        hits = screen_all(checker, texts)
        best = min(best, time.perf_counter() - t0)
    return first, best / len(texts), hits


def screen_at(checker, words, count, seed, start, reps=1):
    """Makes its own `count` texts, waits for the wall-clock `start` and
    screens them `reps` times: (hits, start of screening, end of screening).  Work sent to several workers starts
    together and is timed without the transfer of the texts."""
    from scaleout_work import make_corpus

    texts = make_corpus(words, count, seed)
    checker.find_matched_words(texts[0])
    while time.time() < start:
        time.sleep(0.001)
    begin = time.time()
    hits = sum(screen_all(checker, texts) for _ in range(reps))
    return hits, begin, time.time()
