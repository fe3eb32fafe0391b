"""Screening of one batch of input: the part of vorpix-screen that runs in the
worker processes or interpreters (and in the command's own process with one
job).  It imports nothing of the command, so a worker loads little.

A batch is either raw bytes cut at a line end (plain text and JSON Lines,
decoded and parsed here, in parallel), a stretch of a file that the worker
reads itself (`Span`), or prompts already taken out of CSV records by the
reading process, with their line numbers."""

import json
import os
from itertools import compress

# This worker's screener, set once by `setup`.
_batcher = None

EMPTY = "empty"
NOT_UTF8 = "not UTF-8"
NOT_JSON = "not JSON"
PIECE = 8192  # bytes: a stretch of plain text tried whole
# A line this long is no prompt; it is passed over (and reported) rather
# than held whole, so that memory stays bounded whatever the input.
MAX_LINE = 64 << 20
TOO_LONG = f"longer than {MAX_LINE >> 20} MiB"


class Span:
    """Lines of a plain file that a worker reads itself, so that the bytes
    never pass through the reading process: `length` bytes from `offset`,
    ending at a line end unless `last`.  The reading process does not count
    the lines, so the worker numbers them from 0 and the reading process adds
    the lines before the span when the result comes back, in order
    (`opening`: the span starts its file).  `too_long`: the span is one line
    longer than MAX_LINE, passed over unread."""

    __slots__ = ("path", "dev", "ino", "offset", "length", "last", "opening", "too_long")

    def __init__(self, path, dev, ino, offset, length, last, opening, too_long=False):
        self.path = path
        self.dev = dev
        self.ino = ino
        self.offset = offset
        self.length = length
        self.last = last
        self.opening = opening
        self.too_long = too_long

    def __reduce__(self):
        return Span, (self.path, self.dev, self.ino, self.offset, self.length, self.last, self.opening,
                      self.too_long)

    def read(self):
        """(the bytes, None), or (None, why they cannot be had)."""
        try:
            with open(self.path, "rb", buffering=0) as f:
                st = os.fstat(f.fileno())
                if (st.st_dev, st.st_ino) != (self.dev, self.ino):
                    return None, "replaced while being read"
                data = os.pread(f.fileno(), self.length, self.offset)
        except OSError as e:
            return None, e.strerror or str(e)
        if len(data) != self.length or not (self.last or data.endswith(b"\n")):
            return None, "changed while being read"
        return data, None


class Result:
    """What one batch gives back.  `skipped` lists the lines reported one by
    one (line, reason); empty prompts are only counted.  For a Span, `lines`
    is the number of lines it held and the line numbers count from 0 in it:
    `out` holds each written record without its source and line (from its
    key "words" on), and `numbers` their lines.  `error`: the batch could not be
    read."""

    __slots__ = ("source", "read", "clean", "flagged", "empty", "skipped", "out", "words", "stopped", "lines",
                 "numbers", "opening", "error")

    def __init__(self, source, read=0, clean=0, flagged=0, empty=0, skipped=None, out=None, words=None,
                 stopped=False):
        self.source = source
        self.read = read
        self.clean = clean
        self.flagged = flagged
        self.empty = empty
        self.skipped = [] if skipped is None else skipped
        self.out = [] if out is None else out
        self.words = {} if words is None else words
        self.stopped = stopped
        self.lines = None
        self.numbers = None
        self.opening = False
        self.error = None


def checker_details(checker):
    """The words and spans of a prompt that the checker flagged, from the
    checker's own engine: the pattern's matches (non-overlapping, each the
    stretch of text as written), or the automaton's occurrences (overlapping
    ones included, each the list's word).  Automaton spans are offsets into
    the lower-cased text, so they are given only where lower-casing kept every
    character one character long; otherwise `None`."""

    def details(text, _mark):
        words = sorted(checker.find_matched_words(text))
        automaton = checker._automaton
        if automaton is not None:
            fold = checker.ignore_case
            key_text = text.lower() if fold else text
            if len(key_text) != len(text):
                return words, None
            spans = []
            for end, word in automaton.iter(key_text):
                size = len(word.lower() if fold else word)
                spans.append([word, end + 1 - size, end + 1])
            spans.sort(key=lambda s: (s[1], s[2]))
            return words, spans
        regex = checker._ban_regex
        if regex is None:
            return words, []
        return words, [[m.group(), m.start(), m.end()] for m in regex.finditer(text)]

    return details


def guard_details(text, hits):
    return sorted({h.word for h in hits}), [list(h) for h in hits]


class Batcher:
    """Screens batches with one screener and one set of output choices."""

    def __init__(self, screener, guard, fmt, field, every, count_only, strict):
        self.fmt = fmt
        self.field = field
        self.every = every
        self.count_only = count_only
        self.strict = strict
        if guard:
            # A guard's hits are the mark: an empty list is a clean prompt.
            self.mark = screener.find
            self.details = guard_details
        else:
            self.mark = screener._has_banned_word
            self.details = checker_details(screener)
        # Only the plain checker's words are found inside one line alone;
        # WordGuard passes over noise, line ends included.
        self.clean_first = (not guard and fmt == "text" and not every
                            and not any("\n" in w or "\r" in w for w in screener.banned_words))

    # -- turning a batch into prompts -------------------------------------------------

    def lines(self, data):
        """The lines of `data` (bytes ending at a line end, or at the end of
        the input) and {index: reason} for those that cannot be screened."""
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            return self.lines_one_by_one(data)
        if "\r" in text:
            text = text.replace("\r\n", "\n")
        lines = text.split("\n")
        if text.endswith("\n"):
            lines.pop()
        elif lines[-1].endswith("\r"):  # the input's last line, ended by CR LF cut short
            lines[-1] = lines[-1][:-1]
        return lines, {}

    @staticmethod
    def lines_one_by_one(data):
        raw = data.split(b"\n")
        if data.endswith(b"\n"):
            raw.pop()
        lines, bad = [], {}
        for i, line in enumerate(raw):
            if line.endswith(b"\r"):
                line = line[:-1]
            try:
                lines.append(line.decode("utf-8"))
            except UnicodeDecodeError:
                lines.append("")
                bad[i] = NOT_UTF8
        return lines, bad

    def fields(self, lines, bad):
        """The field's text of each JSON line; the lines without it join `bad`."""
        field = self.field
        no_field = f'no field "{field}"'
        not_text = f'field "{field}" is not text'
        loads = json.loads
        out = []
        for i, line in enumerate(lines):
            if i in bad:
                out.append("")
                continue
            if not line or line.isspace():
                out.append("")  # an empty line holds no prompt
                continue
            try:
                obj = loads(line)
            except (ValueError, RecursionError):  # RecursionError: nested deeper than the parser goes
                bad[i] = NOT_JSON
                out.append("")
                continue
            if type(obj) is not dict or field not in obj:
                bad[i] = no_field
                out.append("")
                continue
            value = obj[field]
            if type(value) is not str:
                bad[i] = not_text
                out.append("")
                continue
            out.append(value)
        return out

    # -- screening --------------------------------------------------------------------

    def run(self, source, first, payload):
        """Screen one batch.  `payload` is bytes (lines from line `first` on),
        a Span (`first` is None), or, for CSV, (line numbers, prompts,
        {index: reason})."""
        r = Result(source)
        if type(payload) is Span:
            span = payload
            r.opening = span.opening
            r.numbers = []
            first = 0
            if span.too_long:
                r.lines = 1
                payload = ([0], [""], {0: TOO_LONG})
            else:
                payload, r.error = span.read()
                if r.error is not None:
                    r.out = b""
                    return r
        if type(payload) is not bytes:
            numbers, prompts, bad = payload
            self.screen(r, first, numbers, prompts, bad)
        elif self.clean_first:
            self.run_pieces(r, first, payload)
        else:
            prompts, bad = self.lines(payload)
            if self.fmt == "jsonl":
                prompts = self.fields(prompts, bad)
            self.screen(r, first, None, prompts, bad)
        if r.numbers is not None and r.lines is None:
            r.lines = r.read  # every line of the span was read (or it stopped, and nothing follows)
        # A lone surrogate (from a JSON escape) leaves as the same escape.
        r.out = ("\n".join(r.out) + "\n").encode("utf-8", "backslashreplace") if r.out else b""
        return r

    def run_pieces(self, r, first, data):
        """Plain text with the plain checker: most stretches of a few lines
        hold no banned word, and one call of the checker on the stretch says
        so without cutting it into lines.  The words hold no line end, so a
        stretch is clean exactly when each of its lines is."""
        mark = self.mark
        size = len(data)
        at = 0
        while at < size and not r.stopped:
            end = data.find(b"\n", at + PIECE)
            end = size if end < 0 else end + 1
            piece = data[at:end] if at or end < size else data
            at = end
            n = piece.count(b"\n") + (not piece.endswith(b"\n"))
            try:
                text = piece.decode("utf-8")
            except UnicodeDecodeError:
                text = None
            if text is not None and "\r" in text:
                text = text.replace("\r\n", "\n")
            if text is None or text.startswith("\n") or "\n\n" in text or mark(text):
                prompts, bad = self.lines(piece)
                self.screen(r, first, None, prompts, bad)
            else:
                r.read += n
                r.clean += n
            first += n

    def screen(self, r, first, numbers, prompts, bad):
        """Adds the prompts' results to `r`.  `prompts` holds "" at each index
        of `bad` (lines not screened)."""
        stop = None
        if bad and self.strict:
            stop = min(bad)
            prompts = prompts[:stop]
        # The screener runs over the whole batch in one call of map(): no
        # interpreted step a prompt on the clean path.
        marks = list(map(self.mark, prompts))
        hit = list(compress(range(len(marks)), marks))
        n = len(prompts)
        if stop is None:
            unread = len(bad)
            skipped = sorted(bad.items())
            r.read += n
        else:
            unread = 0  # the prompts stop before the first bad line
            skipped = [(stop, bad[stop])]
            r.read += n + 1
            r.stopped = True
        empty = prompts.count("") - unread
        r.empty += empty
        r.flagged += len(hit)
        r.clean += n - len(hit) - empty - unread
        line_of = (lambda i: first + i) if numbers is None else numbers.__getitem__
        r.skipped.extend((line_of(i), reason) for i, reason in skipped)

        words = r.words
        out = r.out
        numbers_out = r.numbers
        details = self.details
        rows = range(n) if self.every else hit
        for i in rows:
            text = prompts[i]
            if marks[i]:
                found, spans = details(text, marks[i])
                for w in found:
                    words[w] = words.get(w, 0) + 1
            elif text == "" or i in bad:
                continue
            else:
                found, spans = [], []
            if self.count_only:
                continue
            if numbers_out is None:
                out.append(json.dumps({"source": r.source, "line": line_of(i), "words": found, "spans": spans,
                                       "prompt": text}, ensure_ascii=False))
            else:
                numbers_out.append(line_of(i))
                out.append(json.dumps({"words": found, "spans": spans, "prompt": text}, ensure_ascii=False)[1:])


def setup(config, process=False):
    """Worker initialiser: the screener and the output choices, once."""
    global _batcher
    if process:
        import signal

        # The command handles Ctrl-C for the whole run; a worker process
        # that took it too would print its own traceback.  A forked worker
        # has the command's own handler of a termination request, which
        # unwinds through the command's code: a worker just ends.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        watch_parent()
    _batcher = Batcher(**config)


def watch_parent():
    """Ends this worker process when the command's process has ended, however
    it ended: the pool's queues would keep a worker waiting otherwise."""
    import multiprocessing
    import multiprocessing.connection
    import os
    import threading

    parent = multiprocessing.parent_process()
    if parent is None:
        return

    def wait():
        multiprocessing.connection.wait([parent.sentinel])
        os._exit(1)

    threading.Thread(target=wait, daemon=True, name="watch-parent").start()


def run(source, first, payload):
    return _batcher.run(source, first, payload)
