"""Public ban lists of several hundred entries, read from the packages that
ship them (benchmark-only: bench/requirements-bench.txt), one list per
language of the fortunes corpus that has one:

    en  better-profanity     better_profanity/profanity_wordlist.txt
    zh  glin-profanity       glin_profanity/data/dictionaries/chinese.json
    ru  badwords-r           badwords_r.py (its list `badwrds`, Cyrillic)
    de  glin-profanity       glin_profanity/data/dictionaries/german.json
    pl  glin-profanity       glin_profanity/data/dictionaries/polish.json
    cs  glin-profanity       glin_profanity/data/dictionaries/czech.json

The German, Polish and Czech lists are the only public ones found in a
package for those languages, and hold tens of entries, not hundreds.
Bulgarian has none.  Files are found through the installed distributions'
records, without importing their code; the Russian list is a Python
literal, read with ast.
"""

import ast
import importlib.metadata as md
import json
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).parent

SOURCES = {
    "en": ("better-profanity", "better_profanity/profanity_wordlist.txt"),
    "zh": ("glin-profanity", "glin_profanity/data/dictionaries/chinese.json"),
    "ru": ("badwords-r", "badwords_r.py"),
    "de": ("glin-profanity", "glin_profanity/data/dictionaries/german.json"),
    "pl": ("glin-profanity", "glin_profanity/data/dictionaries/polish.json"),
    "cs": ("glin-profanity", "glin_profanity/data/dictionaries/czech.json"),
}


def ensure_installed():
    """Installs the benchmark-only packages when one is missing."""
    try:
        for dist, _ in SOURCES.values():
            md.distribution(dist)
    except md.PackageNotFoundError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "-r", str(HERE / "requirements-bench.txt")],
                       check=True)


def _read(dist, path):
    d = md.distribution(dist)
    f = pathlib.Path(d.locate_file(path))
    raw = f.read_text(encoding="utf-8")
    if path.endswith(".txt"):
        words = raw.splitlines()
    elif path.endswith(".json"):
        words = json.loads(raw)["words"]
    else:
        tree = ast.parse(raw)
        words = next(ast.literal_eval(node.value) for node in tree.body
                     if isinstance(node, ast.Assign) and node.targets[0].id == "badwrds")
    distinct = list(dict.fromkeys(w.strip() for w in words if w.strip()))
    return distinct, f"{dist} {d.version} ({path})"


def public_lists():
    """{language code: (distinct words in list order, where they come from)}."""
    ensure_installed()
    return {code: _read(dist, path) for code, (dist, path) in SOURCES.items()}
