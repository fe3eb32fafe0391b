"""Threads and subinterpreters: one checker shared by many threads gives the
sequential answers, and the modules that do not need Pillow import and work
in isolated subinterpreters (each with its own GIL)."""

import http.server
import random
import socket
import sys
import threading

import pytest

from faultdefs import PromptBanError, ServiceError

interpreters = pytest.importorskip("concurrent.interpreters")
pixplan = pytest.importorskip("vorpix.pixplan")
wg = pytest.importorskip("vorpix.wordgate")

ALPHABET = "abcde"


def make_words(rng, count):
    words = set()
    while len(words) < count:
        words.add("".join(rng.choice(ALPHABET) for _ in range(rng.randint(2, 6))))
    return sorted(words)


def make_corpus(rng, words, count):
    """Prompts of mixed case over the words' own letters and a few others, so
    that hits, overlaps and clean prompts all occur."""
    corpus = []
    for i in range(count):
        parts = []
        for _ in range(rng.randint(0, 12)):
            r = rng.random()
            if r < 0.15:
                parts.append(rng.choice(words).upper() if rng.random() < 0.3 else rng.choice(words))
            else:
                parts.append("".join(rng.choice(ALPHABET + "xyz ") for _ in range(rng.randint(1, 5))))
        corpus.append(" ".join(parts) if i % 7 else "xyz " * i)
    return corpus


def screen(checker, prompt):
    """What check() did with one prompt, in a form that can be compared."""
    try:
        out = checker.check(prompt)
    except PromptBanError as e:
        assert e.error_msg == "违禁词: " + ",".join(e.data)
        return ("banned", tuple(sorted(e.data)))
    assert out is prompt
    return ("clean",)


@pytest.fixture
def fast_switching():
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


@pytest.mark.parametrize("count, automaton", [(20, False), (200, False), (200, True)],
                         ids=["pattern-20", "pattern-200", "automaton-200"])
def test_one_checker_shared_by_eight_threads(count, automaton, fast_switching, monkeypatch):
    if automaton and not wg._HAS_AC:
        pytest.skip("the automaton library is not installed")
    monkeypatch.setattr(wg, "_HAS_AC", automaton)
    rng = random.Random(count)
    words = make_words(rng, count)
    checker = wg.PromptBanChecker(builtin_words=words, use_default=False)
    assert (checker._automaton is not None) == automaton
    corpus = make_corpus(rng, words, 400)
    expected = [screen(checker, p) for p in corpus]
    assert any(e[0] == "clean" for e in expected) and any(e[0] == "banned" for e in expected)

    n_threads = 8
    barrier = threading.Barrier(n_threads)
    results = [None] * n_threads
    errors = []

    def worker(k):
        try:
            order = list(range(len(corpus)))
            random.Random(k).shuffle(order)
            barrier.wait(timeout=30)
            got = {}
            for _ in range(3):
                for i in order:
                    r = screen(checker, corpus[i])
                    assert got.setdefault(i, r) == r
            results[k] = [got[i] for i in range(len(corpus))]
        except BaseException as e:  # reported below, with the thread's number
            errors.append((k, e))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert not errors, errors
    for k in range(n_threads):
        assert results[k] == expected, f"thread {k} disagrees with the sequential run"


# -- subinterpreters ---------------------------------------------------------------


def run_in_subinterpreter(code, **shared):
    """Runs `code` in a new isolated subinterpreter; whatever it puts on the
    queue `out` comes back as a list."""
    q = interpreters.create_queue()
    interp = interpreters.create()
    try:
        interp.prepare_main(out=q, **shared)
        interp.exec(code)
        # Taken before the interpreter closes: what it put there is unbound
        # once it is gone.
        got = []
        while not q.empty():
            got.append(q.get(timeout=5))
        return got
    finally:
        interp.close()


PIXPLAN_CASES = [("1:1", "2k", False), ("16:9", "4k", False), ("4:3", "4k", False), ("21:9", "2k", False),
                 ("1:4", "1k", False), ("auto", "8K", False), ("10:1", "2k", False)]

PIXPLAN_CODE = """
import vorpix.pixplan as p
from faultdefs import ServiceError
for case in cases:
    out.put(repr(p.PixplanSizeCalculator.calc_size(*case)))
try:
    p.PixplanSizeCalculator.calc_size("10:1", strict=True)
except ServiceError as e:
    out.put(repr(("ServiceError", e.args, e.aspect_ratio)))
try:
    p.PixplanSizeCalculator.calc_size(None)
except TypeError as e:
    out.put(repr(("TypeError", str(e))))
"""


def test_pixplan_in_a_subinterpreter():
    # Twice, each time in a fresh interpreter: the module's per-interpreter
    # state must come up again after the first one is gone.
    for _ in range(2):
        got = run_in_subinterpreter(PIXPLAN_CODE, cases=tuple(PIXPLAN_CASES))
        want = [repr(pixplan.PixplanSizeCalculator.calc_size(*c)) for c in PIXPLAN_CASES]
        with pytest.raises(ServiceError) as info:
            pixplan.PixplanSizeCalculator.calc_size("10:1", strict=True)
        want.append(repr(("ServiceError", info.value.args, info.value.aspect_ratio)))
        with pytest.raises(TypeError) as info:
            pixplan.PixplanSizeCalculator.calc_size(None)
        want.append(repr(("TypeError", str(info.value))))
        assert got == want


WORDGATE_CODE = """
import vorpix.wordgate as wg
from faultdefs import PromptBanError
out.put(wg._HAS_AC)
default = wg.PromptBanChecker()
out.put(tuple(default.banned_words))
c = wg.PromptBanChecker(builtin_words=list(words), use_default=False)
out.put((c._automaton is None, c._ban_regex is not None))
res = []
for p in corpus:
    try:
        res.append(("clean", c.check(p) is p))
    except PromptBanError as e:
        res.append(("banned", tuple(sorted(e.data))))
out.put(tuple(res))
out.put(tuple(sorted(c.find_matched_words(probe))))
"""


def test_wordgate_in_a_subinterpreter_uses_the_pattern_engine(monkeypatch):
    rng = random.Random(5)
    words = make_words(rng, 80)
    corpus = make_corpus(rng, words, 150)
    probe = " ".join(words[::3]).upper()
    has_ac, default_words, engines, results, probe_hits = run_in_subinterpreter(
        WORDGATE_CODE, words=tuple(words), corpus=tuple(corpus), probe=probe)
    # The automaton library is a single-phase extension: it refuses to load
    # in an isolated interpreter, which the module treats as its absence.
    assert has_ac is False
    assert engines == (True, True)
    assert default_words == tuple(wg.PromptBanChecker().banned_words)
    assert len(default_words) > 0

    # The same words in this interpreter, held to the pattern engine.
    monkeypatch.setattr(wg, "_HAS_AC", False)
    here = wg.PromptBanChecker(builtin_words=list(words), use_default=False)
    assert here._ban_regex is not None
    want = []
    for p in corpus:
        r = screen(here, p)
        want.append(("clean", True) if r == ("clean",) else r)
    assert results == tuple(want)
    assert any(r[0] == "banned" for r in results)
    assert probe_hits == tuple(sorted(here.find_matched_words(probe)))


def test_two_subinterpreters_screen_at_once():
    # Each interpreter has its own GIL: two screening at the same time on two
    # threads must each get the answers of one screening alone.
    rng = random.Random(9)
    words = make_words(rng, 60)
    corpus = tuple(make_corpus(rng, words, 300))
    shared = dict(words=tuple(words), corpus=corpus, probe="")
    alone = run_in_subinterpreter(WORDGATE_CODE, **shared)
    outcomes = [None, None]
    barrier = threading.Barrier(2)

    def worker(k):
        barrier.wait(timeout=30)
        outcomes[k] = run_in_subinterpreter(WORDGATE_CODE, **shared)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert outcomes == [alone, alone]


class ComfyStandIn(http.server.BaseHTTPRequestHandler):
    """Answers the reboot request by dropping the connection, as a restarting
    server does, and the statistics endpoint with 200."""

    seen = []

    def do_GET(self):
        self.seen.append(self.path)
        if self.path == "/api/manager/reboot":
            self.close_connection = True
            return
        self.send_response(200 if self.path == "/api/system_stats" else 404)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def log_message(self, *args):
        pass


@pytest.fixture
def comfy_server():
    ComfyStandIn.seen = []
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ComfyStandIn)
    server.daemon_threads = True
    t = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    t.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/"
    finally:
        server.shutdown()
        server.server_close()
        t.join(timeout=10)


WARDEN_CODE = """
import logging
import warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import vorpix.comfyui.warden as warden
out.put(tuple((w.category.__name__, str(w.message)) for w in caught))
try:
    import charset_normalizer
    out.put("")
except ImportError as e:
    out.put(str(e))

class Keep(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []
    def emit(self, record):
        self.records.append(record.msg % record.args)

log = logging.getLogger("warden-in-subinterpreter")
log.setLevel(logging.DEBUG)
log.propagate = False
keep = Keep()
log.addHandler(keep)
m = warden.ComfyUIManager(url, timeout=5, max_wait_seconds=10, poll_interval=0.05, logger=log)
out.put((m.base_url, m.stats_api, m.flag))
out.put(m.run_reboot_and_wait())
out.put(tuple(keep.records))
import contextlib, io
closed = warden.ComfyUIManager(dead_url, timeout=1, max_wait_seconds=1, poll_interval=0.1, logger=log)
printed = io.StringIO()
with contextlib.redirect_stdout(printed):
    out.put(closed.wait_service_ready())
out.put(printed.getvalue())
"""


def test_warden_in_a_subinterpreter(comfy_server):
    url = comfy_server
    # A port that was just free and is closed again: refused connections.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        dead = f"http://127.0.0.1:{s.getsockname()[1]}"
    import_warnings, charset_error, urls, ready, records, timed_out, printed = run_in_subinterpreter(
        WARDEN_CODE, url=url, dead_url=dead)
    # requests imports, but its character-detection helper is a compiled
    # single-phase extension that refuses isolated interpreters; requests
    # then warns and goes on without it.  The manager never reads a reply
    # body, so it loses nothing.
    if charset_error:
        assert "does not support loading in subinterpreters" in charset_error
        assert import_warnings == (("RequestsDependencyWarning",
                                    "Unable to find acceptable character detection dependency "
                                    "(chardet or charset_normalizer)."),)
    else:
        assert import_warnings == ()
    base = url.rstrip("/")
    assert urls == (base, base + "/api/system_stats", f"comfyui服务重启 [{url}]")
    assert ready is True
    flag = f"comfyui服务重启 [{url}]"
    assert records == (
        f"{flag} 服务接收重启指令，主动断开连接，开始等待恢复 url={base}/api/manager/reboot",
        f"{flag} 开始轮询 {base}/api/system_stats，最长等待 10s",
        f"{flag} 服务已恢复正常，状态码200",
        f"{flag} 重启完成，服务正常可用",
    )
    assert ComfyStandIn.seen[:2] == ["/api/manager/reboot", "/api/system_stats"]
    assert timed_out is False
    lines = printed.splitlines()
    assert lines and set(lines) == {f"comfyui服务重启 [{dead}] 服务未启动/连接拒绝，等待中..."}


# Pillow's own extension (PIL._imaging) refuses isolated interpreters, so the
# image modules cannot be used there with the real library.  Their own
# initialisation is per-interpreter all the same: with a stand-in for Pillow
# they load and run.
PIL_STAND_IN = """
import sys, types
pil = types.ModuleType("PIL")
image = types.ModuleType("PIL.Image")
class Resampling:
    LANCZOS = 1
image.Resampling = Resampling
image.open = image.new = None
pil.Image = image
sys.modules["PIL"] = pil
sys.modules["PIL.Image"] = image

class Picture:
    width, height = 1920, 1080
    def resize(self, size, method):
        return (size, method)
"""

STAND_IN_USES = {
    "vorpix.framer": ("import vorpix.framer as m\n"
                      "f = m.Framer()\n"
                      "out.put((m.Framer._parse_ratio(' 16:9 '), f._get_closest_standard_ratio(1920, 1080)))"),
    "vorpix.aspector": ("import vorpix.aspector as m\n"
                        "out.put((m.ImageAspector._gcd(12, 18), m.ImageAspector(12.7).approx_search_range))"),
    "vorpix.vista": "import vorpix.vista as m\nout.put(m.VistaImageScale(Picture()).start())",
}
STAND_IN_RESULTS = {"vorpix.framer": ((16, 9), "16:9"), "vorpix.aspector": (6, 12), "vorpix.vista": ((1392, 752), 1)}


@pytest.mark.parametrize("name", sorted(STAND_IN_USES))
def test_image_modules_load_in_a_subinterpreter_with_a_stand_in_pillow(name):
    pytest.importorskip(name)
    for _ in range(2):
        assert run_in_subinterpreter(PIL_STAND_IN + STAND_IN_USES[name]) == [STAND_IN_RESULTS[name]]
