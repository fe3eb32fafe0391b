"""Screening throughput in subinterpreters: one corpus of prompts screened by
one isolated subinterpreter, and by two at once (one thread driving each),
side by side with one and two threads of the main interpreter, which share
its single GIL.  Every interpreter uses the pattern engine (the automaton
library does not load in an isolated subinterpreter)."""

import os
import random
import threading
import time

from concurrent import interpreters

import vorpix.wordgate as wg

rng = random.Random(11)
LETTERS = "abcdefghijklmnoprstuvwxyz"  # no 'q': every banned word holds one


def word(n):
    return "".join(rng.choice(LETTERS) for _ in range(n))


WORDS = []
for _ in range(300):
    w = word(rng.randint(5, 10))
    i = rng.randrange(1, len(w))
    WORDS.append(w[:i] + "q" + w[i:])
# Most prompts are clean; one in eight holds a banned word.
CORPUS = []
for k in range(400):
    text = " ".join(word(rng.randint(2, 9)) for _ in range(60))
    if k % 8 == 0:
        text += " " + rng.choice(WORDS)
    CORPUS.append(text)
ROUNDS = 30

SETUP = """
import vorpix.wordgate as wg
from faultdefs import PromptBanError
checker = wg.PromptBanChecker(builtin_words=list(words), use_default=False)
assert checker._ban_regex is not None and checker._automaton is None

def run(rounds):
    hits = 0
    for _ in range(rounds):
        for p in corpus:
            try:
                checker.check(p)
            except PromptBanError:
                hits += 1
    return hits
"""


def main_run(checker, rounds):
    hits = 0
    for _ in range(rounds):
        for p in CORPUS:
            try:
                checker.check(p)
            except wg.PromptBanError:
                hits += 1
    return hits


def timed_parallel(jobs):
    """Wall time of running the callables at once, one thread each."""
    barrier = threading.Barrier(len(jobs) + 1)

    def go(job):
        barrier.wait()
        job()

    threads = [threading.Thread(target=go, args=(j,)) for j in jobs]
    for t in threads:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - t0


def best_interleaved(configs, repeat=5):
    """Best wall time of each set of jobs, the sets measured in turn so that
    changes in the machine's load hit them all alike."""
    best = {name: float("inf") for name in configs}
    for _ in range(repeat):
        for name, jobs in configs.items():
            best[name] = min(best[name], timed_parallel(jobs))
    return best


saved = wg._HAS_AC
wg._HAS_AC = False
main_checker = wg.PromptBanChecker(builtin_words=WORDS, use_default=False)
wg._HAS_AC = saved
expected_hits = main_run(main_checker, 1)
assert expected_hits == len(CORPUS) // 8

interps = [interpreters.create() for _ in range(2)]
try:
    for interp in interps:
        interp.prepare_main(words=tuple(WORDS), corpus=tuple(CORPUS))
        interp.exec(SETUP)
        q = interpreters.create_queue()
        interp.prepare_main(q=q)
        interp.exec("q.put(run(1))")
        assert q.get(timeout=10) == expected_hits

    def sub_job(interp):
        return lambda: interp.exec(f"run({ROUNDS})")

    def main_job():
        return lambda: main_run(main_checker, ROUNDS)

    per = len(CORPUS) * ROUNDS
    t = best_interleaved({
        "main1": [main_job()],
        "main2": [main_job(), main_job()],
        "sub1": [sub_job(interps[0])],
        "sub2": [sub_job(interps[0]), sub_job(interps[1])],
    })
    t_main1, t_main2, t_sub1, t_sub2 = t["main1"], t["main2"], t["sub1"], t["sub2"]
finally:
    for interp in interps:
        interp.close()

print(f"check() over {len(CORPUS)} prompts x {ROUNDS} rounds per worker, {len(WORDS)} words, "
      f"pattern engine, {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f}:")
rows = [("main interpreter, 1 thread", per, t_main1), ("main interpreter, 2 threads", 2 * per, t_main2),
        ("1 subinterpreter", per, t_sub1), ("2 subinterpreters, 1 thread each", 2 * per, t_sub2)]
width = max(len(r[0]) for r in rows)
for label, n, t in rows:
    print(f"  {label:<{width}}  {n / t:10.0f} prompts/s  ({t * 1e3:8.1f} ms for {n} prompts)")
print(f"  2 subinterpreters vs 1: {t_sub1 / t_sub2 * 2:5.2f}x the throughput; "
      f"2 main threads vs 1: {t_main1 / t_main2 * 2:5.2f}x")
