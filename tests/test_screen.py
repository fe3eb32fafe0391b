"""vorpix-screen, the installed command, run as a subprocess on real files:
every input format and packing, the exit statuses, lines that cannot be
screened, the same output with workers, WordGuard's options passed through,
the progress bar in a pseudo-terminal, and the example that --help shows."""

import csv
import fcntl
import gzip
import io
import json
import os
import pathlib
import pty
import random
import re
import select
import subprocess
import sys
import struct
import sysconfig
import termios
import time

import pytest

from vorpix.wordgate import PromptBanChecker

SCRIPTS = pathlib.Path(sysconfig.get_path("scripts"))
COMMAND = SCRIPTS / "vorpix-screen"
WORDS = ["nude", "血腥"]
PROMPTS = ["a red apple", "nude study", "血腥 scene, NUDE", "clean"]
WAIT = 120


def run(*args, stdin=None, cwd=None, env=None, command=(str(COMMAND),)):
    return subprocess.run([*command, *map(str, args)], input=stdin, capture_output=True, cwd=cwd, env=env,
                          timeout=WAIT)


def records(r):
    return [json.loads(line) for line in r.stdout.decode("utf-8").splitlines()]


def summary(r):
    """The summary's first line: (read, clean, flagged, skipped)."""
    m = re.search(r"vorpix-screen: ([\d,]+) read: ([\d,]+) clean, ([\d,]+) flagged, ([\d,]+) skipped",
                  r.stderr.decode())
    assert m, r.stderr.decode()
    return tuple(int(g.replace(",", "")) for g in m.groups())


@pytest.fixture
def words(tmp_path):
    path = tmp_path / "words.txt"
    path.write_text("\n".join(WORDS) + "\n", encoding="utf-8")
    return path


def expected_hits(first_line):
    third = PROMPTS[2]
    return [
        {"line": first_line + 1, "words": ["nude"], "spans": [["nude", 0, 4]], "prompt": PROMPTS[1]},
        {"line": first_line + 2, "words": ["NUDE", "血腥"],
         "spans": [["血腥", 0, 2], ["NUDE", third.index("NUDE"), third.index("NUDE") + 4]], "prompt": third},
    ]


def as_text():
    return ("\n".join(PROMPTS) + "\n").encode()


def as_jsonl():
    return "".join(json.dumps({"id": i, "prompt": p}, ensure_ascii=False) + "\n"
                   for i, p in enumerate(PROMPTS)).encode()


def as_csv():
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(["id", "prompt"])
    w.writerows(enumerate(PROMPTS))
    return out.getvalue().encode()


FORMATS = {"text": (as_text, [], 1), "jsonl": (as_jsonl, ["--field", "prompt"], 1),
           "csv": (as_csv, ["--column", "prompt"], 2)}


@pytest.mark.parametrize("fmt, packing", [
    ("text", "file"), ("jsonl", "file"), ("csv", "file"),
    ("text", "gz"), ("jsonl", "gz"), ("csv", "gz"),
    ("text", "stdin"), ("jsonl", "stdin gz"),
    ("csv", "gz content, other name"),
])
def test_each_format_and_packing(tmp_path, words, fmt, packing):
    make, options, first = FORMATS[fmt]
    data = make()
    if "gz" in packing:
        data = gzip.compress(data)
    args = ["--no-default", "--words", words, *options]
    if packing.startswith("stdin"):
        r = run(*args, stdin=data)
        source = "<stdin>"
    else:
        path = tmp_path / ("prompts.dat" if "other name" in packing else
                           f"prompts.{fmt}" + (".gz" if packing == "gz" else ""))
        path.write_bytes(data)
        r = run(*args, path)
        source = str(path)
    assert r.returncode == 1, r.stderr.decode()
    assert records(r) == [dict(source=source, **e) for e in expected_hits(first)]
    assert summary(r) == (4, 2, 2, 0)
    assert "most frequent words: NUDE 1, nude 1, 血腥 1" in r.stderr.decode()


# -- exit statuses and errors ---------------------------------------------------------------


@pytest.mark.parametrize("args, stdin, status, message", [
    (["--no-default", "--words", "{words}", "-"], b"a red apple\n", 0, None),
    (["--no-default", "--words", "{words}"], b"a red apple\nnude\n", 1, None),
    (["{tmp}/missing.txt"], None, 2, "cannot read {tmp}/missing.txt: No such file or directory"),
    (["{tmp}"], None, 2, "cannot read {tmp}: Is a directory"),
    (["--bogus", "-"], b"", 2, "unrecognized arguments: --bogus"),
    (["--field", "a", "--column", "b", "-"], b"", 2, "not allowed with argument"),
    (["--max-skip", "1", "-"], b"", 2, "--max-skip needs --guard"),
    (["--guard", "--max-skip", "-1", "-"], b"", 2, "max_skip must not be negative"),
    (["--jobs", "-1", "-"], b"", 2, "--jobs must be 0 or more"),
    (["--words", "{tmp}/nowords.txt", "-"], b"", 2, "--words {tmp}/nowords.txt: No such file or directory"),
    (["--words", "{latin1}", "-"], b"", 2, "not UTF-8"),
    (["--no-default", "-"], b"nude\n", 2, "no words to screen for"),
])
def test_exit_status_and_one_error_line(tmp_path, words, args, stdin, status, message):
    latin1 = tmp_path / "latin1.txt"
    latin1.write_bytes("café\n".encode("latin-1"))
    args = [a.format(tmp=tmp_path, words=words, latin1=latin1) for a in args]
    r = run(*args, stdin=stdin)
    assert r.returncode == status, r.stderr.decode()
    err = r.stderr.decode().splitlines()
    if message is None:
        assert summary(r)[2] == status
        assert len(records(r)) == status
    else:
        assert len(err) == 1 and err[0].startswith("vorpix-screen: error: "), err
        assert message.format(tmp=tmp_path) in err[0]
        assert r.stdout == b""


@pytest.mark.parametrize("damage", ["truncated", "no column"])
def test_input_error_midway_keeps_what_was_screened(tmp_path, words, damage):
    good = tmp_path / "good.csv"
    good.write_bytes(as_csv())
    bad = tmp_path / "bad.csv.gz"
    if damage == "truncated":
        bad.write_bytes(gzip.compress(as_csv())[:-12])
        expected = f"vorpix-screen: error: {bad}: "
    else:
        bad.write_bytes(gzip.compress(b"id,text\n1,nude\n"))
        expected = f'vorpix-screen: error: {bad}: no column "prompt" in the header (id, text)'
    r = run("--no-default", "--words", words, "--column", "prompt", good, bad)
    assert r.returncode == 2
    assert [h["line"] for h in records(r)] == [3, 4]  # good.csv was screened and written
    assert expected in r.stderr.decode()
    assert summary(r)[0] >= 4


# -- lines that cannot be screened -------------------------------------------------------------

JSONL_LINES = [
    b'{"prompt": "nude one"}',
    b"not json",
    b'{"text": "nude"}',
    b'{"prompt": 5}',
    b'{"prompt": "nude \xff"}',
    b"",
    b'{"prompt": "ok"}\r',
    b"[1, 2]",
    b'{"prompt": "nude two"}',
]
JSONL_WARNINGS = [(2, "not JSON"), (3, 'no field "prompt"'), (4, 'field "prompt" is not text'),
                  (5, "not UTF-8"), (8, 'no field "prompt"')]
TEXT_LINES = [b"nude one", b"caf\xe9 nude", b"", b"ok\r", b"   ", b"nude two"]
CSV_LINES = [b"id,prompt", b'1,"nude', b'one"', b"2", b"", b'3,"caf\xe9"', b"4,ok", b"5,nude two"]


@pytest.mark.parametrize("name, lines, options, flagged, warnings, totals", [
    ("jsonl", JSONL_LINES, ["--field", "prompt"], [1, 9], JSONL_WARNINGS, (9, 1, 2, 6)),
    ("text", TEXT_LINES, [], [1, 6], [(2, "not UTF-8")], (6, 2, 2, 2)),
    ("csv", CSV_LINES, ["--column", "prompt"], [2, 8], [(4, 'no column "prompt"'), (6, "not UTF-8")],
     (6, 1, 2, 3)),
])
def test_bad_lines_are_counted_reported_and_passed(tmp_path, words, name, lines, options, flagged, warnings,
                                                   totals):
    path = tmp_path / f"in.{name}"
    path.write_bytes(b"\n".join(lines) + b"\n")
    r = run("--no-default", "--words", words, *options, path)
    assert r.returncode == 1, r.stderr.decode()
    assert [h["line"] for h in records(r)] == flagged
    err = r.stderr.decode()
    reported = [(int(n), why) for n, why in re.findall(r"^vorpix-screen: .*?:(\d+): skipped: (.*)$", err, re.M)]
    assert reported == warnings
    read, clean, nflagged, skipped = summary(r)
    assert (read, clean, nflagged, skipped) == totals
    assert read == clean + nflagged + skipped

    # --strict: the lines before the first bad one are screened and written, then it stops.
    r = run("--no-default", "--words", words, *options, "--strict", path)
    assert r.returncode == 2
    first_bad = warnings[0][0]
    assert [h["line"] for h in records(r)] == [n for n in flagged if n < first_bad]
    assert f"{path}:{first_bad}: {warnings[0][1]} (stopped: --strict)" in r.stderr.decode()
    assert "skipped:" not in r.stderr.decode().split("(stopped")[0]  # no line was passed over first


@pytest.mark.parametrize("fmt, head, options, first", [
    ("text", b"", [], 1),
    ("csv", b"prompt,id\n", ["--column", "prompt"], 2),
])
def test_a_line_too_long_to_be_a_prompt_is_passed_over(tmp_path, words, fmt, head, options, first):
    path = tmp_path / f"long.{fmt}"
    with open(path, "wb") as f:
        f.write(head + b"nude one\n")
        for _ in range(65):  # MiB, one more than the command holds of a line
            f.write(b"x" * (1 << 20))
        f.write(b"\nnude two\n")
    r = run("--no-default", "--words", words, *options, path)
    assert r.returncode == 1, r.stderr.decode()
    assert [h["line"] for h in records(r)] == [first, first + 2]
    assert f"{path}:{first + 1}: skipped: longer than 64 MiB" in r.stderr.decode()
    assert summary(r) == (3, 0, 2, 1)


def test_long_lines_are_held_or_passed_over_alike_with_workers(tmp_path, words):
    # Whether a line a little over the limit is held depends on where the
    # input's 1 MiB blocks fall in it; workers reading the file themselves
    # must decide as one job does.
    mib = 1 << 20
    limit = 64 * mib
    path = tmp_path / "long.txt"
    with open(path, "wb") as f:
        f.write(b"nude one\n")
        f.write(b"p" * (-f.tell() % mib + 9) + b"\n")  # the next line starts 10 bytes past a block's start
        f.write(b"y" * (limit + 100) + b"\n")  # no whole block in it past its first 64 MiB: held
        f.write(b"nude two\n")
        f.write(b"q" * ((-f.tell() - 101) % mib) + b"\n")  # the next line starts 100 bytes before a block's start
        f.write(b"x" * (limit + 200) + b"\n")  # one whole block in it past 64 MiB: passed over
        f.write(b"nude three\n")
        f.write(b"z" * (limit + 1))  # the last line, with no end
    args = ["--no-default", "--words", words, path]
    one = run(*args)
    two = run(*args, "--jobs", "2")
    assert (two.stdout, two.stderr, two.returncode) == (one.stdout, one.stderr, one.returncode)
    assert [h["line"] for h in records(two)] == [1, 4, 7]
    assert re.findall(r":(\d+): skipped: longer than 64 MiB", two.stderr.decode()) == ["6", "8"]
    assert summary(two) == (8, 3, 3, 2)


# -- output modes and word options -------------------------------------------------------------


def test_all_and_count(tmp_path, words):
    path = tmp_path / "in.txt"
    path.write_bytes(as_text() + b"\n\xff\n")
    base = ["--no-default", "--words", words, path]
    r = run("--all", *base)
    assert r.returncode == 1
    got = records(r)
    assert [h["line"] for h in got] == [1, 2, 3, 4]  # the empty and the undecodable line are not prompts
    assert got[0] == {"source": str(path), "line": 1, "words": [], "spans": [], "prompt": "a red apple"}
    assert got[1:3] == [dict(source=str(path), **e) for e in expected_hits(1)]

    r = run("--count", *base)
    assert r.returncode == 1
    assert json.loads(r.stdout) == {"read": 6, "clean": 2, "flagged": 2, "skipped": 2,
                                    "words": {"NUDE": 1, "nude": 1, "血腥": 1}}


@pytest.mark.parametrize("options, flagged", [
    ([], ["a nude", "the Nude"]),
    (["--exclude", "{exclude}"], []),
    (["--no-default", "--words", "{apple}"], ["a red apple"]),
    (["--words", "{apple}"], ["a red apple", "a nude", "the Nude"]),
    (["--case-sensitive"], ["a nude"]),
])
def test_word_sources(tmp_path, options, flagged):
    (tmp_path / "exclude.txt").write_text("\ufeffNUDE\n", encoding="utf-8")  # a byte-order mark is no part of a word
    (tmp_path / "apple.txt").write_text("apple\n", encoding="utf-8")
    options = [o.format(exclude=tmp_path / "exclude.txt", apple=tmp_path / "apple.txt") for o in options]
    r = run(*options, stdin="a red apple\na nude\nthe Nude\n".encode())
    assert [h["prompt"] for h in records(r)] == flagged
    assert r.returncode == (1 if flagged else 0)


def test_plain_checker_words_and_spans_are_the_engines_own(tmp_path):
    texts = ["a nude, nude", "NUDITY and nudity", "full-nude pornographic", "fully  naked", "İ nude"]
    path = tmp_path / "in.txt"
    path.write_text("\n".join(texts) + "\n", encoding="utf-8")
    default = PromptBanChecker()
    assert default._automaton is not None, "the default list should take the automaton engine here"
    pattern = PromptBanChecker(builtin_words=["nude", "nudity", "porn"], use_default=False)
    words = tmp_path / "w.txt"
    words.write_text("nude\nnudity\nporn\n", encoding="utf-8")
    for args, checker in (([], default), (["--no-default", "--words", words], pattern)):
        got = {h["prompt"]: h for h in records(run(*args, path))}
        for t in texts:
            found = sorted(checker.find_matched_words(t))
            if not found:
                assert t not in got
                continue
            assert got[t]["words"] == found
            spans = got[t]["spans"]
            if checker._ban_regex is not None:
                assert spans == [[m.group(), m.start(), m.end()] for m in checker._ban_regex.finditer(t)]
            elif len(t.lower()) != len(t):
                assert spans is None  # offsets of the lower-cased text would not fit the prompt
            else:
                assert sorted({w for w, *_ in spans}) == found
                assert all(t[s:e].lower() == w.lower() for w, s, e in spans)
    assert len(records(run(path))) == 4


GUARD_WORDS = ["nude", "血腥", "裸体"]
GUARD_TEXTS = ["ｎｕｄｅ", "n.u.d.e", "nnuuddee", "N U D E", "血 腥", "n...u...d...e", "a nude", "an album",
               "NuDe", "nudes", "nud3", "nud\u0435", "ɴᴜᴅᴇ", "裸體", "a nude beach"]


@pytest.mark.parametrize("options, kwargs", [
    ([], {}),
    (["--no-collapse-repeats"], {"collapse_repeats": False}),
    (["--max-skip", "3"], {"max_skip": 3}),
    (["--skip-chars", ""], {"skip_chars": ""}),
    (["--no-fold-width"], {"fold_width": False}),
    (["--case-sensitive"], {"ignore_case": False}),
    (["--edges", "none"], {"edges": "none"}),
    (["--fold-chinese"], {"fold_chinese": True}),
    (["--no-fold-lookalike"], {"fold_lookalike": False}),
    (["--no-fold-styled"], {"fold_styled": False}),
    (["--no-fold-leet"], {"fold_leet": False}),
    (["--allow", "{allow}"], {"allow": ["nude beach"]}),
])
def test_guard_options_pass_through(tmp_path, options, kwargs):
    from vorpix.wordguard import WordGuard

    wanted = set(kwargs) - {"ignore_case"}
    missing = wanted - set(WordGuard.__init__.__kwdefaults__)
    if missing:
        pytest.skip(f"this WordGuard has no option {missing.pop()}")
    path = tmp_path / "in.txt"
    path.write_text("\n".join(GUARD_TEXTS) + "\n", encoding="utf-8")
    words = tmp_path / "words.txt"
    words.write_text("\n".join(GUARD_WORDS) + "\n", encoding="utf-8")
    allow = tmp_path / "allow.txt"
    allow.write_text(" nude beach \n\n", encoding="utf-8")
    options = [o.format(allow=allow) for o in options]
    r = run("--guard", "--no-default", "--words", words, *options, path)
    got = {h["prompt"]: h["spans"] for h in records(r)}
    checker = PromptBanChecker(builtin_words=list(GUARD_WORDS), use_default=False,
                               ignore_case=kwargs.get("ignore_case", True))
    guard = WordGuard.from_checker(checker, **kwargs)
    default = WordGuard(GUARD_WORDS)
    expected = {t: [list(h) for h in guard.find(t)] for t in GUARD_TEXTS if guard.find(t)}
    assert got == expected
    if kwargs:  # the option changed what was found, so it did reach WordGuard
        assert any(guard.find(t) != default.find(t) for t in GUARD_TEXTS)


# -- workers --------------------------------------------------------------------------------------


def big_input(fmt, n=40_000, seed=7):
    """More than two batches of each kind, with hits and bad lines spread
    through it."""
    rng = random.Random(seed)
    vocab = ["red", "apple", "a", "portrait", "of", "the", "sea", "血腥", "nude", "n.u.d.e", "ｎｕｄｅ", "风景",
             "porn", "lighting", "oil", "painting"]
    rows = []
    for i in range(n):
        if i % 997 == 5:
            rows.append(b"\xff\xfe broken")
            continue
        text = " ".join(rng.choice(vocab) for _ in range(rng.randint(3, 25)))
        rows.append(text.encode())
    if fmt == "csv":
        out = io.StringIO()
        w = csv.writer(out, lineterminator="\n")
        w.writerow(["prompt", "n"])
        for i, row in enumerate(rows):
            w.writerow([row.decode("utf-8", "replace") + ("\nmore" if i % 500 == 0 else ""), i])
        return out.getvalue().encode()
    return b"\n".join(rows) + b"\n"


@pytest.mark.parametrize("name, fmt, options, packing", [
    ("pattern engine, interpreters", "text", ["--no-default", "--words", "{words}"], "gz"),
    ("pattern engine, interpreters", "text", ["--no-default", "--words", "{words}"], "plain"),
    ("automaton engine, processes", "text", [], "gz"),
    ("automaton engine, processes", "text", [], "plain"),
    ("WordGuard, interpreters", "text", ["--guard"], "plain"),
    ("CSV records", "csv", ["--column", "prompt"], "plain"),
])
def test_two_jobs_give_the_same_output_as_one(tmp_path, words, name, fmt, options, packing):
    # Compressed input passes through the reading process; a plain file is
    # read by the workers themselves, in stretches.
    data = big_input(fmt)
    assert len(data) > 2 * (1 << 20) or fmt == "csv"
    path = tmp_path / f"big.{fmt}"
    if packing == "gz":
        path = tmp_path / f"big.{fmt}.gz"
        data = gzip.compress(data, 1)
    path.write_bytes(data)
    options = [o.format(words=words) for o in options]
    one = run(*options, path)
    two = run(*options, "--jobs", "2", path)
    assert one.returncode == 1, one.stderr.decode()
    assert summary(one)[2] > 1000
    assert two.stdout == one.stdout
    assert two.stderr == one.stderr
    assert two.returncode == one.returncode


def awkward_lines(fmt, size, seed=11):
    """Lines of every kind a worker may find at either end of its stretch,
    close together so that each cut point lands among them: CR LF ends, bytes
    that are not UTF-8, empty lines, characters of 2 to 4 bytes, hits, lines
    of many lengths; a byte-order mark first and no line end last."""
    rng = random.Random(seed)
    words = ["nude", "red", "风景", "𝒜", "é", "apple", "血腥", "sea"]
    out, total = [], 0
    while total < size:
        kind = rng.randrange(8)
        if kind == 0:
            line = b"caf\xe9 \xff nude"
        elif kind == 1:
            line = b""
        else:
            text = " ".join(rng.choice(words) for _ in range(rng.randint(1, 60)))
            line = (json.dumps({"prompt": text}, ensure_ascii=False) if fmt == "jsonl" and kind != 2
                    else text).encode()
            if kind == 3:
                line += b"\r"
        out.append(line)
        total += len(line) + 1
    return b"\xef\xbb\xbf" + b"\n".join(out)


@pytest.mark.parametrize("fmt, options", [("text", []), ("jsonl", ["--field", "prompt"])])
@pytest.mark.parametrize("mode", [[], ["--all"]])
def test_workers_reading_a_plain_file_number_every_line_as_one_job(tmp_path, words, fmt, options, mode):
    data = awkward_lines(fmt, 3 * (1 << 20) + 12345)
    path = tmp_path / f"awkward.{fmt}"
    path.write_bytes(data)
    args = ["--no-default", "--words", words, *options, *mode, path, path]  # numbered from 1 in each
    one = run(*args)
    two = run(*args, "--jobs", "2")
    assert one.returncode == 1, one.stderr.decode()
    assert (two.stdout, two.stderr, two.returncode) == (one.stdout, one.stderr, one.returncode)
    read, clean, flagged, skipped = summary(two)
    assert read == 2 * (data.count(b"\n") + 1) == clean + flagged + skipped
    lines = data[3:].split(b"\n")
    for hit in records(two):  # each record's number is its line's
        assert hit["prompt"] in lines[hit["line"] - 1].decode()
    reported = re.findall(r":(\d+): skipped: not UTF-8$", two.stderr.decode(), re.M)
    assert [int(n) for n in reported] == 2 * [i + 1 for i, line in enumerate(lines) if b"\xff" in line]


def test_a_stretch_that_changed_under_the_worker_is_an_error(tmp_path):
    from vorpix.screen import _work

    path = tmp_path / "in.txt"
    path.write_bytes(b"one\ntwo\nthree\n")
    st = os.stat(path)
    batcher = _work.Batcher(PromptBanChecker(builtin_words=["two"], use_default=False), False, "text", None,
                            False, False, False)

    def span(**changes):
        fields = dict(path=str(path), dev=st.st_dev, ino=st.st_ino, offset=4, length=4, last=False, opening=False)
        fields.update(changes)
        return _work.Span(**fields)

    r = batcher.run("in.txt", None, span())
    assert (r.error, r.lines, r.flagged, r.numbers) == (None, 1, 1, [0])
    assert [(r.error, r.read) for r in [batcher.run("in.txt", None, span(length=5)),
                                        batcher.run("in.txt", None, span(offset=12, length=8, last=True)),
                                        batcher.run("in.txt", None, span(ino=st.st_ino + 1)),
                                        batcher.run("in.txt", None, span(path=str(tmp_path / "gone")))]] == [
        ("changed while being read", 0), ("changed while being read", 0), ("replaced while being read", 0),
        ("No such file or directory", 0)]


def test_strict_with_two_jobs_stops_at_the_same_line(tmp_path, words):
    data = big_input("text")
    path = tmp_path / "big.txt"
    path.write_bytes(data)
    one = run("--strict", "--no-default", "--words", words, path)
    two = run("--strict", "--no-default", "--words", words, "--jobs", "2", path)
    assert one.returncode == two.returncode == 2
    assert (two.stdout, two.stderr) == (one.stdout, one.stderr)
    assert f"{path}:6: not UTF-8 (stopped: --strict)" in one.stderr.decode()


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return {int(c) for c in f.read().split()}
    except OSError:
        return set()


@pytest.mark.parametrize("end", ["reader leaves", "killed"])
def test_worker_processes_end_with_the_command(tmp_path, end):
    path = tmp_path / "big.txt"
    # More batches than the command keeps out at once, so that the workers
    # are still there, waiting, when the output's reader stops reading.
    path.write_bytes(big_input("text") * 12)
    # The built-in list takes the automaton engine: worker processes, three of them.
    p = subprocess.Popen([str(COMMAND), "--jobs", "3", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert p.stdout.readline().startswith(b'{"source"')
        workers = children(p.pid)
        assert len(workers) >= 2
        if end == "killed":
            p.kill()
        p.stdout.close()
        status = p.wait(WAIT)
    finally:
        p.kill()
    assert status == (-9 if end == "killed" else -13)  # SIGKILL, or SIGPIPE as for grep
    deadline = time.monotonic() + 30
    while workers and time.monotonic() < deadline:
        workers = {w for w in workers if os.path.exists(f"/proc/{w}")}
        time.sleep(0.1)
    assert not workers, "worker processes outlived the command"


# -- progress bar -------------------------------------------------------------------------------


def in_pty(args, out_path, env=None):
    """Runs the command with standard error on a pseudo-terminal; gives
    (what the terminal received, standard output, status)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))  # a terminal of 100 columns
    seen = b""
    try:
        # The slave end stays open here too until the command has ended, so
        # that what it wrote last can still be read.
        with open(out_path, "wb") as out, subprocess.Popen(
                [str(COMMAND), *map(str, args)], stdout=out, stderr=slave, stdin=subprocess.DEVNULL, env=env) as p:
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline:
                ended = p.poll() is not None
                while select.select([master], [], [], 0.05)[0]:
                    seen += os.read(master, 65536)
                if ended:
                    break
            else:
                p.kill()
    finally:
        os.close(slave)
        os.close(master)
    return seen.decode("utf-8", "replace"), out_path.read_bytes(), p.returncode


def test_progress_bar_only_on_a_terminal(tmp_path, words):
    pytest.importorskip("tqdm")
    path = tmp_path / "in.txt"
    path.write_bytes(big_input("text", 4000))
    args = ["--no-default", "--words", words, path]
    terminal, out, status = in_pty(args, tmp_path / "out1")
    assert status == 1
    assert re.search(r"vorpix-screen: +\d+%\|", terminal), terminal  # tqdm's bar, with the input's size known
    assert "\r" in terminal

    piped = run(*args)
    assert piped.stdout == out
    assert "%|" not in piped.stderr.decode() and "\r" not in piped.stderr.decode()

    # Without tqdm the command works the same and draws nothing.
    hide = tmp_path / "hide"
    hide.mkdir()
    (hide / "tqdm.py").write_text("raise ImportError('not installed here')\n")
    env = dict(os.environ, PYTHONPATH=str(hide))
    bare, bare_out, bare_status = in_pty(args, tmp_path / "out2", env)
    assert (bare_out, bare_status) == (out, status)
    assert "%|" not in bare and "\r" not in bare.replace("\r\n", "\n")
    assert "vorpix-screen: 4,000 read:" in bare

    # The bar runs a thread of its own, so worker processes (the built-in
    # list's automaton engine) are spawned rather than forked: the same output.
    big = tmp_path / "big.txt"
    big.write_bytes(big_input("text"))
    _, spawned_out, spawned_status = in_pty(["--jobs", "2", big], tmp_path / "out3")
    assert (spawned_out, spawned_status) == (run(big).stdout, 1)


# -- the examples shown -------------------------------------------------------------------------

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def transcript(lines):
    """[(command, the lines it printed)] of a console example: "$ " begins a command."""
    steps = []
    for line in lines:
        if line.startswith("$ "):
            steps.append((line[2:], []))
        else:
            steps[-1][1].append(line)
    return steps


def help_example():
    text = run("--help").stdout.decode()
    block = text.split("example:\n", 1)[1].split("\n\n", 1)[0]
    return transcript(line[2:] for line in block.splitlines())


def readme_example():
    text = README.read_text(encoding="utf-8")
    section = text.split("## Screening files of prompts: `vorpix-screen`", 1)[1]
    block = section.split("```console\n", 1)[1].split("```", 1)[0]
    return transcript(block.splitlines())


@pytest.mark.parametrize("where", ["--help", "README.md"])
def test_the_example_runs_as_shown(tmp_path, where):
    if where == "README.md" and not README.is_file():
        pytest.skip("no source tree here")
    steps = help_example() if where == "--help" else readme_example()
    assert any(cmd.startswith("vorpix-screen") and printed for cmd, printed in steps)
    # One shell runs every command, so that $? and the files carry over; a
    # marker line before each command splits what each printed.
    script = "".join(f'__s=$?; echo "@@ {i}"; (exit $__s); {{ {cmd}\n}} 2>&1\n' for i, (cmd, _) in enumerate(steps))
    env = dict(os.environ, PATH=f"{SCRIPTS}{os.pathsep}{os.environ.get('PATH', '')}")
    if "LD_PRELOAD" in env:
        # Under the sanitizers the shell's own tools (printf, gzip) load the
        # address sanitizer too; its leak check cannot run in them and says
        # so on their output.  Leaks are the leak hunt's business.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    r = subprocess.run(["bash", "-c", script], cwd=tmp_path, env=env, capture_output=True, timeout=WAIT)
    got = r.stdout.decode().split("\n")
    for i, (cmd, printed) in enumerate(steps):
        start = got.index(f"@@ {i}") + 1
        end = got.index(f"@@ {i + 1}") if i + 1 < len(steps) else len(got) - 1
        assert got[start:end] == printed, cmd


def test_python_m_is_the_same_command():
    helped = run("--help")
    assert helped.returncode == 0
    assert run("--help", command=(sys.executable, "-m", "vorpix.screen")).stdout == helped.stdout
