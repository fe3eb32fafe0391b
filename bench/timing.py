"""Shared timing helpers for the benchmark scripts."""

import gc
import time
import tracemalloc


def best_of(fn, *, repeat=5, number=None, budget=0.2):
    """Best time per call in seconds, over `repeat` runs of `number` calls."""
    if number is None:
        number = 1
        while True:
            t0 = time.perf_counter()
            for _ in range(number):
                fn()
            if time.perf_counter() - t0 >= budget / 5 or number >= 1 << 20:
                break
            number *= 2
    best = float("inf")
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeat):
            t0 = time.perf_counter()
            for _ in range(number):
                fn()
            best = min(best, (time.perf_counter() - t0) / number)
    finally:
        if gc_was:
            gc.enable()
    return best


def peak_memory(fn):
    """Peak traced memory, in bytes, of one call."""
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def report(rows):
    """Print (label, ours, reference) rows with the ratio ours / reference."""
    width = max(len(r[0]) for r in rows)
    for label, ours, ref in rows:
        print(f"  {label:<{width}}  {ours * 1e6:11.2f} us  vs {ref * 1e6:11.2f} us   ratio {ours / ref:6.3f}")
