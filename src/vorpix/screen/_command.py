"""vorpix-screen: the command line, the reading of the inputs, the workers and
the summary.  The screening of each batch is in _work.py."""

import argparse
import collections
import json
import os
import signal
import stat
import sys
import zlib
from itertools import chain, repeat

from . import _work

PROG = "vorpix-screen"
CHUNK = 1 << 20  # bytes of input a batch: big enough that handing it to a worker costs little
CSV_BATCH = 4096  # CSV records a batch
QUEUED = 3  # batches handed to each worker ahead: it never waits for this process
HOLD = 8  # batches beyond the workers' queues that may be out or wait for an earlier one
TOP_WORDS = 10
BOM = b"\xef\xbb\xbf"
MAX_LINE = _work.MAX_LINE
TOO_LONG = _work.TOO_LONG
LOOK = 16 << 10  # bytes first read past a cut point to find the line end there

EXAMPLE = """\
example:
  $ printf 'a red apple\\nnude study, oil\\n' > prompts.txt
  $ printf 'nude\\napple core\\n' > words.txt
  $ vorpix-screen --no-default --words words.txt prompts.txt
  {"source": "prompts.txt", "line": 2, "words": ["nude"], "spans": [["nude", 0, 4]], "prompt": "nude study, oil"}
  vorpix-screen: 2 read: 1 clean, 1 flagged, 0 skipped
  vorpix-screen: most frequent words: nude 1
  $ echo $?
  1
  $ gzip prompts.txt; vorpix-screen --count prompts.txt.gz 2>/dev/null
  {"read": 2, "clean": 1, "flagged": 1, "skipped": 0, "words": {"nude": 1}}

Each flagged prompt is one JSON line: its source (the file, or <stdin>), its
line number (where its record starts, for CSV), the words found, their spans
[word, start, end] in the prompt (code points; text[start:end] is the
stretch as written) and the prompt.  With the plain checker the spans are the
pattern engine's matches, or the automaton's occurrences (null where
lower-casing changes the text's length).  Files ending in .gz or not,
compressed input is recognised by its content.

exit status: 0 nothing flagged, 1 something flagged, 2 a usage or input error.
"""


class InputError(Exception):
    """A usage or input error: one line on standard error, exit status 2."""


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise InputError(f"{message} (see --help)")


# WordGuard's options that the command offers, when the installed WordGuard
# takes them: (parameter, kind, help).  An option the user does not give is
# not passed, so WordGuard's own default applies.
GUARD_OPTIONS = [
    ("edges", "str", "word: a word with narrow letters or digits matches only as a whole word; none: anywhere"),
    ("fold_width", "bool", "read full-width, circled and other compatibility forms as their letters"),
    ("fold_chinese", "bool", "compare traditional and variant Chinese characters as simplified"),
    ("fold_lookalike", "bool", "read Cyrillic, Greek and other letters that look Latin as Latin"),
    ("fold_styled", "bool", "read small capitals, negative circled letters and the like as letters"),
    ("fold_leet", "bool", "read digits and symbols written for letters (4 @ for a, 3 for e) as letters"),
    ("fold_tags", "bool", "read tag characters as the ASCII characters they stand for"),
    ("collapse_repeats", "bool", "pass over repeated characters (nnuuddee)"),
    ("skip_chars", "str", "the only characters passed over inside a word ('' for none)"),
    ("max_skip", "int", "most visible noise characters passed over in a row"),
    ("allow", "file", "words and phrases whose stretch of text is never a hit, one a line"),
]


def guard_defaults():
    """WordGuard's keyword options and their defaults, as installed."""
    try:
        from vorpix.wordguard import WordGuard
    except ImportError:
        return {}
    defaults = getattr(WordGuard.__init__, "__kwdefaults__", None)
    if defaults is None:
        import inspect

        params = inspect.signature(WordGuard).parameters.values()
        defaults = {p.name: p.default for p in params if p.kind is p.KEYWORD_ONLY}
    return dict(defaults)


def build_parser(guard_defaults):
    p = Parser(
        prog=PROG,
        description="Screen files of prompts for banned words: one JSON line for each flagged prompt\n"
                    "on standard output, a summary on standard error.",
        epilog=EXAMPLE,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("files", nargs="*", metavar="FILE",
                   help="files to screen (plain or gzip-compressed); none or - reads standard input")
    fmt = p.add_argument_group("input").add_mutually_exclusive_group()
    fmt.add_argument("--field", metavar="NAME", help="read JSON Lines; the prompt is the object's field NAME")
    fmt.add_argument("--column", metavar="NAME",
                     help="read CSV with a header row; the prompt is the column NAME")

    w = p.add_argument_group("words")
    w.add_argument("--words", metavar="FILE", action="append", default=[],
                   help="more banned words, one a line, UTF-8 (may be repeated)")
    w.add_argument("--no-default", action="store_true", help="leave out the built-in word list")
    w.add_argument("--exclude", metavar="FILE", action="append", default=[],
                   help="words to take out of the list, one a line (may be repeated)")
    w.add_argument("--case-sensitive", action="store_true", help="match case exactly")

    g = p.add_argument_group("screening with WordGuard (--guard)")
    g.add_argument("--guard", action="store_true",
                   help="screen with WordGuard, which sees words through width, case, noise and repeats")
    for name, kind, text in GUARD_OPTIONS:
        if name not in guard_defaults:
            continue
        flag = "--" + name.replace("_", "-")
        default = guard_defaults[name]
        if kind == "bool":
            g.add_argument(flag, dest=name, action=argparse.BooleanOptionalAction, default=argparse.SUPPRESS,
                           help=f"{text} (default: {'on' if default else 'off'})")
        elif kind == "int":
            g.add_argument(flag, dest=name, metavar="N", type=int, default=argparse.SUPPRESS,
                           help=f"{text} (default: {default})")
        elif kind == "file":
            g.add_argument(flag, dest=name, metavar="FILE", action="append", default=argparse.SUPPRESS,
                           help=f"{text}; may be repeated")
        else:
            shown = "" if default is None else f" (default: {default})"
            g.add_argument(flag, dest=name, metavar=name.split("_")[-1].upper(), default=argparse.SUPPRESS,
                           help=text + shown)

    o = p.add_argument_group("output")
    mode = o.add_mutually_exclusive_group()
    mode.add_argument("--all", action="store_true", help="write clean prompts too (with no words)")
    mode.add_argument("--count", action="store_true",
                      help="write only the totals, as one JSON object: read, clean, flagged, skipped, words")
    o.add_argument("--strict", action="store_true",
                   help="stop at the first line that cannot be screened (exit status 2)")
    o.add_argument("--jobs", "-j", metavar="N", type=int, default=1,
                   help="screen in N workers at once (0: one a CPU), while this process reads and writes; "
                        "the output stays in input order")
    return p


def guard_options(args):
    return [name for name, _, _ in GUARD_OPTIONS if name in vars(args)]


# -- word lists ------------------------------------------------------------------------------


def read_lines(path, what):
    """The lines of a UTF-8 word file (a byte-order mark at its start is not
    part of the first word)."""
    try:
        with open(path, encoding="utf-8-sig") as f:
            return list(f)  # lines as the checker's own reader takes them; it strips each
    except UnicodeDecodeError as e:
        raise InputError(f"{what} {path}: not UTF-8 ({e.reason} at byte {e.start})") from None
    except OSError as e:
        raise InputError(f"{what} {path}: {e.strerror or e}") from None


def build_screener(args):
    from vorpix.wordgate import PromptBanChecker

    words = [w for path in args.words for w in read_lines(path, "--words")]
    exclude = [w for path in args.exclude for w in read_lines(path, "--exclude")]
    checker = PromptBanChecker(ignore_case=not args.case_sensitive, builtin_words=words,
                               use_default=not args.no_default, exclude_words=exclude)
    if not checker.banned_words:
        raise InputError("no words to screen for (the built-in list left out and no --words given, "
                         "or every word excluded)")
    if not args.guard:
        return checker
    from vorpix.wordguard import WordGuard

    options = {name: getattr(args, name) for name in guard_options(args)}
    if "allow" in options:
        options["allow"] = [w.strip() for path in options["allow"] for w in read_lines(path, "--allow")
                            if w.strip()]
    if args.case_sensitive:
        options["ignore_case"] = False
    try:
        return WordGuard.from_checker(checker, **options)
    except (TypeError, ValueError) as e:
        raise InputError(f"--guard: {e}") from None


# -- inputs ---------------------------------------------------------------------------------------


class Source:
    def __init__(self, path):
        self.path = path
        self.name = "<stdin>" if path == "-" else path
        self.size = None
        if path != "-":
            try:
                with open(path, "rb"):
                    pass
                st = os.stat(path)
            except OSError as e:
                raise InputError(f"cannot read {path}: {e.strerror or e}") from None
            if os.path.isfile(path):
                self.size = st.st_size


class Reader:
    """Yields each batch of every source, in order; counts the bytes read for
    the progress bar.  A read failure ends the batches and is kept in `error`."""

    def __init__(self, sources, fmt, column, progress, spans=False):
        self.sources = sources
        self.fmt = fmt
        self.column = column
        self.progress = progress
        self.spans = spans  # hand out plain files as Spans, for workers to read
        self.error = None

    def __iter__(self):
        for src in self.sources:
            try:
                yield from self.batches(src)
            except (OSError, EOFError, zlib.error) as e:
                self.error = f"{src.name}: {getattr(e, 'strerror', None) or e}"
                return
            except InputError as e:
                self.error = str(e)
                return

    def open(self, src):
        if src.path == "-":
            return sys.stdin.buffer, None
        raw = open(src.path, "rb")
        return raw, raw

    def blocks(self, src):
        f, raw = self.open(src)
        try:
            stream = f
            if f.peek(2)[:2] == b"\x1f\x8b":
                import gzip

                stream = gzip.GzipFile(fileobj=f, mode="rb")
            seen = 0
            first = True
            while True:
                block = stream.read(CHUNK)
                if not block:
                    break
                if first:
                    first = False
                    if block.startswith(BOM):
                        block = block[len(BOM):]
                if self.progress is not None:
                    at = raw.tell() if raw is not None else seen + len(block)
                    self.progress.advance(at - seen)
                    seen = at
                yield block
        finally:
            if raw is not None:
                raw.close()

    def line_blocks(self, src):
        """The bytes of `src` in blocks that end at a line end (the last one
        at the end of the input).  A line longer than MAX_LINE is not held:
        its bytes are passed over and None stands for it."""
        pieces, held = [], 0
        skipping = False
        for block in self.blocks(src):
            if skipping:
                cut = block.find(b"\n")
                if cut < 0:
                    continue
                skipping = False
                yield None
                block = block[cut + 1:]
            cut = block.rfind(b"\n")
            if cut < 0:
                pieces.append(block)
                held += len(block)
                if held > MAX_LINE:
                    pieces, held, skipping = [], 0, True
                continue
            head = block[:cut + 1]
            yield b"".join(pieces) + head if pieces else head
            pieces = [block[cut + 1:]]
            held = len(pieces[0])
        if skipping:
            yield None
        rest = b"".join(pieces)
        if rest:
            yield rest

    def batches(self, src):
        if self.fmt == "csv":
            yield from self.csv_batches(src)
            return
        if self.spans:
            plain = self.open_plain(src)
            if plain is not None:
                yield from self.span_batches(src, *plain)
                return
        line = 1
        for data in self.line_blocks(src):
            if data is None:
                yield src.name, 0, ([line], [""], {0: TOO_LONG})
                line += 1
                continue
            yield src.name, line, data
            line += data.count(b"\n")

    @staticmethod
    def open_plain(src):
        """(descriptor, its stat, where the text starts) of a regular file
        that is not compressed, so that workers can read stretches of it
        themselves; None for anything else (standard input, a pipe, gzip),
        which is read here."""
        if src.path == "-" or not hasattr(os, "pread"):
            return None
        try:
            fd = os.open(src.path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        except OSError:
            return None  # the stream reader meets the same error and reports it
        keep = False
        try:
            st = os.fstat(fd)
            # A file under /proc says it is empty and still has lines.
            if stat.S_ISREG(st.st_mode) and st.st_size > 0:
                head = os.pread(fd, len(BOM), 0)
                keep = head[:2] != b"\x1f\x8b"
        finally:
            if not keep:
                os.close(fd)
        return (fd, st, len(BOM) if head == BOM else 0) if keep else None

    def span_batches(self, src, fd, st, start):
        """The file in Spans of about CHUNK bytes, each cut after a line end:
        only the few bytes past each cut point are read here.  The lines held
        whole and those passed over as too long are the same as the stream
        reader's (line_blocks): a line is passed over when a whole block of
        CHUNK bytes, counted from the file's start, lies in it after its
        first MAX_LINE bytes, or (the last line, with no line end) when it
        runs on for more than MAX_LINE bytes."""
        try:
            size = st.st_size
            opening = True
            pos = start
            if self.progress is not None:
                self.progress.advance(start)  # a byte-order mark
            while pos < size:
                cut = pos + CHUNK
                nl = -1 if cut >= size else self.line_end(fd, cut - 1, size)
                end = size if nl < 0 else nl + 1
                spans = [(pos, end, False)]
                if end - pos > MAX_LINE:
                    # Its last line may be too long to hold: it starts after
                    # the last line end before the cut point.
                    line = pos + os.pread(fd, cut - 1 - pos, pos).rfind(b"\n") + 1
                    if nl < 0:
                        too_long = size - line > MAX_LINE
                    else:
                        too_long = nl // CHUNK * CHUNK > line + MAX_LINE
                    spans = [(pos, line, False), (line, end, too_long)] if line > pos else [(line, end, too_long)]
                for a, b, too_long in spans:
                    yield src.name, None, _work.Span(src.path, st.st_dev, st.st_ino, a, b - a, b == size,
                                                     opening, too_long)
                    opening = False
                if self.progress is not None:
                    self.progress.advance(end - pos)
                pos = end
        finally:
            os.close(fd)

    @staticmethod
    def line_end(fd, at, size):
        """Where the first line end at or after `at` is; -1 for none."""
        look = LOOK
        while at < size:
            block = os.pread(fd, look, at)
            if not block:
                break
            nl = block.find(b"\n")
            if nl >= 0:
                return at + nl
            at += len(block)
            look = min(2 * look, CHUNK)
        return -1

    def csv_lines(self, src, bad):
        """The decoded lines of a CSV source, ends kept (the csv module needs
        them); the numbers of lines that cannot be read go into `bad`, with
        the reason."""
        number = 0
        for data in self.line_blocks(src):
            if data is None:
                number += 1
                bad[number] = TOO_LONG
                yield "\n"
                continue
            try:
                lines = data.decode("utf-8").split("\n")
            except UnicodeDecodeError:
                lines = []
                for raw in data.split(b"\n"):
                    try:
                        lines.append(raw.decode("utf-8"))
                    except UnicodeDecodeError:
                        bad[number + len(lines) + 1] = _work.NOT_UTF8
                        lines.append(raw.decode("utf-8", "replace"))
            last = lines.pop()  # "" after a final line end
            for line in lines:
                number += 1
                yield line + "\n"
            if last:
                number += 1
                yield last

    def csv_batches(self, src):
        import csv

        bad = {}
        reader = csv.reader(self.csv_lines(src, bad))
        column = None
        numbers, prompts, skipped = [], [], {}
        done = 0  # lines the reader has used up
        while True:
            try:
                row = next(reader)
                reason = None
            except StopIteration:
                break
            except csv.Error as e:
                row, reason = None, f"bad CSV ({e})"
            start, done = done + 1, reader.line_num
            if column is None and reason is None:
                if not row:
                    continue
                if self.column not in row:
                    raise InputError(f'{src.name}: no column "{self.column}" in the header '
                                     f"({', '.join(row)})")
                column = row.index(self.column)
                continue
            if reason is None and bad:
                reason = next((bad[n] for n in range(start, done + 1) if n in bad), None)
            text = ""
            if reason is None and row:
                if len(row) <= column:
                    reason = f'no column "{self.column}"'
                else:
                    text = row[column]
            for n in range(start, done + 1):
                bad.pop(n, None)
            if reason is not None:
                skipped[len(prompts)] = reason
            numbers.append(start)
            prompts.append(text)
            if len(prompts) >= CSV_BATCH:
                yield src.name, 0, (numbers, prompts, skipped)
                numbers, prompts, skipped = [], [], {}
        if prompts:
            yield src.name, 0, (numbers, prompts, skipped)


# -- progress and messages ------------------------------------------------------------------------


class Progress:
    """A progress bar on standard error, when it is a terminal and tqdm is
    installed; otherwise nothing is drawn."""

    def __init__(self, total):
        self.bar = None
        if not sys.stderr.isatty():
            return
        try:
            import importlib

            tqdm = importlib.import_module("tqdm")
        except ImportError:
            return
        self.bar = tqdm.tqdm(total=total, unit="B", unit_scale=True, unit_divisor=1024, file=sys.stderr,
                             desc=PROG, dynamic_ncols=True, leave=False)
        self.tqdm = tqdm.tqdm

    def advance(self, n):
        if self.bar is not None:
            self.bar.update(n)

    def flagged(self, n):
        if self.bar is not None:
            self.bar.set_postfix_str(f"{n:,} flagged", refresh=False)

    def say(self, text):
        if self.bar is not None:
            self.tqdm.write(text, file=sys.stderr)
        else:
            print(text, file=sys.stderr)

    def close(self):
        if self.bar is not None:
            self.bar.close()
            self.bar = None


class Totals:
    def __init__(self):
        self.read = self.clean = self.flagged = 0
        self.reasons = collections.Counter()
        self.words = collections.Counter()

    @property
    def skipped(self):
        return sum(self.reasons.values())

    def add(self, r):
        self.read += r.read
        self.clean += r.clean
        self.flagged += r.flagged
        if r.empty:
            self.reasons[_work.EMPTY] += r.empty
        for _, reason in r.skipped:
            self.reasons[reason] += 1
        self.words.update(r.words)

    def summary(self):
        lines = [f"{self.read:,} read: {self.clean:,} clean, {self.flagged:,} flagged, {self.skipped:,} skipped"]
        if self.words:
            top = ", ".join(f"{w} {n:,}" for w, n in self.top())
            lines.append(f"most frequent words: {top}")
        if self.reasons:
            lines.append("skipped: " + ", ".join(f"{n:,} {r}" for r, n in self.reasons.most_common()))
        return lines

    def top(self, n=TOP_WORDS):
        return sorted(self.words.items(), key=lambda kv: (-kv[1], kv[0]))[:n]

    def as_json(self):
        return json.dumps({"read": self.read, "clean": self.clean, "flagged": self.flagged,
                           "skipped": self.skipped, "words": dict(self.top(None))}, ensure_ascii=False)


class Numbering:
    """Gives the results of Spans, in input order, their line numbers: a
    worker numbers a span's lines from 0, since only the spans before it say
    where it starts."""

    def __init__(self):
        self.next = 1
        self.heads = {}

    def place(self, r):
        if r.lines is None:
            return
        if r.opening:
            self.next = 1
        first = self.next
        self.next += r.lines
        if r.skipped:
            r.skipped = [(first + n, reason) for n, reason in r.skipped]
        if r.numbers:
            head = self.heads.get(r.source)
            if head is None:
                # The records' keys in the order one job writes them.
                head = self.heads[r.source] = ('{"source": ' + json.dumps(r.source, ensure_ascii=False)
                                               + ', "line": ').encode("utf-8", "backslashreplace")
            # head, line, ", ", the rest, line end: for each record, with no
            # interpreted step a record (--all writes every prompt).
            lines = map(str.encode, map(str, map(first.__add__, r.numbers)))
            r.out = b"".join(chain.from_iterable(zip(repeat(head), lines, repeat(b", "), r.out.split(b"\n"),
                                                     repeat(b"\n"))))


# -- running ----------------------------------------------------------------------------------


def fits_interpreters(screener):
    """Whether the screener can work in a subinterpreter: the automaton
    library refuses to load there."""
    if getattr(screener, "_automaton", None) is not None:
        return False
    try:
        from concurrent.futures import InterpreterPoolExecutor  # noqa: F401
    except ImportError:
        return False
    return True


def make_pool(jobs, config):
    import concurrent.futures as cf

    if fits_interpreters(config["screener"]):
        return cf.InterpreterPoolExecutor(jobs, initializer=_work.setup, initargs=(config,))
    import multiprocessing
    import threading

    # A forked worker is ready in milliseconds: it starts no interpreter,
    # imports nothing and shares the screener as built here, where a spawned
    # one spends a tenth of a second of processor time on each.  Forking is
    # sound only while this process runs no other thread (a progress bar
    # runs one); then, and off Linux, the workers are spawned.  Either way
    # they are this process's children and know when it is gone (see
    # _work.setup); a worker left without its parent would otherwise wait
    # for work forever.
    method = "fork" if sys.platform == "linux" and threading.active_count() == 1 else "spawn"
    sys.stdout.flush()  # a forked worker would write out what is buffered here again
    sys.stderr.flush()
    return cf.ProcessPoolExecutor(jobs, mp_context=multiprocessing.get_context(method),
                                  initializer=_work.setup, initargs=(config, True))


def screen_all(batches, jobs, config, handle):
    """Runs every batch and hands the results to `handle` in input order;
    stops early when `handle` returns true.

    With N jobs, N workers screen while this process reads and hands out the
    batches, keeps each worker QUEUED batches ahead and writes the results
    in order.  Worker processes take a moment to start, and until the first
    result is back this process screens batches itself; after that, a
    screening here would leave a worker waiting for its next batch.  Worker
    interpreters start at once, but only while this interpreter's lock is
    free, and a screening here holds it: with them, this process never
    screens.  At most HOLD batches are out or waiting for their turn, so
    memory does not grow with the input."""
    batcher = _work.Batcher(**config)
    if jobs == 1:
        for b in batches:
            if handle(batcher.run(*b)):
                return
        return
    hold = QUEUED * jobs + HOLD
    pending = collections.deque()  # futures and this process's own results, in input order
    out = 0  # futures among them
    pool = make_pool(jobs, config)
    from concurrent.futures import ProcessPoolExecutor

    started = not isinstance(pool, ProcessPoolExecutor)  # this process screens no more
    try:
        for b in batches:
            if started or out < QUEUED * jobs:
                pending.append(pool.submit(_work.run, *b))
                out += 1
            else:
                pending.append(batcher.run(*b))
            while pending:
                first = pending[0]
                if type(first) is not _work.Result:
                    if not first.done() and len(pending) < hold:
                        break
                    started = True
                    first = first.result()
                    out -= 1
                pending.popleft()
                if handle(first):
                    return
        # Nothing more to hand out: each worker ends (and tears down its
        # interpreter or process) as soon as it is idle, while the last
        # batches are still being screened, rather than after them.
        pool.shutdown(wait=False)
        while pending:
            first = pending.popleft()
            if handle(first if type(first) is _work.Result else first.result()):
                return
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def run(argv=None):
    # A termination request unwinds like Ctrl-C, so that the workers are
    # stopped on the way out.
    caught = [signal.SIGINT]

    def interrupt(signum, frame):
        caught[0] = signum
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, interrupt)
    try:
        return main(argv)
    except InputError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 128 + caught[0]
    except BrokenPipeError:
        # The reader went away (`| head`).  The workers are stopped by now;
        # end as grep does, by the signal, with nothing more written.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.dup2(devnull, sys.stderr.fileno())
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGPIPE)
        return 141


def main(argv):
    args = build_parser(guard_defaults()).parse_args(argv)
    if args.jobs < 0:
        raise InputError("--jobs must be 0 or more")
    jobs = args.jobs or os.process_cpu_count() or 1
    given = guard_options(args)
    if given and not args.guard:
        raise InputError(f"--{given[0].replace('_', '-')} needs --guard")
    sources = [Source(p) for p in (args.files or ["-"])]
    screener = build_screener(args)

    fmt = "csv" if args.column is not None else "jsonl" if args.field is not None else "text"
    config = dict(screener=screener, guard=args.guard, fmt=fmt, field=args.field, every=args.all,
                  count_only=args.count, strict=args.strict)
    sizes = [s.size for s in sources]
    progress = Progress(None if None in sizes else sum(sizes))
    reader = Reader(sources, fmt, args.column, progress, spans=jobs > 1)
    totals = Totals()
    numbering = Numbering()
    out = sys.stdout.buffer
    stopped = []

    def handle(result):
        if result.error is not None:
            reader.error = f"{result.source}: {result.error}"
            return True
        numbering.place(result)
        totals.add(result)
        if result.out:
            out.write(result.out)
        progress.flagged(totals.flagged)
        for line, reason in result.skipped:
            where = f"{result.source}:{line}"
            if result.stopped:
                stopped.append(f"{where}: {reason} (stopped: --strict)")
            else:
                progress.say(f"{PROG}: {where}: skipped: {reason}")
        return result.stopped

    try:
        screen_all(reader, jobs, config, handle)
    finally:
        progress.close()
    out.flush()
    if args.count:
        out.write(totals.as_json().encode("utf-8") + b"\n")
        out.flush()
    for line in stopped:
        print(f"{PROG}: error: {line}", file=sys.stderr)
    if reader.error:
        print(f"{PROG}: error: {reader.error}", file=sys.stderr)
    for line in totals.summary():
        print(f"{PROG}: {line}", file=sys.stderr)
    if stopped or reader.error:
        return 2
    return 1 if totals.flagged else 0
