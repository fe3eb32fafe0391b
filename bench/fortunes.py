"""The real texts and words the screening benchmarks run on, read one way.

Texts: the fortune cookie files of Debian's `fortunes` (English) and
`fortunes-zh` (Chinese: Tang and Song poems and sayings) packages, one text
per fortune.  Words: Debian's `wamerican` list.  Neither is shipped here;
install the packages and either run natively (they are read where Debian
puts them) or copy them into bench/corpus/ first (the chroot of tools/run.sh
sees the work tree only):

    apt-get install fortunes fortunes-zh wamerican
    mkdir -p bench/corpus && cp -r /usr/share/games/fortunes/. /usr/share/dict/words bench/corpus/
"""

import pathlib
import re

HERE = pathlib.Path(__file__).parent
SOURCES = [HERE / "corpus", pathlib.Path("/usr/share/games/fortunes")]
WORD_LISTS = [HERE / "corpus" / "words", pathlib.Path("/usr/share/dict/words")]
CHINESE_FILES = {"tang300", "song100", "chinese"}


def corpus_dir():
    """The first folder that holds both packages' files, or None."""
    for d in SOURCES:
        if (d / "fortunes").is_file() and (d / "tang300").is_file():
            return d
    return None


def word_list():
    """The first word list found, or None."""
    return next((p for p in WORD_LISTS if p.is_file()), None)


def clean(text):
    text = re.sub(r"\x1b\[[0-9;]*m", "", text)  # colours of the Chinese files
    text = re.sub(r".\x08", "", text)  # overstrike
    return text.strip()


def load_corpus(d):
    """(English texts, Chinese texts) of the folder `d`."""
    en, zh = [], []
    for f in sorted(pathlib.Path(d).iterdir()):
        if not f.is_file() or f.suffix in (".dat", ".u8") or f.name.startswith(".") or f.name == "words":
            continue
        raw = f.read_text(encoding="utf-8", errors="replace")
        texts = [clean(t) for t in re.split(r"^%$", raw, flags=re.M)]
        (zh if f.name in CHINESE_FILES else en).extend(t for t in texts if t)
    return en, zh
