"""What bench_scaleout sends to Dask workers and subinterpreters: plain
functions of a checker and texts, importable there."""

import time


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
