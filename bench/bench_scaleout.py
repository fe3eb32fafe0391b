"""Checkers that travel: a pattern-engine checker screening prompts after
pickling, on Dask workers and in subinterpreters, against the same checker
where it was built, all in one run.

    python bench/bench_scaleout.py [--texts N] [--batch N]

Rows: the per-text time of a pickled checker in this process and of a
checker scattered to a Dask worker (measured on the worker, after its first
call), each against the original here; the first call's cost (the native
matcher is built there); and the wall time of one large batch in this
process, on two Dask worker processes and on two subinterpreters.
"""

import argparse
import os
import pickle
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests")]

import scaleout_jobs  # noqa: E402
from scaleout_work import make_checker, make_corpus, make_words  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--words", type=int, default=943)
    parser.add_argument("--texts", type=int, default=2000)
    parser.add_argument("--batch", type=int, default=200_000)
    args = parser.parse_args()

    words = make_words(args.words)
    texts = make_corpus(words, args.texts)
    # The pattern engine: the one that works everywhere, subinterpreters too.
    original = make_checker(words, automaton=False)
    here_first, here, hits = scaleout_jobs.timed(original, texts)

    travelled = pickle.loads(pickle.dumps(original))
    pk_first, pk, pk_hits = scaleout_jobs.timed(travelled, texts)
    assert pk_hits == hits, (pk_hits, hits)

    import distributed
    from concurrent.futures import InterpreterPoolExecutor

    batch = (texts * (args.batch // len(texts) + 1))[: args.batch]
    halves = [batch[: len(batch) // 2], batch[len(batch) // 2:]]
    rows = []
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster) as client:
        client.run(sys.path.insert, 0, HERE)
        [remote] = client.scatter([original], broadcast=True)
        dk_first, dk, dk_hits = client.submit(scaleout_jobs.timed, remote, texts, pure=False).result()
        assert dk_hits == hits, (dk_hits, hits)

        t0 = time.perf_counter()
        serial = scaleout_jobs.screen_all(original, batch)
        one = time.perf_counter() - t0
        # The halves go out first, so that only screening is timed.
        parts = client.scatter(halves)
        wait = [client.submit(scaleout_jobs.screen_all, remote, p, pure=False) for p in parts]
        t0 = time.perf_counter()
        for f in wait:
            f.result()
        # Dask starts the tasks when they are submitted: time from there.
        t0 = time.perf_counter()
        futures = [client.submit(scaleout_jobs.screen_all, remote, p, pure=False) for p in parts]
        dask_hits = sum(f.result() for f in futures)
        two_dask = time.perf_counter() - t0
        assert dask_hits == serial

    with InterpreterPoolExecutor(2, initializer=exec,
                                 initargs=(f"import sys; sys.path.insert(0, {HERE!r})",)) as pool:
        # Each interpreter gets the checker once with its half (pickled in).
        list(pool.map(scaleout_jobs.screen_all, [original] * 2, [halves[0][:10], halves[1][:10]]))
        t0 = time.perf_counter()
        sub_hits = sum(pool.map(scaleout_jobs.screen_all, [original] * 2, halves))
        two_sub = time.perf_counter() - t0
        assert sub_hits == serial

    us = 1e6
    print(f"{len(words)} words, {len(texts)} texts; batch of {len(batch)} texts; pattern engine, native matcher\n")
    print(f"{'':<46} {'time':>12} {'ratio':>8}  target")
    print(f"{'per text, original in this process':<46} {here * us:>9.3f} us {1:>8.2f}")
    print(f"{'per text, pickled copy in this process':<46} {pk * us:>9.3f} us {pk / here:>8.2f}  <= 1.10")
    print(f"{'per text, scattered to a Dask worker':<46} {dk * us:>9.3f} us {dk / here:>8.2f}  <= 1.20")
    print(f"{'first call, original (built at load)':<46} {here_first * 1e3:>9.3f} ms")
    print(f"{'first call, pickled copy (builds the matcher)':<46} {pk_first * 1e3:>9.3f} ms")
    print(f"{'first call on the Dask worker':<46} {dk_first * 1e3:>9.3f} ms")
    print(f"{'batch, 1 process':<46} {one:>10.3f} s {1:>8.2f}")
    print(f"{'batch, 2 Dask worker processes':<46} {two_dask:>10.3f} s {one / two_dask:>8.2f}x  >= 1.7x")
    print(f"{'batch, 2 subinterpreters (pickled in)':<46} {two_sub:>10.3f} s {one / two_sub:>8.2f}x  >= 1.7x")


if __name__ == "__main__":
    main()
