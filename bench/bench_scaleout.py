"""Checkers that travel: a pattern-engine checker screening prompts after
pickling, on Dask workers and in subinterpreters, against the same checker
where it was built, all in one run.

    python bench/bench_scaleout.py [--texts N] [--batch N]

Rows: the per-text time of a pickled checker in this process and of a
checker scattered to a Dask worker (measured on the worker, after its first
call), each against the original here; the first call's cost (the native
matcher is built there); and the wall time of one large batch in this
process, on two Dask worker processes and on two subinterpreters, each the
best of --rounds runs.
"""

import argparse
import os
import pickle
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import scaleout_jobs  # noqa: E402  (puts the tests' corpus maker on the path)
from scaleout_work import make_checker, make_corpus, make_words  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--words", type=int, default=943)
    parser.add_argument("--texts", type=int, default=2000)
    parser.add_argument("--batch", type=int, default=2_000_000, help="texts screened in the batch rows")
    parser.add_argument("--distinct", type=int, default=20_000, help="distinct texts per worker in the batch")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each batch row, the best kept")
    args = parser.parse_args()

    words = make_words(args.words)
    texts = make_corpus(words, args.texts)
    # The pattern engine: the one that works everywhere, subinterpreters too.
    original = make_checker(words, automaton=False)
    here_first, here, hits = scaleout_jobs.timed(original, texts, rounds=20)

    travelled = pickle.loads(pickle.dumps(original))
    pk_first, pk, pk_hits = scaleout_jobs.timed(travelled, texts, rounds=20)
    assert pk_hits == hits, (pk_hits, hits)

    import distributed
    from concurrent.futures import InterpreterPoolExecutor

    half = args.distinct
    reps = max(1, args.batch // (2 * half))
    # The whole batch here, then its two halves on two workers at once; each
    # worker makes its texts itself and all start at one wall-clock time, so
    # that what is timed is screening, not the transfer of the texts.
    # Each batch row is the best of `args.rounds` runs: one run of half a
    # second is a single sample, and on a shared two-core machine a slice
    # lost to another tenant costs whichever row it falls in a third.
    t0 = time.time()
    done = [scaleout_jobs.screen_at(original, words, half, seed, 0, reps) for seed in (11, 12)]
    one = sum(end - begin for _, begin, end in done)
    serial = sum(h for h, _, _ in done)
    # Room for every worker to make its texts before the common start.
    lead = 2.0 + 2 * (time.time() - t0 - one)
    for _ in range(args.rounds - 1):
        done = [scaleout_jobs.screen_at(original, words, half, seed, 0, reps) for seed in (11, 12)]
        one = min(one, sum(end - begin for _, begin, end in done))

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster) as client:
        client.run(sys.path.insert, 0, HERE)
        [remote] = client.scatter([original], broadcast=True)
        dk_first, dk, dk_hits = client.submit(scaleout_jobs.timed, remote, texts, 20, pure=False).result()
        assert dk_hits == hits, (dk_hits, hits)
        workers = list(client.scheduler_info()["workers"])
        two_dask = float("inf")
        for _ in range(args.rounds):
            start = time.time() + lead
            futures = [client.submit(scaleout_jobs.screen_at, remote, words, half, seed, start, reps, pure=False,
                                     workers=[w]) for seed, w in ((11, workers[0]), (12, workers[1]))]
            done = [f.result() for f in futures]
            two_dask = min(two_dask, max(end for *_, end in done) - min(begin for _, begin, _ in done))
            assert sum(h for h, *_ in done) == serial

    with InterpreterPoolExecutor(2, initializer=exec,
                                 initargs=(f"import sys; sys.path.insert(0, {HERE!r})",)) as pool:
        two_sub = float("inf")
        for _ in range(args.rounds):
            start = time.time() + lead
            done = list(pool.map(scaleout_jobs.screen_at, [original] * 2, [words] * 2, [half] * 2, (11, 12),
                                 [start] * 2, [reps] * 2))
            two_sub = min(two_sub, max(end for *_, end in done) - min(begin for _, begin, _ in done))
            assert sum(h for h, *_ in done) == serial

    us = 1e6
    print(f"{len(words)} words, {len(texts)} texts; batch of {2 * half * reps} texts ({2 * half} distinct); pattern engine, native matcher\n")
    print(f"{'':<46} {'time':>12} {'ratio':>8}  target")
    print(f"{'per text, original in this process':<46} {here * us:>9.3f} us {1:>8.2f}")
    print(f"{'per text, pickled copy in this process':<46} {pk * us:>9.3f} us {pk / here:>8.2f}  <= 1.10")
    print(f"{'per text, scattered to a Dask worker':<46} {dk * us:>9.3f} us {dk / here:>8.2f}  <= 1.20")
    print(f"{'first call, original (built at load)':<46} {here_first * 1e3:>9.3f} ms")
    print(f"{'first call, pickled copy (builds the matcher)':<46} {pk_first * 1e3:>9.3f} ms")
    print(f"{'first call on the Dask worker':<46} {dk_first * 1e3:>9.3f} ms")
    print(f"{'batch, 1 process':<46} {one:>10.3f} s {1:>8.2f}")
    print(f"{'batch, 2 Dask worker processes':<46} {two_dask:>10.3f} s {one / two_dask:>8.2f}x  >= 1.7x")
    print(f"{'batch, 2 subinterpreters':<46} {two_sub:>10.3f} s {one / two_sub:>8.2f}x  >= 1.7x")


if __name__ == "__main__":
    main()
