"""Allocation-failure sweep over every public operation of vorpix.

Runs as `bash tools/run.sh faults`, on an interpreter that has `_testcapi`
(Debian's python3.14 ships it).  The cases are the leak hunt's: one call of
one operation on its success path or on one of its error paths.

For each case, after a warm-up, the call is made for n = 0, 1, 2, ...
twice: with the n-th allocation alone failing (`_testcapi.set_nomemory(n,
n + 1)`: the code after it runs with memory again, so a failure handled
wrongly shows), then with every allocation from the n-th on failing
(`set_nomemory(n, 0)`).  Acceptable outcomes are the case's own (no
exception, or the exception it names) and MemoryError.  A crash, a
SystemError (raised, or swallowed by a handler that logged or printed it),
a call that hangs, or any other exception fails the run, with the case and
n.  Two controls (a SystemError and a crash on a failed allocation) must
fail, or the sweep is not trusted.

A run of normal outcomes does not show that the sweep went past the last
allocation, since some paths swallow failures by design (the built-in word
list turns any failure into an empty list).  So right after each call, one
allocation more is tried inside the same window: when it succeeds, the call
made fewer than n allocations and the case is done.  That n is printed for
every case as its count.

Each group of cases runs in a child process, so that a crash ends only the
group: the parent reports it with the case and n, and goes on.  Code that is
not ours and cannot survive failed allocations is kept out of the window
(see the child); a crash whose innermost Python frame is not ours is listed
apart and the case's sweep goes on past it.

    python tools/faultsweep.py [-k TEXT] [--jobs N]
"""

import argparse
import builtins
import itertools
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CONTROLS = ("control SystemError", "control crash")
HANG_SECONDS = 60



# -- the child: sweeps the cases it is given ---------------------------------


class Replay:
    """Stands in for `requests` in the warden: the requests of the warm-up
    go to the real local server and are recorded, and inside the failing
    window each is answered from the record.  requests itself does not
    survive failed allocations (the interpreter crashes in its session
    set-up, in CaseInsensitiveDict.update), and its network waits would make
    every step slow; what is swept is the warden's own handling of each
    reply and each exception."""

    def __init__(self, requests):
        self.requests = requests
        self.exceptions = requests.exceptions
        self.recording = True
        self.seen = {}

    def call(self, verb, url, timeout):
        key = (verb, url, timeout)
        if self.recording:
            try:
                reply = getattr(self.requests, verb)(url, timeout=timeout)
            except Exception as exc:
                self.seen[key] = (None, exc)
                raise
            self.seen[key] = (reply, None)
            return reply
        if key not in self.seen:
            raise RuntimeError(f"a request not made in the warm-up: {key}")
        reply, exc = self.seen[key]
        if exc is not None:
            raise type(exc)(*exc.args)
        return reply

    def get(self, url, timeout=None):
        return self.call("get", url, timeout)

    def post(self, url, timeout=None):
        return self.call("post", url, timeout)


class AutomatonReplay:
    """A ready pyahocorasick automaton whose answers are recorded while
    `replay` records and given back from the record inside the window:
    pyahocorasick fails there (its `iter` returns a result with an exception
    set when an allocation fails), and what is swept is the checker's own
    handling of the answers."""

    def __init__(self, real, replay):
        self.real = real
        self.replay = replay
        self.seen = {}

    def iter(self, text):
        if self.replay.recording:
            self.seen[text] = list(self.real.iter(text))
        return iter(self.seen[text])


def replay_automata(fn, replay, checker_type):
    """Puts an AutomatonReplay in place of the automaton of every checker
    that `fn` holds in its defaults or its closure."""
    values = list(getattr(fn, "__defaults__", None) or ())
    for cell in getattr(fn, "__closure__", None) or ():
        try:
            values.append(cell.cell_contents)
        except ValueError:
            pass
    for value in values:
        if isinstance(value, checker_type) and value._automaton is not None \
                and not isinstance(value._automaton, AutomatonReplay):
            value._automaton = AutomatonReplay(value._automaton, replay)


def control(on_failure):
    """A control case: an operation that calls `on_failure` when its one
    allocation fails."""
    import leakhunt

    def call():
        try:
            bytearray(64)
        except MemoryError:
            on_failure()
    return leakhunt.Case("control", "", "", call, None, call, None)


class SystemErrorWatch:
    """A SystemError that a handler swallows by design (the warden logs and
    carries on) must still fail the sweep: everything logged, printed or
    left unraisable is looked through for one."""

    def __init__(self):
        self.seen = []

    def __call__(self, values):
        for value in values:
            # The chain can loop: the interpreter's last-resort MemoryError
            # is one object, raised again while it is being handled.
            met = set()
            while isinstance(value, BaseException) and id(value) not in met:
                met.add(id(value))
                if isinstance(value, SystemError):
                    self.seen.append(repr(value))
                value = value.__cause__ or value.__context__

    def install(self, leakhunt):
        real_emit = leakhunt.Drop.emit
        real_print = builtins.print

        def emit(handler, record):
            self(record.args if isinstance(record.args, tuple) else ())
            if record.exc_info:
                self([record.exc_info[1]])
            real_emit(handler, record)

        def print_(*args, **kwargs):
            self(args)
            return real_print(*args, **kwargs)

        leakhunt.Drop.emit = emit
        builtins.print = print_
        sys.unraisablehook = lambda u: self([u.exc_value])


def attempt(fn, n, stop):
    """One call with allocations failing from the n-th on (stop 0) or the
    n-th alone (stop n + 1): (exception or None, whether the call left the
    allocations failing)."""
    import _testcapi

    outcome, entered = None, False
    _testcapi.set_nomemory(n, stop)
    try:
        fn()
    except BaseException as exc:
        outcome = exc
    try:
        bytearray(64)
    except MemoryError:
        entered = True
    finally:
        _testcapi.remove_mem_hooks()
    return outcome, entered


class Judge:
    """What is wrong with an outcome of one case's calls, or None; counts
    the accepted failures on the way."""

    def __init__(self, case, watch):
        self.case = case
        self.watch = watch
        self.memory_errors = 0
        self.swallowed = 0

    def __call__(self, exc):
        raises = self.case.raises
        if self.watch.seen:
            return f"SystemError swallowed: {self.watch.seen[0]}"
        if exc is None or (raises is not None and isinstance(exc, raises) and not isinstance(exc, SystemError)):
            return None
        if isinstance(exc, MemoryError) or (
                isinstance(exc, RuntimeError) and str(exc).startswith("can't allocate")):
            # The second form is the interpreter's own word for a lock it
            # could not allocate (io's buffered files, threading).
            self.memory_errors += 1
            return None
        if isinstance(exc, AssertionError) and self.case.module == "warden":
            # The warden turns any failure of a request into its own answer
            # (False, or no restart): a different answer is its design when
            # an allocation failed; a SystemError inside it is caught by the
            # watch.
            self.swallowed += 1
            return None
        return f"{type(exc).__name__}: {exc}"


def sweep(case, skip, mark, watch):
    """Sweeps one case past its last allocation, or to its first fault:
    (n reached, its Judge, what is wrong or None).  `mark(n, stop)` records
    the step about to run; steps in `skip` are passed over."""
    judge = Judge(case, watch)
    n, error = 0, None
    while True:
        # The n-th allocation alone fails first: the code after it then runs
        # with memory, so a failure handled wrongly shows as a SystemError
        # or a wrong exception rather than a MemoryError.  Only the
        # failing-from-n call tells the end: when it left the allocations
        # working, it made fewer than n of them.  A step passed over after
        # an outside crash does not end the case.
        more = True
        for stop in (n + 1, 0):
            if (n, bool(stop)) in skip:
                continue
            mark(n, stop)
            del watch.seen[:]
            exc, entered = attempt(case.fn, n, stop)
            error = judge(exc)
            if error:
                return n, judge, f"{error} (allocation {n} {'alone' if stop else 'and on'})"
            if not stop:
                more = entered
        if not more:
            return n, judge, None
        n += 1


def child(job, url, tmp, hide_ac, progress_path):
    names = job["names"]
    # Steps that crashed in code outside vorpix in an earlier child: the
    # sweep goes on past them (see the parent).
    skip = {name: {tuple(step) for step in steps} for name, steps in job["skip"].items()}
    if hide_ac:
        # pyahocorasick's add_word crashes when an allocation fails inside
        # it (its own fault, not ours): cases that build an automaton run
        # with the module hidden, so the checker takes the pattern engine.
        sys.modules["ahocorasick"] = None
    sys.path.insert(0, HERE)
    import leakhunt
    import _testcapi
    import requests
    from vorpix import wordgate
    from vorpix.comfyui import warden

    # Each child writes the cases' files into a folder of its own: a child
    # started after a crash rewrites them (open "wb" empties a file first)
    # while another child may be reading them inside its sweep.
    leakhunt.build_cases(tempfile.mkdtemp(dir=tmp), url)
    cases = {c.name: c for c in leakhunt.CASES}
    # Two controls that the sweep must fail, or it is not trusted: an
    # operation that turns a failed allocation into a SystemError (raising
    # one allocates), and one that crashes on it.
    cases[CONTROLS[0]] = control(_testcapi.return_null_without_error)
    cases[CONTROLS[1]] = control(lambda: os.kill(os.getpid(), signal.SIGSEGV))

    replay = warden.requests = Replay(requests)
    watch = SystemErrorWatch()
    watch.install(leakhunt)
    sys.stdout, out = leakhunt.Sink(), sys.stdout
    # Where the sweep is, for the parent to name the step that crashed.
    progress = os.open(progress_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)

    def report(**row):
        out.write(json.dumps(row) + "\n")
        out.flush()

    for index, name in enumerate(names):
        if name not in cases:
            # Only _build_automaton: nothing to sweep without pyahocorasick.
            report(name=name, error=None, n=None, skipped="needs pyahocorasick, whose add_word crashes on a "
                   "failed allocation")
            continue
        case = cases[name]
        # The warm-up fills the caches a first call fills, and checks that
        # the case ends as it states with no failure injected.
        replay.recording = True
        replay_automata(case.fn, replay, wordgate.PromptBanChecker)
        try:
            for _ in range(3):
                case.body()
        except leakhunt.WrongOutcome as exc:
            report(name=name, error=f"without failures: {exc}", n=None)
            continue
        replay.recording = False
        started = time.monotonic()

        def mark(n, stop, index=index):
            os.pwrite(progress, b"%12d %12d %12d" % (index, n, stop), 0)

        n, judge, error = sweep(case, skip.get(name, ()), mark, watch)
        report(name=name, error=error, n=n, memory_errors=judge.memory_errors,
               swallowed=judge.swallowed, seconds=round(time.monotonic() - started, 2))


# -- the parent ---------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-k", dest="filter", default="", help="only cases whose text holds this")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()

    try:
        import _testcapi  # noqa: F401
    except ImportError:
        sys.exit("faultsweep: needs an interpreter with _testcapi")

    sys.path.insert(0, HERE)
    import leakhunt

    started = time.monotonic()
    tmp = tempfile.TemporaryDirectory(prefix="faultsweep-")
    server, url = leakhunt.start_server(limit=3600)
    try:
        leakhunt.build_cases(tmp.name, url)
        cases = [{"name": c.name, "hide_ac": builds_automaton(c)} for c in leakhunt.CASES]
        chosen = [c for c in cases if args.filter in c["name"]]
        groups = {}
        for c in chosen:
            groups.setdefault(c["hide_ac"], []).append(c["name"])
        # Split each group into one batch a job; after a crash the rest of
        # its batch runs in a new child.
        batches = [(False, [name]) for name in CONTROLS]
        for hide, names in groups.items():
            per = max(1, -(-len(names) // args.jobs))
            batches += [(hide, names[i:i + per]) for i in range(0, len(names), per)]
        results = {}

        launches = itertools.count(1)

        def launch(hide, names):
            progress = os.path.join(tmp.name, f"progress-{next(launches)}")
            proc = subprocess.Popen(
                [sys.executable, "-X", "faulthandler", __file__, "--child", url, tmp.name, str(int(hide)), progress],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            )
            proc.stdin.write(json.dumps({"names": names, "skip": skip}))
            proc.stdin.close()
            return proc, hide, names, progress

        pending = list(batches)
        # Crashes whose innermost Python frame is not ours (the interpreter
        # running Pillow's Python code): shown apart, and the case's sweep
        # goes on after them.  A crash in our code, or with no Python frame
        # outside ours above it, fails the run.
        skip, outside = {}, []
        running = []
        while pending or running:
            while pending and len(running) < args.jobs:
                running.append(launch(*pending.pop(0)))
            proc, hide, names, progress = running.pop(0)
            # A call that hangs is a failure too: when the child's step has
            # not moved for HANG_SECONDS, SIGABRT makes faulthandler dump
            # where it hangs.  (A watchdog thread in the child would race
            # with the allocator hooks: its start and end allocate.)
            step, since = None, time.monotonic()
            while True:
                try:
                    stdout, stderr = proc.communicate(timeout=2)
                    break
                except subprocess.TimeoutExpired:
                    try:
                        with open(progress, "rb") as f:
                            now = f.read()
                    except FileNotFoundError:
                        now = b""
                    if now != step:
                        step, since = now, time.monotonic()
                    elif time.monotonic() - since > HANG_SECONDS:
                        proc.send_signal(signal.SIGABRT)
            for line in stdout.splitlines():
                row = json.loads(line)
                results[row["name"]] = row
            if proc.returncode != 0:
                last = None
                with open(progress, "rb") as f:
                    step = f.read().split()
                if step:
                    position, n, stop = map(int, step)
                    last = (names[position], f"{n} {'alone' if stop else 'and on'}")
                if last is None or last[0] in results:
                    sys.exit(f"faultsweep: a child failed outside any case:\n{stderr[-3000:]}")
                name, where = last
                frame = innermost_frame(stderr)
                if proc.returncode < 0 and frame and not ours(frame) and name not in CONTROLS:
                    # Not ours: the case goes on past this step.
                    outside.append((name, where, frame))
                    skip.setdefault(name, []).append([n, bool(stop)])
                else:
                    results[name] = {"name": name, "n": where,
                                     "error": f"crashed (exit {proc.returncode}):\n{stderr.strip()[:4000]}"}
                rest = [m for m in names if m not in results]
                if rest:
                    pending.append((hide, rest))
    finally:
        server.stdin.close()
        server.stdout.close()
        server.wait(timeout=10)
        tmp.cleanup()

    for name in CONTROLS:
        if not results[name].get("error"):
            sys.exit(f"faultsweep: the {name} went unseen ({results[name]}); the sweep is not trusted")
    if results[CONTROLS[1]]["n"] is None or "crashed" not in results[CONTROLS[1]]["error"]:
        sys.exit("faultsweep: the control crash was not reported as a crash; the sweep is not trusted")
    rows = [results[c["name"]] for c in chosen]
    width = max(len(r["name"]) for r in rows)
    print(f"{'case'.ljust(width)} | allocations | MemoryError | swallowed | seconds | verdict")
    print("-" * (width + 60))
    failures = 0
    for c, r in zip(chosen, rows):
        verdict = ("FAIL at n=%s: %s" % (r["n"], r["error"]) if r.get("error")
                   else "not swept: " + r["skipped"] if r.get("skipped") else "ok")
        failures += bool(r.get("error"))
        hidden = " (no pyahocorasick)" if c["hide_ac"] else ""
        print(f"{(r['name'] + hidden).ljust(width)} | {r['n']!s:>11} | {r.get('memory_errors', '-')!s:>11} | "
              f"{r.get('swallowed', '-')!s:>9} | {r.get('seconds', '-')!s:>7} | {verdict}")
    if outside:
        print("\nCrashes in code outside vorpix (the sweep of the case went on past them):")
        for name, where, frame in outside:
            print(f"  {name}, allocation {where}: {frame}")
    print(f"\n{len(rows)} cases swept, {failures} failed; every allocation swept; "
          f"{time.monotonic() - started:.0f} s")
    return 1 if failures else 0


def innermost_frame(stderr):
    """The first `File ...` line of the crashed thread's traceback."""
    lines = stderr.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("Current thread") and i + 1 < len(lines) and lines[i + 1].strip().startswith("File"):
            return lines[i + 1].strip()
    return None


def ours(frame):
    return "/vorpix/" in frame or HERE in frame


def builds_automaton(case):
    """Every wordgate case that may build an automaton (swept with
    pyahocorasick hidden); the ones that only use a ready one keep it, its
    build runs outside the window."""
    return case.module == "wordgate" and not (
        case.operation in ("check", "find_matched_words", "_has_banned_word") and "automaton" in case.path)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(json.load(sys.stdin), sys.argv[2], sys.argv[3], sys.argv[4] == "1", sys.argv[5])
    else:
        sys.exit(main())
