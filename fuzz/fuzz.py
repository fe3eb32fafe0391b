"""Builds and runs the fuzz targets: the engines driven directly, without an
interpreter, each against a reference written in its target.

    python fuzz/fuzz.py run [SECONDS] [--runs N] [--timeout S] [--fork N] [-t TARGET]...
        each target for SECONDS (default 60; or until N executions, within
        SECONDS) under libFuzzer with ASan and UBSan (clang), from
        fuzz/seeds/<target>/ and the working corpus in the build folder;
        prints executions, coverage and crashes per target, leaves each
        crash's reproducer in the build folder, and exits 1 on any crash;
        with --fork N, in jobs run by N child processes at a time (for long
        runs: a single process slows as it goes)
    python fuzz/fuzz.py replay [-t TARGET]... [FILE]...
        the kept inputs (fuzz/seeds/ and fuzz/regressions/), or the files
        named, through a plain driver built with any C++ compiler (also
        under ASan and UBSan)

The literal matcher reads the interpreter's case mappings, so its target
links the interpreter's shared library for them (no interpreter is
started) and gets `re`'s case-fix table from fuzz/casefix.py.  WordGuard's
engine reads the character tables its module is built with, made here by
the module's own generator from the same published data (installed into
the build folder at the versions pyproject.toml's build requirements
pin).  The build folder is build/fuzz (build/fuzz-$VORPIX_SLOT in a slot).
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import time
import tomllib

HOME = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FUZZ = os.path.join(HOME, "fuzz")

# Each target: its source, the engine folders it includes, what it needs
# generated, and whether it links the interpreter's library.
TARGETS = {
    "litmatch": {"source": "litmatch_target.cpp", "include": ["csrc/wordgate"], "generate": "casefix",
                 "libpython": True},
    "wordguard": {"source": "wordguard_target.cpp", "include": ["csrc/wordguard"], "generate": "ucd",
                  "libpython": False, "nocov": "wordguard_target.nocov",
                  # Texts past this cost more a scan and reached no more
                  # coverage in a given time.
                  "max_len": 1024},
}

SANITIZERS = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-fno-omit-frame-pointer",
              # A vector reused from one input to the next keeps its capacity:
              # with libstdc++'s annotations ASan still stops a read past its size.
              "-D_GLIBCXX_SANITIZE_VECTOR=1"]
# What the sanitizer run of the test suite sets for the interpreter: the
# compiler and a driver of their own must not inherit it.
FOREIGN_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def build_root():
    slot = os.environ.get("VORPIX_SLOT")
    return os.path.join(HOME, "build", "fuzz" + (f"-{slot}" if slot else ""))


def clean_env():
    return {k: v for k, v in os.environ.items() if k not in FOREIGN_ENV}


def python_flags():
    """Include and link flags for the interpreter's shared library."""
    version = sysconfig.get_config_var("VERSION") + (sysconfig.get_config_var("ABIFLAGS") or "")
    libdir = sysconfig.get_config_var("LIBDIR")
    return ([f"-I{sysconfig.get_paths()['include']}"],
            [f"-L{libdir}", f"-Wl,-rpath,{libdir}", f"-lpython{version}"])


def casefix_header(out_dir):
    """The case-fix table of this interpreter's `re`, as a header."""
    subprocess.run([sys.executable, os.path.join(FUZZ, "casefix.py"), os.path.join(out_dir, "casefix.inc")],
                   check=True)


def ucd_header(out_dir):
    """WordGuard's character tables, made by its module's generator with this
    interpreter and the published data its build requires."""
    generator = os.path.join(HOME, "csrc", "wordguard", "gen_ucd.py")
    with open(os.path.join(HOME, "pyproject.toml"), "rb") as f:
        data = [r for r in tomllib.load(f)["build-system"]["requires"] if not r.startswith("scikit-build-core")]
    with open(generator, "rb") as f:
        key = hashlib.sha256(f.read() + repr((data, sys.version)).encode()).hexdigest()
    out = os.path.join(out_dir, "ucd_data.hpp")
    stamp = out + ".stamp"
    if os.path.exists(out) and os.path.exists(stamp):
        with open(stamp) as f:
            if f.read() == key:
                return
    site = os.path.join(build_root(), "data")
    subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--upgrade", "--target", site, *data],
                   check=True, env=clean_env())
    env = clean_env()
    env["PYTHONPATH"] = site
    subprocess.run([sys.executable, generator, out], check=True, env=env)
    with open(stamp, "w") as f:
        f.write(key)


GENERATE = {"casefix": casefix_header, "ucd": ucd_header}


def kept_inputs(target, kind):
    folder = os.path.join(FUZZ, kind, target)
    if not os.path.isdir(folder):
        return []
    return sorted(os.path.join(folder, f) for f in os.listdir(folder) if not f.startswith("."))


def compiler(kind):
    """The C++ compiler for a kind of build, or None."""
    if kind == "fuzz":
        return shutil.which("clang++")
    # Found on PATH only: the wheel tests take compilers off PATH and set CXX
    # to /bin/false, so that nothing there can be built.
    return shutil.which("g++") or shutil.which("clang++")


def build(target, kind):
    """The target's binary: `fuzz` (libFuzzer, clang) or `replay` (the plain
    driver).  Rebuilt when its command or any source it reads changed."""
    cxx = compiler(kind)
    if cxx is None:
        raise RuntimeError(f"no C++ compiler for the {kind} build" + (" (clang++)" if kind == "fuzz" else ""))
    entry = TARGETS[target]
    out_dir = os.path.join(build_root(), f"py{sysconfig.get_config_var('VERSION')}", kind)
    os.makedirs(out_dir, exist_ok=True)
    gen = os.path.join(out_dir, "gen")
    os.makedirs(gen, exist_ok=True)
    GENERATE[entry["generate"]](gen)
    py_include, py_link = python_flags() if entry["libpython"] else ([], [])
    sources = [os.path.join(FUZZ, entry["source"])]
    flags = ["-std=c++20", "-O2", "-g", "-Wall", "-Wextra", *SANITIZERS]
    if kind == "fuzz":
        flags[flags.index("-fsanitize=address,undefined")] = "-fsanitize=fuzzer,address,undefined"
        flags.append("-DFUZZ_LIBFUZZER")
        if entry.get("nocov"):
            # The target's own reference code, which need not steer the
            # fuzzer: no coverage or comparison tracing there (the
            # sanitizers stay on).
            flags.append(f"-fsanitize-coverage-ignorelist={os.path.join(FUZZ, entry['nocov'])}")
    else:
        sources.append(os.path.join(FUZZ, "replay.cpp"))
    includes = [f"-I{FUZZ}", f"-I{gen}", *(f"-I{os.path.join(HOME, d)}" for d in entry["include"]), *py_include]
    binary = os.path.join(out_dir, target)
    command = [cxx, *flags, *includes, *sources, "-o", binary, *py_link]
    # What the binary is made of: the command, and every file of the
    # folders it includes from.
    digest = hashlib.sha256("\0".join(command).encode())
    for folder in [FUZZ, gen, *(os.path.join(HOME, d) for d in entry["include"])]:
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and name.endswith((".cpp", ".hpp", ".inc", ".nocov")):
                with open(path, "rb") as f:
                    digest.update(name.encode() + b"\0" + f.read())
    stamp = binary + ".stamp"
    if os.path.exists(binary) and os.path.exists(stamp):
        with open(stamp) as f:
            if f.read() == digest.hexdigest():
                return binary
    done = subprocess.run(command, env=clean_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"building {target} ({kind}) failed:\n{' '.join(command)}\n{done.stdout[-6000:]}")
    with open(stamp, "w") as f:
        f.write(digest.hexdigest())
    return binary


def replay(target, files, env=None):
    """Runs the plain driver over `files`: the finished process."""
    binary = build(target, "replay")
    run_env = clean_env()
    run_env.update(env or {})
    return subprocess.run([binary, *files], env=run_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


# -- libFuzzer runs -----------------------------------------------------------------

STATUS = re.compile(r"^#(\d+)\s+\w+\s+cov: (\d+) ft: (\d+) corp: (\d+)/")
# The same, as the parent of a run with --fork says it after each job.
FORK_STATUS = re.compile(r"^#(\d+): cov: (\d+) ft: (\d+) corp: (\d+) ")
STAT = re.compile(r"^stat::(\w+):\s+(\d+)")
# What a target says at exit of the engines it built and reused.
BUILT = re.compile(r"^\w+: (\d+) built, (\d+) reused")


def fuzz_one(target, seconds, logs, runs=None, timeout=60, fork=0):
    binary = build(target, "fuzz")
    root = build_root()
    corpus = os.path.join(root, "corpus", target)
    artifacts = os.path.join(root, "artifacts", target)
    os.makedirs(corpus, exist_ok=True)
    os.makedirs(artifacts, exist_ok=True)
    before = set(os.listdir(artifacts))
    seeds = os.path.join(FUZZ, "seeds", target)
    log = os.path.join(logs, f"fuzz-{target}.log")
    command = [binary, f"-max_total_time={seconds}", "-print_final_stats=1", f"-artifact_prefix={artifacts}/",
               # An input that takes this long hangs.  (Wall time: on a
               # loaded machine an ordinary input can take seconds; the
               # targets judge slowness by their own CPU-time budgets.)
               f"-timeout={timeout}", "-report_slow_units=10", f"-max_len={TARGETS[target].get('max_len', 2048)}",
               "-len_control=0", "-rss_limit_mb=2560",
               # Inputs picked less often the slower they run (down to 1/30):
               # a long text scanned with an unbounded max_skip costs its
               # length squared, and 1% of a long run's corpus took 60% of
               # its time.  A 300 s run from that corpus made 3.3 times the
               # executions, and reached as far (6,428 edges against 6,451).
               "-entropic_scale_per_exec_time=1",
               *([f"-runs={runs}"] if runs else []),
               # Jobs in child processes, each a fresh one: a single process
               # slows as it runs (a long run of the literal matcher's was
               # down to 600 executions a second within 15 minutes, where a
               # fresh process on the same corpus ran 1,500 and jobs 1,800
               # and more).
               *([f"-fork={fork}"] if fork else []), corpus, seeds]
    started = time.monotonic()
    with open(log, "w") as f:
        rc = subprocess.run(command, env=clean_env(), stdout=f, stderr=subprocess.STDOUT).returncode
    row = {"target": target, "seconds": round(time.monotonic() - started), "rc": rc, "log": log,
           "execs": 0, "cov": 0, "ft": 0, "corpus": 0, "built": None}
    report = []
    with open(log, errors="replace") as f:
        for line in f:
            if m := STATUS.match(line) or FORK_STATUS.match(line):
                row.update(execs=int(m[1]), cov=int(m[2]), ft=int(m[3]), corpus=int(m[4]))
            elif m := STAT.match(line):
                if m[1] == "number_of_executed_units":
                    row["execs"] = int(m[2])
            elif (m := BUILT.match(line)) and not fork:  # a job's count stays in its own log
                row["built"] = int(m[1])
            if rc != 0 and (line.startswith(("==", "SUMMARY", f"{target}:", "  word", "  text"))
                            or "runtime error" in line):
                report.append(line.rstrip())
    new = sorted(set(os.listdir(artifacts)) - before)
    row["reproducers"] = [os.path.join(artifacts, a) for a in new if not a.startswith("slow-unit-")]
    row["slow_units"] = [os.path.join(artifacts, a) for a in new if a.startswith("slow-unit-")]
    row["report"] = report
    return row


def run(args):
    logs = os.environ.get("VORPIX_LOGS") or os.path.join(build_root(), "logs")
    os.makedirs(logs, exist_ok=True)
    rows = []
    for target in args.targets or list(TARGETS):
        print(f"fuzz: {target} for {args.seconds} s ...", file=sys.stderr, flush=True)
        rows.append(fuzz_one(target, args.seconds, logs, args.runs, args.timeout, args.fork))
    print(f"{'target':<10} | {'seconds':>7} | {'executions':>12} | {'per second':>10} | {'engines built':>13} | "
          f"{'cov':>6} | {'ft':>7} | {'corpus':>6} | crashes")
    print("-" * 104)
    failed = 0
    for r in rows:
        crashes = len(r["reproducers"]) if r["rc"] else 0
        if r["rc"] and not crashes:
            crashes = "exit %d" % r["rc"]
        failed += bool(r["rc"])
        rate = r["execs"] // max(r["seconds"], 1)
        built = "-" if r["built"] is None else f"{r['built']:,}"
        print(f"{r['target']:<10} | {r['seconds']:>7} | {r['execs']:>12,} | {rate:>10,} | {built:>13} | "
              f"{r['cov']:>6} | {r['ft']:>7} | {r['corpus']:>6} | {crashes}")
    for r in rows:
        for path in r["slow_units"]:
            print(f"{r['target']}: an input took over 10 s of wall time (not a failure): {path}")
        if r["rc"]:
            print(f"\n{r['target']}: failed (exit {r['rc']}); the full log is {r['log']}")
            print("\n".join("  " + line for line in r["report"][:40]))
            for path in r["reproducers"]:
                print(f"  reproducer: {path}\n  (replay: python fuzz/fuzz.py replay -t {r['target']} {path}; "
                      f"once fixed, keep it in fuzz/regressions/{r['target']}/)")
    return 1 if failed else 0


def replay_kept(args):
    failed = 0
    for target in args.targets or list(TARGETS):
        files = args.files or kept_inputs(target, "seeds") + kept_inputs(target, "regressions")
        done = replay(target, files)
        sys.stderr.write(done.stderr)
        failed += done.returncode != 0
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("run")
    p.add_argument("seconds", nargs="?", type=int, default=60)
    p.add_argument("--runs", type=int, help="stop after this many executions")
    p.add_argument("--timeout", type=int, default=60,
                   help="seconds of wall time after which an input counts as hanging (default 60); a long run "
                        "that may be paused (SIGSTOP) needs more than the pause")
    p.add_argument("--fork", type=int, default=0, metavar="N",
                   help="fuzz in N child processes at a time, one job after another (libFuzzer's -fork), "
                        "for long runs")
    p.add_argument("-t", dest="targets", action="append", choices=sorted(TARGETS))
    p = sub.add_parser("replay")
    p.add_argument("-t", dest="targets", action="append", choices=sorted(TARGETS))
    p.add_argument("files", nargs="*")
    args = parser.parse_args()
    return run(args) if args.command == "run" else replay_kept(args)


if __name__ == "__main__":
    sys.exit(main())
