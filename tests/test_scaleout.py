"""Checkers and the other instances at work elsewhere: on a real Dask cluster
of two worker processes, in a process pool started with spawn, and in a pool
of isolated subinterpreters.  Every answer is compared with the original's
here, and where the pattern engine screens, its native matcher must answer
(a travelled checker that fell back to the pattern's own search would give
the same answers hundreds of times slower)."""

import concurrent.futures as cf
import logging
import multiprocessing
import os
import pathlib
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import scaleout_work as work

interpreters = pytest.importorskip("concurrent.interpreters")
pytest.importorskip("vorpix.wordgate")

WORDS = work.make_words(300)
CORPUS = work.make_corpus(WORDS, 1500)
ENGINES = ["pattern", "automaton"]
WAIT = 60  # seconds: a bound on any one remote call, never reached when all is well


def halves(seq):
    mid = len(seq) // 2
    return [seq[:mid], seq[mid:]]


@pytest.fixture(scope="module")
def local():
    """Each engine's checker and its answers on the corpus, here."""
    out = {}
    for engine in ENGINES:
        checker = work.make_checker(WORDS, automaton=engine == "automaton")
        out[engine] = checker, work.screen(checker, CORPUS)
    banned = sum(a[2][0] == "banned" for a in out["pattern"][1])
    assert 100 < banned < len(CORPUS) - 100, "the corpus should hold both clean and banned prompts"
    return out


def assert_same_answers(results, expected, engine, where):
    got = [a for answers, *_ in results for a in answers]
    assert len(got) == len(expected)
    bad = [i for i, (g, e) in enumerate(zip(got, expected)) if g != e]
    assert not bad, f"{where}: {len(bad)} prompts answered otherwise, first {CORPUS[bad[0]]!r}"
    if engine == "pattern":
        assert all(native for _, native, *_ in results), f"{where}: the native matcher did not answer"


# -- Dask -----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  scheduler_port=0, dashboard_address=None, silence_logs=logging.ERROR) as cluster:
        with distributed.Client(cluster, timeout=WAIT) as client:
            client.wait_for_workers(2, timeout=WAIT)
            yield client


@pytest.mark.parametrize("engine", ENGINES)
def test_scattered_checker_on_dask_workers(dask_client, local, engine):
    checker, expected = local[engine]
    workers = sorted(dask_client.scheduler_info()["workers"])
    assert len(workers) == 2 and all(w.startswith("tcp://127.0.0.1:") for w in workers)
    remote = dask_client.scatter(checker, broadcast=True)
    futures = [dask_client.submit(work.screen_there, remote, part, workers=[w], pure=False)
               for w, part in zip(workers, halves(CORPUS))]
    results = [f.result(timeout=WAIT) for f in futures]
    pids = {pid for _, _, pid, _ in results}
    assert len(pids) == 2 and os.getpid() not in pids, "both worker processes should have screened"
    assert_same_answers(results, expected, engine, "dask worker")


# -- a process pool started with spawn ----------------------------------------------------


@pytest.fixture(scope="module")
def spawn_pool():
    with cf.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        yield pool


@pytest.mark.parametrize("engine", ENGINES)
def test_checker_in_spawned_processes(spawn_pool, local, engine):
    checker, expected = local[engine]
    results = list(spawn_pool.map(work.screen_there, [checker, checker], halves(CORPUS), timeout=WAIT))
    assert os.getpid() not in {pid for _, _, pid, _ in results}
    assert_same_answers(results, expected, engine, "spawned process")


@pytest.fixture(scope="module")
def stats_server():
    """A service that is up: every GET answers 200."""

    class Up(BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Up)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)


def test_other_instances_in_a_spawned_process(spawn_pool, stats_server):
    instances = work.make_instances(stats_server, max_wait=WAIT)
    for name, obj in instances.items():
        expected = work.answers_of(obj)
        if name == "warden":
            assert expected[1][2] is True, "the service manager should have found the service up"
        got = spawn_pool.submit(work.answers_of, obj).result(timeout=WAIT)
        assert got == expected, f"{name} answers otherwise in another process"


# -- subinterpreters ------------------------------------------------------------------------


def interpreter_pool(workers):
    # A subinterpreter starts with the interpreter's default import path; the
    # helpers live beside this file.
    here = str(pathlib.Path(work.__file__).parent)
    return cf.InterpreterPoolExecutor(workers, initializer=exec, initargs=(f"import sys; sys.path.insert(0, {here!r})",))


def test_pattern_checker_in_subinterpreters(local):
    checker, expected = local["pattern"]
    with interpreter_pool(2) as pool:
        results = list(pool.map(work.screen_there, [checker, checker], halves(CORPUS), timeout=WAIT))
    assert all(iid != interpreters.get_current().id for _, _, _, iid in results)
    assert_same_answers(results, expected, "pattern", "subinterpreter")


def test_automaton_checker_cannot_enter_a_subinterpreter(local):
    checker, _ = local["automaton"]
    with interpreter_pool(1) as pool:
        future = pool.submit(work.screen_there, checker, CORPUS[:3])
        with pytest.raises(Exception) as info:
            future.result(timeout=WAIT)
    # The error crosses from the subinterpreter as the text of a cause.
    chain, e = [], info.value
    while e is not None:
        chain.append(str(e))
        e = e.__cause__ or e.__context__
    text = "\n".join(chain)
    assert "pyahocorasick 无法在子解释器中加载" in text and "_HAS_AC = False" in text, text
