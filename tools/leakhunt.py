"""Reference and memory leak hunt over every public operation of vorpix.

Runs on a debug interpreter (one with sys.gettotalrefcount), as
`bash tools/run.sh leaks`.  Each case is one call of one operation on one
path: its success path or one of its error paths, and the case states which
(no exception, or the exception type it must raise; a case that ends any
other way fails the hunt, so no path is checked by accident).

For each case, as the interpreter's own `-R` hunting does: the case runs for
some warm-up rounds and then for measured rounds of LOOPS calls each; after
every round the internal caches are cleared and the garbage collected, and
the growth of sys.gettotalrefcount(), sys.getallocatedblocks() and of the
bytes in use from the C allocator (glibc's mallinfo2, where memory that C++
takes with new lives) over the round is taken, less the growth that the
measuring itself shows on an empty case.  A case leaks when every measured
round grew in one of the three (a one-off cache fill grows one round, not
all of them).  Three control cases that leak one object, one reference or
one C block per call must be found leaking, or the hunt is not trusted; and
every extension must be built for the debug interpreter.

    python tools/leakhunt.py [--rounds N] [--warmup N] [--loops N] [-k TEXT]
    python tools/leakhunt.py --once [-k TEXT]     (any interpreter)

Prints the table of cases checked and exits 1 on a leak or a wrong outcome.
"""

import argparse
import ctypes
import gc
import importlib
import io
import logging
import os
import pickle
import re
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import types
from typing import Callable, NamedTuple

from PIL import Image, UnidentifiedImageError
import requests

from faultdefs import PromptBanError, ServiceError
from vorpix import aspector, framer, pixplan, vista, wordgate, wordguard
from vorpix.comfyui import warden

# --once runs every case once and checks its outcome only, on any
# interpreter: the sanitizer run uses it to take the same paths.
ONCE = "--once" in sys.argv[1:]
# The allocation-failure sweep imports this file for its cases alone.
IMPORTED = __name__ != "__main__"


def check_debug_build(module):
    # An extension compiled against the release headers loads here too, but
    # its reference counting bypasses the totals: its counts would be noise.
    with open(module.__file__, "rb") as f:
        if b"_Py_DECREF_DecRefTotal" not in f.read():
            sys.exit(f"leakhunt: {module.__file__} is not built for the debug interpreter")


if not ONCE and not IMPORTED:
    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("leakhunt: needs a debug interpreter (sys.gettotalrefcount)")

    # glibc keeps freed blocks in per-thread caches that its statistics
    # count as in use; without them the bytes in use are exact.  Read at
    # start-up.
    _TUNABLE = "glibc.malloc.tcache_count=0"
    if _TUNABLE not in os.environ.get("GLIBC_TUNABLES", ""):
        os.environ["GLIBC_TUNABLES"] = ":".join(filter(None, [os.environ.get("GLIBC_TUNABLES"), _TUNABLE]))
        os.execv(sys.executable, [sys.executable, *sys.argv])

    import PIL._imaging

    # Every module of the package (csrc/modules.txt, read by the tests'
    # helper) but the data module, which holds constants only and counts no
    # references.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    from listed import CODE_MODULES

    for _name in CODE_MODULES:
        check_debug_build(importlib.import_module(_name))
    check_debug_build(PIL._imaging)
    if wordgate._HAS_AC:
        check_debug_build(wordgate.ahocorasick)

# Requests to the local server never go through a proxy.
for _name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
    os.environ.pop(_name, None)
os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"


# -- measuring ----------------------------------------------------------------


def settle():
    # What CPython's -R does between rounds, for what these cases touch:
    # the type attribute cache holds names (Pillow builds some per call),
    # the re module keeps compiled patterns.
    sys._clear_internal_caches()
    re.purge()
    gc.collect()


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


try:
    _mallinfo2 = ctypes.CDLL(None).mallinfo2
    _mallinfo2.restype = _Mallinfo2
except (OSError, AttributeError):
    _mallinfo2 = None


def malloced():
    """Bytes in use from the C allocator: what C++ takes with new lives here,
    where getallocatedblocks() does not look."""
    if _mallinfo2 is None:
        return 0
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def measure(body, warmup, rounds, loops):
    """Growth of (total refcount, allocated blocks, malloc'd bytes) per
    measured round."""
    total = warmup + rounds
    rc = [0] * total
    blocks = [0] * total
    heap = [0] * total
    settle()
    rc_before = sys.gettotalrefcount()
    bl_before = sys.getallocatedblocks()
    heap_before = malloced()
    for i in range(total):
        for _ in range(loops):
            body()
        settle()
        rc_after = sys.gettotalrefcount()
        bl_after = sys.getallocatedblocks()
        heap_after = malloced()
        rc[i] = rc_after - rc_before
        blocks[i] = bl_after - bl_before
        heap[i] = heap_after - heap_before
        rc_before, bl_before, heap_before = rc_after, bl_after, heap_after
    return rc[warmup:], blocks[warmup:], heap[warmup:]


class WrongOutcome(Exception):
    pass


def runner(fn, raises, match):
    def body():
        try:
            fn()
        except BaseException as exc:
            if raises is None or not isinstance(exc, raises):
                raise WrongOutcome(f"raised {type(exc).__name__}: {exc}") from None
            if match is not None and match not in str(exc):
                raise WrongOutcome(f"{type(exc).__name__} without {match!r}: {exc}") from None
            return
        if raises is not None:
            raise WrongOutcome(f"did not raise {raises.__name__}")

    return body


# -- fixtures -----------------------------------------------------------------


def encode(width, height, fmt="PNG", mode="RGBA"):
    buf = io.BytesIO()
    Image.new(mode, (width, height), (10, 120, 200) if mode == "RGB" else 0).save(buf, fmt)
    return buf.getvalue()


PORTRAIT = encode(40, 60)  # closest standard ratio 2:3
LANDSCAPE = encode(64, 36)  # 16:9
SQUARE = encode(30, 30)
JPEG = encode(60, 40, "JPEG", "RGB")
JUNK = b"\x89PNX not an image at all"
TRUNCATED = PORTRAIT[: len(PORTRAIT) // 2]

WORDS = ["apple", "banana split", "cherry", " Dates ", "", "eel"]
MANY = [f"word{i:03d}" for i in range(60)]  # past the automaton threshold


class Sink:
    """Standard output for the warden's progress lines: kept nowhere."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


class Drop(logging.Handler):
    """Formats every record, as a real handler would, and keeps none."""

    def emit(self, record):
        self.format(record)


def quiet_logger():
    logger = logging.Logger("leakhunt.warden", logging.DEBUG)
    logger.addHandler(Drop())
    logger.propagate = False
    return logger


class SteppingClock:
    """Stands in for the warden's `time`: each reading moves on by a step,
    so a wait with a limit of one second ends after a few probes without
    sleeping."""

    def __init__(self, step=0.4):
        self.now = 0.0
        self.step = step

    def time(self):
        self.now += self.step
        return self.now

    def sleep(self, seconds):
        if seconds < 0:
            raise ValueError("sleep length must be non-negative")


SERVER = textwrap.dedent(
    """
    import os, sys, threading, time
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    class Handler(BaseHTTPRequestHandler):
        # A GET of /<status>/... answers with that status; /drop/... closes
        # the connection without a reply, as a restarting server does.  A
        # POST takes its answer from the second piece: /<get>/<post>/...
        def do_GET(self):
            self.answer(self.path.split("/")[1])

        def do_POST(self):
            self.answer(self.path.split("/")[2])

        def answer(self, head):
            if head == "slow":
                # Answers after the client's time-out of one second.
                time.sleep(1.5)
                head = "200"
            if head == "drop":
                self.close_connection = True
                return
            body = b"{}"
            self.send_response(int(head))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    class Server(ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass  # a client that gave up waiting closed its end

    httpd = Server(("127.0.0.1", 0), Handler)
    print(httpd.server_address[1], flush=True)
    # Ends when the hunt closes our standard input, or after a bound.
    def stop_on_eof():
        sys.stdin.read()
        os._exit(0)
    threading.Thread(target=stop_on_eof, daemon=True).start()
    threading.Timer(float(sys.argv[1]), os._exit, (0,)).start()
    httpd.serve_forever(poll_interval=0.05)
    """
)


def start_server(limit):
    # A process of its own, so that the server's objects never enter the
    # counts of this one.
    proc = subprocess.Popen(
        [sys.executable, "-c", SERVER, str(limit)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    port = int(proc.stdout.readline())
    return proc, f"http://127.0.0.1:{port}"


def refused_port():
    # A port that was just free: nothing listens there.
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


# -- the cases ------------------------------------------------------------------


class Case(NamedTuple):
    module: str
    operation: str
    path: str
    body: Callable  # the call, checked against its stated outcome
    loops: int | None  # calls per round, where not the default
    # The bare call and its expected outcome ride along for the
    # allocation-failure sweep, which judges outcomes its own way.
    fn: Callable
    raises: type | None

    @property
    def name(self):
        return f"{self.module} {self.operation} [{self.path}]"

    def chosen(self, text):
        """Whether `-k text` selects the case."""
        return text in f"{self.module} {self.operation} {self.path}"


CASES = []


def case(module, operation, path, fn, raises=None, match=None, loops=None):
    CASES.append(Case(module, operation, path, runner(fn, raises, match), loops, fn, raises))


ARG = "has incorrect type"


def pixplan_cases():
    C = pixplan.PixplanSizeCalculator
    m = "pixplan"
    case(m, "PixplanSizeCalculator()", "success", lambda: C())
    case(m, "PixplanSizeCalculator()", "extra argument", lambda: C(1), TypeError)
    for ratio, res in (("16:9", "2k"), ("4:3", "4k"), ("21:9", "2k"), ("auto", "1K"), ("1:4", "8k")):
        case(m, "calc_size", f"success {ratio} {res}", lambda r=ratio, s=res: C.calc_size(r, s))
    case(m, "calc_size", "success, clamped", lambda: C.calc_size("10:1", "2k", strict=False))
    case(m, "calc_size", "ServiceError (strict)", lambda: C.calc_size("4:1", "2k", True), ServiceError)
    case(m, "calc_size", "TypeError aspect_ratio", lambda: C.calc_size(None), TypeError, ARG)
    case(m, "calc_size", "TypeError resolution", lambda: C.calc_size("1:1", 2), TypeError, ARG)
    case(m, "calc_size", "ValueError one piece", lambda: C.calc_size("16"), ValueError)
    case(m, "calc_size", "ValueError three pieces", lambda: C.calc_size("1:2:3"), ValueError)
    case(m, "calc_size", "ValueError not a number", lambda: C.calc_size("a:b"), ValueError)
    case(m, "calc_size", "ZeroDivisionError 0:9", lambda: C.calc_size("0:9"), ZeroDivisionError)
    case(m, "calc_size", "ZeroDivisionError 9:0", lambda: C.calc_size("9:0"), ZeroDivisionError)
    case(m, "calc_size", "strict truth test raises", lambda: C.calc_size("1:1", "2k", Falsy()), RuntimeError)
    for name in ("round_to_multiple", "floor_to_multiple"):
        f = getattr(C, name)
        case(m, name, "success", lambda f=f: (f(100), f(16.01), f(3839.5)))
        case(m, name, "success, float multiple", lambda f=f: f(100, 8.0))
        case(m, name, "ZeroDivisionError", lambda f=f: f(10, 0), ZeroDivisionError)
        case(m, name, "TypeError value", lambda f=f: f("x"), TypeError)
    class Narrow(C):
        MAX_EDGE = 2000

        @classmethod
        def round_to_multiple(cls, value, multiple=None):
            return super().round_to_multiple(value, multiple) + 16

    class NoDefaultTier(C):
        RESOLUTION_PRESET = {"1k": 1572516}

    case(m, "calc_size", "success, subclass overrides", lambda: Narrow.calc_size("16:9", "4k"))
    case(m, "calc_size", "KeyError, subclass without 2k", lambda: NoDefaultTier.calc_size("1:1", "1k"), KeyError)
    v = C.is_valid_image_size
    case(m, "is_valid_image_size", "success", lambda: (v(3840, 1280), v(800, 800), v(1024.9, 1024)))
    case(m, "is_valid_image_size", "TypeError width", lambda: v("a", 2), TypeError, ARG)
    case(m, "is_valid_image_size", "TypeError height", lambda: v(2, None), TypeError, ARG)
    case(m, "is_valid_image_size", "ValueError NaN", lambda: v(float("nan"), 2), ValueError)
    case(m, "is_valid_image_size", "ZeroDivisionError", lambda: v(0, 16), ZeroDivisionError)


class Falsy:
    def __bool__(self):
        raise RuntimeError("no truth value")


def wordgate_cases(tmp):
    P = wordgate.PromptBanChecker
    m = "wordgate"
    txt = os.path.join(tmp, "words.txt")
    with open(txt, "w", encoding="utf-8") as f:
        f.write(" foo \r\n\r\nbar baz\nqux\n")
    pkl = os.path.join(tmp, "words.PKL")
    with open(pkl, "wb") as f:
        pickle.dump(["one", 2, None, " three "], f)
    not_list = os.path.join(tmp, "dict.pkl")
    with open(not_list, "wb") as f:
        pickle.dump({"a": 1}, f)
    damaged = os.path.join(tmp, "damaged.pickle")
    with open(damaged, "wb") as f:
        f.write(pickle.dumps(["a", "b"])[:-3])
    latin = os.path.join(tmp, "latin.txt")
    with open(latin, "wb") as f:
        f.write(b"caf\xe9\n")
    missing = os.path.join(tmp, "missing.txt")
    out = os.path.join(tmp, "out.pkl")
    no_dir = os.path.join(tmp, "no", "such", "dir.pkl")

    pattern = P(builtin_words=list(WORDS), use_default=False)
    auto = P(builtin_words=list(MANY) + ["Apple"], use_default=False)
    if wordgate._HAS_AC:
        assert auto._automaton is not None, "automaton engine expected"
    empty = P(use_default=False)

    case(m, "PromptBanChecker()", "success, built-in list", lambda: P())
    case(m, "PromptBanChecker()", "success, words, exclusions",
         lambda: P(builtin_words=list(WORDS), use_default=False, exclude_words=[" APPLE ", "x"]))
    case(m, "PromptBanChecker()", "success, exact case",
         lambda: P(builtin_words=list(WORDS), ignore_case=False, exclude_words=["eel"]))
    case(m, "PromptBanChecker()", "success, automaton", lambda: P(builtin_words=list(MANY), use_default=False))
    case(m, "PromptBanChecker()", "success, text file", lambda: P(ban_word_file=txt, use_default=False))
    case(m, "PromptBanChecker()", "success, pickle file", lambda: P(ban_word_file=pkl, use_default=False))
    case(m, "PromptBanChecker()", "FileNotFoundError missing file",
         lambda: P(ban_word_file=missing), FileNotFoundError, "违禁词文件不存在")
    case(m, "PromptBanChecker()", "ValueError pickle not a list", lambda: P(ban_word_file=not_list), ValueError)
    case(m, "PromptBanChecker()", "UnpicklingError damaged pickle",
         lambda: P(ban_word_file=damaged), pickle.UnpicklingError)
    case(m, "PromptBanChecker()", "UnicodeDecodeError text file",
         lambda: P(ban_word_file=latin), UnicodeDecodeError)
    case(m, "PromptBanChecker()", "IsADirectoryError", lambda: P(ban_word_file=tmp), IsADirectoryError)
    case(m, "PromptBanChecker()", "TypeError ban_word_file", lambda: P(ban_word_file=3), TypeError, ARG)
    case(m, "PromptBanChecker()", "TypeError builtin_words tuple",
         lambda: P(builtin_words=("a",)), TypeError, ARG)
    case(m, "PromptBanChecker()", "TypeError exclude_words tuple",
         lambda: P(exclude_words=("a",)), TypeError, ARG)
    case(m, "PromptBanChecker()", "AttributeError non-string word",
         lambda: P(builtin_words=["a", 3], use_default=False), AttributeError)
    case(m, "PromptBanChecker()", "AttributeError non-string exclusion",
         lambda: P(builtin_words=["a"], exclude_words=[None], use_default=False), AttributeError)

    # Checkers made and used in turn, with case folding beyond ASCII, so
    # that the pattern engine's native matchers are built and dropped.
    lists = [["Straße", "ǅemal", "ΣΊΣΥΦΟΣ", "k"], ["İstanbul", "ﬁsh", "µ"], ["a.b", "c|d", "e(f"]]
    turn = [0]

    def fresh_checker():
        turn[0] += 1
        words = lists[turn[0] % len(lists)]
        for fold in (True, False):
            c = P(builtin_words=list(words), use_default=False, ignore_case=fold)
            text = "x STRASSE ǆemal σίσυφος K istanbul FISH Μ a.b c|d e(f"
            c.find_matched_words(text)
            c._has_banned_word(text)
            try:
                c.check(text)
            except PromptBanError:
                pass

    case(m, "PromptBanChecker()", "success, made and used in turn", fresh_checker)

    def reload_missing():
        c = P(builtin_words=["a"], use_default=False)
        c.ban_word_file = missing
        c.load_banned_words()

    case(m, "load_banned_words", "success", lambda: pattern.load_banned_words())
    case(m, "load_banned_words", "FileNotFoundError on reload", reload_missing, FileNotFoundError)
    case(m, "_build_engine", "success, pattern", lambda: pattern._build_engine())
    case(m, "_build_engine", "success, automaton", lambda: auto._build_engine())
    case(m, "_build_engine", "success, empty", lambda: empty._build_engine())
    if wordgate._HAS_AC:
        case(m, "_build_automaton", "success", lambda: auto._build_automaton())
    for name, chk in (("pattern", pattern), ("automaton", auto), ("empty", empty)):
        case(m, "check", f"success clean, {name}", lambda c=chk: c.check("a clean prompt"))
        case(m, "find_matched_words", f"success, {name}",
             lambda c=chk: c.find_matched_words("APPLE and cherry, word001 word059 apple"))
        case(m, "_has_banned_word", f"success, {name}", lambda c=chk: c._has_banned_word("xx CHERRY word007"))
    case(m, "check", "PromptBanError, pattern", lambda: pattern.check("an apple and a cherry"), PromptBanError)
    case(m, "check", "PromptBanError, automaton", lambda: auto.check("word001 and APPLE"), PromptBanError)
    for name in ("check", "find_matched_words", "_has_banned_word"):
        case(m, name, "TypeError bytes", lambda n=name: getattr(pattern, n)(b"apple"), TypeError, ARG)
        case(m, name, "TypeError automaton", lambda n=name: getattr(auto, n)(None), TypeError, ARG)

    L = P._load_from_file
    case(m, "_load_from_file", "success text", lambda: L(txt))
    case(m, "_load_from_file", "success pickle", lambda: L(pkl))
    case(m, "_load_from_file", "FileNotFoundError", lambda: L(missing), FileNotFoundError)
    case(m, "_load_from_file", "ValueError not a list", lambda: L(not_list), ValueError)
    case(m, "_load_from_file", "UnpicklingError", lambda: L(damaged), pickle.UnpicklingError)
    case(m, "_load_from_file", "UnicodeDecodeError", lambda: L(latin), UnicodeDecodeError)
    case(m, "_load_from_file", "TypeError path object", lambda: L(b"x.txt"), TypeError, ARG)

    W = P.create_pickle_file
    case(m, "create_pickle_file", "success", lambda: W([" a ", "", None, "b", " a "], out))
    case(m, "create_pickle_file", "AttributeError non-string", lambda: W(["a", 5], out), AttributeError)
    case(m, "create_pickle_file", "FileNotFoundError folder", lambda: W(["a"], no_dir), FileNotFoundError)
    case(m, "create_pickle_file", "TypeError words", lambda: W(("a",), out), TypeError, ARG)
    case(m, "create_pickle_file", "TypeError output_path", lambda: W(["a"], None), TypeError, ARG)

    case(m, "_xor", "success", lambda: wordgate._xor(b"some data to mix", b"key"))
    case(m, "_xor", "success, empty data", lambda: wordgate._xor(b"", b""))
    case(m, "_xor", "ZeroDivisionError empty key", lambda: wordgate._xor(b"x", b""), ZeroDivisionError)
    case(m, "_xor", "TypeError bytearray", lambda: wordgate._xor(bytearray(b"x"), b"k"), TypeError, ARG)
    case(m, "_load_default_words", "success", lambda: wordgate._load_default_words())

    # The built-in source swallows its failures; its failing branch runs
    # with a companion module whose data does not decipher to a list.
    import vorpix._ban_data as real
    broken = types.ModuleType("vorpix._ban_data")
    broken._ED, broken._EK = b"\x00\x01\x02", b"k"

    def default_words_broken():
        sys.modules["vorpix._ban_data"] = broken
        try:
            if wordgate._load_default_words() != []:
                raise AssertionError("expected an empty list")
        finally:
            sys.modules["vorpix._ban_data"] = real

    case(m, "_load_default_words", "failure gives []", default_words_broken)

    # A built-in list that deciphers to None: taken as no built-in words.
    gives_none = types.ModuleType("vorpix._ban_data")
    gives_none._EK = b"key"
    gives_none._ED = wordgate._xor(pickle.dumps(None), b"key")

    def default_words_none():
        sys.modules["vorpix._ban_data"] = gives_none
        try:
            P()
        finally:
            sys.modules["vorpix._ban_data"] = real

    case(m, "PromptBanChecker()", "success, built-in list is None", default_words_none)

    class Sub(P):
        @staticmethod
        def _load_from_file(file_path):
            return ["from", "override", 7]

    case(m, "PromptBanChecker()", "AttributeError, overridden reader",
         lambda: Sub(ban_word_file=txt, use_default=False), AttributeError)


def wordguard_cases():
    W = wordguard.WordGuard
    m = "wordguard"
    words = ["nude", "血腥", "self-harm", "ﬁre", "\U0001d427x"]
    g = W(words)
    evaded = "ｎ.ｕ.ｄ.ｅ 血 @腥 self - harm FIRE nnuuddee \u200b\u0301 " * 3
    g.find(evaded)  # the guard's cache of code points is filled once, here
    case(m, "WordGuard()", "success", lambda: W(words, skip_chars="-. ", max_skip=3))
    case(m, "WordGuard()", "success, from a generator", lambda: W(w for w in words))
    case(m, "WordGuard()", "TypeError words a str", lambda: W("nude"), TypeError, "iterable of str")
    case(m, "WordGuard()", "TypeError word not a str", lambda: W(["a", 5]), TypeError, "str only")
    case(m, "WordGuard()", "TypeError skip_chars", lambda: W(["a"], skip_chars=5), TypeError, ARG)
    case(m, "WordGuard()", "ValueError max_skip", lambda: W(["a"], max_skip=-1), ValueError)

    def failing_words():
        yield "a"
        raise KeyError("from the iterable")

    case(m, "WordGuard()", "KeyError from the iterable", lambda: W(failing_words()), KeyError)
    case(m, "find", "success, hits", lambda: g.find(evaded))
    case(m, "find", "success, clean", lambda: g.find("an album of clean words, 干净的文字"))
    case(m, "find", "success, first look at new code points", lambda: W(words).find("ｎｕｄｅ ⓐⓑ 𝐧"))
    case(m, "find", "TypeError text", lambda: g.find(b"x"), TypeError, ARG)
    case(m, "find", "TypeError not initialised", lambda: W.__new__(W).find("x"), TypeError, "not initialised")

    case(m, "WordGuard()", "success, allow-list and folds", lambda: W(words, allow=["路口", "ass hat"], edges="none"))
    case(m, "WordGuard()", "TypeError allow a str", lambda: W(["a"], allow="ab"), TypeError, "iterable of str")
    case(m, "WordGuard()", "TypeError allow item", lambda: W(["a"], allow=[1]), TypeError, "str only")
    case(m, "WordGuard()", "ValueError edges", lambda: W(["a"], edges="words"), ValueError, "edges")
    case(m, "find", "success, leetspeak and look-alikes", lambda: g.find("h3ll n\u0443de @ss c\u043e\u043el 臺灣"))
    case(m, "check", "success", lambda: g.check("an album"))
    case(m, "check", "PromptBanError", lambda: g.check(evaded), PromptBanError)
    case(m, "check", "TypeError text", lambda: g.check(None), TypeError, ARG)
    checker = wordgate.PromptBanChecker(builtin_words=words, use_default=False)
    case(m, "from_checker", "success", lambda: W.from_checker(checker, max_skip=1))
    case(m, "from_checker", "TypeError two word lists", lambda: W.from_checker(checker, words=[]), TypeError)
    g.note = "kept"
    case(m, "pickle", "success", lambda: pickle.loads(pickle.dumps(g)))
    case(m, "__setstate__", "KeyError incomplete state", lambda: W.__new__(W).__setstate__({"words": []}), KeyError)
    case(m, "__setstate__", "TypeError not a dict", lambda: W.__new__(W).__setstate__([]), TypeError)


def framer_cases():
    F = framer.Framer
    m = "framer"
    fill, resize = F(), F(need_adjust="resize")
    fixed, bad_mode = F("16:9"), F(need_adjust="crop")
    bad_colour = F(fill_color="no such colour")
    case(m, "Framer()", "success", lambda: F("3:4", "fill", (0, 0, 0, 255), extra=1))
    case(m, "Framer()", "success blank proportion", lambda: F("  "))
    case(m, "Framer()", "TypeError proportion", lambda: F(3), TypeError, ARG)
    case(m, "Framer()", "TypeError need_adjust", lambda: F(None, None), TypeError, ARG)
    case(m, "Framer()", "TypeError too many", lambda: F(None, "fill", 0, 1), TypeError)
    class BadList(F):
        STANDARD_RATIO_LIST = ["1:1", "wide"]

    class ZeroList(F):
        STANDARD_RATIO_LIST = ["1:1", "1:0"]

    case(m, "Framer()", "ValueError, subclass list", lambda: BadList(), ValueError)
    case(m, "Framer()", "ZeroDivisionError, subclass list", lambda: ZeroList(), ZeroDivisionError)
    case(m, "_parse_ratio", "success", lambda: (F._parse_ratio(" 16:9 "), F._parse_ratio("3:4:5")))
    case(m, "_parse_ratio", "ValueError", lambda: F._parse_ratio("x:y"), ValueError, "比例格式错误")
    case(m, "_parse_ratio", "TypeError", lambda: F._parse_ratio(None), TypeError, ARG)
    g = fill._get_closest_standard_ratio
    case(m, "_get_closest_standard_ratio", "success", lambda: (g(1000, 1500), g(1920.5, 1080)))
    case(m, "_get_closest_standard_ratio", "TypeError", lambda: g("a", 1), TypeError, ARG)
    case(m, "_get_closest_standard_ratio", "ValueError NaN", lambda: g(1, float("nan")), ValueError)
    case(m, "_get_closest_standard_ratio", "OverflowError inf", lambda: g(float("inf"), 1), OverflowError)
    case(m, "_get_closest_standard_ratio", "ZeroDivisionError", lambda: g(5, 0), ZeroDivisionError)
    case(m, "adjust_size", "success fill", lambda: fill.adjust_size(PORTRAIT))
    case(m, "adjust_size", "success fill, landscape, ratio", lambda: fill.adjust_size(LANDSCAPE, True, 15))
    case(m, "adjust_size", "success resize", lambda: resize.adjust_size(SQUARE, expand_percent=-10))
    case(m, "adjust_size", "success JPEG in", lambda: resize.adjust_size(JPEG, 1))
    case(m, "adjust_size", "success pass-through", lambda: fixed.adjust_size(PORTRAIT))
    case(m, "adjust_size", "success pass-through, ratio", lambda: fixed.adjust_size(PORTRAIT, True))
    case(m, "adjust_size", "TypeError image_bytes", lambda: fill.adjust_size(bytearray(PORTRAIT)), TypeError, ARG)
    case(m, "adjust_size", "TypeError expand_percent", lambda: fill.adjust_size(PORTRAIT, False, "x"), TypeError)
    case(m, "adjust_size", "TypeError unknown keyword", lambda: fill.adjust_size(PORTRAIT, scale=2), TypeError)
    case(m, "adjust_size", "UnidentifiedImageError", lambda: fill.adjust_size(JUNK), UnidentifiedImageError)
    case(m, "adjust_size", "OSError truncated image", lambda: fill.adjust_size(TRUNCATED), OSError)
    case(m, "adjust_size", "ValueError need_adjust", lambda: bad_mode.adjust_size(PORTRAIT), ValueError)
    case(m, "adjust_size", "ValueError NaN percent", lambda: fill.adjust_size(PORTRAIT, False, float("nan")),
         ValueError)
    case(m, "adjust_size", "ValueError fill_color", lambda: bad_colour.adjust_size(PORTRAIT), ValueError)
    case(m, "adjust_size", "truth test raises", lambda: fill.adjust_size(PORTRAIT, Falsy()), RuntimeError)


def aspector_cases():
    A = aspector.ImageAspector
    m = "aspector"
    a, wide = A(), A(16)
    odd = A()
    odd.approx_search_range = "10"
    case(m, "ImageAspector()", "success", lambda: (A(), A(12.7), A(True)))
    case(m, "ImageAspector()", "TypeError", lambda: A("10"), TypeError, ARG)
    case(m, "ImageAspector()", "ValueError NaN", lambda: A(float("nan")), ValueError)
    case(m, "ImageAspector()", "TypeError unknown keyword", lambda: A(limit=3), TypeError)
    case(m, "_gcd", "success", lambda: (A._gcd(12, 18), A._gcd(4, -6), A._gcd(2**80, 2**70 * 3)))
    case(m, "_gcd", "TypeError", lambda: A._gcd(1, "2"), TypeError, ARG)
    case(m, "_gcd", "OverflowError inf", lambda: A._gcd(float("inf"), 1), OverflowError)
    for name in ("get_raw_simple_ratio", "get_approx_simple_ratio"):
        case(m, name, "success", lambda n=name: (getattr(a, n)(LANDSCAPE), getattr(wide, n)(JPEG)))
        case(m, name, "TypeError", lambda n=name: getattr(a, n)(memoryview(PORTRAIT)), TypeError, ARG)
        case(m, name, "UnidentifiedImageError", lambda n=name: getattr(a, n)(JUNK), UnidentifiedImageError)
    case(m, "get_approx_simple_ratio", "TypeError range not int", lambda: odd.get_approx_simple_ratio(SQUARE),
         TypeError)


class NoHeight:
    width, height = 10, 0


class BadResize:
    width, height = 10, 10

    def resize(self, size, resample):
        raise OSError("cannot resize")


def vista_cases():
    V = vista.VistaImageScale
    m = "vista"
    small = Image.new("RGB", (24, 18))
    case(m, "VistaImageScale()", "success", lambda: V(small))
    case(m, "VistaImageScale()", "TypeError no image", lambda: V(), TypeError)
    # start() always produces an image of about one megapixel: fewer calls.
    case(m, "start", "success", lambda: V(small).start(), loops=3)
    no_list, bad_entry = V(small), V(small)
    no_list.PREFERED_KONTEXT_RESOLUTIONS = []
    bad_entry.PREFERED_KONTEXT_RESOLUTIONS = [(1024, 1024), (1, 2, 3)]
    case(m, "start", "ValueError empty list", no_list.start, ValueError)
    case(m, "start", "ValueError entry not a pair", bad_entry.start, ValueError)
    case(m, "start", "ZeroDivisionError", lambda: V(NoHeight()).start(), ZeroDivisionError)
    case(m, "start", "AttributeError", lambda: V(object()).start(), AttributeError)
    case(m, "start", "resize error", lambda: V(BadResize()).start(), OSError)


def warden_cases(url):
    M = warden.ComfyUIManager
    m = "warden"
    log = quiet_logger()
    refused = f"http://127.0.0.1:{refused_port()}"
    clock = SteppingClock()

    def with_clock(fn):
        def run():
            real = warden.time
            warden.time = clock
            try:
                return fn()
            finally:
                warden.time = real

        return run

    def expect(value, fn):
        def run():
            got = fn()
            if got is not value:
                raise AssertionError(f"expected {value!r}, got {got!r}")

        return run

    case(m, "ComfyUIManager()", "success", lambda: (M(), M(url + "//", 2.9, 3, 1, log)))
    case(m, "ComfyUIManager()", "TypeError timeout", lambda: M(timeout="5"), TypeError, ARG)
    case(m, "ComfyUIManager()", "TypeError base_url", lambda: M(None), TypeError, ARG)
    case(m, "ComfyUIManager()", "TypeError poll_interval", lambda: M(poll_interval=None), TypeError)
    case(m, "ComfyUIManager()", "OverflowError timeout", lambda: M(timeout=float("inf")), OverflowError)
    for path, base in (("HTTP 200", "/200"), ("HTTP 500, warning", "/500"), ("dropped connection", "/drop")):
        mgr = M(url + base, 2, 1, 0.0, log)
        case(m, "trigger_reboot", path, expect(None, mgr.trigger_reboot))
    case(m, "trigger_reboot", "refused connection", expect(None, M(refused, 2, 1, 0.0, log).trigger_reboot))
    # The restart route that takes only POST, and refused restarts.
    for path, base in (("HTTP 403, warning", "/403"), ("HTTP 404, POST 200", "/404/200"),
                       ("HTTP 405, POST dropped connection", "/405/drop"),
                       ("HTTP 404, POST 403, warning", "/404/403")):
        case(m, "trigger_reboot", path, expect(None, M(url + base, 2, 1, 0.0, log).trigger_reboot))

    def with_requests(reply, fn):
        # A stand-in for `requests` whose GET returns `reply`.
        fake = types.SimpleNamespace(get=lambda url, timeout: reply, exceptions=requests.exceptions)

        def run():
            real = warden.requests
            warden.requests = fake
            try:
                return fn()
            finally:
                warden.requests = real

        return run

    quiet = M(url, 2, 1, 0.0, log).trigger_reboot
    case(m, "trigger_reboot", "reply without a status code", with_requests(object(), expect(None, quiet)))
    case(m, "trigger_reboot", "status code beyond a long, warning",
         with_requests(types.SimpleNamespace(status_code=10**30), expect(None, quiet)))
    case(m, "trigger_reboot", "HTTP 404, no requests.post",
         with_requests(types.SimpleNamespace(status_code=404), expect(None, quiet)))
    # A read time-out takes a second per call: one call a round.
    case(m, "trigger_reboot", "read time-out", expect(None, M(url + "/slow", 1, 1, 0.0, log).trigger_reboot), loops=1)
    case(m, "trigger_reboot", "other exception (bad URL)", expect(None, M("no-scheme", 2, 1, 0.0, log).trigger_reboot))

    class FailingLogger:
        def debug(self, msg, *args):
            raise RuntimeError("log store full")

        error = debug

    class WarningFails:
        # The warning belongs to the guarded region: its failure is caught.
        def debug(self, msg, *args):
            pass

        def warning(self, msg, *args):
            raise RuntimeError("log store full")

    case(m, "trigger_reboot", "logger raises on the warning",
         expect(None, M(url + "/403", 2, 1, 0.0, WarningFails()).trigger_reboot))
    case(m, "trigger_reboot", "logger raises while a failure is logged",
         M(refused, 2, 1, 0.0, FailingLogger()).trigger_reboot, RuntimeError)
    case(m, "wait_service_ready", "logger raises", M(url + "/200", 2, 1, 0.0, FailingLogger()).wait_service_ready,
         RuntimeError)
    up = M(url + "/200", 2, 1, 0.0, log)
    case(m, "wait_service_ready", "True at the first probe", expect(True, up.wait_service_ready))
    case(m, "wait_service_ready", "False, HTTP 503", with_clock(expect(False, M(url + "/503", 2, 1, 0.0, log).wait_service_ready)))
    case(m, "wait_service_ready", "False, refused", with_clock(expect(False, M(refused, 2, 1, 0.0, log).wait_service_ready)))
    case(m, "wait_service_ready", "False, other exception",
         with_clock(expect(False, M("no-scheme", 2, 1, 0.0, log).wait_service_ready)))
    case(m, "wait_service_ready", "False, no time", expect(False, M(url + "/200", 2, 0, 0.0, log).wait_service_ready))
    case(m, "wait_service_ready", "ValueError negative pause", M(refused, 2, 5, -1.0, log).wait_service_ready,
         ValueError)
    case(m, "run_reboot_and_wait", "True", expect(True, up.run_reboot_and_wait))
    case(m, "run_reboot_and_wait", "False, refused",
         with_clock(expect(False, M(refused, 2, 1, 0.0, log).run_reboot_and_wait)))
    case(m, "run_reboot_and_wait", "False, server drops",
         with_clock(expect(False, M(url + "/drop", 2, 1, 0.0, log).run_reboot_and_wait)))


def build_cases(tmp, url):
    """Every module's cases, in one order (the allocation-failure sweep
    builds the same list)."""
    pixplan_cases()
    wordgate_cases(tmp)
    wordguard_cases()
    framer_cases()
    aspector_cases()
    vista_cases()
    warden_cases(url)


# -- main -------------------------------------------------------------------------


def run_once(args):
    failures = cases = 0
    sys.stdout, stdout = Sink(), sys.stdout
    try:
        for c in CASES:
            if not c.chosen(args.filter):
                continue
            cases += 1
            try:
                c.body()
            except WrongOutcome as exc:
                failures += 1
                print(f"{c.name}: WRONG OUTCOME: {exc}", file=stdout)
    finally:
        sys.stdout = stdout
    print(f"leakhunt --once: {cases} cases run, {failures} with a wrong outcome")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--loops", type=int, default=8, help="calls per round")
    parser.add_argument("-k", dest="filter", default="", help="only cases whose text holds this")
    parser.add_argument("--once", action="store_true", help="run each case once, checking its outcome only")
    args = parser.parse_args()
    if args.rounds < 2:
        parser.error("--rounds must be at least 2")

    started = time.monotonic()
    tmp = tempfile.TemporaryDirectory(prefix="leakhunt-")
    server, url = start_server(limit=1800)
    stdout = sys.stdout
    try:
        build_cases(tmp.name, url)

        def measured(body, loops):
            sys.stdout = Sink()
            try:
                return measure(body, args.warmup, args.rounds, loops)
            finally:
                sys.stdout = stdout

        if args.once:
            return run_once(args)

        # What the measuring itself adds per round, from an empty case.
        base = measured(lambda: None, args.loops)
        if any(len(set(series)) != 1 for series in base):
            sys.exit(f"leakhunt: the empty case is not steady {base}; cannot measure")

        def leaks(*series):
            series = [[d - b[0] for d in ser] for ser, b in zip(series, base)]
            return series, any(all(d >= 1 for d in ser) for ser in series)

        # Three control leaks that must be seen: an object kept per call, a
        # reference taken in C per call and never given back (a count that
        # grows with no block allocated, the usual extension leak), and a
        # block of the C allocator never freed (as a lost `new` would be).
        kept, target = [], object()
        libc = ctypes.CDLL(None)
        libc.malloc.restype = ctypes.c_void_p
        controls = {
            "kept object": lambda: kept.append(object()),
            "C reference": lambda: ctypes.pythonapi.Py_IncRef(ctypes.py_object(target)),
        }
        if _mallinfo2 is not None:
            controls["C allocation"] = lambda: libc.malloc(24)
        for name, body in controls.items():
            series, found = leaks(*measured(body, args.loops))
            if not found:
                sys.exit(f"leakhunt: the control leak ({name}) went unseen {series}; cannot measure")

        rows, failures = [], 0
        for c in CASES:
            if not c.chosen(args.filter):
                continue
            try:
                series, found = leaks(*measured(c.body, c.loops or args.loops))
                verdict = "LEAK" if found else "ok"
            except WrongOutcome as exc:
                series, verdict = [[], [], []], f"WRONG OUTCOME: {exc}"
            if verdict != "ok":
                failures += 1
            rows.append((c, series, verdict))
    finally:
        sys.stdout = stdout
        server.stdin.close()
        server.stdout.close()
        server.wait(timeout=10)
        tmp.cleanup()

    head = ("module", "operation", "path", "refs per round", "blocks per round", "malloc bytes per round", "verdict")
    labels = [head[:3]] + [(c.module, c.operation, c.path) for c, _, _ in rows]
    widths = [max(len(label[i]) for label in labels) for i in range(3)]
    print(" | ".join(h.ljust(w) for h, w in zip(head[:3], widths)), "|", " | ".join(head[3:]))
    print("-+-".join("-" * w for w in widths) + "-+-" + "-" * 60)
    for c, (rc, bl, heap), verdict in rows:
        cells = [c.module.ljust(widths[0]), c.operation.ljust(widths[1]), c.path.ljust(widths[2])]
        print(" | ".join(cells), "|", rc, "|", bl, "|", heap, "|", verdict)
    elapsed = time.monotonic() - started
    print(
        f"\n{len(rows)} cases ({len({(c.module, c.operation) for c, _, _ in rows})} operations) checked, "
        f"{args.warmup} warm-up + {args.rounds} measured rounds of {args.loops} calls; "
        f"{failures} failed; {elapsed:.0f} s"
    )
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
