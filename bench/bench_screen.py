"""vorpix-screen, the installed command, on a real corpus of a million prompts
and more: its throughput against screening the same texts in-process with the
library, --jobs 2 against one job, and its peak memory on a 100 MB and a 1 GB
input.

    python bench/bench_screen.py [--prompts N] [--rounds N] [--no-memory]

Corpus: the fortune cookie files of Debian's `fortunes` (English) and
`fortunes-zh` (Chinese) packages (bench/fortunes.py says how to get them),
each fortune on one line (its whitespace runs made one space), repeated and
shuffled with a fixed seed to --prompts lines; the memory inputs repeat that
file to 100 MB and 1 GB.  All are written under --dir (default: a folder in
the system's temporary folder), never into the work tree.

Screeners, each as the command runs it and as a library user would in-process:
the built-in list (the automaton engine, with pyahocorasick), the built-in
list's English words alone (fewer than 50 words: the pattern engine, with its
native matcher), and WordGuard with the built-in list.

In-process, two ways: a loop of check() over the texts already in a list in
memory (the screening alone: reading and decoding the file are not timed),
and the loop that the command replaces, which reads the same file and
check()s each line.  Command: the wall time of the whole process
(start-up, reading, decoding, screening, writing the flagged prompts to a
file), best of --rounds runs.  Peak memory: the kernel's peak resident set
(VmHWM) of the command, and of the command and its worker processes summed
(forked workers count the pages they still share with the command again, so
the sum is an upper bound).
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time

from faultdefs import PromptBanError

import vorpix.wordgate as wg
from vorpix.wordgate import PromptBanChecker
from vorpix.wordguard import WordGuard

from fortunes import corpus_dir, load_corpus

COMMAND = os.path.join(sysconfig.get_path("scripts"), "vorpix-screen")


def write_corpus(path, texts, n, seed=26):
    lines = [" ".join(t.split()) for t in texts]
    lines = [t for t in lines if t]
    rows = lines * (n // len(lines) + 1)
    del rows[n:]
    random.Random(seed).shuffle(rows)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(rows))
        f.write("\n")
    return rows


def repeat_to(src, path, size):
    """`path`: copies of `src` end to end, the last one cut at a line end, so
    that it holds about `size` bytes."""
    with open(path, "wb") as out:
        while True:
            with open(src, "rb") as f:
                while block := f.read(1 << 22):
                    room = size - out.tell()
                    if len(block) >= room:
                        out.write(block[:block.rfind(b"\n", 0, room) + 1])
                        return out.tell()
                    out.write(block)


def in_memory(screen, texts):
    """check() over texts already in a list: the screening alone."""
    n = 0
    t0, c0 = time.perf_counter(), time.process_time()
    for t in texts:
        try:
            screen(t)
        except PromptBanError:
            n += 1
    return time.perf_counter() - t0, time.process_time() - c0, n


def from_file(screen, path):
    """The loop that the command replaces: read the file and check() each line."""
    n = 0
    t0, c0 = time.perf_counter(), time.process_time()
    with open(path, encoding="utf-8") as f:
        for line in f:
            try:
                screen(line.rstrip("\n"))
            except PromptBanError:
                n += 1
    return time.perf_counter() - t0, time.process_time() - c0, n


def command(args, path, out_path):
    """The command's wall time, its processor time (with the workers it
    reaped), and what it wrote."""
    with open(out_path, "wb") as out, tempfile.TemporaryFile() as err:
        t0 = time.perf_counter()
        p = subprocess.Popen([COMMAND, *args, path], stdout=out, stderr=err)
        _, status, usage = os.wait4(p.pid, 0)
        took = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        assert p.returncode in (0, 1), err.read().decode()
    with open(out_path, "rb") as f:
        return took, usage.ru_utime + usage.ru_stime, f.read()


def best_of(rounds, runs):
    """Each run of `runs` (name: callable giving (seconds, processor seconds,
    result)) `rounds` times, alternating, so that a slow spell of a shared
    machine spreads over all of them; the best times of each and its last
    result."""
    best = {}
    for _ in range(rounds):
        for name, fn in runs.items():
            took, cpu, result = fn()
            was = best.get(name, (took, cpu, result))
            best[name] = (min(took, was[0]), min(cpu, was[1]), result)
    return best


SPIN = "x = 0\nfor i in range(15_000_000):\n    x += i\n"


def parallel_room():
    """What two cores give now: the time of one CPU-bound process against
    two at once (2.0 when both cores are free; the machine is shared)."""

    def timed(k):
        t0 = time.perf_counter()
        ps = [subprocess.Popen([sys.executable, "-c", SPIN]) for _ in range(k)]
        for p in ps:
            p.wait()
        return time.perf_counter() - t0

    one = min(timed(1) for _ in range(2))
    two = min(timed(2) for _ in range(2))
    return 2 * one / two


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def hwm(pid):
    """The kernel's peak resident set of `pid`, in KiB (None once it is gone)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def peak_rss(args, path):
    """Peak resident set in MiB of the command itself, and of the command and
    every process under it, each at its own peak, summed: an upper bound of
    what they held at once.  The kernel keeps each process's peak (VmHWM),
    read here every 20 ms; the command's rusage would not do, since a
    child's count starts from its parent's size at the fork."""
    with tempfile.TemporaryFile() as err:
        p = subprocess.Popen([COMMAND, *args, path], stdout=subprocess.DEVNULL, stderr=err)
        peaks = {}
        while p.poll() is None:
            todo = [p.pid]
            while todo:
                pid = todo.pop()
                peak = hwm(pid)
                if peak is not None:
                    peaks[pid] = max(peak, peaks.get(pid, 0))
                todo.extend(children(pid))
            time.sleep(0.02)
        err.seek(0)
        text = err.read().decode()
    assert p.returncode in (0, 1), text
    return peaks[p.pid] / 1024, sum(peaks.values()) / 1024, text.splitlines()[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--prompts", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir", help="where the inputs are written (default: a new temporary folder, removed at "
                                      "the end)")
    parser.add_argument("--no-memory", action="store_true", help="leave out the 100 MB / 1 GB runs")
    args = parser.parse_args()

    d = corpus_dir()
    if d is None:
        print("no corpus: install the Debian packages fortunes and fortunes-zh, then copy")
        print("/usr/share/games/fortunes to bench/corpus/ (see bench/fortunes.py)")
        return
    if not os.path.exists(COMMAND):
        sys.exit(f"{COMMAND} is not installed")
    if args.dir is None:
        with tempfile.TemporaryDirectory(prefix="vorpix-screen-bench-") as args.dir:
            return measure(args, d)
    os.makedirs(args.dir, exist_ok=True)
    return measure(args, d)


def measure(args, d):
    en, zh = load_corpus(d)
    path = os.path.join(args.dir, "prompts.txt")
    texts = write_corpus(path, en + zh, args.prompts)
    size = os.path.getsize(path)

    builtin = wg._load_default_words()
    english = [w for w in builtin if w.isascii()]
    assert builtin and len(english) < wg._AC_THRESHOLD
    english_file = os.path.join(args.dir, "english.txt")
    with open(english_file, "w", encoding="utf-8") as f:
        f.write("\n".join(english) + "\n")

    automaton = PromptBanChecker()
    assert automaton._automaton is not None, "the automaton engine needs pyahocorasick"
    pattern = PromptBanChecker(builtin_words=english, use_default=False)
    assert pattern._ban_regex is not None
    rows = [
        ("built-in list, automaton engine", [], automaton.check),
        ("English words, pattern engine", ["--no-default", "--words", english_file], pattern.check),
        ("WordGuard, built-in list", ["--guard"], WordGuard.from_checker(automaton).check),
    ]

    load = os.getloadavg()
    room = parallel_room()
    print(f"corpus: {len(texts):,} prompts ({len(en):,} English and {len(zh):,} Chinese fortunes repeated and "
          f"shuffled), {size / 1e6:.0f} MB; {len(builtin)} built-in words, {len(english)} of them English")
    print(f"{os.cpu_count()} CPUs; load average before: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; two CPU-bound "
          f"processes at once did {room:.2f}x the work of one\n")

    empty = os.path.join(args.dir, "empty.txt")
    open(empty, "w").close()
    start_up = best_of(args.rounds, {"start": lambda: command([], empty, os.devnull)})["start"][0]

    out_path = os.path.join(args.dir, "out.jsonl")
    print(f"{'':<34} {'in-process':^21} {'the command':^39}")
    print(f"{'screener':<34} {'in memory':>10} {'from file':>10} {'-j1':>10} {'ratio':>11} {'-j2':>8} "
          f"{'speed-up':>8}  flagged")
    cpu_rows = []
    for name, cli, screen in rows:
        got = best_of(args.rounds, {
            "mem": lambda: in_memory(screen, texts),
            "file": lambda: from_file(screen, path),
            "one": lambda: command(cli, path, out_path),
            "two": lambda: command([*cli, "--jobs", "2"], path, out_path),
        })
        (mem, mem_cpu, flagged), (lib, lib_cpu, flagged2), (one, one_cpu, out1), (two, two_cpu, out2) = (
            got[k] for k in ("mem", "file", "one", "two"))
        assert flagged2 == flagged
        assert out1.count(b"\n") == flagged, (out1.count(b"\n"), flagged)
        assert out2 == out1, "--jobs 2 wrote other output than one job"
        print(f"{name:<34} {mem:>8.2f} s {lib:>8.2f} s {one:>8.2f} s {mem / one:>5.2f} {lib / one:>5.2f} "
              f"{two:>6.2f} s {one / two:>7.2f}x  {flagged:,}")
        cpu_rows.append((name, mem_cpu, lib_cpu, one_cpu, two_cpu))
    print(f"\nwall times, best of {args.rounds} alternating runs each; ratio = time in-process / time of the command "
          f"with\none job (target >= 0.90), against check() over the texts in memory, and against the loop that "
          f"reads the\nfile and checks each line; speed-up = -j1 / -j2 (target >= 1.7x). Start-up of the command on "
          f"an empty file: {start_up:.2f} s.")
    print("\nprocessor time (user + system, the command's workers included), which another tenant of the machine "
          "affects less:")
    print(f"{'screener':<34} {'in memory':>10} {'from file':>10} {'-j1':>10} {'ratio':>11} {'-j2':>8} {'-j2/-j1':>8}")
    for name, mem_cpu, lib_cpu, one_cpu, two_cpu in cpu_rows:
        print(f"{name:<34} {mem_cpu:>8.2f} s {lib_cpu:>8.2f} s {one_cpu:>8.2f} s {mem_cpu / one_cpu:>5.2f} "
              f"{lib_cpu / one_cpu:>5.2f} {two_cpu:>6.2f} s {two_cpu / one_cpu:>7.2f}")
    load = os.getloadavg()
    print(f"load average after: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; two CPU-bound processes at once did "
          f"{parallel_room():.2f}x the work of one")

    if args.no_memory:
        return
    print("\npeak resident memory: the command with one job, and with --jobs 2 and its two workers in "
          "subinterpreters\n(pattern engine); the command and its two worker processes with --jobs 2, each at its "
          "peak, summed\n(built-in list, automaton engine):")
    print(f"{'input':>10} {'-j1':>10} {'-j2 interp.':>12} {'-j2 processes':>14}  prompts")
    cli = ["--no-default", "--words", english_file]
    for mb in (100, 1024):
        big = os.path.join(args.dir, f"prompts-{mb}MB.txt")
        got = repeat_to(path, big, mb << 20)
        r1, _, line = peak_rss(cli, big)
        r2, _, _ = peak_rss([*cli, "--jobs", "2"], big)
        _, r3, _ = peak_rss(["--jobs", "2"], big)
        os.remove(big)
        prompts = line.split(" read")[0].split()[-1]
        print(f"{got / (1 << 20):>6.0f} MiB {r1:>6.0f} MiB {r2:>8.0f} MiB {r3:>10.0f} MiB  {prompts}")


if __name__ == "__main__":
    main()
